/*
 * Keeps the firmware volumes announced through volume info PPIs and answers lookups for volumes,
 * files, sections and file details in them. A notify descriptor carries each announcement to
 * AddReportedVolume, which stores the address of an accepted volume in mVolumes or a reason in
 * mRefusedVolumes. Handles given to callers are plain addresses inside those volumes, so each file
 * or section lookup first checks its handle against mVolumes. Headers are read in place on every
 * call, so a listed volume has to stay mapped where it was reported.
 */
#include "Emulator/PeiVolumeServices.h"

#include <algorithm>
#include <cstddef>
#include <cstdio>

#include "Emulator/DepexExpression.h"
#include "Emulator/FirmwareMemory.h"
#include "Emulator/FvReader.h"
#include "Emulator/GuestMemory.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

bool IsLiveFile(const EFI_FFS_FILE_HEADER *File, bool ErasePolarity) {
  // With erase polarity set, an erased bit reads 1 and a state bit is set by clearing it, so the
  // byte is inverted first: a stored 0xF8 becomes 0x07, which has header valid and data valid set
  // and counts as live.
  const uint8_t State = ErasePolarity ? uint8_t(~File->State) : File->State;
  return (State & EFI_FILE_HEADER_VALID) && (State & EFI_FILE_DATA_VALID) &&
         !(State & EFI_FILE_DELETED) && !(State & EFI_FILE_HEADER_INVALID);
}

} // namespace

// Returns the descriptor embedded in a larger record, from which OnVolumeReported recovers the
// owner. The record holds a raw pointer to this object, which must therefore outlive the
// notification.
EFI_PEI_NOTIFY_DESCRIPTOR *PeiVolumeServices::MakeReportNotify(FirmwareMemory &Memory) {
  auto *Report = Memory.New<ReportNotifyDescriptor>();
  Report->Descriptor = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                        Memory.Copy(gEfiPeiFirmwareVolumeInfoPpiGuid), &PeiVolumeServices::OnVolumeReported};
  Report->Owner = this;
  return &Report->Descriptor;
}

void PeiVolumeServices::AddReportedVolume(
    const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *Info) {
  if (Info == nullptr) {
    mRefusedVolumes.push_back("a volume info PPI without a volume");
    return;
  }
  Guest::In(Info, "FirmwareVolumeInfoPpi");
  if (Info->FvInfo == nullptr) {
    mRefusedVolumes.push_back("a volume info PPI without a volume");
    return;
  }
  // The whole volume is read as the PPI gives its size.
  Guest::Require(Info->FvInfo, Info->FvInfoSize, GuestAccess::Read, "FirmwareVolumeInfoPpi.FvInfo");
  const auto *Image = static_cast<const uint8_t *>(Info->FvInfo);
  char Where[32];
  std::snprintf(Where, sizeof(Where), "volume at 0x%08X", Addr(Image));
  // This test comes before the format and content checks, so repeating an accepted address adds
  // neither a volume nor a refusal. Refused addresses are not remembered here, and reporting one
  // again is judged afresh.
  for (const uint8_t *Known : mVolumes) {
    if (Known == Image) return;  // reported again: one volume
  }
  if (!SameGuid(&Info->FvFormat, &gEfiFirmwareFileSystem2Guid)) {
    mRefusedVolumes.push_back(std::string(Where) + ": format " + FormatGuid(Info->FvFormat) + " is not FFS2");
    return;
  }
  std::string Error;
  // The parsed result serves only as a validity test; just the address is kept.
  const auto Volume = ReadFirmwareVolume(Image, Info->FvInfoSize, Error);
  if (!Volume) {
    mRefusedVolumes.push_back(std::string(Where) + ": " + Error);
    return;
  }
  mVolumes.push_back(Image);
}

EFI_STATUS EFIAPI PeiVolumeServices::OnVolumeReported(
    EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *Notify, VOID *Ppi) {
  // Steps back from the embedded descriptor to its enclosing record. This holds only for
  // descriptors made by MakeReportNotify.
  auto *Report = reinterpret_cast<ReportNotifyDescriptor *>(
      reinterpret_cast<uint8_t *>(Notify) -
      offsetof(ReportNotifyDescriptor, Descriptor));
  Report->Owner->AddReportedVolume(
      static_cast<const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *>(Ppi));
  return EFI_SUCCESS;
}

