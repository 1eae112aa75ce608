// The string-to-image renderer against images composed from the glyph
// bytes of the packages.
#include "EarlyVideoBench.h"

#include "Glyph/Renderer.h"

namespace EvTest {
namespace {

const Pixel kFg = Colour(0xFF, 0xE0, 0x10), kBg = Colour(0x00, 0x00, 0x98), kNone = Colour(0, 0, 0, 0);

struct Rendered {
  EFI_STATUS Status;
  EFI_IMAGE_OUTPUT *Image;
};

Rendered Render(Bench &B, const std::u16string &Text, uint32_t ScreenWidth, uint32_t ScreenHeight,
                EFI_IMAGE_OUTPUT *Supplied = nullptr) {
  auto Line = Ucs2(Text);
  mLineBuffer = Line.data();
  mScreenWidth = ScreenWidth;
  mScreenHeight = ScreenHeight;
  const TEXT_COLOUR_PAIR Colours = {kFg, kBg};
  EFI_IMAGE_OUTPUT *Image = Supplied;
  const EFI_STATUS Status = B.Run([&] { return RenderStringToImage(&Colours, &Image); });
  mLineBuffer = nullptr;
  return {Status, Image};
}

// An image composed glyph by glyph, as the drawing rules say it looks.
struct Reference {
  uint32_t Width, Height;
  std::vector<Pixel> Pixels;
  Reference(uint32_t W, uint32_t H, Pixel Fill = kNone) : Width(W), Height(H), Pixels(size_t(W) * H, Fill) {}

