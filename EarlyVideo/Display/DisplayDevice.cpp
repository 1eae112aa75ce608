/** @file
  Display-device location and the bring-up entry: finds where the display
  controller sits and which bus numbers and windows its path may use, from
  the platform data of other modules, then has the path programmed and the
  controller driver run.
**/
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/PiPcd.h>
#include <PlatformPcd.h>

#include "Display/DisplayDevice.h"
#include "Display/PlatformData.h"

// Carries one DISPLAY_DEVICE_RECORD through the whole bring-up. BringUpDisplayController allocates
// and seeds it, LocateDisplayDevice fills in the path, root bus and windows from platform data,
// and ProgramDisplayPath hands it to the PCI steps and then to the driver table. Window addresses
// come from a stack resource map kept in a HOB, which is built on first use and found again by
// later calls. The path arrays below are shared state: the record stores their addresses, and the
// bus numbers of the bridged one are written during location, so location has to precede
// programming.
DISPLAY_PATH_ENTRY  mDisplayPathViaBridges[DISPLAY_PATH_VIA_BRIDGES_LENGTH] = {
  { 0, DISPLAY_ROOT_PORT_DEVICE, 0 },   // root port
  { 0, 0,                        0 },   // second bridge
  { 0, 0,                        0 },   // display controller
};

DISPLAY_PATH_ENTRY  mDisplayPathDirect[DISPLAY_PATH_DIRECT_LENGTH] = {
  { 0, DISPLAY_DIRECT_DEVICE, 0 },      // display controller on bus 0
};

// RunDisplayControllerDrivers walks this table until the NULL, so a new driver goes before it.
// Earlier entries are tried first.
CONST DISPLAY_CONTROLLER_INIT  mDisplayControllerDrivers[] = {
  InitDisplayController,
  NULL
};

// The interface pointer is NULL because the PPI is a signal: its presence is the whole message,
// and a consumer has nothing to call through it.
STATIC EFI_PEI_PPI_DESCRIPTOR  mDisplayControllerReadyPpiList = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gDisplayControllerReadyPpiGuid,
  NULL
};

//
// Platform data of other modules.
//

CONST UINT8 *
GetSystemDataBlock (VOID)
{
  return (CONST UINT8 *)GetInterfaceSlot (INTERFACE_SLOT_SYSTEM_DATA);
}

// The slot holds a record, not the block itself. The block's address is a 32-bit field inside that
// record, read unaligned because the field's offset need not be a multiple of four. The result is
// also NULL when that field is zero, so callers test it.
CONST PLATFORM_INFO_BLOCK *
GetPlatformInfoBlock (VOID)
{
  CONST UINT8  *Record;

  Record = (CONST UINT8 *)GetInterfaceSlot (INTERFACE_SLOT_PLATFORM_INFO);
  if (Record == NULL) {
    return NULL;
  }
  return (CONST PLATFORM_INFO_BLOCK *)(UINTN)ReadUnaligned32 (Record + PLATFORM_INFO_RECORD_BLOCK_OFFSET);
}

CONST PLATFORM_PCI_INFO *
GetPlatformPciInfo (IN UINTN BytesRead)
{
  return (CONST PLATFORM_PCI_INFO *)GetFirstGuidHobData (&gPlatformPciInfoHobGuid, BytesRead);
}

UINTN
PlatformPciInfoBytesRead (IN UINT8 Socket, IN UINT8 Stack)
{
  if ((Socket >= PLATFORM_MAX_SOCKETS) || (Stack >= PLATFORM_MAX_STACKS)) {
    return OFFSET_OF (PLATFORM_PCI_INFO, PciExpressBase) + sizeof (UINT32);
  }
  return OFFSET_OF (PLATFORM_PCI_INFO, Socket) + sizeof (PLATFORM_PCI_SOCKET_INFO) * Socket +
         sizeof (PLATFORM_PCI_STACK_INFO) * Stack + sizeof (UINT16);
}

