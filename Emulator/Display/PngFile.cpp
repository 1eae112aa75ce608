// A scan-out picture as a PNG file, written for speed: a boot writes one at
// its end, and the time is part of every boot a person runs.
//
// - A picture of few colours (a console screen has at most 16) is written
//   as a palette image of 4 or 8 bits per pixel: a sixth or a third of the
//   bytes of RGB to compress, the same pixels read back. Palette entries come
//   in the order the colours first appear, rows top first. The indices
//   are made in the same pass that finds the palette, once for each row
//   unlike the one before it.
// - No row filters and deflate's fastest level: a screen is mostly runs of
//   one colour, which that already packs to a few KiB, at a fifth of the
//   time of libpng's adaptive filters with level 6.
// Every choice depends on the pixels alone, so the same picture gives the
// same bytes every time.
#include <png.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "Emulator/ScanOut.h"

namespace Emu {
namespace {

constexpr int kPngFilters = PNG_FILTER_NONE;
constexpr int kPngDeflateLevel = 1;

// Colours by their 24-bit value in an open-addressed table: the index of
// each colour of the picture, or -1 once there are more than 256.
class ColourIndex {
public:
  ColourIndex() { std::fill(std::begin(mIndex), std::end(mIndex), int16_t(-1)); }

  int Of(uint32_t Rgb, std::vector<png_color> &Palette) {
    for (uint32_t Slot = Hash(Rgb);; Slot = (Slot + 1) % kSlots) {
      if (mIndex[Slot] < 0) {
        if (Palette.size() == 256) return -1;
        mKey[Slot] = Rgb;
        mIndex[Slot] = int16_t(Palette.size());
        Palette.push_back({uint8_t(Rgb >> 16), uint8_t(Rgb >> 8), uint8_t(Rgb)});
        return mIndex[Slot];
      }
      if (mKey[Slot] == Rgb) return mIndex[Slot];
    }
  }

private:
  static constexpr uint32_t kSlots = 1024;  // at most 256 used: probes stay short
  static uint32_t Hash(uint32_t Rgb) { return (Rgb * 2654435761u) >> 22; }
  uint32_t mKey[kSlots] = {};
  int16_t mIndex[kSlots];
};

// Whether an RGB row is the one before it again: a screen has many rows
// alike (all of its empty ones), and such a row needs no new work.
class RepeatedRows {
public:
  explicit RepeatedRows(uint32_t Width) : mLast(size_t(Width) * 3) {}
  bool Same(const uint8_t *Row) {
    const bool Repeat = mAny && std::memcmp(Row, mLast.data(), mLast.size()) == 0;
    if (!Repeat) std::memcpy(mLast.data(), Row, mLast.size());
    mAny = true;
    return Repeat;
  }

private:
  std::vector<uint8_t> mLast;
  bool mAny = false;
};

// The picture as palette indices, made in one pass over its rows: the
// palette in the order its colours first appear (rows top first), and an
// index a pixel for each distinct row (a row like the one before it shares
// that row's indices). Empty when the picture has more than 256 colours.
struct IndexedPicture {
  std::vector<png_color> Palette;
  std::vector<uint8_t> Indices;      // Width bytes per distinct row
  std::vector<uint32_t> RowIndices;  // each row's offset in Indices

  bool Make(const PngRowSource &Source) {
    RowIndices.resize(Source.Height);
    ColourIndex Colours;
    if (Source.Row32) return MakeFrom32(Source, Colours);
    RepeatedRows Repeats(Source.Width);
    for (uint32_t Y = 0; Y < Source.Height; ++Y) {
      const uint8_t *Pixel = Source.Row(Y);
      if (Repeats.Same(Pixel)) {
        RowIndices[Y] = RowIndices[Y - 1];
        continue;
      }
      if (!IndexRow(Pixel, 3, Source.Width, Colours, NewRow(Y, Source.Width), [](const uint8_t *P) {
            return uint32_t(P[0]) << 16 | uint32_t(P[1]) << 8 | P[2];
          }))
        return false;
    }
    return true;
  }

private:
  // The rows in place, a row like the one before compared where it stands.
  bool MakeFrom32(const PngRowSource &Source, ColourIndex &Colours) {
    const uint32_t *Before = nullptr;
    for (uint32_t Y = 0; Y < Source.Height; ++Y) {
      const uint32_t *Pixel = Source.Row32(Y);
      if (Before != nullptr && std::memcmp(Pixel, Before, size_t(Source.Width) * 4) == 0) {
        RowIndices[Y] = RowIndices[Y - 1];
        continue;
      }
      Before = Pixel;
      if (!IndexRow(Pixel, 1, Source.Width, Colours, NewRow(Y, Source.Width),
                    [](const uint32_t *P) { return *P & 0xFFFFFFu; }))
        return false;
    }
    return true;
  }

  uint8_t *NewRow(uint32_t Y, uint32_t Width) {
    RowIndices[Y] = uint32_t(Indices.size());
    Indices.resize(Indices.size() + Width);
    return &Indices[RowIndices[Y]];
  }

