// Every device wait of a boot that can hang, made to hang: the mailbox waits
// (busy, ready, response ready, echo, complete), the display controller's
// readiness, the transmitter's acknowledge and the vertical retrace. The
// boot must end within the board time the bounds of those waits allow, with
// the statuses the modules document, and go on to End of PEI.
#include "ReliabilityBench.h"

#include "Emulator/DisplayController.h"

namespace Reliability {
namespace {

using Security = Emu::SecurityController;

// A mailbox wait that runs out takes 1,000,000 polls 10 microseconds apart;
// a display wait gives up after one second of the counter.
constexpr uint64_t kMailboxWaitUs = 1'000'000ull * 10;
constexpr uint64_t kDisplayWaitUs = 1'000'000;

struct WaitCase {
  const char *Name;
  std::function<void(Emu::BoardConfig &)> Configure;
  std::function<void(Emu::Board &)> Prepare;  // faults the board options do not name
  unsigned MailboxWaits;   // waits that run out
  unsigned DisplayWaits;
  std::vector<uint32_t> Dpe;  // DPE commands that reached the controller
  bool Display = true;     // the bring-up succeeds and the console prints
};
void PrintTo(const WaitCase &C, std::ostream *Os) { *Os << C.Name; }

// The controller holds a state no wait accepts after the response was read:
// the complete wait, and the ready wait of the next exchange, run out.
void CompleteNever(Emu::Board &Board) {
  auto &F = Board.Security().Fault();
  F.ErrorState = Security::ResponseReady;
  F.ErrorAt = Security::Wait::Complete;
  F.ErrorExchange = 1;
  F.ErrorReads = 0xFFFFFFFF;
}

const WaitCase kCases[] = {
    // Stepping 0: the get-profile exchange fails, the destroy command follows
    // and fails the same way; the entry succeeds either way.
    {"MailboxBusyNeverClears", [](auto &C) { C.Security.StuckBusy = true; }, nullptr, 2, 0, {}},
    {"MailboxNeverReady", [](auto &C) { C.Security.NeverReady = true; }, nullptr, 2, 0, {}},
    // Busy never clears after the doorbell: the response-ready wait runs out,
    // then the busy wait of the destroy command.
    {"ResponseNeverReady", [](auto &C) { C.Security.BusyReads = 0xFFFFFFFF; }, nullptr, 2, 0, {1}},
    // The echo wait runs out (EFI_TIMEOUT); the controller drops the
    // unclaimed response a second later, so the destroy command reaches it
    // and its echo wait runs out the same way.
    {"EchoNeverMatches", [](auto &C) { C.Security.EchoNeverMatches = true; }, nullptr, 2, 0, {1, 15}},
    {"CompleteNever", nullptr, CompleteNever, 2, 0, {1}},
    // The controller never reports ready: no mode, no Graphics PPI, the
    // module waits for one from another module.
    {"DisplayNeverReady", [](auto &C) { C.Display.ReadyNever = true; }, nullptr, 0, 1, {1, 6}, false},
    // The mode is set either way; the transmitter's release is given up on.
    {"AcknowledgeNever", [](auto &C) { C.Display.AckNever = true; }, nullptr, 0, 1, {1, 6}},
    {"RetraceNever", [](auto &C) { C.Display.RetraceNever = true; }, nullptr, 0, 1, {1, 6}},
    {"AcknowledgeAndRetraceNever",
     [](auto &C) {
       C.Display.AckNever = true;
       C.Display.RetraceNever = true;
     },
     nullptr, 0, 2, {1, 6}},
    {"EveryWaitOfTheBoot",
     [](auto &C) {
       C.Security.StuckBusy = true;
       C.Display.AckNever = true;
       C.Display.RetraceNever = true;
     },
     nullptr, 2, 2, {}},
};

class DeviceWaits : public ::testing::TestWithParam<WaitCase> {};

TEST_P(DeviceWaits, TheBootEndsInBoundedBoardTimeWithTheDocumentedStatuses) {
  const WaitCase &Case = GetParam();
  const uint64_t NormalTicks = Boot(SweepBoard()).Ticks;

  Emu::BoardConfig Config = SweepBoard();
  if (Case.Configure) Case.Configure(Config);
  Boot B(Config, Case.Prepare);
  ASSERT_FALSE(B.Result.Halted) << "halted in " << B.Result.HaltedIn;
  // Without a display there is no console for the client: it is not dispatched.
  std::vector<std::string> Ran, Expected = kModules;
  for (const auto &Module : B.Result.Modules) {
    if (Module.Ran) Ran.push_back(Module.Name);
  }
  if (!Case.Display) Expected.pop_back();
  EXPECT_EQ(Ran, Expected);
  EXPECT_TRUE(B.Foundation().IsInstalled(gEfiEndOfPeiSignalPpiGuid));

  // Board time beyond a normal boot: each wait that ran out took its bound
  // (less what the same wait, or the part of the boot it cut short, took in
  // a normal boot), and nothing waited longer. A mailbox poll also costs its
  // register read and the counter reads and pauses of its delay, each of
  // which moves the board's counter on: at most 25 microseconds a poll.
  auto &Clock = B.Board->GetMachine().Clock();
  const uint64_t Waited = B.Ticks > NormalTicks ? B.Ticks - NormalTicks : 0;
  const uint64_t Least = Clock.MicrosecondsToTicks(Case.MailboxWaits * kMailboxWaitUs + Case.DisplayWaits * kDisplayWaitUs * 9 / 10);
  const uint64_t Most =
      Clock.MicrosecondsToTicks(Case.MailboxWaits * kMailboxWaitUs * 5 / 2 + Case.DisplayWaits * kDisplayWaitUs * 21 / 20 + 50'000);
  EXPECT_GE(Waited, Least) << "ticks beyond a normal boot";
  EXPECT_LE(Waited, Most) << "ticks beyond a normal boot";

  // DPE failures never leave BlockAttest; a display that does not come up
  // leaves EarlyVideo waiting for a Graphics PPI.
  EXPECT_EQ(B.Status["BlockAttest"], EFI_SUCCESS);
  EXPECT_EQ(B.DpeCommands(), Case.Dpe);
  EXPECT_EQ(B.Status["EarlyVideo"], EFI_SUCCESS);
  EXPECT_EQ(B.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid), Case.Display);
  EXPECT_EQ(B.Foundation().IsInstalled(gDisplayControllerReadyPpiGuid), Case.Display);
  EXPECT_EQ(B.Foundation().IsInstalled(gEarlyTextOutPpiGuid), Case.Display);
  if (Case.Display) {
    EXPECT_EQ(B.Status["ConsoleClient"], EFI_SUCCESS);
  } else {
    EXPECT_EQ(B.NotDispatched, std::set<std::string>{"ConsoleClient"});
  }
  EXPECT_EQ(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).size(), Case.Display ? 1u : 0u);
  EXPECT_TRUE(HobListIsWhole(B.Foundation()));
}

INSTANTIATE_TEST_SUITE_P(Hang, DeviceWaits, ::testing::ValuesIn(kCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Without a counter rate (CPUID leaf 0x15 zero) the waits count polls
// instead of time: they still end, and the boot with them.
TEST(DeviceWaitsWithoutCounterRate, StillEndAndTheBootGoesOn) {
  Emu::BoardConfig Config = SweepBoard();
  Config.Cpu.TscDenominator = 0;
  Config.Security.StuckBusy = true;
  Config.Display.AckNever = true;
  Config.Display.RetraceNever = true;
  Boot B(Config);
  ASSERT_FALSE(B.Result.Halted) << "halted in " << B.Result.HaltedIn;
  EXPECT_EQ(B.Status["BlockAttest"], EFI_SUCCESS);
  EXPECT_TRUE(B.DpeCommands().empty());
  EXPECT_EQ(B.Status["ConsoleClient"], EFI_SUCCESS);
  EXPECT_EQ(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).size(), 1u);
  EXPECT_LT(B.Ticks, B.Board->GetMachine().Clock().MicrosecondsToTicks(60'000'000)) << "board time " << B.Ticks;
}

// A counter that does not move, or a processor whose maximum basic leaf is
// below 0x15 (leaf 0x15 would answer with another leaf's data): the boot
// ends as a normal one, and leaf 0x15 is read only where it exists.
TEST(DeviceWaitsWithABrokenCounter, TheBootEndsAsANormalOne) {
  struct Case {
    const char *Name;
    std::function<void(Emu::BoardConfig &)> Configure;
  } Cases[] = {
      {"standing counter",
       [](Emu::BoardConfig &C) {
         C.Cpu.TicksPerTscRead = 0;
         C.Cpu.TicksPerPause = 0;
       }},
      {"no leaf 0x15",
       [](Emu::BoardConfig &C) {
         C.Cpu.MaxBasicLeaf = 0x0B;
         C.Cpu.TscNumerator = 0xFFFFFFFF;
         C.Cpu.CrystalHz = 0xFFFFFFFF;
       }},
  };
  for (const Case &C : Cases) {
    Emu::BoardConfig Config = SweepBoard();
    C.Configure(Config);
    Boot B(Config);
    ASSERT_FALSE(B.Result.Halted) << C.Name << ": halted in " << B.Result.HaltedIn;
    EXPECT_EQ(B.Status["BlockAttest"], EFI_SUCCESS) << C.Name;
    EXPECT_EQ(B.DpeCommands(), (std::vector<uint32_t>{1, 6})) << C.Name;
    EXPECT_EQ(B.Status["ConsoleClient"], EFI_SUCCESS) << C.Name;
    EXPECT_EQ(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).size(), 1u) << C.Name;
    EXPECT_EQ(B.Board->GetMachine().LeavesBeyondMaxBasicLeaf(), 0u) << C.Name;
  }
}

}  // namespace
}  // namespace Reliability
