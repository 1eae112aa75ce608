/** @file
  EFI_PEI_GRAPHICS_PPI over the mode the controller shows, and the hand-off
  HOBs that describe it to later phases.
**/
#include "Display/GraphicsPpiProducer.h"

#include <Library/BaseMemoryLib.h>
#include <Library/IoLib.h>

namespace {

// Publishes the finished display mode twice: as a PPI for callers in this phase, and as HOBs for
// later ones. PublishGraphicsPpi reads the frame-buffer address and memory size back from the
// hardware, stores them with the mode in a pool block and copies them into the HOBs.
// GraphicsPpiGetMode later answers from that same block, which it finds through the shared PPI
// descriptor. The controller's BARs must be assigned and its mode chosen before publishing.
// PublishDeviceRecordHob separately hands on a copy of the device record without its pointers.
#define PCI_VENDOR_ID_OFFSET            0x00
#define PCI_DEVICE_ID_OFFSET            0x02
#define PCI_REVISION_ID_OFFSET          0x08
#define PCI_BAR0_OFFSET                 0x10
#define PCI_BAR1_OFFSET                 0x14
#define PCI_SUBSYSTEM_VENDOR_ID_OFFSET  0x2C
#define PCI_SUBSYSTEM_ID_OFFSET         0x2E

#define PCI_BAR_IO_SPACE     BIT (0)
#define PCI_BAR_TYPE_MASK    0x06
#define PCI_BAR_TYPE_64BIT   0x04
#define PCI_BAR_MEMORY_MASK  0xFFFFFFF0u

// CRAA bits 1:0: video memory of 8 MiB shifted left by the code.
#define CR_VIDEO_MEMORY_SIZE   0xAA
// Code 0 gives 8 MiB, 1 gives 16, 2 gives 32 and 3 gives 64 MiB.
#define VIDEO_MEMORY_SIZE_MIN  0x00800000u

// Fields of the record that the device-record HOB leaves zero.
#define RECORD_RESERVED_OFFSET  18
#define RECORD_SERVICES_OFFSET  27
#define RECORD_PATH_OFFSET      35
#define RECORD_FIELD_SIZE       8

// PublishDeviceRecordHob clears these fields by byte offset, so a change in the record's layout
// must stop the build rather than clear the wrong bytes.
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, Reserved) == RECORD_RESERVED_OFFSET, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, ServicesLow) == RECORD_SERVICES_OFFSET, "record");
static_assert (OFFSET_OF (DISPLAY_DEVICE_RECORD, PathLow) == RECORD_PATH_OFFSET, "record");

// Ppi is filled in by PublishGraphicsPpi and doubles as the way GraphicsPpiGetMode reaches the
// private data, since that call receives no instance pointer. The descriptor stays in use after
// installation and must remain in place.
EFI_PEI_PPI_DESCRIPTOR  mGraphicsPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiGraphicsPpiGuid,
  NULL
};

// Each bus spans 1 MiB, each device 32 KiB and each function 4 KiB. With base 0x80000000, bus 3,
// device 0, function 0 and offset 0x10 the result is 0x80300010. Offset is not masked, so it must
// stay below 0x1000 to remain within the function.
UINTN
EcamAddress (UINT32 PciExpressBase, UINT8 Bus, UINT8 Device, UINT8 Function, UINT16 Offset)
{
  return (UINTN)PciExpressBase + ((UINTN)Bus << 20) + ((UINTN)(Device & 0x1F) << 15) +
         ((UINTN)(Function & 0x07) << 12) + Offset;
}

UINT32
VideoMemorySize (UINT16 IoBase)
{
  return VIDEO_MEMORY_SIZE_MIN << (ReadCrtc (IoBase, CR_VIDEO_MEMORY_SIZE) & 0x03);
}

