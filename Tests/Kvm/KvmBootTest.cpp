// The shipped PE32 images under KVM against the host engine's boot: for
// every scenario of the peiboot tests (and the console's surroundings, a
// font file, pool exhaustion), peiboot --engine kvm gives the same report
// (statuses, dispatch, DPE transcript, HOB contents apart from the slot
// table's addresses, PPIs, console, display, device state, allocations) and
// a bit-identical screenshot.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "Emulator/KvmEngine.h"
#include "PeiBootScenarios.h"
#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

struct Equivalence {
  std::string Name;
  std::vector<std::string> Args;
  bool FontFile = false;  // boot with a font file that mkfontfile builds from the fixture
};
void PrintTo(const Equivalence &E, std::ostream *Os) { *Os << E.Name; }

// A kernel without hardware support for 32-bit guests carries them out in
// its instruction emulator, where hashing the default board's 640 KiB of
// boot-block volumes takes about half a minute. The scenarios are about the
// flow, not the amount hashed: they boot with three 4 KiB volumes (the same
// board under both engines), and the built-in board is booted once as it
// stands.
const std::vector<std::string> kSmallHashedVolumes = {
    "--set", R"(stored_hash.fvs=[{"size_bytes":4096,"flags":16},{"size_bytes":4096,"flags":32},)"
             R"({"size_bytes":4096,"flags":16}])"};

std::vector<Equivalence> Cases() {
  std::vector<Equivalence> All;
  All.push_back({"BuiltInBoard", {}});
  for (const Scenario &S : kScenarios) All.push_back({S.Name, S.Args});
  All.push_back({"TransparentBackground", {"--set", "console.transparent=true"}});
  All.push_back({"FontFile", {"--set", "console.banner=false", "--text", "\xE4\xB8\xAD" "A g"}, true});
  // Pool exhaustion where the engines' counts meet: the Foundation counts
  // the same allocations under both.
  All.push_back({"FirstPoolAllocationFails", {"--set", "faults.fail_nth=1", "--set", "faults.pages=false",
                                              "--set", "faults.hob=false"}});
  All.push_back({"ConsolePoolExhausted", {"--set", "faults.fail_nth=30", "--set", "faults.fail_all_after=true"}});
  for (size_t I = 1; I < All.size(); ++I) {
    All[I].Args.insert(All[I].Args.begin(), kSmallHashedVolumes.begin(), kSmallHashedVolumes.end());
  }
  return All;
}

// The InterfaceSlotHob holds the addresses of PPIs inside the images: the
// one place where the two kinds of image differ by nature.
bool HoldsImageAddresses(const Json &Hob) { return Hob.value("name", "") == "InterfaceSlotHob"; }

// Under KVM the kernel answers CPUID from the board's leaves without an
// exit: the engine cannot see the reads, so the report cannot list them,
// nor the stepping as BlockAttest read it when nothing else shows it.
Json WithoutCpuidReads(const Json &Reads) {
  Json Kept = Json::array();
  for (const auto &Read : Reads) {
    if (Read.value("source", "") != "cpuid") Kept.push_back(Read);
  }
  return Kept;
}

std::string WithoutStepping(std::string Summary) {
  for (const char *Fragment : {", stepping 0", ", stepping 3", ", stepping not read"}) {
    for (size_t At; (At = Summary.find(Fragment)) != std::string::npos;) Summary.erase(At, std::strlen(Fragment));
  }
  return Summary;
}

// What may differ: where the files sit in the boot volume (PE32 sections
// are larger than the shared-object kind's), the engine itself and what
// only CPUID reads show.
Json Comparable(const Json &Report) {
  Json R = Report;
  R.erase("engine");
  R.erase("screenshot");
  R["platform_reads"] = WithoutCpuidReads(R["platform_reads"]);
  R["attestation"].erase("stepping");
  R["modules"] = WithoutWallTimes(R["modules"]);
  for (auto &Peim : R["dispatch"]["peims"]) Peim.erase("offset");
  for (auto &Hob : R["hobs"]) {
    if (HoldsImageAddresses(Hob)) Hob.erase("data");
  }
  return R;
}

