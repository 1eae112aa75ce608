// PCI functions of the emulated fabric. The fabric routes configuration cycles
// by bus numbers (type-1 routing through bridges) and forwards memory, I/O and
// legacy VGA cycles down the tree where bridge windows, decodes and VGA Enable
// let them through. Devices implement PciFunction; PciType0Function gives a
// device the standard header with sizable BARs.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "Emulator/Bus.h"

namespace Emu {

class PciFunction {
public:
  virtual ~PciFunction() = default;

  // Configuration space, 4 KiB. Offsets are byte offsets; Width 1, 2 or 4.
  virtual uint32_t ConfigRead(uint16_t Offset, unsigned Width) = 0;
  virtual void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) = 0;

  // Cycles that reached this function's bus segment. A function claims what
  // it decodes (its BARs with the decode bits of its command register).
  virtual bool MemRead(uint64_t, unsigned, uint32_t &) { return false; }
  virtual bool MemWrite(uint64_t, unsigned, uint32_t) { return false; }
  virtual bool IoRead(uint16_t, unsigned, uint32_t &) { return false; }
  virtual bool IoWrite(uint16_t, unsigned, uint32_t) { return false; }
  // IoRead that also tells which function claimed the read: this one, or
  // one on a segment below it (a bridge). Null when nothing claimed it.
  virtual PciFunction *ClaimIoRead(uint16_t Port, unsigned Width, uint32_t &Value) {
    return IoRead(Port, Width, Value) ? this : nullptr;
  }

  // Legacy VGA ranges (memory 0xA0000-0xBFFFF, I/O 0x3B0-0x3BB and 0x3C0-0x3DF)
  // reach a function only through bridges with VGA Enable set.
  virtual bool LegacyVgaMemRead(uint32_t, unsigned, uint32_t &) { return false; }
  virtual bool LegacyVgaMemWrite(uint32_t, unsigned, uint32_t) { return false; }

  // Routes of byte cycles for bulk copies and fills (see MemoryRun): how the
  // function would serve MemRead/MemWrite, and LegacyVgaMemRead/Write, from
  // Address on. A function that overrides a cycle handler answers for it
  // here as well, or leaves the default: carry the cycles.
  virtual MemoryRun ResolveMemoryRun(uint64_t, uint64_t Length, MemoryAccess) {
    return {MemoryRun::Kind::Cycles, Length};
  }
  virtual MemoryRun ResolveLegacyVgaRun(uint32_t, uint64_t Length, MemoryAccess) {
    return {MemoryRun::Kind::Cycles, Length};
  }

  // Told by the fabric after every configuration write anywhere in the tree:
  // whether the memory range decoded by a BAR is reachable from the root
  // (every bridge above forwards it and the function's own decode is on).
  virtual void OnMemoryRouteChanged(unsigned /*Bar*/, uint64_t /*Base*/, uint64_t /*Size*/, bool /*Reachable*/) {}
};

// Which function claims a cycle changes only with the events that advance
// this count: a change of any function's configuration registers, a write
// the fabric carries, a change of the tree, or a device's own decode state
// (a VGA enable) changing. A function that does not claim a cycle is left
// as it was, and no read changes what anything decodes. Route caches keep
// the count they were filled at. The buses serve one processor at a time,
// so the count is a plain one (a 64-bit atomic would go through the x87
// registers on this 32-bit host, and they overlay MM7).
class PciDecodeGeneration {
public:
  static uint64_t Current() { return mCount; }
  static void Advance() { ++mCount; }

private:
  static inline constinit uint64_t mCount = 0;
};

// Legacy VGA decode ranges.
constexpr uint32_t kVgaMemBase = 0xA0000;
constexpr uint32_t kVgaMemLimit = 0xBFFFF;
constexpr bool IsLegacyVgaMem(uint64_t Address, unsigned Width) {
  return Address >= kVgaMemBase && Address + Width - 1 <= kVgaMemLimit;
}
constexpr bool IsLegacyVgaPort(uint32_t Port) {
  return (Port >= 0x3B0 && Port <= 0x3BB) || (Port >= 0x3C0 && Port <= 0x3DF);
}

// Configuration space kept as a register file: the bytes plus, per byte, the
// bits software may change. A configuration write changes only writable bits,
// so read-only fields, hard-wired BAR type bits and BAR size masks all follow
// from the masks. Board data (ids, capability bytes, vendor-defined bytes such
// as a direct-attach indicator) is placed with SetConfigByte and friends.
class PciConfigFunction : public PciFunction {
public:
  static constexpr uint16_t kConfigSize = 4096;

