// The controller's timing from its registers (see CrtcTiming.h).
#include "Emulator/CrtcTiming.h"

#include "Emulator/DisplayController.h"

namespace Emu {
namespace {

constexpr uint32_t kVgaClock0Hz = 25'175'000;
constexpr uint32_t kVgaClock1Hz = 28'322'000;

// The synthesizer's table: CRC0, CRC1, CRBB bits 7:4, and what it produces.
struct SynthesizerSetting {
  // CrbbHigh keeps bits 7:4 in place with the low nibble zero, to match the masked value in the
  // lookup.
  uint8_t Crc0, Crc1, CrbbHigh;
  uint32_t Hz;
};
constexpr SynthesizerSetting kSynthesizer[] = {
    {0x2C, 0xE7, 0x30, 25'175'000},  {0xEE, 0x67, 0x10, 40'000'000},  {0x80, 0x64, 0x00, 65'000'000},
    {0x8E, 0x62, 0x00, 108'000'000}, {0x6A, 0x22, 0x00, 162'000'000},
};

// The character (line) after which a field that holds only the low Bits
// bits of its end ends, counted on from Start: the first value past Start
// with those low bits.
uint32_t EndAfter(uint32_t Start, uint32_t LowBits, unsigned Bits) {
  const uint32_t Modulus = 1u << Bits;
  // Unsigned wrap-around gives the distance modulo the field size. With Start 84, LowBits 0 and 5
  // bits it is 12, so the end is 96; equal low bits mean a full 32 further on, not zero.
  const uint32_t Ahead = (LowBits - Start) & (Modulus - 1);
  return Start + (Ahead == 0 ? Modulus : Ahead);
}

uint32_t Bit(uint8_t Value, unsigned From, unsigned To) { return uint32_t((Value >> From) & 1) << To; }

bool IsTextMode(const DisplayController &D) {
  const unsigned Depth = (D.Reg(RegFile::Crtc, 0xA0) >> 4) & 0x07;
  return Depth == 0 && !(D.Reg(RegFile::Attr, 0x10) & 0x01) && !(D.Reg(RegFile::Gfx, 0x06) & 0x01);
}

}  // namespace

// The low nibble of CrbbHigh is ignored. A setting outside the table gives 0, which InputStatus1
// takes as no running clock.
uint32_t SynthesizerClockHz(uint8_t Crc0, uint8_t Crc1, uint8_t CrbbHigh) {
  for (const SynthesizerSetting &S : kSynthesizer)
    if (S.Crc0 == Crc0 && S.Crc1 == Crc1 && S.CrbbHigh == (CrbbHigh & 0xF0)) return S.Hz;
  return 0;
}

// Reading through Reg bypasses the ports, so index registers, the attribute flip-flop and the
// polled clock stay untouched. DisplayController::Timing keeps the result until the next port
// write.
CrtcTiming ReadCrtcTiming(const DisplayController &D) {
  auto Cr = [&](uint8_t I) { return D.Reg(RegFile::Crtc, I); };
  CrtcTiming T;
  T.TextMode = IsTextMode(D);
  T.CharWidth = T.TextMode && !(D.Reg(RegFile::Seq, 0x01) & 0x01) ? 9 : 8;
  const uint8_t Ov = Cr(0x07), Max = Cr(0x09);
  const bool Extended = Cr(0xAE) & 0x80;
  // Without bit 7 of CRAE the extension bits count as zero, and the end fields below shrink to
  // their shorter widths.
  const uint8_t Ac = Extended ? Cr(0xAC) : 0, Ad = Extended ? Cr(0xAD) : 0, Ae = Extended ? Cr(0xAE) : 0;

  // Horizontal, in characters.
  const uint32_t Ht = Cr(0x00) | Bit(Ac, 0, 8);
  const uint32_t Hde = Cr(0x01) | Bit(Ac, 2, 8);
  const uint32_t Hbs = Cr(0x02) | Bit(Ac, 4, 8);
  const uint32_t Hrs = Cr(0x04) | Bit(Ac, 6, 8);
  const uint32_t Hbe = EndAfter(Hbs, (Cr(0x03) & 0x1F) | Bit(Cr(0x05), 7, 5) | Bit(Ad, 0, 6), Extended ? 7 : 6);
  const uint32_t Hre = EndAfter(Hrs, (Cr(0x05) & 0x1F) | Bit(Ad, 2, 5), Extended ? 6 : 5);
  const uint32_t Skew = (Cr(0x05) >> 5) & 0x03;
  const uint32_t W = T.CharWidth;
  // Each register holds its count less a fixed bias: Ht 95 at 8 dots gives (95 + 5) * 8 = 800
  // dots.
  T.HTotal = (Ht + 5) * W;
  T.HDisplay = (Hde + 1) * W;
  T.HBlankStart = (Hbs + 1) * W;
  T.HBlankEnd = (Hbe + 1) * W;
  // The skew delays both sync edges by whole characters, so the pulse keeps its width.
  T.HSyncStart = (Hrs + 1 + Skew) * W;
  T.HSyncEnd = (Hre + 1 + Skew) * W;

  // Vertical, in lines.
  const uint32_t Vt = Cr(0x06) | Bit(Ov, 0, 8) | Bit(Ov, 5, 9) | Bit(Ae, 0, 10);
  const uint32_t Vde = Cr(0x12) | Bit(Ov, 1, 8) | Bit(Ov, 6, 9) | Bit(Ae, 1, 10);
  const uint32_t Vrs = Cr(0x10) | Bit(Ov, 2, 8) | Bit(Ov, 7, 9) | Bit(Ae, 3, 10);
  const uint32_t Vbs = Cr(0x15) | Bit(Ov, 3, 8) | Bit(Max, 5, 9) | Bit(Ae, 2, 10);
  const uint32_t Vre = EndAfter(Vrs, (Cr(0x11) & 0x0F) | Bit(Ae, 5, 4) | Bit(Ae, 6, 5), Extended ? 6 : 4);
  const uint32_t Vbe = EndAfter(Vbs, Cr(0x16) | Bit(Ae, 4, 8), Extended ? 9 : 8);
  // For example, CR06 = 0x0B with only overflow bit 5 set gives Vt = 512 + 11 = 523, hence 525
  // lines.
  T.VTotal = Vt + 2;
  T.VDisplay = Vde + 1;
  T.VBlankStart = Vbs + 1;
  T.VBlankEnd = Vbe + 1;
  T.VSyncStart = Vrs + 1;
  // The end is exclusive: InputStatus1 reports sync for lines from VSyncStart up to but not
  // including this one.
  T.VSyncEnd = Vre + 1;

  // Polarities and the clock.
  const uint8_t Misc = D.Reg(RegFile::Misc);
  T.HSyncNegative = Misc & 0x40;
  T.VSyncNegative = Misc & 0x80;
  T.ClockSelect = (Misc >> 2) & 0x03;
  T.Crc0 = Cr(0xC0);
  T.Crc1 = Cr(0xC1);
  T.Crbb = Cr(0xBB);
  switch (T.ClockSelect) {
    case 0: T.PixelClockHz = kVgaClock0Hz; break;
    case 1: T.PixelClockHz = kVgaClock1Hz; break;
    // Selects 2 and 3 both use the synthesizer.
    default: T.PixelClockHz = SynthesizerClockHz(T.Crc0, T.Crc1, T.Crbb); break;
  }
  // Halving comes after the switch so that it applies to whichever clock was selected.
  if (D.Reg(RegFile::Seq, 0x01) & 0x08) T.PixelClockHz /= 2;
  return T;
}

}  // namespace Emu
