/** @file
  The display-controller driver: turns the VGA subsystem on, unlocks and
  initialises the extended registers, waits for the controller, shakes hands
  with the display transmitter around the mode set, sets the mode with the
  screen off, and hands over to the Graphics PPI producer.
**/
#include "Display/Controller.h"

#include <Library/CpuLib.h>
#include <Library/IoLib.h>
#include <Ppi/Stall.h>

#include <Glyph/BuiltInFonts.h>

#include "Display/DisplayBringUp.h"
#include "Display/GraphicsPpiProducer.h"

namespace {

// Extended CRTC registers of the driver.
enum : UINT8 {
  CrUnlock              = 0x80,
  CrFirstScratch        = 0x81,
  CrLastScratch         = 0x9D,
  CrReady               = 0xD0,
  CrTransmitterStatus   = 0xD1,
  CrTransmitterAckMode  = 0xDC,
  CrHandshakeStatus     = 0xDF,
  CrModeReport0         = 0xE0,
  CrModeReport1         = 0xE1,
  CrModeReportCode      = 0xE2,
  CrTransmitterControl  = 0xE3,
};

#define EXTENDED_UNLOCK_KEY          0xA8
#define VGA_ENABLE_BIT               BIT (0)
#define VGA_ENABLE_MISC_OUTPUT       0xE3
#define CR_READY_MASK                0xC0  // CRD0 bits 7:6
#define TRANSMITTER_LINK_MASK        0x0E  // CRD1 bits 3:1
#define TRANSMITTER_ACTIVE_MASK      0x2E  // CRD1 bits 3:1 and 5
#define TRANSMITTER_PRESENT_BIT      BIT (5)
#define TRANSMITTER_OUTPUT_OFF       BIT (4)  // CRE3
#define TRANSMITTER_CONTROL_KEEP     0x0F
#define HANDSHAKE_ACK_ENABLE         BIT (0)  // CRDC and CRDF
#define HANDSHAKE_ACK_BIT            4        // CRDF

#define TRANSMITTER_READY_STALL_US   100
#define HANDSHAKE_STALL_US           1000

// What a poll costs at least, against a wait's budget of DISPLAY_WAIT_LIMIT_US:
// a register read takes about a microsecond; a stall its own length on top.
#define DISPLAY_POLL_COST_US         1u

#define VIDEO_BANK_SIZE              0x10000u
#define LEGACY_GRAPHICS_WINDOW       0xA0000u
#define LEGACY_TEXT_BUFFER           0xB8000u
#define TEXT_BUFFER_BYTES            4000u     // 80 x 25 characters and attributes

#define VGA_FONT_GLYPHS              256
#define VGA_FONT_GLYPH_BYTES         16
#define VGA_FONT_SLOT_BYTES          32

static_assert (sizeof (mVgaTextFont) == VGA_FONT_GLYPHS * VGA_FONT_GLYPH_BYTES, "VGA text font");

//
// Initialisation tables: (CRTC index, value) pairs ended by index 0xFF.
//
#define CRTC_TABLE_END  0xFF

constexpr UINT8  mExtendedInitTableEarly[] = {
  0xA0, 0x0F, 0xA1, 0x04, 0xA2, 0x1C, 0xB6, 0x04, 0xB7, 0x00, CRTC_TABLE_END
};

constexpr UINT8  mExtendedInitTable[] = {
  0xA0, 0x0F, 0xA1, 0x04, 0xA2, 0x1F, 0xB6, 0x24, 0xB7, 0x00, CRTC_TABLE_END
};

constexpr UINT8  mRevision40Sequence[] = {
  0xBC, 0x40, 0xBD, 0x38, 0xBE, 0x3A, 0xBF, 0x38, 0xCF, 0x70, 0xB5, 0xA8, 0xBB, 0x43, CRTC_TABLE_END
};

//
// Mode report code of the transmitter, by width: RefreshIndex + Bias, or a
// fixed code.
//
struct TRANSMITTER_MODE_CODE {
  UINT32     Width;
  BOOLEAN    ByRefreshIndex;
  INT32      Code;  // bias to RefreshIndex, or the code itself
};

constexpr TRANSMITTER_MODE_CODE  mTransmitterModeCodes[] = {
  { 640,  TRUE,  -1   },
  { 720,  FALSE, 0x45 },
  { 800,  TRUE,  3    },
  { 1024, TRUE,  8    },
  { 1280, TRUE,  12   },
  { 1600, FALSE, 0x10 },
};

//
// Bounded waits. A wait ends at one second of time-stamp-counter ticks
// after it starts, the counter's rate coming from CPUID leaf 0x15, or when
// its budget is spent, whichever comes first. The budget is one second of
// what the polls cost at least (a register read, and a stall when one was
// made), so it ends a wait whose counter does not move or whose leaf gives
// an absurd rate, and bounds every wait alone when the processor has no
// leaf 0x15 or the leaf gives no rate. Elapsed ticks are compared, never an
// end value that could wrap.
//
#define CPUID_MAX_BASIC_LEAF         0x00u
#define CPUID_TIME_STAMP_COUNTER     0x15u
#define DEFAULT_CRYSTAL_HZ           24000000u

struct DISPLAY_WAIT {
  BOOLEAN    Timed;
  UINT64     Start;
  UINT64     Ticks;
  UINT32     BudgetUs;
};

UINT64
DisplayTscFrequency ()
{
  UINT32  MaxBasicLeaf = 0;
  UINT32  Denominator  = 0;
  UINT32  Numerator    = 0;
  UINT32  Crystal      = 0;

  AsmCpuid (CPUID_MAX_BASIC_LEAF, &MaxBasicLeaf, NULL, NULL, NULL);
  if (MaxBasicLeaf < CPUID_TIME_STAMP_COUNTER) {
    return 0;
  }

  AsmCpuid (CPUID_TIME_STAMP_COUNTER, &Denominator, &Numerator, &Crystal, NULL);
  if ((Denominator == 0) || (Numerator == 0)) {
    return 0;
  }

  if (Crystal == 0) {
    Crystal = DEFAULT_CRYSTAL_HZ;
  }

  // Two 32-bit factors and half a 32-bit divisor stay below 2^64.
  return ((UINT64)Crystal * Numerator + Denominator / 2) / Denominator;
}

VOID
StartDisplayWait (DISPLAY_WAIT *Wait)
{
  UINT64  Frequency = DisplayTscFrequency ();

  static_assert (DISPLAY_WAIT_LIMIT_US == 1000000u, "the time limit below is one second of counter ticks");
  Wait->Timed    = (BOOLEAN)(Frequency != 0);
  Wait->Start    = Wait->Timed ? AsmReadTsc () : 0;
  Wait->Ticks    = Frequency;
  Wait->BudgetUs = DISPLAY_WAIT_LIMIT_US;
}

// Takes Microseconds from the wait's budget; FALSE once it is spent.
BOOLEAN
ChargeDisplayWait (DISPLAY_WAIT *Wait, UINT32 Microseconds)
{
  if (Wait->BudgetUs < Microseconds) {
    Wait->BudgetUs = 0;
    return FALSE;
  }

  Wait->BudgetUs -= Microseconds;
  return TRUE;
}

BOOLEAN
DisplayWaitExpired (DISPLAY_WAIT *Wait)
{
  if (Wait->Timed && (AsmReadTsc () - Wait->Start > Wait->Ticks)) {
    return TRUE;
  }

  return (BOOLEAN)!ChargeDisplayWait (Wait, DISPLAY_POLL_COST_US);
}

VOID
WriteCrtcTable (UINT16 IoBase, CONST UINT8 *Table)
{
  for (UINTN Index = 0; Table[Index] != CRTC_TABLE_END; Index += 2) {
    WriteCrtc (IoBase, Table[Index], Table[Index + 1]);
  }
}

BOOLEAN
TransmitterActive (UINT16 IoBase)
{
  return (BOOLEAN)((ReadCrtc (IoBase, CrTransmitterStatus) & TRANSMITTER_ACTIVE_MASK) == TRANSMITTER_ACTIVE_MASK);
}

VOID
EnableVgaSubsystem (UINT16 IoBase)
{
  if ((ReadVgaPort (IoBase, VGA_ENABLE_PORT) & VGA_ENABLE_BIT) != 0) {
    return;
  }

  WriteVgaPort (IoBase, VGA_ENABLE_PORT, VGA_ENABLE_BIT);
  WriteMiscOutput (IoBase, VGA_ENABLE_MISC_OUTPUT);
}

VOID
UnlockExtendedCrtc (UINT16 IoBase)
{
  WriteCrtc (IoBase, CrUnlock, EXTENDED_UNLOCK_KEY);
  for (UINT32 Index = CrFirstScratch; Index <= CrLastScratch; Index++) {
    WriteCrtc (IoBase, (UINT8)Index, 0x00);
  }
}

// CRD0 bit 7 or 6, read back to back. The mode cannot be set on a
// controller that never reports ready, so the caller fails with a timeout.
BOOLEAN
WaitControllerReady (UINT16 IoBase)
{
  DISPLAY_WAIT  Wait;

  StartDisplayWait (&Wait);
  while ((ReadCrtc (IoBase, CrReady) & CR_READY_MASK) == 0) {
    if (DisplayWaitExpired (&Wait)) {
      return FALSE;
    }
  }

  return TRUE;
}

BOOLEAN
WaitRetraceState (UINT16 IoBase, BOOLEAN InRetrace, DISPLAY_WAIT *Wait)
{
  while (((ReadInputStatus1 (IoBase) & VGA_INPUT_STATUS_1_VRETRACE) != 0) != (InRetrace != FALSE)) {
    if (DisplayWaitExpired (Wait)) {
      return FALSE;
    }
  }

  return TRUE;
}

// The start of a fresh vertical retrace: in retrace, out of it, in again,
// all three polls under one bound. When no retrace shows up in time the wait
// gives up and the caller goes on: the mode is set and the screen is on, and
// the retrace only paces the transmitter's release.
VOID
WaitForVerticalRetrace (UINT16 IoBase)
{
  DISPLAY_WAIT  Wait;

  StartDisplayWait (&Wait);
  if (!WaitRetraceState (IoBase, TRUE, &Wait)) {
    return;
  }

  if (!WaitRetraceState (IoBase, FALSE, &Wait)) {
    return;
  }

  (VOID)WaitRetraceState (IoBase, TRUE, &Wait);
}

VOID
ClearVideoMemory (CONST EFI_PEI_SERVICES **PeiServices, UINT16 IoBase, CONST DISPLAY_MODE *Mode)
{
  UINT32  BytesPerPixel = (Mode->BitsPerPixel + 7) >> 3;
  UINT32  LastBank      = (BytesPerPixel * Mode->Height * Mode->Width - 1) / VIDEO_BANK_SIZE;

  for (UINT32 Bank = 0; Bank <= LastBank; Bank++) {
    SelectVideoBank (IoBase, Bank);
    (*PeiServices)->SetMem ((VOID *)(UINTN)LEGACY_GRAPHICS_WINDOW, VIDEO_BANK_SIZE, 0);
  }
}

VOID
SetTextMode (CONST EFI_PEI_SERVICES **PeiServices, UINT16 IoBase, CONST DISPLAY_MODE *Mode)
{
  ResetExtendedCrtc (IoBase);
  LoadVgaRegisters (IoBase, Mode);
  ProgramColorDepth (IoBase, Mode);
  LoadPalette (IoBase, Mode);
  LoadTextFont (IoBase);
  (*PeiServices)->SetMem ((VOID *)(UINTN)LEGACY_TEXT_BUFFER, TEXT_BUFFER_BYTES, 0);
}

VOID
SetGraphicsMode (CONST EFI_PEI_SERVICES **PeiServices, UINT16 IoBase, CONST DISPLAY_MODE *Mode)
{
  ResetExtendedCrtc (IoBase);
  LoadVgaRegisters (IoBase, Mode);
  ProgramCrtcTiming (IoBase, Mode);
  ProgramPitch (IoBase, Mode);
  ProgramPixelClock (IoBase, Mode);
  ProgramColorDepth (IoBase, Mode);
  WriteMiscOutput (IoBase, GraphicsMiscOutput (Mode));
  LoadPalette (IoBase, Mode);
  ClearVideoMemory (PeiServices, IoBase, Mode);
}

}  // namespace

