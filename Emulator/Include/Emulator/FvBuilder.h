// Builds firmware volume images: FV header with block map and checksum, FFS
// files with correct header and file checksums and states, sections, pad
// sections and pad files where data must be aligned.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace Emu {

using Guid = std::array<uint8_t, 16>;

// GUID from its registry form parts, in the UEFI byte layout.
constexpr Guid MakeGuid(uint32_t D1, uint16_t D2, uint16_t D3, std::array<uint8_t, 8> D4) {
  return {uint8_t(D1), uint8_t(D1 >> 8), uint8_t(D1 >> 16), uint8_t(D1 >> 24), uint8_t(D2), uint8_t(D2 >> 8),
          uint8_t(D3), uint8_t(D3 >> 8), D4[0], D4[1], D4[2], D4[3], D4[4], D4[5], D4[6], D4[7]};
}

struct FvSection {
  uint8_t Type = 0x19;            // EFI_SECTION_RAW
  std::vector<uint8_t> Data;      // data after the common section header
  // Alignment of Data from the start of the file's data (a power of two);
  // a raw section before it pads it there.
  uint32_t DataAlignment = 1;
};

struct FvFile {
  Guid Name{};
  uint8_t Type = 0x02;            // EFI_FV_FILETYPE_FREEFORM
  uint8_t Attributes = 0x00;      // 0x40: real file checksum instead of 0xAA; 0x38: data alignment
  std::vector<FvSection> Sections;
  std::vector<uint8_t> RawBody;   // used instead of sections when not empty
};

struct FvOptions {
  uint32_t MinimumSize = 0;       // rounded up to whole blocks
  bool ErasePolarity = true;
  uint32_t BlockSize = 0x1000;    // a power of two of at least 512 bytes
};

// A freeform-subtype-GUID section (type 0x18): SubTypeGuid then Payload.
FvSection MakeFreeformSubtypeSection(const Guid &SubType, const std::vector<uint8_t> &Payload);

// The file's body: its sections, 4-byte aligned, with pad sections where a
// section's data must be aligned.
std::vector<uint8_t> BuildSections(const std::vector<FvSection> &Sections);
// The complete file (header and body) as it would stand in a volume.
std::vector<uint8_t> BuildFfsFile(const FvFile &File, bool ErasePolarity = true);
// Recomputes the header and file checksums of a built file after its body
// changed (the size must not have).
void UpdateFfsChecksums(std::vector<uint8_t> &File);

// Where each of the built files starts in a volume made of them: 8-byte
// aligned, and where a file's data alignment asks for more, its data there,
// with a pad file before it. Bytes that are not a whole FFS file are placed
// as they are.
std::vector<uint32_t> PlanFileOffsets(const std::vector<std::vector<uint8_t>> &Files);
// The length of the volume that BuildFirmwareVolumeFromRaw makes of the
// files, worked out without building it.
uint64_t PlanVolumeLength(const std::vector<std::vector<uint8_t>> &Files, const FvOptions &Options);
// A volume holding the built files at those offsets, the rest erased.
std::vector<uint8_t> BuildFirmwareVolumeFromRaw(const std::vector<std::vector<uint8_t>> &Files,
                                                const FvOptions &Options);
std::vector<uint8_t> BuildFirmwareVolumeFromRaw(const std::vector<std::vector<uint8_t>> &Files,
                                                uint32_t MinimumSize = 0, bool ErasePolarity = true);
// A volume of one file written where it stands, the file's body first (by
// the caller, at Volume + BodyOffset), then every other byte: the same
// bytes as BuildFirmwareVolume makes of that file. The file must ask for
// no data alignment beyond 8 bytes.
struct SingleFileVolumeLayout {
  uint32_t BodyOffset = 0;
  uint32_t Length = 0;  // of the whole volume
};
SingleFileVolumeLayout PlanSingleFileVolume(uint32_t BodySize, const FvOptions &Options = {});
// File gives the name, type and attributes; its body and sections are not used.
void WriteSingleFileVolume(uint8_t *Volume, const FvFile &File, uint32_t BodySize, const FvOptions &Options = {});
// A volume of at least MinimumSize bytes (rounded up to whole 4 KiB blocks)
// holding the files in order.
std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FvFile> &Files, uint32_t MinimumSize = 0,
                                         bool ErasePolarity = true);

}  // namespace Emu