// Where BAR 0 was placed, as the controller decodes it, or 0 when BAR 0 is
// an I/O BAR or not implemented (reads 0).
EFI_PHYSICAL_ADDRESS
FrameBufferBar (UINT32 PciExpressBase, UINT8 Bus, CONST DISPLAY_PATH_ENTRY *Controller)
{
  UINT32                Low;
  EFI_PHYSICAL_ADDRESS  Base;

  Low = EcamRead32 (PciExpressBase, Bus, Controller->Device, Controller->Function, PCI_BAR0_OFFSET);
  // An I/O BAR cannot hold a frame buffer; 0 reports that there is no address.
  if ((Low & PCI_BAR_IO_SPACE) != 0) {
    return 0;
  }

  Base = Low & PCI_BAR_MEMORY_MASK;
  // BAR 1 holds the upper half only when BAR 0 is of the 64-bit type; otherwise it is a BAR of its
  // own and must not be mixed in. A low value of 0x9100000C has type bits 0x04, so the base is
  // 0x91000000 plus BAR 1 in bits 63:32. The cast comes before the shift because a 32-bit value
  // cannot be shifted by 32.
  if ((Low & PCI_BAR_TYPE_MASK) == PCI_BAR_TYPE_64BIT) {
    Base |= (EFI_PHYSICAL_ADDRESS)EcamRead32 (PciExpressBase, Bus, Controller->Device, Controller->Function, PCI_BAR1_OFFSET) << 32;
  }

  return Base;
}

// DataLength counts the payload alone; the header size is added here. The result points just past
// the header, at the payload, which is not cleared, so callers must fill it.
VOID *
CreateGuidHob (CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_GUID *Name, UINT16 DataLength)
{
  EFI_HOB_GUID_TYPE  *Hob = NULL;
  EFI_STATUS         Status;

  Status = (*PeiServices)->CreateHob (
                             PeiServices,
                             EFI_HOB_TYPE_GUID_EXTENSION,
                             (UINT16)(sizeof (EFI_HOB_GUID_TYPE) + DataLength),
                             (VOID **)&Hob
                             );
  if (EFI_ERROR (Status) || (Hob == NULL)) {
    return NULL;
  }

  CopyGuid (&Hob->Name, Name);
  return Hob + 1;
}

}  // namespace

UINT8
EcamRead8 (IN UINT32 PciExpressBase, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Offset)
{
  return MmioRead8 (EcamAddress (PciExpressBase, Bus, Device, Function, Offset));
}

UINT16
EcamRead16 (IN UINT32 PciExpressBase, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Offset)
{
  return MmioRead16 (EcamAddress (PciExpressBase, Bus, Device, Function, Offset));
}

UINT32
EcamRead32 (IN UINT32 PciExpressBase, IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Offset)
{
  return MmioRead32 (EcamAddress (PciExpressBase, Bus, Device, Function, Offset));
}

// The path runs from the root down, so the controller is its last entry: index 2 of the bridged
// path, index 0 of the direct one. PublishGraphicsPpi takes device and function from it but the
// bus from DeviceBus.
CONST DISPLAY_PATH_ENTRY *
DisplayControllerEntry (IN CONST DISPLAY_DEVICE_RECORD *Record)
{
  CONST DISPLAY_PATH_ENTRY  *Path = (CONST DISPLAY_PATH_ENTRY *)(UINTN)Record->PathLow;

  if ((Path == NULL) || (Record->PathLength == 0)) {
    return NULL;
  }

  return &Path[Record->PathLength - 1];
}

CONST EFI_PEI_SERVICES **
DisplayRecordServices (IN CONST DISPLAY_DEVICE_RECORD *Record)
{
  return (CONST EFI_PEI_SERVICES **)(UINTN)Record->ServicesLow;
}

