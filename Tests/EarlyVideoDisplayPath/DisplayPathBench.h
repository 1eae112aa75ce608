// A booted board (platform module run, memory installed) on which the
// display location and path code runs as firmware. Device state is read
// back from the emulated functions, found by their place in the fabric, not
// by the bus numbers the firmware gave them.
#pragma once

#include <cstdint>
#include <vector>

#include <PiPei.h>

#include "Display/DisplayDevice.h"
#include "Display/PciPath.h"
#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/PciBridge.h"
#include "Emulator/PciFabric.h"
#include "Emulator/PeiFoundation.h"

namespace DisplayPathTest {

// The built-in board with what a test changes on it.
template <typename Change> Emu::BoardConfig BoardWith(Change &&Apply) {
  Emu::BoardConfig Config;
  Config.StoredHash.Present = false;
  Apply(Config);
  return Config;
}

inline Emu::BoardConfig BuiltInBoard() {
  return BoardWith([](Emu::BoardConfig &) {});
}

// Bus base of the built-in board's display stack (socket 0, stack id 2).
constexpr uint8_t kDisplayStackBus = 0x40;

class DisplayPathBench {
public:
  explicit DisplayPathBench(const Emu::BoardConfig &Config = BuiltInBoard()) : Board(Config) {
    Board.RunPlatformModule();
    Board.DiscoverMemory();
  }

  template <typename Code> EFI_STATUS Run(Code &&Firmware) {
    return Board.RunOnBsp([&]() -> uint32_t { return uint32_t(Firmware()); }).value_or(EFI_ABORTED);
  }

  EFI_STATUS Locate() {
    return Run([&] { return LocateDisplayDevice(&Record); });
  }

  // What ProgramDisplayPath does before the controller driver runs.
  EFI_STATUS ProgramPath() {
    return Run([&] {
      EFI_STATUS Status = AssignPathBusNumbers(&Record, &DeviceBus);
      if (!EFI_ERROR(Status)) Status = EnableBridgeDecodes(&Record);
      if (!EFI_ERROR(Status)) Status = AssignDeviceResources(&Record, DeviceBus);
      return Status;
    });
  }

  EFI_STATUS LocateAndProgram() {
    const EFI_STATUS Status = Locate();
    return EFI_ERROR(Status) ? Status : ProgramPath();
  }

  // The record's path entries.
  std::vector<DISPLAY_PATH_ENTRY> Path() const {
    const auto *First = reinterpret_cast<const DISPLAY_PATH_ENTRY *>(uintptr_t(Record.PathLow));
    return First == nullptr ? std::vector<DISPLAY_PATH_ENTRY>{} : std::vector<DISPLAY_PATH_ENTRY>(First, First + Record.PathLength);
  }

  // Functions by their place below root bus StackBus.
  Emu::PciBridge *RootPort(uint8_t StackBus = kDisplayStackBus) {
    return dynamic_cast<Emu::PciBridge *>(Board.Pci().Find({StackBus, {{7, 0}}}));
  }
  Emu::PciBridge *SecondBridge(uint8_t StackBus = kDisplayStackBus) {
    return dynamic_cast<Emu::PciBridge *>(Board.Pci().Find({StackBus, {{7, 0}, {0, 0}}}));
  }

  size_t ResourceMapHobs() { return Board.Foundation().GuidHobs(gStackResourceMapHobGuid).size(); }

  Emu::Board Board;
  DISPLAY_DEVICE_RECORD Record{};
  UINT8 DeviceBus = 0;
};

inline bool SameEntry(const DISPLAY_PATH_ENTRY &A, const DISPLAY_PATH_ENTRY &B) {
  return A.Bus == B.Bus && A.Device == B.Device && A.Function == B.Function;
}

}  // namespace DisplayPathTest
