// The picture the display controller scans out, worked out from the
// controller's registers and memories alone (whether a monitor locks to its
// timing is Monitor.h's business). Runs after the boot; integer-only all the
// same.
//
// Graphics (CRA0 bits 6:4 = 111b, 32 bpp BGRX: byte 0 blue, 1 green, 2 red):
//   Width and Height are the display end of CrtcTiming.h
//   Pitch  = (CR13 | CRB0 bits 5:0 << 8) * 8 bytes; scan-out starts at video
//   memory offset 0.
// Text (CRA0 depth 0, AR10 bit 0 and GR06 bit 0 clear): 80x25 cells of 16
//   lines from the text buffer (even bytes characters, odd bytes attributes),
//   glyphs from plane 2 (32-byte slots, font maps chosen by SR03), colours
//   through the attribute palette (AR00-AR0F, AR10 bit 7, AR14) and the DAC.
//   Cells are 9 dots wide (720x400), or 8 (640x400) when SR01 bit 0 is set.
//   AR10 bit 3 makes attribute bit 7 blink (shown steady, background of 8
//   colours); AR10 bit 2 extends line-graphics characters into the 9th dot.
//   No cursor is drawn.
// Blank, in both modes: SR01 bit 5 (screen off) shows black; the attribute
//   index with bit 5 (palette address source) clear, as it is while the
//   palette is programmed, shows the overscan colour (AR11 through the DAC)
//   alone, as a VGA does when firmware leaves it so.
// Any other depth is not shown: BitsPerPixel 0 and a black picture.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace Emu {

class DisplayController;

struct ScanOutFrame {
  uint32_t Width = 0;
  uint32_t Height = 0;
  uint32_t Pitch = 0;          // bytes per scan line in memory
  uint32_t BitsPerPixel = 0;   // 32, or 0 in text mode and for unknown depths
  uint64_t FrameBufferBase = 0;  // address BAR 0 decodes
  uint32_t HTotal = 0;         // dots, including blanking
  uint32_t VTotal = 0;         // lines, including blanking
  bool Blank = false;
  std::string BlankReason;     // why: "screen off", "palette access left on"; empty when lit
  std::array<uint8_t, 3> BlankColour = {0, 0, 0};  // what a blank picture shows
  bool TextMode = false;
  bool NoSignal = false;       // the monitor's own screen: it did not lock (see Monitor.h)
  std::vector<uint8_t> Pixels;  // RGB8, Width * 3 bytes per row, Height rows

  std::array<uint8_t, 3> Pixel(uint32_t X, uint32_t Y) const {
    const size_t At = (size_t(Y) * Width + X) * 3;
    return {Pixels[At], Pixels[At + 1], Pixels[At + 2]};
  }
};

ScanOutFrame RenderScanOut(const DisplayController &Display);
// The same without the picture (Pixels stays empty): what the registers say.
ScanOutFrame ScanOutGeometry(const DisplayController &Display);

// Writes the picture as a PNG (8-bit RGB, or a palette image of the same
// pixels when it has few colours). On failure returns false and says why in
// Error (if given).
bool WritePng(const ScanOutFrame &Frame, const std::string &Path, std::string *Error = nullptr);

// A picture given a row at a time: Row(Y) is row Y's Width RGB8 pixels,
// valid until the next call. The writer asks for each row once, and again
// when the picture has too many colours for a palette.
//
// Row32, when given, is the same row as Width 32-bit pixels whose low 24
// bits are 0xRRGGBB (a controller's BGRX memory read as little-endian
// words), valid while the writer runs; the writer then makes the palette
// from those without asking for Row.
struct PngRowSource {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::function<const uint8_t *(uint32_t Y)> Row;
  std::function<const uint32_t *(uint32_t Y)> Row32;
};
bool WritePng(const PngRowSource &Source, const std::string &Path, std::string *Error = nullptr);

// What RenderScanOut shows, written as WritePng writes it, without keeping
// the whole picture: a graphics screen's rows are made from video memory as
// they are written.
bool WriteScanOutPng(const DisplayController &Display, const std::string &Path, std::string *Error = nullptr);

}  // namespace Emu
