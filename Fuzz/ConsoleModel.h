// A small model of the text console and its renderer, written from their
// documented behaviour, for the font/console target: it follows every
// OutputString over a grid of palette colours (pending line, flushes,
// wrapping of narrow and wide characters, scrolling, backspace, line feed
// and carriage return) and renders each flushed line as the renderer lays
// out and draws one row: narrow and wide glyphs opaque, non-spacing ones
// drawn with their set bits over the cell before them while the pen stays,
// characters of line-break class 0 without width, the transparent
// background taking the screen's pixel wherever the image has the
// background colour. The screen it predicts is compared pixel by pixel.
#pragma once

#include <PiPei.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace Fuzz {

class ConsoleModel {
public:
  // The sixteen attribute colours (red, green, blue).
  static constexpr uint8_t kPalette[16][3] = {
      {0x00, 0x00, 0x00}, {0x00, 0x00, 0x98}, {0x00, 0x98, 0x00}, {0x00, 0x98, 0x98},
      {0x98, 0x00, 0x00}, {0x98, 0x00, 0x98}, {0x80, 0x40, 0x00}, {0x98, 0x98, 0x98},
      {0x10, 0x10, 0x10}, {0x10, 0x10, 0xFF}, {0x10, 0xFF, 0x10}, {0xE0, 0xFF, 0xFF},
      {0xFF, 0x10, 0x10}, {0xFF, 0x10, 0xF0}, {0xFF, 0xFF, 0x10}, {0xFF, 0xFF, 0xFF}};

  // Package: the simple-font package the console uses (header, entries).
  ConsoleModel(uint32_t Width, uint32_t Height, bool Transparent, const uint8_t *Package)
      : mWidth(Width), mHeight(Height), mColumns(Width / 8), mRows(Height / 19),
        mOriginX((Width - mColumns * 8) / 2), mOriginY((Height - mRows * 19) / 2), mTransparent(Transparent),
        mPackage(Package), mScreen(size_t(Width) * Height, 0) {}

  uint32_t Columns() const { return mColumns; }
  uint32_t Rows() const { return mRows; }
  uint32_t OriginX() const { return mOriginX; }
  uint32_t OriginY() const { return mOriginY; }
  uint32_t Column() const { return mColumn; }
  uint32_t Row() const { return mRow; }
  // The palette colour of screen pixel (X, Y).
  uint8_t At(uint32_t X, uint32_t Y) const { return mScreen[size_t(Y) * mWidth + X]; }

  // OutputString of Text (without its NUL): the status it documents.
  EFI_STATUS OutputString(const std::vector<CHAR16> &Text) {
    EFI_STATUS Status = EFI_SUCCESS;
    for (size_t I = 0; I < Text.size() && Status == EFI_SUCCESS; ++I) {
      switch (Text[I]) {
        case 0x08:
          Flush();
          if (mColumn > 0) --mColumn;
          break;
        case 0x0A:
          Flush();
          if (mRow + 1 == mRows) {
            Scroll();
          } else {
            ++mRow;
          }
          break;
        case 0x0D:
          Flush();
          mColumn = 0;
          break;
        default:
          Status = Queue(Text[I]);
          break;
      }
    }
    Flush();
    return Status;
  }

private:
  struct Glyph {
    const uint8_t *Bits = nullptr;  // 19 bytes narrow, 38 wide (left column first)
    int Advance = 0;                // 8, 16, or 0 without a glyph
    uint8_t Attributes = 0;
  };

  static uint32_t Le16(const uint8_t *P) { return uint32_t(P[0]) | uint32_t(P[1]) << 8; }

  // The glyph as the lookup delivers it: narrow entries first, the first
  // entry wins; a narrow entry stays narrow whatever its attribute says.
  Glyph Lookup(CHAR16 Char) const {
    const uint32_t Narrow = Le16(mPackage + 4), Wide = Le16(mPackage + 6);
    for (uint32_t I = 0; I < Narrow; ++I) {
      const uint8_t *E = mPackage + 8 + 22 * I;
      if (Le16(E) == Char) return {E + 3, 8, uint8_t((E[2] | 0x40) & ~0x02)};
    }
    for (uint32_t I = 0; I < Wide; ++I) {
      const uint8_t *E = mPackage + 8 + 22 * Narrow + 44 * I;
      if (Le16(E) == Char) return {E + 3, 16, uint8_t(E[2] | 0x02)};
    }
    return {};
  }

  static bool MandatoryBreak(CHAR16 C) { return C == 0x0A || C == 0x0C || C == 0x0D || C == 0x2028 || C == 0x2029; }

  EFI_STATUS Queue(CHAR16 Char) {
    const Glyph G = Lookup(Char);
    if (G.Advance == 0) return EFI_NOT_FOUND;
    const uint32_t Cells = uint32_t(G.Advance) / 8;
    if (mColumn + mPendingCells + Cells > mColumns) {
      Flush();
      if (Cells == 2 && mColumn + 1 == mColumns) Advance(1);
      if (mColumn + mPendingCells + Cells > mColumns) return EFI_UNSUPPORTED;
    }
    mPending.push_back(Char);
    mPendingCells += Cells;
    return EFI_SUCCESS;
  }

