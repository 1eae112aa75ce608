/*
 * Builds FFS files and firmware volumes as bytes, from sections up to the volume header.
 * BuildFfsFile joins a file's sections behind a header; BuildFirmwareVolumeFromRaw places finished
 * files at the offsets PlanFileOffsets computes, puts pad files into alignment gaps and writes the
 * volume header last. PlanSingleFileVolume and WriteSingleFileVolume do this for one file whose
 * body the caller has already put into the volume buffer. Both paths share the helpers that write
 * headers and checksums. Oversized content, bad alignments and bad block sizes throw.
 */
#include "Emulator/FvBuilder.h"

#include <algorithm>
#include <stdexcept>

#include "Emulator/FfsFormat.h"

namespace Emu {
namespace {

constexpr Guid kFfs2Guid = MakeGuid(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
constexpr uint32_t kFvHeaderLength = 72;  // 56 + one block-map entry + the terminating entry
constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kSectionHeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
constexpr uint32_t kMaxSize24 = 0xFFFFFF;  // sizes of 16 MiB and more need large-file forms, not built here
// Memory mapped, sticky write, read and write enabled and their lock bits.
constexpr uint32_t kFvAttributes = 0x0000F6FF;
constexpr uint32_t kMinimumFvAlignment = 16;

// Little-endian. Bits above 24 are dropped, so callers compare with kMaxSize24 first.
void Put24(uint8_t *Out, uint32_t Value) {
  Out[0] = uint8_t(Value);
  Out[1] = uint8_t(Value >> 8);
  Out[2] = uint8_t(Value >> 16);
}

uint32_t Get24(const uint8_t *In) { return uint32_t(In[0]) | uint32_t(In[1]) << 8 | uint32_t(In[2]) << 16; }

void Put16(uint8_t *Out, size_t At, uint16_t Value) {
  Out[At] = uint8_t(Value);
  Out[At + 1] = uint8_t(Value >> 8);
}

void Put32(uint8_t *Out, size_t At, uint32_t Value) {
  for (int I = 0; I < 4; ++I) Out[At + I] = uint8_t(Value >> (8 * I));
}

void AlignTo(std::vector<uint8_t> &Bytes, size_t Alignment, uint8_t Fill) {
  while (Bytes.size() % Alignment != 0) Bytes.push_back(Fill);
}

// Zero needs its own test because 0 & (0 - 1) is also 0, and callers go on to divide by the value.
bool PowerOfTwo(uint32_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

void AppendSection(std::vector<uint8_t> &Body, uint8_t Type, const uint8_t *Data, size_t Size) {
  if (kSectionHeaderSize + Size > kMaxSize24) throw std::length_error("section too large");
  uint8_t Header[kSectionHeaderSize];
  // The size counts the header but not the padding before the next section: 10 bytes of data give
  // 14.
  Put24(Header, uint32_t(kSectionHeaderSize + Size));
  Header[3] = Type;
  Body.insert(Body.end(), Header, Header + kSectionHeaderSize);
  Body.insert(Body.end(), Data, Data + Size);
}

// Where a file that starts at or after At must start so that its data is
// aligned: there, or at least a pad file's header further on.
uint32_t AlignedFileStart(uint32_t At, uint32_t Alignment) {
  if (Alignment <= 8) return At;
  // With alignment 16, At 72 gives 96 - 24 = 72 and stays. At 80 gives 88, but 8 bytes cannot hold
  // a pad file's header, so the start moves to 104 and leaves exactly 24. This needs At to be a
  // multiple of 8: a gap of 4 would grow to 20, still too small.
  uint32_t Start = (At + kFileHeaderSize + Alignment - 1) / Alignment * Alignment - kFileHeaderSize;
  if (Start != At && Start - At < kFileHeaderSize) Start += Alignment;
  return Start;
}

// A pad file of Size bytes: header and erased body.
std::vector<uint8_t> PadFile(uint32_t Size, bool ErasePolarity) {
  FvFile Pad;
  Pad.Name.fill(0);  // a pad file's name is not used
  Pad.Type = EFI_FV_FILETYPE_FFS_PAD;
  // Size must be at least a header. At exactly 24 the body is empty, and BuildFfsFile then joins
  // an empty section list, which gives a bare header too.
  Pad.RawBody.assign(Size - kFileHeaderSize, ErasePolarity ? 0xFF : 0x00);
  return BuildFfsFile(Pad, ErasePolarity);
}

// The data alignment a built file asks for. Bytes that are not a whole FFS
// file (tests and the board put damaged ones into volumes on purpose) ask
// for none.
uint8_t FileDataAlignmentAttributes(const std::vector<uint8_t> &File) {
  if (File.size() < kFileHeaderSize || Get24(&File[OFFSET_OF(EFI_FFS_FILE_HEADER, Size)]) != File.size()) return 0;
  return File[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)];
}

// The header checksum, and the file checksum over the body (or the fixed
// value where the attributes ask for none), of a file of Size bytes.
void WriteFfsChecksums(uint8_t *File, size_t Size) {
  File[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.Header)] = 0;
  // Header bytes and checksum add up to 0 modulo 256: a sum of 0x3C stores 0xC4, a sum of 0 stores
  // 0. The field is cleared first so that an old value has no part in the sum.
  File[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.Header)] = uint8_t(0x100 - FfsHeaderSum(File));
  if (File[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)] & FFS_ATTRIB_CHECKSUM) {
    File[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.File)] =
        uint8_t(0x100 - Checksum8(File + kFileHeaderSize, Size - kFileHeaderSize));
  } else {
    File[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.File)] = FFS_FIXED_CHECKSUM;
  }
}

}  // namespace

