// mkfontfile: the font file's bytes from a .hex and a BDF fixture (glyphs
// on the console's baseline, narrow and wide entries), character choice and
// refusals; then the file on the board, where EarlyVideo's console draws
// the wide glyph from it.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

const std::string kFixtures = PEIBOOT_FIXTURES;
// Pixel rows in one glyph cell. It also fixes the entry sizes parsed below: a narrow entry is 2 +
// 1 + 19 = 22 bytes, a wide one 2 + 1 + 19 + 19 + 3 = 44.
constexpr int kRows = 19;

// One form for both widths: a narrow row byte 0xFE is held as 0xFE00, so comparing and drawing
// code reads bit 15 - X for either width.
struct GlyphEntry {
  bool Wide = false;
  uint8_t Attributes = 0;
  std::array<uint16_t, kRows> Rows{};  // bit 15 leftmost; narrow glyphs use the high byte
};

// What ParseFontFile read. After an early return the remaining fields keep their defaults and
// Glyphs is empty. The map orders glyphs by code, and a code stored twice keeps the later entry.
struct FontFile {
  std::array<uint8_t, 16> Name{};
  uint8_t FileType = 0;
  uint8_t SectionType = 0;
  uint32_t PackageLength = 0;
  uint8_t PackageType = 0;
  uint16_t NarrowCount = 0, WideCount = 0;
  std::map<uint16_t, GlyphEntry> Glyphs;
};

// Little-endian read of up to 4 bytes, from the highest address down: 34 12 gives 0x12, then
// 0x1234. The uint8_t cast stops a negative char from sign-extending over the bytes already
// gathered. The range is not checked here, so the caller must know that At + Bytes lies within B.
uint32_t Le(const std::string &B, size_t At, int Bytes) {
  uint32_t V = 0;
  for (int I = Bytes - 1; I >= 0; --I) V = V << 8 | uint8_t(B[At + size_t(I)]);
  return V;
}

// Reads the FFS file as the firmware would, checking sizes and the header sum.
FontFile ParseFontFile(const std::string &B) {
  FontFile F;
  // The smallest file is 52 bytes: file header, section header, 16 further section bytes and a
  // package header. EXPECT does not leave the function, so the next line tests the size again
  // before the fixed offsets are read.
  EXPECT_GE(B.size(), 24u + 4 + 16 + 8);
  if (B.size() < 52) return F;
  std::memcpy(F.Name.data(), B.data(), 16);
  F.FileType = uint8_t(B[18]);
  EXPECT_EQ(Le(B, 20, 3), B.size()) << "FFS file size";
  uint8_t Sum = 0;
  // Bytes 17 (the file checksum) and 23 (the state) count as zero, because the header checksum
  // does not cover them; the other 22 must add up to 0 modulo 256.
  for (size_t I = 0; I < 24; ++I) Sum = uint8_t(Sum + (I == 17 || I == 23 ? 0 : uint8_t(B[I])));
  EXPECT_EQ(Sum, 0) << "header checksum";
  EXPECT_EQ(Le(B, 24, 3), B.size() - 24) << "section size";
  F.SectionType = uint8_t(B[27]);
  // The package starts at offset 44, after the 24-byte file header, the 4-byte section header and
  // the 16 bytes that follow it in this section type.
  const size_t P = 24 + 4 + 16;
  F.PackageLength = Le(B, P, 3);
  F.PackageType = uint8_t(B[P + 3]);
  F.NarrowCount = uint16_t(Le(B, P + 4, 2));
  F.WideCount = uint16_t(Le(B, P + 6, 2));
  // The length includes the 8-byte package header that holds the counts: 3 narrow and 1 wide glyph
  // give 8 + 66 + 44 = 118.
  EXPECT_EQ(F.PackageLength, 8u + 22u * F.NarrowCount + 44u * F.WideCount);
  EXPECT_EQ(F.PackageLength, B.size() - P);
  // A package that does not end exactly at the file's end is not walked; the expectation above has
  // already recorded the failure, and the caller gets no glyphs.
  if (F.PackageLength != B.size() - P) return F;
  for (size_t I = 0; I < F.NarrowCount; ++I) {
    const size_t E = P + 8 + 22 * I;
    GlyphEntry G;
    G.Attributes = uint8_t(B[E + 2]);
    for (int R = 0; R < kRows; ++R) G.Rows[size_t(R)] = uint16_t(uint8_t(B[E + 3 + size_t(R)]) << 8);
    F.Glyphs[uint16_t(Le(B, E, 2))] = G;
  }
  for (size_t I = 0; I < F.WideCount; ++I) {
    // Wide entries follow the whole narrow array: with 3 narrow glyphs the first one starts at 44
    // + 8 + 66 = 118.
    const size_t E = P + 8 + 22 * F.NarrowCount + 44 * I;
    GlyphEntry G;
    G.Wide = true;
    G.Attributes = uint8_t(B[E + 2]);
    for (int R = 0; R < kRows; ++R) {
      // The left halves of all 19 rows come first, at E + 3, then the right halves at E + 3 + 19 =
      // E + 22. Halves 0x7F and 0xFC join to 0x7FFC.
      G.Rows[size_t(R)] = uint16_t(uint8_t(B[E + 3 + size_t(R)]) << 8 | uint8_t(B[E + 22 + size_t(R)]));
    }
    // Code, attributes and two 19-byte halves end at 41; three zero bytes fill the entry up to 44.
    EXPECT_EQ(Le(B, E + 41, 3), 0u) << "pad";
    F.Glyphs[uint16_t(Le(B, E, 2))] = G;
  }
  return F;
}

