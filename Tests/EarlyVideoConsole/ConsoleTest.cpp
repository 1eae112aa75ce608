// The text console on a foreign Graphics PPI: geometry, printing, wrapping,
// scrolling, control characters, the cursor, colours and transparency, as
// the frame buffer shows them.
#include "EarlyVideoBench.h"

#include "Glyph/Renderer.h"

namespace EvTest {
namespace {

constexpr uint32_t kBlack = 0x000000, kWhite = 0xFFFFFF, kBlue = 0x000098;

std::u16string Repeat(char16_t C, size_t N) { return std::u16string(N, C); }

uint32_t CountPixels(const std::vector<uint32_t> &Frame, uint32_t Value) {
  return uint32_t(std::count(Frame.begin(), Frame.end(), Value));
}

struct ConsoleBench : Bench {
  explicit ConsoleBench(const Emu::ForeignGraphicsConfig &S = Screen(800, 600), const Emu::BoardConfig &C = QuietBoard())
      : Bench(S, C) {}
  void Start() { ASSERT_EQ(StartConsole(), EFI_SUCCESS); }
  EFI_STATUS MoveTo(UINTN Column, UINTN Row) { return Console([&](auto *C) { return C->SetCursorPosition(C, Column, Row); }); }
  EFI_STATUS Attribute(UINTN A) { return Console([&](auto *C) { return C->SetAttribute(C, A); }); }
  EFI_STATUS ShowCursor(BOOLEAN V) { return Console([&](auto *C) { return C->EnableCursor(C, V); }); }
  EFI_STATUS Clear() { return Console([](auto *C) { return C->ClearScreen(C); }); }
};

TEST(ConsoleGeometry, CommonModes) {
  struct Mode { uint32_t W, H, Columns, Rows, OriginX, OriginY; } Modes[] = {
      {640, 480, 80, 25, 0, 2},     {800, 600, 100, 31, 0, 5},     {1024, 768, 128, 40, 0, 4},
      {1280, 1024, 160, 53, 0, 8},  {1600, 1200, 200, 63, 0, 1},   {1920, 1080, 240, 56, 0, 8},
      {803, 600, 100, 31, 1, 5},  // an odd remainder leaves the extra pixel on the right
  };
  for (const auto &M : Modes) {
    ConsoleBench B(Screen(M.W, M.H));
    std::fill_n(B.Producer().FrameBuffer(), M.W * M.H, 0x00ABCDEFu);
    ASSERT_EQ(B.StartConsole(), EFI_SUCCESS) << M.W << "x" << M.H;
    EXPECT_EQ(mConsole->Columns, M.Columns) << M.W << "x" << M.H;
    EXPECT_EQ(mConsole->Rows, M.Rows) << M.W << "x" << M.H;
    EXPECT_EQ(mConsole->OriginX, M.OriginX) << M.W << "x" << M.H;
    EXPECT_EQ(mConsole->OriginY, M.OriginY) << M.W << "x" << M.H;
    UINTN Columns = 0, Rows = 0;
    EXPECT_EQ(B.Console([&](auto *C) { return C->QueryMode(C, 0, &Columns, &Rows); }), EFI_SUCCESS);
    EXPECT_EQ(Columns, M.Columns);
    EXPECT_EQ(Rows, M.Rows);
    // Started white on black, cursor home and hidden, the whole screen clear.
    EXPECT_EQ(mConsole->Mode->Attribute, 0x0F);
    EXPECT_EQ(B.Cursor(), std::make_pair(0, 0));
    EXPECT_FALSE(mConsole->Mode->CursorVisible);
    EXPECT_EQ(mConsole->Mode->MaxMode, 1);
    EXPECT_EQ(mConsole->Mode->Mode, 0);
    EXPECT_EQ(mConsole->Marker, 3u);
    EXPECT_EQ(mEarlyGop->TextOut, mConsole);
    EXPECT_EQ(CountPixels(B.Frame(), kBlack), M.W * M.H) << M.W << "x" << M.H;
  }
}

TEST(ConsoleGeometry, ScreensWithoutACellAreRefused) {
  for (const auto &S : {Screen(7, 600), Screen(800, 18)}) {
    ConsoleBench B(S);
    EXPECT_EQ(B.StartConsole(), EFI_UNSUPPORTED) << S.Width << "x" << S.Height;
    EXPECT_FALSE(B.Foundation().IsInstalled(gEarlyTextOutPpiGuid));
  }
}

TEST(Console, ClearScreenCoversTheWholeScreen) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.Print(u"text\r\n"), EFI_SUCCESS);
  ASSERT_EQ(B.Attribute(EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), EFI_SUCCESS);
  ASSERT_EQ(B.Clear(), EFI_SUCCESS);
  // Including pixel rows 594 to 599 below the last text row of 800 x 600.
  EXPECT_EQ(CountPixels(B.Frame(), kBlue), 800u * 600u);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 0));
}

