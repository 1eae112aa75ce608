/** @file
  EARLY_TEXT_OUT_PPI: the early-video text console, with the operations of
  the UEFI Simple Text Output Protocol. Other PEI modules locate it under
  gEarlyTextOutPpiGuid and print through it, so its IA32 layout is a format
  (160 bytes).
**/
#pragma once

#include <PiPei.h>
#include <Protocol/GraphicsOutput.h>
#include <Protocol/SimpleTextOut.h>
#include <EarlyGop.h>

EFI_GUID_DEFINE (gEarlyTextOutPpiGuid, 0xB38799D7, 0x1FFE, 0x47FC, 0xAF, 0xAA, 0x97, 0xD5, 0xB2, 0xB3, 0xAE, 0x37);

// Value of the Marker member of a console that has been started.
#define EARLY_TEXT_OUT_MARKER  3

// The cursor bar: 8 x 3 pixels, pixel rows 15 to 17 of its cell.
#define EARLY_CURSOR_WIDTH   8
#define EARLY_CURSOR_HEIGHT  3
#define EARLY_CURSOR_TOP     15

typedef EFI_STATUS (EFIAPI *EARLY_TEXT_RESET)(IN EARLY_TEXT_OUT_PPI *This, IN BOOLEAN ExtendedVerification);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_STRING)(IN EARLY_TEXT_OUT_PPI *This, IN CHAR16 *String);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_QUERY_MODE)(IN EARLY_TEXT_OUT_PPI *This, IN UINTN ModeNumber, OUT UINTN *Columns, OUT UINTN *Rows);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_SET_MODE)(IN EARLY_TEXT_OUT_PPI *This, IN UINTN ModeNumber);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_SET_ATTRIBUTE)(IN EARLY_TEXT_OUT_PPI *This, IN UINTN Attribute);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_CLEAR_SCREEN)(IN EARLY_TEXT_OUT_PPI *This);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_SET_CURSOR_POSITION)(IN EARLY_TEXT_OUT_PPI *This, IN UINTN Column, IN UINTN Row);
typedef EFI_STATUS (EFIAPI *EARLY_TEXT_ENABLE_CURSOR)(IN EARLY_TEXT_OUT_PPI *This, IN BOOLEAN Visible);

struct _EARLY_TEXT_OUT_PPI {
  EARLY_TEXT_RESET                  Reset;
  EARLY_TEXT_STRING                 OutputString;
  EARLY_TEXT_STRING                 TestString;
  EARLY_TEXT_QUERY_MODE             QueryMode;
  EARLY_TEXT_SET_MODE               SetMode;
  EARLY_TEXT_SET_ATTRIBUTE          SetAttribute;
  EARLY_TEXT_CLEAR_SCREEN           ClearScreen;
  EARLY_TEXT_SET_CURSOR_POSITION    SetCursorPosition;
  EARLY_TEXT_ENABLE_CURSOR          EnableCursor;
  SIMPLE_TEXT_OUTPUT_MODE           *Mode;
  UINT32                            Marker;
  UINT32                            Rows;
  UINT32                            Columns;
  // The pixels under the cursor bar: three rows of eight, 32 bytes a row.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL     CursorSave[EARLY_CURSOR_WIDTH * EARLY_CURSOR_HEIGHT];
  UINT32                            Reserved;
  UINT32                            OriginX;    // pixel x of the text area's left edge
  UINT32                            OriginY;    // pixel y of the text area's top edge
};

static_assert (sizeof (EARLY_TEXT_OUT_PPI) == 160, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, Reset) == 0, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, OutputString) == 4, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, TestString) == 8, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, QueryMode) == 12, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, SetMode) == 16, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, SetAttribute) == 20, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, ClearScreen) == 24, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, SetCursorPosition) == 28, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, EnableCursor) == 32, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, Mode) == 36, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, Marker) == 40, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, Rows) == 44, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, Columns) == 48, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, CursorSave) == 52, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, Reserved) == 148, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, OriginX) == 152, "EARLY_TEXT_OUT_PPI");
static_assert (OFFSET_OF (EARLY_TEXT_OUT_PPI, OriginY) == 156, "EARLY_TEXT_OUT_PPI");
