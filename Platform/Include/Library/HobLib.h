/** @file
  HOB list walking and GUID HOB creation.
**/
#pragma once

#include <Pi/PiPeiCis.h>

VOID *GetHobList (VOID);
// The first HOB of Type at or after HobStart, or NULL at the end of the list
// (the end-of-list HOB, or the end that the hand-off HOB names).
VOID *GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart);
// The first GUID HOB named Guid at or after HobStart, or NULL.
VOID *GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart);
VOID *GetFirstGuidHob (IN CONST EFI_GUID *Guid);
// The data of the first GUID HOB named Guid whose data holds at least
// MinimumSize bytes, or NULL. A shorter one holds no such structure and is
// passed over as if it were absent.
VOID *GetFirstGuidHobData (IN CONST EFI_GUID *Guid, IN UINTN MinimumSize);
// Creates a GUID HOB with DataLength bytes of data and returns the data
// address, or NULL when the HOB cannot be created.
VOID *BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength);