BOOLEAN
DisplayStall (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Microseconds)
{
  EFI_PEI_STALL_PPI  *Stall = NULL;
  EFI_STATUS         Status;

  Status = (*PeiServices)->LocatePpi (PeiServices, &gEfiPeiStallPpiGuid, 0, NULL, (VOID **)&Stall);
  if (EFI_ERROR (Status) || (Stall == NULL)) {
    return FALSE;
  }

  return (BOOLEAN)!EFI_ERROR (Stall->Stall (PeiServices, Stall, Microseconds));
}

BOOLEAN
TransmitterReady (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 IoBase)
{
  (VOID)DisplayStall (PeiServices, TRANSMITTER_READY_STALL_US);
  return (BOOLEAN)((ReadCrtc (IoBase, CrTransmitterStatus) & TRANSMITTER_LINK_MASK) == TRANSMITTER_LINK_MASK);
}

VOID
SetTransmitterOutput (IN UINT16 IoBase, IN BOOLEAN Enable)
{
  UINT8  Control;

  if (!TransmitterActive (IoBase)) {
    return;
  }

  Control = (UINT8)(ReadCrtc (IoBase, CrTransmitterControl) & TRANSMITTER_CONTROL_KEEP);
  if (!Enable) {
    Control |= TRANSMITTER_OUTPUT_OFF;
  }

  WriteCrtc (IoBase, CrTransmitterControl, Control);
}

