// Shared pieces of the BlockAttest tests: boards, the DPE traffic as the
// security controller saw it, and stored-hash-FV PPIs built by the tests.
#pragma once

#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/SecurityController.h"

#include "BlockAttest.h"

#include <Library/InterfaceSlotHobLib.h>

namespace BlockAttestTest {

using Bytes = std::vector<uint8_t>;
using Outcome = Emu::SecurityController::Exchange::Outcome;

// CPUID leaf 1 signatures of the boards.
constexpr uint32_t kType1Stepping0 = 0x000A06D0;
constexpr uint32_t kType1Stepping3 = 0x000A06D3;

inline Emu::BoardConfig BoardWith(uint32_t Signature) {
  Emu::BoardConfig Config;
  Config.Cpu.Signature = Signature;
  return Config;
}

// DPE command words of the controller's transcript, in order.
inline std::vector<uint32_t> Commands(const Emu::SecurityController &Controller) {
  std::vector<uint32_t> Result;
  for (const auto &Exchange : Controller.Transcript()) Result.push_back(Exchange.Command);
  return Result;
}

// Protocol errors the controller recorded anywhere.
inline size_t ProtocolErrors(const Emu::SecurityController &Controller) {
  size_t Count = Controller.StrayErrors().size();
  for (const auto &Exchange : Controller.Transcript()) Count += Exchange.Errors.size();
  return Count;
}

inline uint32_t Word(std::span<const uint8_t> Frame, size_t Offset) {
  uint32_t Value;
  std::memcpy(&Value, Frame.data() + Offset, 4);
  return Value;
}

// The stored-hash-FV PPI the board installed (instance 0), as bytes.
inline const uint8_t *InstalledStoredHashPpi(Emu::PeiFoundation &Pei) {
  for (const auto &Record : Pei.InstalledPpis())
    if (std::memcmp(&Record.Guid, &gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, sizeof(EFI_GUID)) == 0)
      return static_cast<const uint8_t *>(Record.Ppi);
  return nullptr;
}

inline Bytes StoredDigest(const uint8_t *Ppi) {
  uint16_t Size;
  std::memcpy(&Size, Ppi + 10, 2);
  return Bytes(Ppi + 12, Ppi + 12 + Size);
}

// One-shot digests straight from libcrypto, for expectations.
inline Bytes Sha(uint16_t Algorithm, std::span<const uint8_t> Data) {
  Bytes Out;
  switch (Algorithm) {
    case TPM_ALG_SHA256: Out.resize(32); SHA256(Data.data(), Data.size(), Out.data()); break;
    case TPM_ALG_SHA384: Out.resize(48); SHA384(Data.data(), Data.size(), Out.data()); break;
    case TPM_ALG_SHA512: Out.resize(64); SHA512(Data.data(), Data.size(), Out.data()); break;
  }
  return Out;
}

// Deterministic volume contents.
inline Bytes Pattern(size_t Size, uint32_t Seed) {
  Bytes Data(Size);
  for (auto &Byte : Data) {
    Seed = Seed * 1103515245u + 12345u;
    Byte = uint8_t(Seed >> 16);
  }
  return Data;
}

struct FvRecord {
  uint32_t Base;
  uint32_t Length;
  uint64_t Flags;
};

inline FvRecord RecordOf(const Bytes &Volume, uint64_t Flags) {
  return {uint32_t(reinterpret_cast<uintptr_t>(Volume.data())), uint32_t(Volume.size()), Flags};
}

// A stored-hash-FV PPI in the layout the module reads; the test installs it.
struct StoredHashPpi {
  alignas(8) Bytes Storage;
  EFI_PEI_PPI_DESCRIPTOR Descriptor{};

  StoredHashPpi(uint16_t Algorithm, uint16_t DigestSize, std::span<const uint8_t> Digest,
                const std::vector<FvRecord> &Records)
      : Storage(STORED_HASH_FV_RECORDS_OFFSET + sizeof(HASHED_FV_RECORD) * Records.size(), 0) {
    auto *Ppi = reinterpret_cast<EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI *>(Storage.data());
    Ppi->HashAlgorithm = Algorithm;
    Ppi->DigestSize = DigestSize;
    std::memcpy(Ppi->Digest, Digest.data(), std::min<size_t>(Digest.size(), sizeof(Ppi->Digest)));
    Ppi->FvCount = uint32_t(Records.size());
    for (size_t I = 0; I < Records.size(); ++I) {
      HASHED_FV_RECORD *R = StoredHashFvRecord(Ppi, uint32_t(I));
      R->Base = Records[I].Base;
      R->Length = Records[I].Length;
      R->Flags = Records[I].Flags;
    }
    Descriptor.Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    Descriptor.Guid = &gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid;
    Descriptor.Ppi = Storage.data();
  }

  EFI_STATUS InstallOn(Emu::Board &Board) {
    return Board.RunOnBsp([&] { return uint32_t(Board.Foundation().InstallPpi(&Descriptor)); }).value_or(EFI_ABORTED);
  }
};

// Result of one VerifyStoredHashFvs call with a 48-byte Digest and guard
// bytes behind it.
struct Verification {
  EFI_STATUS Status = EFI_ABORTED;
  Bytes Digest;           // the 48 bytes handed in, then what the call left there
  Bytes Guard;            // the 16 bytes after them
  uint32_t DigestSize = 0;
  BOOLEAN Verified = 0xEE;
};

constexpr uint8_t kUntouched = 0xA5;

inline Verification Verify(Emu::Board &Board, uint32_t Capacity = 48, uint32_t DigestSizeHigh = 0) {
  Verification Result;
  Bytes Buffer(64 + 16, kUntouched);
  Result.DigestSize = DigestSizeHigh | Capacity;
  Result.Verified = FALSE;
  Result.Status = Board.RunOnBsp([&] { return VerifyStoredHashFvs(Buffer.data(), &Result.DigestSize, &Result.Verified); })
                      .value_or(EFI_ABORTED);
  Result.Digest.assign(Buffer.begin(), Buffer.begin() + Capacity);
  Result.Guard.assign(Buffer.begin() + Capacity, Buffer.begin() + Capacity + 16);
  return Result;
}

}  // namespace BlockAttestTest
