/** @file
  The text console: the nine Simple Text Output operations on a grid of
  8 x 19 pixel cells centred on the screen. Printable characters collect in
  a line buffer; each run is rendered into one image and put on the screen
  with one Blt. The cursor is an 8 x 3 bar drawn over the saved pixels
  beneath it. Blt statuses are not looked at.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Pcd.h>
#include <PlatformPcd.h>

#include "Blt/BltEngine.h"
#include "Blt/BltPixelWord.h"
#include "Console/TextConsole.h"
#include "Core/EarlyVideo.h"
#include "Glyph/Glyph.h"
#include "Glyph/Renderer.h"

EARLY_TEXT_OUT_PPI  *mConsole;
CHAR16              *mLineBuffer;
UINTN               mPendingCount;
UINTN               mPendingCells;
UINT32              mScreenWidth;
UINT32              mScreenHeight;
BOOLEAN             mTextPpiInstalled;
BOOLEAN             mConsoleRunning;
EFI_IMAGE_OUTPUT    *mLineImage;
EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *mUnderLine;

// Attribute colours, indexed by the attribute's nibbles (Blue, Green, Red,
// Reserved).
CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  mTextColors[16] = {
  { 0x00, 0x00, 0x00, 0x00 },  // EFI_BLACK
  { 0x98, 0x00, 0x00, 0x00 },  // EFI_BLUE
  { 0x00, 0x98, 0x00, 0x00 },  // EFI_GREEN
  { 0x98, 0x98, 0x00, 0x00 },  // EFI_CYAN
  { 0x00, 0x00, 0x98, 0x00 },  // EFI_RED
  { 0x98, 0x00, 0x98, 0x00 },  // EFI_MAGENTA
  { 0x00, 0x40, 0x80, 0x00 },  // EFI_BROWN
  { 0x98, 0x98, 0x98, 0x00 },  // EFI_LIGHTGRAY
  { 0x10, 0x10, 0x10, 0x00 },  // EFI_DARKGRAY
  { 0xFF, 0x10, 0x10, 0x00 },  // EFI_LIGHTBLUE
  { 0x10, 0xFF, 0x10, 0x00 },  // EFI_LIGHTGREEN
  { 0xFF, 0xFF, 0xE0, 0x00 },  // EFI_LIGHTCYAN
  { 0x10, 0x10, 0xFF, 0x00 },  // EFI_LIGHTRED
  { 0xF0, 0x10, 0xFF, 0x00 },  // EFI_LIGHTMAGENTA
  { 0x10, 0xFF, 0xFF, 0x00 },  // EFI_YELLOW
  { 0xFF, 0xFF, 0xFF, 0x00 },  // EFI_WHITE
};

namespace {

constexpr UINTN  kMaxAttribute      = 0xFF;
constexpr UINTN  kStartAttribute    = EFI_TEXT_ATTR (EFI_WHITE, EFI_BLACK);
constexpr UINTN  kCursorSaveDelta   = EARLY_CURSOR_WIDTH * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL);

static_assert (kStartAttribute == 0x0F, "white on black");

SIMPLE_TEXT_OUTPUT_MODE *
TextMode (
  VOID
  )
{
  return mConsole->Mode;
}

UINTN
CellX (
  IN UINTN  Column
  )
{
  return mConsole->OriginX + Column * EFI_GLYPH_WIDTH;
}

UINTN
CellY (
  IN UINTN  Row
  )
{
  return mConsole->OriginY + Row * EFI_GLYPH_HEIGHT;
}

UINTN
CursorColumn (
  VOID
  )
{
  return (UINTN)TextMode ()->CursorColumn;
}

UINTN
CursorRow (
  VOID
  )
{
  return (UINTN)TextMode ()->CursorRow;
}

BOOLEAN
CursorOnLastRow (
  VOID
  )
{
  return (BOOLEAN)(CursorRow () + 1 == mConsole->Rows);
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL
ForegroundColour (
  VOID
  )
{
  return mTextColors[TextMode ()->Attribute & 0x0F];
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL
BackgroundColour (
  VOID
  )
{
  return mTextColors[(TextMode ()->Attribute >> 4) & 0x0F];
}

VOID
ConsoleBlt (
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL      *BltBuffer,
  IN EFI_GRAPHICS_OUTPUT_BLT_OPERATION  Operation,
  IN UINTN                              SourceX,
  IN UINTN                              SourceY,
  IN UINTN                              DestinationX,
  IN UINTN                              DestinationY,
  IN UINTN                              Width,
  IN UINTN                              Height,
  IN UINTN                              Delta
  )
{
  (VOID)mEarlyGop->Blt (mEarlyGop, BltBuffer, Operation, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
}

VOID
FillRectangle (
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Colour,
  IN UINTN                          X,
  IN UINTN                          Y,
  IN UINTN                          Width,
  IN UINTN                          Height
  )
{
  ConsoleBlt (&Colour, EfiBltVideoFill, 0, 0, X, Y, Width, Height, 0);
}

BOOLEAN
ReadTransparentBackgroundPcd (
  VOID
  )
{
  PCD_PPI  *Pcd;

  if (EFI_ERROR (PeiServicesLocatePpi (&gPcdPpiGuid, 0, NULL, (VOID **)&Pcd))) {
    return FALSE;
  }

  return Pcd->GetBool (PCD_TOKEN_TEXT_TRANSPARENT_BACKGROUND);
}

// A rendered line is one pool block (bitmap, and the transparency buffer as
// large): a run of more cells would fail to render on screens wider than
// 856 pixels and jam the console, so a longer run is flushed in parts.
#define MAX_POOL_BLOCK        0xFFE0u
#define MAX_CELLS_PER_RENDER  (MAX_POOL_BLOCK / (EFI_GLYPH_WIDTH * EFI_GLYPH_HEIGHT * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL)))

static_assert (MAX_CELLS_PER_RENDER == 107, "cells whose image fits one pool block");
static_assert (MAX_CELLS_PER_RENDER <= RENDERER_LINE_CAPACITY, "a render's glyph arrays need no pool");

// Pixels of the largest image a flush renders: one render of a full row.
UINTN
LineImagePixels (
  VOID
  )
{
  CONST UINTN  Cells = (mConsole->Columns < MAX_CELLS_PER_RENDER) ? mConsole->Columns : MAX_CELLS_PER_RENDER;

  return Cells * EFI_GLYPH_WIDTH * EFI_GLYPH_HEIGHT;
}

// The pending line's width as the renderer measures it: its characters'
// cells, except that a character of line-break class 0 (which only a font
// file can make printable) takes no room.
UINTN
MeasuredLineCells (
  OUT BOOLEAN  *AnyGlyph
  )
{
  UINTN  Cells = mPendingCells;
  UINT8  Width;

  *AnyGlyph = FALSE;
  for (UINTN Index = 0; Index < mPendingCount; Index++) {
    if (GetLineBreakClass (mLineBuffer[Index]) != LINE_BREAK_MANDATORY) {
      *AnyGlyph = TRUE;
    } else if (!EFI_ERROR (LookupGlyphWidth (mLineBuffer[Index], &Width))) {
      Cells -= Width / EFI_GLYPH_WIDTH;
    }
  }

  return Cells;
}

// The console's own render image, kept for its life and reused by every
// flush: RenderStringToImage allocates a new image for each call made with a
// NULL image pointer, and draws into the caller's image when it is given
// one. A flush passes this one in, sized as the renderer would measure the
// pending line (its glyphs' cells, one text row, or nothing when no
// character has a glyph) and cleared to 0 as a new image comes, so the
// pixels are those of a new image while the line costs no image of its own.
// A console whose image could not be allocated gets NULL here, and so a new
// image.
EFI_IMAGE_OUTPUT *
PreparedLineImage (
  VOID
  )
{
  BOOLEAN      AnyGlyph;
  CONST UINTN  Width  = MeasuredLineCells (&AnyGlyph) * EFI_GLYPH_WIDTH;
  CONST UINTN  Height = AnyGlyph ? EFI_GLYPH_HEIGHT : 0;

  if ((Width * EFI_GLYPH_HEIGHT > LineImagePixels ()) || (Width > (UINT16)mScreenWidth) ||
      ((UINT16)mScreenHeight < EFI_GLYPH_HEIGHT))
  {
    return NULL;
  }

  if (mLineImage == NULL) {
    EFI_IMAGE_OUTPUT  *Image = (EFI_IMAGE_OUTPUT *)AllocateZeroPool (sizeof (EFI_IMAGE_OUTPUT));

    if (Image == NULL) {
      return NULL;
    }

    Image->Image.Bitmap = (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)AllocateZeroPool (LineImagePixels () * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
    if (Image->Image.Bitmap == NULL) {
      return NULL;
    }

    mLineImage = Image;
  }

  mLineImage->Width  = (UINT16)Width;
  mLineImage->Height = (UINT16)Height;
  ZeroMem (mLineImage->Image.Bitmap, Width * Height * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  return mLineImage;
}

// Appends one printable character to the pending line, flushing first when
// it would not fit on the cursor's row or in one render.
EFI_STATUS
QueueCharacter (
  IN CHAR16  Char
  )
{
  UINT8       Width;
  UINTN       Cells;
  EFI_STATUS  Status;

  Status = LookupGlyphWidth (Char, &Width);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  Cells = Width / EFI_GLYPH_WIDTH;
  if ((CursorColumn () + mPendingCells + Cells > mConsole->Columns) ||
      (mPendingCells + Cells > MAX_CELLS_PER_RENDER))
  {
    // When the render fails the pending line stays full: the character is
    // dropped, never written past the line buffer, and the render's status
    // ends OutputString.
    Status = FlushLineBuffer ();
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // A wide character never straddles two rows; the last cell stays empty.
    if ((Cells == 2) && (CursorColumn () + 1 == mConsole->Columns)) {
      AdvanceCursor (1);
    }

    // Only a wide character on a one-column console can still not fit.
    if (CursorColumn () + mPendingCells + Cells > mConsole->Columns) {
      return EFI_UNSUPPORTED;
    }
  }

  mLineBuffer[mPendingCount] = Char;
  mPendingCount++;
  mPendingCells += Cells;
  return EFI_SUCCESS;
}

EFI_STATUS
BuildConsole (
  VOID
  )
{
  CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Info = mEarlyGop->Mode->Info;
  CONST UINT32                                Columns = Info->HorizontalResolution / EFI_GLYPH_WIDTH;
  CONST UINT32                                Rows    = Info->VerticalResolution / EFI_GLYPH_HEIGHT;
  EARLY_TEXT_OUT_PPI                          *Console;
  SIMPLE_TEXT_OUTPUT_MODE                     *Mode;

  // A screen narrower than one cell or lower than one row has no grid.
  if ((Columns == 0) || (Rows == 0)) {
    return EFI_UNSUPPORTED;
  }

  // Without a usable font file the built-in font stays.
  (VOID)LoadFontFile ();

  Console = (EARLY_TEXT_OUT_PPI *)AllocateZeroPool (sizeof (EARLY_TEXT_OUT_PPI));
  if (Console == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  mConsole                   = Console;
  Console->Reset             = ConsoleReset;
  Console->OutputString      = ConsoleOutputString;
  Console->TestString        = ConsoleTestString;
  Console->QueryMode         = ConsoleQueryMode;
  Console->SetMode           = ConsoleSetMode;
  Console->SetAttribute      = ConsoleSetAttribute;
  Console->ClearScreen       = ConsoleClearScreen;
  Console->SetCursorPosition = ConsoleSetCursorPosition;
  Console->EnableCursor      = ConsoleEnableCursor;
  Console->Marker            = EARLY_TEXT_OUT_MARKER;

  Mode = (SIMPLE_TEXT_OUTPUT_MODE *)AllocateZeroPool (sizeof (SIMPLE_TEXT_OUTPUT_MODE));
  if (Mode == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Mode->MaxMode       = (INT32)mEarlyGop->Mode->MaxMode;
  Mode->CursorVisible = FALSE;
  Console->Mode       = Mode;

  // The grid is centred; an odd remainder leaves its extra pixel on the
  // right or at the bottom.
  Console->Columns = Columns;
  Console->Rows    = Rows;
  Console->OriginX = (Info->HorizontalResolution - Columns * EFI_GLYPH_WIDTH) / 2;
  Console->OriginY = (Info->VerticalResolution - Rows * EFI_GLYPH_HEIGHT) / 2;
  mScreenWidth     = Info->HorizontalResolution;
  mScreenHeight    = Info->VerticalResolution;

  mLineBuffer = (CHAR16 *)AllocateZeroPool ((Columns + 1) * sizeof (CHAR16));
  if (mLineBuffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  mTextPpiDescriptor.Ppi = Console;
  mPendingCount          = 0;
  mPendingCells          = 0;
  mEarlyGop->TextOut     = Console;

  // White on black, cursor at (0, 0) and hidden.
  (VOID)ConsoleSetAttribute (Console, 0);
  (VOID)ConsoleClearScreen (Console);
  (VOID)ConsoleSetAttribute (Console, kStartAttribute);
  (VOID)ConsoleEnableCursor (Console, FALSE);
  return EFI_SUCCESS;
}

}  // namespace

EFI_STATUS
ConsoleStartUp (
  VOID
  )
{
  EFI_STATUS  Status;

  if (!mTextPpiInstalled) {
    Status = BuildConsole ();
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = PeiServicesInstallPpi (&mTextPpiDescriptor);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    mTextPpiInstalled = TRUE;
  }

  Status = PeiServicesNotifyPpi (&mEndOfPeiNotifyDescriptor);
  if (!EFI_ERROR (Status)) {
    mConsoleRunning = TRUE;
  }

  return Status;
}

EFI_STATUS
FlushLineBuffer (
  VOID
  )
{
  TEXT_COLOUR_PAIR  Colours;
  EFI_IMAGE_OUTPUT  *Image;
  EFI_STATUS        Status;

  if (mPendingCount == 0) {
    return EFI_SUCCESS;
  }

  mLineBuffer[mPendingCount] = 0;
  Colours.Foreground         = ForegroundColour ();
  Colours.Background         = BackgroundColour ();
  Image                      = PreparedLineImage ();
  Status                     = RenderStringToImage (&Colours, &Image);
  if (EFI_ERROR (Status)) {
    // The characters stay pending and the cursor stays.
    return Status;
  }

  ApplyTransparentBackground (Image->Width, Image->Height, Image->Image.Bitmap);
  ConsoleBlt (
    Image->Image.Bitmap,
    EfiBltBufferToVideo,
    0,
    0,
    CellX (CursorColumn ()),
    CellY (CursorRow ()),
    Image->Width,
    Image->Height,
    (UINTN)Image->Width * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL)
    );
  AdvanceCursor (Image->Width / EFI_GLYPH_WIDTH);
  mPendingCount = 0;
  mPendingCells = 0;
  return EFI_SUCCESS;
}

VOID
AdvanceCursor (
  IN UINTN  Cells
  )
{
  if (CursorColumn () + Cells < mConsole->Columns) {
    (VOID)ConsoleSetCursorPosition (mConsole, CursorColumn () + Cells, CursorRow ());
  } else if (CursorOnLastRow ()) {
    ScrollUpOneRow ();
    (VOID)ConsoleSetCursorPosition (mConsole, 0, CursorRow ());
  } else {
    (VOID)ConsoleSetCursorPosition (mConsole, 0, CursorRow () + 1);
  }
}

VOID
ScrollUpOneRow (
  VOID
  )
{
  CONST UINTN  Width = mConsole->Columns * EFI_GLYPH_WIDTH;
  CONST UINTN  Height = mConsole->Rows * EFI_GLYPH_HEIGHT;

  // With one text row there is nothing to move: the Blt refuses the empty
  // rectangle and the fill clears the row.
  ConsoleBlt (NULL, EfiBltVideoToVideo, mConsole->OriginX, mConsole->OriginY + EFI_GLYPH_HEIGHT,
    mConsole->OriginX, mConsole->OriginY, Width, Height - EFI_GLYPH_HEIGHT, 0);
  FillRectangle (BackgroundColour (), mConsole->OriginX, mConsole->OriginY + Height - EFI_GLYPH_HEIGHT, Width,
    EFI_GLYPH_HEIGHT);
}

VOID
SaveUnderCursor (
  VOID
  )
{
  ConsoleBlt (mConsole->CursorSave, EfiBltVideoToBltBuffer, CellX (CursorColumn ()),
    CellY (CursorRow ()) + EARLY_CURSOR_TOP, 0, 0, EARLY_CURSOR_WIDTH, EARLY_CURSOR_HEIGHT, kCursorSaveDelta);
}

VOID
DrawCursor (
  IN BOOLEAN  Visible
  )
{
  if (Visible) {
    FillRectangle (ForegroundColour (), CellX (CursorColumn ()), CellY (CursorRow ()) + EARLY_CURSOR_TOP,
      EARLY_CURSOR_WIDTH, EARLY_CURSOR_HEIGHT);
  } else {
    ConsoleBlt (mConsole->CursorSave, EfiBltBufferToVideo, 0, 0, CellX (CursorColumn ()),
      CellY (CursorRow ()) + EARLY_CURSOR_TOP, EARLY_CURSOR_WIDTH, EARLY_CURSOR_HEIGHT, kCursorSaveDelta);
  }
}

VOID
ApplyTransparentBackground (
  IN     UINTN                          Width,
  IN     UINTN                          Height,
  IN OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Bitmap
  )
{
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL        *Screen;
  CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  Background     = BackgroundColour ();
  CONST UINT32                         BackgroundWord = BltPixelWord (&Background);
  CONST UINTN                          Pixels         = Width * Height;

  // Read at every call: the platform may change it while PEI runs.
  if (!ReadTransparentBackgroundPcd () || (Bitmap == NULL) || (Pixels == 0)) {
    return;
  }

  // The screen under a line is read into one buffer kept for the console's
  // life, as large as the console's render image; only a larger image needs
  // a buffer of its own.
  if ((mUnderLine == NULL) && (Pixels <= LineImagePixels ())) {
    mUnderLine = (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)AllocateZeroPool (LineImagePixels () * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  }

  Screen = (Pixels <= LineImagePixels ()) ? mUnderLine : NULL;
  if (Screen != NULL) {
    ZeroMem (Screen, Pixels * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  } else {
    Screen = (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)AllocateZeroPool (Pixels * sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL));
  }

  if (Screen == NULL) {
    // The text is drawn opaque.
    return;
  }

  ConsoleBlt (Screen, EfiBltVideoToBltBuffer, CellX (CursorColumn ()), CellY (CursorRow ()), 0, 0, Width, Height, 0);
  for (UINTN Index = 0; Index < Pixels; Index++) {
    if (BltPixelWord (&Bitmap[Index]) == BackgroundWord) {
      StoreBltPixelWord (&Bitmap[Index], BltPixelWord (&Screen[Index]));
    }
  }
}

EFI_STATUS
EFIAPI
ConsoleReset (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN BOOLEAN             ExtendedVerification
  )
{
  (VOID)This;
  (VOID)ExtendedVerification;
  (VOID)ConsoleSetAttribute (mConsole, kStartAttribute);
  (VOID)ConsoleClearScreen (mConsole);
  (VOID)ConsoleSetCursorPosition (mConsole, 0, 0);
  (VOID)ConsoleEnableCursor (mConsole, FALSE);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleOutputString (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN CHAR16              *String
  )
{
  BOOLEAN     WasVisible;
  EFI_STATUS  Status;

  (VOID)This;
  // A public PPI: a missing string is refused, not followed.
  if (String == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  // The cursor stays hidden for the whole call.
  WasVisible = TextMode ()->CursorVisible;
  if (WasVisible) {
    (VOID)ConsoleEnableCursor (mConsole, FALSE);
  }

  // A control character moves the cursor only once the line before it is
  // on the screen: when that line cannot be drawn, the string ends with the
  // render's status, the line stays pending and nothing scrolls it away.
  Status = EFI_SUCCESS;
  for ( ; (*String != CHAR_NULL) && !EFI_ERROR (Status); String++) {
    switch (*String) {
      case CHAR_BACKSPACE:
        // Nothing is erased, and the cursor never goes back a row.
        Status = FlushLineBuffer ();
        if (!EFI_ERROR (Status) && (CursorColumn () > 0)) {
          (VOID)ConsoleSetCursorPosition (mConsole, CursorColumn () - 1, CursorRow ());
        }

        break;
      case CHAR_LINEFEED:
        Status = FlushLineBuffer ();
        if (EFI_ERROR (Status)) {
          break;
        }

        if (CursorOnLastRow ()) {
          ScrollUpOneRow ();
        } else {
          (VOID)ConsoleSetCursorPosition (mConsole, CursorColumn (), CursorRow () + 1);
        }

        break;
      case CHAR_CARRIAGE_RETURN:
        Status = FlushLineBuffer ();
        if (!EFI_ERROR (Status)) {
          (VOID)ConsoleSetCursorPosition (mConsole, 0, CursorRow ());
        }

        break;
      default:
        // Any other character, control characters included, needs a glyph;
        // the first without one ends the string.
        Status = QueueCharacter (*String);
        break;
    }
  }

  // A failed final render leaves the line pending and is not reported.
  (VOID)FlushLineBuffer ();
  if (WasVisible) {
    (VOID)ConsoleEnableCursor (mConsole, TRUE);
  }

  return Status;
}

EFI_STATUS
EFIAPI
ConsoleTestString (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN CHAR16              *String
  )
{
  UINT8  Width;

  (VOID)This;
  // Refused rather than followed, as in OutputString.
  if (String == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  for ( ; *String != CHAR_NULL; String++) {
    if ((*String == CHAR_BACKSPACE) || (*String == CHAR_LINEFEED) || (*String == CHAR_CARRIAGE_RETURN)) {
      continue;
    }

    if (EFI_ERROR (LookupGlyphWidth (*String, &Width))) {
      return EFI_UNSUPPORTED;
    }
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleQueryMode (
  IN  EARLY_TEXT_OUT_PPI  *This,
  IN  UINTN               ModeNumber,
  OUT UINTN               *Columns,
  OUT UINTN               *Rows
  )
{
  (VOID)This;
  // A public PPI: missing result pointers are refused, not written through.
  if ((Columns == NULL) || (Rows == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (ModeNumber >= (UINTN)TextMode ()->MaxMode) {
    return EFI_UNSUPPORTED;
  }

  // Every valid mode number has the same grid.
  *Columns = mConsole->Columns;
  *Rows    = mConsole->Rows;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleSetMode (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN UINTN               ModeNumber
  )
{
  (VOID)This;
  if (ModeNumber >= (UINTN)TextMode ()->MaxMode) {
    return EFI_UNSUPPORTED;
  }

  // The grid stays and so does the record's Mode.
  (VOID)ConsoleClearScreen (mConsole);
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleSetAttribute (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN UINTN               Attribute
  )
{
  (VOID)This;
  if (Attribute > kMaxAttribute) {
    return EFI_UNSUPPORTED;
  }

  // Nothing is redrawn; later text, clears, scrolls and the cursor use it.
  TextMode ()->Attribute = (INT32)Attribute;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleClearScreen (
  IN EARLY_TEXT_OUT_PPI  *This
  )
{
  CONST BOOLEAN  WasVisible = TextMode ()->CursorVisible;
  CONST UINT32   Width      = mEarlyGop->Mode->Info->HorizontalResolution;
  CONST UINT32   Height     = mEarlyGop->Mode->Info->VerticalResolution;

  (VOID)This;
  // A visible cursor is taken down before the fill, so that restoring its
  // saved pixels afterwards cannot bring old screen content back.
  if (WasVisible) {
    (VOID)ConsoleEnableCursor (mConsole, FALSE);
  }

  // The whole screen, not just Columns x 8 by Rows x 19 from pixel (0, 0):
  // the cells start at the text origin, and a rectangle anchored at (0, 0)
  // would leave the bottom pixel rows of the last text row (descenders and
  // the cursor bar) uncleared.
  FillRectangle (BackgroundColour (), 0, 0, Width, Height);
  if (EFI_ERROR (ConsoleSetCursorPosition (mConsole, 0, 0))) {
    TextMode ()->CursorColumn = 0;
    TextMode ()->CursorRow    = 0;
  }

  if (WasVisible) {
    (VOID)ConsoleEnableCursor (mConsole, TRUE);
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleSetCursorPosition (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN UINTN               Column,
  IN UINTN               Row
  )
{
  (VOID)This;
  if ((Column >= mConsole->Columns) || (Row >= mConsole->Rows)) {
    return EFI_UNSUPPORTED;
  }

  if (TextMode ()->CursorVisible) {
    (VOID)ConsoleEnableCursor (mConsole, FALSE);
    TextMode ()->CursorColumn = (INT32)Column;
    TextMode ()->CursorRow    = (INT32)Row;
    (VOID)ConsoleEnableCursor (mConsole, TRUE);
  } else {
    TextMode ()->CursorColumn = (INT32)Column;
    TextMode ()->CursorRow    = (INT32)Row;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
ConsoleEnableCursor (
  IN EARLY_TEXT_OUT_PPI  *This,
  IN BOOLEAN             Visible
  )
{
  (VOID)This;
  Visible = Visible ? TRUE : FALSE;
  if (Visible == TextMode ()->CursorVisible) {
    return EFI_SUCCESS;
  }

  TextMode ()->CursorVisible = Visible;
  if (Visible) {
    SaveUnderCursor ();
    DrawCursor (TRUE);
  } else {
    DrawCursor (FALSE);
  }

  return EFI_SUCCESS;
}
