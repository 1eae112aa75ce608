// StartupAllAPs of the MP services PPI: single-thread mode runs the APs one
// after another in ascending order, the time-out is kept, and an AP that
// never returns ends the call (or, without a time-out, stops the BSP too).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "Emulator/Machine.h"

namespace {

using Emu::Machine;

constexpr uint32_t kSuccess = 0, kInvalidParameter = 0x80000002, kDeviceError = 0x80000007, kTimeout = 0x80000012;
constexpr unsigned kAps = 3;
// 300 counter reads of 160 ticks at 48 MHz: one millisecond of board time.
constexpr unsigned kReadsPerMillisecond = 300;

Emu::CpuConfig ThreeAps() {
  Emu::CpuConfig C;
  C.ApCount = kAps;
  return C;
}

// What the APs did: who ran in which order, and whether they overlapped.
struct Runs {
  std::mutex Lock;
  std::vector<unsigned> Order;
  std::atomic<unsigned> Running{0};
  std::atomic<unsigned> MostAtOnce{0};
  std::atomic<unsigned> Arrived{0};
  bool WaitForAll = false;  // each AP waits (host time, bounded) until all have started
};

void EFIAPI SpendAMillisecond(void *Argument) {
  auto &R = *static_cast<Runs *>(Argument);
  const unsigned Now = ++R.Running;
  for (unsigned Seen = R.MostAtOnce; Now > Seen && !R.MostAtOnce.compare_exchange_weak(Seen, Now);) {
  }
  {
    std::lock_guard<std::mutex> Guard(R.Lock);
    R.Order.push_back(Emu::CurrentProcessor()->Index());
  }
  ++R.Arrived;
  const auto Until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  while (R.WaitForAll && R.Arrived < kAps && std::chrono::steady_clock::now() < Until) std::this_thread::yield();
  for (unsigned I = 0; I < kReadsPerMillisecond; ++I) Machine::Current()->ReadTsc();
  --R.Running;
}

uint32_t CallStartupAllAps(Machine &M, EFI_AP_PROCEDURE Procedure, bool SingleThread, UINTN TimeoutUs, void *Argument,
                       bool *Halted = nullptr) {
  uint32_t Status = 0xFFFFFFFF;
  const bool Returned = M.RunOnBsp([&] {
    Status = uint32_t(M.MpServices()->StartupAllAPs(nullptr, M.MpServices(), Procedure, SingleThread, TimeoutUs,
                                                    Argument));
  });
  if (Halted) *Halted = !Returned;
  return Status;
}

struct TimeCase {
  std::string Name;
  bool SingleThread;
  UINTN TimeoutUs;
  uint32_t Status;
  unsigned Ran;  // APs that ran the procedure
};
void PrintTo(const TimeCase &C, std::ostream *Os) { *Os << C.Name; }

class StartupAllAps : public testing::TestWithParam<TimeCase> {};

TEST_P(StartupAllAps, ModeAndTimeOut) {
  const TimeCase &Case = GetParam();
  Machine M(ThreeAps());
  Runs R;
  R.WaitForAll = !Case.SingleThread;

  EXPECT_EQ(CallStartupAllAps(M, SpendAMillisecond, Case.SingleThread, Case.TimeoutUs, &R), Case.Status);

  ASSERT_EQ(R.Order.size(), Case.Ran);
  if (Case.SingleThread) {
    EXPECT_EQ(R.MostAtOnce, 1u) << "single-thread mode ran two APs at once";
    for (unsigned I = 0; I < Case.Ran; ++I) EXPECT_EQ(R.Order[I], I + 1) << "not in ascending order";
  } else {
    EXPECT_EQ(R.MostAtOnce, kAps) << "the APs did not run at the same time";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, StartupAllAps,
    testing::Values(TimeCase{"OneByOneWithoutLimit", true, 0, kSuccess, kAps},
                    TimeCase{"OneByOneWithinTheTimeOut", true, 3500, kSuccess, kAps},
                    // The third starts at 2 ms, before the time-out, and ends after it.
                    TimeCase{"OneByOneLastEndsLate", true, 2500, kTimeout, kAps},
                    // At 2 ms the time-out has passed: the third never starts.
                    TimeCase{"OneByOneLastNeverStarts", true, 1500, kTimeout, 2},
                    TimeCase{"AtOnceWithinTheTimeOut", false, 1500, kSuccess, kAps},
                    TimeCase{"AtOnceLongerThanTheTimeOut", false, 500, kTimeout, kAps}),
    [](const auto &Info) { return Info.param.Name; });

void EFIAPI Nothing(void *) {}

void EFIAPI StartAllFromAnAp(void *Argument) {
  Machine &M = *Machine::Current();
  *static_cast<uint32_t *>(Argument) =
      uint32_t(M.MpServices()->StartupAllAPs(nullptr, M.MpServices(), Nothing, FALSE, 0, nullptr));
}

TEST(StartupAllApsRefusal, NoProcedureOrCalledFromAnAp) {
  Machine M(ThreeAps());
  EXPECT_EQ(CallStartupAllAps(M, nullptr, false, 0, nullptr), kInvalidParameter);
  uint32_t FromAp = 0;
  ASSERT_TRUE(M.RunOnBsp([&] { M.MpServices()->StartupThisAP(nullptr, M.MpServices(), StartAllFromAnAp, 1, 0, &FromAp); }));
  EXPECT_EQ(FromAp, kDeviceError);
}

// The last AP never returns: it stops in the dead-loop detection.
void EFIAPI LastApHangs(void *) {
  if (Emu::CurrentProcessor()->Index() == kAps) {
    for (;;) Machine::Current()->Pause();
  }
}

TEST(StartupAllApsHang, TimeOutEndsTheCallNoLimitStopsTheBsp) {
  {
    Machine M(ThreeAps());
    bool Halted = false;
    EXPECT_EQ(CallStartupAllAps(M, LastApHangs, false, 1000, nullptr, &Halted), kTimeout);
    EXPECT_FALSE(Halted);
  }
  Machine M(ThreeAps());
  bool Halted = false;
  CallStartupAllAps(M, LastApHangs, false, 0, nullptr, &Halted);
  EXPECT_TRUE(Halted) << "with no time-out the BSP waits for ever";
}

}  // namespace
