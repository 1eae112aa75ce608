// Register mailbox of the security controller. Every register's side effects
// live in its one handler below; the state machine is described in the header.
#include <algorithm>

#include "Emulator/SecurityController.h"
#include "Emulator/Trace.h"

namespace Emu {

namespace {

// Runs a command mailbox in which register accesses alone drive the state machine; there is no
// timer or thread. The first request word or the doorbell opens an exchange, the doorbell makes it
// busy, and STATUS reads count busy down, run the command in Process and, once the length has been
// read, close it. The exchange in progress is the last entry of mTranscript while mOpen is set.
// Misuse by the firmware is recorded there and does not stop the machine. The settings in mFaults
// bend single steps of this path.
uint32_t WordAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  uint32_t Value = 0;
  for (unsigned I = 0; I < 4; ++I)
    if (Offset + I < Bytes.size()) Value |= uint32_t(Bytes[Offset + I]) << (8 * I);
  return Value;
}

// Rounds up without adding first, so that a reported length near the 32-bit limit cannot wrap: 5
// bytes give 2 words, 0xFFFFFFFF gives 0x40000000.
constexpr uint32_t WordCount(uint32_t Bytes) { return Bytes / 4 + (Bytes % 4 != 0); }

}  // namespace

// Matches the exact address only, so an access into the middle of a register finds nothing. The
// 64-bit parameter keeps a high address from being truncated onto a register.
const SecurityController::Register *SecurityController::Find(uint64_t Address) {
  for (const Register &R : kRegisters)
    if (R.Address == Address) return &R;
  return nullptr;
}

const char *SecurityController::NameOf(uint32_t Address) {
  const Register *R = Find(Address);
  return R ? R->Name : nullptr;
}

uint32_t SecurityController::StatusValue(uint8_t State, bool Busy) {
  return (uint32_t(State) & kStateMask) << kStateShift | (Busy ? kStatusBusy : 0);
}

// Null when no exchange is open. The Request, Busy and Response phases imply an open one, so code
// in those phases uses the result untested. The pointer is into mTranscript and does not outlive
// the next push_back.
SecurityController::Exchange *SecurityController::Current() { return mOpen ? &mTranscript.back() : nullptr; }

void SecurityController::Record(ProtocolError::Kind What, uint32_t Address) {
  (mOpen ? mTranscript.back().Errors : mStrayErrors).push_back({What, Address});
}

// ---- Register access -------------------------------------------------------

uint32_t SecurityController::ReadRegister(uint32_t Address) {
  const Register *R = Find(Address);
  if (!R) return AllOnes(4);
  // Comes before the read, so that a response that has timed out is gone before the handler looks
  // at the phase.
  DropUnclaimedResponse();
  const uint32_t Value = Read(*R);
  TraceRecord(TraceKind::MailboxRead, Address, 4, Value, R->Name);
  return Value;
}

uint32_t SecurityController::Read(const Register &Reg) {
  const Register *R = &Reg;
  const uint32_t Address = R->Address;
  if (R->Dir != Access::Read) {
    Record(ProtocolError::Kind::WrongAccess, Address);
    return 0;
  }
  switch (R->Id) {
    case RegisterId::Status: return ReadStatus();
    case RegisterId::ResponseLength:
      if (mPhase != Phase::Response) {
        Record(ProtocolError::Kind::WrongPhase, Address);
        return 0;
      }
      // This flag lets the next STATUS read complete the exchange, and it also stops the
      // unclaimed-response timeout.
      Current()->LengthRead = true;
      return Current()->ReportedLength;
    case RegisterId::CommandEcho: return ReadCommandEcho();
    case RegisterId::ResponseData0:
    case RegisterId::ResponseData1: return ReadResponseData(R->Id);
    default: return 0;
  }
}

void SecurityController::WriteRegister(uint32_t Address, uint32_t Value) {
  const Register *R = Find(Address);
  if (!R) return;
  DropUnclaimedResponse();
  TraceRecord(TraceKind::MailboxWrite, Address, 4, Value, R->Name);
  if (R->Dir != Access::Write) {
    Record(ProtocolError::Kind::WrongAccess, Address);
    return;
  }
  switch (R->Id) {
    case RegisterId::Doorbell: RingDoorbell(Value); break;
    case RegisterId::RequestData0:
    case RegisterId::RequestData1: WriteRequestData(R->Id, Value); break;
    default: break;
  }
}

