// mkfontfile: builds an early-console font file from a BDF font or a GNU
// Unifont .hex file.
//
// The output is one FFS file named gSimpleFontFileGuid holding a section of
// type 0x18: a 16-byte SubTypeGuid, then a simple-font package with 8 x 19
// narrow and 16 x 19 wide glyph entries. Glyphs sit on the console's
// baseline: the bottom row of a capital is cell row 14 (the built-in font's
// capitals take rows 3 to 14), descenders go below it to row 18 at most.
// A glyph's advance decides its kind: up to 8 pixels narrow, up to 16 wide;
// other glyphs are left out.
//
// Exit status: 0 done, 2 bad command line or input, 1 the output could not
// be written.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <CLI/CLI.hpp>

#include "Emulator/FvBuilder.h"
#include "InputFile.h"
#include "NumberOption.h"

namespace {

// Becomes the FFS file's name. The volume command of fvtool decides by that name whether a --font
// file is a font, so the two tools have to agree on this value.
constexpr Emu::Guid kSimpleFontFileGuid =
    Emu::MakeGuid(0xDAC2B117, 0xB5FB, 0x4964, {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B});
// SubTypeGuid of the fonts this tool makes (the console does not compare it).
constexpr Emu::Guid kFontSubtypeGuid =
    Emu::MakeGuid(0xF65C0DDB, 0x65C5, 0x4F6C, {0xB9, 0x9A, 0xA9, 0x88, 0x5F, 0x1F, 0xB8, 0x36});

constexpr int kCellRows = 19;
// Put measures heights from this row, so changing it moves the glyphs of both input formats.
constexpr int kBaselineRow = 14;       // cell row of the bottom row of a capital
constexpr int kHexRows = 16;
// Row 0 of a .hex glyph is 13 rows above the baseline row and lands in cell row 1, row 13 lands in
// cell row 14, and the last, row 15, in cell row 16.
constexpr int kHexAscent = 14;         // Unifont: rows 0 to 13 above the baseline
constexpr uint8_t kPackageTypeSimpleFonts = 0x07;
constexpr uint8_t kGlyphWide = 0x02;
// Two bytes of code, one of attributes and 19 rows make 22.
constexpr size_t kNarrowEntrySize = 22;
// The same three leading bytes, 19 rows for each half and 3 bytes of padding make 44.
constexpr size_t kWideEntrySize = 44;
constexpr size_t kPackageHeaderSize = 8;

class InputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// One glyph in cell form: 19 rows of up to 16 pixels, bit 15 the leftmost.
struct Glyph {
  // Must be set before the first Put, which takes the cell's width from it.
  bool Wide = false;
  std::array<uint16_t, kCellRows> Rows{};
  bool Clipped = false;  // some ink fell outside the cell

