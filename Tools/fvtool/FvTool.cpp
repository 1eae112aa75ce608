// fvtool: the firmware files of the PEI modules.
//
//   fvtool peim IMAGE.efi --module NAME -o NAME.ffs
//       wraps a module's PE32 image into its FFS file (type PEIM): PEI
//       dependency section, PE32 section (the file's data aligned to the
//       image's section alignment), user-interface and version sections, all
//       as the module catalog gives them. --name, --guid, --depex, --version
//       and --build describe a PEIM that is not in the catalog instead.
//   fvtool volume FILE.ffs ... [--font FONT.ffs] [--base ADDRESS] -o VOLUME.fv
//       builds an FFS2 firmware volume (block map, header checksum, erase
//       polarity 1) holding the files in order, then the font file. With
//       --base, the address the volume will sit at in flash, every image
//       that executes in place is rebased to where it will lie.
//   fvtool insert IMAGE FILE.ffs ... [--into VOLUME-GUID|--pei] [--base ADDRESS] -o OUT
//       puts the files into a volume of a platform image (see Insert.cpp).
//   fvtool list FILE
//       lists a platform image, a volume or an FFS file in words, nested
//       volumes included; a damaged one is refused.
//
// Numbers are decimal or hexadecimal after 0x. What fvtool writes it reads
// back: no volume larger than the 256 MiB that list reads is made.
//
// Exit status: 0 done, 2 bad command line or input (a damaged file
// included), 1 the output could not be written.
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/FvListing.h"
#include "Emulator/FvReader.h"
#include "Emulator/PeimCatalog.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/PeimFile.h"
#include "InputFile.h"
#include "NumberOption.h"
#include "Insert.h"

namespace {

// Nothing this tool reads is anywhere near this large; a volume's length is
// 32 bits here.
constexpr size_t kMaxInputSize = ToolOption::kMaxInputFileSize;
// A file of an FFS2 volume has a 24-bit size.
constexpr size_t kMaxFfsFileSize = 0xFFFFFF;
constexpr uint64_t kFlashEnd = 1ull << 32;
constexpr uint32_t kMinimumBlockSize = 512;

// Derives from std::runtime_error so that the handlers for std::exception report it the same way
// as errors thrown by the library code, with exit status 2.
class InputError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> ReadInput(const std::string &Path, size_t Limit = kMaxInputSize) {
  std::string Why;
  auto Bytes = ToolOption::ReadInputFile(Path, Why, Limit);
  if (!Bytes) throw InputError(Why);
  return std::move(*Bytes);
}

// The link base of a PEIM file's image when it executes in place.
std::optional<uint32_t> ExecuteInPlaceBase(const std::vector<uint8_t> &File) {
  std::string Error;
  const auto Info = Emu::ReadFfsFile(File.data(), File.size(), Error);
  if (!Info) return std::nullopt;
  for (const Emu::FfsSectionInfo &Section : Info->Sections) {
    if (Section.Type != EFI_SECTION_PE32) continue;
    const auto Image = Emu::Pe32Image::Parse(Section.Data, Section.DataSize, Error);
    if (Image && Image->ExecuteInPlace()) return Image->ImageBase();
  }
  return std::nullopt;
}

bool WriteOutput(const std::string &Path, const std::vector<uint8_t> &Bytes) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(reinterpret_cast<const char *>(Bytes.data()), std::streamsize(Bytes.size()));
  // A failed open or write leaves the stream in a failed state that flush doesn't clear, so this
  // one test covers opening, writing and flushing.
  if (Out.flush()) return true;
  std::fprintf(stderr, "fvtool: cannot write %s\n", Path.c_str());
  return false;
}

struct PeimOptions {
  std::string Image, Module, Name, Guid, Depex, Version = "1.0", Build = "1", Output;
};

int MakePeimFile(const PeimOptions &O) {
  std::vector<uint8_t> File;
  try {
    const std::vector<uint8_t> Bytes = ReadInput(O.Image);
    std::string Error;
    auto Image = Emu::Pe32Image::Parse(Bytes.data(), Bytes.size(), Error);
    if (!Image) throw InputError(O.Image + ": not a PE32 image for IA32: " + Error);
    Emu::PeimFileContents Contents;
    if (!O.Module.empty()) {
      const Emu::PEIM_DESCRIPTION *Peim = Emu::FindPeim(O.Module);
      if (Peim == nullptr) throw InputError("no module " + O.Module + " in the catalog");
      Contents = Emu::PeimFileContentsOf(*Peim, std::move(Image));
    } else {
      const auto Name = Emu::ParseGuid(O.Guid);
      if (!Name) throw InputError("--guid: not a GUID in registry form: " + O.Guid);
      Contents.Name = *Name;
      Contents.UiName = O.Name;
      if (!O.Depex.empty()) {
        Contents.Depex = Emu::DepexExpression::Parse(O.Depex, Error);
        if (!Contents.Depex) throw InputError("--depex: " + Error);
      }
      Contents.Image = std::move(Image);
      Contents.BuildNumber = uint16_t(ToolOption::ParseNumber(O.Build, 0xFFFF, "--build"));
      Contents.Version = O.Version;
    }
    File = Emu::BuildPeimFile(Contents);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "fvtool: %s\n", Error.what());
    return 2;
  }
  if (!WriteOutput(O.Output, File)) return 1;
  std::printf("fvtool: PEIM file of %zu bytes: %s\n", File.size(), O.Output.c_str());
  return 0;
}

