// The monitor judges what the mode set programs against the VESA standard
// timings themselves, written here as literals, not against the module's
// tables: every mode of the tables must lock to its standard timing, and a
// timing record with one field wrong must leave the monitor without a signal.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "ControllerBench.h"

#include "Display/ModeTables.h"
#include "Emulator/Monitor.h"

namespace ControllerTest {
namespace {

// Sets modes on the emulated board and lets the emulated monitor decide whether the signal is a
// timing it knows. The first suite runs the full Init for each listed mode and expects a lock with
// the right name and frequencies. The second makes the register-programming calls one by one, so
// that a spoiled copy of the timing record can be slipped in after the mode is resolved, and
// expects no lock, a telling reason and the no-signal picture.
struct LockCase {
  const char *Name;
  UINT8 ModeKind;
  UINT32 ModeIndex;
  const char *Mode;          // the standard timing it must lock to
  const char *HFrequency, *VFrequency;
};
void PrintTo(const LockCase &C, std::ostream *Os) { *Os << C.Name; }

const LockCase kLockCases[] = {
    {"Text", DISPLAY_MODE_KIND_TEXT, 0, "720 x 400 at 70 Hz", "31.5 kHz", "70.1 Hz"},
    {"640x480", DISPLAY_MODE_KIND_GRAPHICS, 0, "640 x 480 at 60 Hz", "31.5 kHz", "59.9 Hz"},
    {"800x600", DISPLAY_MODE_KIND_GRAPHICS, 1, "800 x 600 at 60 Hz", "37.9 kHz", "60.3 Hz"},
    {"1024x768", DISPLAY_MODE_KIND_GRAPHICS, 2, "1024 x 768 at 60 Hz", "48.4 kHz", "60.0 Hz"},
    {"1280x1024", DISPLAY_MODE_KIND_GRAPHICS, 3, "1280 x 1024 at 60 Hz", "64.0 kHz", "60.0 Hz"},
    {"1600x1200", DISPLAY_MODE_KIND_GRAPHICS, 4, "1600 x 1200 at 60 Hz", "75.0 kHz", "60.0 Hz"},
};

class MonitorLocks : public ::testing::TestWithParam<LockCase> {};

TEST_P(MonitorLocks, EveryModeOfTheTablesIsItsStandardTiming) {
  const LockCase &C = GetParam();
  ControllerBench Bench(QuietBoard());
  ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS);
  Bench.Record->ModeKind = C.ModeKind;
  Bench.Record->ModeIndex = C.ModeIndex;
  ASSERT_EQ(Bench.Init(), EFI_SUCCESS);
  Emu::MonitorLock Lock;
  const Emu::ScanOutFrame Frame = Emu::MonitorPicture(Bench.Display(), &Lock);
  // Has to stop the test on failure, because the lines below follow Lock.Mode, which is relied on
  // only once there is a lock.
  ASSERT_TRUE(Lock.Locked) << Lock.Reason;
  EXPECT_EQ(std::string(Lock.Mode->Name), C.Mode);
  // Compared as rounded text, so 37.879 kHz passes as 37.9 kHz.
  EXPECT_EQ(Emu::FrequencyText(Lock.HFrequencyMilliHz), C.HFrequency);
  EXPECT_EQ(Emu::FrequencyText(Lock.VFrequencyMilliHz), C.VFrequency);
  EXPECT_FALSE(Frame.NoSignal);
}

INSTANTIATE_TEST_SUITE_P(Modes, MonitorLocks, ::testing::ValuesIn(kLockCases),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// Change edits one field and leaves the rest, so dependent values shift too: an h sync of 120
// pixels in place of 128 also widens the back porch from 88 to 96.
struct WrongRecordCase {
  const char *Name;
  std::function<void(MODE_TIMING &)> Change;
  const char *Reason;  // what the report says, in part
};
void PrintTo(const WrongRecordCase &C, std::ostream *Os) { *Os << C.Name; }

const WrongRecordCase kWrongRecords[] = {
    {"FrontPorch", [](MODE_TIMING &T) { T.HFrontPorch = 48; }, "h front porch 48 px, 800 x 600 at 60 Hz has 40"},
    {"HSyncWidth", [](MODE_TIMING &T) { T.HSyncWidth = 120; }, "h sync 120 px"},
    {"HTotal", [](MODE_TIMING &T) { T.HTotal = 1088; }, "h-sync 36.8 kHz, v-sync 58.5 Hz: no timing of this monitor"},
    {"VTotal", [](MODE_TIMING &T) { T.VTotal = 625; }, "v back porch 20 lines, 800 x 600 at 60 Hz has 23"},
    {"VFrontPorch", [](MODE_TIMING &T) { T.VFrontPorch = 2; }, "v front porch 2 lines"},
    {"VSyncWidth", [](MODE_TIMING &T) { T.VSyncWidth = 2; }, "v sync 2 lines"},
    {"Clock", [](MODE_TIMING &T) { T.ClockIndex = 8; }, "v-sync 98.0 Hz out of range"},
    {"ClockWithoutSetting", [](MODE_TIMING &T) { T.ClockIndex = 5; }, "no pixel clock"},
    {"SyncFlags", [](MODE_TIMING &T) { T.TimingFlags = 0xC1; }, "has sync +h +v, the signal -h -v"},
    {"BorderFlag", [](MODE_TIMING &T) { T.TimingFlags = 0x21; }, "right border 8 px, 800 x 600 at 60 Hz has 0"},
};

class WrongTimingRecord : public ::testing::TestWithParam<WrongRecordCase> {};

// The 800 x 600 mode set with one field of its timing record changed.
TEST_P(WrongTimingRecord, ShowsNoSignalAndSaysWhy) {
  const WrongRecordCase &C = GetParam();
  ControllerBench Bench(QuietBoard());
  ASSERT_EQ(Bench.PathStatus, EFI_SUCCESS);
  // Init is not called in this test, so the VGA enable and the unlock of the extended registers
  // are done by hand before the programming steps.
  Bench.EnableVga();
  Bench.OutCrtc(0x80, 0xA8);
  const auto Run = Bench.Board.RunOnBsp([&]() -> uint32_t {
    DISPLAY_MODE Mode{};
    // The record keeps the bench's own mode choice; the expected reasons depend on that being 800
    // x 600.
    const EFI_STATUS Status = ResolveDisplayMode(Bench.Record, &Mode);
    if (EFI_ERROR(Status)) return uint32_t(Status);
    // A copy is changed, so the mode table stays intact for the cases that follow. Mode then
    // points at this local, which is why the programming calls have to stay inside the lambda.
    MODE_TIMING Timing = *Mode.Timing;
    C.Change(Timing);
    Mode.Timing = &Timing;
    const UINT16 Io = Bench.Record->IoBase;
    ResetExtendedCrtc(Io);
    LoadVgaRegisters(Io, &Mode);
    ProgramCrtcTiming(Io, &Mode);
    ProgramPitch(Io, &Mode);
    ProgramPixelClock(Io, &Mode);
    ProgramColorDepth(Io, &Mode);
    // Misc Output carries the sync polarities, so this write is what brings the SyncFlags case to
    // the monitor.
    WriteMiscOutput(Io, GraphicsMiscOutput(&Mode));
    return EFI_SUCCESS;
  });
  // A run that returned no value counts as aborted, so it cannot pass for a finished mode set.
  ASSERT_EQ(Run.value_or(EFI_ABORTED), EFI_SUCCESS);
  Emu::MonitorLock Lock;
  const Emu::ScanOutFrame Frame = Emu::MonitorPicture(Bench.Display(), &Lock);
  EXPECT_FALSE(Lock.Locked);
  EXPECT_NE(Lock.Reason.find(C.Reason), std::string::npos) << Lock.Reason;
  EXPECT_TRUE(Frame.NoSignal);
  // Samples a point at mid-height near the left edge, where the no-signal box must be drawn, so
  // the picture is checked as well as the flag.
  EXPECT_EQ(Frame.Pixel(44, Frame.Height / 2), Emu::NoSignalBoxColour());
}

INSTANTIATE_TEST_SUITE_P(Fields, WrongTimingRecord, ::testing::ValuesIn(kWrongRecords),
                         [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace ControllerTest
