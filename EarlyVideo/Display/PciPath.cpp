/** @file
  PCI path programming and configuration access: gives the bridges of the
  display path bus numbers, places the controller's BARs inside the windows
  that LocateDisplayDevice reserved, opens the bridge windows over them and
  turns on the decodes.
**/
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Pcd.h>
#include <PlatformPcd.h>

#include "Display/PciPath.h"

//
// Configuration access through the memory-mapped window.
//

UINT32
GetPciConfigBase (VOID)
{
  PCD_PPI  *Pcd;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPcdPpiGuid, 0, NULL, (VOID **)&Pcd))) {
    return 0;
  }
  return (UINT32)Pcd->Get64 (PCD_TOKEN_PCIE_CONFIG_BASE);
}

// Address of an access of Width bytes at Offset, or 0 when it lies outside
// the window. Without PCD_PPI there is no window (base 0), and a window
// placed so high that the access would wrap past 4 GiB is not reachable.
STATIC
UINTN
PciCfgAddress (IN UINT32 Offset, IN UINT32 Width)
{
  UINT32  Base;

  if (Offset >= PCI_CFG_ADDRESS_LIMIT) {
    return 0;
  }
  Base = GetPciConfigBase ();
  if ((Base == 0) || ((UINT64)Base + Offset + Width > 0x100000000ull)) {
    return 0;
  }
  return (UINTN)(Base + Offset);
}

UINT8
PciCfgRead8 (IN UINT32 Offset)
{
  UINTN  Address = PciCfgAddress (Offset, 1);

  return Address == 0 ? (UINT8)0xFF : MmioRead8 (Address);
}

UINT16
PciCfgRead16 (IN UINT32 Offset)
{
  UINTN  Address = PciCfgAddress (Offset, 2);

  return Address == 0 ? (UINT16)0xFFFF : MmioRead16 (Address);
}

UINT32
PciCfgRead32 (IN UINT32 Offset)
{
  UINTN  Address = PciCfgAddress (Offset, 4);

  return Address == 0 ? 0xFFFFFFFFu : MmioRead32 (Address);
}

UINT8
PciCfgWrite8 (IN UINT32 Offset, IN UINT8 Value)
{
  UINTN  Address = PciCfgAddress (Offset, 1);

  return Address == 0 ? (UINT8)0xFF : MmioWrite8 (Address, Value);
}

UINT16
PciCfgWrite16 (IN UINT32 Offset, IN UINT16 Value)
{
  UINTN  Address = PciCfgAddress (Offset, 2);

  return Address == 0 ? (UINT16)0xFFFF : MmioWrite16 (Address, Value);
}

UINT32
PciCfgWrite32 (IN UINT32 Offset, IN UINT32 Value)
{
  UINTN  Address = PciCfgAddress (Offset, 4);

  return Address == 0 ? 0xFFFFFFFFu : MmioWrite32 (Address, Value);
}

//
// The path.
//

// The path of Record, or NULL when it is not one of the two shapes the
// bring-up builds (the controller alone, or two bridges and the controller).
STATIC
CONST DISPLAY_PATH_ENTRY *
DisplayPathOf (IN CONST DISPLAY_DEVICE_RECORD *Record)
{
  if ((Record->PathLow == 0) || ((Record->PathLength != 1) && (Record->PathLength != 3))) {
    return NULL;
  }
  return (CONST DISPLAY_PATH_ENTRY *)(UINTN)Record->PathLow;
}

STATIC
UINT32
EntryRegister (IN CONST DISPLAY_PATH_ENTRY *Entry, IN UINT16 Register)
{
  return PciCfgOffset (Entry->Bus, Entry->Device, Entry->Function, Register);
}

STATIC
BOOLEAN
IsBridgeHeader (IN CONST DISPLAY_PATH_ENTRY *Entry)
{
  return (PciCfgRead16 (EntryRegister (Entry, PCI_VENDOR_ID_OFFSET)) != 0xFFFF) &&
         (PciCfgRead16 (EntryRegister (Entry, PCI_DEVICE_ID_OFFSET)) != 0xFFFF) &&
         ((PciCfgRead8 (EntryRegister (Entry, PCI_HEADER_TYPE_OFFSET)) & PCI_HEADER_LAYOUT_MASK) == PCI_HEADER_LAYOUT_BRIDGE);
}

STATIC
VOID
SetBridgeBusRange (IN CONST DISPLAY_PATH_ENTRY *Entry, IN UINT8 Secondary, IN UINT8 Subordinate)
{
  PciCfgWrite8 (EntryRegister (Entry, PCI_SECONDARY_BUS_OFFSET), Secondary);
  PciCfgWrite8 (EntryRegister (Entry, PCI_SUBORDINATE_BUS_OFFSET), Subordinate);
}

