/*
 * Builds one emulated board from a BoardConfig and runs PEI modules on it. The constructor makes
 * the machine, its execution engine, the PEI Foundation, the devices, the platform data, the
 * firmware volumes and the board's PPIs in a fixed order, since later steps use the addresses and
 * objects of earlier ones. What firmware reads is placed in the machine's firmware memory and
 * named by 32-bit addresses. Afterwards Boot dispatches the whole boot volume, while RunImage and
 * its neighbours drive single steps by hand. Firmware-facing callbacks find the board's settings
 * through one global pointer, so one board exists at a time.
 */
#include "Emulator/Board.h"

#include <HostMachine.h>
#include <Ppi/Pcd.h>
#include <Ppi/PiPcd.h>
#include <Ppi/Stall.h>
#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "../../ConsoleClient/ConsoleClientTextPpi.h"
#include "../PlatformModule/EmulatedBoardPpi.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/KvmEngine.h"
#include "Emulator/AddedFiles.h"
#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "Emulator/Pe32PeimEngine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/PeimCatalog.h"
#include "Emulator/PeimFile.h"
#include "Emulator/SharedObjectEngine.h"
#include "Emulator/SecurityController.h"
#include "Emulator/PciFabric.h"
#include "Emulator/DisplayController.h"
#include "PlatformInfo.h"
#include "PlatformPcd.h"

#include "Emulator/PlatformData.h"
#include "Emulator/RegisterAccessService.h"
#include "Emulator/PciTopology.h"
#include "Emulator/HashedVolumes.h"
#include "Emulator/StoredHashFv.h"
#include "Emulator/ForeignGraphics.h"
#include "Emulator/Trace.h"

#ifndef PEI_IMAGE_DIRECTORY
// Fallback for builds that define no directory; ImageDirectory prefers the environment variable
// PEI_IMAGE_DIR to this value, and FirmwareDirectory treats PEI_FIRMWARE_DIR the same way.
#define PEI_IMAGE_DIRECTORY "."
#endif
#ifndef PEI_FIRMWARE_DIRECTORY
#define PEI_FIRMWARE_DIRECTORY "."
#endif

namespace Emu {
namespace {

// The board's own modules in the boot volume: host code run as firmware.
// Memory init installs permanent memory (and the MP services PPI when the
// board has it only then); it needs nothing, and stands after BlockAttest
// so that attestation runs from temporary RAM as on the real board.
constexpr EFI_GUID kMemoryInitFileGuid = {0x781C2B2C, 0x080F, 0x4DAA, {0x94, 0x4D, 0x89, 0xB7, 0x6D, 0x0D, 0x5E, 0x00}};
constexpr const char *kMemoryInitDepex = "TRUE";
// "Another module" that installs a Graphics PPI (BoardConfig::ForeignGraphics):
// from permanent memory, before or after EarlyVideo in the volume.
constexpr EFI_GUID kForeignGraphicsFileGuid = {0xA147F1FE, 0xA40F, 0x4546, {0x82, 0x2C, 0xAE, 0x55, 0x35, 0x5F, 0x2B, 0xBF}};
constexpr const char *kForeignGraphicsDepex = "gEfiPeiMemoryDiscoveredPpiGuid";

// The PCD members are plain function addresses with no context argument, so they reach the
// configuration through this pointer. It is null while no board exists; PcdValue and PiPcdValue
// dereference it unchecked and must run only between a board's construction and its destruction.
struct Board::Impl *gBoard = nullptr;

// Where the KVM engine keeps its GDT, IDTs, stubs and stacks: low RAM, clear
// of the Foundation's RAM, the board's firmware memory and every device.
constexpr uint32_t kKvmAreaBase = 0x01000000;
// The window covers 0xA0000 up to, but not including, 0xC0000 (0xA0000 + 0x20000), which is 128
// KiB.
constexpr uint32_t kLegacyVgaBase = 0xA0000, kLegacyVgaSize = 0x20000;
// 256 MiB, counted from the configured PcieConfigBase; UseKvm reserves this whole span so that
// guest RAM does not cover it.
constexpr uint32_t kConfigWindowSize = 0x10000000;
// Volumes are placed on 4 KiB boundaries in firmware memory, both the copied ones and those built
// in place.
constexpr uint32_t kVolumeAlignment = 0x1000;

}  // namespace

// Holds all state of the board. The unique_ptr members own their objects, while Fabric, Display
// and Kvm are borrowed pointers into Pci and Cpu and must not be deleted here. The destructor of
// Board takes the parts down in an explicit order instead of leaving it to the member order.
struct Board::Impl {
  BoardConfig Config;
  std::unique_ptr<Machine> Cpu;
  std::unique_ptr<PeiFoundation> Pei;
  std::unique_ptr<SecurityController> Security;
  // Borrowed from Pci.Fabric, which owns it.
  PciFabric *Fabric = nullptr;
  // Null when the configuration gives the board no display, so users have to test it.
  DisplayController *Display = nullptr;
  BoardPci Pci;
  PlatformDataBlocks Platform;
  std::unique_ptr<ForeignGraphicsProducer> ForeignGraphics;
  std::unique_ptr<RegisterAccessService> Registers;
  // Volumes as built, and where firmware sees them (firmware memory).
  std::vector<std::vector<uint8_t>> Volumes;
  // Kept apart from Volumes because there is no second copy on the host side: each span is the
  // volume itself, where firmware sees it.
  std::vector<std::span<uint8_t>> HashedVolumes;  // in firmware memory
  std::vector<uint8_t *> VolumeAt;
  // What the board hands firmware, in its firmware memory.
  EMULATED_BOARD_PPI *BoardPpi = nullptr;
  PCD_PPI *Pcd = nullptr;
  EFI_PEI_PCD_PPI *PiPcd = nullptr;
  EFI_PEI_STALL_PPI *Stall = nullptr;
  CONSOLE_CLIENT_TEXT_PPI *ConsoleText = nullptr;
  // Each descriptor is null until InstallHere allocates it; a later install through the same
  // member reuses the allocation.
  EFI_PEI_PPI_DESCRIPTOR *ConsoleTextDescriptor = nullptr, *BoardDescriptor = nullptr, *PcdDescriptor = nullptr,
                         *PiPcdDescriptor = nullptr, *StallDescriptor = nullptr, *MpDescriptor = nullptr,
                         *StoredHashDescriptor = nullptr;
  // Owned by Cpu after UseEngine, so it is dead once Cpu is reset. Null means the host engine, and
  // several steps test it to choose between PE32 images and shared objects.
  KvmEngine *Kvm = nullptr;  // the machine's engine when the board runs the PE32 images under KVM
  std::unique_ptr<SharedObjectEngine> Engine;
  std::unique_ptr<Pe32PeimEngine> Pe32;
  size_t BootVolume = 0;
  // Set when a run on the boot-strap processor does not come back. Nothing clears it, and RunImage
  // then starts no further module.
  bool Halted = false;

