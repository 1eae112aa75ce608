// The security controller driven through its registers the way the firmware
// drives it: a small firmware-side driver below follows the exchange sequence
// (busy wait, ready wait, alternating request words, doorbell, response-ready
// wait, echo poll, length, alternating response words, complete wait).
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <string>
#include <vector>

#include "Emulator/SecurityController.h"

namespace {

using Emu::SecurityController;
using Dpe = Emu::DiceProtectionEnvironment;
using Reg = SecurityController::RegisterId;
using Wait = SecurityController::Wait;
using Kind = SecurityController::ProtocolError::Kind;
using Outcome = SecurityController::Exchange::Outcome;

// The firmware pauses 10 microseconds after an unsuccessful poll, so a wait gives up after about
// 10 seconds of virtual time; the echo wait, with its 1,000 polls, after about 10 milliseconds.
constexpr uint32_t kMaxStatusPolls = 1'000'000;
constexpr uint32_t kMaxEchoPolls = 1'000;
constexpr uint32_t kDeriveFlags = 0x12000000;
// The DPE accepts this input type; the malformed-request test expects InvalidArgument for this
// value plus one and for 0.
constexpr uint32_t kInputType = 0x4F424248;
// Capacities are response buffer sizes in bytes. Derive (44) and destroy (12) are exactly as large
// as the successful answer, while get profile leaves 8 bytes beyond its 24.
constexpr uint32_t kGetProfileCapacity = 32;
constexpr uint32_t kDeriveCapacity = 44;
constexpr uint32_t kDestroyCapacity = 12;

uint32_t Addr(Reg Id) { return SecurityController::AddressOf(Id); }

// ---- Firmware-side driver ---------------------------------------------------

struct FwResult {
  // Ok means only that the mailbox sequence finished. A refusal by the DPE is still Ok here and
  // shows in Words[1]. Inside this struct the name hides the file's alias for ProtocolError::Kind.
  enum class Kind { Ok, BusyTimeout, StateTimeout, ErrorState, EchoTimeout, TooLong };
  Kind What = Kind::Ok;
  // Meaningful only when a STATUS wait failed. EchoTimeout and TooLong leave the default, and
  // State is set only for ErrorState.
  Wait At = Wait::Ready;
  uint8_t State = 0;
  uint32_t Length = 0;
  std::vector<uint32_t> Words;
  uint32_t Polls = 0;  // STATUS reads of the wait that failed
};

// Keeps references to the controller and the clock, so both must outlive it. It holds no state
// between exchanges; whatever one leaves behind lives in the controller.
class Firmware {
public:
  Firmware(SecurityController &Controller, Emu::VirtualClock &Clock) : mC(Controller), mClock(Clock) {}

  // Runs one complete exchange and returns at the first step that fails, with R describing that
  // step. An early return leaves the controller where it was, and several tests below depend on
  // that to see how it recovers.
  FwResult Exchange(const std::vector<uint32_t> &Request, uint32_t CapacityBytes) {
    FwResult R;
    // Two separate waits, so an idle controller gets two STATUS reads before any request word: one
    // that ignores the state and one that checks it. The tests that count reads depend on this
    // pair.
    if (!WaitWhileBusy(R) || !WaitFor(SecurityController::Ready, Wait::Ready, R)) return R;
    // Even words go to DATA0 and odd words to DATA1, starting with DATA0 in every exchange. The
    // controller records any other order as a protocol error.
    for (size_t I = 0; I < Request.size(); ++I)
      mC.WriteRegister(Addr(I % 2 ? Reg::RequestData1 : Reg::RequestData0), Request[I]);
    mC.WriteRegister(Addr(Reg::Doorbell), SecurityController::kDpeDoorbell);
    if (!WaitFor(SecurityController::ResponseReady, Wait::ResponseReady, R)) return R;

    bool Echoed = false;
    for (uint32_t I = 0; I < kMaxEchoPolls && !Echoed; ++I) {
      // The controller sets bit 31 in the echo to mark it processed, so it is masked off before
      // comparing.
      Echoed = (mC.ReadRegister(Addr(Reg::CommandEcho)) & 0x7FFFFFFF) == SecurityController::kDpeDoorbell;
      if (!Echoed) Pause();
    }
    if (!Echoed) {
      R.What = FwResult::Kind::EchoTimeout;
      return R;
    }

    // The length is read before the capacity check, so a TooLong result still reports the length
    // and the controller records it as read.
    R.Length = mC.ReadRegister(Addr(Reg::ResponseLength));
    // Rounds up to whole words: 7 bytes need 2 words and 44 need 11. A reported 48 needs 12 and is
    // refused against the 44-byte derive buffer.
    const uint32_t Words = (R.Length + 3) / 4;
    if (Words > CapacityBytes / 4) {
      R.What = FwResult::Kind::TooLong;
      return R;
    }
    // Read without looking at the count, so a reported length of 0 still consumes one word.
    R.Words.push_back(mC.ReadRegister(Addr(Reg::ResponseData0)));
    for (uint32_t I = 1; I < Words; ++I)
      R.Words.push_back(mC.ReadRegister(Addr(I % 2 ? Reg::ResponseData1 : Reg::ResponseData0)));
    // The return value is not needed: a failed wait has already written its kind, wait and state
    // into R. The words read so far stay in R.Words even then.
    WaitFor(SecurityController::Complete, Wait::Complete, R);
    return R;
  }

private:
  // Moves virtual time only, so a million polls cost no real waiting.
  void Pause() { mClock.Advance(mClock.MicrosecondsToTicks(10)); }

  // The busy wait looks at the busy bit only.
  bool WaitWhileBusy(FwResult &R) {
    // Counts from 1 so that Polls equals the number of STATUS reads made when the loop returns.
    for (R.Polls = 1; R.Polls <= kMaxStatusPolls; ++R.Polls) {
      if ((mC.ReadRegister(Addr(Reg::Status)) & SecurityController::kStatusBusy) == 0) return true;
      Pause();
    }
    // After the loop the counter is one past the limit, so it is set back to the number of reads
    // really made.
    R.Polls = kMaxStatusPolls;
    R.What = FwResult::Kind::BusyTimeout;
    // There is no separate Wait value for the busy wait; a timeout here is reported as the ready
    // wait's.
    R.At = Wait::Ready;
    return false;
  }

