// peiboot boots the built-in board with scenario overrides. Each scenario is
// checked in the JSON report (module statuses, DPE traffic, hand-off) and,
// where a console comes up, in the PNG the way a person reads the screen.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "PeiBootScenarios.h"
#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

// " Emulated IA32 board - early video console", then spaces to the row's end.
constexpr uint32_t kBannerTitleCells = 43;
// Banner, four lines, a blank line: the board's text is on row 6.
constexpr uint32_t kBoardTextRow = 6;
const std::string kBoardText = "Early console ready.";

class PeiBootScenario : public ::testing::TestWithParam<Scenario> {};

bool HasPpi(const Json &Report, const std::string &Name) {
  for (const auto &N : Report["ppi_names"]) {
    if (N == Name) return true;
  }
  return false;
}

// Text row 0 is the banner: the title in white, the rest of the row filled
// with Bar. The board text is white on black on its row and nothing is
// drawn below it.
void ExpectConsolePicture(const Picture &P, const Rgb &Bar) {
  ASSERT_EQ(P.Width, 800u);
  ASSERT_EQ(P.Height, 600u);
  size_t Stray = 0;
  const auto Title = InkPerCell(P, 0, kWhite, Bar, Stray);
  EXPECT_EQ(Stray, 0u) << "banner row: pixels neither title ink nor bar colour";
  size_t TitleInk = 0;
  for (uint32_t C = 0; C < kColumns; ++C) (C < kBannerTitleCells ? TitleInk : Stray) += Title[C];
  EXPECT_GT(TitleInk, 200u) << "the banner title is not drawn";
  EXPECT_EQ(Stray, 0u) << "ink past the banner title";
  EXPECT_EQ(P.At(799, kOriginY + 9), Bar) << "the bar does not reach the right edge";

  const auto Text = InkPerCell(P, kBoardTextRow, kWhite, kBlack, Stray);
  EXPECT_EQ(Stray, 0u) << "board text row: pixels neither white nor black";
  for (uint32_t C = 0; C < kColumns; ++C) {
    const bool Printed = C < kBoardText.size() && kBoardText[C] != ' ';
    EXPECT_EQ(Text[C] > 0, Printed) << "cell " << C << " of the board text row";
  }
  size_t Below = 0;
  for (uint32_t Y = kOriginY + (kBoardTextRow + 1) * kCellHeight; Y < P.Height; ++Y) {
    for (uint32_t X = 0; X < P.Width; ++X) Below += P.At(X, Y) != kBlack;
  }
  EXPECT_EQ(Below, 0u) << "pixels drawn below the board text";
}

