#include "TraceFile.h"

#include <cstring>

#include "Emulator/KvmEngine.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/TraceFormat.h"
#include "Report.h"

namespace PeiBoot {

namespace {

std::unique_ptr<Emu::TraceFormat> FormatFor(const std::string &Path, Emu::Board &Board) {
  const uint64_t Rate = Board.GetMachine().Clock().TicksPerSecond();
  const bool Json = Path.size() >= 5 && Path.compare(Path.size() - 5, 5, ".json") == 0;
  return Json ? Emu::ChromeTraceFormat(Rate, ReportNames(Board)) : Emu::TextTraceFormat(Rate, ReportNames(Board));
}

Emu::TraceSink::ModuleResolver ModulesOf(Emu::Board &Board) {
  if (Emu::KvmEngine *Kvm = Board.Kvm()) {
    return [Kvm](uintptr_t Address) {
      uint32_t Offset = 0;
      return Kvm->ModuleAt(uint32_t(Address), Offset);
    };
  }
  return Emu::ModuleAtAddress;
}

}  // namespace

Emu::TraceNames ReportNames(Emu::Board &Board) {
  Emu::TraceNames Names;
  // A HobCreate event has the HOB's offset from the PHIT; its creator names
  // a GUID HOB after creating it, long before the event is written.
  Names.HobGuid = [&Board](uint64_t Offset) -> std::optional<std::array<uint8_t, 16>> {
    const Emu::PeiFoundation &Foundation = Board.Foundation();
    const uint64_t Phit = reinterpret_cast<uintptr_t>(Foundation.Phit());
    for (const auto &Hob : Foundation.GuidHobs()) {
      if (Hob.Address - Phit != Offset) continue;
      std::array<uint8_t, 16> Guid;
      std::memcpy(Guid.data(), &Hob.Name, Guid.size());
      return Guid;
    }
    return std::nullopt;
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
    return Name == "error" || Name == "warning" ? std::string() : Name;
  };
  return Names;
}

TraceFile::TraceFile(Emu::Board &Board, const std::string &Path)
    : mSink(Board.GetMachine().Clock()), mStream(Path, FormatFor(Path, Board)) {
  // A file that cannot be opened fails at Finish; the boot runs untraced.
  if (!mStream.Error().empty()) return;
  mSink.SetModuleResolver(ModulesOf(Board));
  mSink.StreamTo(mStream);
  mSink.Activate();
}

TraceFile::~TraceFile() { mSink.Deactivate(); }

std::string TraceFile::Finish() {
  mSink.Deactivate();
  mSink.EndStream();
  return mStream.Close(mSink.Modules()) ? std::string() : mStream.Error();
}

}  // namespace PeiBoot