  // Polls until the controller is not busy and shows Want. While busy is set the state is ignored,
  // so an error state counts only once busy has cleared.
  bool WaitFor(uint8_t Want, Wait At, FwResult &R) {
    bool Busy = false;
    for (R.Polls = 1; R.Polls <= kMaxStatusPolls; ++R.Polls) {
      const uint32_t Status = mC.ReadRegister(Addr(Reg::Status));
      Busy = (Status & SecurityController::kStatusBusy) != 0;
      const uint8_t State = uint8_t(Status >> 1);
      // This test must come before the error test: Complete is the wanted state in the last wait
      // but an error in the others, so the reverse order would fail every exchange at its end.
      if (!Busy && State == Want) return true;
      // States 1 and 2 end any wait; 3 ends the others too (the mailbox rules).
      if (!Busy && (State == 1 || State == 2 || State == SecurityController::Complete)) {
        R.What = FwResult::Kind::ErrorState;
        R.At = At;
        R.State = State;
        return false;
      }
      Pause();
    }
    R.Polls = kMaxStatusPolls;
    // The last read decides: still busy is a BusyTimeout, while not busy but in some other state
    // is a StateTimeout.
    R.What = Busy ? FwResult::Kind::BusyTimeout : FwResult::Kind::StateTimeout;
    R.At = At;
    return false;
  }

  SecurityController &mC;
  Emu::VirtualClock &mClock;
};

// ---- Requests ---------------------------------------------------------------

using Handle = Dpe::Handle;

// Packs bytes little-endian into words. Count must be a multiple of 4, since every step reads four
// bytes; the callers pass 16-byte handles and 48-byte measurements.
void PutBytes(std::vector<uint32_t> &Words, const uint8_t *Bytes, size_t Count) {
  for (size_t I = 0; I < Count; I += 4)
    Words.push_back(uint32_t(Bytes[I]) | uint32_t(Bytes[I + 1]) << 8 | uint32_t(Bytes[I + 2]) << 16 |
                    uint32_t(Bytes[I + 3]) << 24);
}

// The three words every request begins with. The defaults are the accepted values, and the
// malformed-request test overrides them one at a time.
std::vector<uint32_t> Header(uint32_t Command, uint32_t Magic = Dpe::kRequestMagic, uint32_t Profile = 2) {
  return {Magic, Command, Profile};
}

// Deterministic filler in which neighbouring bytes differ, so misplaced bytes are noticed: seed
// 0x30 gives 0x30, 0x37, 0x3E and so on, wrapping at 256.
std::array<uint8_t, 48> Measurement(uint8_t Seed) {
  std::array<uint8_t, 48> M{};
  for (size_t I = 0; I < M.size(); ++I) M[I] = uint8_t(Seed + 7 * I);
  return M;
}

std::vector<uint32_t> GetProfile() { return Header(Dpe::GetProfile); }

// The request is 22 words: 3 of header, 4 of handle, 12 of measurement, then flags, input type and
// locality. The parameters take locality before input type, unlike the order on the wire.
std::vector<uint32_t> Derive(const Handle &Parent, const std::array<uint8_t, 48> &M, uint32_t Flags = kDeriveFlags,
                             uint32_t Locality = 0, uint32_t InputType = kInputType) {
  std::vector<uint32_t> W = Header(Dpe::DeriveContext);
  PutBytes(W, Parent.data(), Parent.size());
  PutBytes(W, M.data(), M.size());
  W.insert(W.end(), {Flags, InputType, Locality});
  return W;
}

// Eight words: header, handle and flags.
std::vector<uint32_t> Destroy(const Handle &Target, uint32_t Flags = 0) {
  std::vector<uint32_t> W = Header(Dpe::DestroyContext);
  PutBytes(W, Target.data(), Target.size());
  W.push_back(Flags);
  return W;
}

// Inverse of PutBytes, for comparing the words the firmware sent or read with the byte vectors
// kept in the transcript.
std::vector<uint8_t> ToBytes(const std::vector<uint32_t> &Words) {
  std::vector<uint8_t> B;
  for (uint32_t W : Words)
    for (unsigned S = 0; S < 32; S += 8) B.push_back(uint8_t(W >> S));
  return B;
}

// Takes 16 bytes from four consecutive words. In a derive answer the child's handle starts at word
// 3 and the parent's at word 7, which together with the 3 header words make the 11 words of 44
// bytes.
Handle HandleAt(const std::vector<uint32_t> &Words, size_t FirstWord) {
  Handle H{};
  for (size_t I = 0; I < 16; ++I) H[I] = uint8_t(Words[FirstWord + I / 4] >> (8 * (I % 4)));
  return H;
}

class SecurityControllerTest : public ::testing::Test {
protected:
  FwResult Run(const std::vector<uint32_t> &Request, uint32_t Capacity) { return Fw.Exchange(Request, Capacity); }
  // Not a passive look: every STATUS read advances the controller, using up a busy, error or
  // complete reading, so an extra call changes what the next one sees.
  uint32_t Status() { return C.ReadRegister(Addr(Reg::Status)); }
  static uint8_t StateOf(uint32_t Status) { return uint8_t(Status >> 1); }

