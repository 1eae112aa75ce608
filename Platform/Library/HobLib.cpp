#include <Library/HobLib.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>

VOID *
GetHobList (VOID)
{
  VOID  *HobList = NULL;

  if (EFI_ERROR (PeiServicesGetHobList (&HobList))) {
    return NULL;
  }
  return HobList;
}

//
// Every HOB is at least its header long and a multiple of 8 bytes. A HOB
// that is not cannot be walked past (a zero length never advances, another
// one leaves the next header misaligned): the list is corrupted from there
// on, and a walk ends at it as at the end of the list.
//
STATIC
BOOLEAN
IsWalkableHob (IN EFI_PEI_HOB_POINTERS Hob)
{
  return (BOOLEAN)((Hob.Header->HobLength >= sizeof (EFI_HOB_GENERIC_HEADER)) && ((Hob.Header->HobLength & 0x7) == 0));
}

VOID *
GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  Hob;

  Hob.Raw = (UINT8 *)HobStart;
  if (Hob.Raw == NULL) {
    return NULL;
  }
  while (!END_OF_HOB_LIST (Hob)) {
    if (!IsWalkableHob (Hob)) {
      return NULL;
    }
    if (Hob.Header->HobType == Type) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return NULL;
}

VOID *
GetNextGuidHob (IN CONST EFI_GUID *Guid, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  Hob;

  Hob.Raw = (UINT8 *)HobStart;
  while ((Hob.Raw = (UINT8 *)GetNextHob (EFI_HOB_TYPE_GUID_EXTENSION, Hob.Raw)) != NULL) {
    // A GUID HOB too short for its name has none to compare.
    if ((Hob.Header->HobLength >= sizeof (EFI_HOB_GUID_TYPE)) && CompareGuid (Guid, &Hob.Guid->Name)) {
      return Hob.Raw;
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return NULL;
}

VOID *
GetFirstGuidHob (IN CONST EFI_GUID *Guid)
{
  return GetNextGuidHob (Guid, GetHobList ());
}

VOID *
BuildGuidHob (IN CONST EFI_GUID *Guid, IN UINTN DataLength)
{
  EFI_HOB_GUID_TYPE  *Hob = NULL;

  if (DataLength > 0xFFF8u - sizeof (EFI_HOB_GUID_TYPE)) {
    return NULL;
  }
  if (EFI_ERROR (PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + DataLength), (VOID **)&Hob)) ||
      Hob == NULL)
  {
    return NULL;
  }
  CopyGuid (&Hob->Name, Guid);
  return Hob + 1;
}
