#include "Report.h"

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
#include "DeviceReport.h"
#include "FontReport.h"
#include "../../Emulator/PlatformModule/EmulatedBoardPpi.h"
#include "Emulator/DisplayController.h"
#include "Emulator/ForeignGraphics.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/Monitor.h"
#include "Emulator/ScanOut.h"
#include "Emulator/SecurityController.h"

namespace PeiBoot {
namespace {

using Dpe = Emu::DiceProtectionEnvironment;

constexpr uint32_t kSupportedProcessorType = 1;
constexpr uint32_t kDeriveMeasurementOffset = 28;
constexpr uint32_t kDeriveMeasurementSize = 48;

// PPIs of interface slots 2 and 8, which the platform module publishes.
constexpr EFI_GUID kSystemDataSlotPpiGuid = {0x6052067B, 0x8DBA, 0x4B35, {0xBF, 0x6A, 0x48, 0x61, 0xF5, 0xBF, 0x1A, 0xDE}};
constexpr EFI_GUID kPlatformInfoSlotPpiGuid = {0x780D94C7, 0x16E5, 0x4AA4, {0xB6, 0x59, 0x93, 0xDD, 0x8E, 0x59, 0xC7, 0x69}};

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

const std::pair<uint32_t, const char *> kStatusNames[] = {
    {0x00000000, "EFI_SUCCESS"},          {0x80000002, "EFI_INVALID_PARAMETER"},
    {0x80000003, "EFI_UNSUPPORTED"},      {0x80000005, "EFI_BUFFER_TOO_SMALL"},
    {0x80000007, "EFI_DEVICE_ERROR"},     {0x80000009, "EFI_OUT_OF_RESOURCES"},
    {0x8000000E, "EFI_NOT_FOUND"},        {0x80000012, "EFI_TIMEOUT"},
    {0x80000013, "EFI_NOT_STARTED"},      {0x80000015, "EFI_ABORTED"},
};

std::string HexDigits(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, Digits, Value);
  return Text;
}
std::string Hex32(uint64_t Value) { return HexDigits(Value, 8); }

std::string HexBytes(const uint8_t *Data, size_t Size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve(Size * 2);
  for (size_t I = 0; I < Size; ++I) {
    Text += kDigits[Data[I] >> 4];
    Text += kDigits[Data[I] & 0xF];
  }
  return Text;
}
std::string HexBytes(const std::vector<uint8_t> &Bytes) { return HexBytes(Bytes.data(), Bytes.size()); }

const char *GuidName(const EFI_GUID &Guid) {
  for (const auto &[Known, Name] : kGuidNames) {
    if (std::memcmp(Known, &Guid, sizeof(EFI_GUID)) == 0) return Name;
  }
  return nullptr;
}

template <class T> T *Locate(Emu::Board &Board, const EFI_GUID &Guid, UINTN Instance = 0) {
  void *Ppi = nullptr;
  if (Board.Foundation().LocatePpi(&Guid, Instance, nullptr, &Ppi) != EFI_SUCCESS) return nullptr;
  return static_cast<T *>(Ppi);
}

const char *DpeCommandName(uint32_t Command) {
  switch (Command) {
    case Dpe::GetProfile:
      return "get-profile";
    case Dpe::DeriveContext:
      return "derive-context";
    case Dpe::DestroyContext:
      return "destroy-context";
    default:
      return "unknown";
  }
}

const char *ExchangeEnd(Emu::SecurityController::Exchange::Outcome End) {
  switch (End) {
    case Emu::SecurityController::Exchange::Outcome::Complete:
      return "complete";
    case Emu::SecurityController::Exchange::Outcome::Abandoned:
      return "abandoned";
    default:
      return "open";
  }
}

const Emu::ModuleRun *FindModule(const Emu::BootResult &Result, const std::string &Name) {
  for (const auto &Module : Result.Modules) {
    if (Module.Name == Name) return &Module;
  }
  return nullptr;
}

// The outcome of the attestation flow in words, from what was sent.
std::string AttestationOutcome(const Json &A, const Emu::ModuleRun *Module) {
  if (Module != nullptr && !Module->Dispatched) return "BlockAttest was not dispatched (" + Module->Why + ")";
  if (Module == nullptr || !Module->Ran) return "BlockAttest did not run to its end";
  const uint32_t Status = Module->EntryStatus;
  bool Profile = false, Derive = false, Destroy = false, DeriveAccepted = false;
  for (const auto &E : A["dpe"]) {
    const std::string Command = E["command"];
    Profile |= Command == "get-profile";
    Destroy |= Command == "destroy-context";
    if (Command == "derive-context") {
      Derive = true;
      DeriveAccepted = E["outcome"] == "complete" && E["status"] == Hex32(0);
    }
  }
  if (Status != EFI_SUCCESS) return "verification failed: " + std::string(StatusName(Status));
  if (Derive) return DeriveAccepted && !Destroy ? "measurement accepted" : "measurement refused; default context destroyed";
  if (Profile && Destroy) return "profile query failed; default context destroyed";
  if (Destroy) return "not verified; default context destroyed";
  if (A["processor_type"].is_null()) return "no processor-type record";
  if (A["processor_type"] != kSupportedProcessorType) return "processor type not supported";
  if (!A["enabled"].get<bool>()) return "attestation disabled";
  return "nothing sent";
}

Json AttestationReport(Emu::Board &Board, const Emu::BootResult &Result) {
  const auto &Config = Board.Config();
  Json A = Json::object();
  const auto *Record = Locate<const PROCESSOR_TYPE_RECORD>(Board, gProcessorTypeRecordPpiGuid);
  if (Record != nullptr && Record->Signature == PROCESSOR_TYPE_RECORD_SIGNATURE) {
    A["processor_type"] = Record->ProcessorTypeCode;
  } else {
    A["processor_type"] = nullptr;
  }
  const uint32_t Stepping = Config.Cpu.Signature & 0xF;
  A["stepping"] = Stepping;
  // The enable bit the module reads for this stepping.
  A["enabled"] = Stepping == 0 ? ((Config.Cpu.Msr13A >> 39) & 1) != 0
                               : ((Config.Security.AttestationEnableRegister >> 25) & 1) != 0;

  Json Exchanges = Json::array();
  const std::vector<uint8_t> *DeriveRequest = nullptr;
  for (const auto &E : Board.Security().Transcript()) {
    Json X = Json::object();
    X["command"] = DpeCommandName(E.Command);
    X["command_code"] = E.Command;
    X["request"] = HexBytes(E.Request);
    X["response"] = HexBytes(E.Response);
    X["status"] = Hex32(E.DpeStatus);
    X["outcome"] = ExchangeEnd(E.End);
    Exchanges.push_back(X);
    if (E.Command == Dpe::DeriveContext && E.Request.size() >= kDeriveMeasurementOffset + kDeriveMeasurementSize) {
      DeriveRequest = &E.Request;
    }
  }

  uint32_t DigestSize = kDeriveMeasurementSize;
  const auto *Stored = Locate<const EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI>(
      Board, gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid);
  if (Stored != nullptr) {
    const uint32_t Size = std::min<uint32_t>(Stored->DigestSize, STORED_HASH_FV_DIGEST_AREA);
    A["algorithm"] = HexDigits(Stored->HashAlgorithm, 4);
    A["stored_digest"] = HexBytes(Stored->Digest, Size);
    DigestSize = std::min(Size, kDeriveMeasurementSize);
  } else {
    A["algorithm"] = nullptr;
    A["stored_digest"] = nullptr;
  }
  // The module sends the measurement only once the volumes are verified.
  A["verified"] = DeriveRequest != nullptr;
  A["measurement"] = DeriveRequest ? Json(HexBytes(DeriveRequest->data() + kDeriveMeasurementOffset, DigestSize))
                                   : Json(nullptr);
  A["dpe"] = Exchanges;
  A["outcome"] = AttestationOutcome(A, FindModule(Result, "BlockAttest"));
  return A;
}

// Every PEIM of every volume: the pass it ran in, or why it never ran.
Json DispatchReport(const Emu::BootResult &Result) {
  using State = Emu::PeimDispatchRecord::State;
  Json Peims = Json::array();
  for (const auto &P : Result.Dispatch) {
    const bool Entered = P.What == State::Ran || P.What == State::Halted;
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
  if (Hobs.empty() || Hobs.back().RequestedLength < EARLY_CONSOLE_STATE_LENGTH) return nullptr;
  EARLY_CONSOLE_STATE State;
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
  C["present"] = State.Present;
  C["hob_count"] = Hobs.size();
  return C;
}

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
  D["signal"] = MonitorSignal(*Board.Display());
  return D;
}

Json AllocationReport(Emu::Board &Board) {
  Json A = Json::object();
  A["counted"] = Board.Foundation().CountedAllocations();
  A["fail_nth"] = Board.Config().Faults.FailNth;
  Json Failed = Json::array();
  const auto &All = Board.Foundation().Allocations();
  for (size_t I = 0; I < All.size(); ++I) {
    if (All[I].Status == EFI_SUCCESS) continue;
    static constexpr const char *kKinds[] = {"pool", "pages", "hob"};
    Failed.push_back({{"index", I}, {"kind", kKinds[int(All[I].Type)]}, {"size", All[I].Size},
                      {"status", Hex32(All[I].Status)}});
  }
  A["failed"] = Failed;
  return A;
}

}  // namespace