  // Declaration order matters: C is built from Clock and Fw from both, so the clock has to come
  // first.
  Emu::VirtualClock Clock;
  SecurityController C{Clock};
  Firmware Fw{C, Clock};
};

// ---- Full exchanges ---------------------------------------------------------

TEST_F(SecurityControllerTest, GetProfileDeriveDestroySession) {
  const auto M = Measurement(0x30);
  // One request with its buffer size, and the command and response length the transcript must show
  // for it.
  struct Step {
    std::vector<uint32_t> Request;
    uint32_t Capacity;
    uint32_t Command;
    uint32_t Length;
  };
  const std::vector<Step> Steps = {
      {GetProfile(), kGetProfileCapacity, Dpe::GetProfile, 24},
      {Derive(Dpe::kDefaultHandle, M), kDeriveCapacity, Dpe::DeriveContext, 44},
      {Destroy(Dpe::kDefaultHandle, 0x80000000), kDestroyCapacity, Dpe::DestroyContext, 12},
  };

  // Kept until the end so that the transcript can be checked against what the firmware itself
  // received.
  std::vector<FwResult> Results;
  for (const Step &S : Steps) {
    Results.push_back(Run(S.Request, S.Capacity));
    const FwResult &R = Results.back();
    ASSERT_EQ(R.What, FwResult::Kind::Ok) << "command " << S.Command;
    ASSERT_EQ(R.Length, S.Length);
    ASSERT_EQ(R.Words.size(), (S.Length + 3) / 4);
    EXPECT_EQ(R.Words[0], Dpe::kResponseMagic);
    EXPECT_EQ(R.Words[1], Dpe::Ok);
    EXPECT_EQ(R.Words[2], Dpe::kProfile);
  }

  // Profile data: version, max contexts, hash size.
  EXPECT_EQ(Results[0].Words[3], Dpe::kProfileVersion);
  EXPECT_EQ(Results[0].Words[4], Dpe::kMaxContexts);
  EXPECT_EQ(Results[0].Words[5], 48u);
  // A derive that makes the new context the default answers with the default
  // handle and, not retaining the parent, with no parent handle.
  EXPECT_EQ(HandleAt(Results[1].Words, 3), Dpe::kDefaultHandle);
  EXPECT_EQ(HandleAt(Results[1].Words, 7), Dpe::kNoHandle);

  const Dpe::Context &Default = C.Dpe().DefaultContext();
  EXPECT_EQ(Default.Measurement, M);
  EXPECT_EQ(Default.InputType, kInputType);
  EXPECT_EQ(Default.Flags, kDeriveFlags);
  EXPECT_EQ(Default.TargetLocality, 0u);
  // A destroyed context keeps its record, so the measurement and flags from the derive can still
  // be inspected after the last step.
  EXPECT_TRUE(Default.Destroyed);
  EXPECT_EQ(Default.DestroyFlags, 0x80000000u);
  EXPECT_TRUE(C.Dpe().DefaultDestroyed());

  const auto &T = C.Transcript();
  ASSERT_EQ(T.size(), Steps.size());
  for (size_t I = 0; I < T.size(); ++I) {
    SCOPED_TRACE("exchange " + std::to_string(I + 1));
    EXPECT_EQ(T[I].Number, I + 1);
    // The request is recorded byte for byte in the order written, which also proves that the two
    // data registers were merged into one stream.
    EXPECT_EQ(T[I].Request, ToBytes(Steps[I].Request));
    EXPECT_EQ(T[I].Doorbell, SecurityController::kDpeDoorbell);
    EXPECT_EQ(T[I].Command, Steps[I].Command);
    EXPECT_EQ(T[I].Response, ToBytes(Results[I].Words));
    EXPECT_EQ(T[I].DpeStatus, Dpe::Ok);
    EXPECT_EQ(T[I].ReportedLength, Steps[I].Length);
    EXPECT_TRUE(T[I].LengthRead);
    EXPECT_EQ(T[I].WordsRead, Results[I].Words.size());
    EXPECT_EQ(T[I].End, Outcome::Complete);
    EXPECT_TRUE(T[I].Errors.empty());  // also: alternation restarts with DATA0 each exchange
    EXPECT_GT(T[I].EndTick, T[I].StartTick);  // the busy wait paused
  }
  EXPECT_TRUE(C.StrayErrors().empty());
}

TEST_F(SecurityControllerTest, CompleteIsShownOnceThenReadyAgain) {
  ASSERT_EQ(Run(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);  // its last read saw 3
  // The exchange's own last wait used up the single Complete reading, so later reads keep showing
  // Ready and open no further exchange.
  for (int I = 0; I < 3; ++I) EXPECT_EQ(Status(), uint32_t(SecurityController::Ready) << 1);
  EXPECT_EQ(C.Transcript().size(), 1u);
  EXPECT_EQ(Run(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);
  EXPECT_EQ(C.Transcript().size(), 2u);
}

TEST_F(SecurityControllerTest, BusyForConfiguredReadsThenResponseReady) {
  EXPECT_GT(SecurityController(Clock).BusyReads(), 0u);  // the default exercises the busy wait
  // Covers no busy phase at all, a single busy read, and a count far above the others.
  for (uint32_t Reads : {0u, 1u, 4u, 250u}) {
    SCOPED_TRACE(Reads);
    SecurityController Ctl(Clock);
    Ctl.SetBusyReads(Reads);
    const auto Req = GetProfile();
    for (size_t I = 0; I < Req.size(); ++I) Ctl.WriteRegister(Addr(I % 2 ? Reg::RequestData1 : Reg::RequestData0), Req[I]);
    Ctl.WriteRegister(Addr(Reg::Doorbell), SecurityController::kDpeDoorbell);
    // Not processed yet: nothing to echo.
    EXPECT_NE(Ctl.ReadRegister(Addr(Reg::CommandEcho)) & 0x7FFFFFFF, SecurityController::kDpeDoorbell);

    uint32_t BusyReads = 0, Value = 0;
    // The bound turns a controller that stays busy too long into a failed comparison rather than
    // an endless loop: at most Reads + 1 busy readings are counted. The register is read first, so
    // Value holds the reading that ended the loop.
    while (((Value = Ctl.ReadRegister(Addr(Reg::Status))) & SecurityController::kStatusBusy) && BusyReads <= Reads)
      ++BusyReads;
    EXPECT_EQ(BusyReads, Reads);
    EXPECT_EQ(StateOf(Value), SecurityController::ResponseReady);
    // Bit 31 of the echo is set, so a firmware that does not mask it never matches.
    EXPECT_EQ(Ctl.ReadRegister(Addr(Reg::CommandEcho)), SecurityController::kDpeDoorbell | 0x80000000u);
    EXPECT_EQ(Ctl.ReadRegister(Addr(Reg::ResponseLength)), Dpe::kGetProfileResponseSize);
  }
}

// ---- Faults -----------------------------------------------------------------

TEST_F(SecurityControllerTest, ErrorStateAtEachWait) {
  struct Case {
    uint8_t State;
    Wait At;
    bool RequestTaken;  // the abandoned exchange holds the request
    bool DpeRan;
  };
  // Shows how far the failed exchange got. At the ready wait no request was sent, at the response
  // wait it was sent but not run, and at the complete wait the DPE had already acted on it.
  const Case Cases[] = {
      {1, Wait::Ready, false, false},         {2, Wait::Ready, false, false},
      {1, Wait::ResponseReady, true, false},  {2, Wait::ResponseReady, true, false},
      {1, Wait::Complete, true, true},        {2, Wait::Complete, true, true},
  };
  const auto M = Measurement(0x51);
  for (const Case &K : Cases) {
    SCOPED_TRACE("state " + std::to_string(K.State) + " at wait " + std::to_string(int(K.At)));
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    Ctl.Fault().ErrorState = K.State;
    Ctl.Fault().ErrorAt = K.At;
    // Exchanges count from 1, so the first succeeds, the derive is hit, and the third shows that
    // the controller has recovered by itself.
    Ctl.Fault().ErrorExchange = 2;

    EXPECT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);
    const FwResult Failed = F.Exchange(Derive(Dpe::kDefaultHandle, M), kDeriveCapacity);
    EXPECT_EQ(Failed.What, FwResult::Kind::ErrorState);
    EXPECT_EQ(Failed.At, K.At);
    EXPECT_EQ(Failed.State, K.State);
    EXPECT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);

    const auto &T = Ctl.Transcript();
    ASSERT_EQ(T.size(), 3u);
    EXPECT_EQ(T[0].End, Outcome::Complete);
    // The failed attempt stays in the transcript, even at the ready wait, where it has no request
    // bytes. That is why three entries are expected in every case.
    EXPECT_EQ(T[1].End, Outcome::Abandoned);
    EXPECT_EQ(T[1].ErrorAt, K.At);
    EXPECT_EQ(T[1].ErrorState, K.State);
    EXPECT_EQ(T[1].Request.empty(), !K.RequestTaken);
    EXPECT_EQ(T[2].End, Outcome::Complete);
    // An error at the complete wait does not undo the derive: the firmware sees a failure, yet the
    // default context already carries the new measurement.
    EXPECT_EQ(Ctl.Dpe().DefaultContext().Measurement == M, K.DpeRan);
    for (const auto &E : T) EXPECT_TRUE(E.Errors.empty());
    EXPECT_TRUE(Ctl.StrayErrors().empty());

    // Aimed at every exchange, every attempt fails at that wait.
    Ctl.Fault().ErrorExchange = 0;
    for (int I = 0; I < 2; ++I) {
      const FwResult R = F.Exchange(GetProfile(), kGetProfileCapacity);
      EXPECT_EQ(R.What, FwResult::Kind::ErrorState);
      EXPECT_EQ(R.At, K.At);
    }
  }
}

// The controller is read directly, so the test decides how many reads there are. The first stands
// for the busy wait and is spared; the next three show the error.
TEST_F(SecurityControllerTest, ErrorStateShowsForConfiguredReads) {
  C.Fault().ErrorState = 2;
  C.Fault().ErrorReads = 3;
  EXPECT_EQ(StateOf(Status()), SecurityController::Ready) << "the busy wait's read";
  for (int I = 0; I < 3; ++I) EXPECT_EQ(StateOf(Status()), 2) << I;
  // Cleared because the fault is aimed at more than one exchange and would otherwise appear again
  // in the next one.
  C.Fault().ErrorState = 0;
  EXPECT_EQ(StateOf(Status()), SecurityController::Ready);
  ASSERT_EQ(C.Transcript().size(), 1u);  // one abandoned exchange, not three
  EXPECT_EQ(C.Transcript()[0].End, Outcome::Abandoned);
}

// A complete state that lingers is seen by the next exchange's busy wait
// (which looks at busy only) and then by its ready wait, which abandons that
// exchange; every two lingering reads cost the firmware one attempt.
TEST_F(SecurityControllerTest, LingeringCompleteAbandonsTheNextExchangesAtTheirReadyWait) {
  for (uint32_t Reads : {1u, 2u, 3u, 5u}) {
    SCOPED_TRACE("complete shown by " + std::to_string(Reads) + " reads");
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    Ctl.Fault().CompleteReads = Reads;
    ASSERT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);

    // The first exchange's own complete wait takes one reading, and each abandoned attempt takes
    // two, one in the busy wait and one in the ready wait. Five readings therefore cost two
    // attempts; with two readings the leftover falls on the next busy wait and costs none.
    const uint32_t Abandoned = (Reads - 1) / 2;
    for (uint32_t I = 0; I < Abandoned; ++I) {
      const FwResult R = F.Exchange(GetProfile(), kGetProfileCapacity);
      EXPECT_EQ(R.What, FwResult::Kind::ErrorState);
      EXPECT_EQ(R.At, Wait::Ready);
      EXPECT_EQ(R.State, SecurityController::Complete);
      EXPECT_EQ(R.Polls, 1u) << "the ready wait's first read saw 3";
    }
    EXPECT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);

