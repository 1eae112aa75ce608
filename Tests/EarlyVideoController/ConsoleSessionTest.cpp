// Long console sessions on the whole built-in board: the console client
// prints, the screen scrolls. What the console never does (read the frame
// buffer) is counted, and what it spends (PEI memory) stays bounded.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <EarlyConsoleStateHob.h>
#include <Ppi/Graphics.h>

#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/ReadWatch.h"
#include "Emulator/ForeignGraphics.h"

namespace {

// 800 x 600 holds 100 x 31 cells of 8 x 19.
constexpr uint32_t kRows = 31;

const Emu::ModuleRun *Module(const Emu::BootResult &Result, const std::string &Name) {
  for (const auto &Run : Result.Modules)
    if (Run.Name == Name) return &Run;
  return nullptr;
}

EARLY_CONSOLE_STATE ConsoleState(Emu::Board &Board) {
  EARLY_CONSOLE_STATE State{};
  const auto Hobs = Board.Foundation().GuidHobs(gEarlyConsoleStateHobGuid);
  if (Hobs.size() == 1 && Hobs[0].DataLength >= sizeof(State) - sizeof(EFI_HOB_GUID_TYPE)) {
    std::memcpy(reinterpret_cast<uint8_t *>(&State) + sizeof(EFI_HOB_GUID_TYPE), Hobs[0].Data,
                sizeof(State) - sizeof(EFI_HOB_GUID_TYPE));
  }
  return State;
}

// Every store to a watched frame buffer faults (a byte at a time under the
// sanitizer, whose memmove copies bytes), so the session runs on a small
// screen of another module's Graphics PPI: 8 x 2 cells, where each of the
// 50 lines scrolls the screen.
TEST(ConsoleSession, FiftyLinesWithScrollingReadNothingFromTheFrameBuffer) {
  std::string Why;
  if (!Emu::ReadWatch::Supported(&Why)) GTEST_SKIP() << "frame-buffer reads cannot be counted here: " << Why;
  Emu::BoardConfig Config;
  Config.Platform.SkipDisplayBringUp = true;
  Config.ForeignGraphics.Enabled = true;
  Config.ForeignGraphics.When = "before";
  Config.ForeignGraphics.Width = Config.ForeignGraphics.PixelsPerScanLine = 64;
  Config.ForeignGraphics.Height = 38;
  Config.Console.Banner = false;
  Config.Console.Text.clear();
  for (int Line = 0; Line < 50; ++Line) Config.Console.Text += "line " + std::to_string(Line) + "\n";
  Emu::Board Board(Config);
  ASSERT_NE(Board.ForeignGraphics(), nullptr);
  Board.ForeignGraphics()->WatchFrameBufferReads(true);
  Emu::ReadWatch::Reset();
  const auto Result = Board.Boot();
  const Emu::WatchedReads Session = Emu::ReadWatch::Reads();

  // The count is live in the boot: firmware that reads the frame buffer shows.
  uint32_t *FrameBuffer = Board.ForeignGraphics()->FrameBuffer();
  Board.RunOnBsp([&] { return *static_cast<volatile UINT32 *>(FrameBuffer) & 0; });
  const Emu::WatchedReads Probe = Emu::ReadWatch::Reads();
  Board.ForeignGraphics()->WatchFrameBufferReads(false);

  ASSERT_FALSE(Result.Halted) << Result.HaltedIn;
  ASSERT_NE(Module(Result, "ConsoleClient"), nullptr);
  EXPECT_EQ(Module(Result, "ConsoleClient")->EntryStatus, EFI_SUCCESS);
  EXPECT_EQ(Session.Bytes(), 0u) << Session.Loads << " loads, " << Session.StringBytes << " bytes of string copies";
  EXPECT_EQ(Probe.Loads, Session.Loads + 1);

  // The screen scrolled at every line: "line 49" is on the row above the
  // cursor, which stays on the last row.
  const EARLY_CONSOLE_STATE State = ConsoleState(Board);
  EXPECT_EQ(State.Rows, 2u);
  EXPECT_EQ(State.CursorRow, 1);
  auto Ink = [&](uint32_t Row, uint32_t Column) {
    size_t Count = 0;
    for (uint32_t Y = 19 * Row; Y < 19 * (Row + 1); ++Y)
      for (uint32_t X = 8 * Column; X < 8 * (Column + 1); ++X) Count += Board.ForeignGraphics()->Pixel(X, Y) != 0;
    return Count;
  };
  EXPECT_GT(Ink(0, 6), 0u) << "the 9 of line 49";
  EXPECT_EQ(Ink(1, 0), 0u) << "the last row is empty";
}

// The controller's frame buffer can be watched too, once its alias is
// mapped: firmware's stores land in video memory, its loads are counted.
TEST(ConsoleSession, ControllerFrameBufferReadsAreCounted) {
  std::string Why;
  if (!Emu::ReadWatch::Supported(&Why)) GTEST_SKIP() << "frame-buffer reads cannot be counted here: " << Why;
  Emu::BoardConfig Config;
  Config.Console.Banner = false;
  Config.Console.Text.clear();
  Emu::Board Board(Config);
  ASSERT_FALSE(Board.Boot().Halted);
  ASSERT_NE(Board.Display()->AliasAddress(), 0u);
  auto *FrameBuffer = reinterpret_cast<volatile UINT32 *>(Board.Display()->AliasAddress());
  Board.Display()->WatchFrameBufferReads(true);
  Emu::ReadWatch::Reset();
  Board.RunOnBsp([&] {
    FrameBuffer[10] = 0x00123456;
    return uint32_t(EFI_SUCCESS);
  });
  const Emu::WatchedReads AfterStore = Emu::ReadWatch::Reads();
  UINT32 Loaded = 0;
  Board.RunOnBsp([&] { return Loaded = FrameBuffer[10]; });
  const Emu::WatchedReads AfterLoad = Emu::ReadWatch::Reads();
  Board.Display()->WatchFrameBufferReads(false);
  EXPECT_EQ(AfterStore.Bytes(), 0u);
  EXPECT_EQ(AfterLoad.Loads, 1u);
  EXPECT_EQ(Loaded, 0x00123456u);
  EXPECT_EQ(Board.Display()->VideoMemorySpan()[40], 0x56);
}

// 100,000 printed characters used to spend about 650 bytes of pool each and
// run PEI memory out; the console now reuses its line image.
TEST(ConsoleSession, HundredThousandCharactersLeavePeiMemory) {
  Emu::BoardConfig Config;
  Config.Console.Banner = false;
  Config.Console.Text.clear();
  for (int Line = 0; Line < 1000; ++Line) {
    std::string Text = std::to_string(Line) + " ";
    while (Text.size() < 99) Text += char('a' + (Text.size() + Line) % 26);
    Config.Console.Text += Text + "\n";
  }
  ASSERT_EQ(Config.Console.Text.size(), 100000u);
  Emu::Board Board(Config);
  const auto Result = Board.Boot();
  ASSERT_FALSE(Result.Halted) << Result.HaltedIn;
  ASSERT_NE(Module(Result, "ConsoleClient"), nullptr);
  EXPECT_EQ(Module(Result, "ConsoleClient")->EntryStatus, EFI_SUCCESS);

  uint64_t Pool = 0;
  for (const auto &Allocation : Board.Foundation().Allocations()) {
    EXPECT_EQ(Allocation.Status, EFI_SUCCESS);
    if (Allocation.Type == Emu::AllocationRecord::Kind::Pool) Pool += Allocation.Size;
  }
  EXPECT_LT(Pool / 100000, 100u) << Pool << " bytes of pool for 100,000 characters";
  const auto *Phit = Board.Foundation().Phit();
  EXPECT_GT(Phit->EfiFreeMemoryTop - Phit->EfiFreeMemoryBottom, (Phit->EfiMemoryTop - Phit->EfiMemoryBottom) / 2);

  // End of PEI still found room for the console's state.
  EXPECT_EQ(ConsoleState(Board).Rows, kRows);
}

}  // namespace
