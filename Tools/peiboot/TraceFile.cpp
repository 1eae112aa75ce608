/*
 * Writes the recorded trace to a file, as JSON or text. ReportNames first builds the lookups that
 * let the sink show names for GUIDs and status codes.
 */
#include "TraceFile.h"

#include <cstring>
#include <fstream>
#include <map>

#include "Emulator/PeiFoundation.h"
#include "Report.h"

namespace PeiBoot {

Emu::TraceNames ReportNames(Emu::Board &Board) {
  Emu::TraceNames Names;
  // GUID HOBs by their offset from the PHIT, the address a HobCreate event has.
  std::map<uint64_t, std::array<uint8_t, 16>> HobGuids;
  const uint64_t Phit = reinterpret_cast<uintptr_t>(Board.Foundation().Phit());
  for (const auto &Hob : Board.Foundation().GuidHobs()) {
    std::array<uint8_t, 16> Guid;
    std::memcpy(Guid.data(), &Hob.Name, Guid.size());
    HobGuids[Hob.Address - Phit] = Guid;
  }
  // Captures the map by value, because the function outlives this call and its local map.
  Names.HobGuid = [HobGuids](uint64_t Offset) -> std::optional<std::array<uint8_t, 16>> {
    const auto It = HobGuids.find(Offset);
    if (It == HobGuids.end()) return std::nullopt;
    return It->second;
  };
  Names.Guid = [](const std::array<uint8_t, 16> &Bytes) {
    EFI_GUID Guid;
    std::memcpy(&Guid, Bytes.data(), sizeof Guid);
    const char *Name = KnownGuidName(Guid);
    return std::string(Name ? Name : "");
  };
  // Codes the report has no name for stay hexadecimal.
  Names.Status = [](uint32_t Status) {
    const std::string Name = StatusName(Status);
    // These are StatusName's fallback words, not names.
    return Name == "error" || Name == "warning" ? std::string() : Name;
  };
  return Names;
}

bool WriteTraceFile(const Emu::TraceSink &Sink, Emu::Board &Board, const std::string &Path) {
  // The length test keeps size() - 5 from wrapping on short paths. The match is case-sensitive, so
  // "a.JSON" gets text.
  const bool Json = Path.size() >= 5 && Path.compare(Path.size() - 5, 5, ".json") == 0;
  const Emu::TraceNames Names = ReportNames(Board);
  const std::string Text = Json ? Sink.ChromeJson(Names) : Sink.Text(Names);
  std::ofstream Out(Path, std::ios::binary);
  Out << Text;
  // Flushing before the test brings out late write errors; a failed open also gives false.
  return bool(Out.flush());
}

}  // namespace PeiBoot