  uint32_t ConfigRead(uint16_t Offset, unsigned Width) override;
  void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) override;

  // Board-side access: sets the stored value whatever the write mask says.
  void SetConfigByte(uint16_t Offset, uint8_t Value);
  void SetConfigWord(uint16_t Offset, uint16_t Value);
  void SetConfigDword(uint16_t Offset, uint32_t Value);
  // Bits of the byte at Offset that configuration writes may change.
  void SetConfigWritable(uint16_t Offset, uint8_t Mask);

  uint8_t ConfigByte(uint16_t Offset) const { return Offset < kConfigSize ? mConfig[Offset] : 0xFF; }
  uint16_t ConfigWord(uint16_t Offset) const;
  uint32_t ConfigDword(uint16_t Offset) const;

  uint16_t VendorId() const { return ConfigWord(0x00); }
  uint16_t DeviceId() const { return ConfigWord(0x02); }
  uint16_t Command() const { return ConfigWord(0x04); }
  uint8_t HeaderType() const { return ConfigByte(0x0E); }

protected:
  // Called once after each configuration write, with the range written.
  virtual void OnConfigWritten(uint16_t /*Offset*/, unsigned /*Width*/) {}

  std::array<uint8_t, kConfigSize> mConfig{};
  std::array<uint8_t, kConfigSize> mWritable{};
};

// "VendorId", "PrimaryBus", "Bar0+2": the standard register at a
// configuration offset, type-1 names for a bridge; "" past the standard header. A null function is an
// access nothing answered.
std::string PciRegisterName(bool Bridge, uint16_t Register);
std::string PciRegisterName(const PciFunction *Function, uint16_t Register);

struct PciBarConfig {
  enum class Kind : uint8_t { None, Memory32, Memory64, Io };
  Kind Type = Kind::None;
  uint64_t Size = 0;  // power of two
  bool Prefetchable = false;
  // I/O BARs only: bits 31:16 are hard-wired to zero, so sizing reads back
  // e.g. 0x0000FF01 instead of 0xFFFFFF01, as some devices do.
  bool IoUpper16Zero = false;
};

// Standard type-0 header: ids, revision, command, header type, BARs with
// sizing (all-ones write reads back the size mask), subsystem ids.
// A 64-bit BAR takes two registers; the slot after it must be Kind::None.
class PciType0Function : public PciConfigFunction {
public:
  struct Identity {
    uint16_t VendorId = 0xFFFF;
    uint16_t DeviceId = 0xFFFF;
    uint8_t RevisionId = 0;
    uint32_t ClassCode = 0;  // 24 bits
    uint8_t HeaderType = 0x00;
    uint16_t SubsystemVendorId = 0;
    uint16_t SubsystemId = 0;
  };

  PciType0Function(const Identity &Id, const std::array<PciBarConfig, 6> &Bars);

  bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) override;
  bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  // BAR hits go to ResolveBarRun. A type-0 function decodes no legacy VGA
  // memory; a device that does (it overrides LegacyVgaMemRead/Write)
  // overrides ResolveLegacyVgaRun too.
  MemoryRun ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) override;
  MemoryRun ResolveLegacyVgaRun(uint32_t, uint64_t Length, MemoryAccess) override {
    return {MemoryRun::Kind::Unclaimed, Length};
  }

  bool MemoryDecode() const { return (Command() & 0x2) != 0; }
  bool IoDecode() const { return (Command() & 0x1) != 0; }
  // Address a BAR decodes (64-bit BARs combine both registers); 0 if unassigned.
  uint64_t BarBase(unsigned Bar) const;
  const PciBarConfig &BarConfig(unsigned Bar) const { return mBars[Bar]; }
  // True if the BAR is a memory BAR (32 or 64 bit).
  bool IsMemoryBar(unsigned Bar) const;
  // Whether a memory cycle at Address would be claimed through a BAR now.
  bool DecodesMemory(uint64_t Address) const;

protected:
  // A cycle that hit BAR Bar at Offset from its base, decode enabled.
  virtual bool BarRead(unsigned /*Bar*/, uint64_t /*Offset*/, unsigned /*Width*/, uint32_t & /*Value*/) { return false; }
  virtual bool BarWrite(unsigned /*Bar*/, uint64_t /*Offset*/, unsigned /*Width*/, uint32_t /*Value*/) { return false; }
  // The route of byte cycles from Offset in memory BAR Bar (Length bytes at
  // most, all inside the BAR), as BarRead/BarWrite serve them.
  virtual MemoryRun ResolveBarRun(unsigned /*Bar*/, uint64_t /*Offset*/, uint64_t Length, MemoryAccess /*Access*/) {
    return {MemoryRun::Kind::Cycles, Length};
  }

private:
  std::array<PciBarConfig, 6> mBars;
  bool HitBar(uint64_t Address, bool Io, unsigned &Bar, uint64_t &Offset) const;
};

}  // namespace Emu
