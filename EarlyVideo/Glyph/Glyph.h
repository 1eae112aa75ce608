/** @file
  Glyph fonts of EarlyVideo: the active simple-font package, glyph and glyph
  width lookups on it, and the font file that can replace the built-in font.
**/
#pragma once

#include <PiPei.h>
#include <Protocol/HiiFont.h>

EFI_GUID_DEFINE (gSimpleFontFileGuid, 0xDAC2B117, 0xB5FB, 0x4964, 0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B);

// Attribute bits that LookupGlyph adds to a font entry's own.
#define GLYPH_ATTR_NARROW        0x40
#define GLYPH_ATTR_PROPORTIONAL  0x80

#define REPLACEMENT_CHARACTER    0xFFFD

// Glyph bitmap sizes: a narrow glyph is one 19-byte column, a wide glyph two.
#define NARROW_GLYPH_BYTES  EFI_GLYPH_HEIGHT
#define WIDE_GLYPH_BYTES    (2 * EFI_GLYPH_HEIGHT)

// Package offsets (entries are packed and may sit at any address).
#define FONT_PACKAGE_NARROW_COUNT_OFFSET  4
#define FONT_PACKAGE_WIDE_COUNT_OFFSET    6
#define FONT_PACKAGE_ENTRIES_OFFSET       8

static_assert (sizeof (EFI_HII_SIMPLE_FONT_PACKAGE_HDR) == FONT_PACKAGE_ENTRIES_OFFSET, "package header");
static_assert (OFFSET_OF (EFI_HII_SIMPLE_FONT_PACKAGE_HDR, NumberOfNarrowGlyphs) == FONT_PACKAGE_NARROW_COUNT_OFFSET, "package header");
static_assert (OFFSET_OF (EFI_HII_SIMPLE_FONT_PACKAGE_HDR, NumberOfWideGlyphs) == FONT_PACKAGE_WIDE_COUNT_OFFSET, "package header");
static_assert (OFFSET_OF (EFI_NARROW_GLYPH, GlyphCol1) == 3, "narrow glyph");
static_assert (OFFSET_OF (EFI_WIDE_GLYPH, GlyphCol2) == 22, "wide glyph");

// The package that every lookup reads: the built-in font until console
// start-up finds a usable font file; and its glyph counts as they were when
// the package was checked.
extern CONST UINT8  *mFontPackage;
extern UINT16       mFontNarrowCount;
extern UINT16       mFontWideCount;

// Makes Package the active package with the counts that its check read.
VOID
UseFontPackage (
  IN CONST UINT8  *Package,
  IN UINT16       NarrowCount,
  IN UINT16       WideCount
  );

// Empties the slots that keep where the active package has each character's
// glyph (lookups fill them again): for a package that changed in place.
VOID
ForgetGlyphEntries (
  VOID
  );

// Finds Char in the active package. On success *GlyphBuffer points at the
// glyph in the package (19 or 38 bytes; nothing is allocated), Cell receives
// its size and advance, and Attributes (optional) the entry's attribute byte
// with GLYPH_ATTR_NARROW or EFI_GLYPH_WIDE added (a narrow entry never
// carries EFI_GLYPH_WIDE).
EFI_STATUS
LookupGlyph (
  IN  CHAR16              Char,
  OUT CONST UINT8         **GlyphBuffer,
  OUT EFI_HII_GLYPH_INFO  *Cell,
  OUT UINT8               *Attributes OPTIONAL
  );

// Width in pixels of Char in the active package: 8 narrow, 16 wide.
EFI_STATUS
LookupGlyphWidth (
  IN  CHAR16  Char,
  OUT UINT8   *Width
  );

// Data of the first freeform-subtype-GUID section of the firmware file
// FileName, from the first volume that has the file with such a section.
EFI_STATUS
FindFontFileSection (
  IN  CONST EFI_GUID  *FileName,
  OUT VOID            **SectionData
  );

// TRUE when the freeform-subtype-GUID section whose data is SectionData holds
// a well-formed simple-font package after its SubTypeGuid. The glyph counts
// that the check accepted are returned (optional), so that the package is
// used with them and not with what it may hold later.
BOOLEAN
IsUsableFontSection (
  IN  CONST VOID  *SectionData,
  OUT UINT16      *NarrowCount OPTIONAL,
  OUT UINT16      *WideCount OPTIONAL
  );

// Makes a usable font file the active package; otherwise the built-in font
// stays. EFI_SUCCESS when the font file is now active.
EFI_STATUS
LoadFontFile (
  VOID
  );
