// PCI path programming: bus numbers, decodes, BAR placement, bridge windows
// and the configuration accessors, read back from the emulated functions.
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <memory>

#include <Library/IoLib.h>

#include "DisplayPathBench.h"
#include "Emulator/Machine.h"

namespace DisplayPathTest {
namespace {

using Emu::BoardConfig;
using Emu::PciBarConfig;
using Emu::PciBridge;
using Kind = Emu::PciBarConfig::Kind;

// Secondary and DeviceBus are the expected results; the first two fields set up the board.
struct BusNumberCase {
  bool Alternate;
  uint8_t BusBase;
  uint8_t Secondary;   // of the root port = bus of the second bridge
  uint8_t DeviceBus;
};
void PrintTo(const BusNumberCase &C, std::ostream *Os) { *Os << (C.Alternate ? "alternate" : "normal") << " layout, bus base 0x" << std::hex << unsigned(C.BusBase); }

class BusNumbers : public testing::TestWithParam<BusNumberCase> {};

// Runs the location first because the numbering works through the path in the record. It then
// reads the bridges directly from the emulator, so the check does not depend on the configuration
// accessors.
TEST_P(BusNumbers, NumberTheBridgesSoTheControllerAnswersOnItsBus) {
  const BusNumberCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Platform.AlternateBusLayout = C.Alternate;
    B.Platform.Stacks[2].BusBase = C.BusBase;
    B.Platform.Stacks[2].BusLimit = uint8_t(C.BusBase + 0x1F);
  }));
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  ASSERT_EQ(Bench.Run([&] { return AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus); }), EFI_SUCCESS);
  EXPECT_EQ(Bench.DeviceBus, C.DeviceBus);

  PciBridge *Root = Bench.RootPort(C.BusBase);
  PciBridge *Bridge = Bench.SecondBridge(C.BusBase);
  ASSERT_NE(Root, nullptr);
  ASSERT_NE(Bridge, nullptr);
  EXPECT_EQ(Root->PrimaryBus(), C.BusBase);
  EXPECT_EQ(Root->SecondaryBus(), C.Secondary);
  // The root port's range must reach to the controller's bus, 0x42 to 0x43 in the first case. With
  // a subordinate of 0x42 the root port would not pass on accesses to bus 0x43.
  EXPECT_EQ(Root->SubordinateBus(), C.DeviceBus);
  EXPECT_EQ(Bridge->PrimaryBus(), C.Secondary);
  EXPECT_EQ(Bridge->SecondaryBus(), C.DeviceBus);
  EXPECT_EQ(Bridge->SubordinateBus(), C.DeviceBus);
  // Asks the emulated bus itself which function answers there, which proves that the register
  // values work together and are not merely plausible one by one.
  EXPECT_EQ(Bench.Board.Pci().Route(C.DeviceBus, 0, 0), Bench.Board.Display());
}

INSTANTIATE_TEST_SUITE_P(PathProgramming, BusNumbers,
                         testing::Values(BusNumberCase{false, 0x40, 0x42, 0x43}, BusNumberCase{true, 0x40, 0x44, 0x45},
                                         BusNumberCase{false, 0x80, 0x82, 0x83}, BusNumberCase{true, 0x80, 0x84, 0x85}));

// Holds raw header type bytes, including the multi-function flag in bit 7, and the status expected
// from the numbering.
struct HeaderCase {
  const char *Name;
  uint8_t RootPort, Bridge, Controller;
  bool ControllerPresent;
  EFI_STATUS Status;
};
void PrintTo(const HeaderCase &C, std::ostream *Os) { *Os << C.Name; }

class HeaderTypes : public testing::TestWithParam<HeaderCase> {};

TEST_P(HeaderTypes, BridgesMustBeType1AndTheControllerType0) {
  const HeaderCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Display.RootPortHeaderType = C.RootPort;
    B.Display.BridgeHeaderType = C.Bridge;
    B.Display.HeaderType = C.Controller;
    B.Display.Present = C.ControllerPresent;
  }));
  // The location succeeds in all cases, even with wrong header types or no controller, so the
  // refusal comes from the numbering step.
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  EXPECT_EQ(Bench.Run([&] { return AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus); }), C.Status);
}