  void UseKvm();
  void BuildDevices();
  void BuildPlatformData();
  void BuildVolumes();
  void BuildPpis();
  void BuildEngine();
  void ListenForGdb();
  std::vector<uint8_t> BuildBootVolume() const;
  // The volume placed in firmware memory, execute-in-place images rebased
  // to where they stand; its address there.
  uint8_t *PlaceVolume(const std::vector<uint8_t> &Volume);
  uint8_t *PlaceBootVolume(std::vector<std::vector<uint8_t>> Files);
  std::vector<std::vector<uint8_t>> BootVolumeFiles() const;
  // BuildEngine creates exactly one of Pe32 and Engine, so the dereference of Engine holds
  // whenever Pe32 is empty. It must not be called before BuildEngine.
  PeimEngine &Peims() { return Pe32 ? static_cast<PeimEngine &>(*Pe32) : *Engine; }
  bool HasBuiltIn(const EFI_GUID &FileName) const {
    return Pe32 ? Pe32->HasBuiltIn(FileName) : Engine->HasBuiltIn(FileName);
  }
  // Installs a PPI of the board: on the boot-strap processor, or there already.
  // Queues a PPI of the board's; InstallQueued installs what is queued.
  void Install(EFI_PEI_PPI_DESCRIPTOR *&Descriptor, const EFI_GUID &Guid, void *Ppi);
  void InstallQueued();
  // Holds addresses, not copies: the descriptor member and the GUID must both still exist when
  // InstallQueued runs. Members of Impl, global GUIDs and function-local statics meet this; a
  // local GUID would not.
  struct QueuedPpi {
    EFI_PEI_PPI_DESCRIPTOR **Descriptor;
    const EFI_GUID *Guid;
    void *Ppi;
  };
  std::vector<QueuedPpi> Queued;
  EFI_STATUS InstallHere(EFI_PEI_PPI_DESCRIPTOR *&Descriptor, const EFI_GUID &Guid, void *Ppi);
  // The board's memory-init module, on the boot-strap processor.
  uint32_t MemoryInit();
};

namespace {

// PCD_PPI and EFI_PEI_PCD_PPI members. Unknown tokens read 0.
uint64_t PcdValue(UINTN Token) {
  // The value comes from the live configuration at each call, so nothing has to be initialised in
  // a PCD database first.
  const BoardConfig &C = gBoard->Config;
  switch (Token) {
    case PCD_TOKEN_PCIE_CONFIG_BASE:
      return C.Platform.PcieConfigBase;
    case PCD_TOKEN_TEXT_TRANSPARENT_BACKGROUND:
      return C.Console.Transparent ? 1 : 0;
    default:
      return 0;
  }
}

uint64_t PiPcdValue(CONST EFI_GUID *Guid, UINTN Token) {
  // The GUID matters for this one token only. Any other pair, a null GUID included, falls through
  // to PcdValue, where the token number alone decides.
  if (Guid != nullptr && std::memcmp(Guid, &gPlatformPcdTokenSpaceGuid, sizeof(EFI_GUID)) == 0 &&
      Token == PCD_TOKEN_SKIP_DISPLAY_BRING_UP) {
    return gBoard->Config.Platform.SkipDisplayBringUp ? 1 : 0;
  }
  return PcdValue(Token);
}

// The 64-bit value is cut to the width of the member that was called: a base of 0x80000000 read
// through Get16 gives 0. What HostMachineEnter returned has to be handed to HostMachineLeave
// before the function returns, so a new early return would need its own call.
template <typename T> T EFIAPI PcdGet(UINTN Token) {
  const uint64_t Mm7 = HostMachineEnter();
  TraceCall Trace(FirmwareCallerOr(__builtin_return_address(0)), "PCD_PPI.Get", [&] { return "token " + TraceHex(Token); });
  const T Value = T(PcdValue(Token));
  Trace.Result(TraceHex(uint64_t(Value)));
  HostMachineLeave(Mm7, "PCD_PPI Get");
  return Value;
}
// Serves the Ex members of PCD_PPI and the plain members of EFI_PEI_PCD_PPI, so both PPIs answer
// alike. A null GUID is accepted; any other is passed to Guest::In before PiPcdValue compares its
// bytes.
template <typename T> T EFIAPI PcdGetEx(CONST EFI_GUID *Guid, UINTN Token) {
  const uint64_t Mm7 = HostMachineEnter();
  const void *Caller = FirmwareCallerOr(__builtin_return_address(0));
  GuestCall Served("PCD GetEx", Caller);
  if (Guid != nullptr) Guest::In(Guid, "Guid");
  TraceCall Trace(Caller, "PCD.GetEx", [&] { return "token " + TraceHex(Token); });
  const T Value = T(PiPcdValue(Guid, Token));
  Trace.Result(TraceHex(uint64_t(Value)));
  HostMachineLeave(Mm7, "PCD Get");
  return Value;
}

// Only the typed getters carry data. Pointers read as null, sizes as 0, setters and callbacks
// report EFI_UNSUPPORTED, and enumeration ends at once with EFI_NOT_FOUND. The members hold host
// addresses here; ExportTable must run over the table before firmware may call through it.
void InitPcdPpi(PCD_PPI &P) {
  P.SetSku = [](UINTN) {};
  P.Get8 = PcdGet<UINT8>;
  P.Get16 = PcdGet<UINT16>;
  P.Get32 = PcdGet<UINT32>;
  P.Get64 = PcdGet<UINT64>;
  P.GetPtr = [](UINTN) -> VOID * { return nullptr; };
  P.GetBool = PcdGet<BOOLEAN>;
  P.GetSize = [](UINTN) -> UINTN { return 0; };
  P.Get8Ex = PcdGetEx<UINT8>;
  P.Get16Ex = PcdGetEx<UINT16>;
  P.Get32Ex = PcdGetEx<UINT32>;
  P.Get64Ex = PcdGetEx<UINT64>;
  P.GetPtrEx = [](CONST EFI_GUID *, UINTN) -> VOID * { return nullptr; };
  P.GetBoolEx = PcdGetEx<BOOLEAN>;
  P.GetSizeEx = [](CONST EFI_GUID *, UINTN) -> UINTN { return 0; };
  P.Set8 = [](UINTN, UINT8) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set16 = [](UINTN, UINT16) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set32 = [](UINTN, UINT32) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set64 = [](UINTN, UINT64) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.SetPtr = [](UINTN, UINTN *, VOID *) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.SetBool = [](UINTN, BOOLEAN) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set8Ex = [](CONST EFI_GUID *, UINTN, UINT8) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set16Ex = [](CONST EFI_GUID *, UINTN, UINT16) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set32Ex = [](CONST EFI_GUID *, UINTN, UINT32) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set64Ex = [](CONST EFI_GUID *, UINTN, UINT64) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.SetPtrEx = [](CONST EFI_GUID *, UINTN, UINTN *, VOID *) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.SetBoolEx = [](CONST EFI_GUID *, UINTN, BOOLEAN) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.CallbackOnSet = [](CONST EFI_GUID *, UINTN, PCD_PPI_CALLBACK) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.CancelCallback = [](CONST EFI_GUID *, UINTN, PCD_PPI_CALLBACK) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.GetNextToken = [](CONST EFI_GUID *, UINTN *) -> EFI_STATUS { return EFI_NOT_FOUND; };
  P.GetNextTokenSpace = [](CONST EFI_GUID **) -> EFI_STATUS { return EFI_NOT_FOUND; };
}

// This PPI takes a GUID in each token access, so its getters are the PcdGetEx instances. As with
// PCD_PPI, the table holds host addresses until ExportTable has replaced them.
void InitPiPcdPpi(EFI_PEI_PCD_PPI &P) {
  P.SetSku = [](UINTN) {};
  P.Get8 = PcdGetEx<UINT8>;
  P.Get16 = PcdGetEx<UINT16>;
  P.Get32 = PcdGetEx<UINT32>;
  P.Get64 = PcdGetEx<UINT64>;
  P.GetPtr = [](CONST EFI_GUID *, UINTN) -> VOID * { return nullptr; };
  P.GetBool = PcdGetEx<BOOLEAN>;
  P.GetSize = [](CONST EFI_GUID *, UINTN) -> UINTN { return 0; };
  P.Set8 = [](CONST EFI_GUID *, UINTN, UINT8) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set16 = [](CONST EFI_GUID *, UINTN, UINT16) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set32 = [](CONST EFI_GUID *, UINTN, UINT32) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.Set64 = [](CONST EFI_GUID *, UINTN, UINT64) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.SetPtr = [](CONST EFI_GUID *, UINTN, UINTN *, VOID *) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.SetBool = [](CONST EFI_GUID *, UINTN, BOOLEAN) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.CallbackOnSet = [](CONST EFI_GUID *, UINTN, EFI_PEI_PCD_PPI_CALLBACK) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.CancelCallback = [](CONST EFI_GUID *, UINTN, EFI_PEI_PCD_PPI_CALLBACK) -> EFI_STATUS { return EFI_UNSUPPORTED; };
  P.GetNextToken = [](CONST EFI_GUID *, UINTN *) -> EFI_STATUS { return EFI_NOT_FOUND; };
  P.GetNextTokenSpace = [](CONST EFI_GUID **) -> EFI_STATUS { return EFI_NOT_FOUND; };
}

// A PPI that is all function addresses: each one as firmware calls it.
template <typename Table> void ExportTable(FirmwareEngine &Engine, Table &T, const char *What) {
  // The table is handled as an array of 32-bit words, one for each function pointer. Every word is
  // taken for a function address, so a table with a data member must not go through here; that is
  // why BuildPpis exports the Stall member by itself.
  static_assert(sizeof(Table) % sizeof(uint32_t) == 0);
  uint32_t Words[sizeof(Table) / sizeof(uint32_t)];
  // Copying out and back with memcpy lets the pointers be changed as integers without reading the
  // table through an unrelated type.
  std::memcpy(Words, &T, sizeof(Table));
  for (uint32_t &Word : Words) Word = Engine.Export(reinterpret_cast<const void *>(uintptr_t(Word)), What);
  std::memcpy(static_cast<void *>(&T), Words, sizeof(Table));
}

// A stall costs machine time, not host time: the microseconds become ticks and the machine's clock
// is moved on by them. It relies on a current machine, since the pointer is dereferenced
// unchecked.
EFI_STATUS EFIAPI BoardStall(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_STALL_PPI *, UINTN Microseconds) {
  const uint64_t Mm7 = HostMachineEnter();
  TraceCall Trace(FirmwareCallerOr(__builtin_return_address(0)), "Stall", [&] { return std::to_string(Microseconds) + " us"; });
  Machine &M = *Machine::Current();
  M.Clock().Advance(M.Clock().MicrosecondsToTicks(Microseconds));
  HostMachineLeave(Mm7, "Stall");
  return EFI_SUCCESS;
}

// UTF-8 to UCS-2 for the console client; what UCS-2 cannot hold, and any
// malformed sequence, becomes U+FFFD.
std::vector<CHAR16> Ucs2Of(const std::string &Text) {
  std::vector<CHAR16> Out;
  for (size_t I = 0; I < Text.size();) {
    const uint8_t Lead = uint8_t(Text[I++]);
    // The number of continuation bytes, with 9 marking a byte that cannot start a sequence: 0x80
    // to 0xBF are continuations, and 0xC0 and 0xC1 could only start overlong forms.
    const unsigned More = Lead < 0x80 ? 0 : Lead < 0xC2 ? 9 : Lead < 0xE0 ? 1 : Lead < 0xF0 ? 2 : 3;
    // The mask keeps the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for one, two or three
    // following bytes. For C3 A9 the lead gives 3, and the loop makes (3 << 6) | 0x29 = 0xE9.
    uint32_t Code = More == 0 ? Lead : More == 9 ? 0xFFFD : Lead & (0x3Fu >> More);
    for (unsigned K = 0; More != 9 && K < More; ++K, ++I) {
      // The offending byte is not consumed, so the outer loop reads it again as a new lead: C3 41
      // gives U+FFFD and then 'A'. A sequence cut off by the end of the text also ends here.
      if (I >= Text.size() || (uint8_t(Text[I]) & 0xC0) != 0x80) {
        Code = 0xFFFD;
        break;
      }
      Code = (Code << 6) | (uint8_t(Text[I]) & 0x3F);
    }
    // One replacement for the whole character: F0 9F 98 80 decodes to 0x1F600, which does not fit
    // in 16 bits, and becomes a single U+FFFD instead of a surrogate pair.
    Out.push_back(Code > 0xFFFF || (Code >= 0xD800 && Code < 0xE000) ? CHAR16(0xFFFD) : CHAR16(Code));
  }
  return Out;
}

// Hex digits, two per byte; the board file has checked them.
std::vector<uint8_t> BytesOfHex(const std::string &Hex) {
  std::vector<uint8_t> Bytes;
  // "0aff" gives 0x0A and 0xFF. The bound I + 1 leaves out a last unpaired digit, and stoul would
  // throw on a pair that does not start with a hex digit.
  for (size_t I = 0; I + 1 < Hex.size(); I += 2) Bytes.push_back(uint8_t(std::stoul(Hex.substr(I, 2), nullptr, 16)));
  return Bytes;
}

// Translates the configuration's fault settings into the controller's form. Negative numbers and
// empty strings mean "not set" and leave the controller's own default standing.
SecurityController::Faults FaultsOf(const SecurityConfig &C) {
  SecurityController::Faults F;
  F.BusyStuck = C.StuckBusy;
  F.StartBusyReads = C.StartBusyReads;
  if (C.NeverReady) F.IdleState = C.NeverReadyState;
  // An explicit echo value wins over EchoNeverMatches; the fixed value below is used only when
  // none is given.
  if (C.EchoValue >= 0) {
    F.EchoValue = uint32_t(C.EchoValue);
  } else if (C.EchoNeverMatches) {
    F.EchoValue = 0x00000BAD;
  }
  F.EchoDelayReads = C.EchoDelayReads;
  // Raised to at least 1, so a configured 0 behaves like 1; ErrorReads below is treated the same
  // way.
  F.CompleteReads = std::max<uint32_t>(C.CompleteReads, 1);
  if (C.ResponseLengthOverride >= 0) F.ResponseLength = uint32_t(C.ResponseLengthOverride);
  if (C.Refuse == "profile") F.RefuseCommand = 1;
  if (C.Refuse == "derive") F.RefuseCommand = 6;
  if (C.Refuse == "destroy") F.RefuseCommand = 15;
  F.RefuseStatus = C.RefuseStatus;
  if (!C.Response.empty()) F.Response = BytesOfHex(C.Response);
  if (!C.FailState.empty()) {
    F.ErrorState = uint8_t(C.FailStateValue);
    // Any non-empty name other than "ready" and "response" selects the wait for completion.
    F.ErrorAt = C.FailState == "ready"      ? SecurityController::Wait::Ready
                : C.FailState == "response" ? SecurityController::Wait::ResponseReady
                                            : SecurityController::Wait::Complete;
    F.ErrorExchange = C.FailStateExchange;
    F.ErrorReads = std::max<uint32_t>(C.FailStateReads, 1);
  }
  return F;
}

}  // namespace

// Has to run on the boot-strap processor, so callers are either inside RunOnBsp, as InstallQueued
// is, or in code already running there, as MemoryInit is. Descriptor and GUID are put in firmware
// memory because the Foundation and firmware read them there.
EFI_STATUS Board::Impl::InstallHere(EFI_PEI_PPI_DESCRIPTOR *&Descriptor, const EFI_GUID &Guid, void *Ppi) {
  FirmwareMemory &Data = Cpu->FirmwareData();
  if (Descriptor == nullptr) Descriptor = Data.New<EFI_PEI_PPI_DESCRIPTOR>();
  // Each descriptor is a PPI list of its own with one entry, so it carries the terminating flag as
  // well.
  Descriptor->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = Data.Copy(Guid);
  Descriptor->Ppi = Ppi;
  return Pei->InstallPpi(Descriptor);
}

void Board::Impl::Install(EFI_PEI_PPI_DESCRIPTOR *&Descriptor, const EFI_GUID &Guid, void *Ppi) {
  // Only the addresses of the descriptor member and the GUID are stored; see QueuedPpi for how
  // long they must last.
  Queued.push_back({&Descriptor, &Guid, Ppi});
}

// The board's PPIs go in, in the order they were queued, in one run on the
// boot-strap processor (every run is a hand-over between two threads).
void Board::Impl::InstallQueued() {
  Cpu->RunOnBsp([&] {
    for (const QueuedPpi &P : Queued) InstallHere(*P.Descriptor, *P.Guid, P.Ppi);
  });
  // Emptied so that another call would not install the same PPIs twice.
  Queued.clear();
}

// Reached both through the MemoryInit file's built-in entry and from DiscoverMemory. The returned
// status is that of the memory installation alone.
uint32_t Board::Impl::MemoryInit() {
  const EFI_STATUS Status = Pei->InstallPermanentMemory();
  // The counterpart of the test in BuildPpis: the MP services PPI goes in either there or here, by
  // the same flag, and not in both places.
  if (!Config.Memory.MpServicesBeforeMemory) InstallHere(MpDescriptor, gEfiPeiMpServicesPpiGuid, Cpu->MpServices());
  return uint32_t(Status);
}

// A file the board file adds, read and checked as outside input.
static std::vector<uint8_t> ReadAddedFileOrThrow(const std::string &Path, const char *Kind,
                                          std::string (*WhyNot)(const std::vector<uint8_t> &)) {
  std::string Error;
  std::vector<uint8_t> Bytes = ReadAddedFile(Path, Error);
  // The content check runs only on bytes that were read without error, so the message names the
  // first thing that went wrong.
  if (Error.empty()) Error = WhyNot(Bytes);
  if (!Error.empty()) throw std::runtime_error(std::string("cannot use ") + Kind + " " + Path + ": " + Error);
  return Bytes;
}

// The order of the files is the order in which they stand in the volume. The added PEIMs must stay
// last, because PlaceBootVolume tells them from the board's own files by counting from the end.
std::vector<std::vector<uint8_t>> Board::Impl::BootVolumeFiles() const {
  std::vector<std::vector<uint8_t>> Files;
  const bool Pe32Images = Kvm != nullptr;
  auto AddModule = [&](const char *Name) {
    if (Pe32Images) {
      // The shipped PE32 image, byte for byte, in its PEIM file.
      const std::string Path = FirmwareDirectory() + "/" + Name + ".efi";
      // A missing image only leaves its file out. Boot then goes on without the module, while
      // RunImage throws when asked for it.
      if (!std::filesystem::exists(Path)) return;
      std::ifstream In(Path, std::ios::binary);
      // The extra parentheses around the first iterator keep this from being parsed as a function
      // declaration.
      const std::vector<uint8_t> Bytes((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
      std::string Error;
      auto Image = Pe32Image::Parse(Bytes.data(), Bytes.size(), Error);
      if (!Image) throw std::runtime_error("cannot use " + Path + ": " + Error);
      Files.push_back(BuildPeimFile(PeimFileContentsOf(*FindPeim(Name), std::move(*Image))));
      return;
    }
    // A module image the build does not have is left out of the volume.
    if (!std::filesystem::exists(ImageDirectory() + "/" + Name + ".so")) return;
    Files.push_back(BuildPeimFile(PeimFileContentsOf(*FindPeim(Name))));
  };
  // These files carry a name, a dependency expression and a version but no image. The engine
  // recognises the file GUID and calls the function that BuildEngine registered for it with
  // AddBuiltIn, so both places must use the same GUID.
  auto AddBoardModule = [&](const EFI_GUID &FileName, const char *Name, const char *Depex) {
    PeimFileContents Contents;
    Contents.Name = FileName;
    Contents.UiName = Name;
    std::string Error;
    Contents.Depex = DepexExpression::Parse(Depex, Error);
    Contents.BuildNumber = 1;
    Contents.Version = "1.0";
    Files.push_back(BuildPeimFile(Contents));
  };
  const bool Foreign = Config.ForeignGraphics.Enabled;
  const bool ForeignFirst = Config.ForeignGraphics.When == "before";
  AddModule("EmulatedPlatform");
  AddModule("BlockAttest");
  AddBoardModule(kMemoryInitFileGuid, "MemoryInit", kMemoryInitDepex);
  if (Foreign && ForeignFirst) AddBoardModule(kForeignGraphicsFileGuid, "ForeignGraphics", kForeignGraphicsDepex);
  AddModule("EarlyVideo");
  if (Foreign && !ForeignFirst) AddBoardModule(kForeignGraphicsFileGuid, "ForeignGraphics", kForeignGraphicsDepex);
  AddModule("ConsoleClient");
  // The engineer's own PEIMs, as they are: dispatched by their expressions
  // like any other.
  for (const std::string &Path : Config.ExtraPeims) Files.push_back(ReadAddedFileOrThrow(Path, "PEIM file", WhyNotPeimFile));
  return Files;
}

std::vector<uint8_t> Board::Impl::BuildBootVolume() const { return BuildFirmwareVolumeFromRaw(BootVolumeFiles()); }

uint8_t *Board::Impl::PlaceVolume(const std::vector<uint8_t> &Volume) {
  return Cpu->FirmwareData().Copy(Volume, kVolumeAlignment);
}

// The boot volume's flash is the board's firmware memory: its execute-in-
// place images are rebased to the addresses their files get there, as a
// flash-image tool rebases them to the flash base.
uint8_t *Board::Impl::PlaceBootVolume(std::vector<std::vector<uint8_t>> Files) {
  const std::vector<uint32_t> Offsets = PlanFileOffsets(Files);
  const size_t Size = BuildFirmwareVolumeFromRaw(Files).size();
  auto *At = static_cast<uint8_t *>(Cpu->FirmwareData().Allocate(Size, kVolumeAlignment));
  const uint32_t Base = uint32_t(reinterpret_cast<uintptr_t>(At));
  // Counted from the real file list, so it stays right when a module without an image was left
  // out: with 7 files and 2 added PEIMs, files 0 to 4 are the board's own.
  const size_t OwnFiles = Files.size() - Config.ExtraPeims.size();
  for (size_t I = 0; I < Files.size(); ++I) {
    try {
      // A file planned at offset 0x1000 of a volume at 0x02000000 is rebased for 0x02001000.
      RebaseExecuteInPlaceImage(Files[I], Base + Offsets[I]);
    } catch (const std::runtime_error &) {
      // An added PEIM whose image cannot run where its file lands stays as
      // it is: the loader then relocates a copy, or says why it cannot.
      if (I < OwnFiles) throw;
    }
  }
  Volumes[BootVolume] = BuildFirmwareVolumeFromRaw(Files);
  // The allocation and the planned offsets both rest on the first build; another size would make
  // the copy below overrun its memory or leave images at addresses they were not rebased for.
  if (Volumes[BootVolume].size() != Size) throw std::logic_error("the boot volume changed size when rebased");
  std::memcpy(At, Volumes[BootVolume].data(), Size);
  return At;
}

void Board::Impl::BuildEngine() {
  // Runs a piece of firmware on the boot-strap processor for either engine. An empty result means
  // that the processor halted inside the code, and it also marks the board as halted.
  auto Runner = [this](const std::function<uint32_t()> &Code) -> std::optional<uint32_t> {
    uint32_t Status = EFI_SUCCESS;
    if (!Cpu->RunOnBsp([&] { Status = Code(); })) {
      Halted = true;
      return std::nullopt;
    }
    return Status;
  };
  // The entry is registered whether or not the configuration asks for the module, hence the test
  // for a missing producer; without one the module reports EFI_NOT_FOUND.
  auto InstallForeign = [this] { return ForeignGraphics ? uint32_t(ForeignGraphics->Install(*Pei)) : EFI_NOT_FOUND; };
  if (Kvm != nullptr) {
    Pe32 = std::make_unique<Pe32PeimEngine>(*Kvm, *Cpu, *Pei, Runner);
    Pe32->AddBuiltIn(kMemoryInitFileGuid, [this] { return MemoryInit(); });
    Pe32->AddBuiltIn(kForeignGraphicsFileGuid, InstallForeign);
    return;
  }
  Engine = std::make_unique<SharedObjectEngine>(ImageDirectory(), Pei->Services(), Runner);
  Engine->AddBuiltIn(kMemoryInitFileGuid, [this] { return MemoryInit(); });
  Engine->AddBuiltIn(kForeignGraphicsFileGuid, InstallForeign);
}

// gdb on the KVM engine: an image's symbols are in <Name>.debug, beside the
// shipped images or beside an added PEIM's file.
void Board::Impl::ListenForGdb() {
  if (Kvm == nullptr) throw std::runtime_error("gdb needs the KVM engine (engine \"kvm\")");
  std::vector<std::filesystem::path> Folders = {FirmwareDirectory()};
  for (const std::string &Path : Config.ExtraPeims) Folders.push_back(std::filesystem::absolute(Path).parent_path());
  // The folder list is captured by value because the engine keeps the callback after this function
  // returns. Folders are tried in order, the shipped images first, and an empty string says that
  // no symbols were found.
  Kvm->ListenForDebugger(Config.Gdb, [Folders](const std::string &Name) {
    for (const auto &Folder : Folders) {
      const std::filesystem::path File = Folder / (Name + ".debug");
      std::error_code Error;
      // The error_code overload turns an unreadable path into "not a regular file" instead of an
      // exception.
      if (std::filesystem::is_regular_file(File, Error)) return std::filesystem::absolute(File).string();
    }
    return std::string();
  });
}

// The PE32 images on KVM virtual CPUs: RAM must keep clear of every range a
// device decodes, so the engine learns them first.
void Board::Impl::UseKvm() {
  const std::string Why = KvmUnavailableReason();
  if (!Why.empty()) throw std::runtime_error("the KVM engine cannot run here: " + Why);
  auto Engine = std::make_unique<KvmEngine>(*Cpu, kKvmAreaBase);
  Engine->AddDeviceWindow(kLegacyVgaBase, kLegacyVgaSize, "legacy VGA window");
  Engine->AddDeviceWindow(Config.Platform.PcieConfigBase, kConfigWindowSize, "PCI configuration window");
  auto AddStacks = [&](const std::vector<StackConfig> &Stacks) {
    for (const StackConfig &Stack : Stacks) {
      // A stack whose limit is not above its base decodes no memory window here and is passed
      // over.
      if (Stack.Mem32Limit > Stack.Mem32Base) {
        // The limit is the last address inside the window, hence the + 1: 0x90000000 to 0x9FFFFFFF
        // is 0x10000000 bytes. The 64-bit arithmetic keeps the result from wrapping to 0 when a
        // window spans the full 4 GiB.
        Engine->AddDeviceWindow(Stack.Mem32Base, uint64_t(Stack.Mem32Limit) - Stack.Mem32Base + 1,
                                "memory window of stack " + std::to_string(Stack.StackId));
      }
    }
  };
  AddStacks(Config.Platform.Stacks);
  for (const auto &Stacks : Config.Platform.OtherSocketStacks) AddStacks(Stacks);
  // The raw pointer is taken before ownership moves to the machine; afterwards the local Engine is
  // empty.
  Kvm = Engine.get();
  Cpu->UseEngine(std::move(Engine));
}

// Comes before BuildPlatformData, which publishes the table address of the register access service
// made at the end here.
void Board::Impl::BuildDevices() {
  Security = std::make_unique<SecurityController>(Cpu->Clock());
  Security->Fault() = FaultsOf(Config.Security);
  Security->SetBusyReads(Config.Security.BusyReads);
  Pci = BuildBoardPci(Config, Cpu->Clock());
  Fabric = Pci.Fabric.get();
  Display = Pci.Display;
  // Firmware engines map the frame buffer where BAR 0 decodes.
  if (Display != nullptr) {
    // The observer captures nothing and looks up the current machine when it is called; without
    // one there is no engine to tell, and the change is ignored.
    Display->SetAliasObserver([](uintptr_t Base, size_t Length, bool Mapped) {
      Machine *Board = Machine::Current();
      if (Board == nullptr) return;
      if (Mapped) {
        // Base serves both as the guest address and as the host pointer, so firmware sees the
        // frame buffer at the address where the host has it mapped.
        Board->Engine().MapMemory(uint32_t(Base), uint32_t(Length), reinterpret_cast<void *>(Base),
                                  FirmwareEngine::Memory::Device, "video memory at BAR 0");
      } else {
        Board->Engine().UnmapMemory(uint32_t(Base));
      }
    });
  }
  // The same fabric answers memory and I/O accesses, so a device reached by either route keeps one
  // state.
  Cpu->AddMemoryTarget(Fabric);
  Cpu->AddIoTarget(Fabric);
  Registers = std::make_unique<RegisterAccessService>(*Cpu, *Security, Fabric, Config.Security.AttestationEnableRegister);
}

void Board::Impl::BuildPlatformData() {
  FirmwareMemory &Memory = Cpu->FirmwareData();
  // Copies the bytes into firmware memory and returns their address as firmware sees it; the
  // host-side vector is not referred to afterwards.
  auto At = [&](const std::vector<uint8_t> &Bytes) { return uint32_t(reinterpret_cast<uintptr_t>(Memory.Copy(Bytes))); };
  BoardPpi = Memory.New<EMULATED_BOARD_PPI>();
  // The qualification is needed: inside this member the plain name would find the member function
  // itself, not the namespace function.
  Emu::BuildPlatformData(Config.Platform, uint32_t(reinterpret_cast<uintptr_t>(Registers->Table())), Platform);
  if (Config.Platform.PublishSystemData) BoardPpi->SystemDataBlock = At(Platform.SystemData);
  if (Config.Platform.PublishPlatformInfo) {
    // The record names the block by the address firmware sees it at.
    std::vector<uint8_t> Record = Platform.PlatformInfoRecord;
    const uint32_t Block = At(Platform.PlatformInfo);
    // The address is written into a copy of the record, so Platform keeps the record as it was
    // built. The block must be placed first, since its address is known only then.
    std::memcpy(Record.data() + PLATFORM_INFO_RECORD_BLOCK_OFFSET, &Block, sizeof(Block));
    BoardPpi->PlatformInfoRecord = At(Record);
  }
  auto AddHob = [&](const EFI_GUID &Name, const std::vector<uint8_t> &Data) {
    // Empty data and entries beyond the fixed HOB array are dropped without an error.
    if (Data.empty() || BoardPpi->HobCount >= EMULATED_BOARD_MAX_HOBS) return;
    BoardPpi->Hobs[BoardPpi->HobCount++] = {Name, At(Data), uint32_t(Data.size())};
  };
  if (Config.Platform.PlatformPciHob) AddHob(gPlatformPciInfoHobGuid, Platform.PlatformPciHobData);
  if (Config.Platform.PrebuiltStackResourceMap) AddHob(gStackResourceMapHobGuid, Platform.StackResourceMap);
}

void Board::Impl::BuildVolumes() {
  BootVolume = Volumes.size();
  auto Files = BootVolumeFiles();
  // The volume goes in before rebasing so that Volumes[BootVolume] exists for PlaceBootVolume to
  // replace. Files is moved away on the next line and must not be used after that.
  Volumes.push_back(BuildFirmwareVolumeFromRaw(Files));
  VolumeAt.push_back(PlaceBootVolume(std::move(Files)));

  // The boot-block volumes that the stored-hash-FV PPI lists.
  // Built where they stand: each byte written once.
  HashedVolumes = BuildHashedVolumes(Config.StoredHash, [this](size_t Length) {
    return static_cast<uint8_t *>(Cpu->FirmwareData().Allocate(Length, kVolumeAlignment));
  });

  if (!Config.FontFile.empty()) {
    std::vector<uint8_t> Bytes = ReadAddedFileOrThrow(Config.FontFile, "font file", WhyNotFontFile);
    Volumes.push_back(BuildFirmwareVolumeFromRaw({Bytes}));
    VolumeAt.push_back(PlaceVolume(Volumes.back()));
  }
  // The boot volume is announced first, then the font volume if there is one, then the hashed
  // volumes.
  for (const uint8_t *Volume : VolumeAt) Pei->AddFirmwareVolume(Volume);
  for (const auto &Volume : HashedVolumes) Pei->AddFirmwareVolume(Volume.data());
}

// Runs after BuildPlatformData, which allocates BoardPpi, and after BuildVolumes, whose hashed
// volumes the stored-hash PPI lists by address. Everything is queued and then installed in a
// single run at the end.
void Board::Impl::BuildPpis() {
  FirmwareMemory &Memory = Cpu->FirmwareData();
  FirmwareEngine &E = Cpu->Engine();
  Pcd = Memory.New<PCD_PPI>();
  InitPcdPpi(*Pcd);
  ExportTable(E, *Pcd, "PCD_PPI");
  PiPcd = Memory.New<EFI_PEI_PCD_PPI>();
  InitPiPcdPpi(*PiPcd);
  ExportTable(E, *PiPcd, "EFI_PEI_PCD_PPI");
  Stall = Memory.New<EFI_PEI_STALL_PPI>();
  // The resolution is in microseconds, matching the unit that BoardStall expects.
  Stall->Resolution = 1;
  Stall->Stall = E.Exported(BoardStall, "Stall");
  Install(BoardDescriptor, gEmulatedBoardPpiGuid, BoardPpi);
  Install(PcdDescriptor, gPcdPpiGuid, Pcd);
  if (Config.Platform.PeiPcdPpi) Install(PiPcdDescriptor, gEfiPeiPcdPpiGuid, PiPcd);
  if (Config.Display.StallPpi) Install(StallDescriptor, gEfiPeiStallPpiGuid, Stall);
  if (Config.StoredHash.Present) {
    const VolumeImages Images(HashedVolumes.begin(), HashedVolumes.end());
    std::vector<uint32_t> Bases;
    for (const auto &Volume : HashedVolumes) Bases.push_back(uint32_t(reinterpret_cast<uintptr_t>(Volume.data())));
    // The volumes are the description's own: a digest the build worked out
    // for the description serves as well as hashing them here.
    uint8_t *Ppi = Memory.Copy(BuildStoredHashFvPpi(Config.StoredHash, Images, Config.BootMode, Bases,
                                                    PrecomputedStoredDigest(Config.StoredHash, Config.BootMode)));
    // Static because Install keeps the address of the GUID until InstallQueued copies it.
    static const EFI_GUID StoredHashGuid = {0x7F5E4E31, 0x81B1, 0x47E5, {0x9E, 0x21, 0x1E, 0x4B, 0x5B, 0xC2, 0xF6, 0x1D}};
    Install(StoredHashDescriptor, StoredHashGuid, Ppi);
  }
  if (Config.Memory.MpServicesBeforeMemory) Install(MpDescriptor, gEfiPeiMpServicesPpiGuid, Cpu->MpServices());
  std::vector<CHAR16> Chars = Ucs2Of(Config.Console.Text);
  ConsoleText = Memory.New<CONSOLE_CLIENT_TEXT_PPI>();
  ConsoleText->Flags = Config.Console.Banner ? CONSOLE_CLIENT_TEXT_BANNER : 0;
  // Taken before the terminator is added, so it counts the characters only: "Hi" has length 2 but
  // takes three CHAR16, or 6 bytes.
  ConsoleText->Length = uint32_t(Chars.size());
  Chars.push_back(0);
  auto *Text = static_cast<CHAR16 *>(Memory.Allocate(Chars.size() * sizeof(CHAR16)));
  std::memcpy(Text, Chars.data(), Chars.size() * sizeof(CHAR16));
  ConsoleText->Text = Text;
  Install(ConsoleTextDescriptor, gConsoleClientTextPpiGuid, ConsoleText);
  InstallQueued();
}

// The order of the steps matters. The engine is chosen before the Foundation takes its RAM,
// devices come before the data that names them, volumes before the PPIs that list them, and the
// module engine last, since it needs the Foundation's services.
Board::Board(const BoardConfig &Config) : mImpl(std::make_unique<Impl>()) {
  Impl &B = *mImpl;
  if (gBoard != nullptr) throw std::logic_error("only one board at a time");
  gBoard = &B;
  B.Config = Config;
  B.Cpu = std::make_unique<Machine>(Config.Cpu);
  if (Config.Engine == "kvm") {
    B.UseKvm();
    // Under KVM only the engine knows which image stands at a guest address; under the host engine
    // ModuleAtAddress asks about host images instead.
    B.Cpu->Reads().SetModuleResolver([Kvm = B.Kvm](uintptr_t Address) {
      uint32_t Offset = 0;
      return Kvm->ModuleAt(uint32_t(Address), Offset);
    });
  } else if (Config.Engine == "host") {
    B.Cpu->Reads().SetModuleResolver(ModuleAtAddress);
  } else {
    throw std::invalid_argument("unknown engine \"" + Config.Engine + "\" (host or kvm)");
  }
  B.Pei = std::make_unique<PeiFoundation>(*B.Cpu, Config.Memory, AllocationFaultConfig{}, Config.BootMode);
  B.BuildDevices();
  B.BuildPlatformData();
  // Before the volumes, whose size depends on the engine: the frame buffer
  // of "another module" sits at the same address under both engines.
  if (Config.ForeignGraphics.Enabled) B.ForeignGraphics = std::make_unique<ForeignGraphicsProducer>(Config.ForeignGraphics);
  B.BuildVolumes();
  B.BuildPpis();
  B.BuildEngine();
  if (!Config.Gdb.empty()) B.ListenForGdb();
  // Fault injection counts the firmware's allocations only, not the board's set-up.
  B.Pei->SetAllocationFaults(Config.Faults);
}

// The Foundation and the module engines hold references to the machine, and Pe32 also to the KVM
// engine that the machine owns, so Cpu goes after them. The global pointer is cleared last, which
// allows the next board to be built.
Board::~Board() {
  Impl &B = *mImpl;
  // Read first, because the processor's state is gone once Cpu is reset.
  const bool Halted = B.Halted || B.Cpu->Bsp().Halted();
  B.Pei.reset();
  if (Halted && B.Engine) B.Engine->KeepImagesLoaded();  // a halted processor still stands in its code
  B.Engine.reset();
  B.Pe32.reset();
  B.Cpu.reset();
  gBoard = nullptr;
}

const BoardConfig &Board::Config() const { return mImpl->Config; }
Machine &Board::GetMachine() { return *mImpl->Cpu; }
PeiFoundation &Board::Foundation() { return *mImpl->Pei; }
SecurityController &Board::Security() { return *mImpl->Security; }
PciFabric &Board::Pci() { return *mImpl->Fabric; }
DisplayController *Board::Display() { return mImpl->Display; }
ForeignGraphicsProducer *Board::ForeignGraphics() { return mImpl->ForeignGraphics.get(); }

// An empty result means that the processor halted in Code, so no status exists. The board stays
// marked as halted from then on.
std::optional<uint32_t> Board::RunOnBsp(const std::function<uint32_t()> &Code) {
  uint32_t Status = EFI_SUCCESS;
  if (!mImpl->Cpu->RunOnBsp([&] { Status = Code(); })) {
    mImpl->Halted = true;
    return std::nullopt;
  }
  return Status;
}

std::string ModuleAtAddress(uintptr_t Address) {
  uint32_t Offset = 0;
  return HostImageAt(Address, Offset);
}

std::string ImageDirectory() {
  if (const char *Dir = std::getenv("PEI_IMAGE_DIR")) return Dir;
  return PEI_IMAGE_DIRECTORY;
}

const uint8_t *Board::BootVolume() const { return mImpl->VolumeAt[mImpl->BootVolume]; }
KvmEngine *Board::Kvm() { return mImpl->Kvm; }

std::string FirmwareDirectory() {
  if (const char *Dir = std::getenv("PEI_FIRMWARE_DIR")) return Dir;
  return PEI_FIRMWARE_DIRECTORY;
}

// Runs one module straight from the boot volume without evaluating its dependency expression, so
// the caller has to have set up what it needs. On a halted board the result holds only the name.
// An unknown module or one that cannot be loaded throws, while a module that starts but does not
// return is reported with Ran false.
ModuleRun Board::RunImage(const std::string &Name) {
  Impl &B = *mImpl;
  ModuleRun Run;
  Run.Name = Name;
  if (B.Halted) return Run;
  const PEIM_DESCRIPTION *Peim = FindPeim(Name);
  EFI_PEI_FILE_HANDLE File = nullptr;
  if (Peim == nullptr ||
      B.Pei->FfsFindFileByName(&Peim->FileName, const_cast<uint8_t *>(BootVolume()), &File) != EFI_SUCCESS) {
    throw std::runtime_error("no file for module " + Name + " in the boot volume (is " + ImageDirectory() + "/" + Name +
                             ".so built?)");
  }
  // The callback lets the engine have notifies that the module left pending delivered as part of
  // this run, as there is no dispatcher here to do it.
  const PeimEntryResult Result = B.Peims().Run(File, Name, [&] { B.Pei->RunPendingDispatchNotifies(); });
  if (Result.What == PeimEntryResult::Outcome::NotLoaded) throw std::runtime_error(Result.Why);
  Run.Ran = Result.What == PeimEntryResult::Outcome::Returned;
  Run.EntryStatus = Result.Status;
  return Run;
}

ModuleRun Board::RunPlatformModule() { return RunImage("EmulatedPlatform"); }

// Does what the MemoryInit file does when it is dispatched, for callers that run modules one by
// one. The status is dropped.
void Board::DiscoverMemory() {
  RunOnBsp([&] { return mImpl->MemoryInit(); });
}

void Board::SignalEndOfPei() {
  RunOnBsp([&] {
    mImpl->Pei->SignalEndOfPei();
    return uint32_t(EFI_SUCCESS);
  });
}

void Board::InstallForeignGraphics() {
  Impl &B = *mImpl;
  // Does nothing unless the configuration enabled the producer.
  if (B.ForeignGraphics) RunOnBsp([&] { return uint32_t(B.ForeignGraphics->Install(*B.Pei)); });
}

namespace {

ModuleRun ModuleRunOf(const PeimDispatchRecord &Record) {
  ModuleRun Run;
  Run.Name = Record.Name;
  Run.EntryStatus = Record.EntryStatus;
  Run.WallTimeUs = Record.WallTimeUs;
  Run.Ran = Record.What == PeimDispatchRecord::State::Ran;
  // A module that halted was dispatched but did not run to its end, so Dispatched is true and Ran
  // false.
  Run.Dispatched = Run.Ran || Record.What == PeimDispatchRecord::State::Halted;
  switch (Record.What) {
    case PeimDispatchRecord::State::NotDispatched:
      // rfind with position 0 tests for a prefix. A reason that starts with "not reached" is kept
      // as it is; any other is the unmet expression and gets "unsatisfied: " in front.
      Run.Why = Record.Why.rfind("not reached", 0) == 0 ? Record.Why : "unsatisfied: " + Record.Why;
      break;
    case PeimDispatchRecord::State::NotLoaded:
      Run.Why = "not loaded: " + Record.Why;
      break;
    case PeimDispatchRecord::State::Refused:
      Run.Why = "refused: " + Record.Why;
      break;
    default:
      break;
  }
  return Run;
}

}  // namespace

// Dispatches the boot volume and collects the outcome. OnModule is called while the dispatch is
// going on, the result is filled from the dispatcher's records afterwards. The board's built-in
// modules are left out of both the callback and Modules, but they remain in Dispatch.
BootResult Board::Boot(const std::function<void(const ModuleRun &)> &OnModule) {
  Impl &B = *mImpl;
  BootResult Result;
  // Started before the wait for gdb, so WallTimeUs includes the time spent waiting for a debugger.
  const auto Started = std::chrono::steady_clock::now();
  PeiDispatcher Dispatcher(*B.Pei, B.Peims());
  if (B.Kvm != nullptr && !B.Config.Gdb.empty()) {
    // gdb finds the images that run in place at once, so that it can set
    // breakpoints in them before the first PEIM runs.
    B.Pe32->AnnounceImagesInPlace(const_cast<uint8_t *>(BootVolume()));
    B.Kvm->WaitForDebugger(B.Config.GdbWaitSeconds);
  }
  Dispatcher.Dispatch([&](const PeimDispatchRecord &Record) {
    if (OnModule && !B.HasBuiltIn(Record.FileName)) OnModule(ModuleRunOf(Record));
  });
  for (const PeimDispatchRecord &Record : Dispatcher.Records()) {
    // Only the first halted record names the module. Built-in modules count here too, so HaltedIn
    // can name one that Modules does not list.
    if (Record.What == PeimDispatchRecord::State::Halted && !Result.Halted) {
      Result.Halted = true;
      Result.HaltedIn = Record.Name;
    }
    if (!B.HasBuiltIn(Record.FileName)) Result.Modules.push_back(ModuleRunOf(Record));
  }
  Result.Dispatch = Dispatcher.Records();
  Result.Passes = Dispatcher.Passes();
  // Needs a processor that can still run code, so it is skipped after a halt.
  if (!Result.Halted) SignalEndOfPei();
  if (B.Kvm != nullptr) B.Kvm->EndDebugging(0);
  Result.WallTimeUs = uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Started).count());
  return Result;
}

}  // namespace Emu
