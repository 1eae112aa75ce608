// Glyph art files: reading them and turning them into the binary font tables.
//
// An art file is a list of glyph blocks separated by blank lines:
//
//   U+0041 LATIN CAPITAL LETTER A      (or "0x41 ..." in a VGA font)
//   attr 0x00                          (optional, simple fonts only)
//   ........                           (one line per pixel row, top first:
//   ...#....                            '#' ink, '.' background)
//
// Lines starting with "//" are comments. Simple-font glyphs have 19 rows of
// 8 columns (narrow) or 16 columns (wide); VGA glyphs have 16 rows of 8.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace FontArt {

enum class Kind { Simple, Vga };

inline constexpr unsigned kSimpleRows = 19;
inline constexpr unsigned kVgaRows = 16;
inline constexpr unsigned kVgaGlyphs = 256;
inline constexpr std::uint8_t kAttrNonSpacing = 0x01;
inline constexpr std::uint8_t kAttrWide = 0x02;
inline constexpr std::uint8_t kPackageTypeSimpleFonts = 0x07;
inline constexpr unsigned kPackageHeaderSize = 8;
inline constexpr unsigned kNarrowEntrySize = 22;  // weight, attributes, 19 rows
inline constexpr unsigned kWideEntrySize = 44;    // weight, attributes, 2 x 19 rows, 3 pad

// A malformed art file; what() reads "file:line: message".
class ArtError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

struct Glyph {
  std::uint32_t code = 0;   // Unicode weight (simple) or code page index (VGA)
  std::uint8_t attributes = 0;
  bool wide = false;
  unsigned line = 0;        // line of the header in the art file
  std::vector<std::uint16_t> rows;  // bit 15 = leftmost pixel of a wide row,
                                    // bit 7 = leftmost pixel of a narrow row
};

struct ParseOptions {
  Kind kind = Kind::Simple;
  bool allowDuplicates = false;  // test fonts list some characters twice on purpose
};

// Parses art text; `name` is used in error messages only.
std::vector<Glyph> Parse(const std::string& text, const std::string& name,
                         const ParseOptions& options);

// Reads and parses a file; throws ArtError when it can't be read or is malformed.
std::vector<Glyph> ParseFile(const std::string& path, const ParseOptions& options);

// Simple-font package: 8-byte header, narrow entries then wide entries, each
// list in the order of the art file.
std::vector<std::uint8_t> BuildSimpleFontPackage(const std::vector<Glyph>& glyphs);

// 256 x 16 bytes, glyph i at offset 16 * i. Needs every code 0x00..0xFF once.
std::vector<std::uint8_t> BuildVgaFont(const std::vector<Glyph>& glyphs);

}  // namespace FontArt
