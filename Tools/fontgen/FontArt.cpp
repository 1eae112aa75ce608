/*
 * Turns glyph art text into checked glyph records, and those records into a simple-font package or
 * a flat VGA font table. ParseFile loads the text and passes it to Parse, which runs a single-use
 * Parser over it line by line. A malformed line or glyph throws ArtError at once, so a caller gets
 * either the complete list or nothing. BuildSimpleFontPackage relies on the row counts and wide
 * flags the parser has settled, while BuildVgaFont checks its glyphs again before it writes.
 */
#include "FontArt.h"

#include <array>
#include <charconv>
#include <fstream>
#include <map>
#include <sstream>

namespace FontArt {
namespace {

// Fills a fixed number of digits from the right, so 0x1F with 4 digits gives "001F"; higher digits
// that don't fit are dropped.
std::string Hex(std::uint32_t value, int digits) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string s(static_cast<std::size_t>(digits), '0');
  for (int i = digits - 1; i >= 0; --i, value >>= 4) {
    s[static_cast<std::size_t>(i)] = kDigits[value & 0xF];
  }
  return s;
}

std::string CodeName(Kind kind, std::uint32_t code) {
  return kind == Kind::Simple ? "U+" + Hex(code, 4) : "0x" + Hex(code, 2);
}

// The whole string must be hexadecimal: from_chars stops quietly at the first other character, so
// "4G" is caught only by comparing the end pointer.
bool ParseHex(std::string_view digits, std::uint32_t& value) {
  if (digits.empty()) return false;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  return ec == std::errc() && end == digits.data() + digits.size();
}

// A state machine with two states: between glyphs, where the next line must be a header, and
// inside one (open_), where lines are attributes or rows until a blank line. The glyph being read
// collects in current_ and moves to glyphs_ only once Finish accepts it.
class Parser {
public:
  Parser(const std::string& name, const ParseOptions& options) : name_(name), options_(options) {}

  std::vector<Glyph> Run(const std::string& text) {
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
      ++lineNo_;
      // Drops the '\r' of CRLF files, which ParseFile's binary read keeps, and makes a line of
      // only spaces or tabs count as blank.
      while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
      }
      // Skipped before the blank-line test, so a comment within a block does not end the glyph.
      if (line.rfind("//", 0) == 0) continue;
      if (line.empty()) {
        Finish();
        continue;
      }
      if (!open_) {
        Start(line);
      } else if (line.rfind("attr", 0) == 0) {
        Attribute(line);
      } else {
        Row(line);
      }
    }
    // The last glyph may end with the text instead of a blank line; if it is already closed, this
    // does nothing.
    Finish();
    if (glyphs_.empty()) Fail(lineNo_, "no glyphs");
    if (options_.kind == Kind::Vga) CheckVgaCoverage();
    // A member is not moved implicitly on return; the parser is left without its glyphs and can't
    // be run again.
    return std::move(glyphs_);
  }

