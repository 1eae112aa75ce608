/** @file
  Entry point of BlockAttest: decides whether attestation applies to this
  processor and is enabled on it, has the boot-block volumes verified and
  reports the verified digest to the DPE, closing the DPE's default context
  when the DPE does not answer the profile query or refuses the measurement.
**/
#include "BlockAttest.h"

#include <Library/CpuLib.h>
#include <Library/InterfaceSlotHobLib.h>

namespace {

constexpr UINT8  mSupportedProcessorTypes[] = { 1 };

BOOLEAN
IsSupportedProcessor (VOID)
{
  for (UINT8 SupportedType : mSupportedProcessorTypes) {
    CONST PROCESSOR_TYPE_RECORD  *Record = GetProcessorTypeRecord ();

    //
    // No record (it could not be allocated or published) classifies
    // nothing: the module goes on without attestation.
    //
    if ((Record != NULL) && (Record->ProcessorTypeCode == SupportedType)) {
      return TRUE;
    }
  }
  return FALSE;
}

UINT8
CurrentStepping (VOID)
{
  UINT32  VersionEax;

  AsmCpuid (CPUID_VERSION_INFO, &VersionEax, NULL, NULL, NULL);
  return CPUID_STEPPING (VersionEax);
}

}  // namespace

EFI_STATUS
EFIAPI
BlockAttestEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices)
{
  UINT8       Digest[ATTESTATION_DIGEST_CAPACITY];
  UINT32      DigestSize;
  BOOLEAN     Verified;
  EFI_STATUS  Status;

  (VOID)FileHandle;
  (VOID)PeiServices;

  InterfaceSlotHobConstructor ();

  if (!IsSupportedProcessor ()) {
    return EFI_SUCCESS;
  }

  //
  // The enable register and the mailbox are both reached through the
  // platform's register-access service. A board that publishes no system
  // data block in slot 2, or no table in it, gives the module no way to the
  // security controller: nothing is attested and the module succeeds.
  //
  if (GetRegisterAccessTable () == NULL) {
    return EFI_SUCCESS;
  }

  if (CurrentStepping () == 0) {
    if ((AsmReadMsr64 (MSR_ATTESTATION_ENABLE) & MSR_ATTESTATION_ENABLE_BIT) == 0) {
      return EFI_SUCCESS;
    }
    if (EFI_ERROR (DpeGetProfile ())) {
      DpeDestroyContext ();
      return EFI_SUCCESS;
    }
  } else if ((RegisterRead (ATTESTATION_ENABLE_REG) & ATTESTATION_ENABLE_REG_BIT) == 0) {
    return EFI_SUCCESS;
  }

  //
  // The digests leave MM7 as they found it (see StoredHashFv.cpp), so the
  // derive command below still reaches the register-access service.
  //
  Verified   = FALSE;
  DigestSize = ATTESTATION_DIGEST_CAPACITY;
  Status     = VerifyStoredHashFvs (Digest, &DigestSize, &Verified);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  if (!Verified) {
    DpeDestroyContext ();
    return EFI_SUCCESS;
  }

  if (EFI_ERROR (DpeDeriveContext (Digest, (UINT8)DigestSize))) {
    DpeDestroyContext ();
  }
  return EFI_SUCCESS;
}
