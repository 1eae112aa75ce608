/** @file
  What the emulated board hands to its platform module: the blocks to publish
  in interface slots 2 and 8 and the GUID HOBs other platform modules would
  have built.
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gEmulatedBoardPpiGuid, 0x5D6C1B3E, 0x2F47, 0x4C0A, 0x9E, 0x51, 0x7A, 0x0B, 0x33, 0xC4, 0x86, 0x12);

#define EMULATED_BOARD_MAX_HOBS  8

typedef struct {
  EFI_GUID    Name;
  UINT32      Data;     // address of the HOB data
  UINT32      Length;   // bytes of data
} EMULATED_BOARD_HOB;

typedef struct {
  UINT32                SystemDataBlock;      // slot 2; 0: not published
  UINT32                PlatformInfoRecord;   // slot 8; 0: not published
  UINT32                HobCount;
  EMULATED_BOARD_HOB    Hobs[EMULATED_BOARD_MAX_HOBS];
} EMULATED_BOARD_PPI;

static_assert (sizeof (EMULATED_BOARD_HOB) == 24, "board HOB");
static_assert (sizeof (EMULATED_BOARD_PPI) == 12 + 24 * EMULATED_BOARD_MAX_HOBS, "board PPI");