    const auto &T = Ctl.Transcript();
    // The first exchange, the abandoned attempts and the final good one.
    ASSERT_EQ(T.size(), 2 + Abandoned);
    for (uint32_t I = 1; I <= Abandoned; ++I) {
      EXPECT_EQ(T[I].End, Outcome::Abandoned);
      EXPECT_EQ(T[I].ErrorAt, Wait::Ready);
      EXPECT_EQ(T[I].ErrorState, SecurityController::Complete);
      EXPECT_TRUE(T[I].Request.empty());
      EXPECT_FALSE(T[I].Processed);
    }
    EXPECT_EQ(T.back().End, Outcome::Complete);
    EXPECT_TRUE(Ctl.StrayErrors().empty());
  }
}

// Busy at the start of an exchange clears after the configured reads, every
// idle period; the mailbox takes no request while it shows busy.
TEST_F(SecurityControllerTest, BusyAtTheStartClearsAfterTheConfiguredReads) {
  C.Fault().StartBusyReads = 4;
  // The second round proves that the busy count is armed again after an exchange completes, not
  // just once per controller.
  for (int Exchange = 0; Exchange < 2; ++Exchange) {
    SCOPED_TRACE("exchange " + std::to_string(Exchange + 1));
    // These reads use up all four busy readings, so the exchange that follows starts on an idle
    // controller.
    for (int I = 0; I < 4; ++I) {
      EXPECT_EQ(Status(), uint32_t(SecurityController::Ready) << 1 | SecurityController::kStatusBusy) << I;
    }
    EXPECT_EQ(Run(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);
  }
  EXPECT_TRUE(C.StrayErrors().empty());

  SecurityController Ctl(Clock);
  Ctl.Fault().StartBusyReads = 1;
  // No STATUS read has come before, so the single busy reading is still pending and the word is
  // refused. It opens no exchange, so the error is recorded as stray.
  Ctl.WriteRegister(Addr(Reg::RequestData0), Dpe::kRequestMagic);
  EXPECT_EQ(Ctl.StrayErrors(), (std::vector<SecurityController::ProtocolError>{{Kind::WrongPhase, Addr(Reg::RequestData0)}}));
}

// The echo shows 0 for the configured reads after the response is ready,
// then the doorbell value; the response is claimed as usual.
TEST_F(SecurityControllerTest, EchoShowsAfterTheConfiguredReads) {
  C.Fault().EchoDelayReads = 5;
  // With no busy readings the first STATUS read already shows the response, so only the echo's
  // delay is being counted.
  C.SetBusyReads(0);
  const auto Req = GetProfile();
  for (size_t I = 0; I < Req.size(); ++I) C.WriteRegister(Addr(I % 2 ? Reg::RequestData1 : Reg::RequestData0), Req[I]);
  C.WriteRegister(Addr(Reg::Doorbell), SecurityController::kDpeDoorbell);
  ASSERT_EQ(StateOf(Status()), SecurityController::ResponseReady);
  for (int I = 0; I < 5; ++I) EXPECT_EQ(C.ReadRegister(Addr(Reg::CommandEcho)), 0u) << I;
  EXPECT_EQ(C.ReadRegister(Addr(Reg::CommandEcho)), SecurityController::kDpeDoorbell | SecurityController::kEchoProcessed);
  EXPECT_EQ(C.ReadRegister(Addr(Reg::ResponseLength)), Dpe::kGetProfileResponseSize);
}

// A firmware that gave up at the echo wait never claims the response: the
// controller holds it (state 4) for the time-out, then drops it and is
// ready for the next exchange, which completes.
TEST_F(SecurityControllerTest, UnclaimedResponseIsDroppedAfterTheTimeOut) {
  // An echo that never matches makes the firmware give up before it reads the length, which leaves
  // the response offered but unclaimed.
  C.Fault().EchoValue = 0x0BAD;
  ASSERT_EQ(Run(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::EchoTimeout);
  const uint64_t Offered = C.Transcript()[0].StartTick;
  const uint64_t TimeOut = Clock.MicrosecondsToTicks(SecurityController::kUnclaimedResponseTimeoutUs);
  // Checks the premise of the next two lines: the failed echo polling itself must have taken less
  // time than the time-out.
  ASSERT_LT(Clock.Now() - Offered, TimeOut);
  EXPECT_EQ(StateOf(Status()), SecurityController::ResponseReady) << "held within the time-out";
  EXPECT_EQ(C.Transcript()[0].End, Outcome::Open);

  // Advancing by the full time-out from now expires the response, whatever part of it had already
  // passed.
  Clock.Advance(TimeOut);
  // Removes the override so that the echo read below shows the controller's own value.
  C.Fault().EchoValue.reset();
  // Once the time-out has passed, the very next STATUS read shows Ready; no other access is needed
  // first.
  EXPECT_EQ(StateOf(Status()), SecurityController::Ready);
  EXPECT_EQ(C.ReadRegister(Addr(Reg::CommandEcho)), 0u) << "the dropped response's echo is gone";
  const auto &First = C.Transcript()[0];
  EXPECT_EQ(First.End, Outcome::Unclaimed);
  EXPECT_TRUE(First.Processed);
  // Distinguishes an unclaimed response from a refused one: here the DPE had run, but the firmware
  // never asked for the length.
  EXPECT_FALSE(First.LengthRead);
  EXPECT_EQ(Run(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);
  EXPECT_EQ(C.Transcript().back().End, Outcome::Complete);
  EXPECT_TRUE(C.StrayErrors().empty());
}

TEST_F(SecurityControllerTest, WaitsThatNeverEndExhaustThePolls) {
  // Each case sets one fault through a function, because the two live in different fields of
  // Faults.
  struct Case {
    const char *Name;
    std::function<void(SecurityController::Faults &)> Set;
    FwResult::Kind Expected;
  };
  const Case Cases[] = {
      {"busy never clears", [](auto &F) { F.BusyStuck = true; }, FwResult::Kind::BusyTimeout},
      {"never ready", [](auto &F) { F.IdleState = 0; }, FwResult::Kind::StateTimeout},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    K.Set(Ctl.Fault());
    const FwResult R = F.Exchange(GetProfile(), kGetProfileCapacity);
    EXPECT_EQ(R.What, K.Expected);
    EXPECT_EQ(R.At, Wait::Ready);
    EXPECT_EQ(R.Polls, kMaxStatusPolls);
    // At least one pause lies between consecutive polls, hence one fewer than the number of polls.
    EXPECT_GE(Clk.NowMicroseconds(), uint64_t(kMaxStatusPolls - 1) * 10);
    // The firmware never got past the start, so nothing was written and no exchange was opened.
    EXPECT_TRUE(Ctl.Transcript().empty());

    // Cleared between exchanges, the next one goes through.
    Ctl.Fault() = {};
    EXPECT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);
  }
}

TEST_F(SecurityControllerTest, NeverReadyRefusesRequestWrites) {
  C.Fault().IdleState = 0;
  // Both writes are refused, and no exchange exists to hold the errors, so they are kept as stray
  // in the order they happened.
  C.WriteRegister(Addr(Reg::RequestData0), Dpe::kRequestMagic);
  C.WriteRegister(Addr(Reg::Doorbell), SecurityController::kDpeDoorbell);
  EXPECT_TRUE(C.Transcript().empty());
  const std::vector<SecurityController::ProtocolError> Expected = {{Kind::WrongPhase, Addr(Reg::RequestData0)},
                                                                    {Kind::WrongPhase, Addr(Reg::Doorbell)}};
  EXPECT_EQ(C.StrayErrors(), Expected);
}

TEST_F(SecurityControllerTest, EchoMismatchStopsTheFirmwareBeforeTheLength) {
  // Another value, an echo of zero, and the other value with bit 31 set: after masking, none
  // equals the doorbell value, so the third shows that the bit alone is not enough.
  for (uint32_t Echo : {0x1002u, 0x0u, 0x80001002u}) {
    SCOPED_TRACE(Echo);
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    Ctl.Fault().EchoValue = Echo;
    EXPECT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::EchoTimeout);
    // The override is shown exactly as given; the controller does not add bit 31 to it.
    EXPECT_EQ(Ctl.ReadRegister(Addr(Reg::CommandEcho)), Echo);
    ASSERT_EQ(Ctl.Transcript().size(), 1u);
    EXPECT_FALSE(Ctl.Transcript()[0].LengthRead);
    EXPECT_EQ(Ctl.Transcript()[0].End, Outcome::Open);
  }
}

TEST_F(SecurityControllerTest, ResponseLengthOverride) {
  struct Case {
    uint32_t Length;
    FwResult::Kind Expected;
    uint32_t WordsRead;
  };
  // Derive answers 44 bytes; the firmware's buffer holds 44.
  const Case Cases[] = {
      {48, FwResult::Kind::TooLong, 0},  // longer than the buffer: nothing read
      {7, FwResult::Kind::Ok, 2},
      {4, FwResult::Kind::Ok, 1},
      {0, FwResult::Kind::Ok, 1},        // word 0 is read even for a length of 0
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Length);
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    // Changes only what the length register reports. The real response stays 44 bytes, as the
    // transcript's Response size shows below.
    Ctl.Fault().ResponseLength = K.Length;
    const FwResult R = F.Exchange(Derive(Dpe::kDefaultHandle, Measurement(1)), kDeriveCapacity);
    EXPECT_EQ(R.What, K.Expected);
    EXPECT_EQ(R.Length, K.Length);
    if (K.WordsRead) {
      EXPECT_EQ(R.Words[0], Dpe::kResponseMagic);
    }

    // The next exchange starts cleanly: a refused response is complete on
    // the next STATUS read, then the controller is ready.
    Ctl.Fault() = {};
    EXPECT_EQ(F.Exchange(GetProfile(), kGetProfileCapacity).What, FwResult::Kind::Ok);

    const auto &T = Ctl.Transcript();
    ASSERT_EQ(T.size(), 2u);
    EXPECT_EQ(T[0].ReportedLength, K.Length);
    EXPECT_EQ(T[0].Response.size(), Dpe::kDeriveResponseSize);
    // The firmware follows the reported length rather than the real one, so 7 bytes lead to two
    // words read.
    EXPECT_EQ(T[0].WordsRead, K.WordsRead);
    EXPECT_EQ(T[0].End, Outcome::Complete);
    // Reading fewer words than the real response holds is no error here, because the count is
    // judged against the reported length.
    EXPECT_TRUE(T[0].Errors.empty());
    EXPECT_EQ(T[1].ReportedLength, Dpe::kGetProfileResponseSize);
  }
}

