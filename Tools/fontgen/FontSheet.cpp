// fontsheet: renders every glyph of the built-in fonts, as the firmware sees
// them in the generated tables, into one PNG for review.
//
//   fontsheet <out.png>
//
// Left: the simple font (8x19), 16 glyphs a line, each line labelled with the
// code point of its first glyph; rows 15..17 of each cell, where the console
// draws its cursor, are tinted. Right: the VGA font (8x16) as a 16x16 grid in
// code page 437 order. Below each, a few lines of sample text. Labels are
// drawn with the VGA font itself.
using UINT8 = unsigned char;
#include <Glyph/BuiltInFonts.h>

#include <png.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The canvas hands its pixel array straight to libpng as image rows, so this must stay three bytes
// in the order red, green, blue, without a fourth member or padding.
struct Rgb {
  std::uint8_t r, g, b;
};

constexpr Rgb kPaper{255, 255, 255};
constexpr Rgb kInk{0, 0, 0};
constexpr Rgb kGrid{190, 190, 205};
constexpr Rgb kCursorRows{228, 236, 250};
constexpr Rgb kLabel{70, 70, 110};

// Magnification of the glyphs in the two grids; the sample text is drawn at 2 and labels at 1.
constexpr int kScale = 3;
constexpr int kColumns = 16;
constexpr int kMargin = 8;
// Seven VGA characters: a label such as "U+0041" takes six, which leaves 8 blank pixels before the
// grid.
constexpr int kLabelWidth = 7 * 8;
constexpr int kSimpleRows = 19;
constexpr int kVgaRows = 16;
constexpr int kCursorFirstRow = 15;
constexpr int kCursorLastRow = 17;

class Canvas {
public:
  // The canvas starts as paper all over, so the drawing code adds only ink, tint and lines and
  // doesn't paint backgrounds.
  Canvas(int width, int height)
      : width_(width), height_(height), pixels_(static_cast<std::size_t>(width * height), kPaper) {}

  void Set(int x, int y, Rgb c) {
    // Pixels outside the canvas are dropped, so callers may draw across an edge. Without the test
    // on x, a pixel past the right edge would land at the start of the next row.
    if (x >= 0 && y >= 0 && x < width_ && y < height_) pixels_[Index(x, y)] = c;
  }

  void Fill(int x, int y, int w, int h, Rgb c) {
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) Set(x + i, y + j, c);
  }

  // rowBits(y) gives 8 pixels of row y, bit 7 leftmost.
  template <typename Rows>
  void Glyph(int x, int y, int rows, int scale, Rows rowBits, Rgb ink, bool tintCursor) {
    // Each set bit becomes a square of scale x scale pixels. The row byte 0x18 (00011000) sets i =
    // 3 and 4, so at scale 3 it inks the pixels x + 9 to x + 14. Clear bits leave what is already
    // on the canvas, except in the tinted rows.
    for (int j = 0; j < rows; ++j) {
      const unsigned bits = rowBits(j);
      const bool cursor = tintCursor && j >= kCursorFirstRow && j <= kCursorLastRow;
      for (int i = 0; i < 8; ++i) {
        const bool on = (bits >> (7 - i)) & 1;
        // Ink wins over the tint, so a descender stays readable inside the cursor rows.
        if (on || cursor) Fill(x + i * scale, y + j * scale, scale, scale, on ? ink : kCursorRows);
      }
    }
  }

  bool WritePng(const char* path) const;

private:
  std::size_t Index(int x, int y) const { return static_cast<std::size_t>(y * width_ + x); }

  int width_, height_;
  std::vector<Rgb> pixels_;
};

