// The trace's two file formats, one event at a time, so that a trace kept in
// memory and one streamed to a file come out the same byte for byte.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Emulator/Trace.h"

namespace Emu {

class TraceFormat {
public:
  virtual ~TraceFormat() = default;
  // Whether the opening lists the modules, and so can be written only once
  // the last event is in.
  virtual bool OpeningNamesModules() const = 0;
  virtual std::string Opening(const std::vector<std::string> &Modules) const = 0;
  virtual void Append(std::string &Out, const TraceEvent &Event, const std::string &Module) const = 0;
  virtual std::string Closing() const = 0;
};

// One line per event: board time in microseconds, module, what happened.
std::unique_ptr<TraceFormat> TextTraceFormat(uint64_t TicksPerSecond, TraceNames Names = {});
// Chrome trace-event JSON (an object with "traceEvents"), one thread per module.
std::unique_ptr<TraceFormat> ChromeTraceFormat(uint64_t TicksPerSecond, TraceNames Names = {});

}  // namespace Emu
