// A display controller on its own, with its I/O BAR assigned and decode on,
// driven through its ports the way firmware drives it. Unless a test asks
// for a controller fresh from reset, its VGA subsystem is on (colour
// addresses, memory enabled), as firmware leaves it before anything else.
#pragma once

#include <memory>

#include "Emulator/DisplayController.h"

namespace DisplayTest {

using Emu::DisplayBoardConfig;
using Emu::DisplayController;
using Emu::RegFile;

class Board {
public:
  static constexpr uint16_t IoBase = 0x2000;
  static constexpr uint32_t MmioBase = 0xFE000000;

  explicit Board(const DisplayBoardConfig &Config = {}, bool VgaOn = true) : Dc(Clock, WithVga(Config, VgaOn)) {
    Dc.ConfigWrite(uint16_t(0x10 + 4 * Config.IoBar), 4, IoBase);
    if (Config.MmioBar >= 0) Dc.ConfigWrite(uint16_t(0x10 + 4 * Config.MmioBar), 4, MmioBase);
    Dc.ConfigWrite(0x04, 2, 0x0003);  // I/O and memory decode
  }

  static DisplayBoardConfig WithVga(DisplayBoardConfig Config, bool VgaOn) {
    Config.VgaEnabledAtReset = Config.VgaEnabledAtReset || VgaOn;
    return Config;
  }

  // Relocated VGA port: 0x3xy at IoBase + 0x3xy - 0x380.
  static uint16_t Relocated(uint16_t VgaPort) { return uint16_t(IoBase + VgaPort - 0x380); }
  void Out(uint16_t VgaPort, uint8_t Value, unsigned Width = 1) { Dc.IoWrite(Relocated(VgaPort), Width, Value); }
  void Out16(uint16_t VgaPort, uint16_t Value) { Dc.IoWrite(Relocated(VgaPort), 2, Value); }
  uint8_t In(uint16_t VgaPort) {
    uint32_t V = 0;
    Dc.IoRead(Relocated(VgaPort), 1, V);
    return uint8_t(V);
  }
  void Seq(uint8_t I, uint8_t V) { Out(0x3C4, I), Out(0x3C5, V); }
  void Gfx(uint8_t I, uint8_t V) { Out(0x3CE, I), Out(0x3CF, V); }
  void Cr(uint8_t I, uint8_t V) { Out(0x3D4, I), Out(0x3D5, V); }
  uint8_t ReadCr(uint8_t I) { return Out(0x3D4, I), In(0x3D5); }
  void Attr(uint8_t I, uint8_t V) {
    In(0x3DA);  // flip-flop to index
    Out(0x3C0, I);
    Out(0x3C0, V);
  }
  void Unlock() { Cr(0x80, 0xA8); }
  void Dac(uint8_t Entry, uint8_t R, uint8_t G, uint8_t B) {
    Out(0x3C8, Entry);
    Out(0x3C9, R), Out(0x3C9, G), Out(0x3C9, B);
  }
  void MemWrite8(uint32_t Address, uint8_t V) { Dc.LegacyVgaMemWrite(Address, 1, V); }
  uint8_t MemRead8(uint32_t Address) {
    uint32_t V = 0;
    Dc.LegacyVgaMemRead(Address, 1, V);
    return uint8_t(V);
  }

  Emu::VirtualClock Clock;
  DisplayController Dc;
};

// 800 x 600 at 60 Hz, 32 bits per pixel, as the mode tables program it: the
// VESA timing (40 MHz, 1056 x 628, positive syncs) on the synthesizer.
struct RegisterValue {
  uint8_t Index, Value;
};
constexpr RegisterValue k800x600Crtc[] = {
    {0x00, 0x7F}, {0x01, 0x63}, {0x02, 0x63}, {0x03, 0x03}, {0x04, 0x68}, {0x05, 0x18}, {0x06, 0x72},
    {0x07, 0xE0}, {0x09, 0x20}, {0x10, 0x58}, {0x12, 0x57}, {0x13, 0x90}, {0x15, 0x57}, {0x16, 0x73},
    {0xA0, 0x70}, {0xA3, 0x08}, {0xAC, 0x00}, {0xAD, 0x04}, {0xAE, 0xA0}, {0xB0, 0x01}, {0xBB, 0x10},
    {0xC0, 0xEE}, {0xC1, 0x67},
};
inline void Program800x600(Board &B) {
  B.Unlock();
  B.Cr(0x11, 0x0C);  // CR00-CR07 writable; sync end low bits
  for (const RegisterValue &R : k800x600Crtc) B.Cr(R.Index, R.Value);
  B.Cr(0x11, 0x8C);
  B.Out(0x3C2, 0x2F);  // synthesizer clock, positive syncs, colour addresses, memory on
  B.Seq(0x01, 0x01);
  B.Gfx(0x06, 0x05);
  B.Attr(0x10, 0x01);
  B.Out(0x3C0, 0x20);  // palette address source: display on
}

// The font-loading setup and the text-mode setup after it.
inline void FontSetup(Board &B) {
  B.Seq(0x02, 0x04), B.Seq(0x04, 0x07), B.Gfx(0x04, 0x02), B.Gfx(0x05, 0x00), B.Gfx(0x06, 0x04);
}
inline void TextSetup(Board &B) {
  B.Seq(0x02, 0x03), B.Seq(0x04, 0x02), B.Gfx(0x04, 0x00), B.Gfx(0x05, 0x10), B.Gfx(0x06, 0x0E);
}

}  // namespace DisplayTest
