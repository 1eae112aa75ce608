/** @file
  Interface-slot HOB library. Each module links its own copy and runs the
  constructor first thing at its entry.
**/
#pragma once

#include <InterfaceSlotHob.h>
#include <Ppi/MpServices.h>

// Finds or creates the slot HOB and loads MM7 with its data address.
EFI_STATUS InterfaceSlotHobConstructor (VOID);

// The slot-data address held in MM7 (low 32 bits).
INTERFACE_SLOT_DATA *GetInterfaceSlotData (VOID);

// Returns only when Data is a plausible slot-data address; otherwise stops
// the processor, since it can only come from a corrupted HOB list or MM7.
VOID ValidateInterfaceSlotData (IN INTERFACE_SLOT_DATA *Data);

// Interface address held in slot Index, or NULL when the slot is empty or no
// slot data is reachable.
VOID *GetInterfaceSlot (IN UINTN Index);

EFI_STATUS EFIAPI InterfaceSlotMemoryDiscoveredNotify (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi);
EFI_STATUS EFIAPI InterfaceSlotLoadAps (IN EFI_PEI_SERVICES **PeiServices, IN EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor, IN VOID *Ppi);
VOID EFIAPI InterfaceSlotApLoad (IN OUT VOID *Argument);

// Publishing, in the copy that carries the slot GUID table only.
VOID PublishInterfaceSlot (IN INTERFACE_SLOT_DATA *Data, IN UINTN Index, IN VOID *Interface);
extern CONST EFI_GUID mInterfaceSlotPpiGuids[INTERFACE_SLOT_COUNT];
