#include "AttestationReport.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include <PiPei.h>
#include <ProcessorTypeRecord.h>
#include <StoredHashFvPpi.h>

#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/RegisterAccessService.h"
#include "Emulator/SecurityController.h"
#include "Report.h"
#include "ReportFormat.h"

namespace PeiBoot {
namespace {

using Dpe = Emu::DiceProtectionEnvironment;
using Controller = Emu::SecurityController;
using Exchange = Controller::Exchange;
using Read = Emu::PlatformRead;

// Compared with the module names in both the read log and the boot result, so the two lookups
// follow the same module.
constexpr char kAttestingModule[] = "BlockAttest";
constexpr uint8_t kSupportedProcessorType = 1;
// What BlockAttest reads to decide: the stepping in CPUID leaf 1 EAX bits
// 3:0, then MSR 0x13A bit 39 on stepping 0, the enable register's bit 25
// otherwise.
constexpr uint32_t kVersionLeaf = 1;
// A leaf 1 value of 0x000606A6 gives stepping 6.
constexpr uint32_t kSteppingMask = 0xF;
constexpr uint32_t kEnableMsr = 0x13A;
constexpr unsigned kEnableMsrBit = 39;
constexpr uint32_t kEnableRegister = Emu::RegisterAccessService::kAttestationEnableRegister;
constexpr unsigned kEnableRegisterBit = 25;
// The derive request's measurement field.
constexpr size_t kMeasurementOffset = 28;
// With the offset of 28, a derive request must hold at least 76 bytes before its measurement can
// be taken out.
constexpr size_t kMeasurementSize = 48;
// Drops bit 31 before an echo is compared with the doorbell, so an echo of 0x80000005 counts as a
// match for doorbell 5.
constexpr uint32_t kEchoMask = 0x7FFFFFFF;

// Gives the first module of that name, or null. The pointer leads into Result, so it lasts only as
// long as that list stays unchanged.
const Emu::ModuleRun *FindModule(const Emu::BootResult &Result, const std::string &Name) {
  for (const auto &Module : Result.Modules) {
    if (Module.Name == Name) return &Module;
  }
  return nullptr;
}

// BlockAttest's last read of Address from Source (a register read only when
// the service carried it out).
const Read *LastRead(const std::vector<Read> &Reads, Read::Source From, uint32_t Address) {
  // Walks backwards so that the newest match wins. The result points into Reads, and EnableRead
  // depends on that to tell which of two reads came later.
  for (auto It = Reads.rbegin(); It != Reads.rend(); ++It) {
    if (It->Module != kAttestingModule || It->From != From || It->Address != Address) continue;
    // Only a successful 32-bit read with a zero high address counts. A later failed read is passed
    // over, and an older successful one is still found.
    if (From == Read::Source::Register &&
        (It->Width != Emu::RegisterAccessService::kWidth32 || It->AddressHigh != 0 || It->Status != EFI_SUCCESS)) {
      continue;
    }
    return &*It;
  }
  return nullptr;
}

// The enable bit BlockAttest read, from whichever source it read last.
Json EnableRead(const std::vector<Read> &Reads, Json &Enabled) {
  const Read *Msr = LastRead(Reads, Read::Source::Msr, kEnableMsr);
  const Read *Register = LastRead(Reads, Read::Source::Register, kEnableRegister);
  const Read *Last = Msr;
  // Both pointers lead into the same vector, which is in log order, so the higher address is the
  // later read. This would mean nothing if the two came from different copies of the log.
  if (Register != nullptr && (Msr == nullptr || Register > Msr)) Last = Register;
  if (Last == nullptr) {
    // Null, unlike false, tells Outcome that the bit was not read at all.
    Enabled = nullptr;
    return nullptr;
  }
  const bool IsMsr = Last == Msr;
  // An MSR value of 0x8000000000 shifted right by 39 gives 1, and so does a register value of
  // 0x02000000 shifted by 25.
  Enabled = ((Last->Value >> (IsMsr ? kEnableMsrBit : kEnableRegisterBit)) & 1) != 0;
  return {{"source", IsMsr ? "msr" : "register"},
          {"address", Hex32(Last->Address)},
          {"value", IsMsr ? HexDigits(Last->Value, 16) : Hex32(Last->Value)}};
}

// Either request bytes or a nonzero doorbell is enough. When both are missing, the Command field
// is not looked up by name.
bool Reached(const Exchange &E) { return !E.Request.empty() || E.Doorbell != 0; }

const char *CommandName(const Exchange &E) {
  if (!Reached(E)) return "none";
  switch (E.Command) {
    case Dpe::GetProfile: return "get-profile";
    case Dpe::DeriveContext: return "derive-context";
    case Dpe::DestroyContext: return "destroy-context";
    default: return "unknown";
  }
}

const char *OutcomeName(Exchange::Outcome End) {
  switch (End) {
    case Exchange::Outcome::Complete: return "complete";
    case Exchange::Outcome::Abandoned: return "abandoned";
    case Exchange::Outcome::Unclaimed: return "unclaimed";
    default: return "open";
  }
}

const char *WaitName(Controller::Wait At) {
  switch (At) {
    case Controller::Wait::Ready: return "ready";
    case Controller::Wait::ResponseReady: return "response-ready";
    default: return "complete";
  }
}

// The firmware read the response's status word (bytes 4 to 7).
bool StatusWordRead(const Exchange &E) { return E.WordsRead >= 2 && E.ReportedLength >= 8; }

// Status and response length stay null until the DPE has processed the request, and the abandoned
// fields stay null for any other ending, so a default value is not mistaken for an observation.
Json ExchangeReport(const Exchange &E) {
  const bool Abandoned = E.End == Exchange::Outcome::Abandoned;
  return {{"command", CommandName(E)},
          {"command_code", E.Command},
          {"reached_controller", Reached(E)},
          {"request", HexBytes(E.Request)},
          {"response", HexBytes(E.Response)},
          {"carried_out", E.Processed && E.Doorbell == Controller::kDpeDoorbell},
          {"status", E.Processed ? Json(Hex32(E.DpeStatus)) : Json(nullptr)},
          {"response_length", E.Processed ? Json(E.ReportedLength) : Json(nullptr)},
          {"words_read", E.WordsRead},
          {"outcome", OutcomeName(E.End)},
          {"abandoned_at", Abandoned ? Json(WaitName(E.ErrorAt)) : Json(nullptr)},
          {"state", Abandoned ? Json(E.ErrorState) : Json(nullptr)}};
}

// What the exchange was, in words: "profile query", "measurement", ...
std::string Subject(const Exchange &E) {
  if (!Reached(E)) return "an exchange";
  switch (E.Command) {
    case Dpe::GetProfile: return "profile query";
    case Dpe::DeriveContext: return "measurement";
    case Dpe::DestroyContext: return "destroy";
    default: return "command " + std::to_string(E.Command);
  }
}

// The tests run from least read to most. With one word read, a status is not quoted even if the
// DPE set one, since the firmware did not see it. Only an Ok status leads to wording that depends
// on the command.
std::string Answered(const Exchange &E) {
  if (E.WordsRead == 0) {
    return "answered with " + std::to_string(E.ReportedLength) + " bytes, more than the firmware takes";
  }
  if (!StatusWordRead(E)) return "answered without a status word";
  if (E.DpeStatus != Dpe::Ok) return "refused (DPE status " + Hex32(E.DpeStatus) + ")";
  switch (E.Command) {
    case Dpe::DeriveContext: return "accepted";
    case Dpe::DestroyContext: return "carried out";
    default: return "answered";
  }
}

// What became of the exchange, from the controller's side.
std::string Fate(const Exchange &E) {
  const std::string State = std::to_string(E.ErrorState);
  if (!Reached(E)) return "never reached the controller (state " + State + " at the ready wait)";
  switch (E.End) {
    case Exchange::Outcome::Complete: return Answered(E);
    case Exchange::Outcome::Abandoned:
      return std::string("abandoned at the ") + WaitName(E.ErrorAt) + " wait (state " + State + ")" +
             (E.Processed ? " after the DPE carried it out" : "");
    default: {
      std::string Text = "sent, its response never read";
      // Without an echo read there is nothing to show. A last echo that matches under the mask is
      // left out too, as it does not explain the unread response.
      if (E.EchoReads > 0 && (E.LastEcho & kEchoMask) != E.Doorbell) {
        Text += " (the echo showed " + Hex32(E.LastEcho) + ")";
      }
      return Text + (E.End == Exchange::Outcome::Unclaimed ? " and dropped by the controller" : "");
    }
  }
}

// Goes through the conditions in the order the boot meets them and returns at the first that
// stopped it. A must already hold "processor_type" and "enabled", because a const JSON object does
// not create a missing key.
std::string Outcome(const Json &A, const Emu::ModuleRun *Module, Emu::Board &Board) {
  if (Module != nullptr && !Module->Dispatched) return "BlockAttest was not dispatched (" + Module->Why + ")";
  if (Module == nullptr || !Module->Ran) return "BlockAttest did not run to its end";
  if (A["processor_type"].is_null()) return "no processor-type record";
  if (A["processor_type"] != kSupportedProcessorType) return "processor type not supported";
  if (A["enabled"].is_null()) return "the enable bit was not read";
  // The null test has to come first, since converting a null to bool throws.
  if (!A["enabled"].get<bool>()) return "attestation disabled";

  std::vector<std::string> Parts;
  // One phrase per exchange, in transcript order, giving text such as "profile query answered;
  // measurement accepted; destroy carried out".
  for (const Exchange &E : Board.Security().Transcript()) Parts.push_back(Subject(E) + " " + Fate(E));
  if (Module->EntryStatus != EFI_SUCCESS) Parts.push_back("verification failed: " + std::string(StatusName(Module->EntryStatus)));
  if (Parts.empty()) return "nothing reached the security controller";
  if (Board.Security().Dpe().DefaultDestroyed()) Parts.push_back("default context destroyed");
  std::string Text;
  for (const std::string &Part : Parts) Text += (Text.empty() ? "" : "; ") + Part;
  return Text;
}

const char *SourceName(Read::Source From) {
  switch (From) {
    case Read::Source::Msr: return "msr";
    case Read::Source::Cpuid: return "cpuid";
    default: return "register";
  }
}

}  // namespace

Json AttestationReport(Emu::Board &Board, const Emu::BootResult &Result) {
  Json A = Json::object();
  const auto *Record = Board.Foundation().FindPpi<PROCESSOR_TYPE_RECORD>(gProcessorTypeRecordPpiGuid);
  const bool RecordValid = Record != nullptr && Record->Signature == PROCESSOR_TYPE_RECORD_SIGNATURE;
  A["processor_type"] = RecordValid ? Json(Record->ProcessorTypeCode) : Json(nullptr);

  const std::vector<Read> Reads = Board.GetMachine().Reads().Reads();
  const Read *Version = LastRead(Reads, Read::Source::Cpuid, kVersionLeaf);
  A["stepping"] = Version ? Json(uint32_t(Version->Value & kSteppingMask)) : Json(nullptr);
  Json Enabled;
  A["enable_read"] = EnableRead(Reads, Enabled);
  A["enabled"] = Enabled;

  Json Exchanges = Json::array();
  const Exchange *Derive = nullptr;
  bool Unknown = false;
  for (const Exchange &E : Board.Security().Transcript()) {
    Exchanges.push_back(ExchangeReport(E));
    Unknown |= !Reached(E);
    if (Reached(E) && E.Command == Dpe::DeriveContext && E.Request.size() >= kMeasurementOffset + kMeasurementSize) {
      Derive = &E;
    }
  }

  size_t DigestSize = kMeasurementSize;
  const auto *Stored = Board.Foundation().FindPpi<EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI>(
      gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid);
  if (Stored != nullptr) {
    const size_t Size = std::min<size_t>(Stored->DigestSize, STORED_HASH_FV_DIGEST_AREA);
    A["algorithm"] = HexDigits(Stored->HashAlgorithm, 4);
    A["stored_digest"] = HexBytes(Stored->Digest, Size);
    DigestSize = std::min(Size, kMeasurementSize);
  } else {
    A["algorithm"] = nullptr;
    A["stored_digest"] = nullptr;
  }
  // The module sends a measurement only once the volumes are verified; an
  // exchange that never reached the controller may have been that derive.
  A["verified"] = Derive ? Json(true) : Unknown ? Json(nullptr) : Json(false);
  A["measurement"] = Derive ? Json(HexBytes(Derive->Request.data() + kMeasurementOffset, DigestSize)) : Json(nullptr);
  const Dpe::Context &Default = Board.Security().Dpe().DefaultContext();
  A["chained_measurement"] = Default.Parent >= 0 ? Json(HexBytes(Default.Chain.data(), Default.Chain.size())) : Json(nullptr);
  A["default_context_destroyed"] = Board.Security().Dpe().DefaultDestroyed();
  A["dpe"] = Exchanges;
  A["outcome"] = Outcome(A, FindModule(Result, kAttestingModule), Board);
  return A;
}

// Keeps the log's order. The high address, width, name and status appear only on register entries,
// so a consumer must look at "source" before expecting them.
Json PlatformReadsReport(Emu::Board &Board) {
  Json List = Json::array();
  for (const Read &R : Board.GetMachine().Reads().Reads()) {
    Json Entry = {{"module", R.Module.empty() ? "board" : R.Module},
                  {"source", SourceName(R.From)},
                  {"address", Hex32(R.Address)}};
    if (R.From == Read::Source::Register) {
      const std::string Name = Emu::RegisterAccessService::RegisterName(R.Address, R.AddressHigh, R.Width);
      Entry["address_high"] = Hex32(R.AddressHigh);
      Entry["width"] = R.Width;
      Entry["name"] = Name.empty() ? Json(nullptr) : Json(Name);
      Entry["status"] = StatusName(R.Status);
    }
    // MSR values are printed with 16 digits, the others as 32-bit values.
    Entry["value"] = R.From == Read::Source::Msr ? HexDigits(R.Value, 16) : Hex32(R.Value);
    Entry["count"] = R.Count;
    List.push_back(Entry);
  }
  return List;
}

}  // namespace PeiBoot
