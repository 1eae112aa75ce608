// Limits of the board that no single field's range shows: what the board
// builds must fit its firmware memory, and the mode the firmware sets must
// fit the display controller's frame-buffer BAR. A board past them would
// fail while it is built (out of memory) or crash while it boots.
#pragma once

#include "Emulator/BoardConfig.h"

namespace PeiBoot {

// Throws a BoardFileError naming the keys involved and the sizes. Expects
// a console.text that ConsoleTextFault accepts.
void CheckBoardLimits(const Emu::BoardConfig &Config);

}  // namespace PeiBoot
