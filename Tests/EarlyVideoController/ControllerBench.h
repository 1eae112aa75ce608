// A board whose display path has bus numbers, windows and decodes, ready for
// the controller driver: the platform module has run, memory is installed and
// the path was programmed by the module's own path code. The controller's
// write log starts empty.
#pragma once

#include <cstdint>
#include <vector>

#include <PiPei.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>

#include "Display/DisplayBringUp.h"
#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"

namespace ControllerTest {

using Emu::RegFile;

class ControllerBench {
public:
  explicit ControllerBench(const Emu::BoardConfig &Config = Emu::BoardConfig{}) : Board(Config) {
    Board.RunPlatformModule();
    Board.DiscoverMemory();
    const auto Status = Board.RunOnBsp([&]() -> uint32_t {
      Record = static_cast<DISPLAY_DEVICE_RECORD *>(AllocateZeroPool(sizeof(DISPLAY_DEVICE_RECORD)));
      if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
      Record->ServicesLow = uint32_t(reinterpret_cast<uintptr_t>(GetPeiServicesTablePointer()));
      Record->Present = 1;
      Record->ModeKind = DISPLAY_MODE_KIND_GRAPHICS;
      Record->ModeIndex = 1;
      EFI_STATUS S = LocateDisplayDevice(Record);
      if (!EFI_ERROR(S)) S = AssignPathBusNumbers(Record, &DeviceBus);
      if (!EFI_ERROR(S)) S = EnableBridgeDecodes(Record);
      if (!EFI_ERROR(S)) S = AssignDeviceResources(Record, DeviceBus);
      return S;
    });
    PathStatus = Status.value_or(EFI_ABORTED);
    if (Board.Display() != nullptr) Board.Display()->ClearLog();
  }

  Emu::DisplayController &Display() { return *Board.Display(); }
  Emu::PeiFoundation &Foundation() { return Board.Foundation(); }
  uint64_t NowUs() { return Board.GetMachine().Clock().NowMicroseconds(); }

  EFI_STATUS Init() {
    return Board.RunOnBsp([&] { return uint32_t(InitDisplayController(Record, DeviceBus)); }).value_or(EFI_ABORTED);
  }

  // Values written to CRxx, in order.
  std::vector<uint32_t> Crtc(uint8_t Index) { return Display().Writes(RegFile::Crtc, Index); }
  uint8_t Cr(uint8_t Index) { return Display().Reg(RegFile::Crtc, Index); }

  // A port of the controller as firmware sees it, before the driver runs.
  void OutVga(uint16_t VgaPort, uint8_t Value) {
    Board.RunOnBsp([&] {
      IoWrite8(Record->IoBase + VgaPort - 0x380, Value);
      return uint32_t(EFI_SUCCESS);
    });
  }
  void OutCrtc(uint8_t Index, uint8_t Value) { OutVga(0x3D4, Index), OutVga(0x3D5, Value); }
  // The VGA subsystem on (colour addresses, memory enabled), as the driver's
  // first step leaves it: before that the controller answers none of its ports.
  void EnableVga() { OutVga(0x3C3, 0x01), OutVga(0x3C2, 0xE3); }

  Emu::Board Board;
  DISPLAY_DEVICE_RECORD *Record = nullptr;
  UINT8 DeviceBus = 0;
  EFI_STATUS PathStatus = EFI_ABORTED;
};

// Little-endian fields of HOB data.
inline uint64_t Le(const uint8_t *Bytes, unsigned Size) {
  uint64_t Value = 0;
  for (unsigned I = Size; I-- > 0;) Value = Value << 8 | Bytes[I];
  return Value;
}

// The built-in board, with what a test changes on it.
template <typename Change> Emu::BoardConfig BoardWith(Change &&Apply) {
  Emu::BoardConfig Config;
  Config.StoredHash.Present = false;
  Apply(Config);
  return Config;
}
inline Emu::BoardConfig QuietBoard() {
  return BoardWith([](Emu::BoardConfig &) {});
}

}  // namespace ControllerTest
