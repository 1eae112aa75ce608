/** @file
  PEI services reached the PI way: the EFI_PEI_SERVICES ** is kept in the
  UINTN just below the base of the interrupt-descriptor table.
**/
#pragma once

#include <Pi/PiPeiCis.h>

CONST EFI_PEI_SERVICES **GetPeiServicesTablePointer (VOID);

EFI_STATUS PeiServicesInstallPpi (IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList);
EFI_STATUS PeiServicesLocatePpi (IN CONST EFI_GUID *Guid, IN UINTN Instance, OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, OUT VOID **Ppi);
EFI_STATUS PeiServicesNotifyPpi (IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList);
EFI_STATUS PeiServicesGetBootMode (OUT EFI_BOOT_MODE *BootMode);
EFI_STATUS PeiServicesGetHobList (OUT VOID **HobList);
EFI_STATUS PeiServicesCreateHob (IN UINT16 Type, IN UINT16 Length, OUT VOID **Hob);
EFI_STATUS PeiServicesAllocatePool (IN UINTN Size, OUT VOID **Buffer);
EFI_STATUS PeiServicesAllocatePages (IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory);
EFI_STATUS PeiServicesFfsFindNextVolume (IN UINTN Instance, OUT EFI_PEI_FV_HANDLE *VolumeHandle);
EFI_STATUS PeiServicesFfsFindFileByName (IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_PEI_FILE_HANDLE *FileHandle);
EFI_STATUS PeiServicesFfsFindSectionData (IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData);
EFI_STATUS PeiServicesFfsGetFileInfo (IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo);

// Pool memory from the PEI allocator, zero-filled; NULL when exhausted.
VOID *AllocateZeroPool (IN UINTN Size);