TEST(Console, OneLetterAndItsColours) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.Print(u"A"), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(0, 0, u'A'));
  EXPECT_EQ(B.Cursor(), std::make_pair(1, 0));
  EXPECT_TRUE(B.CellShows(1, 0, u' '));
  ASSERT_EQ(B.Attribute(EFI_TEXT_ATTR(EFI_YELLOW, EFI_RED)), EFI_SUCCESS);
  ASSERT_EQ(B.Print(u"B"), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(1, 0, u'B', 0x4E));
  EXPECT_EQ(B.At(8, 5), 0x980000u) << "red background";
  EXPECT_EQ(B.At(8 + 1, 5 + 4), 0xFFFF10u) << "yellow stroke of B";
  EXPECT_TRUE(B.CellShows(0, 0, u'A')) << "earlier text is not redrawn";
}

// The 16 attribute colours as the frame buffer shows them, against the
// colours themselves (0xRRGGBB), not the module's table: each as the
// background of a cell, and as the ink of a letter on another colour.
TEST(Console, EveryAttributeColourOnTheScreen) {
  constexpr uint32_t kColours[16] = {0x000000, 0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x804000, 0x989898,
                                     0x101010, 0x1010FF, 0x10FF10, 0xE0FFFF, 0xFF1010, 0xFF10F0, 0xFFFF10, 0xFFFFFF};
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.ShowCursor(FALSE), EFI_SUCCESS);
  for (uint32_t I = 0; I < 16; ++I) {
    ASSERT_EQ(B.MoveTo(I, 0), EFI_SUCCESS);
    ASSERT_EQ(B.Attribute(I << 4 | (15 - I)), EFI_SUCCESS);
    ASSERT_EQ(B.Print(u" "), EFI_SUCCESS);
    ASSERT_EQ(B.MoveTo(I, 1), EFI_SUCCESS);
    ASSERT_EQ(B.Attribute((15 - I) << 4 | I), EFI_SUCCESS);
    ASSERT_EQ(B.Print(u"B"), EFI_SUCCESS);
  }
  for (uint32_t I = 0; I < 16; ++I) {
    for (uint32_t Line = 0; Line < 19; ++Line)
      for (uint32_t Dot = 0; Dot < 8; ++Dot) ASSERT_EQ(B.At(8 * I + Dot, 5 + Line), kColours[I]) << "background " << I;
    EXPECT_EQ(B.At(8 * I + 1, 5 + 19 + 4), kColours[I]) << "ink " << I;
    EXPECT_EQ(B.At(8 * I, 5 + 19), kColours[15 - I]) << "background of the ink " << I;
  }
}

TEST(Console, WrapsAtTheEndOfTheRow) {
  ConsoleBench B;
  B.Start();
  std::u16string Digits;
  for (int I = 0; I < 100; ++I) Digits += char16_t(u'0' + I % 10);
  ASSERT_EQ(B.Print(Digits + u"XYZ"), EFI_SUCCESS);
  for (uint32_t C = 0; C < 100; ++C) ASSERT_TRUE(B.CellShows(C, 0, Digits[C]));
  EXPECT_TRUE(B.CellShows(0, 1, u'X'));
  EXPECT_TRUE(B.CellShows(2, 1, u'Z'));
  EXPECT_EQ(B.Cursor(), std::make_pair(3, 1));
  // A full row from column 0 ends at column 0 of the next row.
  ASSERT_EQ(B.MoveTo(0, 4), EFI_SUCCESS);
  ASSERT_EQ(B.Print(Repeat(u'q', 100)), EFI_SUCCESS);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 5));
}

// A line image is one pool block: on wide screens a full row is rendered in
// parts instead of failing and jamming the console.
TEST(Console, FullRowsOnWideScreensStillPrint) {
  for (const auto &S : {Screen(1024, 768), Screen(1920, 1080)}) {
    ConsoleBench B(S);
    B.Start();
    const uint32_t Columns = mConsole->Columns;
    std::u16string Line;
    for (uint32_t I = 0; I < Columns; ++I) Line += char16_t(u'A' + I % 26);
    ASSERT_EQ(B.Print(Line + Line + u"end"), EFI_SUCCESS) << S.Width;
    for (uint32_t Row = 0; Row < 2; ++Row) {
      for (uint32_t C = 0; C < Columns; ++C) ASSERT_TRUE(B.CellShows(C, Row, Line[C])) << S.Width << " " << Row << " " << C;
    }
    EXPECT_TRUE(B.CellShows(0, 2, u'e'));
    EXPECT_EQ(B.Cursor(), std::make_pair(3, 2));
  }
}

