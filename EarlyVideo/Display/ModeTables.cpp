/** @file
  Display modes and the register operations that turn one into writes to the
  controller's relocated VGA ports and extended CRTC registers.
**/
#include "Display/ModeTables.h"

#include <Library/IoLib.h>

namespace {

//
// Standard register sets (miscellaneous output, SR01-SR04, CR00-CR18,
// AR00-AR13, GR00-GR08).
//
constexpr VGA_REGISTER_SET  mVgaTextRegisters = {
  0x67,
  { 0x00, 0x03, 0x00, 0x02 },
  { 0x5F, 0x4F, 0x50, 0x82, 0x52, 0x9E, 0xBF, 0x1F, 0x00, 0x4F, 0x20, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x9E, 0x80, 0x8F, 0x28, 0x1F, 0x96, 0xB9, 0xA3, 0xFF },
  { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x14, 0x07, 0x38, 0x39, 0x3A, 0x3B, 0x3C, 0x3D,
    0x3E, 0x3F, 0x0C, 0x00, 0x0F, 0x08 },
  { 0x00, 0x00, 0x00, 0x00, 0x00, 0x10, 0x0E, 0x00, 0xFF }
};

// Shared by all five graphics resolutions. Its CRTC bytes are only a base that ProgramCrtcTiming
// and ProgramPitch overwrite for the chosen mode. Bits 7:6 of the 0x2F miscellaneous value are
// clear, which lets GraphicsMiscOutput add the sync polarity with a plain OR.
constexpr VGA_REGISTER_SET  mVgaDirectColorRegisters = {
  0x2F,
  { 0x01, 0x0F, 0x00, 0x0E },
  { 0x5F, 0x4F, 0x50, 0x82, 0x54, 0x80, 0x0B, 0x3E, 0x00, 0x40, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0xEA, 0x8C, 0xDF, 0x28, 0x40, 0xE7, 0x04, 0xA3, 0xFF },
  { 0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D,
    0x0E, 0x0F, 0x01, 0x00, 0x00, 0x00 },
  { 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x0F, 0xFF }
};

//
// One timing record per graphics resolution.
//
enum : UINT32 {
  // These values index mModeTimings, so the rows there must keep this order. A row missing at the
  // end would be zero-filled without a compile error.
  Timing640x480,
  Timing800x600,
  Timing1024x768,
  Timing1280x1024,
  Timing1600x1200,
  TimingCount
};

// Front porches are counted from the outer edge of the border, not from the last displayed pixel
// or line. Horizontal values are in pixels and each HTotal is a multiple of 8, so the conversion
// to 8-pixel character clocks loses nothing.
constexpr MODE_TIMING  mModeTimings[TimingCount] = {
  // HTotal HDisp HFP  HSync VTotal VDisp VFP VSync Clock Flags RefHz RefIdx ModeId
  { 800,  640,  8,  96,  525,  480,  2, 2, 0,  0xF1, 60, 1, 0x2E },
  { 1056, 800,  40, 128, 628,  600,  1, 4, 4,  0x01, 60, 2, 0x30 },
  { 1344, 1024, 24, 136, 806,  768,  3, 6, 8,  0xC1, 60, 1, 0x31 },
  { 1688, 1280, 48, 112, 1066, 1024, 1, 3, 12, 0x01, 60, 1, 0x32 },
  { 2160, 1600, 64, 192, 1250, 1200, 1, 3, 15, 0x01, 60, 1, 0x33 },
};

//
// Pixel-clock entries by ClockIndex; only the entries of the modes above
// are defined, the others are never selected.
//
constexpr PIXEL_CLOCK_ENTRY  mPixelClockTable[16] = {
  { { 0x2C, 0xE7, 0x03 } },  // 0: 640 x 480
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0xEE, 0x67, 0x01 } },  // 4: 800 x 600
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0x80, 0x64, 0x00 } },  // 8: 1024 x 768
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0x8E, 0x62, 0x00 } },  // 12: 1280 x 1024
  { { 0x00, 0x00, 0x00 } },
  { { 0x00, 0x00, 0x00 } },
  { { 0x6A, 0x22, 0x00 } },  // 15: 1600 x 1200
};

