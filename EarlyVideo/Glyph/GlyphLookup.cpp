/** @file
  Glyph and glyph-width lookups on the active simple-font package.

  Lookups are linear: the first entry with the character wins, and narrow
  entries are searched before wide ones. Entries lie 22 and 44 bytes apart
  from any start address, so they are read without alignment assumptions.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>
#include <Glyph/BuiltInFonts.h>

#include "Glyph/Glyph.h"

CONST UINT8  *mFontPackage = mBuiltInSimpleFont;

namespace {

UINT16
NarrowGlyphCount (
  VOID
  )
{
  return ReadUnaligned16 (mFontPackage + FONT_PACKAGE_NARROW_COUNT_OFFSET);
}

UINT16
WideGlyphCount (
  VOID
  )
{
  return ReadUnaligned16 (mFontPackage + FONT_PACKAGE_WIDE_COUNT_OFFSET);
}

CONST UINT8 *
NarrowEntry (
  IN UINT16  Index
  )
{
  return mFontPackage + FONT_PACKAGE_ENTRIES_OFFSET + (UINTN)Index * sizeof (EFI_NARROW_GLYPH);
}

CONST UINT8 *
WideEntry (
  IN UINT16  Index
  )
{
  return mFontPackage + FONT_PACKAGE_ENTRIES_OFFSET + (UINTN)NarrowGlyphCount () * sizeof (EFI_NARROW_GLYPH) +
         (UINTN)Index * sizeof (EFI_WIDE_GLYPH);
}

BOOLEAN
EntryIsFor (
  IN CONST UINT8  *Entry,
  IN CHAR16       Char
  )
{
  return ReadUnaligned16 (Entry + OFFSET_OF (EFI_NARROW_GLYPH, UnicodeWeight)) == Char;
}

CONST UINT8 *
FindNarrowEntry (
  IN CHAR16  Char
  )
{
  CONST UINT16  Count = NarrowGlyphCount ();

  for (UINT16 Index = 0; Index < Count; Index++) {
    if (EntryIsFor (NarrowEntry (Index), Char)) {
      return NarrowEntry (Index);
    }
  }

  return NULL;
}

CONST UINT8 *
FindWideEntry (
  IN CHAR16  Char
  )
{
  CONST UINT16  Count = WideGlyphCount ();

  for (UINT16 Index = 0; Index < Count; Index++) {
    if (EntryIsFor (WideEntry (Index), Char)) {
      return WideEntry (Index);
    }
  }

  return NULL;
}

EFI_STATUS
CopyGlyphOut (
  IN  CONST UINT8         *Entry,
  IN  UINTN               Bytes,
  IN  UINT16              Width,
  IN  UINT8               AddedAttribute,
  OUT UINT8               **GlyphBuffer,
  OUT EFI_HII_GLYPH_INFO  *Cell,
  OUT UINT8               *Attributes
  )
{
  UINT8  *Bitmap;

  Bitmap = (UINT8 *)AllocateZeroPool (Bytes);
  if (Bitmap == NULL) {
    *GlyphBuffer = NULL;
    return EFI_OUT_OF_RESOURCES;
  }

  // A wide entry's two columns are contiguous (GlyphCol1 then GlyphCol2), so
  // one copy gives the left column in bytes 0-18 and the right in 19-37.
  CopyMem (Bitmap, Entry + OFFSET_OF (EFI_NARROW_GLYPH, GlyphCol1), Bytes);
  *GlyphBuffer   = Bitmap;
  Cell->Width    = Width;
  Cell->Height   = EFI_GLYPH_HEIGHT;
  Cell->AdvanceX = (INT16)Width;
  if (Attributes != NULL) {
    *Attributes = (UINT8)(Entry[OFFSET_OF (EFI_NARROW_GLYPH, Attributes)] | AddedAttribute);
  }

  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS
LookupGlyph (
  IN  CHAR16              Char,
  OUT UINT8               **GlyphBuffer,
  OUT EFI_HII_GLYPH_INFO  *Cell,
  OUT UINT8               *Attributes OPTIONAL
  )
{
  CONST UINT8  *Entry;

  if ((GlyphBuffer == NULL) || (Cell == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (Cell, sizeof (*Cell));

  Entry = FindNarrowEntry (Char);
  if (Entry != NULL) {
    return CopyGlyphOut (Entry, NARROW_GLYPH_BYTES, EFI_GLYPH_WIDTH, GLYPH_ATTR_NARROW, GlyphBuffer, Cell, Attributes);
  }

  Entry = FindWideEntry (Char);
  if (Entry != NULL) {
    return CopyGlyphOut (Entry, WIDE_GLYPH_BYTES, 2 * EFI_GLYPH_WIDTH, EFI_GLYPH_WIDE, GlyphBuffer, Cell, Attributes);
  }

  return EFI_NOT_FOUND;
}

EFI_STATUS
LookupGlyphWidth (
  IN  CHAR16  Char,
  OUT UINT8   *Width
  )
{
  if (Width == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (FindNarrowEntry (Char) != NULL) {
    *Width = EFI_GLYPH_WIDTH;
    return EFI_SUCCESS;
  }

  if (FindWideEntry (Char) != NULL) {
    *Width = 2 * EFI_GLYPH_WIDTH;
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}