TEST(Console, FullRowOnTheLastRowScrollsOnce) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.MoveTo(0, 1), EFI_SUCCESS);
  ASSERT_EQ(B.Print(u"mid"), EFI_SUCCESS);
  ASSERT_EQ(B.MoveTo(0, 30), EFI_SUCCESS);
  ASSERT_EQ(B.Print(Repeat(u'M', 100)), EFI_SUCCESS);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 30));
  EXPECT_TRUE(B.CellShows(0, 0, u'm'));
  EXPECT_TRUE(B.CellShows(99, 29, u'M'));
  for (uint32_t C = 0; C < 100; ++C) ASSERT_TRUE(B.CellShows(C, 30, u' '));
}

TEST(Console, LineFeedOnTheLastRowScrollsByOneTextRow) {
  ConsoleBench B;
  B.Start();
  for (int Row = 0; Row < 31; ++Row) {
    ASSERT_EQ(B.MoveTo(0, Row), EFI_SUCCESS);
    ASSERT_EQ(B.Print(u"Row " + std::u16string(1, char16_t(u'A' + Row % 26)) + u" gjpqy|"), EFI_SUCCESS);
  }
  std::fill_n(B.Producer().FrameBuffer(), 800 * 2, 0x00777777u);  // above the text area: not the console's
  ASSERT_EQ(B.MoveTo(7, 30), EFI_SUCCESS);
  const auto Before = B.Frame();
  ASSERT_EQ(B.Print(u"\n"), EFI_SUCCESS);
  const auto After = B.Frame();
  for (uint32_t Y = 0; Y < 600; ++Y) {
    for (uint32_t X = 0; X < 800; ++X) {
      uint32_t Want = Before[Y * 800 + X];
      if (Y >= 5 && Y < 5 + 30 * 19) Want = Before[(Y + 19) * 800 + X];
      else if (Y >= 5 + 30 * 19 && Y < 5 + 31 * 19) Want = kBlack;
      ASSERT_EQ(After[Y * 800 + X], Want) << X << ", " << Y;
    }
  }
  EXPECT_EQ(B.Cursor(), std::make_pair(7, 30));
  ASSERT_EQ(B.Print(u"\r"), EFI_SUCCESS);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 30));
}

// A scroll moves every pixel row of the text up by one text row and clears
// every pixel row of the new last one. Cells of background colour fill all 19
// of their rows, so a row copied short or cleared short shows, which glyphs
// with blank top and bottom rows would hide.
TEST(Console, ScrollMovesAndClearsEveryPixelRowOfTheCells) {
  constexpr uint32_t kBackgrounds[7] = {0x000098, 0x009800, 0x009898, 0x980000, 0x980098, 0x804000, 0x989898};
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.ShowCursor(FALSE), EFI_SUCCESS);
  for (uint32_t Row = 0; Row < 31; ++Row) {
    ASSERT_EQ(B.MoveTo(0, Row), EFI_SUCCESS);
    ASSERT_EQ(B.Attribute(EFI_WHITE | (1 + Row % 7) << 4), EFI_SUCCESS);
    ASSERT_EQ(B.Print(Repeat(u' ', 10)), EFI_SUCCESS);
  }
  ASSERT_EQ(B.Attribute(EFI_LIGHTGRAY), EFI_SUCCESS);
  ASSERT_EQ(B.MoveTo(0, 30), EFI_SUCCESS);
  ASSERT_EQ(B.Print(u"\n"), EFI_SUCCESS);
  for (uint32_t Row = 0; Row < 31; ++Row) {
    const uint32_t Want = Row < 30 ? kBackgrounds[(Row + 1) % 7] : kBlack;
    for (uint32_t Line = 0; Line < 19; ++Line)
      for (uint32_t X = 0; X < 80; ++X) ASSERT_EQ(B.At(X, 5 + 19 * Row + Line), Want) << "row " << Row << " line " << Line;
  }
}

TEST(Console, LineFeedWithOneTextRowClearsIt) {
  ConsoleBench B(Screen(80, 19));
  B.Start();
  ASSERT_EQ(B.Print(u"ABC\n"), EFI_SUCCESS);
  EXPECT_EQ(CountPixels(B.Frame(), kBlack), 80u * 19u);
  EXPECT_EQ(B.Cursor(), std::make_pair(3, 0));
}

