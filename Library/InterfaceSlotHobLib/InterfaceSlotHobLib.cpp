/** @file
  Finds or creates the interface-slot HOB, keeps its data address in MM7 and
  follows the HOB list when permanent memory arrives.
**/
#include <Library/InterfaceSlotHobLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Signals.h>

// Keeps one shared table of interface addresses reachable from any processor through a register
// instead of a HOB search. The constructor runs first and loads MM7 on the calling processor; slot
// lookups then start from that register. When permanent memory is reported, the memory callback
// searches again, reloads MM7, refreshes the used slots and hands the new value to the other
// processors, at once if MP services exist, otherwise through a second notification.
STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mMemoryDiscoveredNotifyList = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMemoryDiscoveredPpiGuid,
  InterfaceSlotMemoryDiscoveredNotify
};

STATIC CONST EFI_PEI_NOTIFY_DESCRIPTOR  mMpServicesNotifyList = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiMpServicesPpiGuid,
  InterfaceSlotLoadAps
};

//
// The first HOB of the slot HOB's name, whatever its length: one too short
// for the slot data is a corrupted slot HOB, which validation stops on. A
// second slot HOB made beside it would stay unseen by the peers that take
// the first one by name.
//
STATIC
INTERFACE_SLOT_HOB *
FindInterfaceSlotHob (VOID)
{
  return (INTERFACE_SLOT_HOB *)GetFirstGuidHob (&gInterfaceSlotHobGuid);
}

STATIC
VOID
LoadMm7 (IN INTERFACE_SLOT_DATA *Data)
{
  AsmWriteMm7 ((UINT64)(UINTN)Data);
}

EFI_STATUS
InterfaceSlotHobConstructor (VOID)
{
  INTERFACE_SLOT_HOB  *Hob;
  EFI_STATUS          Status;

  Hob = FindInterfaceSlotHob ();
  if (Hob != NULL) {
    ValidateInterfaceSlotData (&Hob->Data);
    Status = EFI_SUCCESS;
  } else {
    if (EFI_ERROR (PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, INTERFACE_SLOT_HOB_LENGTH, (VOID **)&Hob)) || (Hob == NULL)) {
      return EFI_OUT_OF_RESOURCES;
    }
    CopyGuid (&Hob->Header.Name, &gInterfaceSlotHobGuid);
    ZeroMem (&Hob->Data, sizeof (Hob->Data));
    // Registered only on the creation path, so modules that find the HOB add no second callback. A
    // failure here is returned, but MM7 is loaded all the same.
    Status = PeiServicesNotifyPpi (&mMemoryDiscoveredNotifyList);
  }

  LoadMm7 (&Hob->Data);
  return Status;
}

INTERFACE_SLOT_DATA *
GetInterfaceSlotData (VOID)
{
  return (INTERFACE_SLOT_DATA *)(UINTN)(UINT32)AsmReadMm7 ();
}

VOID
ValidateInterfaceSlotData (IN INTERFACE_SLOT_DATA *Data)
{
  EFI_HOB_GUID_TYPE  *Header;

  if (Data == NULL) {
    CpuDeadLoop ();
  }
  Header = (EFI_HOB_GUID_TYPE *)((UINTN)Data - sizeof (EFI_HOB_GUID_TYPE));
  if (Header == NULL) {
    CpuDeadLoop ();
  }
  //
  // A HOB too short for the slot data, whatever its name, would have the
  // HOB after it read and written as slots.
  //
  if (Header->Header.HobLength < INTERFACE_SLOT_HOB_LENGTH) {
    CpuDeadLoop ();
  }
  if (!CompareGuid (&Header->Name, &gInterfaceSlotHobGuid) && (Header->Header.HobLength != INTERFACE_SLOT_HOB_LENGTH)) {
    CpuDeadLoop ();
  }
}

VOID *
GetInterfaceSlot (IN UINTN Index)
{
  INTERFACE_SLOT_DATA  *Data;

  if (Index >= INTERFACE_SLOT_COUNT) {
    return NULL;
  }
  Data = GetInterfaceSlotData ();
  if (Data == NULL) {
    return NULL;
  }
  return (VOID *)(UINTN)Data->Slot[Index].SlotLow;
}

EFI_STATUS
EFIAPI
InterfaceSlotMemoryDiscoveredNotify (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi)
{
  INTERFACE_SLOT_HOB  *Hob;
  VOID                *MpServices;

  (VOID)NotifyDescriptor;
  (VOID)Ppi;

  Hob = FindInterfaceSlotHob ();
  if (Hob != NULL) {
    ValidateInterfaceSlotData (&Hob->Data);
    LoadMm7 (&Hob->Data);
    for (UINTN Index = 0; Index < INTERFACE_SLOT_COUNT; Index++) {
      INTERFACE_SLOT  *Slot = &Hob->Data.Slot[Index];
      // A slot with both halves zero stays empty. A used one takes its address from its own
      // descriptor in the HOB, so slot and descriptor must be filled together: a NULL Ppi there
      // would empty the slot.
      if ((Slot->SlotLow != 0) || (Slot->SlotHigh != 0)) {
        Slot->SlotLow  = (UINT32)(UINTN)Hob->Data.Descriptor[Index].Ppi;
        Slot->SlotHigh = 0;
      }
    }
  }

  // Must follow the MM7 reload above, because InterfaceSlotLoadAps passes on whatever this
  // processor's MM7 holds.
  if (!EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiMpServicesPpiGuid, 0, NULL, &MpServices))) {
    InterfaceSlotLoadAps (PeiServices, NULL, MpServices);
    return EFI_SUCCESS;
  }
  return PeiServicesNotifyPpi (&mMpServicesNotifyList);
}

EFI_STATUS
EFIAPI
InterfaceSlotLoadAps (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi)
{
  EFI_PEI_MP_SERVICES_PPI  *MpServices = NULL;
  UINT64                   Mm7Value;

  (VOID)NotifyDescriptor;
  (VOID)Ppi;

  PeiServicesLocatePpi (&gEfiPeiMpServicesPpiGuid, 0, NULL, (VOID **)&MpServices);
  Mm7Value = AsmReadMm7 ();
  if (MpServices != NULL) {
    // MM7 is per processor, so each AP must load it itself. The call blocks until the APs finish,
    // which keeps the local Mm7Value valid while they read it; FALSE lets them run concurrently.
    MpServices->StartupAllAPs ((CONST EFI_PEI_SERVICES **)PeiServices, MpServices, InterfaceSlotApLoad, FALSE, 0, &Mm7Value);
  }
  return EFI_SUCCESS;
}

VOID
EFIAPI
InterfaceSlotApLoad (IN OUT VOID *Argument)
{
  AsmWriteMm7 (*(UINT64 *)Argument);
}
