/*
 * Turns a finished boot into the JSON report and the report into the text summary. BuildReport
 * collects one section after another from the board's state and the BootResult, then passes the
 * assembled object to Findings. Summary works from that JSON alone and never looks at the board,
 * so a key renamed or dropped in a section function must be changed there too. ConsoleScreen
 * decides which screen counts, both for SaveScreenshot and for the source named in the report, so
 * the two agree as long as the board does not change in between.
 */
#include "Report.h"

#include "Findings.h"

#include "Emulator/KvmEngine.h"
#include "Emulator/Machine.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <utility>
#include <vector>

#include <PiPei.h>
#include <Ppi/Graphics.h>
#include <Ppi/MpServices.h>
#include <Ppi/Pcd.h>
#include <Ppi/PiPcd.h>
#include <Ppi/Signals.h>
#include <Ppi/Stall.h>
#include <DisplayDeviceRecord.h>
#include <EarlyConsoleStateHob.h>
#include <EarlyGop.h>
#include <EarlyTextOut.h>
#include <InterfaceSlotHob.h>
#include <PlatformInfo.h>
#include <ProcessorTypeRecord.h>
#include <StoredHashFvPpi.h>

#include "../../ConsoleClient/ConsoleClientTextPpi.h"
#include "AttestationReport.h"
#include "DeviceReport.h"
#include "FontReport.h"
#include "ReportFormat.h"
#include "../../Emulator/PlatformModule/EmulatedBoardPpi.h"
#include "Emulator/DisplayController.h"
#include "Emulator/ForeignGraphics.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/Monitor.h"
#include "Emulator/ScanOut.h"
#include "Emulator/SecurityController.h"

