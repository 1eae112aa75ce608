// A Graphics PPI "from another module": EFI_PEI_GRAPHICS_PPI over a plain
// linear frame buffer of the configured resolution, pitch and pixel format,
// optionally with the Graphics Info HOB. The board installs it before or
// after EarlyVideo runs; tests read its frame buffer or save it as a PNG.
// The frame buffer and the PPI live in the current machine's firmware memory.
#pragma once

#include <PiPei.h>
#include <Ppi/Graphics.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/BoardConfig.h"

namespace Emu {

class PeiFoundation;

class ForeignGraphicsProducer {
public:
  explicit ForeignGraphicsProducer(const ForeignGraphicsConfig &Config);
  ~ForeignGraphicsProducer();
  ForeignGraphicsProducer(const ForeignGraphicsProducer &) = delete;
  ForeignGraphicsProducer &operator=(const ForeignGraphicsProducer &) = delete;

  // Installs the Graphics PPI (and the Graphics Info HOB when configured).
  // Runs as firmware on the boot-strap processor; a notification on the
  // Graphics PPI runs inside it.
  EFI_STATUS Install(PeiFoundation &Foundation);
  bool Installed() const { return mInstalled; }

  const ForeignGraphicsConfig &Config() const { return mConfig; }
  uint32_t *FrameBuffer() { return mFrameBuffer; }
  const uint32_t *FrameBuffer() const { return mFrameBuffer; }
  uint32_t FrameBufferBytes() const { return uint32_t(mPixels * sizeof(uint32_t)); }
  // Test mode: firmware's reads of the frame buffer (whole pages of its
  // own) are counted by ReadWatch. Reading it from the board's side (Pixel,
  // Rgb, SavePng) waits until the watch is off again.
  void WatchFrameBufferReads(bool On);
  // The 32-bit screen pixel at (X, Y), as the frame buffer holds it.
  uint32_t Pixel(uint32_t X, uint32_t Y) const { return mFrameBuffer[size_t(Y) * mConfig.PixelsPerScanLine + X]; }
  // The pixel at (X, Y) decoded by the pixel format: {Red, Green, Blue},
  // each scaled to 8 bits.
  std::array<uint8_t, 3> Rgb(uint32_t X, uint32_t Y) const;
  // The visible screen (Width x Height) as an 8-bit RGB PNG.
  bool SavePng(const std::string &Path) const;

private:
  struct Slot;
  EFI_STATUS GetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode) const;
  EFI_STATUS BuildInfoHob(PeiFoundation &Foundation) const;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ModeInformation() const;

  ForeignGraphicsConfig mConfig;
  // In the board's firmware memory: firmware reads and writes them.
  uint32_t *mFrameBuffer = nullptr;
  size_t mPixels = 0;
  EFI_PEI_GRAPHICS_PPI *mPpi = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *mDescriptor = nullptr;
  int mSlot = -1;
  bool mInstalled = false;
  bool mWatched = false;
};

}  // namespace Emu
