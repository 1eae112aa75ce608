// Reading and running what the firmware-file tests need: files, the
// fixture images, and fvtool.
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace FirmwareFileTest {

// A file that can't be opened gives an empty vector and no error, so a missing file shows up in
// the caller's checks on the bytes.
inline std::vector<uint8_t> ReadBytes(const std::filesystem::path &Path) {
  std::ifstream In(Path, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::filesystem::path &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
}

// Reads little-endian, whatever the machine: 78 56 34 12 gives 0x12345678. at() throws if any of
// the four bytes lies past the end.
inline uint32_t Read32(const std::vector<uint8_t> &Bytes, size_t At) {
  return uint32_t(Bytes.at(At)) | uint32_t(Bytes.at(At + 1)) << 8 | uint32_t(Bytes.at(At + 2)) << 16 |
         uint32_t(Bytes.at(At + 3)) << 24;
}

inline void Write32(std::vector<uint8_t> &Bytes, size_t At, uint32_t Value) {
  for (size_t I = 0; I < 4; ++I) Bytes.at(At + I) = uint8_t(Value >> (8 * I));
}

// File offsets in a PE32 image: the PE signature, the optional header.
inline uint32_t NtOffset(const std::vector<uint8_t> &Bytes) { return Read32(Bytes, 60); }
inline uint32_t OptionalOffset(const std::vector<uint8_t> &Bytes) { return NtOffset(Bytes) + 4 + 20; }

// An execute-in-place image (an RVA is its file offset) whose first base
// relocation block has Page and, as its first entry, a HIGHLOW relocation
// at Page + Offset.
inline std::vector<uint8_t> WithFirstRelocation(std::vector<uint8_t> Image, uint32_t Page, uint16_t Offset) {
  const uint32_t Block = Read32(Image, OptionalOffset(Image) + 96 + 5 * 8);
  Write32(Image, Block, Page);
  const uint16_t Entry = uint16_t(0x3000 | (Offset & 0xFFF));
  Image.at(Block + 8) = uint8_t(Entry);
  Image.at(Block + 9) = uint8_t(Entry >> 8);
  return Image;
}

// A folder of its own for one test, removed afterwards.
class Scratch {
public:
  Scratch() {
    char Template[] = "/tmp/fvtool-test-XXXXXX";
    mPath = mkdtemp(Template);
  }
  // Takes everything in the folder with it. Pass a Scratch by reference: the destructor of a copy
  // would remove the folder while the original still uses it.
  ~Scratch() { std::filesystem::remove_all(mPath); }
  std::filesystem::path operator/(const std::string &Name) const { return mPath / Name; }

private:
  std::filesystem::path mPath;
};

struct ToolRun {
  // Stays -1 for a program that was ended by a signal.
  int Exit = -1;
  std::string Out, Err;
};

// Runs a program with arguments (no shell), capturing its output.
inline ToolRun RunTool(const std::string &Program, const std::vector<std::string> &Args, const Scratch &Dir) {
  // Each run in the same folder overwrites these two files, so the output is read into the ToolRun
  // before returning.
  const auto OutPath = Dir / "stdout", ErrPath = Dir / "stderr";
  const pid_t Child = fork();
  if (Child == 0) {
    std::freopen(OutPath.c_str(), "w", stdout);
    std::freopen(ErrPath.c_str(), "w", stderr);
    std::vector<char *> Argv{const_cast<char *>(Program.c_str())};
    for (const auto &A : Args) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    execv(Program.c_str(), Argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stream buffers the child
    // inherited from the test process.
    _exit(127);
  }
  int Status = 0;
  waitpid(Child, &Status, 0);
  ToolRun Run;
  Run.Exit = WIFEXITED(Status) ? WEXITSTATUS(Status) : -1;
  const auto Out = ReadBytes(OutPath), Err = ReadBytes(ErrPath);
  Run.Out.assign(Out.begin(), Out.end());
  Run.Err.assign(Err.begin(), Err.end());
  return Run;
}

}  // namespace FirmwareFileTest
