/** @file
  Display-device location: the two controller paths, the stack lookups, the
  stack resource map and the controller driver table.
**/
#pragma once

#include "Display/DisplayBringUp.h"
#include <PlatformInfo.h>

#define DISPLAY_PATH_VIA_BRIDGES_LENGTH  3
#define DISPLAY_PATH_DIRECT_LENGTH       1

#define DISPLAY_ROOT_PORT_DEVICE         7
#define DISPLAY_DIRECT_DEVICE            15

// Bus offsets of the second bridge and the controller from the stack's bus base.
#define DISPLAY_BRIDGE_BUS_OFFSET            2
#define DISPLAY_CONTROLLER_BUS_OFFSET        3
#define DISPLAY_BRIDGE_BUS_OFFSET_ALT        4
#define DISPLAY_CONTROLLER_BUS_OFFSET_ALT    5

#define DISPLAY_MMIO_ALIGNMENT           0x01000000u
#define DISPLAY_MMIO_SIZE                0x08000000u
#define DISPLAY_IO_SIZE                  0x1000u

// Model-specific register whose bits 7:0 give the bus of the direct-attach
// indicator, and where the indicator byte sits on that bus.
#define MSR_DIRECT_ATTACH_BUS            0x128u
#define DIRECT_ATTACH_INDICATOR_DEVICE   0
#define DIRECT_ATTACH_INDICATOR_FUNCTION 1
#define DIRECT_ATTACH_INDICATOR_REGISTER 0xF00u
#define DIRECT_ATTACH_INDICATOR_BIT      0x04u

#define DISPLAY_STACK_NONE               0xFF

// Graphics mode the bring-up always requests: 800 x 600, 32 bits per pixel.
#define DISPLAY_GRAPHICS_MODE_INDEX      1

// Path entries, from the root down; the bus numbers of the bridged path are
// filled in by LocateDisplayDevice.
extern DISPLAY_PATH_ENTRY        mDisplayPathViaBridges[DISPLAY_PATH_VIA_BRIDGES_LENGTH];
extern DISPLAY_PATH_ENTRY        mDisplayPathDirect[DISPLAY_PATH_DIRECT_LENGTH];

// Null-terminated table of controller initialisation routines.
extern CONST DISPLAY_CONTROLLER_INIT  mDisplayControllerDrivers[];

typedef struct {
  UINT8     SocketByte;
  UINT8     BusBase;
  UINT8     BusLimit;
  UINT32    Mem32Base;
  UINT32    Mem32Limit;   // last address
  UINT64    Mem64Base;
  UINT64    Mem64Limit;   // last address
} STACK_INFO;

UINT8 FindDisplayStack (IN UINT8 Socket, IN UINT8 WantedId);

// TRUE when stack (Socket, Stack) exists; Info receives its data then.
BOOLEAN GetStackInfo (IN UINT8 Socket, IN UINT8 Stack, OUT STACK_INFO *Info);

// The stack resource map, built from the platform-information block when no
// module has built it yet; NULL when it is absent and cannot be built.
STACK_RESOURCE_MAP *GetStackResourceMap (VOID);

EFI_STATUS FindLargestFreeRange (
  IN UINT8 Socket,
  IN UINT8 Stack,
  OUT UINT32 *Base32 OPTIONAL,
  OUT UINT32 *Length32 OPTIONAL,
  OUT UINT64 *Base64 OPTIONAL,
  OUT UINT64 *Length64 OPTIONAL
  );

// One configuration byte through the platform register-access service.
// Address bits 27:0: bus << 20 | device << 15 | function << 12 | register.
UINT8 PlatformPciRead8 (IN UINT64 Address);

// Runs the routines of Drivers in order until one succeeds.
EFI_STATUS RunDisplayControllerDrivers (IN CONST DISPLAY_CONTROLLER_INIT *Drivers, IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus);
