// EARLY_GOP_PPI and the Blt engine against a reference model of the screen
// that encodes pixels its own way, in every pixel format.
#include "EarlyVideoBench.h"
#include "../Include/VectorState.h"

#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>

#include <algorithm>
#include <cstring>
#include <random>

namespace EvTest {
namespace {

// The sizes are chosen together: 64 x 48 pixels of 4 bytes are 12288 bytes, exactly three 4 KiB
// pages, and the shadow-buffer test below expects that length. Changing either value also changes
// the rectangles here that are written as plain numbers, such as the move to (40, 28).
constexpr uint32_t kWidth = 64, kHeight = 48;

struct FormatCase {
  const char *Name;
  uint32_t Format;
  // Counted in pixels, not bytes. Where it exceeds kWidth, each row ends in padding words, so code
  // that steps rows by the width instead of the pitch lands on the wrong words.
  uint32_t Pitch;
  // In the order red, green, blue, reserved, as Encode and Decode index them. Only PixelBitMask
  // reads them; the two fixed formats leave them 0.
  std::array<uint32_t, 4> Masks;
};
void PrintTo(const FormatCase &C, std::ostream *Os) { *Os << C.Name; }

// The bit-mask rows cover channels of exactly 8 bits, narrower ones (5 and 6 bits) and wider ones
// (10 bits), so both shift directions in Place and Take are used. MaskXbgr also puts a channel in
// the top byte, where a signed shift would go wrong.
const FormatCase kFormats[] = {
    {"Rgb", PixelRedGreenBlueReserved8BitPerColor, kWidth + 16, {}},
    {"Bgr", PixelBlueGreenRedReserved8BitPerColor, kWidth, {}},
    {"MaskBgrx", PixelBitMask, kWidth, {0x00FF0000, 0x0000FF00, 0x000000FF, 0}},
    {"MaskXbgr", PixelBitMask, kWidth + 3, {0x0000FF00, 0x00FF0000, 0xFF000000, 0x000000FF}},
    {"Mask565", PixelBitMask, kWidth, {0xF800, 0x07E0, 0x001F, 0}},
    {"Mask2101010", PixelBitMask, kWidth + 1, {0x3FF00000, 0x000FFC00, 0x000003FF, 0xC0000000}},
};

// The position of the lowest set bit: 0x07E0 gives 5. An empty mask gives 0, which is no usable
// position, so Place and Take return before they call this.
uint32_t LowBit(uint32_t Mask) {
  uint32_t Bit = 0;
  while (Mask != 0 && !(Mask & (1u << Bit))) ++Bit;
  return Bit;
}

// The screen as the Blt contract describes it, kept independently.
struct ScreenModel {
  FormatCase Case;
  std::vector<uint32_t> Fb;

  // The model holds the padding at the end of each row too and starts at 0, as the frame buffer
  // must. FrameMatches can then find a stray write anywhere, not just within the visible width.
  explicit ScreenModel(const FormatCase &C) : Case(C), Fb(size_t(C.Pitch) * kHeight, 0) {}
  uint32_t &At(uint32_t X, uint32_t Y) { return Fb[size_t(Y) * Case.Pitch + X]; }

  // A channel of Width bits holds the high Width bits of the 8-bit value;
  // read back, they become its high bits again.
  static uint32_t Place(uint8_t Value, uint32_t Mask) {
    // A channel without bits adds nothing to the word. Without this return the shift below would
    // be by 8 - 0 and the field would be placed at bit 0.
    if (Mask == 0) return 0;
    const int Width = __builtin_popcount(Mask);
    // Red 0xC1 in mask 0xF800 (5 bits) becomes 0xC1 >> 3 = 0x18 and lands as 0xC000. In a 10-bit
    // channel 0xFF becomes 0xFF << 2 = 0x3FC, so the two lowest bits of a wide channel stay 0.
    const uint32_t Field = Width >= 8 ? uint32_t(Value) << (Width - 8) : uint32_t(Value) >> (8 - Width);
    return (Field << LowBit(Mask)) & Mask;
  }
  static uint8_t Take(uint32_t Screen, uint32_t Mask) {
    if (Mask == 0) return 0;
    const int Width = __builtin_popcount(Mask);
    const uint32_t Field = (Screen & Mask) >> LowBit(Mask);
    // The inverse of Place except for the bits a narrow channel dropped: 0xC000 under mask 0xF800
    // gives 0x18 << 3 = 0xC0, not the 0xC1 that was drawn. Expected read-backs must therefore come
    // from the screen word, never from the source pixel.
    return uint8_t(Width >= 8 ? Field >> (Width - 8) : Field << (8 - Width));
  }

