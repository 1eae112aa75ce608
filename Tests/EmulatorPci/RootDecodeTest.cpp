// Root buses that decode only their stack's bus numbers, memory and I/O
// ranges, and the master aborts of what nothing decodes.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "Emulator/PciFabric.h"
#include "PciTestDevices.h"

namespace {

using Emu::PciBarConfig;
using Emu::PciBridge;
using Emu::PciFabric;
using Kind = PciBarConfig::Kind;
using PciTest::BackedFunction;

// Register address in the form the fabric's ConfigRead and ConfigWrite take, so the tests can name
// bus, device, function and offset.
uint32_t Cfg(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint16_t Reg) { return PciFabric::EcamOffset(Bus, Dev, Fn, Reg); }

// Builds a decode with exactly one memory and one I/O range. Limits are inclusive: a stack with
// BusLimit 0x5F still reaches bus 0x5F, and its memory limit is the last address, such as
// 0x8FFFFFFF.
PciFabric::RootDecode Stack(uint8_t BusLimit, uint64_t MemBase, uint64_t MemLimit, uint32_t IoBase, uint32_t IoLimit) {
  PciFabric::RootDecode D;
  D.BusLimit = BusLimit;
  D.Memory = {{MemBase, MemLimit}};
  D.Io = {{IoBase, IoLimit}};
  return D;
}

// Stack 0: buses 0x00-0x1F, memory 0x80000000-0x8FFFFFFF, I/O 0x1000-0x2FFF,
// endpoint R at 00:02.0. Stack 2: buses 0x40-0x5F, memory
// 0xA0000000-0xAFFFFFFF, I/O 0x3000-0xFFFF, bridge A at 40:07.0 and endpoint
// E at device 0 below it.
struct Stacks {
  PciFabric Fabric{0xE0000000};
  PciBridge A{PciBridge::Identity{0x1AB4, 0x0A0A}};
  BackedFunction R{{PciBarConfig{Kind::Memory32, 0x1000}, PciBarConfig{Kind::Io, 0x100}}, /*Vga=*/true};
  BackedFunction E{{PciBarConfig{Kind::Memory32, 0x1000}}};