BOOLEAN
IsAlternateBusLayout (IN CONST UINT8 *SystemData)
{
  UINT8   Index;
  UINT32  Word;

  // An index whose word would lie past the block's known part names no
  // word the block is known to have: the normal layout.
  Index = SystemData[SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET];
  if (Index >= SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT) {
    return FALSE;
  }
  Word = ReadUnaligned32 (SystemData + SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET + SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE * Index);
  return (Word & BUS_LAYOUT_FIELD_MASK) == BUS_LAYOUT_FIELD_ALTERNATE;
}

CONST REGISTER_ACCESS_TABLE *
GetRegisterAccessTable (VOID)
{
  CONST UINT8                  *SystemData;
  CONST REGISTER_ACCESS_TABLE  *Table;

  SystemData = GetSystemDataBlock ();
  if (SystemData == NULL) {
    return NULL;
  }
  // A table without a Read entry offers nothing to call: no service.
  Table = (CONST REGISTER_ACCESS_TABLE *)(UINTN)ReadUnaligned32 (SystemData + SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET);
  if ((Table == NULL) || (Table->Read == NULL)) {
    return NULL;
  }
  return Table;
}

// Splits the 64-bit address into the service's request form: bits 27:0 select the register, bits
// 47:32 go to AddressHigh, and bits 31:28 are dropped. The service's status is ignored, so the
// caller judges the result by the byte alone.
UINT8
PlatformPciRead8 (IN UINT64 Address)
{
  REGISTER_ADDRESS             Register;
  CONST REGISTER_ACCESS_TABLE  *Table;
  UINT64                       Buffer;

  Register.Address     = (UINT32)(Address & 0x0FFFFFFFu);
  Register.AddressHigh = (UINT32)((Address >> 32) & 0xFFFFu);
  Register.Width       = REGISTER_ACCESS_WIDTH_PCI_CONFIG;
  Register.Reserved    = 0;

  // Wider than the one byte read, so a service that stores a whole word
  // cannot run past it. Without a service the byte stays 0.
  Buffer = 0;
  Table  = GetRegisterAccessTable ();
  if (Table != NULL) {
    (VOID)Table->Read (&Register, &Buffer);
  }
  return (UINT8)Buffer;
}

//
// Stacks and the stack resource map.
//

UINT8
FindDisplayStack (IN UINT8 Socket, IN UINT8 WantedId)
{
  CONST PLATFORM_INFO_BLOCK  *PlatformInfo;

  PlatformInfo = GetPlatformInfoBlock ();
  if ((WantedId >= STACK_RESOURCE_MAX_STACKS) || (PlatformInfo == NULL) || (Socket >= PLATFORM_MAX_SOCKETS)) {
    return DISPLAY_STACK_NONE;
  }
  for (UINT8 Stack = 0; Stack < STACK_RESOURCE_MAX_STACKS; Stack++) {
    if (PlatformInfo->Socket[Socket].Stack[Stack].StackId == WantedId) {
      return Stack;
    }
  }
  return DISPLAY_STACK_NONE;
}

BOOLEAN
GetStackInfo (IN UINT8 Socket, IN UINT8 Stack, OUT STACK_INFO *Info)
{
  CONST PLATFORM_INFO_BLOCK   *PlatformInfo;
  CONST PLATFORM_STACK_ENTRY  *Entry;

  PlatformInfo = GetPlatformInfoBlock ();
  if ((PlatformInfo == NULL) || (Socket >= PLATFORM_MAX_SOCKETS) || (Stack >= PLATFORM_MAX_STACKS)) {
    return FALSE;
  }
  Entry = &PlatformInfo->Socket[Socket].Stack[Stack];
  // An inverted bus range marks an absent stack. A zeroed entry passes that test as bus 0 to 0, so
  // a limit of 0 counts as present only when Type is nonzero. Info is left untouched on every
  // FALSE return.
  if ((Entry->BusBase > Entry->BusLimit) || ((Entry->BusLimit == 0) && (Entry->Type == 0))) {
    return FALSE;
  }
  Info->SocketByte = PlatformInfo->Socket[Socket].SocketByte;
  Info->BusBase    = Entry->BusBase;
  Info->BusLimit   = Entry->BusLimit;
  Info->Mem32Base  = Entry->Mem32Base;
  Info->Mem32Limit = Entry->Mem32Limit;
  Info->Mem64Base  = Entry->Mem64Base;
  Info->Mem64Limit = Entry->Mem64Limit;
  return TRUE;
}

