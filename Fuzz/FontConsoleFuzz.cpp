// A font file's section data from the input into console start-up, then
// OutputString of the rest of the input as text. The package is used only
// when it passes the checks the module makes of outside input (type,
// length within the section, glyph arrays within the length), judged here
// on its own; every string gives EFI_NOT_FOUND exactly when it holds a
// character the active font lacks (EFI_UNSUPPORTED for a wide one on a
// one-column screen); the console stays within its grid and the frame
// buffer agrees with the shadow. A small model of the console and its
// renderer (ConsoleModel.h) follows every string: the cursor after each one,
// and at the end every pixel of the screen, must be the model's.
#include "ConsoleModel.h"
#include "EarlyVideoFuzzBench.h"

#include "Emulator/FvBuilder.h"

namespace {

constexpr Emu::Guid kFontFileName = Emu::MakeGuid(0xDAC2B117, 0xB5FB, 0x4964, {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B});
constexpr size_t kSubTypeGuidBytes = 16;
constexpr size_t kLongestString = 256;

uint32_t Le(const uint8_t *P, unsigned Bytes) {
  uint32_t V = 0;
  for (unsigned I = 0; I < Bytes; ++I) V |= uint32_t(P[I]) << (8 * I);
  return V;
}

// Whether the section data holds a package the module may use.
bool UsablePackage(const std::vector<uint8_t> &Section) {
  if (Section.size() < kSubTypeGuidBytes + 8) return false;
  const uint8_t *Package = Section.data() + kSubTypeGuidBytes;
  const uint32_t Length = Le(Package, 3);
  const uint32_t Needed = 8 + 22 * Le(Package + 4, 2) + 44 * Le(Package + 6, 2);
  return Package[3] == 0x07 && Length >= 8 && Length <= Section.size() - kSubTypeGuidBytes && Needed <= Length;
}

// The character's width in the package (8 narrow, 16 wide, 0 absent), by
// the package's own layout: narrow entries first, the first entry wins.
unsigned PackageWidth(const uint8_t *Package, CHAR16 Char) {
  const uint32_t Narrow = Le(Package + 4, 2), Wide = Le(Package + 6, 2);
  for (uint32_t I = 0; I < Narrow; ++I)
    if (Le(Package + 8 + 22 * I, 2) == Char) return 8;
  for (uint32_t I = 0; I < Wide; ++I)
    if (Le(Package + 8 + 22 * Narrow + 44 * I, 2) == Char) return 16;
  return 0;
}

// What OutputString gives for Text: the first character the font lacks ends
// it with EFI_NOT_FOUND; a wide character can never fit a one-column console
// (EFI_UNSUPPORTED, the module's choice); otherwise success.
EFI_STATUS ExpectedOutput(const std::vector<CHAR16> &Text, uint32_t Columns) {
  for (CHAR16 Char : Text) {
    if (Char == 0x08 || Char == 0x0A || Char == 0x0D) continue;
    const unsigned Width = PackageWidth(mFontPackage, Char);
    if (Width == 0) return EFI_NOT_FOUND;
    if (Width == 16 && Columns == 1) return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

// Every screen pixel against the model: the screen is read back through
// the drawing PPI, and each palette colour's own read-back (a bit-mask
// screen keeps only its masks' bits) is what the model's colour must give.
void ExpectModelScreen(Emu::Board &Board, const Fuzz::ConsoleModel &Model, uint32_t Width, uint32_t Height) {
  using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;
  std::vector<Pixel> Screen(size_t(Width) * Height);
  auto Blt = [&](Pixel *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Op, UINTN W, UINTN H) {
    return Fuzz::MustReturn(Board, [&] { return mEarlyGop->Blt(mEarlyGop, Buffer, Op, 0, 0, 0, 0, W, H, 0); });
  };
  FUZZ_EXPECT(Blt(Screen.data(), EfiBltVideoToBltBuffer, Width, Height) == EFI_SUCCESS);
  Pixel Shown[16];
  for (unsigned I = 0; I < 16; ++I) {
    Pixel Colour = {Fuzz::ConsoleModel::kPalette[I][2], Fuzz::ConsoleModel::kPalette[I][1], Fuzz::ConsoleModel::kPalette[I][0], 0};
    FUZZ_EXPECT(Blt(&Colour, EfiBltVideoFill, 1, 1) == EFI_SUCCESS);
    FUZZ_EXPECT(Blt(&Shown[I], EfiBltVideoToBltBuffer, 1, 1) == EFI_SUCCESS);
  }
  for (uint32_t Y = 0; Y < Height; ++Y) {
    for (uint32_t X = 0; X < Width; ++X) {
      const Pixel &Want = Shown[Model.At(X, Y)], &Got = Screen[size_t(Y) * Width + X];
      if (std::memcmp(&Want, &Got, sizeof(Pixel)) != 0) {
        std::fprintf(stderr, "pixel (%u, %u): %02X%02X%02X, the model has colour %u (%02X%02X%02X)\n", X, Y, Got.Red,
                     Got.Green, Got.Blue, Model.At(X, Y), Want.Red, Want.Green, Want.Blue);
        FUZZ_EXPECT(!"the screen shows what the model renders");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Fuzz::ScreenBench Bench;
  Fuzz::Input In(Data, Size);
  const uint8_t Pick = In.U8();
  Emu::Board &Board = Bench.Prepare(Fuzz::PickScreen(Pick));

  // The font file's section data, or a volume without the file.
  const bool FontFile = (Pick & 0x40) == 0;
  const std::vector<uint8_t> Section = In.Bytes(In.U16() % 0x8000);
  Emu::FvFile File;
  File.Name = FontFile ? kFontFileName : Emu::MakeGuid(0x0BADF00D, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0});
  File.Type = EFI_FV_FILETYPE_FREEFORM;
  File.Sections.push_back({EFI_SECTION_FREEFORM_SUBTYPE_GUID, Section});
  Bench.SetVolume(Emu::BuildFirmwareVolume({File}));
  (void)Board;

  FUZZ_EXPECT(Bench.StartUp() == EFI_SUCCESS);
  Fuzz::ExpectConsoleConsistent();
  const bool Usable = FontFile && UsablePackage(Section);
  if (Usable) {
    // Used in place, in the volume.
    const auto &Volume = Bench.Volume();
    FUZZ_EXPECT(mFontPackage >= Volume.data() && mFontPackage < Volume.data() + Volume.size());
    FUZZ_EXPECT(std::memcmp(mFontPackage, Section.data() + kSubTypeGuidBytes, Section.size() - kSubTypeGuidBytes) == 0);
  } else {
    FUZZ_EXPECT(mFontPackage == mBuiltInSimpleFont);
  }

  const Fuzz::Screen &Shape = Bench.Current();
  Fuzz::ConsoleModel Model(Shape.Width, Shape.Height, Shape.Transparent,
                           Usable ? Section.data() + kSubTypeGuidBytes : mBuiltInSimpleFont);
  FUZZ_EXPECT(mConsole->Columns == Model.Columns() && mConsole->Rows == Model.Rows());
  FUZZ_EXPECT(mConsole->OriginX == Model.OriginX() && mConsole->OriginY == Model.OriginY());

  // The rest of the input: strings of UCS-2 characters, each ended by a NUL.
  while (!In.Empty()) {
    std::vector<CHAR16> Text;
    while (!In.Empty() && Text.size() < kLongestString) {
      const CHAR16 Char = In.U16();
      if (Char == 0) break;
      Text.push_back(Char);
    }
    const EFI_STATUS Want = ExpectedOutput(Text, mConsole->Columns);
    FUZZ_EXPECT(Model.OutputString(Text) == Want);
    Text.push_back(0);
    const EFI_STATUS Status = Fuzz::MustReturn(Board, [&] { return mConsole->OutputString(mConsole, Text.data()); });
    FUZZ_EXPECT(Status == Want);
    FUZZ_EXPECT(uint32_t(mConsole->Mode->CursorColumn) == Model.Column() && uint32_t(mConsole->Mode->CursorRow) == Model.Row());
    Fuzz::ExpectConsoleConsistent();
    FUZZ_EXPECT(mPendingCount == 0);
  }
  ExpectModelScreen(Board, Model, Shape.Width, Shape.Height);
  FUZZ_EXPECT(Bench.ShadowMatchesFrameBuffer());
  return 0;
}
