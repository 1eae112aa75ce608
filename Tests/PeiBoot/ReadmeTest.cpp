// Every command block of the README (a fenced block marked `sh`) runs as it
// stands on this build, from a scratch folder that sees the build and the
// examples where a clone's root has them, and exits 0: the document cannot
// drift from the tools. Blocks of the set-up commands themselves (make) are
// what runs this test; a block whose first line is a comment saying "not run
// by the README test" says why it is left out, and one whose first line is
// "# needs PATH" runs where that file is installed. The README's own PATH step
// (the block that starts with "export PATH=") runs before every block.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "PeiBootTestSupport.h"

namespace {

using namespace PeiBootTest;

struct CommandBlock {
  unsigned Line;  // of its first command in README.md
  std::string Text;
};

std::vector<CommandBlock> ShellBlocks(const std::string &Readme) {
  std::vector<CommandBlock> Blocks;
  std::istringstream In(Readme);
  std::string Line;
  unsigned Number = 0;
  CommandBlock *Open = nullptr;
  while (std::getline(In, Line)) {
    ++Number;
    if (Open == nullptr && Line == "```sh") {
      Blocks.push_back({Number + 1, {}});
      Open = &Blocks.back();
    } else if (Open != nullptr && Line.rfind("```", 0) == 0) {
      Open = nullptr;
    } else if (Open != nullptr) {
      Open->Text += Line + "\n";
    }
  }
  return Blocks;
}

bool LeftOut(const CommandBlock &B) {
  return B.Text.rfind("make ", 0) == 0 || B.Text.find("# not run by the README test") != std::string::npos;
}

// A block whose first line is "# needs PATH" runs where PATH exists (an
// installed package's file); elsewhere it is left out, said in the output.
bool HasWhatItNeeds(const CommandBlock &B) {
  if (B.Text.rfind("# needs ", 0) != 0) return true;
  const std::string Path = B.Text.substr(8, B.Text.find('\n') - 8);
  if (std::filesystem::exists(Path)) return true;
  std::printf("README.md:%u left out: %s is not installed\n", B.Line, Path.c_str());
  return false;
}

TEST(Readme, EveryCommandBlockRunsAsItStands) {
  const auto Blocks = ShellBlocks(Slurp(std::string(PEI_SOURCE_DIR) + "/README.md"));
  ASSERT_GT(Blocks.size(), 5u);
  std::string PathStep;
  for (const CommandBlock &B : Blocks) {
    if (B.Text.rfind("export PATH=", 0) == 0) PathStep = B.Text;
  }
  ASSERT_FALSE(PathStep.empty()) << "the README has no PATH step";
  unsigned Ran = 0;
  for (const CommandBlock &B : Blocks) {
    if (LeftOut(B) || !HasWhatItNeeds(B)) continue;
    SCOPED_TRACE("README.md:" + std::to_string(B.Line));
    Scratch Dir;
    std::filesystem::create_directory_symlink(PEI_BINARY_DIR, Dir / "build");
    std::filesystem::create_directory_symlink(std::string(PEI_SOURCE_DIR) + "/docs", Dir / "docs");
    const auto Script = Dir.Write("block.sh", "set -eo pipefail\ncd " + Quote((Dir / "").string()) + "\n" + PathStep + B.Text);
    const ToolRun Run = RunTool("/bin/bash", {Script.string()}, Dir);
    EXPECT_EQ(Run.Exit, 0) << B.Text << "\nstdout: " << Run.Out.substr(0, 2000) << "\nstderr: " << Run.Err.substr(0, 2000);
    ++Ran;
  }
  EXPECT_GT(Ran, 5u);
}

}  // namespace
