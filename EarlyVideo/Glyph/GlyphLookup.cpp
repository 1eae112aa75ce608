/** @file
  Glyph and glyph-width lookups on the active simple-font package.

  Lookups are linear: the first entry with the character wins, and narrow
  entries are searched before wide ones. Entries lie 22 and 44 bytes apart
  from any start address, so they are read without alignment assumptions.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Glyph/BuiltInFonts.h>

#include "Glyph/Glyph.h"

CONST UINT8  *mFontPackage = mBuiltInSimpleFont;
UINT16       mFontNarrowCount = (UINT16)(mBuiltInSimpleFont[FONT_PACKAGE_NARROW_COUNT_OFFSET] |
                                         (mBuiltInSimpleFont[FONT_PACKAGE_NARROW_COUNT_OFFSET + 1] << 8));
UINT16       mFontWideCount   = (UINT16)(mBuiltInSimpleFont[FONT_PACKAGE_WIDE_COUNT_OFFSET] |
                                         (mBuiltInSimpleFont[FONT_PACKAGE_WIDE_COUNT_OFFSET + 1] << 8));

VOID
UseFontPackage (
  IN CONST UINT8  *Package,
  IN UINT16       NarrowCount,
  IN UINT16       WideCount
  )
{
  mFontPackage     = Package;
  mFontNarrowCount = NarrowCount;
  mFontWideCount   = WideCount;
}

namespace {

// The counts are the ones taken when the package was checked, never read
// again from the package: a font file lies in a volume that can change
// under the module.
UINT16
NarrowGlyphCount (
  VOID
  )
{
  return mFontNarrowCount;
}

UINT16
WideGlyphCount (
  VOID
  )
{
  return mFontWideCount;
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

// Where the active package keeps a character's glyph. A console character
// is looked up twice, for its width when it is queued and for its glyph
// when its line is drawn, and text repeats characters: the result of each
// search is kept in a direct-mapped slot per character, so that the package
// is searched once per character (and again only when a slot is shared).
// The slots belong to one package with its counts; another package empties
// them.
enum GLYPH_ENTRY_KIND : UINT8 {
  GlyphEntryUnknown = 0,
  GlyphEntryNarrow,
  GlyphEntryWide,
  GlyphEntryAbsent
};

typedef struct {
  CONST UINT8    *Entry;
  CHAR16         Char;
  UINT8          Kind;
} GLYPH_CACHE_SLOT;

constexpr UINTN  kGlyphCacheSlots = 256;

static_assert ((kGlyphCacheSlots & (kGlyphCacheSlots - 1)) == 0, "slots are chosen by the character's low bits");

GLYPH_CACHE_SLOT  mGlyphCache[kGlyphCacheSlots];
CONST UINT8       *mGlyphCachePackage;
UINT16            mGlyphCacheNarrowCount;
UINT16            mGlyphCacheWideCount;

}  // namespace

VOID
ForgetGlyphEntries (
  VOID
  )
{
  ZeroMem (mGlyphCache, sizeof (mGlyphCache));
  mGlyphCachePackage = NULL;
}

namespace {

CONST UINT8 *
FindEntry (
  IN  CHAR16  Char,
  OUT UINT8   *Kind
  )
{
  GLYPH_CACHE_SLOT  *Slot;

  if ((mGlyphCachePackage != mFontPackage) || (mGlyphCacheNarrowCount != NarrowGlyphCount ()) ||
      (mGlyphCacheWideCount != WideGlyphCount ()))
  {
    ForgetGlyphEntries ();
    mGlyphCachePackage     = mFontPackage;
    mGlyphCacheNarrowCount = NarrowGlyphCount ();
    mGlyphCacheWideCount   = WideGlyphCount ();
  }

  Slot = &mGlyphCache[Char & (kGlyphCacheSlots - 1)];
  if ((Slot->Kind == GlyphEntryUnknown) || (Slot->Char != Char)) {
    Slot->Char  = Char;
    Slot->Entry = FindNarrowEntry (Char);
    Slot->Kind  = GlyphEntryNarrow;
    if (Slot->Entry == NULL) {
      Slot->Entry = FindWideEntry (Char);
      Slot->Kind  = (Slot->Entry != NULL) ? GlyphEntryWide : GlyphEntryAbsent;
    }
  }

  *Kind = Slot->Kind;
  return Slot->Entry;
}

// The glyph is read where the package keeps it: a wide entry's two columns
// are contiguous (GlyphCol1 then GlyphCol2), so its bytes 0-18 are the left
// column and 19-37 the right.
VOID
DescribeGlyph (
  IN  CONST UINT8         *Entry,
  IN  UINT16              Width,
  IN  UINT8               AddedAttribute,
  OUT CONST UINT8         **GlyphBuffer,
  OUT EFI_HII_GLYPH_INFO  *Cell,
  OUT UINT8               *Attributes
  )
{
  *GlyphBuffer   = Entry + OFFSET_OF (EFI_NARROW_GLYPH, GlyphCol1);
  Cell->Width    = Width;
  Cell->Height   = EFI_GLYPH_HEIGHT;
  Cell->AdvanceX = (INT16)Width;
  if (Attributes != NULL) {
    *Attributes = (UINT8)(Entry[OFFSET_OF (EFI_NARROW_GLYPH, Attributes)] | AddedAttribute);
  }
}

}  // namespace

EFI_STATUS
LookupGlyph (
  IN  CHAR16              Char,
  OUT CONST UINT8         **GlyphBuffer,
  OUT EFI_HII_GLYPH_INFO  *Cell,
  OUT UINT8               *Attributes OPTIONAL
  )
{
  CONST UINT8  *Entry;
  UINT8        Kind;

  if ((GlyphBuffer == NULL) || (Cell == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  ZeroMem (Cell, sizeof (*Cell));

  // The entry's kind decides the bitmap's size: a narrow entry whose own
  // attribute claims to be wide is a narrow glyph all the same, or the
  // renderer would read a second column that the 19 bytes do not have.
  Entry = FindEntry (Char, &Kind);
  if (Kind == GlyphEntryNarrow) {
    DescribeGlyph (Entry, EFI_GLYPH_WIDTH, GLYPH_ATTR_NARROW, GlyphBuffer, Cell, Attributes);
    if (Attributes != NULL) {
      *Attributes &= (UINT8) ~EFI_GLYPH_WIDE;
    }

    return EFI_SUCCESS;
  }

  if (Kind == GlyphEntryWide) {
    DescribeGlyph (Entry, 2 * EFI_GLYPH_WIDTH, EFI_GLYPH_WIDE, GlyphBuffer, Cell, Attributes);
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}

EFI_STATUS
LookupGlyphWidth (
  IN  CHAR16  Char,
  OUT UINT8   *Width
  )
{
  UINT8  Kind;

  if (Width == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  (VOID)FindEntry (Char, &Kind);
  if (Kind == GlyphEntryNarrow) {
    *Width = EFI_GLYPH_WIDTH;
    return EFI_SUCCESS;
  }

  if (Kind == GlyphEntryWide) {
    *Width = 2 * EFI_GLYPH_WIDTH;
    return EFI_SUCCESS;
  }

  return EFI_NOT_FOUND;
}
