/** @file
  The stored-hash-FV PPI as this platform reads it: one hash algorithm, one
  stored digest over the listed firmware volumes, and the volumes with base,
  length and flags. The platform module that knows the boot block publishes
  it; BlockAttest proves the digest before reporting it.
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, 0x7F5E4E31, 0x81B1, 0x47E5, 0x9E, 0x21, 0x1E, 0x4B, 0x5B, 0xC2, 0xF6, 0x1D);

// TPM 2.0 algorithm identifiers.
#define TPM_ALG_SHA1    0x0004
#define TPM_ALG_SHA256  0x000B
#define TPM_ALG_SHA384  0x000C
#define TPM_ALG_SHA512  0x000D
#define TPM_ALG_NULL    0x0010

#define STORED_HASH_FV_DIGEST_AREA  68   // offsets 12 to 79

// Record flags.
#define STORED_HASH_FV_FLAG_CONCATENATE  0x10ull  // hashed, and its digest is part of the concatenation
#define STORED_HASH_FV_FLAG_HASH_ONLY    0x20ull  // hashed; its digest is dropped unless bit 4 is set too
#define STORED_HASH_FV_FLAG_SKIP_IN_BOOT_MODE(Mode)  (0x100ull << (Mode))  // not hashed in that boot mode

typedef struct {
  UINT64    Base;     // low 32 bits: address of the volume
  UINT64    Length;   // low 32 bits: bytes
  UINT64    Flags;    // STORED_HASH_FV_FLAG_*
} HASHED_FV_RECORD;

typedef struct {
  UINT64              Reserved;                             // not read
  UINT16              HashAlgorithm;                        // TPM_ALG_*
  UINT16              DigestSize;                           // bytes
  UINT8               Digest[STORED_HASH_FV_DIGEST_AREA];   // stored digest, DigestSize bytes used
  UINT32              FvCount;
  UINT32              Reserved84;
  // FvCount HASHED_FV_RECORDs follow.
} EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI;

#define STORED_HASH_FV_RECORDS_OFFSET  88

static_assert (sizeof (HASHED_FV_RECORD) == 24, "HASHED_FV_RECORD");
static_assert (OFFSET_OF (HASHED_FV_RECORD, Length) == 8, "HASHED_FV_RECORD");
static_assert (OFFSET_OF (HASHED_FV_RECORD, Flags) == 16, "HASHED_FV_RECORD");
static_assert (OFFSET_OF (EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI, HashAlgorithm) == 8, "stored-hash-FV PPI");
static_assert (OFFSET_OF (EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI, DigestSize) == 10, "stored-hash-FV PPI");
static_assert (OFFSET_OF (EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI, Digest) == 12, "stored-hash-FV PPI");
static_assert (OFFSET_OF (EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI, FvCount) == 80, "stored-hash-FV PPI");
static_assert (sizeof (EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI) == STORED_HASH_FV_RECORDS_OFFSET, "stored-hash-FV PPI");

// Record Index of a PPI.
static inline HASHED_FV_RECORD *
StoredHashFvRecord (IN CONST EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI *Ppi, IN UINT32 Index)
{
  return (HASHED_FV_RECORD *)((UINTN)Ppi + STORED_HASH_FV_RECORDS_OFFSET) + Index;
}
