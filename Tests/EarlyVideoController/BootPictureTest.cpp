// The whole built-in board booted: EarlyVideo brings the controller up and
// the console client prints. The picture is checked the way a monitor sees
// it, from the controller's registers and video memory alone, and written
// as EarlyVideoBoot.png next to the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>

#include <Library/PeiServicesLib.h>
#include <Ppi/Graphics.h>
#include <EarlyTextOut.h>

#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/ScanOut.h"

namespace {

using Rgb = std::array<uint8_t, 3>;

constexpr Rgb kBlack = {0x00, 0x00, 0x00};
constexpr Rgb kWhite = {0xFF, 0xFF, 0xFF};  // the console's start-up attribute 0x0F
// 800 x 600 holds 100 x 31 cells of 8 x 19, centred: the text starts at (0, 5).
constexpr uint32_t kOriginX = 0, kOriginY = 5, kCellWidth = 8, kCellHeight = 19;

TEST(BootPicture, TheConsoleShowsOnTheControllersOwnFrameBuffer) {
  Emu::BoardConfig Config;
  const std::string Line = "Early console ready.";
  Config.Console.Text = Line + "\n";
  Config.Console.Banner = false;  // only the line, printed by the console client
  Emu::Board Board(Config);
  const auto Result = Board.Boot();
  ASSERT_FALSE(Result.Halted) << Result.HaltedIn;
  ASSERT_EQ(Result.Modules.back().Name, "ConsoleClient");
  ASSERT_EQ(Result.Modules.back().EntryStatus, EFI_SUCCESS);
  ASSERT_NE(Board.Display(), nullptr);
  const auto &Dc = *Board.Display();

  // The mode was set by the module's own register programming and the frame
  // buffer it describes is the controller's.
  const auto Info = Board.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid);
  ASSERT_EQ(Info.size(), 1u);
  uint64_t FrameBufferBase = 0;
  std::memcpy(&FrameBufferBase, Info[0].Data, sizeof(FrameBufferBase));
  EXPECT_EQ(FrameBufferBase, Dc.AliasAddress());

  const auto Frame = Emu::RenderScanOut(Dc);
  ASSERT_TRUE(Emu::WritePng(Frame, "EarlyVideoBoot.png"));
  ASSERT_EQ(Frame.Width, 800u);
  ASSERT_EQ(Frame.Height, 600u);
  EXPECT_EQ(Frame.BitsPerPixel, 32u);
  EXPECT_FALSE(Frame.TextMode);
  EXPECT_FALSE(Frame.Blank);

  // One line of white-on-black text in row 0 from the text origin; nothing
  // anywhere else (the cursor is hidden).
  const uint32_t TextRight = kOriginX + uint32_t(Line.size()) * kCellWidth;
  const uint32_t TextBottom = kOriginY + kCellHeight;
  size_t Stray = 0;
  std::vector<size_t> InkPerCell(Line.size(), 0);
  for (uint32_t Y = 0; Y < Frame.Height; ++Y)
    for (uint32_t X = 0; X < Frame.Width; ++X) {
      const Rgb P = Frame.Pixel(X, Y);
      const bool InText = X >= kOriginX && X < TextRight && Y >= kOriginY && Y < TextBottom;
      if (!InText) {
        Stray += P != kBlack;
        continue;
      }
      EXPECT_TRUE(P == kBlack || P == kWhite) << "pixel " << X << "," << Y;
      if (P == kWhite) ++InkPerCell[(X - kOriginX) / kCellWidth];
    }
  EXPECT_EQ(Stray, 0u) << "non-black pixels outside the printed line";
  for (size_t C = 0; C < Line.size(); ++C)
    EXPECT_EQ(InkPerCell[C] > 0, Line[C] != ' ') << "cell " << C << " '" << Line[C] << "'";
}

}  // namespace