bool SecurityController::MemRead(uint64_t Address, unsigned Width, uint32_t &Value) {
  if (!Find(Address)) return false;
  // A wrong width is still claimed, but it never reaches the register handler, so it cannot
  // advance the state machine.
  if (Width != 4) {
    Record(ProtocolError::Kind::BadWidth, uint32_t(Address));
    Value = AllOnes(Width);
    return true;
  }
  Value = ReadRegister(uint32_t(Address));
  return true;
}

bool SecurityController::MemWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  if (!Find(Address)) return false;
  if (Width != 4) {
    Record(ProtocolError::Kind::BadWidth, uint32_t(Address));
    return true;
  }
  WriteRegister(uint32_t(Address), Value);
  return true;
}

// ---- STATUS: the state machine advances on its reads ----------------------

bool SecurityController::ErrorDue(Wait At, uint32_t Number) const {
  // An ErrorExchange of 0 matches every exchange; any other value picks the one with that number.
  return mFaults.ErrorState != 0 && mFaults.ErrorAt == At &&
         (mFaults.ErrorExchange == 0 || mFaults.ErrorExchange == Number);
}

void SecurityController::BeginIdle() {
  mPhase = Phase::Ready;
  mIdleBusyShown = 0;
  mIdleReads = 0;
}

// Needs an open exchange, which it closes as abandoned. The read in progress already shows the
// error once: ErrorReads of 3 leaves two more for ErrorHold, while 0 and 1 both go straight back
// to idle.
uint32_t SecurityController::RaiseError(Wait At) {
  Exchange &E = *Current();
  E.ErrorAt = At;
  E.ErrorState = mFaults.ErrorState;
  Close(Exchange::Outcome::Abandoned);
  mHeldError = mFaults.ErrorState;
  mErrorLeft = std::max<uint32_t>(mFaults.ErrorReads, 1) - 1;
  if (mErrorLeft) {
    mPhase = Phase::ErrorHold;
  } else {
    BeginIdle();
  }
  return StatusValue(mHeldError);
}

// A ready-wait read that shows a state other than 5 ends that exchange
// before any request: a record with nothing in it, and the firmware's next
// attempt starts with a busy wait again.
uint32_t SecurityController::AbandonAtReadyWait(uint8_t State) {
  Exchange E;
  E.Number = uint32_t(mTranscript.size()) + 1;
  E.StartTick = E.EndTick = mClock.Now();
  E.End = Exchange::Outcome::Abandoned;
  E.ErrorAt = Wait::Ready;
  E.ErrorState = State;
  mTranscript.push_back(std::move(E));
  mIdleReads = 0;
  return StatusValue(State);
}

uint32_t SecurityController::ReadIdleStatus() {
  // A forced idle state leaves the counters alone, so the start-busy reads are still to come if it
  // is lifted.
  if (mFaults.IdleState) return StatusValue(*mFaults.IdleState);
  if (mIdleBusyShown < mFaults.StartBusyReads) {
    ++mIdleBusyShown;
    return StatusValue(Ready, true);
  }
  // The first read with busy clear ends the busy wait; the ready wait's
  // reads come after it.
  if (mIdleReads < 2) ++mIdleReads;
  // With StartBusyReads of 2, reads one and two show busy, the third ends the busy wait and the
  // fourth is the first on which this error can appear. The count stops at 2, so later reads
  // qualify as well.
  if (mIdleReads == 2 && ErrorDue(Wait::Ready, uint32_t(mTranscript.size()) + 1)) {
    // RaiseError needs an exchange to mark and close, and none is open while idle.
    Open();
    return RaiseError(Wait::Ready);
  }
  return StatusValue(Ready);
}

