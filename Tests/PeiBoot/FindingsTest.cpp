// The summary's verdict and the report's findings: one per thing that went
// wrong or was unusual, with the module it concerns and the report fields
// it comes from; a clean boot says so in one line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

const Json *FindingOf(const Json &Report, const std::string &Kind) {
  for (const auto &F : Report["findings"]) {
    if (F["kind"] == Kind) return &F;
  }
  return nullptr;
}

TEST(Findings, EachThingThatWentWrongIsNamedWithItsModule) {
  const struct {
    const char *Name;
    std::vector<std::string> Args;
    const char *Kind;
    const char *Module;  // null: the board's
    const char *Words;   // in the summary
  } Cases[] = {
      {"an injected allocation failure", {"--set", "faults.fail_nth=18"}, "allocation failed", "EarlyVideo",
       "1 allocation failed; the first: pool of 8 bytes (allocation 18, by EarlyVideo): EFI_OUT_OF_RESOURCES"},
      {"a controller stuck busy", {"--set", "security.stuck_busy=true"}, "attestation", "BlockAttest",
       "attestation: nothing reached the security controller"},
      {"a derive refused", {"--set", "dpe.refuse=derive"}, "attestation", "BlockAttest",
       "derive-context refused with DPE status"},
      {"no display controller", {"--set", "display.present=false"}, "not dispatched", "ConsoleClient",
       "ConsoleClient was not dispatched: its dependency gEarlyTextOutPpiGuid never held"},
      {"a display path without its bridge", {"--set", "display.bridge_present=false"}, "master aborts", nullptr,
       "nothing decoded (master aborts:"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    Scratch Dir;
    std::vector<std::string> Args = {"--json", (Dir / "report.json").string()};
    Args.insert(Args.end(), C.Args.begin(), C.Args.end());
    const ToolRun Run = RunTool(PEIBOOT_PATH, Args, Dir);
    ASSERT_EQ(Run.Exit, 0) << Run.Err;
    const Json Report = Json::parse(Slurp(Dir / "report.json"));
    const Json *F = FindingOf(Report, C.Kind);
    ASSERT_NE(F, nullptr) << Report["findings"];
    EXPECT_EQ((*F)["module"], C.Module ? Json(C.Module) : Json(nullptr)) << *F;
    EXPECT_FALSE((*F)["fields"].empty()) << *F;
    EXPECT_NE(Run.Out.find(C.Words), std::string::npos) << Run.Out;
    EXPECT_EQ(Run.Out.find("verdict: clean"), std::string::npos) << Run.Out;
  }
}

TEST(Findings, ACleanBootSaysSoAndABoardWithoutAScreenStillBoots) {
  Scratch Dir;
  const Boot Clean = RunPeiboot({}, Dir);
  ASSERT_EQ(Clean.Run.Exit, 0) << Clean.Run.Err;
  EXPECT_TRUE(Clean.Report["findings"].empty()) << Clean.Report["findings"];
  EXPECT_NE(Clean.Run.Out.find("verdict: clean"), std::string::npos) << Clean.Run.Out;

  // The default screenshot of a board that shows no screen is a finding, and
  // the boot that ran exits 0; asked for with --screenshot, it is a failure.
  const auto Report = Dir / "report.json";
  const ToolRun NoScreen = RunTool(PEIBOOT_PATH, {"--set", "display.present=false", "--json", Report.string()}, Dir);
  EXPECT_EQ(NoScreen.Exit, 0) << NoScreen.Err;
  EXPECT_NE(NoScreen.Out.find("the board shows no screen"), std::string::npos) << NoScreen.Out;
  EXPECT_NE(FindingOf(Json::parse(Slurp(Report)), "no screen"), nullptr);
  const ToolRun Asked =
      RunTool(PEIBOOT_PATH, {"--set", "display.present=false", "--screenshot", (Dir / "s.png").string()}, Dir);
  EXPECT_EQ(Asked.Exit, 1);
  EXPECT_NE(Asked.Err.find("no screenshot: the board has no screen"), std::string::npos) << Asked.Err;
}

}  // namespace
