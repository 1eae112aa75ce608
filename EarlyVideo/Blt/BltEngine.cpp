/** @file
  EARLY_GOP_PPI and its Blt engine.

  The frame buffer is written but never read. Every operation works in the
  shadow, which has the frame buffer's geometry and pixel format, and then
  copies the touched rows from the shadow to the frame buffer as whole-row
  block copies (a fill sets both alike). Reads come from the shadow.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>

#include "Blt/BltEngine.h"
#include "Blt/BltPixelWord.h"
#include "Blt/BltRowCopy.h"
#include "Core/EarlyVideo.h"

EARLY_GOP_PPI         *mEarlyGop;
EFI_PHYSICAL_ADDRESS  mShadowBuffer;
UINT8                 mChannelShift[PIXEL_CHANNEL_COUNT];
UINT8                 mChannelMask[PIXEL_CHANNEL_COUNT];
UINT8                 mChannelWidth[PIXEL_CHANNEL_COUNT];

// TRUE once the Blt PPI is installed. A later start-up run (after a console
// failure) reuses that PPI, its mode and its shadow instead of installing a
// second Blt PPI that other modules could not tell from the first.
BOOLEAN  mBltPpiInstalled;

namespace {

constexpr UINTN  kBytesPerPixel = sizeof (UINT32);

static_assert (sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == kBytesPerPixel, "Blt pixel");

CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *
CurrentModeInfo (
  VOID
  )
{
  return mEarlyGop->Mode->Info;
}

UINTN
ScanLineBytes (
  VOID
  )
{
  return (UINTN)CurrentModeInfo ()->PixelsPerScanLine * kBytesPerPixel;
}

UINT8 *
ShadowAt (
  IN UINTN  X,
  IN UINTN  Y
  )
{
  return (UINT8 *)(UINTN)mShadowBuffer + Y * ScanLineBytes () + X * kBytesPerPixel;
}

UINT8 *
FrameBufferAt (
  IN UINTN  X,
  IN UINTN  Y
  )
{
  return (UINT8 *)(UINTN)mEarlyGop->Mode->FrameBufferBase + Y * ScanLineBytes () + X * kBytesPerPixel;
}

EFI_GRAPHICS_OUTPUT_BLT_PIXEL *
BltBufferAt (
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *BltBuffer,
  IN UINTN                          X,
  IN UINTN                          Y,
  IN UINTN                          Delta
  )
{
  // The caller's offsets are 32-bit arithmetic and may wrap (a Delta near
  // 2^32 walks rows backwards), so the address is formed as a number: a
  // pointer that wraps would be undefined.
  return (EFI_GRAPHICS_OUTPUT_BLT_PIXEL *)((UINTN)BltBuffer + Y * Delta + X * kBytesPerPixel);
}

// The channel's bits, shifted down to bit 0: the mask byte for channels of
// up to 8 bits (holes in a mask stay holes), all Width bits for wider ones.
UINT32
ChannelFieldMask (
  IN UINTN  Channel
  )
{
  CONST UINT8  Width = mChannelWidth[Channel];

  return (Width <= 8) ? (UINT32)mChannelMask[Channel] : ((Width >= 32) ? 0xFFFFFFFFu : ((1u << Width) - 1));
}

// A bit-mask channel is Width bits wide: an 8-bit Blt value keeps its high
// Width bits on the screen, and a screen value fills the high bits of the
// 8-bit one, so white stays white and dark colours stay dark on any mask.
// With 8-bit channels both conversions are plain shifts and masks.
UINT32
ChannelToScreen (
  IN UINT8  Value,
  IN UINTN  Channel
  )
{
  CONST UINT8  Width = mChannelWidth[Channel];
  UINT32       Field;

  if (Width == 0) {
    return 0;
  }

  Field = (Width >= 8) ? ((UINT32)Value << (Width - 8)) : ((UINT32)Value >> (8 - Width));
  return (Field & ChannelFieldMask (Channel)) << (mChannelShift[Channel] & 31);
}

UINT8
ChannelFromScreen (
  IN UINT32  Pixel,
  IN UINTN   Channel
  )
{
  CONST UINT8  Width = mChannelWidth[Channel];
  UINT32       Field;

  if (Width == 0) {
    return 0;
  }

  Field = (Pixel >> (mChannelShift[Channel] & 31)) & ChannelFieldMask (Channel);
  return (UINT8)((Width >= 8) ? (Field >> (Width - 8)) : (Field << (8 - Width)));
}

UINT32
BltPixelToScreen (
  IN CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Pixel
  )
{
  return ChannelToScreen (Pixel->Blue, PIXEL_CHANNEL_BLUE) |
         ChannelToScreen (Pixel->Green, PIXEL_CHANNEL_GREEN) |
         ChannelToScreen (Pixel->Red, PIXEL_CHANNEL_RED);
}

VOID
ScreenToBltPixel (
  IN  UINT32                         Screen,
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Pixel
  )
{
  Pixel->Blue     = ChannelFromScreen (Screen, PIXEL_CHANNEL_BLUE);
  Pixel->Green    = ChannelFromScreen (Screen, PIXEL_CHANNEL_GREEN);
  Pixel->Red      = ChannelFromScreen (Screen, PIXEL_CHANNEL_RED);
  Pixel->Reserved = 0;
}

// X + Width and Y + Height within the screen, without wrap-around.
BOOLEAN
RectangleFitsScreen (
  IN UINTN  X,
  IN UINTN  Y,
  IN UINTN  Width,
  IN UINTN  Height
  )
{
  CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Info = CurrentModeInfo ();

  return (BOOLEAN)((Width <= Info->HorizontalResolution) && (X <= Info->HorizontalResolution - Width) &&
                   (Height <= Info->VerticalResolution) && (Y <= Info->VerticalResolution - Height));
}

VOID
CopyShadowRowToFrameBuffer (
  IN UINTN  X,
  IN UINTN  Y,
  IN UINTN  Width
  )
{
  CopyMem (FrameBufferAt (X, Y), ShadowAt (X, Y), Width * kBytesPerPixel);
}

// Sets Height rows of Width pixels from First on (one surface, shadow or
// frame buffer) to Screen. Rows that span the whole scan line lie end to
// end and are set with one store run.
VOID
FillSurfaceRows (
  IN UINT8   *First,
  IN UINTN   Width,
  IN UINTN   Height,
  IN UINT32  Screen
  )
{
  CONST UINTN  RowBytes = Width * kBytesPerPixel;

  if (RowBytes == ScanLineBytes ()) {
    SetMem32 (First, RowBytes * Height, Screen);
    return;
  }

  for (UINTN Row = 0; Row < Height; Row++) {
    SetMem32 (First + Row * ScanLineBytes (), RowBytes, Screen);
  }
}

// The colour is set in the shadow and in the frame buffer alike: the frame
// buffer gets the very words that the shadow holds, without a copy.
VOID
BltVideoFill (
  IN CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Colour,
  IN UINTN                                X,
  IN UINTN                                Y,
  IN UINTN                                Width,
  IN UINTN                                Height
  )
{
  CONST UINT32  Screen = BltPixelToScreen (Colour);

  FillSurfaceRows (ShadowAt (X, Y), Width, Height, Screen);
  FillSurfaceRows (FrameBufferAt (X, Y), Width, Height, Screen);
}

VOID
BltVideoToBuffer (
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *BltBuffer,
  IN UINTN                          SourceX,
  IN UINTN                          SourceY,
  IN UINTN                          DestinationX,
  IN UINTN                          DestinationY,
  IN UINTN                          Width,
  IN UINTN                          Height,
  IN UINTN                          Delta
  )
{
  CONST BOOLEAN  SameLayout = (BOOLEAN)(CurrentModeInfo ()->PixelFormat == PixelBlueGreenRedReserved8BitPerColor);

  for (UINTN Row = 0; Row < Height; Row++) {
    CONST UINT32                   *Source      = (CONST UINT32 *)ShadowAt (SourceX, SourceY + Row);
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Destination = BltBufferAt (BltBuffer, DestinationX, DestinationY + Row, Delta);

    if (SameLayout) {
      CopyBgrRowToBltBuffer (Destination, Source, Width);
    } else {
      for (UINTN Index = 0; Index < Width; Index++) {
        ScreenToBltPixel (Source[Index], &Destination[Index]);
      }
    }
  }
}

VOID
BltBufferToVideo (
  IN EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *BltBuffer,
  IN UINTN                          SourceX,
  IN UINTN                          SourceY,
  IN UINTN                          DestinationX,
  IN UINTN                          DestinationY,
  IN UINTN                          Width,
  IN UINTN                          Height,
  IN UINTN                          Delta
  )
{
  // Blt pixels already have the screen layout in BGR mode: whole rows are
  // copied as they are, the Reserved byte along.
  CONST BOOLEAN  SameLayout = (BOOLEAN)(CurrentModeInfo ()->PixelFormat == PixelBlueGreenRedReserved8BitPerColor);

  for (UINTN Row = 0; Row < Height; Row++) {
    CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Source      = BltBufferAt (BltBuffer, SourceX, SourceY + Row, Delta);
    UINT32                               *Destination = (UINT32 *)ShadowAt (DestinationX, DestinationY + Row);

    if (SameLayout) {
      CopyMem (Destination, Source, Width * kBytesPerPixel);
    } else {
      for (UINTN Index = 0; Index < Width; Index++) {
        Destination[Index] = BltPixelToScreen (&Source[Index]);
      }
    }
  }

  for (UINTN Row = 0; Row < Height; Row++) {
    CopyShadowRowToFrameBuffer (DestinationX, DestinationY + Row, Width);
  }
}

VOID
BltVideoToVideo (
  IN UINTN  SourceX,
  IN UINTN  SourceY,
  IN UINTN  DestinationX,
  IN UINTN  DestinationY,
  IN UINTN  Width,
  IN UINTN  Height
  )
{
  // Rows are taken in the order that never overwrites a source row before
  // it is read; within a row the move is overlap-safe.
  CONST BOOLEAN  BottomUp = (BOOLEAN)(DestinationY > SourceY);

  for (UINTN Step = 0; Step < Height; Step++) {
    CONST UINTN  Row = BottomUp ? Height - 1 - Step : Step;

    CopyMem (ShadowAt (DestinationX, DestinationY + Row), ShadowAt (SourceX, SourceY + Row), Width * kBytesPerPixel);
    CopyShadowRowToFrameBuffer (DestinationX, DestinationY + Row, Width);
  }
}

VOID
SetUpChannelFromMask (
  IN UINTN   Channel,
  IN UINT32  Mask
  )
{
  UINT8  Shift;

  UINT8  Top;

  if (Mask == 0) {
    mChannelShift[Channel] = PIXEL_CHANNEL_EMPTY;
    mChannelMask[Channel]  = 0;
    mChannelWidth[Channel] = 0;
    return;
  }

  for (Shift = 0; (Mask & (1u << Shift)) == 0; Shift++) {
  }

  for (Top = 31; (Mask & (1u << Top)) == 0; Top--) {
  }

  mChannelShift[Channel] = Shift;
  mChannelMask[Channel]  = (UINT8)(Mask >> Shift);
  mChannelWidth[Channel] = (UINT8)(Top - Shift + 1);
}

VOID
SetUpChannel (
  IN UINTN  Channel,
  IN UINT8  Shift
  )
{
  mChannelShift[Channel] = Shift;
  mChannelMask[Channel]  = 0xFF;
  mChannelWidth[Channel] = 8;
}

// The operation as the caller passed it. Other modules may pass any 32-bit
// value, so it is read as a plain integer, not trusted to be an enumerator.
INT32
OperationCode (
  IN CONST EFI_GRAPHICS_OUTPUT_BLT_OPERATION  *BltOperation
  )
{
  INT32  Code;

  static_assert (sizeof (Code) == sizeof (*BltOperation), "Blt operation");
  CopyMem (&Code, BltOperation, sizeof (Code));
  return Code;
}

EFI_STATUS
AllocateModeStructures (
  VOID
  )
{
  EARLY_GOP_PPI                         *Gop;
  EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE     *Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Info;

  Gop  = (EARLY_GOP_PPI *)AllocateZeroPool (sizeof (EARLY_GOP_PPI));
  Mode = (Gop == NULL) ? NULL : (EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *)AllocateZeroPool (sizeof (*Mode));
  Info = (Mode == NULL) ? NULL : (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)AllocateZeroPool (sizeof (*Info));
  if (Info == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Mode->Info = Info;
  Gop->Mode  = Mode;
  mEarlyGop  = Gop;
  return EFI_SUCCESS;
}

// The mode comes from whichever module produced the Graphics PPI, so it is
// checked before anything is sized or drawn from it: a frame buffer to draw
// into (not Blt-only), every row within the pitch, every row inside the
// frame buffer, and a shadow whose size fits in 32 bits.
BOOLEAN
ModeIsDrawable (
  VOID
  )
{
  CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Info = CurrentModeInfo ();
  UINT64                                      Bytes;

  if ((Info == NULL) || ((UINT32)Info->PixelFormat >= (UINT32)PixelBltOnly) ||
      (Info->PixelsPerScanLine < Info->HorizontalResolution))
  {
    return FALSE;
  }

  Bytes = (UINT64)Info->PixelsPerScanLine * Info->VerticalResolution * kBytesPerPixel;
  return (BOOLEAN)((Bytes <= 0xFFFFFFFFull) && (Bytes <= mEarlyGop->Mode->FrameBufferSize));
}

EFI_STATUS
AllocateShadow (
  VOID
  )
{
  CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Info = CurrentModeInfo ();
  UINT32                                      Size;
  UINTN                                       Pages;
  EFI_PHYSICAL_ADDRESS                        Address;
  EFI_STATUS                                  Status;

  Size   = Info->PixelsPerScanLine * Info->VerticalResolution * (UINT32)kBytesPerPixel;
  Pages  = Size / EFI_PAGE_SIZE + (((Size % EFI_PAGE_SIZE) != 0) ? 1 : 0);
  Status = PeiServicesAllocatePages (EfiBootServicesCode, Pages, &Address);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // The shadow starts cleared, so every pixel read back from it is defined.
  mShadowBuffer = Address;
  ZeroMem ((VOID *)(UINTN)mShadowBuffer, Size);
  return EFI_SUCCESS;
}

EFI_STATUS
InstallBltPpi (
  VOID
  )
{
  EFI_STATUS  Status;

  mEarlyGop->QueryMode  = EarlyGopQueryMode;
  mEarlyGop->SetMode    = EarlyGopSetMode;
  mEarlyGop->Blt        = EarlyGopBlt;
  mBltPpiDescriptor.Ppi = mEarlyGop;
  Status                = PeiServicesInstallPpi (&mBltPpiDescriptor);
  if (!EFI_ERROR (Status)) {
    mBltPpiInstalled = TRUE;
  }

  return Status;
}

// Later phases find the frame buffer through the Graphics Info HOB. This
// module's own bring-up builds it; a foreign Graphics PPI may not have.
EFI_STATUS
EnsureGraphicsInfoHob (
  VOID
  )
{
  EFI_PEI_GRAPHICS_INFO_HOB  *InfoHob;

  if (GetFirstGuidHob (&gEfiGraphicsInfoHobGuid) != NULL) {
    return EFI_SUCCESS;
  }

  InfoHob = (EFI_PEI_GRAPHICS_INFO_HOB *)BuildGuidHob (&gEfiGraphicsInfoHobGuid, sizeof (EFI_PEI_GRAPHICS_INFO_HOB));
  if (InfoHob == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  InfoHob->FrameBufferBase = mEarlyGop->Mode->FrameBufferBase;
  InfoHob->FrameBufferSize = (UINT32)mEarlyGop->Mode->FrameBufferSize;
  CopyMem (&InfoHob->GraphicsMode, CurrentModeInfo (), sizeof (InfoHob->GraphicsMode));
  return EFI_SUCCESS;
}

}  // namespace

VOID
SetUpPixelMasks (
  VOID
  )
{
  CONST EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Info = CurrentModeInfo ();

  switch (Info->PixelFormat) {
    case PixelRedGreenBlueReserved8BitPerColor:
      SetUpChannel (PIXEL_CHANNEL_RED, 0);
      SetUpChannel (PIXEL_CHANNEL_GREEN, 8);
      SetUpChannel (PIXEL_CHANNEL_BLUE, 16);
      break;
    case PixelBlueGreenRedReserved8BitPerColor:
      SetUpChannel (PIXEL_CHANNEL_RED, 16);
      SetUpChannel (PIXEL_CHANNEL_GREEN, 8);
      SetUpChannel (PIXEL_CHANNEL_BLUE, 0);
      break;
    case PixelBitMask:
      SetUpChannelFromMask (PIXEL_CHANNEL_RED, Info->PixelInformation.RedMask);
      SetUpChannelFromMask (PIXEL_CHANNEL_GREEN, Info->PixelInformation.GreenMask);
      SetUpChannelFromMask (PIXEL_CHANNEL_BLUE, Info->PixelInformation.BlueMask);
      break;
    default:
      // No frame buffer layout: the tables stay as they are.
      break;
  }
}

EFI_STATUS
BltEngineSetUp (
  IN EFI_PEI_GRAPHICS_PPI  *GraphicsPpi
  )
{
  EFI_STATUS  Status;

  if (!mBltPpiInstalled) {
    Status = GraphicsPpi->GraphicsPpiInit (NULL);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = AllocateModeStructures ();
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = GraphicsPpi->GraphicsPpiGetMode (mEarlyGop->Mode);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    // A Blt-only mode has no frame buffer to draw into.
    if (!ModeIsDrawable ()) {
      return EFI_UNSUPPORTED;
    }

    Status = AllocateShadow ();
    if (EFI_ERROR (Status)) {
      return Status;
    }

    SetUpPixelMasks ();
    BltRowCopySetUp ();
    Status = InstallBltPpi ();
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  return EnsureGraphicsInfoHob ();
}

EFI_STATUS
EFIAPI
EarlyGopQueryMode (
  IN  EARLY_GOP_PPI                         *This,
  IN  UINT32                                ModeNumber,
  OUT UINTN                                 *SizeOfInfo,
  OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  **Info
  )
{
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION  *Copy;

  if ((This == NULL) || (SizeOfInfo == NULL) || (Info == NULL) || (ModeNumber >= mEarlyGop->Mode->MaxMode)) {
    return EFI_INVALID_PARAMETER;
  }

  Copy = (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION *)AllocateZeroPool (sizeof (*Copy));
  if (Copy == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  // There is one mode: every valid number reports the current one.
  CopyMem (Copy, CurrentModeInfo (), sizeof (*Copy));
  *SizeOfInfo = sizeof (*Copy);
  *Info       = Copy;
  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
EarlyGopSetMode (
  IN EARLY_GOP_PPI  *This,
  IN UINT32         ModeNumber
  )
{
  if ((This == NULL) || (ModeNumber >= mEarlyGop->Mode->MaxMode)) {
    return EFI_INVALID_PARAMETER;
  }

  return EFI_SUCCESS;
}

EFI_STATUS
EFIAPI
EarlyGopBlt (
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
  )
{
  CONST INT32  Operation = OperationCode (&BltOperation);

  if ((This == NULL) || (Operation >= (INT32)EfiGraphicsOutputBltOperationMax) || (Width == 0) || (Height == 0)) {
    return EFI_INVALID_PARAMETER;
  }

  // Blt is a public PPI: a missing buffer for an operation that reads or
  // writes one is refused rather than followed.
  if ((BltBuffer == NULL) && (Operation != (INT32)EfiBltVideoToVideo)) {
    return EFI_INVALID_PARAMETER;
  }

  if (Operation == (INT32)EfiBltVideoToBltBuffer) {
    if (!RectangleFitsScreen (SourceX, SourceY, Width, Height)) {
      return EFI_INVALID_PARAMETER;
    }
  } else {
    if (!RectangleFitsScreen (DestinationX, DestinationY, Width, Height)) {
      return EFI_INVALID_PARAMETER;
    }

    if ((Operation == (INT32)EfiBltVideoToVideo) && !RectangleFitsScreen (SourceX, SourceY, Width, Height)) {
      return EFI_INVALID_PARAMETER;
    }
  }

  if (Delta == 0) {
    Delta = Width * kBytesPerPixel;
  }

  switch (Operation) {
    case EfiBltVideoFill:
      BltVideoFill (BltBuffer, DestinationX, DestinationY, Width, Height);
      break;
    case EfiBltVideoToBltBuffer:
      BltVideoToBuffer (BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
      break;
    case EfiBltBufferToVideo:
      BltBufferToVideo (BltBuffer, SourceX, SourceY, DestinationX, DestinationY, Width, Height, Delta);
      break;
    case EfiBltVideoToVideo:
      BltVideoToVideo (SourceX, SourceY, DestinationX, DestinationY, Width, Height);
      break;
    default:
      return EFI_UNSUPPORTED;
  }

  return EFI_SUCCESS;
}
