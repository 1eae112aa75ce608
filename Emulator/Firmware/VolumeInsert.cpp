#include "Emulator/VolumeInsert.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/FvReader.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/PeimFile.h"
#include "Emulator/HexText.h"

namespace Emu {
namespace {

constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

bool HoldsImageInPlace(const FfsFileInfo &File) {
  for (const FfsSectionInfo &S : File.Sections) {
    if (S.Type != EFI_SECTION_PE32) continue;
    std::string Error;
    const auto Image = Pe32Image::Parse(S.Data, S.DataSize, Error);
    if (Image && Image->ExecuteInPlace()) return true;
  }
  return false;
}

// The first offset from At (8-byte aligned) where a file can start so that
// its data, Base + offset + header, lies at Alignment: At itself, or at
// least a pad file's header further on.
uint64_t AlignedStart(uint64_t At, uint64_t Base, uint32_t Alignment) {
  if (Alignment <= 8) return At;
  const uint64_t Data = Base + At + kFileHeaderSize;
  uint64_t Start = At + (Alignment - Data % Alignment) % Alignment;
  if (Start != At && Start - At < kFileHeaderSize) Start += Alignment;
  return Start;
}

}  // namespace

VolumeInsertResult InsertFilesIntoVolume(const std::vector<uint8_t> &Volume,
                                         const std::vector<std::vector<uint8_t>> &Files,
                                         std::optional<uint32_t> RunAddress) {
  std::string Error;
  const auto Fv = ReadFirmwareVolume(Volume.data(), Volume.size(), Error);
  if (!Fv) throw std::runtime_error("the volume is damaged: " + Error);
  if (Fv->Length != Volume.size()) throw std::runtime_error("bytes follow the volume's FvLength");
  const uint32_t VolumeAlignment = 1u << ((Fv->Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT);
  const uint8_t Erased = Fv->ErasePolarity ? 0xFF : 0x00;

  VolumeInsertResult Result;
  Result.Volume = Volume;
  std::vector<EFI_GUID> Names;
  for (const FfsFileInfo &File : Fv->Files) {
    if (File.Type != EFI_FV_FILETYPE_FFS_PAD) Names.push_back(File.Name);
  }
  uint64_t At = (uint64_t(Fv->FreeSpace) + 7) & ~uint64_t(7);
  for (size_t I = 0; I < Files.size(); ++I) {
    std::vector<uint8_t> File = Files[I];
    const std::string Which = "file " + std::to_string(I + 1);
    const auto Info = ReadFfsFile(File.data(), File.size(), Error);
    if (!Info) throw std::runtime_error(Which + " is not a valid FFS file: " + Error);
    const std::string Named = Which + " (" + FormatGuid(Info->Name) + ")";
    if (Info->ErasePolarity != Fv->ErasePolarity) {
      throw std::runtime_error(Named + " is built for erase polarity " + (Info->ErasePolarity ? "1" : "0") +
                               "; the volume has " + (Fv->ErasePolarity ? "1" : "0"));
    }
    if (std::any_of(Names.begin(), Names.end(), [&](const EFI_GUID &N) { return SameGuid(N, Info->Name); })) {
      throw std::runtime_error(Named + ": the volume already holds a file of that name");
    }
    const uint32_t Alignment = FfsDataAlignment(Info->Attributes);
    if (!RunAddress && Alignment > VolumeAlignment) {
      throw std::runtime_error(Named + " asks for data alignment " + Hex(Alignment) + "; the volume is aligned to " +
                               Hex(VolumeAlignment) + " and its address is not known");
    }
    const bool InPlace = HoldsImageInPlace(*Info);
    if (InPlace && !RunAddress) {
      throw std::runtime_error(Named + " holds an image that executes in place, and where the volume lies is not known "
                               "(its own images do not tell): give its address");
    }
    const uint64_t Start = AlignedStart(At, RunAddress.value_or(0), Alignment);
    if (Start + File.size() > Fv->Length) {
      throw std::runtime_error(Named + " needs " + Hex(File.size()) + " bytes at " + Hex(Start) + "; the volume has " +
                               Hex(Fv->Length - std::min<uint64_t>(At, Fv->Length)) + " free bytes from " + Hex(At));
    }
    InsertedFile Placed;
    Placed.Offset = uint32_t(Start);
    if (InPlace) Placed.RebasedTo = RebaseExecuteInPlaceImage(File, uint32_t(*RunAddress + Start));
    if (Start != At) {
      FvFile Pad;
      Pad.Type = EFI_FV_FILETYPE_FFS_PAD;
      Pad.RawBody.assign(size_t(Start - At - kFileHeaderSize), Erased);
      const std::vector<uint8_t> PadBytes = BuildFfsFile(Pad, Fv->ErasePolarity);
      std::copy(PadBytes.begin(), PadBytes.end(), Result.Volume.begin() + At);
    }
    std::copy(File.begin(), File.end(), Result.Volume.begin() + Start);
    Names.push_back(Info->Name);
    Result.Files.push_back(Placed);
    At = (Start + File.size() + 7) & ~uint64_t(7);
  }
  return Result;
}

}  // namespace Emu
