/** @file
  EFI_PEI_GRAPHICS_PPI and the graphics hand-off HOBs (PI).
**/
#pragma once

#include <Pi/PiPeiCis.h>
#include <Protocol/GraphicsOutput.h>

/* Gives a PEIM two views of the display: a PPI whose calls start the graphics device and report
   its mode, and GUID HOB payloads that record the frame buffer and the device behind it. The PPI
   is for use during PEI, while the HOBs carry the result on to the next phase. */
EFI_GUID_DEFINE (gEfiPeiGraphicsPpiGuid, 0x6ECD1463, 0x4A4A, 0x461B, 0xAF, 0x5F, 0x5A, 0x33, 0xE3, 0xB2, 0x16, 0x2B);
EFI_GUID_DEFINE (gEfiGraphicsInfoHobGuid, 0x39F62CCE, 0x6825, 0x4669, 0xBB, 0x56, 0x54, 0x1A, 0xBA, 0x75, 0x3A, 0x07);
EFI_GUID_DEFINE (gEfiGraphicsDeviceInfoHobGuid, 0xE5CB2AC9, 0xD35D, 0x4430, 0x93, 0x6E, 0x1D, 0xE3, 0x32, 0x47, 0x8D, 0xE7);

typedef EFI_STATUS (EFIAPI *EFI_PEI_GRAPHICS_INIT)(IN VOID *GraphicsPolicyPtr);
typedef EFI_STATUS (EFIAPI *EFI_PEI_GRAPHICS_GET_MODE)(IN OUT EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode);

typedef struct {
  EFI_PEI_GRAPHICS_INIT        GraphicsPpiInit;
  EFI_PEI_GRAPHICS_GET_MODE    GraphicsPpiGetMode;
} EFI_PEI_GRAPHICS_PPI;

/* The mode is embedded by value, not pointed to, so the record is complete in itself. The 8 + 4
   bytes before it put GraphicsMode at offset 12, and its 36 bytes end the record at 48. */
typedef struct {
  EFI_PHYSICAL_ADDRESS                    FrameBufferBase;
  UINT32                                  FrameBufferSize;
  EFI_GRAPHICS_OUTPUT_MODE_INFORMATION    GraphicsMode;
} EFI_PEI_GRAPHICS_INFO_HOB;

#pragma pack(push, 1)
typedef struct {
  UINT16    VendorId;
  UINT16    DeviceId;
  UINT16    SubsystemVendorId;
  UINT16    SubsystemId;
  UINT8     RevisionId;
  UINT8     BarIndex;
} EFI_PEI_GRAPHICS_DEVICE_INFO_HOB;
#pragma pack(pop)

static_assert (sizeof (EFI_PEI_GRAPHICS_PPI) == 8, "Graphics PPI");
static_assert (sizeof (EFI_PEI_GRAPHICS_INFO_HOB) == 48, "Graphics Info HOB");
static_assert (OFFSET_OF (EFI_PEI_GRAPHICS_INFO_HOB, GraphicsMode) == 12, "Graphics Info HOB");
static_assert (sizeof (EFI_PEI_GRAPHICS_DEVICE_INFO_HOB) == 10, "Graphics device info HOB");