// The glyph rows of a .hex line, 16 of them, as 16-bit rows (bit 15 leftmost).
std::vector<uint16_t> HexRows(const std::string &HexFile, uint32_t Code) {
  std::ifstream In(HexFile);
  char Key[16];
  // Code 0x41 gives the key "0041:". The colon keeps it from matching a longer code with the same
  // leading digits, and rfind at position 0 accepts it only at the start of a line.
  std::snprintf(Key, sizeof(Key), "%04X:", Code);
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind(Key, 0) != 0) continue;
    const std::string Bits = Line.substr(std::strlen(Key));
    // 32 hex digits make 2 per row, an 8-pixel glyph; 64 make 4 per row, a 16-pixel one. The
    // 2-digit value then moves to the high byte, 0x7E to 0x7E00.
    const size_t PerRow = Bits.size() / 16;
    std::vector<uint16_t> Rows;
    for (size_t R = 0; R < 16; ++R) {
      const uint32_t V = uint32_t(std::stoul(Bits.substr(R * PerRow, PerRow), nullptr, 16));
      Rows.push_back(uint16_t(PerRow == 2 ? V << 8 : V));
    }
    return Rows;
  }
  ADD_FAILURE() << "no glyph " << Key << " in " << HexFile;
  // An unreadable file ends here too. Sixteen blank rows let CellOfHexRows index its input as
  // usual after the failure is recorded.
  return std::vector<uint16_t>(16, 0);
}

// A 16-row glyph of Unifont's design (baseline under row 13) in the 19-row
// cell (baseline row 14): one row down, rows 0, 17 and 18 empty.
std::array<uint16_t, kRows> CellOfHexRows(const std::vector<uint16_t> &Rows) {
  std::array<uint16_t, kRows> Cell{};
  for (size_t R = 0; R < 16; ++R) Cell[R + 1] = Rows[R];
  return Cell;
}

FontFile MakeFontFile(const std::vector<std::string> &Args, const Scratch &Dir, ToolRun *Run = nullptr) {
  std::vector<std::string> All = Args;
  All.insert(All.end(), {"-o", (Dir / "font.ffs").string()});
  const ToolRun R = RunTool(MKFONTFILE_PATH, All, Dir);
  if (Run) *Run = R;
  EXPECT_EQ(R.Exit, 0) << R.Err;
  return ParseFontFile(Slurp(Dir / "font.ffs"));
}

// In file order, so it compares directly with the 16 bytes ParseFontFile copies from the start of
// the file.
constexpr std::array<uint8_t, 16> kSimpleFontFileName = {0x17, 0xB1, 0xC2, 0xDA, 0xFB, 0xB5, 0x64, 0x49,
                                                         0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B};