FvSection MakeFreeformSubtypeSection(const Guid &SubType, const std::vector<uint8_t> &Payload) {
  FvSection Section;
  Section.Type = EFI_SECTION_FREEFORM_SUBTYPE_GUID;
  Section.Data.assign(SubType.begin(), SubType.end());
  Section.Data.insert(Section.Data.end(), Payload.begin(), Payload.end());
  return Section;
}

std::vector<uint8_t> BuildSections(const std::vector<FvSection> &Sections) {
  std::vector<uint8_t> Body;
  for (const auto &Section : Sections) {
    if (!PowerOfTwo(Section.DataAlignment)) throw std::invalid_argument("section alignment is not a power of two");
    AlignTo(Body, 4, 0);
    if (Section.DataAlignment > 4) {
      // A raw pad section (a header at least) moves the data to its alignment.
      const uint32_t Alignment = Section.DataAlignment;
      const uint32_t DataAt = uint32_t(Body.size()) + kSectionHeaderSize;
      // For an empty body and alignment 16 the data would start at 4, so the gap is 12: a raw
      // section of 4 header and 8 fill bytes, then the real header at 12 and its data at 16.
      // Offsets count from the start of the body, so the body itself must be placed at that
      // alignment too.
      uint32_t Gap = (Alignment - DataAt % Alignment) % Alignment;
      if (Gap != 0 && Gap < kSectionHeaderSize) Gap += Alignment;
      if (Gap != 0) {
        const std::vector<uint8_t> Fill(Gap - kSectionHeaderSize, 0);
        AppendSection(Body, EFI_SECTION_RAW, Fill.data(), Fill.size());
      }
    }
    AppendSection(Body, Section.Type, Section.Data.data(), Section.Data.size());
  }
  return Body;
}

void UpdateFfsChecksums(std::vector<uint8_t> &File) {
  if (File.size() < kFileHeaderSize) throw std::invalid_argument("not an FFS file");
  WriteFfsChecksums(File.data(), File.size());
}

