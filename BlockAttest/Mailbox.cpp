/** @file
  The register-access path (interface slot 2, SYSTEM_DATA_BLOCK, the
  platform's Read/Write table) and the security controller's register
  mailbox on top of it: bounded waits, alternating data registers, doorbell
  and command echo.
**/
#include "BlockAttest.h"

#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/InterfaceSlotHobLib.h>

namespace {

REGISTER_ADDRESS
PlatformRegister (IN UINT32 Address)
{
  REGISTER_ADDRESS  Register;

  Register.Address     = Address;
  Register.AddressHigh = 0;
  Register.Width       = REGISTER_ACCESS_WIDTH_32;
  Register.Reserved    = 0;
  return Register;
}

// Bytes rounded up to whole 32-bit words.
constexpr UINT32
BytesToWords (IN UINT32 Bytes)
{
  return (Bytes / 4) + (((Bytes % 4) != 0) ? 1 : 0);
}

BOOLEAN
MailboxIsBusy (VOID)
{
  return (RegisterRead (MAILBOX_STATUS_REG) & MAILBOX_STATUS_BUSY) != 0;
}

// Busy wait: the busy bit must clear within MAILBOX_POLL_LIMIT reads.
BOOLEAN
MailboxWaitWhileBusy (VOID)
{
  for (UINT32 Poll = 0; Poll < MAILBOX_POLL_LIMIT; Poll++) {
    if (!MailboxIsBusy ()) {
      return TRUE;
    }
    MailboxPollDelay ();
  }
  return FALSE;
}

// Echo wait, with a budget of its own.
BOOLEAN
MailboxWaitForCommandEcho (VOID)
{
  for (UINT32 Poll = 0; Poll < MAILBOX_POLL_LIMIT; Poll++) {
    if ((RegisterRead (MAILBOX_COMMAND_ECHO_REG) & MAILBOX_COMMAND_ECHO_MASK) == MAILBOX_DPE_COMMAND) {
      return TRUE;
    }
    MailboxPollDelay ();
  }
  return FALSE;
}

VOID
MailboxWriteRequest (IN CONST UINT32 *Request, IN UINT32 RequestBytes)
{
  UINT32  Words = BytesToWords (RequestBytes);

  for (UINT32 Index = 0; Index < Words; Index++) {
    RegisterWrite (((Index % 2) == 0) ? MAILBOX_REQUEST_DATA0_REG : MAILBOX_REQUEST_DATA1_REG, Request[Index]);
  }
}

}  // namespace

REGISTER_ACCESS_TABLE *
GetRegisterAccessTable (VOID)
{
  CONST UINT8            *SystemData;
  REGISTER_ACCESS_TABLE  *Table;

  //
  // Followed afresh on every access: slot data from MM7, slot 2, the block,
  // the table address (low half of a 64-bit field at an odd offset).
  //
  SystemData = (CONST UINT8 *)GetInterfaceSlot (INTERFACE_SLOT_SYSTEM_DATA);
  if (SystemData == NULL) {
    return NULL;
  }
  //
  // A table without a Read entry cannot give the enable register or any
  // mailbox state: it counts as no service at all.
  //
  Table = (REGISTER_ACCESS_TABLE *)(UINTN)ReadUnaligned32 (SystemData + SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET);
  if ((Table == NULL) || (Table->Read == NULL)) {
    return NULL;
  }
  return Table;
}

UINT32
RegisterRead (IN UINT32 Address)
{
  REGISTER_ACCESS_TABLE  *Table;
  REGISTER_ADDRESS       Register;
  UINT32                 Buffer[2];

  Register = PlatformRegister (Address);
  ZeroMem (Buffer, sizeof (Buffer));
  //
  // Without the service there is nothing to call; the read gives 0. The
  // entry point does not start attestation in that case.
  //
  Table = GetRegisterAccessTable ();
  if (Table != NULL) {
    Table->Read (&Register, Buffer);
  }
  return Buffer[0];
}

VOID
RegisterWrite (IN UINT32 Address, IN UINT32 Value)
{
  REGISTER_ACCESS_TABLE  *Table;
  REGISTER_ADDRESS       Register;

  Register = PlatformRegister (Address);
  Table    = GetRegisterAccessTable ();
  if ((Table != NULL) && (Table->Write != NULL)) {
    Table->Write (&Register, &Value);
  }
}

