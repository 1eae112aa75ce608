/** @file
  Dynamic PCDs of this platform: token space and the token numbers that the
  platform build assigns.
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gPlatformPcdTokenSpaceGuid, 0xA34CF082, 0x0F50, 0x4F0D, 0x89, 0x8A, 0x3D, 0x39, 0x30, 0x2B, 0xC5, 0x1E);

// Through EFI_PEI_PCD_PPI, in gPlatformPcdTokenSpaceGuid: 8-bit, non-zero
// stops the display bring-up.
#define PCD_TOKEN_SKIP_DISPLAY_BRING_UP        0x4000000Au
// Through PCD_PPI: 64-bit base of the memory-mapped PCI configuration window.
#define PCD_TOKEN_PCIE_CONFIG_BASE             0x0000001Cu
// Through PCD_PPI: boolean, console text drawn over what is on the screen.
#define PCD_TOKEN_TEXT_TRANSPARENT_BACKGROUND  0x0000002Au
