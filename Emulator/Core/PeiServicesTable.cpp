// The PEI services table: one entry function per service, each checking
// that the emulator leaves MM7 as firmware had it, forwarding to the
// Foundation.
#include <HostMachine.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/Trace.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

// The service entries are plain functions that firmware calls without an object, so they find the
// Foundation here. The pointer is not owned; RegisterFoundation sets and clears it.
PeiFoundation *gFoundation = nullptr;

// Aborts instead of returning an error, as CopyMem and SetMem have no status to report one with.
PeiFoundation &F() {
  if (gFoundation == nullptr) {
    std::fputs("emulator: a PEI service was called without a Foundation\n",
               stderr);
    std::abort();
  }
  return *gFoundation;
}

// Every service entry checks that the emulator left MM7 as the caller had it.
// Firmware that a service calls back (a notification) may change MM7 itself;
// the check then starts again from what the callback left.
class Mm7Guard;
// Head of a chain of guards on this thread's stack, linked through mOuter; null while no service
// is being served on the thread.
thread_local Mm7Guard *tInnermostGuard = nullptr;

// Takes the MM7 value on entry and hands it to HostMachineLeave on exit. Guards nest when a
// notification calls a service: with LocatePpi called from a callback of InstallPpi, the head is
// LocatePpi's guard until that returns, then InstallPpi's again.
class Mm7Guard {
public:
  // mOuter takes the old head in the initializer list, before the body makes this guard the new
  // one.
  explicit Mm7Guard(const char *What)
      : mWhat(What), mMm7(HostMachineEnter()), mOuter(tInnermostGuard) {
    tInnermostGuard = this;
  }
  ~Mm7Guard() {
    // Unlinked first, so the head no longer points to this guard while the check runs.
    tInnermostGuard = mOuter;
    HostMachineLeave(mMm7, mWhat);
  }
  // Takes a new starting value for this guard alone. An outer guard gets its own when the
  // notification it is waiting for returns to CallFirmwareNotify.
  void AcceptFirmwareChange() { mMm7 = HostMachineEnter(); }

private:
  // The pointer is kept, not the text, so the name has to outlive the guard; the entries pass
  // string literals.
  const char *mWhat;
  uint64_t mMm7;
  Mm7Guard *mOuter;
};

// Each entry is also a call in the board's trace, made by the code it returns
// to. What an entry hands back through a pointer is shown with its status.
// It is also the call that the checks of guest memory name when they stop it.
#define TRACE_SERVICE(Name, ...)                                                                     \
  const void *const ServiceCaller = FirmwareCallerOr(__builtin_return_address(0));                   \
  GuestCall Served(Name, ServiceCaller);                                                              \
  TraceCall Trace(ServiceCaller, Name __VA_OPT__(, ) __VA_ARGS__)

// A GUID the trace shows: only one the service may read.
const EFI_GUID *TracedGuid(const EFI_GUID *Guid) {
  // With the trace off, the guest memory check is skipped. An unreadable GUID becomes null for the
  // trace only; the service still receives the caller's pointer.
  return TraceActive() && Guest::Holds(Addr(Guid), sizeof(EFI_GUID), GuestAccess::Read) ? Guid : nullptr;
}

// For results that are numbers, such as a boot mode or a physical address. The service call is an
// argument, so it has finished before *Out is read, and *Out is read only on success, when the
// service has accepted the pointer.
template <class T> EFI_STATUS HandedBack(TraceCall &Trace, EFI_STATUS Status, const T *Out) {
  if (Trace.Active() && Status == EFI_SUCCESS && Out != nullptr) Trace.Result(TraceHex(uint64_t(*Out)));
  return Trace.Return(uint32_t(Status));
}
// Chosen over the template above when the result is itself a pointer, such as a PPI, a HOB or a
// file handle; it is shown with eight digits.
template <class T> EFI_STATUS HandedBack(TraceCall &Trace, EFI_STATUS Status, T *const *Out) {
  if (Trace.Active() && Status == EFI_SUCCESS && Out != nullptr)
    Trace.Result(TraceHex(uint64_t(reinterpret_cast<uintptr_t>(*Out)), 8));
  return Trace.Return(uint32_t(Status));
}

