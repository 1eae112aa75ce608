// Module images dispatched on the emulated board: loaded afresh at every
// boot, entry points called in order, before and after memory; and the
// dispatcher: passes, permanent memory, reported volumes, halts.
#include <gtest/gtest.h>

#include <Library/PeiServicesLib.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/Signals.h>

#include <map>
#include <memory>

#include "Emulator/Board.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/FvReader.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiDispatcher.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/PeimFile.h"
#include "Emulator/SecurityController.h"

namespace {

TEST(Dispatch, EveryBootLoadsTheImagesAfresh) {
  for (int Boot = 0; Boot < 2; ++Boot) {
    Emu::Board B;
    const Emu::BootResult Result = B.Boot();
    ASSERT_FALSE(Result.Halted) << Boot;
    std::vector<std::string> Names;
    for (const auto &Module : Result.Modules) {
      Names.push_back(Module.Name);
      EXPECT_TRUE(Module.Ran) << Module.Name;
      EXPECT_EQ(Module.EntryStatus, 0u) << Module.Name;
    }
    ASSERT_GE(Names.size(), 3u);
    EXPECT_EQ(Names[0], "EmulatedPlatform");
    EXPECT_EQ(Names[1], "BlockAttest");
    EXPECT_EQ(Names[2], "EarlyVideo");
    // Module state starts over: each boot attests and hands a console off.
    EXPECT_EQ(B.Security().Transcript().size(), 2u) << Boot;
    EXPECT_TRUE(B.Foundation().MemoryInstalled());
    EXPECT_TRUE(B.Foundation().IsInstalled(gEfiEndOfPeiSignalPpiGuid));
    const EFI_GUID ConsoleState = {0xC50CEE43, 0x1926, 0x465B, {0x8A, 0x91, 0xB8, 0x08, 0x5C, 0xB0, 0xA1, 0xD7}};
    EXPECT_EQ(B.Foundation().GuidHobs(ConsoleState).size(), 1u) << Boot;
  }
}

}  // namespace

// The dispatcher on a Foundation of its own, with volumes of test PEIMs run
// by an engine of host functions (each a PEIM's entry point, run as firmware
// on the boot-strap processor).
namespace {

using Emu::PeimDispatchRecord;
using State = PeimDispatchRecord::State;

constexpr EFI_GUID kGuidA = {0xA0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xA}};
constexpr EFI_GUID kGuidB = {0xB0000000, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0xB}};
const std::string kA = "A0000000-0000-0000-0000-00000000000A", kB = "B0000000-0000-0000-0000-00000000000B";

class HostPeimEngine : public Emu::PeimEngine {
public:
  using Entry = std::function<uint32_t(EFI_PEI_FILE_HANDLE)>;
  explicit HostPeimEngine(Emu::Machine &Machine) : mMachine(Machine) {}
  std::map<std::string, Entry> Modules;
  std::vector<std::pair<std::string, EFI_PEI_FILE_HANDLE>> Entered;

  Emu::PeimEntryResult Run(EFI_PEI_FILE_HANDLE File, const std::string &Name,
                           const std::function<void()> &AfterEntry) override {
    Emu::PeimEntryResult Result;
    const auto It = Modules.find(Name);
    if (It == Modules.end()) {
      Result.Why = "no module " + Name;
      return Result;
    }
    Entered.emplace_back(Name, File);
    uint32_t Status = 0;
    if (!mMachine.RunOnBsp([&] {
          Status = It->second(File);
          AfterEntry();
        })) {
      Result.What = Emu::PeimEntryResult::Outcome::Halted;
      return Result;
    }
    Result.What = Emu::PeimEntryResult::Outcome::Returned;
    Result.Status = Status;
    return Result;
  }

private:
  Emu::Machine &mMachine;
};

// A PEIM file named by its user-interface name (its file name a GUID made
// from it); Depex null for none.
std::vector<uint8_t> TestPeim(const std::string &Name, const char *Depex) {
  Emu::PeimFileContents Contents;
  Contents.Name = {0x7E570000u + uint32_t(Name.size()), uint16_t(Name[0]), uint16_t(Name.back()), {1, 2, 3, 4, 5, 6, 7, 8}};
  Contents.UiName = Name;
  if (Depex != nullptr) {
    std::string Error;
    Contents.Depex = Emu::DepexExpression::Parse(Depex, Error);
    EXPECT_TRUE(Contents.Depex) << Error;
  }
  Contents.Version = "1";
  return Emu::BuildPeimFile(Contents);
}

