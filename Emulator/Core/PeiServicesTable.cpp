// The PEI services table: one entry function per service, each checking
// that the emulator leaves MM7 as firmware had it, forwarding to the
// Foundation.
#include <HostMachine.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include "Emulator/PeiFoundation.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

PeiFoundation *gFoundation = nullptr;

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
thread_local Mm7Guard *tInnermostGuard = nullptr;

class Mm7Guard {
public:
  explicit Mm7Guard(const char *What)
      : mWhat(What), mMm7(HostMachineEnter()), mOuter(tInnermostGuard) {
    tInnermostGuard = this;
  }
  ~Mm7Guard() {
    tInnermostGuard = mOuter;
    HostMachineLeave(mMm7, mWhat);
  }
  void AcceptFirmwareChange() { mMm7 = HostMachineEnter(); }

private:
  const char *mWhat;
  uint64_t mMm7;
  Mm7Guard *mOuter;
};

EFI_STATUS EFIAPI SvcInstallPpi(CONST EFI_PEI_SERVICES **,
                                CONST EFI_PEI_PPI_DESCRIPTOR *List) {
  Mm7Guard Guard("InstallPpi");
  return F().InstallPpi(List);
}
EFI_STATUS EFIAPI SvcReInstallPpi(CONST EFI_PEI_SERVICES **,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *Old,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *New) {
  Mm7Guard Guard("ReInstallPpi");
  return F().ReInstallPpi(Old, New);
}
EFI_STATUS EFIAPI SvcLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid,
                               UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                               VOID **Ppi) {
  Mm7Guard Guard("LocatePpi");
  return F().LocatePpi(Guid, Instance, Descriptor, Ppi);
}
EFI_STATUS EFIAPI SvcNotifyPpi(CONST EFI_PEI_SERVICES **,
                               CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  Mm7Guard Guard("NotifyPpi");
  return F().NotifyPpi(List);
}
EFI_STATUS EFIAPI SvcGetBootMode(CONST EFI_PEI_SERVICES **,
                                 EFI_BOOT_MODE *Mode) {
  Mm7Guard Guard("GetBootMode");
  return F().GetBootMode(Mode);
}
EFI_STATUS EFIAPI SvcSetBootMode(CONST EFI_PEI_SERVICES **,
                                 EFI_BOOT_MODE Mode) {
  Mm7Guard Guard("SetBootMode");
  return F().SetBootMode(Mode);
}
EFI_STATUS EFIAPI SvcGetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  Mm7Guard Guard("GetHobList");
  return F().GetHobList(HobList);
}
EFI_STATUS EFIAPI SvcCreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type,
                               UINT16 Length, VOID **Hob) {
  Mm7Guard Guard("CreateHob");
  return F().CreateHob(Type, Length, Hob);
}
EFI_STATUS EFIAPI SvcFfsFindNextVolume(CONST EFI_PEI_SERVICES **,
                                       UINTN Instance,
                                       EFI_PEI_FV_HANDLE *Volume) {
  Mm7Guard Guard("FfsFindNextVolume");
  return F().FfsFindNextVolume(Instance, Volume);
}
EFI_STATUS EFIAPI SvcFfsFindNextFile(CONST EFI_PEI_SERVICES **,
                                     EFI_FV_FILETYPE Type,
                                     CONST EFI_PEI_FV_HANDLE Volume,
                                     EFI_PEI_FILE_HANDLE *File) {
  Mm7Guard Guard("FfsFindNextFile");
  return F().FfsFindNextFile(Type, Volume, File);
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(CONST EFI_PEI_SERVICES **,
                                        EFI_SECTION_TYPE Type,
                                        EFI_PEI_FILE_HANDLE File, VOID **Data) {
  Mm7Guard Guard("FfsFindSectionData");
  return F().FfsFindSectionData(Type, File, Data);
}
EFI_STATUS EFIAPI SvcInstallPeiMemory(CONST EFI_PEI_SERVICES **,
                                      EFI_PHYSICAL_ADDRESS, UINT64) {
  Mm7Guard Guard("InstallPeiMemory");
  return F().InstallPermanentMemory();
}
EFI_STATUS EFIAPI SvcAllocatePages(CONST EFI_PEI_SERVICES **,
                                   EFI_MEMORY_TYPE Type, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  Mm7Guard Guard("AllocatePages");
  return F().AllocatePages(Type, Pages, Memory);
}
EFI_STATUS EFIAPI SvcAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size,
                                  VOID **Buffer) {
  Mm7Guard Guard("AllocatePool");
  return F().AllocatePool(Size, Buffer);
}
VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Mm7Guard Guard("CopyMem");
  F().CopyMem(Destination, Source, Length);
}
VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Mm7Guard Guard("SetMem");
  F().SetMem(Buffer, Size, Value);
}
EFI_STATUS EFIAPI SvcUnsupported(VOID) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SvcFfsFindFileByName(CONST EFI_GUID *Name,
                                       CONST EFI_PEI_FV_HANDLE Volume,
                                       EFI_PEI_FILE_HANDLE *File) {
  Mm7Guard Guard("FfsFindFileByName");
  return F().FfsFindFileByName(Name, Volume, File);
}
EFI_STATUS EFIAPI SvcFfsGetFileInfo(CONST EFI_PEI_FILE_HANDLE File,
                                    EFI_FV_FILE_INFO *Info) {
  Mm7Guard Guard("FfsGetFileInfo");
  return F().FfsGetFileInfo(File, Info);
}

} // namespace

