/** @file
  CONSOLE_CLIENT_TEXT_PPI: what the board asks the console client to print.
  The board installs it before any module runs; the client prints its
  banner when Flags says so, then Text (UCS-2, NUL-terminated; a line feed
  starts a new line at column 0). IA32 layout, 12 bytes.
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gConsoleClientTextPpiGuid, 0x49BD4750, 0x4DBF, 0x4DB7, 0x90, 0x5A, 0x19, 0x50, 0xA8, 0xC7, 0x0D, 0xFA);

#define CONSOLE_CLIENT_TEXT_BANNER  0x00000001u   // print the banner lines before Text

typedef struct {
  UINT32          Flags;    // CONSOLE_CLIENT_TEXT_*
  UINT32          Length;   // CHAR16 count of Text, the NUL not counted
  CONST CHAR16    *Text;    // NULL: nothing besides the banner
} CONSOLE_CLIENT_TEXT_PPI;

static_assert (sizeof (CONSOLE_CLIENT_TEXT_PPI) == 12, "CONSOLE_CLIENT_TEXT_PPI");
static_assert (OFFSET_OF (CONSOLE_CLIENT_TEXT_PPI, Flags) == 0, "CONSOLE_CLIENT_TEXT_PPI");
static_assert (OFFSET_OF (CONSOLE_CLIENT_TEXT_PPI, Length) == 4, "CONSOLE_CLIENT_TEXT_PPI");
static_assert (OFFSET_OF (CONSOLE_CLIENT_TEXT_PPI, Text) == 8, "CONSOLE_CLIENT_TEXT_PPI");
