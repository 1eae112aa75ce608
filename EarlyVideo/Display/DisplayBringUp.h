/** @file
  Display-controller bring-up inside EarlyVideo: the operations that the
  bring-up's files call across each other.
**/
#pragma once

#include <PiPei.h>
#include <DisplayDeviceRecord.h>

// Bring-up entry: locate, program the path, run the controller driver,
// install the ready signal PPI.
EFI_STATUS BringUpDisplayController (IN CONST EFI_PEI_SERVICES **PeiServices);

EFI_STATUS LocateDisplayDevice (IN OUT DISPLAY_DEVICE_RECORD *Record);
EFI_STATUS ProgramDisplayPath (IN OUT DISPLAY_DEVICE_RECORD *Record);

// PCI path programming.
EFI_STATUS AssignPathBusNumbers (IN DISPLAY_DEVICE_RECORD *Record, OUT UINT8 *DeviceBus);
EFI_STATUS EnableBridgeDecodes (IN DISPLAY_DEVICE_RECORD *Record);
EFI_STATUS AssignDeviceResources (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus);
// EFI_NOT_FOUND when the BARs, placed as AssignDeviceResources places them,
// would leave a bridge window that its registers cannot express (the last
// BAR ending at 4 GiB, or at 64 KiB of I/O); sizes the BARs only then.
EFI_STATUS CheckPathWindows (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus);

// A controller initialisation routine of the driver table.
typedef EFI_STATUS (*DISPLAY_CONTROLLER_INIT)(IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus);

// The controller driver: initialises the controller, sets the mode and
// publishes the Graphics PPI and the hand-off HOBs.
EFI_STATUS InitDisplayController (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus);

// Configuration space through the memory-mapped window; both the path
// programming and the controller driver read the controller through it.
UINT32 GetPciConfigBase (VOID);
UINT8 PciCfgRead8 (IN UINT32 Offset);
UINT16 PciCfgRead16 (IN UINT32 Offset);
UINT32 PciCfgRead32 (IN UINT32 Offset);
UINT8 PciCfgWrite8 (IN UINT32 Offset, IN UINT8 Value);
UINT16 PciCfgWrite16 (IN UINT32 Offset, IN UINT16 Value);
UINT32 PciCfgWrite32 (IN UINT32 Offset, IN UINT32 Value);
