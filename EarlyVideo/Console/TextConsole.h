/** @file
  The text console behind EARLY_TEXT_OUT_PPI: a grid of 8 x 19 pixel cells,
  centred on the screen, drawn through the Blt of EARLY_GOP_PPI.
**/
#pragma once

#include <PiPei.h>
#include <EarlyTextOut.h>
#include <Protocol/HiiFont.h>

// One console per module.
extern EARLY_TEXT_OUT_PPI                   *mConsole;
// The pending line: Columns + 1 CHAR16, NUL-terminated before each render.
extern CHAR16                               *mLineBuffer;
extern UINTN                                mPendingCount;
extern UINTN                                mPendingCells;
// Screen size of the graphics mode, for the renderer.
extern UINT32                               mScreenWidth;
extern UINT32                               mScreenHeight;
extern CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  mTextColors[16];
// Start-up progress, so that a start-up run after a partial failure goes on
// where the failed one stopped instead of installing a second text PPI.
extern BOOLEAN                              mTextPpiInstalled;
// TRUE once the End-of-PEI notification is registered: the console runs.
extern BOOLEAN                              mConsoleRunning;
// The render image every flush reuses, and the buffer for the screen under
// a line when the background is transparent; allocated at first use.
extern EFI_IMAGE_OUTPUT                     *mLineImage;
extern EFI_GRAPHICS_OUTPUT_BLT_PIXEL        *mUnderLine;

EFI_STATUS
ConsoleStartUp (
  VOID
  );

EFI_STATUS EFIAPI ConsoleReset (IN EARLY_TEXT_OUT_PPI *This, IN BOOLEAN ExtendedVerification);
EFI_STATUS EFIAPI ConsoleOutputString (IN EARLY_TEXT_OUT_PPI *This, IN CHAR16 *String);
EFI_STATUS EFIAPI ConsoleTestString (IN EARLY_TEXT_OUT_PPI *This, IN CHAR16 *String);
EFI_STATUS EFIAPI ConsoleQueryMode (IN EARLY_TEXT_OUT_PPI *This, IN UINTN ModeNumber, OUT UINTN *Columns, OUT UINTN *Rows);
EFI_STATUS EFIAPI ConsoleSetMode (IN EARLY_TEXT_OUT_PPI *This, IN UINTN ModeNumber);
EFI_STATUS EFIAPI ConsoleSetAttribute (IN EARLY_TEXT_OUT_PPI *This, IN UINTN Attribute);
EFI_STATUS EFIAPI ConsoleClearScreen (IN EARLY_TEXT_OUT_PPI *This);
EFI_STATUS EFIAPI ConsoleSetCursorPosition (IN EARLY_TEXT_OUT_PPI *This, IN UINTN Column, IN UINTN Row);
EFI_STATUS EFIAPI ConsoleEnableCursor (IN EARLY_TEXT_OUT_PPI *This, IN BOOLEAN Visible);

// Internal routines, visible for white-box tests.
EFI_STATUS FlushLineBuffer (VOID);
VOID AdvanceCursor (IN UINTN Cells);
VOID ScrollUpOneRow (VOID);
VOID SaveUnderCursor (VOID);
VOID DrawCursor (IN BOOLEAN Visible);
VOID ApplyTransparentBackground (IN UINTN Width, IN UINTN Height, IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL *Bitmap);
