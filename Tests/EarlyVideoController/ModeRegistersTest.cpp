// Mode register programming, checked on the emulated controller: the worked
// register values of each graphics mode, what the scan-out derives from them,
// the banks the clear goes through, mode selection and video banks.
#include <gtest/gtest.h>

#include <ostream>

#include "ControllerBench.h"

#include "Display/ModeTables.h"
#include "Emulator/ScanOut.h"

namespace ControllerTest {
namespace {

// Runs the controller's initialisation on an emulated board and judges it by what reached the
// emulated registers. Tests that call Init first set the mode fields in the bench's record, then
// read back register contents, the write log or the picture the scan-out derives. The table cases
// compare chosen registers with worked values, while the mode selection tests rest on the log,
// where a refused mode shows by what was not written. The video bank test does without Init, so it
// enables VGA and unlocks the extended registers itself.
struct ExpectedRegister {
  RegFile File;
  uint8_t Index;
  uint8_t Mask;   // bits compared
  uint8_t Value;
};

// Registers lists a selection, not the full set, so a register left out of a case goes unchecked
// there. LastBank follows from the frame size: 3200 x 600 is 1,920,000 bytes, which is 29.3 banks
// of 64 KiB, so the last bank touched is 29.
struct GraphicsModeCase {
  const char *Name;
  uint32_t ModeIndex;
  std::vector<ExpectedRegister> Registers;
  uint32_t Width, Height, Pitch;
  uint32_t LastBank;
};
void PrintTo(const GraphicsModeCase &C, std::ostream *Os) { *Os << C.Name; }

constexpr RegFile Cr = RegFile::Crtc;

// Values follow the VGA encodings. For 800x600, 1056 pixels in a line give 1056 / 8 - 5 = 0x7F in
// CR00, and 628 lines give 628 - 2 = 0x272, whose low byte is CR06 and whose bit 9 is bit 5 of
// CR07. The pitch counts in units of 8 bytes: 3200 / 8 = 0x190, split into 0x90 in CR13 and 0x01
// in CRB0. At 1600x1200 the vertical values need bit 10, which CR07 has no place for, so CR07 is
// 0x00 there.
const GraphicsModeCase kGraphicsModes[] = {
    {"800x600", 1,
     {{Cr, 0x00, 0xFF, 0x7F}, {Cr, 0x01, 0xFF, 0x63}, {Cr, 0x02, 0xFF, 0x63}, {Cr, 0x03, 0x1F, 0x03},
      {Cr, 0x04, 0xFF, 0x68}, {Cr, 0x05, 0x9F, 0x18}, {Cr, 0xAC, 0xFF, 0x00}, {Cr, 0xAD, 0xFF, 0x04},
      {Cr, 0x06, 0xFF, 0x72}, {Cr, 0x10, 0xFF, 0x58}, {Cr, 0x11, 0x8F, 0x8C}, {Cr, 0x12, 0xFF, 0x57},
      {Cr, 0x15, 0xFF, 0x57}, {Cr, 0x16, 0xFF, 0x73}, {Cr, 0x07, 0xFF, 0xE0}, {Cr, 0x09, 0x20, 0x20},
      {Cr, 0xAE, 0xFF, 0xA0}, {Cr, 0x13, 0xFF, 0x90}, {Cr, 0xB0, 0xFF, 0x01}, {Cr, 0xC0, 0xFF, 0xEE},
      {Cr, 0xC1, 0xFF, 0x67}, {Cr, 0xBB, 0xF0, 0x10}, {Cr, 0x8C, 0xFF, 0x40}, {Cr, 0x8D, 0xFF, 0x02},
      {Cr, 0x8E, 0xFF, 0x30}, {Cr, 0xA0, 0x70, 0x70}, {Cr, 0xA3, 0xFF, 0x08}, {RegFile::Misc, 0, 0xFF, 0x2F}},
     800, 600, 3200, 29},
    {"640x480", 0,
     {{Cr, 0x00, 0xFF, 0x5F}, {Cr, 0x01, 0xFF, 0x4F}, {Cr, 0x02, 0xFF, 0x50}, {Cr, 0x03, 0x1F, 0x02},
      {Cr, 0x05, 0x80, 0x80}, {Cr, 0xAD, 0x01, 0x01}, {Cr, 0x04, 0xFF, 0x51}, {Cr, 0x06, 0xFF, 0x0B},
      {Cr, 0x10, 0xFF, 0xE9}, {Cr, 0x12, 0xFF, 0xDF}, {Cr, 0x15, 0xFF, 0xE7}, {Cr, 0x16, 0xFF, 0x04},
      {Cr, 0x07, 0xFF, 0x2E}, {Cr, 0xAE, 0xFF, 0xC0}, {Cr, 0xC0, 0xFF, 0x2C}, {Cr, 0xC1, 0xFF, 0xE7},
      {Cr, 0xBB, 0xF0, 0x30}, {Cr, 0x8D, 0xFF, 0x01}, {Cr, 0x8E, 0xFF, 0x2E}, {RegFile::Misc, 0, 0xFF, 0xEF}},
     640, 480, 2560, 18},
    {"1600x1200", 4,
     {{Cr, 0x00, 0xFF, 0x09}, {Cr, 0xAC, 0xFF, 0x01}, {Cr, 0x13, 0xFF, 0x20}, {Cr, 0xB0, 0xFF, 0x03},
      {Cr, 0xAE, 0xFF, 0xEF}, {Cr, 0x07, 0xFF, 0x00}, {Cr, 0x09, 0x20, 0x00}, {Cr, 0x8E, 0xFF, 0x33},
      {RegFile::Misc, 0, 0xFF, 0x2F}},
     1600, 1200, 6400, 117},
};

class GraphicsModeTest : public ::testing::TestWithParam<GraphicsModeCase> {};

TEST_P(GraphicsModeTest, ProgramsTheWorkedRegisterValuesAndShowsTheMode) {
  const auto &Case = GetParam();
  ControllerBench Bench(QuietBoard());
  ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS);
  // The index has to be in the record before Init, which takes its mode from there.
  Bench.Record->ModeIndex = Case.ModeIndex;
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);

