#include "Emulator/PeimFile.h"

#include <cstring>
#include <stdexcept>

#include "Emulator/FfsFormat.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/FvReader.h"

namespace Emu {
namespace {

// Each character becomes its byte and a zero, and a two-byte terminator follows: "1.0" gives 31 00
// 2E 00 30 00 00 00. The unsigned loop variable keeps bytes from 0x80 up from comparing as
// negative.
std::vector<uint8_t> Ucs2Of(const std::string &Text) {
  std::vector<uint8_t> Bytes;
  for (unsigned char C : Text) {
    if (C >= 0x80) throw std::runtime_error("names and versions are ASCII: \"" + Text + "\"");
    Bytes.push_back(C);
    Bytes.push_back(0);
  }
  Bytes.push_back(0);
  Bytes.push_back(0);
  return Bytes;
}

}  // namespace

PeimFileContents PeimFileContentsOf(const PEIM_DESCRIPTION &Peim, std::optional<Pe32Image> Image) {
  PeimFileContents Contents;
  Contents.Name = Peim.FileName;
  Contents.UiName = Peim.Name;
  std::string Error;
  Contents.Depex = DepexExpression::Parse(Peim.Depex, Error);
  if (!Contents.Depex) throw std::runtime_error(std::string(Peim.Name) + ": dependency expression: " + Error);
  Contents.Image = std::move(Image);
  Contents.BuildNumber = Peim.BuildNumber;
  Contents.Version = Peim.Version;
  return Contents;
}

std::vector<uint8_t> BuildPeimFile(const PeimFileContents &Contents) {
  FvFile File;
  std::memcpy(File.Name.data(), &Contents.Name, sizeof(EFI_GUID));
  File.Type = EFI_FV_FILETYPE_PEIM;
  if (Contents.Depex) File.Sections.push_back({EFI_SECTION_PEI_DEPEX, Contents.Depex->Encode()});
  if (Contents.Image) {
    const uint32_t Alignment = Contents.Image->SectionAlignment();
    const uint8_t Attributes = FfsAlignmentAttributes(Alignment);
    // 0xFF marks an alignment that the attribute bits cannot express, so it must be caught before
    // it is merged into the file's attributes.
    if (Attributes == 0xFF) {
      throw std::runtime_error(Contents.UiName + ": section alignment " + std::to_string(Alignment) +
                               " is more than an FFS file's data alignment of 64 KiB");
    }
    File.Attributes |= Attributes;
    // The image lands on its own alignment within the aligned file data.
    File.Sections.push_back({EFI_SECTION_PE32, Contents.Image->Bytes(), FfsDataAlignment(Attributes)});
  }
  File.Sections.push_back({EFI_SECTION_USER_INTERFACE, Ucs2Of(Contents.UiName)});
  // The build number goes low byte first, ahead of the text: 1 is stored as 01 00.
  std::vector<uint8_t> Version{uint8_t(Contents.BuildNumber), uint8_t(Contents.BuildNumber >> 8)};
  const std::vector<uint8_t> VersionText = Ucs2Of(Contents.Version);
  Version.insert(Version.end(), VersionText.begin(), VersionText.end());
  File.Sections.push_back({EFI_SECTION_VERSION, Version});
  return BuildFfsFile(File, true);
}

std::optional<uint32_t> RebaseExecuteInPlaceImage(std::vector<uint8_t> &File, uint32_t FileAddress) {
  std::string Error;
  const auto Info = ReadFfsFile(File.data(), File.size(), Error);
  if (!Info) throw std::runtime_error("not a valid FFS file: " + Error);
  for (const FfsSectionInfo &Section : Info->Sections) {
    if (Section.Type != EFI_SECTION_PE32) continue;
    auto Image = Pe32Image::Parse(Section.Data, Section.DataSize, Error);
    if (!Image) throw std::runtime_error("PE32 image: " + Error);
    if (!Image->ExecuteInPlace()) return std::nullopt;
    const uint64_t Address = uint64_t(FileAddress) + (Section.Data - File.data());
    if (Address > 0xFFFFFFFFu) throw std::runtime_error("the image would start past 4 GiB");
    // Rebase checks the image's end at Address.
    if (!Image->Rebase(uint32_t(Address), Error)) throw std::runtime_error("rebase: " + Error);
    const size_t At = size_t(Section.Data - File.data());
    std::memcpy(File.data() + At, Image->Bytes().data(), Image->Bytes().size());
    UpdateFfsChecksums(File);
    return uint32_t(Address);
  }
  return std::nullopt;
}

}  // namespace Emu