namespace {

// The header of a file of Size bytes (header included) whose body follows
// it at Out + kFileHeaderSize, checksums included.
void WriteFileHeader(uint8_t *Out, const FvFile &File, uint32_t Size, bool ErasePolarity) {
  std::fill(Out, Out + kFileHeaderSize, uint8_t(0));
  std::copy(File.Name.begin(), File.Name.end(), Out);
  Out[OFFSET_OF(EFI_FFS_FILE_HEADER, Type)] = File.Type;
  Out[OFFSET_OF(EFI_FFS_FILE_HEADER, Attributes)] = File.Attributes;
  Put24(&Out[OFFSET_OF(EFI_FFS_FILE_HEADER, Size)], Size);
  // With erase polarity 1 a state bit counts as set when it is 0, so the live state is stored
  // complemented.
  Out[OFFSET_OF(EFI_FFS_FILE_HEADER, State)] = ErasePolarity ? uint8_t(~kFfsStateLive) : kFfsStateLive;
  // Comes last because the sums read the fields above and, with the checksum attribute, the body,
  // which must already be in place.
  WriteFfsChecksums(Out, Size);
}

// The volume header with its one-entry block map and checksum.
void WriteVolumeHeader(uint8_t *Fv, uint32_t Length, uint32_t Alignment, const FvOptions &Options) {
  std::fill(Fv, Fv + kFvHeaderLength, uint8_t(0));
  // The attribute holds the alignment as an exponent of two: 16 is stored as 4.
  uint32_t AlignmentLog2 = 0;
  while ((1u << AlignmentLog2) < Alignment) ++AlignmentLog2;
  std::copy(kFfs2Guid.begin(), kFfs2Guid.end(), Fv + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FileSystemGuid));
  Put32(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength), Length);
  Put32(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, FvLength) + 4, 0);
  Put32(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature), EFI_FVH_SIGNATURE);
  Put32(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Attributes),
        kFvAttributes | (Options.ErasePolarity ? EFI_FVB2_ERASE_POLARITY : 0) |
            AlignmentLog2 << EFI_FVB2_ALIGNMENT_SHIFT);
  Put16(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, HeaderLength), uint16_t(kFvHeaderLength));
  Put16(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), 0);
  Put16(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, ExtHeaderOffset), 0);
  Fv[OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Revision)] = EFI_FVH_REVISION;
  // Length must be a multiple of BlockSize, as VolumeLength makes it: 0x10000 bytes in blocks of
  // 0x1000 give 16 blocks. The zero pair at 64 ends the map.
  Put32(Fv, 56, Length / Options.BlockSize);
  Put32(Fv, 60, Options.BlockSize);
  Put32(Fv, 64, 0);
  Put32(Fv, 68, 0);
  // The sum covers the whole header, so this comes after the other fields, with the checksum field
  // still zero.
  Put16(Fv, OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Checksum), uint16_t(0x10000 - FvHeaderSum(Fv, kFvHeaderLength)));
}

uint64_t VolumeLength(uint64_t Content, const FvOptions &Options) {
  const uint64_t Length = std::max<uint64_t>(Content, Options.MinimumSize);
  // Worked out in 64 bits so that rounding up near 4 GiB cannot wrap before callers test the
  // result. With 4096-byte blocks, 5000 becomes 8192.
  return (Length + Options.BlockSize - 1) / Options.BlockSize * Options.BlockSize;
}

}  // namespace

std::vector<uint8_t> BuildFfsFile(const FvFile &File, bool ErasePolarity) {
  std::vector<uint8_t> Built;
  if (File.RawBody.empty()) Built = BuildSections(File.Sections);
  // A RawBody that is not empty wins, and Sections are then ignored.
  const std::vector<uint8_t> &Body = File.RawBody.empty() ? Built : File.RawBody;
  const uint32_t Size = uint32_t(kFileHeaderSize + Body.size());
  if (kFileHeaderSize + Body.size() > kMaxSize24) throw std::length_error("file too large");

  std::vector<uint8_t> Out(Size);
  std::copy(Body.begin(), Body.end(), Out.begin() + kFileHeaderSize);
  WriteFileHeader(Out.data(), File, Size, ErasePolarity);
  return Out;
}

std::vector<uint32_t> PlanFileOffsets(const std::vector<std::vector<uint8_t>> &Files) {
  std::vector<uint32_t> Offsets;
  uint64_t At = kFvHeaderLength;
  for (const auto &File : Files) {
    // Offsets count from the start of the volume. A first file of 30 bytes at 72 ends at 102, so
    // the next one starts at 104 unless its data alignment moves it further.
    At = (At + 7) / 8 * 8;
    At = AlignedFileStart(uint32_t(At), FfsDataAlignment(FileDataAlignmentAttributes(File)));
    Offsets.push_back(uint32_t(At));
    At += File.size();
    if (At > 0xFFFFFFFFu) throw std::length_error("volume too large");
  }
  return Offsets;
}

uint64_t PlanVolumeLength(const std::vector<std::vector<uint8_t>> &Files, const FvOptions &Options) {
  if (!PowerOfTwo(Options.BlockSize) || Options.BlockSize < 512) throw std::invalid_argument("bad block size");
  const std::vector<uint32_t> Offsets = PlanFileOffsets(Files);
  const uint64_t FilesEnd = Files.empty() ? kFvHeaderLength : uint64_t(Offsets.back()) + Files.back().size();
  return VolumeLength(FilesEnd, Options);
}

