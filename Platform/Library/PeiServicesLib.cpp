/*
 * Wraps the PEI services so that library code can call them without carrying the services pointer
 * around. Each wrapper fetches that pointer through the IDT register, calls one entry of the table
 * and returns its status unchanged. AllocateZeroPool goes a step further, turning failure into
 * NULL and clearing the memory it got.
 */
#include <Library/PeiServicesLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>

// Works only while the loaded IDT has the services pointer stored in the 4 bytes before it; code
// that loads another IDT must carry that slot along.
CONST EFI_PEI_SERVICES **
GetPeiServicesTablePointer (VOID)
{
  IA32_DESCRIPTOR  Idtr;

  AsmReadIdtr (&Idtr);
  // With an IDT base of 0x1000 the pointer is read from 0x0FFC. What lies there is itself a
  // pointer to the table pointer, the form the services take as their first argument.
  return *(CONST EFI_PEI_SERVICES ***)(Idtr.Base - sizeof (UINTN));
}

EFI_STATUS
PeiServicesInstallPpi (IN CONST EFI_PEI_PPI_DESCRIPTOR *PpiList)
{
  // Fetched anew on every call and not kept in a global, so a changed IDT or services pointer
  // takes effect at once.
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->InstallPpi (PeiServices, PpiList);
}

EFI_STATUS
PeiServicesLocatePpi (IN CONST EFI_GUID *Guid, IN UINTN Instance, OUT EFI_PEI_PPI_DESCRIPTOR **PpiDescriptor OPTIONAL, OUT VOID **Ppi)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->LocatePpi (PeiServices, Guid, Instance, PpiDescriptor, Ppi);
}

EFI_STATUS
PeiServicesNotifyPpi (IN CONST EFI_PEI_NOTIFY_DESCRIPTOR *NotifyList)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->NotifyPpi (PeiServices, NotifyList);
}

EFI_STATUS
PeiServicesGetBootMode (OUT EFI_BOOT_MODE *BootMode)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->GetBootMode (PeiServices, BootMode);
}

EFI_STATUS
PeiServicesGetHobList (OUT VOID **HobList)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->GetHobList (PeiServices, HobList);
}

// Length is 16 bits wide and covers the whole HOB with its header, so callers must bound their
// data size before narrowing it, as BuildGuidHob does.
EFI_STATUS
PeiServicesCreateHob (IN UINT16 Type, IN UINT16 Length, OUT VOID **Hob)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->CreateHob (PeiServices, Type, Length, Hob);
}

EFI_STATUS
PeiServicesAllocatePool (IN UINTN Size, OUT VOID **Buffer)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->AllocatePool (PeiServices, Size, Buffer);
}

EFI_STATUS
PeiServicesAllocatePages (IN EFI_MEMORY_TYPE MemoryType, IN UINTN Pages, OUT EFI_PHYSICAL_ADDRESS *Memory)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->AllocatePages (PeiServices, MemoryType, Pages, Memory);
}

EFI_STATUS
PeiServicesFfsFindNextVolume (IN UINTN Instance, OUT EFI_PEI_FV_HANDLE *VolumeHandle)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->FfsFindNextVolume (PeiServices, Instance, VolumeHandle);
}

EFI_STATUS
PeiServicesFfsFindFileByName (IN CONST EFI_GUID *FileName, IN EFI_PEI_FV_HANDLE VolumeHandle, OUT EFI_PEI_FILE_HANDLE *FileHandle)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  // This service takes no PeiServices argument, unlike most of the others; the pointer serves only
  // to reach the table.
  return (*PeiServices)->FfsFindFileByName (FileName, VolumeHandle, FileHandle);
}

EFI_STATUS
PeiServicesFfsFindSectionData (IN EFI_SECTION_TYPE SectionType, IN EFI_PEI_FILE_HANDLE FileHandle, OUT VOID **SectionData)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  return (*PeiServices)->FfsFindSectionData (PeiServices, SectionType, FileHandle, SectionData);
}

EFI_STATUS
PeiServicesFfsGetFileInfo (IN EFI_PEI_FILE_HANDLE FileHandle, OUT EFI_FV_FILE_INFO *FileInfo)
{
  CONST EFI_PEI_SERVICES  **PeiServices = GetPeiServicesTablePointer ();

  // Called without PeiServices too, so adding it for symmetry would shift the arguments.
  return (*PeiServices)->FfsGetFileInfo (FileHandle, FileInfo);
}

VOID *
AllocateZeroPool (IN UINTN Size)
{
  VOID  *Buffer = NULL;

  // Buffer starts as NULL, so a call that reports success without setting it is still treated as a
  // failure.
  if (EFI_ERROR (PeiServicesAllocatePool (Size, &Buffer)) || Buffer == NULL) {
    return NULL;
  }
  // ZeroMem returns the buffer it was given, which makes this the result as well.
  return ZeroMem (Buffer, Size);
}
