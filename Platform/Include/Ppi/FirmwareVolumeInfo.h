/** @file
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI: a PEIM tells the PEI Foundation of a
  firmware volume it found, which the Foundation then dispatches from.
**/
#pragma once

#include <Pi/PiPeiCis.h>

EFI_GUID_DEFINE (gEfiPeiFirmwareVolumeInfoPpiGuid, 0x49EDB1C1, 0xBF21, 0x4761, 0xBB, 0x12, 0xEB, 0x00, 0x31, 0xAA, 0xBB, 0x39);

typedef struct {
  EFI_GUID    FvFormat;         // file system of the volume (FFS2)
  VOID        *FvInfo;          // the volume's header
  UINT32      FvInfoSize;       // its length in bytes
  EFI_GUID    *ParentFvName;    // OPTIONAL: volume that held it
  EFI_GUID    *ParentFileName;  // OPTIONAL: file that held it
} EFI_PEI_FIRMWARE_VOLUME_INFO_PPI;

static_assert (sizeof (EFI_PEI_FIRMWARE_VOLUME_INFO_PPI) == 32, "EFI_PEI_FIRMWARE_VOLUME_INFO_PPI on IA32");
static_assert (OFFSET_OF (EFI_PEI_FIRMWARE_VOLUME_INFO_PPI, FvInfoSize) == 20, "EFI_PEI_FIRMWARE_VOLUME_INFO_PPI on IA32");