  auto &Dc = Bench.Display();
  // The register is masked but the expected value is not, so a Value with a bit outside its Mask
  // could never match.
  for (const auto &R : Case.Registers)
    EXPECT_EQ(Dc.Reg(R.File, R.Index) & R.Mask, R.Value)
        << "register file " << int(R.File) << " index 0x" << std::hex << int(R.Index);

  // The monitor's view, from the registers alone.
  const auto Frame = Emu::RenderScanOut(Dc);
  EXPECT_EQ(Frame.Width, Case.Width);
  EXPECT_EQ(Frame.Height, Case.Height);
  EXPECT_EQ(Frame.Pitch, Case.Pitch);
  EXPECT_EQ(Frame.BitsPerPixel, 32u);
  EXPECT_FALSE(Frame.Blank);

  // The clear went through banks 0 to LastBank, each 64 KiB, and ended on
  // the last one; the colour-depth step selected bank 0 before that.
  const auto Low = Dc.Writes(RegFile::BankLow);
  // For 800x600 that is 31 writes: one zero from the colour-depth step, then banks 0 to 29.
  ASSERT_EQ(Low.size(), Case.LastBank + 2);
  EXPECT_EQ(Low.front(), 0x00u);
  EXPECT_EQ(Dc.WriteBank(), Case.LastBank);
  EXPECT_EQ(Dc.ReadBank(), Case.LastBank);
  // Whole banks are counted: 30 x 65,536 = 1,966,080 bytes for 800x600, somewhat more than the
  // 1,920,000 of the visible frame.
  EXPECT_EQ(Dc.Counters().LegacyBankedBytes, uint64_t(Case.LastBank + 1) * 0x10000);
}

INSTANTIATE_TEST_SUITE_P(Modes, GraphicsModeTest, ::testing::ValuesIn(kGraphicsModes),
                         [](const auto &Info) { return std::string("Mode") + Info.param.Name; });