private:
  // Row and header syntax errors pass the current line, while errors about a finished glyph pass
  // the line of its header.
  [[noreturn]] void Fail(unsigned line, const std::string& message) const {
    throw ArtError(name_ + ":" + std::to_string(line) + ": " + message);
  }

  void Start(const std::string& line) {
    std::string_view head(line);
    head = head.substr(0, head.find_first_of(" \t"));
    std::uint32_t code = 0;
    if (options_.kind == Kind::Simple) {
      // Four or five digits pass the length test, and the range test then refuses values such as
      // U+10000.
      if (head.size() < 6 || head.size() > 7 || head.substr(0, 2) != "U+" ||
          !ParseHex(head.substr(2), code) || code > 0xFFFF) {
        Fail(lineNo_, "expected a glyph header \"U+XXXX name\" (code point up to U+FFFF), got \"" +
                          line + "\"");
      }
    } else {
      if (head.size() != 4 || head.substr(0, 2) != "0x" || !ParseHex(head.substr(2), code)) {
        Fail(lineNo_, "expected a glyph header \"0xNN name\", got \"" + line + "\"");
      }
    }
    current_ = Glyph{};
    current_.code = code;
    current_.line = lineNo_;
    width_ = 0;
    sawAttribute_ = false;
    open_ = true;
  }

  void Attribute(const std::string& line) {
    if (options_.kind == Kind::Vga) Fail(lineNo_, "VGA glyphs have no attributes");
    // The flag is needed because "attr 0x00" leaves attributes at the value they had before.
    if (sawAttribute_ || !current_.rows.empty()) {
      Fail(lineNo_, "\"attr\" must come once, right after the glyph header");
    }
    std::string_view rest = std::string_view(line).substr(4);
    std::size_t start = rest.find_first_not_of(" \t");
    std::uint32_t value = 0;
    if (start == std::string_view::npos || rest.substr(start, 2) != "0x" ||
        !ParseHex(rest.substr(start + 2), value) || value > 0xFF) {
      Fail(lineNo_, "expected \"attr 0xNN\", got \"" + line + "\"");
    }
    current_.attributes = static_cast<std::uint8_t>(value);
    sawAttribute_ = true;
  }

  void Row(const std::string& line) {
    // Tested before the characters, so that a forgotten blank line is reported as such and not as
    // a bad character 'U' or '0'.
    if (line.rfind("U+", 0) == 0 || line.rfind("0x", 0) == 0) {
      Fail(lineNo_, "glyph header inside " + CodeName(options_.kind, current_.code) +
                        " (missing blank line?)");
    }
    for (char c : line) {
      if (c != '#' && c != '.') {
        Fail(lineNo_, std::string("bad character '") + c + "' in a glyph row (only '#' and '.')");
      }
    }
    const unsigned maxRows = RowCount();
    if (current_.rows.size() == maxRows) {
      Fail(lineNo_, CodeName(options_.kind, current_.code) + " has more than " +
                        std::to_string(maxRows) + " rows");
    }
    // The first row fixes the glyph's width, and later rows must match it.
    if (width_ == 0) {
      const bool wideAllowed = options_.kind == Kind::Simple;
      if (line.size() != 8 && !(wideAllowed && line.size() == 16)) {
        Fail(lineNo_, CodeName(options_.kind, current_.code) + " row is " +
                          std::to_string(line.size()) + " columns wide, expected 8" +
                          (wideAllowed ? " or 16" : ""));
      }
      width_ = static_cast<unsigned>(line.size());
    } else if (line.size() != width_) {
      Fail(lineNo_, CodeName(options_.kind, current_.code) + " row is " +
                        std::to_string(line.size()) + " columns wide, the glyph's first row " +
                        std::to_string(width_));
    }
    std::uint16_t bits = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
      // The leftmost column goes to the highest bit of the width: "...#...." has '#' at index 3 of
      // 8, which sets bit 4, or 0x10.
      if (line[i] == '#') bits |= static_cast<std::uint16_t>(1u << (width_ - 1 - i));
    }
    current_.rows.push_back(bits);
  }

  void Finish() {
    if (!open_) return;
    open_ = false;
    const std::string code = CodeName(options_.kind, current_.code);
    if (current_.rows.size() != RowCount()) {
      Fail(current_.line, code + " has " + std::to_string(current_.rows.size()) + " rows, expected " +
                        std::to_string(RowCount()));
    }
    current_.wide = width_ == 16;
    // Must come before the next step, which sets the wide bit from the row width; the art may
    // leave that bit out of a wide glyph but can't claim it for a narrow one.
    if (!current_.wide && (current_.attributes & kAttrWide)) {
      Fail(current_.line, code + " has the wide attribute but 8 columns");
    }
    if (current_.wide) current_.attributes |= kAttrWide;
    auto key = std::make_pair(current_.code, current_.wide);
    // emplace keeps an existing entry, so on a duplicate the iterator still gives the line of the
    // first definition.
    auto [it, inserted] = seen_.emplace(key, current_.line);
    if (!inserted && !options_.allowDuplicates) {
      Fail(current_.line, code + " is defined twice (first on line " + std::to_string(it->second) +
                              ")");
    }
    if (!options_.allowDuplicates && seen_.count({current_.code, !current_.wide})) {
      Fail(current_.line, code + " is both a narrow and a wide glyph");
    }
    // Keeps the code within the array that CheckVgaCoverage indexes by it.
    if (options_.kind == Kind::Vga && current_.code >= kVgaGlyphs) {
      Fail(current_.line, code + " is out of range");
    }
    // Leaves current_ moved from; Start resets it before the next glyph.
    glyphs_.push_back(std::move(current_));
  }

  void CheckVgaCoverage() const {
    std::array<bool, kVgaGlyphs> present{};
    for (const Glyph& g : glyphs_) present[g.code] = true;
    std::string missing;
    for (unsigned i = 0; i < kVgaGlyphs; ++i) {
      if (!present[i]) missing += (missing.empty() ? "" : " ") + CodeName(Kind::Vga, i);
    }
    if (!missing.empty()) Fail(lineNo_, "missing glyphs: " + missing);
  }

  unsigned RowCount() const { return options_.kind == Kind::Simple ? kSimpleRows : kVgaRows; }

  // Both references are borrowed from the caller and must outlive the parser.
  const std::string& name_;
  const ParseOptions& options_;
  unsigned lineNo_ = 0;
  bool open_ = false;
  bool sawAttribute_ = false;
  // Zero until the glyph's first row is read.
  unsigned width_ = 0;
  Glyph current_;
  std::vector<Glyph> glyphs_;
  // Maps code and width to the header line, so a narrow and a wide glyph of one code are separate
  // keys, and Finish looks up the other width itself.
  std::map<std::pair<std::uint32_t, bool>, unsigned> seen_;
};

}  // namespace

