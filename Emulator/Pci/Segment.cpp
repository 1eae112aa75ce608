// Bus segment: slot table, type-1 configuration routing and cycle offering.
#include <algorithm>
#include <stdexcept>

#include "Emulator/PciBridge.h"
#include "Emulator/PciSegment.h"

namespace Emu {

// Holds the functions of one bus and offers cycles to them in slot order until one claims. Attach
// keeps the table sorted by device and function, and that order decides who is asked first.
// Bridges sit in the same table, so a cycle reaches deeper buses when a bridge's own methods pass
// it to its secondary segment. Configuration routing works differently: it goes by bus number and
// descends through a single bridge.
void PciSegment::Attach(uint8_t Device, uint8_t Function, PciFunction &Fn) {
  if (Device > 31 || Function > 7) {
    throw std::invalid_argument("PCI device or function number out of range");
  }
  if (At(Device, Function) != nullptr) {
    throw std::invalid_argument("PCI device/function already taken on this segment");
  }
  // The casts are done once here, so later code can test Bridge or Type0 for null to learn what
  // kind of function a slot holds.
  Slot New{Device, Function, &Fn, dynamic_cast<PciBridge *>(&Fn), dynamic_cast<PciType0Function *>(&Fn)};
  // Finds the first slot that sorts after the new one: with (1,0) and (3,0) present, (2,0) goes in
  // before (3,0).
  auto Pos = std::find_if(mSlots.begin(), mSlots.end(), [&](const Slot &S) {
    return S.Device > Device || (S.Device == Device && S.Function > Function);
  });
  mSlots.insert(Pos, New);
  PciDecodeGeneration::Advance();
}

PciFunction *PciSegment::At(uint8_t Device, uint8_t Function) const {
  for (const Slot &S : mSlots) {
    if (S.Device == Device && S.Function == Function) {
      return S.Fn;
    }
  }
  return nullptr;
}

// SegmentBus is passed in because a segment does not store its own number; for a secondary segment
// it comes from the bridge's register and can change at run time.
PciFunction *PciSegment::Route(uint8_t SegmentBus, uint8_t Bus, uint8_t Device, uint8_t Function) const {
  if (Bus == SegmentBus) {
    return At(Device, Function);
  }
  for (const Slot &S : mSlots) {
    if (S.Bridge != nullptr && S.Bridge->RoutesBus(Bus)) {
      // The first bridge that accepts the bus number settles the result. If nothing answers behind
      // it, the other bridges are not tried.
      return S.Bridge->Secondary().Route(S.Bridge->SecondaryBus(), Bus, Device, Function);
    }
  }
  return nullptr;
}

bool PciSegment::MemRead(uint64_t Address, unsigned Width, uint32_t &Value) const {
  // Legacy VGA handlers get the first chance in their range. If none claims the access, it is
  // still offered as an ordinary memory cycle.
  if (IsLegacyVgaMem(Address, Width) && LegacyVgaMemRead(static_cast<uint32_t>(Address), Width, Value)) {
    return true;
  }
  return std::any_of(mSlots.begin(), mSlots.end(), [&](const Slot &S) { return S.Fn->MemRead(Address, Width, Value); });
}

bool PciSegment::MemWrite(uint64_t Address, unsigned Width, uint32_t Value) const {
  if (IsLegacyVgaMem(Address, Width) && LegacyVgaMemWrite(static_cast<uint32_t>(Address), Width, Value)) {
    return true;
  }
  return std::any_of(mSlots.begin(), mSlots.end(), [&](const Slot &S) { return S.Fn->MemWrite(Address, Width, Value); });
}

bool PciSegment::LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) const {
  return std::any_of(mSlots.begin(), mSlots.end(),
                     [&](const Slot &S) { return S.Fn->LegacyVgaMemRead(Address, Width, Value); });
}

bool PciSegment::LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) const {
  return std::any_of(mSlots.begin(), mSlots.end(),
                     [&](const Slot &S) { return S.Fn->LegacyVgaMemWrite(Address, Width, Value); });
}

MemoryRun PciSegment::ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) const {
  // A run lies wholly inside or wholly outside the legacy VGA range; inside,
  // what the legacy path leaves unclaimed goes on to BARs and windows.
  if (Address < kVgaMemBase && kVgaMemBase - Address < Length) {
    // A request starting 0x1000 below the VGA range with length 0x3000 is cut to 0x1000, so the
    // part inside is resolved by a separate call.
    Length = kVgaMemBase - Address;
  }
  if (IsLegacyVgaMem(Address, 1)) {
    Length = std::min<uint64_t>(Length, uint64_t{kVgaMemLimit} + 1 - Address);
    const MemoryRun Legacy = ResolveLegacyVgaRun(static_cast<uint32_t>(Address), Length, Access);
    if (Legacy.Type != MemoryRun::Kind::Unclaimed) {
      return Legacy;
    }
    // The legacy answer may cover less than was asked. Carrying its length on keeps the final run
    // within the part known to be unclaimed by the legacy path.
    Length = Legacy.Length;
  }
  return FirstClaimingRun(mSlots, Length, [&](const Slot &S, uint64_t Asked) {
    return S.Fn->ResolveMemoryRun(Address, Asked, Access);
  });
}

MemoryRun PciSegment::ResolveLegacyVgaRun(uint32_t Address, uint64_t Length, MemoryAccess Access) const {
  return FirstClaimingRun(mSlots, Length, [&](const Slot &S, uint64_t Asked) {
    return S.Fn->ResolveLegacyVgaRun(Address, Asked, Access);
  });
}

// Returns the function that supplied Value, which may sit behind a bridge in this table, or null
// if no slot claims the port.
PciFunction *PciSegment::ClaimIoRead(uint16_t Port, unsigned Width, uint32_t &Value) const {
  for (const Slot &S : mSlots) {
    if (PciFunction *Claimer = S.Fn->ClaimIoRead(Port, Width, Value)) {
      return Claimer;
    }
  }
  return nullptr;
}

bool PciSegment::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) const {
  return std::any_of(mSlots.begin(), mSlots.end(), [&](const Slot &S) { return S.Fn->IoWrite(Port, Width, Value); });
}

}  // namespace Emu