  void Advance(uint32_t Cells) {
    if (mColumn + Cells < mColumns) {
      mColumn += Cells;
    } else if (mRow + 1 == mRows) {
      Scroll();
      mColumn = 0;
    } else {
      mColumn = 0;
      ++mRow;
    }
  }

  void Fill(uint32_t X, uint32_t Y, uint32_t W, uint32_t H, uint8_t Colour) {
    if (W == 0 || H == 0 || X + W > mWidth || Y + H > mHeight) return;
    for (uint32_t Row = Y; Row < Y + H; ++Row) std::fill_n(&mScreen[size_t(Row) * mWidth + X], W, Colour);
  }

  void Scroll() {
    const uint32_t W = mColumns * 8, H = mRows * 19;
    for (uint32_t Row = 0; Row + 19 < H; ++Row) {
      std::copy_n(&mScreen[size_t(mOriginY + Row + 19) * mWidth + mOriginX], W, &mScreen[size_t(mOriginY + Row) * mWidth + mOriginX]);
    }
    Fill(mOriginX, mOriginY + H - 19, W, 19, Background());
  }

  uint8_t Foreground() const { return mAttribute & 0x0F; }
  uint8_t Background() const { return (mAttribute >> 4) & 0x0F; }

  // One 8-pixel glyph column into the image at Pen: opaque, or with its set
  // bits only; columns from RowWidth on and outside the image are not drawn.
  void Column(std::vector<uint8_t> &Image, int ImageWidth, const uint8_t *Bits, int Pen, int RowWidth, bool Transparent) const {
    const int Columns = std::min(8, RowWidth);
    for (int Y = 0; Y < 19; ++Y) {
      for (int X = 0; X < Columns; ++X) {
        const int At = Pen + X;
        if (At < 0 || At >= ImageWidth) continue;
        const bool Set = (Bits[Y] >> (7 - X)) & 1;
        if (Set || !Transparent) Image[size_t(Y) * ImageWidth + At] = Set ? Foreground() : Background();
      }
    }
  }

  void Flush() {
    if (mPending.empty()) return;
    std::vector<Glyph> Glyphs;
    int Width = 0;
    for (CHAR16 C : mPending) {
      Glyphs.push_back(MandatoryBreak(C) ? Glyph{} : Lookup(C));
      Width += Glyphs.back().Advance;
    }
    std::vector<uint8_t> Image(size_t(Width) * 19, 0);
    if (Width > 0) {
      // The first row: up to the glyph whose advance reaches the width.
      size_t End = 0;
      int Sum = 0;
      for (; End < Glyphs.size(); ++End) {
        Sum += Glyphs[End].Advance;
        if (Sum >= Width) break;
      }
      const int LineWidth = std::min(Width, Sum);
      int Pen = 0, X = 0;
      for (size_t K = 0; K <= End && K < Glyphs.size(); ++K) {
        const Glyph &G = Glyphs[K];
        if (LineWidth > X && G.Bits != nullptr) {
          const int RowWidth = LineWidth - X;
          if (G.Attributes & 0x01) {
            const int Moved = Pen - G.Advance;
            Column(Image, Width, G.Bits, Moved, RowWidth, true);
            if (G.Attributes & 0x02) Column(Image, Width, G.Bits + 19, Moved + 8, RowWidth - 8, true);
          } else if (G.Attributes & 0x02) {
            Column(Image, Width, G.Bits, Pen, RowWidth, false);
            Column(Image, Width, G.Bits + 19, Pen + 8, RowWidth - 8, false);
            Pen += 16;
          } else {
            Column(Image, Width, G.Bits, Pen, RowWidth, false);
            Pen += 8;
          }
        }
        X += G.Advance;
      }
    }
    const uint32_t CellX = mOriginX + mColumn * 8, CellY = mOriginY + mRow * 19;
    if (mTransparent) {
      for (int Y = 0; Y < 19 && Width > 0; ++Y) {
        for (int X = 0; X < Width; ++X) {
          uint8_t &P = Image[size_t(Y) * Width + X];
          if (P == Background() && CellX + X < mWidth && CellY + Y < mHeight) P = At(CellX + X, CellY + Y);
        }
      }
    }
    if (Width > 0 && CellX + Width <= mWidth && CellY + 19 <= mHeight) {
      for (int Y = 0; Y < 19; ++Y) std::copy_n(&Image[size_t(Y) * Width], Width, &mScreen[size_t(CellY + Y) * mWidth + CellX]);
    }
    Advance(uint32_t(Width) / 8);
    mPending.clear();
    mPendingCells = 0;
  }

  uint32_t mWidth, mHeight, mColumns, mRows, mOriginX, mOriginY;
  bool mTransparent;
  const uint8_t *mPackage;
  std::vector<uint8_t> mScreen;
  uint32_t mColumn = 0, mRow = 0;
  uint8_t mAttribute = 0x0F;
  std::vector<CHAR16> mPending;
  uint32_t mPendingCells = 0;
};

}  // namespace Fuzz