TEST(Console, BackspaceMovesBackAndErasesNothing) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.Print(u"AB\b"), EFI_SUCCESS);
  EXPECT_EQ(B.Cursor(), std::make_pair(1, 0));
  EXPECT_TRUE(B.CellShows(1, 0, u'B'));
  ASSERT_EQ(B.Print(u"C"), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(1, 0, u'C'));
  ASSERT_EQ(B.MoveTo(0, 3), EFI_SUCCESS);
  const auto Before = B.Frame();
  ASSERT_EQ(B.Print(u"\b\b"), EFI_SUCCESS);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 3)) << "backspace never goes back a row";
  EXPECT_EQ(B.Frame(), Before);
}

TEST(Console, CharactersWithoutGlyph) {
  struct Case {
    std::u16string Text;
    EFI_STATUS Output;
    std::u16string Drawn;  // what is on row 0 afterwards
    EFI_STATUS Test;
  } Cases[] = {
      {u"AB\tCD", EFI_NOT_FOUND, u"AB", EFI_UNSUPPORTED},
      {u"A\x0001Z", EFI_NOT_FOUND, u"A", EFI_UNSUPPORTED},
      {u"\x007F", EFI_NOT_FOUND, u"", EFI_UNSUPPORTED},
      {u"x\x000C", EFI_NOT_FOUND, u"x", EFI_UNSUPPORTED},
      {u"A\u2501", EFI_NOT_FOUND, u"A", EFI_UNSUPPORTED},
      {u"AB\bC\r\nD", EFI_SUCCESS, u"AC", EFI_SUCCESS},
  };
  for (const auto &C : Cases) {
    ConsoleBench B;
    B.Start();
    ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
    EXPECT_EQ(B.Test(C.Text), C.Test);
    EXPECT_EQ(B.Frame().size() - CountPixels(B.Frame(), kBlack), 24u) << "TestString drew";
    EXPECT_EQ(B.Print(C.Text), C.Output);
    for (size_t I = 0; I < C.Drawn.size(); ++I) EXPECT_TRUE(B.CellShows(I, 0, C.Drawn[I]));
    if (C.Output != EFI_SUCCESS) {
      EXPECT_EQ(B.Cursor(), std::make_pair(INT32(C.Drawn.size()), 0));
      EXPECT_TRUE(mConsole->Mode->CursorVisible) << "the cursor comes back after a failed string";
    }
  }
}

TEST(Console, RefusedArguments) {
  ConsoleBench B;
  B.Start();
  UINTN Columns = 0, Rows = 0;
  struct Case { const char *Name; std::function<EFI_STATUS(EARLY_TEXT_OUT_PPI *)> Call; EFI_STATUS Want; } Cases[] = {
      {"attribute 0x100", [](auto *C) { return C->SetAttribute(C, 0x100); }, EFI_UNSUPPORTED},
      {"column beyond", [](auto *C) { return C->SetCursorPosition(C, 100, 0); }, EFI_UNSUPPORTED},
      {"row beyond", [](auto *C) { return C->SetCursorPosition(C, 0, 31); }, EFI_UNSUPPORTED},
      {"query mode 1", [&](auto *C) { return C->QueryMode(C, 1, &Columns, &Rows); }, EFI_UNSUPPORTED},
      {"query columns NULL", [&](auto *C) { return C->QueryMode(C, 0, nullptr, &Rows); }, EFI_INVALID_PARAMETER},
      {"query rows NULL", [&](auto *C) { return C->QueryMode(C, 0, &Columns, nullptr); }, EFI_INVALID_PARAMETER},
      {"set mode 1", [](auto *C) { return C->SetMode(C, 1); }, EFI_UNSUPPORTED},
      {"output NULL", [](auto *C) { return C->OutputString(C, nullptr); }, EFI_INVALID_PARAMETER},
      {"test NULL", [](auto *C) { return C->TestString(C, nullptr); }, EFI_INVALID_PARAMETER},
  };
  ASSERT_EQ(B.Print(u"keep"), EFI_SUCCESS);
  const auto Frame = B.Frame();
  for (const auto &C : Cases) {
    EXPECT_EQ(B.Console(C.Call), C.Want) << C.Name;
    EXPECT_EQ(mConsole->Mode->Attribute, 0x0F) << C.Name;
    EXPECT_EQ(B.Cursor(), std::make_pair(4, 0)) << C.Name;
  }
  EXPECT_EQ(B.Frame(), Frame);
}

