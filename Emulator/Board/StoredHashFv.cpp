// The board's stored-hash-FV PPI, built from its own volume images.
#include "Emulator/StoredHashFv.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <span>

#include "Emulator/Sha2.h"

namespace Emu {
namespace {

struct Algorithm {
  uint16_t Id;
  uint16_t Size;
  Sha2Function Digest;  // null: known by size only
};

constexpr Algorithm kAlgorithms[] = {
    {0x0004, 20, nullptr},  // SHA-1: not used for boot-block digests here
    {0x000B, 32, Sha256},
    {0x000C, 48, Sha384},
    {0x000D, 64, Sha512},
    {0x0010, 0, nullptr},   // TPM_ALG_NULL
};

const Algorithm *FindAlgorithm(uint16_t Id) {
  for (const Algorithm &A : kAlgorithms)
    if (A.Id == Id) return &A;
  return nullptr;
}

// Keeps the calling thread's MM7 across libcrypto.
class Mm7Guard {
public:
  Mm7Guard() { __asm__ __volatile__("movq %%mm7, %0\n\temms" : "=m"(mValue) : : "memory"); }
  ~Mm7Guard() { __asm__ __volatile__("movq %0, %%mm7\n\temms" : : "m"(mValue) : "memory"); }
  Mm7Guard(const Mm7Guard &) = delete;
  Mm7Guard &operator=(const Mm7Guard &) = delete;

private:
  uint64_t mValue = 0;
};

std::vector<uint8_t> Hash(const Algorithm &A, std::span<const uint8_t> Data) {
  std::vector<uint8_t> Out(A.Size);
  A.Digest(Data.data(), Data.size(), Out.data());
  return Out;
}

// The volumes whose digests the verification concatenates, in order.
VolumeImages CountedVolumes(const StoredHashConfig &Config, const VolumeImages &FvImages, uint32_t BootMode) {
  VolumeImages Counted;
  for (size_t I = 0; I < FvImages.size(); ++I) {
    const uint64_t Flags = I < Config.Fvs.size() ? Config.Fvs[I].Flags : 0;
    if ((Flags & StoredHashFvLayout::SkipFlag(BootMode)) != 0) continue;
    if ((Flags & StoredHashFvLayout::kFlagConcatenate) == 0) continue;  // not hashed, or hashed and dropped
    Counted.push_back(FvImages[I]);
  }
  return Counted;
}

// What the verification proves: the digest over the digests that count.
std::vector<uint8_t> ProvenDigest(const Algorithm &A, const VolumeImages &Counted) {
  std::vector<uint8_t> Kept;
  for (const auto &Image : Counted) {
    const std::vector<uint8_t> FvDigest = Hash(A, Image);
    Kept.insert(Kept.end(), FvDigest.begin(), FvDigest.end());
  }
  return Hash(A, Kept);
}

// Boards built from one description (every boot of a test, every step of a
// sweep) ask for the same digest again and again. It depends only on the
// algorithm and the bytes of the counted volumes, so each distinct input is
// hashed once per process and kept, compared byte for byte on lookup (a
// memcmp costs a small fraction of a SHA-384 of the same bytes).
class DigestMemo {
public:
  std::vector<uint8_t> Get(const Algorithm &A, const VolumeImages &Counted) {
    std::lock_guard<std::mutex> Guard(mLock);
    for (const Entry &E : mEntries) {
      if (E.AlgorithmId == A.Id && Same(E.Volumes, Counted)) return E.Digest;
    }
    Entry New{A.Id, {}, {}};
    {
      Mm7Guard Keep;
      New.Digest = ProvenDigest(A, Counted);
    }
    ++mComputed;
    for (const auto &Image : Counted) New.Volumes.emplace_back(Image.begin(), Image.end());
    if (mEntries.size() == kEntries) mEntries.erase(mEntries.begin());
    mEntries.push_back(std::move(New));
    return mEntries.back().Digest;
  }
  uint64_t Computed() {
    std::lock_guard<std::mutex> Guard(mLock);
    return mComputed;
  }

private:
  static constexpr size_t kEntries = 8;
  struct Entry {
    uint16_t AlgorithmId;
    std::vector<std::vector<uint8_t>> Volumes;
    std::vector<uint8_t> Digest;
  };
  static bool Same(const std::vector<std::vector<uint8_t>> &Kept, const VolumeImages &Asked) {
    if (Kept.size() != Asked.size()) return false;
    for (size_t I = 0; I < Kept.size(); ++I) {
      if (!std::equal(Kept[I].begin(), Kept[I].end(), Asked[I].begin(), Asked[I].end())) return false;
    }
    return true;
  }