// ClockIndex rises from row to row, so checking the last record covers the others. A new record
// with a larger index placed elsewhere would escape this check.
static_assert (mModeTimings[Timing1600x1200].ClockIndex < ARRAY_SIZE (mPixelClockTable), "clock index");

//
// Text palette: the 64 EGA colours as 6-bit DAC values. Bits 2:0 of the
// entry number give red, green and blue at 0x2A, bits 5:3 add 0x15.
//
struct TEXT_PALETTE {
  DAC_ENTRY    Entry[TEXT_PALETTE_ENTRIES];
};

// The two weights add up to 0x3F, the largest 6-bit DAC value, so no component can overflow. Entry
// 20 (binary 010100) has bit 2 for red and bit 4 for green: red 0x2A, green 0x15, blue 0, which is
// the brown that AR06 = 0x14 selects in the text register set.
constexpr UINT8
EgaComponent (UINT32 Entry, UINT32 PrimaryBit, UINT32 SecondaryBit)
{
  return (UINT8)((((Entry >> PrimaryBit) & 1) * 0x2A) + (((Entry >> SecondaryBit) & 1) * 0x15));
}

constexpr TEXT_PALETTE
BuildTextPalette ()
{
  TEXT_PALETTE  Palette = {};

  for (UINT32 Index = 0; Index < TEXT_PALETTE_ENTRIES; Index++) {
    Palette.Entry[Index] = { EgaComponent (Index, 2, 5), EgaComponent (Index, 1, 4), EgaComponent (Index, 0, 3) };
  }

  return Palette;
}

constexpr TEXT_PALETTE  mTextPalette = BuildTextPalette ();

// These three entries test a single primary bit, all primary bits, and primary and secondary bits
// together, so a swapped bit number for blue or a wrong weight stops the build.
static_assert (mTextPalette.Entry[1].Red == 0x00 && mTextPalette.Entry[1].Green == 0x00 && mTextPalette.Entry[1].Blue == 0x2A, "palette");
static_assert (mTextPalette.Entry[7].Red == 0x2A && mTextPalette.Entry[7].Green == 0x2A && mTextPalette.Entry[7].Blue == 0x2A, "palette");
static_assert (mTextPalette.Entry[63].Red == 0x3F && mTextPalette.Entry[63].Green == 0x3F && mTextPalette.Entry[63].Blue == 0x3F, "palette");

//
// Mode selection by ModeKind and ModeIndex.
//
struct DISPLAY_MODE_ENTRY {
  UINT32                    ModeKind;
  // Graphics entries need an exact match here.
  UINT32                    ModeIndex;  // not looked at for the text mode
  UINT32                    Width;
  UINT32                    Height;
  UINT32                    BitsPerPixel;
  CONST VGA_REGISTER_SET    *Registers;
  CONST MODE_TIMING         *Timing;
};

// Searched from the top, and the first match wins. Graphics indexes 1 and 5 both lead to 800 x 600
// with the same registers and timing, so the index cannot be recovered from the resolved mode.
constexpr DISPLAY_MODE_ENTRY  mDisplayModes[] = {
  { DISPLAY_MODE_KIND_TEXT,     0, 720,  400,  TEXT_MODE_BITS_PER_PIXEL,    &mVgaTextRegisters,        &mModeTimings[Timing640x480]   },
  { DISPLAY_MODE_KIND_GRAPHICS, 0, 640,  480,  DIRECT_COLOR_BITS_PER_PIXEL, &mVgaDirectColorRegisters, &mModeTimings[Timing640x480]   },
  { DISPLAY_MODE_KIND_GRAPHICS, 1, 800,  600,  DIRECT_COLOR_BITS_PER_PIXEL, &mVgaDirectColorRegisters, &mModeTimings[Timing800x600]   },
  { DISPLAY_MODE_KIND_GRAPHICS, 2, 1024, 768,  DIRECT_COLOR_BITS_PER_PIXEL, &mVgaDirectColorRegisters, &mModeTimings[Timing1024x768]  },
  { DISPLAY_MODE_KIND_GRAPHICS, 3, 1280, 1024, DIRECT_COLOR_BITS_PER_PIXEL, &mVgaDirectColorRegisters, &mModeTimings[Timing1280x1024] },
  { DISPLAY_MODE_KIND_GRAPHICS, 4, 1600, 1200, DIRECT_COLOR_BITS_PER_PIXEL, &mVgaDirectColorRegisters, &mModeTimings[Timing1600x1200] },
  { DISPLAY_MODE_KIND_GRAPHICS, 5, 800,  600,  DIRECT_COLOR_BITS_PER_PIXEL, &mVgaDirectColorRegisters, &mModeTimings[Timing800x600]   },
};

