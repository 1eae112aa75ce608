// The bring-up entry and what a successful run leaves on the fabric.
#include <gtest/gtest.h>

#include <ostream>

#include <cstring>
#include <functional>

#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Graphics.h>

#include "DisplayPathBench.h"

namespace DisplayPathTest {
namespace {

using Emu::BoardConfig;

// Boots an emulated board with one thing changed, runs the display bring-up as firmware and
// inspects the statuses, PPIs, HOBs and PCI state it leaves. The refusal tests check how far a
// failing run got, by the resource map HOBs and by bus numbers, BARs and command registers still
// at zero. The reachability tests locate the device and program its path without the controller
// driver, then ask the fabric whether accesses get through. The last tests exercise the driver
// table with fake drivers that log their calls in a shared vector, which has to be cleared between
// cases.
bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof A) == 0; }

// The services pointer is fetched inside the lambda, so that it is read while running as firmware.
// Bench.Run turns a run without a result into EFI_ABORTED, which none of the tests here expects.
EFI_STATUS BringUp(DisplayPathBench &Bench) {
  return Bench.Run([] { return BringUpDisplayController(GetPeiServicesTablePointer()); });
}

// ResourceMaps tells how far the run got: 0 means it stopped before a stack resource map existed,
// 1 that a map was there when it failed.
struct RefusalCase {
  const char *Name;
  std::function<void(BoardConfig &)> Change;
  EFI_STATUS Status;
  size_t ResourceMaps;  // stack resource map HOBs afterwards
};
void PrintTo(const RefusalCase &C, std::ostream *Os) { *Os << C.Name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, FailsBeforeAnyDeviceIsProgrammed) {
  const RefusalCase &C = GetParam();
  // The change goes into the configuration before the board is built, because the bench's
  // constructor already runs the platform module and memory discovery.
  DisplayPathBench Bench(BoardWith(C.Change));
  EXPECT_EQ(BringUp(Bench), C.Status);
  EXPECT_FALSE(Bench.Board.Foundation().IsInstalled(gDisplayControllerReadyPpiGuid));
  EXPECT_EQ(Bench.ResourceMapHobs(), C.ResourceMaps);
  // The lookup goes by the built-in display bus 0x40 and gives null when no bridge is found there,
  // as can happen in a case that alters the stack. The register checks then have nothing to apply
  // to.
  if (Emu::PciBridge *Root = Bench.RootPort()) {
    // Zero bus numbers show that the refusal came before the path was numbered, not merely before
    // the decodes were turned on.
    EXPECT_EQ(Root->PrimaryBus(), 0);
    EXPECT_EQ(Root->SecondaryBus(), 0);
    EXPECT_EQ(Root->Command(), 0);
  }
  if (Emu::DisplayController *Display = Bench.Board.Display()) {
    EXPECT_EQ(Display->Command(), 0);
    EXPECT_EQ(Display->BarBase(0), 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(
    BringUp, Refusal,
    testing::Values(
        RefusalCase{"SkipPcd", [](BoardConfig &B) { B.Platform.SkipDisplayBringUp = true; }, EFI_NOT_FOUND, 0},
        RefusalCase{"NoPeiPcdPpi", [](BoardConfig &B) { B.Platform.PeiPcdPpi = false; }, EFI_NOT_FOUND, 0},
        RefusalCase{"SystemDataSlotEmpty", [](BoardConfig &B) { B.Platform.PublishSystemData = false; }, EFI_NOT_FOUND, 0},
        RefusalCase{"PlatformInfoSlotEmpty", [](BoardConfig &B) { B.Platform.PublishPlatformInfo = false; }, EFI_NOT_FOUND, 0},
        RefusalCase{"NoPlatformPciHob", [](BoardConfig &B) { B.Platform.PlatformPciHob = false; }, EFI_NOT_FOUND, 0},
        RefusalCase{"StackId16",
                    [](BoardConfig &B) {
                      // Both ids change together, so the display stack still has a match and the
                      // refusal is due to the value 16 itself. NoStackWithTheId covers the other
                      // way to EFI_UNSUPPORTED, an id that no stack carries.
                      B.Platform.DisplayStackId = 16;
                      B.Platform.Stacks[2].StackId = 16;
                    },
                    EFI_UNSUPPORTED, 0},
        RefusalCase{"NoStackWithTheId", [](BoardConfig &B) { B.Platform.DisplayStackId = 9; }, EFI_UNSUPPORTED, 0},
        RefusalCase{"DisplayStackNotInTheMap",
                    [](BoardConfig &B) {
                      // The id still matches, so this gets past the id check and a map is built;
                      // the stack is then missing from that map, hence one HOB and a different
                      // status.
                      B.Platform.Stacks[2].BusBase = 0x60;  // above its limit: no such stack
                    },
                    EFI_INVALID_PARAMETER, 1},
        RefusalCase{"NoFreeMemoryRange",
                    [](BoardConfig &B) {
                      // The map exists before the run, so the expected count of 1 is this one and
                      // also shows that no second map was added.
                      B.Platform.PrebuiltStackResourceMap = true;
                      B.Platform.PrebuiltMapRanges32 = {{0, 2, true, 0xA0000000, 0x10000000}};
                    },
                    EFI_NOT_FOUND, 1}),
    [](const auto &Info) { return std::string(Info.param.Name); });

TEST(BringUp, RecordAllocationFailureIsOutOfResources) {
  DisplayPathBench Bench;
  Emu::AllocationFaultConfig Faults;
  // Page and HOB allocations are exempted, so the fault falls on the first allocation of another
  // kind. It is armed after the bench is built, which keeps the boot's own allocations out of the
  // count.
  Faults.FailNth = 1;
  Faults.Pages = Faults.Hob = false;
  Bench.Board.Foundation().SetAllocationFaults(Faults);
  EXPECT_EQ(BringUp(Bench), EFI_OUT_OF_RESOURCES);
  // No map yet: the record is allocated before the stack resource map is built.
  EXPECT_EQ(Bench.ResourceMapHobs(), 0u);
}

TEST(BringUp, PathFailureStopsBeforeTheDecodes) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Display.BridgePresent = false; }));
  // Locating still succeeds without the second bridge, so running the two steps apart pins the
  // failure on ProgramDisplayPath.
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  EXPECT_EQ(Bench.Run([&] { return ProgramDisplayPath(&Bench.Record); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(Bench.RootPort()->Command(), 0);
  EXPECT_FALSE(Bench.RootPort()->VgaEnable());
}

// A last BAR that ends exactly at 4 GiB leaves a bridge memory window its
// registers cannot express: it would read as closed and nothing would
// decode the BARs behind it. Such a path is refused as one without a free
// range, before any decode is turned on.
TEST(BringUp, WindowsThatCannotBeProgrammedAreRefusedBeforeAnyDecode) {
  struct Case {
    const char *Name;
    std::function<void(BoardConfig &)> Change;
  } Cases[] = {
      {"memory BAR ends at 4 GiB",
       [](BoardConfig &B) {
         // The window runs from 0xFF000000 to 0xFFFFFFFF, 16 MiB whose end, 0x100000000, no longer
         // fits in 32 bits.
         B.Platform.Stacks[2].Mem32Base = 0xFF000000;
         B.Platform.Stacks[2].Mem32Limit = 0xFFFFFFFF;
         B.Display.MmioBarKiB = 0;
       }},
  };
  for (const Case &C : Cases) {
    DisplayPathBench Bench(BoardWith(C.Change));
    EXPECT_EQ(BringUp(Bench), EFI_NOT_FOUND) << C.Name;
    EXPECT_FALSE(Bench.Board.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid)) << C.Name;
    EXPECT_FALSE(Bench.Board.Foundation().IsInstalled(gDisplayControllerReadyPpiGuid)) << C.Name;
    // The command registers are read at each level, from root port to controller, as a decode left
    // on at one of them would mean the refusal came too late.
    EXPECT_EQ(Bench.RootPort()->Command(), 0) << C.Name;
    EXPECT_EQ(Bench.SecondBridge()->Command(), 0) << C.Name;
    EXPECT_EQ(Bench.Board.Display()->Command(), 0) << C.Name;
  }
}

struct ReachCase {
  const char *Name;
  bool Alternate;
  bool DirectAttach;
};
void PrintTo(const ReachCase &C, std::ostream *Os) { *Os << C.Name; }

class Reachable : public testing::TestWithParam<ReachCase> {};

// After the path is programmed, the controller answers at the record's
// addresses: its I/O BAR at IoBase and BAR 0 inside the memory window, both
// forwarded by every bridge above it. A directly attached controller is on
// bus 0, so its board names the bus-0 stack as the display stack: the
// windows are that stack's, which its root bus decodes.
TEST_P(Reachable, ControllerAnswersAtTheRecordsAddresses) {
  const ReachCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Platform.AlternateBusLayout = C.Alternate;
    B.Display.DirectAttach = C.DirectAttach;
    if (C.DirectAttach) B.Platform.DisplayStackId = 0;
  }));
  ASSERT_EQ(Bench.LocateAndProgram(), EFI_SUCCESS);
  Emu::DisplayController &Display = *Bench.Board.Display();
  Emu::PciFabric &Fabric = Bench.Board.Pci();
  const auto Path = Fabric.PathOf(Display);
  ASSERT_TRUE(Path.has_value());
  // Hops counts the controller itself: root port, second bridge and controller make three, while a
  // directly attached controller is the single hop.
  EXPECT_EQ(Path->Hops.size(), C.DirectAttach ? 1u : 3u);

  const uint16_t IoBase = Bench.Record.IoBase;
  const unsigned IoBar = unsigned(Display.Config().IoBar);
  EXPECT_EQ(Display.BarBase(IoBar), IoBase);
  EXPECT_TRUE(Fabric.PathForwardsIo(*Path, IoBase));
  EXPECT_TRUE(Fabric.PathForwardsIo(*Path, 0x3C8));  // legacy VGA through VGA Enable

  // A port of the controller through its relocated range, from firmware,
  // once its VGA subsystem is on.
  Bench.Run([&] {
    // The relocated range starts at legacy port 0x380, so 0x3C3 is found at IoBase + 0x43 and
    // 0x3C8 at IoBase + 0x48. The enable has to come first for the second write to be taken.
    IoWrite8(IoBase + (0x3C3 - 0x380), 0x01);
    IoWrite8(IoBase + (0x3C8 - 0x380), 0x5A);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Display.Reg(Emu::RegFile::DacWriteIndex), 0x5A);

  const uint64_t Bar0 = Display.BarBase(0);
  const uint64_t Bar0Size = Display.BarConfig(0).Size;
  // The unary plus hands the macro a temporary value instead of a reference to the record's field.
  EXPECT_GE(Bar0, +Bench.Record.MmioBase);
  // Adding in 64 bits keeps a window that ends at 4 GiB from wrapping to 0.
  EXPECT_LE(Bar0 + Bar0Size, uint64_t(+Bench.Record.MmioBase) + +Bench.Record.MmioSize);
  EXPECT_TRUE(Fabric.PathForwardsMemory(*Path, Bar0, Bar0Size));
  EXPECT_EQ(Fabric.MemoryDecoder(Bar0), Path);
  // The last four bytes of the BAR are probed as well as the first, so a bridge window that is too
  // short is noticed.
  EXPECT_EQ(Fabric.MemoryDecoder(Bar0 + Bar0Size - 4), Path);
  EXPECT_TRUE(Fabric.BarReachable(Display, 0));
}

