// Running peiboot and mkfontfile as a person would, and reading what they
// leave: the exit status, both output streams, the JSON report and the PNG.
#pragma once

#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace PeiBootTest {

using Json = nlohmann::ordered_json;
using Rgb = std::array<uint8_t, 3>;

// Console colours (EFI_BLACK, EFI_BLUE, EFI_WHITE) as the PNG holds them.
constexpr Rgb kBlack = {0x00, 0x00, 0x00};
constexpr Rgb kBlue = {0x00, 0x00, 0x98};
constexpr Rgb kWhite = {0xFF, 0xFF, 0xFF};
// 800 x 600 holds 100 x 31 cells of 8 x 19, centred: the text starts at (0, 5).
constexpr uint32_t kOriginX = 0, kOriginY = 5, kCellWidth = 8, kCellHeight = 19, kColumns = 100;

inline std::string Slurp(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

inline std::string Quote(const std::string &Word) {
  std::string Out = "'";
  for (char C : Word) Out += C == '\'' ? std::string("'\\''") : std::string(1, C);
  return Out + "'";
}

// A folder of its own for each test, removed afterwards.
class Scratch {
public:
  Scratch() {
    const auto *Info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string Name = std::string(Info->test_suite_name()) + "." + Info->name();
    for (char &C : Name) C = std::isalnum(static_cast<unsigned char>(C)) ? C : '_';
    mDir = std::filesystem::temp_directory_path() / ("peiboot-" + std::to_string(getpid()) + "-" + Name);
    std::filesystem::remove_all(mDir);
    std::filesystem::create_directories(mDir);
  }
  ~Scratch() { std::filesystem::remove_all(mDir); }
  std::filesystem::path operator/(const std::string &Name) const { return mDir / Name; }
  std::filesystem::path Write(const std::string &Name, const std::string &Text) const {
    std::ofstream(mDir / Name, std::ios::binary) << Text;
    return mDir / Name;
  }

private:
  std::filesystem::path mDir;
};

struct ToolRun {
  int Exit = -1;
  std::string Out;
  std::string Err;
};

inline ToolRun RunTool(const std::string &Tool, const std::vector<std::string> &Args, const Scratch &Dir) {
  std::string Command = Quote(Tool);
  for (const auto &Arg : Args) Command += " " + Quote(Arg);
  const auto Out = Dir / "stdout.txt", Err = Dir / "stderr.txt";
  Command += " >" + Quote(Out.string()) + " 2>" + Quote(Err.string()) + " </dev/null";
  const int Status = std::system(Command.c_str());
  ToolRun Run;
  Run.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : 128 + WTERMSIG(Status);
  Run.Out = Slurp(Out);
  Run.Err = Slurp(Err);
  return Run;
}

struct Picture {
  uint32_t Width = 0;
  uint32_t Height = 0;
  std::vector<uint8_t> Pixels;  // RGB8
  Rgb At(uint32_t X, uint32_t Y) const {
    const size_t I = (size_t(Y) * Width + X) * 3;
    return {Pixels[I], Pixels[I + 1], Pixels[I + 2]};
  }
};

inline Picture ReadPng(const std::filesystem::path &Path) {
  Picture P;
  png_image Image{};
  Image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&Image, Path.c_str())) {
    ADD_FAILURE() << "cannot read " << Path << ": " << Image.message;
    return P;
  }
  Image.format = PNG_FORMAT_RGB;
  P.Pixels.resize(PNG_IMAGE_SIZE(Image));
  if (!png_image_finish_read(&Image, nullptr, P.Pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "cannot decode " << Path << ": " << Image.message;
    return P;
  }
  P.Width = Image.width;
  P.Height = Image.height;
  return P;
}

struct Boot {
  ToolRun Run;
  Json Report;
  std::filesystem::path Screenshot;
};