  Stacks() {
    Fabric.AddRootBus(0x00, Stack(0x1F, 0x80000000, 0x8FFFFFFF, 0x1000, 0x2FFF));
    Fabric.AddRootBus(0x40, Stack(0x5F, 0xA0000000, 0xAFFFFFFF, 0x3000, 0xFFFF));
    // E sits on the bridge's secondary side and has no bus number of its own until NumberBridge
    // programs one.
    A.Attach(0, 0, E);
    Fabric.Attach(0x00, 2, 0, R);
    Fabric.Attach(0x40, 7, 0, A);
  }
  void NumberBridge(uint8_t Secondary, uint8_t Subordinate) {
    // A single dword covers the bus number registers: primary 0x40 in the low byte, secondary in
    // bits 15:8, subordinate in bits 23:16. Secondary and subordinate 0x41 give 0x00414140.
    Fabric.ConfigWrite(Cfg(0x40, 7, 0, 0x18), 4, uint32_t(Subordinate) << 16 | uint32_t(Secondary) << 8 | 0x40);
  }
  // Programs BAR0 and BAR1 first and turns on I/O and memory decode (command bits 0 and 1) last,
  // so R never decodes at a half-programmed address.
  void PlaceR(uint32_t Memory, uint16_t Io) {
    Fabric.ConfigWrite(Cfg(0, 2, 0, 0x10), 4, Memory);
    Fabric.ConfigWrite(Cfg(0, 2, 0, 0x14), 4, Io);
    Fabric.ConfigWrite(Cfg(0, 2, 0, 0x04), 2, 0x0003);
  }
};

TEST(PciRootDecode, BusNumbersBeyondTheStackLimitAreUnreachable) {
  struct Case {
    const char *Name;
    uint8_t Secondary, Subordinate;
    bool Reaches;
  };
  const Case Cases[] = {
      {"inside the stack", 0x41, 0x41, true},
      {"at the stack's limit", 0x5F, 0x5F, true},
      {"one above the limit", 0x60, 0x60, false},
      {"a bus of the other stack", 0x10, 0x10, false},
  };
  for (const Case &C : Cases) {
    Stacks S;
    S.NumberBridge(C.Secondary, C.Subordinate);
    // A copy taken after the bridge was numbered, so the differences below count only the two
    // probing accesses and not the setup.
    const auto Before = S.Fabric.MasterAborts();
    const uint32_t Vendor = S.Fabric.ConfigRead(Cfg(C.Secondary, 0, 0, 0x00), 4);
    S.Fabric.ConfigWrite(Cfg(C.Secondary, 0, 0, 0x3C), 1, 0x5A);
    EXPECT_EQ(Vendor, C.Reaches ? 0x07771AB4u : 0xFFFFFFFFu) << C.Name;
    // Reads E directly, bypassing the fabric, to show whether the routed write really arrived. An
    // unreachable E keeps its initial 0.
    EXPECT_EQ(S.E.ConfigRead(0x3C, 1), C.Reaches ? 0x5Au : 0x00u) << C.Name;
    EXPECT_EQ(S.Fabric.MasterAborts().ConfigReads - Before.ConfigReads, C.Reaches ? 0u : 1u) << C.Name;
    EXPECT_EQ(S.Fabric.MasterAborts().ConfigWrites - Before.ConfigWrites, C.Reaches ? 0u : 1u) << C.Name;
  }
}

TEST(PciRootDecode, BarsOutsideTheStackWindowsAreUnreachable) {
  struct Case {
    const char *Name;
    uint32_t Memory;
    uint16_t Io;
    bool MemoryReaches, IoReaches;
  };
  // Memory and I/O placements vary independently, so a case also proves that losing one window
  // does not affect the other.
  const Case Cases[] = {
      {"both inside stack 0", 0x80001000, 0x1000, true, true},
      {"memory in stack 2's window", 0xA0001000, 0x1000, false, true},
      {"I/O in stack 2's range", 0x80001000, 0x3000, true, false},
      {"memory above every window", 0xF0000000, 0x1000, false, true},
  };
  for (const Case &C : Cases) {
    Stacks S;
    S.PlaceR(C.Memory, C.Io);
    uint32_t Value = 0;
    EXPECT_EQ(S.Fabric.MemWrite(C.Memory, 4, 0x12345678), C.MemoryReaches) << C.Name;
    EXPECT_EQ(S.Fabric.MemRead(C.Memory, 4, Value), C.MemoryReaches) << C.Name;
    // An aborted read still fills Value with ones, limited to the access width: 0xFFFFFFFF for
    // four bytes here and 0xFF for the one-byte I/O read below.
    EXPECT_EQ(Value, C.MemoryReaches ? 0x12345678u : 0xFFFFFFFFu) << C.Name;
    EXPECT_EQ(S.Fabric.BarReachable(S.R, 0), C.MemoryReaches) << C.Name;
    EXPECT_EQ(S.Fabric.MemoryDecoder(C.Memory).has_value(), C.MemoryReaches) << C.Name;
    EXPECT_EQ(S.Fabric.IoWrite(C.Io, 1, 0x5A), C.IoReaches) << C.Name;
    EXPECT_EQ(S.Fabric.IoRead(C.Io, 1, Value), C.IoReaches) << C.Name;
    EXPECT_EQ(Value, C.IoReaches ? 0x5Au : 0xFFu) << C.Name;
    EXPECT_EQ(S.Fabric.RootDecodesIo(0, C.Io), C.IoReaches) << C.Name;

    // Each case builds its own Stacks, so the counters can be checked as absolute values. The
    // exact count of 1 also shows that the query calls above, such as BarReachable and
    // MemoryDecoder, add no aborts.
    const auto &Aborts = S.Fabric.MasterAborts();
    EXPECT_EQ(Aborts.MemoryReads, C.MemoryReaches ? 0u : 1u) << C.Name;
    EXPECT_EQ(Aborts.MemoryWrites, C.MemoryReaches ? 0u : 1u) << C.Name;
    EXPECT_EQ(Aborts.IoReads, C.IoReaches ? 0u : 1u) << C.Name;
    EXPECT_EQ(Aborts.IoWrites, C.IoReaches ? 0u : 1u) << C.Name;
  }
}

// The legacy VGA ranges pass every root; the bridges' VGA Enable and the
// functions' decodes decide below it.
TEST(PciRootDecode, LegacyVgaRangesPassEveryRoot) {
  Stacks S;
  S.PlaceR(0x80001000, 0x1000);
  uint32_t Value = 0;
  // 0xB8000 lies below both stacks' memory windows and port 0x3D4 below both I/O ranges, so only
  // the legacy pass-through can bring these cycles to R, which was built with VGA decoding on.
  EXPECT_TRUE(S.Fabric.MemWrite(0xB8000, 2, 0x0741));
  EXPECT_TRUE(S.Fabric.MemRead(0xB8000, 2, Value));
  EXPECT_EQ(Value, 0x0741u);
  EXPECT_TRUE(S.Fabric.IoWrite(0x3D4, 1, 0x13));
  EXPECT_EQ(S.Fabric.MasterAborts().Total(), 0u);
}

}  // namespace
