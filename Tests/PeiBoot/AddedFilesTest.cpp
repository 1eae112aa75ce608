// Files an engineer adds to the board: --peim puts PEIM files into the boot
// volume (under the host engine one without a shared object of its name is
// not loaded, and the boot goes on); --font takes exactly one font file.
// Anything else is refused before anything boots, exit 2, saying what was
// found.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "Emulator/FvBuilder.h"
#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

constexpr Emu::Guid kOwnPeimName =
    Emu::MakeGuid(0x3A5C9E21, 0x7B44, 0x4D1F,
                  {0x8E, 0x02, 0x6C, 0x19, 0xA4, 0x5D, 0x73, 0xB0});
constexpr Emu::Guid kFontFileName =
    Emu::MakeGuid(0xDAC2B117, 0xB5FB, 0x4964,
                  {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B});

Emu::FvSection Ucs2Name(const std::string &Name) {
  Emu::FvSection S{0x15, {}};
  for (char C : Name)
    S.Data.insert(S.Data.end(), {uint8_t(C), 0});
  S.Data.insert(S.Data.end(), {0, 0});
  return S;
}

// A PEIM file: TRUE expression, a PE32 image (one the build makes), the name.
std::string PeimFile(uint8_t Type = 0x06, bool WithImage = true,
                     std::vector<uint8_t> Depex = {0x06, 0x08}) {
  Emu::FvFile File;
  File.Name = kOwnPeimName;
  File.Type = Type;
  File.Sections.push_back({0x1B, Depex});
  if (WithImage) {
    const std::string Image = Slurp(PE32_IMAGE_PATH);
    File.Sections.push_back(
        {0x10, std::vector<uint8_t>(Image.begin(), Image.end())});
  }
  File.Sections.push_back(Ucs2Name("OwnPeim"));
  const auto Bytes = Emu::BuildFfsFile(File);
  return std::string(Bytes.begin(), Bytes.end());
}

std::string FontFile() {
  Emu::FvFile File;
  File.Name = kFontFileName;
  File.Sections.push_back({0x18, std::vector<uint8_t>(40, 0)});
  const auto Bytes = Emu::BuildFfsFile(File);
  return std::string(Bytes.begin(), Bytes.end());
}

std::string Padded(std::string Bytes) {
  Bytes.resize((Bytes.size() + 7) / 8 * 8, '\xFF');
  return Bytes;
}

// peiboot given Bytes as the file of Option refuses them: exit 2, naming
// the file between Prefix and Suffix, and Why.
void ExpectRefused(const char *Option, const std::string &Bytes, const std::string &Prefix, const std::string &Suffix,
                   const char *Why) {
  Scratch Dir;
  const auto Path = Dir.Write("case.ffs", Bytes);
  const ToolRun Run = RunTool(PEIBOOT_PATH, {Option, Path.string(), "--screenshot", ""}, Dir);
  EXPECT_EQ(Run.Exit, 2) << Run.Err;
  EXPECT_NE(Run.Err.find(Prefix + Path.string() + Suffix), std::string::npos) << Run.Err;
  EXPECT_NE(Run.Err.find(Why), std::string::npos) << Run.Err;
}

TEST(AddedPeims, APeimWithoutItsSharedObjectIsNotLoadedAndTheBootGoesOn) {
  Scratch Dir;
  const Boot B =
      RunPeiboot({"--peim", Dir.Write("own.ffs", PeimFile()).string()}, Dir);
  ASSERT_EQ(B.Run.Exit, 0) << B.Run.Err;
  bool Listed = false;
  for (const auto &Peim : B.Report["dispatch"]["peims"]) {
    if (Peim["name"] != "OwnPeim")
      continue;
    Listed = true;
    EXPECT_EQ(Peim["state"], "not loaded") << Peim;
    EXPECT_EQ(Peim["depex"], "TRUE") << Peim;
    EXPECT_NE(Peim["why"].get<std::string>().find("OwnPeim.so"),
              std::string::npos)
        << Peim;
  }
  EXPECT_TRUE(Listed) << B.Report["dispatch"];
  EXPECT_NE(B.Run.Out.find("OwnPeim"), std::string::npos) << B.Run.Out;
  EXPECT_EQ(ModuleStatus(B.Report, "ConsoleClient"), "0x00000000");

  // The board file's list says the same.
  const auto Board =
      Dir.Write("board.json", R"({"extra_peims": [")" +
                                  (Dir / "own.ffs").string() + R"("]})");
  const Boot FromFile = RunPeiboot({"--board", Board.string()}, Dir);
  ASSERT_EQ(FromFile.Run.Exit, 0) << FromFile.Run.Err;
  EXPECT_EQ(FromFile.Report["dispatch"], B.Report["dispatch"]);
}