STATIC
VOID
RecordStack (IN OUT STACK_RESOURCE_ENTRY *Entry, IN CONST STACK_INFO *Info)
{
  Entry->SocketByte = Info->SocketByte;
  Entry->BusBase    = Info->BusBase;
  Entry->BusLimit   = Info->BusLimit;
  if (Info->Mem32Base < Info->Mem32Limit) {
    Entry->Range32Count        = 1;
    Entry->Range32[0].Allocated = 0;
    Entry->Range32[0].Base      = Info->Mem32Base;
    // The limit is the last address, hence the added one: 0x90000000 to 0x9FFFFFFF gives a length
    // of 0x10000000.
    Entry->Range32[0].Length    = (UINT64)(Info->Mem32Limit - Info->Mem32Base) + 1;
  }
  if (Info->Mem64Base < Info->Mem64Limit) {
    Entry->Range64Count        = 1;
    Entry->Range64[0].Allocated = 0;
    Entry->Range64[0].Base      = Info->Mem64Base;
    Entry->Range64[0].Length    = Info->Mem64Limit - Info->Mem64Base + 1;
  }
}

STACK_RESOURCE_MAP *
GetStackResourceMap (VOID)
{
  CONST PLATFORM_INFO_BLOCK  *PlatformInfo;
  STACK_RESOURCE_MAP         *Map;
  STACK_INFO                 Info;

  // A map HOB too short for the map is no map: a full one is built.
  Map = (STACK_RESOURCE_MAP *)GetFirstGuidHobData (&gStackResourceMapHobGuid, sizeof (STACK_RESOURCE_MAP));
  if (Map != NULL) {
    return Map;
  }

  // Nothing to build the map from: leave it to a later module.
  PlatformInfo = GetPlatformInfoBlock ();
  // This test has to come before BuildGuidHob, or an empty map would stay in the HOB list and
  // later calls would accept it as the real one.
  if (PlatformInfo == NULL) {
    return NULL;
  }
  Map = (STACK_RESOURCE_MAP *)BuildGuidHob (&gStackResourceMapHobGuid, sizeof (STACK_RESOURCE_MAP));
  if (Map == NULL) {
    return NULL;
  }
  // The masks are built with OR and RecordStack skips empty windows, so both rely on the map
  // starting as zeros.
  ZeroMem (Map, sizeof (*Map));

  Map->SocketMask = PlatformInfo->SocketPresentMask;
  for (UINT8 Socket = 0; Socket < PLATFORM_MAX_SOCKETS; Socket++) {
    if ((Map->SocketMask & (1u << Socket)) == 0) {
      continue;
    }
    for (UINT8 Stack = 0; Stack < STACK_RESOURCE_MAX_STACKS; Stack++) {
      if (!GetStackInfo (Socket, Stack, &Info)) {
        continue;
      }
      // FindLargestFreeRange refuses a stack whose bit is clear, so the bit is set only for stacks
      // that GetStackInfo accepted.
      Map->Socket[Socket].StackMask |= 1u << Stack;
      RecordStack (&Map->Socket[Socket].Stack[Stack], &Info);
    }
  }
  return Map;
}

// Index of the longest free range of Ranges (the first of equally long
// ones), or Count when none is free and non-empty.
STATIC
UINTN
LongestFreeRange (IN CONST RESOURCE_RANGE *Ranges, IN UINTN Count)
{
  UINTN   Best;
  UINT64  BestLength;

  Best       = Count;
  BestLength = 0;
  for (UINTN Index = 0; Index < Count; Index++) {
    // The strict comparison keeps the first of equal ranges and rejects empty ones. With free
    // lengths 0x1000, 0x4000 and 0x4000, index 1 is returned.
    if ((Ranges[Index].Allocated == 0) && (Ranges[Index].Length > BestLength)) {
      Best       = Index;
      BestLength = Ranges[Index].Length;
    }
  }
  return Best;
}

