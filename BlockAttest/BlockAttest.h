/** @file
  Boot-block attestation: the operations of the module, shared between its
  files (and reachable by white-box tests).
**/
#pragma once

#include <PiPei.h>
#include <ProcessorTypeRecord.h>
#include <RegisterAccess.h>
#include <StoredHashFvPpi.h>

//
// Entry and flow.
//
#define ATTESTATION_ENABLE_REG           0x04020284u
#define ATTESTATION_ENABLE_REG_BIT       BIT (25)
#define MSR_ATTESTATION_ENABLE           0x13Au
#define MSR_ATTESTATION_ENABLE_BIT       (1ull << 39)
#define ATTESTATION_DIGEST_CAPACITY      48

EFI_STATUS EFIAPI BlockAttestEntryPoint (IN EFI_PEI_FILE_HANDLE FileHandle, IN CONST EFI_PEI_SERVICES **PeiServices);

// CPUID leaf 1 EAX: bits 3:0 are the stepping, bits 19:4 classify the processor.
#define CPUID_VERSION_INFO               0x01u
#define CPUID_STEPPING(Eax)              ((UINT8)((Eax) & 0x0F))
#define CPUID_CLASSIFYING_BITS(Eax)      ((UINT16)(((Eax) >> 4) & 0xFFFF))

//
// Processor-type record (interface slot 10).
//
PROCESSOR_TYPE_RECORD *GetProcessorTypeRecord (VOID);
EFI_STATUS CreateProcessorTypeRecord (VOID);
EFI_STATUS FillProcessorTypeRecord (VOID);

//
// Register-access path and security-controller mailbox.
//
#define MAILBOX_STATUS_REG               0x2D020200u
#define MAILBOX_RESPONSE_LENGTH_REG      0x2D0202B0u
#define MAILBOX_COMMAND_ECHO_REG         0x2D0202B4u
#define MAILBOX_DOORBELL_REG             0x2D120408u
#define MAILBOX_REQUEST_DATA0_REG        0x2D120410u
#define MAILBOX_REQUEST_DATA1_REG        0x2D120414u
#define MAILBOX_RESPONSE_DATA0_REG       0x2D120418u
#define MAILBOX_RESPONSE_DATA1_REG       0x2D12041Cu

#define MAILBOX_STATUS_BUSY              BIT (0)
#define MAILBOX_STATUS_STATE(Value)      ((UINT8)(((Value) >> 1) & 0xFF))
#define MAILBOX_COMMAND_ECHO_MASK        0x7FFFFFFFu

#define MAILBOX_STATE_ERROR1             1
#define MAILBOX_STATE_ERROR2             2
#define MAILBOX_STATE_COMPLETE           3
#define MAILBOX_STATE_RESPONSE_READY     4
#define MAILBOX_STATE_READY              5

#define MAILBOX_DPE_COMMAND              0x1003u
#define MAILBOX_POLL_LIMIT               1000000u
#define MAILBOX_POLL_DELAY_US            10u

// A counter poll (RDTSC and PAUSE) takes at least 10 ns on any processor
// this runs on, so one delay never needs more polls than this.
#define MAILBOX_DELAY_POLL_LIMIT         (MAILBOX_POLL_DELAY_US * 100u)

#define CPUID_SIGNATURE                  0x00u
#define CPUID_TIME_STAMP_COUNTER         0x15u
#define DEFAULT_CRYSTAL_FREQUENCY_HZ     24000000ull

// The register-access table behind slot 2, or NULL when slot 2 is empty,
// the block holds no table address or the table has no Read entry.
REGISTER_ACCESS_TABLE *GetRegisterAccessTable (VOID);
UINT32 RegisterRead (IN UINT32 Address);
VOID RegisterWrite (IN UINT32 Address, IN UINT32 Value);

EFI_STATUS MailboxTransact (IN CONST UINT32 *Request, IN UINT32 RequestBytes, OUT UINT32 *Response, IN OUT UINT32 *ResponseBytes);
UINT8 MailboxWaitForState (IN UINT8 Wanted);
EFI_STATUS MailboxReadResponse (OUT UINT32 *Response, IN OUT UINT32 *Words);
VOID MailboxPollDelay (VOID);
UINT64 GetTscFrequency (VOID);

//
// DPE command frames.
//
#define DPE_COMMAND_MAGIC                0x44504543u
#define DPE_PROFILE                      2u
#define DPE_CMD_GET_PROFILE              1u
#define DPE_CMD_DERIVE_CONTEXT           6u
#define DPE_CMD_DESTROY_CONTEXT          15u
#define DPE_DERIVE_FLAGS                 0x12000000u
#define DPE_BOOT_BLOCK_INPUT_TYPE        0x4F424248u
#define DPE_MEASUREMENT_SIZE             48

EFI_STATUS DpeGetProfile (VOID);
EFI_STATUS DpeDeriveContext (IN CONST UINT8 *Digest, IN UINT8 DigestSize);
EFI_STATUS DpeDestroyContext (VOID);

//
// Hashed-FV verification.
//
typedef BOOLEAN (*HASH_DIGEST_FUNCTION)(IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest);

typedef struct {
  UINT16                  AlgorithmId;
  UINT32                  DigestSize;
  HASH_DIGEST_FUNCTION    Digest;
} HASH_ALGORITHM_ENTRY;

BOOLEAN DigestSha256 (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest);
BOOLEAN DigestSha384 (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest);
BOOLEAN DigestSha512 (IN CONST VOID *Data, IN UINTN DataSize, OUT UINT8 *Digest);

EFI_STATUS VerifyStoredHashFvs (OUT UINT8 *Digest, IN OUT UINT32 *DigestSize, OUT BOOLEAN *Verified);
