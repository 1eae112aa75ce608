// Standard type-0 configuration header with sizable BARs.
#include <bit>
#include <stdexcept>

#include "Emulator/Pci.h"

namespace Emu {

namespace {

// Builds the configuration header of a PCI function and decodes memory and I/O accesses against
// the BARs that software has programmed. The constructor checks the BAR table and turns each entry
// into fixed type bits plus a write mask. From then on a BAR's address exists only in
// configuration space, and BarBase reads it afresh for each decode. HitBar turns an address into a
// BAR index and offset, which the access methods hand to BarRead, BarWrite or ResolveBarRun once
// the matching decode enable is on.
constexpr uint16_t kBar0 = 0x10;
// The low two bits of an I/O BAR and the low four of a memory BAR are not address bits, so a BAR
// can be no finer than 4 or 16 bytes.
constexpr uint64_t kMinIoBarSize = 4;
constexpr uint64_t kMinMemBarSize = 16;

uint16_t BarOffset(unsigned Bar) { return static_cast<uint16_t>(kBar0 + 4 * Bar); }

}  // namespace

PciType0Function::PciType0Function(const Identity &Id, const std::array<PciBarConfig, 6> &Bars) : mBars(Bars) {
  SetConfigWord(0x00, Id.VendorId);
  SetConfigWord(0x02, Id.DeviceId);
  SetConfigByte(0x08, Id.RevisionId);
  // The class code is three bytes starting at an odd offset, so it is split: 0x020001 puts 0x01 at
  // 0x09 and 0x0200 at 0x0A.
  SetConfigByte(0x09, static_cast<uint8_t>(Id.ClassCode));
  SetConfigWord(0x0A, static_cast<uint16_t>(Id.ClassCode >> 8));
  SetConfigByte(0x0E, Id.HeaderType);
  SetConfigWord(0x2C, Id.SubsystemVendorId);
  SetConfigWord(0x2E, Id.SubsystemId);

  // Command: I/O, memory, bus master, parity error response; SERR, INTx disable.
  SetConfigWritable(0x04, 0x47);
  SetConfigWritable(0x05, 0x05);
  SetConfigWritable(0x0C, 0xFF);  // cache line size
  SetConfigWritable(0x0D, 0xFF);  // latency timer
  SetConfigWritable(0x3C, 0xFF);  // interrupt line

  // Each BAR: hard-wired type bits in the value, the address bits above the
  // size in the write mask. All-ones then reads back mask | type bits.
  auto SetBarRegister = [this](unsigned Bar, uint32_t TypeBits, uint32_t Mask) {
    const uint16_t Offset = BarOffset(Bar);
    SetConfigDword(Offset, TypeBits);
    for (unsigned Byte = 0; Byte < 4; ++Byte) {
      SetConfigWritable(static_cast<uint16_t>(Offset + Byte), static_cast<uint8_t>(Mask >> (8 * Byte)));
    }
  };

  for (unsigned Bar = 0; Bar < mBars.size(); ++Bar) {
    const PciBarConfig &Cfg = mBars[Bar];
    if (Cfg.Type == PciBarConfig::Kind::None) {
      continue;
    }
    // This also rejects a size of zero, so Size - 1 cannot wrap below. The masks rely on a power
    // of two, for which ~(Size - 1) is one unbroken run of high bits.
    if (!std::has_single_bit(Cfg.Size)) {
      throw std::invalid_argument("PCI BAR size must be a power of two");
    }
    switch (Cfg.Type) {
    case PciBarConfig::Kind::Io: {
      if (Cfg.Size < kMinIoBarSize || Cfg.Size > 0x10000) {
        throw std::invalid_argument("PCI I/O BAR size out of range");
      }
      // For 0x20 ports the mask is 0xFFFFFFE0, or 0x0000FFE0 with IoUpper16Zero; after a write of
      // all ones the latter reads back as 0xFFE1.
      uint32_t Mask = ~static_cast<uint32_t>(Cfg.Size - 1) & ~0x3u;
      if (Cfg.IoUpper16Zero) {
        Mask &= 0x0000FFFFu;
      }
      SetBarRegister(Bar, 0x1, Mask);
      break;
    }
    case PciBarConfig::Kind::Memory32:
      // At 2 GiB one writable address bit is left, bit 31. At 4 GiB the mask would be zero and the
      // BAR could not be placed.
      if (Cfg.Size < kMinMemBarSize || Cfg.Size > (uint64_t{1} << 31)) {
        throw std::invalid_argument("PCI 32-bit memory BAR size out of range");
      }
      SetBarRegister(Bar, Cfg.Prefetchable ? 0x8u : 0x0u, ~static_cast<uint32_t>(Cfg.Size - 1) & ~0xFu);
      break;
    case PciBarConfig::Kind::Memory64: {
      // The upper address half occupies the next register, so the last slot cannot hold a 64-bit
      // BAR.
      if (Bar + 1 >= mBars.size() || mBars[Bar + 1].Type != PciBarConfig::Kind::None) {
        throw std::invalid_argument("PCI 64-bit BAR needs the next BAR slot free");
      }
      if (Cfg.Size < kMinMemBarSize || Cfg.Size > (uint64_t{1} << 63)) {
        throw std::invalid_argument("PCI 64-bit memory BAR size out of range");
      }
      // For 8 GiB the mask is 0xFFFFFFFE00000000: the low register has no writable bits and the
      // high one takes 0xFFFFFFFE.
      const uint64_t Mask = ~(Cfg.Size - 1);
      SetBarRegister(Bar, 0x4u | (Cfg.Prefetchable ? 0x8u : 0x0u), static_cast<uint32_t>(Mask) & ~0xFu);
      SetBarRegister(Bar + 1, 0, static_cast<uint32_t>(Mask >> 32));
      ++Bar;
      break;
    }
    case PciBarConfig::Kind::None:
      break;
    }
  }
}

bool PciType0Function::IsMemoryBar(unsigned Bar) const {
  return Bar < mBars.size() &&
         (mBars[Bar].Type == PciBarConfig::Kind::Memory32 || mBars[Bar].Type == PciBarConfig::Kind::Memory64);
}

uint64_t PciType0Function::BarBase(unsigned Bar) const {
  if (Bar >= mBars.size()) {
    return 0;
  }
  const uint32_t Low = ConfigDword(BarOffset(Bar));
  switch (mBars[Bar].Type) {
  case PciBarConfig::Kind::Io:
    return Low & ~0x3u;
  case PciBarConfig::Kind::Memory32:
    return Low & ~0xFu;
  case PciBarConfig::Kind::Memory64:
    // Bar + 1 is a valid slot here because the constructor refuses a 64-bit BAR in the last one.
    return (uint64_t{ConfigDword(BarOffset(Bar + 1))} << 32) | (Low & ~0xFu);
  case PciBarConfig::Kind::None:
    break;
  }
  return 0;
}

// Bar and Offset are written only on a hit. Where BARs overlap, the lowest index wins.
bool PciType0Function::HitBar(uint64_t Address, bool Io, unsigned &Bar, uint64_t &Offset) const {
  for (unsigned Index = 0; Index < mBars.size(); ++Index) {
    const PciBarConfig &Cfg = mBars[Index];
    if (Cfg.Type == PciBarConfig::Kind::None || (Cfg.Type == PciBarConfig::Kind::Io) != Io) {
      continue;
    }
    const uint64_t Base = BarBase(Index);
    // A base of zero counts as not programmed. Subtracting after the lower-bound test avoids
    // forming Base + Size, which could wrap for a BAR at the top of the address space.
    if (Base != 0 && Address >= Base && Address - Base < Cfg.Size) {
      Bar = Index;
      Offset = Address - Base;
      return true;
    }
  }
  return false;
}

bool PciType0Function::DecodesMemory(uint64_t Address) const {
  unsigned Bar = 0;
  uint64_t Offset = 0;
  return MemoryDecode() && HitBar(Address, false, Bar, Offset);
}

bool PciType0Function::MemRead(uint64_t Address, unsigned Width, uint32_t &Value) {
  unsigned Bar = 0;
  uint64_t Offset = 0;
  return MemoryDecode() && HitBar(Address, false, Bar, Offset) && BarRead(Bar, Offset, Width, Value);
}

bool PciType0Function::MemWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  unsigned Bar = 0;
  uint64_t Offset = 0;
  return MemoryDecode() && HitBar(Address, false, Bar, Offset) && BarWrite(Bar, Offset, Width, Value);
}