void RegisterFoundation(PeiFoundation *Foundation) {
  if (Foundation != nullptr && gFoundation != nullptr)
    throw std::logic_error("only one PEI Foundation at a time");
  gFoundation = Foundation;
}

void CallFirmwareNotify(EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                        EFI_PEI_SERVICES **Services, void *Ppi) {
  Notify->Notify(Services, Notify, Ppi);
  if (tInnermostGuard != nullptr)
    tInnermostGuard->AcceptFirmwareChange();
}

void PeiFoundation::FillServicesTable() {
  mServicesTable.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  mServicesTable.Hdr.Revision = PEI_SERVICES_REVISION;
  mServicesTable.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  mServicesTable.InstallPpi = SvcInstallPpi;
  mServicesTable.ReInstallPpi = SvcReInstallPpi;
  mServicesTable.LocatePpi = SvcLocatePpi;
  mServicesTable.NotifyPpi = SvcNotifyPpi;
  mServicesTable.GetBootMode = SvcGetBootMode;
  mServicesTable.SetBootMode = SvcSetBootMode;
  mServicesTable.GetHobList = SvcGetHobList;
  mServicesTable.CreateHob = SvcCreateHob;
  mServicesTable.FfsFindNextVolume = SvcFfsFindNextVolume;
  mServicesTable.FfsFindNextFile = SvcFfsFindNextFile;
  mServicesTable.FfsFindSectionData = SvcFfsFindSectionData;
  mServicesTable.InstallPeiMemory = SvcInstallPeiMemory;
  mServicesTable.AllocatePages = SvcAllocatePages;
  mServicesTable.AllocatePool = SvcAllocatePool;
  mServicesTable.CopyMem = SvcCopyMem;
  mServicesTable.SetMem = SvcSetMem;
  mServicesTable.ReportStatusCode = SvcUnsupported;
  mServicesTable.ResetSystem = SvcUnsupported;
  mServicesTable.FfsFindFileByName = SvcFfsFindFileByName;
  mServicesTable.FfsGetFileInfo = SvcFfsGetFileInfo;
  mServicesTable.FfsGetVolumeInfo = SvcUnsupported;
  mServicesTable.RegisterForShadow = SvcUnsupported;
  mServicesTable.FindSectionData3 = SvcUnsupported;
  mServicesTable.FfsGetFileInfo2 = SvcUnsupported;
  mServicesTable.ResetSystem2 = SvcUnsupported;
  mServicesTable.FreePages = SvcUnsupported;
}

} // namespace Emu
