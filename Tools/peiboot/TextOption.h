// The text of peiboot's --text option: what the console client prints.
#pragma once

#include <string>

namespace PeiBoot {

// Replaces the escapes a shell cannot easily pass: \n (line feed), \r
// (carriage return), \b (backspace), \t (tab), \\ (backslash) and \uXXXX
// (the character U+XXXX, four hex digits, as UTF-8; a surrogate half, which
// no text can hold alone, becomes U+FFFD). Anything else after a backslash,
// and a \u without four hex digits, stays as it is.
std::string UnescapeText(const std::string &Text);

}  // namespace PeiBoot
