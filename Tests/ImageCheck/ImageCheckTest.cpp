// The image check: each fixture image fails on its own fault and nothing
// else, damaged files are refused, and the check's walk through the code of
// the module images finds the instructions llvm-objdump finds.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "ImageCheck.h"

namespace {

// A file that cannot be opened records a failure and gives an empty vector. The test goes on, so
// callers that index into the bytes need a size check first.
std::vector<uint8_t> ReadFile(const std::string &Path) {
  std::ifstream Stream(Path, std::ios::binary);
  EXPECT_TRUE(Stream) << Path;
  return {std::istreambuf_iterator<char>(Stream), std::istreambuf_iterator<char>()};
}

// A refused file fails the test with the parser's own reason. The caller then still gets a
// default-constructed image instead of dereferencing an empty optional.
PeCheck::PeImage Parse(const std::string &Path) {
  std::string Error;
  auto Image = PeCheck::ParsePeImage(ReadFile(Path), Error);
  EXPECT_TRUE(Image.has_value()) << Path << ": " << Error;
  return Image.value_or(PeCheck::PeImage{});
}

// A set, so several findings under one rule count once and their order does not matter.
std::set<std::string> Rules(const PeCheck::CheckResult &Result) {
  std::set<std::string> Names;
  for (const auto &Finding : Result.Findings)
    Names.insert(Finding.Rule);
  return Names;
}

std::string Describe(const PeCheck::CheckResult &Result) {
  std::string Text;
  for (const auto &Finding : Result.Findings)
    Text += Finding.Rule + ": " + Finding.Message + "\n";
  return Text;
}

// Expected is compared for equality: a missing rule fails the case as much as an extra one does.
struct FixtureCase {
  const char *Fixture;
  bool ExecuteInPlace;
  std::set<std::string> Expected;
};

TEST(ImageCheck, EachFixtureFailsOnItsOwnFaultOnly) {
  // WrittenData is in the table twice because the option decides the result: no findings normally,
  // two rules when executed in place.
  const FixtureCase kCases[] = {
      {"Clean", false, {}},
      {"Clean", true, {}},
      {"StaticConstructor", false, {"static-constructor"}},
      {"X87", false, {"x87"}},
      {"X87", true, {"x87"}},
      {"Import", false, {"import"}},
      {"WrittenData", false, {}},
      {"WrittenData", true, {"written-data", "execute-in-place"}},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(std::string(Case.Fixture) + (Case.ExecuteInPlace ? " in place" : ""));
    const auto Image = Parse(std::string(PEI_FIXTURE_DIR) + "/" + Case.Fixture + ".efi");
    const auto Result = PeCheck::CheckImage(Image, {Case.ExecuteInPlace});
    EXPECT_EQ(Rules(Result), Case.Expected) << Describe(Result);
    // An image whose code was never walked could also come out without findings, so an empty
    // instruction list must not pass.
    EXPECT_FALSE(Result.Instructions.empty());
  }
}

// Offsets in a parsed image's file, for the corruptions below.
size_t PeHeaderOffset(const std::vector<uint8_t> &File) {
  // Little-endian, so bytes 80 00 00 00 give 0x80. The top byte is widened to size_t before the
  // shift, which keeps a value of 0x80 or more out of int's sign bit. File must hold at least 0x40
  // bytes.
  return File[0x3C] | File[0x3D] << 8 | File[0x3E] << 16 | size_t(File[0x3F]) << 24;
}

// Writes the low byte first, as PE fields are stored. All four bytes from Offset on must already
// exist, since the vector is not grown.
void Put32(std::vector<uint8_t> &File, size_t Offset, uint32_t Value) {
  for (int Index = 0; Index < 4; ++Index)
    File[Offset + Index] = uint8_t(Value >> (8 * Index));
}

TEST(ImageCheck, DamagedFilesAreRefusedWithAMessage) {
  const auto Clean = ReadFile(std::string(PEI_FIXTURE_DIR) + "/Clean.efi");
  ASSERT_GT(Clean.size(), 0x200u);
  const size_t Pe = PeHeaderOffset(Clean);
  // The optional header follows the 4-byte signature and the 20-byte file header.
  const size_t Optional = Pe + 24;
  // The 16-bit value at Pe + 20 is SizeOfOptionalHeader; the section table starts right after that
  // many bytes.
  const size_t FirstSection = Optional + (Clean[Pe + 20] | Clean[Pe + 21] << 8);
  const auto Image = Parse(std::string(PEI_FIXTURE_DIR) + "/Clean.efi");
  const auto Relocations = Image.Directory(PeCheck::kDirectoryBaseRelocation);
  // The directory gives an address in the loaded image, but the corruptions patch the file, so the
  // section is needed to convert one to the other. With a section at 0x3000 stored at 0x800,
  // address 0x3010 is file offset 0x810.
  const auto *RelocationSection = Image.SectionAt(Relocations.VirtualAddress);
  ASSERT_NE(RelocationSection, nullptr);
  const size_t RelocationBlock = RelocationSection->PointerToRawData + (Relocations.VirtualAddress - RelocationSection->VirtualAddress);

  // Apply is a plain function pointer, so its lambdas cannot capture. The start of the damaged
  // structure comes in through Offset, and each lambda adds the field's position within it.
  struct Corruption {
    const char *What;
    void (*Apply)(std::vector<uint8_t> &, size_t);
    size_t Offset;
    const char *Message;
  };
  // In the last row the sum must be formed in more than 32 bits: page 0xFFFFFFFF plus an offset of
  // 8 is 0x100000007, which matches "0x1000", while a wrapped sum would be 0x7 and look like a
  // valid address.
  const Corruption kCorruptions[] = {
      {"truncated to its DOS header", [](std::vector<uint8_t> &F, size_t) { F.resize(0x40); }, 0, "PE signature"},
      {"e_lfanew past the end", [](std::vector<uint8_t> &F, size_t) { Put32(F, 0x3C, 0xFFFFFF00u); }, 0, "PE signature"},
      {"PE64 magic", [](std::vector<uint8_t> &F, size_t At) { F[At] = 0x0B; F[At + 1] = 0x02; }, Optional, "PE32"},
      {"too many data directories", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 92, 0x1000); }, Optional, "data directories"},
      {"65535 sections", [](std::vector<uint8_t> &F, size_t At) { F[At + 6] = 0xFF; F[At + 7] = 0xFF; }, Pe, "section table"},
      {"section data past the end", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 20, 0x7FFFFFF0u); }, FirstSection, "past the end"},
      {"relocation block of 2 bytes", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 4, 2); }, RelocationBlock, "does not fit"},
      {"relocation block larger than the directory", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 4, 0x10000); }, RelocationBlock, "does not fit"},
      // Sizes that the check would allocate by, or that wrap.
      {"SizeOfImage near 4 GiB", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 56, 0xFFFFFFF0u); }, Optional, "SizeOfImage 0xFFFFFFF0 is more than 16 MiB"},
      {"SizeOfHeaders past SizeOfImage", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 60, 0x00F00000u); }, Optional, "SizeOfHeaders 0xF00000 is larger than SizeOfImage"},
      {"section past SizeOfImage", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 8, 0x7FFFFFF0u); }, FirstSection, "runs past SizeOfImage"},
      {"section over the headers", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 12, 0x100); }, FirstSection, "overlaps the headers"},
      {"relocation data past SizeOfImage", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At + 96 + 5 * 8, 0xFFFFFFF0u); }, Optional, "base-relocation data at 0xFFFFFFF0 runs past SizeOfImage"},
      {"relocation page past 4 GiB", [](std::vector<uint8_t> &F, size_t At) { Put32(F, At, 0xFFFFFFFFu); }, RelocationBlock, "relocation at 0x1000"},
  };
  for (const auto &Case : kCorruptions) {
    SCOPED_TRACE(Case.What);
    // Each case damages a fresh copy, so that corruptions do not add up.
    auto File = Clean;
    Case.Apply(File, Case.Offset);
    std::string Error;
    EXPECT_FALSE(PeCheck::ParsePeImage(File, Error).has_value());
    // Refusal alone is not enough: the message shows that the intended check fired, not another
    // one that happened to reject the file.
    EXPECT_NE(Error.find(Case.Message), std::string::npos) << Error;
  }
}

