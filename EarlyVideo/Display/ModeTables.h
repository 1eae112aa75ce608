/** @file
  Display modes of the controller and the register operations that set one:
  mode selection, the standard VGA register sets, timing records, pixel
  clocks, the text palette, and named accessors of the relocated VGA ports.
**/
#pragma once

#include <PiPei.h>
#include <DisplayDeviceRecord.h>

//
// The standard VGA ports 0x3C0-0x3DF appear inside the controller's I/O BAR
// at IoBase + 0x40 to IoBase + 0x5F (port 0x3xy at IoBase + 0x3xy - 0x380).
// The legacy ports themselves are never used.
//
#define VGA_RELOCATION_BIAS        0x380
#define VGA_ATTRIBUTE_PORT         0x3C0  // index and data, selected by the flip-flop
#define VGA_MISC_OUTPUT_PORT       0x3C2  // write
#define VGA_ENABLE_PORT            0x3C3
#define VGA_SEQUENCER_INDEX_PORT   0x3C4
#define VGA_SEQUENCER_DATA_PORT    0x3C5
#define VGA_DAC_WRITE_INDEX_PORT   0x3C8
#define VGA_DAC_DATA_PORT          0x3C9
#define VGA_BANK_MIDDLE_PORT       0x3CB  // bank bits 7:4
#define VGA_BANK_LOW_PORT          0x3CD  // bank bits 3:0
#define VGA_GRAPHICS_INDEX_PORT    0x3CE
#define VGA_GRAPHICS_DATA_PORT     0x3CF
#define VGA_CRTC_INDEX_PORT        0x3D4
#define VGA_CRTC_DATA_PORT         0x3D5
#define VGA_INPUT_STATUS_1_PORT    0x3DA  // read; resets the attribute flip-flop

#define VGA_INPUT_STATUS_1_VRETRACE  BIT (3)
#define VGA_SR01_SCREEN_OFF          BIT (5)
#define VGA_CR11_PROTECT             BIT (7)
#define VGA_ATTRIBUTE_PALETTE_DONE   0x20  // palette address source: display on

//
// Register set of a standard VGA mode.
//
#define VGA_SEQUENCER_COUNT  4   // SR01-SR04
#define VGA_CRTC_COUNT       25  // CR00-CR18
#define VGA_ATTRIBUTE_COUNT  20  // AR00-AR13
#define VGA_GRAPHICS_COUNT   9   // GR00-GR08

typedef struct {
  UINT8    MiscOutput;
  UINT8    Sequencer[VGA_SEQUENCER_COUNT];
  UINT8    Crtc[VGA_CRTC_COUNT];
  UINT8    Attribute[VGA_ATTRIBUTE_COUNT];
  UINT8    Graphics[VGA_GRAPHICS_COUNT];
} VGA_REGISTER_SET;

static_assert (sizeof (VGA_REGISTER_SET) == 59, "VGA register set");
static_assert (OFFSET_OF (VGA_REGISTER_SET, Sequencer) == 1, "VGA register set");
static_assert (OFFSET_OF (VGA_REGISTER_SET, Crtc) == 5, "VGA register set");
static_assert (OFFSET_OF (VGA_REGISTER_SET, Attribute) == 30, "VGA register set");
static_assert (OFFSET_OF (VGA_REGISTER_SET, Graphics) == 50, "VGA register set");

//
// Timing of one graphics resolution.
//
#define TIMING_VSYNC_NEGATIVE  BIT (7)  // as in the miscellaneous output register
#define TIMING_HSYNC_NEGATIVE  BIT (6)
#define TIMING_HBORDER         BIT (5)  // 8-pixel horizontal border
#define TIMING_VBORDER         BIT (4)  // 8-line vertical border
#define TIMING_SYNC_POLARITY   (TIMING_VSYNC_NEGATIVE | TIMING_HSYNC_NEGATIVE)

typedef struct {
  UINT32    HTotal;
  UINT32    HDisplay;
  UINT32    HFrontPorch;
  UINT32    HSyncWidth;
  UINT32    VTotal;
  UINT32    VDisplay;
  UINT32    VFrontPorch;
  UINT32    VSyncWidth;
  UINT32    ClockIndex;
  UINT32    TimingFlags;
  UINT32    RefreshRate;
  UINT32    RefreshIndex;
  UINT32    ModeId;
} MODE_TIMING;

static_assert (sizeof (MODE_TIMING) == 13 * sizeof (UINT32), "mode timing");

typedef struct {
  UINT8    Byte[3];
} PIXEL_CLOCK_ENTRY;

static_assert (sizeof (PIXEL_CLOCK_ENTRY) == 3, "pixel clock entry");

typedef struct {
  UINT8    Red;
  UINT8    Green;
  UINT8    Blue;
} DAC_ENTRY;

static_assert (sizeof (DAC_ENTRY) == 3, "DAC entry");

#define TEXT_PALETTE_ENTRIES  64

//
// One mode as the mode set uses it.
//
#define TEXT_MODE_BITS_PER_PIXEL     1
#define DIRECT_COLOR_BITS_PER_PIXEL  32

typedef struct {
  UINT32                    Width;
  UINT32                    Height;
  UINT32                    BitsPerPixel;
  CONST VGA_REGISTER_SET    *Registers;
  CONST MODE_TIMING         *Timing;  // the 640 x 480 record in text mode (not used)
} DISPLAY_MODE;

//
// Named register accessors. Every indexed access writes the index port and
// then reads or writes the data port of the same pair.
//
UINT8 ReadVgaPort (IN UINT16 IoBase, IN UINT16 VgaPort);
VOID WriteVgaPort (IN UINT16 IoBase, IN UINT16 VgaPort, IN UINT8 Value);

UINT8 ReadCrtc (IN UINT16 IoBase, IN UINT8 Index);
VOID WriteCrtc (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value);
// The register becomes (old AND KeepMask) OR SetBits.
VOID ReadModifyWriteCrtc (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 KeepMask, IN UINT8 SetBits);

UINT8 ReadSequencer (IN UINT16 IoBase, IN UINT8 Index);
VOID WriteSequencer (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value);
VOID ReadModifyWriteSequencer (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 KeepMask, IN UINT8 SetBits);

VOID WriteGraphics (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value);
// The attribute flip-flop must be in its index state (after ReadInputStatus1).
VOID WriteAttribute (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value);
VOID WriteMiscOutput (IN UINT16 IoBase, IN UINT8 Value);
UINT8 ReadInputStatus1 (IN UINT16 IoBase);

//
// Mode selection and the register operations of a mode set.
//
EFI_STATUS ResolveDisplayMode (IN CONST DISPLAY_DEVICE_RECORD *Record, OUT DISPLAY_MODE *Mode);
UINT8 GraphicsMiscOutput (IN CONST DISPLAY_MODE *Mode);

VOID ResetExtendedCrtc (IN UINT16 IoBase);
VOID LoadVgaRegisters (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode);
VOID ProgramCrtcTiming (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode);
VOID ProgramPitch (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode);
VOID ProgramPixelClock (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode);
VOID ProgramColorDepth (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode);
VOID LoadPalette (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode);
// Bank: 12-bit number of a 64 KiB bank of video memory behind 0xA0000.
VOID SelectVideoBank (IN UINT16 IoBase, IN UINT32 Bank);
