// Files put into the free space of an existing volume: each where the free
// space begins, its data at its alignment (a pad file before it where
// needed), an image that executes in place rebased to where it lands.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Emu {

struct InsertedFile {
  uint32_t Offset = 0;                  // in the volume
  std::optional<uint32_t> RebasedTo;    // the image's new base, when it executes in place
};

struct VolumeInsertResult {
  std::vector<uint8_t> Volume;          // the same length as before
  std::vector<InsertedFile> Files;
};

// Puts the FFS files into Volume, in order. RunAddress is where the volume
// lies when firmware runs; without it, a file whose image executes in place
// is refused. Throws std::runtime_error, saying why, for a volume or file
// that is damaged, a file that does not fit, a name the volume already
// holds, another erase polarity, or an alignment the volume cannot give.
VolumeInsertResult InsertFilesIntoVolume(const std::vector<uint8_t> &Volume,
                                         const std::vector<std::vector<uint8_t>> &Files,
                                         std::optional<uint32_t> RunAddress);

}  // namespace Emu