const EFI_FIRMWARE_VOLUME_HEADER *
PeiVolumeServices::VolumeOf(const void *Address) const {
  const uint32_t At = Addr(Address);
  for (const uint8_t *Volume : mVolumes) {
    const auto *Header =
        reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Volume);
    // The range is half open, so the address just past a volume is not in it. FvLength is 64 bits
    // wide, which keeps the sum from wrapping for a volume that ends at 4 GiB.
    if (At >= Addr(Volume) && At < Addr(Volume) + Header->FvLength)
      return Header;
  }
  return nullptr;
}

// The volume of a file handle: the handle lies in it where a file can
// start (8-byte aligned from the volume's start) with room for the header.
const EFI_FIRMWARE_VOLUME_HEADER *
PeiVolumeServices::VolumeOfFile(const void *File) const {
  const EFI_FIRMWARE_VOLUME_HEADER *Fv = VolumeOf(File);
  if (Fv == nullptr || (Addr(File) - Addr(Fv)) % 8 != 0 ||
      uint64_t(Addr(File)) + sizeof(EFI_FFS_FILE_HEADER) > uint64_t(Addr(Fv)) + Fv->FvLength)
    return nullptr;
  return Fv;
}

EFI_STATUS
PeiVolumeServices::FfsFindNextVolume(UINTN Instance,
                                     EFI_PEI_FV_HANDLE *Volume) const {
  if (Volume == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Volume, "VolumeHandle");
  // Instance counts accepted volumes from zero in the order they were reported; refused ones leave
  // no gap.
  if (Instance >= mVolumes.size())
    return EFI_NOT_FOUND;
  *Volume = const_cast<uint8_t *>(mVolumes[Instance]);
  return EFI_SUCCESS;
}

