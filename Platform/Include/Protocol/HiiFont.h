/** @file
  HII font, image and simple-font package types (UEFI).
**/
#pragma once

#include <Uefi/UefiBaseType.h>
#include <Protocol/GraphicsOutput.h>

// Defines the bitmap font records of HII and the structures that describe rendered text. A simple
// font package starts with a header whose two counts size the glyph arrays after it, narrow ones
// first. Each glyph row is one byte per column cell, so a narrow glyph needs 19 bytes and a wide
// one two such columns.
#define EFI_GLYPH_WIDTH   8
#define EFI_GLYPH_HEIGHT  19

#define EFI_GLYPH_NON_SPACING  0x01
#define EFI_GLYPH_WIDE         0x02

#define EFI_HII_PACKAGE_SIMPLE_FONTS  0x07

typedef struct {
  UINT16    Width;
  UINT16    Height;
  INT16     OffsetX;
  INT16     OffsetY;
  INT16     AdvanceX;
} EFI_HII_GLYPH_INFO;

typedef struct {
  UINT16    Width;
  UINT16    Height;
  union {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL    *Bitmap;
    VOID                             *Screen;
  } Image;
} EFI_IMAGE_OUTPUT;

typedef struct {
  UINTN    StartIndex;
  UINTN    EndIndex;
  UINTN    LineHeight;
  UINTN    LineWidth;
  UINTN    BaselineOffset;
} EFI_HII_ROW_INFO;

// Length in bits 23:0, Type in bits 31:24.
typedef UINT32 EFI_HII_PACKAGE_HEADER;

// A header of 0x07000024 gives length 0x24 = 36 bytes here, and HII_PACKAGE_TYPE gives 0x07, a
// simple font package.
#define HII_PACKAGE_LENGTH(Header)  ((Header) & 0x00FFFFFFu)
#define HII_PACKAGE_TYPE(Header)    ((Header) >> 24)

#pragma pack(push, 1)
typedef struct {
  EFI_HII_PACKAGE_HEADER    Header;
  UINT16                    NumberOfNarrowGlyphs;
  UINT16                    NumberOfWideGlyphs;
} EFI_HII_SIMPLE_FONT_PACKAGE_HDR;

typedef struct {
  CHAR16    UnicodeWeight;
  UINT8     Attributes;
  UINT8     GlyphCol1[EFI_GLYPH_HEIGHT];
} EFI_NARROW_GLYPH;

typedef struct {
  CHAR16    UnicodeWeight;
  UINT8     Attributes;
  UINT8     GlyphCol1[EFI_GLYPH_HEIGHT];
  UINT8     GlyphCol2[EFI_GLYPH_HEIGHT];
  // Brings 2 + 1 + 19 + 19 = 41 bytes up to 44, twice the size of a narrow glyph.
  UINT8     Pad[3];
} EFI_WIDE_GLYPH;
#pragma pack(pop)

static_assert (sizeof (EFI_HII_GLYPH_INFO) == 10, "glyph info");
static_assert (sizeof (EFI_IMAGE_OUTPUT) == 8, "image output");
static_assert (sizeof (EFI_HII_ROW_INFO) == 20, "row info");
static_assert (sizeof (EFI_HII_SIMPLE_FONT_PACKAGE_HDR) == 8, "simple font package header");
static_assert (sizeof (EFI_NARROW_GLYPH) == 22, "narrow glyph");
static_assert (sizeof (EFI_WIDE_GLYPH) == 44, "wide glyph");
