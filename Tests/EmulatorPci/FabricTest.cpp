// Fabric: type-1 configuration routing, configuration window, cycle
// forwarding through bridges, legacy VGA forwarding, BAR route notifications
// and the reporting helpers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "Emulator/PciFabric.h"
#include "PciTestDevices.h"

namespace {

using Emu::PciBarConfig;
using Emu::PciBridge;
using Emu::PciFabric;
using Emu::PciPath;
using Kind = PciBarConfig::Kind;
using PciTest::BackedFunction;
using PciTest::RouteEvent;

// Builds a small PCI tree and drives it through the fabric with configuration, memory and I/O
// cycles, then checks which function each cycle reached. Bridges are set up by configuration
// writes that travel through the tree themselves, so the upper bridge needs its bus numbers before
// the lower one can be addressed, and both need them before the endpoint below can. The endpoints
// record the bytes they receive and the route notifications for their BARs, which lets a test
// compare the fabric's answer with what really arrived. Cycles that nobody claims return false and
// read as all ones.
constexpr uint64_t kEcam = 0xE0000000;

// Gives an offset into the configuration window, not an address: ConfigRead and ConfigWrite take
// it as it is, while MemRead and MemWrite need the window base added. Bus, device and function
// start at bits 20, 15 and 12, so device 2 on bus 0 is at 0x10000.
uint32_t Cfg(uint8_t Bus, uint8_t Dev, uint8_t Fn, uint16_t Reg) { return PciFabric::EcamOffset(Bus, Dev, Fn, Reg); }

// The bridges differ only in device ID, so a vendor read tells which of them answered.
PciBridge::Identity BridgeId(uint16_t DeviceId) {
  PciBridge::Identity Id;
  Id.VendorId = 0x1AB4;
  Id.DeviceId = DeviceId;
  return Id;
}

// Root bus 0: 00:01.0 bridge A -> A's segment: 00.0 bridge B -> B's segment:
// 00.0 endpoint E. 00:02.0 endpoint R on the root. Root bus 0x80: 00.0 endpoint S.
struct Tree {
  // Find and Route return the addresses of the members attached below, so a Tree must stay where
  // it was built while it is in use.
  PciFabric Fabric{kEcam};
  PciBridge A{BridgeId(0x0A0A)};
  PciBridge B{BridgeId(0x0B0B)};
  // The 64-bit BAR takes slots 0 and 1, hence the empty second entry; the I/O BAR is therefore BAR
  // 2, at offset 0x18.
  BackedFunction E{{PciBarConfig{Kind::Memory64, 0x100000, true}, {}, {Kind::Io, 0x100}}, /*Vga=*/true};
  BackedFunction R{{PciBarConfig{Kind::Memory32, 0x1000}}, /*Vga=*/true};
  BackedFunction S{{PciBarConfig{Kind::Memory32, 0x1000}}};

  // Builds the deep branch from the bottom up, so A already carries B and E when it joins the
  // root. Attaching gives out no bus numbers: buses 1 and 2 stay unreachable until the registers
  // at 0x18 are written.
  Tree() {
    Fabric.AddRootBus(0);
    Fabric.AddRootBus(0x80);
    B.Attach(0, 0, E);
    A.Attach(0, 0, B);
    Fabric.Attach(0, 1, 0, A);
    Fabric.Attach(0, 2, 0, R);
    Fabric.Attach(0x80, 0, 0, S);
  }
  // The order matters. A gets secondary 1 and subordinate 2 first, because the write to B is
  // addressed to bus 1 and reaches it only through A. B then gets primary 1, secondary 2 and
  // subordinate 2.
  void NumberBridges() {
    Fabric.ConfigWrite(Cfg(0, 1, 0, 0x18), 4, 0x00020100);
    Fabric.ConfigWrite(Cfg(1, 0, 0, 0x18), 4, 0x00020201);
  }
  // Bridge window registers as raw dwords (0x1C I/O, 0x20 memory, 0x24 prefetchable).
  void Program(uint8_t Bus, uint8_t Dev, uint16_t Command, uint16_t Io, uint32_t Mem, uint32_t Pref,
               uint16_t Control = 0) {
    // The upper halves at 0x28 and 0x2C are left alone, so a prefetchable window set here lies
    // below 4 GiB unless they are written separately.
    Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x1C), 2, Io);
    Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x20), 4, Mem);
    Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x24), 4, Pref);
    Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x3E), 2, Control);
    // The command register comes last, so the windows already hold their new values when
    // forwarding is turned on.
    Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x04), 2, Command);
  }
  // Addresses E as bus 2, so NumberBridges must have run or these writes are dropped. The base is
  // split over BARs 0 and 1: 0x480100000 becomes 0x80100000 and 0x4. Decoding is enabled only once
  // all BARs are set.
  void AssignE(uint64_t MemBase, uint16_t IoBase, uint16_t Command) {
    Fabric.ConfigWrite(Cfg(2, 0, 0, 0x10), 4, static_cast<uint32_t>(MemBase));
    Fabric.ConfigWrite(Cfg(2, 0, 0, 0x14), 4, static_cast<uint32_t>(MemBase >> 32));
    Fabric.ConfigWrite(Cfg(2, 0, 0, 0x18), 4, IoBase);
    Fabric.ConfigWrite(Cfg(2, 0, 0, 0x04), 2, Command);
  }
};

