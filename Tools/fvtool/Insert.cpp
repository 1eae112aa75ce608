#include "Insert.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Emulator/DepexExpression.h"
#include "Emulator/PlatformImage.h"
#include "Emulator/VolumeInsert.h"
#include "InputFile.h"
#include "NumberOption.h"

namespace FvTool {
namespace {

class Refused : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

std::vector<uint8_t> Read(const std::string &Path) {
  std::string Why;
  auto Bytes = ToolOption::ReadInputFile(Path, Why);
  if (!Bytes) throw Refused(Why);
  return std::move(*Bytes);
}

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%08llX", static_cast<unsigned long long>(Value));
  return Text;
}

std::string Candidates(const std::vector<Emu::PlatformVolume> &Volumes) {
  std::string Text;
  for (const auto &Volume : Volumes) Text += "\n  " + Volume.Where + (Volume.HoldsPeiCore ? " (PEI core)" : "");
  return Text;
}

// The one volume the options name.
size_t ChooseVolume(const Emu::PlatformImage &Image, const InsertOptions &O) {
  const auto &Volumes = Image.Volumes();
  std::vector<size_t> Matches;
  std::string What;
  if (!O.Into.empty()) {
    const auto Name = Emu::ParseGuid(O.Into);
    if (!Name) throw Refused("--into: not a GUID in registry form: " + O.Into);
    for (size_t I = 0; I < Volumes.size(); ++I) {
      if (Volumes[I].Name && std::memcmp(&*Volumes[I].Name, &*Name, sizeof(EFI_GUID)) == 0) Matches.push_back(I);
    }
    What = "a volume named " + O.Into;
  } else if (O.Pei) {
    for (size_t I = 0; I < Volumes.size(); ++I) {
      if (Volumes[I].HoldsPeiCore) Matches.push_back(I);
    }
    What = "a volume that holds the PEI core";
  } else {
    if (Volumes.size() == 1) return 0;
    throw Refused("the image holds " + std::to_string(Volumes.size()) + " volumes; name one with --into or --pei:" +
                  Candidates(Volumes));
  }
  if (Matches.size() == 1) return Matches.front();
  throw Refused("the image holds " + std::string(Matches.empty() ? "no " : "more than one ") +
                What.substr(What.find(' ') + 1) + "; its volumes:" + Candidates(Volumes));
}

}  // namespace

CLI::App *AddInsertCommand(CLI::App &App, InsertOptions &O) {
  CLI::App *Command = App.add_subcommand("insert", "Put PEIM files into a volume of a platform image");
  Command->add_option("image", O.Image, "flash image or bare volume (volumes nested in LZMA sections included)")
      ->required();
  Command->add_option("files", O.Files, "FFS files, in the order they go into the volume")->required();
  auto *Into = Command->add_option("--into", O.Into, "the volume of this name (GUID of its extended header)");
  auto *Pei = Command->add_flag("--pei", O.Pei, "the volume that holds the PEI core");
  Into->excludes(Pei);
  Command->add_option("--base", O.Base, "where the volume lies when firmware runs (default: what its images say)");
  Command->add_option("-o,--output", O.Output, "the image to write")->required();
  return Command;
}

int Insert(const InsertOptions &O, WriteOutputFunction Write) {
  std::vector<uint8_t> Out;
  std::vector<std::string> Lines;
  try {
    std::string Error;
    auto Image = Emu::PlatformImage::Parse(Read(O.Image), Error);
    if (!Image) throw Refused(O.Image + ": refused, damaged: " + Error);
    const size_t Index = ChooseVolume(*Image, O);
    const Emu::PlatformVolume &Volume = Image->Volumes()[Index];
    std::optional<uint32_t> RunAddress = Volume.RunAddress;
    if (!O.Base.empty()) RunAddress = uint32_t(ToolOption::ParseNumber(O.Base, 0xFFFFFFFFu, "--base"));
    std::vector<std::vector<uint8_t>> Files;
    for (const auto &Path : O.Files) Files.push_back(Read(Path));
    Emu::VolumeInsertResult Result;
    try {
      Result = Emu::InsertFilesIntoVolume(Volume.Bytes, Files, RunAddress);
    } catch (const std::runtime_error &Why) {
      throw Refused(Volume.Where + ": " + Why.what());
    }
    for (size_t I = 0; I < O.Files.size(); ++I) {
      std::string Line = O.Files[I] + " at offset " + Hex(Result.Files[I].Offset);
      if (RunAddress) Line += " (" + Hex(uint64_t(*RunAddress) + Result.Files[I].Offset) + ")";
      Line += Result.Files[I].RebasedTo ? ", its image executes in place at " + Hex(*Result.Files[I].RebasedTo)
                                        : ", its image left to the loader to relocate";
      Lines.push_back(Line);
    }
    Lines.push_back(std::to_string(O.Files.size()) + " files put into " + Volume.Where);
    Image->ReplaceVolume(Index, std::move(Result.Volume));
    Out = Image->Write();
  } catch (const std::exception &Why) {
    std::fprintf(stderr, "fvtool: %s\n", Why.what());
    return 2;
  }
  if (!Write(O.Output, Out)) return 1;
  for (const auto &Line : Lines) std::printf("fvtool: %s\n", Line.c_str());
  std::printf("fvtool: platform image of %zu bytes: %s\n", Out.size(), O.Output.c_str());
  return 0;
}

}  // namespace FvTool
