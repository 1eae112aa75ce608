// A board with permanent memory and a foreign Graphics PPI, on which
// EarlyVideo's code runs as firmware; and references for what it draws.
#pragma once

#include <gtest/gtest.h>

#include <PiPei.h>
#include <Library/PeiServicesLib.h>
#include <Glyph/BuiltInFonts.h>

#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Blt/BltEngine.h"
#include "Console/TextConsole.h"
#include "Core/EarlyVideo.h"
#include "Emulator/Board.h"
#include "Emulator/ForeignGraphics.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/PeiFoundation.h"
#include "EarlyVideoGlobals.h"
#include "Glyph/Glyph.h"

namespace EvTest {

using Pixel = EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

inline constexpr Emu::Guid kFontFileName =
    Emu::MakeGuid(0xDAC2B117, 0xB5FB, 0x4964, {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B});
inline constexpr Emu::Guid kAnySubType = Emu::MakeGuid(0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16});

inline Emu::ForeignGraphicsConfig Screen(uint32_t Width, uint32_t Height, uint32_t Format = PixelBlueGreenRedReserved8BitPerColor,
                                         uint32_t Pitch = 0, std::array<uint32_t, 4> Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000}) {
  Emu::ForeignGraphicsConfig C;
  C.Width = Width;
  C.Height = Height;
  C.PixelsPerScanLine = Pitch == 0 ? Width : Pitch;
  C.PixelFormat = Format;
  C.Masks = Masks;
  return C;
}

// No attestation volumes, no display controller: the bring-up fails and
// only the foreign Graphics PPI gives EarlyVideo a screen.
inline Emu::BoardConfig QuietBoard() {
  Emu::BoardConfig Config;
  Config.StoredHash.Present = false;
  Config.Display.Present = false;
  Config.Platform.SkipDisplayBringUp = true;
  return Config;
}

inline std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::vector<uint8_t> Bytes;
  if (FILE *File = std::fopen(Path.c_str(), "rb")) {
    uint8_t Chunk[4096];
    size_t Got;
    while ((Got = std::fread(Chunk, 1, sizeof(Chunk), File)) > 0) Bytes.insert(Bytes.end(), Chunk, Chunk + Got);
    std::fclose(File);
  }
  return Bytes;
}

inline std::vector<uint8_t> TestFontPackage() {
  auto Bytes = ReadFile(TEST_FONT_PACKAGE);
  EXPECT_FALSE(Bytes.empty()) << TEST_FONT_PACKAGE;
  return Bytes;
}

// A volume with the font file: its type-0x18 section carries the package,
// or, with Section false, only a raw section.
inline std::vector<uint8_t> FontVolume(const std::vector<uint8_t> &Package, bool Section = true) {
  Emu::FvFile File;
  File.Name = kFontFileName;
  File.Type = EFI_FV_FILETYPE_FREEFORM;
  File.Sections.push_back(Section ? Emu::MakeFreeformSubtypeSection(kAnySubType, Package)
                                  : Emu::FvSection{EFI_SECTION_RAW, Package});
  return Emu::BuildFirmwareVolume({File});
}

inline std::vector<CHAR16> Ucs2(const std::u16string &Text) {
  std::vector<CHAR16> S(Text.begin(), Text.end());
  S.push_back(0);
  return S;
}

// The 19 rows of a glyph of a simple-font package (narrow entries, then the
// left column of wide ones), found by its own walk of the package.
inline const uint8_t *PackageGlyph(const uint8_t *Package, char16_t Char) {
  const unsigned Narrow = Package[4] | Package[5] << 8, Wide = Package[6] | Package[7] << 8;
  for (unsigned I = 0; I < Narrow; ++I) {
    const uint8_t *E = Package + 8 + 22 * I;
    if ((E[0] | E[1] << 8) == Char) return E + 3;
  }
  for (unsigned I = 0; I < Wide; ++I) {
    const uint8_t *E = Package + 8 + 22 * Narrow + 44 * I;
    if ((E[0] | E[1] << 8) == Char) return E + 3;
  }
  return nullptr;
}

inline bool SamePixel(const Pixel &A, const Pixel &B) {
  return A.Blue == B.Blue && A.Green == B.Green && A.Red == B.Red && A.Reserved == B.Reserved;
}

inline Pixel Colour(uint8_t Red, uint8_t Green, uint8_t Blue, uint8_t Reserved = 0) { return {Blue, Green, Red, Reserved}; }

class Bench {
public:
  explicit Bench(const Emu::ForeignGraphicsConfig &Screen, const Emu::BoardConfig &Config = QuietBoard())
      : mBoard(std::make_unique<Emu::Board>(Config)), mProducer(std::make_unique<Emu::ForeignGraphicsProducer>(Screen)) {
    ResetEarlyVideoGlobals();
    // As in a boot: the platform module runs first (and leaves MM7 holding
    // the interface-slot data), then permanent memory is installed.
    EXPECT_TRUE(mBoard->RunPlatformModule().Ran);
    mBoard->DiscoverMemory();
  }
  ~Bench() {
    mProducer.reset();
    mBoard.reset();
    ResetEarlyVideoGlobals();
  }

