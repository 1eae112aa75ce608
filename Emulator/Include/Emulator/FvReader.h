// Reads firmware volumes and FFS files as outside input: every size, offset
// and checksum is checked before it is used, and the sections that carry a
// format of their own (dependency expression, PE32 image, names, version)
// are decoded. A damaged volume or file is refused with a message that says
// where and what.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <PiPei.h>

namespace Emu {

struct FfsSectionInfo {
  uint8_t Type;
  uint32_t Offset;       // from the start of the file
  uint32_t Size;         // header included
  uint32_t HeaderSize;   // 4, or 8 in the form for 16 MiB and more
  const uint8_t *Data;   // after the header
  uint32_t DataSize;
};

struct FfsFileInfo {
  EFI_GUID Name;
  uint8_t Type;
  uint8_t Attributes;
  uint8_t State;          // as stored
  uint8_t StateBits;      // as set, polarity applied
  bool ErasePolarity;
  uint32_t Offset;        // in the volume (0 for a file on its own)
  uint32_t Size;          // header included
  bool Live;
  bool DataChecksumChecked;  // only a live file's data checksum means anything
  const uint8_t *Bytes;   // the file, header first
  std::vector<FfsSectionInfo> Sections;  // empty for raw and pad files
  bool HasSections;
};

struct FvInfo {
  EFI_GUID FileSystem;
  uint64_t Length;
  uint32_t Attributes;
  uint16_t HeaderLength;
  uint16_t ExtHeaderOffset;
  uint8_t Revision;
  bool ErasePolarity;
  std::vector<std::pair<uint32_t, uint32_t>> BlockMap;  // (blocks, block length)
  std::optional<EFI_GUID> FvName;                      // from the extended header
  std::vector<FfsFileInfo> Files;
  uint32_t FreeSpace;                                  // offset where the erased space begins
};

// A volume that starts at Bytes, Size bytes available (its FvLength must fit).
std::optional<FvInfo> ReadFirmwareVolume(const uint8_t *Bytes, size_t Size, std::string &Error);
// One FFS file on its own (as a .ffs file holds it), exactly Size bytes.
std::optional<FfsFileInfo> ReadFfsFile(const uint8_t *Bytes, size_t Size, std::string &Error);
// The sections from Begin to End of Bytes (a file's body, or the decoded
// payload of an encapsulating section), offsets from Bytes, each checked as
// a file's are.
bool ReadSectionList(const uint8_t *Bytes, uint32_t Begin, uint32_t End, std::vector<FfsSectionInfo> &Sections,
                     std::string &Error);
// Whether the bytes start like a volume (the _FVH signature in place).
bool LooksLikeFirmwareVolume(const uint8_t *Bytes, size_t Size);

// Decoded contents of the common sections.
std::string Ucs2ToUtf8(const uint8_t *Bytes, size_t Size);  // up to the NUL
const char *FileTypeName(uint8_t Type);
const char *SectionTypeName(uint8_t Type);
std::string FileStateText(uint8_t StateBits);

}  // namespace Emu