TEST_F(SecurityControllerTest, RefusalOfOneCommand) {
  // Every round runs the full session with a different command refused, on its own controller, so
  // the effects of one refusal cannot reach the next round.
  for (uint32_t Refused : {uint32_t(Dpe::GetProfile), uint32_t(Dpe::DeriveContext), uint32_t(Dpe::DestroyContext)}) {
    SCOPED_TRACE(Refused);
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    Ctl.Fault().RefuseCommand = Refused;
    Ctl.Fault().RefuseStatus = 0x1234;
    const auto M = Measurement(9);
    // The session works whichever command is refused: if the derive is, the default handle still
    // names the root context, so the destroy succeeds all the same.
    const std::pair<std::vector<uint32_t>, uint32_t> Session[] = {
        {GetProfile(), kGetProfileCapacity},
        {Derive(Dpe::kDefaultHandle, M), kDeriveCapacity},
        {Destroy(Dpe::kDefaultHandle), kDestroyCapacity},
    };
    for (const auto &[Request, Capacity] : Session) {
      const FwResult R = F.Exchange(Request, Capacity);
      ASSERT_EQ(R.What, FwResult::Kind::Ok);
      // Word 1 of a request is its command.
      const bool IsRefused = Request[1] == Refused;
      EXPECT_EQ(R.Words[1], IsRefused ? 0x1234u : 0u) << "command " << Request[1];
      if (IsRefused) {
        EXPECT_EQ(R.Length, Dpe::kHeaderSize);
      }
      EXPECT_EQ(Ctl.Transcript().back().DpeStatus, R.Words[1]);
    }
    // A refused command leaves the DPE as it was.
    EXPECT_EQ(Ctl.Dpe().DefaultContext().Measurement == M, Refused != Dpe::DeriveContext);
    // The default context ends up destroyed unless the destroy itself was refused.
    EXPECT_EQ(Ctl.Dpe().DefaultDestroyed(), Refused != Dpe::DestroyContext);
  }
}