uint32_t SecurityController::ReadStatus() {
  if (mFaults.BusyStuck) return StatusValue(Ready, true);

  switch (mPhase) {
    case Phase::Complete:
      // CompleteReads counts the read that closed the exchange too. With a value of 3, that read
      // is followed by two more here, and the second of them records an abandoned attempt.
      if (mCompleteShown < mFaults.CompleteReads) {
        // The complete state lingers: these reads are the next exchange's.
        ++mCompleteShown;
        if (mIdleReads < 2) ++mIdleReads;
        return mIdleReads == 2 ? AbandonAtReadyWait(Complete) : StatusValue(Complete);
      }
      mPhase = Phase::Ready;  // the idle period began when the exchange closed
      [[fallthrough]];
    case Phase::Ready: return ReadIdleStatus();

    case Phase::Request: return StatusValue(Ready);

    case Phase::Busy:
      // With mBusyReads of 2, two reads show busy and the third runs the command and shows the
      // response state.
      if (mBusyLeft > 0) {
        --mBusyLeft;
        return StatusValue(Ready, true);
      }
      // Tested before Process, so an exchange that fails here never reaches the DPE and changes no
      // context.
      if (ErrorDue(Wait::ResponseReady, Current()->Number)) return RaiseError(Wait::ResponseReady);
      Process();
      mPhase = Phase::Response;
      return StatusValue(ResponseReady);

    case Phase::Response: {
      Exchange &E = *Current();
      if (!E.LengthRead) return StatusValue(ResponseReady);
      if (ErrorDue(Wait::Complete, E.Number)) return RaiseError(Wait::Complete);
      // Only a partly read response is reported: for 10 bytes, which are 3 words, reading 1 or 2
      // is an error, while reading none or all is not. The record must precede Close, or it would
      // land among the stray errors.
      if (E.WordsRead > 0 && E.WordsRead < WordCount(E.ReportedLength))
        Record(ProtocolError::Kind::ResponseNotConsumed, AddressOf(RegisterId::Status));
      Close(Exchange::Outcome::Complete);
      BeginIdle();
      if (mFaults.CompleteReads > 1) {
        mPhase = Phase::Complete;
        mCompleteShown = 1;
      }
      return StatusValue(Complete);
    }

    case Phase::ErrorHold: {
      const uint32_t Value = StatusValue(mHeldError);
      // RaiseError enters this phase only with a nonzero count, so the decrement cannot wrap.
      if (--mErrorLeft == 0) BeginIdle();
      return Value;
    }
  }
  return StatusValue(Ready);
}

// ---- Request side -----------------------------------------------------------

bool SecurityController::AcceptsRequest() const {
  // While idle, the start-busy reads must have been used up: with StartBusyReads of 2, a write
  // before the second STATUS read is refused.
  if (mPhase == Phase::Request) return true;
  // Idle and showing neither busy nor a state of the fault's choosing.
  return mPhase == Phase::Ready && !mFaults.IdleState && !mFaults.BusyStuck &&
         mIdleBusyShown >= mFaults.StartBusyReads;
}

void SecurityController::Open() {
  Exchange E;
  E.Number = uint32_t(mTranscript.size()) + 1;
  E.StartTick = mClock.Now();
  mTranscript.push_back(std::move(E));
  mOpen = true;
  mPhase = Phase::Request;
  mNextWord = 0;
  // Clears the echo of the previous exchange, so that it cannot be taken for an answer to this
  // one.
  mEcho = 0;
}

void SecurityController::WriteRequestData(RegisterId Id, uint32_t Value) {
  const uint32_t Address = AddressOf(Id);
  if (!AcceptsRequest()) {
    Record(ProtocolError::Kind::WrongPhase, Address);
    return;
  }
  if (mPhase == Phase::Ready) Open();
  const RegisterId Expected = mNextWord % 2 == 0 ? RegisterId::RequestData0 : RegisterId::RequestData1;
  // The two data registers alternate, starting with the first. A write to the wrong one is
  // recorded, but its word is still appended.
  if (Id != Expected) Record(ProtocolError::Kind::OutOfOrderWrite, Address);

  std::vector<uint8_t> &Request = Current()->Request;
  // A word that does not fit is dropped and mNextWord stays put, so the same register remains the
  // expected one.
  if (Request.size() + 4 > kMaxRequestBytes) {
    Record(ProtocolError::Kind::RequestOverflow, Address);
    return;
  }
  for (unsigned I = 0; I < 4; ++I) Request.push_back(uint8_t(Value >> (8 * I)));
  ++mNextWord;
}

