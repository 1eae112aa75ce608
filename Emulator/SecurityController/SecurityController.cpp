// Register mailbox of the security controller. Every register's side effects
// live in its one handler below; the state machine is described in the header.
#include <algorithm>

#include "Emulator/SecurityController.h"

namespace Emu {

namespace {

uint32_t WordAt(const std::vector<uint8_t> &Bytes, size_t Offset) {
  uint32_t Value = 0;
  for (unsigned I = 0; I < 4; ++I)
    if (Offset + I < Bytes.size()) Value |= uint32_t(Bytes[Offset + I]) << (8 * I);
  return Value;
}

constexpr uint32_t WordCount(uint32_t Bytes) { return Bytes / 4 + (Bytes % 4 != 0); }

}  // namespace

const SecurityController::Register *SecurityController::Find(uint64_t Address) {
  for (const Register &R : kRegisters)
    if (R.Address == Address) return &R;
  return nullptr;
}

uint32_t SecurityController::StatusValue(uint8_t State, bool Busy) {
  return (uint32_t(State) & kStateMask) << kStateShift | (Busy ? kStatusBusy : 0);
}

SecurityController::Exchange *SecurityController::Current() { return mOpen ? &mTranscript.back() : nullptr; }

void SecurityController::Record(ProtocolError::Kind What, uint32_t Address) {
  (mOpen ? mTranscript.back().Errors : mStrayErrors).push_back({What, Address});
}

// ---- Register access -------------------------------------------------------

uint32_t SecurityController::ReadRegister(uint32_t Address) {
  const Register *R = Find(Address);
  if (!R) return AllOnes(4);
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
      Current()->LengthRead = true;
      return Current()->ReportedLength;
    case RegisterId::CommandEcho: return mEcho;
    case RegisterId::ResponseData0:
    case RegisterId::ResponseData1: return ReadResponseData(R->Id);
    default: return 0;
  }
}

void SecurityController::WriteRegister(uint32_t Address, uint32_t Value) {
  const Register *R = Find(Address);
  if (!R) return;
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
  return mFaults.ErrorState != 0 && mFaults.ErrorAt == At &&
         (mFaults.ErrorExchange == 0 || mFaults.ErrorExchange == Number);
}

uint32_t SecurityController::RaiseError(Wait At) {
  Exchange &E = *Current();
  E.ErrorAt = At;
  E.ErrorState = mFaults.ErrorState;
  Close(Exchange::Outcome::Abandoned);
  mHeldError = mFaults.ErrorState;
  mErrorLeft = std::max<uint32_t>(mFaults.ErrorReads, 1) - 1;
  mPhase = mErrorLeft ? Phase::ErrorHold : Phase::Ready;
  return StatusValue(mHeldError);
}

uint32_t SecurityController::ReadStatus() {
  if (mFaults.BusyStuck) return StatusValue(Ready, true);

  switch (mPhase) {
    case Phase::Complete:
      mPhase = Phase::Ready;  // 3 was shown once: back to ready by itself
      [[fallthrough]];
    case Phase::Ready:
      if (mFaults.IdleState) return StatusValue(*mFaults.IdleState);
      if (ErrorDue(Wait::Ready, uint32_t(mTranscript.size()) + 1)) {
        Open();
        return RaiseError(Wait::Ready);
      }
      return StatusValue(Ready);

    case Phase::Request: return StatusValue(Ready);

    case Phase::Busy:
      if (mBusyLeft > 0) {
        --mBusyLeft;
        return StatusValue(Ready, true);
      }
      if (ErrorDue(Wait::ResponseReady, Current()->Number)) return RaiseError(Wait::ResponseReady);
      Process();
      mPhase = Phase::Response;
      return StatusValue(ResponseReady);

    case Phase::Response: {
      Exchange &E = *Current();
      if (!E.LengthRead) return StatusValue(ResponseReady);
      if (ErrorDue(Wait::Complete, E.Number)) return RaiseError(Wait::Complete);
      if (E.WordsRead > 0 && E.WordsRead < WordCount(E.ReportedLength))
        Record(ProtocolError::Kind::ResponseNotConsumed, AddressOf(RegisterId::Status));
      Close(Exchange::Outcome::Complete);
      mPhase = Phase::Complete;
      return StatusValue(Complete);
    }

    case Phase::ErrorHold:
      if (--mErrorLeft == 0) mPhase = Phase::Ready;
      return StatusValue(mHeldError);
  }
  return StatusValue(Ready);
}

// ---- Request side -----------------------------------------------------------

bool SecurityController::AcceptsRequest() const {
  return mPhase == Phase::Request || (mPhase == Phase::Ready && !mFaults.IdleState);
}

void SecurityController::Open() {
  Exchange E;
  E.Number = uint32_t(mTranscript.size()) + 1;
  E.StartTick = mClock.Now();
  mTranscript.push_back(std::move(E));
  mOpen = true;
  mPhase = Phase::Request;
  mNextWord = 0;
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
  if (Id != Expected) Record(ProtocolError::Kind::OutOfOrderWrite, Address);

  std::vector<uint8_t> &Request = Current()->Request;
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
  if (mPhase == Phase::Ready) Open();
  Exchange &E = *Current();
  E.Doorbell = Value;
  E.Command = WordAt(E.Request, 4);
  if (Value != kDpeDoorbell) Record(ProtocolError::Kind::UnknownDoorbell, Address);
  mBusyLeft = mBusyReads;
  mPhase = Phase::Busy;
}

// Runs when busy clears: the DPE answers, echo and length take their values.
void SecurityController::Process() {
  Exchange &E = *Current();
  if (E.Doorbell == kDpeDoorbell) {
    const bool Refused = mFaults.RefuseCommand && E.Request.size() >= 8 && E.Command == *mFaults.RefuseCommand;
    E.Response = mFaults.Response ? *mFaults.Response
                 : Refused        ? DiceProtectionEnvironment::Refusal(mFaults.RefuseStatus)
                                  : mDpe.Execute(E.Request);
    E.DpeStatus = WordAt(E.Response, 4);
  }
  E.ReportedLength = mFaults.ResponseLength.value_or(uint32_t(E.Response.size()));
  mEcho = mFaults.EchoValue.value_or(E.Doorbell | kEchoProcessed);
  mNextWord = 0;
}

void SecurityController::Close(Exchange::Outcome End) {
  Exchange &E = *Current();
  E.End = End;
  E.EndTick = mClock.Now();
  mOpen = false;
}

// ---- Response side ----------------------------------------------------------

uint32_t SecurityController::ReadResponseData(RegisterId Id) {
  const uint32_t Address = AddressOf(Id);
  if (mPhase != Phase::Response) {
    Record(ProtocolError::Kind::WrongPhase, Address);
    return 0;
  }
  Exchange &E = *Current();
  const RegisterId Expected = mNextWord % 2 == 0 ? RegisterId::ResponseData0 : RegisterId::ResponseData1;
  if (Id != Expected) Record(ProtocolError::Kind::OutOfOrderRead, Address);
  const uint32_t Index = mNextWord++;
  ++E.WordsRead;
  // Word 0 is always readable: the firmware reads it even for a length of 0.
  if (Index >= std::max<uint32_t>(WordCount(E.ReportedLength), 1)) {
    Record(ProtocolError::Kind::ReadPastEnd, Address);
    return 0;
  }
  return WordAt(E.Response, size_t(Index) * 4);
}

}  // namespace Emu