INSTANTIATE_TEST_SUITE_P(BringUp, Reachable,
                         testing::Values(ReachCase{"Bridged", false, false}, ReachCase{"BridgedAlternate", true, false},
                                         ReachCase{"Direct", false, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The ready signal has to be the last PPI installed, so that whoever waits for it finds the
// graphics PPI already there. It carries no interface, just its GUID.
TEST(BringUp, SuccessEndsWithTheReadySignalAfterTheGraphicsPpi) {
  for (const bool Direct : {false, true}) {
    DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
      B.Display.DirectAttach = Direct;
      if (Direct) B.Platform.DisplayStackId = 0;  // the stack of bus 0
    }));
    ASSERT_EQ(BringUp(Bench), EFI_SUCCESS) << (Direct ? "direct" : "bridged");
    const auto &Ppis = Bench.Board.Foundation().InstalledPpis();
    // Stops the test on an empty list, on which back() would be undefined.
    ASSERT_FALSE(Ppis.empty());
    EXPECT_TRUE(SameGuid(Ppis.back().Guid, gDisplayControllerReadyPpiGuid));
    EXPECT_EQ(Ppis.back().Ppi, nullptr);
    EXPECT_TRUE(Bench.Board.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid));
    EXPECT_TRUE(Bench.Board.Pci().BarReachable(*Bench.Board.Display(), 0));
  }
}

