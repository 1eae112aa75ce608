#include "TraceFile.h"

#include <cstring>
#include <fstream>

#include "Report.h"

namespace PeiBoot {

Emu::TraceNames ReportNames() {
  Emu::TraceNames Names;
  Names.Guid = [](const std::array<uint8_t, 16> &Bytes) {
    EFI_GUID Guid;
    std::memcpy(&Guid, Bytes.data(), sizeof Guid);
    const char *Name = KnownGuidName(Guid);
    return std::string(Name ? Name : "");
  };
  // Codes the report has no name for stay hexadecimal.
  Names.Status = [](uint32_t Status) {
    const std::string Name = StatusName(Status);
    return Name == "error" || Name == "warning" ? std::string() : Name;
  };
  return Names;
}

bool WriteTraceFile(const Emu::TraceSink &Sink, const std::string &Path) {
  const bool Json = Path.size() >= 5 && Path.compare(Path.size() - 5, 5, ".json") == 0;
  const std::string Text = Json ? Sink.ChromeJson(ReportNames()) : Sink.Text(ReportNames());
  std::ofstream Out(Path, std::ios::binary);
  Out << Text;
  return bool(Out.flush());
}

}  // namespace PeiBoot