  std::mutex mLock;
  std::vector<Entry> mEntries;
  uint64_t mComputed = 0;
};

DigestMemo &Memo() {
  static DigestMemo Instance;
  return Instance;
}

template <typename T>
void Put(std::vector<uint8_t> &Bytes, size_t Offset, T Value) {
  for (size_t I = 0; I < sizeof(T); ++I) Bytes[Offset + I] = uint8_t(uint64_t(Value) >> (8 * I));
}

// Which volumes the concatenation takes, as CountedVolumes chooses them.
uint32_t CountedMask(const StoredHashConfig &Config, uint32_t BootMode) {
  uint32_t Mask = 0;
  for (size_t I = 0; I < Config.Fvs.size() && I < 32; ++I) {
    const uint64_t Flags = Config.Fvs[I].Flags;
    if ((Flags & StoredHashFvLayout::SkipFlag(BootMode)) == 0 && (Flags & StoredHashFvLayout::kFlagConcatenate) != 0)
      Mask |= 1u << I;
  }
  return Mask;
}

}  // namespace

// The table a program links (see PrecomputedStoredDigests); weak, so that a
// program without one finds none.
extern const PrecomputedDigest kPrecomputedStoredDigests[] __attribute__((weak));
extern const uint32_t kPrecomputedStoredDigestCount __attribute__((weak));

std::span<const PrecomputedDigest> PrecomputedStoredDigests() {
  if (&kPrecomputedStoredDigestCount == nullptr || kPrecomputedStoredDigests == nullptr) return {};
  return {kPrecomputedStoredDigests, kPrecomputedStoredDigestCount};
}

std::span<const uint8_t> PrecomputedStoredDigest(const StoredHashConfig &Config, uint32_t BootMode) {
  const uint32_t Counted = CountedMask(Config, BootMode);
  for (const PrecomputedDigest &D : PrecomputedStoredDigests()) {
    if (D.Algorithm != Config.Algorithm || D.VolumeCount != Config.Fvs.size() || D.CountedVolumes != Counted) continue;
    bool Same = true;
    for (uint32_t I = 0; I < D.VolumeCount && Same; ++I) Same = D.VolumeSizes[I] == Config.Fvs[I].SizeBytes;
    if (Same) return {D.Digest, D.DigestSize};
  }
  return {};
}

uint64_t StoredDigestsComputed() { return Memo().Computed(); }

std::vector<uint8_t> StoredDigest(const StoredHashConfig &Config, const VolumeImages &FvImages, uint32_t BootMode) {
  const Algorithm *A = FindAlgorithm(Config.Algorithm);
  if (A == nullptr || A->Digest == nullptr) return {};
  return Memo().Get(*A, CountedVolumes(Config, FvImages, BootMode));
}

uint16_t StoredHashDigestSize(uint16_t AlgorithmId) {
  const Algorithm *A = FindAlgorithm(AlgorithmId);
  return A ? A->Size : 32;
}

std::vector<uint8_t> BuildStoredHashFvPpi(const StoredHashConfig &Config, const VolumeImages &FvImages,
                                          uint32_t BootMode, const std::vector<uint32_t> &Bases,
                                          std::span<const uint8_t> Known) {
  using L = StoredHashFvLayout;
  std::vector<uint8_t> Ppi(L::kRecordsOffset + L::kRecordSize * FvImages.size(), 0);

  std::vector<uint8_t> Digest(Known.begin(), Known.end());
  if (Digest.empty()) Digest = StoredDigest(Config, FvImages, BootMode);
  if (Digest.empty()) Digest.assign(StoredHashDigestSize(Config.Algorithm), 0);
  if (Config.CorruptDigest && !Digest.empty()) Digest.back() ^= 0xFF;

  const uint16_t DigestSize =
      Config.DigestSizeOverride >= 0 ? uint16_t(Config.DigestSizeOverride) : uint16_t(Digest.size());
  Put<uint16_t>(Ppi, L::kAlgorithmOffset, Config.Algorithm);
  Put<uint16_t>(Ppi, L::kDigestSizeOffset, DigestSize);
  std::copy_n(Digest.begin(), std::min<size_t>(Digest.size(), L::kDigestArea), Ppi.begin() + L::kDigestOffset);
  Put<uint32_t>(Ppi, L::kCountOffset, uint32_t(FvImages.size()));

  for (size_t I = 0; I < FvImages.size(); ++I) {
    const size_t Record = L::kRecordsOffset + L::kRecordSize * I;
    const std::span<const uint8_t> Image = FvImages[I];
    const uint64_t Base = I < Bases.size() ? Bases[I] : uint64_t(reinterpret_cast<uintptr_t>(Image.data()));
    Put<uint64_t>(Ppi, Record + 0, Base);
    Put<uint64_t>(Ppi, Record + 8, uint64_t(Image.size()));
    Put<uint64_t>(Ppi, Record + 16, I < Config.Fvs.size() ? Config.Fvs[I].Flags : 0);
  }
  return Ppi;
}

}  // namespace Emu
