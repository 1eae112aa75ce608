/*
 * Plays a graphics driver that firmware under emulation finds ready-made, and lets the host look
 * at what was drawn. The constructor allocates the frame buffer, the PPI and its descriptor in
 * firmware memory and claims a slot in a shared static table. Install then publishes an optional
 * HOB and the PPI. Firmware calls come in through the slot's entry points, which look the producer
 * up in the table and pass on to its GetMode. On the host side, pixels go through Rgb into
 * SavePng, with no part played by the firmware.
 */
#include "Emulator/ForeignGraphics.h"

#include <HostMachine.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/ReadWatch.h"
#include "Emulator/ScanOut.h"

namespace Emu {

// GraphicsPpiGetMode receives no PPI pointer, so each installed producer
// gets its own pair of entry points, told apart by a slot number.
struct ForeignGraphicsProducer::Slot {
  static constexpr int kCount = 4;
  // Maps a slot number to its live producer; null marks a free slot. The constructor fills an
  // entry and the destructor clears it.
  static inline const ForeignGraphicsProducer *Producers[kCount] = {};

  template <int N> static EFI_STATUS EFIAPI Init(VOID *GraphicsPolicyPtr) {
    (void)GraphicsPolicyPtr;
    return EFI_SUCCESS;
  }
  template <int N> static EFI_STATUS EFIAPI GetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode) {
    // The value returned here must go back to HostMachineLeave, so the work for the firmware sits
    // between the two calls and this function has a single exit.
    const uint64_t Mm7 = HostMachineEnter();
    GuestCall Served("GraphicsPpiGetMode", FirmwareCallerOr(__builtin_return_address(0)));
    // An entry point can outlive its producer in firmware memory; once the slot is cleared, a call
    // gets EFI_NOT_READY instead of reaching a destroyed object.
    const EFI_STATUS Status = Producers[N] != nullptr ? Producers[N]->GetMode(Mode) : EFI_NOT_READY;
    HostMachineLeave(Mm7, "foreign GraphicsPpiGetMode");
    return Status;
  }
  // Entry N must be the instance for slot N. When kCount grows, both tables need the new
  // instances, because entries left out would be null pointers.
  static constexpr EFI_PEI_GRAPHICS_INIT kInit[kCount] = {Init<0>, Init<1>, Init<2>, Init<3>};
  static constexpr EFI_PEI_GRAPHICS_GET_MODE kGetMode[kCount] = {GetMode<0>, GetMode<1>, GetMode<2>, GetMode<3>};
};

namespace {

uint32_t LowestBit(uint32_t Mask) {
  // Ends at 32 for a zero mask, a count too large to shift a 32-bit value by, so callers must
  // exclude zero first.
  uint32_t Bit = 0;
  while (Bit < 32 && (Mask & (1u << Bit)) == 0) ++Bit;
  return Bit;
}

// A channel of a bit-mask pixel scaled to 8 bits (integer arithmetic only:
// this may run while firmware runs).
uint8_t MaskedChannel(uint32_t Pixel, uint32_t Mask) {
  // A channel without bits reads as 0; this also keeps the division below from dividing by zero.
  if (Mask == 0) return 0;
  const uint32_t Shift = LowestBit(Mask);
  const uint64_t Max = uint64_t(Mask) >> Shift;
  const uint64_t Value = uint64_t(Pixel & Mask) >> Shift;
  // Scales so that a full channel becomes 255, rounding down. Mask 0xF800 gives Shift 11 and Max
  // 31, so a channel value of 16 becomes 16 * 255 / 31 = 131. The 64-bit product leaves room for
  // wide masks.
  return uint8_t(Value * 255 / Max);
}

}  // namespace

