/** @file
  String-to-image renderer. Looks up one glyph per character of the pending
  line (the replacement glyph for characters the font lacks), measures the
  image the text needs, lays out the first text row and draws its glyphs
  with the console's foreground and background pixels.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>

#include "Blt/BltPixelWord.h"
#include "Console/TextConsole.h"
#include "Glyph/Glyph.h"
#include "Glyph/Renderer.h"

namespace {

// The pen's baseline row: the row just below the first 19-pixel text line.
constexpr INT32  kBaselineRow = EFI_GLYPH_HEIGHT;

// What the lookup gave each character of the line; a character without a
// glyph keeps a null bitmap, an all-zero cell and attribute 0.
struct LINE_GLYPHS {
  CONST UINT8           **Glyph;
  EFI_HII_GLYPH_INFO    *Cell;
  UINT8                 *Attributes;
  CHAR16                *Text;
};

// The arrays of a line of up to RENDERER_LINE_CAPACITY characters, reused
// by every render: a console line never takes pool for them. Only a longer
// string (the console never renders one) gets arrays from the pool.
CONST UINT8         *mLineGlyph[RENDERER_LINE_CAPACITY];
EFI_HII_GLYPH_INFO  mLineCell[RENDERER_LINE_CAPACITY];
UINT8               mLineAttributes[RENDERER_LINE_CAPACITY];
CHAR16              mLineText[RENDERER_LINE_CAPACITY + 1];

// Draws Count pixels of one glyph row into image row Row from image column
// Column on: pixel i takes bit FirstBit + i of Bits (bit 7 of a byte is the
// leftmost), Foreground when set, else Background, or nothing when
// Transparent. Pixels outside the image are skipped (a non-spacing glyph at
// the start of a line reaches left of column 0).
VOID
PutGlyphRow (
  IN EFI_IMAGE_OUTPUT               *Image,
  IN INT32                          Column,
  IN INT32                          Row,
  IN CONST UINT8                    *Bits,
  IN UINTN                          FirstBit,
  IN UINTN                          Count,
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background,
  IN BOOLEAN                        Transparent
  )
{
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Line;
  INTN                           First;
  INTN                           End;

  if ((Image->Image.Bitmap == NULL) || (Row < 0) || (Row >= (INT32)Image->Height)) {
    return;
  }

  First = (Column < 0) ? -(INTN)Column : 0;
  End   = (INTN)Image->Width - Column;
  if (End > (INTN)Count) {
    End = (INTN)Count;
  }

  Line = Image->Image.Bitmap + (UINTN)Row * Image->Width;
  for (INTN Index = First; Index < End; Index++) {
    CONST UINTN  Bit = FirstBit + (UINTN)Index;

    if ((Bits[Bit / 8] & (0x80u >> (Bit % 8))) != 0) {
      Line[Column + Index] = Foreground;
    } else if (!Transparent) {
      Line[Column + Index] = Background;
    }
  }
}

// Draws Rows whole rows of a narrow glyph, opaque, at image column Column
// from image row Top on, where all of them lie inside the image: what
// PutGlyphRow draws row by row, eight pixels a row without a loop.
VOID
PutNarrowGlyphCell (
  IN EFI_IMAGE_OUTPUT               *Image,
  IN UINTN                          Column,
  IN UINTN                          Top,
  IN CONST UINT8                    *Glyph,
  IN UINTN                          Rows,
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background
  )
{
  CONST UINT32                   Set   = BltPixelWord (&Foreground);
  CONST UINT32                   Clear = BltPixelWord (&Background);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Line = Image->Image.Bitmap + Top * Image->Width + Column;

  for (UINTN Y = 0; Y < Rows; Y++, Line += Image->Width) {
    CONST UINT8  Bits = Glyph[Y];

    StoreBltPixelWord (&Line[0], ((Bits & 0x80) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[1], ((Bits & 0x40) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[2], ((Bits & 0x20) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[3], ((Bits & 0x10) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[4], ((Bits & 0x08) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[5], ((Bits & 0x04) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[6], ((Bits & 0x02) != 0) ? Set : Clear);
    StoreBltPixelWord (&Line[7], ((Bits & 0x01) != 0) ? Set : Clear);
  }
}

UINTN
CountCharacters (
  IN CONST CHAR16  *String
  )
{
  UINTN  Count;

  for (Count = 0; String[Count] != 0; Count++) {
  }

  return Count;
}

// Arrays for Count characters, zero-filled as new ones from the pool.
EFI_STATUS
PrepareLineGlyphs (
  IN  UINTN        Count,
  OUT LINE_GLYPHS  *Line
  )
{
  if (Count <= RENDERER_LINE_CAPACITY) {
    Line->Glyph      = mLineGlyph;
    Line->Cell       = mLineCell;
    Line->Attributes = mLineAttributes;
    Line->Text       = mLineText;
    ZeroMem (mLineGlyph, Count * sizeof (mLineGlyph[0]));
    ZeroMem (mLineCell, Count * sizeof (mLineCell[0]));
    ZeroMem (mLineAttributes, Count * sizeof (mLineAttributes[0]));
    ZeroMem (mLineText, (Count + 1) * sizeof (mLineText[0]));
    return EFI_SUCCESS;
  }

  Line->Text = (CHAR16 *)AllocateZeroPool ((Count + 1) * sizeof (CHAR16));
  if (Line->Text == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Line->Glyph      = (CONST UINT8 **)AllocateZeroPool (Count * sizeof (UINT8 *));
  Line->Cell       = (EFI_HII_GLYPH_INFO *)AllocateZeroPool (Count * sizeof (EFI_HII_GLYPH_INFO));
  Line->Attributes = (UINT8 *)AllocateZeroPool (Count);
  if ((Line->Glyph == NULL) || (Line->Cell == NULL) || (Line->Attributes == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
LookUpLineGlyphs (
  IN CONST CHAR16  *String,
  IN UINTN         Count,
  IN LINE_GLYPHS   *Line
  )
{
  EFI_STATUS  Status;

  for (UINTN Index = 0; Index < Count; Index++) {
    CONST CHAR16  Char = String[Index];

    Line->Text[Index] = Char;
    if (GetLineBreakClass (Char) == LINE_BREAK_MANDATORY) {
      continue;
    }

    Status = LookupGlyph (Char, &Line->Glyph[Index], &Line->Cell[Index], &Line->Attributes[Index]);
    if (Status == EFI_NOT_FOUND) {
      Status = LookupGlyph (REPLACEMENT_CHARACTER, &Line->Glyph[Index], &Line->Cell[Index], &Line->Attributes[Index]);
      if (EFI_ERROR (Status)) {
        return EFI_INVALID_PARAMETER;
      }
    } else if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Line->Text[Count] = 0;
  return EFI_SUCCESS;
}

// Shrinks Image (whose Width and Height are the screen bounds) to the text:
// as wide as the widest line the bound wraps it into, as high as all lines.
VOID
MeasureLine (
  IN     CONST LINE_GLYPHS  *Line,
  IN     UINTN              Count,
  IN OUT EFI_IMAGE_OUTPUT   *Image
  )
{
  CONST INT32  Bound      = Image->Width;
  INT32        LineWidth  = 0;
  INT32        LineHeight = 0;
  INT32        Widest     = 0;
  INT32        Total      = 0;

  for (UINTN Index = 0; Index < Count; Index++) {
    CONST EFI_HII_GLYPH_INFO  *Cell = &Line->Cell[Index];

    if (LineWidth + Cell->AdvanceX > Bound) {
      Total     += LineHeight;
      Widest     = (LineWidth > Widest) ? LineWidth : Widest;
      LineWidth  = 0;
      LineHeight = 0;
    }

    if (Cell->Height + Cell->OffsetY > LineHeight) {
      LineHeight = Cell->Height + Cell->OffsetY;
    }

    LineWidth += Cell->AdvanceX;
  }

  Widest = (LineWidth > Widest) ? LineWidth : Widest;
  Total += LineHeight;

  if (Widest < 0) {
    Widest = 0;
  }

  if (Total < 0) {
    Total = 0;
  }

  if ((UINT32)Widest < Image->Width) {
    Image->Width = (UINT16)Widest;
  }

  if ((UINT32)Total < Image->Height) {
    Image->Height = (UINT16)Total;
  }
}

// The first row: the characters up to the one whose advance reaches the
// image width, and the right edge of its last glyph box.
VOID
LayOutFirstRow (
  IN  CONST LINE_GLYPHS     *Line,
  IN  UINTN                 Count,
  IN  CONST EFI_IMAGE_OUTPUT  *Image,
  OUT EFI_HII_ROW_INFO      *Row
  )
{
  UINTN  Sum = 0;
  UINTN  End = 0;

  for (UINTN Index = 0; Index < Count; Index++) {
    Sum += (UINTN)(INTN)Line->Cell[Index].AdvanceX;
    End  = Index;
    if (Sum >= Image->Width) {
      break;
    }
  }

  Row->StartIndex     = 0;
  Row->EndIndex       = End;
  Row->BaselineOffset = 0;
  Row->LineHeight     = (Image->Height < EFI_GLYPH_HEIGHT) ? Image->Height : EFI_GLYPH_HEIGHT;
  Row->LineWidth      = Sum - (UINTN)(INTN)Line->Cell[End].AdvanceX + (UINTN)(INTN)Line->Cell[End].OffsetX +
                        Line->Cell[End].Width;
  if (Row->LineWidth > Image->Width) {
    Row->LineWidth = Image->Width;
  }
}

VOID
DrawRow (
  IN CONST LINE_GLYPHS       *Line,
  IN CONST EFI_HII_ROW_INFO  *Row,
  IN CONST TEXT_COLOUR_PAIR  *Colours,
  IN EFI_IMAGE_OUTPUT        *Image
  )
{
  GLYPH_PEN  Pen    = { 0, kBaselineRow };
  UINTN      Offset = 0;

  for (UINTN Index = Row->StartIndex; Index <= Row->EndIndex; Index++) {
    if ((Row->LineWidth != 0) && (Row->LineWidth > Offset)) {
      BlitGlyphToImage (
        Line->Glyph[Index],
        Image,
        Colours->Foreground,
        Colours->Background,
        (INTN)(Row->LineWidth - Offset),
        Row->LineHeight,
        &Line->Cell[Index],
        Line->Attributes[Index],
        &Pen
        );
    }

    Offset += (UINTN)(INTN)Line->Cell[Index].AdvanceX;
  }
}

// A glyph that is both non-spacing and wide: its two 19-byte columns are
// drawn transparently, left then right, over the 16 pixels before the pen.
VOID
BlitWideNonSpacingGlyph (
  IN     CONST UINT8                    *Glyph,
  IN     EFI_IMAGE_OUTPUT               *Image,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background,
  IN     INTN                           RowWidth,
  IN     UINTN                          RowHeight,
  IN     CONST EFI_HII_GLYPH_INFO       *Cell,
  IN OUT GLYPH_PEN                      *Pen
  )
{
  EFI_HII_GLYPH_INFO  Column = { EFI_GLYPH_WIDTH, Cell->Height, 0, Cell->OffsetY, EFI_GLYPH_WIDTH };

  BlitProportionalGlyph (Glyph, Image, Foreground, Background, RowWidth, RowHeight, &Column, TRUE, Pen);
  BlitProportionalGlyph (
    (Glyph != NULL) ? Glyph + NARROW_GLYPH_BYTES : NULL,
    Image,
    Foreground,
    Background,
    RowWidth - EFI_GLYPH_WIDTH,
    RowHeight,
    &Column,
    TRUE,
    Pen
    );
}

}  // namespace

INT8
GetLineBreakClass (
  IN CHAR16  Char
  )
{
  switch (Char) {
    case 0x000A: case 0x000C: case 0x000D: case 0x2028: case 0x2029:
      return LINE_BREAK_MANDATORY;
    case 0x0020: case 0x058A: case 0x0F0B: case 0x1361: case 0x1680: case 0x17D5:
    case 0x2010: case 0x2012: case 0x2013: case 0x205F:
      return LINE_BREAK_SPACE;
    case 0x2014:
      return LINE_BREAK_BOTH;
    default:
      break;
  }

  if (((Char >= 0x2000) && (Char <= 0x2006)) || ((Char >= 0x2008) && (Char <= 0x200B))) {
    return LINE_BREAK_SPACE;
  }

  return LINE_BREAK_PROHIBITED;
}

VOID
BlitNarrowGlyph (
  IN     CONST UINT8                    *Glyph,
  IN     EFI_IMAGE_OUTPUT               *Image,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Foreground,
  IN     EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background,
  IN     INTN                           RowWidth,
  IN     UINTN                          RowHeight,
  IN OUT GLYPH_PEN                      *Pen
  )
{
  CONST UINTN  Rows    = (RowHeight < EFI_GLYPH_HEIGHT) ? RowHeight : EFI_GLYPH_HEIGHT;
  CONST UINTN  Columns = (RowWidth <= 0) ? 0 : ((RowWidth < EFI_GLYPH_WIDTH) ? (UINTN)RowWidth : EFI_GLYPH_WIDTH);
  CONST INT32  Top     = Pen->Baseline - EFI_GLYPH_HEIGHT;

  if ((Glyph != NULL) && (Image->Image.Bitmap != NULL) && (Columns == EFI_GLYPH_WIDTH) && (Pen->Column >= 0) &&
      ((UINTN)Pen->Column + EFI_GLYPH_WIDTH <= Image->Width) && (Top >= 0) && ((UINTN)Top + Rows <= Image->Height))
  {
    PutNarrowGlyphCell (Image, (UINTN)Pen->Column, (UINTN)Top, Glyph, Rows, Foreground, Background);
  } else if (Glyph != NULL) {
    for (UINTN Y = 0; Y < Rows; Y++) {
      PutGlyphRow (Image, Pen->Column, Top + (INT32)Y, &Glyph[Y], 0, Columns, Foreground, Background, FALSE);
    }
  }

  // The pen moves a whole cell, also when the glyph was cut.
  Pen->Column += EFI_GLYPH_WIDTH;
}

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
  )
{
  CONST UINTN  BytesPerRow = ((UINTN)Cell->Width + 7) / 8;
  CONST INT32  LineTop     = Pen->Baseline - EFI_GLYPH_HEIGHT;

  if (Glyph != NULL) {
    for (UINTN Y = 0; Y < Cell->Height; Y++) {
      CONST INT32  LineRow = EFI_GLYPH_HEIGHT - (INT32)Cell->Height - Cell->OffsetY + (INT32)Y;

      if ((LineRow < 0) || ((UINTN)LineRow >= RowHeight)) {
        break;
      }

      // Glyph columns X whose row offset OffsetX + X lies in 0 to RowWidth - 1.
      INTN  First = -(INTN)Cell->OffsetX;
      INTN  End   = RowWidth - (INTN)Cell->OffsetX;

      First = (First < 0) ? 0 : First;
      End   = (End > (INTN)Cell->Width) ? (INTN)Cell->Width : End;
      if (First < End) {
        PutGlyphRow (
          Image,
          Pen->Column + Cell->OffsetX + (INT32)First,
          LineTop + LineRow,
          Glyph + Y * BytesPerRow,
          (UINTN)First,
          (UINTN)(End - First),
          Foreground,
          Background,
          Transparent
          );
      }
    }
  }

  Pen->Column += Cell->AdvanceX;
}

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
  )
{
  // The first attribute bit that is set decides; other bits are ignored.
  if ((Attributes & EFI_GLYPH_NON_SPACING) != 0) {
    // Drawn over the previous glyph's cell with its set bits only; the
    // caller's pen stays.
    GLYPH_PEN  Moved = *Pen;

    Moved.Column -= Cell->AdvanceX;
    if ((Attributes & EFI_GLYPH_WIDE) != 0) {
      BlitWideNonSpacingGlyph (Glyph, Image, Foreground, Background, RowWidth, RowHeight, Cell, &Moved);
    } else {
      BlitProportionalGlyph (Glyph, Image, Foreground, Background, RowWidth, RowHeight, Cell, TRUE, &Moved);
    }
  } else if ((Attributes & EFI_GLYPH_WIDE) != 0) {
    BlitNarrowGlyph (Glyph, Image, Foreground, Background, RowWidth, RowHeight, Pen);
    BlitNarrowGlyph (
      (Glyph != NULL) ? Glyph + NARROW_GLYPH_BYTES : NULL,
      Image,
      Foreground,
      Background,
      RowWidth - EFI_GLYPH_WIDTH,
      RowHeight,
      Pen
      );
  } else if ((Attributes & GLYPH_ATTR_NARROW) != 0) {
    BlitNarrowGlyph (Glyph, Image, Foreground, Background, RowWidth, RowHeight, Pen);
  } else if ((Attributes & GLYPH_ATTR_PROPORTIONAL) != 0) {
    BlitProportionalGlyph (Glyph, Image, Foreground, Background, RowWidth, RowHeight, Cell, FALSE, Pen);
  }
}

EFI_STATUS
RenderStringToImage (
  IN     CONST TEXT_COLOUR_PAIR  *Colours,
  IN OUT EFI_IMAGE_OUTPUT        **Image
  )
{
  EFI_IMAGE_OUTPUT  *Target;
  BOOLEAN           Allocated;
  LINE_GLYPHS       Line;
  EFI_HII_ROW_INFO  Row;
  UINTN             Count;
  EFI_STATUS        Status;

  if ((mLineBuffer == NULL) || (Image == NULL) || (Colours == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Target    = *Image;
  Allocated = (BOOLEAN)(Target == NULL);
  if (Allocated) {
    // The screen is the upper bound; measuring shrinks it to the text.
    Target = (EFI_IMAGE_OUTPUT *)AllocateZeroPool (sizeof (EFI_IMAGE_OUTPUT));
    if (Target == NULL) {
      return EFI_OUT_OF_RESOURCES;
    }

    Target->Width  = (UINT16)mScreenWidth;
    Target->Height = (UINT16)mScreenHeight;
  }

  Count = CountCharacters (mLineBuffer);
  ZeroMem (&Line, sizeof (Line));
  Status = PrepareLineGlyphs (Count, &Line);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Status = LookUpLineGlyphs (mLineBuffer, Count, &Line);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (Allocated) {
    MeasureLine (&Line, Count, Target);
    // A 0-pixel image (an empty line, or only line breaks) gets no bitmap.
    if ((UINTN)Target->Width * Target->Height != 0) {
      Target->Image.Bitmap = (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)AllocateZeroPool (
                                                                 (UINTN)Target->Width * Target->Height * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL)
                                                                 );
      if (Target->Image.Bitmap == NULL) {
        return EFI_OUT_OF_RESOURCES;
      }
    }

    // The caller's pointer is written only once everything before succeeded.
    *Image = Target;
  }

  if ((Target->Height == 0) || (Count == 0) || (Target->Width == 0)) {
    return EFI_SUCCESS;
  }

  // Only the first row is laid out and drawn: the console's pending line
  // never holds more cells than one screen row, so it always fits in one.
  LayOutFirstRow (&Line, Count, Target, &Row);
  DrawRow (&Line, &Row, Colours, Target);
  return EFI_SUCCESS;
}