// Bit 7 must be masked off before the type is compared: 0x81 & 0x7F is 1, right for a bridge and
// wrong for the controller, while 0x80 & 0x7F is 0 and right for the controller. An absent
// controller is refused with the same status.
INSTANTIATE_TEST_SUITE_P(PathProgramming, HeaderTypes,
                         testing::Values(HeaderCase{"MultiFunctionBridges", 0x81, 0x81, 0x00, true, EFI_SUCCESS},
                                         HeaderCase{"MultiFunctionController", 0x01, 0x01, 0x80, true, EFI_SUCCESS},
                                         HeaderCase{"RootPortType0", 0x00, 0x01, 0x00, true, EFI_INVALID_PARAMETER},
                                         HeaderCase{"BridgeType2", 0x01, 0x02, 0x00, true, EFI_INVALID_PARAMETER},
                                         HeaderCase{"ControllerType1", 0x01, 0x01, 0x01, true, EFI_INVALID_PARAMETER},
                                         HeaderCase{"ControllerType81", 0x01, 0x01, 0x81, true, EFI_INVALID_PARAMETER},
                                         HeaderCase{"ControllerAbsent", 0x01, 0x01, 0x00, false, EFI_INVALID_PARAMETER}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PathProgramming, RefusedRootPortGetsItsPrimaryBusBack) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Display.RootPortHeaderType = 0x00; }));
  // Offset 0x18 is the primary bus register. The value 0x11 differs from both 0 and the stack's
  // bus 0x40, so neither a cleared register nor a leftover of the numbering could pass for the
  // restored one.
  Bench.RootPort()->SetConfigByte(0x18, 0x11);
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  EXPECT_EQ(Bench.Run([&] { return AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bench.RootPort()->PrimaryBus(), 0x11);
  EXPECT_EQ(Bench.RootPort()->SecondaryBus(), 0);
  EXPECT_EQ(Bench.RootPort()->SubordinateBus(), 0);
}

TEST(PathProgramming, RefusedSecondBridgeGetsItsPrimaryBusBackAndTheRootPortKeepsItsNumbers) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Display.BridgeHeaderType = 0x00; }));
  Bench.SecondBridge()->SetConfigByte(0x18, 0x22);
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  EXPECT_EQ(Bench.Run([&] { return AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bench.SecondBridge()->PrimaryBus(), 0x22);
  EXPECT_EQ(Bench.SecondBridge()->SecondaryBus(), 0);
  // The undo covers just the bridge that was refused. The root port in front of it was accepted
  // and keeps its full range, so a caller must not take an error to mean that the path is
  // untouched.
  EXPECT_EQ(Bench.RootPort()->PrimaryBus(), 0x40);
  EXPECT_EQ(Bench.RootPort()->SecondaryBus(), 0x42);
  EXPECT_EQ(Bench.RootPort()->SubordinateBus(), 0x43);
}

TEST(PathProgramming, AbsentBridgesAreRefused) {
  // With the root port missing, the walk fails at its first bridge; with it present, the walk gets
  // one step further and fails at the second.
  for (const bool RootPortPresent : {false, true}) {
    DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
      B.Display.RootPortPresent = RootPortPresent;
      B.Display.BridgePresent = false;
    }));
    ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
    EXPECT_EQ(Bench.Run([&] { return AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus); }), EFI_INVALID_PARAMETER);
    if (RootPortPresent) {
      EXPECT_EQ(Bench.RootPort()->SecondaryBus(), 0x42);  // earlier bridges keep their numbers
    }
  }
}