// A PEIM file whose dependency section holds Bytes as they are.
std::vector<uint8_t> RawDepexPeim(const std::string &Name, std::vector<uint8_t> Bytes) {
  Emu::FvFile File;
  File.Name = Emu::MakeGuid(0x7E57FFFF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10});
  File.Type = EFI_FV_FILETYPE_PEIM;
  File.Sections.push_back({EFI_SECTION_PEI_DEPEX, std::move(Bytes)});
  std::vector<uint8_t> Ui;
  for (char C : Name) Ui.insert(Ui.end(), {uint8_t(C), 0});
  Ui.insert(Ui.end(), {0, 0});
  File.Sections.push_back({EFI_SECTION_USER_INTERFACE, Ui});
  return Emu::BuildFfsFile(File);
}

EFI_STATUS InstallTestPpi(const EFI_GUID &Guid) {
  static std::vector<std::unique_ptr<EFI_PEI_PPI_DESCRIPTOR>> Descriptors;
  Descriptors.push_back(std::make_unique<EFI_PEI_PPI_DESCRIPTOR>(
      EFI_PEI_PPI_DESCRIPTOR{EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &Guid, nullptr}));
  return PeiServicesInstallPpi(Descriptors.back().get());
}

std::string NameOfHandle(Emu::PeiFoundation &F, EFI_PEI_FILE_HANDLE File) {
  void *Ui = nullptr;
  if (F.FfsFindSectionData(EFI_SECTION_USER_INTERFACE, File, &Ui) != EFI_SUCCESS) return "";
  const auto *Header = static_cast<const EFI_COMMON_SECTION_HEADER *>(Ui) - 1;
  return Emu::Ucs2ToUtf8(static_cast<const uint8_t *>(Ui), FfsSize24(Header->Size) - 4);
}

struct Bench {
  Emu::Machine Machine{Emu::CpuConfig{}};
  Emu::PeiFoundation Foundation{Machine, Emu::MemoryConfig{}, Emu::AllocationFaultConfig{}, 0};
  HostPeimEngine Engine{Machine};
  std::vector<std::vector<uint8_t>> Volumes;

  void AddVolume(const std::vector<std::vector<uint8_t>> &Files) {
    Volumes.push_back(Emu::BuildFirmwareVolumeFromRaw(Files));
    Foundation.AddFirmwareVolume(Volumes.back().data());
  }
  const PeimDispatchRecord &Record(const Emu::PeiDispatcher &D, const std::string &Name) {
    for (const auto &R : D.Records()) {
      if (R.Name == Name) return R;
    }
    throw std::runtime_error("no PEIM " + Name);
  }
};