UINT64
GetTscFrequency (VOID)
{
  UINT32  MaxBasicLeaf;
  UINT32  Denominator;
  UINT32  Numerator;
  UINT32  CrystalHz;
  UINT64  Crystal;

  //
  // Leaf 0x15 exists only when the maximum basic leaf reaches it; above that
  // a processor answers with another leaf's data.
  //
  AsmCpuid (CPUID_SIGNATURE, &MaxBasicLeaf, NULL, NULL, NULL);
  if (MaxBasicLeaf < CPUID_TIME_STAMP_COUNTER) {
    return 0;
  }
  AsmCpuid (CPUID_TIME_STAMP_COUNTER, &Denominator, &Numerator, &CrystalHz, NULL);
  if ((Denominator == 0) || (Numerator == 0)) {
    return 0;
  }
  //
  // Two 32-bit factors and half a 32-bit divisor stay below 2^64.
  //
  Crystal = (CrystalHz != 0) ? CrystalHz : DEFAULT_CRYSTAL_FREQUENCY_HZ;
  return (Crystal * Numerator + Denominator / 2) / Denominator;
}

//
// One poll interval: MAILBOX_POLL_DELAY_US of counter ticks, measured as
// ticks elapsed since the start (no end value that could wrap). The poll
// budget ends the delay when the counter does not move or the leaf gives an
// absurd rate.
//
VOID
MailboxPollDelay (VOID)
{
  UINT64  Ticks;
  UINT64  Start;

  Ticks = GetTscFrequency () / (1000000u / MAILBOX_POLL_DELAY_US);
  Start = AsmReadTsc ();
  for (UINT32 Poll = 0; Poll < MAILBOX_DELAY_POLL_LIMIT; Poll++) {
    if (AsmReadTsc () - Start > Ticks) {
      return;
    }
    CpuPause ();
  }
}

UINT8
MailboxWaitForState (IN UINT8 Wanted)
{
  UINT8  State = 0;

  for (UINT32 Poll = 0; Poll < MAILBOX_POLL_LIMIT; Poll++) {
    State = MAILBOX_STATUS_STATE (RegisterRead (MAILBOX_STATUS_REG));
    //
    // Error states and completion end every wait; this test comes first, so
    // a wait for completion ends here too.
    //
    if ((State == MAILBOX_STATE_ERROR1) || (State == MAILBOX_STATE_ERROR2) || (State == MAILBOX_STATE_COMPLETE)) {
      return State;
    }
    if (State == Wanted) {
      return State;
    }
    MailboxPollDelay ();
  }
  return State;
}

EFI_STATUS
MailboxReadResponse (OUT UINT32 *Response, IN OUT UINT32 *Words)
{
  UINT8  Count;

  Count = (UINT8)BytesToWords (RegisterRead (MAILBOX_RESPONSE_LENGTH_REG));
  if (Count > *Words) {
    *Words = Count;
    return EFI_BUFFER_TOO_SMALL;
  }

  //
  // Word 0 is always read, also for an empty response.
  //
  Response[0] = RegisterRead (MAILBOX_RESPONSE_DATA0_REG);
  for (UINT32 Index = 1; Index < Count; Index++) {
    Response[Index] = RegisterRead (((Index % 2) == 0) ? MAILBOX_RESPONSE_DATA0_REG : MAILBOX_RESPONSE_DATA1_REG);
  }
  *Words = Count;
  return EFI_SUCCESS;
}

EFI_STATUS
MailboxTransact (IN CONST UINT32 *Request, IN UINT32 RequestBytes, OUT UINT32 *Response, IN OUT UINT32 *ResponseBytes)
{
  EFI_STATUS  Status;
  UINT32      Words;

  if ((Request == NULL) || (Response == NULL) || (ResponseBytes == NULL)) {
    return EFI_INVALID_PARAMETER;
  }

  if (!MailboxWaitWhileBusy ()) {
    return EFI_ABORTED;
  }
  if (MailboxWaitForState (MAILBOX_STATE_READY) != MAILBOX_STATE_READY) {
    return EFI_ABORTED;
  }

  MailboxWriteRequest (Request, RequestBytes);
  RegisterWrite (MAILBOX_DOORBELL_REG, MAILBOX_DPE_COMMAND);

  if (MailboxWaitForState (MAILBOX_STATE_RESPONSE_READY) != MAILBOX_STATE_RESPONSE_READY) {
    return EFI_ABORTED;
  }
  if (!MailboxWaitForCommandEcho ()) {
    return EFI_TIMEOUT;
  }

  Words          = BytesToWords (*ResponseBytes);
  Status         = MailboxReadResponse (Response, &Words);
  *ResponseBytes = Words * 4;

  if (MailboxWaitForState (MAILBOX_STATE_COMPLETE) != MAILBOX_STATE_COMPLETE) {
    return EFI_ABORTED;
  }
  return Status;
}