//
// Colour-depth programming by bits per pixel.
//
struct COLOR_DEPTH_ENTRY {
  UINT32     BitsPerPixel;
  // Stored unshifted; ProgramColorDepth moves it up by four, so 0x7 becomes 0x70 in the register.
  UINT8      DepthField;       // CRA0 bits 6:4
  UINT8      Cra3;
  BOOLEAN    ReportsModeId;    // CR8C-CR8E written
};

constexpr COLOR_DEPTH_ENTRY  mColorDepths[] = {
  { TEXT_MODE_BITS_PER_PIXEL,    0x0, 0x00, FALSE },
  { DIRECT_COLOR_BITS_PER_PIXEL, 0x7, 0x08, TRUE  },
};

// Extended CRTC registers the mode set writes.
enum : UINT8 {
  // The four indexes below 0x19 also belong to the CR00-CR18 table, so LoadVgaRegisters overwrites
  // them. Those from 0x8C up lie outside the table, and a table load leaves them as they were.
  CrOverflow        = 0x07,
  CrMaxScanLine     = 0x09,
  CrVRetraceEnd     = 0x11,
  CrOffset          = 0x13,
  CrModeReportKind  = 0x8C,
  CrRefreshIndex    = 0x8D,
  CrModeId          = 0x8E,
  CrColorDepth      = 0xA0,
  CrColorControl    = 0xA3,
  CrBankHigh        = 0xA5,
  CrFifoLow         = 0xA6,
  CrFifoHigh        = 0xA7,
  CrMiscControl     = 0xA8,
  CrHOverflow       = 0xAC,
  CrHOverflow2      = 0xAD,
  CrVOverflow       = 0xAE,
  CrMemoryControl   = 0xAF,
  CrPitchHigh       = 0xB0,
  CrClockControl    = 0xBB,
  CrClockNumerator  = 0xC0,
  CrClockDenominator = 0xC1,
};

// Port 0x3D4 with IoBase 0x1000 gives 0x1054. The sum is computed as int and then cut to 16 bits,
// so IoBase must leave room for the window below 0x10000.
constexpr UINT16
RelocatedPort (UINT16 IoBase, UINT16 VgaPort)
{
  return (UINT16)(IoBase + VgaPort - VGA_RELOCATION_BIAS);
}

// Bit From of Value, moved to bit To of a register byte.
constexpr UINT8
MoveBit (UINT32 Value, UINT32 From, UINT32 To)
{
  return (UINT8)(((Value >> From) & 1) << To);
}

// Returns NULL for a depth without a table entry; the caller must check before using the result.
CONST COLOR_DEPTH_ENTRY *
FindColorDepth (UINT32 BitsPerPixel)
{
  for (UINTN Index = 0; Index < ARRAY_SIZE (mColorDepths); Index++) {
    if (mColorDepths[Index].BitsPerPixel == BitsPerPixel) {
      return &mColorDepths[Index];
    }
  }

  return NULL;
}

