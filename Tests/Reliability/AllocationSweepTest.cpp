// Pool, page and HOB allocations failing at every allocation point of a whole
// emulated boot, one boot per point: once (the allocation after it works
// again) and for good (memory exhausted from that point on). Each boot must
// give the statuses the modules document for that point, leave a HOB list
// without a half-written HOB and still run every later module.
#include "ReliabilityBench.h"

#include <set>

namespace Reliability {
namespace {

// Allocation points of a boot of the sweep board, in boot order.
enum class Site {
  PlatformSlotHob,   // the platform module creates the interface-slot HOB
  PlatformHob,       // board HOBs of the platform module (platform PCI HOB)
  ProcessorRecord,   // BlockAttest: processor-type record
  FvWorkBuffer,      // BlockAttest: digests of the stored-hash FVs
  DisplayRecord,     // EarlyVideo bring-up: display-device record
  StackResourceMap,  // EarlyVideo bring-up: stack resource map HOB
  GraphicsPpiBlock,  // EarlyVideo producer: PI Graphics PPI and its mode
  GraphicsInfoHob,   // EarlyVideo producer: Graphics Info HOB
  DeviceInfoHob,     // EarlyVideo producer: graphics device information HOB
  DeviceRecordHob,   // EarlyVideo producer: display-device record HOB
  BltObject,         // EarlyVideo drawing PPI, its mode and mode information
  BltShadow,         // EarlyVideo shadow of the frame buffer (pages)
  ConsoleObject,     // EarlyVideo console, its mode record and line buffer
  ConsoleOutput,     // the console's line image, at the client's first line
  ConsoleStateHob,   // EarlyVideo at End of PEI
};

const char *SiteName(Site S) {
  static const char *const Names[] = {"PlatformSlotHob", "PlatformHob", "ProcessorRecord", "FvWorkBuffer",
                                      "DisplayRecord", "StackResourceMap", "GraphicsPpiBlock", "GraphicsInfoHob",
                                      "DeviceInfoHob", "DeviceRecordHob", "BltObject", "BltShadow", "ConsoleObject",
                                      "ConsoleOutput", "ConsoleStateHob"};
  return Names[int(S)];
}

// What a normal boot allocates, module by module. Size 0: any size; Repeats:
// the entry may stand for any number of allocations (one at least).
struct Expected {
  Site Where;
  Kind Type;
  uint32_t Size;
  bool Repeats = false;
};

constexpr uint32_t kShadowBytes = (800 * 600 * 4 + 4095) / 4096 * 4096;

const std::map<std::string, std::vector<Expected>> kNormalBoot = {
    {"EmulatedPlatform", {{Site::PlatformSlotHob, Kind::Hob, 464}, {Site::PlatformHob, Kind::Hob, 0, true}}},
    {"BlockAttest", {{Site::ProcessorRecord, Kind::Pool, 31}, {Site::FvWorkBuffer, Kind::Pool, (3 + 1) * 48}}},
    {"EarlyVideo",
     {{Site::DisplayRecord, Kind::Pool, 51},
      {Site::StackResourceMap, Kind::Hob, 24 + 31784},
      {Site::GraphicsPpiBlock, Kind::Pool, 0},
      {Site::GraphicsInfoHob, Kind::Hob, 24 + 48},
      {Site::DeviceInfoHob, Kind::Hob, 24 + 10},
      {Site::DeviceRecordHob, Kind::Hob, 24 + 51},
      {Site::BltObject, Kind::Pool, 20},
      {Site::BltObject, Kind::Pool, 32},
      {Site::BltObject, Kind::Pool, 36},
      {Site::BltShadow, Kind::Pages, kShadowBytes},
      {Site::ConsoleObject, Kind::Pool, 160},
      {Site::ConsoleObject, Kind::Pool, 24},
      {Site::ConsoleObject, Kind::Pool, 100 * 2 + 2}}},
    {"ConsoleClient", {{Site::ConsoleOutput, Kind::Pool, 8}, {Site::ConsoleOutput, Kind::Pool, 100 * 8 * 19 * 4}}},
    {"EndOfPei", {{Site::ConsoleStateHob, Kind::Hob, 60}}},
};

// The site of every allocation of a normal boot, checked against kNormalBoot.
std::vector<Site> SitesOfANormalBoot() {
  Boot Normal(SweepBoard());
  EXPECT_FALSE(Normal.Result.Halted);
  std::vector<Site> Sites;
  size_t At = 0;
  for (const std::string Module : {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient", "EndOfPei"}) {
    for (const Expected &E : kNormalBoot.at(Module)) {
      size_t Matched = 0;
      while (At < Normal.Allocations.size() && Normal.Allocations[At].Module == Module &&
             Normal.Allocations[At].Record.Type == E.Type && (E.Size == 0 || Normal.Allocations[At].Record.Size == E.Size) &&
             (Matched == 0 || E.Repeats)) {
        EXPECT_EQ(Normal.Allocations[At].Record.Status, EFI_SUCCESS) << "allocation " << At + 1;
        Sites.push_back(E.Where);
        ++Matched;
        ++At;
      }
      EXPECT_GT(Matched, 0u) << Module << " did not allocate its " << SiteName(E.Where) << " where a normal boot does (allocation "
                             << At + 1 << ")";
    }
  }
  EXPECT_EQ(At, Normal.Allocations.size()) << "a normal boot allocates more than the sweep knows of";
  EXPECT_EQ(Sites.size(), Normal.Foundation().CountedAllocations());
  return Sites;
}

// The HOB names of ModuleHobs().
constexpr const char *kSlotHob = "interface-slot HOB";
constexpr const char *kStackMap = "stack resource map";
constexpr const char *kGraphicsInfo = "Graphics Info HOB";
constexpr const char *kDeviceInfo = "graphics device information HOB";
constexpr const char *kDeviceRecord = "display-device record HOB";
constexpr const char *kConsoleState = "console-state HOB";

// What a boot leaves, as documented for a failing allocation.
struct Outcome {
  EFI_STATUS Platform = EFI_SUCCESS;
  EFI_STATUS Attest = EFI_SUCCESS;
  EFI_STATUS Client = EFI_SUCCESS;
  std::set<std::string> NotDispatched;  // modules whose dependency never holds
  std::vector<uint32_t> Dpe = {1, 6};   // get-profile, derive
  bool PlatformPciHob = true;
  bool GraphicsPpi = true;              // PI Graphics PPI of the bring-up
  bool ReadySignal = true;              // end of a fully successful bring-up
  bool TextPpi = true;
  size_t BltPpis = 1;                   // installations of the drawing PPI
  std::set<std::string> Missing;        // module HOBs the boot does not leave
};

Outcome Normal() { return {}; }

// No PI Graphics PPI: no drawing PPI, no console, so the client, which
// depends on the console, is not dispatched.
Outcome NoDisplay(Outcome O) {
  O.GraphicsPpi = O.ReadySignal = O.TextPpi = false;
  O.BltPpis = 0;
  O.NotDispatched.insert("ConsoleClient");
  O.Missing.insert(kConsoleState);
  return O;
}
// A PI Graphics PPI but no console on it.
Outcome NoConsole(Outcome O, size_t BltPpis) {
  O.TextPpi = false;
  O.BltPpis = BltPpis;
  O.NotDispatched.insert("ConsoleClient");
  O.Missing.insert(kConsoleState);
  return O;
}
Outcome Without(Outcome O, std::initializer_list<const char *> Hobs) {
  O.Missing.insert(Hobs.begin(), Hobs.end());
  return O;
}
Outcome NoAttestation(Outcome O) {
  O.Dpe = {};
  return O;
}
Outcome VerificationOutOfPool(Outcome O) {
  O.Attest = EFI_OUT_OF_RESOURCES;
  O.Dpe = {1};
  return O;
}
// No slots: BlockAttest, which depends on slot 2, is not dispatched.
Outcome PlatformGivesUp(Outcome O) {
  O.Platform = EFI_OUT_OF_RESOURCES;
  O.PlatformPciHob = false;
  O.NotDispatched.insert("BlockAttest");
  return O;
}
Outcome NoPlatformPciHob(Outcome O) {
  O.PlatformPciHob = false;
  return O;
}
Outcome NoReadySignal(Outcome O) {
  O.ReadySignal = false;
  return O;
}
// The client's line cannot be drawn: its line feed ends the string with the
// render's status.
Outcome LineNotDrawn(Outcome O) {
  O.Client = EFI_OUT_OF_RESOURCES;
  return O;
}

// One allocation fails, the next ones work: a start-up that failed runs again
// from the Graphics notification, on fresh allocations.
const std::map<Site, Outcome> kFailingOnce = {
    // No slots 2 and 8: BlockAttest is not dispatched, the bring-up finds no
    // platform data.
    {Site::PlatformSlotHob,
     Without(NoDisplay(NoAttestation(PlatformGivesUp(Normal()))), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::PlatformHob, Without(NoDisplay(NoPlatformPciHob(Normal())), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    // No record classifies nothing: no attestation, success.
    {Site::ProcessorRecord, NoAttestation(Normal())},
    // The verification's status is the entry's; no derive follows.
    {Site::FvWorkBuffer, VerificationOutOfPool(Normal())},
    {Site::DisplayRecord, Without(NoDisplay(Normal()), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::StackResourceMap, Without(NoDisplay(Normal()), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    // The device-record HOB is built whatever the producer reports.
    {Site::GraphicsPpiBlock, Without(NoDisplay(Normal()), {kGraphicsInfo, kDeviceInfo})},
    // The PPI stays installed; the bring-up fails, the Graphics notification
    // finds the PPI at once and the drawing layer builds the Graphics Info HOB.
    {Site::GraphicsInfoHob, Without(NoReadySignal(Normal()), {kDeviceInfo})},
    {Site::DeviceInfoHob, Without(NoReadySignal(Normal()), {kDeviceInfo})},
    {Site::DeviceRecordHob, Without(Normal(), {kDeviceRecord})},
    {Site::BltObject, Normal()},
    {Site::BltShadow, Normal()},
    // The failed start-up had installed the drawing PPI already; the run
    // from the notification reuses it.
    {Site::ConsoleObject, Normal()},
    // Without its image the line is drawn into a new one from the renderer.
    {Site::ConsoleOutput, Normal()},
    {Site::ConsoleStateHob, Without(Normal(), {kConsoleState})},
};

// Every allocation from this one on fails.
const std::map<Site, Outcome> kExhaustedFrom = {
    {Site::PlatformSlotHob,
     Without(NoDisplay(NoAttestation(PlatformGivesUp(Normal()))),
             {kSlotHob, kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::PlatformHob,
     Without(NoDisplay(NoAttestation(NoPlatformPciHob(Normal()))), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::ProcessorRecord, Without(NoDisplay(NoAttestation(Normal())), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::FvWorkBuffer, Without(NoDisplay(VerificationOutOfPool(Normal())), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::DisplayRecord, Without(NoDisplay(Normal()), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::StackResourceMap, Without(NoDisplay(Normal()), {kStackMap, kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::GraphicsPpiBlock, Without(NoDisplay(Normal()), {kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::GraphicsInfoHob, Without(NoConsole(NoReadySignal(Normal()), 0), {kGraphicsInfo, kDeviceInfo, kDeviceRecord})},
    {Site::DeviceInfoHob, Without(NoConsole(NoReadySignal(Normal()), 0), {kDeviceInfo, kDeviceRecord})},
    {Site::DeviceRecordHob, Without(NoConsole(Normal(), 0), {kDeviceRecord})},
    {Site::BltObject, NoConsole(Normal(), 0)},
    {Site::BltShadow, NoConsole(Normal(), 0)},
    {Site::ConsoleObject, NoConsole(Normal(), 1)},
    {Site::ConsoleOutput, Without(LineNotDrawn(Normal()), {kConsoleState})},
    {Site::ConsoleStateHob, Without(Normal(), {kConsoleState})},
};

void ExpectOutcome(Boot &B, const Outcome &O) {
  ASSERT_FALSE(B.Result.Halted) << "halted in " << B.Result.HaltedIn;
  std::vector<std::string> Ran, Expected;
  for (const auto &Module : B.Result.Modules) {
    if (Module.Ran) Ran.push_back(Module.Name);
  }
  for (const auto &Module : kModules) {
    if (!O.NotDispatched.count(Module)) Expected.push_back(Module);
  }
  EXPECT_EQ(Ran, Expected) << "every module whose dependency holds runs, the later ones too";
  EXPECT_EQ(B.NotDispatched, O.NotDispatched);
  EXPECT_TRUE(B.Foundation().IsInstalled(gEfiEndOfPeiSignalPpiGuid));

  auto ExpectStatus = [&](const char *Module, EFI_STATUS Status) {
    if (!O.NotDispatched.count(Module)) {
      EXPECT_EQ(B.Status[Module], Status) << Module;
    }
  };
  ExpectStatus("EmulatedPlatform", O.Platform);
  ExpectStatus("BlockAttest", O.Attest);
  EXPECT_EQ(B.Status["EarlyVideo"], EFI_SUCCESS) << "a failed start-up leaves the Graphics notification";
  ExpectStatus("ConsoleClient", O.Client);
  EXPECT_EQ(B.DpeCommands(), O.Dpe);

  EXPECT_EQ(B.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid), O.GraphicsPpi);
  EXPECT_EQ(B.Foundation().IsInstalled(gDisplayControllerReadyPpiGuid), O.ReadySignal);
  EXPECT_EQ(B.Installations(gEarlyTextOutPpiGuid), O.TextPpi ? 1u : 0u);
  EXPECT_EQ(B.Installations(gEarlyGopPpiGuid), O.BltPpis);
  if (!O.GraphicsPpi) {
    EXPECT_GE(B.Foundation().CallbackCount(gEfiPeiGraphicsPpiGuid), 1u) << "start-up waits for a Graphics PPI";
  }

  EXPECT_TRUE(HobListIsWhole(B.Foundation()));
  for (const ModuleHob &Hob : ModuleHobs()) {
    const auto Found = B.Foundation().GuidHobs(*Hob.Guid);
    if (O.Missing.count(Hob.Name)) {
      EXPECT_TRUE(Found.empty()) << Hob.Name << " was left";
      continue;
    }
    ASSERT_EQ(Found.size(), 1u) << Hob.Name;
    EXPECT_EQ(Found[0].RequestedLength, Hob.Length) << Hob.Name;
    EXPECT_TRUE(Hob.Complete(Found[0].Data)) << Hob.Name;
  }
  EXPECT_EQ(B.Foundation().GuidHobs(gPlatformPciInfoHobGuid).size(), O.PlatformPciHob ? 1u : 0u);
}

enum class Fault { Once, Exhausted };
void PrintTo(Fault F, std::ostream *Os) { *Os << (F == Fault::Once ? "failing once" : "exhausted from"); }

class AllocationSweep : public ::testing::TestWithParam<std::tuple<Fault, unsigned>> {};
constexpr unsigned kShards = 4;

TEST(AllocationSweep, ANormalBootAllocatesWhereTheSweepExpects) {
  const auto Sites = SitesOfANormalBoot();
  EXPECT_GE(Sites.size(), 20u);
}

// Shard k fails allocations k + 1, k + 1 + kShards, ... of a normal boot.
TEST_P(AllocationSweep, EveryPointGivesTheDocumentedStatusesAndTheBootGoesOn) {
  const auto [Mode, Shard] = GetParam();
  const auto Sites = SitesOfANormalBoot();
  ASSERT_FALSE(HasFailure());
  const auto &Table = Mode == Fault::Once ? kFailingOnce : kExhaustedFrom;
  for (size_t N = Shard + 1; N <= Sites.size(); N += kShards) {
    const Site Where = Sites[N - 1];
    SCOPED_TRACE(testing::Message() << "allocation " << N << " of " << Sites.size() << " (" << SiteName(Where) << ")");
    Emu::BoardConfig Config = SweepBoard();
    Config.Faults.FailNth = uint32_t(N);
    Config.Faults.FailAllAfter = Mode == Fault::Exhausted;
    Boot B(Config);

    // The point failed, and only it (or everything from it on).
    const auto &All = B.Foundation().Allocations();
    size_t Counted = 0;
    for (const auto &A : All) {
      ++Counted;
      const bool Fails = Counted == N || (Mode == Fault::Exhausted && Counted > N);
      EXPECT_EQ(A.Status, Fails ? EFI_OUT_OF_RESOURCES : EFI_SUCCESS) << "allocation " << Counted;
    }
    ASSERT_GE(Counted, N);

    ExpectOutcome(B, Table.at(Where));
  }
}

INSTANTIATE_TEST_SUITE_P(Sweep, AllocationSweep,
                         ::testing::Combine(::testing::Values(Fault::Once, Fault::Exhausted), ::testing::Range(0u, kShards)),
                         [](const auto &Info) {
                           return std::string(std::get<0>(Info.param) == Fault::Once ? "FailingOnce" : "ExhaustedFrom") +
                                  "Shard" + std::to_string(std::get<1>(Info.param));
                         });

}  // namespace
}  // namespace Reliability