EFI_STATUS PeiVolumeServices::FfsFindNextFile(EFI_FV_FILETYPE Type,
                                              EFI_PEI_FV_HANDLE Volume,
                                              EFI_PEI_FILE_HANDLE *File) const {
  if (Volume == nullptr || File == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(File, "FileHandle");
  // *File is both input and output: null starts the search, a previous handle continues after it,
  // and it keeps its value when nothing is found.
  return NextFile(Type, Volume, *File);
}

// The live file of Type after File (the first when File is null).
EFI_STATUS PeiVolumeServices::NextFile(EFI_FV_FILETYPE Type,
                                       EFI_PEI_FV_HANDLE Volume,
                                       EFI_PEI_FILE_HANDLE &File) const {
  const auto *Fv = static_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Volume);
  // The handle must be the exact start of a listed volume, not merely an address inside one.
  // Callers rule out null beforehand, since a null handle would equal VolumeOf's null result and
  // then be dereferenced.
  if (VolumeOf(Fv) != Fv || Fv->Signature != EFI_FVH_SIGNATURE)
    return EFI_INVALID_PARAMETER;
  const bool Erase = (Fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint32_t Start = Addr(Fv), End = Start + uint32_t(Fv->FvLength);
  uint32_t At = Start + ALIGN_VALUE(uint32_t(Fv->HeaderLength), 8u);
  if (File != nullptr) {
    const auto *Previous = static_cast<const EFI_FFS_FILE_HEADER *>(File);
    if (VolumeOfFile(Previous) != Fv)
      return EFI_INVALID_PARAMETER;
    // Files start on 8-byte boundaries, so a previous file of size 0x1D puts the next one 0x20
    // bytes further on.
    At = Addr(Previous) + ALIGN_VALUE(FfsSize24(Previous->Size), 8u);
  }
  while (At + sizeof(EFI_FFS_FILE_HEADER) <= End) {
    const auto *Header = Ptr<const EFI_FFS_FILE_HEADER>(At);
    const uint32_t Size = FfsSize24(Header->Size);
    // A size of 0xFFFFFF is what erased flash reads as. Demanding at least a header's size also
    // guarantees that each pass moves forward, so the walk ends.
    if (Size == 0xFFFFFF || Size < sizeof(EFI_FFS_FILE_HEADER) ||
        At + Size > End)
      break; // erased or corrupt
    // A file that is deleted or incomplete is stepped over by its size rather than ending the
    // walk. EFI_FV_FILETYPE_ALL matches every type, pad files included.
    if (IsLiveFile(Header, Erase) &&
        (Type == EFI_FV_FILETYPE_ALL || Header->Type == Type)) {
      File = const_cast<EFI_FFS_FILE_HEADER *>(Header);
      return EFI_SUCCESS;
    }
    At += ALIGN_VALUE(Size, 8u);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS
PeiVolumeServices::FfsFindFileByName(const EFI_GUID *Name,
                                     EFI_PEI_FV_HANDLE Volume,
                                     EFI_PEI_FILE_HANDLE *File) const {
  if (Name == nullptr || Volume == nullptr || File == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::In(Name, "FileName");
  Guest::Out(File, "FileHandle");
  // The search starts from a local null handle, so the caller's *File is not used as a starting
  // point and is written only on a match.
  EFI_PEI_FILE_HANDLE Candidate = nullptr;
  // Any failure ends the loop, so a handle that is not a listed volume gives EFI_NOT_FOUND here,
  // unlike in FfsFindNextFile.
  while (NextFile(EFI_FV_FILETYPE_ALL, Volume, Candidate) ==
         EFI_SUCCESS) {
    if (SameGuid(&static_cast<const EFI_FFS_FILE_HEADER *>(Candidate)->Name,
                 Name)) {
      *File = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

// Looks only at the file's top-level sections and returns the first of the wanted type; sections
// nested inside an encapsulating one are not searched.
EFI_STATUS PeiVolumeServices::FfsFindSectionData(EFI_SECTION_TYPE Type,
                                                 EFI_PEI_FILE_HANDLE File,
                                                 void **Data) const {
  if (File == nullptr || Data == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Data, "SectionData");
  const auto *Header = static_cast<const EFI_FFS_FILE_HEADER *>(File);
  const auto *Fv = VolumeOfFile(Header);
  if (Fv == nullptr)
    return EFI_INVALID_PARAMETER;
  const uint32_t VolumeEnd = Addr(Fv) + uint32_t(Fv->FvLength);
  // A file handle is any address in a volume: its size stays inside it.
  const uint32_t End = std::min<uint64_t>(uint64_t(Addr(Header)) + FfsSize24(Header->Size), VolumeEnd);
  uint32_t At = Addr(Header) + sizeof(EFI_FFS_FILE_HEADER);
  while (At + sizeof(EFI_COMMON_SECTION_HEADER) <= End) {
    const auto *Section = Ptr<const EFI_COMMON_SECTION_HEADER>(At);
    const uint32_t Size = FfsSize24(Section->Size);
    // A size below the 4-byte section header would let the walk stall, and one past End would
    // leave the file, so either stops the search.
    if (Size < sizeof(EFI_COMMON_SECTION_HEADER) || At + Size > End)
      break;
    if (Section->Type == Type) {
      *Data = Ptr<void>(At + sizeof(EFI_COMMON_SECTION_HEADER));
      return EFI_SUCCESS;
    }
    // Sections are padded to 4 bytes: one of size 0x15 is followed by the next at 0x18 from its
    // start.
    At += ALIGN_VALUE(Size, 4u);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiVolumeServices::FfsGetFileInfo(EFI_PEI_FILE_HANDLE File,
                                             EFI_FV_FILE_INFO *Info) const {
  if (File == nullptr || Info == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Info, "FileInfo");
  auto *Header = static_cast<EFI_FFS_FILE_HEADER *>(File);
  // The size check keeps the BufferSize subtraction below from wrapping around when a header
  // claims fewer than its own 24 bytes.
  if (VolumeOfFile(Header) == nullptr || FfsSize24(Header->Size) < sizeof(EFI_FFS_FILE_HEADER))
    return EFI_INVALID_PARAMETER;
  // Made aside and stored whole: firmware may hand over an Info that
  // overlaps the file it asks about.
  EFI_FV_FILE_INFO Result{};
  Result.FileName = Header->Name;
  Result.FileType = Header->Type;
  Result.FileAttributes = Header->Attributes;
  // Points into the volume itself, with no copy made. A file size of 0x118 gives a BufferSize of
  // 0x100 after the 24-byte header.
  Result.Buffer = Header + 1;
  Result.BufferSize = FfsSize24(Header->Size) - sizeof(EFI_FFS_FILE_HEADER);
  Guest::Store(Info, Result);
  return EFI_SUCCESS;
}

} // namespace Emu
