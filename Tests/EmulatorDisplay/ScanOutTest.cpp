// Scan-out: what a monitor shows, from the registers the firmware programmed.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdio>
#include <fstream>
#include <iterator>

#include "DisplayTestSupport.h"
#include "Emulator/ScanOut.h"

namespace DisplayTest {
namespace {

using Emu::RenderScanOut;
using Emu::ScanOutFrame;
using Rgb = std::array<uint8_t, 3>;

// ---------------------------------------------------------------------------
// 32 bpp

struct ModeCase {
  const char *Name;
  // Raw register bytes. Horizontal counts are in 8-dot characters and stored short: 0x7F gives
  // (127 + 5) * 8 = 1056 total, 0x63 gives (99 + 1) * 8 = 800 visible.
  uint8_t Cr00, Cr01, Cr06, Cr07, Cr12, Cr13, Crac, Crae, Crb0;
  // What the bytes must decode to. Pitch is in bytes per row and may exceed Width * 4; CR13 with
  // CRB0 above it counts it in units of 8, so 0x190 is 400 * 8 = 3200.
  uint32_t Width, Height, Pitch, HTotal, VTotal;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ModeCase &C, std::ostream *Os) { *Os << C.Name; }

void ProgramMode(Board &B, const ModeCase &M) {
  B.Unlock();
  // CR11 bit 7 write-protects CR00-CR07, so it has to be cleared before the timing bytes go in;
  // the last step sets it again.
  B.Cr(0x11, 0x00);  // unprotect CR00-CR07
  B.Cr(0x00, M.Cr00), B.Cr(0x01, M.Cr01), B.Cr(0x06, M.Cr06), B.Cr(0x07, M.Cr07);
  B.Cr(0x12, M.Cr12), B.Cr(0x13, M.Cr13);
  B.Cr(0xAC, M.Crac), B.Cr(0xAE, M.Crae), B.Cr(0xB0, M.Crb0);
  B.Cr(0xA0, 0x70), B.Cr(0xA3, 0x08);  // 32 bpp
  // Bit 0 here and bit 0 of attribute register 0x10 both select graphics rather than text.
  B.Gfx(0x06, 0x05);
  B.Attr(0x10, 0x01);
  // Must follow the attribute write above, which leaves the index without bit 5; while that bit is
  // clear the picture is replaced by the overscan colour.
  B.Out(0x3C0, 0x20);  // palette address source: display on
  B.Cr(0x11, 0x80);
}

// Writes straight into video memory, past the VGA windows, and checks no bounds: X and Y must lie
// inside the mode. In the 800x600 mode pixel (10, 10) lands at 10 * 3200 + 10 * 4 = 32040.
void PutPixel(Board &B, const ModeCase &M, uint32_t X, uint32_t Y, Rgb C) {
  uint8_t *P = &B.Dc.VideoMemorySpan()[size_t(Y) * M.Pitch + size_t(X) * 4];
  P[0] = C[2], P[1] = C[1], P[2] = C[0], P[3] = 0xFF;  // BGRX
}

class DisplayScanOutMode : public testing::TestWithParam<ModeCase> {};

TEST_P(DisplayScanOutMode, GeometryAndPixelsFromRegisters) {
  const auto &M = GetParam();
  DisplayBoardConfig C;
  C.VideoMemoryMiB = 64;
  Board B(C);
  // Programs the first PCI base address register; the frame must report this address as its
  // FrameBufferBase.
  B.Dc.ConfigWrite(0x10, 4, 0xC0000000);
  ProgramMode(B, M);
  // The four corners catch a wrong width, height or pitch, and pure red, green and blue catch
  // swapped channels. The inner point has three different bytes.
  const struct {
    uint32_t X, Y;
    Rgb Colour;
  } Pixels[] = {{0, 0, {0xFF, 0x00, 0x00}},
                {M.Width - 1, 0, {0x00, 0xFF, 0x00}},
                {0, M.Height - 1, {0x00, 0x00, 0xFF}},
                {M.Width - 1, M.Height - 1, {0x12, 0x34, 0x56}},
                {M.Width / 3, M.Height / 2, {0xAB, 0xCD, 0xEF}}};
  // The padding byte set after this loop exists in the 1024x768 case alone, where 5120 exceeds
  // 4096. It is the first byte past row 0.
  for (const auto &P : Pixels) PutPixel(B, M, P.X, P.Y, P.Colour);
  // Padding past the visible width must not show.
  if (M.Pitch > M.Width * 4) B.Dc.VideoMemorySpan()[M.Width * 4] = 0xFF;

  const ScanOutFrame F = RenderScanOut(B.Dc);
  EXPECT_FALSE(F.TextMode);
  EXPECT_FALSE(F.Blank);
  EXPECT_EQ(F.Width, M.Width);
  EXPECT_EQ(F.Height, M.Height);
  EXPECT_EQ(F.Pitch, M.Pitch);
  EXPECT_EQ(F.HTotal, M.HTotal);
  EXPECT_EQ(F.VTotal, M.VTotal);
  EXPECT_EQ(F.BitsPerPixel, 32u);
  EXPECT_EQ(F.FrameBufferBase, 0xC0000000u);
  // Three bytes per pixel with no row padding. This is an ASSERT because the pixel lookups below
  // rely on the size.
  ASSERT_EQ(F.Pixels.size(), size_t(M.Width) * M.Height * 3);
  size_t Lit = 0;
  for (uint8_t V : F.Pixels) Lit += V != 0;
  // Non-zero bytes: one each for red, green and blue, three each for the other two colours, so 9.
  // A padding byte leaking into the picture would make it 10.
  EXPECT_EQ(Lit, 9u) << "only the pixels written may show";
  for (const auto &P : Pixels) EXPECT_EQ(F.Pixel(P.X, P.Y), P.Colour) << P.X << "," << P.Y;
}

// The vertical total is stored less 2 and the height less 1, with high bits in CR07. For 800x600,
// CR06 0x72 with CR07 bit 5 gives 0x272 + 2 = 628, and CR12 0x57 with bit 6 gives 0x257 + 1 = 600.
// At 2560x1600 the height needs 0x63F; CR12 and CR07 supply 0x23F, and the missing 0x400 comes
// from CRAE.
INSTANTIATE_TEST_SUITE_P(
    Modes, DisplayScanOutMode,
    testing::Values(
        // 800x600: HTotal 1056, VTotal 628.
        ModeCase{"M800x600", 0x7F, 0x63, 0x72, 0xE0, 0x57, 0x90, 0x00, 0xA0, 0x01, 800, 600, 3200, 1056, 628},
        // 1024x768 with a 5120-byte pitch wider than the picture; CR07 bits
        // outside the timing fields set.
        ModeCase{"M1024x768WidePitch", 0xA3, 0x7F, 0x24, 0xFD, 0xFF, 0x80, 0x00, 0x80, 0x02, 1024, 768, 5120, 1344,
                 806},
        // 2560x1600: needs the CRAC/CRAE overflow bits.
        ModeCase{"M2560x1600Overflow", 0x4F, 0x3F, 0x42, 0x61, 0x3F, 0x00, 0x05, 0x83, 0x05, 2560, 1600, 10240, 2720,
                 1860}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// Same registers as the first parameter case, for tests that need a working graphics mode but do
// not vary it.
const ModeCase M800x600{"", 0x7F, 0x63, 0x72, 0xE0, 0x57, 0x90, 0x00, 0xA0, 0x01, 800, 600, 3200, 1056, 628};

TEST(DisplayScanOut, BlankWhileScreenOff) {
  Board B;
  ProgramMode(B, M800x600);
  PutPixel(B, M800x600, 10, 10, {0xFF, 0xFF, 0xFF});
  // Bit 5 turns the screen off. Geometry is still decoded, and video memory is untouched, so
  // clearing the bit below brings the pixel back without redrawing.
  B.Seq(0x01, 0x21);
  ScanOutFrame F = RenderScanOut(B.Dc);
  EXPECT_TRUE(F.Blank);
  EXPECT_EQ(F.Width, 800u);
  EXPECT_EQ(F.Pixel(10, 10), (Rgb{0, 0, 0}));
  B.Seq(0x01, 0x01);
  F = RenderScanOut(B.Dc);
  EXPECT_FALSE(F.Blank);
  EXPECT_EQ(F.Pixel(10, 10), (Rgb{0xFF, 0xFF, 0xFF}));
}

TEST(DisplayScanOut, UnknownDepthShowsNothing) {
  Board B;
  ProgramMode(B, M800x600);
  PutPixel(B, M800x600, 0, 0, {0xFF, 0xFF, 0xFF});
  // Replaces the 0x70 that ProgramMode wrote for 32 bpp. The graphics bits stay set, so the frame
  // must report depth 0 and black rather than fall back to text.
  B.Cr(0xA0, 0x30);
  const ScanOutFrame F = RenderScanOut(B.Dc);
  EXPECT_FALSE(F.TextMode);
  EXPECT_EQ(F.BitsPerPixel, 0u);
  EXPECT_EQ(F.Pixel(0, 0), (Rgb{0, 0, 0}));
}

// ---------------------------------------------------------------------------
// Text

constexpr uint8_t Glyph[16] = {0x81, 0xFF, 0x00, 0x18, 0x3C, 0x66, 0xC3, 0x01,
                               0x80, 0x00, 0x7E, 0x00, 0x42, 0x24, 0x18, 0xFF};

// Text mode as firmware sets it up: palette, font through the plane-2 setup,
// then the text buffer. Cell (2, 3) holds Char with attribute 0x1F.
void SetUpText(Board &B, uint8_t Char, uint8_t Ar10, uint8_t Sr01) {
  // DAC components are 6 bits wide: 0x2A shows as 0xAA and 0x3F as 0xFF.
  B.Dac(0x00, 0x00, 0x00, 0x00);
  B.Dac(0x01, 0x00, 0x00, 0x2A);
  B.Dac(0x0F, 0x3F, 0x3F, 0x3F);
  // Identity palette: attribute colour N selects DAC entry N, so attribute 0x1F means DAC 15 on
  // DAC 1, white on blue.
  for (uint8_t I = 0; I < 16; ++I) B.Attr(I, I);
  B.Attr(0x10, Ar10);
  B.Attr(0x14, 0x00);
  B.Out(0x3C0, 0x20);  // palette address source: display on
  B.Seq(0x01, Sr01);
  FontSetup(B);
  // Each character owns 32 bytes of font, of which 16 are used here; 0x41 starts at 0xA0820. This
  // needs FontSetup in force, and TextSetup must follow before the cell is written.
  for (unsigned L = 0; L < 16; ++L) B.MemWrite8(0xA0000 + Char * 32 + L, Glyph[L]);
  TextSetup(B);
  // Two bytes per cell, character first and attribute second. Row 3, column 2 is offset 484, and
  // 0x41 is written as 0x1F41.
  B.Dc.LegacyVgaMemWrite(0xB8000 + (3 * 80 + 2) * 2, 2, 0x1F00u | Char);
}

struct TextCase {
  const char *Name;
  // SR01 bit 0 picks 8-dot cells, clear means 9. AR10 bit 2 lets line-graphics characters such as
  // 0xC4 repeat their eighth dot in the ninth.
  uint8_t Char, Ar10, Sr01;
  uint32_t CellWidth;
  bool NinthDotRepeats;
};
void PrintTo(const TextCase &C, std::ostream *Os) { *Os << C.Name; }
class DisplayScanOutText : public testing::TestWithParam<TextCase> {};

TEST_P(DisplayScanOutText, CharacterFromFontPlaneThroughPalette) {
  const auto &P = GetParam();
  Board B;
  SetUpText(B, P.Char, P.Ar10, P.Sr01);
  const ScanOutFrame F = RenderScanOut(B.Dc);
  ASSERT_TRUE(F.TextMode);
  EXPECT_FALSE(F.Blank);
  EXPECT_EQ(F.Width, 80 * P.CellWidth);
  EXPECT_EQ(F.Height, 400u);
  const Rgb White{0xFF, 0xFF, 0xFF}, Blue{0x00, 0x00, 0xAA}, Black{0, 0, 0};
  // With 9-dot cells the character starts at (18, 48).
  const uint32_t X0 = 2 * P.CellWidth, Y0 = 3 * 16;
  for (uint32_t L = 0; L < 16; ++L) {
    for (uint32_t D = 0; D < 8; ++D)
      EXPECT_EQ(F.Pixel(X0 + D, Y0 + L), ((Glyph[L] >> (7 - D)) & 1) ? White : Blue) << "line " << L << " dot " << D;
    if (P.CellWidth == 9) {
      // The ninth dot copies bit 0 when it repeats, so 0x81 gives white and 0x80 blue. Otherwise
      // it is background.
      EXPECT_EQ(F.Pixel(X0 + 8, Y0 + L), P.NinthDotRepeats && (Glyph[L] & 1) ? White : Blue) << "line " << L;
    }
  }
  // Every other cell is character 0, attribute 0: black.
  EXPECT_EQ(F.Pixel(X0 - 1, Y0), Black);
  // Attribute 0 uses colour 0 for foreground and background alike, so this neighbour is black
  // whatever its glyph holds.
  EXPECT_EQ(F.Pixel(X0 + P.CellWidth, Y0 + 1), Black);
  EXPECT_EQ(F.Pixel(0, 0), Black);
}

INSTANTIATE_TEST_SUITE_P(Cells, DisplayScanOutText,
                         testing::Values(TextCase{"NineDot", 0x41, 0x00, 0x00, 9, false},
                                         TextCase{"EightDot", 0x41, 0x00, 0x01, 8, false},
                                         TextCase{"LineGraphics", 0xC4, 0x04, 0x00, 9, true},
                                         TextCase{"LineGraphicsOff", 0xC4, 0x00, 0x00, 9, false},
                                         TextCase{"NotLineGraphicsChar", 0x41, 0x04, 0x00, 9, false}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The palette address source left clear after programming hands the
// palette to the CPU: in either mode only the overscan colour (AR11 through
// the DAC) shows, and the frame says why. The screen off shows black.
TEST(DisplayScanOut, BlankWithPaletteAccessLeftOnOrScreenOff) {
  const Rgb Overscan{0xFF, 0x00, 0xFF};
  for (const bool Text : {false, true}) {
    SCOPED_TRACE(Text ? "text" : "graphics");
    Board B;
    uint32_t X = 10, Y = 10;
    if (Text) {
      SetUpText(B, 0x41, 0x00, 0x00);
      X = 2 * 9, Y = 3 * 16;  // the character's first dot, white
    } else {
      ProgramMode(B, M800x600);
      PutPixel(B, M800x600, X, Y, {0xFF, 0xFF, 0xFF});
    }
    B.Dac(0x07, 0x3F, 0x00, 0x3F);
    // Has to come after the setup calls, which end with bit 5 set; this write clears it again.
    B.Attr(0x11, 0x07);  // overscan: DAC 7; the index is left without bit 5
    ScanOutFrame F = RenderScanOut(B.Dc);
    EXPECT_TRUE(F.Blank);
    EXPECT_EQ(F.BlankReason, "palette access left on");
    EXPECT_EQ(F.Pixel(X, Y), Overscan);
    EXPECT_EQ(F.Pixel(0, 0), Overscan);
    EXPECT_EQ(F.Pixel(F.Width - 1, F.Height - 1), Overscan);

    // An index write with no data byte: it sets bit 5 and changes no palette register.
    B.Out(0x3C0, 0x20);
    F = RenderScanOut(B.Dc);
    EXPECT_FALSE(F.Blank);
    EXPECT_EQ(F.BlankReason, "");
    EXPECT_EQ(F.Pixel(X, Y), (Rgb{0xFF, 0xFF, 0xFF}));

    B.Seq(0x01, 0x21);
    F = RenderScanOut(B.Dc);
    EXPECT_TRUE(F.Blank);
    EXPECT_EQ(F.BlankReason, "screen off");
    EXPECT_EQ(F.Pixel(X, Y), (Rgb{0, 0, 0}));
  }
}

TEST(DisplayScanOut, TextColourGoesThroughAttributePaletteAndDacMask) {
  Board B;
  SetUpText(B, 0x41, 0x00, 0x00);
  B.Dac(0x3F, 0x3F, 0x00, 0x00);
  B.Attr(0x0F, 0x3F);  // colour 15 -> DAC 0x3F
  // The Attr call above cleared bit 5, so without this the frame would show overscan.
  B.Out(0x3C0, 0x20);
  EXPECT_EQ(RenderScanOut(B.Dc).Pixel(2 * 9, 3 * 16), (Rgb{0xFF, 0x00, 0x00}));
  // The mask is ANDed with the DAC index: 0x3F & 0x0F = 0x0F, the white entry.
  B.Out(0x3C6, 0x0F);  // pixel mask: DAC 0x0F
  EXPECT_EQ(RenderScanOut(B.Dc).Pixel(2 * 9, 3 * 16), (Rgb{0xFF, 0xFF, 0xFF}));
}

// ---------------------------------------------------------------------------
// PNG

std::vector<char> FileBytes(const std::string &Path) {
  // A file that cannot be opened yields an empty vector, and two of those compare equal, so
  // callers first assert that writing succeeded.
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

TEST(DisplayPng, WritesPictureThatReadsBackPixelForPixel) {
  Board B;
  ProgramMode(B, M800x600);
  PutPixel(B, M800x600, 0, 0, {0x10, 0x20, 0x30});
  PutPixel(B, M800x600, 799, 599, {0xF0, 0xE0, 0xD0});
  const ScanOutFrame F = RenderScanOut(B.Dc);
  const std::string Path = testing::TempDir() + "display-scanout-test.png";
  std::string Error;
  ASSERT_TRUE(Emu::WritePng(F, Path, &Error)) << Error;

  png_image Image{};
  // libpng's simplified API wants a zeroed struct with the version set before any call.
  Image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_file(&Image, Path.c_str())) << Image.message;
  EXPECT_EQ(Image.width, 800u);
  EXPECT_EQ(Image.height, 600u);
  // Set before PNG_IMAGE_SIZE, which depends on it. libpng converts whatever the file stores to
  // packed RGB, so the bytes compare directly with F.Pixels.
  Image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> Read(PNG_IMAGE_SIZE(Image));
  ASSERT_TRUE(png_image_finish_read(&Image, nullptr, Read.data(), 0, nullptr)) << Image.message;
  EXPECT_EQ(Read, F.Pixels);

  // The same picture gives the same file, byte for byte.
  const std::string Again = testing::TempDir() + "display-scanout-test-again.png";
  ASSERT_TRUE(Emu::WritePng(RenderScanOut(B.Dc), Again, &Error)) << Error;
  EXPECT_EQ(FileBytes(Again), FileBytes(Path));
  std::remove(Path.c_str());
  std::remove(Again.c_str());
}

// Pictures of every kind the writer packs differently (16 colours or
// fewer, up to 256, more; widths odd and even) read back pixel for pixel.
TEST(DisplayPng, PicturesOfAnyNumberOfColoursReadBackPixelForPixel) {
  // Counts sit on both sides of the limits, 16 and 17, 256 and 257. At 4 bits per pixel a 7-pixel
  // row ends in the middle of a byte.
  struct Case { uint32_t Width, Height, Colours; } Cases[] = {
      {7, 5, 1}, {7, 5, 16}, {64, 9, 17}, {33, 20, 256}, {40, 30, 257}, {101, 37, 5000}};
  for (const Case &C : Cases) {
    ScanOutFrame F;
    F.Width = C.Width;
    F.Height = C.Height;
    F.Pixels.resize(size_t(C.Width) * C.Height * 3);
    // Colour I of C.Colours, in runs of 1 to 4 pixels, every colour used.
    for (size_t P = 0, I = 0; P < size_t(C.Width) * C.Height; ++P) {
      // The divisor changes every 7 pixels: for P 0 to 6 it is 1 and the colour moves on each
      // time, for P 21 to 27 it is 4 and moves on at 24 alone.
      if (P % ((P / 7) % 4 + 1) == 0) I = (I + 1) % C.Colours;
      // Scatters the index over 24 bits: I = 1 gives 0x9E3779. This local hides the Rgb type
      // inside the loop.
      const uint32_t Rgb = uint32_t(I * 2654435761u) >> 8;
      F.Pixels[3 * P] = uint8_t(Rgb >> 16), F.Pixels[3 * P + 1] = uint8_t(Rgb >> 8), F.Pixels[3 * P + 2] = uint8_t(Rgb);
    }
    const std::string Path = testing::TempDir() + "display-png-colours.png";
    std::string Error;
    ASSERT_TRUE(Emu::WritePng(F, Path, &Error)) << Error;
    png_image Image{};
    Image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_file(&Image, Path.c_str())) << Image.message;
    Image.format = PNG_FORMAT_RGB;
    std::vector<uint8_t> Read(PNG_IMAGE_SIZE(Image));
    ASSERT_TRUE(png_image_finish_read(&Image, nullptr, Read.data(), 0, nullptr)) << Image.message;
    EXPECT_EQ(Image.width, C.Width);
    EXPECT_EQ(Read, F.Pixels) << C.Colours << " colours, " << C.Width << " x " << C.Height;
    std::remove(Path.c_str());
  }
}

// The screen written a row at a time from video memory is the file the
// whole picture gives, byte for byte: graphics with few and with many
// colours, a blank screen, text mode.
TEST(DisplayPng, ScanOutWrittenRowByRowIsTheWholePicturesFile) {
  Board B;
  ProgramMode(B, M800x600);
  // 40 different colours plus the black background, so a palette of 256 is enough.
  for (uint32_t I = 0; I < 40; ++I) PutPixel(B, M800x600, 7 * I, 3 * I, {uint8_t(I * 6), 0x80, uint8_t(255 - I)});
  // A failed ASSERT leaves just this lambda, so the later screen states are still compared.
  auto Same = [&](const char *What) {
    const std::string Whole = testing::TempDir() + "display-png-whole.png";
    const std::string Rows = testing::TempDir() + "display-png-rows.png";
    ASSERT_TRUE(Emu::WritePng(RenderScanOut(B.Dc), Whole));
    ASSERT_TRUE(Emu::WriteScanOutPng(B.Dc, Rows));
    EXPECT_EQ(FileBytes(Rows), FileBytes(Whole)) << What;
    std::remove(Whole.c_str());
    std::remove(Rows.c_str());
  };
  Same("few colours");
  // The three shifts together keep every bit of I, so the 600 pixels have 600 different colours,
  // more than 256.
  for (uint32_t I = 0; I < 600; ++I) PutPixel(B, M800x600, I, I % 600, {uint8_t(I), uint8_t(I >> 1), uint8_t(I >> 2)});
  Same("many colours");
  B.Seq(0x01, 0x21);
  Same("blank");
  // Writes 0 to SR01, which also turns the screen back on after the blank case.
  SetUpText(B, 0x41, 0x00, 0x00);
  Same("text mode");
}

TEST(DisplayPng, RefusesEmptyPictureAndUnwritablePath) {
  std::string Error;
  EXPECT_FALSE(Emu::WritePng(ScanOutFrame{}, testing::TempDir() + "empty.png", &Error));
  EXPECT_FALSE(Error.empty());
  ScanOutFrame F;
  // A valid one-pixel picture, which leaves the path as the reason to fail.
  F.Width = F.Height = 1;
  F.Pixels = {1, 2, 3};
  EXPECT_FALSE(Emu::WritePng(F, "/nonexistent-dir/x.png", &Error));
}

}  // namespace
}  // namespace DisplayTest
