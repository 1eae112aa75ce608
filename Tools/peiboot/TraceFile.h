// peiboot --trace: the trace of one boot, written as text for people or as
// Chrome trace-event JSON (for Perfetto and chrome://tracing) when the file
// name ends in ".json".
#pragma once

#include <string>

#include "Emulator/Board.h"
#include "Emulator/Trace.h"

namespace PeiBoot {

// The names the report knows (PPIs, HOBs, status codes) and the GUIDs of the
// HOBs the boot created, from the board's final HOB list.
Emu::TraceNames ReportNames(Emu::Board &Board);

// Writes the sink's events to Path; false when the file cannot be written.
bool WriteTraceFile(const Emu::TraceSink &Sink, Emu::Board &Board, const std::string &Path);

}  // namespace PeiBoot