TEST(MkFontFile, HexGlyphsSitOnTheConsoleBaseline) {
  Scratch Dir;
  const std::string Hex = kFixtures + "/tiny.hex";
  const FontFile F = MakeFontFile({Hex, "--chars", "U+0020,A,g,U+4E2D"}, Dir);
  EXPECT_EQ(F.Name, kSimpleFontFileName);
  EXPECT_EQ(F.FileType, 0x02);
  EXPECT_EQ(F.SectionType, 0x18);
  EXPECT_EQ(F.PackageType, 0x07);
  EXPECT_EQ(F.NarrowCount, 3);
  EXPECT_EQ(F.WideCount, 1);
  for (uint16_t Code : {0x0020, 0x0041, 0x0067, 0x4E2D}) {
    // Stops the test on a missing glyph; at() below would throw instead.
    ASSERT_TRUE(F.Glyphs.contains(Code)) << Code;
    const GlyphEntry &G = F.Glyphs.at(Code);
    EXPECT_EQ(G.Wide, Code == 0x4E2D);
    EXPECT_EQ(G.Attributes, G.Wide ? 0x02 : 0x00);
    // The expected rows come from the fixture itself, so this compares both the bits and the
    // one-row shift into the cell.
    EXPECT_EQ(G.Rows, CellOfHexRows(HexRows(Hex, Code))) << "U+" << std::hex << Code;
  }
  // The capital's last row is cell row 14, the descender reaches row 16.
  EXPECT_NE(F.Glyphs.at(0x41).Rows[14], 0);
  // Fixed row numbers check the baseline without relying on CellOfHexRows, whose shift the loop
  // above takes for granted.
  EXPECT_EQ(F.Glyphs.at(0x41).Rows[15], 0);
  EXPECT_NE(F.Glyphs.at(0x67).Rows[16], 0);
}

TEST(MkFontFile, BdfGlyphsArePlacedByTheirBoundingBoxes) {
  Scratch Dir;
  const FontFile F = MakeFontFile({kFixtures + "/tiny.bdf"}, Dir);
  EXPECT_EQ(F.NarrowCount, 3);
  EXPECT_EQ(F.WideCount, 1);
  // tiny.bdf: A is BBX 7 10 0 0 (rows 5 to 14), g is BBX 6 9 1 -2 (rows 8 to
  // 16, one pixel right), U+4E2D is BBX 13 13 1 -1 (rows 3 to 15, one right).
  const struct {
    uint16_t Code;
    // The cell row of the box's top. With the baseline on row 14 it is 15 - height - y offset: A
    // 15 - 10 - 0 = 5, g 15 - 9 + 2 = 8, U+4E2D 15 - 13 + 1 = 3.
    int FirstRow;
    std::vector<uint16_t> Bitmap;  // BDF rows, left-aligned in 16 bits
    // The box's x offset in pixels, applied as a right shift: g's first row 0x7400 becomes 0x3A00.
    int Shift;
  } Cases[] = {
      {0x41, 5, {0x1000, 0x2800, 0x4400, 0x4400, 0x8200, 0x8200, 0xFE00, 0x8200, 0x8200, 0x8200}, 0},
      {0x67, 8, {0x7400, 0x8800, 0x8800, 0x8800, 0x7800, 0x0800, 0x0800, 0x8800, 0x7000}, 1},
      {0x4E2D, 3,
       {0x0200, 0x0200, 0xFFF8, 0x8208, 0x8208, 0x8208, 0xFFF8, 0x0200, 0x0200, 0x0200, 0x0200, 0x0200, 0x0200},
       1},
  };
  for (const auto &C : Cases) {
    // Starts all zero, so rows above and below the box are expected to be empty.
    std::array<uint16_t, kRows> Expected{};
    for (size_t R = 0; R < C.Bitmap.size(); ++R) Expected[size_t(C.FirstRow) + R] = uint16_t(C.Bitmap[R] >> C.Shift);
    ASSERT_TRUE(F.Glyphs.contains(C.Code));
    EXPECT_EQ(F.Glyphs.at(C.Code).Rows, Expected) << "U+" << std::hex << C.Code;
  }
  EXPECT_EQ(F.Glyphs.at(0x20).Rows, (std::array<uint16_t, kRows>{}));
}