TEST(PathProgramming, BridgeReadingAllOnesIdsIsRefusedAndRestored) {
  struct Ids {
    uint16_t Vendor, Device;
  };
  // One of the two ids reads 0xFFFF in each case, so either is enough to count as no device.
  for (const Ids &Id : {Ids{0xFFFF, 0x0A07}, Ids{0x1F3C, 0xFFFF}}) {
    // Removes the board's own root port to free bus 0x40, device 7, where the odd bridge is
    // attached below.
    DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Display.RootPortPresent = false; }));
    PciBridge::Identity Identity;
    Identity.VendorId = Id.Vendor;
    Identity.DeviceId = Id.Device;
    PciBridge Odd(Identity);
    Odd.SetConfigByte(0x18, 0x11);
    Bench.Board.Pci().Attach(kDisplayStackBus, 7, 0, Odd);
    ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
    EXPECT_EQ(Bench.Run([&] { return AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus); }), EFI_INVALID_PARAMETER)
        << std::hex << Id.Vendor << ":" << Id.Device;
    EXPECT_EQ(Odd.PrimaryBus(), 0x11);
    EXPECT_EQ(Odd.SecondaryBus(), 0);
  }
}

TEST(PathProgramming, DecodesAreOredIntoWhatTheDevicesHold) {
  DisplayPathBench Bench;
  // Sets a bridge control bit that the code under test has no reason to touch. If it wrote the
  // register outright instead of ORing into it, this bit would be lost.
  Bench.RootPort()->SetConfigWord(0x3E, PciBridge::kIsaEnable);
  Bench.Board.Display()->SetConfigWord(0x04, 0x0004);  // bus master
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  ASSERT_EQ(Bench.Run([&] {
    // The numbers come first because the second bridge and the controller cannot be reached until
    // the bridges in front of them forward their buses.
    const EFI_STATUS Status = AssignPathBusNumbers(&Bench.Record, &Bench.DeviceBus);
    return EFI_ERROR(Status) ? Status : EnableBridgeDecodes(&Bench.Record);
  }),
            EFI_SUCCESS);
  for (PciBridge *Bridge : {Bench.RootPort(), Bench.SecondBridge()}) {
    // Bit 0 is I/O decoding and bit 1 memory decoding.
    EXPECT_EQ(Bridge->Command() & 0x3, 0x3);
    EXPECT_TRUE(Bridge->VgaEnable());
  }
  EXPECT_TRUE(Bench.RootPort()->IsaEnable());
  // 0x0004 | 0x0003: bus mastering survives, I/O and memory decoding are added.
  EXPECT_EQ(Bench.Board.Display()->Command(), 0x0007);
}

// With a single entry there is no bridge to number, so the device bus is the entry's own bus 0.
// The controller still gets its decodes, and its BARs start at the bases of the same stack windows
// that the bridged path uses.
TEST(PathProgramming, OneEntryPathProgramsOnlyTheController) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Display.DirectAttach = true; }));
  ASSERT_EQ(Bench.LocateAndProgram(), EFI_SUCCESS);
  EXPECT_EQ(Bench.DeviceBus, 0);
  Emu::DisplayController &Display = *Bench.Board.Display();
  EXPECT_EQ(Display.Command() & 0x3, 0x3);
  EXPECT_EQ(Display.BarBase(0), 0xA0000000ull);
  EXPECT_EQ(Display.BarBase(1), 0xA1000000ull);
  EXPECT_EQ(Display.BarBase(2), 0x3000ull);
}

//
// BAR placement on a function below the second bridge (device 1, next to the
// controller), reached through the real bridged path.
//

constexpr PciBarConfig Mem32(uint64_t Size, bool Prefetchable = false) { return {Kind::Memory32, Size, Prefetchable, false}; }
constexpr PciBarConfig Mem64(uint64_t Size) { return {Kind::Memory64, Size, false, false}; }
// With Upper16Zero the upper 16 bits read back as 0 when sized: a 128-byte BAR then reads
// 0x0000FF81, as the IoBarWithZeroUpperHalfIsTooBig case shows.
constexpr PciBarConfig Io(uint64_t Size, bool Upper16Zero = false) { return {Kind::Io, Size, false, Upper16Zero}; }
constexpr PciBarConfig None() { return {}; }