// With a BAR of 0x100 bytes at 0x1000, a run of 0x200 from 0xF80 is cut to 0x80 and is unclaimed;
// one from 0x1080 is cut to 0x80 and goes to ResolveBarRun with offset 0x80.
MemoryRun PciType0Function::ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) {
  if (!MemoryDecode()) {
    return {MemoryRun::Kind::Unclaimed, Length};
  }
  // The run stops at every BAR edge inside it, so that one BAR (the first in
  // index order, as HitBar finds it) decodes all of it, or none does.
  for (unsigned Index = 0; Index < mBars.size(); ++Index) {
    const uint64_t Base = BarBase(Index);
    if (!IsMemoryBar(Index) || Base == 0) {
      continue;
    }
    const uint64_t End = Base + mBars[Index].Size;
    if (Base > Address && Base - Address < Length) {
      Length = Base - Address;
    }
    if (End > Address && End - Address < Length) {
      Length = End - Address;
    }
  }
  unsigned Bar = 0;
  uint64_t Offset = 0;
  if (!HitBar(Address, false, Bar, Offset)) {
    return {MemoryRun::Kind::Unclaimed, Length};
  }
  return ResolveBarRun(Bar, Offset, Length, Access);
}

bool PciType0Function::IoRead(uint16_t Port, unsigned Width, uint32_t &Value) {
  unsigned Bar = 0;
  uint64_t Offset = 0;
  return IoDecode() && HitBar(Port, true, Bar, Offset) && BarRead(Bar, Offset, Width, Value);
}

bool PciType0Function::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  unsigned Bar = 0;
  uint64_t Offset = 0;
  return IoDecode() && HitBar(Port, true, Bar, Offset) && BarWrite(Bar, Offset, Width, Value);
}

}  // namespace Emu
