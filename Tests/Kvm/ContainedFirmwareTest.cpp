// An engineer's own PEIMs on the board (--peim) under the KVM engine: a
// sound one runs beside the modules; one that hands a service a bad
// pointer, or rewrites the hand-off HOB and returns, ends the boot with a
// report (exit 0) whose engine stop names the service, the argument, the
// address and the module and offset of the call; one whose SizeOfImage
// cannot be loaded is not loaded, and the boot goes on.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "Emulator/KvmEngine.h"
#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

const std::vector<std::string> kSmallHashedVolumes = {
    "--set",
    R"(stored_hash.fvs=[{"size_bytes":4096,"flags":16},{"size_bytes":4096,"flags":32},)"
    R"({"size_bytes":4096,"flags":16}])"};

// The mischief image of that number, wrapped by fvtool as PEIM "Mischief<N>"
// with expression TRUE.
std::string MischiefPeim(unsigned Number, const Scratch &Dir,
                         const std::string &Image = {}) {
  const std::string Name = "Mischief" + std::to_string(Number);
  const std::string Efi =
      Image.empty() ? std::string(MISCHIEF_DIR) + "/" + Name + ".efi" : Image;
  const std::string Out = (Dir / (Name + ".ffs")).string();
  const ToolRun Wrap =
      RunTool(FVTOOL_PATH,
              {"peim", Efi, "--name", Name, "--guid",
               "5E1F0B5A-6D0C-4C29-9B51-0F3A772E41C" + std::to_string(Number),
               "--depex", "TRUE", "-o", Out},
              Dir);
  EXPECT_EQ(Wrap.Exit, 0) << Wrap.Err;
  return Out;
}

const Json *DispatchEntry(const Json &Report, const std::string &Name) {
  for (const auto &Peim : Report["dispatch"]["peims"]) {
    if (Peim["name"] == Name)
      return &Peim;
  }
  return nullptr;
}

class ContainedFirmware : public ::testing::Test {
protected:
  void SetUp() override {
    const std::string Why = Emu::KvmUnavailableReason();
    if (!Why.empty())
      GTEST_SKIP() << "the KVM engine cannot run here: " << Why;
  }
  // Drawing the screen is most of a KVM boot where KVM carries out a
  // 32-bit guest instruction by instruction (5 s of 6): a boot that needs no
  // display goes without.
  Boot BootWith(const std::string &Peim, const Scratch &Dir, bool Display = true) {
    std::vector<std::string> Args = kSmallHashedVolumes;
    if (!Display) Args.insert(Args.end(), {"--set", "display.present=false"});
    Args.insert(Args.end(), {"--engine", "kvm", "--peim", Peim});
    return RunPeiboot(Args, Dir, Display);
  }
};

TEST_F(ContainedFirmware, AnEngineersPeimRunsBesideTheModules) {
  Scratch Dir;
  const Boot B = BootWith(MischiefPeim(0, Dir), Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  const Json *Entry = DispatchEntry(B.Report, "Mischief0");
  ASSERT_NE(Entry, nullptr) << B.Report["dispatch"];
  EXPECT_EQ((*Entry)["state"], "ran") << *Entry;
  EXPECT_EQ((*Entry)["entry_status"], "0x00000000") << *Entry;
  bool LeftItsHob = false;
  for (const auto &Hob : B.Report["hobs"])
    LeftItsHob |= Hob["guid"] == "5E1F0B5A-6D0C-4C29-9B51-0F3A772E41C8";
  EXPECT_TRUE(LeftItsHob) << B.Report["hobs"];
  EXPECT_TRUE(B.Report["engine"]["stop"].is_null())
      << B.Report["engine"]["stop"];
  EXPECT_EQ(ModuleStatus(B.Report, "ConsoleClient"), "0x00000000");
}

struct Mischief {
  unsigned Number;
  bool Display;         // the corruption is found when EarlyVideo records its console at End of PEI
  const char *Kind;
  const char *Service; // null where the Foundation finds it later
  const char *Argument;
  const char *Address;
};

TEST_F(ContainedFirmware, EveryFaultOfAPeimIsNamed) {
  const Mischief Cases[] = {
      {1, false, "bad argument", "InstallPpi", "PpiList[0]", "0x00000010"},
      {2, false, "bad argument", "LocatePpi", "Guid", "0x00000020"},
      {3, false, "bad argument", "CreateHob", "Hob", "0x00000030"},
      {4, false, "bad argument", "AllocatePool", "Buffer", "0xFFFFFFF0"},
      {5, false, "bad argument", "WhoAmI", "ProcessorNumber", "0x00000050"},
      {6, true, "hob list corrupted", nullptr, "EfiEndOfHobList", "0x00001000"},
  };
  for (const Mischief &C : Cases) {
    SCOPED_TRACE("Mischief" + std::to_string(C.Number));
    Scratch Dir;
    const Boot B = BootWith(MischiefPeim(C.Number, Dir), Dir, C.Display);
    ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
    const Json &Stop = B.Report["engine"]["stop"];
    ASSERT_TRUE(Stop.is_object()) << B.Report["engine"];
    EXPECT_EQ(Stop["kind"], C.Kind) << Stop;
    EXPECT_EQ(Stop["argument"], C.Argument) << Stop;
    EXPECT_EQ(Stop["address"], C.Address) << Stop;
    if (C.Service != nullptr) {
      // The PEIM made the call: its module and the offset of the return
      // address.
      EXPECT_EQ(Stop["service"], C.Service) << Stop;
      EXPECT_EQ(Stop["module"], "Mischief" + std::to_string(C.Number)) << Stop;
      EXPECT_TRUE(Stop["offset"].is_string()) << Stop;
      const Json *Entry =
          DispatchEntry(B.Report, "Mischief" + std::to_string(C.Number));
      ASSERT_NE(Entry, nullptr);
      EXPECT_EQ((*Entry)["state"], "halted") << *Entry;
    }
    EXPECT_NE(B.Run.Out.find(std::string(C.Kind) + ": "), std::string::npos)
        << B.Run.Out;
  }
}

// SizeOfImage, at offset 56 of the optional header, set to 2 GiB.
TEST_F(ContainedFirmware, AnImageTooLargeToLoadIsNotLoaded) {
  Scratch Dir;
  std::ifstream In(std::string(MISCHIEF_DIR) + "/Mischief0.efi",
                   std::ios::binary);
  std::string Image((std::istreambuf_iterator<char>(In)),
                    std::istreambuf_iterator<char>());
  uint32_t PeOffset = 0;
  std::memcpy(&PeOffset, Image.data() + 0x3C, 4);
  const uint32_t Huge = 0x80000000u;
  std::memcpy(Image.data() + PeOffset + 24 + 56, &Huge, 4);
  const Boot B = BootWith(
      MischiefPeim(0, Dir, Dir.Write("huge.efi", Image).string()), Dir, false);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  const Json *Entry = DispatchEntry(B.Report, "Mischief0");
  ASSERT_NE(Entry, nullptr);
  EXPECT_EQ((*Entry)["state"], "not loaded") << *Entry;
  EXPECT_NE((*Entry)["why"].get<std::string>().find("SizeOfImage"),
            std::string::npos)
      << *Entry;
  EXPECT_TRUE(B.Report["engine"]["stop"].is_null());
  EXPECT_FALSE(B.Report["halted"].get<bool>()) << "the boot went on to End of PEI";
}

} // namespace