// ---- DPE judging --------------------------------------------------------------

TEST_F(SecurityControllerTest, DpeRefusesMalformedRequests) {
  // Both helpers take the request by value, so the well-formed original can be built in place and
  // changed by a single word.
  auto Shortened = [](std::vector<uint32_t> W) { W.pop_back(); return W; };
  auto Lengthened = [](std::vector<uint32_t> W) { W.push_back(0); return W; };
  // Differs from the all-zero pattern in one byte, and no derive in this test ever hands it out.
  Handle Unknown{};
  Unknown[0] = 0x42;
  struct Case {
    const char *Name;
    std::vector<uint32_t> Request;
    uint32_t Status;
  };
  // Each request departs from a valid one in a single respect, so the status can be pinned to that
  // one check. The empty request rings the doorbell without writing a word.
  const Case Cases[] = {
      {"bad magic", Header(Dpe::GetProfile, 0x43455044), Dpe::InvalidCommand},
      {"profile 1", Header(Dpe::GetProfile, Dpe::kRequestMagic, 1), Dpe::ArgumentNotSupported},
      {"profile 3", Header(Dpe::GetProfile, Dpe::kRequestMagic, 3), Dpe::ArgumentNotSupported},
      {"unknown command 2", Header(2), Dpe::InvalidCommand},
      {"unknown command 0", Header(0), Dpe::InvalidCommand},
      {"empty request", {}, Dpe::InvalidCommand},
      {"header cut short", {Dpe::kRequestMagic, Dpe::GetProfile}, Dpe::InvalidCommand},
      {"get profile too long", Lengthened(GetProfile()), Dpe::InvalidArgument},
      {"derive too short", Shortened(Derive(Dpe::kDefaultHandle, Measurement(2))), Dpe::InvalidArgument},
      {"destroy too short", Shortened(Destroy(Dpe::kDefaultHandle)), Dpe::InvalidArgument},
      {"derive flag bit 0", Derive(Dpe::kDefaultHandle, Measurement(2), kDeriveFlags | 1), Dpe::InvalidArgument},
      {"derive flag bit 23", Derive(Dpe::kDefaultHandle, Measurement(2), kDeriveFlags | 1u << 23),
       Dpe::InvalidArgument},
      {"derive input type one off", Derive(Dpe::kDefaultHandle, Measurement(2), kDeriveFlags, 0, kInputType + 1),
       Dpe::InvalidArgument},
      {"derive input type 0", Derive(Dpe::kDefaultHandle, Measurement(2), kDeriveFlags, 0, 0), Dpe::InvalidArgument},
      {"derive to locality 1", Derive(Dpe::kDefaultHandle, Measurement(2), kDeriveFlags, 1), Dpe::InvalidArgument},
      {"derive changing to locality 1",
       Derive(Dpe::kDefaultHandle, Measurement(2), kDeriveFlags | Dpe::kChangeLocality, 1), Dpe::InvalidArgument},
      {"destroy flag bit 0", Destroy(Dpe::kDefaultHandle, 1), Dpe::InvalidArgument},
      {"destroy flag bit 30", Destroy(Dpe::kDefaultHandle, 1u << 30), Dpe::InvalidArgument},
      {"derive from unknown handle", Derive(Unknown, Measurement(2)), Dpe::InvalidHandle},
      {"destroy unknown handle", Destroy(Unknown), Dpe::InvalidHandle},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    // All cases share the fixture's controller on purpose: a refusal that altered the contexts
    // would show in the check after the loop. The derive capacity is enough because a refusal is
    // only the 12-byte header.
    const FwResult R = Run(K.Request, kDeriveCapacity);
    // The mailbox exchange succeeds although the DPE refuses; only the response's status word
    // carries the refusal.
    ASSERT_EQ(R.What, FwResult::Kind::Ok);
    EXPECT_EQ(R.Length, Dpe::kHeaderSize);
    EXPECT_EQ(R.Words, (std::vector<uint32_t>{Dpe::kResponseMagic, K.Status, Dpe::kProfile}));
    EXPECT_EQ(C.Transcript().back().DpeStatus, K.Status);
  }
  // None of them touched the contexts.
  ASSERT_EQ(C.Dpe().Contexts().size(), 1u);
  EXPECT_TRUE(C.Dpe().Contexts()[0].Live());
}

// Each derive extends its parent's chain: SHA-384 over the parent's chain
// and the new measurement, from 48 zero bytes at the root.
TEST_F(SecurityControllerTest, DeriveExtendsTheMeasurementChain) {
  // Computes the expected chain independently of the controller: 48 bytes of the old chain
  // followed by 48 of the measurement, in that order.
  auto Extend = [](const Dpe::Digest &Chain, const std::array<uint8_t, 48> &M) {
    uint8_t In[96];
    std::copy(Chain.begin(), Chain.end(), In);
    std::copy(M.begin(), M.end(), In + 48);
    Dpe::Digest Out{};
    SHA384(In, sizeof In, Out.data());
    return Out;
  };
  const auto First = Measurement(0x11), Second = Measurement(0x22);
  ASSERT_EQ(Run(Derive(Dpe::kDefaultHandle, First), kDeriveCapacity).Words[1], Dpe::Ok);
  const Dpe::Digest AfterFirst = Extend(Dpe::Digest{}, First);
  EXPECT_EQ(C.Dpe().DefaultContext().Chain, AfterFirst);
  // The default handle now names the context made by the first derive, so this one extends
  // AfterFirst and not the zero chain.
  ASSERT_EQ(Run(Derive(Dpe::kDefaultHandle, Second), kDeriveCapacity).Words[1], Dpe::Ok);
  EXPECT_EQ(C.Dpe().DefaultContext().Measurement, Second);
  EXPECT_EQ(C.Dpe().DefaultContext().Chain, Extend(AfterFirst, Second));
  // Contexts are kept in order of creation, so index 0 is still the root even though the default
  // has moved on.
  EXPECT_EQ(C.Dpe().Contexts()[0].Chain, Dpe::Digest{}) << "the root's chain stays zero";

  // The same measurements in the other order give another chain.
  SecurityController Other(Clock);
  Firmware F(Other, Clock);
  F.Exchange(Derive(Dpe::kDefaultHandle, Second), kDeriveCapacity);
  F.Exchange(Derive(Dpe::kDefaultHandle, First), kDeriveCapacity);
  EXPECT_NE(Other.Dpe().DefaultContext().Chain, C.Dpe().DefaultContext().Chain);
}

