// fvtool as a firmware engineer runs it: PEIM files from PE32 images, a
// volume with a font file rebased for its flash address, listings, damaged
// input refused; and the default build's files, decoded.
#include <gtest/gtest.h>

#include <PiPei.h>

#include <cstring>
#include <filesystem>
#include <optional>

#include "Emulator/FvReader.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/PeimCatalog.h"
#include "FirmwareFileTestSupport.h"
#include "NumberOption.h"

namespace {

using namespace FirmwareFileTest;

// RunTool starts programs with execv, which does not search PATH, so this must be a path to the
// executable and not a bare name.
const std::string kFvtool = FVTOOL_PATH;

TEST(FvTool, PeimFileVolumeAndListing) {
  Scratch Dir;
  // Kept as full path strings because the tool's messages repeat the file names as given, and the
  // checks below search for them.
  const std::string Attest = (Dir / "BlockAttest.ffs").string(), Video = (Dir / "EarlyVideo.ffs").string(),
                    Font = (Dir / "font.ffs").string(), Volume = (Dir / "modules.fv").string();
  // With --module the catalog supplies the name, GUID and dependency. The run after it spells
  // these out by hand, so both ways of describing a PEIM go into the one volume. Each run
  // overwrites the captured output of the one before, so its result is checked first.
  ToolRun Run = RunTool(kFvtool, {"peim", FIXTURE_XIP, "--module", "BlockAttest", "-o", Attest}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  Run = RunTool(kFvtool, {"peim", FIXTURE_LOADED, "--name", "EarlyVideo", "--guid", "56EFB64C-9190-4D37-85A1-B325ADC4BB82",
                          "--depex", "gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEarlyTextOutPpiGuid", "--version", "2.5",
                          "--build", "7", "-o", Video},
                Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  Run = RunTool(MKFONTFILE_PATH, {FONT_FIXTURE, "-o", Font}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;

  Run = RunTool(kFvtool, {"volume", Attest, Video, "--font", Font, "--base", "0xFFF80000", "-o", Volume}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  // Only the leading digits are compared: with the volume at 0xFFF80000, an image in its first 64
  // KiB has an address of the form 0xFFF8xxxx, and the exact offset may change with the layout.
  EXPECT_NE(Run.Out.find(Attest + " executes in place at 0xFFF8"), std::string::npos) << Run.Out;
  EXPECT_EQ(Run.Out.find(Video + " executes in place"), std::string::npos) << "an image loaded to run is not rebased";
  EXPECT_EQ(Run.Err.find("warning"), std::string::npos) << Run.Err;

  // Without --base the execute-in-place image stays where it was linked: said, not silent.
  Run = RunTool(kFvtool, {"volume", Attest, Video, "-o", (Dir / "unbased.fv").string()}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  // The warning does not make the run fail: the volume is still written and the exit status is 0.
  // Only the execute-in-place file is named, since an image that is loaded to run has no flash
  // address to match.
  EXPECT_NE(Run.Err.find("warning: " + Attest + " executes in place but stays at its link base"), std::string::npos)
      << Run.Err;
  EXPECT_EQ(Run.Err.find(Video), std::string::npos) << Run.Err;

  Run = RunTool(kFvtool, {"list", Volume}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  // Strings from each layer of the listing: volume, files, sections and image. The opcodes are in
  // postfix order: both GUIDs are pushed, NOT applies to the last one pushed, and AND then joins
  // the two, which is how "A AND NOT B" becomes PUSH A PUSH B NOT AND END.
  for (const char *Expected :
       {"Firmware volume: ", "file system FFS2", "erase polarity 1", "block map: ", "(gBlockAttestFileGuid)",
        "module name: BlockAttest", "PEI dependency expression (0x1B), 0x16 bytes: gInterfaceSlot2PpiGuid",
        "gEfiPeiMemoryDiscoveredPpiGuid AND NOT gEarlyTextOutPpiGuid",
        "opcodes: PUSH gEfiPeiMemoryDiscoveredPpiGuid PUSH gEarlyTextOutPpiGuid NOT AND END", "build 7, \"2.5\"",
        "image base 0xFFF8", "executes in place", "(gSimpleFontFileGuid)", "type freeform (0x02)",
        "freeform subtype GUID (0x18)", "data checksum valid (fixed 0xAA"}) {
    EXPECT_NE(Run.Out.find(Expected), std::string::npos) << Expected << "\n" << Run.Out;
  }
  // The list command also takes a lone FFS file, with no volume around it.
  Run = RunTool(kFvtool, {"list", Attest}, Dir);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  EXPECT_NE(Run.Out.find("FFS file: BA5AC9C5-9B42-404A-9EDD-EC7A3A2B47E2 (gBlockAttestFileGuid)"), std::string::npos)
      << Run.Out;
}

// Input the tool refuses: exit status 2, a message that says why, nothing written.
TEST(FvTool, RefusedInput) {
  Scratch Dir;
  // Every refused case that writes would write to this same path, and none may create it. If one
  // case did, the cases after it would fail as well.
  const std::string Attest = (Dir / "a.ffs").string(), Out = (Dir / "out").string();
  ASSERT_EQ(RunTool(kFvtool, {"peim", FIXTURE_XIP, "--module", "BlockAttest", "-o", Attest}, Dir).Exit, 0);
  std::vector<uint8_t> Volume;
  {
    ToolRun Built = RunTool(kFvtool, {"volume", Attest, "-o", (Dir / "v.fv").string()}, Dir);
    ASSERT_EQ(Built.Exit, 0) << Built.Err;
    Volume = ReadBytes(Dir / "v.fv");
  }
  // A relocation of the entry point: rebased, the image's entry point
  // would lie outside it.
  const auto Xip = ReadBytes(FIXTURE_XIP);
  const std::string HeaderRelocated = (Dir / "header-relocated.efi").string();
  // Page 0 plus this offset is the AddressOfEntryPoint field, 16 bytes into the optional header.
  // With a PE signature at 0x80, say, the optional header is at 0x98 and the field at 0xA8. The
  // offset has to stay below 0x1000, as a relocation entry keeps only 12 bits of it.
  WriteBytes(HeaderRelocated, WithFirstRelocation(Xip, 0, uint16_t(OptionalOffset(Xip) + 16)));
  // The first half keeps the whole volume header, so the refusal comes from FvLength promising
  // more bytes than there are.
  std::vector<uint8_t> Cut(Volume.begin(), Volume.begin() + Volume.size() / 2);
  WriteBytes(Dir / "cut.fv", Cut);
  std::vector<uint8_t> Flipped = Volume;
  // The volume header ends at 0x48 and the pad file takes 0x20 bytes, so the PEIM starts at 0x68
  // and its first section at 0x80. Flipping the middle byte of that section's size turns 0x16 into
  // 0xFF16, far past the file. The fixed 0xAA checksum cannot notice this; the section walk has
  // to. The PEIM is file 1, the pad being file 0.
  Flipped[0x68 + 24 + 1] ^= 0xFF;  // the size of the PEIM's first section (after a pad file)
  WriteBytes(Dir / "flipped.fv", Flipped);

  // Why is a part of the message expected on stderr. Some values are picked for how a lax reader
  // would take them: strtoull turns -18446744073709551615 into 1, and 4096k would pass as 4096.
  // The base 0xFFFFF800 leaves just 0x800 bytes below 4 GiB, fewer than the volume needs.
  const struct {
    const char *Name;
    std::vector<std::string> Args;
    const char *Why;
  } Cases[] = {
      {"BEFORE in an expression",
       {"peim", FIXTURE_XIP, "--name", "X", "--guid", "12345678-9ABC-DEF0-0102-030405060708", "--depex",
        "BEFORE gEarlyTextOutPpiGuid", "-o", Out},
       "--depex: BEFORE is not allowed in a PEI dependency expression"},
      {"module not in the catalog", {"peim", FIXTURE_XIP, "--module", "NoSuchModule", "-o", Out}, "no module NoSuchModule"},
      {"not an image", {"peim", Attest, "--module", "BlockAttest", "-o", Out}, "not a PE32 image for IA32: no MZ signature"},
      {"not an FFS file", {"volume", FIXTURE_XIP, "-o", Out}, "not a valid FFS file"},
      {"font that is no font", {"volume", Attest, "--font", Attest, "-o", Out}, "not a font file"},
      {"base not aligned", {"volume", Attest, "--base", "0xFFF80040", "-o", Out}, "is not aligned to the volume's alignment"},
      {"base past 4 GiB", {"volume", Attest, "--base", "0xFFFFF800", "-o", Out}, "past 4 GiB"},
      {"base not a number", {"volume", Attest, "--base", "top", "-o", Out}, "--base \"top\": not a number"},
      {"base past 32 bits", {"volume", Attest, "--base", "0x100000000", "-o", Out}, "--base \"0x100000000\": more than"},
      {"size that wraps", {"volume", Attest, "--size", "-18446744073709551615", "-o", Out}, "--size \"-18446744073709551615\": not a number"},
      {"size with a blank", {"volume", Attest, "--size", " 4096", "-o", Out}, "--size \" 4096\": not a number"},
      {"size with trailing text", {"volume", Attest, "--size", "4096k", "-o", Out}, "--size \"4096k\": not a number"},
      {"size list refuses", {"volume", Attest, "--size", "0xFFFFFFFF", "-o", Out}, "--size \"0xFFFFFFFF\": more than the limit of 268435456 (0x10000000)"},
      {"block size not a power of two", {"volume", Attest, "--block-size", "0x1800", "-o", Out}, "--block-size 0x1800: not a power of two of at least 512"},
      {"block size list refuses", {"volume", Attest, "--block-size", "0x80000000", "-o", Out}, "--block-size \"0x80000000\": more than the limit"},
      {"build past 16 bits",
       {"peim", FIXTURE_XIP, "--name", "X", "--guid", "12345678-9ABC-DEF0-0102-030405060708", "--build", "65536", "-o", Out},
       "--build \"65536\": more than the limit of 65535 (0xFFFF)"},
      {"build below zero",
       {"peim", FIXTURE_XIP, "--name", "X", "--guid", "12345678-9ABC-DEF0-0102-030405060708", "--build", "-1", "-o", Out},
       "--build \"-1\": not a number"},
      {"relocation of the image's headers", {"peim", HeaderRelocated, "--module", "BlockAttest", "-o", Out},
       "fixes the image's headers"},
      {"cut volume", {"list", (Dir / "cut.fv").string()}, "refused, damaged: FvLength"},
      {"flipped byte", {"list", (Dir / "flipped.fv").string()}, "refused, damaged: file 1 (BA5AC9C5"},
      {"an image is no volume", {"list", FIXTURE_XIP}, "neither a firmware volume (no _FVH signature) nor an FFS file"},
      {"no such file", {"list", (Dir / "missing").string()}, "cannot read"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    const ToolRun Run = RunTool(kFvtool, C.Args, Dir);
    // Exactly 2, which tells a refusal from a tool that could not be started (127 from RunTool's
    // child) or one ended by a signal (-1).
    EXPECT_EQ(Run.Exit, 2);
    EXPECT_NE(Run.Err.find(C.Why), std::string::npos) << Run.Err;
    EXPECT_FALSE(std::filesystem::exists(Out));
  }
}

// The numbers the tools take: decimal or hexadecimal after 0x, up to the
// option's limit; anything else is no number.
TEST(ToolOption, NumbersAreReadStrictly) {
  // The limit itself is allowed: 4096 passes with a limit of 4096, 4097 does not. One more than
  // UINT64_MAX must be reported as too large and not wrap to 0. In 99999999999999999999x the bad
  // character wins over the overflow, so the whole text has to be looked at first. 010 is refused
  // because it could mean 10 or octal 8, while zeros after 0x are fine.
  const struct {
    const char *Text;
    uint64_t Limit;
    std::optional<uint64_t> Value;
    const char *Why;
  } Cases[] = {
      {"0", 10, 0, ""},
      {"4096", 4096, 4096, ""},
      {"0x1000", 0xFFFFFFFF, 0x1000, ""},
      {"0X00ff", 0xFF, 0xFF, ""},
      {"18446744073709551615", UINT64_MAX, UINT64_MAX, ""},
      {"4097", 4096, std::nullopt, "more than the limit of 4096 (0x1000)"},
      {"0x100000000", 0xFFFFFFFF, std::nullopt, "more than the limit"},
      {"18446744073709551616", UINT64_MAX, std::nullopt, "more than the limit"},
      {"99999999999999999999x", 10, std::nullopt, "not a number"},
      {"9", 5, std::nullopt, "more than the limit of 5"},
      {"", 10, std::nullopt, "not a number"},
      {"0x", 10, std::nullopt, "not a number"},
      {"-1", 10, std::nullopt, "not a number"},
      {"+1", 10, std::nullopt, "not a number"},
      {" 1", 10, std::nullopt, "not a number"},
      {"1 ", 10, std::nullopt, "not a number"},
      {"1.5", 10, std::nullopt, "not a number"},
      {"0x1g", 100, std::nullopt, "not a number"},
      {"010", 100, std::nullopt, "leading 0"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(std::string("\"") + C.Text + "\"");
    std::string Why;
    // Value is an optional, so this compares both whether a number was read and which one.
    EXPECT_EQ(ToolOption::ReadNumber(C.Text, C.Limit, Why), C.Value);
    EXPECT_NE(Why.find(C.Why), std::string::npos) << Why;
  }
}

// The default build: an FFS file per module and the volume of the three
// product modules, each image rebased to where it lies when the volume sits
// at its flash base: relocated exactly as a loader would relocate the
// module's .efi for that address.
TEST(FvTool, TheDefaultBuildsVolume) {
  const std::filesystem::path Dir = FIRMWARE_DIR;
  // All four modules have an FFS file of their own, but EmulatedPlatform is not in the volume, as
  // the list of names further down shows.
  for (const char *Module : {"EmulatedPlatform", "BlockAttest", "EarlyVideo", "ConsoleClient"}) {
    const auto Bytes = ReadBytes(Dir / (std::string(Module) + ".ffs"));
    std::string Error;
    EXPECT_TRUE(Emu::ReadFfsFile(Bytes.data(), Bytes.size(), Error)) << Module << ": " << Error;
  }
  const auto Fv = ReadBytes(Dir / "PeiModules.fv");
  std::string Error;
  const auto Info = Emu::ReadFirmwareVolume(Fv.data(), Fv.size(), Error);
  ASSERT_TRUE(Info) << Error;
  std::vector<std::string> Names;
  // The flash base is not written down here. It is worked out from the first execute-in-place
  // image, and the others are held to it.
  std::optional<uint32_t> Base;
  for (const auto &File : Info->Files) {
    if (File.Type != EFI_FV_FILETYPE_PEIM) continue;
    std::string Name;
    const Emu::FfsSectionInfo *Pe32 = nullptr;
    for (const auto &S : File.Sections) {
      if (S.Type == EFI_SECTION_USER_INTERFACE) Name = Emu::Ucs2ToUtf8(S.Data, S.DataSize);
      if (S.Type == EFI_SECTION_PE32) Pe32 = &S;
    }
    Names.push_back(Name);
    SCOPED_TRACE(Name);
    const Emu::PEIM_DESCRIPTION *Peim = Emu::FindPeim(Name);
    ASSERT_NE(Peim, nullptr);
    EXPECT_EQ(std::memcmp(&File.Name, &Peim->FileName, sizeof(EFI_GUID)), 0);
    ASSERT_NE(Pe32, nullptr);
    const auto Image = Emu::Pe32Image::Parse(Pe32->Data, Pe32->DataSize, Error);
    ASSERT_TRUE(Image) << Error;
    // The section's module name is also the name of the .efi file, which is the image as linked,
    // before any rebase.
    const auto Efi = ReadBytes(Dir / (Name + ".efi"));
    const auto Original = Emu::Pe32Image::Parse(Efi.data(), Efi.size(), Error);
    ASSERT_TRUE(Original) << Error;
    if (!Image->ExecuteInPlace()) {
      // Data past its file bytes (zero-filled globals): loaded to run.
      EXPECT_EQ(Image->ImageBase(), Original->ImageBase()) << "an image loaded to run stays as linked";
      continue;
    }
    const uint32_t Offset = uint32_t(Pe32->Data - Fv.data());
    // Image base minus offset gives the volume's address: an image at offset 0x1080 with base
    // 0xFFF81080 would mean 0xFFF80000. For the first such image the next check holds by
    // construction; it starts to prove something with the second.
    if (!Base) Base = Image->ImageBase() - Offset;
    EXPECT_EQ(Image->ImageBase(), *Base + Offset) << "every image rebased for one volume address";
    // The .efi is relocated from its link base to the flash address, while the volume's image is
    // loaded at the base it already has. Equal results mean that the rebase changed the same
    // places by the same amount as a loader.
    const auto Expected = Original->LoadAt(Image->ImageBase(), Error);
    const auto Got = Image->LoadAt(Image->ImageBase(), Error);
    ASSERT_TRUE(Expected && Got) << Error;
    EXPECT_TRUE(*Expected == *Got) << "the rebased image is the .efi relocated for its flash address";
  }
  // The order counts too: this is the order of the files in the volume.
  EXPECT_EQ(Names, (std::vector<std::string>{"BlockAttest", "EarlyVideo", "ConsoleClient"}));
  // Stays empty if no image executes in place, in which case the rebase checks in the loop were
  // never reached; the test must not pass that way.
  ASSERT_TRUE(Base);
  EXPECT_EQ(*Base % 4096, 0u);

  // Holds the captured output of the run, so nothing is written into the build's own folder. From
  // here on the variable hides the class of the same name.
  Scratch Scratch;
  const ToolRun Run = RunTool(kFvtool, {"list", (Dir / "PeiModules.fv").string()}, Scratch);
  ASSERT_EQ(Run.Exit, 0) << Run.Err;
  for (const char *Expected : {"module name: BlockAttest", "module name: EarlyVideo", "module name: ConsoleClient",
                               ": gInterfaceSlot2PpiGuid", ": gEfiPeiMemoryDiscoveredPpiGuid", ": gEarlyTextOutPpiGuid"}) {
    EXPECT_NE(Run.Out.find(Expected), std::string::npos) << Expected;
  }
}

}  // namespace
