// The controller driver on the emulated controller: revisions, VGA enable,
// the display transmitter's handshake around the mode set, the bounded
// waits, and the text mode.
#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <utility>

#include <Ppi/Graphics.h>

#include <Glyph/BuiltInFonts.h>

#include "ControllerBench.h"
#include "Emulator/ScanOut.h"

namespace ControllerTest {
namespace {

using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;  // (CRTC index, value)

Pairs CrtcWriteLog(Emu::DisplayController &Dc) {
  Pairs Out;
  for (const auto &W : Dc.Log(RegFile::Crtc)) Out.emplace_back(W.Index, W.Value);
  return Out;
}

Pairs Unlock() {
  Pairs Out{{0x80, 0xA8}};
  for (uint32_t I = 0x81; I <= 0x9D; ++I) Out.emplace_back(I, 0x00);
  return Out;
}

const Pairs kEarlyTable = {{0xA0, 0x0F}, {0xA1, 0x04}, {0xA2, 0x1C}, {0xB6, 0x04}, {0xB7, 0x00}};
const Pairs kLateTable = {{0xA0, 0x0F}, {0xA1, 0x04}, {0xA2, 0x1F}, {0xB6, 0x24}, {0xB7, 0x00}};
const Pairs kRevision40 = {{0xBC, 0x40}, {0xBD, 0x38}, {0xBE, 0x3A}, {0xBF, 0x38},
                           {0xCF, 0x70}, {0xB5, 0xA8}, {0xBB, 0x43}};

Pairs Concat(std::initializer_list<Pairs> Parts) {
  Pairs Out;
  for (const auto &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

struct RevisionCase {
  uint8_t Revision;
  Pairs ExtendedWrites;  // every CRTC write for a refused revision, the first ones otherwise
  EFI_STATUS Status;
};
void PrintTo(const RevisionCase &C, std::ostream *Os) { *Os << "revision 0x" << std::hex << unsigned(C.Revision); }

class RevisionTest : public ::testing::TestWithParam<RevisionCase> {};

TEST_P(RevisionTest, WritesItsTableAndDrivesOnlyRevisionsFrom0x50) {
  const auto &Case = GetParam();
  ControllerBench Bench(BoardWith([&](auto &C) { C.Display.Revision = Case.Revision; }));
  ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS);
  EXPECT_EQ(Bench.Init(), Case.Status);

  const auto Writes = CrtcWriteLog(Bench.Display());
  const bool Driven = Case.Status == EFI_SUCCESS;
  if (Driven) {
    ASSERT_GT(Writes.size(), Case.ExtendedWrites.size());
    EXPECT_EQ(Pairs(Writes.begin(), Writes.begin() + Case.ExtendedWrites.size()), Case.ExtendedWrites);
  } else {
    EXPECT_EQ(Writes, Case.ExtendedWrites);
    EXPECT_TRUE(Bench.Display().Writes(RegFile::Seq, 0x01).empty());
  }
  EXPECT_EQ(Bench.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid), Driven);
  EXPECT_EQ(Bench.Foundation().GuidHobs(gDisplayDeviceRecordHobGuid).size(), Driven ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Revisions, RevisionTest,
                         ::testing::Values(RevisionCase{0x1F, Concat({Unlock(), kEarlyTable}), EFI_INVALID_PARAMETER},
                                           RevisionCase{0x40, Concat({Unlock(), kLateTable, kRevision40}), EFI_INVALID_PARAMETER},
                                           RevisionCase{0x4F, Concat({Unlock(), kLateTable}), EFI_INVALID_PARAMETER},
                                           RevisionCase{0x50, Concat({Unlock(), kLateTable}), EFI_SUCCESS}),
                         [](const auto &Info) { return "Revision" + std::to_string(Info.param.Revision); });

TEST(VgaEnable, IsTurnedOnWithTheMiscellaneousOutputOnlyWhenFoundOff) {
  for (const bool FoundOn : {true, false}) {
    SCOPED_TRACE(FoundOn ? "found on" : "found off");
    ControllerBench Bench(QuietBoard());  // the controller comes out of reset with VGA off
    if (FoundOn) {
      Bench.OutVga(0x3C3, 0x01);
      Bench.Display().ClearLog();
    }
    ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
    const auto &Log = Bench.Display().Log();
    ASSERT_GE(Log.size(), 2u);
    if (FoundOn) {
      EXPECT_TRUE(Bench.Display().Writes(RegFile::VgaEnable).empty());
      EXPECT_EQ(Bench.Display().Writes(RegFile::Misc), (std::vector<uint32_t>{0x2F, 0x2F}));
    } else {
      EXPECT_EQ(Log[0].File, RegFile::VgaEnable);
      EXPECT_EQ(Log[0].Value, 0x01u);
      EXPECT_EQ(Log[1].File, RegFile::Misc);
      EXPECT_EQ(Log[1].Value, 0xE3u);
      EXPECT_EQ(Bench.Display().Writes(RegFile::Misc), (std::vector<uint32_t>{0xE3, 0x2F, 0x2F}));
    }
    EXPECT_EQ(Bench.Display().Reg(RegFile::VgaEnable) & 0x01, 0x01);
  }
}

struct TransmitterCase {
  const char *Name;
  uint8_t Status;     // CRD1
  bool Acknowledges;  // CRDC/CRDF bit 0
  bool Present;
};
void PrintTo(const TransmitterCase &C, std::ostream *Os) { *Os << C.Name; }

class TransmitterTest : public ::testing::TestWithParam<TransmitterCase> {};

TEST_P(TransmitterTest, ShakesHandsAroundTheModeSetOnlyWhenPresent) {
  const auto &Case = GetParam();
  ControllerBench Bench(BoardWith([&](auto &C) {
    C.Display.TransmitterStatus = Case.Status;
    C.Display.TransmitterAck = Case.Acknowledges;
  }));
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
  auto &Dc = Bench.Display();

  if (!Case.Present) {
    for (uint8_t Index = 0xE0; Index <= 0xE3; ++Index) EXPECT_TRUE(Bench.Crtc(Index).empty()) << int(Index);
    return;
  }
  EXPECT_EQ(Bench.Crtc(0xE3), (std::vector<uint32_t>{0x00, 0x10, 0x00, 0x01}));
  EXPECT_EQ(Bench.Crtc(0xE0), std::vector<uint32_t>{0x20});
  EXPECT_EQ(Bench.Crtc(0xE1), std::vector<uint32_t>{0x00});
  EXPECT_EQ(Bench.Crtc(0xE2), std::vector<uint32_t>{0x05});
  if (Case.Acknowledges) {
    EXPECT_EQ(Bench.Cr(0xDF) & 0x10, 0x10) << "the release was acknowledged";
  }

  // Order: screen off, request 0, output off, mode set, mode report, screen
  // on, output on, request 1.
  const auto &Log = Dc.Log();
  auto At = [&](auto &&Match, size_t Nth = 0) {
    for (size_t I = 0; I < Log.size(); ++I)
      if (Match(Log[I]) && Nth-- == 0) return I;
    return Log.size();
  };
  auto Cre3 = [](const Emu::DisplayWrite &W) { return W.File == RegFile::Crtc && W.Index == 0xE3; };
  auto Sr01 = [](const Emu::DisplayWrite &W) { return W.File == RegFile::Seq && W.Index == 0x01; };
  const size_t ScreenOff = At(Sr01);
  const size_t ScreenOn = At(Sr01, Dc.Writes(RegFile::Seq, 0x01).size() - 1);
  EXPECT_EQ(Log[ScreenOff].Value & 0x20, 0x20u);
  EXPECT_EQ(Log[ScreenOn].Value & 0x20, 0x00u);
  const std::vector<size_t> Order = {
      ScreenOff,
      At(Cre3, 0),
      At(Cre3, 1),
      At([](const auto &W) { return W.File == RegFile::Misc; }, Dc.Writes(RegFile::Misc).size() - 1),
      At([](const auto &W) { return W.File == RegFile::Crtc && W.Index == 0xE2; }),
      ScreenOn,
      At(Cre3, 2),
      At(Cre3, 3)};
  EXPECT_TRUE(std::is_sorted(Order.begin(), Order.end()) && std::adjacent_find(Order.begin(), Order.end()) == Order.end())
      << ::testing::PrintToString(Order);
}

INSTANTIATE_TEST_SUITE_P(Transmitter, TransmitterTest,
                         ::testing::Values(TransmitterCase{"Absent", 0x00, true, false},
                                           TransmitterCase{"LinkWithoutPresence", 0x0E, true, false},
                                           TransmitterCase{"PresentWithoutAcknowledge", 0x2E, false, true},
                                           TransmitterCase{"PresentWithAcknowledge", 0x2E, true, true}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

struct WaitCase {
  const char *Name;
  bool ReadyNever, AckNever, StallPpi;
  EFI_STATUS Status;
  uint64_t MinUs, MaxUs;  // virtual time the driver took
};
void PrintTo(const WaitCase &C, std::ostream *Os) { *Os << C.Name; }

class BoundedWaitTest : public ::testing::TestWithParam<WaitCase> {};

TEST_P(BoundedWaitTest, GivesUpAfterAboutOneSecondOfBoardTime) {
  const auto &Case = GetParam();
  ControllerBench Bench(BoardWith([&](auto &C) {
    C.Display.ReadyNever = Case.ReadyNever;
    C.Display.AckNever = Case.AckNever;
    C.Display.StallPpi = Case.StallPpi;
  }));
  const uint64_t Start = Bench.NowUs();
  EXPECT_EQ(Bench.Init(), Case.Status);
  const uint64_t Took = Bench.NowUs() - Start;
  EXPECT_GE(Took, Case.MinUs);
  EXPECT_LE(Took, Case.MaxUs);

  if (Case.ReadyNever) {
    // Nothing of the mode was touched.
    EXPECT_TRUE(Bench.Display().Writes(RegFile::Seq, 0x01).empty());
    EXPECT_TRUE(Bench.Foundation().GuidHobs(gDisplayDeviceRecordHobGuid).empty());
  } else {
    // A transmitter that never answers is given up on; the mode is set.
    EXPECT_EQ(Bench.Crtc(0xE3), (std::vector<uint32_t>{0x00, 0x10, 0x00, 0x01}));
    EXPECT_TRUE(Bench.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, BoundedWaitTest,
    ::testing::Values(WaitCase{"ReadyNever", true, false, true, EFI_TIMEOUT, 1'000'000, 1'010'000},
                      WaitCase{"ReadyNeverWithoutStall", true, false, false, EFI_TIMEOUT, 1'000'000, 1'010'000},
                      // The request 0 finds the acknowledge at 0 already;
                      // the release (request 1) gives up after a second.
                      WaitCase{"AcknowledgeNever", false, true, true, EFI_SUCCESS, 1'000'000, 1'050'000},
                      WaitCase{"AcknowledgeNeverWithoutStall", false, true, false, EFI_SUCCESS, 1'000'000, 1'050'000},
                      // The acknowledge arrives within a poll or two; the
                      // retrace wait is at most a frame.
                      WaitCase{"AcknowledgeInTime", false, false, true, EFI_SUCCESS, 0, 50'000}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// A time-stamp counter that does not move, with no other way for board time
// to pass: every wait still ends, on its poll budget, with the statuses of
// a wait that ran out of time.
TEST(BoundedWaits, EndOnTheirBudgetWhenTheCounterStands) {
  struct Case {
    const char *Name;
    bool ReadyNever, AckNever, RetraceNever;
    EFI_STATUS Status;
  } Cases[] = {
      {"ready never", true, false, false, EFI_TIMEOUT},
      {"acknowledge and retrace never", false, true, true, EFI_SUCCESS},
  };
  for (const Case &C : Cases) {
    ControllerBench Bench(BoardWith([&](auto &B) {
      B.Cpu.TicksPerTscRead = 0;
      B.Cpu.TicksPerPause = 0;
      B.Display.PollAdvanceUs = 0;
      B.Display.StallPpi = false;
      B.Display.ReadyNever = C.ReadyNever;
      B.Display.AckNever = C.AckNever;
      B.Display.RetraceNever = C.RetraceNever;
    }));
    ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS) << C.Name;
    const uint64_t Start = Bench.NowUs();
    EXPECT_EQ(Bench.Init(), C.Status) << C.Name;
    EXPECT_EQ(Bench.NowUs(), Start) << C.Name << ": board time passed after all";
  }
}

TEST(TextMode, LoadsTheFontAndPaletteAndClearsTheTextBuffer) {
  ControllerBench Bench(QuietBoard());
  auto &Dc = Bench.Display();
  Bench.Record->ModeKind = DISPLAY_MODE_KIND_TEXT;
  Bench.Record->ModeIndex = 0x77;  // not looked at
  // Text memory that held something, then the controller back from reset.
  Bench.EnableVga();
  for (uint32_t I = 0; I < 4096; ++I) Dc.LegacyVgaMemWrite(0xB8000 + I, 1, 0x55);
  Bench.OutVga(0x3C3, 0x00);
  Dc.ClearLog();

  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);

  // Font in plane 2: 16 lines of each glyph in its 32-byte slot.
  const auto Plane = Dc.FontPlane();
  for (uint32_t Glyph = 0; Glyph < 256; ++Glyph)
    for (uint32_t Line = 0; Line < 32; ++Line)
      ASSERT_EQ(Plane[32 * Glyph + Line], Line < 16 ? mVgaTextFont[16 * Glyph + Line] : 0)
          << "glyph " << Glyph << " line " << Line;

  // The 64 EGA colours in the DAC.
  for (uint32_t I = 0; I < 64; ++I) {
    auto Component = [&](int Primary, int Secondary) { return ((I >> Primary) & 1) * 0x2A + ((I >> Secondary) & 1) * 0x15; };
    const auto Entry = Dc.DacEntry(uint8_t(I));
    EXPECT_EQ(Entry, (std::array<uint8_t, 3>{uint8_t(Component(2, 5)), uint8_t(Component(1, 4)), uint8_t(Component(0, 3))}))
        << "entry " << I;
  }

  // 80 x 25 characters and attributes cleared, nothing beyond.
  const auto Text = Dc.TextBuffer();
  EXPECT_TRUE(std::all_of(Text.begin(), Text.begin() + 4000, [](uint8_t B) { return B == 0; }));
  EXPECT_TRUE(std::all_of(Text.begin() + 4000, Text.begin() + 4096, [](uint8_t B) { return B == 0x55; }));

  // No graphics-only register: no clock, no pitch beyond the standard set's
  // CR13 and the reset of CRB0, no mode id beyond the unlock's zeros; the
  // miscellaneous output of the text set after the VGA enable's.
  EXPECT_TRUE(Bench.Crtc(0xC0).empty());
  EXPECT_TRUE(Bench.Crtc(0xC1).empty());
  EXPECT_EQ(Bench.Crtc(0x13), std::vector<uint32_t>{0x28});
  EXPECT_EQ(Bench.Crtc(0xB0), std::vector<uint32_t>{0x00});
  for (uint8_t Index : {0x8C, 0x8D, 0x8E}) EXPECT_EQ(Bench.Crtc(Index), std::vector<uint32_t>{0x00}) << int(Index);
  EXPECT_EQ(Dc.Writes(RegFile::Misc), (std::vector<uint32_t>{0xE3, 0x67}));
  EXPECT_EQ(Dc.Reg(RegFile::Misc), 0x67);
  EXPECT_EQ(Bench.Cr(0xA0) & 0x70, 0x00);
  EXPECT_EQ(Bench.Cr(0xA3), 0x00);
  EXPECT_EQ(Bench.Crtc(0xE2), std::vector<uint32_t>{0x45});
  // Text mapping at 0xB8000 again after the font load.
  EXPECT_EQ(Dc.Reg(RegFile::Gfx, 0x06), 0x0E);
  EXPECT_EQ(Dc.Reg(RegFile::Seq, 0x02), 0x03);
  const auto Frame = Emu::RenderScanOut(Dc);
  EXPECT_TRUE(Frame.TextMode);
  EXPECT_FALSE(Frame.Blank);
  EXPECT_EQ(Frame.Width, 720u);
  EXPECT_EQ(Frame.Height, 400u);

  EXPECT_FALSE(Bench.Foundation().IsInstalled(gEfiPeiGraphicsPpiGuid));
  EXPECT_TRUE(Bench.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid).empty());
  EXPECT_TRUE(Bench.Foundation().GuidHobs(gEfiGraphicsDeviceInfoHobGuid).empty());
  const auto Records = Bench.Foundation().GuidHobs(gDisplayDeviceRecordHobGuid);
  ASSERT_EQ(Records.size(), 1u);
  EXPECT_EQ(Le(Records[0].Data + 43, 4), uint64_t(DISPLAY_MODE_KIND_TEXT));
}

}  // namespace
}  // namespace ControllerTest
