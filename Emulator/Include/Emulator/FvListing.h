// A firmware volume or an FFS file in words: the volume header, every file
// (name, type, size, state, checksums) and every section (type, size), with
// the dependency expression decoded and the module's name and version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace Emu {

// The listing of a volume or of one FFS file, whichever the bytes hold.
// Empty and Error set (what is damaged, and where) when the bytes are
// neither or are damaged.
std::optional<std::string> ListFirmwareImage(const uint8_t *Bytes, size_t Size, std::string &Error);

}  // namespace Emu