// Where the console wrote, text rows 0 to its cursor's, the screen it came
// up on is not all one colour: a controller whose scan-out hides the picture
// (the screen off, the palette left to the CPU) shows one colour there. For
// every boot whose console is on a screen the monitor shows.
inline void ExpectScreenNotBlankWhereTheConsoleWrote(const Boot &B) {
  const Json &R = B.Report;
  if (!R.is_object() || !R.contains("console") || R["console"].is_null() || !std::filesystem::exists(B.Screenshot)) {
    return;
  }
  const bool Foreign = R.value("screenshot_source", "") == "foreign_graphics";
  const bool Shown = R.contains("display") && R["display"].is_object() && R["display"]["signal"]["locked"].get<bool>();
  if (!Foreign && !Shown) return;
  const Json &C = R["console"];
  const uint32_t Rows = C["cursor_row"].get<uint32_t>() + (C["cursor_column"].get<uint32_t>() > 0 ? 1 : 0);
  if (Rows == 0) return;
  const Picture P = ReadPng(B.Screenshot);
  if (P.Pixels.empty()) return;  // ReadPng said why
  const uint32_t Bottom = std::min(P.Height, kOriginY + Rows * kCellHeight);
  bool Varies = false;
  for (uint32_t Y = 0; Y < Bottom && !Varies; ++Y) {
    for (uint32_t X = 0; X < P.Width && !Varies; ++X) Varies = P.At(X, Y) != P.At(0, 0);
  }
  EXPECT_TRUE(Varies) << "the screen is one colour where the console wrote "
                      << (Foreign ? std::string() : R["display"]["blank_reason"].dump());
}

// peiboot with Args, the report and the screenshot in the scratch folder
// (none asked for when Screen is false: a board without a display). A boot
// whose console came up has its screen checked for what it wrote.
inline Boot RunPeiboot(const std::vector<std::string> &Args, const Scratch &Dir, bool Screen = true) {
  Boot B;
  B.Screenshot = Dir / "screen.png";
  const auto ReportPath = Dir / "report.json";
  std::vector<std::string> All = {"--json", ReportPath.string()};
  if (Screen) All.insert(All.end(), {"--screenshot", B.Screenshot.string()});
  All.insert(All.end(), Args.begin(), Args.end());
  B.Run = RunTool(PEIBOOT_PATH, All, Dir);
  if (std::filesystem::exists(ReportPath)) B.Report = Json::parse(Slurp(ReportPath));
  ExpectScreenNotBlankWhereTheConsoleWrote(B);
  return B;
}

// The report's modules without their wall times, which no two boots share.
inline Json WithoutWallTimes(Json Modules) {
  for (auto &Module : Modules) Module.erase("wall_time_us");
  return Modules;
}

// A module's entry status, or "not dispatched" when its dependency
// expression never held.
inline std::string ModuleStatus(const Json &Report, const std::string &Name) {
  for (const auto &M : Report["modules"]) {
    if (M["name"] == Name) return M["entry_status"].is_null() ? "not dispatched" : M["entry_status"];
  }
  return "not run";
}

// What kept a PEIM of the report's dispatch from running ("" when it ran).
inline std::string UnsatisfiedTerm(const Json &Report, const std::string &Name) {
  for (const auto &P : Report["dispatch"]["peims"]) {
    if (P["name"] == Name) return P["unsatisfied"].is_null() ? "" : P["unsatisfied"].get<std::string>();
  }
  return "no such PEIM";
}

// The DPE commands of the report, each with whether the DPE answered 0.
inline std::vector<std::string> DpeTraffic(const Json &Report) {
  std::vector<std::string> Traffic;
  for (const auto &E : Report["attestation"]["dpe"]) {
    Traffic.push_back(E["command"].get<std::string>() + (E["status"] == "0x00000000" ? ":ok" : ":refused"));
  }
  return Traffic;
}

// Cell rows [FirstRow, FirstRow + Rows) of the text area: every pixel either
// background or ink, and the count of ink pixels per column cell.
inline std::vector<size_t> InkPerCell(const Picture &P, uint32_t Row, const Rgb &Ink, const Rgb &Background,
                                      size_t &Stray) {
  std::vector<size_t> Ink_(kColumns, 0);
  Stray = 0;
  for (uint32_t Y = kOriginY + Row * kCellHeight; Y < kOriginY + (Row + 1) * kCellHeight; ++Y) {
    for (uint32_t X = kOriginX; X < kOriginX + kColumns * kCellWidth; ++X) {
      const Rgb C = P.At(X, Y);
      if (C == Ink) {
        ++Ink_[(X - kOriginX) / kCellWidth];
      } else if (C != Background) {
        ++Stray;
      }
    }
  }
  return Ink_;
}

}  // namespace PeiBootTest
