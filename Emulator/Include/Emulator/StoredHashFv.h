// The stored-hash-FV PPI the board publishes for its boot-block volumes:
// the hash algorithm, one stored digest and the volumes with their host
// addresses, lengths and flags. The stored digest is the one the module's
// verification proves for the boot mode (or deliberately wrong).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Emulator/BoardConfig.h"

namespace Emu {

// The bytes of each volume, in the order the description lists them.
using VolumeImages = std::vector<std::span<const uint8_t>>;

struct StoredHashFvLayout {
  static constexpr uint32_t kAlgorithmOffset = 8;     // UINT16, TPM 2.0 algorithm identifier
  static constexpr uint32_t kDigestSizeOffset = 10;   // UINT16, bytes
  static constexpr uint32_t kDigestOffset = 12;       // stored digest, up to offset 79
  static constexpr uint32_t kDigestArea = 68;
  static constexpr uint32_t kCountOffset = 80;        // UINT32
  static constexpr uint32_t kRecordsOffset = 88;      // records of 24 bytes
  static constexpr uint32_t kRecordSize = 24;         // UINT64 base, length, flags
  static constexpr uint64_t kFlagConcatenate = 0x10;  // digest part of the concatenation
  static constexpr uint64_t kFlagHashOnly = 0x20;     // hashed, digest dropped unless 0x10
  static constexpr uint64_t SkipFlag(uint32_t BootMode) { return BootMode < 56 ? 0x100ull << BootMode : 0; }
};

// Digest size of a TPM 2.0 algorithm identifier as the board writes it
// (SHA-1 and NULL are known by size only; unknown identifiers get 32).
uint16_t StoredHashDigestSize(uint16_t Algorithm);

// The PPI bytes. Record i describes *FvImages[i] (base = its host address,
// length = its size) with the flags of Config.Fvs[i] (0 when Config lists
// fewer volumes). The stored digest is SHA-256/384/512 over the
// concatenated digests of the records flagged 0x10 (records flagged 0x10 or
// 0x20 are hashed; those with the skip bit of BootMode are not), with its
// last byte inverted when Config.CorruptDigest. Other algorithms get a zero
// digest. Config.DigestSizeOverride, when not negative, replaces the digest
// size written at offset 10 (the digest bytes stay the algorithm's).
//
// The digest is computed once per distinct algorithm and counted-volume
// bytes in a process and reused after that.
//
// libcrypto's SHA-384/512 code overwrites MM7; this function puts MM7 back,
// so it may run on a processor that firmware is using.
//
// Bases, when given, are the addresses firmware sees the images at (one per
// image), in place of the images' own.
//
// Known, when not empty, is the stored digest already worked out for these
// volumes (see PrecomputedStoredDigest); nothing is hashed then.
std::vector<uint8_t> BuildStoredHashFvPpi(const StoredHashConfig &Config, const VolumeImages &FvImages,
                                          uint32_t BootMode, const std::vector<uint32_t> &Bases = {},
                                          std::span<const uint8_t> Known = {});

// The stored digest alone, as BuildStoredHashFvPpi writes it before
// CorruptDigest: empty for algorithms that the board does not hash.
std::vector<uint8_t> StoredDigest(const StoredHashConfig &Config, const VolumeImages &FvImages, uint32_t BootMode);

// A stored digest the build worked out for a description's own volumes
// (BuildHashedVolumes): its algorithm, the sizes of all its volumes (which
// decide their bytes) and the ones the concatenation takes (which the flags
// and the boot mode decide).
struct PrecomputedDigest {
  static constexpr uint32_t kMaxVolumes = 8;
  uint16_t Algorithm;
  uint32_t VolumeCount;
  uint32_t VolumeSizes[kMaxVolumes];
  uint32_t CountedVolumes;  // bit I: volume I's digest is in the concatenation
  uint32_t DigestSize;
  uint8_t Digest[64];
};

// The digests this program was linked with: peiboot links the ones of the
// built-in board's description (Tools/storeddigests works them out at build
// time); other programs have none and hash.
std::span<const PrecomputedDigest> PrecomputedStoredDigests();
// The one for Config's own volumes in BootMode, or empty.
std::span<const uint8_t> PrecomputedStoredDigest(const StoredHashConfig &Config, uint32_t BootMode);



// How many stored digests this process has computed (not reused) so far.
uint64_t StoredDigestsComputed();

}  // namespace Emu