// Numbers stay text until MakeVolume passes them to ParseNumber, which accepts hexadecimal and
// names the option in its error. An empty Base means that no rebasing was asked for.
struct VolumeOptions {
  std::vector<std::string> Files;
  std::string Font, Base, BlockSize = "0x1000", Size = "0", Output;
};

// Block size and least size of the volume, each within what fvtool reads.
Emu::FvOptions VolumeOptionsOf(const VolumeOptions &O) {
  Emu::FvOptions Options;
  Options.BlockSize = uint32_t(ToolOption::ParseNumber(O.BlockSize, uint64_t(kMaxInputSize), "--block-size"));
  if (Options.BlockSize < kMinimumBlockSize || (Options.BlockSize & (Options.BlockSize - 1)) != 0) {
    throw InputError("--block-size " + O.BlockSize + ": not a power of two of at least 512 bytes");
  }
  Options.MinimumSize = uint32_t(ToolOption::ParseNumber(O.Size, uint64_t(kMaxInputSize), "--size"));
  return Options;
}

std::vector<uint8_t> ReadFfsInput(const std::string &Path) {
  std::vector<uint8_t> Bytes = ReadInput(Path, kMaxFfsFileSize);
  std::string Error;
  const auto File = Emu::ReadFfsFile(Bytes.data(), Bytes.size(), Error);
  if (!File) throw InputError(Path + ": not a valid FFS file: " + Error);
  if (!File->ErasePolarity) throw InputError(Path + ": built for erase polarity 0; the volume has polarity 1");
  return Bytes;
}

int MakeVolume(const VolumeOptions &O) {
  std::vector<uint8_t> Volume;
  std::vector<std::string> Rebased;
  try {
    std::vector<std::vector<uint8_t>> Files;
    size_t Total = 0;
    for (const auto &Path : O.Files) {
      Files.push_back(ReadFfsInput(Path));
      Total += Files.back().size();
      if (Total > kMaxInputSize) throw InputError("the files come to more than the 256 MiB of a volume fvtool reads");
    }
    if (!O.Font.empty()) {
      std::vector<uint8_t> Font = ReadFfsInput(O.Font);
      std::string Error;
      const auto Info = Emu::ReadFfsFile(Font.data(), Font.size(), Error);
      const char *Name = Emu::KnownGuidName(Info->Name);
      if (Name == nullptr || std::string(Name) != "gSimpleFontFileGuid") {
        throw InputError(O.Font + ": not a font file (its name is " + Emu::FormatGuid(Info->Name) + ")");
      }
      Files.push_back(std::move(Font));
    }
    const Emu::FvOptions Options = VolumeOptionsOf(O);
    const uint64_t Length = Emu::PlanVolumeLength(Files, Options);
    if (Length > uint64_t(kMaxInputSize)) {
      throw InputError("the volume would be " + std::to_string(Length) + " bytes, more than the 256 MiB fvtool reads");
    }
    if (!O.Base.empty()) {
      const uint32_t Base = uint32_t(ToolOption::ParseNumber(O.Base, 0xFFFFFFFFu, "--base"));
      uint32_t Alignment = 16;
      for (const auto &File : Files) {
        Alignment = std::max(Alignment, Emu::FfsDataAlignment(File[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)]));
      }
      if (Base % Alignment != 0) {
        throw InputError("--base " + O.Base + " is not aligned to the volume's alignment of " + std::to_string(Alignment) +
                         " bytes");
      }
      if (Base + Length > kFlashEnd) throw InputError("--base " + O.Base + ": the volume would end past 4 GiB");
      const std::vector<uint32_t> Offsets = Emu::PlanFileOffsets(Files);
      for (size_t I = 0; I < Files.size(); ++I) {
        if (const auto At = Emu::RebaseExecuteInPlaceImage(Files[I], Base + Offsets[I])) {
          char Text[160];
          std::snprintf(Text, sizeof(Text), "%s executes in place at 0x%08X", O.Files[I].c_str(), *At);
          Rebased.push_back(Text);
        }
      }
    }
    if (O.Base.empty()) {
      for (size_t I = 0; I < O.Files.size(); ++I) {
        if (const auto LinkBase = ExecuteInPlaceBase(Files[I])) {
          std::fprintf(stderr,
                       "fvtool: warning: %s executes in place but stays at its link base 0x%08X: give --base, the "
                       "address the volume will have in flash, to rebase it there\n",
                       O.Files[I].c_str(), *LinkBase);
        }
      }
    }
    Volume = Emu::BuildFirmwareVolumeFromRaw(Files, Options);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "fvtool: %s\n", Error.what());
    return 2;
  }
  if (!WriteOutput(O.Output, Volume)) return 1;
  for (const auto &Line : Rebased) std::printf("fvtool: %s\n", Line.c_str());
  std::printf("fvtool: firmware volume of %zu bytes, %zu files: %s\n", Volume.size(),
              O.Files.size() + (O.Font.empty() ? 0 : 1), O.Output.c_str());
  return 0;
}