std::vector<Glyph> Parse(const std::string& text, const std::string& name,
                         const ParseOptions& options) {
  return Parser(name, options).Run(text);
}

std::vector<Glyph> ParseFile(const std::string& path, const ParseOptions& options) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw ArtError(path + ": cannot open");
  std::ostringstream text;
  text << in.rdbuf();
  return Parse(text.str(), path, options);
}

std::vector<std::uint8_t> BuildSimpleFontPackage(const std::vector<Glyph>& glyphs) {
  std::vector<const Glyph*> narrow, wide;
  // Splitting keeps the art's order within each list; FormatSimpleFont walks the glyphs in the
  // same order to label the entries.
  for (const Glyph& g : glyphs) (g.wide ? wide : narrow).push_back(&g);
  const std::size_t length =
      kPackageHeaderSize + narrow.size() * kNarrowEntrySize + wide.size() * kWideEntrySize;
  // The header stores the length in 24 bits and each count in 16.
  if (length > 0xFFFFFF || narrow.size() > 0xFFFF || wide.size() > 0xFFFF) {
    throw ArtError("font package too large: " + std::to_string(length) + " bytes");
  }
  std::vector<std::uint8_t> out;
  out.reserve(length);
  auto put16 = [&out](std::size_t v) {
    out.push_back(static_cast<std::uint8_t>(v));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
  };
  // Little-endian: 95 narrow glyphs make 8 + 95 * 22 = 2098 bytes, 0x0832, stored as 32 08 00.
  out.push_back(static_cast<std::uint8_t>(length));
  out.push_back(static_cast<std::uint8_t>(length >> 8));
  out.push_back(static_cast<std::uint8_t>(length >> 16));
  out.push_back(kPackageTypeSimpleFonts);
  put16(narrow.size());
  put16(wide.size());
  for (const Glyph* g : narrow) {
    put16(g->code);
    out.push_back(g->attributes);
    for (std::uint16_t row : g->rows) out.push_back(static_cast<std::uint8_t>(row));
  }
  for (const Glyph* g : wide) {
    put16(g->code);
    out.push_back(g->attributes);
    // All 19 left halves come first, then all right halves: a row of 0x8001 puts 0x80 in the first
    // group and 0x01 in the second.
    for (std::uint16_t row : g->rows) out.push_back(static_cast<std::uint8_t>(row >> 8));
    for (std::uint16_t row : g->rows) out.push_back(static_cast<std::uint8_t>(row));
    out.insert(out.end(), 3, 0);
  }
  return out;
}

std::vector<std::uint8_t> BuildVgaFont(const std::vector<Glyph>& glyphs) {
  std::vector<std::uint8_t> out(kVgaGlyphs * kVgaRows, 0);
  std::array<bool, kVgaGlyphs> present{};
  for (const Glyph& g : glyphs) {
    // The range test must stay first, as it guards the index into present.
    if (g.code >= kVgaGlyphs || g.wide || g.rows.size() != kVgaRows || present[g.code]) {
      throw ArtError("VGA glyph " + CodeName(Kind::Vga, g.code) + " is not a single 8x16 glyph");
    }
    present[g.code] = true;
    for (unsigned y = 0; y < kVgaRows; ++y) {
      // Glyph 0x41 starts at 65 * 16 = 1040, one byte per row from the top.
      out[g.code * kVgaRows + y] = static_cast<std::uint8_t>(g.rows[y]);
    }
  }
  for (unsigned i = 0; i < kVgaGlyphs; ++i) {
    if (!present[i]) throw ArtError("VGA glyph " + CodeName(Kind::Vga, i) + " missing");
  }
  return out;
}

}  // namespace FontArt