// The command itself on files it must refuse: exit status 2 and the reason,
// never a crash or a read without end.
TEST(ImageCheck, TheCommandRefusesWhatItCannotCheck) {
  auto Huge = ReadFile(std::string(PEI_FIXTURE_DIR) + "/Clean.efi");
  Put32(Huge, PeHeaderOffset(Huge) + 24 + 56, 0xFFFFFFF0u);
  // The process ID keeps test processes running at the same time from sharing scratch files.
  const std::string Scratch = testing::TempDir() + "/peimagecheck-" + std::to_string(getpid());
  const std::string HugePath = Scratch + "-huge.efi";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before the command opens it.
  std::ofstream(HugePath, std::ios::binary).write(reinterpret_cast<const char *>(Huge.data()), std::streamsize(Huge.size()));
  const std::string ErrorPath = Scratch + ".err";
  const struct {
    std::string Path;
    const char *Message;
  } kCases[] = {
      {HugePath, "SizeOfImage 0xFFFFFFF0 is more than 16 MiB"},
      {"/dev/zero", "/dev/zero: larger than 256 MiB"},
      {"/nonexistent.efi", "cannot read /nonexistent.efi"},
  };
  for (const auto &Case : kCases) {
    SCOPED_TRACE(Case.Path);
    // The redirection truncates the error file on each run, so the text read below belongs to this
    // case only.
    const int Status = std::system((std::string(PEIMAGECHECK_PATH) + " " + Case.Path + " 2>" + ErrorPath).c_str());
    // The shell reports a command killed by signal N as exit status 128 + N, so a crash fails
    // either here or in the comparison with 2.
    ASSERT_TRUE(WIFEXITED(Status));
    EXPECT_EQ(WEXITSTATUS(Status), 2);
    const auto Error = ReadFile(ErrorPath);
    EXPECT_NE(std::string(Error.begin(), Error.end()).find(Case.Message), std::string::npos);
  }
  std::remove(HugePath.c_str());
  std::remove(ErrorPath.c_str());
}