// Each output is optional and receives 0 when there is no matching free range or the call fails. A
// stack without free ranges still returns EFI_SUCCESS, so callers must check the values as well as
// the status. Nothing is marked as allocated; a second call finds the same range.
EFI_STATUS
FindLargestFreeRange (
  IN UINT8 Socket,
  IN UINT8 Stack,
  OUT UINT32 *Base32 OPTIONAL,
  OUT UINT32 *Length32 OPTIONAL,
  OUT UINT64 *Base64 OPTIONAL,
  OUT UINT64 *Length64 OPTIONAL
  )
{
  STACK_RESOURCE_MAP          *Map;
  CONST STACK_RESOURCE_ENTRY  *Entry;
  EFI_STATUS                  Status;
  UINTN                       Count;
  UINTN                       Best;
  UINT32                      FoundBase32   = 0;
  UINT32                      FoundLength32 = 0;
  UINT64                      FoundBase64   = 0;
  UINT64                      FoundLength64 = 0;

  Map = GetStackResourceMap ();
  if (Map == NULL) {
    // Tells a map that cannot be built apart from a socket or stack that the map does not contain,
    // which gives EFI_INVALID_PARAMETER.
    Status = EFI_NOT_STARTED;
  } else if ((Socket >= PLATFORM_MAX_SOCKETS) || ((Map->SocketMask & (1u << Socket)) == 0) ||
             (Stack >= STACK_RESOURCE_MAX_STACKS) || ((Map->Socket[Socket].StackMask & (1u << Stack)) == 0))
  {
    Status = EFI_INVALID_PARAMETER;
  } else {
    Entry = &Map->Socket[Socket].Stack[Stack];

    // A count beyond the entry's capacity can only come from a damaged map;
    // the ranges that exist are looked at.
    Count = Entry->Range32Count < STACK_RESOURCE_MAX_RANGES32 ? Entry->Range32Count : STACK_RESOURCE_MAX_RANGES32;
    Best  = LongestFreeRange (Entry->Range32, Count);
    if (Best < Count) {
      FoundBase32   = (UINT32)Entry->Range32[Best].Base;
      FoundLength32 = (UINT32)Entry->Range32[Best].Length;
    }

    Count = Entry->Range64Count < STACK_RESOURCE_MAX_RANGES64 ? Entry->Range64Count : STACK_RESOURCE_MAX_RANGES64;
    Best  = LongestFreeRange (Entry->Range64, Count);
    if (Best < Count) {
      FoundBase64   = Entry->Range64[Best].Base;
      FoundLength64 = Entry->Range64[Best].Length;
    }
    Status = EFI_SUCCESS;
  }

  if (Base32 != NULL) {
    *Base32 = FoundBase32;
  }
  if (Length32 != NULL) {
    *Length32 = FoundLength32;
  }
  if (Base64 != NULL) {
    *Base64 = FoundBase64;
  }
  if (Length64 != NULL) {
    *Length64 = FoundLength64;
  }
  return Status;
}

//
// Location and bring-up.
//

// PcdSkipDisplayBringUp; a platform without EFI_PEI_PCD_PPI is not ready for
// the bring-up, which is then skipped the same way.
STATIC
BOOLEAN
SkipDisplayBringUp (VOID)
{
  EFI_PEI_PCD_PPI  *Pcd;

  if (EFI_ERROR (PeiServicesLocatePpi (&gEfiPeiPcdPpiGuid, 0, NULL, (VOID **)&Pcd))) {
    return TRUE;
  }
  return Pcd->Get8 (&gPlatformPcdTokenSpaceGuid, PCD_TOKEN_SKIP_DISPLAY_BRING_UP) != 0;
}