  // Y counts pixel rows up from the baseline: 0 is the row a capital stands on.
  void Put(int X, int Y) {
    // Turns the upward Y into a downward row: Y = 0 gives row 14, Y = 14 the top row 0 and Y = -4
    // the bottom row 18.
    const int Row = kBaselineRow - Y;
    if (X < 0 || X >= (Wide ? 16 : 8) || Row < 0 || Row >= kCellRows) {
      // Ink outside the cell is dropped and noted instead of failing the run; main counts the
      // marked glyphs and prints a warning.
      Clipped = true;
      return;
    }
    // Pixels are kept from bit 15 down for both widths, so a narrow glyph fills only the high
    // byte: X = 0 is 0x8000 and X = 7 is 0x0100. BuildPackage relies on this when it splits the
    // rows.
    Rows[size_t(Row)] |= uint16_t(0x8000u >> X);
  }
};

using Font = std::map<uint32_t, Glyph>;

// Glyphs of the input the console cannot take, each with why: reported, never
// dropped without a word.
using Dropped = std::vector<std::pair<int64_t, std::string>>;

// The -1 for other characters also serves as the validity test for whole strings in both font
// readers.
int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

std::optional<uint32_t> ParseHex(const std::string &Text) {
  // Eight digits fill 32 bits exactly, so the shifts below can't lose any.
  if (Text.empty() || Text.size() > 8) return std::nullopt;
  uint32_t Value = 0;
  for (char C : Text) {
    const int D = HexDigit(C);
    if (D < 0) return std::nullopt;
    Value = Value << 4 | uint32_t(D);
  }
  return Value;
}

// GNU Unifont .hex: "XXXX:" then 32 hex digits (8 x 16) or 64 (16 x 16).
Font ReadHexFont(std::istream &In, const std::string &Name, Dropped &Drops) {
  Font Result;
  std::string Line;
  for (unsigned Number = 1; std::getline(In, Line); ++Number) {
    if (!Line.empty() && Line.back() == '\r') Line.pop_back();
    if (Line.empty() || Line[0] == '#') continue;
    const size_t Colon = Line.find(':');
    const auto Code = Colon == std::string::npos ? std::nullopt : ParseHex(Line.substr(0, Colon));
    const std::string Bits = Colon == std::string::npos ? "" : Line.substr(Colon + 1);
    if (!Code || (Bits.size() != 32 && Bits.size() != 64) ||
        !std::all_of(Bits.begin(), Bits.end(), [](char C) { return HexDigit(C) >= 0; })) {
      throw InputError(Name + ":" + std::to_string(Number) + ": not a .hex glyph line");
    }
    if (*Code > 0xFFFF) {  // the console's characters are UCS-2
      Drops.emplace_back(*Code, "beyond U+FFFF");
      continue;
    }
    Glyph G;
    G.Wide = Bits.size() == 64;
    const size_t DigitsPerRow = G.Wide ? 4 : 2;
    for (int Row = 0; Row < kHexRows; ++Row) {
      const uint32_t Value = *ParseHex(Bits.substr(size_t(Row) * DigitsPerRow, DigitsPerRow));
      const int Width = G.Wide ? 16 : 8;
      for (int X = 0; X < Width; ++X) {
        if (Value & (1u << (Width - 1 - X))) G.Put(X, kHexAscent - 1 - Row);
      }
    }
    Result[*Code] = G;
  }
  return Result;
}

std::vector<std::string> Words(const std::string &Line) {
  // Splitting at white space also drops a trailing carriage return, so the BDF reader needs no
  // step of its own for CR LF files.
  std::istringstream In(Line);
  std::vector<std::string> Result;
  for (std::string Word; In >> Word;) Result.push_back(Word);
  return Result;
}

// BDF numbers: decimal, a minus sign allowed. Metrics (offsets, advances)
// are 16-bit in the font formats that carry them, which also keeps placing
// a pixel by them far from int's limits.
constexpr int kBdfMetricMin = -32768, kBdfMetricMax = 32767;
constexpr int kBdfBoxMax = 64;  // pixels a glyph's box may span either way

int BdfNumber(const std::vector<std::string> &W, size_t Index, const char *What, int Low, int High,
              const std::string &Where) {
  const std::string Field = W[0] + " " + What;
  if (Index >= W.size()) throw InputError(Where + ": " + Field + " is missing");
  const std::string &Word = W[Index];
  const bool Negative = Word[0] == '-';
  std::string_view Digits = std::string_view(Word).substr(Negative ? 1 : 0);
  const bool Decimal =
      !Digits.empty() && std::all_of(Digits.begin(), Digits.end(), [](char C) { return C >= '0' && C <= '9'; });
  if (!Decimal) throw InputError(Where + ": " + Field + " \"" + Word + "\" is not a decimal number");
  // Leading zeros mean nothing in BDF. Read as far as 2^32 (past any
  // bound); the range itself is checked below.
  Digits.remove_prefix(std::min(Digits.find_first_not_of('0'), Digits.size() - 1));
  std::string Why;
  const auto Magnitude = ToolOption::ReadNumber(Digits, uint64_t(1) << 32, Why);
  const int64_t Value = !Magnitude ? INT64_MAX : Negative ? -int64_t(*Magnitude) : int64_t(*Magnitude);
  if (Value < Low || Value > High) {
    throw InputError(Where + ": " + Field + " " + Word + " is outside " + std::to_string(Low) + " to " +
                     std::to_string(High));
  }
  return int(Value);
}

// BDF: per glyph ENCODING, DWIDTH, BBX and BITMAP rows, placed by the BBX
// offsets relative to the baseline.
Font ReadBdfFont(std::istream &In, const std::string &Name, Dropped &Drops) {
  Font Result;
  std::string Line;
  unsigned Number = 0;
  auto Where = [&] { return Name + ":" + std::to_string(Number); };
  int Encoding = -1, Advance = -1, BoxWidth = 0, BoxHeight = 0, BoxX = 0, BoxY = 0;
  bool InChar = false;
  while (std::getline(In, Line)) {
    ++Number;
    const auto W = Words(Line);
    if (W.empty()) continue;
    if (W[0] == "STARTCHAR") {
      InChar = true;
      Encoding = Advance = -1;
      BoxWidth = BoxHeight = BoxX = BoxY = 0;
    } else if (!InChar) {
      continue;
    } else if (W[0] == "ENCODING") {
      Encoding = BdfNumber(W, 1, "code", -0x7FFFFFFF, 0x7FFFFFFF, Where());
    } else if (W[0] == "DWIDTH") {
      Advance = BdfNumber(W, 1, "x advance", kBdfMetricMin, kBdfMetricMax, Where());
    } else if (W[0] == "BBX") {
      BoxWidth = BdfNumber(W, 1, "width", 0, kBdfBoxMax, Where());
      BoxHeight = BdfNumber(W, 2, "height", 0, kBdfBoxMax, Where());
      BoxX = BdfNumber(W, 3, "x offset", kBdfMetricMin, kBdfMetricMax, Where());
      BoxY = BdfNumber(W, 4, "y offset", kBdfMetricMin, kBdfMetricMax, Where());
    } else if (W[0] == "BITMAP") {
      if (Advance < 0) Advance = BoxX + BoxWidth;
      Glyph G;
      G.Wide = Advance > 8;
      for (int Row = 0; Row < BoxHeight; ++Row) {
        if (!std::getline(In, Line)) throw InputError(Where() + ": glyph bitmap ends early");
        ++Number;
        const auto Bits = Words(Line);
        if (Bits.size() != 1 || Bits[0].size() * 4 < size_t(BoxWidth) ||
            !std::all_of(Bits[0].begin(), Bits[0].end(), [](char C) { return HexDigit(C) >= 0; })) {
          throw InputError(Where() + ": not a bitmap row");
        }
        for (int X = 0; X < BoxWidth; ++X) {
          if (HexDigit(Bits[0][size_t(X / 4)]) & (8 >> (X % 4))) G.Put(BoxX + X, BoxY + BoxHeight - 1 - Row);
        }
      }
      if (Encoding < 0) {
        Drops.emplace_back(Encoding, "no encoding (line " + std::to_string(Number) + ")");
      } else if (Encoding > 0xFFFF) {
        Drops.emplace_back(Encoding, "beyond U+FFFF");
      } else if (Advance <= 0 || Advance > 16) {
        Drops.emplace_back(Encoding, "advance " + std::to_string(Advance) + ", wider than 16 pixels or none");
      } else {
        Result[uint32_t(Encoding)] = G;
      }
      InChar = false;
    } else if (W[0] == "ENDCHAR") {
      InChar = false;
    }
  }
  return Result;
}

std::string ReadText(const std::string &Path) {
  std::string Why;
  const auto Bytes = ToolOption::ReadInputFile(Path, Why);
  if (!Bytes) throw InputError(Why);
  return std::string(Bytes->begin(), Bytes->end());
}

Font ReadFont(const std::string &Path, Dropped &Drops) {
  std::istringstream In(ReadText(Path));
  std::string First;
  while (First.empty() && std::getline(In, First)) {
  }
  In.clear();
  In.seekg(0);
  return First.rfind("STARTFONT", 0) == 0 ? ReadBdfFont(In, Path, Drops) : ReadHexFont(In, Path, Drops);
}

// One character of UTF-8 at Text[At]; advances At.
std::optional<uint32_t> NextUtf8(const std::string &Text, size_t &At) {
  // The caller must make sure that At is inside the text; this byte is read without a check.
  const uint8_t Lead = uint8_t(Text[At++]);
  if (Lead < 0x80) return Lead;
  // Counts the bytes that follow the lead. Stray continuation bytes (0x80 to 0xBF) and the leads
  // 0xC0 and 0xC1, which could only start overlong forms, give -1.
  const int More = Lead >= 0xF0 ? 3 : Lead >= 0xE0 ? 2 : Lead >= 0xC2 ? 1 : -1;
  if (More < 0) return std::nullopt;
  // The mask keeps the lead's payload, 4 bits when two bytes follow. E4 B8 AD goes from 0x4 to
  // 0x138 to 0x4E2D.
  uint32_t Code = Lead & (0x3Fu >> More);
  for (int K = 0; K < More; ++K, ++At) {
    if (At >= Text.size() || (uint8_t(Text[At]) & 0xC0) != 0x80) return std::nullopt;
    Code = Code << 6 | (uint8_t(Text[At]) & 0x3F);
  }
  return Code;
}

// "U+4E2D", "u+4e2d" or one character.
std::optional<uint32_t> CharacterOf(const std::string &Token) {
  // The length test leaves a lone "U" to be read as the letter. A range such as "U+41-U+5A" fails
  // in ParseHex because of its dash, so the caller can go on to try it as a range.
  if (Token.size() > 2 && (Token[0] == 'U' || Token[0] == 'u') && Token[1] == '+') return ParseHex(Token.substr(2));
  size_t At = 0;
  if (Token.empty()) return std::nullopt;
  const auto Code = NextUtf8(Token, At);
  // The whole token has to be one character, so "A-Z" gives nothing here instead of 'A'.
  return At == Token.size() ? Code : std::nullopt;
}

// The items of a --chars list: separated by commas, where "\," is a comma
// of the list's own and "\\" a backslash.
std::vector<std::string> CharacterItems(const std::string &List) {
  std::vector<std::string> Items(1);
  for (size_t I = 0; I < List.size(); ++I) {
    if (List[I] == '\\' && I + 1 < List.size() && (List[I + 1] == ',' || List[I + 1] == '\\')) {
      Items.back() += List[++I];
    } else if (List[I] == ',') {
      Items.emplace_back();
    } else {
      Items.back() += List[I];
    }
  }
  return Items;
}

// --chars: items separated by commas, each a character, U+XXXX, a range
// "A-Z" / "U+4E00-U+4E2D", or "ascii" (U+0020 to U+007E).
std::set<uint32_t> ParseCharacters(const std::string &List) {
  std::set<uint32_t> Result;
  for (const std::string &Item : CharacterItems(List)) {
    if (Item.empty()) continue;
    uint32_t First = 0, Last = 0;
    if (Item == "ascii") {
      First = 0x20;
      Last = 0x7E;
    } else if (const auto Single = CharacterOf(Item)) {
      First = Last = *Single;
    } else {
      const size_t Dash = Item.find('-', 1);
      const auto From = Dash == std::string::npos ? std::nullopt : CharacterOf(Item.substr(0, Dash));
      const auto To = Dash == std::string::npos ? std::nullopt : CharacterOf(Item.substr(Dash + 1));
      if (!From || !To || *From > *To) throw InputError("--chars: cannot read \"" + Item + "\"");
      First = *From;
      Last = *To;
    }
    if (Last > 0xFFFF) throw InputError("--chars: \"" + Item + "\" is beyond U+FFFF");
    for (uint32_t C = First; C <= Last; ++C) Result.insert(C);
  }
  return Result;
}

std::set<uint32_t> CharactersOfTextFile(const std::string &Path) {
  const std::string Text = ReadText(Path);
  std::set<uint32_t> Result;
  for (size_t At = 0; At < Text.size();) {
    const auto Code = NextUtf8(Text, At);
    if (!Code) throw InputError(Path + ": not UTF-8");
    if (*Code >= 0x20 && (*Code < 0x7F || *Code > 0x9F) && *Code <= 0xFFFF) Result.insert(*Code);
  }
  return Result;
}

// Low byte first: 0x4E2D is written as 2D 4E.
void Put16(std::vector<uint8_t> &Out, uint16_t Value) {
  Out.push_back(uint8_t(Value));
  Out.push_back(uint8_t(Value >> 8));
}

// The simple-font package: header, narrow entries, then wide entries.
std::vector<uint8_t> BuildPackage(const std::vector<std::pair<uint32_t, Glyph>> &Glyphs) {
  // The two kinds are gathered apart because all narrow entries must come before the wide ones.
  // Within a kind the input order stays, and main supplies it by ascending code.
  std::vector<uint8_t> Narrow, Wide;
  size_t NarrowCount = 0, WideCount = 0;
  for (const auto &[Code, G] : Glyphs) {
    std::vector<uint8_t> &Out = G.Wide ? Wide : Narrow;
    Put16(Out, uint16_t(Code));
    Out.push_back(G.Wide ? kGlyphWide : 0);
    // The high byte holds pixels 0 to 7: the whole of a narrow glyph, or the left half of a wide
    // one.
    for (uint16_t Row : G.Rows) Out.push_back(uint8_t(Row >> 8));
    if (G.Wide) {
      // The right halves follow as a block of 19 after all the left halves; they are not
      // interleaved row by row.
      for (uint16_t Row : G.Rows) Out.push_back(uint8_t(Row));
      Out.insert(Out.end(), 3, 0);
      ++WideCount;
    } else {
      ++NarrowCount;
    }
  }
  if (NarrowCount > 0xFFFF || WideCount > 0xFFFF) throw InputError("more than 65535 glyphs of one kind");
  const size_t Length = kPackageHeaderSize + Narrow.size() + Wide.size();
  // The length field has three bytes, and this limit stays 255 below the largest value they can
  // hold.
  if (Length > 0xFFFF00) throw InputError("the package is too large for a font file");
  // The length counts the 8-byte header too: 95 narrow glyphs make 8 + 95 * 22 = 2098 = 0x832, so
  // the package starts 32 08 00 07, followed by the counts 5F 00 and 00 00.
  std::vector<uint8_t> Package = {uint8_t(Length), uint8_t(Length >> 8), uint8_t(Length >> 16),
                                  kPackageTypeSimpleFonts};
  Put16(Package, uint16_t(NarrowCount));
  Put16(Package, uint16_t(WideCount));
  Package.insert(Package.end(), Narrow.begin(), Narrow.end());
  Package.insert(Package.end(), Wide.begin(), Wide.end());
  static_assert(kNarrowEntrySize == 22 && kWideEntrySize == 44);
  return Package;
}

std::string CodeText(uint32_t Code) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "U+%04X", Code);
  return Text;
}

}  // namespace

