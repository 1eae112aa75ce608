// A platform image as the volumes it holds: a flash image (volumes with any
// other regions between them, mapped to end at 4 GiB) or one bare volume,
// and the volumes nested in firmware-volume-image sections and in the
// standard LZMA GUID-defined sections, at any depth. A volume's bytes can
// be replaced by edited ones of the same length; writing the image then
// rewrites every section and file that holds it (sizes, checksums, the
// compressed data) on the way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <PiPei.h>

namespace Emu {

// How deep volumes and encapsulating sections may nest, and how many bytes
// all decoded sections of one image may take together.
inline constexpr unsigned kMaxNesting = 8;
inline constexpr size_t kMaxDecodedBytes = size_t(256) << 20;

struct PlatformVolume {
  std::string Where;                   // in words, from the outside in
  unsigned Depth = 0;                  // sections around it: 0 in the image itself
  uint64_t Offset = 0;                 // in the image, or in the section data that holds it
  std::optional<EFI_GUID> Name;        // from the extended header
  bool HoldsPeiCore = false;
  // Where the volume lies when firmware runs: what its images that execute
  // in place were rebased to, or else its place in flash (none inside a
  // compressed section).
  std::optional<uint32_t> RunAddress;
  std::vector<uint8_t> Bytes;          // FvLength bytes
};

class PlatformImage {
public:
  // Every volume of the image, outermost first, each checked by the volume
  // reader. Empty and Error set for damaged or unreadable input.
  static std::optional<PlatformImage> Parse(std::vector<uint8_t> Bytes, std::string &Error);

  const std::vector<PlatformVolume> &Volumes() const { return mVolumes; }
  // Replaces the bytes of Volumes()[Index] by Bytes of the same length.
  void ReplaceVolume(size_t Index, std::vector<uint8_t> Bytes);
  // The image with every replaced volume in place. Throws
  // std::runtime_error, saying why, when a part that grew does not fit
  // where it stands.
  std::vector<uint8_t> Write() const;

  PlatformImage(PlatformImage &&) noexcept;
  PlatformImage &operator=(PlatformImage &&) noexcept;
  ~PlatformImage();

  struct Node;

private:
  PlatformImage();
  std::vector<uint8_t> mBytes;
  std::vector<PlatformVolume> mVolumes;
  std::vector<Node> mTop;
};

}  // namespace Emu