// The depth of 1 serves as the marker for text mode; no separate mode kind is carried in
// DISPLAY_MODE.
BOOLEAN
IsTextMode (CONST DISPLAY_MODE *Mode)
{
  return Mode->BitsPerPixel == TEXT_MODE_BITS_PER_PIXEL;
}

}  // namespace

// ---------------------------------------------------------------------------
// Register accessors

UINT8
ReadVgaPort (IN UINT16 IoBase, IN UINT16 VgaPort)
{
  return IoRead8 (RelocatedPort (IoBase, VgaPort));
}

VOID
WriteVgaPort (IN UINT16 IoBase, IN UINT16 VgaPort, IN UINT8 Value)
{
  IoWrite8 (RelocatedPort (IoBase, VgaPort), Value);
}

UINT8
ReadCrtc (IN UINT16 IoBase, IN UINT8 Index)
{
  // The index stays latched in the controller between the two port accesses. Another CRTC access
  // in between would redirect the data access to a different register.
  WriteVgaPort (IoBase, VGA_CRTC_INDEX_PORT, Index);
  return ReadVgaPort (IoBase, VGA_CRTC_DATA_PORT);
}

VOID
WriteCrtc (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value)
{
  WriteVgaPort (IoBase, VGA_CRTC_INDEX_PORT, Index);
  WriteVgaPort (IoBase, VGA_CRTC_DATA_PORT, Value);
}

VOID
ReadModifyWriteCrtc (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 KeepMask, IN UINT8 SetBits)
{
  UINT8  Value;

  // One index write serves both the read and the write back. SetBits wins over KeepMask: an old
  // value of 0xB7 with KeepMask 0x70 and SetBits 0x08 becomes 0x38. To replace a field, its bits
  // must be absent from KeepMask.
  WriteVgaPort (IoBase, VGA_CRTC_INDEX_PORT, Index);
  Value = ReadVgaPort (IoBase, VGA_CRTC_DATA_PORT);
  WriteVgaPort (IoBase, VGA_CRTC_DATA_PORT, (UINT8)((Value & KeepMask) | SetBits));
}

UINT8
ReadSequencer (IN UINT16 IoBase, IN UINT8 Index)
{
  WriteVgaPort (IoBase, VGA_SEQUENCER_INDEX_PORT, Index);
  return ReadVgaPort (IoBase, VGA_SEQUENCER_DATA_PORT);
}

VOID
WriteSequencer (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value)
{
  WriteVgaPort (IoBase, VGA_SEQUENCER_INDEX_PORT, Index);
  WriteVgaPort (IoBase, VGA_SEQUENCER_DATA_PORT, Value);
}

VOID
ReadModifyWriteSequencer (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 KeepMask, IN UINT8 SetBits)
{
  UINT8  Value;

  WriteVgaPort (IoBase, VGA_SEQUENCER_INDEX_PORT, Index);
  Value = ReadVgaPort (IoBase, VGA_SEQUENCER_DATA_PORT);
  WriteVgaPort (IoBase, VGA_SEQUENCER_DATA_PORT, (UINT8)((Value & KeepMask) | SetBits));
}

VOID
WriteGraphics (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value)
{
  WriteVgaPort (IoBase, VGA_GRAPHICS_INDEX_PORT, Index);
  WriteVgaPort (IoBase, VGA_GRAPHICS_DATA_PORT, Value);
}

VOID
WriteAttribute (IN UINT16 IoBase, IN UINT8 Index, IN UINT8 Value)
{
  // Index and data go to the same port, and the flip-flop toggles on each write. The pair
  // therefore ends in the index state again, which allows several calls in a row after one
  // ReadInputStatus1.
  WriteVgaPort (IoBase, VGA_ATTRIBUTE_PORT, Index);
  WriteVgaPort (IoBase, VGA_ATTRIBUTE_PORT, Value);
}

VOID
WriteMiscOutput (IN UINT16 IoBase, IN UINT8 Value)
{
  WriteVgaPort (IoBase, VGA_MISC_OUTPUT_PORT, Value);
}