// Packs the address as PlatformPciRead8 expects it. Bus 0x10, device 0, function 1, register 0xF00
// gives 0x01001F00. The masks keep an oversized field from spilling into its neighbour, and the
// largest result, 0x0FFFFFFF, still fits in 28 bits.
STATIC
UINT64
PciAddress (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register)
{
  return ((UINT64)Bus << 20) | ((UINT64)(Device & 0x1F) << 15) | ((UINT64)(Function & 0x7) << 12) | (Register & 0xFFF);
}

STATIC
BOOLEAN
ControllerAttachedDirectly (VOID)
{
  UINT8  Bus;
  UINT8  Indicator;

  Bus       = (UINT8)AsmReadMsr64 (MSR_DIRECT_ATTACH_BUS);
  Indicator = PlatformPciRead8 (PciAddress (Bus, DIRECT_ATTACH_INDICATOR_DEVICE, DIRECT_ATTACH_INDICATOR_FUNCTION, DIRECT_ATTACH_INDICATOR_REGISTER));
  // An absent device reads as 0xFF, which also has the indicator bit set, so that value is
  // excluded separately. A missing register-access service yields 0 and thus means not directly
  // attached.
  return ((Indicator & DIRECT_ATTACH_INDICATOR_BIT) != 0) && (Indicator != 0xFF);
}

EFI_STATUS
LocateDisplayDevice (IN OUT DISPLAY_DEVICE_RECORD *Record)
{
  CONST UINT8                *SystemData;
  CONST PLATFORM_INFO_BLOCK  *PlatformInfo;
  CONST PLATFORM_PCI_INFO    *PciInfo;
  BOOLEAN                    Alternate;
  UINT8                      Socket;
  UINT8                      Stack;
  UINT8                      BusBase;
  UINT32                     Base32;
  UINT32                     Length32;
  UINT64                     Base64;
  UINT64                     Length64;
  UINT64                     MmioBase;
  EFI_STATUS                 Status;

  // Without the platform's data blocks there is nothing to locate.
  SystemData   = GetSystemDataBlock ();
  PlatformInfo = GetPlatformInfoBlock ();
  if ((SystemData == NULL) || (PlatformInfo == NULL)) {
    return EFI_NOT_FOUND;
  }
  Alternate = IsAlternateBusLayout (SystemData);

  if (SkipDisplayBringUp ()) {
    return EFI_NOT_FOUND;
  }

  // The platform PCI HOB need hold only what is read from it for the
  // display's stack; a shorter one is as good as absent.
  Socket  = PlatformInfo->DisplaySocket;
  Stack   = FindDisplayStack (Socket, PlatformInfo->DisplayStackId);
  PciInfo = GetPlatformPciInfo (PlatformPciInfoBytesRead (Socket, Stack));
  if (PciInfo == NULL) {
    return EFI_NOT_FOUND;
  }
  if (Stack == DISPLAY_STACK_NONE) {
    return EFI_UNSUPPORTED;
  }

  BusBase                      = PlatformInfo->Socket[Socket].Stack[Stack].BusBase;
  mDisplayPathViaBridges[0].Bus = BusBase;
  mDisplayPathViaBridges[1].Bus = (UINT8)(BusBase + (Alternate ? DISPLAY_BRIDGE_BUS_OFFSET_ALT : DISPLAY_BRIDGE_BUS_OFFSET));
  mDisplayPathViaBridges[2].Bus = (UINT8)(BusBase + (Alternate ? DISPLAY_CONTROLLER_BUS_OFFSET_ALT : DISPLAY_CONTROLLER_BUS_OFFSET));
  Record->PathLow        = (UINT32)(UINTN)mDisplayPathViaBridges;
  Record->PathHigh       = 0;
  Record->PathLength     = DISPLAY_PATH_VIA_BRIDGES_LENGTH;
  Record->RootBus        = BusBase;
  Record->PciExpressBase = PciInfo->PciExpressBase;

  Status = FindLargestFreeRange (Socket, Stack, &Base32, &Length32, &Base64, &Length64);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // No free 32-bit range would put the memory window at address 0, and a
  // range in the last 16 MiB cannot be rounded up inside 32 bits.
  MmioBase = ((UINT64)Base32 + DISPLAY_MMIO_ALIGNMENT - 1) & ~(UINT64)(DISPLAY_MMIO_ALIGNMENT - 1);
  if ((Base32 == 0) || (MmioBase > 0xFFFFFFFFull)) {
    return EFI_NOT_FOUND;
  }
  Record->MmioBase = (UINT32)MmioBase;
  Record->MmioSize = DISPLAY_MMIO_SIZE;
  Record->IoBase   = PciInfo->Socket[Socket].Stack[Stack].IoBase;
  Record->IoSize   = DISPLAY_IO_SIZE;

  if (ControllerAttachedDirectly ()) {
    Record->PathLow    = (UINT32)(UINTN)mDisplayPathDirect;
    Record->PathHigh   = 0;
    Record->PathLength = DISPLAY_PATH_DIRECT_LENGTH;
    Record->RootBus    = 0;
  }
  return EFI_SUCCESS;
}

