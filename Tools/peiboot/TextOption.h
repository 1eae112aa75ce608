// What the console client prints: peiboot's --text and --text-file options
// and the board's console.text.
//
// Console text is UTF-8 without U+0000 (the console client's text ends at
// its first NUL): an overlong form, a surrogate, a code point beyond
// U+10FFFF, a cut-off sequence or a stray byte is refused, never decoded
// into something else.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace PeiBoot {

// The longest console text: the console shows 31 rows of 100 cells, so far
// more already scrolls out of sight; the board keeps two bytes a character
// of it in its firmware memory.
constexpr size_t kMaxConsoleTextBytes = 1024 * 1024;

// Why Text is no console text, starting with where ("byte 4: overlong
// form E0 81 81 of U+0041"); empty when it is one. A text longer than
// kMaxConsoleTextBytes is none either.
std::string ConsoleTextFault(std::string_view Text);

// Code points of a text that ConsoleTextFault accepts.
size_t CharacterCount(std::string_view Text);

// --text: replaces the escapes a shell cannot easily pass: \n (line feed),
// \r (carriage return), \b (backspace), \t (tab), \\ (backslash) and \uXXXX
// (the character U+XXXX, four hex digits, as UTF-8). Anything else after a
// backslash, and a \u without four hex digits, stays as it is. Text that
// ConsoleTextFault refuses, \u0000 and a \u escape of a surrogate half are
// a BoardFileError naming --text and the byte of the argument.
std::string UnescapeText(const std::string &Text);

// --text-file: the file's bytes as they are (no escapes). A file that is
// not a readable regular file, is larger than kMaxConsoleTextBytes or is no
// console text is a BoardFileError naming --text-file, the file and where.
std::string TextOfFile(const std::string &Path);

}  // namespace PeiBoot
