// EarlyVideo's drawing layer and console on a Graphics PPI of "another
// module" over a plain frame buffer. One board serves many inputs: each input
// starts the drawing layer and the console afresh (module globals as at
// load, a new shadow, a cleared frame buffer); the board is rebuilt when the
// screen changes or its memory runs low.
#pragma once

#include <PiPei.h>
#include <Glyph/BuiltInFonts.h>
#include <Library/PeiServicesLib.h>

#include <memory>

#include "Blt/BltEngine.h"
#include "Console/TextConsole.h"
#include "Core/EarlyVideo.h"
#include "Emulator/ForeignGraphics.h"
#include "FuzzSupport.h"
#include "Glyph/Glyph.h"
#include "../Tests/EarlyVideoConsole/EarlyVideoGlobals.h"

namespace Fuzz {

struct Screen {
  uint32_t Width = 101, Height = 61, Pitch = 101;
  uint32_t Format = PixelBlueGreenRedReserved8BitPerColor;
  std::array<uint32_t, 4> Masks = {0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000};
  bool Transparent = false;
  bool GeneralRegisters = false;  // the processor shows no SSE2: read-backs in general registers
  bool operator==(const Screen &) const = default;
};

// Small screens in the three drawable formats: the console's grid is a few
// cells, so wrapping and scrolling come often.
inline Screen PickScreen(uint8_t Pick) {
  Screen S;
  switch (Pick % 5) {
    case 0: break;                                                     // 12 x 3 cells, origin (2, 2), BGR
    case 1: S.Width = 64; S.Height = 40; S.Pitch = 72; S.Format = PixelRedGreenBlueReserved8BitPerColor; break;
    case 2: S.Width = 48; S.Height = 38; S.Pitch = 48; S.Format = PixelBitMask; S.Masks = {0x0000F800, 0x000007E0, 0x0000001F, 0}; break;
    case 3: S.Width = 8; S.Height = 19; S.Pitch = 8; break;            // one cell
    default: S.Width = 33; S.Height = 100; S.Pitch = 40; S.Format = PixelBitMask; S.Masks = {0xFF000000, 0x00FF0000, 0, 0x000000FF}; break;
  }
  S.Transparent = (Pick & 0x80) != 0;
  S.GeneralRegisters = (Pick & 0x20) != 0;
  return S;
}

class ScreenBench {
public:
  static constexpr uint32_t kCpuidEdxSse2 = 1u << 26;

  // A board for Wanted with at least Memory bytes free.
  Emu::Board &Prepare(const Screen &Wanted, uint64_t Memory = 8u << 20) {
    if (!mBoard || !(Wanted == mScreen) || FreeMemory(mBoard->Foundation()) < Memory) {
      mProducer.reset();
      mBoard.reset();
      Emu::BoardConfig Config = QuietBoard();
      Config.Memory.PermanentRamSize = 0x10000000;
      Config.Console.Transparent = Wanted.Transparent;
      if (Wanted.GeneralRegisters) Config.Cpu.FeaturesEdx &= ~kCpuidEdxSse2;
      mBoard = std::make_unique<Emu::Board>(Config);
      mBoard->DiscoverMemory();
      Emu::ForeignGraphicsConfig Graphics;
      Graphics.Enabled = true;
      Graphics.Width = Wanted.Width;
      Graphics.Height = Wanted.Height;
      Graphics.PixelsPerScanLine = Wanted.Pitch;
      Graphics.PixelFormat = Wanted.Format;
      Graphics.Masks = Wanted.Masks;
      mProducer = std::make_unique<Emu::ForeignGraphicsProducer>(Graphics);
      MustReturn(*mBoard, [&] { return mProducer->Install(mBoard->Foundation()); });
      mScreen = Wanted;
      mVolumeAdded = false;
    }
    return *mBoard;
  }

  // A volume of the Foundation whose bytes are replaced for every input.
  void SetVolume(const std::vector<uint8_t> &Image) {
    if (mVolume.capacity() < kVolumeCapacity) mVolume.reserve(kVolumeCapacity);
    FUZZ_EXPECT(Image.size() <= kVolumeCapacity);
    mVolume.assign(Image.begin(), Image.end());
    if (!mVolumeAdded) {
      mBoard->Foundation().AddFirmwareVolume(mVolume.data());
      mVolumeAdded = true;
    }
  }
  const std::vector<uint8_t> &Volume() const { return mVolume; }

  // The drawing layer and the console started as the module starts them.
  EFI_STATUS StartUp() {
    ResetModuleGlobals();
    std::memset(mProducer->FrameBuffer(), 0, mProducer->FrameBufferBytes());
    return MustReturn(*mBoard, [&] { return GraphicsStartUp(mBoard->Foundation().Services(), nullptr, nullptr); });
  }

  // Every pixel the drawing layer keeps agrees with the frame buffer.
  bool ShadowMatchesFrameBuffer() const {
    const auto *Shadow = reinterpret_cast<const uint32_t *>(uintptr_t(mShadowBuffer));
    return std::memcmp(Shadow, mProducer->FrameBuffer(), size_t(mScreen.Pitch) * mScreen.Height * 4) == 0;
  }

  Emu::Board &Board() { return *mBoard; }
  const Screen &Current() const { return mScreen; }

private:
  static constexpr size_t kVolumeCapacity = 1u << 20;

  // The module's globals as the image has them when it is loaded.
  static void ResetModuleGlobals() { EvTest::ResetEarlyVideoGlobals(); }

  std::unique_ptr<Emu::Board> mBoard;
  std::unique_ptr<Emu::ForeignGraphicsProducer> mProducer;
  Screen mScreen;
  std::vector<uint8_t> mVolume;
  bool mVolumeAdded = false;
};

// The console's invariants between operations.
inline void ExpectConsoleConsistent() {
  FUZZ_EXPECT(mConsole != nullptr && mConsole->Mode != nullptr);
  const auto *Mode = mConsole->Mode;
  FUZZ_EXPECT(Mode->CursorColumn >= 0 && uint32_t(Mode->CursorColumn) < mConsole->Columns);
  FUZZ_EXPECT(Mode->CursorRow >= 0 && uint32_t(Mode->CursorRow) < mConsole->Rows);
  FUZZ_EXPECT(Mode->Attribute >= 0 && Mode->Attribute <= 0xFF);
  FUZZ_EXPECT(mPendingCount <= mConsole->Columns);
}

}  // namespace Fuzz
