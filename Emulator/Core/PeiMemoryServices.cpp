// CopyMem and SetMem: plain memory is copied and set directly; the legacy
// VGA window is device memory, carried by the bus.
//
// Device memory is taken a resolved run at a time (MemoryRun): the route of
// a stretch is worked out once, and plain device bytes are then copied or
// set in bulk, with the effect, the byte counters and the order the cycles
// would have had. Stretches without a bulk form, and every access while the
// machine wants single cycles, go cycle by cycle as before: bytes for
// CopyMem, and for SetMem bytes up to a dword boundary, dwords, then the
// bytes left.
#include <algorithm>
#include <cstring>

#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

constexpr uint32_t kLegacyVgaBase = 0xA0000;
constexpr uint32_t kLegacyVgaEnd = 0xC0000;

bool TouchesDeviceWindow(uint32_t Address, UINTN Length) {
  return Address < kLegacyVgaEnd && uint64_t(Address) + Length > kLegacyVgaBase;
}

void SetMemCycles(Machine &Bus, uint64_t To, uint64_t Size, uint8_t Value) {
  const uint32_t Word = Value * 0x01010101u;
  uint64_t I = 0;
  for (; I < Size && ((To + I) & 3) != 0; ++I) Bus.MemWrite(To + I, 1, Value);
  for (; I + 4 <= Size; I += 4) Bus.MemWrite(To + I, 4, Word);
  for (; I < Size; ++I) Bus.MemWrite(To + I, 1, Value);
}

void SetDeviceMemory(Machine &Bus, uint64_t To, uint64_t Size, uint8_t Value) {
  uint64_t Done = 0;
  while (Bus.BulkDeviceAccess() && Done < Size) {
    const MemoryRun Run = Bus.ResolveMemoryRun(To + Done, Size - Done, MemoryAccess::Write);
    // A run edge inside a dword would split a dword cycle in two: from
    // there on, the cycles decide.
    if (Done + Run.Length < Size && ((To + Done + Run.Length) & 3) != 0) break;
    switch (Run.Type) {
      case MemoryRun::Kind::Bytes:
        std::memset(Run.Bytes, Value, Run.Length);
        if (Run.WrittenBytes != nullptr) *Run.WrittenBytes += Run.Length;
        break;
      // Nothing decodes there: each cycle is a master abort for the fabric to count.
      case MemoryRun::Kind::Unclaimed:
      case MemoryRun::Kind::Cycles: SetMemCycles(Bus, To + Done, Run.Length, Value); break;
    }
    Done += Run.Length;
  }
  SetMemCycles(Bus, To + Done, Size - Done, Value);
}

// One side of a copy: device memory through the bus, or plain memory.
struct CopySide {
  uint64_t Address;
  bool Device;
};

void CopyMemCycles(Machine &Bus, CopySide To, CopySide From, uint64_t Length) {
  for (uint64_t I = 0; I < Length; ++I) {
    const uint32_t Byte = From.Device ? Bus.MemRead(From.Address + I, 1) : *Ptr<const uint8_t>(From.Address + I);
    if (To.Device) {
      Bus.MemWrite(To.Address + I, 1, Byte);
    } else {
      *Ptr<uint8_t>(To.Address + I) = uint8_t(Byte);
    }
  }
}

// Plain bytes between two runs, in the order the cycles take them: upwards,
// a byte read before it is written, so a destination just above its source
// repeats the source's first bytes, as it would cycle by cycle.
void CopyRunBytes(uint8_t *Destination, const uint8_t *Source, uint64_t Length) {
  const bool Overlaps = Destination > Source && Destination < Source + Length;
  if (!Overlaps) {
    std::memmove(Destination, Source, Length);
    return;
  }
  for (uint64_t I = 0; I < Length; ++I) Destination[I] = Source[I];
}

void CopyDeviceMemory(Machine &Bus, CopySide To, CopySide From, uint64_t Length) {
  uint64_t Done = 0;
  while (Bus.BulkDeviceAccess() && Done < Length) {
    uint64_t Run = Length - Done;
    MemoryRun Source{MemoryRun::Kind::Bytes, Run, Ptr<uint8_t>(From.Address + Done)};
    MemoryRun Target{MemoryRun::Kind::Bytes, Run, Ptr<uint8_t>(To.Address + Done)};
    if (From.Device) {
      Source = Bus.ResolveMemoryRun(From.Address + Done, Run, MemoryAccess::Read);
      Run = Source.Length;
    }
    if (To.Device) {
      Target = Bus.ResolveMemoryRun(To.Address + Done, Run, MemoryAccess::Write);
      Run = Target.Length;
    }
    // Where nothing decodes, each cycle is a master abort for the fabric to count.
    const auto ByCycles = [](const MemoryRun &R) {
      return R.Type == MemoryRun::Kind::Cycles || R.Type == MemoryRun::Kind::Unclaimed;
    };
    if (ByCycles(Source) || ByCycles(Target)) {
      CopyMemCycles(Bus, {To.Address + Done, To.Device}, {From.Address + Done, From.Device}, Run);
    } else {
      CopyRunBytes(Target.Bytes, Source.Bytes, Run);
      if (Target.WrittenBytes != nullptr) *Target.WrittenBytes += Run;
    }
    Done += Run;
  }
  CopyMemCycles(Bus, {To.Address + Done, To.Device}, {From.Address + Done, From.Device}, Length - Done);
}

// A side that the bus carries is checked by the bus (what nothing decodes
// is a master abort); the other is guest memory, checked before it is touched.
void RequireSide(const void *Address, UINTN Length, bool Device, GuestAccess Access, const char *Argument) {
  if (!Device) {
    Guest::Require(Address, Length, Access, Argument);
  } else if (uint64_t(Addr(Address)) + Length > 0x100000000ull) {
    Guest::Refuse(GuestStop::Kind::BadArgument, Argument, Addr(Address),
                  std::to_string(Length) + " bytes from there run past 4 GiB");
  }
}

}  // namespace

void PeiFoundation::CopyMem(void *Destination, const void *Source, UINTN Length) {
  const uint32_t To = Addr(Destination), From = Addr(Source);
  const bool ToDevice = TouchesDeviceWindow(To, Length);
  const bool FromDevice = TouchesDeviceWindow(From, Length);
  RequireSide(Destination, Length, ToDevice, GuestAccess::Write, "Destination");
  RequireSide(Source, Length, FromDevice, GuestAccess::Read, "Source");
  if (!ToDevice && !FromDevice) {
    std::memmove(Destination, Source, Length);
    return;
  }
  CopyDeviceMemory(mMachine, {To, ToDevice}, {From, FromDevice}, Length);
}

void PeiFoundation::SetMem(void *Buffer, UINTN Size, uint8_t Value) {
  const uint32_t To = Addr(Buffer);
  const bool Device = TouchesDeviceWindow(To, Size);
  RequireSide(Buffer, Size, Device, GuestAccess::Write, "Buffer");
  if (Device) {
    SetDeviceMemory(mMachine, To, Size, Value);
    return;
  }
  std::memset(Buffer, Value, Size);
}

}  // namespace Emu