// Destroy with the descendants flag takes the whole subtree.
TEST_F(SecurityControllerTest, DestroyDescendants) {
  // Retaining the parent keeps the root usable as the default and gives the child a handle of its
  // own, so the next derive can go one level deeper.
  const FwResult Child = Run(Derive(Dpe::kDefaultHandle, Measurement(1), Dpe::kRetainParent), kDeriveCapacity);
  ASSERT_EQ(Child.Words[1], Dpe::Ok);
  const Handle ChildHandle = HandleAt(Child.Words, 3);
  // Adds a grandchild, so the destroy has to follow the tree and not just the direct children.
  ASSERT_EQ(Run(Derive(ChildHandle, Measurement(2), Dpe::kRetainParent), kDeriveCapacity).Words[1], Dpe::Ok);
  ASSERT_EQ(Run(Destroy(Dpe::kDefaultHandle, Dpe::kDestroyDescendants), kDestroyCapacity).Words[1], Dpe::Ok);
  for (const auto &Ctx : C.Dpe().Contexts()) EXPECT_TRUE(Ctx.Destroyed);
  // The child was destroyed through its ancestor, so its own handle must have stopped working too.
  EXPECT_EQ(Run(Destroy(ChildHandle), kDestroyCapacity).Words[1], Dpe::InvalidHandle);
}

TEST_F(SecurityControllerTest, DeriveAndDestroyAfterDestroyAreRefused) {
  const auto First = Measurement(3);
  ASSERT_EQ(Run(Derive(Dpe::kDefaultHandle, First), kDeriveCapacity).Words[1], Dpe::Ok);
  ASSERT_EQ(Run(Destroy(Dpe::kDefaultHandle), kDestroyCapacity).Words[1], Dpe::Ok);
  // Destroying the default leaves nothing behind the default handle: it does not fall back to the
  // root or to an earlier context.
  EXPECT_EQ(Run(Derive(Dpe::kDefaultHandle, Measurement(4)), kDeriveCapacity).Words[1], Dpe::InvalidHandle);
  EXPECT_EQ(Run(Destroy(Dpe::kDefaultHandle), kDestroyCapacity).Words[1], Dpe::InvalidHandle);
  // The refused derive changed nothing; the destroyed context still holds the first measurement.
  EXPECT_EQ(C.Dpe().DefaultContext().Measurement, First);
  EXPECT_TRUE(C.Dpe().DefaultDestroyed());
}

TEST_F(SecurityControllerTest, DeriveFlagsDecideHandles) {
  // What the parent's slot in the answer holds: no handle, the unchanged default handle, or a
  // newly issued one.
  enum class ParentOut { None, Default, Fresh };
  struct Case {
    const char *Name;
    uint32_t Flags;
    bool ChildIsDefault;
    ParentOut Parent;
  };
  // The default handle can name only one context. If the child takes it while the parent is
  // retained, the parent needs a fresh handle; if the child gets a new handle, a retained parent
  // simply keeps the default.
  const Case Cases[] = {
      {"make default", Dpe::kMakeDefault, true, ParentOut::None},
      {"new handle, parent consumed", 0, false, ParentOut::None},
      {"new handle, parent retained", Dpe::kRetainParent, false, ParentOut::Default},
      {"make default, parent retained", Dpe::kMakeDefault | Dpe::kRetainParent, true, ParentOut::Fresh},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    Firmware F(Ctl, Clk);
    const FwResult R = F.Exchange(Derive(Dpe::kDefaultHandle, Measurement(5), K.Flags), kDeriveCapacity);
    ASSERT_EQ(R.Words.size(), Dpe::kDeriveResponseSize / 4);
    ASSERT_EQ(R.Words[1], Dpe::Ok);
    const Handle Child = HandleAt(R.Words, 3), Parent = HandleAt(R.Words, 7);
    EXPECT_EQ(Child == Dpe::kDefaultHandle, K.ChildIsDefault);
    switch (K.Parent) {
      case ParentOut::None: EXPECT_EQ(Parent, Dpe::kNoHandle); break;
      case ParentOut::Default: EXPECT_EQ(Parent, Dpe::kDefaultHandle); break;
      case ParentOut::Fresh:
        EXPECT_NE(Parent, Dpe::kDefaultHandle);
        EXPECT_NE(Parent, Dpe::kNoHandle);
        break;
    }
    // Every handle handed back is usable; a consumed parent is not.
    EXPECT_EQ(F.Exchange(Derive(Child, Measurement(6), Dpe::kRetainParent), kDeriveCapacity).Words[1], Dpe::Ok);
    // Destroyed without the descendants flag, so only the parent goes and the child stays usable
    // for the default check below.
    if (K.Parent == ParentOut::Fresh) {
      EXPECT_EQ(F.Exchange(Destroy(Parent), kDestroyCapacity).Words[1], Dpe::Ok);
    }
    // The default handle works if either the child or the retained parent holds it. In the
    // remaining case, with a new handle and the parent consumed, it names nothing and the destroy
    // is refused.
    const bool DefaultUsable = K.ChildIsDefault || K.Parent == ParentOut::Default;
    EXPECT_EQ(F.Exchange(Destroy(Dpe::kDefaultHandle), kDestroyCapacity).Words[1],
              DefaultUsable ? Dpe::Ok : Dpe::InvalidHandle);
  }
}

// ---- Protocol errors ----------------------------------------------------------

// Steps one exchange by hand up to state 4.
void ToResponseReady(SecurityController &Ctl, const std::vector<uint32_t> &Request) {
  for (size_t I = 0; I < Request.size(); ++I)
    Ctl.WriteRegister(Addr(I % 2 ? Reg::RequestData1 : Reg::RequestData0), Request[I]);
  Ctl.WriteRegister(Addr(Reg::Doorbell), SecurityController::kDpeDoorbell);
  // The body is empty because the reads themselves use up the busy count. The loop ends only with
  // a finite count, so it must not be used with BusyStuck set.
  while (Ctl.ReadRegister(Addr(Reg::Status)) & SecurityController::kStatusBusy) {
  }
}

