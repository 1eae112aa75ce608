/*
 * Turns a finished report into a list of findings, then into the verdict text. Findings passes one
 * FindingList through the section readers, which append an entry where their part of the report
 * shows trouble, so call order is output order. FindingLines then prints the messages from that
 * list. The readers index a const report, which cannot create missing keys, so the sections and
 * fields they index must already exist, if only as null.
 */
#include "Findings.h"

#include "Report.h"

#include <utility>
#include <vector>

namespace PeiBoot {
namespace {

// The outcome of an attestation that went as it should.
constexpr const char *kAttested = "profile query answered; measurement accepted";

class FindingList {
public:
  // Module may be a name or null, null meaning that the finding belongs to no single module.
  // Fields holds the dotted report paths that back the message.
  void Add(const char *Kind, const Json &Module, const std::string &Message, std::vector<std::string> Fields) {
    mList.push_back({{"kind", Kind}, {"module", Module}, {"message", Message}, {"fields", Fields}});
  }
  // Moves the list out, so this has to be the last call on the object.
  Json Take() { return std::move(mList); }

private:
  // Starts as an array so that a run without findings yields [] and not null.
  Json mList = Json::array();
};

// Strings come out without JSON quotes; other values are dumped, so 4096 gives "4096" and null
// gives "null".
std::string Text(const Json &Value) { return Value.is_string() ? Value.get<std::string>() : Value.dump(); }

// "0x80000009" as "EFI_OUT_OF_RESOURCES".
std::string StatusWords(const Json &Status) {
  // Base 16 accepts the 0x prefix. The value must be a string holding a hexadecimal number, or the
  // conversion throws.
  return StatusName(uint32_t(std::stoul(Status.get<std::string>(), nullptr, 16)));
}

void AllocationFindings(const Json &R, FindingList &F) {
  const Json &A = R["allocations"];
  const Json &Failed = A["failed"];
  if (!Failed.is_array() || Failed.empty()) return;
  // The list may be cut short, so the remainder is added: 3 listed and 2 not listed are reported
  // as 5 allocations.
  const uint64_t Count = Failed.size() + A.value("failed_not_listed", uint64_t(0));
  const Json &First = Failed[0];
  const Json Module = First.value("module", Json(nullptr));
  const std::string By = Module.is_string() ? ", by " + Module.get<std::string>() : std::string();
  // The index counts from 0 and the message from 1: index 0 reads "allocation 1".
  F.Add("allocation failed", Module,
        std::to_string(Count) + " allocation" + (Count == 1 ? "" : "s") + " failed; the first: " + Text(First["kind"]) +
            " of " + Text(First["size"]) + " bytes (allocation " + std::to_string(First["index"].get<uint64_t>() + 1) +
            By + "): " + StatusWords(First["status"]) + (A["fail_nth"].get<uint64_t>() != 0 ? ", injected by faults.fail_nth" : ""),
        {"allocations.failed", "allocations.fail_nth"});
}

void StopFindings(const Json &R, FindingList &F) {
  const Json &Stop = R["engine"]["stop"];
  // A recorded stop takes precedence; the halted flag is looked at only without one, so a run
  // gives at most one of the two findings.
  if (Stop.is_object()) {
    F.Add("processor stopped", Stop["module"], "processor " + Text(Stop["processor"]) + " stopped: " +
                                                   Text(Stop["description"]),
          {"engine.stop"});
  } else if (R["halted"].get<bool>()) {
    F.Add("processor halted", R["halted_in"],
          "a processor halted for good in " + Text(R["halted_in"]) + " (a dead loop: firmware stopped it)",
          {"halted", "halted_in"});
  }
}

void DispatchFindings(const Json &R, FindingList &F) {
  unsigned NotReached = 0;
  for (const auto &P : R["dispatch"]["peims"]) {
    const std::string State = P["state"].get<std::string>();
    // Falls back to the file's identifier when the PEIM has no name.
    const std::string Name = P["name"].is_string() ? P["name"].get<std::string>() : P["file"].get<std::string>();
    if (State == "not dispatched" && P["unsatisfied"].is_string()) {
      F.Add("not dispatched", Name, Name + " was not dispatched: its dependency " + Text(P["unsatisfied"]) +
                                        " never held",
            {"dispatch.peims"});
    } else if (State == "not dispatched") {
      // No unsatisfied dependency is recorded, so the PEIM is just counted here and reported in
      // one summary after the loop.
      ++NotReached;
    } else if (State == "not loaded" || State == "refused") {
      F.Add(State == "refused" ? "refused" : "not loaded", Name, Name + " was " + State + ": " + Text(P["why"]),
            {"dispatch.peims"});
    }
  }
  if (NotReached != 0) {
    F.Add("not dispatched", nullptr,
          std::to_string(NotReached) + " PEIM" + (NotReached == 1 ? " was" : "s were") +
              " not reached: dispatch ended when a processor stopped",
          {"dispatch.peims"});
  }
}

// "config_reads" as a firmware engineer says it.
std::string CycleWords(const std::string &Key) {
  static constexpr std::pair<const char *, const char *> kWords[] = {
      {"config_reads", "configuration reads"},   {"config_writes", "configuration writes"},
      {"memory_reads", "memory reads"},          {"memory_writes", "memory writes"},
      {"io_reads", "I/O reads"},                 {"io_writes", "I/O writes"},
      {"frame_buffer_loads", "frame-buffer loads"}, {"frame_buffer_stores", "frame-buffer stores"}};
  for (const auto &[Name, Words] : kWords) {
    if (Key == Name) return Words;
  }
  // A key missing from the table is shown as it stands.
  return Key;
}

// An exchange that did not complete, in words: "get-profile abandoned at the
// response wait (state 2)", "derive-context refused with DPE status 0x...".
std::string ExchangeTrouble(const Json &E) {
  // An empty result means no trouble. The outcome is tested before the status, so a status counts
  // only for a complete exchange. It is compared as text: "0x00000000" is success, and a status
  // that is not a string is passed over.
  const std::string Command = Text(E["command"]);
  const std::string Outcome = Text(E["outcome"]);
  if (Outcome == "abandoned") {
    return Command + " abandoned at the " + Text(E["abandoned_at"]) + " wait" +
           (E["state"].is_null() ? std::string() : " (state " + Text(E["state"]) + ")");
  }
  if (Outcome != "complete") return Command + " " + Outcome;
  if (E["status"].is_string() && E["status"] != "0x00000000") {
    return Command + " refused with DPE status " + Text(E["status"]);
  }
  return {};
}

void AttestationFindings(const Json &R, FindingList &F) {
  const Json &A = R["attestation"];
  const std::string Outcome = Text(A["outcome"]);
  // Compares the whole text, so kAttested must stay identical to the wording the report uses for
  // success; otherwise a good attestation becomes a finding.
  if (Outcome == kAttested) return;
  std::string Detail;
  for (const auto &E : A["dpe"]) {
    const std::string Trouble = ExchangeTrouble(E);
    if (!Trouble.empty()) Detail += (Detail.empty() ? "" : ", ") + Trouble;
  }
  F.Add("attestation", "BlockAttest", "attestation: " + Outcome + (Detail.empty() ? "" : " (" + Detail + ")"),
        {"attestation.outcome", "attestation.dpe"});
}

void DeviceFindings(const Json &R, FindingList &F, const std::string &NoScreen) {
  const Json &Aborts = R["master_aborts"];
  if (Aborts.is_object() && Aborts.value("total", uint64_t(0)) != 0) {
    std::string Kinds;
    for (const auto &[Key, Value] : Aborts.items()) {
      // The total is printed separately, and zero counts are dropped: config_reads 3, memory_reads
      // 0, io_writes 2 and total 5 give "5 cycles nothing decoded (master aborts: 3 configuration
      // reads, 2 I/O writes)".
      if (Key == "total" || !Value.is_number() || Value.get<uint64_t>() == 0) continue;
      Kinds += (Kinds.empty() ? "" : ", ") + std::to_string(Value.get<uint64_t>()) + " " + CycleWords(Key);
    }
    const uint64_t Total = Aborts["total"].get<uint64_t>();
    F.Add("master aborts", nullptr,
          std::to_string(Total) + (Total == 1 ? " cycle" : " cycles") + " nothing decoded (master aborts: " + Kinds + ")",
          {"master_aborts"});
  }
  const Json &D = R["display"];
  // The null test comes first because the signal can be looked up only in a display object.
  if (D.is_null()) {
    F.Add("no display", nullptr, "the board has no display controller on its display path (display)", {"display"});
  } else if (!D["signal"]["locked"].get<bool>()) {
    F.Add("no signal", "EarlyVideo", "the monitor shows no signal: " + Text(D["signal"]["reason"]), {"display.signal"});
  }
  // NoScreen is the caller's reason for having no screenshot; empty adds no finding.
  if (!NoScreen.empty()) F.Add("no screen", nullptr, "no screenshot: " + NoScreen, {"screenshot", "screenshot_source"});
  const Json &Font = R["font"];
  if (Font["ignored"].is_string()) {
    F.Add("font ignored", "EarlyVideo", "font file " + Text(Font["file"]) + " ignored: " + Text(Font["ignored"]),
          {"font.ignored"});
  }
}

}  // namespace

// A stop or halt is listed first, ahead of the PEIMs that were not reached because of it.
Json Findings(const Json &Report, const std::string &NoScreen) {
  FindingList F;
  StopFindings(Report, F);
  AllocationFindings(Report, F);
  DispatchFindings(Report, F);
  AttestationFindings(Report, F);
  DeviceFindings(Report, F, NoScreen);
  return F.Take();
}

// Expects the array Findings returns and uses just the messages; two entries give "verdict: 2
// findings" and two indented lines.
std::string FindingLines(const Json &Findings) {
  if (Findings.empty()) return "verdict: clean: every module ran, nothing failed or was refused\n";
  std::string Lines = "verdict: " + std::to_string(Findings.size()) + " finding" + (Findings.size() == 1 ? "" : "s") + "\n";
  for (const auto &Finding : Findings) Lines += "  - " + Finding["message"].get<std::string>() + "\n";
  return Lines;
}

}  // namespace PeiBoot