const char *KnownGuidName(const EFI_GUID &Guid) { return GuidName(Guid); }

const char *StatusName(uint32_t Status) {
  for (const auto &[Value, Name] : kStatusNames) {
    if (Value == Status) return Name;
  }
  return (Status & 0x80000000u) ? "error" : "warning";
}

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

ScreenSource ConsoleScreen(Emu::Board &Board) {
  Emu::ForeignGraphicsProducer *Foreign = Board.ForeignGraphics();
  const bool ForeignInstalled = Foreign != nullptr && Foreign->Installed();
  // The drawing PPI that carries the console says which frame buffer it drew on.
  const auto *Console = Locate<EARLY_TEXT_OUT_PPI>(Board, gEarlyTextOutPpiGuid);
  const EARLY_GOP_PPI *Gop = nullptr;
  for (UINTN Instance = 0;; ++Instance) {
    const auto *Candidate = Locate<const EARLY_GOP_PPI>(Board, gEarlyGopPpiGuid, Instance);
    if (Candidate == nullptr) break;
    if (Gop == nullptr || (Console != nullptr && Candidate->TextOut == Console)) Gop = Candidate;
  }
  if (ForeignInstalled && Gop != nullptr && Gop->Mode != nullptr &&
      Gop->Mode->FrameBufferBase == uint64_t(reinterpret_cast<uintptr_t>(Foreign->FrameBuffer()))) {
    return ScreenSource::ForeignGraphics;
  }
  if (Board.Display() != nullptr) return ScreenSource::Controller;
  return ForeignInstalled ? ScreenSource::ForeignGraphics : ScreenSource::None;
}

