// Whole emulated boots for the fault sweeps, and what a boot leaves behind
// read back from the Foundation, the security controller and the clock.
#pragma once

#include <gtest/gtest.h>

#include <DisplayDeviceRecord.h>
#include <EarlyConsoleStateHob.h>
#include <EarlyGop.h>
#include <EarlyTextOut.h>
#include <InterfaceSlotHob.h>
#include <PlatformInfo.h>
#include <Ppi/Graphics.h>
#include <Ppi/Signals.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/SecurityController.h"

namespace Reliability {

using Kind = Emu::AllocationRecord::Kind;

// The modules of a boot, in the order the board dispatches them (when each
// one's dependency holds).
inline const std::vector<std::string> kModules = {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"};

// The built-in board with a short console line and no banner: every
// allocation site of a boot is reached, and a boot stays cheap enough to be
// run once per allocation.
inline Emu::BoardConfig SweepBoard() {
  Emu::BoardConfig Config;
  Config.Console.Banner = false;
  Config.Console.Text = "Ok\n";
  return Config;
}

// An allocation of the boot with the module that was running when it was made
// (allocations after the last module belong to End of PEI).
struct Allocation {
  Emu::AllocationRecord Record;
  std::string Module;
};

struct Boot {
  std::unique_ptr<Emu::Board> Board;
  Emu::BootResult Result;
  std::map<std::string, EFI_STATUS> Status;   // the modules that ran
  std::set<std::string> NotDispatched;         // their dependency never held
  std::vector<Allocation> Allocations;
  uint64_t Ticks = 0;

  explicit Boot(const Emu::BoardConfig &Config, const std::function<void(Emu::Board &)> &Prepare = nullptr)
      : Board(std::make_unique<Emu::Board>(Config)) {
    if (Prepare) Prepare(*Board);
    size_t Seen = 0;
    auto Attribute = [&](const std::string &Module) {
      const auto &All = Board->Foundation().Allocations();
      for (; Seen < All.size(); ++Seen) Allocations.push_back({All[Seen], Module});
    };
    Result = Board->Boot([&](const Emu::ModuleRun &Run) {
      Status[Run.Name] = Run.EntryStatus;
      Attribute(Run.Name);
    });
    Attribute("EndOfPei");
    for (const auto &Module : Result.Modules) {
      if (!Module.Dispatched) NotDispatched.insert(Module.Name);
    }
    Ticks = Board->GetMachine().Clock().Now();
  }

  Emu::PeiFoundation &Foundation() { return Board->Foundation(); }

  std::vector<uint32_t> DpeCommands() const {
    std::vector<uint32_t> Commands;
    for (const auto &Exchange : Board->Security().Transcript()) Commands.push_back(Exchange.Command);
    return Commands;
  }

  size_t Installations(const EFI_GUID &Guid) const {
    size_t Count = 0;
    for (const auto &Ppi : Board->Foundation().InstalledPpis()) Count += std::memcmp(&Ppi.Guid, &Guid, sizeof(EFI_GUID)) == 0;
    return Count;
  }
};

// The HOB list from the hand-off table: every HOB at least a header long and
// a multiple of 8, the walk landing exactly on the end-of-list HOB where the
// hand-off table says the list ends.
inline ::testing::AssertionResult HobListIsWhole(Emu::PeiFoundation &Foundation) {
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = Foundation.Phit();
  const uint64_t End = Phit->EfiEndOfHobList;
  uint64_t At = uint64_t(reinterpret_cast<uintptr_t>(Phit));
  for (unsigned Index = 0;; ++Index) {
    if (At > End) return ::testing::AssertionFailure() << "HOB " << Index << " starts past the end of the list";
    const auto *Header = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(uintptr_t(At));
    if (Header->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || Header->HobLength % 8 != 0)
      return ::testing::AssertionFailure() << "HOB " << Index << " (type " << Header->HobType << ") has length "
                                           << Header->HobLength;
    if (Header->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) {
      if (At != End) return ::testing::AssertionFailure() << "end-of-list HOB " << Index << " is not where the list ends";
      return ::testing::AssertionSuccess();
    }
    if (Index == 0 && Header->HobType != EFI_HOB_TYPE_HANDOFF)
      return ::testing::AssertionFailure() << "the list does not start with the hand-off table";
    At += Header->HobLength;
  }
}

inline uint32_t Le32(const uint8_t *Bytes) {
  uint32_t Value;
  std::memcpy(&Value, Bytes, sizeof(Value));
  return Value;
}

// The GUID HOBs the modules build, each with its full length and the fields
// that are written last, so that a half-written HOB shows.
struct ModuleHob {
  const char *Name;
  const EFI_GUID *Guid;
  uint16_t Length;  // requested: header and data
  std::function<::testing::AssertionResult(const uint8_t *Data)> Complete;
};

inline ::testing::AssertionResult Check(bool Condition, const char *What) {
  return Condition ? ::testing::AssertionSuccess() : ::testing::AssertionFailure() << What;
}

inline const std::vector<ModuleHob> &ModuleHobs() {
  static const std::vector<ModuleHob> Hobs = {
      {"interface-slot HOB", &gInterfaceSlotHobGuid, 464, [](const uint8_t *) { return ::testing::AssertionSuccess(); }},
      {"stack resource map", &gStackResourceMapHobGuid, 24 + 31784,
       [](const uint8_t *D) { return Check(D[1] == 0x01 && (Le32(D + 8) & 0x7) == 0x7, "socket and stack masks"); }},
      {"Graphics Info HOB", &gEfiGraphicsInfoHobGuid, 24 + 48,
       [](const uint8_t *D) {
         return Check(Le32(D) != 0 && Le32(D + 16) == 800 && Le32(D + 20) == 600 && Le32(D + 44) == 800, "frame buffer and mode");
       }},
      {"graphics device information HOB", &gEfiGraphicsDeviceInfoHobGuid, 24 + 10,
       [](const uint8_t *D) { return Check(D[0] == 0x03 && D[1] == 0x1A && D[2] == 0x00 && D[3] == 0x20, "vendor and device"); }},
      {"display-device record HOB", &gDisplayDeviceRecordHobGuid, 24 + 51,
       [](const uint8_t *D) { return Check(D[26] == 1 && Le32(D + 43) == 1 && Le32(D + 47) == 1, "present, mode kind and index"); }},
      {"console-state HOB", &gEarlyConsoleStateHobGuid, 60,
       [](const uint8_t *D) {
         return Check(Le32(D) == 1 && Le32(D + 24) == 31 && Le32(D + 28) == 100 && D[32] == 1, "mode, geometry and present");
       }},
  };
  return Hobs;
}

}  // namespace Reliability
