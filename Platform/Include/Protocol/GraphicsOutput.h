/** @file
  Graphics output types (UEFI, Graphics Output Protocol).
**/
#pragma once

#include <Uefi/UefiBaseType.h>

// Describes a display mode, its frame buffer and the pixel operations on it. The mode record
// points to a separate information record, whose pixel format tells how to read a frame buffer
// pixel; the four masks here matter for PixelBitMask, where each marks the bits of one colour. Blt
// buffers use their own fixed pixel layout whatever the format of the screen.
typedef struct {
  UINT32    RedMask;
  UINT32    GreenMask;
  UINT32    BlueMask;
  UINT32    ReservedMask;
} EFI_PIXEL_BITMASK;

// Both enumerations come from other modules as 32-bit fields that may hold
// any value; the fixed underlying type makes every such value one the
// enumeration can hold (reading an unlisted value is then defined).
typedef enum : UINT32 {
  PixelRedGreenBlueReserved8BitPerColor,
  // Blue is in the lowest byte, the same order as EFI_GRAPHICS_OUTPUT_BLT_PIXEL.
  PixelBlueGreenRedReserved8BitPerColor,
  PixelBitMask,
  // Such a mode offers no linear frame buffer, so pixels can be reached through Blt only.
  PixelBltOnly,
  PixelFormatMax
} EFI_GRAPHICS_PIXEL_FORMAT;

typedef struct {
  UINT32                       Version;
  UINT32                       HorizontalResolution;
  UINT32                       VerticalResolution;
  EFI_GRAPHICS_PIXEL_FORMAT    PixelFormat;
  EFI_PIXEL_BITMASK            PixelInformation;
  // The stride in pixels, which can exceed HorizontalResolution. With a stride of 1024 and 4-byte
  // pixels, pixel (5, 2) starts at byte (2 * 1024 + 5) * 4 = 8212.
  UINT32                       PixelsPerScanLine;
} EFI_GRAPHICS_OUTPUT_MODE_INFORMATION;

typedef struct {
  UINT32                                  MaxMode;
  UINT32                                  Mode;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION    *Info;
  UINTN                                   SizeOfInfo;
  EFI_PHYSICAL_ADDRESS                    FrameBufferBase;
  UINTN                                   FrameBufferSize;
} EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE;

typedef struct {
  UINT8    Blue;
  UINT8    Green;
  UINT8    Red;
  UINT8    Reserved;
} EFI_GRAPHICS_OUTPUT_BLT_PIXEL;

typedef enum : UINT32 {
  EfiBltVideoFill,
  EfiBltVideoToBltBuffer,
  EfiBltBufferToVideo,
  EfiBltVideoToVideo,
  EfiGraphicsOutputBltOperationMax
} EFI_GRAPHICS_OUTPUT_BLT_OPERATION;

static_assert (sizeof (EFI_GRAPHICS_PIXEL_FORMAT) == 4, "pixel format");
static_assert (sizeof (EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4, "Blt operation");
static_assert (sizeof (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION) == 36, "mode information");
static_assert (OFFSET_OF (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION, PixelsPerScanLine) == 32, "mode information");
static_assert (sizeof (EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE) == 32, "GOP mode");
static_assert (OFFSET_OF (EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferBase) == 16, "GOP mode");
// The size ends at byte 28, and the 8-byte alignment of FrameBufferBase pads the record to 32.
static_assert (OFFSET_OF (EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE, FrameBufferSize) == 24, "GOP mode");
static_assert (sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == 4, "Blt pixel");
static_assert (sizeof (EFI_GRAPHICS_OUTPUT_BLT_OPERATION) == 4, "Blt operation");