class KvmBoot : public ::testing::TestWithParam<Equivalence> {
protected:
  void SetUp() override {
    const std::string Why = Emu::KvmUnavailableReason();
    if (!Why.empty()) GTEST_SKIP() << "the KVM engine cannot run here: " << Why;
  }
};

TEST_P(KvmBoot, SameReportAndScreenAsTheHostEngine) {
  const Equivalence &E = GetParam();
  Scratch Dir;
  std::vector<std::string> Args = E.Args;
  if (E.FontFile) {
    const ToolRun Font =
        RunTool(MKFONTFILE_PATH, {PEIBOOT_FIXTURES "/tiny.hex", "-o", (Dir / "font.ffs").string()}, Dir);
    ASSERT_EQ(Font.Exit, 0) << Font.Err;
    Args.insert(Args.end(), {"--font", (Dir / "font.ffs").string()});
  }
  const Boot Host = RunPeiboot(Args, Dir);
  ASSERT_EQ(Host.Run.Exit, 0) << Host.Run.Err;
  const Picture HostScreen = ReadPng(Host.Screenshot);

  Args.insert(Args.end(), {"--engine", "kvm"});
  const Boot Kvm = RunPeiboot(Args, Dir);
  ASSERT_EQ(Kvm.Run.Exit, 0) << Kvm.Run.Err;
  EXPECT_EQ(WithoutStepping(Kvm.Run.Out), WithoutStepping(Host.Run.Out)) << "the summary";
  const Json &KvmStepping = Kvm.Report["attestation"]["stepping"];
  EXPECT_TRUE(KvmStepping.is_null() || KvmStepping == Host.Report["attestation"]["stepping"]) << KvmStepping;
  EXPECT_EQ(Kvm.Report["engine"]["name"], "kvm");
  EXPECT_TRUE(Kvm.Report["engine"]["stop"].is_null()) << Kvm.Report["engine"]["stop"];

  const Json H = Comparable(Host.Report), K = Comparable(Kvm.Report);
  for (const auto &[Key, Value] : H.items()) {
    EXPECT_EQ(K[Key], Value) << "report field " << Key;
  }
  EXPECT_EQ(K.size(), H.size());
  ASSERT_EQ(Kvm.Report["hobs"].size(), Host.Report["hobs"].size());
  for (size_t I = 0; I < Host.Report["hobs"].size(); ++I) {
    if (HoldsImageAddresses(Host.Report["hobs"][I])) {
      EXPECT_EQ(Kvm.Report["hobs"][I]["data"].get<std::string>().size(),
                Host.Report["hobs"][I]["data"].get<std::string>().size());
    }
  }

  const Picture KvmScreen = ReadPng(Kvm.Screenshot);
  EXPECT_EQ(KvmScreen.Width, HostScreen.Width);
  EXPECT_EQ(KvmScreen.Height, HostScreen.Height);
  EXPECT_TRUE(KvmScreen.Pixels == HostScreen.Pixels) << "the screenshots differ";
}

INSTANTIATE_TEST_SUITE_P(Scenarios, KvmBoot, ::testing::ValuesIn(Cases()),
                         [](const auto &Info) { return Info.param.Name; });

// Without KVM, the engine is refused with the reason, and nothing boots.
TEST(KvmBootRefusal, NamesWhyKvmCannotRun) {
  const std::string Why = Emu::KvmUnavailableReason();
  if (Why.empty()) GTEST_SKIP() << "KVM is available here; the refusal needs a machine without it";
  Scratch Dir;
  const Boot B = RunPeiboot({"--engine", "kvm"}, Dir);
  EXPECT_EQ(B.Run.Exit, 1);
  EXPECT_NE(B.Run.Err.find("the KVM engine cannot run here"), std::string::npos) << B.Run.Err;
}

}  // namespace
