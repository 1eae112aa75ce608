/** @file
  The three DPE commands of the module: profile query, derivation of a
  context measured with the boot-block digest, and destruction of the
  default context. Frames are little-endian 32-bit words on the stack and
  travel through MailboxTransact.
**/
#include "BlockAttest.h"

#include <Library/BaseMemoryLib.h>

namespace {

constexpr UINT32  DPE_HEADER_WORDS          = 3;
constexpr UINT32  DPE_CONTEXT_HANDLE_BYTES  = 16;
constexpr UINT32  DPE_RESPONSE_STATUS_WORD  = 1;
constexpr UINT32  DPE_RESPONSE_STATUS_BYTES = 8;   // magic and status

constexpr UINT32  DPE_GET_PROFILE_REQUEST_BYTES  = 12;
constexpr UINT32  DPE_GET_PROFILE_RESPONSE_BYTES = 32;
constexpr UINT32  DPE_DERIVE_REQUEST_BYTES       = 88;
constexpr UINT32  DPE_DERIVE_RESPONSE_BYTES      = 44;
constexpr UINT32  DPE_DESTROY_REQUEST_BYTES      = 32;
constexpr UINT32  DPE_DESTROY_RESPONSE_BYTES     = 12;

// Byte offsets inside the derive-context request.
constexpr UINT32  DPE_DERIVE_MEASUREMENT_OFFSET = 28;
constexpr UINT32  DPE_DERIVE_FLAGS_OFFSET       = 76;
constexpr UINT32  DPE_DERIVE_INPUT_TYPE_OFFSET  = 80;
constexpr UINT32  DPE_DERIVE_LOCALITY_OFFSET    = 84;

// Byte offset of the flags word of the destroy-context request.
constexpr UINT32  DPE_DESTROY_FLAGS_OFFSET = 28;

static_assert (DPE_DERIVE_MEASUREMENT_OFFSET + DPE_MEASUREMENT_SIZE == DPE_DERIVE_FLAGS_OFFSET, "derive frame");
static_assert (DPE_DERIVE_LOCALITY_OFFSET + 4 == DPE_DERIVE_REQUEST_BYTES, "derive frame");
static_assert (DPE_DESTROY_FLAGS_OFFSET + 4 == DPE_DESTROY_REQUEST_BYTES, "destroy frame");
static_assert ((DPE_HEADER_WORDS * 4) + DPE_CONTEXT_HANDLE_BYTES == DPE_DERIVE_MEASUREMENT_OFFSET, "context handle");

VOID
WriteFrameWord (IN OUT UINT32 *Frame, IN UINT32 ByteOffset, IN UINT32 Value)
{
  Frame[ByteOffset / 4] = Value;
}

// Header words, then the all-zero handle of the default context when the
// command carries one. The rest of the frame starts out zero as well, so a
// measurement shorter than its 48-byte field is followed by zero bytes.
VOID
BuildDpeFrame (OUT UINT32 *Frame, IN UINT32 FrameBytes, IN UINT32 Command)
{
  ZeroMem (Frame, FrameBytes);
  Frame[0] = DPE_COMMAND_MAGIC;
  Frame[1] = Command;
  Frame[2] = DPE_PROFILE;
}

EFI_STATUS
DpeExchange (IN CONST UINT32 *Request, IN UINT32 RequestBytes, IN UINT32 ResponseCapacity)
{
  UINT32      Response[DPE_DERIVE_RESPONSE_BYTES / 4];
  UINT32      ResponseBytes;
  EFI_STATUS  Status;

  //
  // Judged only on words the controller delivered; nothing stale of the
  // stack is ever taken for a status.
  //
  ZeroMem (Response, sizeof (Response));
  ResponseBytes = ResponseCapacity;
  Status        = MailboxTransact (Request, RequestBytes, Response, &ResponseBytes);
  if (EFI_ERROR (Status)) {
    return Status;
  }
  //
  // A response too short to hold the status word carries no "done" from the
  // DPE: it counts as a refusal.
  //
  if (ResponseBytes < DPE_RESPONSE_STATUS_BYTES) {
    return EFI_UNSUPPORTED;
  }
  if (Response[DPE_RESPONSE_STATUS_WORD] != 0) {
    return EFI_UNSUPPORTED;
  }
  return EFI_SUCCESS;
}

static_assert (DPE_GET_PROFILE_RESPONSE_BYTES <= DPE_DERIVE_RESPONSE_BYTES, "response buffer");
static_assert (DPE_DESTROY_RESPONSE_BYTES <= DPE_DERIVE_RESPONSE_BYTES, "response buffer");

}  // namespace

EFI_STATUS
DpeGetProfile (VOID)
{
  UINT32  Request[DPE_GET_PROFILE_REQUEST_BYTES / 4];

  BuildDpeFrame (Request, sizeof (Request), DPE_CMD_GET_PROFILE);
  return DpeExchange (Request, sizeof (Request), DPE_GET_PROFILE_RESPONSE_BYTES);
}

EFI_STATUS
DpeDeriveContext (IN CONST UINT8 *Digest, IN UINT8 DigestSize)
{
  UINT32  Request[DPE_DERIVE_REQUEST_BYTES / 4];

  //
  // The measurement field holds 48 bytes; a longer digest is refused before
  // anything is sent rather than cut short.
  //
  if (DigestSize > DPE_MEASUREMENT_SIZE) {
    return EFI_BAD_BUFFER_SIZE;
  }
  if ((Digest == NULL) && (DigestSize != 0)) {
    return EFI_INVALID_PARAMETER;
  }

  BuildDpeFrame (Request, sizeof (Request), DPE_CMD_DERIVE_CONTEXT);
  if (DigestSize != 0) {
    CopyMem ((UINT8 *)Request + DPE_DERIVE_MEASUREMENT_OFFSET, Digest, DigestSize);
  }
  WriteFrameWord (Request, DPE_DERIVE_FLAGS_OFFSET, DPE_DERIVE_FLAGS);
  WriteFrameWord (Request, DPE_DERIVE_INPUT_TYPE_OFFSET, DPE_BOOT_BLOCK_INPUT_TYPE);
  WriteFrameWord (Request, DPE_DERIVE_LOCALITY_OFFSET, 0);
  return DpeExchange (Request, sizeof (Request), DPE_DERIVE_RESPONSE_BYTES);
}

EFI_STATUS
DpeDestroyContext (VOID)
{
  UINT32  Request[DPE_DESTROY_REQUEST_BYTES / 4];

  BuildDpeFrame (Request, sizeof (Request), DPE_CMD_DESTROY_CONTEXT);
  WriteFrameWord (Request, DPE_DESTROY_FLAGS_OFFSET, 0);
  return DpeExchange (Request, sizeof (Request), DPE_DESTROY_RESPONSE_BYTES);
}
