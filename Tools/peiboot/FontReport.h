// Which font the console draws with, for peiboot's report: the console
// takes the first firmware file named as the font file that has a section
// of type 0x18, in volume order, and uses its simple-font package only when
// the package passes its checks of outside input; otherwise it keeps its
// built-in font. The report judges the same volumes through the board's
// Foundation, on its own, and says why a font file was not used.
#pragma once

#include "BoardFile.h"
#include "Emulator/Board.h"

namespace PeiBoot {

// {"file": path or null, "used": "font_file", "built_in" or null (no
//  console), "ignored": why the file was not used, or null,
//  "narrow_glyphs"/"wide_glyphs" of the font file when it is used}.
Json FontReport(Emu::Board &Board);

}  // namespace PeiBoot