ForeignGraphicsProducer::ForeignGraphicsProducer(const ForeignGraphicsConfig &Config) : mConfig(Config) {
  // With a pitch below the width, the end of one row would overlap the start of the next and the
  // last row would run past the counted pixels.
  if (mConfig.PixelsPerScanLine < mConfig.Width) throw std::invalid_argument("foreign graphics: pitch below width");
  Machine *Board = Machine::Current();
  if (Board == nullptr) throw std::logic_error("foreign graphics: no machine to hold its frame buffer");
  FirmwareMemory &Memory = Board->FirmwareData();
  // Counts the pitch, not the width. A pitch of 800 and a height of 600 give 480000 pixels or
  // 1920000 bytes, which the rounding below raises to 469 pages, 1921024 bytes.
  mPixels = size_t(mConfig.PixelsPerScanLine) * mConfig.Height;
  // Whole pages, shared with nothing else, so that the frame buffer can be watched.
  const size_t Bytes = (mPixels * sizeof(uint32_t) + 0xFFF) & ~size_t(0xFFF);
  mFrameBuffer = static_cast<uint32_t *>(Memory.Allocate(Bytes, 0x1000));
  mPpi = Memory.New<EFI_PEI_GRAPHICS_PPI>();
  mDescriptor = Memory.New<EFI_PEI_PPI_DESCRIPTOR>();
  mDescriptor->Guid = Memory.Copy(gEfiPeiGraphicsPpiGuid);
  // Takes the lowest free slot. If none is free, mSlot stays negative and the check after the loop
  // throws before any table entry has changed.
  for (int N = 0; N < Slot::kCount; ++N) {
    if (Slot::Producers[N] == nullptr) {
      Slot::Producers[N] = this;
      mSlot = N;
      break;
    }
  }
  if (mSlot < 0) throw std::logic_error("foreign graphics: too many producers at once");
  FirmwareEngine &Engine = Board->Engine();
  mPpi->GraphicsPpiInit = Engine.Exported(Slot::kInit[mSlot], "foreign GraphicsPpiInit");
  mPpi->GraphicsPpiGetMode = Engine.Exported(Slot::kGetMode[mSlot], "foreign GraphicsPpiGetMode");
}

ForeignGraphicsProducer::~ForeignGraphicsProducer() {
  // The watch goes first, while the object still knows its frame buffer; clearing the slot then
  // frees it for another producer.
  WatchFrameBufferReads(false);
  Slot::Producers[mSlot] = nullptr;
}

void ForeignGraphicsProducer::WatchFrameBufferReads(bool On) {
  // Repeated requests do nothing, which keeps Watch and Unwatch calls paired.
  if (On == mWatched) return;
  if (On) {
    // Keeps the result of Watch: if it fails, mWatched stays false and a later call tries again.
    mWatched = ReadWatch::Watch(mFrameBuffer, FrameBufferBytes());
  } else {
    ReadWatch::Unwatch(mFrameBuffer);
    mWatched = false;
  }
}

EFI_GRAPHICS_OUTPUT_MODE_INFORMATION ForeignGraphicsProducer::ModeInformation() const {
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION Info{};
  Info.Version = 0;
  Info.HorizontalResolution = mConfig.Width;
  Info.VerticalResolution = mConfig.Height;
  Info.PixelFormat = EFI_GRAPHICS_PIXEL_FORMAT(mConfig.PixelFormat);
  // Masks carry meaning for bit-mask pixels alone; for other formats they keep the zeros from the
  // initialiser.
  if (mConfig.PixelFormat == PixelBitMask) {
    Info.PixelInformation = {mConfig.Masks[0], mConfig.Masks[1], mConfig.Masks[2], mConfig.Masks[3]};
  }
  Info.PixelsPerScanLine = mConfig.PixelsPerScanLine;
  return Info;
}