UINT8
ReadInputStatus1 (IN UINT16 IoBase)
{
  return ReadVgaPort (IoBase, VGA_INPUT_STATUS_1_PORT);
}

// ---------------------------------------------------------------------------
// Mode selection

EFI_STATUS
ResolveDisplayMode (IN CONST DISPLAY_DEVICE_RECORD *Record, OUT DISPLAY_MODE *Mode)
{
  // When nothing matches, Mode is left unwritten, so callers must not use it after an error.
  for (UINTN Index = 0; Index < ARRAY_SIZE (mDisplayModes); Index++) {
    CONST DISPLAY_MODE_ENTRY  *Entry = &mDisplayModes[Index];

    if (Entry->ModeKind != Record->ModeKind) {
      continue;
    }

    if ((Entry->ModeKind != DISPLAY_MODE_KIND_TEXT) && (Entry->ModeIndex != Record->ModeIndex)) {
      continue;
    }

    Mode->Width        = Entry->Width;
    Mode->Height       = Entry->Height;
    Mode->BitsPerPixel = Entry->BitsPerPixel;
    Mode->Registers    = Entry->Registers;
    Mode->Timing       = Entry->Timing;
    return EFI_SUCCESS;
  }

  return EFI_INVALID_PARAMETER;
}

UINT8
GraphicsMiscOutput (IN CONST DISPLAY_MODE *Mode)
{
  // Only computes the value; writing it is left to the caller. LoadVgaRegisters writes the table's
  // 0x2F, without the mode's polarity. The 1024 x 768 flags 0xC1 contribute 0xC0 and give 0xEF,
  // while 800 x 600 keeps 0x2F.
  return (UINT8)(mVgaDirectColorRegisters.MiscOutput | (Mode->Timing->TimingFlags & TIMING_SYNC_POLARITY));
}

// ---------------------------------------------------------------------------
// Register programming

VOID
ResetExtendedCrtc (IN UINT16 IoBase)
{
  // Overflow bits left from an earlier mode would extend the 8-bit values of the standard
  // registers. This has to run before the timing, pitch and clock functions, since it clears what
  // they write. The low nibble of CRBB is preserved.
  WriteCrtc (IoBase, CrHOverflow, 0);
  WriteCrtc (IoBase, CrHOverflow2, 0);
  WriteCrtc (IoBase, CrVOverflow, 0);
  WriteCrtc (IoBase, CrMemoryControl, 0);
  WriteCrtc (IoBase, CrPitchHigh, 0);
  ReadModifyWriteCrtc (IoBase, CrClockControl, 0x0F, 0);
}

VOID
LoadVgaRegisters (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode)
{
  CONST VGA_REGISTER_SET  *Set = Mode->Registers;
  UINT8                   Index;

  WriteMiscOutput (IoBase, Set->MiscOutput);

  // Sequencer: reset released, screen kept off while the rest is loaded.
  WriteSequencer (IoBase, 0x00, 0x03);
  // Sequencer[0] holds SR01, so the loop starts at 1 and writes SR02 to SR04. The screen-off bit
  // is still set when this function returns.
  WriteSequencer (IoBase, 0x01, (UINT8)(Set->Sequencer[0] | VGA_SR01_SCREEN_OFF));
  for (Index = 1; Index < VGA_SEQUENCER_COUNT; Index++) {
    WriteSequencer (IoBase, (UINT8)(Index + 1), Set->Sequencer[Index]);
  }

  // CRTC: lift the CR00-CR07 write protection first.
  ReadModifyWriteCrtc (IoBase, CrVRetraceEnd, (UINT8)~VGA_CR11_PROTECT, 0);
  // Both tables have bit 7 set in their CR11 byte (0x80 and 0x8C), so the write protection of
  // CR00-CR07 is back on once the loop has passed index 0x11.
  for (Index = 0; Index < VGA_CRTC_COUNT; Index++) {
    WriteCrtc (IoBase, Index, Set->Crtc[Index]);
  }

  // Attribute controller: reading input status 1 puts the flip-flop in its
  // index state; each register takes an index write and a data write.
  (VOID)ReadInputStatus1 (IoBase);
  for (Index = 0; Index < VGA_ATTRIBUTE_COUNT; Index++) {
    WriteAttribute (IoBase, Index, Set->Attribute[Index]);
  }

  // AR14 lies just past the 20 table entries, so it is cleared separately.
  WriteAttribute (IoBase, 0x14, 0);

  (VOID)ReadInputStatus1 (IoBase);
  // The index writes above had bit 5 clear, which cuts the palette off from the display. This
  // write sets the bit again; without it the screen would stay blank even with the sequencer's
  // screen-off bit cleared.
  WriteVgaPort (IoBase, VGA_ATTRIBUTE_PORT, VGA_ATTRIBUTE_PALETTE_DONE);

  for (Index = 0; Index < VGA_GRAPHICS_COUNT; Index++) {
    WriteGraphics (IoBase, Index, Set->Graphics[Index]);
  }
}

