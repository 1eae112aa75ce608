/** @file
  Hashed-FV verification: the volumes listed in the stored-hash-FV PPI are
  hashed, the digests that count are concatenated and hashed once more, and
  the result must equal the stored digest. The digests come from libcrypto.
**/
#include "BlockAttest.h"

#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/PeiServicesLib.h>

#include <openssl/sha.h>

namespace {

//
// One-shot digest on a context held on the stack.
//
// MM7 holds the interface-slot data address that every register access
// needs (the derive command after the verification among them). The IA32
// libcrypto's SHA-384/512 code runs on the MMX registers and overwrites MM7
// (the host library the shared-object image links; the firmware image's
// OpenSSL build keeps the whole vector state around its vector paths), so
// every digest operation saves MM7 before it calls libcrypto and puts it
// back afterwards, whatever code runs; the slot data is not reloaded.
//
template <typename CONTEXT,
          int (*Init)(CONTEXT *),
          int (*Update)(CONTEXT *, const void *, size_t),
          int (*Final)(unsigned char *, CONTEXT *)>
BOOLEAN
OneShotDigest (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest)
{
  CONTEXT  Context;
  UINT64   SlotDataAddress;
  BOOLEAN  Done;

  if ((Digest == NULL) || ((Data == NULL) && (DataSize != 0))) {
    return FALSE;
  }

  SlotDataAddress = AsmReadMm7 ();
  Done            = (Init (&Context) == 1) &&
                    (Update (&Context, Data, DataSize) == 1) &&
                    (Final (Digest, &Context) == 1);
  AsmWriteMm7 (SlotDataAddress);
  return Done;
}

constexpr HASH_ALGORITHM_ENTRY  mHashAlgorithmTable[] = {
  { TPM_ALG_SHA256, SHA256_DIGEST_LENGTH, DigestSha256 },
  { TPM_ALG_SHA384, SHA384_DIGEST_LENGTH, DigestSha384 },
  { TPM_ALG_SHA512, SHA512_DIGEST_LENGTH, DigestSha512 },
};

static_assert (SHA256_DIGEST_LENGTH == 32 && SHA384_DIGEST_LENGTH == 48 && SHA512_DIGEST_LENGTH == 64, "digest sizes");

CONST HASH_ALGORITHM_ENTRY *
FindHashAlgorithm (IN UINT16 AlgorithmId)
{
  for (CONST HASH_ALGORITHM_ENTRY &Entry : mHashAlgorithmTable) {
    if (Entry.AlgorithmId == AlgorithmId) {
      return &Entry;
    }
  }
  return NULL;
}

// The flag that skips a volume in BootMode; boot modes past 55 have no bit
// in the 64-bit flags and skip nothing.
UINT64
SkipFlagForBootMode (IN EFI_BOOT_MODE BootMode)
{
  return (BootMode < 56) ? STORED_HASH_FV_FLAG_SKIP_IN_BOOT_MODE (BootMode) : 0;
}

}  // namespace

BOOLEAN
DigestSha256 (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest)
{
  return OneShotDigest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>(Data, DataSize, Digest);
}

BOOLEAN
DigestSha384 (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest)
{
  return OneShotDigest<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final>(Data, DataSize, Digest);
}

BOOLEAN
DigestSha512 (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest)
{
  return OneShotDigest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>(Data, DataSize, Digest);
}

EFI_STATUS
VerifyStoredHashFvs (OUT UINT8 *Digest, IN OUT UINT32 *DigestSize, OUT BOOLEAN *Verified)
{
  EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI  *Ppi;
  CONST HASH_ALGORITHM_ENTRY                         *Algorithm;
  EFI_BOOT_MODE                                      BootMode;
  EFI_STATUS                                         Status;
  UINT32                                             FvCount;
  UINT16                                             AlgorithmId;
  UINT32                                             Size;
  UINT8                                              *WorkBuffer;
  UINT8                                              *Position;
  UINT64                                             SkipFlag;
  UINT8                                              StoredDigest[STORED_HASH_FV_DIGEST_AREA];

  if ((Digest == NULL) || (DigestSize == NULL) || (Verified == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  Status = PeiServicesLocatePpi (&gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, 0, NULL, (VOID **)&Ppi);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  Status = PeiServicesGetBootMode (&BootMode);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  FvCount     = Ppi->FvCount;
  AlgorithmId = Ppi->HashAlgorithm;
  Size        = Ppi->DigestSize;
  if ((Size == 0) || (AlgorithmId == TPM_ALG_NULL)) {
    return EFI_UNSUPPORTED;
  }

  //
  // Per-volume digests that count, then the final digest. A count so large
  // that the size would wrap can never be allocated.
  //
  if (FvCount >= (0xFFFFFFFFu / Size)) {
    return EFI_OUT_OF_RESOURCES;
  }
  WorkBuffer = (UINT8 *)AllocateZeroPool ((FvCount + 1) * Size);
  if (WorkBuffer == NULL) {
    return EFI_OUT_OF_RESOURCES;
  }

  Algorithm = FindHashAlgorithm (AlgorithmId);
  if (Algorithm == NULL) {
    return EFI_DEVICE_ERROR;
  }
  //
  // Every digest operation writes its algorithm's full digest, so a PPI
  // that states another size would make the last digest run past the work
  // buffer (or compare the wrong bytes): refused as unsupported before
  // anything is hashed. A digest larger than the caller's buffer (SHA-512
  // into the 48 bytes of the entry point) is refused as a bad buffer size.
  //
  if (Size != Algorithm->DigestSize) {
    return EFI_UNSUPPORTED;
  }
  if (Size > *DigestSize) {
    return EFI_BAD_BUFFER_SIZE;
  }

  //
  // The stored digest is taken once, here: the PPI belongs to another
  // module, and what is compared must be what is reported.
  //
  CopyMem (StoredDigest, Ppi->Digest, Size);

  Position = WorkBuffer;
  SkipFlag = SkipFlagForBootMode (BootMode);
  for (UINT32 Index = 0; Index < FvCount; Index++) {
    CONST HASHED_FV_RECORD  *Record = StoredHashFvRecord (Ppi, Index);
    UINT64                  Flags   = Record->Flags;

    if ((Flags & (STORED_HASH_FV_FLAG_CONCATENATE | STORED_HASH_FV_FLAG_HASH_ONLY)) == 0) {
      continue;
    }
    if ((Flags & SkipFlag) != 0) {
      continue;
    }
    if (!Algorithm->Digest ((CONST VOID *)(UINTN)(UINT32)Record->Base, (UINT32)Record->Length, Position)) {
      return EFI_UNSUPPORTED;
    }
    //
    // A digest that does not count stays where it is and is overwritten by
    // the next one.
    //
    if ((Flags & STORED_HASH_FV_FLAG_CONCATENATE) != 0) {
      Position += Size;
    }
  }

  if (!Algorithm->Digest (WorkBuffer, (UINTN)(Position - WorkBuffer), Position)) {
    return EFI_UNSUPPORTED;
  }
  if (CompareMem (StoredDigest, Position, Size) != 0) {
    return EFI_DEVICE_ERROR;
  }

  *DigestSize = (*DigestSize & 0xFFFF0000u) | Size;
  *Verified   = TRUE;
  CopyMem (Digest, StoredDigest, Size);
  return EFI_SUCCESS;
}