TEST(MkFontFile, CharacterChoice) {
  const struct {
    std::vector<std::string> Args;
    // In ascending order, because the result is collected from a map sorted by code. The fixture
    // has four glyphs, which explains the counts: A to Z is 26 characters less the one present,
    // and ascii is 95 less three.
    std::vector<uint16_t> Glyphs;
    const char *Missing;  // on stderr, or "" for none
  } Cases[] = {
      {{"--chars", "A-Z"}, {0x41}, "25 characters not in"},
      {{"--chars", "ascii"}, {0x20, 0x41, 0x67}, "92 characters not in"},
      {{"--chars", "u+4e2d,A"}, {0x41, 0x4E2D}, ""},
      {{"--chars", "\xE4\xB8\xAD"}, {0x4E2D}, ""},
      // The comma by its code, and as a literal one of the list's own.
      {{"--chars", "U+002C,A"}, {0x41}, "1 characters not in"},
      {{"--chars", "\\,,A"}, {0x41}, "U+002C"},
      {{"--text-file", "@TEXT"}, {0x20, 0x41, 0x67, 0x4E2D}, "U+0062"},
      {{}, {0x20, 0x41, 0x67, 0x4E2D}, ""},
  };
  for (const auto &C : Cases) {
    Scratch Dir;
    std::vector<std::string> Args = {kFixtures + "/tiny.hex"};
    for (const auto &Arg : C.Args) {
      // The text file can only be written once the case has its scratch directory, so the table
      // holds a placeholder. Its "b" is not in the fixture and must be named on stderr.
      Args.push_back(Arg == "@TEXT" ? Dir.Write("text.txt", "gAb \xE4\xB8\xAD\n").string() : Arg);
    }
    ToolRun Run;
    const FontFile F = MakeFontFile(Args, Dir, &Run);
    std::vector<uint16_t> Got;
    for (const auto &Entry : F.Glyphs) Got.push_back(Entry.first);
    EXPECT_EQ(Got, C.Glyphs) << C.Args.size();
    // An empty string would be found in any output, so "no message" needs its own test that stderr
    // is empty.
    if (*C.Missing == '\0') {
      EXPECT_EQ(Run.Err, "");
    } else {
      EXPECT_NE(Run.Err.find(C.Missing), std::string::npos) << Run.Err;
    }
  }
}

// A glyph the console cannot take is said, with why, not dropped silently.
TEST(MkFontFile, GlyphsItDropsAreNamed) {
  Scratch Dir;
  std::string Bdf = Slurp(kFixtures + "/tiny.bdf");
  // The 1 x 1 box is harmless by itself; the advance of 24 is what exceeds the 16-pixel cell pair.
  const std::string Wide = "STARTCHAR B\nENCODING 66\nDWIDTH 24 0\nBBX 1 1 0 0\nBITMAP\n80\nENDCHAR\n";
  Bdf.insert(Bdf.find("ENDFONT"), Wide);
  ToolRun Run;
  // MakeFontFile expects exit 0: a dropped glyph is reported on stderr, but the other glyphs still
  // make a font file.
  const FontFile F = MakeFontFile({Dir.Write("wide.bdf", Bdf).string()}, Dir, &Run);
  EXPECT_EQ(F.Glyphs.count(0x42), 0u);
  EXPECT_NE(Run.Err.find("1 glyphs of"), std::string::npos) << Run.Err;
  EXPECT_NE(Run.Err.find("U+0042 advance 24, wider than 16 pixels"), std::string::npos) << Run.Err;
}