EFI_STATUS EFIAPI SvcInstallPpi(CONST EFI_PEI_SERVICES **,
                                CONST EFI_PEI_PPI_DESCRIPTOR *List) {
  // The guard comes first in each entry, so it is destroyed last and its check also covers what
  // the trace objects do as they close.
  Mm7Guard Guard("InstallPpi");
  TRACE_SERVICE("InstallPpi");
  // Callbacks for the installed PPIs run inside this call, so other service entries, or this one
  // again, may be entered before it returns.
  return Trace.Return(F().InstallPpi(List));
}
EFI_STATUS EFIAPI SvcReInstallPpi(CONST EFI_PEI_SERVICES **,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *Old,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *New) {
  Mm7Guard Guard("ReInstallPpi");
  TRACE_SERVICE("ReInstallPpi");
  return Trace.Return(F().ReInstallPpi(Old, New));
}
EFI_STATUS EFIAPI SvcLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid,
                               UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                               VOID **Ppi) {
  Mm7Guard Guard("LocatePpi");
  // The detail is passed as a lambda, which leaves building the text to TraceCall. It captures by
  // reference, which holds because the parameters outlive Trace.
  TRACE_SERVICE("LocatePpi", TracedGuid(Guid), [&] { return "instance " + std::to_string(Instance); });
  return HandedBack(Trace, F().LocatePpi(Guid, Instance, Descriptor, Ppi), Ppi);
}
EFI_STATUS EFIAPI SvcNotifyPpi(CONST EFI_PEI_SERVICES **,
                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  Mm7Guard Guard("NotifyPpi");
  TRACE_SERVICE("NotifyPpi");
  return Trace.Return(F().NotifyPpi(List));
}
EFI_STATUS EFIAPI SvcGetBootMode(CONST EFI_PEI_SERVICES **,
                                 EFI_BOOT_MODE *Mode) {
  Mm7Guard Guard("GetBootMode");
  TRACE_SERVICE("GetBootMode");
  return HandedBack(Trace, F().GetBootMode(Mode), Mode);
}
EFI_STATUS EFIAPI SvcSetBootMode(CONST EFI_PEI_SERVICES **,
                                 EFI_BOOT_MODE Mode) {
  Mm7Guard Guard("SetBootMode");
  TRACE_SERVICE("SetBootMode", [&] { return TraceHex(Mode, 2); });
  return Trace.Return(F().SetBootMode(Mode));
}
EFI_STATUS EFIAPI SvcGetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  Mm7Guard Guard("GetHobList");
  TRACE_SERVICE("GetHobList");
  return HandedBack(Trace, F().GetHobList(HobList), HobList);
}
EFI_STATUS EFIAPI SvcCreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type,
                               UINT16 Length, VOID **Hob) {
  Mm7Guard Guard("CreateHob");
  TRACE_SERVICE("CreateHob", [&] { return "type " + TraceHex(Type, 4) + ", length " + std::to_string(Length); });
  return HandedBack(Trace, F().CreateHob(Type, Length, Hob), Hob);
}
EFI_STATUS EFIAPI SvcFfsFindNextVolume(CONST EFI_PEI_SERVICES **,
                                       UINTN Instance,
                                       EFI_PEI_FV_HANDLE *Volume) {
  Mm7Guard Guard("FfsFindNextVolume");
  TRACE_SERVICE("FfsFindNextVolume", [&] { return "instance " + std::to_string(Instance); });
  return HandedBack(Trace, F().FfsFindNextVolume(Instance, Volume), Volume);
}
EFI_STATUS EFIAPI SvcFfsFindNextFile(CONST EFI_PEI_SERVICES **,
                                     EFI_FV_FILETYPE Type,
                                     CONST EFI_PEI_FV_HANDLE Volume,
                                     EFI_PEI_FILE_HANDLE *File) {
  Mm7Guard Guard("FfsFindNextFile");
  // The trace text leaves out the handle in *File, since nothing has checked File as guest memory
  // at this point.
  TRACE_SERVICE("FfsFindNextFile", [&] {
    return "type " + TraceHex(Type, 2) + ", volume " + TraceHex(reinterpret_cast<uintptr_t>(Volume), 8);
  });
  return HandedBack(Trace, F().FfsFindNextFile(Type, Volume, File), File);
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(CONST EFI_PEI_SERVICES **,
                                        EFI_SECTION_TYPE Type,
                                        EFI_PEI_FILE_HANDLE File, VOID **Data) {
  Mm7Guard Guard("FfsFindSectionData");
  TRACE_SERVICE("FfsFindSectionData", [&] {
    return "type " + TraceHex(Type, 2) + ", file " + TraceHex(reinterpret_cast<uintptr_t>(File), 8);
  });
  return HandedBack(Trace, F().FfsFindSectionData(Type, File, Data), Data);
}
// The caller's address and size are not forwarded: InstallPermanentMemory takes no arguments, so
// they have no influence on what is installed.
EFI_STATUS EFIAPI SvcInstallPeiMemory(CONST EFI_PEI_SERVICES **,
                                      EFI_PHYSICAL_ADDRESS, UINT64) {
  Mm7Guard Guard("InstallPeiMemory");
  TRACE_SERVICE("InstallPeiMemory");
  return Trace.Return(F().InstallPermanentMemory());
}
EFI_STATUS EFIAPI SvcAllocatePages(CONST EFI_PEI_SERVICES **,
                                   EFI_MEMORY_TYPE Type, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  Mm7Guard Guard("AllocatePages");
  TRACE_SERVICE("AllocatePages", [&] { return std::to_string(Pages) + " pages, type " + std::to_string(Type); });
  // Memory points to a 64-bit number, not to a pointer, so the number form of HandedBack shows it.
  return HandedBack(Trace, F().AllocatePages(Type, Pages, Memory), Memory);
}
EFI_STATUS EFIAPI SvcAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size,
                                  VOID **Buffer) {
  Mm7Guard Guard("AllocatePool");
  TRACE_SERVICE("AllocatePool", [&] { return std::to_string(Size) + " bytes"; });
  return HandedBack(Trace, F().AllocatePool(Size, Buffer), Buffer);
}
VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Mm7Guard Guard("CopyMem");
  // Only the addresses are printed here; the memory behind them is first checked in the
  // Foundation's CopyMem.
  TRACE_SERVICE("CopyMem", [&] {
    return TraceHex(reinterpret_cast<uintptr_t>(Destination), 8) + " <- " +
           TraceHex(reinterpret_cast<uintptr_t>(Source), 8) + ", " + std::to_string(Length) + " bytes";
  });
  F().CopyMem(Destination, Source, Length);
}
VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Mm7Guard Guard("SetMem");
  TRACE_SERVICE("SetMem", [&] {
    return TraceHex(reinterpret_cast<uintptr_t>(Buffer), 8) + ", " + std::to_string(Size) + " bytes, " +
           TraceHex(Value, 2);
  });
  F().SetMem(Buffer, Size, Value);
}
// Shared by table fields with different signatures, so it reads no arguments. It has neither guard
// nor trace, and a call to it leaves no record here.
EFI_STATUS EFIAPI SvcUnsupported(VOID) { return EFI_UNSUPPORTED; }
// This service and FfsGetFileInfo take no services pointer; their first parameter is already the
// GUID or the file handle.
EFI_STATUS EFIAPI SvcFfsFindFileByName(CONST EFI_GUID *Name,
                                       CONST EFI_PEI_FV_HANDLE Volume,
                                       EFI_PEI_FILE_HANDLE *File) {
  Mm7Guard Guard("FfsFindFileByName");
  TRACE_SERVICE("FfsFindFileByName", TracedGuid(Name),
                [&] { return "volume " + TraceHex(reinterpret_cast<uintptr_t>(Volume), 8); });
  return HandedBack(Trace, F().FfsFindFileByName(Name, Volume, File), File);
}
EFI_STATUS EFIAPI SvcFfsGetFileInfo(CONST EFI_PEI_FILE_HANDLE File,
                                    EFI_FV_FILE_INFO *Info) {
  Mm7Guard Guard("FfsGetFileInfo");
  TRACE_SERVICE("FfsGetFileInfo", [&] { return "file " + TraceHex(reinterpret_cast<uintptr_t>(File), 8); });
  // Info is a structure, which HandedBack cannot show as one number, so only the status is traced.
  return Trace.Return(F().FfsGetFileInfo(File, Info));
}

} // namespace