VOID
TransmitterHandshake (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 IoBase, IN UINT8 Value)
{
  DISPLAY_WAIT  Wait;

  if (!TransmitterActive (IoBase)) {
    return;
  }

  WriteCrtc (IoBase, CrTransmitterControl, Value);

  if ((ReadCrtc (IoBase, CrTransmitterAckMode) & HANDSHAKE_ACK_ENABLE) == 0) {
    return;
  }

  if ((ReadCrtc (IoBase, CrHandshakeStatus) & HANDSHAKE_ACK_ENABLE) == 0) {
    return;
  }

  // A transmitter that never acknowledges is given up on after the bound
  // and the mode set goes on: the controller drives the mode either way,
  // and failing here would leave the board without any display.
  StartDisplayWait (&Wait);
  for ( ; ; ) {
    if (((ReadCrtc (IoBase, CrHandshakeStatus) >> HANDSHAKE_ACK_BIT) & 1) == Value) {
      return;
    }

    if (DisplayWaitExpired (&Wait)) {
      return;
    }

    if (DisplayStall (PeiServices, HANDSHAKE_STALL_US)) {
      (VOID)ChargeDisplayWait (&Wait, HANDSHAKE_STALL_US);
    }
  }
}

VOID
ReportTransmitterMode (IN CONST DISPLAY_MODE *Mode, IN UINT16 IoBase)
{
  if (!TransmitterActive (IoBase)) {
    return;
  }

  for (UINTN Index = 0; Index < ARRAY_SIZE (mTransmitterModeCodes); Index++) {
    CONST TRANSMITTER_MODE_CODE  *Entry = &mTransmitterModeCodes[Index];
    UINT8                        Code;

    if (Entry->Width != Mode->Width) {
      continue;
    }

    Code = Entry->ByRefreshIndex ? (UINT8)(Mode->Timing->RefreshIndex + Entry->Code) : (UINT8)Entry->Code;
    WriteCrtc (IoBase, CrModeReport0, 0x20);
    WriteCrtc (IoBase, CrModeReport1, 0x00);
    WriteCrtc (IoBase, CrModeReportCode, Code);
    return;
  }
}