TEST(MkFontFile, Refusals) {
  const struct {
    // Words starting with @ are replaced in the loop below: the .hex fixture, a malformed .hex
    // line, or tiny.bdf with the text before the bar replaced by the text after it.
    std::vector<std::string> Args;
    const char *Message;
  } Cases[] = {
      {{"@FIXTURE", "--chars", "B-D"}, "no glyph of the chosen characters"},
      {{"@FIXTURE", "--chars", "Z-A"}, "--chars: cannot read \"Z-A\""},
      {{"@FIXTURE", "--chars", "U+10000"}, "beyond U+FFFF"},
      {{"/nonexistent.hex"}, "cannot read /nonexistent.hex"},
      {{"/dev/zero"}, "/dev/zero: larger than 256 MiB"},
      {{"@BROKEN"}, "not a .hex glyph line"},
      // tiny.bdf with its A's box (line 23) or advance (line 22) changed:
      // numbers at int's limits and past them, and words that are no number.
      {{"@BDF:BBX 7 10 0 0|BBX 7 10 2147483647 0"}, "font.bdf:23: BBX x offset 2147483647 is outside -32768 to 32767"},
      {{"@BDF:BBX 7 10 0 0|BBX 7 10 0 -2147483648"}, "font.bdf:23: BBX y offset -2147483648 is outside -32768 to 32767"},
      {{"@BDF:BBX 7 10 0 0|BBX 7 10 -32769 0"}, "font.bdf:23: BBX x offset -32769 is outside"},
      {{"@BDF:BBX 7 10 0 0|BBX 4294967297 10 0 0"}, "font.bdf:23: BBX width 4294967297 is outside 0 to 64"},
      {{"@BDF:BBX 7 10 0 0|BBX 7 65 0 0"}, "font.bdf:23: BBX height 65 is outside 0 to 64"},
      {{"@BDF:BBX 7 10 0 0|BBX 7 10 0x10 0"}, "font.bdf:23: BBX x offset \"0x10\" is not a decimal number"},
      {{"@BDF:BBX 7 10 0 0|BBX 7 10 0"}, "font.bdf:23: BBX y offset is missing"},
      {{"@BDF:DWIDTH 8 0\nBBX 7|DWIDTH 99999999999999999999 0\nBBX 7"}, "font.bdf:22: DWIDTH x advance 99999999999999999999 is outside"},
  };
  // Replaces the first match only. Both sides of a change have the same number of newlines, so the
  // line numbers in the expected messages hold. The DWIDTH case includes the start of the next
  // line to pick out the A's advance. If the text is not found, the expectation names it before
  // replace throws.
  const auto ChangedBdf = [](const Scratch &Dir, const std::string &Change) {
    std::string Text = Slurp(kFixtures + "/tiny.bdf");
    const size_t Bar = Change.find('|');
    const std::string From = Change.substr(0, Bar), To = Change.substr(Bar + 1);
    const size_t At = Text.find(From);
    EXPECT_NE(At, std::string::npos) << From;
    return Dir.Write("font.bdf", Text.replace(At, From.size(), To)).string();
  };
  for (const auto &C : Cases) {
    Scratch Dir;
    std::vector<std::string> Args;
    for (const auto &Arg : C.Args) {
      Args.push_back(Arg == "@FIXTURE" ? kFixtures + "/tiny.hex"
                     : Arg == "@BROKEN" ? Dir.Write("broken.hex", "0041:00FF\n").string()
                     : Arg.rfind("@BDF:", 0) == 0 ? ChangedBdf(Dir, Arg.substr(5))
                                                  : Arg);
    }
    Args.insert(Args.end(), {"-o", (Dir / "font.ffs").string()});
    const ToolRun Run = RunTool(MKFONTFILE_PATH, Args, Dir);
    EXPECT_EQ(Run.Exit, 2) << C.Message;
    EXPECT_NE(Run.Err.find(C.Message), std::string::npos) << Run.Err;
    // A refusal must leave no output behind that a later step could take for a font.
    EXPECT_FALSE(std::filesystem::exists(Dir / "font.ffs"));
  }
}

// Cell (Column, Row) of the screen holds exactly the glyph: white where its
// bits are set, black elsewhere.
void ExpectGlyphAt(const Picture &P, uint32_t Column, uint32_t Row, const GlyphEntry &G) {
  // Needs kCellHeight to be no more than kRows, since Y indexes the glyph's rows. Wrong pixels are
  // counted rather than expected one by one, so a misdrawn cell gives one failure instead of
  // hundreds.
  const uint32_t Width = G.Wide ? 16 : 8;
  size_t Wrong = 0, Ink = 0;
  for (uint32_t Y = 0; Y < kCellHeight; ++Y) {
    for (uint32_t X = 0; X < Width; ++X) {
      // X = 0 reads bit 15. A narrow glyph stops at X = 7, bit 8, and so stays within the high
      // byte.
      const bool Set = (G.Rows[Y] >> (15 - X)) & 1;
      const Rgb C = P.At(kOriginX + Column * kCellWidth + X, kOriginY + Row * kCellHeight + Y);
      Wrong += C != (Set ? kWhite : kBlack);
      Ink += Set;
    }
  }
  // A blank glyph would match an untouched black screen, so the comparison needs at least one set
  // pixel to mean anything.
  EXPECT_GT(Ink, 0u);
  EXPECT_EQ(Wrong, 0u) << "cell " << Column << "," << Row;
}

