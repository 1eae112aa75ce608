// peiboot --trace: the default boot's device accesses and calls, in order,
// as text and as Chrome trace-event JSON.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

// One parsed line of the text trace. Time stays as text until Nanoseconds converts it, Module is
// the second word, and What holds the rest of the line, inner spaces included, so that InOrder can
// search it.
struct TraceLine {
  std::string Time, Module, What;
};

// Blank lines and lines starting with '#' carry no access and are dropped; the others keep their
// file order, which the ordering checks rely on. For example, "12.345 EarlyVideo CRTC[0x00] <-
// 0x7F" gives Time "12.345", Module "EarlyVideo" and What "CRTC[0x00] <- 0x7F".
std::vector<TraceLine> ReadTrace(const std::string &Text) {
  std::vector<TraceLine> Lines;
  std::istringstream In(Text);
  std::string Line;
  while (std::getline(In, Line)) {
    if (Line.empty() || Line[0] == '#') continue;
    std::istringstream Fields(Line);
    TraceLine T;
    // std::ws eats the padding after the module name; std::getline would otherwise keep it at the
    // front of What.
    Fields >> T.Time >> T.Module >> std::ws;
    std::getline(Fields, T.What);
    Lines.push_back(T);
  }
  return Lines;
}

// Board time "123.456" in nanoseconds.
uint64_t Nanoseconds(const std::string &Time) {
  // Both halves are read as integers, so "123.456" becomes 123 * 1000 + 456 = 123456. This needs
  // exactly three digits after the dot: "1.5" would give 1005, not 1500.
  const size_t Dot = Time.find('.');
  return std::stoull(Time.substr(0, Dot)) * 1000 + std::stoull(Time.substr(Dot + 1));
}