bool Canvas::WritePng(const char* path) const {
  // Owning the handle here closes the file on each return path below, including the one taken
  // after a libpng error.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path, "wb"), &std::fclose);
  if (!file) return false;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  // A failure of either allocation leaves info null, so the one test below covers both;
  // png_destroy_write_struct accepts a null png.
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return false;
  }
  // Built before setjmp on purpose: a longjmp must not skip the construction or destruction of a
  // C++ object, and this way the vector is still destroyed normally on the error return.
  std::vector<png_bytep> rows(static_cast<std::size_t>(height_));
  for (int y = 0; y < height_; ++y) {
    // The casts only satisfy libpng's non-const row type; writing an image reads the rows. The
    // pointers refer into pixels_, which must not be resized until the write is over.
    rows[static_cast<std::size_t>(y)] =
        reinterpret_cast<png_bytep>(const_cast<Rgb*>(&pixels_[Index(0, y)]));
  }
  // With no error handler installed, libpng reports an error by jumping back here, so a failure in
  // any call below arrives as a second, nonzero return of setjmp.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_init_io(png, file.get());
  png_set_IHDR(png, info, static_cast<png_uint_32>(width_), static_cast<png_uint_32>(height_), 8,
               PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

static_assert(sizeof(Rgb) == 3, "PNG rows are packed RGB");

// ---------------------------------------------------------------- font access

struct SimpleGlyph {
  // The code is the UCS-2 value stored in the table, and rows points into that table instead of
  // holding a copy.
  unsigned code;
  const UINT8* rows;  // 19 rows
};

std::vector<SimpleGlyph> SimpleGlyphs() {
  const UINT8* p = mBuiltInSimpleFont;
  // Bytes 4 and 5 hold the narrow glyph count, low byte first: 5F 00 means 95. Only that many
  // entries are read, so wide glyphs after them are not shown.
  const unsigned narrow = p[4] | (p[5] << 8);
  std::vector<SimpleGlyph> out;
  for (unsigned i = 0; i < narrow; ++i) {
    // Entries of 22 bytes follow an 8-byte header: two bytes of code, one byte skipped here, then
    // 19 rows. Entry 2 starts at 8 + 44 = 52 and its rows at 55.
    const UINT8* e = p + 8 + i * 22;
    out.push_back({static_cast<unsigned>(e[0] | (e[1] << 8)), e + 3});
  }
  return out;
}

// Glyphs are 16 bytes apart with no header, so 'A' (65) starts at byte 1040. The index isn't
// checked; callers pass 0 to 255.
const UINT8* VgaGlyph(unsigned index) { return mVgaTextFont + 16 * index; }

// Code page 437 index for a character, for sample text and labels.
int Cp437Index(char32_t c) {
  // Slot i stands for code 128 + i, so the order matters: 'é' sits in slot 2 and gives 130.
  static const char32_t kHigh[128] = {
      U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
      U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
      U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
      U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
      U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
      U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
      U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
      U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U'\u00A0'};
  static const char32_t kLow[32] = {
      0,    U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
      U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼'};
  // Printable ASCII has the same codes in both sets. 0x7F is left out here and is in neither
  // table, so it gives -1.
  if (c >= 0x20 && c < 0x7F) return static_cast<int>(c);
  for (int i = 0; i < 128; ++i)
    if (kHigh[i] == c) return 128 + i;
  // Slot 0 is a placeholder, and starting at 1 keeps U+0000 from matching it.
  for (int i = 1; i < 32; ++i)
    if (kLow[i] == c) return i;
  return -1;
}

// A linear search that returns the first match, or null when the font lacks the character; the
// sample code then leaves the cell blank.
const UINT8* SimpleGlyphFor(const std::vector<SimpleGlyph>& glyphs, char32_t c) {
  for (const SimpleGlyph& g : glyphs)
    if (g.code == c) return g.rows;
  return nullptr;
}

// Plain ASCII labels in the VGA font at scale 1.
void Label(Canvas& canvas, int x, int y, std::string_view text, Rgb color) {
  for (char c : text) {
    // Going through unsigned char keeps a byte above 0x7F within 128 to 255; a negative char would
    // turn into a huge index.
    const UINT8* rows = VgaGlyph(static_cast<unsigned char>(c));
    canvas.Glyph(x, y, kVgaRows, 1, [rows](int j) { return rows[j]; }, color, false);
    x += 8;
  }
}

std::string Hex(unsigned value, int digits) {
  char buf[16];
  // The width comes from digits and is a minimum, padded with zeros: 0x41 with 4 digits gives
  // "0041".
  std::snprintf(buf, sizeof buf, "%0*X", digits, value);
  return buf;
}

// UTF-32 strings make size() a count of characters, which the width calculation and the
// one-cell-per-character drawing rely on.
const std::u32string kSample[] = {
    U"The quick brown fox jumps over",
    U"the lazy dog. 0123456789 O0 Il1|",
    U"gjpqy ÀÉÎÕÜÅÇÑ àéîõüåçñ ßÆæØø",
    U"╔═════╦════╗ ┌────┬───┐ ░█ ►◄▲▼",
    U"║ Boot║ Mem║ │Disk│ OK│ ↑↓←→",
    U"╚═════╩════╝ └────┴───┘ {[(<=>)]}",
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fontsheet <out.png>\n");
    return 2;
  }
  const std::vector<SimpleGlyph> simple = SimpleGlyphs();
  // Each cell is the scaled glyph plus one pixel for the grid line on its left or top: 8 * 3 + 1 =
  // 25 wide, and 58 or 49 high.
  const int cellW = 8 * kScale + 1;
  const int simpleCellH = kSimpleRows * kScale + 1;
  const int vgaCellH = kVgaRows * kScale + 1;
  // Rounds up so that a partly filled last line still gets its cells: 95 glyphs give (95 + 15) /
  // 16 = 6 lines.
  const int simpleLines = static_cast<int>((simple.size() + kColumns - 1) / kColumns);
  const int titleH = 16 + 6;
  const int gridW = kLabelWidth + kColumns * cellW + 1;
  int sampleW = 0;
  // A character takes 16 pixels at twice the size. The longest line has 33, so it needs 528
  // pixels, more than the grid's 457, and sets the panel width.
  for (const auto& line : kSample) sampleW = std::max(sampleW, static_cast<int>(line.size()) * 16);
  const int panelW = std::max(gridW, sampleW);
  const int sampleLines = static_cast<int>(std::size(kSample));
  // Left panel: simple font; right panel: VGA font; samples under each.
  const int simpleGridH = simpleLines * simpleCellH + 1;
  const int vgaGridH = 16 + 16 * vgaCellH + 1;
  const int gridsH = std::max(simpleGridH, vgaGridH);
  const int width = 3 * kMargin + 2 * panelW;
  // Both panels reserve the height of the taller simple font, 38 pixels a line; the VGA samples
  // need 32.
  const int height = kMargin + titleH + gridsH + kMargin + titleH +
                     sampleLines * 2 * kSimpleRows + kMargin;
  Canvas canvas(width, height);

  auto grid = [&](int x0, int y0, int lines, int cellH) {
    // The bounds are inclusive because n cells need n + 1 lines. Glyphs are drawn one pixel in
    // from the cell corner, clear of these lines.
    for (int r = 0; r <= lines; ++r) canvas.Fill(x0, y0 + r * cellH, kColumns * cellW + 1, 1, kGrid);
    for (int c = 0; c <= kColumns; ++c) canvas.Fill(x0 + c * cellW, y0, 1, lines * cellH + 1, kGrid);
  };

  // Simple font.
  int x = kMargin, y = kMargin;
  Label(canvas, x, y, "Simple font 8x19, " + std::to_string(simple.size()) + " glyphs", kInk);
  int gy = y + titleH;
  int gx = x + kLabelWidth;
  grid(gx, gy, simpleLines, simpleCellH);
  for (std::size_t i = 0; i < simple.size(); ++i) {
    const int col = static_cast<int>(i % kColumns), line = static_cast<int>(i / kColumns);
    if (col == 0) {
      Label(canvas, x, gy + line * simpleCellH + simpleCellH / 2 - 8, "U+" + Hex(simple[i].code, 4),
            kLabel);
    }
    const UINT8* rows = simple[i].rows;
    canvas.Glyph(gx + col * cellW + 1, gy + line * simpleCellH + 1, kSimpleRows, kScale,
                 [rows](int j) { return rows[j]; }, kInk, true);
  }

  // VGA font, with a column header.
  x = 2 * kMargin + panelW;
  Label(canvas, x, y, "VGA font 8x16, code page 437", kInk);
  gy = y + titleH;
  gx = x + kLabelWidth;
  for (int c = 0; c < kColumns; ++c) {
    Label(canvas, gx + c * cellW + (cellW - 8) / 2, gy, Hex(static_cast<unsigned>(c), 1), kLabel);
  }
  // Steps over the column header; vgaGridH counts the same 16 pixels.
  gy += 16;
  grid(gx, gy, 16, vgaCellH);
  for (unsigned i = 0; i < 256; ++i) {
    const int col = static_cast<int>(i % kColumns), line = static_cast<int>(i / kColumns);
    if (col == 0) Label(canvas, x, gy + line * vgaCellH + vgaCellH / 2 - 8, "0x" + Hex(i, 2), kLabel);
    const UINT8* rows = VgaGlyph(i);
    canvas.Glyph(gx + col * cellW + 1, gy + line * vgaCellH + 1, kVgaRows, kScale,
                 [rows](int j) { return rows[j]; }, kInk, false);
  }

  // Sample text at twice the size.
  const int sampleY = kMargin + titleH + gridsH + kMargin;
  x = kMargin;
  y = sampleY;
  Label(canvas, x, y, "Sample, simple font (x2)", kInk);
  y += titleH;
  for (const auto& line : kSample) {
    int cx = x;
    for (char32_t c : line) {
      if (const UINT8* rows = SimpleGlyphFor(simple, c)) {
        canvas.Glyph(cx, y, kSimpleRows, 2, [rows](int j) { return rows[j]; }, kInk, false);
      }
      // Advances even when the glyph is missing, so the characters after it keep their columns and
      // the boxes stay lined up.
      cx += 16;
    }
    y += 2 * kSimpleRows;
  }
  x = 2 * kMargin + panelW;
  y = sampleY;
  Label(canvas, x, y, "Sample, VGA font (x2)", kInk);
  y += titleH;
  for (const auto& line : kSample) {
    int cx = x;
    for (char32_t c : line) {
      const int index = Cp437Index(c);
      if (index >= 0) {
        const UINT8* rows = VgaGlyph(static_cast<unsigned>(index));
        canvas.Glyph(cx, y, kVgaRows, 2, [rows](int j) { return rows[j]; }, kInk, false);
      }
      cx += 16;
    }
    y += 2 * kVgaRows;
  }

  if (!canvas.WritePng(argv[1])) {
    std::fprintf(stderr, "fontsheet: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