// Only EFI_SUCCESS ends the search; a warning status moves on to the next routine like an error.
// The individual statuses are dropped, so the caller sees EFI_INVALID_PARAMETER whenever no driver
// took the controller, and also for an empty table.
EFI_STATUS
RunDisplayControllerDrivers (IN CONST DISPLAY_CONTROLLER_INIT *Drivers, IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus)
{
  for (UINTN Index = 0; Drivers[Index] != NULL; Index++) {
    if (Drivers[Index](Record, DeviceBus) == EFI_SUCCESS) {
      return EFI_SUCCESS;
    }
  }
  return EFI_INVALID_PARAMETER;
}

EFI_STATUS
ProgramDisplayPath (IN OUT DISPLAY_DEVICE_RECORD *Record)
{
  EFI_STATUS  Status;
  UINT8       DeviceBus;

  // DeviceBus is the controller's bus number as assigned here, and the window check, the resource
  // step and the drivers all depend on it, so this step runs first.
  Status = AssignPathBusNumbers (Record, &DeviceBus);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // A path whose windows cannot be programmed is refused as one without a
  // free range, before any decode is turned on.
  Status = CheckPathWindows (Record, DeviceBus);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = EnableBridgeDecodes (Record);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = AssignDeviceResources (Record, DeviceBus);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // The drivers reach the controller through its registers and frame buffer, so decodes and
  // resources must be in place before they run.
  return RunDisplayControllerDrivers (mDisplayControllerDrivers, Record, DeviceBus);
}

EFI_STATUS
BringUpDisplayController (IN CONST EFI_PEI_SERVICES **PeiServices)
{
  DISPLAY_DEVICE_RECORD  *Record;
  EFI_STATUS             Status;

  Record = NULL;
  if (EFI_ERROR ((*PeiServices)->AllocatePool (PeiServices, sizeof (DISPLAY_DEVICE_RECORD), (VOID **)&Record)) || (Record == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }
  // Pool memory is not guaranteed to be cleared, and fields not set below or by
  // LocateDisplayDevice are meant to read as 0.
  ZeroMem (Record, sizeof (*Record));

  // Kept in the record because the drivers receive no services pointer of their own;
  // DisplayRecordServices turns this field back into one.
  Record->ServicesLow  = (UINT32)(UINTN)PeiServices;
  Record->ServicesHigh = 0;
  Record->Present      = 1;
  Record->ModeKind     = DISPLAY_MODE_KIND_GRAPHICS;
  Record->ModeIndex    = DISPLAY_GRAPHICS_MODE_INDEX;

  Status = LocateDisplayDevice (Record);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = ProgramDisplayPath (Record);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  // Installed only after location, programming and a driver have all succeeded, so the signal
  // never appears for a controller that failed to come up.
  return (*PeiServices)->InstallPpi (PeiServices, &mDisplayControllerReadyPpiList);
}