int main(int argc, char **argv) {
  std::string Input, Output, Chars, TextFile;
  CLI::App App{"Builds an early-console font file (FFS file with a simple-font package) from a BDF font or a\n"
               "GNU Unifont .hex file. Narrow glyphs (up to 8 pixels) become 8 x 19 entries, glyphs up to 16\n"
               "pixels wide 16 x 19 wide entries, all on the console's baseline (row 14).",
               "mkfontfile"};
  App.footer("Exit status: 0 done; 1 the output could not be written; 2 a bad command line or font, nothing\n"
             "written.");
  App.add_option("font", Input, "BDF font or Unifont .hex file")->required()->type_name("FONT");
  App.add_option("-o,--output", Output, "font file to write")->required()->type_name("FILE");
  App.add_option("--chars", Chars,
                 "characters to take, comma-separated: a character, U+XXXX, a range (A-Z, U+4E00-U+4E2D) or "
                 "'ascii'; a comma itself is U+002C or \\, (as in --chars 'A-Z,\\,,U+4E2D'); default: every "
                 "glyph of the font")
      ->type_name("LIST");
  App.add_option("--text-file", TextFile, "also take every character of this UTF-8 text")->type_name("FILE");
  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    return App.exit(Error) == 0 ? 0 : 2;
  }

  std::vector<std::pair<uint32_t, Glyph>> Chosen;
  std::vector<uint32_t> Missing;
  size_t Clipped = 0;
  Dropped Drops;
  try {
    const Font Source = ReadFont(Input, Drops);
    std::set<uint32_t> Wanted;
    if (!Chars.empty()) Wanted = ParseCharacters(Chars);
    if (!TextFile.empty()) Wanted.merge(CharactersOfTextFile(TextFile));
    if (Chars.empty() && TextFile.empty()) {
      for (const auto &Entry : Source) Wanted.insert(Entry.first);
    }
    for (uint32_t Code : Wanted) {
      const auto It = Source.find(Code);
      if (It == Source.end()) {
        Missing.push_back(Code);
        continue;
      }
      Chosen.emplace_back(Code, It->second);
      Clipped += It->second.Clipped;
    }
    if (Chosen.empty()) throw InputError("no glyph of the chosen characters is in " + Input);
  } catch (const InputError &Error) {
    std::fprintf(stderr, "mkfontfile: %s\n", Error.what());
    return 2;
  }

  if (!Missing.empty()) {
    std::string List;
    for (size_t I = 0; I < Missing.size() && I < 12; ++I) List += " " + CodeText(Missing[I]);
    std::fprintf(stderr, "mkfontfile: %zu characters not in %s:%s%s\n", Missing.size(), Input.c_str(), List.c_str(),
                 Missing.size() > 12 ? " ..." : "");
  }
  if (Clipped != 0) std::fprintf(stderr, "mkfontfile: %zu glyphs cut at the 8 x 19 / 16 x 19 cell\n", Clipped);
  if (!Drops.empty()) {
    std::string List;
    for (size_t I = 0; I < Drops.size() && I < 12; ++I) {
      List += (I == 0 ? " " : "; ") +
              (Drops[I].first >= 0 ? CodeText(uint32_t(Drops[I].first)) : std::to_string(Drops[I].first)) + " " +
              Drops[I].second;
    }
    std::fprintf(stderr, "mkfontfile: %zu glyphs of %s dropped:%s%s\n", Drops.size(), Input.c_str(), List.c_str(),
                 Drops.size() > 12 ? "; ..." : "");
  }

  std::vector<uint8_t> File;
  try {
    Emu::FvFile Ffs;
    Ffs.Name = kSimpleFontFileGuid;
    Ffs.Type = 0x02;  // freeform
    Ffs.Sections.push_back(Emu::MakeFreeformSubtypeSection(kFontSubtypeGuid, BuildPackage(Chosen)));
    File = Emu::BuildFfsFile(Ffs);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "mkfontfile: %s\n", Error.what());
    return 2;
  }
  std::ofstream Out(Output, std::ios::binary);
  Out.write(reinterpret_cast<const char *>(File.data()), std::streamsize(File.size()));
  if (!Out.flush()) {
    std::fprintf(stderr, "mkfontfile: cannot write %s\n", Output.c_str());
    return 1;
  }
  const size_t Wide = size_t(std::count_if(Chosen.begin(), Chosen.end(), [](const auto &E) { return E.second.Wide; }));
  std::printf("mkfontfile: %zu narrow and %zu wide glyphs, %zu bytes: %s\n", Chosen.size() - Wide, Wide, File.size(),
              Output.c_str());
  return 0;
}
