// The stored-hash-FV PPI from the input (algorithm, digest size, stored
// digest, record count, records with their volumes, lengths and flags, and
// the boot mode) into BlockAttest's VerifyStoredHashFvs. The result is
// checked against the verification computed here with libcrypto's EVP
// interface, the outputs against their documented untouched-on-error
// contract, and MM7 against the value it had before.
#include "FuzzSupport.h"

#include <Library/CpuLib.h>
#include <StoredHashFvPpi.h>
#include <openssl/evp.h>

#include <array>
#include <memory>

#include "BlockAttest.h"

namespace {

// Turns each fuzz input into a stored-hash PPI and predicts the exact status that
// VerifyStoredHashFvs must return for it. The input selects header fields and records over fixed
// volumes; Proven recomputes the digest with libcrypto, and the result is either stored in the
// PPI, stored with one bit flipped, or replaced by other bytes. The volumes and the board outlive
// a single input, so the PPI pointer and boot mode must be set again before each call.
constexpr uint32_t kCallerDigestBytes = 48;        // the entry point's Digest
constexpr uint32_t kLargestPool = 0xFFF8 - 8;      // the Foundation's largest pool block
constexpr uint32_t kMostRecords = 2048;            // records the PPI carries at most
constexpr uint64_t kSlotDataInMm7 = 0x00000000C0DE5108ull;

// Volumes the records point into: fixed content, a few sizes.
struct Volumes {
  // Records carry raw addresses into these buffers, so they must not be resized once the
  // constructor has filled them.
  std::array<std::vector<uint8_t>, 4> Data;
  Volumes() {
    const size_t Sizes[] = {0x10000, 0x2000, 0x100, 1};
    uint32_t Seed = 0x2545F491;
    for (size_t V = 0; V < Data.size(); ++V) {
      Data[V].resize(Sizes[V]);
      for (auto &Byte : Data[V]) {
        // Unsigned wraparound is intended here, and the fixed seed gives the same bytes in each
        // process, so a saved input replays identically.
        Seed = Seed * 1103515245u + 12345u;
        Byte = uint8_t(Seed >> 16);
      }
    }
  }
};

// Keeps one board across inputs and replaces it when less than 4 MiB is free, since every run may
// use up some of its memory. The descriptor is a member because the installed PPI refers to it by
// address.
struct Bench {
  std::unique_ptr<Emu::Board> Board;
  EFI_PEI_PPI_DESCRIPTOR Descriptor{};

  Emu::Board &Get() {
    if (!Board || Fuzz::FreeMemory(Board->Foundation()) < (4u << 20)) {
      // The old board is destroyed before the next is built, so two never exist at once.
      Board.reset();
      Board = std::make_unique<Emu::Board>(Fuzz::QuietBoard());
      Board->DiscoverMemory();
      Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                    &gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, nullptr};
      Fuzz::MustReturn(*Board, [&] { return Board->Foundation().InstallPpi(&Descriptor); });
    }
    return *Board;
  }
};

// Null marks an algorithm the check cannot hash, which includes the SHA-1 and null identifiers
// that the input can pick.
const EVP_MD *Md(uint16_t Algorithm) {
  switch (Algorithm) {
    case TPM_ALG_SHA256: return EVP_sha256();
    case TPM_ALG_SHA384: return EVP_sha384();
    case TPM_ALG_SHA512: return EVP_sha512();
    default: return nullptr;
  }
}

std::vector<uint8_t> Digest(const EVP_MD *Md, const uint8_t *Data, size_t Size) {
  std::vector<uint8_t> Out(EVP_MAX_MD_SIZE);
  unsigned Length = 0;
  FUZZ_EXPECT(EVP_Digest(Data, Size, Out.data(), &Length, Md, nullptr) == 1);
  Out.resize(Length);
  return Out;
}

struct Record {
  uint64_t Base, Length, Flags;
};

