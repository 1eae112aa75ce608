// The board's PCI fabric as BoardConfig describes it: one root bus per
// processor stack (numbered with the stack's bus base, decoding the stack's
// bus numbers, memory ranges and I/O range, see PciFabric), the display path
// and the direct-attach indicator.
//
// Display path, with B the bus base of the display stack (the first stack
// of the display socket whose stack id is the display stack id):
//   bridged (default): root port at (B, 7, 0); below it a second bridge at
//     device 0 of the root port's secondary bus; below that the display
//     controller at device 0. Nothing is numbered: firmware gives the
//     bridges their bus numbers.
//   DisplayConfig::DirectAttach: the controller at bus 0, device 15,
//     function 0, with no bridges.
// Direct-attach indicator: device 0 (functions 0 and 1) on the bus given by
// MSR 0x128 bits 7:0; the byte at offset 0xF00 of function 1 is
// DisplayConfig::DirectAttachByte when non-zero, else 0x04 with DirectAttach
// and 0x00 without. A byte of 0xFF means the device is not there at all.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "Emulator/BoardConfig.h"
#include "Emulator/Clock.h"
#include "Emulator/DisplayController.h"
#include "Emulator/PciBridge.h"
#include "Emulator/PciFabric.h"

namespace Emu {

struct BoardPci {
  std::unique_ptr<PciFabric> Fabric;
  DisplayController *Display = nullptr;                // null when the board has no attached controller
  PciBridge *RootPort = nullptr;                       // null on a direct-attach board or when absent
  PciBridge *Bridge = nullptr;                         // the second bridge; null likewise
  PciType0Function *DirectAttachIndicator = nullptr;   // function 1 holding the byte; null when absent
  std::optional<PciPath> DisplayPath;                  // fabric path of the controller, if attached
  std::vector<std::unique_ptr<PciFunction>> Functions; // every function above, owned
};

// The indicator byte the board places at offset 0xF00.
uint8_t DirectAttachIndicatorByte(const DisplayConfig &Config);

// Device options of the display controller from the board's configuration:
// BAR 0 video memory, then the MMIO BAR (if any), then the I/O BAR.
DisplayBoardConfig DisplayControllerConfig(const DisplayConfig &Config);

BoardPci BuildBoardPci(const BoardConfig &Config, VirtualClock &Clock);

}  // namespace Emu
