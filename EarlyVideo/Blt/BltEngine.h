/** @file
  The drawing layer: EARLY_GOP_PPI and its Blt engine over a shadow of the
  linear frame buffer. All drawing happens in the shadow; the frame buffer
  is written with whole-row copies from it and never read.
**/
#pragma once

#include <PiPei.h>
#include <EarlyGop.h>
#include <Ppi/Graphics.h>

// Channel indices of the shift and mask tables.
#define PIXEL_CHANNEL_RED    0
#define PIXEL_CHANNEL_GREEN  1
#define PIXEL_CHANNEL_BLUE   2
#define PIXEL_CHANNEL_COUNT  3

// Shift of a channel whose mask is empty.
#define PIXEL_CHANNEL_EMPTY  0xFF

extern EARLY_GOP_PPI         *mEarlyGop;
extern EFI_PHYSICAL_ADDRESS  mShadowBuffer;
extern UINT8                 mChannelShift[PIXEL_CHANNEL_COUNT];
extern UINT8                 mChannelMask[PIXEL_CHANNEL_COUNT];
// Bits from the lowest to the highest set bit of each channel's mask (8 for
// the 8-bit formats, 0 for an empty mask).
extern UINT8                 mChannelWidth[PIXEL_CHANNEL_COUNT];
extern BOOLEAN               mBltPpiInstalled;

EFI_STATUS
BltEngineSetUp (
  IN EFI_PEI_GRAPHICS_PPI  *GraphicsPpi
  );

VOID
SetUpPixelMasks (
  VOID
  );

EFI_STATUS EFIAPI EarlyGopQueryMode (IN EARLY_GOP_PPI *This, IN UINT32 ModeNumber, OUT UINTN *SizeOfInfo, OUT EFI_GRAPHICS_OUTPUT_MODE_INFORMATION **Info);
EFI_STATUS EFIAPI EarlyGopSetMode (IN EARLY_GOP_PPI *This, IN UINT32 ModeNumber);
EFI_STATUS EFIAPI EarlyGopBlt (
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