// Decodes to base 0xFFF00000 above limit 0x000FFFFF, which closes the window. Zero would not do:
// it leaves the first granule open.
constexpr uint32_t kClosedMem = 0x0000FFF0;
// The I/O counterpart: base 0xF000 above limit 0x0FFF.
constexpr uint16_t kClosedIo = 0x00F0;

// Opens the path to E one register at a time and checks after each step which buses answer. A
// bridge passes on a configuration cycle when the bus lies between its secondary and subordinate
// numbers, and every bridge on the way has to agree.
TEST(PciFabricConfig, TypeOneRoutingFollowsBusNumbersStepByStep) {
  Tree T;
  auto Vendor = [&](uint8_t Bus, uint8_t Dev) { return T.Fabric.ConfigRead(Cfg(Bus, Dev, 0, 0x00), 4); };
  // Interrupt line of E, written while unreachable: must be dropped.
  T.Fabric.ConfigWrite(Cfg(2, 0, 0, 0x3C), 1, 0x5A);
  // The same for B. Both interrupt lines are read as 0 further down, once their buses are
  // reachable, which proves that the writes were dropped rather than delivered or kept.
  T.Fabric.ConfigWrite(Cfg(1, 0, 0, 0x3C), 1, 0x5A);

  EXPECT_EQ(Vendor(0, 1), 0x0A0A1AB4u);
  EXPECT_EQ(Vendor(0, 2), 0x07771AB4u);
  // An empty slot reads as all ones.
  EXPECT_EQ(Vendor(0, 3), 0xFFFFFFFFu);
  EXPECT_EQ(Vendor(1, 0), 0xFFFFFFFFu);  // behind an unnumbered bridge
  EXPECT_EQ(Vendor(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Vendor(0x80, 0), 0x07771AB4u);

  // A: secondary 1, subordinate 1. B answers on bus 1; bus 2 not yet.
  T.Fabric.ConfigWrite(Cfg(0, 1, 0, 0x18), 4, 0x00010100);
  EXPECT_EQ(Vendor(1, 0), 0x0B0B1AB4u);
  EXPECT_EQ(T.Fabric.ConfigRead(Cfg(1, 0, 0, 0x3C), 1), 0u);
  EXPECT_EQ(Vendor(1, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Vendor(2, 0), 0xFFFFFFFFu);

  // B: secondary 2, subordinate 2. Still hidden: A's subordinate stops at 1.
  T.Fabric.ConfigWrite(Cfg(1, 0, 0, 0x18), 4, 0x00020201);
  EXPECT_EQ(Vendor(2, 0), 0xFFFFFFFFu);

  // A's subordinate to 2: the cycle goes type-1 through A, type-0 below B.
  T.Fabric.ConfigWrite(Cfg(0, 1, 0, 0x1A), 1, 0x02);
  EXPECT_EQ(Vendor(2, 0), 0x07771AB4u);
  EXPECT_EQ(T.Fabric.ConfigRead(Cfg(2, 0, 0, 0x3C), 1), 0u);
  T.Fabric.ConfigWrite(Cfg(2, 0, 0, 0x3C), 1, 0x0B);
  // Reads E directly, without the fabric, so the value can only have come from the write above.
  EXPECT_EQ(T.E.ConfigRead(0x3C, 1), 0x0Bu) << "write through two bridges";
  EXPECT_EQ(Vendor(2, 1), 0xFFFFFFFFu);
  EXPECT_EQ(Vendor(3, 0), 0xFFFFFFFFu);
  EXPECT_EQ(T.Fabric.Route(2, 0, 0), &T.E);

  // A subordinate range covering another root's bus does not take its cycles.
  T.Fabric.ConfigWrite(Cfg(0, 1, 0, 0x1A), 1, 0xFF);
  EXPECT_EQ(Vendor(0x80, 0), 0x07771AB4u);
  EXPECT_EQ(T.Fabric.Route(0x80, 0, 0), &T.S);
  EXPECT_EQ(Vendor(2, 0), 0x07771AB4u);

  // Renumbering A's secondary hides everything below it again.
  T.Fabric.ConfigWrite(Cfg(0, 1, 0, 0x19), 1, 0x05);
  // A now covers buses 5 to 0xFF. B answers on bus 5, but E is hidden although B still holds
  // secondary 2, since A no longer passes on bus 2.
  EXPECT_EQ(Vendor(1, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Vendor(2, 0), 0xFFFFFFFFu);
  EXPECT_EQ(Vendor(5, 0), 0x0B0B1AB4u);
}

TEST(PciFabricConfig, DirectAccessWidthsAndBounds) {
  Tree T;
  // Offset 0xF00 lies in the extended configuration space, beyond the first 256 bytes.
  T.R.SetConfigByte(0xF00, 0x01);
  struct Case { uint32_t Offset; unsigned Width; uint32_t Expected; };
  // A failed read returns ones cut to the access width, as with 0xFFFFFF for the invalid width 3.
  // Offset 0xFFE with width 4 is refused because a function has only 4 KiB.
  const Case Cases[] = {
      {Cfg(0, 2, 0, 0x00), 4, 0x07771AB4}, {Cfg(0, 2, 0, 0x02), 2, 0x0777}, {Cfg(0, 2, 0, 0x01), 1, 0x1A},
      {Cfg(0, 2, 0, 0xF00), 1, 0x01},      {Cfg(0, 2, 0, 0xF00), 4, 0x00000001},
      {Cfg(0, 2, 0, 0xFFE), 4, 0xFFFFFFFF},  // crosses into the next function
      {Cfg(0, 2, 0, 0x00), 3, 0xFFFFFF},     // not a valid width
      {Cfg(0, 2, 1, 0x00), 2, 0xFFFF},       // absent function
      {0x10000000, 4, 0xFFFFFFFF},           // beyond the window
  };
  for (const Case &C : Cases) {
    EXPECT_EQ(T.Fabric.ConfigRead(C.Offset, C.Width), C.Expected) << std::hex << C.Offset << " w" << C.Width;
  }
}

TEST(PciFabricConfig, EcamWindowClaimsExactlyItsRange) {
  Tree T;
  struct Case { uint64_t Address; unsigned Width; bool Claimed; uint32_t Value; };
  // Claimed and present are separate matters. The window spans 256 MiB, so its last dword is
  // claimed although no function is there, and an access that is only partly inside is not claimed
  // at all.
  const Case Cases[] = {
      {kEcam + Cfg(0, 2, 0, 0), 4, true, 0x07771AB4},
      {kEcam + Cfg(0x80, 0, 0, 2), 2, true, 0x0777},
      {kEcam + Cfg(0xFF, 31, 7, 0xFFC), 4, true, 0xFFFFFFFF},  // last dword: nothing there
      {kEcam + 0x10000000, 4, false, 0xFFFFFFFF},
      {kEcam + 0x0FFFFFFE, 4, false, 0xFFFFFFFF},  // straddles the end
      {kEcam - 4, 4, false, 0xFFFFFFFF},
  };
  for (const Case &C : Cases) {
    // Starts at 0 so that the all-ones result shows MemRead sets the value even when it returns
    // false.
    uint32_t Value = 0;
    EXPECT_EQ(T.Fabric.MemRead(C.Address, C.Width, Value), C.Claimed) << std::hex << C.Address;
    EXPECT_EQ(Value, C.Value) << std::hex << C.Address;
  }
  // Writes through the window reach the function; moving the window moves it.
  EXPECT_TRUE(T.Fabric.MemWrite(kEcam + Cfg(0, 2, 0, 0x3C), 1, 0x0E));
  EXPECT_EQ(T.R.ConfigRead(0x3C, 1), 0x0Eu);
  T.Fabric.SetEcamBase(0xB0000000);
  uint32_t Value = 0;
  // The old address is no longer claimed, while the byte written before the move is read back at
  // the new one: only the window moved, not the state of R.
  EXPECT_FALSE(T.Fabric.MemRead(kEcam + Cfg(0, 2, 0, 0), 4, Value));
  EXPECT_TRUE(T.Fabric.MemRead(0xB0000000 + Cfg(0, 2, 0, 0x3C), 1, Value));
  EXPECT_EQ(Value, 0x0Eu);
}

// One setup of both bridges and E, with the expected outcome for a memory and an I/O cycle. The A
// and B fields are raw register values in the order that Program takes them.
struct ForwardCase {
  const char *Name;
  uint16_t ACommand, BCommand;
  uint16_t AIo;
  uint32_t AMem, APref;
  uint16_t BIo;
  uint32_t BMem, BPref;
  uint16_t BControl;
  uint16_t ECommand;
  uint16_t EIoBase;
  bool MemReaches, IoReaches;
  friend void PrintTo(const ForwardCase &C, std::ostream *Os) { *Os << C.Name; }
};

class PciFabricForwarding : public ::testing::TestWithParam<ForwardCase> {};

// E's memory BAR at 0x80100000 (1 MiB, prefetchable 64-bit), I/O BAR at EIoBase.
TEST_P(PciFabricForwarding, CyclesReachEndpointOnlyThroughOpenEnabledWindows) {
  const ForwardCase &C = GetParam();
  Tree T;
  // Without bus numbers the Program and AssignE writes below would not get past A.
  T.NumberBridges();
  T.Program(0, 1, C.ACommand, C.AIo, C.AMem, C.APref);
  T.Program(1, 0, C.BCommand, C.BIo, C.BMem, C.BPref, C.BControl);
  T.AssignE(0x80100000, C.EIoBase, C.ECommand);

  uint32_t Value = 0;
  EXPECT_EQ(T.Fabric.MemWrite(0x80100010, 4, 0xCAFEF00D), C.MemReaches);
  EXPECT_EQ(T.Fabric.MemRead(0x80100010, 4, Value), C.MemReaches);
  // A blocked read must give all ones, so the 0 that Value starts with would fail here.
  EXPECT_EQ(Value, C.MemReaches ? 0xCAFEF00Du : 0xFFFFFFFFu);
  // Bytes is keyed by the offset within the BAR: 0x80100010 less the base 0x80100000 is 0x10. A
  // blocked write must leave no entry there.
  EXPECT_EQ(T.E.Bytes.count(0x10), C.MemReaches ? 1u : 0u);

  // Stays within the 256-byte I/O BAR: base 0x2000 gives port 0x2020, base 0x2100 gives 0x2120.
  const uint16_t Port = static_cast<uint16_t>(C.EIoBase + 0x20);
  EXPECT_EQ(T.Fabric.IoWrite(Port, 2, 0xBEEF), C.IoReaches);
  EXPECT_EQ(T.Fabric.IoRead(Port, 2, Value), C.IoReaches);
  EXPECT_EQ(Value, C.IoReaches ? 0xBEEFu : 0xFFFFu);

  // This query looks at the bridges only, so it stays true when just E's own decode is off. The
  // expectation assumes that a row with E's memory decode off has both bridges open for the BAR; a
  // new row must keep to that.
  EXPECT_EQ(T.Fabric.PathForwardsMemory(PciPath{0, {{1, 0}, {0, 0}, {0, 0}}}, 0x80100000, 0x100000),
            C.MemReaches || !(C.ECommand & 2));
}

// The low half holds the base and the high half the limit, in 1 MiB granules: 0x8000 gives
// 0x80000000 and 0x80F0 gives 0x80FFFFFF.
constexpr uint32_t kMemAt80 = 0x80F08000;   // 0x80000000-0x80FFFFFF
constexpr uint32_t kMemAt90 = 0x90F09000;   // 0x90000000-0x90FFFFFF
// Exactly the 1 MiB of E's BAR.
constexpr uint32_t kMemPartial = 0x80108010;  // 0x80100000-0x801FFFFF
constexpr uint32_t kMemTail = 0x80008000;   // 0x80000000-0x800FFFFF: misses the BAR
// For I/O the low byte is the base and the high byte the limit, in 4 KiB granules.
constexpr uint16_t kIoAt2000 = 0x2020;      // 0x2000-0x2FFF

// "MixedWindowKinds" shows that the BAR may pass A's ordinary window and B's prefetchable one; its
// commands of 2 leave I/O off. The two ISA rows differ only in E's I/O base: port 0x2020 has bits
// 8 and 9 clear and passes, while 0x2120 has bit 8 set and is blocked by B.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciFabricForwarding,
    ::testing::Values(
        ForwardCase{"AllOpen", 3, 3, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 0, 3, 0x2000, true, true},
        ForwardCase{"PrefetchableWindows", 3, 3, kIoAt2000, kClosedMem, kMemAt80, kIoAt2000, kClosedMem, kMemAt80, 0, 3, 0x2000, true, true},
        ForwardCase{"MixedWindowKinds", 2, 2, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kClosedMem, kMemPartial, 0, 3, 0x2000, true, false},
        ForwardCase{"EnablesOff", 0, 0, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 0, 3, 0x2000, false, false},
        ForwardCase{"UpperBridgeMemOff", 1, 3, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 0, 3, 0x2000, false, true},
        ForwardCase{"LowerBridgeIoOff", 3, 2, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 0, 3, 0x2000, true, false},
        ForwardCase{"WindowsClosed", 3, 3, kClosedIo, kClosedMem, kClosedMem, kClosedIo, kClosedMem, kClosedMem, 0, 3, 0x2000, false, false},
        ForwardCase{"LowerWindowElsewhere", 3, 3, kIoAt2000, kMemAt80, kClosedMem, 0x4040, kMemAt90, kClosedMem, 0, 3, 0x2000, false, false},
        ForwardCase{"LowerWindowMissesBar", 3, 3, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemTail, kClosedMem, 0, 3, 0x2000, false, true},
        ForwardCase{"EndpointDecodeOff", 3, 3, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 0, 0, 0x2000, false, false},
        ForwardCase{"IsaEnableKeepsFirstQuarter", 3, 3, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 4, 3, 0x2000, true, true},
        ForwardCase{"IsaEnableHidesAliases", 3, 3, kIoAt2000, kMemAt80, kClosedMem, kIoAt2000, kMemAt80, kClosedMem, 4, 3, 0x2100, true, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// S on root 0x80 and R on root 0 get adjacent 4 KiB ranges, so the fabric has to search both roots
// and stop at the exact BAR boundary.
TEST(PciFabricForwarding, RootBusesAndUnclaimedCycles) {
  Tree T;
  T.Fabric.ConfigWrite(Cfg(0x80, 0, 0, 0x10), 4, 0xA0000000);
  T.Fabric.ConfigWrite(Cfg(0x80, 0, 0, 0x04), 2, 0x0002);
  T.Fabric.ConfigWrite(Cfg(0, 2, 0, 0x10), 4, 0xA0001000);
  T.Fabric.ConfigWrite(Cfg(0, 2, 0, 0x04), 2, 0x0002);
  uint32_t Value = 0;
  EXPECT_TRUE(T.Fabric.MemWrite(0xA0000004, 4, 0x11111111));
  EXPECT_TRUE(T.Fabric.MemWrite(0xA0001004, 4, 0x22222222));
  // Four bytes in each function: neither write was delivered to both.
  EXPECT_EQ(T.S.Bytes.size(), 4u);
  EXPECT_EQ(T.R.Bytes.size(), 4u);
  EXPECT_TRUE(T.Fabric.MemRead(0xA0000004, 2, Value));
  EXPECT_EQ(Value, 0x1111u);
  EXPECT_FALSE(T.Fabric.MemRead(0xA0002000, 1, Value));
  EXPECT_EQ(Value, 0xFFu);
  EXPECT_FALSE(T.Fabric.IoRead(0x80, 1, Value));
  EXPECT_EQ(Value, 0xFFu);
  // Stops the test here if there is no decoder, since the next line dereferences the result. The
  // address is the last byte of S's BAR.
  ASSERT_TRUE(T.Fabric.MemoryDecoder(0xA0000FFF).has_value());
  EXPECT_EQ(T.Fabric.MemoryDecoder(0xA0000FFF)->ToString(), "PciRoot(0x80)/Pci(0x0,0x0)");
  EXPECT_EQ(T.Fabric.MemoryDecoder(0xA0001000)->ToString(), "PciRoot(0x0)/Pci(0x2,0x0)");
  EXPECT_FALSE(T.Fabric.MemoryDecoder(0xA0002000).has_value());
}

// In the control fields 8 is VGA Enable. In the command fields 1 is I/O and 2 is memory.
struct VgaCase {
  const char *Name;
  uint16_t ACommand, AControl, BCommand, BControl;
  bool MemReaches, PortReaches;
  friend void PrintTo(const VgaCase &C, std::ostream *Os) { *Os << C.Name; }
};

class PciFabricVga : public ::testing::TestWithParam<VgaCase> {};

// E below two bridges with every window closed: only VGA Enable forwards.
TEST_P(PciFabricVga, LegacyRangesNeedVgaEnableOnEveryBridge) {
  const VgaCase &C = GetParam();
  Tree T;
  T.NumberBridges();
  T.Program(0, 1, C.ACommand, kClosedIo, kClosedMem, kClosedMem, C.AControl);
  T.Program(1, 0, C.BCommand, kClosedIo, kClosedMem, kClosedMem, C.BControl);
  // E decodes both memory and I/O in every row, so a cycle that fails was stopped by a bridge.
  T.AssignE(0x80100000, 0x2000, 3);

  uint32_t Value = 0;
  EXPECT_EQ(T.Fabric.MemWrite(0xB8000, 2, 0x0741), C.MemReaches);
  EXPECT_EQ(T.Fabric.MemRead(0xB8000, 2, Value), C.MemReaches);
  EXPECT_EQ(Value, C.MemReaches ? 0x0741u : 0xFFFFu);
  EXPECT_EQ(T.Fabric.IoWrite(0x3C4, 1, 0x01), C.PortReaches);
  // A second port with another value: 0x3C4 must still read 0x01 below, so the two ports have to
  // reach E as distinct addresses.
  EXPECT_EQ(T.Fabric.IoWrite(0x3B4, 1, 0x02), C.PortReaches);
  EXPECT_EQ(T.Fabric.IoRead(0x3C4, 1, Value), C.PortReaches);
  EXPECT_EQ(Value, C.PortReaches ? 0x01u : 0xFFu);
  // Outside the VGA ranges nothing goes through.
  EXPECT_FALSE(T.Fabric.IoWrite(0x3BC, 1, 0x03));
  // The first byte after the legacy range 0xA0000-0xBFFFF, as 0x3BC above is the first port after
  // 0x3BB.
  EXPECT_FALSE(T.Fabric.MemWrite(0xC0000, 1, 0x04));
}

// Both bridges must have VGA Enable, and the command bits then gate the memory range and the ports
// separately, as the two single-enable rows show.
INSTANTIATE_TEST_SUITE_P(
    Cases, PciFabricVga,
    ::testing::Values(VgaCase{"BothVga", 3, 8, 3, 8, true, true},
                      VgaCase{"NoVgaEnable", 3, 0, 3, 0, false, false},
                      VgaCase{"UpperOnly", 3, 8, 3, 0, false, false},
                      VgaCase{"LowerOnly", 3, 0, 3, 8, false, false},
                      VgaCase{"MemoryEnableOnly", 2, 8, 2, 8, true, false},
                      VgaCase{"IoEnableOnly", 1, 8, 1, 8, false, true},
                      VgaCase{"EnablesOff", 0, 8, 0, 8, false, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// R has no bridge above it, so its own command register is the only gate.
TEST(PciFabricVga, RootBusFunctionGetsLegacyMemoryDirectly) {
  Tree T;
  uint32_t Value = 0;
  EXPECT_FALSE(T.Fabric.MemWrite(0xA0000, 1, 0x5A)) << "memory decode still off";
  T.Fabric.ConfigWrite(Cfg(0, 2, 0, 0x04), 2, 0x0003);
  EXPECT_TRUE(T.Fabric.MemWrite(0xA0000, 1, 0x5A));
  EXPECT_TRUE(T.Fabric.MemRead(0xA0000, 1, Value));
  EXPECT_EQ(Value, 0x5Au);
  EXPECT_TRUE(T.Fabric.IoWrite(0x3D4, 1, 0x11));
  // E is a VGA function as well, but it sits behind bridges that were never set up, so only R may
  // take these cycles.
  EXPECT_TRUE(T.E.Bytes.empty());
}

// Follows the notifications that E gets for BAR 0. An event is due only when the BAR becomes
// reachable, stops being so, or moves while reachable, whichever register on the path caused it.
TEST(PciFabricRoutes, NotifiesWhenBridgeWindowsOpenAndClose) {
  Tree T;
  T.NumberBridges();
  T.Program(0, 1, 0, kClosedIo, kClosedMem, kClosedMem);
  T.Program(1, 0, 0, kClosedIo, kClosedMem, kClosedMem);
  T.AssignE(0x480100000, 0, 0x0002);
  const RouteEvent Up{0, 0x480100000, 0x100000, true};
  const RouteEvent Down{0, 0x480100000, 0x100000, false};
  // E's own decode is already on, yet with both bridges closed it must hear nothing.
  EXPECT_TRUE(T.E.Routes.empty());
  EXPECT_FALSE(T.Fabric.BarReachable(T.E, 0));

  struct Step {
    const char *What;
    std::function<void()> Do;
    std::vector<RouteEvent> Expected;
    bool ReachableAfter;
  };
  const uint32_t PrefAt48 = 0x81F08000;  // with upper 4: 0x480000000-0x481FFFFFF
  // After the first write the window lies below 4 GiB, after the second its base is above its
  // limit, and only the third opens it at 0x480000000. Writing the upper limit before the upper
  // base would for a moment span everything from 0x80000000 to 0x481FFFFFF, E's BAR included.
  auto SetPref = [&](uint8_t Bus, uint8_t Dev, uint32_t Pref, uint32_t Upper) {
    T.Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x24), 4, Pref);
    T.Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x28), 4, Upper);
    T.Fabric.ConfigWrite(Cfg(Bus, Dev, 0, 0x2C), 4, Upper);
  };
  // Returns the write as a function to be run later. The arguments are captured by value because
  // they are gone by the time the step runs.
  auto Write = [&](uint8_t Bus, uint8_t Dev, uint16_t Reg, unsigned Width, uint32_t Value) {
    return [&T, Bus, Dev, Reg, Width, Value] { T.Fabric.ConfigWrite(Cfg(Bus, Dev, 0, Reg), Width, Value); };
  };
  // Each step starts from the state that the one before left, so the order is part of the test. A
  // move within the windows gives a single event with the new base and none for the old. When the
  // upper half becomes 3, the BAR lands at 0x381000000, and the event names 0x481000000, the place
  // it left. Value 0x80208020 starts the window at 0x480200000, just past the BAR.
  const Step Steps[] = {
      {"upper bridge window open and enabled", [&] { SetPref(0, 1, PrefAt48, 4); Write(0, 1, 0x04, 2, 2)(); }, {}, false},
      {"lower bridge window open, disabled", [&] { SetPref(1, 0, PrefAt48, 4); }, {}, false},
      {"lower bridge enabled", Write(1, 0, 0x04, 2, 2), {Up}, true},
      {"unrelated write", Write(0, 2, 0x3C, 1, 9), {}, true},
      {"upper window closed", Write(0, 1, 0x24, 4, kClosedMem), {Down}, false},
      {"upper window reopened", Write(0, 1, 0x24, 4, PrefAt48), {Up}, true},
      {"BAR moved inside the windows", Write(2, 0, 0x10, 4, 0x81000000), {RouteEvent{0, 0x481000000, 0x100000, true}}, true},
      {"BAR moved below the windows", Write(2, 0, 0x14, 4, 3), {RouteEvent{0, 0x481000000, 0x100000, false}}, false},
      {"BAR moved while unreachable", Write(2, 0, 0x10, 4, 0x80100000), {}, false},
      {"BAR back", Write(2, 0, 0x14, 4, 4), {Up}, true},
      {"lower window shrunk to exactly the BAR", Write(1, 0, 0x24, 4, 0x80108010), {}, true},
      {"lower window one granule above the BAR", Write(1, 0, 0x24, 4, 0x80208020), {Down}, false},
      {"lower window back on the BAR", Write(1, 0, 0x24, 4, 0x80108010), {Up}, true},
      {"endpoint decode off", Write(2, 0, 0x04, 2, 0), {Down}, false},
      {"endpoint decode on", Write(2, 0, 0x04, 2, 2), {Up}, true},
      {"upper bridge memory disabled", Write(0, 1, 0x04, 2, 0), {Down}, false},
  };
  for (const Step &S : Steps) {
    // Leaves only this step's events to compare.
    T.E.Routes.clear();
    S.Do();
    EXPECT_EQ(T.E.Routes, S.Expected) << S.What;
    EXPECT_EQ(T.Fabric.BarReachable(T.E, 0), S.ReachableAfter) << S.What;
  }
  // Functions on the root bus need only their own decode.
  EXPECT_TRUE(T.R.Routes.empty());
  // The BAR is set while decoding is off and must cause no event; the single one expected below
  // comes from the command write.
  T.Fabric.ConfigWrite(Cfg(0, 2, 0, 0x10), 4, 0xFE000000);
  T.Fabric.ConfigWrite(Cfg(0, 2, 0, 0x04), 2, 2);
  EXPECT_EQ(T.R.Routes, (std::vector<RouteEvent>{{0, 0xFE000000, 0x1000, true}}));
  EXPECT_TRUE(T.Fabric.BarReachable(T.R, 0));
}

// Covers the lookups by path, the queries about what a path lets through, and the text report, all
// on one configured tree.
TEST(PciFabricReport, FindPathsAndDescribe) {
  Tree T;
  T.NumberBridges();
  T.Program(0, 1, 3, kClosedIo, kMemAt80, kClosedMem);
  // Only B gets VGA Enable here; A gets it at the end, to show that both are needed.
  T.Program(1, 0, 3, kClosedIo, kMemAt80, kClosedMem, 8);
  T.AssignE(0x80100000, 0x2000, 2);

  // The root bus number, then device and function of each hop from the root down. Bus numbers play
  // no part, so a path stays valid when bridges are renumbered.
  const PciPath EPath{0, {{1, 0}, {0, 0}, {0, 0}}};
  EXPECT_EQ(T.Fabric.Find(EPath), &T.E);
  EXPECT_EQ(T.Fabric.Find(PciPath{0, {{1, 0}}}), &T.A);
  EXPECT_EQ(T.Fabric.Find(PciPath{0, {{2, 0}, {0, 0}}}), nullptr) << "R is not a bridge";
  EXPECT_EQ(T.Fabric.Find(PciPath{0x40, {{0, 0}}}), nullptr);
  EXPECT_EQ(T.Fabric.PathOf(T.E), EPath);
  EXPECT_EQ(T.Fabric.PathOf(T.S)->ToString(), "PciRoot(0x80)/Pci(0x0,0x0)");
  // This address is the last byte of the bridge windows but lies beyond E's BAR: the query asks
  // the bridges, not the endpoint.
  EXPECT_TRUE(T.Fabric.PathForwardsMemory(EPath, 0x80FFFFFF));
  EXPECT_FALSE(T.Fabric.PathForwardsMemory(EPath, 0x81000000));
  EXPECT_FALSE(T.Fabric.PathForwardsIo(EPath, 0x3C0)) << "only the lower bridge has VGA Enable";
  EXPECT_FALSE(T.Fabric.PathForwardsIo(EPath, 0x2000));
  EXPECT_EQ(T.Fabric.MemoryDecoder(0x80100000), EPath);

  // The report lists a bridge's children before its next sibling. BAR 2 has an address but is not
  // marked reachable, because E's I/O decode is off and the I/O windows are closed.
  const std::string Report = T.Fabric.Describe();
  const char *Lines[] = {
      "PciRoot(0x0)/Pci(0x1,0x0) 1AB4:0A0A class 060400 bridge bus 00->01..02 cmd 0003 ctl 0000 io closed "
      "mem 0x80000000-0x80FFFFFF pref closed\n",
      "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0) 1AB4:0B0B class 060400 bridge bus 01->02..02 cmd 0003 ctl 0008 "
      "io closed mem 0x80000000-0x80FFFFFF pref closed vga\n",
      "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)/Pci(0x0,0x0) 1AB4:0777 class 030000 cmd 0002 "
      "bar0 mem64 pref 0x80100000-0x801FFFFF reachable bar2 io 0x2000-0x20FF\n",
      "PciRoot(0x0)/Pci(0x2,0x0) 1AB4:0777 class 030000 cmd 0000 bar0 mem32 unassigned size 0x1000\n",
      "PciRoot(0x80)/Pci(0x0,0x0) 1AB4:0777 class 058000 cmd 0000 bar0 mem32 unassigned size 0x1000\n",
  };
  std::string Expected;
  for (const char *Line : Lines) {
    Expected += Line;
  }
  EXPECT_EQ(Report, Expected);

  // With VGA Enable on both bridges port 0x3C0 passes, while 0x2000 still needs an open I/O
  // window.
  T.Fabric.ConfigWrite(Cfg(0, 1, 0, 0x3E), 2, 0x0008);
  EXPECT_TRUE(T.Fabric.PathForwardsIo(EPath, 0x3C0));
  EXPECT_FALSE(T.Fabric.PathForwardsIo(EPath, 0x2000));
}

TEST(PciFabricTopology, AttachRejectsTakenSlotsAndDuplicateRoots) {
  Tree T;
  BackedFunction Other{{}};
  EXPECT_THROW(T.Fabric.Attach(0, 2, 0, Other), std::invalid_argument);
  EXPECT_THROW(T.Fabric.AddRootBus(0x80), std::invalid_argument);
  // Device numbers run from 0 to 31, so 32 is the first one refused.
  EXPECT_THROW(T.A.Attach(32, 0, Other), std::invalid_argument);
  // A slot is a device and function pair, so function 1 beside R is free.
  EXPECT_NO_THROW(T.Fabric.Attach(0, 2, 1, Other));
  EXPECT_EQ(T.Fabric.ConfigRead(Cfg(0, 2, 1, 0), 2), 0x1AB4u);
}

}  // namespace
