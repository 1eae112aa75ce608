// The generated font tables: package layout, coverage and order, the fixed
// glyphs, and placement rules the console relies on (cap height, x-height,
// descenders, box lines that join from cell to cell).
using UINT8 = unsigned char;
#include <Glyph/BuiltInFonts.h>

#include "PackageView.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdio>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

constexpr unsigned kRows = 19;
constexpr unsigned kVgaRows = 16;

const PackageView kSimple{mBuiltInSimpleFont, sizeof mBuiltInSimpleFont};

std::string Code(unsigned c) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "U+%04X", c);
  return buf;
}

// The 19 rows of a built-in glyph; fails the test when the glyph is missing.
std::array<UINT8, kRows> Simple(unsigned code) {
  std::array<UINT8, kRows> rows{};
  for (const PackageEntry& e : kSimple.Entries()) {
    if (e.code == code) {
      for (unsigned y = 0; y < kRows; ++y) rows[y] = kSimple.Row(e, y);
      return rows;
    }
  }
  ADD_FAILURE() << Code(code) << " missing";
  return rows;
}

std::array<UINT8, kVgaRows> Vga(unsigned index) {
  std::array<UINT8, kVgaRows> rows{};
  for (unsigned y = 0; y < kVgaRows; ++y) rows[y] = mVgaTextFont[index * kVgaRows + y];
  return rows;
}

template <std::size_t N>
std::optional<std::pair<unsigned, unsigned>> InkRows(const std::array<UINT8, N>& rows) {
  std::optional<std::pair<unsigned, unsigned>> span;
  for (unsigned y = 0; y < N; ++y) {
    if (!rows[y]) continue;
    if (!span) span = std::make_pair(y, y);
    span->second = y;
  }
  return span;
}

// ------------------------------------------------------------- simple font

TEST(SimpleFont, PackageHeader) {
  ASSERT_EQ(sizeof mBuiltInSimpleFont, 5332u);
  EXPECT_EQ(mBuiltInSimpleFont[0], 0xD4);
  EXPECT_EQ(mBuiltInSimpleFont[1], 0x14);
  EXPECT_EQ(mBuiltInSimpleFont[2], 0x00);
  EXPECT_EQ(kSimple.Length(), 5332u);
  EXPECT_EQ(kSimple.Type(), 0x07);
  EXPECT_EQ(kSimple.Narrow(), 242u);
  EXPECT_EQ(kSimple.Wide(), 0u);
}

TEST(SimpleFont, OrderCoverageAndAttributes) {
  struct Range {
    unsigned first, last;
  };
  const Range kOrder[] = {
      {0x0020, 0x007E}, {0x00A0, 0x00FF},
      {0x2500, 0x2500}, {0x2502, 0x2502}, {0x250C, 0x250C}, {0x2510, 0x2510}, {0x2514, 0x2514},
      {0x2518, 0x2518}, {0x251C, 0x251C}, {0x2524, 0x2524}, {0x252C, 0x252C}, {0x2534, 0x2534},
      {0x253C, 0x253C}, {0x2550, 0x256C}, {0x2588, 0x2588}, {0x2591, 0x2591},
      {0x25BA, 0x25BA}, {0x25C4, 0x25C4}, {0x25B2, 0x25B2}, {0x25BC, 0x25BC},
      {0x2191, 0x2191}, {0x2193, 0x2193}, {0x2190, 0x2190}, {0x2192, 0x2192}, {0xFFFD, 0xFFFD}};
  std::vector<unsigned> expected;
  for (const Range& r : kOrder)
    for (unsigned c = r.first; c <= r.last; ++c) expected.push_back(c);
  ASSERT_EQ(expected.size(), 242u);

  const auto entries = kSimple.Entries();
  ASSERT_EQ(entries.size(), expected.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    EXPECT_EQ(entries[i].code, expected[i]) << "entry " << i;
    EXPECT_EQ(entries[i].attributes, entries[i].code == 0xFFFD ? 0x08 : 0x00) << Code(entries[i].code);
  }
}

