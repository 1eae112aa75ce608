/** @file
  Producer side of the display bring-up: EFI_PEI_GRAPHICS_PPI over the mode
  that the controller shows, the Graphics Info HOB, the graphics device
  information HOB and the device-record HOB.
**/
#pragma once

#include <PiPei.h>
#include <Ppi/Graphics.h>
#include <DisplayDeviceRecord.h>

#include "Display/ModeTables.h"

// The pool block behind the installed PPI; the PPI interface is its address.
typedef struct {
  EFI_PEI_GRAPHICS_PPI                    GraphicsPpi;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE       Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION    Info;
} GRAPHICS_PPI_PRIVATE;

static_assert (OFFSET_OF (GRAPHICS_PPI_PRIVATE, GraphicsPpi) == 0, "Graphics PPI private block");
static_assert (OFFSET_OF (GRAPHICS_PPI_PRIVATE, Mode) == 8, "Graphics PPI private block");
static_assert (OFFSET_OF (GRAPHICS_PPI_PRIVATE, Info) == 40, "Graphics PPI private block");

#define GRAPHICS_INFO_HOB_DATA_SIZE         48
#define GRAPHICS_DEVICE_INFO_HOB_DATA_SIZE  10
#define DISPLAY_DEVICE_RECORD_HOB_DATA_SIZE 51
#define FRAME_BUFFER_BAR_INDEX              0

static_assert (sizeof (EFI_PEI_GRAPHICS_INFO_HOB) == GRAPHICS_INFO_HOB_DATA_SIZE, "Graphics Info HOB");
static_assert (sizeof (EFI_PEI_GRAPHICS_DEVICE_INFO_HOB) == GRAPHICS_DEVICE_INFO_HOB_DATA_SIZE, "device info HOB");
static_assert (sizeof (DISPLAY_DEVICE_RECORD) == DISPLAY_DEVICE_RECORD_HOB_DATA_SIZE, "device-record HOB");

// Installs the Graphics PPI for Mode and builds the Graphics Info and the
// graphics device information HOBs.
EFI_STATUS PublishGraphicsPpi (IN DISPLAY_DEVICE_RECORD *Record, IN CONST DISPLAY_MODE *Mode, IN UINT8 DeviceBus);

EFI_STATUS EFIAPI GraphicsPpiInit (IN VOID *GraphicsPolicyPtr);
EFI_STATUS EFIAPI GraphicsPpiGetMode (IN OUT EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode);

// Copies the record into the device-record HOB with its reserved field and
// both pointers cleared; returns the HOB data, or NULL.
VOID *PublishDeviceRecordHob (IN CONST DISPLAY_DEVICE_RECORD *Record);

// The controller's configuration space through the memory-mapped window.
UINT8 EcamRead8 (IN UINT32 PciExpressBase, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Offset);
UINT16 EcamRead16 (IN UINT32 PciExpressBase, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Offset);
UINT32 EcamRead32 (IN UINT32 PciExpressBase, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Offset);

// The controller: the last entry of the record's path, or NULL when the
// record has no path.
CONST DISPLAY_PATH_ENTRY *DisplayControllerEntry (IN CONST DISPLAY_DEVICE_RECORD *Record);
CONST EFI_PEI_SERVICES **DisplayRecordServices (IN CONST DISPLAY_DEVICE_RECORD *Record);
