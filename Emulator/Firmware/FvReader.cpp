#include "Emulator/FvReader.h"

#include <cstdio>
#include <cstring>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/HexText.h"

namespace Emu {
namespace {

constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kBlockMapOffset = OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, BlockMap);
// This value in the 24-bit size field of a section means that the real size is the 32-bit word
// after the common header.
constexpr uint32_t kSize24Extended = 0xFFFFFF;

uint16_t Read16(const uint8_t *At) { return uint16_t(At[0] | At[1] << 8); }
uint32_t Read32(const uint8_t *At) {
  uint32_t Value;
  std::memcpy(&Value, At, 4);
  return Value;
}
uint32_t Read24(const uint8_t *At) { return uint32_t(At[0]) | uint32_t(At[1]) << 8 | uint32_t(At[2]) << 16; }

// An empty range passes, which lets a volume with no free space through. FirstOther is written
// only when a byte differs.
bool AllBytesAre(const uint8_t *Bytes, size_t Size, uint8_t Value, size_t *FirstOther = nullptr) {
  for (size_t I = 0; I < Size; ++I) {
    if (Bytes[I] != Value) {
      if (FirstOther != nullptr) *FirstOther = I;
      return false;
    }
  }
  return true;
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

// File types whose body is sections (raw, pad and the OEM, debug and FFS
// ranges hold bytes of their own).
bool HoldsSections(uint8_t Type) {
  // A type below 0xC0 that has no name here still counts as holding sections, so a body in another
  // form makes ReadFile fail.
  return Type != EFI_FV_FILETYPE_RAW && Type != EFI_FV_FILETYPE_FFS_PAD && Type < 0xC0 && Type != 0x00;
}

// A UCS-2 string of Size bytes that ends with its NUL (and holds no other).
bool IsUcs2String(const uint8_t *Bytes, size_t Size) {
  if (Size < 2 || Size % 2 != 0) return false;
  for (size_t I = 0; I + 2 < Size; I += 2) {
    if (Read16(Bytes + I) == 0) return false;
  }
  return Read16(Bytes + Size - 2) == 0;
}

// What a section of a known type must hold; empty when it does.
std::string CheckSectionContents(const FfsSectionInfo &S) {
  // The decoders' results are dropped and only the text they leave in Why counts, so a decoder
  // must set it on failure and leave it empty on success. ListSection decodes the same bytes again
  // later.
  std::string Why;
  switch (S.Type) {
    case EFI_SECTION_PEI_DEPEX:
      DepexExpression::Decode(S.Data, S.DataSize, Why);
      return Why.empty() ? Why : "dependency expression: " + Why;
    case EFI_SECTION_PE32:
      Pe32Image::Parse(S.Data, S.DataSize, Why);
      return Why.empty() ? Why : "PE32 image: " + Why;
    case EFI_SECTION_USER_INTERFACE:
      return IsUcs2String(S.Data, S.DataSize) ? "" : "the name is not a NUL-terminated UCS-2 string";
    case EFI_SECTION_VERSION:
      return S.DataSize >= 2 && IsUcs2String(S.Data + 2, S.DataSize - 2)
                 ? ""
                 : "the version is not a build number and a NUL-terminated UCS-2 string";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID:
      return S.DataSize >= sizeof(EFI_GUID) ? "" : "too short for its subtype GUID";
    case EFI_SECTION_GUID_DEFINED: {
      // S.Data starts after the common header, so the size needed here is that of the GUID and the
      // two 16-bit fields: 24 - 4 = 20 bytes.
      constexpr uint32_t kFixed = sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
      if (S.HeaderSize != sizeof(EFI_COMMON_SECTION_HEADER)) return "";  // large form: offsets not decoded
      if (S.DataSize < kFixed) return "too short for its definition GUID";
      // The offset is counted from the section's start, not from S.Data. It must clear the 24-byte
      // header and may equal S.Size, which leaves the section with no data.
      const uint16_t DataOffset = Read16(S.Data + sizeof(EFI_GUID));
      return DataOffset >= sizeof(EFI_GUID_DEFINED_SECTION) && DataOffset <= S.Size ? ""
                                                                                    : "its data offset lies outside it";
    }
    default:
      return "";
  }
}

std::string SectionLabel(size_t Index, const FfsSectionInfo &S) {
  return "section " + std::to_string(Index) + " (" + SectionTypeName(S.Type) + ", at " + Hex(S.Offset) + ")";
}

// The sections of a file body; Body starts at BodyOffset from the file.
bool ReadSections(const uint8_t *File, uint32_t BodyOffset, uint32_t FileSize, std::vector<FfsSectionInfo> &Sections,
                  std::string &Error) {
  uint32_t At = BodyOffset;
  while (At < FileSize) {
    if (FileSize - At < sizeof(EFI_COMMON_SECTION_HEADER)) {
      Error = std::to_string(FileSize - At) + " bytes at " + Hex(At) + " are too short for a section header";
      return false;
    }
    FfsSectionInfo S{};
    S.Offset = At;
    S.Type = File[At + 3];
    S.Size = Read24(File + At);
    S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER);
    if (S.Size == kSize24Extended) {
      if (FileSize - At < sizeof(EFI_COMMON_SECTION_HEADER2)) {
        Error = "section at " + Hex(At) + ": too short for its extended size";
        return false;
      }
      S.Size = Read32(File + At + sizeof(EFI_COMMON_SECTION_HEADER));
      S.HeaderSize = sizeof(EFI_COMMON_SECTION_HEADER2);
    }
    // A size below the header's would make DataSize wrap, and a size of 0 would keep the walk at
    // the same place.
    if (S.Size < S.HeaderSize) {
      Error = "section at " + Hex(At) + ": size " + Hex(S.Size) + " is smaller than its header";
      return false;
    }
    if (S.Size > FileSize - At) {
      Error = "section at " + Hex(At) + ": size " + Hex(S.Size) + " runs past the end of the file";
      return false;
    }
    S.Data = File + At + S.HeaderSize;
    S.DataSize = S.Size - S.HeaderSize;
    const std::string Why = CheckSectionContents(S);
    if (!Why.empty()) {
      Error = SectionLabel(Sections.size(), S) + ": " + Why;
      return false;
    }
    Sections.push_back(S);
    // Sections start on 4-byte boundaries counted from the file's start: one at 0x18 with size
    // 0x1D ends at 0x35 and the next starts at 0x38. The last section needs no padding, as a Next
    // at or past FileSize just ends the loop.
    const uint32_t Next = (At + S.Size + 3) & ~3u;
    if (Next <= At) break;  // wrapped: the file ends here
    At = Next;
  }
  size_t Dependencies = 0;
  for (const auto &S : Sections) Dependencies += S.Type == EFI_SECTION_PEI_DEPEX;
  if (Dependencies > 1) {
    Error = std::to_string(Dependencies) + " PEI dependency sections (a file has at most one)";
    return false;
  }
  return true;
}

// One file whose header starts at Bytes, with Available bytes up to the end
// of what holds it.
bool ReadFile(const uint8_t *Bytes, size_t Available, bool ErasePolarity, FfsFileInfo &File, std::string &Error) {
  if (Available < kFileHeaderSize) {
    Error = "too short for a file header (" + std::to_string(Available) + " bytes)";
    return false;
  }
  EFI_FFS_FILE_HEADER Header;
  std::memcpy(&Header, Bytes, sizeof(Header));
  File = {};
  File.Name = Header.Name;
  File.Type = Header.Type;
  File.Attributes = Header.Attributes;
  File.State = Header.State;
  // A state bit counts as set when it differs from the erased value, so the raw byte means nothing
  // without the polarity.
  File.StateBits = FfsStateBits(Header.State, ErasePolarity);
  File.ErasePolarity = ErasePolarity;
  File.Size = Read24(Header.Size);
  File.Live = FfsStateIsLive(File.StateBits);
  File.Bytes = Bytes;
  if (Header.Attributes & FFS_ATTRIB_LARGE_FILE) {
    Error = "the large-file attribute is set, which an FFS2 volume does not have";
    return false;
  }
  if (File.Size < kFileHeaderSize) {
    Error = "size " + Hex(File.Size) + " is smaller than the file header";
    return false;
  }
  if (File.Size > Available) {
    Error = "size " + Hex(File.Size) + " runs " + Hex(File.Size - Available) + " bytes past the end";
    return false;
  }
  const uint8_t HeaderSum = FfsHeaderSum(Bytes);
  if (HeaderSum != 0) {
    Error = "header checksum invalid (the header sums to " + Hex(HeaderSum) + ", not 0)";
    return false;
  }
  // The data of a file that is not live is not summed, so a mismatch there does not fail the
  // volume; its header sum and its sections are still checked.
  if (File.Live) {
    File.DataChecksumChecked = true;
    if (Header.Attributes & FFS_ATTRIB_CHECKSUM) {
      // Checksum and data must cancel out in eight bits: if the data sums to 0x30, the stored byte
      // has to be 0xD0, because 0x30 + 0xD0 = 0x100 and the cast drops the carry.
      const uint8_t Sum = uint8_t(Checksum8(Bytes + kFileHeaderSize, File.Size - kFileHeaderSize) + Header.IntegrityCheck.File);
      if (Sum != 0) {
        Error = "data checksum invalid (data and checksum sum to " + Hex(Sum) + ", not 0)";
        return false;
      }
    } else if (Header.IntegrityCheck.File != FFS_FIXED_CHECKSUM) {
      Error = "data checksum " + Hex(Header.IntegrityCheck.File) + " where a file without the checksum attribute has 0xAA";
      return false;
    }
  }
  File.HasSections = HoldsSections(File.Type);
  if (File.HasSections && !ReadSections(Bytes, kFileHeaderSize, File.Size, File.Sections, Error)) return false;
  return true;
}

std::string FileLabel(size_t Index, uint32_t Offset, const uint8_t *Header) {
  EFI_GUID Name;
  std::memcpy(&Name, Header, sizeof(Name));
  return "file " + std::to_string(Index) + " (" + FormatGuid(Name) + ", at " + Hex(Offset) + ")";
}

}  // namespace

