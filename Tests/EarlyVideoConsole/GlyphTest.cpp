// Glyph and glyph-width lookups on the built-in and a font-file package,
// and the font file's lookup across volumes and its validation.
#include "EarlyVideoBench.h"

#include <cstring>

namespace EvTest {
namespace {

struct Lookup {
  EFI_STATUS Status;
  const UINT8 *Glyph;
  EFI_HII_GLYPH_INFO Cell;
  UINT8 Attributes;
};

const UINT8 *const kUnwritten = reinterpret_cast<const UINT8 *>(uintptr_t(0x5A5A5A5A));

// Presets each output with a recognisable value, so a test can tell "not written" from "written as
// zero". The cell values stay below 0x8000 because the offsets and the advance are signed 16-bit
// fields.
Lookup Find(Bench &B, CHAR16 Char) {
  Lookup L{EFI_SUCCESS, kUnwritten, {0x1111, 0x2222, 0x3333, 0x4444, 0x5555}, 0xEE};
  L.Status = B.Run([&] { return LookupGlyph(Char, &L.Glyph, &L.Cell, &L.Attributes); });
  return L;
}

bool CellIs(const EFI_HII_GLYPH_INFO &C, UINT16 W, UINT16 H, INT16 Ox, INT16 Oy, INT16 Adv) {
  return C.Width == W && C.Height == H && C.OffsetX == Ox && C.OffsetY == Oy && C.AdvanceX == Adv;
}

std::vector<uint8_t> Bytes(const UINT8 *P, size_t N) { return std::vector<uint8_t>(P, P + N); }

TEST(GlyphLookup, BuiltInLetterA) {
  Bench B(Screen(8, 19));
  const Lookup L = Find(B, u'A');
  ASSERT_EQ(L.Status, EFI_SUCCESS);
  EXPECT_TRUE(CellIs(L.Cell, 8, 19, 0, 0, 8));
  EXPECT_EQ(L.Attributes, 0x40);
  // One byte per row, top row first, highest bit leftmost: 0x10 in row 3 is the tip of the A and
  // 0xFE in row 9 its crossbar.
  EXPECT_EQ(Bytes(L.Glyph, 19), (std::vector<uint8_t>{0x00, 0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xC6, 0xFE, 0xC6,
                                                      0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00}));
  EXPECT_EQ(Find(B, REPLACEMENT_CHARACTER).Attributes, 0x48);
}

TEST(GlyphLookup, CharactersTheBuiltInFontLacks) {
  Bench B(Screen(8, 19));
  for (CHAR16 Char : {CHAR16(0x0009), CHAR16(0x2501), CHAR16(0x2592), CHAR16(0x0000), CHAR16(0x007F), CHAR16(0x4E00)}) {
    const Lookup L = Find(B, Char);
    EXPECT_EQ(L.Status, EFI_NOT_FOUND) << std::hex << Char;
    EXPECT_EQ(L.Glyph, kUnwritten) << std::hex << Char;
    // A character that is not found still clears the cell to zeros, while the glyph pointer above
    // and the width below keep their preset values.
    EXPECT_TRUE(CellIs(L.Cell, 0, 0, 0, 0, 0)) << std::hex << Char;
    UINT8 Width = 0x77;
    EXPECT_EQ(B.Run([&] { return LookupGlyphWidth(Char, &Width); }), EFI_NOT_FOUND);
    EXPECT_EQ(Width, 0x77);
  }
}

TEST(GlyphLookup, EveryBuiltInCharacterIsEightWide) {
  Bench B(Screen(8, 19));
  // The narrow glyph count is little-endian in bytes 4 and 5 of the package, so 242 is stored as
  // 0xF2, 0x00.
  const unsigned Count = mBuiltInSimpleFont[4] | mBuiltInSimpleFont[5] << 8;
  ASSERT_EQ(Count, 242u);
  for (unsigned I = 0; I < Count; ++I) {
    // Entries start behind the 8-byte header and take 22 bytes each: two for the character, one
    // for the attribute, 19 for the rows. Entry 1 therefore has its character in bytes 30 and 31.
    const CHAR16 Char = CHAR16(mBuiltInSimpleFont[8 + 22 * I] | mBuiltInSimpleFont[9 + 22 * I] << 8);
    UINT8 Width = 0;
    ASSERT_EQ(B.Run([&] { return LookupGlyphWidth(Char, &Width); }), EFI_SUCCESS) << std::hex << Char;
    EXPECT_EQ(Width, 8) << std::hex << Char;
  }
}

TEST(GlyphLookup, NullArguments) {
  Bench B(Screen(8, 19));
  const UINT8 *Glyph = kUnwritten;
  EFI_HII_GLYPH_INFO Cell{};
  const size_t Before = B.Foundation().Allocations().size();
  EXPECT_EQ(B.Run([&] { return LookupGlyph(u'A', nullptr, &Cell, nullptr); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Run([&] { return LookupGlyph(u'A', &Glyph, nullptr, nullptr); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Run([] { return LookupGlyphWidth(u'A', nullptr); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Foundation().Allocations().size(), Before) << "a refused lookup allocated";
  EXPECT_EQ(B.Run([&] { return LookupGlyph(u'A', &Glyph, &Cell, nullptr); }), EFI_SUCCESS);
  EXPECT_TRUE(CellIs(Cell, 8, 19, 0, 0, 8));
}

// The glyph is read where the package keeps it: a lookup needs no pool, so
// it succeeds with none left.
TEST(GlyphLookup, GlyphsComeFromThePackageWithoutPool) {
  Bench B(Screen(8, 19));
  B.Foundation().SetAllocationFaults({1, true, false, false, true});  // every pool allocation fails
  const size_t Before = B.Foundation().Allocations().size();
  for (CHAR16 Char : {CHAR16(u'A'), CHAR16(u'z'), CHAR16(REPLACEMENT_CHARACTER)}) {
    const Lookup L = Find(B, Char);
    ASSERT_EQ(L.Status, EFI_SUCCESS) << std::hex << Char;
    EXPECT_EQ(L.Glyph, PackageGlyph(mBuiltInSimpleFont, Char)) << std::hex << Char;
  }
  EXPECT_EQ(B.Foundation().Allocations().size(), Before);
}

TEST(GlyphLookup, FontFilePackageWideDuplicateAndBoth) {
  Bench B(Screen(8, 19));
  const auto Package = TestFontPackage();
  ASSERT_FALSE(Package.empty());
  UseTestFont(Package.data());

  // Wide: two 19-byte columns, left first; the entry's attribute plus WIDE.
  const Lookup Wide = Find(B, 0x4E00);
  ASSERT_EQ(Wide.Status, EFI_SUCCESS);
  EXPECT_TRUE(CellIs(Wide.Cell, 16, 19, 0, 0, 16));
  // PackageGlyph points at the rows, so stepping back 3 bytes gives the start of the entry. From
  // there the attribute is byte 2, the left column starts at 3 and the right one at 3 + 19 = 22.
  const UINT8 *Entry = PackageGlyph(Package.data(), 0x4E00) - 3;
  EXPECT_EQ(Wide.Attributes, Entry[2] | 0x02);
  EXPECT_EQ(Bytes(Wide.Glyph, 19), Bytes(Entry + 3, 19));
  EXPECT_EQ(Bytes(Wide.Glyph + 19, 19), Bytes(Entry + 22, 19));
  UINT8 Width = 0;
  EXPECT_EQ(B.Run([&] { return LookupGlyphWidth(0x4E00, &Width); }), EFI_SUCCESS);
  EXPECT_EQ(Width, 16);

  // The package lists A twice, the second a solid block: the first wins.
  const Lookup A = Find(B, u'A');
  ASSERT_EQ(A.Status, EFI_SUCCESS);
  EXPECT_EQ(A.Glyph[9], 0xFE) << "the duplicate's solid block won";

  // W is narrow and wide: the narrow entry wins in both lookups.
  const Lookup W = Find(B, u'W');
  ASSERT_EQ(W.Status, EFI_SUCCESS);
  EXPECT_TRUE(CellIs(W.Cell, 8, 19, 0, 0, 8));
  // The mask covers the narrow bit 0x40 and the wide bit 0x02 together: the first must be set and
  // the second clear.
  EXPECT_EQ(W.Attributes & 0x42, 0x40);
  EXPECT_EQ(B.Run([&] { return LookupGlyphWidth(u'W', &Width); }), EFI_SUCCESS);
  EXPECT_EQ(Width, 8);

  // Characters only the built-in font has are no longer found.
  EXPECT_EQ(Find(B, u'a').Status, EFI_NOT_FOUND);
}

// Which package is active after the font file lookup.
enum class Active { BuiltIn, First, Second };

struct VolumeCase {
  const char *Name;
  std::vector<std::string> Volumes;  // "other", "raw", "good", "good2", or a mutation of "good"
  Active Want;
};

// Works on its own copy and returns it unchanged for a kind it does not list, which is how "good"
// passes through.
std::vector<uint8_t> Mutated(std::vector<uint8_t> P, const std::string &Kind) {
  auto Put16 = [&](size_t At, unsigned V) { P[At] = uint8_t(V); P[At + 1] = uint8_t(V >> 8); };
  const unsigned Narrow = P[4] | P[5] << 8, Wide = P[6] | P[7] << 8;
  const uint32_t Length = P.size();
  // Byte 16 is row 5 of the first narrow glyph. The package stays valid but no longer compares
  // equal to "good".
  if (Kind == "good2") P[8 + 3 + 5] ^= 0xFF;
  if (Kind == "type") P[3] = 0x06;
  // The length field is three bytes, low byte first. One more than the section holds is the
  // smallest excess the check has to notice.
  if (Kind == "length>section") { P[0] = uint8_t(Length + 1); P[1] = uint8_t((Length + 1) >> 8); P[2] = 0; }
  // One byte less than the 8-byte header.
  if (Kind == "length<header") { P[0] = 7; P[1] = 0; P[2] = 0; }
  if (Kind == "narrow>length") Put16(4, Narrow + 1);
  if (Kind == "wide>length") Put16(6, Wide + 1);
  if (Kind == "truncated") P.resize(6);
  // The length field keeps its old value, so the added bytes lie outside the package but inside
  // the section.
  if (Kind == "slack") P.insert(P.end(), 40, 0xCC);
  return P;
}

TEST(FontFile, LookupAcrossVolumesAndValidation) {
  const VolumeCase Cases[] = {
      {"no font file", {"other"}, Active::BuiltIn},
      {"second volume", {"other", "good"}, Active::First},
      {"first has no 0x18 section", {"raw", "good"}, Active::First},
      {"first volume wins", {"good", "good2"}, Active::First},
      {"first volume wins (swapped)", {"good2", "good"}, Active::First},
      {"wrong package type", {"type"}, Active::BuiltIn},
      {"length beyond the section", {"length>section"}, Active::BuiltIn},
      {"length below the header", {"length<header"}, Active::BuiltIn},
      {"narrow glyphs beyond the length", {"narrow>length"}, Active::BuiltIn},
      {"wide glyphs beyond the length", {"wide>length"}, Active::BuiltIn},
      {"section too short for a header", {"truncated"}, Active::BuiltIn},
      {"section longer than the package", {"slack"}, Active::First},
      {"a bad first font is not replaced by a later one", {"type", "good"}, Active::BuiltIn},
  };
  const auto Good = TestFontPackage();
  ASSERT_FALSE(Good.empty());
  for (const auto &C : Cases) {
    Bench B(Screen(8, 19));
    std::vector<std::vector<uint8_t>> Packages;
    for (const auto &Kind : C.Volumes) {
      if (Kind == "other") {
        Emu::FvFile Other;
        Other.Name = Emu::MakeGuid(0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10});
        // The section is the same as in a good volume; only the file name differs, so the name
        // alone must rule this file out.
        Other.Sections.push_back(Emu::MakeFreeformSubtypeSection(kAnySubType, Good));
        B.AddVolume(Emu::BuildFirmwareVolume({Other}));
      } else if (Kind == "raw") {
        B.AddVolume(FontVolume(Good, false));
      } else {
        // Only these volumes are recorded, so Active::First means the first entry here, not the
        // first volume: for "other", "good" it is the second volume.
        Packages.push_back(Mutated(Good, Kind));
        B.AddVolume(FontVolume(Packages.back()));
      }
    }
    const EFI_STATUS Status = B.Run([] { return LoadFontFile(); });
    if (C.Want == Active::BuiltIn) {
      EXPECT_NE(Status, EFI_SUCCESS) << C.Name;
      EXPECT_EQ(mFontPackage, mBuiltInSimpleFont) << C.Name;
    } else {
      ASSERT_EQ(Status, EFI_SUCCESS) << C.Name;
      const auto &Want = Packages[C.Want == Active::First ? 0 : 1];
      EXPECT_NE(mFontPackage, Want.data()) << C.Name << ": the package is used in place, in the volume";
      // Want includes any slack, so this also reads the 40 bytes behind the package, which are
      // there because the font was not copied.
      EXPECT_EQ(std::memcmp(mFontPackage, Want.data(), Want.size()), 0) << C.Name;
    }
    UseTestFont(mBuiltInSimpleFont);
  }
}

// The glyph counts are taken when the package is checked: a volume whose
// counts change afterwards (here to take in an entry in the section's slack
// behind the package) changes no lookup.
TEST(FontFile, CountsAreTheOnesTheCheckAccepted) {
  Bench B(Screen(8, 19));
  // The length 30 is the 8-byte header plus one 22-byte entry. The Z entry added below fills bytes
  // 30 to 51 of the section, beyond that length.
  std::vector<uint8_t> Package = {30, 0, 0, 0x07, 1, 0, 0, 0, 'A', 0, 0};
  Package.insert(Package.end(), 19, 0x18);
  Package.insert(Package.end(), {'Z', 0, 0});
  Package.insert(Package.end(), 19, 0xFF);
  B.AddVolume(FontVolume(Package));
  ASSERT_EQ(B.Run([] { return LoadFontFile(); }), EFI_SUCCESS);
  ASSERT_EQ(Find(B, u'A').Status, EFI_SUCCESS);
  ASSERT_EQ(Find(B, u'Z').Status, EFI_NOT_FOUND);

  auto *InVolume = const_cast<uint8_t *>(mFontPackage);
  // With a count of 2 read afresh, a lookup would walk on into the Z entry.
  InVolume[FONT_PACKAGE_NARROW_COUNT_OFFSET] = 2;
  EXPECT_EQ(Find(B, u'Z').Status, EFI_NOT_FOUND) << "the count was read again from the volume";
  UINT8 Width = 0;
  EXPECT_EQ(B.Run([&] { return LookupGlyphWidth(u'Z', &Width); }), EFI_NOT_FOUND);
  EXPECT_EQ(Find(B, u'A').Status, EFI_SUCCESS);
  UseTestFont(mBuiltInSimpleFont);
}

TEST(FontFile, SectionDataStartsAtTheSubTypeGuid) {
  Bench B(Screen(8, 19));
  const auto Good = TestFontPackage();
  B.AddVolume(FontVolume(Good));
  VOID *Data = nullptr;
  ASSERT_EQ(B.Run([&] { return FindFontFileSection(&gSimpleFontFileGuid, &Data); }), EFI_SUCCESS);
  EXPECT_EQ(std::memcmp(Data, kAnySubType.data(), 16), 0);
  // The volume with the font file is still present, so the result comes from comparing names, not
  // from having nothing to search.
  EXPECT_EQ(B.Run([&] {
    EFI_GUID Absent = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
    return FindFontFileSection(&Absent, &Data);
  }), EFI_NOT_FOUND);
}

TEST(FontFile, ConsoleStartUpSwitchesToAUsableFontOnly) {
  const auto Good = TestFontPackage();
  for (const bool Usable : {true, false}) {
    Bench B(Screen(160, 38));
    B.AddVolume(FontVolume(Mutated(Good, Usable ? "slack" : "wide>length")));
    // Start-up succeeds in both rounds: a rejected font file leaves the console on the built-in
    // font.
    ASSERT_EQ(B.StartConsole(), EFI_SUCCESS);
    // Lower-case letters are only in the built-in font.
    EXPECT_EQ(B.Test(u"a"), Usable ? EFI_UNSUPPORTED : EFI_SUCCESS) << Usable;
    EXPECT_EQ(B.Test(u"\x4E00"), Usable ? EFI_SUCCESS : EFI_UNSUPPORTED) << Usable;
  }
}

}  // namespace
}  // namespace EvTest
