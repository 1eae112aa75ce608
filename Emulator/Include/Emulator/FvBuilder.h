// Builds firmware volume images: FV header with block map and checksum, FFS
// files with correct header and file checksums and states, sections.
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
};

struct FvFile {
  Guid Name{};
  uint8_t Type = 0x02;            // EFI_FV_FILETYPE_FREEFORM
  uint8_t Attributes = 0x00;      // 0x40: real file checksum instead of 0xAA
  std::vector<FvSection> Sections;
  std::vector<uint8_t> RawBody;   // used instead of sections when not empty
};

// A freeform-subtype-GUID section (type 0x18): SubTypeGuid then Payload.
FvSection MakeFreeformSubtypeSection(const Guid &SubType, const std::vector<uint8_t> &Payload);

// The complete file (header and body) as it would stand in a volume.
std::vector<uint8_t> BuildFfsFile(const FvFile &File, bool ErasePolarity = true);

// A volume of at least MinimumSize bytes (rounded up to whole 4 KiB blocks)
// holding the files in order, 8-byte aligned, the rest erased.
std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FvFile> &Files, uint32_t MinimumSize = 0,
                                         bool ErasePolarity = true);
// The same from files that are already built (for example a font file read
// from disk).
std::vector<uint8_t> BuildFirmwareVolumeFromRaw(const std::vector<std::vector<uint8_t>> &Files,
                                                uint32_t MinimumSize = 0, bool ErasePolarity = true);

}  // namespace Emu