TEST(AddedPeims, WhatIsNotOnePeimFileIsRefused) {
  const std::string Peim = PeimFile();
  const struct {
    const char *Name;
    std::string Bytes;
    const char *Why;
  } Cases[] = {
      {"empty", "", "is empty"},
      {"a few bytes", "PEIM", "too short for a file header"},
      {"a damaged header", std::string(Peim).replace(16, 1, "\x5A"),
       "header checksum"},
      {"two files", Padded(Peim) + Peim,
       "more than one file: a PEIM file 3A5C9E21-7B44-4D1F-8E02-6C19A45D73B0 "
       "(OwnPeim), a PEIM"},
      {"two files, the second damaged", Padded(Peim) + Peim.substr(0, 100),
       "bytes at"},
      {"a font file", FontFile(), "a freeform file DAC2B117"},
      {"no image", PeimFile(0x06, false), "one PE32 section, this one 0"},
      {"a DXE expression", PeimFile(0x06, true, {0x00, 0x08}),
       "dependency expression"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExpectRefused("--peim", C.Bytes, "extra_peims.0: ", "", C.Why);
  }

}

TEST(AddedFontFile, AnythingButOneFontFileIsRefused) {
  const std::string Font = FontFile();
  const struct {
    const char *Name;
    std::string Bytes;
    const char *Why;
  } Cases[] = {
      {"a font file that carries a PEIM", Padded(Font) + PeimFile(),
       "more than one file: a freeform file DAC2B117"},
      {"a PEIM", PeimFile(), "a PEIM file 3A5C9E21"},
      {"shorter than a header", Font.substr(0, 10),
       "too short for a file header"},
      {"two sections",
       [] {
         Emu::FvFile File;
         File.Name = kFontFileName;
         File.Sections = {{0x18, std::vector<uint8_t>(20, 0)},
                          {0x18, std::vector<uint8_t>(20, 0)}};
         const auto Bytes = Emu::BuildFfsFile(File);
         return std::string(Bytes.begin(), Bytes.end());
       }(),
       "2 sections, not one package"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    ExpectRefused("--font", C.Bytes, "font_file: ", " is not a font file", C.Why);
  }

}

} // namespace

namespace {

// The added PEIMs share the board's firmware memory with its volumes: a
// PEIM file of 12 MiB (a raw section carries the bulk) beside 60 MiB of
// hashed volumes is refused, naming both, before anything is built.
TEST(AddedPeims, PeimsAndVolumesBeyondTheFirmwareMemoryAreRefused) {
  Scratch Dir;
  const std::string Image = Slurp(PE32_IMAGE_PATH);
  Emu::FvFile File;
  File.Name = kOwnPeimName;
  File.Type = 0x06;
  File.Sections = {{0x1B, {0x06, 0x08}}, {0x10, std::vector<uint8_t>(Image.begin(), Image.end())},
                   {0x19, std::vector<uint8_t>(12u << 20, 0xA5)}};
  const auto Bytes = Emu::BuildFfsFile(File);
  const auto Path = Dir.Write("large.ffs", std::string(Bytes.begin(), Bytes.end()));
  const std::string Volumes = R"(stored_hash.fvs=[{"size_bytes": 16777216}, {"size_bytes": 16777216},
                                                  {"size_bytes": 16777216}, {"size_bytes": 12582912, "flags": 16}])";
  const ToolRun Fits = RunTool(PEIBOOT_PATH, {"--print-board", "--set", Volumes}, Dir);
  EXPECT_EQ(Fits.Exit, 0) << Fits.Err;
  const ToolRun Run = RunTool(PEIBOOT_PATH, {"--peim", Path.string(), "--set", Volumes, "--screenshot", ""}, Dir);
  EXPECT_EQ(Run.Exit, 2) << Run.Err;
  EXPECT_NE(Run.Err.find("stored_hash.fvs: the board's firmware memory cannot hold stored_hash.fvs 60 MiB"),
            std::string::npos)
      << Run.Err;
  EXPECT_NE(Run.Err.find("KiB (1 PEIM file in the boot volume)"), std::string::npos) << Run.Err;
}

}  // namespace
