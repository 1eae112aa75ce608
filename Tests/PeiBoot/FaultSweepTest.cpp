// Pool exhaustion at every pool allocation of a whole boot (faults.fail_nth
// = 1 to N, pool allocations counted), seen the way peiboot sees it: each
// boot runs to End of PEI, nothing halts, the report is built from whatever
// state the failure left, and its statuses are the documented ones. The
// board is the built-in one with a short client text and no banner: the
// console's first line takes its line image and later lines take nothing,
// so a few characters cover those points. The points are split over shards
// that CTest runs side by side. (Tests/Reliability sweeps pages and HOBs as
// well, site by site.)
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/PeiFoundation.h"
#include "Report.h"

namespace {

using PeiBoot::Json;

constexpr uint32_t kShards = 4;
constexpr const char *kOk = "0x00000000";
constexpr const char *kOutOfResources = "0x80000009";
// BlockAttest's verification buffer: (3 volumes + 1) x 48-byte digests.
constexpr uint32_t kVerificationBufferSize = 4 * 48;

const char *const kModules[] = {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"};
const std::vector<std::string> kDefaultTraffic = {"get-profile", "derive-context"};

Emu::BoardConfig PoolFaultBoard(uint32_t Nth) {
  Emu::BoardConfig Config;
  Config.Faults.FailNth = Nth;
  Config.Faults.Pool = true;
  Config.Faults.Pages = false;
  Config.Faults.Hob = false;
  Config.Console.Banner = false;
  Config.Console.Text = "Early\n";
  return Config;
}

uint32_t PoolAllocationsOfABoot() {
  static uint32_t Count = 0;
  if (Count == 0) {
    Emu::Board Board(PoolFaultBoard(0));
    Board.Boot();
    Count = Board.Foundation().CountedAllocations();
  }
  return Count;
}

std::vector<std::string> Commands(const Json &Report) {
  std::vector<std::string> Sent;
  for (const auto &E : Report["attestation"]["dpe"]) Sent.push_back(E["command"]);
  return Sent;
}

class PoolExhaustion : public ::testing::TestWithParam<uint32_t> {};

TEST_P(PoolExhaustion, EveryPoolAllocationFailsCleanly) {
  const uint32_t Total = PoolAllocationsOfABoot();
  ASSERT_GT(Total, 10u) << "a boot allocates more pool than this";

  for (uint32_t Nth = GetParam() + 1; Nth <= Total; Nth += kShards) {
    Emu::Board Board(PoolFaultBoard(Nth));
    // Pool allocations counted when each module returned: who made the Nth.
    std::vector<uint32_t> CountAfter;
    const auto Result =
        Board.Boot([&](const Emu::ModuleRun &) { CountAfter.push_back(Board.Foundation().CountedAllocations()); });
    std::string Owner = "End of PEI";
    for (size_t M = 0; M < CountAfter.size(); ++M) {
      if (Nth <= CountAfter[M]) {
        Owner = kModules[M];
        break;
      }
    }
    const Json R = PeiBoot::BuildReport(Board, Result, "");
    SCOPED_TRACE("pool allocation " + std::to_string(Nth) + " of " + std::to_string(Total) + " (" + Owner + ")");

    ASSERT_FALSE(R["halted"].get<bool>()) << R["halted_in"];
    ASSERT_EQ(R["modules"].size(), 4u);
    const Json &Failed = R["allocations"]["failed"];
    ASSERT_EQ(Failed.size(), 1u) << "exactly the Nth pool allocation fails";
    EXPECT_EQ(Failed[0]["kind"], "pool");
    EXPECT_EQ(Failed[0]["status"], kOutOfResources);
    EXPECT_NE(std::find(R["ppi_names"].begin(), R["ppi_names"].end(), "END_OF_PEI_SIGNAL_PPI"), R["ppi_names"].end())
        << "the boot reaches End of PEI";

    const std::string Platform = R["modules"][0]["entry_status"], Attest = R["modules"][1]["entry_status"],
                      Video = R["modules"][2]["entry_status"];
    const Json &Client = R["modules"][3]["entry_status"];
    EXPECT_EQ(Platform, kOk) << "the platform module allocates no pool";
    EXPECT_EQ(Video, kOk) << "a failed start-up leaves the Graphics notification, which registers";

    // BlockAttest fails only when its verification buffer is refused, and
    // then sends nothing after the profile query; a missing processor-type
    // record means no attestation at all.
    const bool VerificationBuffer = Owner == "BlockAttest" && Failed[0]["size"] == kVerificationBufferSize;
    EXPECT_EQ(Attest, VerificationBuffer ? kOutOfResources : kOk);
    if (VerificationBuffer) {
      EXPECT_EQ(Commands(R), std::vector<std::string>{"get-profile"});
      EXPECT_FALSE(R["attestation"]["verified"].get<bool>());
    } else if (Owner == "BlockAttest") {
      EXPECT_TRUE(Commands(R).empty()) << "no processor-type record: nothing sent";
      EXPECT_TRUE(R["attestation"]["processor_type"].is_null());
    } else {
      EXPECT_EQ(Commands(R), kDefaultTraffic);
      EXPECT_EQ(R["attestation"]["measurement"], R["attestation"]["stored_digest"]);
    }

    // The console is up unless EarlyVideo lost the allocation; the client
    // runs on it, or is not dispatched.
    const bool Console =
        std::find(R["ppi_names"].begin(), R["ppi_names"].end(), "EARLY_TEXT_OUT_PPI") != R["ppi_names"].end();
    if (Owner != "EarlyVideo") {
      EXPECT_TRUE(Console);
    }
    if (Console) {
      EXPECT_TRUE(Client == kOk || Client == kOutOfResources) << Client;
      ASSERT_FALSE(R["console"].is_null()) << "the console-state HOB is a HOB, not pool";
      EXPECT_EQ(R["console"]["hob_count"], 1);
      EXPECT_EQ(R["console"]["present"], true);
      EXPECT_EQ(R["console"]["rows"], 31);
      EXPECT_EQ(R["console"]["columns"], 100);
    } else {
      EXPECT_TRUE(Client.is_null()) << Client;
      EXPECT_EQ(R["modules"][3]["why"], "unsatisfied: gEarlyTextOutPpiGuid");
      EXPECT_TRUE(R["console"].is_null());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PoolAllocationPoints, PoolExhaustion, ::testing::Range(0u, kShards));

// Pool that runs out at the console's line image (the last pool a boot of
// the short text takes) and stays out while the client prints many lines:
// every line fails its allocations, and the report lists the first failures
// and counts the others.
TEST(AllocationReport, ManyFailuresAreListedFirstAndCounted) {
  Emu::BoardConfig Config = PoolFaultBoard(PoolAllocationsOfABoot() - 1);
  Config.Faults.FailAllAfter = true;
  for (int Line = 0; Line < 400; ++Line) Config.Console.Text += "line\n";
  Emu::Board Board(Config);
  const Json R = PeiBoot::BuildReport(Board, Board.Boot(), "");
  std::vector<size_t> Failures;
  const auto &All = Board.Foundation().Allocations();
  for (size_t I = 0; I < All.size(); ++I) {
    if (All[I].Status != EFI_SUCCESS) Failures.push_back(I);
  }
  ASSERT_GT(Failures.size(), 64u);
  const Json &Failed = R["allocations"]["failed"];
  ASSERT_EQ(Failed.size(), 32u);
  for (size_t I = 0; I < Failed.size(); ++I) EXPECT_EQ(Failed[I]["index"], Failures[I]);
  EXPECT_EQ(R["allocations"]["failed_not_listed"], Failures.size() - 32);
}

}  // namespace