TEST(MkFontFileOnTheBoard, TheConsoleDrawsTheWideGlyphFromTheFontFile) {
  Scratch Dir;
  const FontFile F = MakeFontFile({kFixtures + "/tiny.hex"}, Dir);
  // The text literal is split after \xAD because the A that follows is a hex digit and would be
  // read as part of the escape.
  const Boot B = RunPeiboot(
      {"--font", (Dir / "font.ffs").string(), "--set", "console.banner=false", "--text", "\xE4\xB8\xAD" "A g"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_EQ(ModuleStatus(B.Report, "ConsoleClient"), "0x00000000");
  // The wide glyph fills columns 0 and 1, A is in 2, the space in 3 and g in 4, which leaves the
  // cursor at 5.
  EXPECT_EQ(B.Report["console"]["cursor_column"], 5) << "a wide character takes two cells";
  const Picture P = ReadPng(B.Screenshot);
  ExpectGlyphAt(P, 0, 0, F.Glyphs.at(0x4E2D));
  ExpectGlyphAt(P, 2, 0, F.Glyphs.at(0x41));
  ExpectGlyphAt(P, 4, 0, F.Glyphs.at(0x67));

  // The banner's characters are missing from this font: the client leaves
  // them out instead of stopping.
  const Boot WithBanner = RunPeiboot({"--font", (Dir / "font.ffs").string()}, Dir);
  ASSERT_EQ(WithBanner.Run.Exit, 0);
  EXPECT_EQ(ModuleStatus(WithBanner.Report, "ConsoleClient"), "0x00000000");
  EXPECT_FALSE(WithBanner.Report["console"].is_null());
}

// Whether cell (Column, Row) shows exactly the glyph, white on black.
bool ShowsGlyphAt(const Picture &P, uint32_t Column, uint32_t Row, const GlyphEntry &G) {
  // Same pixel rule as ExpectGlyphAt, but the answer is returned and no failure recorded, because
  // a mismatch is the expected result when the font file is ignored.
  for (uint32_t Y = 0; Y < kCellHeight; ++Y) {
    for (uint32_t X = 0; X < (G.Wide ? 16u : 8u); ++X) {
      const bool Set = (G.Rows[Y] >> (15 - X)) & 1;
      if (P.At(kOriginX + Column * kCellWidth + X, kOriginY + Row * kCellHeight + Y) != (Set ? kWhite : kBlack)) {
        return false;
      }
    }
  }
  return true;
}

// The report says which font the console draws with and why a font file
// was not used; the screen agrees: the font file's A exactly when it is used.
TEST(MkFontFileOnTheBoard, TheReportSaysWhichFontTheConsoleUses) {
  Scratch Dir;
  const FontFile F = MakeFontFile({kFixtures + "/tiny.hex"}, Dir);
  const std::string Good = Slurp(Dir / "font.ffs");
  constexpr size_t kSection = 24, kPackage = 24 + 4 + 16;
  // Copies the good file and changes one byte. The offsets used lie past the 24-byte file header,
  // so the header checksum still holds and the reason reported is about the section or package.
  const auto Changed = [&](size_t At, uint8_t Value) {
    std::string Bytes = Good;
    Bytes[At] = char(Value);
    return Bytes;
  };
  // The good package has 3 narrow and 1 wide glyph, length 118 or 0x76. Setting the length's
  // middle byte to 0x10 makes it 0x1076, far past the section. One more narrow glyph in the count
  // needs 8 + 88 + 44 = 140 bytes, more than 118.
  const struct {
    const char *Name;
    std::string Bytes;
    const char *Ignored;  // part of the reason, or null when the file is used
  } Cases[] = {
      {"as made", Good, nullptr},
      {"raw section", Changed(kSection + 3, 0x19), "no section of type 0x18"},
      {"other package type", Changed(kPackage + 3, 0x04), "package has type 0x04, not simple fonts"},
      {"length past the section", Changed(kPackage + 1, 0x10), "is not within the"},
      {"counts past the length", Changed(kPackage + 4, uint8_t(Good[kPackage + 4] + 1)), "wide glyphs need"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const auto Path = Dir.Write("case.ffs", C.Bytes);
    const Boot B = RunPeiboot({"--font", Path.string(), "--set", "console.banner=false", "--text", "A"}, Dir);
    ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
    const Json &Font = B.Report["font"];
    EXPECT_EQ(Font["file"], Path.string());
    EXPECT_EQ(Font["used"], C.Ignored ? "built_in" : "font_file");
    if (C.Ignored) {
      ASSERT_TRUE(Font["ignored"].is_string()) << Font;
      EXPECT_NE(Font["ignored"].get<std::string>().find(C.Ignored), std::string::npos) << Font;
      EXPECT_NE(B.Run.Out.find("font: built-in (" + Path.string() + " ignored: "), std::string::npos) << B.Run.Out;
    } else {
      EXPECT_TRUE(Font["ignored"].is_null()) << Font;
      EXPECT_EQ(Font["narrow_glyphs"], F.NarrowCount);
      EXPECT_EQ(Font["wide_glyphs"], F.WideCount);
    }
    // With the banner off, the A is the first character and lands in cell 0,0. The check works
    // both ways: the file's glyph must be there when the file is used and must not be when it is
    // ignored.
    EXPECT_EQ(ShowsGlyphAt(ReadPng(B.Screenshot), 0, 0, F.Glyphs.at('A')), C.Ignored == nullptr);
  }

  // Without a font file: the built-in font; without a console: none.
  const Boot Plain = RunPeiboot({}, Dir);
  // Compares the whole object, so the glyph counts must be absent when no font file is used.
  EXPECT_EQ(Plain.Report["font"], Json::parse(R"({"file": null, "used": "built_in", "ignored": null})"));
  const Boot NoConsole = RunPeiboot({"--font", (Dir / "font.ffs").string(), "--set", "boot_mode=0x11"}, Dir);
  // A font file was given, but with no console to draw with it, "used" is null rather than
  // "font_file".
  EXPECT_TRUE(NoConsole.Report["font"]["used"].is_null()) << NoConsole.Report["font"];
}

// Debian's Unifont, when it is installed: CJK glyphs from it on the console.
TEST(MkFontFileOnTheBoard, UnifontCjk) {
  const std::string Unifont = "/usr/share/unifont/unifont.hex";
  if (!std::filesystem::exists(Unifont)) GTEST_SKIP() << Unifont << " is not installed (Debian package unifont)";
  Scratch Dir;
  const FontFile F = MakeFontFile({Unifont, "--chars", "ascii,U+4E00-U+4E2D"}, Dir);
  EXPECT_EQ(F.NarrowCount, 95);
  // The range includes both ends: 0x4E2D - 0x4E00 + 1 = 0x2E.
  EXPECT_EQ(F.WideCount, 0x2E);
  const Boot B = RunPeiboot(
      {"--font", (Dir / "font.ffs").string(), "--set", "console.banner=false", "--text", "\xE4\xB8\x80\xE4\xB8\xAD" "Ag"},
      Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  const Picture P = ReadPng(B.Screenshot);
  // Two wide glyphs take columns 0 to 3, so the narrow ones follow at 4 and 5.
  for (const auto &[Column, Code] : std::vector<std::pair<uint32_t, uint16_t>>{{0, 0x4E00}, {2, 0x4E2D}, {4, 'A'}, {5, 'g'}}) {
    GlyphEntry G;
    // Enough to tell these four characters apart, not a general rule for width. The rows come from
    // the .hex source instead of the parsed font file, so the screen is checked against the
    // original glyphs.
    G.Wide = Code > 0xFF;
    G.Rows = CellOfHexRows(HexRows(Unifont, Code));
    ExpectGlyphAt(P, Column, 0, G);
  }
}

}  // namespace
