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
// The end of the list is where the hand-off HOB that starts it says
// (EfiEndOfHobList, the address of the end-of-list HOB). No walk reads past
// it, whatever the HOBs before it claim; a list without a hand-off HOB at
// its start has no known end and is not walked.
//
STATIC
BOOLEAN
GetHobListBounds (OUT UINTN *Start, OUT UINTN *End)
{
  EFI_PEI_HOB_POINTERS  List;
  UINT64                ListEnd;

  List.Raw = (UINT8 *)GetHobList ();
  if ((List.Raw == NULL) || (List.Header->HobType != EFI_HOB_TYPE_HANDOFF) ||
      (List.Header->HobLength < sizeof (EFI_HOB_HANDOFF_INFO_TABLE)))
  {
    return FALSE;
  }
  ListEnd = List.HandoffInformationTable->EfiEndOfHobList;
  if ((ListEnd > (UINTN)~(UINTN)0) || (ListEnd < (UINTN)List.Raw)) {
    return FALSE;
  }
  *Start = (UINTN)List.Raw;
  *End   = (UINTN)ListEnd;
  return TRUE;
}

//
// Every HOB is at least its header long and a multiple of 8 bytes, and ends
// at or before the end of the list. A HOB that is not cannot be walked past
// (a zero length never advances, another one leaves the next header
// misaligned, a long one runs off the list): the list is corrupted from
// there on, and a walk ends at it as at the end of the list.
//
STATIC
BOOLEAN
IsWalkableHob (IN EFI_PEI_HOB_POINTERS Hob, IN UINTN End)
{
  UINTN  Room = End - (UINTN)Hob.Raw;

  return (BOOLEAN)((Hob.Header->HobLength >= sizeof (EFI_HOB_GENERIC_HEADER)) && ((Hob.Header->HobLength & 0x7) == 0) &&
                   (Hob.Header->HobLength <= Room));
}

VOID *
GetNextHob (IN UINT16 Type, IN CONST VOID *HobStart)
{
  EFI_PEI_HOB_POINTERS  Hob;
  UINTN                 Start;
  UINTN                 End;

  Hob.Raw = (UINT8 *)HobStart;
  if ((Hob.Raw == NULL) || !GetHobListBounds (&Start, &End) || ((UINTN)Hob.Raw < Start)) {
    return NULL;
  }
  // Room for a header before the end of the list, or no HOB at all.
  while (((UINTN)Hob.Raw < End) && (End - (UINTN)Hob.Raw >= sizeof (EFI_HOB_GENERIC_HEADER)) && !END_OF_HOB_LIST (Hob)) {
    if (!IsWalkableHob (Hob, End)) {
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
GetFirstGuidHobData (IN CONST EFI_GUID *Guid, IN UINTN MinimumSize)
{
  EFI_PEI_HOB_POINTERS  Hob;

  Hob.Raw = (UINT8 *)GetHobList ();
  while ((Hob.Raw = (UINT8 *)GetNextGuidHob (Guid, Hob.Raw)) != NULL) {
    if (GET_GUID_HOB_DATA_SIZE (Hob.Raw) >= MinimumSize) {
      return GET_GUID_HOB_DATA (Hob.Raw);
    }
    Hob.Raw = (UINT8 *)GET_NEXT_HOB (Hob);
  }
  return NULL;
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
