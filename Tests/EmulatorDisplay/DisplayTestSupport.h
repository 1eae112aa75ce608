// A display controller on its own, with its I/O BAR assigned and decode on,
// driven through its ports the way firmware drives it.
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

  explicit Board(const DisplayBoardConfig &Config = {}) : Dc(Clock, Config) {
    Dc.ConfigWrite(uint16_t(0x10 + 4 * Config.IoBar), 4, IoBase);
    if (Config.MmioBar >= 0) Dc.ConfigWrite(uint16_t(0x10 + 4 * Config.MmioBar), 4, MmioBase);
    Dc.ConfigWrite(0x04, 2, 0x0003);  // I/O and memory decode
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

// The font-loading setup and the text-mode setup after it.
inline void FontSetup(Board &B) {
  B.Seq(0x02, 0x04), B.Seq(0x04, 0x07), B.Gfx(0x04, 0x02), B.Gfx(0x05, 0x00), B.Gfx(0x06, 0x04);
}
inline void TextSetup(Board &B) {
  B.Seq(0x02, 0x03), B.Seq(0x04, 0x02), B.Gfx(0x04, 0x00), B.Gfx(0x05, 0x10), B.Gfx(0x06, 0x0E);
}

}  // namespace DisplayTest