bool LooksLikeFirmwareVolume(const uint8_t *Bytes, size_t Size) {
  return Size >= sizeof(EFI_FIRMWARE_VOLUME_HEADER) &&
         Read32(Bytes + OFFSET_OF(EFI_FIRMWARE_VOLUME_HEADER, Signature)) == EFI_FVH_SIGNATURE;
}

std::optional<FvInfo> ReadFirmwareVolume(const uint8_t *Bytes, size_t Size, std::string &Error) {
  auto Fail = [&](const std::string &Why) {
    Error = Why;
    return std::nullopt;
  };
  if (Size < sizeof(EFI_FIRMWARE_VOLUME_HEADER)) return Fail("too short for a volume header (" + std::to_string(Size) + " bytes)");
  EFI_FIRMWARE_VOLUME_HEADER Header;
  std::memcpy(&Header, Bytes, sizeof(Header));
  if (Header.Signature != EFI_FVH_SIGNATURE) return Fail("no _FVH signature at offset 0x28");
  FvInfo Fv{};
  Fv.FileSystem = Header.FileSystemGuid;
  Fv.Length = Header.FvLength;
  Fv.Attributes = Header.Attributes;
  Fv.HeaderLength = Header.HeaderLength;
  Fv.ExtHeaderOffset = Header.ExtHeaderOffset;
  Fv.Revision = Header.Revision;
  Fv.ErasePolarity = (Header.Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  if (Fv.Length > Size) return Fail("FvLength " + Hex(Fv.Length) + " is larger than the " + Hex(Size) + " bytes there are");
  if (Header.HeaderLength < sizeof(EFI_FIRMWARE_VOLUME_HEADER) || Header.HeaderLength % 2 != 0 ||
      Header.HeaderLength > Fv.Length) {
    return Fail("header length " + Hex(Header.HeaderLength) + " is not an even size between the fixed header and FvLength");
  }
  const uint16_t Sum = FvHeaderSum(Bytes, Header.HeaderLength);
  if (Sum != 0) return Fail("header checksum invalid (the header's words sum to " + Hex(Sum) + ", not 0)");
  if (Header.Revision != EFI_FVH_REVISION) return Fail("revision " + std::to_string(Header.Revision) + ", not 2");
  if (!SameGuid(Header.FileSystemGuid, gEfiFirmwareFileSystem2Guid)) {
    return Fail("file system " + FormatGuid(Header.FileSystemGuid) + " is not FFS2");
  }

  // Block map: entries up to the zero one, inside the header, covering
  // FvLength exactly. Each entry is at most 2^64 - 2^33 + 1 bytes, so the sum
  // is checked as it grows: entries could wrap it round to FvLength.
  uint64_t Covered = 0;
  for (uint32_t At = kBlockMapOffset;; At += sizeof(EFI_FV_BLOCK_MAP_ENTRY)) {
    if (At + sizeof(EFI_FV_BLOCK_MAP_ENTRY) > Header.HeaderLength) return Fail("the block map has no terminating entry");
    const uint32_t Blocks = Read32(Bytes + At), Length = Read32(Bytes + At + 4);
    if (Blocks == 0 && Length == 0) break;
    if (Blocks == 0 || Length == 0) return Fail("block-map entry at " + Hex(At) + " has a zero count or length");
    const uint64_t Entry = uint64_t(Blocks) * Length;
    if (Entry > Fv.Length - Covered) {
      return Fail("the block map covers more than FvLength " + Hex(Fv.Length) + " by its entry at " + Hex(At));
    }
    Fv.BlockMap.emplace_back(Blocks, Length);
    Covered += Entry;
  }
  if (Covered != Fv.Length) return Fail("the block map covers " + Hex(Covered) + " bytes, FvLength is " + Hex(Fv.Length));

  uint64_t FilesAt = Header.HeaderLength;
  if (Header.ExtHeaderOffset != 0) {
    const uint64_t ExtAt = Header.ExtHeaderOffset;
    if (ExtAt < Header.HeaderLength || ExtAt + sizeof(EFI_FIRMWARE_VOLUME_EXT_HEADER) > Fv.Length) {
      return Fail("extended header offset " + Hex(ExtAt) + " lies outside the volume");
    }
    EFI_FIRMWARE_VOLUME_EXT_HEADER Ext;
    std::memcpy(&Ext, Bytes + ExtAt, sizeof(Ext));
    if (Ext.ExtHeaderSize < sizeof(Ext) || ExtAt + Ext.ExtHeaderSize > Fv.Length) {
      return Fail("extended header size " + Hex(Ext.ExtHeaderSize) + " is out of range");
    }
    Fv.FvName = Ext.FvName;
    FilesAt = ExtAt + Ext.ExtHeaderSize;
  }

  const uint8_t Erased = Fv.ErasePolarity ? 0xFF : 0x00;
  uint64_t At = (FilesAt + 7) & ~uint64_t(7);
  while (At < Fv.Length) {
    const uint64_t Left = Fv.Length - At;
    if (Left < kFileHeaderSize || AllBytesAre(Bytes + At, kFileHeaderSize, Erased)) break;
    FfsFileInfo File;
    std::string Why;
    if (!ReadFile(Bytes + At, size_t(Left), Fv.ErasePolarity, File, Why)) {
      return Fail(FileLabel(Fv.Files.size(), uint32_t(At), Bytes + At) + ": " + Why);
    }
    File.Offset = uint32_t(At);
    Fv.Files.push_back(std::move(File));
    At = (At + Fv.Files.back().Size + 7) & ~uint64_t(7);
  }
  Fv.FreeSpace = uint32_t(std::min<uint64_t>(At, Fv.Length));
  size_t Other = 0;
  if (!AllBytesAre(Bytes + Fv.FreeSpace, size_t(Fv.Length - Fv.FreeSpace), Erased, &Other)) {
    return Fail("byte at " + Hex(Fv.FreeSpace + Other) + " in the free space after the last file is not erased");
  }
  return Fv;
}

bool ReadSectionList(const uint8_t *Bytes, uint32_t Begin, uint32_t End, std::vector<FfsSectionInfo> &Sections,
                     std::string &Error) {
  Sections.clear();
  return ReadSections(Bytes, Begin, End, Sections, Error);
}

std::optional<FfsFileInfo> ReadFfsFile(const uint8_t *Bytes, size_t Size, std::string &Error) {
  if (Size < kFileHeaderSize) {
    Error = "too short for a file header (" + std::to_string(Size) + " bytes)";
    return std::nullopt;
  }
  // States use bits 0 to 5: with erase polarity 1 the unused high bits stay set.
  const bool ErasePolarity = (Bytes[OFFSET_OF(EFI_FFS_FILE_HEADER, State)] & 0x80) != 0;
  const uint32_t Declared = Read24(Bytes + OFFSET_OF(EFI_FFS_FILE_HEADER, Size));
  // Bytes after a single file are refused, while in a volume they belong to what follows it. A
  // size below the header's or above Size is passed on, as ReadFile has its own message for it.
  if (Declared >= kFileHeaderSize && Declared < Size) {
    Error = "the header gives " + Hex(Declared) + " bytes, the file has " + Hex(Size);
    return std::nullopt;
  }
  FfsFileInfo File;
  if (!ReadFile(Bytes, Size, ErasePolarity, File, Error)) return std::nullopt;
  return File;
}

// Stops at the first NUL or when fewer than two bytes are left, so an odd last byte is ignored and
// a NUL is not required.
std::string Ucs2ToUtf8(const uint8_t *Bytes, size_t Size) {
  std::string Text;
  for (size_t I = 0; I + 1 < Size; I += 2) {
    const uint16_t C = Read16(Bytes + I);
    if (C == 0) break;
    if (C < 0x80) {
      Text += char(C);
    } else if (C < 0x800) {
      Text += char(0xC0 | C >> 6);
      Text += char(0x80 | (C & 0x3F));
    } else {
      const uint16_t Code = C >= 0xD800 && C < 0xE000 ? 0xFFFD : C;  // a lone surrogate is no character
      // Three bytes carry 4, 6 and 6 bits: 0x20AC becomes E2 82 AC. The halves of a surrogate pair
      // are replaced one by one, giving two U+FFFD.
      Text += char(0xE0 | Code >> 12);
      Text += char(0x80 | ((Code >> 6) & 0x3F));
      Text += char(0x80 | (Code & 0x3F));
    }
  }
  return Text;
}

const char *FileTypeName(uint8_t Type) {
  switch (Type) {
    case EFI_FV_FILETYPE_RAW: return "raw";
    case EFI_FV_FILETYPE_FREEFORM: return "freeform";
    case EFI_FV_FILETYPE_SECURITY_CORE: return "SEC core";
    case EFI_FV_FILETYPE_PEI_CORE: return "PEI core";
    case EFI_FV_FILETYPE_DXE_CORE: return "DXE core";
    case EFI_FV_FILETYPE_PEIM: return "PEIM";
    case EFI_FV_FILETYPE_DRIVER: return "driver";
    case 0x08: return "combined PEIM/driver";
    case 0x09: return "application";
    case 0x0A: return "MM";
    case 0x0B: return "firmware volume image";
    case EFI_FV_FILETYPE_FFS_PAD: return "pad";
    default: return "other";
  }
}

const char *SectionTypeName(uint8_t Type) {
  switch (Type) {
    case EFI_SECTION_COMPRESSION: return "compression";
    case EFI_SECTION_GUID_DEFINED: return "GUID-defined";
    case EFI_SECTION_PE32: return "PE32 image";
    case 0x11: return "PIC image";
    case EFI_SECTION_TE: return "TE image";
    case EFI_SECTION_DXE_DEPEX: return "DXE dependency expression";
    case EFI_SECTION_VERSION: return "version";
    case EFI_SECTION_USER_INTERFACE: return "user interface";
    case 0x16: return "16-bit image";
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE: return "firmware volume image";
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: return "freeform subtype GUID";
    case EFI_SECTION_RAW: return "raw";
    case EFI_SECTION_PEI_DEPEX: return "PEI dependency expression";
    case 0x1C: return "MM dependency expression";
    default: return "other";
  }
}

// Bits are state bits after FfsStateBits, not the raw byte. Names are joined in table order: 0x07
// gives "header construction, header valid, data valid", and 0 gives "none".
std::string FileStateText(uint8_t Bits) {
  static constexpr std::pair<uint8_t, const char *> kStates[] = {
      {EFI_FILE_HEADER_CONSTRUCTION, "header construction"}, {EFI_FILE_HEADER_VALID, "header valid"},
      {EFI_FILE_DATA_VALID, "data valid"},                   {EFI_FILE_MARKED_FOR_UPDATE, "marked for update"},
      {EFI_FILE_DELETED, "deleted"},                         {EFI_FILE_HEADER_INVALID, "header invalid"},
  };
  std::string Text;
  for (const auto &[Bit, Name] : kStates) {
    if (Bits & Bit) Text += (Text.empty() ? "" : ", ") + std::string(Name);
  }
  return Text.empty() ? "none" : Text;
}

}  // namespace Emu
