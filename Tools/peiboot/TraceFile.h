// peiboot --trace: the trace of one boot, streamed to a file while the boot
// runs, as text for people or as Chrome trace-event JSON (for Perfetto and
// chrome://tracing) when the file name ends in ".json".
#pragma once

#include <memory>
#include <string>

#include "Emulator/Board.h"
#include "Emulator/Trace.h"
#include "Emulator/TraceStream.h"

namespace PeiBoot {

// The names the report knows (PPIs, HOBs, status codes); a HOB's GUID is
// read from the board's HOB list as it stands when it is asked for.
Emu::TraceNames ReportNames(Emu::Board &Board);

// Traces the board's boot into Path from construction (every module named
// by the board's engine) until Finish.
class TraceFile {
public:
  TraceFile(Emu::Board &Board, const std::string &Path);
  ~TraceFile();
  TraceFile(const TraceFile &) = delete;
  TraceFile &operator=(const TraceFile &) = delete;

  // Ends the trace and completes the file: "" or why it could not be written.
  std::string Finish();

private:
  Emu::TraceSink mSink;
  Emu::TraceFileStream mStream;
};

}  // namespace PeiBoot