  void Glyph(int X0, const uint8_t *Rows, int Columns = 8, int RowLimit = 19, bool Transparent = false) {
    for (int Y = 0; Y < RowLimit && Y < 19 && Y < int(Height); ++Y) {
      for (int X = 0; X < Columns; ++X) {
        const int Column = X0 + X;
        if (Column < 0 || Column >= int(Width)) continue;
        const bool Set = Rows[Y] & (0x80 >> X);
        if (Set || !Transparent) Pixels[size_t(Y) * Width + Column] = Set ? kFg : kBg;
      }
    }
  }
};

::testing::AssertionResult ImageIs(const EFI_IMAGE_OUTPUT *Image, const Reference &Want) {
  if (Image == nullptr) return ::testing::AssertionFailure() << "no image";
  if (Image->Width != Want.Width || Image->Height != Want.Height) {
    return ::testing::AssertionFailure() << "image is " << Image->Width << " x " << Image->Height << ", want " << Want.Width
                                         << " x " << Want.Height;
  }
  for (uint32_t I = 0; I < Want.Pixels.size(); ++I) {
    if (!SamePixel(Image->Image.Bitmap[I], Want.Pixels[I])) {
      const auto &P = Image->Image.Bitmap[I];
      return ::testing::AssertionFailure() << "pixel (" << I % Want.Width << ", " << I / Want.Width << ") is " << int(P.Red)
                                           << "/" << int(P.Green) << "/" << int(P.Blue) << "/" << int(P.Reserved);
    }
  }
  return ::testing::AssertionSuccess();
}

const uint8_t *BuiltIn(char16_t C) { return PackageGlyph(mBuiltInSimpleFont, C); }

TEST(Renderer, LineOfBuiltInCharacters) {
  Bench B(Screen(800, 600));
  const std::u16string Text = u"Hi, 0xF!\u2551\u2588";
  const auto R = Render(B, Text, 800, 600);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  Reference Want(8 * Text.size(), 19);
  for (size_t I = 0; I < Text.size(); ++I) Want.Glyph(8 * I, BuiltIn(Text[I]));
  EXPECT_TRUE(ImageIs(R.Image, Want));
}

TEST(Renderer, MissingCharacterGetsTheReplacementGlyph) {
  Bench B(Screen(800, 600));
  const auto R = Render(B, u"A\tB", 800, 600);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  Reference Want(24, 19);
  Want.Glyph(0, BuiltIn(u'A'));
  Want.Glyph(8, BuiltIn(0xFFFD));
  Want.Glyph(16, BuiltIn(u'B'));
  EXPECT_TRUE(ImageIs(R.Image, Want));
}

TEST(Renderer, FontWithoutReplacementGlyph) {
  Bench B(Screen(800, 600));
  // One narrow glyph, 'A', and nothing else.
  std::vector<uint8_t> Package = {30, 0, 0, 0x07, 1, 0, 0, 0, 'A', 0, 0};
  Package.insert(Package.end(), BuiltIn(u'A'), BuiltIn(u'A') + 19);
  UseTestFont(Package.data());
  const auto Missing = Render(B, u"AZ", 800, 600);
  EXPECT_EQ(Missing.Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Missing.Image, nullptr);
  const auto Present = Render(B, u"A", 800, 600);
  EXPECT_EQ(Present.Status, EFI_SUCCESS);
  UseTestFont(mBuiltInSimpleFont);
}

// A narrow entry is 19 bytes whatever its attribute claims: with the wide
// bit set it is still drawn as one 8-pixel column, and the glyph after it
// shows, not the pool bytes behind the 19-byte bitmap.
TEST(Renderer, NarrowEntryWithTheWideBitStaysNarrow) {
  Bench B(Screen(800, 600));
  // 'A' with attribute EFI_GLYPH_WIDE, 'B' plain.
  std::vector<uint8_t> Package = {52, 0, 0, 0x07, 2, 0, 0, 0, 'A', 0, EFI_GLYPH_WIDE};
  Package.insert(Package.end(), BuiltIn(u'A'), BuiltIn(u'A') + 19);
  Package.insert(Package.end(), {'B', 0, 0});
  Package.insert(Package.end(), BuiltIn(u'B'), BuiltIn(u'B') + 19);
  UseTestFont(Package.data());

  UINT8 Attributes = 0;
  const UINT8 *Glyph = nullptr;
  EFI_HII_GLYPH_INFO Cell{};
  ASSERT_EQ(B.Run([&] { return LookupGlyph(u'A', &Glyph, &Cell, &Attributes); }), EFI_SUCCESS);
  EXPECT_EQ(Attributes, GLYPH_ATTR_NARROW);
  EXPECT_EQ(Cell.Width, 8);

  const auto R = Render(B, u"AB", 800, 600);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  Reference Want(16, 19);
  Want.Glyph(0, BuiltIn(u'A'));
  Want.Glyph(8, BuiltIn(u'B'));
  EXPECT_TRUE(ImageIs(R.Image, Want));
  UseTestFont(mBuiltInSimpleFont);
}

TEST(Renderer, MandatoryBreaksTakeNoRoom) {
  Bench B(Screen(800, 600));
  for (const std::u16string Text : {u"", u"\n", u"\n\f\r\u2028\u2029"}) {
    const auto R = Render(B, Text, 800, 600);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    ASSERT_NE(R.Image, nullptr);
    EXPECT_EQ(R.Image->Width, 0);
    EXPECT_EQ(R.Image->Height, 0);
  }
  const auto R = Render(B, u"A\u2028B", 800, 600);
  Reference Want(16, 19);
  Want.Glyph(0, BuiltIn(u'A'));
  Want.Glyph(8, BuiltIn(u'B'));
  EXPECT_TRUE(ImageIs(R.Image, Want));
}

TEST(Renderer, LineBreakClasses) {
  struct Row { CHAR16 Char; INT8 Class; } Rows[] = {
      {0x000A, 0}, {0x000C, 0}, {0x000D, 0}, {0x2028, 0}, {0x2029, 0},
      {0x0020, 1}, {0x058A, 1}, {0x0F0B, 1}, {0x1361, 1}, {0x1680, 1}, {0x17D5, 1}, {0x2000, 1}, {0x2006, 1},
      {0x2008, 1}, {0x200B, 1}, {0x2010, 1}, {0x2012, 1}, {0x2013, 1}, {0x205F, 1},
      {0x2014, 2},
      {0x0041, -1}, {0x00A0, -1}, {0x2007, -1}, {0x200C, -1}, {0x200F, -1}, {0x2011, -1}, {0x202F, -1}, {0x0009, -1},
  };
  for (const auto &R : Rows) EXPECT_EQ(GetLineBreakClass(R.Char), R.Class) << std::hex << R.Char;
}

// The bench resets the module's globals, so the font is chosen after it.
class FontFileRenderer : public ::testing::Test {
protected:
  void SetUp() override {
    Package = TestFontPackage();
    ASSERT_FALSE(Package.empty());
    UseTestFont(Package.data());
  }
  void TearDown() override { UseTestFont(mBuiltInSimpleFont); }
  const uint8_t *Glyph(char16_t C) const { return PackageGlyph(Package.data(), C); }
  Bench B{Screen(800, 600)};
  std::vector<uint8_t> Package;
};

TEST_F(FontFileRenderer, NonSpacingGlyphOverThePreviousCell) {
  // The pen stays, so B takes the accent's place; the row's last eight
  // pixels keep the image's zero fill.
  const auto R = Render(B, u"A\u0301B", 800, 600);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  Reference Want(24, 19);
  Want.Glyph(0, Glyph(u'A'));
  Want.Glyph(0, Glyph(0x0301), 8, 19, true);
  Want.Glyph(8, Glyph(u'B'));
  EXPECT_TRUE(ImageIs(R.Image, Want));

  // At the start of the line its part left of column 0 is not drawn.
  const auto First = Render(B, u"\u0301A", 800, 600);
  ASSERT_EQ(First.Status, EFI_SUCCESS);
  Reference WantFirst(16, 19);
  WantFirst.Glyph(0, Glyph(u'A'));
  EXPECT_TRUE(ImageIs(First.Image, WantFirst));
}

TEST_F(FontFileRenderer, WideGlyphIsTwoOpaqueHalves) {
  const auto R = Render(B, u"A\u4E00B", 800, 600);
  ASSERT_EQ(R.Status, EFI_SUCCESS);
  const uint8_t *Wide = Glyph(0x4E00);
  Reference Want(32, 19);
  Want.Glyph(0, Glyph(u'A'));
  Want.Glyph(8, Wide);
  Want.Glyph(16, Wide + 19);
  Want.Glyph(24, Glyph(u'B'));
  EXPECT_TRUE(ImageIs(R.Image, Want));
}

TEST(Renderer, ImagesCutAtTheScreenEdge) {
  Bench B(Screen(800, 600));
  // A screen 10 pixels high: the image is as high as the screen.
  {
    const auto R = Render(B, u"AB", 800, 10);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    Reference Want(16, 10);
    Want.Glyph(0, BuiltIn(u'A'));
    Want.Glyph(8, BuiltIn(u'B'));
    EXPECT_TRUE(ImageIs(R.Image, Want));
  }
  // A line wider than a 20-pixel screen wraps in the measure: 16 wide, two
  // lines high; the first row holds A and B, the second is not drawn.
  {
    const auto R = Render(B, u"ABC", 20, 600);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    Reference Want(16, 38);
    Want.Glyph(0, BuiltIn(u'A'));
    Want.Glyph(8, BuiltIn(u'B'));
    EXPECT_TRUE(ImageIs(R.Image, Want));
  }
  // Caller-supplied images are drawn at their own size, glyphs cut at the
  // right and bottom edges, the rest left as it was.
  struct Supplied { uint16_t W, H; std::u16string Text; int BColumns; } Cases[] = {
      {12, 10, u"ABC", 4},
      {20, 25, u"AB", 8},
  };
  const Pixel Sentinel = Colour(0x11, 0x22, 0x33, 0x44);
  for (const auto &C : Cases) {
    std::vector<Pixel> Bitmap(size_t(C.W) * C.H, Sentinel);
    EFI_IMAGE_OUTPUT Image = {C.W, C.H, {Bitmap.data()}};
    const auto R = Render(B, C.Text, 800, 600, &Image);
    ASSERT_EQ(R.Status, EFI_SUCCESS);
    EXPECT_EQ(R.Image, &Image);
    Reference Want(C.W, C.H, Sentinel);
    Want.Glyph(0, BuiltIn(u'A'));
    Want.Glyph(8, BuiltIn(u'B'), C.BColumns);
    EXPECT_TRUE(ImageIs(&Image, Want)) << C.W << " x " << C.H;
  }
}

TEST(Renderer, Failures) {
  Bench B(Screen(800, 600));
  const TEXT_COLOUR_PAIR Colours = {kFg, kBg};
  EFI_IMAGE_OUTPUT *Image = nullptr;
  mLineBuffer = nullptr;
  EXPECT_EQ(B.Run([&] { return RenderStringToImage(&Colours, &Image); }), EFI_INVALID_PARAMETER);
  auto Line = Ucs2(u"AB");
  mLineBuffer = Line.data();
  EXPECT_EQ(B.Run([&] { return RenderStringToImage(&Colours, nullptr); }), EFI_INVALID_PARAMETER);
  mLineBuffer = nullptr;
  // Every allocation of a render, failed in turn: the caller's pointer stays
  // NULL. A new image is a record and a bitmap; a string longer than the
  // renderer's own arrays also takes its four per-character arrays (line
  // breaks take no room, so that its bitmap still fits one pool block).
  const struct {
    std::u16string Text;
    uint32_t Allocations;
  } Cases[] = {{u"AB", 2}, {u"A" + std::u16string(RENDERER_LINE_CAPACITY, u'\n'), 6}};
  for (const auto &C : Cases) {
    for (uint32_t Nth = 1; Nth <= C.Allocations; ++Nth) {
      B.Foundation().SetAllocationFaults({Nth, true, false, false, false});
      const auto R = Render(B, C.Text, 1600, 600);
      EXPECT_EQ(R.Status, EFI_OUT_OF_RESOURCES) << C.Text.size() << " characters, allocation " << Nth;
      EXPECT_EQ(R.Image, nullptr) << C.Text.size() << " characters, allocation " << Nth;
    }
    B.Foundation().SetAllocationFaults({});
    const size_t Before = B.Foundation().Allocations().size();
    EXPECT_EQ(Render(B, C.Text, 1600, 600).Status, EFI_SUCCESS);
    EXPECT_EQ(B.Foundation().Allocations().size() - Before, C.Allocations) << C.Text.size() << " characters";
  }
  // Into the caller's image a line of up to the arrays' size takes no pool.
  std::vector<Pixel> Bitmap(size_t(8) * RENDERER_LINE_CAPACITY * 19);
  EFI_IMAGE_OUTPUT Given = {UINT16(8 * RENDERER_LINE_CAPACITY), 19, {Bitmap.data()}};
  B.Foundation().SetAllocationFaults({1, true, false, false, true});
  EXPECT_EQ(Render(B, std::u16string(RENDERER_LINE_CAPACITY, u'A'), 1600, 600, &Given).Status, EFI_SUCCESS);
  B.Foundation().SetAllocationFaults({});
}

}  // namespace
}  // namespace EvTest
