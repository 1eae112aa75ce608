// The payload of the standard LZMA GUID-defined section: the 13-byte "lzma
// alone" header (properties byte, 32-bit dictionary size, 64-bit
// uncompressed size) and the LZMA stream, through liblzma.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <PiPei.h>

namespace Emu {

// EE4E5898-3914-4259-9D6E-DC7BD79403CF, the definition GUID of the section.
extern const EFI_GUID gLzmaCustomDecompressGuid;

inline constexpr size_t kLzmaHeaderSize = 13;
// The properties byte and dictionary size that start the header.
using LzmaProperties = std::array<uint8_t, 5>;

struct LzmaPayload {
  LzmaProperties Properties;
  std::vector<uint8_t> Data;  // uncompressed
};

// Decodes a payload whose header gives the uncompressed size (at most
// MaxSize bytes). Empty and Error set for a damaged or truncated stream, or
// one that does not decode to exactly that size.
std::optional<LzmaPayload> LzmaDecode(const uint8_t *Bytes, size_t Size, size_t MaxSize, std::string &Error);

// Encodes Data with the given properties and dictionary size: the header
// with the uncompressed size, then the stream without an end marker (the
// size says where it ends), as a PI LZMA decoder reads it.
std::vector<uint8_t> LzmaEncode(const std::vector<uint8_t> &Data, const LzmaProperties &Properties);

}  // namespace Emu
