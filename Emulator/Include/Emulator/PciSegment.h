// One PCI bus segment: up to 32 devices of 8 functions each. Root buses and
// the secondary side of every bridge are segments. A segment offers a cycle
// to its functions in device/function order; the first that claims it wins.
#pragma once

#include <cstdint>
#include <vector>

#include "Emulator/Pci.h"

namespace Emu {

class PciBridge;

class PciSegment {
public:
  struct Slot {
    uint8_t Device = 0;
    uint8_t Function = 0;
    PciFunction *Fn = nullptr;
    PciBridge *Bridge = nullptr;        // Fn as a bridge, or null
    PciType0Function *Type0 = nullptr;  // Fn as a type-0 function, or null
  };

  // Non-owning: the function must outlive the segment. Throws
  // std::invalid_argument for a taken slot or a device/function out of range.
  void Attach(uint8_t Device, uint8_t Function, PciFunction &Fn);

  PciFunction *At(uint8_t Device, uint8_t Function) const;
  const std::vector<Slot> &Slots() const { return mSlots; }

  // Type-1 routing of a configuration cycle for Bus, seen on this segment
  // whose own bus number is SegmentBus: Bus == SegmentBus is a type-0 cycle
  // here; otherwise a numbered bridge with secondary <= Bus <= subordinate
  // takes it on. Returns the target function or null (master abort).
  PciFunction *Route(uint8_t SegmentBus, uint8_t Bus, uint8_t Device, uint8_t Function) const;

  // Memory cycles. Legacy VGA memory is first offered through the legacy
  // path (functions here, and bridges with VGA Enable), then through BARs
  // and bridge windows like any other address.
  bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) const;
  bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) const;
  bool LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) const;
  bool LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) const;
  // The routes of byte cycles that MemRead/MemWrite and the legacy path
  // take from Address (see MemoryRun).
  MemoryRun ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) const;
  MemoryRun ResolveLegacyVgaRun(uint32_t Address, uint64_t Length, MemoryAccess Access) const;
  // The function that claimed the read (one below a bridge here, too), or null.
  PciFunction *ClaimIoRead(uint16_t Port, unsigned Width, uint32_t &Value) const;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) const;

private:
  std::vector<Slot> mSlots;  // sorted by device, function
};

}  // namespace Emu