// Whether Wanted appear in Lines in this order (other lines in between), each
// in a line of Module.
::testing::AssertionResult InOrder(const std::vector<TraceLine> &Lines, const std::string &Module,
                                   const std::vector<std::string> &Wanted) {
  // Index of the first wanted text not found yet. One pass suffices, and a line satisfies at most
  // one entry, so a text listed twice, such as "MISC_OUTPUT <- 0x2F", needs two separate lines.
  // Wanted must not be empty, as its first entry is read for the first line.
  size_t Next = 0;
  for (const auto &L : Lines) {
    const std::string &W = Wanted[Next];
    // The order of the conditions matters: Next advances only once module and text both match.
    // Returning on the last match keeps Wanted[Next] in range for the next round and for the
    // failure message.
    if (L.Module == Module && L.What.find(W) != std::string::npos && ++Next == Wanted.size())
      return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "\"" << Wanted[Next] << "\" (of " << Module << ") missing or out of order";
}

TEST(PeiBootTrace, TextListsTheBootsAccessesInOrder) {
  Scratch Dir;
  const auto Path = Dir / "boot.trace";
  const Boot B = RunPeiboot({"--trace", Path.string(), "--quiet"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  const auto Lines = ReadTrace(Slurp(Path));
  // Without a minimum length, the time check below would pass on an empty trace.
  ASSERT_GT(Lines.size(), 500u);

  // Times may repeat but not go back, across the lines of all modules together.
  uint64_t Last = 0;
  for (const auto &L : Lines) {
    const uint64_t Now = Nanoseconds(L.Time);
    ASSERT_GE(Now, Last) << L.What;
    Last = Now;
  }
  // The mode set of 800 x 600: CRTC timing, pitch and clock, then the
  // miscellaneous output, each write by register name.
  EXPECT_TRUE(InOrder(Lines, "EarlyVideo",
                      {"CRTC[0x80] <- 0xA8", "MISC_OUTPUT <- 0x2F", "CRTC[0x00] <- 0x7F", "CRTC[0x01] <- 0x63",
                       "CRTC[0x06] <- 0x72", "CRTC[0x10] <- 0x58", "CRTC[0x07] <- 0xE0", "CRTC[0xAE] <- 0xA0",
                       "CRTC[0x13] <- 0x90", "CRTC[0xB0] <- 0x01", "CRTC[0xC0] <- 0xEE", "CRTC[0xC1] <- 0x67",
                       "MISC_OUTPUT <- 0x2F", "SEQ[0x01] <- 0x01"}));
  // The path's configuration, by bus/device/function and register.
  EXPECT_TRUE(InOrder(Lines, "EarlyVideo",
                      {"cfg 40:07.0 0x018 PrimaryBus <- 0x40", "cfg 40:07.0 0x019 SecondaryBus <- 0x42",
                       "cfg 42:00.0 0x01A SubordinateBus <- 0x43", "cfg 40:07.0 0x03E BridgeControl <- 0x0008",
                       "cfg 43:00.0 0x010 Bar0 <- 0xFFFFFFFF"}));
  // The mailbox exchanges of the attestation, get-profile then derive:
  // request words and doorbell through the register-access service, the
  // status polls, the echo and the response.
  EXPECT_TRUE(InOrder(Lines, "BlockAttest",
                      {"rdmsr 0x13A -> 0x0000008000000000",
                       "call RegisterAccess.Write(address 0x2D120410 width 2) = EFI_SUCCESS",
                       "mailbox 0x2D120410 REQUEST_DATA0 <- 0x44504543",
                       "mailbox 0x2D120414 REQUEST_DATA1 <- 0x00000001",
                       "mailbox 0x2D120408 DOORBELL <- 0x00001003",
                       "mailbox 0x2D0202B4 COMMAND_ECHO -> 0x80001003",
                       "mailbox 0x2D0202B0 RESPONSE_LENGTH -> 0x00000018",
                       "mailbox 0x2D120418 RESPONSE_DATA0 -> 0x44504552",
                       "mailbox 0x2D120414 REQUEST_DATA1 <- 0x00000006",
                       "mailbox 0x2D120408 DOORBELL <- 0x00001003",
                       "mailbox 0x2D0202B0 RESPONSE_LENGTH -> 0x0000002C"}));
  // PEI services, PPI installations and notifications, and HOBs by name.
  EXPECT_TRUE(InOrder(Lines, "EarlyVideo",
                      {"hob STACK_RESOURCE_MAP_HOB", "install EFI_PEI_GRAPHICS_PPI", "hob GRAPHICS_INFO_HOB",
                       "install DISPLAY_CONTROLLER_READY_PPI", "install EARLY_TEXT_OUT_PPI",
                       "notify register callback END_OF_PEI_SIGNAL_PPI", "notify run END_OF_PEI_SIGNAL_PPI",
                       "hob EARLY_CONSOLE_STATE"}));
  EXPECT_TRUE(InOrder(Lines, "ConsoleClient", {"call LocatePpi(EARLY_TEXT_OUT_PPI", "= EFI_SUCCESS"}));
}

// Runs with the same options as the text test; only the file name differs, so the ".json" ending
// selects the format.
TEST(PeiBootTrace, JsonFileIsAChromeTrace) {
  Scratch Dir;
  const auto Path = Dir / "boot.json";
  const Boot B = RunPeiboot({"--trace", Path.string(), "--quiet"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  const Json Doc = Json::parse(Slurp(Path));
  ASSERT_TRUE(Doc["traceEvents"].is_array());

  // Filled from the thread_name events as the loop meets them. An event on a thread is accepted
  // only after the event naming that thread, so the order within traceEvents matters.
  std::set<std::string> Threads;
  std::set<int64_t> Tids;
  bool SawCrtcWrite = false, SawCall = false;
  for (const auto &E : Doc["traceEvents"]) {
    ASSERT_TRUE(E["name"].is_string() && E["ph"].is_string() && E["pid"].is_number_integer() &&
                E["tid"].is_number_integer())
        << E.dump();
    // Metadata events describe threads and take no place on the time line, so they skip the
    // timestamp and category checks.
    if (E["ph"] == "M") {
      if (E["name"] == "thread_name") {
        Threads.insert(E["args"]["name"].get<std::string>());
        Tids.insert(E["tid"].get<int64_t>());
      }
      continue;
    }
    ASSERT_TRUE(E["ts"].is_number() && E["cat"].is_string()) << E.dump();
    ASSERT_TRUE(Tids.count(E["tid"].get<int64_t>())) << "no thread named for " << E.dump();
    // A complete event ("X") spans time and needs a duration; whatever else remains must be an
    // instant event ("i").
    if (E["ph"] == "X") {
      ASSERT_TRUE(E["dur"].is_number()) << E.dump();
      SawCall = true;
    } else {
      ASSERT_EQ(E["ph"], "i") << E.dump();
    }
    const std::string Text = E["args"]["text"];
    // Accumulates over the loop: one event with this write, which the text test also expects, is
    // enough.
    SawCrtcWrite |= Text.find("CRTC[0x13] <- 0x90") != std::string::npos;
  }
  EXPECT_TRUE(SawCrtcWrite);
  EXPECT_TRUE(SawCall);
  EXPECT_TRUE(Threads.count("BlockAttest") && Threads.count("EarlyVideo"));
}

// A trace that cannot be written fails the command with the reason; the
// boot still runs to its end and the other outputs are written.
TEST(PeiBootTrace, AnUnwritableTraceFails) {
  Scratch Dir;
  const struct {
    std::string Path, Reason;
  } Cases[] = {{(Dir / "missing" / "boot.trace").string(), "No such file or directory"},
               {"/dev/full", "No space left on device"}};
  for (const auto &Case : Cases) {
    SCOPED_TRACE(Case.Path);
    const Boot B = RunPeiboot({"--trace", Case.Path, "--quiet"}, Dir);
    EXPECT_EQ(B.Run.Exit, 1);
    EXPECT_NE(B.Run.Err.find("cannot write " + Case.Path + ": " + Case.Reason), std::string::npos) << B.Run.Err;
    for (const char *Module : {"BlockAttest", "EarlyVideo", "ConsoleClient"})
      EXPECT_EQ(ModuleStatus(B.Report, Module), "0x00000000") << Module;
    EXPECT_TRUE(std::filesystem::exists(B.Screenshot));
    std::filesystem::remove(B.Screenshot);
  }
}

}  // namespace
