// peimagecheck: checks linked PE32 module images before they go into a
// firmware volume (the rules are in ImageCheck.cpp).
//
//   peimagecheck [--execute-in-place] IMAGE...
//
// Prints each finding as "IMAGE: rule: message". Exit status: 0 every image
// passes, 1 some image has findings, 2 bad command line or an image that
// cannot be read or is no PE32 image.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ImageCheck.h"
#include "InputFile.h"

namespace {

constexpr const char *kUsage =
    "usage: peimagecheck [--execute-in-place] IMAGE...\n"
    "\n"
    "Checks linked PE32 module images: IA32 EFI boot-service driver headers, no import, export\n"
    "or TLS directory, no constructor tables, HIGHLOW or ABSOLUTE relocations only, no x87\n"
    "instruction in the code reached from the entry point and the relocated addresses.\n"
    "\n"
    "  --execute-in-place  also ask that the file be the image in memory and no section be writable\n"
    "  -h, --help          this text\n"
    "\n"
    "Exit status: 0 every image passes, 1 some image has findings, 2 bad command line or an\n"
    "image that cannot be read or is no PE32 image.\n";

int CheckFile(const std::string &Path, const PeCheck::CheckOptions &Options) {
  std::string Error;
  auto File = ToolOption::ReadInputFile(Path, Error);
  if (!File) {
    std::fprintf(stderr, "peimagecheck: %s\n", Error.c_str());
    return 2;
  }
  const auto Image = PeCheck::ParsePeImage(std::move(*File), Error);
  if (!Image) {
    std::fprintf(stderr, "peimagecheck: %s: %s\n", Path.c_str(), Error.c_str());
    return 2;
  }
  const auto Result = PeCheck::CheckImage(*Image, Options);
  for (const auto &Finding : Result.Findings)
    std::printf("%s: %s: %s\n", Path.c_str(), Finding.Rule.c_str(), Finding.Message.c_str());
  if (!Result.Findings.empty())
    return 1;
  std::printf("%s: ok (%zu sections, %zu relocations, %zu instructions reached%s)\n", Path.c_str(),
              Image->Sections.size(), Image->Relocations.size(), Result.Instructions.size(),
              Options.ExecuteInPlace ? ", executes in place" : "");
  return 0;
}

} // namespace

int main(int argc, char **argv) {
  PeCheck::CheckOptions Options;
  std::vector<std::string> Paths;
  for (int Index = 1; Index < argc; ++Index) {
    const std::string Argument = argv[Index];
    if (Argument == "--help" || Argument == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (Argument == "--execute-in-place") {
      Options.ExecuteInPlace = true;
    } else if (!Argument.empty() && Argument[0] == '-') {
      std::fprintf(stderr, "peimagecheck: unknown option %s\n", Argument.c_str());
      return 2;
    } else {
      Paths.push_back(Argument);
    }
  }
  if (Paths.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  int Status = 0;
  for (const auto &Path : Paths)
    Status = std::max(Status, CheckFile(Path, Options));
  return Status;
}
