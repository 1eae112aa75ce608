/** @file
  The board's platform module: runs first, publishes the system data block
  in slot 2 and the platform-information record in slot 8, and builds the
  platform HOBs that other platform modules would leave.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>

#include "EmulatedBoardPpi.h"

STATIC
VOID
BuildBoardHobs (IN CONST EMULATED_BOARD_PPI *Board)
{
  for (UINT32 Index = 0; Index < Board->HobCount && Index < EMULATED_BOARD_MAX_HOBS; Index++) {
    CONST EMULATED_BOARD_HOB  *Hob = &Board->Hobs[Index];
    VOID                      *Data = BuildGuidHob (&Hob->Name, Hob->Length);

    if (Data != NULL) {
      CopyMem (Data, (CONST VOID *)(UINTN)Hob->Data, Hob->Length);
    }
  }
}

EFI_STATUS
EFIAPI
PlatformPeimEntry (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  EMULATED_BOARD_PPI   *Board;
  INTERFACE_SLOT_DATA  *Data;
  EFI_STATUS           Status;

  (VOID)FileHandle;
  (VOID)PeiServices;

  //
  // Without the slot HOB there is no slot data to publish into (MM7 was not
  // loaded): the module gives up, and the modules after it find the slots
  // empty.
  //
  Status = InterfaceSlotHobConstructor ();
  if (Status == EFI_OUT_OF_RESOURCES) {
    return Status;
  }
  Status = PeiServicesLocatePpi (&gEmulatedBoardPpiGuid, 0, NULL, (VOID **)&Board);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Data = GetInterfaceSlotData ();
  ValidateInterfaceSlotData (Data);
  if (Board->SystemDataBlock != 0) {
    PublishInterfaceSlot (Data, INTERFACE_SLOT_SYSTEM_DATA, (VOID *)(UINTN)Board->SystemDataBlock);
  }
  if (Board->PlatformInfoRecord != 0) {
    PublishInterfaceSlot (Data, INTERFACE_SLOT_PLATFORM_INFO, (VOID *)(UINTN)Board->PlatformInfoRecord);
  }
  BuildBoardHobs (Board);
  return EFI_SUCCESS;
}