VOID
ProgramCrtcTiming (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode)
{
  CONST MODE_TIMING  *T  = Mode->Timing;
  UINT16             Hb  = (T->TimingFlags & TIMING_HBORDER) ? 8 : 0;
  UINT16             Vb  = (T->TimingFlags & TIMING_VBORDER) ? 8 : 0;
  UINT16             HDisplayEnd;
  UINT16             HSyncStart;
  UINT16             VSyncStart;
  UINT16             Ht, Hde, Hbs, Hbe, Hrs, Hre;
  UINT16             Vt, Vrs, Vre, Vde, Vbs, Vbe;

  // With borders, as in 640 x 480, the active area ends at 648 and horizontal sync starts at 656;
  // vertical sync starts at 480 + 8 + 2 = 490.
  HDisplayEnd = (UINT16)(T->HDisplay + Hb);
  HSyncStart  = (UINT16)(HDisplayEnd + T->HFrontPorch);
  VSyncStart  = (UINT16)(T->VDisplay + Vb + T->VFrontPorch);

  // VGA counts the horizontal total in character clocks less 5, and the other horizontal ends less
  // 1. For 1024 x 768, Ht is 168 - 5 = 163 and Hde is 128 - 1 = 127. Blanking starts after the
  // border and ends before the opposite one, so a borderless mode has Hbs equal to Hde.
  Ht  = (UINT16)((T->HTotal >> 3) - 5);
  Hde = (UINT16)((T->HDisplay >> 3) - 1);
  Hbs = (UINT16)((HDisplayEnd >> 3) - 1);
  Hbe = (UINT16)(((UINT16)(T->HTotal - Hb) >> 3) - 1);
  // One is subtracted before the division: a sync start of 1048 gives 1047 / 8 = 130, not 131.
  Hrs = (UINT16)((UINT16)(HSyncStart - 1) >> 3);
  Hre = (UINT16)((UINT16)(HSyncStart + T->HSyncWidth - 1) >> 3);

  // The vertical total is stored less 2, the other line numbers less 1. For 1024 x 768 that makes
  // Vt 804, Vrs 770 and Vre 776.
  Vt  = (UINT16)(T->VTotal - 2);
  Vrs = (UINT16)(VSyncStart - 1);
  Vre = (UINT16)(VSyncStart + T->VSyncWidth - 1);
  Vde = (UINT16)(T->VDisplay - 1);
  Vbs = (UINT16)(T->VDisplay + Vb - 1);
  Vbe = (UINT16)(T->VTotal - Vb - 1);

  // LoadVgaRegisters leaves the protection on, and writes to CR00-CR07 would otherwise be ignored.
  ReadModifyWriteCrtc (IoBase, CrVRetraceEnd, (UINT8)~VGA_CR11_PROTECT, 0);

  // Horizontal: low bytes in the standard registers, bit 8 and up in CRAC/CRAD.
  WriteCrtc (IoBase, 0x00, (UINT8)Ht);
  WriteCrtc (IoBase, 0x01, (UINT8)Hde);
  WriteCrtc (IoBase, 0x02, (UINT8)Hbs);
  // The blanking end is split over three registers: bits 4:0 here, bit 5 in CR05 bit 7 and bit 6
  // in CRAD bit 0. For 1024 x 768, Hbe is 167 (0xA7), giving 0x07 here and a set bit 7 in CR05.
  ReadModifyWriteCrtc (IoBase, 0x03, 0xE0, (UINT8)(Hbe & 0x1F));
  WriteCrtc (IoBase, 0x04, (UINT8)Hrs);
  ReadModifyWriteCrtc (IoBase, 0x05, 0x60, (UINT8)((Hre & 0x1F) | MoveBit (Hbe, 5, 7)));
  WriteCrtc (IoBase, CrHOverflow, (UINT8)(MoveBit (Ht, 8, 0) | MoveBit (Hde, 8, 2) | MoveBit (Hbs, 8, 4) | MoveBit (Hrs, 8, 6)));
  WriteCrtc (IoBase, CrHOverflow2, (UINT8)(MoveBit (Hbe, 6, 0) | MoveBit (Hre, 5, 2)));

  // Vertical: bits 8 and 9 in CR07 and CR09, bit 10 and up in CRAE.
  WriteCrtc (IoBase, 0x06, (UINT8)Vt);
  WriteCrtc (IoBase, 0x10, (UINT8)Vrs);
  // The mask 0x70 also drops the protect bit, so CR07 is still writable below.
  ReadModifyWriteCrtc (IoBase, CrVRetraceEnd, 0x70, (UINT8)(Vre & 0x0F));
  WriteCrtc (IoBase, 0x12, (UINT8)Vde);
  WriteCrtc (IoBase, 0x15, (UINT8)Vbs);
  WriteCrtc (IoBase, 0x16, (UINT8)Vbe);
  // For 1280 x 1024, Vt is 1064 (0x428): CR06 takes 0x28, bits 0 and 5 here stay clear, and bit 10
  // goes to CRAE bit 0.
  WriteCrtc (
    IoBase,
    CrOverflow,
    (UINT8)(MoveBit (Vt, 8, 0) | MoveBit (Vde, 8, 1) | MoveBit (Vrs, 8, 2) | MoveBit (Vbs, 8, 3) |
            MoveBit (Vt, 9, 5) | MoveBit (Vde, 9, 6) | MoveBit (Vrs, 9, 7))
    );
  ReadModifyWriteCrtc (IoBase, CrMaxScanLine, (UINT8)~BIT (5), MoveBit (Vbs, 9, 5));
  WriteCrtc (
    IoBase,
    CrVOverflow,
    (UINT8)(0x80 | MoveBit (Vt, 10, 0) | MoveBit (Vde, 10, 1) | MoveBit (Vbs, 10, 2) | MoveBit (Vrs, 10, 3) |
            MoveBit (Vbe, 8, 4) | MoveBit (Vre, 4, 5) | MoveBit (Vre, 5, 6))
    );

  // Protection returns only after the last write to CR00-CR07; the retrace end stored in the same
  // register is kept.
  ReadModifyWriteCrtc (IoBase, CrVRetraceEnd, (UINT8)~VGA_CR11_PROTECT, VGA_CR11_PROTECT);
}

