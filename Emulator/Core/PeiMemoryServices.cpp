// CopyMem and SetMem: plain memory is copied and set directly; the legacy
// VGA window is device memory, carried by the bus.
#include <cstring>

#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

constexpr uint32_t kLegacyVgaBase = 0xA0000;
constexpr uint32_t kLegacyVgaEnd = 0xC0000;

} // namespace

void PeiFoundation::CopyMem(void *Destination, const void *Source,
                            UINTN Length) {
  const uint32_t To = Addr(Destination), From = Addr(Source);
  const bool ToDevice = To < kLegacyVgaEnd && To + Length > kLegacyVgaBase;
  const bool FromDevice =
      From < kLegacyVgaEnd && From + Length > kLegacyVgaBase;
  if (!ToDevice && !FromDevice) {
    std::memmove(Destination, Source, Length);
    return;
  }
  for (UINTN I = 0; I < Length; ++I) {
    const uint32_t Byte = FromDevice ? mMachine.MemRead(From + I, 1)
                                     : static_cast<const uint8_t *>(Source)[I];
    if (ToDevice) {
      mMachine.MemWrite(To + I, 1, Byte);
    } else {
      static_cast<uint8_t *>(Destination)[I] = uint8_t(Byte);
    }
  }
}

void PeiFoundation::SetMem(void *Buffer, UINTN Size, uint8_t Value) {
  const uint32_t To = Addr(Buffer);
  if (To < kLegacyVgaEnd && To + Size > kLegacyVgaBase) {
    // Device window: the bus carries the writes, a dword at a time where it
    // can.
    const uint32_t Word = Value * 0x01010101u;
    UINTN I = 0;
    for (; I < Size && ((To + I) & 3) != 0; ++I)
      mMachine.MemWrite(To + I, 1, Value);
    for (; I + 4 <= Size; I += 4)
      mMachine.MemWrite(To + I, 4, Word);
    for (; I < Size; ++I)
      mMachine.MemWrite(To + I, 1, Value);
    return;
  }
  std::memset(Buffer, Value, Size);
}

} // namespace Emu