// Null unregisters and is accepted at any time. A second Foundation throws until the first is
// cleared, and so does registering the same one twice.
void RegisterFoundation(PeiFoundation *Foundation) {
  if (Foundation != nullptr && gFoundation != nullptr)
    throw std::logic_error("only one PEI Foundation at a time");
  gFoundation = Foundation;
}

// Runs one notification function on the current processor and waits for it to return. Notify is
// read straight away, so the caller must already have checked the descriptor; the function address
// in it is checked here.
void CallFirmwareNotify(Machine &Board, EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                        EFI_PEI_SERVICES **Services, void *Ppi) {
  // The descriptor is firmware's memory: its function may have been
  // rewritten since it was registered.
  if (!Guest::Holds(Addr(reinterpret_cast<const void *>(Notify->Notify)), 1, GuestAccess::Read))
    Guest::Refuse(GuestStop::Kind::PpiDatabaseCorrupted, "descriptor.Notify",
                  Addr(reinterpret_cast<const void *>(Notify->Notify)),
                  "the notification function of a registered descriptor is outside guest memory");
  if (TraceActive()) {
    // The scope names the notification function as the caller for this record, and closes before
    // the function runs.
    TraceCallerScope Callee(reinterpret_cast<const void *>(Notify->Notify));
    TraceRecordGuid(TraceKind::PpiNotify, Notify->Guid, Addr(Notify), Addr(Ppi), "run",
                    "PPI " + TraceHex(Addr(Ppi), 8));
  }
  // The engine needs a processor to run the function on, so a thread without one cannot go on.
  Processor *Cpu = CurrentProcessor();
  if (Cpu == nullptr) {
    std::fputs("emulator: a notification outside any processor\n", stderr);
    std::abort();
  }
  // Guest addresses are passed in the order a notification function takes them: services,
  // descriptor, PPI. The status it returns is not used.
  Board.Engine().Call(*Cpu, Addr(reinterpret_cast<const void *>(Notify->Notify)),
                      {Addr(Services), Addr(Notify), Addr(Ppi)});
  // The head is null when a notification runs outside any service entry, and then there is no
  // guard to update.
  if (tInnermostGuard != nullptr)
    tInnermostGuard->AcceptFirmwareChange();
}