VOID
LoadTextFont (IN UINT16 IoBase)
{
  // Plane 2 alone, sequential addressing, mapped at 0xA0000 (64 KiB).
  WriteSequencer (IoBase, 0x02, 0x04);
  WriteSequencer (IoBase, 0x04, 0x07);
  WriteGraphics (IoBase, 0x04, 0x02);
  WriteGraphics (IoBase, 0x05, 0x00);
  WriteGraphics (IoBase, 0x06, 0x04);

  for (UINT32 Glyph = 0; Glyph < VGA_FONT_GLYPHS; Glyph++) {
    for (UINT32 Line = 0; Line < VGA_FONT_GLYPH_BYTES; Line++) {
      MmioWrite8 (
        LEGACY_GRAPHICS_WINDOW + VGA_FONT_SLOT_BYTES * Glyph + Line,
        mVgaTextFont[VGA_FONT_GLYPH_BYTES * Glyph + Line]
        );
    }
  }

  // Back to planes 0 and 1 in odd/even text mapping at 0xB8000.
  WriteSequencer (IoBase, 0x02, 0x03);
  WriteSequencer (IoBase, 0x04, 0x03);
  WriteGraphics (IoBase, 0x04, 0x00);
  WriteGraphics (IoBase, 0x05, 0x10);
  WriteGraphics (IoBase, 0x06, 0x0E);
}