VOID
ProgramPitch (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode)
{
  // The offset counts units of 8 bytes. At 1024 pixels and 32 bits it is 4096 / 8 = 512 (0x200),
  // so CR13 gets 0x00 and CRB0 gets 0x02. Text mode rounds its depth of 1 up to one byte and gets
  // 90.
  UINT32  BytesPerPixel = (Mode->BitsPerPixel + 7) >> 3;
  UINT16  Offset        = (UINT16)((BytesPerPixel * Mode->Width) >> 3);

  WriteCrtc (IoBase, CrOffset, (UINT8)Offset);
  WriteCrtc (IoBase, CrPitchHigh, (UINT8)((Offset >> 8) & 0x3F));
}

VOID
ProgramPixelClock (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode)
{
  CONST PIXEL_CLOCK_ENTRY  *Clock = &mPixelClockTable[Mode->Timing->ClockIndex];
  UINT8                    Post   = Clock->Byte[2];

  WriteCrtc (IoBase, CrClockNumerator, Clock->Byte[0]);
  WriteCrtc (IoBase, CrClockDenominator, Clock->Byte[1]);
  // Bits 7:6 of the third byte stay in place and bits 1:0 move to 5:4. The 640 x 480 entry, 0x03,
  // becomes 0x30.
  ReadModifyWriteCrtc (IoBase, CrClockControl, 0x0F, (UINT8)((Post & 0xC0) | ((Post & 0x03) << 4)));
}