namespace PeiBoot {
namespace {

// PPIs of interface slots 2 and 8, which the platform module publishes.
constexpr EFI_GUID kSystemDataSlotPpiGuid = {0x6052067B, 0x8DBA, 0x4B35, {0xBF, 0x6A, 0x48, 0x61, 0xF5, 0xBF, 0x1A, 0xDE}};
constexpr EFI_GUID kPlatformInfoSlotPpiGuid = {0x780D94C7, 0x16E5, 0x4AA4, {0xB6, 0x59, 0x93, 0xDD, 0x8E, 0x59, 0xC7, 0x69}};

// Names for the report's "hobs" and "ppi_names"; one table serves both. A GUID that is not listed
// still appears in the report by its value, only without a name.
const std::pair<const EFI_GUID *, const char *> kGuidNames[] = {
    {&kSystemDataSlotPpiGuid, "INTERFACE_SLOT_2_PPI"},
    {&kPlatformInfoSlotPpiGuid, "INTERFACE_SLOT_8_PPI"},
    {&gEmulatedBoardPpiGuid, "EMULATED_BOARD_PPI"},
    {&gPcdPpiGuid, "PCD_PPI"},
    {&gEfiPeiPcdPpiGuid, "EFI_PEI_PCD_PPI"},
    {&gEfiPeiStallPpiGuid, "EFI_PEI_STALL_PPI"},
    {&gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, "STORED_HASH_FV_PPI"},
    {&gEfiPeiMpServicesPpiGuid, "EFI_PEI_MP_SERVICES_PPI"},
    {&gConsoleClientTextPpiGuid, "CONSOLE_CLIENT_TEXT_PPI"},
    {&gEfiPeiMemoryDiscoveredPpiGuid, "MEMORY_DISCOVERED_PPI"},
    {&gEfiEndOfPeiSignalPpiGuid, "END_OF_PEI_SIGNAL_PPI"},
    {&gInterfaceSlotHobGuid, "InterfaceSlotHob"},
    {&gProcessorTypeRecordPpiGuid, "PROCESSOR_TYPE_RECORD_PPI"},
    {&gProcessorTypeRecordGuid, "PROCESSOR_TYPE_RECORD"},
    {&gPlatformPciInfoHobGuid, "PLATFORM_PCI_INFO_HOB"},
    {&gStackResourceMapHobGuid, "STACK_RESOURCE_MAP_HOB"},
    {&gEfiPeiGraphicsPpiGuid, "EFI_PEI_GRAPHICS_PPI"},
    {&gEfiGraphicsInfoHobGuid, "GRAPHICS_INFO_HOB"},
    {&gEfiGraphicsDeviceInfoHobGuid, "GRAPHICS_DEVICE_INFO_HOB"},
    {&gDisplayDeviceRecordHobGuid, "DISPLAY_DEVICE_RECORD_HOB"},
    {&gDisplayControllerReadyPpiGuid, "DISPLAY_CONTROLLER_READY_PPI"},
    {&gEarlyGopPpiGuid, "EARLY_GOP_PPI"},
    {&gEarlyTextOutPpiGuid, "EARLY_TEXT_OUT_PPI"},
    {&gEarlyConsoleStateHobGuid, "EARLY_CONSOLE_STATE"},
};



// Linear search over the table; returns null for an unknown GUID, which callers must test before
// making a string of it. The result is a string literal, so nobody has to free it.
const char *GuidName(const EFI_GUID &Guid) {
  for (const auto &[Known, Name] : kGuidNames) {
    if (std::memcmp(Known, &Guid, sizeof(EFI_GUID)) == 0) return Name;
  }
  return nullptr;
}

// Every PEIM of every volume: the pass it ran in, or why it never ran.
Json DispatchReport(const Emu::BootResult &Result) {
  using State = Emu::PeimDispatchRecord::State;
  Json Peims = Json::array();
  for (const auto &P : Result.Dispatch) {
    // A halted PEIM was entered but never returned: it counts as entered, yet only the Ran state
    // has an entry status to show.
    const bool Entered = P.What == State::Ran || P.What == State::Halted;
    // P.Why goes to one of two fields, never both. For a PEIM left undispatched in a boot that ran
    // to its end it is "unsatisfied"; if the boot halted, the dispatcher may simply not have got
    // to it, so the same text goes to "why". Other states that were not entered also use "why". A
    // pass of 0 means none and becomes null.
    Json Entry = {{"volume", P.Volume},
                  {"offset", HexDigits(P.Offset, 8)},
                  {"file", Emu::GuidToString(P.FileName)},
                  {"name", P.Name.empty() ? Json(nullptr) : Json(P.Name)},
                  {"depex", P.Depex.empty() ? Json(nullptr) : Json(P.Depex)},
                  {"state", Emu::DispatchStateName(P.What)},
                  {"pass", P.Pass != 0 ? Json(P.Pass) : Json(nullptr)},
                  {"entry_status", P.What == State::Ran ? Json(Hex32(P.EntryStatus)) : Json(nullptr)},
                  {"unsatisfied", P.What == State::NotDispatched && !Result.Halted ? Json(P.Why) : Json(nullptr)},
                  {"why", !Entered && !P.Why.empty() && (P.What != State::NotDispatched || Result.Halted)
                              ? Json(P.Why)
                              : Json(nullptr)}};
    Peims.push_back(Entry);
  }
  return {{"passes", Result.Passes}, {"peims", Peims}};
}

Json ConsoleReport(Emu::Board &Board) {
  const auto Hobs = Board.Foundation().GuidHobs(gEarlyConsoleStateHobGuid);
  // The last HOB of this GUID counts, and "hob_count" shows whether there were more. If that last
  // one is too short the result is null, even when an earlier one is complete.
  if (Hobs.empty() || Hobs.back().RequestedLength < EARLY_CONSOLE_STATE_LENGTH) return nullptr;
  EARLY_CONSOLE_STATE State;
  // EARLY_CONSOLE_STATE is read from the start of the HOB, not from its data, so the copy begins
  // one EFI_HOB_GUID_TYPE before Data.
  std::memcpy(&State, Hobs.back().Data - sizeof(EFI_HOB_GUID_TYPE), sizeof(State));
  Json C = Json::object();
  C["max_mode"] = State.MaxMode;
  C["mode"] = State.Mode;
  C["attribute"] = State.Attribute;
  C["cursor_column"] = State.CursorColumn;
  C["cursor_row"] = State.CursorRow;
  C["cursor_visible"] = State.CursorVisible != 0;
  C["rows"] = State.Rows;
  C["columns"] = State.Columns;
  C["present"] = State.Present != 0;
  C["hob_count"] = Hobs.size();
  return C;
}

// Describes the display controller only. A board whose sole screen is another module's frame
// buffer gets null here and can still have a screenshot.
Json DisplayReport(Emu::Board &Board) {
  if (Board.Display() == nullptr) return nullptr;
  const Emu::ScanOutFrame Frame = Emu::ScanOutGeometry(*Board.Display());
  Json D = Json::object();
  D["width"] = Frame.Width;
  D["height"] = Frame.Height;
  D["pitch"] = Frame.Pitch;
  D["bits_per_pixel"] = Frame.BitsPerPixel;
  D["frame_buffer_base"] = Hex32(Frame.FrameBufferBase);
  D["text_mode"] = Frame.TextMode;
  D["blank"] = Frame.Blank;
  // The reason is null unless the screen is blank, so readers must test "blank" first, as Summary
  // does.
  D["blank_reason"] = Frame.Blank ? Json(Frame.BlankReason) : Json(nullptr);
  D["signal"] = MonitorSignal(*Board.Display());
  return D;
}

// Once memory has run out every later allocation fails, thousands in a long
// boot: the first failures are listed, the others only counted.
constexpr size_t kListedAllocationFailures = 32;

Json AllocationReport(Emu::Board &Board) {
  Json A = Json::object();
  A["counted"] = Board.Foundation().CountedAllocations();
  A["fail_nth"] = Board.Config().Faults.FailNth;
  Json Failed = Json::array();
  size_t NotListed = 0;
  const auto &All = Board.Foundation().Allocations();
  for (size_t I = 0; I < All.size(); ++I) {
    if (All[I].Status == EFI_SUCCESS) continue;
    // Past the limit the loop goes on just to count: with 40 failures, 32 are listed and
    // "failed_not_listed" is 8.
    if (Failed.size() == kListedAllocationFailures) {
      ++NotListed;
      continue;
    }
    // Indexed by the numeric value of the allocation's type, so the order must follow that enum,
    // and a new type needs an entry here.
    static constexpr const char *kKinds[] = {"pool", "pages", "hob"};
    uint32_t Offset = 0;
    // A caller address of 0 means no caller is known; the lookup is skipped and "module" becomes
    // null. The offset within the module is not reported.
    const std::string Module = All[I].Caller != 0 ? Board.GetMachine().Engine().ModuleAt(All[I].Caller, Offset) : "";
    // "index" is the position among all recorded allocations, successful ones included, not among
    // the failures.
    Failed.push_back({{"index", I}, {"kind", kKinds[int(All[I].Type)]}, {"size", All[I].Size},
                      {"status", Hex32(All[I].Status)}, {"module", Module.empty() ? Json(nullptr) : Json(Module)}});
  }
  A["failed"] = Failed;
  A["failed_not_listed"] = NotListed;
  return A;
}

}  // namespace

const char *KnownGuidName(const EFI_GUID &Guid) { return GuidName(Guid); }

std::string StatusText(uint32_t Status) { return Hex32(Status) + " " + StatusName(Status); }

const char *ScreenSourceName(ScreenSource Source) {
  switch (Source) {
    case ScreenSource::Controller:
      return "controller";
    case ScreenSource::ForeignGraphics:
      return "foreign_graphics";
    default:
      return "none";
  }
}

// Prefers the frame buffer the console is tied to over the mere presence of a device. Foreign
// graphics win over a display controller only if the chosen drawing PPI points at their frame
// buffer; otherwise the controller is taken when there is one, and foreign graphics remain as the
// last choice before None.
ScreenSource ConsoleScreen(Emu::Board &Board) {
  Emu::ForeignGraphicsProducer *Foreign = Board.ForeignGraphics();
  const bool ForeignInstalled = Foreign != nullptr && Foreign->Installed();
  // The drawing PPI that carries the console says which frame buffer it drew on.
  const auto *Console = Board.Foundation().FindPpi<EARLY_TEXT_OUT_PPI>(gEarlyTextOutPpiGuid);
  const EARLY_GOP_PPI *Gop = nullptr;
  // The first instance is the fallback, replaced by one whose TextOut is the installed console.
  // With three instances and the console on the second, Gop goes from instance 0 to instance 1 and
  // stays there. Without a console the first is kept. The loop ends at the first instance number
  // that finds nothing.
  for (UINTN Instance = 0;; ++Instance) {
    const auto *Candidate = Board.Foundation().FindPpi<const EARLY_GOP_PPI>(gEarlyGopPpiGuid, Instance);
    if (Candidate == nullptr) break;
    if (Gop == nullptr || (Console != nullptr && Candidate->TextOut == Console)) Gop = Candidate;
  }
  // ForeignInstalled implies that Foreign is not null, so it must be tested before FrameBuffer()
  // is called. The mode's base is compared as a 64-bit number with the address of the emulator's
  // own buffer.
  if (ForeignInstalled && Gop != nullptr && Gop->Mode != nullptr &&
      Gop->Mode->FrameBufferBase == uint64_t(reinterpret_cast<uintptr_t>(Foreign->FrameBuffer()))) {
    return ScreenSource::ForeignGraphics;
  }
  if (Board.Display() != nullptr) return ScreenSource::Controller;
  return ForeignInstalled ? ScreenSource::ForeignGraphics : ScreenSource::None;
}

// Needs no null checks of its own: ConsoleScreen returns ForeignGraphics only when that producer
// exists and is installed, and Controller only when the board has a display. A change to its
// conditions must keep that promise.
bool SaveScreenshot(Emu::Board &Board, const std::string &Path, std::string &Error) {
  switch (ConsoleScreen(Board)) {
    case ScreenSource::ForeignGraphics:
      if (Board.ForeignGraphics()->SavePng(Path)) return true;
      Error = "cannot write " + Path;
      return false;
    case ScreenSource::Controller:
      return Emu::WriteMonitorPng(*Board.Display(), Path, &Error);
    default:
      Error = "the board has no screen";
      return false;
  }
}

// How firmware ran: the engine, the boot's wall time, under KVM the exits by
// kind, and where a processor stopped for good (null when none did): a
// guest fault, or under either engine what firmware handed a service.
Json StopReport(const Emu::GuestStop &Stop) {
  // Separates a service stop from the other kinds: "service", "argument" and "address" are filled
  // only for a service stop.
  const bool Service = Emu::IsServiceStop(Stop.What);
  return {{"kind", Emu::GuestStopKindName(Stop.What)},
          {"processor", Stop.Processor},
          {"vector", Stop.Vector >= 0 ? Json(Stop.Vector) : Json(nullptr)},
          {"error_code", Stop.HasErrorCode ? Json(Hex32(Stop.ErrorCode)) : Json(nullptr)},
          {"eip", Hex32(Stop.Eip)},
          {"module", Stop.Module.empty() ? Json(nullptr) : Json(Stop.Module)},
          {"offset", Stop.Module.empty() ? Json(nullptr) : Json(Hex32(Stop.Offset))},
          {"service", Service && !Stop.Service.empty() ? Json(Stop.Service) : Json(nullptr)},
          {"argument", Service && !Stop.Argument.empty() ? Json(Stop.Argument) : Json(nullptr)},
          {"address", Service ? Json(Hex32(Stop.Address)) : Json(nullptr)},
          {"description", Emu::DescribeGuestStop(Stop)}};
}

Json EngineReport(Emu::Board &Board, const Emu::BootResult &Result) {
  // "exits" and "stop" start as null so that both keys exist under either engine. "guest_cpuid" is
  // added only under KVM and is absent otherwise, not null.
  Json E = {{"name", Board.Config().Engine}, {"wall_time_us", Result.WallTimeUs}, {"exits", nullptr}, {"stop", nullptr}};
  if (const auto Stop = Board.GetMachine().Engine().Stop()) E["stop"] = StopReport(*Stop);
  Emu::KvmEngine *Kvm = Board.Kvm();
  if (Kvm == nullptr) return E;
  Json Exits = Json::object();
  // Count is the end marker of the enum, not a kind. Every kind gets a key, also one that never
  // occurred, so reports of different boots can be compared key by key.
  for (unsigned K = 0; K < unsigned(Emu::KvmEngine::Exit::Count); ++K) {
    const auto Kind = Emu::KvmEngine::Exit(K);
    Exits[Emu::KvmEngine::ExitName(Kind)] = Kvm->Exits(Kind);
  }
  E["exits"] = Exits;
  const Emu::GuestVectorExtensions &Vector = Kvm->VectorExtensions();
  E["guest_cpuid"] = {{"vector_extensions_shown", Vector.Shown},
                      {"vector_extensions_withheld", Vector.Withheld},
                      {"sse_enabled_in_cr4", Vector.Ssse3},
                      {"kernel_shows_withheld", Vector.KernelShowsWithheld},
                      {"why", Vector.Why}};
  return E;
}

Json BuildReport(Emu::Board &Board, const Emu::BootResult &Result, const std::string &ScreenshotPath,
                 const std::string &NoScreen) {
  Json R = Json::object();
  R["boot_mode"] = HexDigits(Board.Config().BootMode, 2);
  R["halted"] = Result.Halted;
  R["halted_in"] = Result.Halted ? Json(Result.HaltedIn) : Json(nullptr);
  R["engine"] = EngineReport(Board, Result);

  Json Modules = Json::array();
  for (const auto &M : Result.Modules) {
    // The two shapes of a module entry differ: one that was not dispatched has "why" and null
    // statuses, a dispatched one has no "why" at all. Readers must look at "dispatched" before
    // "why".
    if (!M.Dispatched) {
      Modules.push_back({{"name", M.Name}, {"entry_status", nullptr}, {"status_name", nullptr}, {"ran", false},
                         {"dispatched", false}, {"why", M.Why}, {"wall_time_us", M.WallTimeUs}});
      continue;
    }
    // The status is written even if the module halted and never returned one, so it means
    // something only when "ran" is true.
    Modules.push_back({{"name", M.Name}, {"entry_status", Hex32(M.EntryStatus)},
                       {"status_name", StatusName(M.EntryStatus)}, {"ran", M.Ran}, {"dispatched", true},
                       {"wall_time_us", M.WallTimeUs}});
  }
  R["modules"] = Modules;
  R["dispatch"] = DispatchReport(Result);
  R["attestation"] = AttestationReport(Board, Result);
  R["platform_reads"] = PlatformReadsReport(Board);

  Json Hobs = Json::array();
  for (const auto &H : Board.Foundation().GuidHobs()) {
    Json Entry = {{"guid", Emu::GuidToString(H.Name)}};
    // An unknown GUID leaves the "name" key out here, whereas "ppi_names" below holds a null in
    // its place.
    if (const char *Name = GuidName(H.Name)) Entry["name"] = Name;
    Entry["requested_length"] = H.RequestedLength;
    Entry["hob_length"] = H.HobLength;
    Entry["data"] = HexBytes(H.Data, H.DataLength);
    Hobs.push_back(Entry);
  }
  R["hobs"] = Hobs;

  // Two parallel arrays: entry N of "ppi_names" names entry N of "ppis". Each PPI must add to
  // both, hence the null for an unknown GUID.
  Json Ppis = Json::array();
  Json PpiNames = Json::array();
  for (const auto &P : Board.Foundation().InstalledPpis()) {
    Ppis.push_back(Emu::GuidToString(P.Guid));
    const char *Name = GuidName(P.Guid);
    PpiNames.push_back(Name ? Json(Name) : Json(nullptr));
  }
  R["ppis"] = Ppis;
  R["ppi_names"] = PpiNames;

  R["console"] = ConsoleReport(Board);
  R["font"] = FontReport(Board);
  R["display"] = DisplayReport(Board);
  R["display_registers"] = DisplayRegisterFile(Board);
  R["display_path"] = DisplayPathConfiguration(Board);
  R["master_aborts"] = MasterAbortReport(Board);
  R["allocations"] = AllocationReport(Board);
  // An empty path means no screenshot was saved. The source is still worked out from the board, so
  // a failed save can give a null "screenshot" next to the source "controller".
  R["screenshot"] = ScreenshotPath.empty() ? Json(nullptr) : Json(ScreenshotPath);
  R["screenshot_source"] = ScreenSourceName(ConsoleScreen(Board));
  // Must stay last: Findings reads the sections already in R and would not see one added after it.
  R["findings"] = Findings(R, NoScreen);
  return R;
}

// R is const, so looking up a key does not create it: each key read here must have been written by
// BuildReport, at least as null. Reading a null as a string or number throws, which is why
// nullable fields are tested before get.
std::string Summary(const Json &R) {
  std::string S;
  auto Line = [&](const std::string &Text) { S += Text + "\n"; };
  Line("peiboot: boot mode " + R["boot_mode"].get<std::string>() +
       (R["halted"].get<bool>() ? ", halted in " + R["halted_in"].get<std::string>() : std::string()));
  if (R["engine"]["stop"].is_object()) Line("  stopped: " + R["engine"]["stop"]["description"].get<std::string>());
  for (const auto &M : R["modules"]) {
    // snprintf cuts a line at 159 characters, so a long reason is shortened here; the JSON report
    // keeps it whole.
    char Text[160];
    if (!M["dispatched"].get<bool>()) {
      std::snprintf(Text, sizeof(Text), "  %-18s not dispatched (%s)", M["name"].get<std::string>().c_str(),
                    M["why"].get<std::string>().c_str());
    } else if (!M["ran"].get<bool>()) {
      // It never returned: the processor stopped in it (see "stopped").
      std::snprintf(Text, sizeof(Text), "  %-18s halted", M["name"].get<std::string>().c_str());
    } else {
      std::snprintf(Text, sizeof(Text), "  %-18s %s %s%s", M["name"].get<std::string>().c_str(),
                    M["entry_status"].get<std::string>().c_str(), M["status_name"].get<std::string>().c_str(),
                    M["ran"].get<bool>() ? "" : " (halted)");
    }
    Line(Text);
  }
  // Appended without Line, so FindingLines has to supply its own line ends.
  S += FindingLines(R["findings"]);
  const Json &Dispatch = R["dispatch"];
  std::string Passes;
  for (const auto &P : Dispatch["peims"]) {
    // PEIMs that were given no pass, or have no name, are left out. The rest appear in the order
    // of the report's list, not sorted by pass, for example "A 2, B 1".
    if (P["pass"].is_null() || P["name"].is_null()) continue;
    Passes += (Passes.empty() ? "" : ", ") + P["name"].get<std::string>() + " " + std::to_string(P["pass"].get<int>());
  }
  Line("dispatch: " + std::to_string(Dispatch["passes"].get<int>()) + " passes (" + Passes + ")");

  const Json &A = R["attestation"];
  // Null and zero are kept apart: a stepping of 0 prints as "0", one that was never read as "not
  // read". In the same way an enable bit that was not read is not shown as "disabled".
  const std::string Type = A["processor_type"].is_null() ? "none" : std::to_string(A["processor_type"].get<int>());
  const std::string Stepping = A["stepping"].is_null() ? "not read" : std::to_string(A["stepping"].get<int>());
  const std::string Enabled = A["enabled"].is_null() ? "enable bit not read" : A["enabled"].get<bool>() ? "enabled" : "disabled";
  Line("attestation: " + A["outcome"].get<std::string>() + " (processor type " + Type + ", stepping " + Stepping +
       ", " + Enabled + ")");
  std::string Traffic;
  for (const auto &E : A["dpe"]) {
    const std::string Status = E["status"].is_null() ? "no answer" : E["status"].get<std::string>();
    // A command that reached the controller shows its name and status, or "no answer" when there
    // is no status. One that did not shows the outcome that kept it back, so the line does not
    // suggest traffic that never took place.
    const std::string What = E["reached_controller"].get<bool>() ? E["command"].get<std::string>() + " " + Status
                                                                  : "nothing sent (" + E["outcome"].get<std::string>() + ")";
    Traffic += (Traffic.empty() ? "" : ", ") + What;
  }
  Line("  DPE: " + (Traffic.empty() ? std::string("no commands") : Traffic));
  if (!A["measurement"].is_null()) Line("  measurement " + A["measurement"].get<std::string>());
  if (!A["chained_measurement"].is_null()) Line("  chained " + A["chained_measurement"].get<std::string>());

  const Json &C = R["console"];
  if (C.is_null()) {
    Line("console: no console-state HOB");
  } else {
    Line("console: " + std::to_string(C["columns"].get<int>()) + " x " + std::to_string(C["rows"].get<int>()) +
         ", cursor (" + std::to_string(C["cursor_column"].get<int>()) + ", " +
         std::to_string(C["cursor_row"].get<int>()) + "), attribute " + HexDigits(C["attribute"].get<uint32_t>(), 2));
  }
  const Json &F = R["font"];
  // "used" is null when no console is installed; the font line is then left out altogether, even
  // if a font file was configured.
  if (!F["used"].is_null()) {
    const bool FromFile = F["used"] == "font_file";
    Line("font: " + (FromFile ? F["file"].get<std::string>() : std::string("built-in")) +
         (F["ignored"].is_null() ? std::string() : " (" + F["file"].get<std::string>() + " ignored: " +
                                                      F["ignored"].get<std::string>() + ")"));
  }
  const Json &D = R["display"];
  if (D.is_null()) {
    Line("display: no display controller");
  } else {
    // Each optional part is read only in the branch where it applies: the monitor's mode when the
    // signal is locked, otherwise the reason it is not, and the blank reason only for a blank
    // screen, since it is null otherwise.
    Line("display: " + std::to_string(D["width"].get<int>()) + " x " + std::to_string(D["height"].get<int>()) + " x " +
         std::to_string(D["bits_per_pixel"].get<int>()) + " bpp, pitch " + std::to_string(D["pitch"].get<int>()) +
         ", frame buffer " + D["frame_buffer_base"].get<std::string>() +
         (D["signal"]["locked"].get<bool>() ? ", monitor: " + D["signal"]["mode"].get<std::string>()
                                            : ", monitor: no signal (" + D["signal"]["reason"].get<std::string>() + ")") +
         (D["blank"].get<bool>() ? ", blank (" + D["blank_reason"].get<std::string>() + ")" : std::string()));
  }
  Line("hand-off: " + std::to_string(R["hobs"].size()) + " GUID HOBs, " + std::to_string(R["ppis"].size()) +
       " PPIs installed");
  // No line is printed without a saved picture; why there is none is left to the findings or to
  // the caller's own error message.
  if (!R["screenshot"].is_null()) {
    Line("screenshot: " + R["screenshot"].get<std::string>() + " (" + R["screenshot_source"].get<std::string>() + ")");
  }
  return S;
}

}  // namespace PeiBoot