TEST_P(PeiBootScenario, ReportAndScreen) {
  const Scenario &S = GetParam();
  Scratch Dir;
  const Boot B = RunPeiboot(S.Args, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_EQ(B.Run.Err, "") << "progress lines only go to a terminal";
  const Json &R = B.Report;
  ASSERT_TRUE(R.is_object());
  EXPECT_FALSE(R["halted"].get<bool>());

  EXPECT_EQ(ModuleStatus(R, "EmulatedPlatform"), kOk);
  EXPECT_EQ(ModuleStatus(R, "BlockAttest"), S.BlockAttest);
  EXPECT_EQ(ModuleStatus(R, "EarlyVideo"), S.EarlyVideo);
  EXPECT_EQ(ModuleStatus(R, "ConsoleClient"), S.ConsoleClient);
  EXPECT_EQ(UnsatisfiedTerm(R, "ConsoleClient"), S.ConsoleClient == kNotDispatched ? "gEarlyTextOutPpiGuid" : "");
  EXPECT_EQ(DpeTraffic(R), S.Dpe);

  // The measurement is the digest the verification proved.
  const Json &A = R["attestation"];
  const bool Derived = !S.Dpe.empty() && std::find_if(S.Dpe.begin(), S.Dpe.end(), [](const std::string &C) {
                                            return C.rfind("derive-context", 0) == 0;
                                          }) != S.Dpe.end();
  EXPECT_EQ(A["verified"].get<bool>(), Derived);
  if (Derived) {
    EXPECT_EQ(A["measurement"], A["stored_digest"]);
    EXPECT_EQ(A["measurement"].get<std::string>().size(), 96u) << "SHA-384 digest";
  }

  const bool Console = S.Console != Screen::None;
  EXPECT_EQ(R["console"].is_null(), !Console);
  EXPECT_EQ(HasPpi(R, "EARLY_TEXT_OUT_PPI"), Console);
  if (Console) {
    const Json &C = R["console"];
    EXPECT_EQ(C["hob_count"], 1);
    EXPECT_EQ(C["present"], true);
    EXPECT_EQ(C["columns"], 100);
    EXPECT_EQ(C["rows"], 31);
    EXPECT_EQ(C["cursor_row"], kBoardTextRow + 1);
    EXPECT_EQ(C["cursor_column"], 0);
    EXPECT_EQ(C["attribute"], 0x0F);
    EXPECT_EQ(R["screenshot_source"], S.Console == Screen::Foreign ? "foreign_graphics" : "controller");
    ExpectConsolePicture(ReadPng(B.Screenshot), kBlue);
  }
  // The controller shows the 800 x 600 x 32 mode exactly when EarlyVideo
  // brought it up.
  const bool BroughtUp = HasPpi(R, "DISPLAY_CONTROLLER_READY_PPI");
  EXPECT_EQ(BroughtUp, S.Console == Screen::Controller);
  if (BroughtUp) {
    const Json &D = R["display"];
    EXPECT_EQ(D["width"], 800);
    EXPECT_EQ(D["height"], 600);
    EXPECT_EQ(D["bits_per_pixel"], 32);
    EXPECT_EQ(D["pitch"], 3200);
    EXPECT_NE(D["frame_buffer_base"], "0x00000000");
  }
}

INSTANTIATE_TEST_SUITE_P(Boot, PeiBootScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// With a transparent background, text over the black screen keeps its ink
// and leaves its background out: the banner bar is gone, its title stays.
TEST(PeiBootConsole, TransparentBackgroundLeavesTheScreenUnderTheText) {
  Scratch Dir;
  const Boot B = RunPeiboot({"--set", "console.transparent=true"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  ASSERT_FALSE(B.Report["console"].is_null());
  ExpectConsolePicture(ReadPng(B.Screenshot), kBlack);
}

// --text replaces what the client prints after its banner; "\n" ends a line
// and the next one starts at column 0.
TEST(PeiBootConsole, TextOptionLinesStartAtColumnZero) {
  Scratch Dir;
  const Boot B = RunPeiboot({"--set", "console.banner=false", "--text", "ab\\ncd e"}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  EXPECT_EQ(B.Report["console"]["cursor_row"], 1);
  EXPECT_EQ(B.Report["console"]["cursor_column"], 4);
  const Picture P = ReadPng(B.Screenshot);
  size_t Stray = 0;
  const auto Row0 = InkPerCell(P, 0, kWhite, kBlack, Stray);
  const auto Row1 = InkPerCell(P, 1, kWhite, kBlack, Stray);
  for (uint32_t C = 0; C < 6; ++C) {
    EXPECT_EQ(Row0[C] > 0, C < 2) << "row 0 cell " << C;
    EXPECT_EQ(Row1[C] > 0, C < 2 || C == 3) << "row 1 cell " << C;
  }
}

// The summary names each module with its status; --quiet leaves stdout empty.
TEST(PeiBootOutput, SummaryAndQuiet) {
  Scratch Dir;
  const Boot Loud = RunPeiboot({}, Dir);
  ASSERT_EQ(Loud.Run.Exit, 0);
  for (const char *Module : {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"}) {
    EXPECT_NE(Loud.Run.Out.find(std::string(Module) + " "), std::string::npos) << Module;
  }
  EXPECT_NE(Loud.Run.Out.find("measurement accepted"), std::string::npos) << Loud.Run.Out;
  const Boot Quiet = RunPeiboot({"--quiet"}, Dir);
  ASSERT_EQ(Quiet.Run.Exit, 0);
  EXPECT_EQ(Quiet.Run.Out, "");
  EXPECT_EQ(WithoutWallTimes(Quiet.Report["modules"]), WithoutWallTimes(Loud.Report["modules"]));
  EXPECT_EQ(Quiet.Report["attestation"], Loud.Report["attestation"]);
}

// --json - puts the report alone on standard output.
TEST(PeiBootOutput, JsonOnStandardOutput) {
  Scratch Dir;
  const ToolRun Run = RunTool(PEIBOOT_PATH, {"--json", "-", "--screenshot", (Dir / "s.png").string()}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  const Json Report = Json::parse(Run.Out);
  EXPECT_EQ(Report["screenshot"], (Dir / "s.png").string());
  EXPECT_TRUE(std::filesystem::exists(Dir / "s.png"));
  EXPECT_NE(Run.Err.find("peiboot: boot mode"), std::string::npos) << "the summary moves to stderr";
}

// Every GUID HOB of the final list is in the report, in order, with the
// bytes the modules wrote.
TEST(PeiBootOutput, HobsCarryTheirData) {
  Scratch Dir;
  const Boot B = RunPeiboot({}, Dir);
  ASSERT_EQ(B.Run.Exit, 0);
  std::vector<std::string> Names;
  for (const auto &H : B.Report["hobs"]) {
    Names.push_back(H.value("name", H["guid"].get<std::string>()));
    EXPECT_EQ(H["data"].get<std::string>().size(), 2 * (H["requested_length"].get<size_t>() - 24));
  }
  const std::vector<std::string> Expected = {
      "InterfaceSlotHob",  "PLATFORM_PCI_INFO_HOB",    "STACK_RESOURCE_MAP_HOB",    "GRAPHICS_INFO_HOB",
      "GRAPHICS_DEVICE_INFO_HOB", "DISPLAY_DEVICE_RECORD_HOB", "EARLY_CONSOLE_STATE"};
  EXPECT_EQ(Names, Expected);
  // The console-state HOB: MaxMode 1, Mode 0, attribute 0x0F, cursor (0, 7),
  // hidden, 31 rows, 100 columns, Present 1 (the reserved bytes are not
  // compared).
  const std::string Data = B.Report["hobs"].back()["data"];
  EXPECT_EQ(Data.substr(0, 42), "01000000" "00000000" "0f000000" "00000000" "07000000" "00");
  EXPECT_EQ(Data.substr(48, 18), "1f000000" "64000000" "01");
}

}  // namespace

namespace {

using namespace PeiBootTest;

// A pseudo-terminal whose other end the test reads; empty Error when made.
class PseudoTerminal {
public:
  PseudoTerminal() {
    mMaster = posix_openpt(O_RDWR | O_NOCTTY);
    if (mMaster < 0 || grantpt(mMaster) != 0 || unlockpt(mMaster) != 0 || ptsname(mMaster) == nullptr) {
      Error = std::string("cannot make a pseudo-terminal: ") + std::strerror(errno);
      return;
    }
    SlavePath = ptsname(mMaster);
    // Held open here too, so that reading after the command ended finds its
    // output rather than a hung-up terminal.
    mSlave = open(SlavePath.c_str(), O_RDWR | O_NOCTTY);
    if (mSlave < 0) Error = "cannot open " + SlavePath + ": " + std::strerror(errno);
  }
  ~PseudoTerminal() {
    if (mSlave >= 0) close(mSlave);
    if (mMaster >= 0) close(mMaster);
  }
  PseudoTerminal(const PseudoTerminal &) = delete;
  PseudoTerminal &operator=(const PseudoTerminal &) = delete;

  // What has been written to the terminal so far.
  std::string Drain() {
    std::string Out;
    fcntl(mMaster, F_SETFL, fcntl(mMaster, F_GETFL) | O_NONBLOCK);
    char Buffer[4096];
    ssize_t Got;
    while ((Got = read(mMaster, Buffer, sizeof Buffer)) > 0) Out.append(Buffer, size_t(Got));
    return Out;
  }

  std::string Error;
  std::string SlavePath;

private:
  int mMaster = -1;
  int mSlave = -1;
};

// On a terminal, one progress line per module goes to standard error as the
// module returns.
TEST(PeiBootOutput, ProgressLinesOnATerminal) {
  PseudoTerminal Terminal;
  if (!Terminal.Error.empty()) GTEST_SKIP() << Terminal.Error;
  Scratch Dir;
  const std::string Command = Quote(PEIBOOT_PATH) + " --quiet --screenshot " + Quote((Dir / "s.png").string()) +
                              " 2>" + Quote(Terminal.SlavePath) + " </dev/null";
  const int Status = std::system(Command.c_str());
  ASSERT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << Status;
  const std::string Out = Terminal.Drain();
  for (const char *Module : {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"}) {
    EXPECT_NE(Out.find("peiboot: " + std::string(Module)), std::string::npos) << Out;
  }
}

}  // namespace