// Holds raw register values and not addresses: a memory register carries address bits 31:20 in its
// bits 15:4, so 0x9100 stands for 0x91000000.
struct Window {
  uint16_t MemoryBase, MemoryLimit;  // registers 0x20, 0x22
  uint8_t IoBase, IoLimit;           // bits 7:4 of 0x1C, 0x1D
  uint16_t IoBaseUpper;              // 0x30 (the root port decodes 32-bit I/O)
};

// A window is closed when its base lies above its limit. Here the I/O base is 0x00FFF000, from
// 0x00FF and 0xF0, and the limit is 0x0FFF.
constexpr Window kClosedIo(uint16_t MemoryBase, uint16_t MemoryLimit) { return {MemoryBase, MemoryLimit, 0xF0, 0x00, 0x00FF}; }

// Registers is checked on failure too and then shows how far the placement got. Windows is ignored
// on failure, which is why those cases leave it empty.
struct PlacementCase {
  const char *Name;
  uint32_t MmioBase;
  uint16_t IoBase;
  std::array<PciBarConfig, 6> Bars;
  EFI_STATUS Status;
  std::array<uint32_t, 6> Registers;  // BAR registers afterwards
  Window Windows;                     // both bridges, on success
};
void PrintTo(const PlacementCase &C, std::ostream *Os) { *Os << C.Name; }

// Puts a function with freely chosen BARs behind the real bridges and describes the path by hand
// instead of locating it. MmioBase and IoBase are left to the test, which has to set them before
// Assign.
class ProbeBench : public DisplayPathBench {
public:
  explicit ProbeBench(const std::array<PciBarConfig, 6> &Bars) : Probe(ProbeIdentity(), Bars) {
    SecondBridge()->Attach(1, 0, Probe);
    // The probe was attached after the board had been built, so the routes are worked out again to
    // include it.
    Board.Pci().RecomputeRoutes();
    Path[0] = {kDisplayStackBus, 7, 0};
    Path[1] = {0x42, 0, 0};
    Path[2] = {0x43, 1, 0};
    Record.PathLength = 3;
    // The record stores the path as a 32-bit address of this object's own member, so the bench has
    // to stay in place for as long as the record is used.
    Record.PathLow = uint32_t(reinterpret_cast<uintptr_t>(Path));
    Record.MmioSize = 0x08000000;
    Record.IoSize = 0x1000;
  }

  // Must run before Assign: it fills in DeviceBus and makes the probe reachable through the
  // bridges.
  EFI_STATUS NumberAndDecode() {
    return Run([&] {
      const EFI_STATUS Status = AssignPathBusNumbers(&Record, &DeviceBus);
      return EFI_ERROR(Status) ? Status : EnableBridgeDecodes(&Record);
    });
  }
  EFI_STATUS Assign() {
    return Run([&] { return AssignDeviceResources(&Record, DeviceBus); });
  }

  std::array<uint32_t, 6> Bars() const {
    std::array<uint32_t, 6> Values{};
    // The six BAR registers lie at 0x10 to 0x24 in steps of 4. They are read from the model
    // itself, so this works even if the bridges forward nothing.
    for (unsigned Bar = 0; Bar < 6; ++Bar) Values[Bar] = Probe.ConfigDword(uint16_t(0x10 + 4 * Bar));
    return Values;
  }

  static Emu::PciType0Function::Identity ProbeIdentity() {
    Emu::PciType0Function::Identity Id;
    Id.VendorId = 0x1F3C;
    Id.DeviceId = 0x7E57;
    return Id;
  }

  DISPLAY_PATH_ENTRY Path[3]{};
  Emu::PciType0Function Probe;
};

// Window registers 0x1C-0x2F of a bridge, to see that nothing was written.
std::array<uint8_t, 0x14> WindowRegisters(const PciBridge &Bridge) {
  std::array<uint8_t, 0x14> Bytes{};
  for (uint16_t Offset = 0; Offset < Bytes.size(); ++Offset) Bytes[Offset] = Bridge.ConfigByte(uint16_t(0x1C + Offset));
  return Bytes;
}

