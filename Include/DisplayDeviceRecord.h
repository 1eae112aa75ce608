/** @file
  DISPLAY_DEVICE_RECORD: where the display controller sits and which
  resources its PCI path uses. The bring-up fills it and copies it into the
  device-record HOB, so its layout is a format.
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gDisplayDeviceRecordHobGuid, 0x19D46905, 0x7EB5, 0x4247, 0x9B, 0xBB, 0xE5, 0xCA, 0x52, 0x1C, 0x48, 0x7E);
EFI_GUID_DEFINE (gDisplayControllerReadyPpiGuid, 0x89C44717, 0x7EE4, 0x487B, 0x8F, 0x5C, 0x8E, 0x60, 0x95, 0x56, 0xA9, 0x0F);

#define DISPLAY_MODE_KIND_TEXT      0
#define DISPLAY_MODE_KIND_GRAPHICS  1

#pragma pack(push, 1)
typedef struct {
  UINT8    Bus;
  UINT8    Device;    // 5 bits used
  UINT8    Function;  // 3 bits used
} DISPLAY_PATH_ENTRY;

typedef struct {
  UINT8     RootBus;
  UINT8     PathLength;      // 3 (two bridges and the controller) or 1
  UINT32    PciExpressBase;
  UINT32    MmioBase;        // multiple of 16 MiB
  UINT32    MmioSize;
  UINT16    IoBase;
  UINT16    IoSize;
  UINT8     Reserved[8];
  UINT8     Present;
  UINT32    ServicesLow;     // EFI_PEI_SERVICES ** of the bring-up
  UINT32    ServicesHigh;
  UINT32    PathLow;         // address of the first DISPLAY_PATH_ENTRY
  UINT32    PathHigh;
  UINT32    ModeKind;        // DISPLAY_MODE_KIND_*
  UINT32    ModeIndex;
} DISPLAY_DEVICE_RECORD;
#pragma pack(pop)

static_assert (sizeof (DISPLAY_PATH_ENTRY) == 3, "path entry");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, PciExpressBase) == 2, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, MmioBase) == 6, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, MmioSize) == 10, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, IoBase) == 14, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, IoSize) == 16, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, Reserved) == 18, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, Present) == 26, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, ServicesLow) == 27, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, PathLow) == 35, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, ModeKind) == 43, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, ModeIndex) == 47, "record");
static_assert (sizeof (DISPLAY_DEVICE_RECORD) == 51, "record");
