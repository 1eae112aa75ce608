// The devices as strict as the hardware they stand for, seen through
// peiboot: what nothing decodes is a counted master abort, never a crash,
// and the report shows the display path and the controller as the boot left
// them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

uint64_t Aborts(const Json &Report, const char *Kind) { return Report["master_aborts"][Kind].get<uint64_t>(); }

// The register byte Index of a register file as the report holds it (hex pairs).
unsigned RegisterByte(const Json &Report, const char *File, unsigned Index) {
  return unsigned(std::stoul(Report["display_registers"][File].get<std::string>().substr(2 * Index, 2), nullptr, 16));
}

TEST(PeiBootDevices, TheDefaultBootLeavesNothingUndecoded) {
  Scratch Dir;
  const Boot B = RunPeiboot({"--quiet"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_EQ(Aborts(B.Report, "total"), 0u) << B.Report["master_aborts"].dump();

  // The display path as programmed: root port, second bridge, controller.
  const Json &Path = B.Report["display_path"];
  ASSERT_EQ(Path.size(), 3u);
  EXPECT_EQ(Path[0]["path"], "PciRoot(0x40)/Pci(0x7,0x0)");
  EXPECT_EQ(Path[0]["fields"]["SecondaryBus"], "0x42");
  EXPECT_EQ(Path[0]["fields"]["SubordinateBus"], "0x43");
  EXPECT_EQ(Path[1]["bus"], "0x42");
  EXPECT_EQ(Path[1]["fields"]["BridgeControl"], "0x0008");
  EXPECT_EQ(Path[2]["bus"], "0x43");
  EXPECT_EQ(Path[2]["fields"]["Command"], "0x0003");
  EXPECT_EQ(Path[2]["fields"]["Bar0"], "0xA0000008");
  for (const auto &Bar : Path[2]["bars"]) EXPECT_TRUE(Bar["reachable"].get<bool>()) << Bar.dump();

  // The controller's registers as the mode set left them.
  EXPECT_EQ(RegisterByte(B.Report, "crtc", 0x13), 0x90u);
  EXPECT_EQ(RegisterByte(B.Report, "crtc", 0xC0), 0xEEu);
  EXPECT_EQ(B.Report["display_registers"]["misc_output"], "0x2F");
  EXPECT_EQ(RegisterByte(B.Report, "sequencer", 0x01) & 0x20, 0u);  // screen on

  // The monitor locks to the standard timing of 800 x 600.
  const Json &Signal = B.Report["display"]["signal"];
  EXPECT_TRUE(Signal["locked"].get<bool>()) << Signal.dump();
  EXPECT_EQ(Signal["mode"], "800 x 600 at 60 Hz");
  EXPECT_EQ(Signal["h_frequency"], "37.9 kHz");
  EXPECT_EQ(Signal["v_frequency"], "60.3 Hz");
  EXPECT_EQ(Signal["pixel_clock_hz"], 40000000);
}

struct UndecodedCase {
  const char *Name;
  std::vector<std::string> Args;
  std::vector<const char *> Counted;  // master-abort kinds that must be non-zero
  const char *NoSignalReason;         // the monitor's reason, in part
};
void PrintTo(const UndecodedCase &C, std::ostream *Os) { *Os << C.Name; }

class PeiBootUndecoded : public testing::TestWithParam<UndecodedCase> {};

// Firmware programs what the fabric does not decode: the boot runs to its
// end, the accesses are counted, and the display path shows what is
// unreachable.
TEST_P(PeiBootUndecoded, CountedNotCrashed) {
  const UndecodedCase &C = GetParam();
  Scratch Dir;
  const Boot B = RunPeiboot(C.Args, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_FALSE(B.Report["halted"].get<bool>());
  for (const char *Kind : C.Counted) EXPECT_GT(Aborts(B.Report, Kind), 0u) << Kind << " " << B.Report["master_aborts"].dump();

  // The mode was never set where the controller listens: no signal, in the
  // report, the summary and the PNG (the monitor's black screen and its box).
  const Json &Signal = B.Report["display"]["signal"];
  EXPECT_FALSE(Signal["locked"].get<bool>());
  EXPECT_NE(Signal["reason"].get<std::string>().find(C.NoSignalReason), std::string::npos) << Signal.dump();
  EXPECT_NE(B.Run.Out.find("monitor: no signal ("), std::string::npos) << B.Run.Out;
  const Picture P = ReadPng(B.Screenshot);
  ASSERT_EQ(P.Width, 640u);
  ASSERT_EQ(P.Height, 480u);
  EXPECT_EQ(P.At(0, 0), kBlack);
  EXPECT_EQ(P.At(639, 479), kBlack);
  EXPECT_EQ(P.At(44, 240), (Rgb{0x20, 0x28, 0x68}));
}

INSTANTIATE_TEST_SUITE_P(
    Boot, PeiBootUndecoded,
    testing::Values(
        // The controller on bus 0 with the windows of the display stack (stack 2):
        // its BARs lie outside stack 0's ranges, so its ports and the frame
        // buffer answer nowhere, while the console still writes there.
        UndecodedCase{"DirectAttachWithAnotherStacksWindows",
                      {"--set", "display.direct_attach=true"},
                      {"io_writes", "io_reads", "frame_buffer_stores"},
                      "out of range"},
        // Path bus numbers 0x42/0x43 beyond the stack's limit of 0x41: the second
        // bridge and the controller are out of reach.
        UndecodedCase{"PathBusesBeyondTheStackLimit",
                      {"--set", "platform.stacks.2.bus_limit=0x41"},
                      {"config_reads", "config_writes"},
                      "out of range"}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