// PEIMs run in volume order within a pass, and a later pass picks up what an
// earlier PEIM's PPI satisfied; each gets its own FFS file as FileHandle.
// What never holds is reported with the term that kept it out.
TEST(Dispatcher, PassAfterPassInVolumeOrder) {
  Bench B;
  B.Engine.Modules = {
      {"NeedsB", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
      {"GivesA", [](EFI_PEI_FILE_HANDLE) { return InstallTestPpi(kGuidA); }},
      {"GivesB", [](EFI_PEI_FILE_HANDLE) { return InstallTestPpi(kGuidB); }},
      {"NeverMet", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
      {"NoDependency", [](EFI_PEI_FILE_HANDLE) { return EFI_DEVICE_ERROR; }},
      {"Before", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
  };
  std::vector<uint8_t> Before = {Emu::DEPEX_OPCODE_BEFORE};
  Before.insert(Before.end(), reinterpret_cast<const uint8_t *>(&kGuidA), reinterpret_cast<const uint8_t *>(&kGuidA) + 16);
  Before.push_back(Emu::DEPEX_OPCODE_END);
  B.AddVolume({TestPeim("NeedsB", kB.c_str()), TestPeim("GivesA", "TRUE"), TestPeim("GivesB", kA.c_str()),
               TestPeim("NeverMet", (kA + " AND NOT " + kB).c_str()), TestPeim("NoDependency", nullptr),
               RawDepexPeim("Before", Before), TestPeim("NoImage", "TRUE")});
  Emu::PeiDispatcher D(B.Foundation, B.Engine);
  D.Dispatch();

  EXPECT_EQ(D.Passes(), 2u);
  EXPECT_FALSE(D.Halted());
  ASSERT_EQ(D.Records().size(), 7u);
  const struct {
    const char *Name;
    State What;
    unsigned Pass;
    std::string Why;
  } Expected[] = {
      {"NeedsB", State::Ran, 2, ""},
      {"GivesA", State::Ran, 1, ""},
      {"GivesB", State::Ran, 1, ""},
      {"NeverMet", State::NotDispatched, 0, "NOT " + kB},
      {"NoDependency", State::Ran, 1, ""},
      {"Before", State::Refused, 0, "dependency expression: BEFORE (0x00) is not allowed in a PEI dependency expression at byte 0"},
      {"NoImage", State::NotLoaded, 1, "no module NoImage"},
  };
  for (const auto &E : Expected) {
    SCOPED_TRACE(E.Name);
    const PeimDispatchRecord &R = B.Record(D, E.Name);
    EXPECT_EQ(R.What, E.What) << Emu::DispatchStateName(R.What);
    EXPECT_EQ(R.Pass, E.Pass);
    EXPECT_EQ(R.Why, E.Why);
  }
  EXPECT_EQ(B.Record(D, "NoDependency").Depex, "TRUE");
  EXPECT_EQ(B.Record(D, "NoDependency").EntryStatus, EFI_DEVICE_ERROR);
  EXPECT_EQ(B.Record(D, "NeverMet").Depex, kA + " AND NOT " + kB);

  std::vector<std::string> Order;
  for (const auto &[Name, File] : B.Engine.Entered) {
    Order.push_back(Name);
    EXPECT_EQ(NameOfHandle(B.Foundation, File), Name) << "the PEIM's own file";
  }
  EXPECT_EQ(Order, (std::vector<std::string>{"GivesA", "GivesB", "NoDependency", "NeedsB"}));
}

// Permanent memory ends the pass: the next one starts over from the first
// volume, and what needs memory runs in it.
TEST(Dispatcher, PermanentMemoryStartsANewPass) {
  Bench B;
  B.Engine.Modules = {
      {"MemoryInit",
       [](EFI_PEI_FILE_HANDLE) {
         const EFI_PEI_SERVICES **Services = GetPeiServicesTablePointer();
         return uint32_t((*Services)->InstallPeiMemory(Services, 0, 0));
       }},
      {"AfterInit", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
      {"NeedsMemory", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
  };
  B.AddVolume({TestPeim("NeedsMemory", "gEfiPeiMemoryDiscoveredPpiGuid"), TestPeim("MemoryInit", "TRUE"),
               TestPeim("AfterInit", "TRUE")});
  Emu::PeiDispatcher D(B.Foundation, B.Engine);
  D.Dispatch();
  EXPECT_TRUE(B.Foundation.MemoryInstalled());
  EXPECT_EQ(B.Record(D, "MemoryInit").Pass, 1u);
  EXPECT_EQ(B.Record(D, "NeedsMemory").Pass, 2u);
  EXPECT_EQ(B.Record(D, "AfterInit").Pass, 2u) << "the pass that installed memory ended with it";
  EXPECT_EQ(D.Passes(), 2u);
}

// A volume that a PEIM reports joins the dispatch (in the same pass); a
// damaged one and one of another file system are refused.
TEST(Dispatcher, ReportedVolumesJoinTheDispatch) {
  Bench B;
  static std::vector<uint8_t> Second, Damaged;
  Second = Emu::BuildFirmwareVolumeFromRaw({TestPeim("InSecond", kA.c_str())});
  Damaged = Second;
  Damaged[60] ^= 0x01;  // the block map no longer matches the header checksum
  static EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Infos[3];
  Infos[0] = {gEfiFirmwareFileSystem2Guid, Second.data(), uint32_t(Second.size()), nullptr, nullptr};
  Infos[1] = {gEfiFirmwareFileSystem2Guid, Damaged.data(), uint32_t(Damaged.size()), nullptr, nullptr};
  Infos[2] = {kGuidB, Damaged.data(), uint32_t(Damaged.size()), nullptr, nullptr};
  static EFI_PEI_PPI_DESCRIPTOR Reports[3];
  for (int I = 0; I < 3; ++I) {
    Reports[I] = {EFI_PEI_PPI_DESCRIPTOR_PPI | (I == 2 ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0u),
                  &gEfiPeiFirmwareVolumeInfoPpiGuid, &Infos[I]};
  }
  B.Engine.Modules = {
      {"Reporter", [](EFI_PEI_FILE_HANDLE) {
         InstallTestPpi(kGuidA);
         return PeiServicesInstallPpi(Reports);
       }},
      {"InSecond", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
  };
  B.AddVolume({TestPeim("Reporter", "TRUE")});
  Emu::PeiDispatcher D(B.Foundation, B.Engine);
  D.Dispatch();
  ASSERT_EQ(B.Foundation.Volumes().size(), 2u) << "the reported volume, once";
  EXPECT_EQ(B.Foundation.Volumes()[1], Second.data());
  const PeimDispatchRecord &R = B.Record(D, "InSecond");
  EXPECT_EQ(R.What, State::Ran);
  EXPECT_EQ(R.Volume, 1u);
  EXPECT_EQ(R.Pass, 1u);
  const auto &Refused = B.Foundation.VolumeServices().RefusedVolumes();
  ASSERT_EQ(Refused.size(), 2u);
  EXPECT_NE(Refused[0].find("header checksum invalid"), std::string::npos) << Refused[0];
  EXPECT_NE(Refused[1].find("is not FFS2"), std::string::npos) << Refused[1];
}

// A processor that halts in a PEIM ends the dispatch; the PEIMs after it are
// not reached.
TEST(Dispatcher, AHaltEndsTheDispatch) {
  Bench B;
  B.Engine.Modules = {
      {"Halts", [](EFI_PEI_FILE_HANDLE) -> uint32_t { Emu::CurrentProcessor()->HaltHere(); }},
      {"Later", [](EFI_PEI_FILE_HANDLE) { return EFI_SUCCESS; }},
  };
  B.AddVolume({TestPeim("Halts", "TRUE"), TestPeim("Later", "TRUE")});
  Emu::PeiDispatcher D(B.Foundation, B.Engine);
  D.Dispatch();
  EXPECT_TRUE(D.Halted());
  EXPECT_EQ(B.Record(D, "Halts").What, State::Halted);
  EXPECT_EQ(B.Record(D, "Later").What, State::NotDispatched);
  EXPECT_EQ(B.Record(D, "Later").Why, "not reached: a processor halted");
}

// The board's boot: the modules' files in the boot volume (dependency and
// name sections, no image), dispatched in two passes around memory.
TEST(Dispatch, TheBoardBootsFromItsVolume) {
  Emu::Board Board;
  std::string Error;
  const auto *Header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Board.BootVolume());
  const auto Volume = Emu::ReadFirmwareVolume(Board.BootVolume(), size_t(Header->FvLength), Error);
  ASSERT_TRUE(Volume) << Error;
  std::vector<std::string> Names;
  for (const auto &File : Volume->Files) {
    ASSERT_EQ(File.Type, EFI_FV_FILETYPE_PEIM);
    for (const auto &S : File.Sections) {
      EXPECT_NE(S.Type, EFI_SECTION_PE32) << "the shared-object kind carries no image";
      if (S.Type == EFI_SECTION_USER_INTERFACE) Names.push_back(Emu::Ucs2ToUtf8(S.Data, S.DataSize));
    }
  }
  const std::vector<std::string> InVolume = {"EmulatedPlatform", "BlockAttest", "MemoryInit", "EarlyVideo", "ConsoleClient"};
  EXPECT_EQ(Names, InVolume);

  const Emu::BootResult Result = Board.Boot();
  EXPECT_EQ(Result.Passes, 2u);
  const std::map<std::string, unsigned> Passes = {
      {"EmulatedPlatform", 1}, {"BlockAttest", 1}, {"MemoryInit", 1}, {"EarlyVideo", 2}, {"ConsoleClient", 2}};
  ASSERT_EQ(Result.Dispatch.size(), Passes.size());
  for (const auto &R : Result.Dispatch) {
    EXPECT_EQ(R.What, State::Ran) << R.Name;
    EXPECT_EQ(R.Pass, Passes.at(R.Name)) << R.Name;
  }
}

// Dependencies that are never met: without slot 2 BlockAttest is not
// dispatched, and EarlyVideo finds no display, so the console client is not
// either; the rest of the boot runs and PEI ends.
TEST(Dispatch, ANeverMetDependencyLeavesTheModuleOut) {
  Emu::BoardConfig Config;
  Config.Platform.PublishSystemData = false;
  Emu::Board Board(Config);
  const Emu::BootResult Result = Board.Boot();
  ASSERT_FALSE(Result.Halted);
  const std::map<std::string, std::string> NotDispatched = {{"BlockAttest", "unsatisfied: gInterfaceSlot2PpiGuid"},
                                                            {"ConsoleClient", "unsatisfied: gEarlyTextOutPpiGuid"}};
  ASSERT_EQ(Result.Modules.size(), 4u);
  for (const auto &M : Result.Modules) {
    SCOPED_TRACE(M.Name);
    const auto It = NotDispatched.find(M.Name);
    EXPECT_EQ(M.Dispatched, It == NotDispatched.end());
    EXPECT_EQ(M.Why, It == NotDispatched.end() ? "" : It->second);
  }
  EXPECT_TRUE(Board.Security().Transcript().empty());
  EXPECT_TRUE(Board.Foundation().IsInstalled(gEfiEndOfPeiSignalPpiGuid));
}

}  // namespace
