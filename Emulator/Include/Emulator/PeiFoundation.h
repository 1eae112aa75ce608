// The emulated PEI Foundation: the PEI services table in PI order over its
// three parts (the PPI database, the HOB list with pool and page allocation,
// the firmware-volume services), the memory services that route device
// windows to the bus, boot mode, memory discovery and the End-of-PEI signal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <PiPei.h>

#include "Emulator/BoardConfig.h"
#include "Emulator/PeiHobMemory.h"
#include "Emulator/PeiPpiDatabase.h"
#include "Emulator/PeiVolumeServices.h"

namespace Emu {

class Machine;

class PeiFoundation {
public:
  PeiFoundation(Machine &Board, const MemoryConfig &Memory,
                const AllocationFaultConfig &Faults, uint32_t BootMode);
  ~PeiFoundation();
  PeiFoundation(const PeiFoundation &) = delete;
  PeiFoundation &operator=(const PeiFoundation &) = delete;

  // What firmware sees.
  EFI_PEI_SERVICES **Services() { return mServicesTablePointer; }

  // The three parts, for what needs more than the services below.
  PeiPpiDatabase &Ppis() { return mPpis; }
  PeiHobMemory &Memory() { return mMemory; }
  PeiVolumeServices &VolumeServices() { return mVolumeServices; }

  // Volumes for FfsFindNextVolume, in order. The images must outlive the boot.
  void AddFirmwareVolume(const uint8_t *Image) {
    mVolumeServices.AddFirmwareVolume(Image);
  }
  const std::vector<const uint8_t *> &Volumes() const {
    return mVolumeServices.Volumes();
  }

  // Memory discovery, as the memory-init module would do it.
  EFI_STATUS InstallPermanentMemory();
  bool MemoryInstalled() const { return mMemory.OnPermanentMemory(); }
  void SignalEndOfPei();

  // Inspection for tests and reports.
  const std::vector<PpiRecord> &InstalledPpis() const {
    return mPpis.InstalledPpis();
  }
  bool IsInstalled(const EFI_GUID &Guid) const {
    return mPpis.IsInstalled(Guid);
  }
  // Callback notifications registered for Guid.
  size_t CallbackCount(const EFI_GUID &Guid) const {
    return mPpis.CallbackCount(Guid);
  }
  std::vector<GuidHobView> GuidHobs() const { return mMemory.GuidHobs(); }
  std::vector<GuidHobView> GuidHobs(const EFI_GUID &Name) const;
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return mMemory.Phit(); }
  const std::vector<AllocationRecord> &Allocations() const {
    return mMemory.Allocations();
  }
  uint32_t BootMode() const { return mBootMode; }
  void SetAllocationFaults(const AllocationFaultConfig &Faults) {
    mMemory.SetAllocationFaults(Faults);
  }
  uint32_t CountedAllocations() const { return mMemory.CountedAllocations(); }
  uint32_t TemporaryRamBase() const { return mMemory.TemporaryRamBase(); }
  uint32_t TemporaryRamSize() const { return mMemory.TemporaryRamSize(); }
  // The interface of the Instance-th PPI of Guid for the board's reports:
  // null when none is installed, when the database is found corrupted, or
  // when fewer than Size bytes of it lie in guest memory.
  void *FindPpi(const EFI_GUID &Guid, UINTN Instance = 0, size_t Size = 1);
  template <class T> T *FindPpi(const EFI_GUID &Guid, UINTN Instance = 0) {
    return static_cast<T *>(FindPpi(Guid, Instance, sizeof(T)));
  }
  // Notifications of dispatch kind wait until the running module returns.
  void RunPendingDispatchNotifies() { mPpis.RunPendingDispatchNotifies(); }

  // Services, callable from firmware through the table.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List) {
    return mPpis.InstallPpi(List);
  }
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *Old,
                          const EFI_PEI_PPI_DESCRIPTOR *New) {
    return mPpis.ReInstallPpi(Old, New);
  }
  EFI_STATUS LocatePpi(const EFI_GUID *Guid, UINTN Instance,
                       EFI_PEI_PPI_DESCRIPTOR **Descriptor, void **Ppi) {
    return mPpis.LocatePpi(Guid, Instance, Descriptor, Ppi);
  }
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
    return mPpis.NotifyPpi(List);
  }
  EFI_STATUS GetBootMode(EFI_BOOT_MODE *Mode);
  EFI_STATUS SetBootMode(EFI_BOOT_MODE Mode);
  EFI_STATUS GetHobList(void **HobList);
  EFI_STATUS CreateHob(uint16_t Type, uint16_t Length, void **Hob) {
    return mMemory.CreateHob(Type, Length, Hob);
  }
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE Type, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory) {
    return mMemory.AllocatePages(Type, Pages, Memory);
  }
  EFI_STATUS AllocatePool(UINTN Size, void **Buffer) {
    return mMemory.AllocatePool(Size, Buffer);
  }
  void CopyMem(void *Destination, const void *Source, UINTN Length);
  void SetMem(void *Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS FfsFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *Volume) {
    return mVolumeServices.FfsFindNextVolume(Instance, Volume);
  }
  EFI_STATUS FfsFindNextFile(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume,
                             EFI_PEI_FILE_HANDLE *File) {
    return mVolumeServices.FfsFindNextFile(Type, Volume, File);
  }
  EFI_STATUS FfsFindSectionData(EFI_SECTION_TYPE Type, EFI_PEI_FILE_HANDLE File,
                                void **Data) {
    return mVolumeServices.FfsFindSectionData(Type, File, Data);
  }
  EFI_STATUS FfsFindFileByName(const EFI_GUID *Name, EFI_PEI_FV_HANDLE Volume,
                               EFI_PEI_FILE_HANDLE *File) {
    return mVolumeServices.FfsFindFileByName(Name, Volume, File);
  }
  EFI_STATUS FfsGetFileInfo(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO *Info) {
    return mVolumeServices.FfsGetFileInfo(File, Info);
  }

private:
  void FillServicesTable();

  Machine &mMachine;
  uint32_t mBootMode;
  // In the board's firmware memory: firmware reads them.
  EFI_PEI_SERVICES *mServicesTable = nullptr;
  EFI_PEI_SERVICES **mServicesTablePointer = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *mMemoryDiscovered = nullptr;
  EFI_PEI_PPI_DESCRIPTOR *mEndOfPei = nullptr;
  PeiHobMemory mMemory;
  PeiPpiDatabase mPpis;
  PeiVolumeServices mVolumeServices;
};

std::string GuidToString(const EFI_GUID &Guid);

} // namespace Emu