TEST_F(SecurityControllerTest, ProtocolViolationsAreRecorded) {
  using Error = SecurityController::ProtocolError;
  const uint32_t D0 = Addr(Reg::RequestData0), D1 = Addr(Reg::RequestData1);
  const uint32_t R0 = Addr(Reg::ResponseData0), R1 = Addr(Reg::ResponseData1);
  // Act drives the raw registers instead of the Firmware class, which would never break the
  // protocol. The lambdas capture the addresses above by reference and run only within this test.
  struct Case {
    const char *Name;
    std::function<void(SecurityController &)> Act;
    bool InExchange;  // recorded in the exchange rather than as stray
    std::vector<Error> Expected;
  };
  // A misplaced word still counts. With DATA0 twice, word 1 arrives on DATA0 and is flagged, and
  // then word 2 is due on DATA0, so the write to DATA1 is flagged as well.
  const Case Cases[] = {
      {"first word on DATA1", [&](auto &S) { S.WriteRegister(D1, 1); }, true, {{Kind::OutOfOrderWrite, D1}}},
      {"DATA0 twice",
       [&](auto &S) { S.WriteRegister(D0, 1); S.WriteRegister(D0, 2); S.WriteRegister(D1, 3); },
       true,
       {{Kind::OutOfOrderWrite, D0}, {Kind::OutOfOrderWrite, D1}}},
      {"word 0 read from DATA1",
       [&](auto &S) { ToResponseReady(S, GetProfile()); S.ReadRegister(R1); },
       true,
       {{Kind::OutOfOrderRead, R1}}},
      {"read past the response",
       [&](auto &S) {
         ToResponseReady(S, Destroy(Dpe::kDefaultHandle));  // 12 bytes: 3 words
         // The first three reads take the whole response in the right order; the fourth falls on
         // DATA1 as the alternation asks, so only the overrun is reported.
         for (uint32_t I = 0; I < 4; ++I) S.ReadRegister(I % 2 ? R1 : R0);
       },
       true,
       {{Kind::ReadPastEnd, R1}}},
      {"response left half read",
       [&](auto &S) {
         ToResponseReady(S, GetProfile());
         S.ReadRegister(Addr(Reg::ResponseLength));
         // Two of the six words are read after the length was taken, so the STATUS read finds the
         // response unfinished.
         S.ReadRegister(R0);
         S.ReadRegister(R1);
         S.ReadRegister(Addr(Reg::Status));
       },
       true,  // found when STATUS closes the exchange
       {{Kind::ResponseNotConsumed, Addr(Reg::Status)}}},
      {"unknown doorbell value",
       [&](auto &S) { S.WriteRegister(D0, 1); S.WriteRegister(Addr(Reg::Doorbell), 0x1004); },
       true,
       {{Kind::UnknownDoorbell, Addr(Reg::Doorbell)}}},
      {"request word while busy",
       [&](auto &S) { S.WriteRegister(Addr(Reg::Doorbell), SecurityController::kDpeDoorbell); S.WriteRegister(D0, 1); },
       true,
       {{Kind::WrongPhase, D0}}},
      {"response read before the doorbell", [&](auto &S) { S.WriteRegister(D0, 1); S.ReadRegister(R0); }, true,
       {{Kind::WrongPhase, R0}}},
      {"length read while ready", [&](auto &S) { S.ReadRegister(Addr(Reg::ResponseLength)); }, false,
       {{Kind::WrongPhase, Addr(Reg::ResponseLength)}}},
      {"write to STATUS", [&](auto &S) { S.WriteRegister(Addr(Reg::Status), 0); }, false,
       {{Kind::WrongAccess, Addr(Reg::Status)}}},
      {"read of DOORBELL", [&](auto &S) { S.ReadRegister(Addr(Reg::Doorbell)); }, false,
       {{Kind::WrongAccess, Addr(Reg::Doorbell)}}},
      {"16-bit STATUS read",
       [&](auto &S) {
         uint32_t V = 0;
         // A bad width is still claimed, so the call returns true, but it reads all ones for its
         // width and is recorded.
         EXPECT_TRUE(S.MemRead(Addr(Reg::Status), 2, V));
         EXPECT_EQ(V, 0xFFFFu);
       },
       false,
       {{Kind::BadWidth, Addr(Reg::Status)}}},
      {"request longer than the buffer",
       [&](auto &S) {
         // The inclusive bound writes one word more than the buffer holds, and only that last
         // word, which falls on DATA0, is reported.
         for (uint32_t I = 0; I <= SecurityController::kMaxRequestBytes / 4; ++I) S.WriteRegister(I % 2 ? D1 : D0, I);
       },
       true,
       {{Kind::RequestOverflow, D0}}},
  };
  for (const Case &K : Cases) {
    SCOPED_TRACE(K.Name);
    Emu::VirtualClock Clk;
    SecurityController Ctl(Clk);
    // Keeps the controller busy after a doorbell until STATUS is read, which the case that writes
    // a request word while busy needs.
    Ctl.SetBusyReads(1);
    K.Act(Ctl);
    if (K.InExchange) {
      // The violation must land in exactly one of the two lists, so the other one is checked to be
      // empty in either branch.
      ASSERT_EQ(Ctl.Transcript().size(), 1u);
      EXPECT_EQ(Ctl.Transcript()[0].Errors, K.Expected);
      EXPECT_TRUE(Ctl.StrayErrors().empty());
    } else {
      EXPECT_TRUE(Ctl.Transcript().empty());
      EXPECT_EQ(Ctl.StrayErrors(), K.Expected);
    }
  }
}

TEST(SecurityControllerRegisters, ClaimsExactlyTheMailboxRegisters) {
  Emu::VirtualClock Clock;
  SecurityController C(Clock);
  for (const auto &R : SecurityController::kRegisters) {
    SCOPED_TRACE(R.Name);
    EXPECT_TRUE(C.Claims(R.Address));
    // Probes inside each register's own dword and at the dword before it, since a claim by range
    // or by rounded address would wrongly take these.
    for (uint32_t Near : {R.Address + 1, R.Address + 2, R.Address - 4}) {
      bool Listed = false;
      for (const auto &Other : SecurityController::kRegisters) Listed |= Other.Address == Near;
      // The dword before one register can be another register, which is rightly claimed, so it is
      // skipped.
      if (Listed) continue;
      EXPECT_FALSE(C.Claims(Near)) << std::hex << Near;
      uint32_t V = 0;
      EXPECT_FALSE(C.MemRead(Near, 4, V));
      EXPECT_FALSE(C.MemWrite(Near, 4, 0));
    }
  }
  uint32_t V = 0;
  EXPECT_TRUE(C.MemRead(SecurityController::AddressOf(Reg::Status), 4, V));
  EXPECT_EQ(V, uint32_t(SecurityController::Ready) << 1);
  EXPECT_FALSE(C.MemRead(0x1'2D020200ull, 4, V));  // above 4 GiB
}

}  // namespace
