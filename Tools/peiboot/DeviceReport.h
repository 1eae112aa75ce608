// The report's device sections: the display controller's register file and
// the PCI configuration of the display path as the boot left them, and the
// accesses that nothing decoded (master aborts).
#pragma once

#include "BoardFile.h"
#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"

namespace PeiBoot {

// Every register file of the controller, as hex strings indexed from 0
// (null when the board has no controller).
Json DisplayRegisterFile(Emu::Board &Board);

// Each function from the root bus down to the controller: its path, the bus
// number that reaches it now, its header bytes and standard fields.
Json DisplayPathConfiguration(Emu::Board &Board);

// What the monitor makes of the controller's output: the mode it locked to,
// or why it shows no signal, and the timing it measured.
Json MonitorSignal(const Emu::DisplayController &Display);

// Configuration, memory and I/O cycles nothing answered, and plain loads and
// stores at the frame buffer's address while nothing decoded it.
Json MasterAbortReport(Emu::Board &Board);

}  // namespace PeiBoot