TEST(Console, CursorSaveAndRestoreAreExact) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.Print(u"gjy_"), EFI_SUCCESS);  // descenders and the underscore reach the bar's rows
  ASSERT_EQ(B.MoveTo(1, 0), EFI_SUCCESS);
  const auto Plain = B.Frame();
  ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
  auto Shown = B.Frame();
  for (uint32_t Y = 0; Y < 600; ++Y) {
    for (uint32_t X = 0; X < 800; ++X) {
      const bool Bar = X >= 8 && X < 16 && Y >= 5 + 15 && Y < 5 + 18;
      ASSERT_EQ(Shown[Y * 800 + X], Bar ? kWhite : Plain[Y * 800 + X]) << X << ", " << Y;
    }
  }
  ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
  EXPECT_EQ(B.Frame(), Shown) << "showing a shown cursor changed the screen";
  ASSERT_EQ(B.ShowCursor(FALSE), EFI_SUCCESS);
  EXPECT_EQ(B.Frame(), Plain) << "hiding did not restore the pixels under the bar";

  // Moving a visible cursor restores the old place and draws the new one.
  ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
  ASSERT_EQ(B.MoveTo(3, 0), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(1, 0, u'j'));
  EXPECT_EQ(B.At(3 * 8, 5 + 16), kWhite);
  // Printing hides it for the call and shows it after the text.
  ASSERT_EQ(B.Print(u"Z"), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(3, 0, u'Z'));
  EXPECT_EQ(B.At(4 * 8 + 3, 5 + 17), kWhite);
  EXPECT_TRUE(mConsole->Mode->CursorVisible);
}

TEST(Console, ClearScreenWithAVisibleCursorLeavesNoOldPixels) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.Print(u"AB"), EFI_SUCCESS);
  ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
  ASSERT_EQ(B.Attribute(EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), EFI_SUCCESS);
  ASSERT_EQ(B.Clear(), EFI_SUCCESS);
  const auto Frame = B.Frame();
  EXPECT_EQ(CountPixels(Frame, kWhite), 24u) << "only the bar at (0, 0)";
  EXPECT_EQ(CountPixels(Frame, kBlue), 800u * 600u - 24u);
  EXPECT_EQ(B.At(0, 5 + 15), kWhite);
}

TEST(Console, TransparentBackground) {
  for (const bool Transparent : {true, false}) {
    auto Config = QuietBoard();
    Config.Console.Transparent = Transparent;
    ConsoleBench B(Screen(800, 600), Config);
    B.Start();
    ASSERT_EQ(B.Print(u"X"), EFI_SUCCESS);
    ASSERT_EQ(B.MoveTo(0, 0), EFI_SUCCESS);
    ASSERT_EQ(B.Print(u" "), EFI_SUCCESS);
    EXPECT_EQ(B.CellShows(0, 0, u'X'), Transparent) << Transparent;
    EXPECT_EQ(B.CellShows(0, 0, u' '), !Transparent) << Transparent;
    // Over a coloured screen, set bits are drawn and the rest shows through.
    ASSERT_EQ(B.Attribute(EFI_TEXT_ATTR(EFI_WHITE, EFI_BLUE)), EFI_SUCCESS);
    ASSERT_EQ(B.Clear(), EFI_SUCCESS);
    ASSERT_EQ(B.Attribute(EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLACK)), EFI_SUCCESS);
    ASSERT_EQ(B.Print(u"O"), EFI_SUCCESS);
    EXPECT_EQ(B.CellShows(0, 0, PackageGlyph(mFontPackage, u'O'), mTextColors[EFI_YELLOW],
                          mTextColors[Transparent ? EFI_BLUE : EFI_BLACK]), true) << Transparent;
  }
}

TEST(Console, WideCharactersNeverStraddleRows) {
  ConsoleBench B;
  const auto Package = TestFontPackage();
  B.AddVolume(FontVolume(Package));
  B.Start();
  const uint8_t *Wide = PackageGlyph(mFontPackage, 0x4E00);
  const Pixel White = mTextColors[EFI_WHITE], Black = mTextColors[EFI_BLACK];
  // Only the last column free: it stays empty, the character goes on.
  ASSERT_EQ(B.MoveTo(99, 2), EFI_SUCCESS);
  ASSERT_EQ(B.Print(u"\u4E00"), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(99, 2, u' '));
  EXPECT_TRUE(B.CellShows(0, 3, Wide, White, Black));
  EXPECT_TRUE(B.CellShows(1, 3, Wide + 19, White, Black));
  EXPECT_EQ(B.Cursor(), std::make_pair(2, 3));
  // Right after a full row of narrow characters: column 0 of the next row.
  ASSERT_EQ(B.MoveTo(0, 5), EFI_SUCCESS);
  ASSERT_EQ(B.Print(Repeat(u'A', 100) + u"\u4E2D"), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(99, 5, u'A'));
  EXPECT_TRUE(B.CellShows(0, 6, PackageGlyph(mFontPackage, 0x4E2D), White, Black));
  EXPECT_EQ(B.Cursor(), std::make_pair(2, 6));
  // Filling a row exactly with wide characters ends on the next row.
  ASSERT_EQ(B.MoveTo(0, 8), EFI_SUCCESS);
  std::u16string Fifty(50, char16_t(0x4E00));
  ASSERT_EQ(B.Print(Fifty), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(98, 8, Wide, White, Black));
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 9));
}