// What the verification proves for these records in this boot mode.
std::vector<uint8_t> Proven(const EVP_MD *Md, const std::vector<Record> &Records, uint32_t BootMode) {
  // Boot mode N is tied to flag bit 8 + N: mode 0x11 gives bit 25, or 0x2000000. Mode 55 reaches
  // bit 63, and from 56 on there is no bit left, so no record is skipped for its mode.
  const uint64_t Skip = BootMode < 56 ? 0x100ull << BootMode : 0;
  std::vector<uint8_t> Kept;
  for (const Record &R : Records) {
    // A record counts only if it has 0x10 or 0x20 and lacks the skip bit. With 0x20 alone it is
    // hashed but adds nothing to the final digest.
    if ((R.Flags & 0x30) == 0 || (R.Flags & Skip) != 0) continue;
    const auto D = Digest(Md, reinterpret_cast<const uint8_t *>(uintptr_t(uint32_t(R.Base))), uint32_t(R.Length));
    if (R.Flags & 0x10) Kept.insert(Kept.end(), D.begin(), D.end());
  }
  // The result is a digest over the kept digests in record order; with none kept it is the digest
  // of an empty message.
  return Digest(Md, Kept.data(), Kept.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  static Volumes Fvs;
  static Bench TheBench;
  Fuzz::Input In(Data, Size);

  static const uint16_t kAlgorithms[] = {TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512, TPM_ALG_NULL, TPM_ALG_SHA1};
  const uint8_t AlgorithmPick = In.U8();
  // Remainders 5 to 7 take a raw identifier. Bit 7 of the same byte is used again below to spoil
  // the stored digest.
  const uint16_t Algorithm = AlgorithmPick % 8 < 5 ? kAlgorithms[AlgorithmPick % 8] : In.U16();
  const EVP_MD *AlgorithmMd = Md(Algorithm);
  const uint16_t NativeSize = AlgorithmMd ? uint16_t(EVP_MD_size(AlgorithmMd)) : 32;
  const uint8_t SizePick = In.U8() % 4;
  const uint16_t DigestSize = SizePick == 1 ? In.U16() : SizePick == 2 ? In.U8() : NativeSize;

  const uint8_t ModePick = In.U8() % 4;
  const uint32_t BootMode = ModePick == 0 ? 0 : ModePick == 1 ? 0x11 : ModePick == 2 ? In.U8() : In.U32();

  const uint8_t CountPick = In.U8();
  const uint32_t Count = (CountPick & 0x80) ? In.U32() : CountPick % 12;
  std::vector<Record> Records;
  for (uint32_t I = 0; I < Count && I < kMostRecords; ++I) {
    const auto &Fv = Fvs.Data[In.U8() % Fvs.Data.size()];
    // The offset may equal the volume size, which leaves length 0. Length is bounded by what
    // remains, so a record never runs past its volume.
    const uint32_t Offset = In.U16() % (Fv.size() + 1);
    const uint32_t Length = In.U16() % (Fv.size() - Offset + 1);
    const uint8_t FlagPick = In.U8();
    uint64_t Flags = (FlagPick & 1 ? 0x10 : 0) | (FlagPick & 2 ? 0x20 : 0);
    if (FlagPick & 4) Flags |= BootMode < 56 ? 0x100ull << BootMode : 0;
    if (FlagPick & 8) Flags |= In.U64();
    // Only the low halves of base and length count.
    const uint64_t High = (FlagPick & 0x10) ? uint64_t(In.U32()) << 32 : 0;
    // An empty volume may have no address at all.
    const bool Nowhere = (FlagPick & 0x60) == 0x60;
    Records.push_back({High | (Nowhere ? 0 : uint32_t(uintptr_t(Fv.data()) + Offset)), High | (Nowhere ? 0 : Length), Flags});
  }
  // The PPI still announces the large count but carries no records, so the call has to refuse it
  // before reading any.
  if (Count > kMostRecords) Records.clear();

  // The PPI as the platform would lay it out.
  std::vector<uint8_t> Ppi(STORED_HASH_FV_RECORDS_OFFSET + 24 * Records.size());
  // The fields are placed by byte offset: algorithm at 8, digest size at 10, digest at 12, count
  // at 80 and 24-byte records from 88.
  std::memcpy(&Ppi[8], &Algorithm, 2);
  std::memcpy(&Ppi[10], &DigestSize, 2);
  std::memcpy(&Ppi[80], &Count, 4);
  for (size_t I = 0; I < Records.size(); ++I) std::memcpy(&Ppi[88 + 24 * I], &Records[I], 24);
  // Only these inputs can reach the comparison, so only for them is a matching digest worked out.
  // SHA-512 is left out, as its 64 bytes exceed the caller's 48.
  const bool Hashable = AlgorithmMd != nullptr && DigestSize == NativeSize && DigestSize <= kCallerDigestBytes &&
                        Count <= kMostRecords;
  std::vector<uint8_t> Stored(STORED_HASH_FV_DIGEST_AREA, 0);
  switch (In.U8() % 4) {
    case 0:
    case 1:
      if (Hashable) {
        const auto Right = Proven(AlgorithmMd, Records, BootMode);
        std::copy(Right.begin(), Right.end(), Stored.begin());
        if (AlgorithmPick & 0x80) Stored[In.U8() % Right.size()] ^= uint8_t(1u << (In.U8() % 8));
      }
      break;
    case 2: {
      const auto Raw = In.Bytes(STORED_HASH_FV_DIGEST_AREA);
      std::copy(Raw.begin(), Raw.end(), Stored.begin());
      break;
    }
    default:
      break;
  }
  std::copy(Stored.begin(), Stored.end(), Ppi.begin() + 12);

  // The documented refusals, in their order, then the comparison.
  EFI_STATUS Expected;
  // The zero size must be handled first because the next test divides by it.
  if (DigestSize == 0 || Algorithm == TPM_ALG_NULL) {
    Expected = EFI_UNSUPPORTED;
  } else if (Count >= 0xFFFFFFFFu / DigestSize || (uint64_t(Count) + 1) * DigestSize > kLargestPool) {
    // The limit covers one digest per record plus one more. At 32 bytes, 2046 records need 65504
    // bytes and fit in 65520, while 2047 need 65536 and do not.
    Expected = EFI_OUT_OF_RESOURCES;
  } else if (AlgorithmMd == nullptr) {
    Expected = EFI_DEVICE_ERROR;
  } else if (DigestSize != NativeSize) {
    Expected = EFI_UNSUPPORTED;
  } else if (DigestSize > kCallerDigestBytes) {
    Expected = EFI_BAD_BUFFER_SIZE;
  } else {
    // Holds because the shortest native digest is 32 bytes, so the pool limit has already refused
    // larger counts; Records was therefore not cleared.
    FUZZ_EXPECT(Count <= kMostRecords);
    const auto Right = Proven(AlgorithmMd, Records, BootMode);
    Expected = std::memcmp(Right.data(), Stored.data(), DigestSize) == 0 ? EFI_SUCCESS : EFI_DEVICE_ERROR;
  }

  Emu::Board &Board = TheBench.Get();
  TheBench.Descriptor.Ppi = Ppi.data();
  Board.Foundation().SetBootMode(BootMode);
  auto Out = std::make_unique<uint8_t[]>(kCallerDigestBytes);
  // The fill pattern shows afterwards which output bytes were written.
  std::memset(Out.get(), 0xA5, kCallerDigestBytes);
  UINT32 OutSize = kCallerDigestBytes;
  BOOLEAN Verified = FALSE;
  uint64_t Mm7After = 0;
  const EFI_STATUS Status = Fuzz::MustReturn(Board, [&] {
    // MM7 is set and read back inside the same callback, so that only the verification runs
    // between the two.
    AsmWriteMm7(kSlotDataInMm7);
    const EFI_STATUS S = VerifyStoredHashFvs(Out.get(), &OutSize, &Verified);
    Mm7After = AsmReadMm7();
    return S;
  });

  FUZZ_EXPECT(Status == Expected);
  FUZZ_EXPECT(Mm7After == kSlotDataInMm7);
  if (Status == EFI_SUCCESS) {
    FUZZ_EXPECT(Verified == TRUE);
    FUZZ_EXPECT(OutSize == DigestSize);
    FUZZ_EXPECT(std::memcmp(Out.get(), Stored.data(), DigestSize) == 0);
    // A SHA-256 result fills 32 bytes, and the remaining 16 must still hold the pattern.
    for (uint32_t I = DigestSize; I < kCallerDigestBytes; ++I) FUZZ_EXPECT(Out[I] == 0xA5);
  } else {
    FUZZ_EXPECT(Verified == FALSE);
    FUZZ_EXPECT(OutSize == kCallerDigestBytes);
    for (uint32_t I = 0; I < kCallerDigestBytes; ++I) FUZZ_EXPECT(Out[I] == 0xA5);
  }
  return 0;
}