class BarPlacement : public testing::TestWithParam<PlacementCase> {};

TEST_P(BarPlacement, PlacesBarsInOrderAndOpensTheWindowsOverThem) {
  const PlacementCase &C = GetParam();
  ProbeBench Bench(C.Bars);
  Bench.Record.MmioBase = C.MmioBase;
  Bench.Record.IoBase = C.IoBase;
  // The upper register of a 64-bit BAR starts at 1, which would put the BAR above 4 GiB. The
  // expected 0 therefore shows that the code writes the upper half.
  if (C.Bars[0].Type == Kind::Memory64) Bench.Probe.SetConfigDword(0x14, 0x00000001u);  // stale upper half
  ASSERT_EQ(Bench.NumberAndDecode(), EFI_SUCCESS);
  // Taken after numbering and decoding, so a later difference can only come from the resource
  // assignment.
  const auto RootBefore = WindowRegisters(*Bench.RootPort());
  const auto BridgeBefore = WindowRegisters(*Bench.SecondBridge());

  ASSERT_EQ(Bench.Assign(), C.Status);
  const auto Bars = Bench.Bars();
  // A BAR that did not fit keeps its size mask. In SmallestBarPastTheEnd three BARs fill the 128
  // MiB exactly, and the 16-byte BAR after them still reads 0xFFFFFFF0. BARs placed earlier keep
  // their addresses.
  for (unsigned Bar = 0; Bar < 6; ++Bar) {
    EXPECT_EQ(Bars[Bar], C.Registers[Bar]) << "BAR " << Bar << std::hex << " reads 0x" << Bars[Bar];
  }

  if (C.Status != EFI_SUCCESS) {
    // After a failure both bridges must hold their old windows, so a half-finished placement is
    // never opened to the bus.
    EXPECT_EQ(WindowRegisters(*Bench.RootPort()), RootBefore);
    EXPECT_EQ(WindowRegisters(*Bench.SecondBridge()), BridgeBefore);
    return;
  }
  for (PciBridge *Bridge : {Bench.RootPort(), Bench.SecondBridge()}) {
    EXPECT_EQ(Bridge->ConfigWord(0x20), C.Windows.MemoryBase);
    EXPECT_EQ(Bridge->ConfigWord(0x22), C.Windows.MemoryLimit);
    // Only bits 7:4 hold the address; the low four bits report the decoding type and may differ
    // between the two bridges.
    EXPECT_EQ(Bridge->ConfigByte(0x1C) & 0xF0, C.Windows.IoBase);
    EXPECT_EQ(Bridge->ConfigByte(0x1D) & 0xF0, C.Windows.IoLimit);
    EXPECT_FALSE(Bridge->PrefetchableWindow().Open());
    // The upper halves close the prefetchable window as well: base 0xFFFFFFFF lies far above limit
    // 0. Prefetchable BARs go through the ordinary memory window instead.
    EXPECT_EQ(Bridge->ConfigDword(0x28), 0xFFFFFFFFu);
    EXPECT_EQ(Bridge->ConfigDword(0x2C), 0u);
  }
  // Checked on the root port alone, the bridge whose 32-bit I/O decoding these upper registers
  // serve.
  EXPECT_EQ(Bench.RootPort()->ConfigWord(0x30), C.Windows.IoBaseUpper);
  EXPECT_EQ(Bench.RootPort()->ConfigWord(0x32), 0);

  // Every placed BAR is reachable through both bridges.
  const Emu::PciPath ProbePath{kDisplayStackBus, {{7, 0}, {0, 0}, {1, 0}}};
  // The upper half of a 64-bit BAR is listed as None and is skipped here, as it has no address of
  // its own.
  for (unsigned Bar = 0; Bar < 6; ++Bar) {
    const PciBarConfig &Cfg = C.Bars[Bar];
    if (Cfg.Type == Kind::Io) {
      EXPECT_TRUE(Bench.Board.Pci().PathForwardsIo(ProbePath, uint32_t(Bench.Probe.BarBase(Bar)))) << "BAR " << Bar;
    } else if (Cfg.Type != Kind::None) {
      EXPECT_TRUE(Bench.Board.Pci().PathForwardsMemory(ProbePath, Bench.Probe.BarBase(Bar), Cfg.Size)) << "BAR " << Bar;
    }
  }
}

