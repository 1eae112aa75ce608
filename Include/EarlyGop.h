/** @file
  EARLY_GOP_PPI: the early-video drawing PPI, shaped like the UEFI Graphics
  Output Protocol. Other PEI modules locate it under gEarlyGopPpiGuid and
  call it, so its IA32 layout is a format (20 bytes).
**/
#pragma once

#include <PiPei.h>
#include <Protocol/GraphicsOutput.h>

// Declares the drawing interface as a table of three functions and two pointers, which callers
// locate by GUID and invoke with the table itself as This. Mode gives the current graphics state,
// and TextOut leads from the drawing interface to the text console once that exists.
EFI_GUID_DEFINE (gEarlyGopPpiGuid, 0xBD15478C, 0x59D5, 0x48AF, 0xA2, 0x90, 0xD0, 0x33, 0xB2, 0xB3, 0x88, 0xD0);

// Both names are declared ahead of their structures: the function types below need EARLY_GOP_PPI,
// and the text console's header includes this one, so its structure cannot be defined yet.
typedef struct _EARLY_GOP_PPI       EARLY_GOP_PPI;
typedef struct _EARLY_TEXT_OUT_PPI  EARLY_TEXT_OUT_PPI;

typedef EFI_STATUS (EFIAPI *EARLY_GOP_QUERY_MODE)(
  IN  EARLY_GOP_PPI                         *This,
  IN  UINT32                                ModeNumber,
  OUT UINTN                                 *SizeOfInfo,
  OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  **Info
  );

typedef EFI_STATUS (EFIAPI *EARLY_GOP_SET_MODE)(
  IN EARLY_GOP_PPI  *This,
  IN UINT32         ModeNumber
  );

typedef EFI_STATUS (EFIAPI *EARLY_GOP_BLT)(
  IN     EARLY_GOP_PPI                      *This,
  IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL      *BltBuffer OPTIONAL,
  IN     EFI_GRAPHICS_OUTPUT_BLT_OPERATION  BltOperation,
  IN     UINTN                              SourceX,
  IN     UINTN                              SourceY,
  IN     UINTN                              DestinationX,
  IN     UINTN                              DestinationY,
  IN     UINTN                              Width,
  IN     UINTN                              Height,
  IN     UINTN                              Delta OPTIONAL
  );

// The first four members keep the order of the UEFI protocol. Adding or moving a member breaks
// modules built against the old offsets.
struct _EARLY_GOP_PPI {
  EARLY_GOP_QUERY_MODE                 QueryMode;
  EARLY_GOP_SET_MODE                   SetMode;
  EARLY_GOP_BLT                        Blt;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE    *Mode;
  // Callers must test this for NULL before printing through it.
  EARLY_TEXT_OUT_PPI                   *TextOut;   // NULL until the console is up
};

// Five 4-byte pointers make 20 bytes, so a build with 8-byte pointers stops here.
static_assert (sizeof (EARLY_GOP_PPI) == 20, "EARLY_GOP_PPI");
static_assert (OFFSET_OF (EARLY_GOP_PPI, QueryMode) == 0, "EARLY_GOP_PPI");
static_assert (OFFSET_OF (EARLY_GOP_PPI, SetMode) == 4, "EARLY_GOP_PPI");
static_assert (OFFSET_OF (EARLY_GOP_PPI, Blt) == 8, "EARLY_GOP_PPI");
static_assert (OFFSET_OF (EARLY_GOP_PPI, Mode) == 12, "EARLY_GOP_PPI");
static_assert (OFFSET_OF (EARLY_GOP_PPI, TextOut) == 16, "EARLY_GOP_PPI");
