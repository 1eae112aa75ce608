/** @file
  Simple Text Output types (UEFI).
**/
#pragma once

#include <Uefi/UefiBaseType.h>

/* Holds the state of a text console, namely its mode, colours and cursor, and defines the colour
   and control character codes used with it. Five INT32 fields put CursorVisible at 20, and tail
   padding rounds the size to 24. */
typedef struct {
  INT32      MaxMode;
  INT32      Mode;
  INT32      Attribute;
  INT32      CursorColumn;
  INT32      CursorRow;
  BOOLEAN    CursorVisible;
} SIMPLE_TEXT_OUTPUT_MODE;

static_assert (sizeof (SIMPLE_TEXT_OUTPUT_MODE) == 24, "SIMPLE_TEXT_OUTPUT_MODE");
static_assert (OFFSET_OF (SIMPLE_TEXT_OUTPUT_MODE, CursorVisible) == 20, "SIMPLE_TEXT_OUTPUT_MODE");

#define EFI_BLACK         0x00
#define EFI_BLUE          0x01
#define EFI_GREEN         0x02
#define EFI_CYAN          0x03
#define EFI_RED           0x04
#define EFI_MAGENTA       0x05
#define EFI_BROWN         0x06
#define EFI_LIGHTGRAY     0x07
#define EFI_DARKGRAY      0x08
#define EFI_LIGHTBLUE     0x09
#define EFI_LIGHTGREEN    0x0A
#define EFI_LIGHTCYAN     0x0B
#define EFI_LIGHTRED      0x0C
#define EFI_LIGHTMAGENTA  0x0D
#define EFI_YELLOW        0x0E
#define EFI_WHITE         0x0F

/* Foreground takes the low four bits and background the bits above: EFI_WHITE on EFI_BLUE gives
   0x0F | 0x10 = 0x1F. */
#define EFI_TEXT_ATTR(Foreground, Background)  ((Foreground) | ((Background) << 4))

#define CHAR_NULL             0x0000
#define CHAR_BACKSPACE        0x0008
#define CHAR_TAB              0x0009
#define CHAR_LINEFEED         0x000A
#define CHAR_CARRIAGE_RETURN  0x000D