// The first case in numbers: the cursor starts at 0x91000000 and is raised to 0x94000000 for the
// 64 MiB BAR, then stands at 0x98000000, where the 128 KiB BAR goes with its prefetchable bit as
// 0x98000008. The cursor ends at 0x98020000, so the limit register is 0x9800. In the 2 GiB case
// raising 0xA0000000 to a multiple of the size gives 0x100000000, which must not be cut to 0 and
// taken as an address.
INSTANTIATE_TEST_SUITE_P(
    PathProgramming, BarPlacement,
    testing::Values(
        PlacementCase{"Example64MiBThen128KiB", 0x91000000, 0x3000,
                      {Mem32(64 << 20), Mem32(128 << 10, true), None(), None(), None(), None()}, EFI_SUCCESS,
                      {0x94000000, 0x98000008, 0, 0, 0, 0}, kClosedIo(0x9100, 0x9800)},
        PlacementCase{"Bar64GetsUpperHalfZeroAndIsNotSizedTwice", 0xA0000000, 0x3000,
                      {Mem64(16 << 20), None(), Mem32(1 << 20), None(), None(), None()}, EFI_SUCCESS,
                      {0xA0000004, 0, 0xA1000000, 0, 0, 0}, kClosedIo(0xA000, 0xA110)},
        PlacementCase{"CursorRaisedToTheBarSize", 0xA0000000, 0x3000,
                      {Mem32(1 << 20), Mem32(16 << 20), None(), None(), None(), None()}, EFI_SUCCESS,
                      {0xA0000000, 0xA1000000, 0, 0, 0, 0}, kClosedIo(0xA000, 0xA200)},
        PlacementCase{"ExactFitAtTheWindowEnd", 0xA0000000, 0x3000,
                      {Mem32(64 << 20), Mem32(32 << 20), Mem32(32 << 20), None(), None(), None()}, EFI_SUCCESS,
                      {0xA0000000, 0xA4000000, 0xA6000000, 0, 0, 0}, kClosedIo(0xA000, 0xA800)},
        PlacementCase{"SmallestBarPastTheEnd", 0xA0000000, 0x3000,
                      {Mem32(64 << 20), Mem32(32 << 20), Mem32(32 << 20), Mem32(16), None(), None()},
                      EFI_OUT_OF_RESOURCES, {0xA0000000, 0xA4000000, 0xA6000000, 0xFFFFFFF0, 0, 0}, {}},
        PlacementCase{"HugeBarCannotWrapIntoTheWindow", 0xA0000000, 0x3000,
                      {Mem32(uint64_t{1} << 31), None(), None(), None(), None(), None()}, EFI_OUT_OF_RESOURCES,
                      {0x80000000, 0, 0, 0, 0, 0}, {}},
        PlacementCase{"IoBarAtIoBase", 0xA0000000, 0x3000,
                      {Mem32(1 << 20), Io(256), None(), None(), None(), None()}, EFI_SUCCESS,
                      {0xA0000000, 0x3001, 0, 0, 0, 0}, {0xA000, 0xA010, 0x30, 0x30, 0}},
        PlacementCase{"IoExactFitAtTheWindowEnd", 0xA0000000, 0x3000,
                      {Io(0x800), Io(0x800), None(), None(), None(), None()}, EFI_SUCCESS,
                      {0x3001, 0x3801, 0, 0, 0, 0}, {0xFFF0, 0x0000, 0x30, 0x40, 0}},
        PlacementCase{"IoPastTheWindowEnd", 0xA0000000, 0x3000,
                      {Io(0x800), Io(0x800), Io(4), None(), None(), None()}, EFI_OUT_OF_RESOURCES,
                      {0x3001, 0x3801, 0xFFFFFFFD, 0, 0, 0}, {}},
        PlacementCase{"IoBarWithZeroUpperHalfIsTooBig", 0xA0000000, 0x3000,
                      {Io(128, true), None(), None(), None(), None(), None()}, EFI_OUT_OF_RESOURCES,
                      {0x0000FF81, 0, 0, 0, 0, 0}, {}},
        PlacementCase{"NoMemoryBarClosesTheMemoryWindow", 0xA0000000, 0x3000,
                      {Io(128), None(), None(), None(), None(), None()}, EFI_SUCCESS,
                      {0x3001, 0, 0, 0, 0, 0}, {0xFFF0, 0x0000, 0x30, 0x30, 0}},
        // The windows reach to the end of the block holding the cursor: a
        // cursor at 4 GiB (64 KiB of I/O) gives a limit the registers cannot
        // hold, so no window is written.
        PlacementCase{"MemoryBarEndsAt4GiB", 0xFF000000, 0x3000,
                      {Mem32(16 << 20), Io(128), None(), None(), None(), None()}, EFI_NOT_FOUND,
                      {0xFF000000, 0x3001, 0, 0, 0, 0}, {}},
        PlacementCase{"IoBarEndsAt64KiB", 0xA0000000, 0xF000,
                      {Mem32(1 << 20), Io(0x1000), None(), None(), None(), None()}, EFI_NOT_FOUND,
                      {0xA0000000, 0xF001, 0, 0, 0, 0}, {}}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(PathProgramming, MisalignedWindowsAreRefusedBeforeAnyBar) {
  struct Case {
    uint32_t MmioBase, MmioSize;
    uint16_t IoBase, IoSize;
  };
  // One value is off in each row: memory base and size have to be multiples of 1 MiB, I/O base and
  // size multiples of 4 KiB, the steps in which bridge windows are set.
  const Case Cases[] = {{0xA0080000, 0x08000000, 0x3000, 0x1000},
                        {0xA0000000, 0x07F80000, 0x3000, 0x1000},
                        {0xA0000000, 0x08000000, 0x3800, 0x1000},
                        {0xA0000000, 0x08000000, 0x3000, 0x0800}};
  for (const Case &C : Cases) {
    ProbeBench Bench({Mem32(1 << 20), Io(128), None(), None(), None(), None()});
    ASSERT_EQ(Bench.NumberAndDecode(), EFI_SUCCESS);
    Bench.Record.MmioBase = C.MmioBase;
    Bench.Record.MmioSize = C.MmioSize;
    Bench.Record.IoBase = C.IoBase;
    Bench.Record.IoSize = C.IoSize;
    EXPECT_EQ(Bench.Assign(), EFI_INVALID_PARAMETER) << std::hex << C.MmioBase << " " << C.MmioSize << " " << C.IoBase << " " << C.IoSize;
    // Both BARs read as they do before sizing, 0 for memory and just the I/O indicator bit for the
    // other. A check made after sizing would have left a size mask or an address here.
    EXPECT_EQ(Bench.Probe.ConfigDword(0x10), 0u);
    EXPECT_EQ(Bench.Probe.ConfigDword(0x14), 0x1u);
  }
}

//
// Configuration accessors.
//

// Memory just above the configuration window: a reader or writer that
// ignores the window's end reaches it.
class AboveTheWindow : public Emu::MemoryTarget {
public:
  // The first address behind the window: 0xE0000000 plus 256 MiB.
  static constexpr uint64_t kBase = 0xF0000000;
  // Returning false for other addresses leaves them to the rest of the machine.
  bool MemRead(uint64_t Address, unsigned, uint32_t &Value) override {
    if (Address < kBase || Address >= kBase + 0x1000) return false;
    // Differs from all ones, so a read that slipped past the window's end cannot look like a
    // refused one.
    Value = 0x5A5A5A5A;
    return true;
  }
  bool MemWrite(uint64_t Address, unsigned, uint32_t) override {
    if (Address < kBase || Address >= kBase + 0x1000) return false;
    // Counts writes, because a stray write cannot be recognised from the value the accessor
    // returns.
    ++Writes;
    return true;
  }
  unsigned Writes = 0;
};

TEST(ConfigAccess, WindowEndsAt256MiB) {
  AboveTheWindow Above;
  DisplayPathBench Bench;
  Bench.Board.GetMachine().AddMemoryTarget(&Above);

  // The last function of the window: bus 0xFF, device 31, function 7.
  Emu::PciType0Function Last(ProbeBench::ProbeIdentity(), {});
  Last.SetConfigDword(0xFFC, 0x44332211);
  // Makes the last four bytes writable, which the write to 0xFFF below needs in order to be seen.
  for (uint16_t Offset = 0xFFC; Offset < 0x1000; ++Offset) Last.SetConfigWritable(Offset, 0xFF);
  Bench.Board.Pci().Attach(0xFF, 31, 7, Last);

  uint32_t Read32 = 0, Read16 = 0, Read8 = 0, Written = 0;
  Bench.Run([&] {
    // The offset is made of bus << 20, device << 15, function << 12 and register: 0x0FF00000 +
    // 0xF8000 + 0x7000 + 0xFFC is 0x0FFFFFFC. The three reads end on the window's last byte, and
    // since the data is little-endian, the word at 0xFFE is 0x4433 and the byte at 0xFFF is 0x44.
    Read32 = PciCfgRead32(0x0FFFFFFC);
    Read16 = PciCfgRead16(0x0FFFFFFE);
    Read8 = PciCfgRead8(0x0FFFFFFF);
    Written = PciCfgWrite8(0x0FFFFFFF, 0x99);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Read32, 0x44332211u);
  EXPECT_EQ(Read16, 0x4433u);
  EXPECT_EQ(Read8, 0x44u);
  EXPECT_EQ(Written, 0x99u);
  EXPECT_EQ(Last.ConfigByte(0xFFF), 0x99);

  uint32_t Past[6] = {};
  Bench.Run([&] {
    // 0x10000000 is the first offset outside the window. Together with the accesses above, which
    // must succeed, this fixes the boundary to the byte.
    Past[0] = PciCfgRead8(0x10000000);
    Past[1] = PciCfgRead16(0x10000000);
    Past[2] = PciCfgRead32(0x10000000);
    Past[3] = PciCfgWrite8(0x10000000, 0x12);
    Past[4] = PciCfgWrite16(0x10000000, 0x1234);
    Past[5] = PciCfgWrite32(0x10000000, 0x12345678);
    return EFI_SUCCESS;
  });
  // A refused access gives all ones in its own width, as a missing PCI function would. This holds
  // for writes too, which otherwise return the value written.
  const uint32_t AllOnes[6] = {0xFF, 0xFFFF, 0xFFFFFFFF, 0xFF, 0xFFFF, 0xFFFFFFFF};
  for (unsigned Index = 0; Index < 6; ++Index) EXPECT_EQ(Past[Index], AllOnes[Index]) << "access " << Index;
  EXPECT_EQ(Above.Writes, 0u);
}

// Moves the window away from the default 0xE0000000 and reads the root port's vendor id through
// it, so a base that was fixed in the accessors would miss the device.
TEST(ConfigAccess, WindowIsWherePcdPcieConfigBaseSays) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Platform.PcieConfigBase = 0xC0000000; }));
  uint32_t Base = 0, Vendor = 0;
  Bench.Run([&] {
    Base = GetPciConfigBase();
    Vendor = PciCfgRead16(PciCfgOffset(kDisplayStackBus, 7, 0, 0x00));
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Base, 0xC0000000u);
  EXPECT_EQ(Vendor, Bench.RootPort()->VendorId());
}

}  // namespace
}  // namespace DisplayPathTest