TEST(Console, FailedRenderKeepsTheLineAndDropsWhatDoesNotFit) {
  ConsoleBench B;
  B.Start();
  B.Foundation().SetAllocationFaults({1, true, false, false, true});  // every pool allocation fails
  // The last render failing is not reported; the line stays pending.
  EXPECT_EQ(B.Print(u"AB"), EFI_SUCCESS);
  EXPECT_EQ(mPendingCount, 2u);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 0));
  // A character that does not fit after the failed flush is dropped.
  EXPECT_EQ(B.Print(Repeat(u'C', 98) + u"DE"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(mPendingCount, 100u);
  EXPECT_EQ(mLineBuffer[99], u'C');
  EXPECT_EQ(CountPixels(B.Frame(), kBlack), 800u * 600u) << "nothing drawn";
  // With pool again, the next flush draws the kept line at the cursor.
  B.Foundation().SetAllocationFaults({});
  ASSERT_EQ(B.Print(u""), EFI_SUCCESS);
  EXPECT_TRUE(B.CellShows(0, 0, u'A'));
  EXPECT_TRUE(B.CellShows(99, 0, u'C'));
  EXPECT_TRUE(B.CellShows(0, 1, u' '));
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 1));
}

// A control character after a line that cannot be drawn ends the string:
// the line stays pending, the cursor stays and nothing scrolls, so no line
// is moved away undrawn.
TEST(Console, LineThatCannotBeDrawnIsNotScrolledAway) {
  const struct {
    const char16_t *Control;
    const char *Name;
  } Cases[] = {{u"\r\nnext\r\n", "line feed"}, {u"\r", "carriage return"}, {u"\b", "backspace"}};
  for (const auto &C : Cases) {
    ConsoleBench B(Screen(800, 57));  // three text rows
    B.Start();
    ASSERT_EQ(B.MoveTo(5, 2), EFI_SUCCESS);
    B.Foundation().SetAllocationFaults({1, true, false, false, true});  // no pool for the console's image
    EXPECT_EQ(B.Print(u"one" + std::u16string(C.Control)), EFI_OUT_OF_RESOURCES) << C.Name;
    EXPECT_EQ(B.Cursor(), std::make_pair(5, 2)) << C.Name;
    EXPECT_EQ(mPendingCount, 3u) << C.Name;
    EXPECT_EQ(CountPixels(B.Frame(), kBlack), 800u * 57u) << C.Name << ": nothing drawn or scrolled";
    // With pool again the kept line is drawn where it was started.
    B.Foundation().SetAllocationFaults({});
    ASSERT_EQ(B.Print(u""), EFI_SUCCESS) << C.Name;
    EXPECT_TRUE(B.CellShows(5, 2, u'o')) << C.Name;
    EXPECT_TRUE(B.CellShows(7, 2, u'e')) << C.Name;
    EXPECT_EQ(B.Cursor(), std::make_pair(8, 2)) << C.Name;
  }
}

// Lines printed long after PEI memory would have run out when every
// character took pool (about 13,000 lines of 100 columns): once the first
// screen is up, no line allocates anything or grows the HOB list, and the
// screen shows the last lines. The sanitizer build, whose module code is
// unoptimised and instrumented, prints a tenth of them: the claim needs no
// more lines than fit its run time.
TEST(Console, LinesAfterTheFirstScreenTakeNoPool) {
#if defined(__SANITIZE_ADDRESS__)
  constexpr uint32_t kLines = 5000;
#else
  constexpr uint32_t kLines = 50000;
#endif
  constexpr uint32_t kRows = 5, kLinesPerCall = 50;
  static_assert(kLines % kLinesPerCall == 0);
  // 99 columns: a number, then the alphabet from a place that moves each line.
  const auto LineText = [](uint32_t Line) {
    std::u16string Text = u"line ";
    for (uint32_t Digit = 100000; Digit > 1; Digit /= 10) Text += char16_t(u'0' + Line % Digit / (Digit / 10));
    while (Text.size() < 99) Text += char16_t(u'A' + (Line + Text.size()) % 26);
    return Text;
  };
  const auto Lines = [&](uint32_t First, uint32_t Count) {
    std::u16string Text;
    for (uint32_t Line = First; Line < First + Count; ++Line) Text += LineText(Line) + u"\r\n";
    return Text;
  };
  ConsoleBench B(Screen(800, kRows * 19));
  B.Start();
  ASSERT_EQ(B.Print(Lines(0, kRows)), EFI_SUCCESS);
  const size_t Allocations = B.Foundation().Allocations().size();
  const uint64_t FreeBottom = B.Foundation().Phit()->EfiFreeMemoryBottom;
  for (uint32_t First = kRows; First < kLines; First += kLinesPerCall) {
    ASSERT_EQ(B.Print(Lines(First, std::min(kLinesPerCall, kLines - First))), EFI_SUCCESS) << "line " << First;
  }
  EXPECT_EQ(B.Foundation().Allocations().size(), Allocations);
  EXPECT_EQ(B.Foundation().Phit()->EfiFreeMemoryBottom, FreeBottom);
  // The last lines above the empty row the last line feed opened.
  EXPECT_EQ(B.Cursor(), std::make_pair(0, int(kRows - 1)));
  for (uint32_t Row = 0; Row < kRows; ++Row) {
    const std::u16string Text = Row + 1 < kRows ? LineText(kLines - kRows + 1 + Row) + u" " : Repeat(u' ', 100);
    for (uint32_t Column = 0; Column < 100; ++Column) ASSERT_TRUE(B.CellShows(Column, Row, Text[Column])) << Row;
  }
}