TEST(SimpleFont, FixedGlyphs) {
  const std::array<UINT8, kRows> kA = {0x00, 0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xC6, 0xFE,
                                       0xC6, 0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Simple(0x0041), kA);
  std::array<UINT8, kRows> shade{}, full{};
  for (unsigned y = 0; y < kRows; ++y) {
    shade[y] = y % 2 ? 0x88 : 0x22;
    full[y] = 0xFF;
  }
  EXPECT_EQ(Simple(0x2591), shade);
  EXPECT_EQ(Simple(0x2588), full);
  EXPECT_EQ(Simple(0x0020), (std::array<UINT8, kRows>{}));
  EXPECT_EQ(Simple(0x00A0), (std::array<UINT8, kRows>{}));
}

TEST(SimpleFont, OnlySpacesAreEmpty) {
  for (const PackageEntry& e : kSimple.Entries()) {
    bool ink = false;
    for (unsigned y = 0; y < kRows; ++y) ink |= kSimple.Row(e, y) != 0;
    EXPECT_EQ(ink, e.code != 0x0020 && e.code != 0x00A0) << Code(e.code);
  }
}

// Vertical extent of the ink of groups of characters.
TEST(SimpleFont, Placement) {
  struct Rule {
    const char* what;
    std::u16string chars;
    std::optional<unsigned> top;  // first row with ink, when it is fixed
    unsigned bottom;              // last row with ink
  };
  const Rule kRules[] = {
      {"capital", u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", 3, 14},
      {"digit", u"0123456789", 3, 14},
      {"ascender", u"bdfhklÐÞß", 3, 14},
      {"x-height", u"acemnorsuvwxzæø", 7, 14},
      {"descender", u"gjpqyþµÇç", std::nullopt, 17},
  };
  for (const Rule& rule : kRules) {
    for (char16_t c : rule.chars) {
      const auto span = InkRows(Simple(c));
      ASSERT_TRUE(span) << rule.what << " " << Code(c);
      if (rule.top) {
        EXPECT_EQ(span->first, *rule.top) << rule.what << " " << Code(c);
      }
      EXPECT_EQ(span->second, rule.bottom) << rule.what << " " << Code(c);
    }
  }
}

// Accents sit above the letter with a clear row between them, and the letter
// itself is the plain one: capitals keep rows 3..14, small letters 7..14.
TEST(SimpleFont, Accents) {
  struct Group {
    std::u16string accented, base;
    unsigned body;  // first row of the letter body
  };
  const Group kGroups[] = {
      {u"ÀÁÂÃÄÈÉÊËÌÍÎÏÑÒÓÔÕÖÙÚÛÜÝ", u"AAAAAEEEEIIIINOOOOOUUUUY", 3},
      {u"àáâãäåèéêëìíîïñòóôõöùúûüýÿ", u"aaaaaaeeeeiiiinooooouuuuyy", 7},
  };
  for (const Group& group : kGroups) {
    ASSERT_EQ(group.accented.size(), group.base.size());
    for (std::size_t i = 0; i < group.accented.size(); ++i) {
      const auto accented = Simple(group.accented[i]), base = Simple(group.base[i]);
      const std::string what = Code(group.accented[i]);
      for (unsigned y = group.body; y < kRows; ++y) EXPECT_EQ(accented[y], base[y]) << what << " row " << y;
      EXPECT_EQ(accented[group.body - 1], 0) << what << ": no gap under the accent";
      bool accent = false;
      // Accents of capitals use rows 0..1, those of small letters rows 3..5.
      for (unsigned y = group.body == 3 ? 0 : group.body - 4; y + 1 < group.body; ++y) {
        accent |= accented[y] != 0;
      }
      EXPECT_TRUE(accent) << what << ": no accent";
    }
  }
}

// ------------------------------------------------------------- box drawing

enum Arm : int { None = 0, Light = 1, Double = 2 };
struct Arms {
  int up, down, left, right;
};

const std::map<unsigned, Arms>& BoxArms() {
  static const std::map<unsigned, Arms> kArms = {
      {0x2500, {0, 0, 1, 1}}, {0x2502, {1, 1, 0, 0}}, {0x250C, {0, 1, 0, 1}}, {0x2510, {0, 1, 1, 0}},
      {0x2514, {1, 0, 0, 1}}, {0x2518, {1, 0, 1, 0}}, {0x251C, {1, 1, 0, 1}}, {0x2524, {1, 1, 1, 0}},
      {0x252C, {0, 1, 1, 1}}, {0x2534, {1, 0, 1, 1}}, {0x253C, {1, 1, 1, 1}}, {0x2550, {0, 0, 2, 2}},
      {0x2551, {2, 2, 0, 0}}, {0x2552, {0, 1, 0, 2}}, {0x2553, {0, 2, 0, 1}}, {0x2554, {0, 2, 0, 2}},
      {0x2555, {0, 1, 2, 0}}, {0x2556, {0, 2, 1, 0}}, {0x2557, {0, 2, 2, 0}}, {0x2558, {1, 0, 0, 2}},
      {0x2559, {2, 0, 0, 1}}, {0x255A, {2, 0, 0, 2}}, {0x255B, {1, 0, 2, 0}}, {0x255C, {2, 0, 1, 0}},
      {0x255D, {2, 0, 2, 0}}, {0x255E, {1, 1, 0, 2}}, {0x255F, {2, 2, 0, 1}}, {0x2560, {2, 2, 0, 2}},
      {0x2561, {1, 1, 2, 0}}, {0x2562, {2, 2, 1, 0}}, {0x2563, {2, 2, 2, 0}}, {0x2564, {0, 1, 2, 2}},
      {0x2565, {0, 2, 1, 1}}, {0x2566, {0, 2, 2, 2}}, {0x2567, {1, 0, 2, 2}}, {0x2568, {2, 0, 1, 1}},
      {0x2569, {2, 0, 2, 2}}, {0x256A, {1, 1, 2, 2}}, {0x256B, {2, 2, 1, 1}}, {0x256C, {2, 2, 2, 2}}};
  return kArms;
}

struct BoxMetrics {
  unsigned rows;
  unsigned light;                 // row of a light horizontal line
  unsigned double1, double2;      // rows of a double horizontal line
};

// Each arm must reach its edge of the cell with the right number of lines,
// at the rows shared by all box glyphs, and sides without an arm stay clear,
// so that neighbouring cells join and nothing sticks out.
template <std::size_t N>
void ExpectJoins(const std::array<UINT8, N>& g, const Arms& arms, const BoxMetrics& m,
                 const std::string& what) {
  // Horizontal arms: which rows have ink in the edge column.
  for (int side = 0; side < 2; ++side) {
    const UINT8 mask = side == 0 ? 0x80 : 0x01;
    const int arm = side == 0 ? arms.left : arms.right;
    std::vector<unsigned> rows;
    for (unsigned y = 0; y < N; ++y)
      if (g[y] & mask) rows.push_back(y);
    std::vector<unsigned> want;
    if (arm == Light) want = {m.light};
    if (arm == Double) want = {m.double1, m.double2};
    EXPECT_EQ(rows, want) << what << (side == 0 ? " left edge" : " right edge");
  }
  // Vertical arms: number of lines crossing the top and bottom rows.
  const int upLines = std::popcount(g[0]), downLines = std::popcount(g[N - 1]);
  EXPECT_EQ(upLines, arms.up) << what << " top edge";
  EXPECT_EQ(downLines, arms.down) << what << " bottom edge";
  // Vertical lines sit in the same columns in every glyph.
  const UINT8 kLightCol = 0x10, kDoubleCols = 0x28;
  if (arms.up) {
    EXPECT_EQ(g[0], arms.up == Light ? kLightCol : kDoubleCols) << what << " top";
  }
  if (arms.down) {
    EXPECT_EQ(g[N - 1], arms.down == Light ? kLightCol : kDoubleCols) << what << " bottom";
  }
}

TEST(SimpleFont, BoxDrawingJoins) {
  const BoxMetrics m{kRows, 9, 7, 9};
  for (const auto& [code, arms] : BoxArms()) ExpectJoins(Simple(code), arms, m, Code(code));
  // The plain lines are exactly where the console expects them.
  const auto light = Simple(0x2500), dbl = Simple(0x2550);
  for (unsigned y = 0; y < kRows; ++y) {
    EXPECT_EQ(light[y], y == 9 ? 0xFF : 0x00) << "U+2500 row " << y;
    EXPECT_EQ(dbl[y], y == 7 || y == 9 ? 0xFF : 0x00) << "U+2550 row " << y;
  }
}

// ------------------------------------------------------------- VGA font

// Code page 437 0xB3..0xDA as box-drawing characters.
const char16_t kCp437Box[] = u"│┤╡╢╖╕╣║╗╝╜╛┐└┴┬├─┼╞╟╚╔╩╦╠═╬╧╨╤╥╙╘╒╓╫╪┘┌";

TEST(VgaFont, Size) { EXPECT_EQ(sizeof mVgaTextFont, 4096u); }

TEST(VgaFont, FixedGlyphs) {
  const std::array<UINT8, kVgaRows> kA = {0x00, 0x00, 0x10, 0x38, 0x6C, 0xC6, 0xC6, 0xFE,
                                          0xC6, 0xC6, 0xC6, 0xC6, 0x00, 0x00, 0x00, 0x00};
  EXPECT_EQ(Vga(0x41), kA);
  std::array<UINT8, kVgaRows> shade{}, full{}, line{};
  for (unsigned y = 0; y < kVgaRows; ++y) {
    shade[y] = y % 2 ? 0x44 : 0x11;
    full[y] = 0xFF;
  }
  line[7] = 0xFF;
  EXPECT_EQ(Vga(0xB0), shade);
  EXPECT_EQ(Vga(0xC4), line);
  EXPECT_EQ(Vga(0xDB), full);
}

TEST(VgaFont, BoxDrawingJoins) {
  const BoxMetrics m{kVgaRows, 7, 6, 8};
  ASSERT_EQ(std::size(kCp437Box) - 1, 0xDAu - 0xB3u + 1);
  for (unsigned i = 0xB3; i <= 0xDA; ++i) {
    const unsigned code = kCp437Box[i - 0xB3];
    char what[32];
    std::snprintf(what, sizeof what, "0x%02X (U+%04X)", i, code);
    ExpectJoins(Vga(i), BoxArms().at(code), m, what);
  }
}

TEST(VgaFont, OnlyBlanksAreEmpty) {
  for (unsigned i = 0; i < 256; ++i) {
    const bool blank = i == 0x00 || i == 0x20 || i == 0xFF;
    EXPECT_EQ(InkRows(Vga(i)).has_value(), !blank) << "glyph 0x" << std::hex << i;
  }
}

TEST(VgaFont, Placement) {
  for (unsigned c = 'A'; c <= 'Z'; ++c) {
    const auto span = InkRows(Vga(c));
    ASSERT_TRUE(span);
    EXPECT_EQ(*span, std::make_pair(2u, 11u)) << char(c);
  }
  for (char c : std::string("acemnorsuvwxz")) EXPECT_EQ(InkRows(Vga(c))->first, 5u) << c;
  for (char c : std::string("gjpqy")) EXPECT_EQ(InkRows(Vga(c))->second, 14u) << c;
}

}  // namespace