  Emu::Board &Board() { return *mBoard; }
  Emu::PeiFoundation &Foundation() { return mBoard->Foundation(); }
  Emu::ForeignGraphicsProducer &Producer() { return *mProducer; }

  EFI_STATUS Run(const std::function<EFI_STATUS()> &Code) {
    const auto Status = mBoard->RunOnBsp([&] { return uint32_t(Code()); });
    EXPECT_TRUE(Status.has_value()) << "the boot-strap processor halted";
    return Status.value_or(EFI_ABORTED);
  }

  void AddVolume(std::vector<uint8_t> Image) {
    mVolumes.push_back(std::move(Image));
    Foundation().AddFirmwareVolume(mVolumes.back().data());
  }

  EFI_STATUS InstallProducer() { return Run([&] { return mProducer->Install(Foundation()); }); }
  EFI_STATUS InstallProducer(Emu::ForeignGraphicsProducer &Other) { return Run([&] { return Other.Install(Foundation()); }); }

  // The drawing layer alone on the installed Graphics PPI.
  EFI_STATUS SetUpBlt() {
    EXPECT_EQ(InstallProducer(), EFI_SUCCESS);
    return Run([] {
      EFI_PEI_GRAPHICS_PPI *Graphics = nullptr;
      EFI_STATUS Status = PeiServicesLocatePpi(&gEfiPeiGraphicsPpiGuid, 0, nullptr, (VOID **)&Graphics);
      return EFI_ERROR(Status) ? Status : BltEngineSetUp(Graphics);
    });
  }

  // Drawing layer and console, as the module starts them.
  EFI_STATUS StartConsole() {
    EXPECT_EQ(InstallProducer(), EFI_SUCCESS);
    return Run([&] { return GraphicsStartUp(Foundation().Services(), nullptr, nullptr); });
  }

  EFI_STATUS Blt(Pixel *Buffer, EFI_GRAPHICS_OUTPUT_BLT_OPERATION Operation, UINTN SourceX, UINTN SourceY, UINTN DestinationX,
                 UINTN DestinationY, UINTN Width, UINTN Height, UINTN Delta) {
    return Run([&] {
      return mEarlyGop->Blt(mEarlyGop, Buffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
    });
  }

  EFI_STATUS Print(const std::u16string &Text) {
    auto S = Ucs2(Text);
    return Run([&] { return mConsole->OutputString(mConsole, S.data()); });
  }
  EFI_STATUS Test(const std::u16string &Text) {
    auto S = Ucs2(Text);
    return Run([&] { return mConsole->TestString(mConsole, S.data()); });
  }
  EFI_STATUS Console(const std::function<EFI_STATUS(EARLY_TEXT_OUT_PPI *)> &Call) {
    return Run([&] { return Call(mConsole); });
  }

  // The screen as the frame buffer holds it (visible part, row-major).
  std::vector<uint32_t> Frame() const {
    const auto &C = mProducer->Config();
    std::vector<uint32_t> Pixels;
    for (uint32_t Y = 0; Y < C.Height; ++Y)
      for (uint32_t X = 0; X < C.Width; ++X) Pixels.push_back(mProducer->Pixel(X, Y));
    return Pixels;
  }

  // A console colour as the BGR frame buffer holds it.
  static uint32_t Bgr(const Pixel &P) { return uint32_t(P.Blue) | uint32_t(P.Green) << 8 | uint32_t(P.Red) << 16; }
  uint32_t At(uint32_t X, uint32_t Y) const { return mProducer->Pixel(X, Y); }

  // Whether text cell (Column, Row) shows Glyph (19 rows) in Fg on Bg.
  ::testing::AssertionResult CellShows(uint32_t Column, uint32_t Row, const uint8_t *Glyph, const Pixel &Fg, const Pixel &Bg) const {
    if (Glyph == nullptr) return ::testing::AssertionFailure() << "no reference glyph";
    const uint32_t X0 = mConsole->OriginX + 8 * Column, Y0 = mConsole->OriginY + 19 * Row;
    for (uint32_t Y = 0; Y < 19; ++Y) {
      for (uint32_t X = 0; X < 8; ++X) {
        const uint32_t Want = Bgr((Glyph[Y] & (0x80 >> X)) ? Fg : Bg);
        if (At(X0 + X, Y0 + Y) != Want) {
          return ::testing::AssertionFailure() << "cell (" << Column << ", " << Row << ") pixel (" << X << ", " << Y
                                               << ") is " << std::hex << At(X0 + X, Y0 + Y) << ", want " << Want;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult CellShows(uint32_t Column, uint32_t Row, char16_t Char, uint8_t Attribute = 0x0F) const {
    return CellShows(Column, Row, PackageGlyph(mFontPackage, Char), mTextColors[Attribute & 0xF], mTextColors[Attribute >> 4]);
  }

  std::pair<INT32, INT32> Cursor() const { return {mConsole->Mode->CursorColumn, mConsole->Mode->CursorRow}; }

private:
  std::unique_ptr<Emu::Board> mBoard;
  std::unique_ptr<Emu::ForeignGraphicsProducer> mProducer;
  std::deque<std::vector<uint8_t>> mVolumes;
};

}  // namespace EvTest