  // Runs of one colour (most of a screen) skip the lookup.
  template <typename Pixel, typename RgbOf>
  bool IndexRow(const Pixel *At, unsigned Stride, uint32_t Width, ColourIndex &Colours, uint8_t *Out, RgbOf Rgb) {
    uint32_t Last = 0xFFFFFFFFu;
    uint8_t Index = 0;
    for (uint32_t X = 0; X < Width; ++X, At += Stride) {
      const uint32_t Colour = Rgb(At);
      if (Colour != Last) {
        const int Found = Colours.Of(Colour, Palette);
        if (Found < 0) return false;
        Index = uint8_t(Found);
        Last = Colour;
      }
      Out[X] = Index;
    }
    return true;
  }
};

// How the rows go out: palette indices of BitDepth bits, a row at a time
// (two pixels to a byte at 4 bits, the left one in the high nibble), or
// RGB as the source gives it again when the picture has too many colours.
struct PngRows {
  int BitDepth = 8;
  int ColourType = PNG_COLOR_TYPE_RGB;
  IndexedPicture Picture;
  std::vector<uint8_t> Row;
  uint32_t PackedFrom = UINT32_MAX;  // the Indices offset that Row holds packed

  explicit PngRows(const PngRowSource &Source) {
    if (!Picture.Make(Source)) {
      Picture = IndexedPicture{};
      return;
    }
    ColourType = PNG_COLOR_TYPE_PALETTE;
    BitDepth = Picture.Palette.size() <= 16 ? 4 : 8;
    if (BitDepth == 4) Row.resize((size_t(Source.Width) + 1) / 2);
  }

  const uint8_t *RowOf(const PngRowSource &Source, uint32_t Y) {
    if (ColourType == PNG_COLOR_TYPE_RGB) return Source.Row(Y);
    const uint32_t From = Picture.RowIndices[Y];
    const uint8_t *Index = &Picture.Indices[From];
    if (BitDepth == 8) return Index;
    if (From != PackedFrom) {
      for (uint32_t X = 0; X + 1 < Source.Width; X += 2) Row[X / 2] = uint8_t(Index[X] << 4 | Index[X + 1]);
      if (Source.Width & 1) Row.back() = uint8_t(Index[Source.Width - 1] << 4);
      PackedFrom = From;
    }
    return Row.data();
  }
};

// Kept free of objects with destructors: libpng reports errors by longjmp.
bool WriteRows(FILE *File, const PngRowSource &F, PngRows &R, const char **Why) {
  png_structp Png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (!Png) {
    *Why = "png_create_write_struct failed";
    return false;
  }
  png_infop Info = png_create_info_struct(Png);
  if (!Info || setjmp(png_jmpbuf(Png))) {
    png_destroy_write_struct(&Png, Info ? &Info : nullptr);
    *Why = "libpng error";
    return false;
  }
  png_init_io(Png, File);
  png_set_filter(Png, PNG_FILTER_TYPE_BASE, kPngFilters);
  png_set_compression_level(Png, kPngDeflateLevel);
  png_set_IHDR(Png, Info, F.Width, F.Height, R.BitDepth, R.ColourType, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  if (R.ColourType == PNG_COLOR_TYPE_PALETTE)
    png_set_PLTE(Png, Info, const_cast<png_colorp>(R.Picture.Palette.data()), int(R.Picture.Palette.size()));
  png_write_info(Png, Info);
  for (uint32_t Y = 0; Y < F.Height; ++Y) png_write_row(Png, const_cast<png_bytep>(R.RowOf(F, Y)));
  png_write_end(Png, nullptr);
  png_destroy_write_struct(&Png, &Info);
  return true;
}

}  // namespace

bool WritePng(const PngRowSource &Source, const std::string &Path, std::string *Error) {
  auto Fail = [&](const std::string &Why) {
    if (Error) *Error = Why;
    return false;
  };
  if (!Source.Width || !Source.Height || !Source.Row) return Fail("empty or inconsistent picture");
  PngRows Rows(Source);
  FILE *File = std::fopen(Path.c_str(), "wb");
  if (!File) return Fail("cannot create " + Path);
  const char *Why = nullptr;
  const bool Ok = WriteRows(File, Source, Rows, &Why);
  const bool Closed = std::fclose(File) == 0;
  if (!Ok) return Fail(Why);
  if (!Closed) return Fail("cannot write " + Path);
  return true;
}

bool WritePng(const ScanOutFrame &Frame, const std::string &Path, std::string *Error) {
  if (!Frame.Width || !Frame.Height || Frame.Pixels.size() != size_t(Frame.Width) * Frame.Height * 3) {
    if (Error) *Error = "empty or inconsistent picture";
    return false;
  }
  const uint8_t *Pixels = Frame.Pixels.data();
  const size_t RowBytes = size_t(Frame.Width) * 3;
  PngRowSource Source;
  Source.Width = Frame.Width;
  Source.Height = Frame.Height;
  Source.Row = [&](uint32_t Y) { return Pixels + Y * RowBytes; };
  return WritePng(Source, Path, Error);
}

}  // namespace Emu