std::vector<uint8_t> BuildFirmwareVolumeFromRaw(const std::vector<std::vector<uint8_t>> &Files,
                                                const FvOptions &Options) {
  const uint64_t Planned = PlanVolumeLength(Files, Options);
  if (Planned > 0xFFFFFFFFu) throw std::length_error("volume too large");
  const uint8_t Erased = Options.ErasePolarity ? 0xFF : 0x00;
  const std::vector<uint32_t> Offsets = PlanFileOffsets(Files);
  std::vector<uint8_t> Fv;
  Fv.reserve(size_t(Planned));
  Fv.resize(kFvHeaderLength, 0);
  uint32_t Alignment = kMinimumFvAlignment;
  for (size_t I = 0; I < Files.size(); ++I) {
    AlignTo(Fv, 8, Erased);
    // After AlignTo the size equals the position the plan had reached, so a difference here is the
    // room AlignedFileStart left, which is enough for a pad file's header.
    if (Offsets[I] > Fv.size()) {
      const std::vector<uint8_t> Pad = PadFile(uint32_t(Offsets[I] - Fv.size()), Options.ErasePolarity);
      Fv.insert(Fv.end(), Pad.begin(), Pad.end());
    }
    Fv.insert(Fv.end(), Files[I].begin(), Files[I].end());
    // The offsets align data only relative to the volume's start, so the volume must ask for at
    // least the largest alignment among its files.
    Alignment = std::max(Alignment, FfsDataAlignment(FileDataAlignmentAttributes(Files[I])));
  }
  Fv.resize(size_t(Planned), Erased);
  WriteVolumeHeader(Fv.data(), uint32_t(Planned), Alignment, Options);
  return Fv;
}

SingleFileVolumeLayout PlanSingleFileVolume(uint32_t BodySize, const FvOptions &Options) {
  if (!PowerOfTwo(Options.BlockSize) || Options.BlockSize < 512) throw std::invalid_argument("bad block size");
  if (kFileHeaderSize + uint64_t(BodySize) > kMaxSize24) throw std::length_error("file too large");
  // The file stands at the first 8-byte boundary after the header, which
  // the header's length already is.
  static_assert(kFvHeaderLength % 8 == 0);
  const uint64_t Length = VolumeLength(kFvHeaderLength + kFileHeaderSize + uint64_t(BodySize), Options);
  if (Length > 0xFFFFFFFFu) throw std::length_error("volume too large");
  return {kFvHeaderLength + kFileHeaderSize, uint32_t(Length)};
}

void WriteSingleFileVolume(uint8_t *Volume, const FvFile &File, uint32_t BodySize, const FvOptions &Options) {
  if (FfsDataAlignment(File.Attributes) > 8) throw std::invalid_argument("an aligned file needs a pad file before it");
  const SingleFileVolumeLayout Layout = PlanSingleFileVolume(BodySize, Options);
  const uint32_t FileEnd = Layout.BodyOffset + BodySize;
  std::fill(Volume + FileEnd, Volume + Layout.Length, Options.ErasePolarity ? uint8_t(0xFF) : uint8_t(0x00));
  WriteFileHeader(Volume + kFvHeaderLength, File, kFileHeaderSize + BodySize, Options.ErasePolarity);
  WriteVolumeHeader(Volume, Layout.Length, kMinimumFvAlignment, Options);
}

std::vector<uint8_t> BuildFirmwareVolumeFromRaw(const std::vector<std::vector<uint8_t>> &Files, uint32_t MinimumSize,
                                                bool ErasePolarity) {
  FvOptions Options;
  Options.MinimumSize = MinimumSize;
  Options.ErasePolarity = ErasePolarity;
  return BuildFirmwareVolumeFromRaw(Files, Options);
}

std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FvFile> &Files, uint32_t MinimumSize, bool ErasePolarity) {
  std::vector<std::vector<uint8_t>> Built;
  // Files and volume must get the same polarity, because it decides how each file's state byte is
  // stored and read.
  for (const auto &File : Files) Built.push_back(BuildFfsFile(File, ErasePolarity));
  return BuildFirmwareVolumeFromRaw(Built, MinimumSize, ErasePolarity);
}

}  // namespace Emu