int List(const std::string &Path) {
  std::vector<uint8_t> Bytes;
  try {
    Bytes = ReadInput(Path);
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "fvtool: %s\n", Error.what());
    return 2;
  }
  std::string Error;
  // The listing comes back as one whole string or not at all, so a damaged file puts nothing on
  // standard output, only the reason on standard error.
  const auto Listing = Emu::ListFirmwareImage(Bytes.data(), Bytes.size(), Error);
  if (!Listing) {
    std::fprintf(stderr, "fvtool: %s: refused, damaged: %s\n", Path.c_str(), Error.c_str());
    return 2;
  }
  std::fputs(Listing->c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  CLI::App App{"Firmware files of the PEI modules: PEIM files, firmware volumes, listings."};
  App.require_subcommand(1);
  App.footer("Exit status: 0 done; 1 the output could not be written; 2 a bad command line or input\n"
             "(a damaged file included), nothing written.");

  PeimOptions Peim;
  CLI::App *PeimCommand = App.add_subcommand("peim", "Wrap a PE32 image into a PEIM's FFS file");
  PeimCommand->add_option("image", Peim.Image, "PE32 image (.efi)")->required();
  auto *Module = PeimCommand->add_option("--module", Peim.Module, "module of the catalog (name, GUID, dependency, version)");
  auto *Name = PeimCommand->add_option("--name", Peim.Name, "user-interface name of a PEIM not in the catalog");
  PeimCommand->add_option("--guid", Peim.Guid, "its FFS file name, registry form")->needs(Name);
  PeimCommand->add_option("--depex", Peim.Depex, "its dependency expression, e.g. \"gA AND NOT gB\"")->needs(Name);
  PeimCommand->add_option("--version", Peim.Version, "its version string")->needs(Name);
  PeimCommand->add_option("--build", Peim.Build, "its build number")->needs(Name);
  Module->excludes(Name);
  PeimCommand->add_option("-o,--output", Peim.Output, "the FFS file to write")->required();

  VolumeOptions Volume;
  CLI::App *VolumeCommand = App.add_subcommand("volume", "Build a firmware volume from FFS files");
  VolumeCommand->add_option("files", Volume.Files, "FFS files, in the order they go into the volume")->required();
  VolumeCommand->add_option("--font", Volume.Font, "a font file from mkfontfile, put after the files");
  VolumeCommand->add_option("--base", Volume.Base, "flash address of the volume: rebase execute-in-place images to it");
  VolumeCommand->add_option("--block-size", Volume.BlockSize, "block size of the block map (default 0x1000)");
  VolumeCommand->add_option("--size", Volume.Size, "least size of the volume (rounded up to whole blocks)");
  VolumeCommand->add_option("-o,--output", Volume.Output, "the volume to write")->required();

  FvTool::InsertOptions Insert;
  CLI::App *InsertCommand = FvTool::AddInsertCommand(App, Insert);

  std::string ListPath;
  CLI::App *ListCommand = App.add_subcommand("list", "List a platform image, a firmware volume or an FFS file in words");
  ListCommand->add_option("file", ListPath, "platform image (.fd), volume (.fv) or FFS file (.ffs)")->required();

  try {
    App.parse(argc, argv);
  } catch (const CLI::ParseError &Error) {
    return App.exit(Error) == 0 ? 0 : 2;
  }
  if (*PeimCommand) {
    if (Peim.Module.empty() && (Peim.Name.empty() || Peim.Guid.empty())) {
      std::fprintf(stderr, "fvtool: peim: give --module, or --name and --guid\n");
      return 2;
    }
    return MakePeimFile(Peim);
  }
  if (*VolumeCommand) return MakeVolume(Volume);
  if (*InsertCommand) return FvTool::Insert(Insert, WriteOutput);
  return List(ListPath);
}