EFI_STATUS
PublishGraphicsPpi (IN DISPLAY_DEVICE_RECORD *Record, IN CONST DISPLAY_MODE *Mode, IN UINT8 DeviceBus)
{
  CONST EFI_PEI_SERVICES            **PeiServices = DisplayRecordServices (Record);
  CONST DISPLAY_PATH_ENTRY          *Controller   = DisplayControllerEntry (Record);
  GRAPHICS_PPI_PRIVATE              *Private      = NULL;
  EFI_PEI_GRAPHICS_INFO_HOB         *InfoHob;
  EFI_PEI_GRAPHICS_DEVICE_INFO_HOB  *DeviceHob;
  UINT32                            Ecam;
  EFI_STATUS                        Status;

  if ((PeiServices == NULL) || (Controller == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Ecam = Record->PciExpressBase;

  Status = (*PeiServices)->AllocatePool (PeiServices, sizeof (*Private), (VOID **)&Private);
  if (EFI_ERROR (Status) || (Private == NULL)) {
    return EFI_OUT_OF_RESOURCES;
  }

  ZeroMem (Private, sizeof (*Private));

  Private->Info.Version              = 0;
  Private->Info.HorizontalResolution = Mode->Width;
  Private->Info.VerticalResolution   = Mode->Height;
  Private->Info.PixelFormat          = PixelBlueGreenRedReserved8BitPerColor;
  Private->Info.PixelsPerScanLine    = Mode->Width;

  Private->Mode.MaxMode    = 1;
  Private->Mode.Mode       = 0;
  Private->Mode.Info       = &Private->Info;
  Private->Mode.SizeOfInfo = sizeof (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  // The address BAR 0 received, not MmioBase: a frame-buffer BAR larger than
  // the window's 16 MiB alignment lands above MmioBase. A BAR 0 that names
  // no memory leaves MmioBase, where the window starts, and never address 0,
  // which the Blt engine would write.
  Private->Mode.FrameBufferBase = FrameBufferBar (Ecam, DeviceBus, Controller);
  if (Private->Mode.FrameBufferBase == 0) {
    Private->Mode.FrameBufferBase = Record->MmioBase;
  }
  Private->Mode.FrameBufferSize = VideoMemorySize (Record->IoBase);

  Private->GraphicsPpi.GraphicsPpiInit    = GraphicsPpiInit;
  Private->GraphicsPpi.GraphicsPpiGetMode = GraphicsPpiGetMode;

  mGraphicsPpiDescriptor.Ppi = Private;
  Status = (*PeiServices)->InstallPpi (PeiServices, &mGraphicsPpiDescriptor);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  InfoHob = (EFI_PEI_GRAPHICS_INFO_HOB *)CreateGuidHob (PeiServices, &gEfiGraphicsInfoHobGuid, GRAPHICS_INFO_HOB_DATA_SIZE);
  if (InfoHob == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  InfoHob->FrameBufferBase = Private->Mode.FrameBufferBase;
  InfoHob->FrameBufferSize = (UINT32)Private->Mode.FrameBufferSize;
  CopyMem (&InfoHob->GraphicsMode, &Private->Info, sizeof (Private->Info));

  DeviceHob = (EFI_PEI_GRAPHICS_DEVICE_INFO_HOB *)CreateGuidHob (PeiServices, &gEfiGraphicsDeviceInfoHobGuid, GRAPHICS_DEVICE_INFO_HOB_DATA_SIZE);
  if (DeviceHob == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  DeviceHob->VendorId          = EcamRead16 (Ecam, DeviceBus, Controller->Device, Controller->Function, PCI_VENDOR_ID_OFFSET);
  DeviceHob->DeviceId          = EcamRead16 (Ecam, DeviceBus, Controller->Device, Controller->Function, PCI_DEVICE_ID_OFFSET);
  DeviceHob->SubsystemVendorId = EcamRead16 (Ecam, DeviceBus, Controller->Device, Controller->Function, PCI_SUBSYSTEM_VENDOR_ID_OFFSET);
  DeviceHob->SubsystemId       = EcamRead16 (Ecam, DeviceBus, Controller->Device, Controller->Function, PCI_SUBSYSTEM_ID_OFFSET);
  DeviceHob->RevisionId        = EcamRead8 (Ecam, DeviceBus, Controller->Device, Controller->Function, PCI_REVISION_ID_OFFSET);
  DeviceHob->BarIndex          = FRAME_BUFFER_BAR_INDEX;

  return EFI_SUCCESS;
}

// The controller driver has already set the mode by the time the PPI exists, so there is nothing
// left to start and the policy is ignored.
EFI_STATUS
EFIAPI
GraphicsPpiInit (IN VOID *GraphicsPolicyPtr)
{
  (VOID)GraphicsPolicyPtr;
  return EFI_SUCCESS;
}

// Mode->Info is an input: it must be NULL or point to a caller's buffer, because the details are
// written through it. The fields are copied one by one so that the caller keeps its own Info
// pointer instead of receiving one into the private block.
EFI_STATUS
EFIAPI
GraphicsPpiGetMode (IN OUT EFI_GRAPHICS_OUTPUT_PROTOCOL_MODE *Mode)
{
  CONST GRAPHICS_PPI_PRIVATE  *Private = (CONST GRAPHICS_PPI_PRIVATE *)mGraphicsPpiDescriptor.Ppi;

  if (Mode == NULL) {
    return EFI_INVALID_PARAMETER;
  }

  if (Private == NULL) {
    return EFI_NOT_STARTED;
  }

  Mode->MaxMode         = Private->Mode.MaxMode;
  Mode->Mode            = Private->Mode.Mode;
  Mode->FrameBufferBase = Private->Mode.FrameBufferBase;
  Mode->FrameBufferSize = Private->Mode.FrameBufferSize;

  if (Mode->Info != NULL) {
    Mode->Info->Version              = Private->Info.Version;
    Mode->Info->HorizontalResolution = Private->Info.HorizontalResolution;
    Mode->Info->VerticalResolution   = Private->Info.VerticalResolution;
    Mode->Info->PixelFormat          = Private->Info.PixelFormat;
    CopyMem (&Mode->Info->PixelInformation, &Private->Info.PixelInformation, sizeof (EFI_PIXEL_BITMASK));
    Mode->Info->PixelsPerScanLine = Private->Info.PixelsPerScanLine;
    Mode->SizeOfInfo              = sizeof (EFI_GRAPHICS_OUTPUT_MODE_INFORMATION);
  } else {
    // A size of 0 tells the caller that no details were delivered, although the call still
    // succeeds.
    Mode->SizeOfInfo = 0;
  }

  return EFI_SUCCESS;
}

VOID *
PublishDeviceRecordHob (IN CONST DISPLAY_DEVICE_RECORD *Record)
{
  CONST EFI_PEI_SERVICES  **PeiServices = DisplayRecordServices (Record);
  UINT8                   *Data;

  if (PeiServices == NULL) {
    return NULL;
  }

  Data = (UINT8 *)CreateGuidHob (PeiServices, &gDisplayDeviceRecordHobGuid, DISPLAY_DEVICE_RECORD_HOB_DATA_SIZE);
  if (Data == NULL) {
    return NULL;
  }

  CopyMem (Data, Record, DISPLAY_DEVICE_RECORD_HOB_DATA_SIZE);
  // The clearing is done on the copy, so the live record keeps its services and path pointers for
  // this phase. Those addresses would mean nothing to a later one. The path field ends at byte 42,
  // so the HOB data must be at least 43 bytes long.
  ZeroMem (Data + RECORD_PATH_OFFSET, RECORD_FIELD_SIZE);
  ZeroMem (Data + RECORD_RESERVED_OFFSET, RECORD_FIELD_SIZE);
  ZeroMem (Data + RECORD_SERVICES_OFFSET, RECORD_FIELD_SIZE);
  return Data;
}