// A font file can make a character of line-break class 0 printable: the
// renderer gives it no room, and the console still draws its line into its
// own image, taking no pool.
TEST(Console, LineWithABreakCharacterTakesNoPool) {
  ConsoleBench B;
  B.Start();
  // 'A', U+2028 and 'B', narrow; the replacement glyph after them.
  std::vector<uint8_t> Package = {0, 0, 0, 0x07, 4, 0, 0, 0};
  for (const char16_t C : {u'A', char16_t(0x2028), u'B', char16_t(REPLACEMENT_CHARACTER)}) {
    Package.insert(Package.end(), {uint8_t(C), uint8_t(C >> 8), 0});
    const uint8_t *Glyph = PackageGlyph(mBuiltInSimpleFont, C == 0x2028 ? u'#' : C);
    Package.insert(Package.end(), Glyph, Glyph + 19);
  }
  Package[0] = uint8_t(Package.size());
  UseTestFont(Package.data());
  ASSERT_EQ(B.Print(u"A\u2028B\r\n"), EFI_SUCCESS);
  const size_t Allocations = B.Foundation().Allocations().size();
  ASSERT_EQ(B.Print(u"A\u2028B"), EFI_SUCCESS);
  EXPECT_EQ(B.Foundation().Allocations().size(), Allocations);
  EXPECT_TRUE(B.CellShows(0, 1, u'A'));
  EXPECT_TRUE(B.CellShows(1, 1, u'B'));
  EXPECT_EQ(B.Cursor(), std::make_pair(2, 1));
  UseTestFont(mBuiltInSimpleFont);
}

// Every flush draws into the console's one render image: the pixels are
// those a new image from the renderer has (uncovered pixels 0, as after a
// non-spacing glyph), and a line costs far less pool than an image.
TEST(Console, FlushesReuseOneImageWithTheRenderersPixels) {
  ConsoleBench B;
  B.AddVolume(FontVolume(TestFontPackage()));
  B.Start();
  // Full lines on a coloured background come first, so that what a line
  // leaves in the image shows if a later one does not clear it.
  const std::u16string Lines[] = {
      Repeat(u'B', 100), u"A\u0301BC", Repeat(0x4E00, 50), u"\u4E00W\u4E2D\u0301Z",
      u"\u0301AZ" + Repeat(u'W', 60) + u"\u0301", u"Z"};
  const uint8_t Attributes[] = {0x4F, 0x0F, 0x1E, 0x07, 0x70, 0x2A};
  for (size_t L = 0; L < std::size(Lines); ++L) {
    ASSERT_EQ(B.Attribute(Attributes[L]), EFI_SUCCESS);
    ASSERT_EQ(B.MoveTo(0, 2 * L), EFI_SUCCESS);
    ASSERT_EQ(B.Print(Lines[L]), EFI_SUCCESS);

    // The same line from the renderer into a new image.
    auto Text = Ucs2(Lines[L]);
    CHAR16 *Pending = mLineBuffer;
    mLineBuffer = Text.data();
    const TEXT_COLOUR_PAIR Colours = {mTextColors[Attributes[L] & 0xF], mTextColors[Attributes[L] >> 4]};
    EFI_IMAGE_OUTPUT *Image = nullptr;
    ASSERT_EQ(B.Run([&] { return RenderStringToImage(&Colours, &Image); }), EFI_SUCCESS);
    mLineBuffer = Pending;
    ASSERT_NE(Image, mLineImage);
    ASSERT_EQ(Image->Height, 19);
    for (uint32_t Y = 0; Y < Image->Height; ++Y) {
      for (uint32_t X = 0; X < Image->Width; ++X) {
        const uint32_t Want = Bench::Bgr(Image->Image.Bitmap[Y * Image->Width + X]);
        ASSERT_EQ(B.At(mConsole->OriginX + X, mConsole->OriginY + 19 * 2 * L + Y), Want)
            << "line " << L << " pixel (" << X << ", " << Y << ")";
      }
    }
  }

  // Further lines: their pool is a small part of one image's bitmap.
  const auto &Allocations = B.Foundation().Allocations();
  const size_t First = Allocations.size();
  for (int L = 0; L < 10; ++L) ASSERT_EQ(B.Print(Repeat(u'A', 99) + u"\r\n"), EFI_SUCCESS);
  uint64_t Pool = 0;
  for (size_t I = First; I < Allocations.size(); ++I) Pool += Allocations[I].Size;
  EXPECT_LT(Pool / 10, 99u * 8 * 19 * 4 / 8) << "pool bytes per line";
}

