// Scan-out of the display controller into an RGB picture.
#include "Emulator/ScanOut.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "Emulator/CrtcTiming.h"
#include "Emulator/DisplayController.h"

namespace Emu {

namespace {

// Each character owns 32 bytes of its font map though only the first 16 are drawn, so character
// 0x41 begins 65 * 32 = 2080 bytes into the map.
constexpr unsigned TextColumns = 80, TextRows = 25, CellLines = 16, GlyphSlot = 32;

// 6-bit DAC component to 8 bits, full scale to full scale.
uint8_t Scale6(uint8_t V) { return uint8_t((V << 2) | (V >> 4)); }

// Colour of attribute colour Index (0-15) through the palette and the DAC.
std::array<uint8_t, 3> TextColour(const DisplayController &D, unsigned Index) {
  const uint8_t Mode = D.Reg(RegFile::Attr, 0x10), Select = D.Reg(RegFile::Attr, 0x14);
  uint8_t Dac = D.Reg(RegFile::Attr, Index) & 0x3F;
  // With mode bit 7 set, index bits 4 and 5 come from Select instead of the palette; bits 6 and 7
  // come from Select in either case. Palette value 0x3A with Select 0x05 becomes 0x1A here and
  // 0x5A after the next line.
  if (Mode & 0x80) Dac = uint8_t((Dac & 0x0F) | ((Select & 0x03) << 4));
  Dac = uint8_t(Dac | ((Select & 0x0C) << 4));
  Dac &= D.Reg(RegFile::DacMask);
  const auto E = D.DacEntry(Dac);
  return {Scale6(E[0]), Scale6(E[1]), Scale6(E[2])};
}

// Plane 2 offset of font map N (0-7) as SR03 numbers them.
uint32_t FontMapBase(unsigned N) { return (N & 3) * 0x4000 + (N >> 2) * 0x2000; }

unsigned TextCellWidth(const DisplayController &D) { return (D.Reg(RegFile::Seq, 0x01) & 0x01) ? 8 : 9; }

// A blank picture shows BlankColour throughout.
void FillBlank(const ScanOutFrame &F, uint8_t *Out, size_t Pixels) {
  for (size_t I = 0; I < Pixels; ++I, Out += 3) {
    Out[0] = F.BlankColour[0];
    Out[1] = F.BlankColour[1];
    Out[2] = F.BlankColour[2];
  }
}

void RenderText(const DisplayController &D, ScanOutFrame &F) {
  const uint8_t Mode = D.Reg(RegFile::Attr, 0x10), CharMap = D.Reg(RegFile::Seq, 0x03);
  const unsigned CellWidth = TextCellWidth(D);
  F.Pixels.assign(size_t(F.Width) * F.Height * 3, 0);
  if (F.Blank) {
    FillBlank(F, F.Pixels.data(), size_t(F.Width) * F.Height);
    return;
  }

  std::array<std::array<uint8_t, 3>, 16> Colours;
  for (unsigned I = 0; I < 16; ++I) Colours[I] = TextColour(D, I);
  const unsigned MapA = ((CharMap >> 2) & 3) | (((CharMap >> 5) & 1) << 2);
  const unsigned MapB = (CharMap & 3) | (((CharMap >> 4) & 1) << 2);
  const auto Text = D.TextBuffer();
  const auto Font = D.FontPlane();

  for (unsigned Row = 0; Row < TextRows; ++Row) {
    for (unsigned Col = 0; Col < TextColumns; ++Col) {
      const size_t Cell = (size_t(Row) * TextColumns + Col) * 2;
      const uint8_t Char = Text[Cell], Attr = Text[Cell + 1];
      const auto &Fg = Colours[Attr & 0x0F];
      const auto &Bg = Colours[(Attr >> 4) & ((Mode & 0x08) ? 0x07 : 0x0F)];
      const uint32_t Map = (MapA != MapB && !(Attr & 0x08)) ? MapB : MapA;
      const bool LineGraphics = (Mode & 0x04) && Char >= 0xC0 && Char <= 0xDF;
      for (unsigned Line = 0; Line < CellLines; ++Line) {
        const uint8_t Bits = Font[(FontMapBase(Map) + Char * GlyphSlot + Line) % Font.size()];
        uint8_t *Out = &F.Pixels[((size_t(Row) * CellLines + Line) * F.Width + size_t(Col) * CellWidth) * 3];
        for (unsigned Dot = 0; Dot < CellWidth; ++Dot) {
          const bool On = Dot < 8 ? (Bits >> (7 - Dot)) & 1 : LineGraphics && (Bits & 1);
          const auto &C = On ? Fg : Bg;
          Out[Dot * 3] = C[0];
          Out[Dot * 3 + 1] = C[1];
          Out[Dot * 3 + 2] = C[2];
        }
      }
    }
  }
}

// Row Y of a 32-bit screen into Out (Width RGB8 pixels, black to begin
// with): blue, green, red of each BGRX pixel; pixels beyond video memory
// stay black. A blank screen's row is its blank colour.
void RenderDirect32Row(const DisplayController &D, const ScanOutFrame &F, uint32_t Y, uint8_t *Out) {
  if (F.Blank) {
    FillBlank(F, Out, F.Width);
    return;
  }
  const auto Vram = D.ScanOutBytes();
  const uint64_t Row = uint64_t(Y) * F.Pitch;
  if (Row >= Vram.size()) return;
  const uint64_t Inside = std::min<uint64_t>(F.Width, (Vram.size() - Row + 1) / 4);
  const uint8_t *In = &Vram[Row];
  for (uint32_t X = 0; X < Inside; ++X, In += 4, Out += 3) {
    Out[0] = In[2];
    Out[1] = In[1];
    Out[2] = In[0];
  }
}

void RenderDirect32(const DisplayController &D, ScanOutFrame &F) {
  F.Pixels.assign(size_t(F.Width) * F.Height * 3, 0);
  for (uint32_t Y = 0; Y < F.Height; ++Y) RenderDirect32Row(D, F, Y, &F.Pixels[size_t(Y) * F.Width * 3]);
}

// Whether the picture is blanked, why, and what shows instead: the screen
// off shows black; the palette address source (attribute index bit 5) left
// clear after the palette was programmed hands the palette to the CPU and
// shows the overscan colour (AR11 through the DAC) alone.
void SetBlank(const DisplayController &D, ScanOutFrame &F) {
  if (D.Reg(RegFile::Seq, 0x01) & 0x20) {
    F.Blank = true;
    F.BlankReason = "screen off";
  } else if (!(D.Reg(RegFile::AttrIndex) & 0x20)) {
    F.Blank = true;
    F.BlankReason = "palette access left on";
    const auto E = D.DacEntry(D.Reg(RegFile::Attr, 0x11) & D.Reg(RegFile::DacMask));
    F.BlankColour = {Scale6(E[0]), Scale6(E[1]), Scale6(E[2])};
  }
}

}  // namespace

ScanOutFrame ScanOutGeometry(const DisplayController &D) {
  ScanOutFrame F;
  const CrtcTiming T = ReadCrtcTiming(D);
  F.FrameBufferBase = D.BarBase(0);
  F.HTotal = T.HTotal;
  F.VTotal = T.VTotal;
  const unsigned Depth = (D.Reg(RegFile::Crtc, 0xA0) >> 4) & 0x07;
  F.TextMode = T.TextMode;
  SetBlank(D, F);

  if (F.TextMode) {
    F.Width = TextColumns * TextCellWidth(D);
    F.Height = TextRows * CellLines;
    F.Pitch = TextColumns * 2;
    return F;
  }
  F.Width = T.HDisplay;
  F.Height = T.VDisplay;
  F.Pitch = (uint32_t(D.Reg(RegFile::Crtc, 0x13)) | uint32_t(D.Reg(RegFile::Crtc, 0xB0) & 0x3F) << 8) * 8;
  if (Depth == 7) F.BitsPerPixel = 32;
  return F;
}

ScanOutFrame RenderScanOut(const DisplayController &D) {
  ScanOutFrame F = ScanOutGeometry(D);
  if (F.TextMode) {
    RenderText(D, F);
  } else if (F.BitsPerPixel == 32) {
    RenderDirect32(D, F);
  } else {
    F.Pixels.assign(size_t(F.Width) * F.Height * 3, 0);
    if (F.Blank) FillBlank(F, F.Pixels.data(), size_t(F.Width) * F.Height);
  }
  return F;
}

bool WriteScanOutPng(const DisplayController &D, const std::string &Path, std::string *Error) {
  const ScanOutFrame F = ScanOutGeometry(D);
  if (F.TextMode || F.BitsPerPixel != 32) return WritePng(RenderScanOut(D), Path, Error);
  // A row whose video memory is the row before's again keeps its pixels.
  std::vector<uint8_t> Row(size_t(F.Width) * 3);
  uint32_t Made = UINT32_MAX;
  const auto Vram = D.ScanOutBytes();
  const uint64_t RowBytes = uint64_t(F.Width) * 4;
  auto Repeats = [&](uint32_t Y) {
    const uint64_t At = uint64_t(Y) * F.Pitch;
    return Made + 1 == Y && Y > 0 && At + RowBytes <= Vram.size() &&
           std::memcmp(&Vram[At], &Vram[At - F.Pitch], size_t(RowBytes)) == 0;
  };
  PngRowSource Source;
  Source.Width = F.Width;
  Source.Height = F.Height;
  Source.Row = [&](uint32_t Y) {
    if (!Repeats(Y)) {
      std::fill(Row.begin(), Row.end(), uint8_t(0));
      RenderDirect32Row(D, F, Y, Row.data());
    }
    Made = Y;
    return Row.data();
  };
  // A lit screen wholly inside video memory is read where it stands, its
  // BGRX words being the 32-bit pixels the writer takes.
  const bool Inside = F.Height != 0 && uint64_t(F.Height - 1) * F.Pitch + RowBytes <= Vram.size();
  if (!F.Blank && Inside && F.Pitch % 4 == 0) {
    Source.Row32 = [&](uint32_t Y) { return reinterpret_cast<const uint32_t *>(&Vram[size_t(Y) * F.Pitch]); };
  }
  return WritePng(Source, Path, Error);
}

}  // namespace Emu