EFI_STATUS
InitDisplayController (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus)
{
  CONST EFI_PEI_SERVICES    **PeiServices;
  CONST DISPLAY_PATH_ENTRY  *Controller;
  DISPLAY_MODE              Mode;
  UINT16                    IoBase;
  UINT8                     Revision;
  BOOLEAN                   TransmitterPresent;
  EFI_STATUS                Status;

  if ((Record == NULL) || (Record->ModeKind > DISPLAY_MODE_KIND_GRAPHICS)) {
    return EFI_INVALID_PARAMETER;
  }

  PeiServices = DisplayRecordServices (Record);
  Controller  = DisplayControllerEntry (Record);
  if ((PeiServices == NULL) || (Controller == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  IoBase = Record->IoBase;

  EnableVgaSubsystem (IoBase);
  UnlockExtendedCrtc (IoBase);

  Revision = EcamRead8 (Record->PciExpressBase, DeviceBus, Controller->Device, Controller->Function, 0x08);
  WriteCrtcTable (IoBase, (Revision < DISPLAY_REVISION_LATE_INIT_TABLE) ? mExtendedInitTableEarly : mExtendedInitTable);

  if (Revision == DISPLAY_REVISION_UNSUPPORTED_40) {
    WriteCrtcTable (IoBase, mRevision40Sequence);
    return EFI_INVALID_PARAMETER;
  }

  if (Revision < DISPLAY_REVISION_FIRST_DRIVEN) {
    return EFI_INVALID_PARAMETER;
  }

  if (!WaitControllerReady (IoBase)) {
    return EFI_TIMEOUT;
  }

  TransmitterPresent = FALSE;
  if (TransmitterReady (PeiServices, IoBase) && TransmitterReady (PeiServices, IoBase)) {
    TransmitterPresent = (BOOLEAN)((ReadCrtc (IoBase, CrTransmitterStatus) & TRANSMITTER_PRESENT_BIT) != 0);
  }

  Status = ResolveDisplayMode (Record, &Mode);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  ReadModifyWriteSequencer (IoBase, 0x01, 0xFF, VGA_SR01_SCREEN_OFF);

  if (TransmitterPresent) {
    TransmitterHandshake (PeiServices, IoBase, 0);
    SetTransmitterOutput (IoBase, FALSE);
  }

  if (Record->ModeKind == DISPLAY_MODE_KIND_TEXT) {
    SetTextMode (PeiServices, IoBase, &Mode);
  } else {
    SetGraphicsMode (PeiServices, IoBase, &Mode);
  }

  if (TransmitterPresent) {
    ReportTransmitterMode (&Mode, IoBase);
  }

  ReadModifyWriteSequencer (IoBase, 0x01, (UINT8)~VGA_SR01_SCREEN_OFF, 0);

  if (TransmitterPresent) {
    SetTransmitterOutput (IoBase, TRUE);
    WaitForVerticalRetrace (IoBase);
    TransmitterHandshake (PeiServices, IoBase, 1);
  }

  Status = EFI_SUCCESS;
  if (Record->ModeKind == DISPLAY_MODE_KIND_GRAPHICS) {
    Status = PublishGraphicsPpi (Record, &Mode, DeviceBus);
  }

  (VOID)PublishDeviceRecordHob (Record);
  return Status;
}