bool SaveScreenshot(Emu::Board &Board, const std::string &Path, std::string &Error) {
  switch (ConsoleScreen(Board)) {
    case ScreenSource::ForeignGraphics:
      if (Board.ForeignGraphics()->SavePng(Path)) return true;
      Error = "cannot write " + Path;
      return false;
    case ScreenSource::Controller:
      return Emu::WritePng(Emu::MonitorPicture(*Board.Display()), Path, &Error);
    default:
      Error = "the board has no screen";
      return false;
  }
}

Json BuildReport(Emu::Board &Board, const Emu::BootResult &Result, const std::string &ScreenshotPath) {
  Json R = Json::object();
  R["boot_mode"] = HexDigits(Board.Config().BootMode, 2);
  R["halted"] = Result.Halted;
  R["halted_in"] = Result.Halted ? Json(Result.HaltedIn) : Json(nullptr);

  Json Modules = Json::array();
  for (const auto &M : Result.Modules) {
    if (!M.Dispatched) {
      Modules.push_back({{"name", M.Name}, {"entry_status", nullptr}, {"status_name", nullptr}, {"ran", false},
                         {"dispatched", false}, {"why", M.Why}});
      continue;
    }
    Modules.push_back({{"name", M.Name}, {"entry_status", Hex32(M.EntryStatus)},
                       {"status_name", StatusName(M.EntryStatus)}, {"ran", M.Ran}, {"dispatched", true}});
  }
  R["modules"] = Modules;
  R["dispatch"] = DispatchReport(Result);
  R["attestation"] = AttestationReport(Board, Result);

  Json Hobs = Json::array();
  for (const auto &H : Board.Foundation().GuidHobs()) {
    Json Entry = {{"guid", Emu::GuidToString(H.Name)}};
    if (const char *Name = GuidName(H.Name)) Entry["name"] = Name;
    Entry["requested_length"] = H.RequestedLength;
    Entry["hob_length"] = H.HobLength;
    Entry["data"] = HexBytes(H.Data, H.DataLength);
    Hobs.push_back(Entry);
  }
  R["hobs"] = Hobs;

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
  R["screenshot"] = ScreenshotPath.empty() ? Json(nullptr) : Json(ScreenshotPath);
  R["screenshot_source"] = ScreenSourceName(ConsoleScreen(Board));
  return R;
}