  // Reserved is left out in every format, and Masks[3] is never consulted, so the reserved bits of
  // a bit-mask screen are expected to be 0. This is the rule for fills; EncodeCopied is the one
  // for buffer-to-video.
  uint32_t Encode(const Pixel &P) const {
    switch (Case.Format) {
      case PixelRedGreenBlueReserved8BitPerColor: return P.Red | P.Green << 8 | P.Blue << 16;
      case PixelBlueGreenRedReserved8BitPerColor: return P.Blue | P.Green << 8 | P.Red << 16;
      default: return Place(P.Red, Case.Masks[0]) | Place(P.Green, Case.Masks[1]) | Place(P.Blue, Case.Masks[2]);
    }
  }
  // Buffer-to-video keeps a BGR pixel's Reserved byte: the bytes are copied.
  uint32_t EncodeCopied(const Pixel &P) const {
    if (Case.Format == PixelBlueGreenRedReserved8BitPerColor) return Encode(P) | uint32_t(P.Reserved) << 24;
    return Encode(P);
  }
  // The initialisers follow the member order of a Blt pixel: blue, green, red, reserved. On an RGB
  // screen blue sits in bits 16 to 23, which is why that case starts with S >> 16 and the BGR case
  // with S. Reserved reads back as 0 whatever the screen word holds.
  Pixel Decode(uint32_t S) const {
    switch (Case.Format) {
      case PixelRedGreenBlueReserved8BitPerColor: return {uint8_t(S >> 16), uint8_t(S >> 8), uint8_t(S), 0};
      case PixelBlueGreenRedReserved8BitPerColor: return {uint8_t(S), uint8_t(S >> 8), uint8_t(S >> 16), 0};
      default: return {Take(S, Case.Masks[2]), Take(S, Case.Masks[1]), Take(S, Case.Masks[0]), 0};
    }
  }
};

// The same seed yields the same pixels on each run, so a failure can be repeated. One 32-bit draw
// fills all four bytes, Reserved included; tests whose expected words must not carry that byte
// clear it afterwards.
std::vector<Pixel> RandomPixels(size_t Count, uint32_t Seed) {
  std::mt19937 Random(Seed);
  std::vector<Pixel> Pixels(Count);
  for (auto &P : Pixels) {
    const uint32_t V = Random();
    P = {uint8_t(V), uint8_t(V >> 8), uint8_t(V >> 16), uint8_t(V >> 24)};
  }
  return Pixels;
}

class BltFormat : public ::testing::TestWithParam<FormatCase> {};

::testing::AssertionResult FrameMatches(Bench &B, ScreenModel &Model, const char *Step) {
  // The comparison goes to the frame buffer itself rather than through a Blt read, so an error in
  // the read path cannot hide one in the write path. It stops at the first difference; a reported
  // x of kWidth or more means the padding was written.
  const uint32_t *Fb = B.Producer().FrameBuffer();
  for (size_t I = 0; I < Model.Fb.size(); ++I) {
    if (Fb[I] != Model.Fb[I]) {
      return ::testing::AssertionFailure() << Step << ": frame buffer word " << I << " (x " << I % Model.Case.Pitch
                                           << ", y " << I / Model.Case.Pitch << ") is " << std::hex << Fb[I] << ", want "
                                           << Model.Fb[I];
    }
  }
  return ::testing::AssertionSuccess();
}

// The steps build on one another: each Blt is mirrored in Model before the next, and the later
// moves and reads take their expected pixels from what earlier steps drew. A new step must update
// Model too, or every comparison after it fails.
TEST_P(BltFormat, FourOperationsMatchTheReference) {
  const FormatCase &C = GetParam();
  Bench B(Screen(kWidth, kHeight, C.Format, C.Pitch, C.Masks));
  ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
  ScreenModel Model(C);

  // Fill: the colour's Reserved byte never reaches the screen.
  Pixel Fill = Colour(0xC1, 0x5A, 0x33, 0xEE);
  // The argument order is source x, y, then destination x, y, then width, height and Delta. A fill
  // has no use for the source position. Here columns 3 to 12 and rows 2 to 8 are painted.
  ASSERT_EQ(B.Blt(&Fill, EfiBltVideoFill, 0, 0, 3, 2, 10, 7, 0), EFI_SUCCESS);
  for (uint32_t Y = 2; Y < 9; ++Y)
    for (uint32_t X = 3; X < 13; ++X) Model.At(X, Y) = Model.Encode(Fill);
  EXPECT_TRUE(FrameMatches(B, Model, "fill"));

  // Buffer to video from a sub-rectangle of a larger buffer (Delta).
  auto Source = RandomPixels(20 * 12, 7);
  // Delta is in bytes: rows of 20 pixels make 80. The first pixel taken is (4, 3) of the buffer,
  // index 3 * 20 + 4 = 64, and it goes to screen position (30, 20).
  ASSERT_EQ(B.Blt(Source.data(), EfiBltBufferToVideo, 4, 3, 30, 20, 9, 6, 20 * 4), EFI_SUCCESS);
  for (uint32_t Y = 0; Y < 6; ++Y)
    for (uint32_t X = 0; X < 9; ++X) Model.At(30 + X, 20 + Y) = Model.EncodeCopied(Source[(3 + Y) * 20 + 4 + X]);
  EXPECT_TRUE(FrameMatches(B, Model, "buffer to video"));

  // Delta 0 stands for Width x 4; the rectangle ends on the bottom edge.
  auto Strip = RandomPixels(kWidth * 5, 11);
  ASSERT_EQ(B.Blt(Strip.data(), EfiBltBufferToVideo, 0, 0, 0, kHeight - 5, kWidth, 5, 0), EFI_SUCCESS);
  for (uint32_t Y = 0; Y < 5; ++Y)
    for (uint32_t X = 0; X < kWidth; ++X) Model.At(X, kHeight - 5 + Y) = Model.EncodeCopied(Strip[Y * kWidth + X]);
  EXPECT_TRUE(FrameMatches(B, Model, "full-width strip"));

  // Video to video, apart.
  ASSERT_EQ(B.Blt(nullptr, EfiBltVideoToVideo, 2, 2, 40, 28, 15, 10, 0), EFI_SUCCESS);
  for (uint32_t Y = 0; Y < 10; ++Y)
    for (uint32_t X = 0; X < 15; ++X) Model.At(40 + X, 28 + Y) = Model.At(2 + X, 2 + Y);
  EXPECT_TRUE(FrameMatches(B, Model, "video to video"));

  // Video to buffer: the whole screen decodes to the model, Reserved 0.
  std::vector<Pixel> Read(kWidth * kHeight, Colour(1, 2, 3, 4));
  ASSERT_EQ(B.Blt(Read.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, kWidth, kHeight, 0), EFI_SUCCESS);
  for (uint32_t Y = 0; Y < kHeight; ++Y)
    for (uint32_t X = 0; X < kWidth; ++X)
      ASSERT_TRUE(SamePixel(Read[Y * kWidth + X], Model.Decode(Model.At(X, Y)))) << X << "," << Y;

  // Video to buffer into a sub-rectangle of a larger buffer; the rest stays.
  const Pixel Sentinel = Colour(9, 9, 9, 9);
  std::vector<Pixel> Window(30 * 20, Sentinel);
  // For a read the source position is on the screen and the destination position in the buffer.
  // Screen pixel (28, 18) arrives at buffer pixel (5, 4), with rows 30 * 4 = 120 bytes apart;
  // columns 5 to 16 and rows 4 to 11 are written.
  ASSERT_EQ(B.Blt(Window.data(), EfiBltVideoToBltBuffer, 28, 18, 5, 4, 12, 8, 30 * 4), EFI_SUCCESS);
  for (uint32_t Y = 0; Y < 20; ++Y) {
    for (uint32_t X = 0; X < 30; ++X) {
      const bool Inside = X >= 5 && X < 17 && Y >= 4 && Y < 12;
      const Pixel Want = Inside ? Model.Decode(Model.At(28 + X - 5, 18 + Y - 4)) : Sentinel;
      ASSERT_TRUE(SamePixel(Window[Y * 30 + X], Want)) << X << "," << Y;
    }
  }
  EXPECT_TRUE(FrameMatches(B, Model, "reads leave the screen alone"));
}

// The parameter's name becomes part of the test name, so entries of kFormats need distinct names
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(PixelFormats, BltFormat, ::testing::ValuesIn(kFormats),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(Blt, ReservedByteFollowsThePixelFormat) {
  // One pixel, red 0x11, green 0x22, blue 0x33, Reserved 0xAB, in both fixed layouts. BGR has the
  // byte order of the Blt pixel, so Reserved travels along into the top byte; RGB swaps red and
  // blue and leaves the top byte 0.
  struct Row { uint32_t Format; uint32_t Want; } Rows[] = {
      {PixelBlueGreenRedReserved8BitPerColor, 0xAB112233},
      {PixelRedGreenBlueReserved8BitPerColor, 0x00332211},
  };
  for (const auto &R : Rows) {
    Bench B(Screen(8, 8, R.Format));
    ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
    Pixel P = Colour(0x11, 0x22, 0x33, 0xAB);
    ASSERT_EQ(B.Blt(&P, EfiBltBufferToVideo, 0, 0, 1, 1, 1, 1, 0), EFI_SUCCESS);
    EXPECT_EQ(B.At(1, 1), R.Want) << R.Format;
    // Reserved starts as 0x77 so that the check below proves the read cleared it, also on the BGR
    // screen, where the word read back carries 0xAB there.
    Pixel Back = Colour(0, 0, 0, 0x77);
    ASSERT_EQ(B.Blt(&Back, EfiBltVideoToBltBuffer, 1, 1, 0, 0, 1, 1, 0), EFI_SUCCESS);
    EXPECT_TRUE(SamePixel(Back, Colour(0x11, 0x22, 0x33, 0))) << R.Format;
  }
}

// A BGR read-back clears Reserved in whichever register form the processor
// allows: SSE2 where CPUID shows it (the board's default), general
// registers where it does not. Rectangles of every width around the SSE2
// step (8 pixels) land at every byte alignment of the caller's buffer, and
// nothing around them is written.
TEST(Blt, BgrReadBackIsTheSameInEitherRegisterForm) {
  constexpr uint32_t kCpuidEdxSse2 = 1u << 26;
  constexpr uint8_t kUntouched = 0xA5;
  for (const bool Vectors : {true, false}) {
    Emu::BoardConfig Config = QuietBoard();
    // The feature bit has to be gone before the Bench is built from Config, because set-up makes
    // the choice. The check of mBltRowCopyInVectors after it confirms that each pass really
    // exercises its own form; otherwise both could run the same code unnoticed.
    if (!Vectors) Config.Cpu.FeaturesEdx &= ~kCpuidEdxSse2;
    Bench B(Screen(kWidth, kHeight, PixelBlueGreenRedReserved8BitPerColor), Config);
    ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
    EXPECT_EQ(bool(mBltRowCopyInVectors), Vectors);
    auto Picture = RandomPixels(kWidth * kHeight, 21);
    ASSERT_EQ(B.Blt(Picture.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kWidth, kHeight, 0), EFI_SUCCESS);

    for (const uint32_t Width : {1u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 33u, 63u, 64u}) {
      for (uint32_t Offset = 0; Offset < 4; ++Offset) {
        SCOPED_TRACE(testing::Message() << (Vectors ? "SSE2" : "general") << " width " << Width << " offset " << Offset);
        constexpr uint32_t kRows = 3, kSourceY = 5;
        // Varies the source column with the width and keeps the rectangle on the screen. Width 9
        // starts at 45 % 56 = 45 and ends at column 53; width 64 gives 320 % 1 = 0, the one place
        // where it fits.
        const uint32_t SourceX = (Width * 5) % (kWidth - Width + 1);
        // Each buffer row is two pixels longer than the rectangle, and the Blt writes from buffer
        // column 1. That leaves one guard pixel on the left and one on the right of each row.
        const uint32_t Delta = (Width + 2) * 4;
        std::vector<uint8_t> Buffer(Offset + size_t(Delta) * kRows, kUntouched);
        auto *Out = reinterpret_cast<Pixel *>(Buffer.data() + Offset);
        ASSERT_EQ(B.Blt(Out, EfiBltVideoToBltBuffer, SourceX, kSourceY, 1, 0, Width, kRows, Delta), EFI_SUCCESS);
        for (uint32_t Row = 0; Row < kRows; ++Row) {
          for (uint32_t Column = 0; Column < Width + 2; ++Column) {
            const uint8_t *Got = Buffer.data() + Offset + size_t(Row) * Delta + Column * 4;
            if (Column == 0 || Column == Width + 1) {
              ASSERT_EQ(Got[0] & Got[1] & Got[2] & Got[3], kUntouched) << "outside, row " << Row << " column " << Column;
              continue;
            }
            // Column counts the left guard pixel, hence the - 1: buffer column 1 holds screen
            // column SourceX.
            Pixel Want = Picture[size_t(kSourceY + Row) * kWidth + SourceX + Column - 1];
            Want.Reserved = 0;
            Pixel Seen;
            std::memcpy(&Seen, Got, sizeof Seen);
            ASSERT_TRUE(SamePixel(Seen, Want)) << "row " << Row << " column " << Column;
          }
        }
      }
    }
  }
}

// One row copy between an FXRSTOR of Before and an FXSAVE into After, so
// that nothing but the copy runs in between.
using RowCopy = VOID (*)(EFI_GRAPHICS_OUTPUT_BLT_PIXEL *, CONST UINT32 *, UINTN);
// C linkage, because the assembly below defines the plain, unmangled symbol. Before and After must
// be 16-byte aligned, as FXRSTOR and FXSAVE demand of their 512-byte areas.
extern "C" void RunRowCopyBetweenStates(RowCopy Copy, Pixel *Destination, const uint32_t *Source, uint32_t Width,
                                        const void *Before, void *After);
// 32-bit cdecl: on entry Copy is at 4(%esp) and After at 24(%esp). Each push lowers ESP by 4, so
// the same 16(%esp) fetches Width, then Source, then Destination, the right order for the call.
// After 12 bytes of arguments Copy is found at 4 + 12 = 16, and once they are dropped After is at
// 24 again. Only EAX is used as scratch, which the caller does not expect to be kept.
asm(R"(
  .text
  .globl RunRowCopyBetweenStates
  .type RunRowCopyBetweenStates, @function
RunRowCopyBetweenStates:
  movl 20(%esp), %eax
  fxrstor (%eax)
  pushl 16(%esp)
  pushl 16(%esp)
  pushl 16(%esp)
  call *16(%esp)
  addl $12, %esp
  movl 24(%esp), %eax
  fxsave (%eax)
  ret
  .size RunRowCopyBetweenStates, .-RunRowCopyBetweenStates
)");

// The SSE2 form leaves the caller's x87, MMX (MM7) and XMM registers, tag
// word and MXCSR as it found them.
TEST(Blt, VectorReadBackKeepsTheCallersRegisterState) {
  std::mt19937 Random(5);
  const PeiTest::VectorState Template = PeiTest::SavedVectorState();
  const PeiTest::VectorState Before = PeiTest::RandomVectorState(Template, Random, 0xFF);
  PeiTest::VectorState After;

  // 37 pixels are four steps of 8 and 5 left over, so both the vector loop and the handling of the
  // remainder run between the two states.
  std::vector<uint32_t> Source(37);
  // The top byte is all ones in every source word, so the copy must actively clear Reserved in
  // each pixel.
  for (auto &Word : Source) Word = uint32_t(Random()) | 0xFF000000u;
  std::vector<Pixel> Destination(Source.size());
  // The flag is a global that Blt set-up normally decides. It is forced to TRUE for this one call
  // and put back before the first assertion, since a failing ASSERT returns from the test and
  // would leave it changed for others.
  const BOOLEAN Chosen = mBltRowCopyInVectors;
  mBltRowCopyInVectors = TRUE;
  RunRowCopyBetweenStates(CopyBgrRowToBltBuffer, Destination.data(), Source.data(), uint32_t(Source.size()),
                          Before.Bytes, After.Bytes);
  // Must follow the call directly: the processor may still hold the random x87, MMX and SSE
  // contents loaded from Before, and ordinary code, including the checks below, must not run on
  // them.
  PeiTest::RestoreVectorState(Template);
  mBltRowCopyInVectors = Chosen;

  for (size_t I = 0; I < Source.size(); ++I)
    ASSERT_EQ(Bench::Bgr(Destination[I]) | uint32_t(Destination[I].Reserved) << 24, Source[I] & 0x00FFFFFFu) << I;
  EXPECT_EQ(PeiTest::ChangedVectorState(Before, After), "");
}

TEST(Blt, OverlappingVideoToVideoEqualsACopyThroughATemporary) {
  // The destination is the source moved by (Dx, Dy). The small steps cover all eight directions,
  // since a copy that runs the wrong way overwrites rows or pixels it has yet to read. The scroll
  // moves rows 19 to 47 up to rows 0 to 28, and the last entry moves a rectangle onto itself.
  struct Move { int Dx, Dy; uint32_t X, Y, W, H; } Moves[] = {
      {0, 1, 10, 10, 20, 15},  {0, -1, 10, 10, 20, 15}, {1, 0, 10, 10, 20, 15},  {-1, 0, 10, 10, 20, 15},
      {1, 1, 10, 10, 20, 15},  {-1, -1, 10, 10, 20, 15}, {1, -1, 10, 10, 20, 15}, {-1, 1, 10, 10, 20, 15},
      {5, 3, 10, 10, 20, 15},  {-7, -4, 10, 10, 20, 15}, {0, -19, 0, 19, kWidth, kHeight - 19},  // a text scroll
      {0, 0, 3, 3, 9, 9},
  };
  for (const auto &M : Moves) {
    Bench B(Screen(kWidth, kHeight));
    ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
    auto Picture = RandomPixels(kWidth * kHeight, 3);
    // A BGR screen keeps the Reserved byte it is given. With 0 there, the expected words do not
    // depend on how a move treats that byte.
    for (auto &P : Picture) P.Reserved = 0;
    ASSERT_EQ(B.Blt(Picture.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kWidth, kHeight, 0), EFI_SUCCESS);
    std::vector<uint32_t> Want = B.Frame();
    std::vector<uint32_t> Temporary;
    // The whole rectangle is read before any of it is written, which makes the expectation
    // independent of direction.
    for (uint32_t Y = 0; Y < M.H; ++Y)
      for (uint32_t X = 0; X < M.W; ++X) Temporary.push_back(Want[(M.Y + Y) * kWidth + M.X + X]);
    // Dx and Dy are converted to unsigned in these sums, and a negative one wraps to the right
    // result: 10 + (-7) is 3 modulo 2^32.
    for (uint32_t Y = 0; Y < M.H; ++Y)
      for (uint32_t X = 0; X < M.W; ++X) Want[(M.Y + M.Dy + Y) * kWidth + M.X + M.Dx + X] = Temporary[Y * M.W + X];

    ASSERT_EQ(B.Blt(nullptr, EfiBltVideoToVideo, M.X, M.Y, M.X + M.Dx, M.Y + M.Dy, M.W, M.H, 0), EFI_SUCCESS);
    EXPECT_EQ(B.Frame(), Want) << "move by (" << M.Dx << ", " << M.Dy << ")";
  }
}

TEST(Blt, ArgumentAndRectangleChecks) {
  constexpr UINTN kMax = ~UINTN(0);
  constexpr INT32 Fill = EfiBltVideoFill, ToBuffer = EfiBltVideoToBltBuffer, ToVideo = EfiBltBufferToVideo,
                  Video = EfiBltVideoToVideo;
  // The wrapping rows are built so that a plain 32-bit sum of position and size looks harmless: x
  // = kMax with width 2 gives 1, y = kMax - 7 with height 16 gives 8, and 3 + (kMax - 1) gives 1.
  // All are below the screen size, so a check by simple addition would accept them. The edge rows
  // come in pairs, the last rectangle that fits and one a pixel larger.
  struct Case {
    const char *Name;
    INT32 Op;  // as a C caller may pass it, not only the enumerators
    bool NullThis, NullBuffer;
    UINTN Sx, Sy, Dx, Dy, W, H;
    EFI_STATUS Want;
  } Cases[] = {
      {"This NULL", Fill, true, false, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"operation Max", EfiGraphicsOutputBltOperationMax, false, false, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"operation huge", 0x7FFFFFFF, false, false, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"operation negative", -1, false, false, 0, 0, 0, 0, 1, 1, EFI_UNSUPPORTED},
      {"width 0", Fill, false, false, 0, 0, 0, 0, 0, 1, EFI_INVALID_PARAMETER},
      {"height 0", ToVideo, false, false, 0, 0, 0, 0, 1, 0, EFI_INVALID_PARAMETER},
      {"fill without buffer", Fill, false, true, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"read without buffer", ToBuffer, false, true, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"write without buffer", ToVideo, false, true, 0, 0, 0, 0, 1, 1, EFI_INVALID_PARAMETER},
      {"move needs no buffer", Video, false, true, 0, 0, 1, 1, 2, 2, EFI_SUCCESS},
      {"right edge", Fill, false, false, 0, 0, kWidth - 4, 0, 4, 1, EFI_SUCCESS},
      {"right edge + 1", Fill, false, false, 0, 0, kWidth - 4, 0, 5, 1, EFI_INVALID_PARAMETER},
      {"bottom edge", ToVideo, false, false, 0, 0, 0, kHeight - 4, 1, 4, EFI_SUCCESS},
      {"bottom edge + 1", ToVideo, false, false, 0, 0, 0, kHeight - 4, 1, 5, EFI_INVALID_PARAMETER},
      {"x wraps", Fill, false, false, 0, 0, kMax, 0, 2, 1, EFI_INVALID_PARAMETER},
      {"width wraps", Fill, false, false, 0, 0, 2, 0, kMax, 1, EFI_INVALID_PARAMETER},
      {"y wraps", ToVideo, false, false, 0, 0, 0, kMax - 7, 1, 16, EFI_INVALID_PARAMETER},
      {"height wraps", ToVideo, false, false, 0, 0, 0, 3, 1, kMax - 1, EFI_INVALID_PARAMETER},
      {"read: source right edge", ToBuffer, false, false, kWidth - 2, 0, 0, 0, 2, 1, EFI_SUCCESS},
      {"read: source beyond", ToBuffer, false, false, kWidth - 2, 0, 0, 0, 3, 1, EFI_INVALID_PARAMETER},
      {"read: source y wraps", ToBuffer, false, false, 0, kMax, 0, 0, 1, 2, EFI_INVALID_PARAMETER},
      {"move: source beyond", Video, false, false, 0, kHeight - 1, 0, 0, 1, 2, EFI_INVALID_PARAMETER},
      {"move: source x wraps", Video, false, false, kMax, 0, 0, 0, 2, 1, EFI_INVALID_PARAMETER},
      {"move: destination beyond", Video, false, false, 0, 0, kWidth - 1, 0, 2, 1, EFI_INVALID_PARAMETER},
  };
  Bench B(Screen(kWidth, kHeight));
  ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
  auto Picture = RandomPixels(kWidth * kHeight, 5);
  for (auto &P : Picture) P.Reserved = 0;
  ASSERT_EQ(B.Blt(Picture.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kWidth, kHeight, 0), EFI_SUCCESS);
  // As large as the screen, so every accepted row can read or write it with Delta 0.
  std::vector<Pixel> Buffer(kWidth * kHeight, Colour(0x40, 0x80, 0xC0));
  for (const auto &C : Cases) {
    // Taken anew for each row, because all rows share one screen and the accepted ones draw on it.
    const auto Before = B.Frame();
    // Called the way C firmware calls it: the operation is a 32-bit value.
    using RawBlt = EFI_STATUS(EFIAPI *)(EARLY_GOP_PPI *, Pixel *, INT32, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN, UINTN);
    const EFI_STATUS Status = B.Run([&] {
      return reinterpret_cast<RawBlt>(mEarlyGop->Blt)(C.NullThis ? nullptr : mEarlyGop, C.NullBuffer ? nullptr : Buffer.data(),
                                                      C.Op, C.Sx, C.Sy, C.Dx, C.Dy, C.W, C.H, 0);
    });
    EXPECT_EQ(Status, C.Want) << C.Name;
    // The status alone would not reveal a Blt that drew some rows and refused afterwards, so the
    // frame is compared as well.
    if (C.Want != EFI_SUCCESS) {
      EXPECT_EQ(B.Frame(), Before) << C.Name << ": a refused Blt drew";
    }
  }
}

TEST(Blt, SetUpClearsTheShadowAndNeverReadsTheFrameBuffer) {
  Bench B(Screen(kWidth, kHeight));
  // Written before set-up on purpose: if set-up or the read took pixels from the frame buffer,
  // this pattern would show up in Read instead of black.
  std::fill_n(B.Producer().FrameBuffer(), kWidth * kHeight, 0xDEADBEEFu);
  ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
  std::vector<Pixel> Read(kWidth * kHeight, Colour(1, 1, 1, 1));
  ASSERT_EQ(B.Blt(Read.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, kWidth, kHeight, 0), EFI_SUCCESS);
  for (const auto &P : Read) ASSERT_TRUE(SamePixel(P, Colour(0, 0, 0, 0)));
  EXPECT_EQ(B.At(5, 5), 0xDEADBEEFu) << "set-up wrote the frame buffer";

  // What another agent scribbles into the frame buffer is not read back, and
  // a move copies the shadow's pixels over it.
  Pixel Red = Colour(0xFF, 0, 0);
  ASSERT_EQ(B.Blt(&Red, EfiBltVideoFill, 0, 0, 0, 0, 4, 4, 0), EFI_SUCCESS);
  // Word 1 is pixel (1, 0), inside the red square. The move carries it to (11, 10), where red
  // proves that the source was the shadow and not this value.
  B.Producer().FrameBuffer()[1] = 0x00123456;
  ASSERT_EQ(B.Blt(nullptr, EfiBltVideoToVideo, 0, 0, 10, 10, 4, 4, 0), EFI_SUCCESS);
  EXPECT_EQ(B.At(11, 10), 0x00FF0000u);

  // The shadow is page memory of type EfiBootServicesCode, whole pages.
  bool Found = false;
  // Walks the HOB list from its first entry, advancing by each entry's own length until the end
  // marker, and picks the memory allocation whose base is the shadow's address.
  for (EFI_PEI_HOB_POINTERS Hob{reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(B.Foundation().Phit())}; !END_OF_HOB_LIST(Hob);
       Hob.Raw += Hob.Header->HobLength) {
    if (Hob.Header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION &&
        Hob.MemoryAllocation->AllocDescriptor.MemoryBaseAddress == mShadowBuffer) {
      Found = true;
      EXPECT_EQ(Hob.MemoryAllocation->AllocDescriptor.MemoryType, EfiBootServicesCode);
      EXPECT_EQ(Hob.MemoryAllocation->AllocDescriptor.MemoryLength, 12288u);  // 64 x 48 x 4 = 12 KiB
    }
  }
  EXPECT_TRUE(Found);
}

TEST(Blt, SetUpPublishesTheModeAndOneBltPpi) {
  Bench B(Screen(kWidth, kHeight, PixelBitMask, kWidth + 8, {0xF800, 0x07E0, 0x001F, 0}));
  ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
  const auto &Log = B.Foundation().InstalledPpis();
  // Counts the installations in the log, so a second one would be noticed even though locating
  // instance 0 would still succeed.
  EXPECT_EQ(std::count_if(Log.begin(), Log.end(), [](const auto &R) { return CompareGuid(&R.Guid, &gEarlyGopPpiGuid); }), 1);
  EARLY_GOP_PPI *Gop = nullptr;
  ASSERT_EQ(B.Run([&] { return PeiServicesLocatePpi(&gEarlyGopPpiGuid, 0, nullptr, (VOID **)&Gop); }), EFI_SUCCESS);
  ASSERT_NE(Gop, nullptr);
  EXPECT_EQ(Gop->TextOut, nullptr);
  EXPECT_EQ(Gop->Mode->MaxMode, 1u);
  EXPECT_EQ(Gop->Mode->FrameBufferBase, uint32_t(reinterpret_cast<uintptr_t>(B.Producer().FrameBuffer())));
  EXPECT_EQ(Gop->Mode->Info->PixelsPerScanLine, kWidth + 8);
  EXPECT_EQ(Gop->Mode->Info->PixelFormat, PixelBitMask);
  // 5-6-5: shifts 11, 5, 0 and mask bytes 0x1F, 0x3F, 0x1F.
  EXPECT_EQ(std::vector<int>(mChannelShift, mChannelShift + 3), (std::vector<int>{11, 5, 0}));
  // The mask bytes apply to the channel after it is shifted down: 0x07E0 >> 5 is 0x3F. These
  // globals describe the screen of the latest set-up.
  EXPECT_EQ(std::vector<int>(mChannelMask, mChannelMask + 3), (std::vector<int>{0x1F, 0x3F, 0x1F}));
}

TEST(Blt, EmptyMaskContributesNothing) {
  Bench B(Screen(8, 8, PixelBitMask, 8, {0x00FF0000, 0, 0x000000FF, 0}));
  ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
  // An empty mask has no lowest bit, so the shift entry holds a marker instead of a position. The
  // fill must test for it before shifting: green 0x34 vanishes, and 0x12 << 16 with 0x56 gives
  // 0x00120056.
  EXPECT_EQ(mChannelShift[PIXEL_CHANNEL_GREEN], PIXEL_CHANNEL_EMPTY);
  Pixel P = Colour(0x12, 0x34, 0x56);
  ASSERT_EQ(B.Blt(&P, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS);
  EXPECT_EQ(B.At(0, 0), 0x00120056u);
}

// Each channel keeps the high bits of its 8-bit value, so a console colour
// whose low bits are 0 (EFI_BROWN is red 0x80, green 0x40) stays visible on
// a 5-6-5 screen, and full scale stays full scale.
TEST(Blt, BitMaskChannelsKeepTheirHighBits) {
  struct Case {
    const char *Name;
    std::array<uint32_t, 4> Masks;
    Pixel Colour;
    uint32_t Screen;
    Pixel ReadBack;
  };
  // Brown: 0x80 >> 3 = 0x10 at bit 11 is 0x8000 and 0x40 >> 2 = 0x10 at bit 5 is 0x0200, together
  // 0x8200. White reads back as 0xF8, 0xFC, 0xF8 because the dropped low bits return as 0. On 10
  // bits white is 0x3FC per channel, and the read shifts it back to 0xFF without loss.
  const Case Cases[] = {
      {"brown on 5-6-5", {0xF800, 0x07E0, 0x001F, 0}, Colour(0x80, 0x40, 0x00), 0x8200, Colour(0x80, 0x40, 0x00)},
      {"white on 5-6-5", {0xF800, 0x07E0, 0x001F, 0}, Colour(0xFF, 0xFF, 0xFF), 0xFFFF, Colour(0xF8, 0xFC, 0xF8)},
      {"low bits drop on 5-6-5", {0xF800, 0x07E0, 0x001F, 0}, Colour(0x07, 0x03, 0x07), 0x0000, Colour(0, 0, 0)},
      {"white on 10 bits", {0x3FF00000, 0x000FFC00, 0x000003FF, 0}, Colour(0xFF, 0xFF, 0xFF), 0x3FCFF3FC, Colour(0xFF, 0xFF, 0xFF)},
      {"8 bits as before", {0x00FF0000, 0x0000FF00, 0x000000FF, 0}, Colour(0x80, 0x40, 0x01), 0x00804001, Colour(0x80, 0x40, 0x01)},
  };
  for (const Case &C : Cases) {
    Bench B(Screen(8, 8, PixelBitMask, 8, C.Masks));
    ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS) << C.Name;
    Pixel Fill = C.Colour;
    ASSERT_EQ(B.Blt(&Fill, EfiBltVideoFill, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS) << C.Name;
    EXPECT_EQ(B.At(0, 0), C.Screen) << C.Name;
    Pixel Read{};
    ASSERT_EQ(B.Blt(&Read, EfiBltVideoToBltBuffer, 0, 0, 0, 0, 1, 1, 0), EFI_SUCCESS) << C.Name;
    EXPECT_TRUE(SamePixel(Read, C.ReadBack)) << C.Name;
  }
}

TEST(Blt, GraphicsInfoHobBuiltOnlyWhenMissing) {
  for (const bool Prebuilt : {false, true}) {
    Bench B(Screen(kWidth, kHeight, PixelRedGreenBlueReserved8BitPerColor, kWidth + 16));
    if (Prebuilt) {
      ASSERT_EQ(B.Run([] {
        auto *Info = static_cast<EFI_PEI_GRAPHICS_INFO_HOB *>(BuildGuidHob(&gEfiGraphicsInfoHobGuid, sizeof(EFI_PEI_GRAPHICS_INFO_HOB)));
        if (Info == nullptr) return EFI_OUT_OF_RESOURCES;
        // A marker that no real frame buffer in this test has. If set-up rewrote the HOB or added
        // its own, the size or the count below would differ.
        Info->FrameBufferSize = 0x1234;
        return EFI_SUCCESS;
      }), EFI_SUCCESS);
    }
    ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
    const auto Hobs = B.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid);
    ASSERT_EQ(Hobs.size(), 1u) << Prebuilt;
    // 8 bytes of base, 4 of size and 36 of mode information.
    ASSERT_EQ(Hobs[0].DataLength, 48u);
    const auto *Info = reinterpret_cast<const EFI_PEI_GRAPHICS_INFO_HOB *>(Hobs[0].Data);
    if (Prebuilt) {
      EXPECT_EQ(Info->FrameBufferSize, 0x1234u) << "an existing Graphics Info HOB was changed";
    } else {
      EXPECT_EQ(Info->FrameBufferBase, uint32_t(reinterpret_cast<uintptr_t>(B.Producer().FrameBuffer())));
      EXPECT_EQ(Info->FrameBufferSize, B.Producer().FrameBufferBytes());
      EXPECT_EQ(Info->GraphicsMode.HorizontalResolution, kWidth);
      EXPECT_EQ(Info->GraphicsMode.VerticalResolution, kHeight);
      EXPECT_EQ(Info->GraphicsMode.PixelFormat, PixelRedGreenBlueReserved8BitPerColor);
      EXPECT_EQ(Info->GraphicsMode.PixelsPerScanLine, kWidth + 16);
    }
  }
}

TEST(Blt, SetUpFailures) {
  struct Case {
    const char *Name;
    uint32_t Format;
    bool Pool, Pages, Hob;
    EFI_STATUS Want;
    // Not simply the opposite of failure: when the info HOB cannot be built, set-up returns an
    // error although the PPI is already installed. The earlier failures leave no PPI behind.
    bool PpiInstalled;
  } Cases[] = {
      {"Blt-only mode refused", PixelBltOnly, false, false, false, EFI_UNSUPPORTED, false},
      {"no pool for the PPI", PixelBlueGreenRedReserved8BitPerColor, true, false, false, EFI_OUT_OF_RESOURCES, false},
      {"no pages for the shadow", PixelBlueGreenRedReserved8BitPerColor, false, true, false, EFI_OUT_OF_RESOURCES, false},
      {"no room for the info HOB", PixelBlueGreenRedReserved8BitPerColor, false, false, true, EFI_OUT_OF_RESOURCES, true},
  };
  for (const auto &C : Cases) {
    Bench B(Screen(kWidth, kHeight, C.Format));
    // Armed only after the Bench exists, so that its own start-up does not use up the fault. The
    // first allocation of the selected kind after this point fails.
    if (C.Pool || C.Pages || C.Hob) B.Foundation().SetAllocationFaults({1, C.Pool, C.Pages, C.Hob, false});
    EXPECT_EQ(B.SetUpBlt(), C.Want) << C.Name;
    EXPECT_EQ(B.Foundation().IsInstalled(gEarlyGopPpiGuid), C.PpiInstalled) << C.Name;
  }
}

// Another module's Graphics PPI whose mode the test sets field by field.
struct ForeignMode {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  UINTN FrameBufferSize = 0;
  // 64 words are enough for the refused modes, which must never be drawn on; the accepted one
  // enlarges it.
  std::vector<uint32_t> FrameBuffer = std::vector<uint32_t>(64);
};
// ForeignGetMode receives no context of its own, so the test hands it the mode through this
// pointer. It must be set before BltEngineSetUp runs.
ForeignMode *mForeignMode = nullptr;

EFI_STATUS EFIAPI ForeignInit(VOID *) { return EFI_SUCCESS; }
// Writes through Mode->Info, so the caller has to supply that storage before the call; only the
// contents are filled in here.
EFI_STATUS EFIAPI ForeignGetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode) {
  Mode->MaxMode = 1;
  Mode->Mode = 0;
  *Mode->Info = mForeignMode->Info;
  Mode->SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  Mode->FrameBufferBase = uint32_t(reinterpret_cast<uintptr_t>(mForeignMode->FrameBuffer.data()));
  Mode->FrameBufferSize = mForeignMode->FrameBufferSize;
  return EFI_SUCCESS;
}

// A mode the drawing layer would write past is refused at start-up: a pitch
// below the width, a frame buffer smaller than pitch x height x 4, a shadow
// whose size does not fit in 32 bits. Nothing is installed then.
TEST(Blt, ForeignModesThatCannotBeDrawnAreRefused) {
  // A row of 64 pixels x 48 x 4 needs 12288 bytes, and 47 rows give just 12032. With pitch 80 the
  // need is 15360, so the size must be worked out from the pitch, not the width. The last mode
  // needs 0x100010000 bytes, one bit more than 32-bit arithmetic can hold.
  struct Case {
    const char *Name;
    uint32_t Width, Height, Pitch;
    UINTN FrameBufferSize;
    EFI_STATUS Want;
  } Cases[] = {
      {"as it should be", 64, 48, 64, 64 * 48 * 4, EFI_SUCCESS},
      {"pitch below the width", 64, 48, 32, 64 * 48 * 4, EFI_UNSUPPORTED},
      {"frame buffer a row short", 64, 48, 64, 64 * 47 * 4, EFI_UNSUPPORTED},
      {"frame buffer one byte short", 64, 48, 80, 80 * 48 * 4 - 1, EFI_UNSUPPORTED},
      // 0x10001 x 0x4000 x 4 wraps to 256 KiB in 32 bits.
      {"shadow beyond 32 bits", 0x10001, 0x4000, 0x10001, 0xFFFFFFFF, EFI_UNSUPPORTED},
  };
  for (const auto &C : Cases) {
    // This screen only brings up the services; the mode under test comes from the PPI passed to
    // BltEngineSetUp.
    Bench B(Screen(8, 8));
    ForeignMode Mode;
    Mode.Info.HorizontalResolution = C.Width;
    Mode.Info.VerticalResolution = C.Height;
    Mode.Info.PixelsPerScanLine = C.Pitch;
    Mode.Info.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    Mode.FrameBufferSize = C.FrameBufferSize;
    // Only the accepted mode gets memory of the size it claims. The refused ones keep 64 words, so
    // their claimed sizes, up to 0xFFFFFFFF bytes, are never allocated.
    Mode.FrameBuffer.resize(C.Want == EFI_SUCCESS ? C.FrameBufferSize / 4 : 64);
    mForeignMode = &Mode;
    EFI_PEI_GRAPHICS_PPI Ppi = {ForeignInit, ForeignGetMode};
    EXPECT_EQ(B.Run([&] { return BltEngineSetUp(&Ppi); }), C.Want) << C.Name;
    EXPECT_EQ(B.Foundation().IsInstalled(gEarlyGopPpiGuid), C.Want == EFI_SUCCESS) << C.Name;
    // Mode ends with this pass of the loop, so the pointer to it must not outlive it.
    mForeignMode = nullptr;
  }
}

TEST(Blt, QueryModeAndSetMode) {
  Bench B(Screen(kWidth, kHeight));
  ASSERT_EQ(B.SetUpBlt(), EFI_SUCCESS);
  UINTN Size = 0;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *Info = nullptr;
  // The first row fills Size and Info, and the refused rows are handed the same variables. The
  // checks after the loop thus also cover that a refusal leaves them usable. Mode 1 equals
  // MaxMode, the first number out of range.
  struct Case { const char *Name; bool NullThis, NullSize, NullInfo; UINT32 Mode; EFI_STATUS Want; } Cases[] = {
      {"mode 0", false, false, false, 0, EFI_SUCCESS},
      {"MaxMode", false, false, false, 1, EFI_INVALID_PARAMETER},
      {"This NULL", true, false, false, 0, EFI_INVALID_PARAMETER},
      {"SizeOfInfo NULL", false, true, false, 0, EFI_INVALID_PARAMETER},
      {"Info NULL", false, false, true, 0, EFI_INVALID_PARAMETER},
  };
  for (const auto &C : Cases) {
    EXPECT_EQ(B.Run([&] {
      return mEarlyGop->QueryMode(C.NullThis ? nullptr : mEarlyGop, C.Mode, C.NullSize ? nullptr : &Size, C.NullInfo ? nullptr : &Info);
    }), C.Want) << C.Name;
  }
  EXPECT_EQ(Size, 36u);
  ASSERT_NE(Info, nullptr);
  EXPECT_NE(Info, mEarlyGop->Mode->Info) << "the caller gets its own copy";
  // All 36 bytes are compared: five 32-bit fields and the four channel masks.
  EXPECT_EQ(std::memcmp(Info, mEarlyGop->Mode->Info, 36), 0);

  EXPECT_EQ(B.Run([] { return mEarlyGop->SetMode(mEarlyGop, 0); }), EFI_SUCCESS);
  EXPECT_EQ(B.Run([] { return mEarlyGop->SetMode(mEarlyGop, 1); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.Run([] { return mEarlyGop->SetMode(nullptr, 0); }), EFI_INVALID_PARAMETER);
}

}  // namespace
}  // namespace EvTest
