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

  // Legacy VGA ranges (memory 0xA0000-0xBFFFF, I/O 0x3B0-0x3BB and 0x3C0-0x3DF)
  // reach a function only through bridges with VGA Enable set.
  virtual bool LegacyVgaMemRead(uint32_t, unsigned, uint32_t &) { return false; }
  virtual bool LegacyVgaMemWrite(uint32_t, unsigned, uint32_t) { return false; }

  // Told by the fabric after every configuration write anywhere in the tree:
  // whether the memory range decoded by a BAR is reachable from the root
  // (every bridge above forwards it and the function's own decode is on).
  virtual void OnMemoryRouteChanged(unsigned /*Bar*/, uint64_t /*Base*/, uint64_t /*Size*/, bool /*Reachable*/) {}
};

struct PciBarConfig {
  enum class Kind : uint8_t { None, Memory32, Memory64, Io };
  Kind Type = Kind::None;
  uint64_t Size = 0;  // power of two
  bool Prefetchable = false;
};

// Standard type-0 header: ids, revision, command, header type, BARs with
// sizing (all-ones write reads back the size mask), subsystem ids.
class PciType0Function : public PciFunction {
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

  uint32_t ConfigRead(uint16_t Offset, unsigned Width) override;
  void ConfigWrite(uint16_t Offset, unsigned Width, uint32_t Value) override;
  bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) override;
  bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;

  uint16_t Command() const;
  bool MemoryDecode() const { return (Command() & 0x2) != 0; }
  bool IoDecode() const { return (Command() & 0x1) != 0; }
  // Address a BAR decodes (64-bit BARs combine both registers); 0 if unassigned.
  uint64_t BarBase(unsigned Bar) const;
  const PciBarConfig &BarConfig(unsigned Bar) const { return mBars[Bar]; }

protected:
  // A cycle that hit BAR Bar at Offset from its base, decode enabled.
  virtual bool BarRead(unsigned /*Bar*/, uint64_t /*Offset*/, unsigned /*Width*/, uint32_t & /*Value*/) { return false; }
  virtual bool BarWrite(unsigned /*Bar*/, uint64_t /*Offset*/, unsigned /*Width*/, uint32_t /*Value*/) { return false; }

  std::array<uint8_t, 4096> mConfig{};

private:
  std::array<PciBarConfig, 6> mBars;
  bool HitBar(uint64_t Address, bool Io, unsigned &Bar, uint64_t &Offset) const;
};

}  // namespace Emu
