// PCI-to-PCI bridge: type-1 header and the secondary bus segment below it.
//
// Registers: ids, command (I/O and memory enable), primary/secondary/
// subordinate bus numbers, I/O base/limit (16-bit decode by default, or 32-bit
// with the upper 16 bits at 0x30/0x32), memory base/limit (1 MiB granules),
// prefetchable base/limit (64-bit capable by default, upper halves at
// 0x28/0x2C) and bridge control (ISA Enable, VGA Enable). The bridge's own
// BARs and expansion ROM are not implemented and read 0.
//
// Forwarding downstream: memory when Memory Enable is on and the address lies
// in the memory or prefetchable window; I/O when I/O Enable is on and the
// port lies in the I/O window (minus the ISA alias ranges with ISA Enable);
// legacy VGA memory and ports additionally when VGA Enable is on, with the
// matching enable bit. A window whose base is above its limit is closed.
#pragma once

#include <cstdint>
#include <string>

#include "Emulator/Pci.h"
#include "Emulator/PciSegment.h"

namespace Emu {

class PciBridge : public PciConfigFunction {
public:
  struct Identity {
    uint16_t VendorId = 0xFFFF;
    uint16_t DeviceId = 0xFFFF;
    uint8_t RevisionId = 0;
    uint32_t ClassCode = 0x060400;  // PCI-to-PCI bridge
    uint8_t HeaderType = 0x01;      // 0x81: multi-function device
    bool Io32 = false;              // I/O window with upper 16 bits
    bool Prefetchable64 = true;     // prefetchable window with upper 32 bits
  };

  struct Window {
    uint64_t Base = 0;
    uint64_t Limit = 0;
    bool Open() const { return Base <= Limit; }
    bool Contains(uint64_t Address, uint64_t Size = 1) const {
      return Open() && Size != 0 && Address >= Base && Address <= Limit && Size - 1 <= Limit - Address;
    }
  };

  // Bridge control bits.
  static constexpr uint16_t kIsaEnable = 0x0004;
  static constexpr uint16_t kVgaEnable = 0x0008;

  explicit PciBridge(const Identity &Id);

  // Attaches a function on the secondary segment (non-owning).
  void Attach(uint8_t Device, uint8_t Function, PciFunction &Fn) { mSecondary.Attach(Device, Function, Fn); }
  PciSegment &Secondary() { return mSecondary; }
  const PciSegment &Secondary() const { return mSecondary; }

  uint8_t PrimaryBus() const { return ConfigByte(0x18); }
  uint8_t SecondaryBus() const { return ConfigByte(0x19); }
  uint8_t SubordinateBus() const { return ConfigByte(0x1A); }
  // Whether type-1 cycles for Bus go through this bridge.
  bool RoutesBus(uint8_t Bus) const {
    return SecondaryBus() != 0 && SecondaryBus() <= Bus && Bus <= SubordinateBus();
  }

  bool IoEnable() const { return (Command() & 0x1) != 0; }
  bool MemoryEnable() const { return (Command() & 0x2) != 0; }
  uint16_t BridgeControl() const { return ConfigWord(0x3E); }
  bool VgaEnable() const { return (BridgeControl() & kVgaEnable) != 0; }
  bool IsaEnable() const { return (BridgeControl() & kIsaEnable) != 0; }

  // Decoded windows, whatever the enable bits say.
  Window IoWindow() const;
  Window MemoryWindow() const;
  Window PrefetchableWindow() const;

  // Whether a cycle is forwarded to the secondary segment now (enable bits
  // included). A memory range is forwarded only if one window holds all of it.
  bool ForwardsMemory(uint64_t Address, uint64_t Size = 1) const;
  bool ForwardsIo(uint32_t Port) const;
  bool ForwardsLegacyVgaMemory() const { return MemoryEnable() && VgaEnable(); }
  bool ForwardsLegacyVgaIo() const { return IoEnable() && VgaEnable(); }

  // "bus 00->01..02 io [closed] mem 0x80000000-0x80FFFFFF pref [closed] ..."
  std::string Describe() const;

  bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) override;
  bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) override;
  PciFunction *ClaimIoRead(uint16_t Port, unsigned Width, uint32_t &Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  bool LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) override;
  bool LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) override;
  MemoryRun ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) override;
  MemoryRun ResolveLegacyVgaRun(uint32_t Address, uint64_t Length, MemoryAccess Access) override;

private:
  bool mIo32;
  bool mPrefetchable64;
  PciSegment mSecondary;
};

}  // namespace Emu