VOID
ProgramColorDepth (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode)
{
  CONST COLOR_DEPTH_ENTRY  *Depth = FindColorDepth (Mode->BitsPerPixel);

  // An unknown depth leaves all registers untouched, including the bank selection at the end.
  if (Depth == NULL) {
    return;
  }

  ReadModifyWriteCrtc (IoBase, CrColorDepth, 0x8F, (UINT8)(Depth->DepthField << 4));
  WriteCrtc (IoBase, CrColorControl, Depth->Cra3);
  ReadModifyWriteCrtc (IoBase, CrMiscControl, (UINT8)~BIT (1), 0);
  WriteCrtc (IoBase, CrFifoHigh, 0x78);
  WriteCrtc (IoBase, CrFifoLow, 0x60);

  if (Depth->ReportsModeId) {
    WriteCrtc (IoBase, CrModeReportKind, 0x40);
    WriteCrtc (IoBase, CrRefreshIndex, (UINT8)Mode->Timing->RefreshIndex);
    WriteCrtc (IoBase, CrModeId, (UINT8)Mode->Timing->ModeId);
  }

  // Makes the 64 KiB window start at the beginning of video memory, whatever bank was selected
  // before.
  SelectVideoBank (IoBase, 0);
}

VOID
LoadPalette (IN UINT16 IoBase, IN CONST DISPLAY_MODE *Mode)
{
  // Outside text mode the DAC keeps its contents.
  if (!IsTextMode (Mode)) {
    return;
  }

  for (UINT32 Index = 0; Index < TEXT_PALETTE_ENTRIES; Index++) {
    // The DAC takes three data writes per entry, in the order red, green, blue, so the sequence
    // must not be interrupted or reordered.
    WriteVgaPort (IoBase, VGA_DAC_WRITE_INDEX_PORT, (UINT8)Index);
    WriteVgaPort (IoBase, VGA_DAC_DATA_PORT, mTextPalette.Entry[Index].Red);
    WriteVgaPort (IoBase, VGA_DAC_DATA_PORT, mTextPalette.Entry[Index].Green);
    WriteVgaPort (IoBase, VGA_DAC_DATA_PORT, mTextPalette.Entry[Index].Blue);
  }
}

VOID
SelectVideoBank (IN UINT16 IoBase, IN UINT32 Bank)
{
  // Bits above 11 are dropped. Bank 0x123 splits into 1, 2 and 3, written as 0x11, 0x22 and 0x33,
  // since multiplying a nibble by 0x11 repeats it in both halves. The bank is inconsistent until
  // all three writes are done.
  UINT8  High   = (UINT8)((Bank >> 8) & 0x0F);
  UINT8  Middle = (UINT8)((Bank >> 4) & 0x0F);
  UINT8  Low    = (UINT8)(Bank & 0x0F);

  // Each nibble in both halves: the same bank for reads and writes.
  WriteCrtc (IoBase, CrBankHigh, (UINT8)(High * 0x11));
  WriteVgaPort (IoBase, VGA_BANK_MIDDLE_PORT, (UINT8)(Middle * 0x11));
  WriteVgaPort (IoBase, VGA_BANK_LOW_PORT, (UINT8)(Low * 0x11));
}