TEST(ModeSelection, IndexFiveSetsExactlyTheRegistersOfIndexOne) {
  std::vector<Emu::DisplayWrite> Logs[2];
  for (const uint32_t Index : {1u, 5u}) {
    ControllerBench Bench(QuietBoard());
    Bench.Record->ModeIndex = Index;
    ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
    // The comparison serves as the array index: mode 1 fills slot 0 and mode 5 fills slot 1. The
    // log is kept here because the bench ends with the loop pass.
    Logs[Index == 5] = Bench.Display().Log();
  }
  // Without this, two runs that wrote nothing would count as equal.
  ASSERT_FALSE(Logs[0].empty());
  EXPECT_EQ(Logs[0], Logs[1]);
}

TEST(ModeSelection, IndexSixIsRefusedBeforeAnyModeRegisterIsWritten) {
  ControllerBench Bench(QuietBoard());
  Bench.Record->ModeIndex = 6;

  DISPLAY_MODE Mode{};
  // Resolution runs alone first, so that the empty log below can be pinned on it. This has to come
  // before Init, which does write registers before it refuses the mode.
  const auto Resolved = Bench.Board.RunOnBsp([&] { return uint32_t(ResolveDisplayMode(Bench.Record, &Mode)); });
  EXPECT_EQ(Resolved, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Bench.Display().Log().empty());

  EXPECT_EQ(Bench.Init(), EFI_INVALID_PARAMETER);
  // Only the VGA enable, the unlock and the initialisation table went out: no
  // sequencer, attribute, graphics-controller or DAC write, no standard CRTC
  // register, and the screen was never turned off.
  for (const auto &W : Bench.Display().Log()) {
    switch (W.File) {
      case RegFile::VgaEnable: EXPECT_EQ(W.Value, 0x01u); break;
      case RegFile::Misc: EXPECT_EQ(W.Value, 0xE3u); break;
      case RegFile::CrtcIndex: break;
      // Indexes below 0x80 are the standard CRTC registers. An index write passes unchecked above,
      // since the data write that follows is judged by its own index.
      case RegFile::Crtc: EXPECT_GE(W.Index, 0x80u); break;
      default: ADD_FAILURE() << "write to register file " << int(W.File);
    }
  }
  EXPECT_TRUE(Bench.Foundation().GuidHobs(gDisplayDeviceRecordHobGuid).empty());
}

// Unlike the refused index 6, a refused kind leaves even the VGA enable unwritten, so it has to be
// turned down before the first register access.
TEST(ModeSelection, ModeKindTwoTouchesNoRegister) {
  ControllerBench Bench(QuietBoard());
  Bench.Record->ModeKind = 2;
  EXPECT_EQ(Bench.Init(), EFI_INVALID_PARAMETER);
  EXPECT_TRUE(Bench.Display().Log().empty());
}

TEST(VideoBank, EachNibbleGoesToItsRegisterInBothHalves) {
  ControllerBench Bench(QuietBoard());
  Bench.EnableVga();
  Bench.OutCrtc(0x80, 0xA8);  // CRA5 is an extended register
  // Drops the setup writes, so that the one-element lists below prove exactly one write to each
  // bank register.
  Bench.Display().ClearLog();
  Bench.Board.RunOnBsp([&] {
    // The bank number has three nibbles, and each is doubled to fill both halves of its register:
    // 1 becomes 0x11 in CRA5, 2 becomes 0x22 in the high bank register and 3 becomes 0x33 in the
    // low one. The read and write banks therefore move together.
    SelectVideoBank(Bench.Record->IoBase, 0x123);
    return uint32_t(EFI_SUCCESS);
  });
  EXPECT_EQ(Bench.Crtc(0xA5), std::vector<uint32_t>{0x11});
  EXPECT_EQ(Bench.Display().Writes(RegFile::BankHigh), std::vector<uint32_t>{0x22});
  EXPECT_EQ(Bench.Display().Writes(RegFile::BankLow), std::vector<uint32_t>{0x33});
  EXPECT_EQ(Bench.Display().WriteBank(), 0x123u);
  EXPECT_EQ(Bench.Display().ReadBank(), 0x123u);
}

}  // namespace
}  // namespace ControllerTest