std::string Summary(const Json &R) {
  std::string S;
  auto Line = [&](const std::string &Text) { S += Text + "\n"; };
  Line("peiboot: boot mode " + R["boot_mode"].get<std::string>() +
       (R["halted"].get<bool>() ? ", halted in " + R["halted_in"].get<std::string>() : std::string()));
  for (const auto &M : R["modules"]) {
    char Text[160];
    if (!M["dispatched"].get<bool>()) {
      std::snprintf(Text, sizeof(Text), "  %-18s not dispatched (%s)", M["name"].get<std::string>().c_str(),
                    M["why"].get<std::string>().c_str());
    } else {
      std::snprintf(Text, sizeof(Text), "  %-18s %s %s%s", M["name"].get<std::string>().c_str(),
                    M["entry_status"].get<std::string>().c_str(), M["status_name"].get<std::string>().c_str(),
                    M["ran"].get<bool>() ? "" : " (halted)");
    }
    Line(Text);
  }
  const Json &Dispatch = R["dispatch"];
  std::string Passes;
  for (const auto &P : Dispatch["peims"]) {
    if (P["pass"].is_null() || P["name"].is_null()) continue;
    Passes += (Passes.empty() ? "" : ", ") + P["name"].get<std::string>() + " " + std::to_string(P["pass"].get<int>());
  }
  Line("dispatch: " + std::to_string(Dispatch["passes"].get<int>()) + " passes (" + Passes + ")");

  const Json &A = R["attestation"];
  std::string Type = A["processor_type"].is_null() ? "none" : std::to_string(A["processor_type"].get<int>());
  Line("attestation: " + A["outcome"].get<std::string>() + " (processor type " + Type + ", stepping " +
       std::to_string(A["stepping"].get<int>()) + ", " + (A["enabled"].get<bool>() ? "enabled" : "disabled") + ")");
  std::string Traffic;
  for (const auto &E : A["dpe"]) {
    Traffic += (Traffic.empty() ? "" : ", ") + E["command"].get<std::string>() + " " + E["status"].get<std::string>();
  }
  Line("  DPE: " + (Traffic.empty() ? std::string("no commands") : Traffic));
  if (!A["measurement"].is_null()) Line("  measurement " + A["measurement"].get<std::string>());

  const Json &C = R["console"];
  if (C.is_null()) {
    Line("console: no console-state HOB");
  } else {
    Line("console: " + std::to_string(C["columns"].get<int>()) + " x " + std::to_string(C["rows"].get<int>()) +
         ", cursor (" + std::to_string(C["cursor_column"].get<int>()) + ", " +
         std::to_string(C["cursor_row"].get<int>()) + "), attribute " + HexDigits(C["attribute"].get<uint32_t>(), 2));
  }
  const Json &F = R["font"];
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
    Line("display: " + std::to_string(D["width"].get<int>()) + " x " + std::to_string(D["height"].get<int>()) + " x " +
         std::to_string(D["bits_per_pixel"].get<int>()) + " bpp, pitch " + std::to_string(D["pitch"].get<int>()) +
         ", frame buffer " + D["frame_buffer_base"].get<std::string>() +
         (D["signal"]["locked"].get<bool>() ? ", monitor: " + D["signal"]["mode"].get<std::string>()
                                            : ", monitor: no signal (" + D["signal"]["reason"].get<std::string>() + ")"));
  }
  Line("hand-off: " + std::to_string(R["hobs"].size()) + " GUID HOBs, " + std::to_string(R["ppis"].size()) +
       " PPIs installed");
  if (!R["screenshot"].is_null()) {
    Line("screenshot: " + R["screenshot"].get<std::string>() + " (" + R["screenshot_source"].get<std::string>() + ")");
  }
  return S;
}

}  // namespace PeiBoot