// Firmware calls through this table, so each field gets what the engine exports for the host
// function, not the host function's own address.
void PeiFoundation::FillServicesTable() {
  FirmwareEngine &E = mMachine.Engine();
  EFI_PEI_SERVICES &T = *mServicesTable;
// The field supplies both the type and the exported name: SERVICE(CopyMem, SvcCopyMem) becomes
// T.CopyMem = E.Exported<decltype(T.CopyMem)>(SvcCopyMem, "CopyMem").
#define SERVICE(Field, Function) T.Field = E.Exported<decltype(T.Field)>(Function, #Field)
  T.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  T.Hdr.Revision = PEI_SERVICES_REVISION;
  T.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  SERVICE(InstallPpi, SvcInstallPpi);
  SERVICE(ReInstallPpi, SvcReInstallPpi);
  SERVICE(LocatePpi, SvcLocatePpi);
  SERVICE(NotifyPpi, SvcNotifyPpi);
  SERVICE(GetBootMode, SvcGetBootMode);
  SERVICE(SetBootMode, SvcSetBootMode);
  SERVICE(GetHobList, SvcGetHobList);
  SERVICE(CreateHob, SvcCreateHob);
  SERVICE(FfsFindNextVolume, SvcFfsFindNextVolume);
  SERVICE(FfsFindNextFile, SvcFfsFindNextFile);
  SERVICE(FfsFindSectionData, SvcFfsFindSectionData);
  SERVICE(InstallPeiMemory, SvcInstallPeiMemory);
  SERVICE(AllocatePages, SvcAllocatePages);
  SERVICE(AllocatePool, SvcAllocatePool);
  SERVICE(CopyMem, SvcCopyMem);
  SERVICE(SetMem, SvcSetMem);
  // Services without an implementation still get an entry, so firmware that calls one receives
  // EFI_UNSUPPORTED instead of jumping through an unset field. Each is exported under its own
  // field name.
  SERVICE(ReportStatusCode, SvcUnsupported);
  SERVICE(ResetSystem, SvcUnsupported);
  SERVICE(FfsFindFileByName, SvcFfsFindFileByName);
  SERVICE(FfsGetFileInfo, SvcFfsGetFileInfo);
  SERVICE(FfsGetVolumeInfo, SvcUnsupported);
  SERVICE(RegisterForShadow, SvcUnsupported);
  SERVICE(FindSectionData3, SvcUnsupported);
  SERVICE(FfsGetFileInfo2, SvcUnsupported);
  SERVICE(ResetSystem2, SvcUnsupported);
  SERVICE(FreePages, SvcUnsupported);
#undef SERVICE
}

} // namespace Emu
