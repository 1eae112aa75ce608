// Small devices used by the fabric tests: BAR space and legacy VGA ranges are
// backed by byte arrays so forwarded cycles can be seen end to end, and route
// notifications are kept in order.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <vector>

#include "Emulator/Pci.h"

namespace PciTest {

// One recorded call of OnMemoryRouteChanged. The defaulted equality lets a test compare a whole
// vector of expected events in one assertion, so a new field takes part in that comparison
// automatically.
struct RouteEvent {
  unsigned Bar;
  uint64_t Base;
  uint64_t Size;
  bool Reachable;
  bool operator==(const RouteEvent &) const = default;
  friend void PrintTo(const RouteEvent &E, std::ostream *Os) {
    *Os << "{bar " << E.Bar << " 0x" << std::hex << E.Base << "+0x" << E.Size << (E.Reachable ? " up}" : " down}")
        << std::dec;
  }
};

// Legacy cycles and BAR cycles end in the same Load and Store pair over one sparse byte map. The
// legacy overrides must check the VGA flag and the matching decode bit themselves, because those
// ranges belong to no BAR.
class BackedFunction : public Emu::PciType0Function {
public:
  // Decodes the legacy VGA ranges when its memory / I/O decode is on.
  BackedFunction(const std::array<Emu::PciBarConfig, 6> &Bars, bool Vga = false)
      : PciType0Function(Identity{0x1AB4, 0x0777, 1, Vga ? 0x030000u : 0x058000u}, Bars), mVga(Vga) {}

  std::map<uint64_t, uint8_t> Bytes;  // (Bar << 56 | offset) or legacy address / port
  std::vector<RouteEvent> Routes;

  bool LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) override {
    // Short-circuiting matters: with VGA off or memory decode off the result is false and Value is
    // left untouched, so the cycle counts as not claimed.
    return mVga && MemoryDecode() && Load(kLegacyMem | Address, Width, Value);
  }
  bool LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) override {
    return mVga && MemoryDecode() && Store(kLegacyMem | Address, Width, Value);
  }
  bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) override {
    if (mVga && IoDecode() && Emu::IsLegacyVgaPort(Port)) {
      return Load(kLegacyIo | Port, Width, Value);
    }
    // Ports outside the legacy ranges, and legacy ports while I/O decode is off, still get the
    // ordinary BAR lookup.
    return PciType0Function::IoRead(Port, Width, Value);
  }
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override {
    if (mVga && IoDecode() && Emu::IsLegacyVgaPort(Port)) {
      return Store(kLegacyIo | Port, Width, Value);
    }
    return PciType0Function::IoWrite(Port, Width, Value);
  }
  void OnMemoryRouteChanged(unsigned Bar, uint64_t Base, uint64_t Size, bool Reachable) override {
    Routes.push_back({Bar, Base, Size, Reachable});
  }

protected:
  bool BarRead(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t &Value) override {
    return Load((uint64_t{Bar} << 56) | Offset, Width, Value);
  }
  bool BarWrite(unsigned Bar, uint64_t Offset, unsigned Width, uint32_t Value) override {
    return Store((uint64_t{Bar} << 56) | Offset, Width, Value);
  }

private:
  // The top byte of a key selects the space. BARs use 0 to 5, so 0x10 and 0x11 cannot collide with
  // them; legacy address 0xB8000 becomes key 0x10000000000B8000.
  static constexpr uint64_t kLegacyMem = uint64_t{0x10} << 56;
  static constexpr uint64_t kLegacyIo = uint64_t{0x11} << 56;

  // Assembles the value little-endian from single bytes. A byte never stored reads as 0, and find
  // is used so that a read does not add entries to Bytes.
  bool Load(uint64_t Key, unsigned Width, uint32_t &Value) {
    Value = 0;
    for (unsigned I = 0; I < Width; ++I) {
      auto It = Bytes.find(Key + I);
      Value |= uint32_t{It == Bytes.end() ? uint8_t{0} : It->second} << (8 * I);
    }
    return true;
  }
  bool Store(uint64_t Key, unsigned Width, uint32_t Value) {
    for (unsigned I = 0; I < Width; ++I) {
      Bytes[Key + I] = static_cast<uint8_t>(Value >> (8 * I));
    }
    return true;
  }

  bool mVga;
};

}  // namespace PciTest
