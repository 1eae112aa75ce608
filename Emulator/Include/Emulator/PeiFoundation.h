// The emulated PEI Foundation: the PEI services table in PI order, the PPI
// database with synchronous notifications, the HOB list with pool and page
// allocation, firmware-volume services over real FV images, memory discovery
// that moves the HOB list, and the End-of-PEI signal.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <PiPei.h>

#include "Emulator/BoardConfig.h"

namespace Emu {

class Machine;

struct PpiRecord {
  EFI_GUID Guid;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  void *Ppi;
};

struct AllocationRecord {
  enum class Kind { Pool, Pages, Hob } Type;
  uint32_t Size;          // bytes requested (pages: bytes of the pages)
  EFI_STATUS Status;
  uint32_t Address;       // 0 on failure
};

struct GuidHobView {
  EFI_GUID Name;
  uint32_t Address;       // of the HOB header
  uint16_t HobLength;     // rounded
  uint16_t RequestedLength;  // as asked of CreateHob
  const uint8_t *Data;    // GUID HOB data
  uint32_t DataLength;    // RequestedLength - 24
};

class PeiFoundation {
public:
  PeiFoundation(Machine &Board, const MemoryConfig &Memory, const AllocationFaultConfig &Faults, uint32_t BootMode);
  ~PeiFoundation();

  // What firmware sees.
  EFI_PEI_SERVICES **Services() { return &mServicesTablePointer; }

  // Volumes for FfsFindNextVolume, in order. The images must outlive the boot.
  void AddFirmwareVolume(const uint8_t *Image);
  const std::vector<const uint8_t *> &Volumes() const { return mVolumes; }

  // Memory discovery, as the memory-init module would do it.
  EFI_STATUS InstallPermanentMemory();
  bool MemoryInstalled() const { return mMemoryInstalled; }
  void SignalEndOfPei();

  // Inspection for tests and reports.
  const std::vector<PpiRecord> &InstalledPpis() const { return mPpiLog; }
  bool IsInstalled(const EFI_GUID &Guid) const;
  // Callback notifications registered for Guid.
  size_t CallbackCount(const EFI_GUID &Guid) const;
  std::vector<GuidHobView> GuidHobs() const;
  std::vector<GuidHobView> GuidHobs(const EFI_GUID &Name) const;
  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return mPhit; }
  const std::vector<AllocationRecord> &Allocations() const { return mAllocations; }
  uint32_t BootMode() const { return mBootMode; }
  void SetAllocationFaults(const AllocationFaultConfig &Faults) { mFaults = Faults; mCounted = 0; }
  uint32_t CountedAllocations() const { return mCounted; }
  uint32_t TemporaryRamBase() const { return mTempBase; }
  uint32_t TemporaryRamSize() const { return mTempSize; }
  // Notifications of dispatch kind wait until the running module returns.
  void RunPendingDispatchNotifies();

  // Services, callable from firmware through the table.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *Old, const EFI_PEI_PPI_DESCRIPTOR *New);
  EFI_STATUS LocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor, void **Ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *List);
  EFI_STATUS GetBootMode(EFI_BOOT_MODE *Mode);
  EFI_STATUS SetBootMode(EFI_BOOT_MODE Mode);
  EFI_STATUS GetHobList(void **HobList);
  EFI_STATUS CreateHob(uint16_t Type, uint16_t Length, void **Hob);
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory);
  EFI_STATUS AllocatePool(UINTN Size, void **Buffer);
  void CopyMem(void *Destination, const void *Source, UINTN Length);
  void SetMem(void *Buffer, UINTN Size, uint8_t Value);
  EFI_STATUS FfsFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *Volume);
  EFI_STATUS FfsFindNextFile(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE *File);
  EFI_STATUS FfsFindSectionData(EFI_SECTION_TYPE Type, EFI_PEI_FILE_HANDLE File, void **Data);
  EFI_STATUS FfsFindFileByName(const EFI_GUID *Name, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE *File);
  EFI_STATUS FfsGetFileInfo(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO *Info);

private:
  struct Notify {
    EFI_PEI_NOTIFY_DESCRIPTOR *Descriptor;
  };
  bool CountAllocation(AllocationRecord::Kind Kind);
  void *CreateHobUncounted(uint16_t Type, uint16_t Length);
  void RunCallbacksFor(EFI_PEI_PPI_DESCRIPTOR *Installed);
  bool IsLiveFile(const EFI_FFS_FILE_HEADER *File, bool ErasePolarity) const;
  const EFI_FIRMWARE_VOLUME_HEADER *VolumeOf(const void *Address) const;

  Machine &mMachine;
  MemoryConfig mMemory;
  AllocationFaultConfig mFaults;
  uint32_t mCounted = 0;
  uint32_t mBootMode;
  EFI_PEI_SERVICES mServicesTable{};
  EFI_PEI_SERVICES *mServicesTablePointer = &mServicesTable;
  uint8_t *mTempRam = nullptr;
  uint32_t mTempBase = 0, mTempSize = 0;
  uint8_t *mPermRam = nullptr;
  uint32_t mPermBase = 0, mPermSize = 0;
  bool mMemoryInstalled = false;
  EFI_HOB_HANDOFF_INFO_TABLE *mPhit = nullptr;
  std::map<uint32_t, uint16_t> mRequestedLengths;  // HOB offset from the PHIT -> requested length
  std::vector<PpiRecord> mPpiLog;                   // every installation, in order
  std::vector<EFI_PEI_PPI_DESCRIPTOR *> mPpis;      // the database
  std::vector<Notify> mCallbacks;
  std::vector<std::pair<EFI_PEI_NOTIFY_DESCRIPTOR *, EFI_PEI_PPI_DESCRIPTOR *>> mPendingDispatch;
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR *> mDispatchNotifies;
  std::vector<AllocationRecord> mAllocations;
  std::vector<const uint8_t *> mVolumes;
};

std::string GuidToString(const EFI_GUID &Guid);

}  // namespace Emu