TEST(Console, ResetAndSetMode) {
  ConsoleBench B;
  B.Start();
  ASSERT_EQ(B.Attribute(0x1E), EFI_SUCCESS);
  ASSERT_EQ(B.Print(u"text"), EFI_SUCCESS);
  ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
  ASSERT_EQ(B.Console([](auto *C) { return C->SetMode(C, 0); }), EFI_SUCCESS);
  EXPECT_EQ(CountPixels(B.Frame(), kBlue), 800u * 600u - 24u);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 0));
  EXPECT_EQ(mConsole->Mode->Mode, 0);
  ASSERT_EQ(B.Console([](auto *C) { return C->Reset(C, TRUE); }), EFI_SUCCESS);
  EXPECT_EQ(mConsole->Mode->Attribute, 0x0F);
  EXPECT_FALSE(mConsole->Mode->CursorVisible);
  EXPECT_EQ(B.Cursor(), std::make_pair(0, 0));
  EXPECT_EQ(CountPixels(B.Frame(), kBlack), 800u * 600u);
}

// A session a person can look at: colours, box drawing, wrapping, scrolling.
TEST(Console, SessionPicture) {
  ConsoleBench B;
  B.Start();
  auto Say = [&](UINTN Attribute, const std::u16string &Text) {
    ASSERT_EQ(B.Attribute(Attribute), EFI_SUCCESS);
    ASSERT_EQ(B.Print(Text), EFI_SUCCESS);
  };
  for (int Line = 0; Line < 8; ++Line) Say(0x07, u"boot log line that will scroll away\r\n");
  Say(0x1F, u"\u2554" + Repeat(0x2550, 42) + u"\u2557\r\n");
  Say(0x1F, u"\u2551  EarlyVideo console  800 x 600, 100 x 31 \u2551\r\n");
  Say(0x1F, u"\u255A" + Repeat(0x2550, 42) + u"\u255D\r\n");
  Say(0x0F, u"The quick brown fox jumps over the lazy dog. 0123456789 !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\r\n");
  Say(0x0A, u"PASS ");
  Say(0x0C, u"FAIL ");
  Say(0x0E, u"WARN ");
  Say(0x0B, u"INFO ");
  Say(0x4F, u" white on red ");
  Say(0x07, u"\r\n\u250C\u2500\u2500\u252C\u2500\u2500\u2510  \u2588\u2591 \u25BA\u25C4\u25B2\u25BC \u2191\u2193\u2190\u2192  "
            u"\u00C4\u00D6\u00DC\u00E4\u00F6\u00FC\u00DF \u00E9\u00E8\u00EA \u00A9\u00B0\u00B1\u00BD\r\n");
  ASSERT_EQ(B.Attribute(0x07), EFI_SUCCESS);
  EXPECT_EQ(B.Print(u"\u251C\u2500\u2500\u253C\u2500\u2500\u2524  a tab has no glyph:\tnot shown"), EFI_NOT_FOUND);
  Say(0x07, u"\r\n\u2514\u2500\u2500\u2534\u2500\u2500\u2518\r\n");
  std::u16string Long = u"Wrapping: ";
  while (Long.size() < 230) Long += u"lorem ipsum dolor sit amet ";
  Say(0x07, Long + u"\r\n");
  for (int Line = 0; Line < 14; ++Line) Say(0x07, u"scrolling line " + std::u16string(1, char16_t(u'a' + Line)) + u"\r\n");
  Say(0x0F, u"Ready> ");
  ASSERT_EQ(B.ShowCursor(TRUE), EFI_SUCCESS);
  EXPECT_TRUE(B.Producer().SavePng(CONSOLE_SESSION_PNG));
}

}  // namespace
}  // namespace EvTest
