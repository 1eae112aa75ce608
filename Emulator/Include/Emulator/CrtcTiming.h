// The timing the display controller generates, worked out from its
// registers alone: the CRTC's totals, display end, blanking and sync
// positions (with the extended overflow bits), the sync polarities of the
// miscellaneous output, the character width of the sequencer and the pixel
// clock of the clock registers.
//
// Conventions of this controller (and of the mode tables that program it):
//   - horizontal counts are characters: total = (CR00 + 5) characters,
//     display end = CR01 + 1; a blank or sync start register names the
//     character after which it begins, an end register the low bits of the
//     character after which it ends;
//   - vertical: total = CR06 + 2 lines, display end = CR12 + 1, starts and
//     ends as for the characters;
//   - CRAE bit 7 turns the extended bits on: CRAC (bit 8 of the horizontal
//     total, display end, blank start and sync start), CRAD (bit 6 of the
//     blank end, bit 5 of the sync end) and CRAE bits 0-6 (bit 10 of the
//     vertical total, display end, blank start and sync start, bit 8 of the
//     blank end, bits 4 and 5 of the sync end); without it the standard VGA
//     fields alone count;
//   - a character is 8 pixels in graphics modes, 8 or 9 (SR01 bit 0) in text;
//   - pixel clock: miscellaneous output bits 3:2 select 25.175 MHz (00),
//     28.322 MHz (01) or the synthesizer (10, 11), whose settings (CRC0,
//     CRC1, CRBB bits 7:4) are those of its table; any other setting does
//     not lock and gives no clock. SR01 bit 3 halves the clock.
// Integer-only: the status register reads it while firmware runs.
#pragma once

#include <cstdint>

namespace Emu {

class DisplayController;

struct CrtcTiming {
  bool TextMode = false;
  uint32_t CharWidth = 8;
  // Pixels from the start of the line; lines from the start of the frame.
  uint32_t HTotal = 0, HDisplay = 0, HBlankStart = 0, HBlankEnd = 0, HSyncStart = 0, HSyncEnd = 0;
  uint32_t VTotal = 0, VDisplay = 0, VBlankStart = 0, VBlankEnd = 0, VSyncStart = 0, VSyncEnd = 0;
  bool HSyncNegative = false, VSyncNegative = false;
  uint32_t PixelClockHz = 0;  // 0: the clock registers select nothing that runs
  uint8_t ClockSelect = 0;    // miscellaneous output bits 3:2
  uint8_t Crc0 = 0, Crc1 = 0, Crbb = 0;
};

CrtcTiming ReadCrtcTiming(const DisplayController &Display);

// The synthesizer's output for a setting, or 0 when it has none.
uint32_t SynthesizerClockHz(uint8_t Crc0, uint8_t Crc1, uint8_t CrbbHigh);

}  // namespace Emu
