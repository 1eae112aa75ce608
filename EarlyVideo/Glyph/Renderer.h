/** @file
  String-to-image renderer: turns the console's pending line into a bitmap
  of glyphs in the console's colours.
**/
#pragma once

#include <PiPei.h>
#include <Protocol/HiiFont.h>

// Line-break classes of the subset of UAX #14 that the renderer knows.
#define LINE_BREAK_MANDATORY   0
#define LINE_BREAK_SPACE       1
#define LINE_BREAK_BOTH        2
#define LINE_BREAK_PROHIBITED  (-1)

// Characters a render takes without pool for its per-character arrays.
#define RENDERER_LINE_CAPACITY  128

typedef struct {
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL    Foreground;
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL    Background;
} TEXT_COLOUR_PAIR;

// The drawing position of a glyph: a pixel column and the baseline row.
typedef struct {
  INT32    Column;
  INT32    Baseline;
} GLYPH_PEN;

// Renders the NUL-terminated mLineBuffer. With *Image NULL a new image sized
// to the text is allocated and returned; otherwise it is drawn into *Image.
EFI_STATUS
RenderStringToImage (
  IN     CONST TEXT_COLOUR_PAIR  *Colours,
  IN OUT EFI_IMAGE_OUTPUT        **Image
  );

INT8
GetLineBreakClass (
  IN CHAR16  Char
  );

VOID
BlitGlyphToImage (
  IN     CONST UINT8                    *Glyph,
  IN     EFI_IMAGE_OUTPUT               *Image,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background,
  IN     INTN                           RowWidth,
  IN     UINTN                          RowHeight,
  IN     CONST EFI_HII_GLYPH_INFO       *Cell,
  IN     UINT8                          Attributes,
  IN OUT GLYPH_PEN                      *Pen
  );

VOID
BlitNarrowGlyph (
  IN     CONST UINT8                    *Glyph,
  IN     EFI_IMAGE_OUTPUT               *Image,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background,
  IN     INTN                           RowWidth,
  IN     UINTN                          RowHeight,
  IN OUT GLYPH_PEN                      *Pen
  );

VOID
BlitProportionalGlyph (
  IN     CONST UINT8                    *Glyph,
  IN     EFI_IMAGE_OUTPUT               *Image,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background,
  IN     INTN                           RowWidth,
  IN     UINTN                          RowHeight,
  IN     CONST EFI_HII_GLYPH_INFO       *Cell,
  IN     BOOLEAN                        Transparent,
  IN OUT GLYPH_PEN                      *Pen
  );