EFI_STATUS ForeignGraphicsProducer::GetMode(EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode) const {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  Guest::Out(Mode, "Mode");
  // The caller's Info pointer, then the whole mode back: the structure may
  // sit at a 4-byte boundary.
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE Result;
  std::memcpy(static_cast<void *>(&Result), Mode, sizeof(Result));
  if (Result.Info != nullptr) Guest::Out(Result.Info, "Mode.Info");
  Result.MaxMode = 1;
  Result.Mode = 0;
  Result.FrameBufferBase = uint32_t(reinterpret_cast<uintptr_t>(mFrameBuffer));
  Result.FrameBufferSize = FrameBufferBytes();
  // Info is the caller's own buffer. Without one the call still succeeds and reports the frame
  // buffer, with SizeOfInfo 0 to show that no details were written.
  if (Result.Info != nullptr) {
    *Result.Info = ModeInformation();
    Result.SizeOfInfo = sizeof(EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  } else {
    Result.SizeOfInfo = 0;
  }
  Guest::Store(Mode, Result);
  return EFI_SUCCESS;
}

EFI_STATUS ForeignGraphicsProducer::BuildInfoHob(PeiFoundation &Foundation) const {
  void *Hob = nullptr;
  // One HOB holds the GUID header with the graphics information directly behind it, which is why
  // the payload is found at Guid + 1.
  const uint16_t Length = uint16_t(sizeof(EFI_HOB_GUID_TYPE) + sizeof(EFI_PEI_GRAPHICS_INFO_HOB));
  const EFI_STATUS Status = Foundation.CreateHob(EFI_HOB_TYPE_GUID_EXTENSION, Length, &Hob);
  if (Status != EFI_SUCCESS) return Status;
  auto *Guid = static_cast<EFI_HOB_GUID_TYPE *>(Hob);
  Guid->Name = gEfiGraphicsInfoHobGuid;
  auto *Info = reinterpret_cast<EFI_PEI_GRAPHICS_INFO_HOB *>(Guid + 1);
  Info->FrameBufferBase = uint32_t(reinterpret_cast<uintptr_t>(mFrameBuffer));
  Info->FrameBufferSize = FrameBufferBytes();
  Info->GraphicsMode = ModeInformation();
  return EFI_SUCCESS;
}

EFI_STATUS ForeignGraphicsProducer::Install(PeiFoundation &Foundation) {
  // The HOB comes first, so a failure to create it returns before the PPI is published.
  if (mConfig.InfoHob) {
    const EFI_STATUS Status = BuildInfoHob(Foundation);
    if (Status != EFI_SUCCESS) return Status;
  }
  // The list has one descriptor; without the terminate flag, the memory after it would be read as
  // further descriptors.
  mDescriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  mDescriptor->Ppi = mPpi;
  mInstalled = true;
  return Foundation.InstallPpi(mDescriptor);
}

std::array<uint8_t, 3> ForeignGraphicsProducer::Rgb(uint32_t X, uint32_t Y) const {
  const uint32_t P = Pixel(X, Y);
  // The first colour named sits in the lowest byte. Pixel 0x00112233 gives red 0x33, green 0x22,
  // blue 0x11 in the first case, and red 0x11, green 0x22, blue 0x33 in the second.
  switch (mConfig.PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      return {uint8_t(P), uint8_t(P >> 8), uint8_t(P >> 16)};
    case PixelBlueGreenRedReserved8BitPerColor:
      return {uint8_t(P >> 16), uint8_t(P >> 8), uint8_t(P)};
    default:
      return {MaskedChannel(P, mConfig.Masks[0]), MaskedChannel(P, mConfig.Masks[1]),
              MaskedChannel(P, mConfig.Masks[2])};
  }
}

bool ForeignGraphicsProducer::SavePng(const std::string &Path) const {
  ScanOutFrame Frame;
  Frame.Width = mConfig.Width;
  Frame.Height = mConfig.Height;
  // Describes the source rows in bytes, padding included, while Pixels below is packed at three
  // bytes per visible pixel.
  Frame.Pitch = mConfig.PixelsPerScanLine * 4;
  Frame.BitsPerPixel = 32;
  Frame.Pixels.resize(size_t(mConfig.Width) * mConfig.Height * 3);
  for (uint32_t Y = 0; Y < mConfig.Height; ++Y) {
    for (uint32_t X = 0; X < mConfig.Width; ++X) {
      const auto Colour = Rgb(X, Y);
      // With a width of 800, the pixel at X 2, Y 1 lands at byte (800 + 2) * 3 = 2406, whatever
      // the pitch of the frame buffer.
      std::memcpy(&Frame.Pixels[(size_t(Y) * mConfig.Width + X) * 3], Colour.data(), 3);
    }
  }
  return WritePng(Frame, Path);
}

}  // namespace Emu