EFI_STATUS
AssignPathBusNumbers (IN DISPLAY_DEVICE_RECORD *Record, OUT UINT8 *DeviceBus)
{
  CONST DISPLAY_PATH_ENTRY  *Path;
  CONST DISPLAY_PATH_ENTRY  *Controller;
  UINTN                     Bridges;
  UINT8                     Bus;
  UINT8                     SavedPrimary;

  Path = DisplayPathOf (Record);
  if (Path == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Bridges = Record->PathLength - 1u;

  for (UINTN Index = 0; Index < Bridges; Index++) {
    Bus          = Path[Index].Bus;
    SavedPrimary = PciCfgRead8 (EntryRegister (&Path[Index], PCI_PRIMARY_BUS_OFFSET));
    PciCfgWrite8 (EntryRegister (&Path[Index], PCI_PRIMARY_BUS_OFFSET), Bus);

    if (!IsBridgeHeader (&Path[Index])) {
      PciCfgWrite8 (EntryRegister (&Path[Index], PCI_PRIMARY_BUS_OFFSET), SavedPrimary);
      return EFI_INVALID_PARAMETER;
    }

    // The root port spans both buses below it; the second bridge only the
    // controller's.
    if (Bus == Path[0].Bus) {
      SetBridgeBusRange (&Path[Index], Path[1].Bus, Path[2].Bus);
    } else if (Bus == Path[1].Bus) {
      SetBridgeBusRange (&Path[Index], Path[2].Bus, Path[2].Bus);
    }
  }

  Controller = &Path[Bridges];
  if ((PciCfgRead8 (EntryRegister (Controller, PCI_HEADER_TYPE_OFFSET)) & PCI_HEADER_LAYOUT_MASK) != PCI_HEADER_LAYOUT_DEVICE) {
    return EFI_INVALID_PARAMETER;
  }
  *DeviceBus = Controller->Bus;
  return EFI_SUCCESS;
}

STATIC
VOID
PciCfgOr16 (IN UINT32 Offset, IN UINT16 Bits)
{
  PciCfgWrite16 (Offset, (UINT16)(PciCfgRead16 (Offset) | Bits));
}

EFI_STATUS
EnableBridgeDecodes (IN DISPLAY_DEVICE_RECORD *Record)
{
  CONST DISPLAY_PATH_ENTRY  *Path;
  UINTN                     Bridges;

  Path = DisplayPathOf (Record);
  if (Path == NULL) {
    return EFI_SUCCESS;
  }
  Bridges = Record->PathLength - 1u;

  for (UINTN Index = 0; Index < Bridges; Index++) {
    PciCfgOr16 (EntryRegister (&Path[Index], PCI_BRIDGE_CONTROL_OFFSET), PCI_BRIDGE_CONTROL_VGA_ENABLE);
    PciCfgOr16 (EntryRegister (&Path[Index], PCI_COMMAND_OFFSET), PCI_COMMAND_IO_SPACE | PCI_COMMAND_MEMORY_SPACE);
  }
  PciCfgOr16 (EntryRegister (&Path[Bridges], PCI_COMMAND_OFFSET), PCI_COMMAND_IO_SPACE | PCI_COMMAND_MEMORY_SPACE);
  return EFI_SUCCESS;
}

//
// Resource assignment.
//

// Value mod Divisor by binary long division (no 64-bit division helper in a
// freestanding image). Divisor is at most 2^32.
STATIC
UINT64
Remainder64 (IN UINT64 Value, IN UINT64 Divisor)
{
  UINT64  Rest;

  if ((Divisor & (Divisor - 1)) == 0) {
    return Value & (Divisor - 1);
  }
  Rest = 0;
  for (INTN Bit = 63; Bit >= 0; Bit--) {
    Rest = (Rest << 1) | ((Value >> Bit) & 1);
    if (Rest >= Divisor) {
      Rest -= Divisor;
    }
  }
  return Rest;
}

// Value raised to the next multiple of Size (unchanged when it is one).
STATIC
UINT64
RoundUpToMultiple (IN UINT64 Value, IN UINT64 Size)
{
  UINT64  Rest;

  Rest = Remainder64 (Value, Size);
  return Rest == 0 ? Value : Value + (Size - Rest);
}

STATIC
VOID
WriteBridgeWindows (IN CONST DISPLAY_PATH_ENTRY *Entry, IN CONST DISPLAY_DEVICE_RECORD *Record, IN UINT64 MemCursor, IN UINT64 IoCursor)
{
  UINT16  MemoryBase;
  UINT16  MemoryLimit;
  UINT8   IoBase;
  UINT8   IoLimit;
  UINT16  IoBaseUpper;

  // Limits come from the cursors themselves: the windows reach to the end
  // of the 1 MiB (4 KiB) block holding the first address after the BARs.
  if (MemCursor > Record->MmioBase) {
    MemoryBase  = (UINT16)((Record->MmioBase >> 16) & 0xFFF0u);
    MemoryLimit = (UINT16)((MemCursor >> 16) & 0xFFF0u);
  } else {
    MemoryBase  = 0xFFF0;
    MemoryLimit = 0;
  }
  if (IoCursor > Record->IoBase) {
    IoBase      = (UINT8)((Record->IoBase >> 8) & 0xF0u);
    IoLimit     = (UINT8)((IoCursor >> 8) & 0xF0u);
    IoBaseUpper = 0;
  } else {
    IoBase      = 0xF0;
    IoLimit     = 0;
    IoBaseUpper = 0x00FF;
  }

  PciCfgWrite16 (EntryRegister (Entry, PCI_MEMORY_BASE_OFFSET), MemoryBase);
  PciCfgWrite16 (EntryRegister (Entry, PCI_MEMORY_LIMIT_OFFSET), MemoryLimit);
  PciCfgWrite8 (EntryRegister (Entry, PCI_IO_BASE_OFFSET), IoBase);
  PciCfgWrite8 (EntryRegister (Entry, PCI_IO_LIMIT_OFFSET), IoLimit);
  PciCfgWrite16 (EntryRegister (Entry, PCI_IO_BASE_UPPER16_OFFSET), IoBaseUpper);
  PciCfgWrite16 (EntryRegister (Entry, PCI_IO_LIMIT_UPPER16_OFFSET), 0);
  // The prefetchable window stays closed.
  PciCfgWrite16 (EntryRegister (Entry, PCI_PREF_MEMORY_BASE_OFFSET), 0xFFF0);
  PciCfgWrite16 (EntryRegister (Entry, PCI_PREF_MEMORY_LIMIT_OFFSET), 0);
  PciCfgWrite32 (EntryRegister (Entry, PCI_PREF_BASE_UPPER32_OFFSET), 0xFFFFFFFFu);
  PciCfgWrite32 (EntryRegister (Entry, PCI_PREF_LIMIT_UPPER32_OFFSET), 0);
}

// The windows of Record, aligned as the bridge registers need them.
STATIC
BOOLEAN
WindowsAreAligned (IN CONST DISPLAY_DEVICE_RECORD *Record)
{
  return (BOOLEAN)(((Record->MmioBase % PCI_MEMORY_WINDOW_GRANULE) == 0) && ((Record->MmioSize % PCI_MEMORY_WINDOW_GRANULE) == 0) &&
                   ((Record->IoBase % PCI_IO_WINDOW_GRANULE) == 0) && ((Record->IoSize % PCI_IO_WINDOW_GRANULE) == 0));
}

// Window ends as 64-bit values: a huge BAR cannot wrap a cursor back into
// the window. A memory BAR must also stay below 4 GiB, since its register
// (and the upper half written 0) hold only 32 bits of address.
STATIC
VOID
GetWindowEnds (IN CONST DISPLAY_DEVICE_RECORD *Record, OUT UINT64 *MemEnd, OUT UINT64 *IoEnd)
{
  *MemEnd = (UINT64)Record->MmioBase + Record->MmioSize;
  *IoEnd  = (UINT64)Record->IoBase + Record->IoSize;
  if (*MemEnd > PCI_MEMORY_WINDOW_TOP) {
    *MemEnd = PCI_MEMORY_WINDOW_TOP;
  }
}

// A bridge window reaches to the end of the block that holds its cursor, so
// the block must lie inside what the window registers can express: below
// 4 GiB for memory, below 64 KiB for I/O (the upper I/O halves are written
// 0). A last BAR that ends exactly at either top leaves a window that would
// read as closed, with the BARs behind it decoded by nothing.
STATIC
BOOLEAN
CursorsFitWindowRegisters (IN UINT64 MemCursor, IN UINT64 IoCursor)
{
  return (BOOLEAN)((MemCursor < PCI_MEMORY_WINDOW_TOP) && (IoCursor < PCI_IO_WINDOW_TOP));
}

// Places the controller's BARs from the window bases on, as
// AssignDeviceResources describes. With Program FALSE it only sizes them:
// every BAR gets its value back and nothing else is written.
STATIC
EFI_STATUS
PlaceControllerBars (
  IN  CONST DISPLAY_DEVICE_RECORD  *Record,
  IN  CONST DISPLAY_PATH_ENTRY     *Controller,
  IN  UINT8                        DeviceBus,
  IN  BOOLEAN                      Program,
  OUT UINT64                       *MemCursor,
  OUT UINT64                       *IoCursor
  )
{
  UINT64  MemEnd;
  UINT64  IoEnd;
  UINT64  *Cursor;
  UINT64  Base;
  UINT64  Size;
  UINT32  Offset;
  UINT32  Original;
  UINT32  Probe;

  *MemCursor = Record->MmioBase;
  *IoCursor  = Record->IoBase;
  GetWindowEnds (Record, &MemEnd, &IoEnd);

  for (UINT16 Register = PCI_BAR0_OFFSET; Register <= PCI_BAR5_OFFSET; Register += 4) {
    Offset   = PciCfgOffset (DeviceBus, Controller->Device, Controller->Function, Register);
    Original = Program ? 0 : PciCfgRead32 (Offset);
    PciCfgWrite32 (Offset, 0xFFFFFFFFu);
    Probe = PciCfgRead32 (Offset);
    if (!Program) {
      PciCfgWrite32 (Offset, Original);
    }

    if (Probe == 0) {
      continue;   // not implemented
    }

    // The same mask for memory and I/O BARs; a mask of 0 means 4 GiB.
    Size    = (UINT64)(UINT32)~(Probe & ~PCI_BAR_FLAGS_MASK) + 1;
    Cursor  = ((Probe & PCI_BAR_IO_SPACE) != 0) ? IoCursor : MemCursor;
    Base    = RoundUpToMultiple (*Cursor, Size);
    *Cursor = Base + Size;
    if ((*MemCursor > MemEnd) || (*IoCursor > IoEnd)) {
      return EFI_OUT_OF_RESOURCES;
    }

    if (Program) {
      PciCfgWrite32 (Offset, (Probe & PCI_BAR_FLAGS_MASK) | (UINT32)Base);
    }

    if (((Probe & PCI_BAR_IO_SPACE) == 0) && ((Probe & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64BIT)) {
      if (Program) {
        PciCfgWrite32 (Offset + 4, 0);
      }

      Register += 4;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
CheckPathWindows (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus)
{
  CONST DISPLAY_PATH_ENTRY  *Path;
  UINT64                    MemEnd;
  UINT64                    IoEnd;
  UINT64                    MemCursor;
  UINT64                    IoCursor;

  // Only windows that reach a top can end up there; nothing is sized then.
  Path = DisplayPathOf (Record);
  if ((Path == NULL) || !WindowsAreAligned (Record)) {
    return EFI_SUCCESS;
  }

  GetWindowEnds (Record, &MemEnd, &IoEnd);
  if (CursorsFitWindowRegisters (MemEnd, IoEnd)) {
    return EFI_SUCCESS;
  }

  // BARs that do not fit are AssignDeviceResources' to report.
  if (EFI_ERROR (PlaceControllerBars (Record, &Path[Record->PathLength - 1u], DeviceBus, FALSE, &MemCursor, &IoCursor))) {
    return EFI_SUCCESS;
  }

  return CursorsFitWindowRegisters (MemCursor, IoCursor) ? EFI_SUCCESS : EFI_NOT_FOUND;
}

EFI_STATUS
AssignDeviceResources (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus)
{
  CONST DISPLAY_PATH_ENTRY  *Path;
  UINTN                     Bridges;
  UINT64                    MemCursor;
  UINT64                    IoCursor;
  EFI_STATUS                Status;

  if (!WindowsAreAligned (Record)) {
    return EFI_INVALID_PARAMETER;
  }
  Path = DisplayPathOf (Record);
  if (Path == NULL) {
    return EFI_INVALID_PARAMETER;
  }
  Bridges = Record->PathLength - 1u;

  Status = PlaceControllerBars (Record, &Path[Bridges], DeviceBus, TRUE, &MemCursor, &IoCursor);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // Windows that cannot be expressed are not written (ProgramDisplayPath
  // refuses such a path before anything is enabled).
  if (!CursorsFitWindowRegisters (MemCursor, IoCursor)) {
    return EFI_NOT_FOUND;
  }

  for (UINTN Index = 0; Index < Bridges; Index++) {
    WriteBridgeWindows (&Path[Index], Record, MemCursor, IoCursor);
  }
  return EFI_SUCCESS;
}
