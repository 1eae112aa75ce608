// Debian's gdb in batch mode against peiboot --engine kvm --gdb, with
// nothing but what the stub tells it (target description, executable and
// library list): a breakpoint at a module's entry point by name, the
// backtrace's source file and line, a step into a callee, a printed
// argument, a watchpoint on the interface-slot HOB's slot 10 stopping
// where it is written, and an engineer's PEIM that executes UD2 stopping
// gdb there.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <sstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Emulator/KvmEngine.h"
#include "PeiBootTestSupport.h"

extern char **environ;

namespace {

using namespace PeiBootTest;

// Small hashed volumes and no display: where KVM carries out a 32-bit guest
// instruction by instruction, drawing the screen is most of a boot (5 s of
// 6), and none of these sessions looks at it.
const std::vector<std::string> kSmallHashedVolumes = {
    "--set",
    R"(stored_hash.fvs=[{"size_bytes":4096,"flags":16},{"size_bytes":4096,"flags":32},)"
    R"({"size_bytes":4096,"flags":16}])",
    "--set", "display.present=false"};

// peiboot waiting for gdb on a free loopback port; its exit status once
// gdb let it finish (-1 when it did not end within the time).
class WaitingBoot {
public:
  WaitingBoot(std::vector<std::string> Args, const Scratch &Dir) : mErr(Dir / "peiboot-stderr.txt") {
    std::vector<std::string> All = {PEIBOOT_PATH, "--engine", "kvm", "--gdb", "127.0.0.1:0", "--gdb-wait", "60",
                                    "--json", (Dir / "report.json").string()};
    All.insert(All.end(), Args.begin(), Args.end());
    std::vector<char *> Argv;
    for (auto &A : All) Argv.push_back(A.data());
    Argv.push_back(nullptr);
    posix_spawn_file_actions_t Files;
    posix_spawn_file_actions_init(&Files);
    posix_spawn_file_actions_addopen(&Files, 1, (Dir / "peiboot-stdout.txt").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&Files, 2, mErr.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&mPid, PEIBOOT_PATH, &Files, nullptr, Argv.data(), environ) != 0) mPid = -1;
    posix_spawn_file_actions_destroy(&Files);
  }
  ~WaitingBoot() {
    if (mPid > 0 && waitpid(mPid, nullptr, WNOHANG) == 0) {
      kill(mPid, SIGKILL);
      waitpid(mPid, nullptr, 0);
    }
  }
  // "127.0.0.1:PORT" once peiboot says it waits; empty after 30 s.
  std::string Address() {
    const std::regex Waiting("waiting up to 60 s for gdb on (127\\.0\\.0\\.1:[0-9]+)");
    for (int I = 0; I < 300 && mPid > 0; ++I) {
      std::smatch M;
      const std::string Err = std::filesystem::exists(mErr) ? Slurp(mErr) : std::string();
      if (std::regex_search(Err, M, Waiting)) return M[1];
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
  }
  int Exit() {
    for (int I = 0; I < 1200 && mPid > 0; ++I) {
      int Status = 0;
      if (waitpid(mPid, &Status, WNOHANG) == mPid) {
        mPid = -1;
        return WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return -1;
  }

private:
  std::filesystem::path mErr;
  pid_t mPid = -1;
};

ToolRun Gdb(const std::string &Address, const std::vector<std::string> &Commands, const Scratch &Dir) {
  std::vector<std::string> Args = {"120", GDB_PATH, "-nx", "-batch", "-ex", "target remote " + Address};
  for (const auto &C : Commands) Args.insert(Args.end(), {"-ex", C});
  return RunTool("timeout", Args, Dir);
}

class GdbSession : public ::testing::Test {
protected:
  void SetUp() override {
    if (const std::string Why = Emu::KvmUnavailableReason(); !Why.empty()) {
      GTEST_SKIP() << "the KVM engine cannot run here: " << Why;
    }
    if (std::string(GDB_PATH).empty()) GTEST_SKIP() << "no gdb on this machine";
  }
};

TEST_F(GdbSession, BreaksAtAnEntryPointByNameStepsAndPrints) {
  Scratch Dir;
  WaitingBoot Boot(kSmallHashedVolumes, Dir);
  const std::string Address = Boot.Address();
  ASSERT_FALSE(Address.empty()) << "peiboot never waited for gdb";
  const ToolRun G = Gdb(Address,
                        {"break BlockAttestEntryPoint", "continue", "bt", "print PeiServices != 0", "step", "bt 1", "continue"},
                        Dir);
  const std::string &Out = G.Out;
  EXPECT_NE(Out.find("hit Breakpoint 1, BlockAttestEntryPoint ("), std::string::npos) << Out << G.Err;
  // The backtrace names the file and line of the entry point.
  EXPECT_TRUE(std::regex_search(Out, std::regex("#0  BlockAttestEntryPoint \\(.*\\) at [^\\n]*"
                                                "BlockAttest/AttestationEntry\\.cpp:[0-9]+")))
      << Out;
  // A printed argument: the services pointer the board handed the entry.
  EXPECT_NE(Out.find("$1 = true"), std::string::npos) << Out;
  // The step went into the entry's first callee, in its own source.
  EXPECT_TRUE(std::regex_search(Out, std::regex("#0  InterfaceSlotHobConstructor \\(\\) at [^\\n]*"
                                                "InterfaceSlotHobLib\\.cpp:[0-9]+")))
      << Out;
  EXPECT_NE(Out.find("exited normally"), std::string::npos) << Out << G.Err;
  EXPECT_EQ(Boot.Exit(), 0);
  const Json Report = Json::parse(Slurp(Dir / "report.json"));
  EXPECT_EQ(ModuleStatus(Report, "BlockAttest"), "0x00000000") << "the boot went on after the session";
  EXPECT_FALSE(Report["halted"].get<bool>());
}

// Line Number of File, as it reads.
std::string SourceLine(const std::string &File, unsigned Number) {
  std::istringstream In(Slurp(File));
  std::string Line;
  for (unsigned I = 0; I < Number && std::getline(In, Line); ++I) {
  }
  return Line;
}

// The slot data's address is in MM7 once the platform module has built the
// HOB; BlockAttest publishes its processor-type record in slot 10. A data
// breakpoint is a trap: gdb stops after the writing instruction, whose
// line is the one before EIP.
TEST_F(GdbSession, AWatchOnSlot10StopsWhereItIsWritten) {
  Scratch Dir;
  WaitingBoot Boot(kSmallHashedVolumes, Dir);
  const std::string Address = Boot.Address();
  ASSERT_FALSE(Address.empty()) << "peiboot never waited for gdb";
  const ToolRun G = Gdb(Address,
                        {"break BlockAttestEntryPoint", "continue",
                         "watch -l ((INTERFACE_SLOT_DATA *)(unsigned)$mm7.uint64)->Slot[10].SlotLow", "continue",
                         "info line *($pc - 1)", "continue"},
                        Dir);
  const std::string &Out = G.Out;
  EXPECT_TRUE(std::regex_search(Out, std::regex(R"(hit Hardware watchpoint 2: -location [^\n]*Slot\[10\]\.SlotLow\s+)"
                                                R"(Old value = 0\s+New value = [1-9][0-9]*\s+PublishInterfaceSlot \()")))
      << Out << G.Err;
  std::smatch Line;
  ASSERT_TRUE(std::regex_search(Out, Line, std::regex(R"re(Line ([0-9]+) of "([^"]*InterfaceSlotPublish\.cpp)")re")))
      << Out;
  EXPECT_NE(SourceLine(Line[2], unsigned(std::stoul(Line[1]))).find("Slot->SlotLow"), std::string::npos)
      << "line " << Line[1] << " of " << Line[2];
  EXPECT_NE(Out.find("exited normally"), std::string::npos) << Out << G.Err;
  EXPECT_EQ(Boot.Exit(), 0);
  const Json Report = Json::parse(Slurp(Dir / "report.json"));
  EXPECT_EQ(ModuleStatus(Report, "BlockAttest"), "0x00000000") << "the boot went on after the session";
}

TEST_F(GdbSession, AnEngineersUd2StopsGdbAtThatInstruction) {
  Scratch Dir;
  const std::string Peim = (Dir / "Mischief7.ffs").string();
  const ToolRun Wrap = RunTool(FVTOOL_PATH,
                               {"peim", std::string(MISCHIEF_DIR) + "/Mischief7.efi", "--name", "Mischief7", "--guid",
                                "5E1F0B5A-6D0C-4C29-9B51-0F3A772E41C7", "--depex", "TRUE", "-o", Peim},
                               Dir);
  ASSERT_EQ(Wrap.Exit, 0) << Wrap.Err;
  std::vector<std::string> Args = kSmallHashedVolumes;
  Args.insert(Args.end(), {"--peim", Peim});
  WaitingBoot Boot(Args, Dir);
  const std::string Address = Boot.Address();
  ASSERT_FALSE(Address.empty()) << "peiboot never waited for gdb";
  const ToolRun G = Gdb(Address, {"continue", "x/2xb $pc", "continue"}, Dir);
  EXPECT_NE(G.Out.find("received signal SIGILL"), std::string::npos) << G.Out << G.Err;
  // gdb stands at the UD2 itself (0F 0B), not at the engine's fault stub.
  EXPECT_TRUE(std::regex_search(G.Out, std::regex(":\\s+0x0f\\s+0x0b"))) << G.Out;
  EXPECT_EQ(Boot.Exit(), 0);
  const Json Report = Json::parse(Slurp(Dir / "report.json"));
  EXPECT_EQ(Report["engine"]["stop"]["kind"], "exception") << Report["engine"];
  EXPECT_EQ(Report["engine"]["stop"]["module"], "Mischief7") << Report["engine"];
}

}  // namespace
