/** @file
  EARLY_CONSOLE_STATE: the early console's state at End of PEI, one GUID HOB
  of 60 bytes read by the next boot phase. Bytes 24 to 47 have the layout of
  SIMPLE_TEXT_OUTPUT_MODE. The reserved bytes are never written.
**/
#pragma once

#include <PiPei.h>
#include <Protocol/SimpleTextOut.h>

// Fixes the byte layout in which the console's mode, cursor and text size pass from PEI to the
// next boot phase. The structure starts with a GUID HOB header, so a reader finds it by name in
// the HOB list, and the assertions stop the build if a field moves.
EFI_GUID_DEFINE (gEarlyConsoleStateHobGuid, 0xC50CEE43, 0x1926, 0x465B, 0x8A, 0x91, 0xB8, 0x08, 0x5C, 0xB0, 0xA1, 0xD7);

#define EARLY_CONSOLE_STATE_LENGTH  60

typedef struct {
  EFI_HOB_GUID_TYPE    Header;         // type 4, length 60, gEarlyConsoleStateHobGuid
  INT32                MaxMode;
  INT32                Mode;
  // For example, 0x17 is foreground 7 on background 1.
  INT32                Attribute;      // low nibble foreground, high nibble background
  INT32                CursorColumn;
  INT32                CursorRow;
  BOOLEAN              CursorVisible;
  // Spells out the gap that alignment would leave after the one-byte flag, keeping Rows at offset
  // 48.
  UINT8                Reserved1[3];
  UINT32               Rows;
  UINT32               Columns;
  UINT8                Present;        // always 1
  // Brings the total to 60, a multiple of the structure's 4-byte alignment, so no hidden tail
  // padding follows.
  UINT8                Reserved2[3];
} EARLY_CONSOLE_STATE;

// The structure is not packed, so these checks are what ties its natural alignment to the format.
static_assert (sizeof (EARLY_CONSOLE_STATE) == EARLY_CONSOLE_STATE_LENGTH, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Header.Header.HobType) == 0, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Header.Header.HobLength) == 2, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Header.Name) == 8, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, MaxMode) == 24, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Mode) == 28, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Attribute) == 32, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, CursorColumn) == 36, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, CursorRow) == 40, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, CursorVisible) == 44, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Rows) == 48, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Columns) == 52, "EARLY_CONSOLE_STATE");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, Present) == 56, "EARLY_CONSOLE_STATE");
// The HOB header takes 24 bytes, so MaxMode maps to offset 0 of the mode record and CursorVisible,
// at 44, to offset 20.
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, MaxMode) - sizeof (EFI_HOB_GUID_TYPE) == OFFSET_OF (SIMPLE_TEXT_OUTPUT_MODE, MaxMode), "mode record layout");
static_assert (OFFSET_OF (EARLY_CONSOLE_STATE, CursorVisible) - sizeof (EFI_HOB_GUID_TYPE) == OFFSET_OF (SIMPLE_TEXT_OUTPUT_MODE, CursorVisible), "mode record layout");