//
// The controller driver table.
//

std::vector<std::pair<DISPLAY_DEVICE_RECORD *, UINT8>> gDriverCalls;

// Logs the call before failing, so that failed attempts count towards Calls too.
EFI_STATUS FailingDriver(DISPLAY_DEVICE_RECORD *Record, UINT8 DeviceBus) {
  gDriverCalls.emplace_back(Record, DeviceBus);
  return EFI_DEVICE_ERROR;
}

EFI_STATUS WorkingDriver(DISPLAY_DEVICE_RECORD *Record, UINT8 DeviceBus) {
  gDriverCalls.emplace_back(Record, DeviceBus);
  return EFI_SUCCESS;
}

TEST(ControllerDrivers, TableHoldsTheControllerDriverOnly) {
  EXPECT_EQ(mDisplayControllerDrivers[0], &InitDisplayController);
  EXPECT_EQ(mDisplayControllerDrivers[1], nullptr);
}

// A failing driver passes control to the next entry, and the first success ends the walk: with
// failing then working both run, with working then failing just one does. An empty table and one
// in which every driver fails both give EFI_INVALID_PARAMETER.
TEST(ControllerDrivers, RunInOrderUntilOneSucceeds) {
  struct Case {
    std::vector<DISPLAY_CONTROLLER_INIT> Table;  // null-terminated below
    EFI_STATUS Status;
    size_t Calls;
  };
  const Case Cases[] = {
      {{}, EFI_INVALID_PARAMETER, 0},
      {{FailingDriver}, EFI_INVALID_PARAMETER, 1},  // the routine's own code is not passed on
      {{FailingDriver, WorkingDriver}, EFI_SUCCESS, 2},
      {{WorkingDriver, FailingDriver}, EFI_SUCCESS, 1},
  };
  DISPLAY_DEVICE_RECORD Record{};
  for (const Case &C : Cases) {
    std::vector<DISPLAY_CONTROLLER_INIT> Table = C.Table;
    // The runner gets a bare pointer without a count, so the null entry is what ends its walk. It
    // goes on a copy because the cases are const.
    Table.push_back(nullptr);
    gDriverCalls.clear();
    EXPECT_EQ(RunDisplayControllerDrivers(Table.data(), &Record, 0x43), C.Status);
    ASSERT_EQ(gDriverCalls.size(), C.Calls);
    // Each driver must get the caller's own record, compared by address, and the bus number
    // unchanged. With no calls logged the loop checks nothing, which is why the count is asserted
    // first.
    for (const auto &[Passed, Bus] : gDriverCalls) {
      EXPECT_EQ(Passed, &Record);
      EXPECT_EQ(Bus, 0x43);
    }
  }
}

}  // namespace
}  // namespace DisplayPathTest