void SecurityController::RingDoorbell(uint32_t Value) {
  const uint32_t Address = AddressOf(RegisterId::Doorbell);
  if (!AcceptsRequest()) {
    Record(ProtocolError::Kind::WrongPhase, Address);
    return;
  }
  // A doorbell without any data written opens an exchange with an empty request; its command then
  // reads as 0, because WordAt fills missing bytes with zeros.
  if (mPhase == Phase::Ready) Open();
  Exchange &E = *Current();
  E.Doorbell = Value;
  E.Command = WordAt(E.Request, 4);
  // An unknown doorbell still goes through the busy phase. Process then skips the DPE, and the
  // response stays empty.
  if (Value != kDpeDoorbell) Record(ProtocolError::Kind::UnknownDoorbell, Address);
  mBusyLeft = mBusyReads;
  mPhase = Phase::Busy;
}

// Runs when busy clears: the DPE answers, echo and length take their values.
void SecurityController::Process() {
  Exchange &E = *Current();
  E.Processed = true;
  if (E.Doorbell == kDpeDoorbell) {
    // The length test keeps the zero that stands in for a missing command word from matching
    // RefuseCommand.
    const bool Refused = mFaults.RefuseCommand && E.Request.size() >= 8 && E.Command == *mFaults.RefuseCommand;
    // A preset response wins over a refusal, and in both cases the DPE does not run, so its
    // contexts stay unchanged.
    E.Response = mFaults.Response ? *mFaults.Response
                 : Refused        ? DiceProtectionEnvironment::Refusal(mFaults.RefuseStatus)
                                  : mDpe.Execute(E.Request);
    E.DpeStatus = WordAt(E.Response, 4);
  }
  E.ReportedLength = mFaults.ResponseLength.value_or(uint32_t(E.Response.size()));
  mEcho = mFaults.EchoValue.value_or(E.Doorbell | kEchoProcessed);
  mEchoReads = 0;
  mOfferedTick.reset();
  if (mFaults.EchoDelayReads == 0) mOfferedTick = mClock.Now();
  // The same counter now tracks the alternation of the response registers.
  mNextWord = 0;
}

// Ends the record only; the caller has to set the next phase.
void SecurityController::Close(Exchange::Outcome End) {
  Exchange &E = *Current();
  E.End = End;
  E.EndTick = mClock.Now();
  mOpen = false;
}

// ---- Response side ----------------------------------------------------------

uint32_t SecurityController::ReadCommandEcho() {
  uint32_t Value = mEcho;
  if (mPhase == Phase::Response && !mOfferedTick) {
    // With EchoDelayReads of 2, two reads return 0 and the third shows the echo. That third read
    // also sets mOfferedTick, from which the unclaimed-response timeout runs.
    if (mEchoReads < mFaults.EchoDelayReads) {
      ++mEchoReads;
      Value = 0;
    } else {
      mOfferedTick = mClock.Now();
    }
  }
  if (Exchange *E = Current()) {
    ++E->EchoReads;
    E->LastEcho = Value;
  }
  return Value;
}

void SecurityController::DropUnclaimedResponse() {
  // The timeout applies only once the echo has been offered and while the length is unread. It is
  // evaluated on the next register access, so a late response stays in place until then.
  if (mPhase != Phase::Response || Current()->LengthRead || !mOfferedTick) return;
  if (mClock.Now() - *mOfferedTick <= mClock.MicrosecondsToTicks(kUnclaimedResponseTimeoutUs)) return;
  Close(Exchange::Outcome::Unclaimed);
  mEcho = 0;
  mOfferedTick.reset();
  BeginIdle();
}

uint32_t SecurityController::ReadResponseData(RegisterId Id) {
  const uint32_t Address = AddressOf(Id);
  if (mPhase != Phase::Response) {
    Record(ProtocolError::Kind::WrongPhase, Address);
    return 0;
  }
  Exchange &E = *Current();
  const RegisterId Expected = mNextWord % 2 == 0 ? RegisterId::ResponseData0 : RegisterId::ResponseData1;
  if (Id != Expected) Record(ProtocolError::Kind::OutOfOrderRead, Address);
  // The position advances even after a read from the wrong register, so the data follows the
  // number of reads and not the register used.
  const uint32_t Index = mNextWord++;
  ++E.WordsRead;
  // Word 0 is always readable: the firmware reads it even for a length of 0.
  if (Index >= std::max<uint32_t>(WordCount(E.ReportedLength), 1)) {
    Record(ProtocolError::Kind::ReadPastEnd, Address);
    return 0;
  }
  // Bytes beyond the real response read as zero, both in a partial last word and when the reported
  // length is larger than the response.
  return WordAt(E.Response, size_t(Index) * 4);
}

}  // namespace Emu
