// Our firmware files as parties we did not write take them: Debian's IA32
// OVMF image edited with fvtool insert and booted under qemu-system-i386
// (its PEI core dispatches our PEIMs and a reporting PEIM of the test's
// own), and UEFIExtract's reading of every volume we write compared with
// fvtool list. fvtool insert's refusals are tried on a small image of
// nested volumes built here.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <thread>

#include "Emulator/FvBuilder.h"
#include "Emulator/FvReader.h"
#include "Emulator/LzmaSection.h"
#include "Emulator/PlatformImage.h"
#include "FirmwareFileTestSupport.h"

namespace {

using namespace FirmwareFileTest;
namespace fs = std::filesystem;

const std::string kFvtool = FVTOOL_PATH;
const std::string kFirmware = FIRMWARE_DIR;
constexpr const char *kReportGuid = "3C1F5A0E-7B2D-4E69-9A41-5D0C8E6B2F17";

std::string Which(const std::string &Program) {
  const char *Path = std::getenv("PATH");
  std::stringstream Dirs(Path != nullptr ? Path : "/usr/bin:/bin");
  for (std::string Dir; std::getline(Dirs, Dir, ':');) {
    const fs::path Candidate = fs::path(Dir) / Program;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate.string();
  }
  return "";
}

std::string Text(const fs::path &Path) {
  const auto Bytes = ReadBytes(Path);
  return {Bytes.begin(), Bytes.end()};
}

#define SKIP_WITHOUT(Program, Package)                                                                            \
  if (Which(Program).empty()) GTEST_SKIP() << Program << " is not installed (Debian's " << Package                \
                                           << "; scripts/setup.sh installs it)"
#define SKIP_WITHOUT_OVMF()                                                                                       \
  if (!fs::exists(OVMF_CODE)) GTEST_SKIP() << OVMF_CODE << " is not there (Debian's ovmf-ia32; scripts/setup.sh installs it)"

// --- The OVMF image with our files ------------------------------------------

struct Variant {
  const char *Name;
  bool DepexTrue;  // BlockAttest and ConsoleClient dispatched without our platform module
  std::vector<std::string> Expected;
};

// What the modules leave on QEMU's board, where nothing they need exists:
// EarlyVideo runs once memory is there and creates the interface-slot HOB
// (MM7 on every processor holds its data), finds no platform-information
// slot and so brings no display up (no Graphics PPI, no HOBs of it);
// BlockAttest, when dispatched, classifies the processor (family 6, model
// 173: type 1, QEMU's stepping 3) into slot 10 with the slot's PPI, then
// finds no register-access service; ConsoleClient finds no console. The
// shipped dependencies hold neither for BlockAttest nor for ConsoleClient.
const Variant kVariants[] = {
    {"shipped",
     false,
     {"ppi graphics absent", "ppi early-gop absent", "ppi early-text-out absent", "ppi processor-type absent",
      "hob interface-slot count=1", "hob graphics-info count=0", "hob graphics-device count=0",
      "hob display-device count=0", "hob console-state count=0", "processor-type none"}},
    {"depex TRUE",
     true,
     {"ppi graphics absent", "ppi early-gop absent", "ppi early-text-out absent", "ppi processor-type installed",
      "hob interface-slot count=1", "hob graphics-info count=0", "hob graphics-device count=0",
      "hob display-device count=0", "hob console-state count=0",
      "slot 10 low=* high=0x00000000 descriptor-ppi=* ppi-installed=1 ppi-is-slot=1",
      "processor-type guid-ok=1 size=31 type=1 stepping=3 signature=0xFA9A3825"}},
};

// The OVMF image with the four PEIM files as shipped (or BlockAttest and
// ConsoleClient with depex TRUE) and the reporting PEIM in its PEI volume.
std::string BuildImage(const Scratch &Dir, const Variant &V) {
  const std::string Report = (Dir / "Report.ffs").string(), Image = (Dir / "ovmf.fd").string();
  ToolRun Run = RunTool(kFvtool, {"peim", REPORT_PEIM, "--name", "RealPeiCoreReport", "--guid", kReportGuid, "--depex",
                                  "gEfiPeiMemoryDiscoveredPpiGuid", "-o", Report},
                        Dir);
  EXPECT_EQ(Run.Exit, 0) << Run.Err;
  std::vector<std::string> Files;
  for (const char *Module : {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"}) {
    std::string File = kFirmware + "/" + Module + ".ffs";
    if (V.DepexTrue && (std::string(Module) == "BlockAttest" || std::string(Module) == "ConsoleClient")) {
      const char *Guid = std::string(Module) == "BlockAttest" ? "BA5AC9C5-9B42-404A-9EDD-EC7A3A2B47E2"
                                                               : "BF1E594E-9555-4DE2-B12C-3377919E5FEF";
      File = (Dir / (std::string(Module) + "-true.ffs")).string();
      Run = RunTool(kFvtool, {"peim", kFirmware + "/" + Module + ".efi", "--name", Module, "--guid", Guid, "--depex",
                              "TRUE", "-o", File},
                    Dir);
      EXPECT_EQ(Run.Exit, 0) << Run.Err;
    }
    Files.push_back(File);
  }
  Files.push_back(Report);
  std::vector<std::string> Args{"insert", OVMF_CODE};
  Args.insert(Args.end(), Files.begin(), Files.end());
  Args.insert(Args.end(), {"--pei", "-o", Image});
  Run = RunTool(kFvtool, Args, Dir);
  EXPECT_EQ(Run.Exit, 0) << Run.Err;
  // The PEI volume runs from RAM at 0x820000 (as its own images say): the
  // images that execute in place are rebased there, EarlyVideo is left to
  // the loader.
  EXPECT_TRUE(std::regex_search(Run.Out, std::regex("BlockAttest[^ ]*\\.ffs at offset 0x[0-9A-F]+ \\(0x008[0-9A-F]{5}\\), "
                                                    "its image executes in place at 0x008")))
      << Run.Out;
  EXPECT_NE(Run.Out.find("EarlyVideo.ffs at offset"), std::string::npos) << Run.Out;
  EXPECT_NE(Run.Out.find("volume 6938079B-B503-4E3D-9D24-B28337A25806"), std::string::npos) << Run.Out;

  Run = RunTool(kFvtool, {"list", Image}, Dir);
  EXPECT_EQ(Run.Exit, 0) << Run.Err;
  for (const char *Name : {"PeiCore", "EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient",
                           "RealPeiCoreReport"}) {
    EXPECT_TRUE(std::regex_search(Run.Out, std::regex(std::string("\\|   module name: ") + Name + "\n")))
        << Name << " is listed inside the nested PEI volume";
  }
  EXPECT_NE(Run.Out.find(V.DepexTrue ? "PEI dependency expression (0x1B), 0x6 bytes: TRUE"
                                     : "PEI dependency expression (0x1B), 0x16 bytes: gInterfaceSlot2PpiGuid"),
            std::string::npos);
  return Image;
}

struct Boot {
  std::string Debug, Interrupts;
  bool Reported = false, ReachedDxe = false, Exception = false;
  double Seconds = 0;
};

// A line of QEMU's interrupt log: "  12: v=20 e=0000 ...".
const std::regex kInterruptLine(R"(^\s*\d+: v=([0-9a-f]{2}) )", std::regex::multiline);

// QEMU's verdict so far: an exception (a vector below 32), or DXE running
// (its timer interrupt: PEI runs with interrupts off).
void ReadInterrupts(Boot &B) {
  for (auto It = std::sregex_iterator(B.Interrupts.begin(), B.Interrupts.end(), kInterruptLine);
       It != std::sregex_iterator(); ++It) {
    const unsigned Vector = unsigned(std::stoul((*It)[1].str(), nullptr, 16));
    (Vector < 32 ? B.Exception : B.ReachedDxe) = true;
  }
}

// Boots the image on q35 with SMM and secure flash, two processors of a
// supported type, the debug port at 0x402; stops QEMU once DXE runs (the
// reporting PEIM has reported by then), at an exception, or after a minute.
Boot BootImage(const Scratch &Dir, const std::string &Image) {
  const fs::path Vars = Dir / "vars.fd", Debug = Dir / "debug.log", Interrupts = Dir / "interrupts.log";
  fs::copy_file(OVMF_VARS, Vars, fs::copy_options::overwrite_existing);
  const std::string Qemu = Which("qemu-system-i386");
  const std::vector<std::string> Args{
      "-machine", "q35,smm=on", "-accel", "tcg", "-cpu", "qemu32,family=6,model=173", "-smp", "2", "-m", "256",
      "-global", "driver=cfi.pflash01,property=secure,value=on",
      "-drive", "if=pflash,format=raw,unit=0,readonly=on,file=" + Image,
      "-drive", "if=pflash,format=raw,unit=1,file=" + Vars.string(),
      "-debugcon", "file:" + Debug.string(), "-global", "isa-debugcon.iobase=0x402",
      "-display", "none", "-nodefaults", "-serial", "none", "-net", "none", "-no-reboot",
      "-d", "int,guest_errors", "-D", Interrupts.string()};
  const auto Start = std::chrono::steady_clock::now();
  const pid_t Child = fork();
  if (Child == 0) {
    std::freopen((Dir / "qemu.out").c_str(), "w", stdout);
    std::freopen((Dir / "qemu.err").c_str(), "w", stderr);
    std::vector<char *> Argv{const_cast<char *>(Qemu.c_str())};
    for (const auto &A : Args) Argv.push_back(const_cast<char *>(A.c_str()));
    Argv.push_back(nullptr);
    execv(Qemu.c_str(), Argv.data());
    _exit(127);
  }
  Boot B;
  int Status = 0, Grace = 0;
  bool Exited = false;
  for (;;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Exited = waitpid(Child, &Status, WNOHANG) == Child;
    B.Debug = Text(Debug);
    B.Interrupts = Text(Interrupts);
    B.Reported = B.Debug.find("RealPeiCore: report done\n") != std::string::npos;
    B.ReachedDxe = B.Exception = false;
    ReadInterrupts(B);
    B.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
    // The report comes at End of PEI, before DXE's first timer interrupt:
    // once DXE runs, a report not there a moment later never comes.
    if (Exited || B.Exception || (B.ReachedDxe && (B.Reported || ++Grace > 5)) || B.Seconds > 60) break;
  }
  if (!Exited) {
    kill(Child, SIGKILL);
    waitpid(Child, &Status, 0);
  }
  if (Exited) ADD_FAILURE() << "QEMU ended by itself: " << Text(Dir / "qemu.err");
  return B;
}

// The report's lines, its addresses (which the boot decides) written as *.
std::vector<std::string> ReportLines(const std::string &Debug) {
  std::vector<std::string> Lines;
  std::stringstream In(Debug);
  const std::regex Address("(low|descriptor-ppi)=0x[0-9A-F]{8}");
  for (std::string Line; std::getline(In, Line);) {
    if (Line.rfind("RealPeiCore: ", 0) != 0) continue;
    Line = Line.substr(13);
    if (Line.rfind("slot ", 0) == 0) Line = std::regex_replace(Line, Address, "$1=*");
    Lines.push_back(Line);
  }
  return Lines;
}

void BootsInOvmf(const Variant &V) {
  SKIP_WITHOUT_OVMF();
  Scratch Dir;
  const std::string Image = BuildImage(Dir, V);
  if (::testing::Test::HasFailure()) return;
  if (!REAL_PEI_CORE_BOOTS) GTEST_SKIP() << "the sanitizer build checks the tools; the default build boots the image";
  SKIP_WITHOUT("qemu-system-i386", "qemu-system-x86");

  const Boot B = BootImage(Dir, Image);
  std::printf("RealPeiCore (%s): QEMU ran %.1f s\n", V.Name, B.Seconds);
  ASSERT_TRUE(B.Reported) << "the reporting PEIM did not report before DXE (or in a minute):\n" << B.Debug;
  EXPECT_FALSE(B.Exception) << "an exception in the boot (QEMU's interrupt log in " << Dir / "interrupts.log" << ")";
  EXPECT_TRUE(B.ReachedDxe) << "the boot did not reach DXE";

  std::vector<std::string> Lines = ReportLines(B.Debug);
  ASSERT_GE(Lines.size(), 2u) << B.Debug;
  EXPECT_EQ(Lines.front(), "test PEIM dispatched");
  EXPECT_EQ(Lines[1], "end of PEI");
  EXPECT_EQ(Lines.back(), "report done");
  // MM7 on the BSP and the AP: the slot HOB's data, high half 0.
  EXPECT_NE(std::find(Lines.begin(), Lines.end(), "processors total=2 enabled=2"), Lines.end()) << B.Debug;
  for (const char *Cpu : {"mm7 cpu=0 ", "mm7 cpu=1 "}) {
    const auto It = std::find_if(Lines.begin(), Lines.end(), [&](const std::string &L) { return L.rfind(Cpu, 0) == 0; });
    ASSERT_NE(It, Lines.end()) << Cpu << "\n" << B.Debug;
    EXPECT_TRUE(std::regex_match(*It, std::regex(std::string(Cpu) + "high=0x00000000 low=0x[0-9A-F]{8} is-slot-data=1")))
        << *It;
  }
  std::vector<std::string> Rest;
  for (size_t I = 2; I + 1 < Lines.size(); ++I) {
    if (Lines[I].rfind("mm7 ", 0) != 0 && Lines[I].rfind("processors ", 0) != 0) Rest.push_back(Lines[I]);
  }
  EXPECT_EQ(Rest, V.Expected) << B.Debug;
}

TEST(RealPeiCore, ShippedFilesInOvmf) { BootsInOvmf(kVariants[0]); }
TEST(RealPeiCore, AttestAndClientWithDepexTrueInOvmf) { BootsInOvmf(kVariants[1]); }

// --- Refusals, on a small image of nested volumes ---------------------------

Emu::Guid GuidOf(uint32_t D1) { return Emu::MakeGuid(D1, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}); }

// A PEIM-less file of Size bytes of raw data.
std::vector<uint8_t> RawFile(uint32_t D1, size_t Size) {
  Emu::FvFile File;
  File.Name = GuidOf(D1);
  File.Type = EFI_FV_FILETYPE_FREEFORM;
  File.Attributes = FFS_ATTRIB_CHECKSUM;
  File.Sections.push_back({EFI_SECTION_RAW, std::vector<uint8_t>(Size, uint8_t(D1))});
  return Emu::BuildFfsFile(File);
}

// An outer volume whose first file holds an LZMA section of a volume-image
// section holding Inner, as OVMF's does, then a pad file of PadSize bytes
// (none: 0) and another file.
std::vector<uint8_t> NestedImage(const std::vector<uint8_t> &Inner, uint32_t PadSize, size_t CutLzma = 0) {
  const std::vector<uint8_t> Volume = Emu::BuildSections({{EFI_SECTION_FIRMWARE_VOLUME_IMAGE, Inner}});
  std::vector<uint8_t> Lzma = Emu::LzmaEncode(Volume, {0x5D, 0, 0, 0x40, 0});
  Lzma.resize(Lzma.size() - CutLzma);
  std::vector<uint8_t> Guided(sizeof(EFI_GUID) + 4);
  std::memcpy(Guided.data(), &Emu::gLzmaCustomDecompressGuid, sizeof(EFI_GUID));
  Guided[16] = 24;  // data offset
  Guided[18] = 1;   // processing required
  Guided.insert(Guided.end(), Lzma.begin(), Lzma.end());
  Emu::FvFile Holder;
  Holder.Name = GuidOf(0xF0F0F0F0);
  Holder.Type = 0x0B;  // firmware volume image
  Holder.Sections.push_back({EFI_SECTION_GUID_DEFINED, Guided});
  std::vector<std::vector<uint8_t>> Files{Emu::BuildFfsFile(Holder)};
  if (PadSize != 0) {
    Emu::FvFile Pad;
    Pad.Type = EFI_FV_FILETYPE_FFS_PAD;
    Pad.RawBody.assign(PadSize - sizeof(EFI_FFS_FILE_HEADER), 0xFF);
    Files.push_back(Emu::BuildFfsFile(Pad));
  }
  Files.push_back(RawFile(0x77, 100));
  return Emu::BuildFirmwareVolumeFromRaw(Files, 0x4000, true);
}

TEST(RealPeiCore, InsertIntoNestedVolumeAndRefusals) {
  Scratch Dir;
  // The inner volume holds a "PEI core" (a raw file of that type), so that
  // --pei names it.
  std::vector<uint8_t> Core = RawFile(0x11, 64);
  Core[OFFSET_OF(EFI_FFS_FILE_HEADER, Type)] = EFI_FV_FILETYPE_PEI_CORE;
  Emu::UpdateFfsChecksums(Core);
  const std::vector<uint8_t> Inner = Emu::BuildFirmwareVolumeFromRaw({Core}, 0x2000, true);
  const std::string Image = (Dir / "image.fd").string(), Small = (Dir / "small.ffs").string(),
                    Large = (Dir / "large.ffs").string(), Cut = (Dir / "cut.fd").string(),
                    Out = (Dir / "out.fd").string(), Tight = (Dir / "tight.fd").string();
  WriteBytes(Image, NestedImage(Inner, 0x400));
  WriteBytes(Tight, NestedImage(Inner, 0));
  WriteBytes(Small, RawFile(0x22, 256));
  WriteBytes(Large, RawFile(0x33, 0x2000));
  WriteBytes(Cut, NestedImage(Inner, 0x400, 9));

  ToolRun Run = RunTool(kFvtool, {"insert", Image, Small, "--pei", "-o", Out}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  std::string Error;
  const auto Written = Emu::PlatformImage::Parse(ReadBytes(Out), Error);
  ASSERT_TRUE(Written) << Error;
  ASSERT_EQ(Written->Volumes().size(), 2u);
  EXPECT_EQ(Written->Volumes()[1].Depth, 2u) << "in a volume-image section in an LZMA section";
  EXPECT_FALSE(Written->Volumes()[1].RunAddress) << "inside a compressed section nothing says where it runs";
  const auto Nested = Emu::ReadFirmwareVolume(Written->Volumes()[1].Bytes.data(), Written->Volumes()[1].Bytes.size(), Error);
  ASSERT_TRUE(Nested) << Error;
  ASSERT_EQ(Nested->Files.size(), 2u);
  EXPECT_EQ(Nested->Files[1].Name.Data1, 0x22u);
  // The outer volume: the holder rewritten (size, checksums), the pad file
  // after it taking the difference, the next file where it was.
  const std::vector<uint8_t> Bytes = ReadBytes(Out);
  const auto Outer = Emu::ReadFirmwareVolume(Bytes.data(), Bytes.size(), Error);
  ASSERT_TRUE(Outer) << Error;
  const std::vector<uint8_t> Before = ReadBytes(Image);
  const auto Original = Emu::ReadFirmwareVolume(Before.data(), Before.size(), Error);
  ASSERT_TRUE(Original) << Error;
  EXPECT_EQ(Outer->Files.back().Name.Data1, 0x77u);
  EXPECT_EQ(Outer->Files.back().Offset, Original->Files.back().Offset);
  Run = RunTool(kFvtool, {"list", Out}, Dir);
  EXPECT_EQ(Run.Exit, 0) << Run.Err;
  EXPECT_NE(Run.Out.find("| File 1 at 0x"), std::string::npos) << Run.Out;

  const struct {
    const char *Name;
    std::vector<std::string> Args;
    const char *Why;
  } Refused[] = {
      {"truncated LZMA", {"insert", Cut, Small, "--pei", "-o", Out + "x"}, "the LZMA stream is truncated"},
      {"no room", {"insert", Image, Large, "--pei", "-o", Out + "x"}, "needs 0x201C bytes at"},
      {"no room for the grown holder", {"insert", Tight, Small, "--pei", "-o", Out + "x"},
       "which do not fit before the next file at"},
      {"wrong GUID", {"insert", Image, Small, "--into", "00000000-0000-0000-0000-000000000000", "-o", Out + "x"},
       "the image holds no volume named 00000000-0000-0000-0000-000000000000"},
      {"two volumes, none named", {"insert", Image, Small, "-o", Out + "x"}, "name one with --into or --pei"},
      {"a name twice", {"insert", Image, Small, Small, "--pei", "-o", Out + "x"},
       "the volume already holds a file of that name"},
  };
  for (const auto &C : Refused) {
    SCOPED_TRACE(C.Name);
    Run = RunTool(kFvtool, C.Args, Dir);
    EXPECT_EQ(Run.Exit, 2);
    EXPECT_NE(Run.Err.find(C.Why), std::string::npos) << Run.Err;
    EXPECT_FALSE(fs::exists(Out + "x"));
  }
}

// --- A second opinion on every volume we write ------------------------------

struct Entry {
  char Kind;  // V volume, F file, S section
  unsigned Type = 0, Size = 0, HeaderSum = 0, DataSum = 0;
  bool operator==(const Entry &) const = default;
};

std::ostream &operator<<(std::ostream &Out, const Entry &E) {
  return Out << E.Kind << " type " << std::hex << E.Type << " size " << E.Size << " sums " << E.HeaderSum << "/"
             << E.DataSum << std::dec;
}

// UEFIExtract's tree ("all" dump): every volume, file and section in order,
// its checksums as it read them (and that it found them valid).
void ReadDump(const fs::path &Dir, std::vector<Entry> &Out) {
  if (fs::exists(Dir / "info.txt")) {
    std::map<std::string, std::vector<std::string>> Fields;
    std::stringstream In(Text(Dir / "info.txt"));
    for (std::string Line; std::getline(In, Line);) {
      const size_t Colon = Line.find(": ");
      if (Colon != std::string::npos) Fields[Line.substr(0, Colon)].push_back(Line.substr(Colon + 2));
    }
    const auto Hex = [](const std::string &V) { return unsigned(std::stoul(V, nullptr, 16)); };
    const std::string Kind = Fields["Type"].empty() ? "" : Fields["Type"][0];
    if (Kind == "Volume" || Kind == "File" || Kind == "Section") {
      Entry E{Kind[0]};
      E.Size = Hex(Fields["Full size"].at(0));
      if (Kind != "Volume") E.Type = Hex(Fields["Type"].at(1));
      if (Kind == "File") {
        const std::string Header = Fields["Header checksum"].at(0), Data = Fields["Data checksum"].at(0);
        EXPECT_NE(Header.find("valid"), std::string::npos);
        EXPECT_EQ(Header.find("invalid"), std::string::npos) << Dir;
        EXPECT_EQ(Data.find("invalid"), std::string::npos) << Dir;
        E.HeaderSum = Hex(Header);
        E.DataSum = Hex(Data);
      }
      Out.push_back(E);
    }
  }
  std::vector<std::pair<unsigned, fs::path>> Children;
  for (const auto &Child : fs::directory_iterator(Dir)) {
    const std::string Name = Child.path().filename().string();
    if (Child.is_directory() && !Name.empty() && std::isdigit(static_cast<unsigned char>(Name[0]))) {
      Children.emplace_back(unsigned(std::stoul(Name)), Child.path());
    }
  }
  std::sort(Children.begin(), Children.end());
  for (const auto &[Index, Path] : Children) ReadDump(Path, Out);
}

// The same from fvtool list, nested listings included.
std::vector<Entry> ReadListing(const std::string &Listing) {
  std::vector<Entry> Out;
  const std::regex Volume(R"(^Firmware volume: 0x([0-9A-F]+) bytes)"),
      File(R"(^  type .* \(0x([0-9A-F]{2})\), size 0x([0-9A-F]+),)"),
      Sums(R"(^  header checksum valid \(0x([0-9A-F]{2})\), data checksum (valid \(0x([0-9A-F]{2})\)|valid \(fixed 0xAA))"),
      Section(R"(^    0x[0-9A-F]+  .* \(0x([0-9A-F]{2})\), 0x([0-9A-F]+) bytes)");
  std::stringstream In(Listing);
  std::smatch M;
  for (std::string Line; std::getline(In, Line);) {
    // Nested listings stand after "| " marks.
    const size_t Bar = Line.rfind("| ");
    if (Bar != std::string::npos && Line.find_first_not_of(" |") >= Bar) Line = Line.substr(Bar + 2);
    const auto Hex = [&](int I) { return unsigned(std::stoul(M[I].str(), nullptr, 16)); };
    if (std::regex_search(Line, M, Volume)) {
      Out.push_back({'V', 0, Hex(1)});
    } else if (std::regex_search(Line, M, File)) {
      Out.push_back({'F', Hex(1), Hex(2)});
    } else if (std::regex_search(Line, M, Sums)) {
      Out.back().HeaderSum = Hex(1);
      Out.back().DataSum = M[3].matched ? Hex(3) : 0xAA;
    } else if (std::regex_search(Line, M, Section)) {
      Out.push_back({'S', Hex(1), Hex(2)});
    }
  }
  return Out;
}

void ExpectSameReading(const Scratch &Dir, const std::string &Path) {
  SCOPED_TRACE(Path);
  const fs::path Copy = Dir / fs::path(Path).filename();
  if (fs::path(Path) != Copy) fs::copy_file(Path, Copy, fs::copy_options::overwrite_existing);
  const ToolRun Extract = RunTool(Which("UEFIExtract"), {Copy.string(), "all"}, Dir);
  std::vector<Entry> Theirs;
  ReadDump(Copy.string() + ".dump", Theirs);
  const ToolRun List = RunTool(kFvtool, {"list", Copy.string()}, Dir);
  ASSERT_EQ(List.Exit, 0) << List.Err;
  const std::vector<Entry> Ours = ReadListing(List.Out);
  ASSERT_GT(Ours.size(), 3u);
  EXPECT_EQ(Theirs, Ours) << Extract.Out;
}

TEST(RealPeiCore, UefiExtractReadsOurVolumesAsFvtoolLists) {
  SKIP_WITHOUT("UEFIExtract", "uefitool-cli");
  Scratch Dir;
  ExpectSameReading(Dir, kFirmware + "/PeiModules.fv");
  // Each PEIM file, in a volume of its own (UEFIExtract reads volumes).
  for (const char *Module : {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"}) {
    const std::string Volume = (Dir / (std::string(Module) + ".fv")).string();
    const ToolRun Run = RunTool(kFvtool, {"volume", kFirmware + "/" + Module + ".ffs", "-o", Volume}, Dir);
    ASSERT_EQ(Run.Exit, 0) << Run.Err;
    ExpectSameReading(Dir, Volume);
  }
  if (fs::exists(OVMF_CODE)) ExpectSameReading(Dir, BuildImage(Dir, kVariants[1]));
}

}  // namespace