// Instruction addresses in llvm-objdump's linear disassembly of an image.
std::set<uint32_t> ObjdumpInstructions(const std::string &Path) {
  std::set<uint32_t> Addresses;
  const std::string Command = std::string(PEI_LLVM_OBJDUMP) + " -d --no-show-raw-insn " + Path;
  FILE *Pipe = popen(Command.c_str(), "r");
  EXPECT_NE(Pipe, nullptr);
  // EXPECT_NE does not leave the function, and reading from a null pipe must be avoided.
  if (Pipe == nullptr)
    return Addresses;
  char Line[512];
  while (std::fgets(Line, sizeof Line, Pipe) != nullptr) {
    unsigned Address = 0;
    char Mnemonic[64];
    // Both conversions must succeed. A label line such as "00401000 <.text>:" has no colon
    // directly after the address, so it yields only one and is skipped.
    if (std::sscanf(Line, " %x: %63s", &Address, Mnemonic) == 2)
      Addresses.insert(Address);
  }
  // A disassembler that fails midway would leave a partial set, so its exit status has to be zero.
  EXPECT_EQ(pclose(Pipe), 0);
  return Addresses;
}

// In the images without data in their code, the walk and llvm-objdump's
// linear disassembly find the same instructions, but for the padding between
// and inside functions (INT3, NOP) that no path runs through.
TEST(ImageCheck, TheCodeWalkFindsTheInstructionsOfTheDisassembler) {
  for (const char *Module : {"EarlyVideo", "ConsoleClient", "EmulatedPlatform"}) {
    SCOPED_TRACE(Module);
    const std::string Path = std::string(PEI_FIRMWARE_DIR) + "/" + Module + ".efi";
    const auto Image = Parse(Path);
    const auto Result = PeCheck::CheckImage(Image, {});
    const auto Disassembled = ObjdumpInstructions(Path);
    const std::set<uint32_t> Reached(Result.Instructions.begin(), Result.Instructions.end());
    size_t Unknown = 0;
    // The walk records addresses relative to the image base and llvm-objdump prints absolute ones:
    // with a base of 0x400000, 0x1234 is looked up as 0x401234.
    for (uint32_t Rva : Reached)
      Unknown += Disassembled.count(Rva + Image.ImageBase) == 0;
    size_t Missed = 0;
    for (uint32_t Address : Disassembled) {
      const auto Bytes = Image.BytesAt(Address - Image.ImageBase);
      // Only the first byte is examined, so a longer NOP encoding starting with another byte
      // counts as missed unless the walk reached it.
      const bool Padding = !Bytes.empty() && (Bytes[0] == 0xCC || Bytes[0] == 0x90);
      Missed += !Padding && Reached.count(Address - Image.ImageBase) == 0;
    }
    EXPECT_EQ(Unknown, 0u);
    EXPECT_EQ(Missed, 0u) << "of " << Disassembled.size();
    // Two empty sets would agree perfectly; the floor makes sure that real code was compared.
    EXPECT_GT(Reached.size(), 500u);
  }
}

} // namespace
