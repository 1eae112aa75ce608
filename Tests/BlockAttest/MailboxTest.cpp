// The mailbox transport of the module (MailboxTransact and its waits) run
// on the board's boot-strap processor against the emulated security
// controller, through the platform's register-access service.
#include <gtest/gtest.h>

#include <ostream>

#include <array>
#include <string>

#include "BlockAttestTestSupport.h"

namespace BlockAttestTest {
namespace {

using Wait = Emu::SecurityController::Wait;
using Kind = Emu::SecurityController::ProtocolError::Kind;

struct TransactResult {
  EFI_STATUS Status = EFI_ABORTED;
  uint32_t ResponseBytes = 0;
  std::array<uint32_t, 16> Response{};
  uint64_t Ticks = 0;  // virtual time the exchange took
};

constexpr uint32_t kSentinel = 0xDEADBEEF;

// A board whose platform module has published slot 2.
struct MailboxBoard {
  Emu::Board Board;
  explicit MailboxBoard(const Emu::BoardConfig &Config = {}) : Board(Config) {
    EXPECT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  }

  TransactResult Transact(const std::vector<uint32_t> &Request, uint32_t RequestBytes, uint32_t Capacity) {
    TransactResult R;
    R.Response.fill(kSentinel);
    R.ResponseBytes = Capacity;
    const uint64_t Start = Board.GetMachine().Clock().Now();
    R.Status = Board.RunOnBsp([&] {
                      InterfaceSlotHobConstructor();
                      return MailboxTransact(Request.data(), RequestBytes, R.Response.data(), &R.ResponseBytes);
                    }).value_or(EFI_ABORTED);
    R.Ticks = Board.GetMachine().Clock().Now() - Start;
    return R;
  }

  // Virtual time of one 10-microsecond poll delay on this board.
  uint64_t PollDelayTicks() {
    const uint64_t Start = Board.GetMachine().Clock().Now();
    Board.RunOnBsp([] { MailboxPollDelay(); return uint32_t(0); });
    return Board.GetMachine().Clock().Now() - Start;
  }

  const Emu::SecurityController::Exchange &Last() { return Board.Security().Transcript().back(); }
};

std::vector<uint32_t> GetProfileRequest() { return {DPE_COMMAND_MAGIC, DPE_CMD_GET_PROFILE, DPE_PROFILE}; }

std::vector<uint32_t> Numbered(size_t Words) {
  std::vector<uint32_t> Request(Words);
  for (size_t I = 0; I < Words; ++I) Request[I] = 0x11110000u + uint32_t(I);
  Request[0] = DPE_COMMAND_MAGIC;
  return Request;
}

Bytes WireBytes(const std::vector<uint32_t> &Words) {
  Bytes Out(Words.size() * 4);
  std::memcpy(Out.data(), Words.data(), Out.size());
  return Out;
}

// Request words alternate DATA0, DATA1, DATA0, ... from word 0; a partial
// last word still goes out whole.
struct WordOrderCase {
  uint32_t RequestBytes;
  size_t Words;
};
void PrintTo(const WordOrderCase &C, std::ostream *Os) { *Os << C.RequestBytes << " bytes"; }

class RequestWordOrder : public testing::TestWithParam<WordOrderCase> {};

TEST_P(RequestWordOrder, AlternatesFromData0AndSendsWholeWords) {
  MailboxBoard M;
  const std::vector<uint32_t> Request = Numbered(GetParam().Words);

  const TransactResult R = M.Transact(Request, GetParam().RequestBytes, 44);

  EXPECT_EQ(R.Status, EFI_SUCCESS);
  EXPECT_EQ(M.Last().Request, WireBytes(Request));
  EXPECT_EQ(M.Last().Doorbell, MAILBOX_DPE_COMMAND);
  EXPECT_EQ(M.Last().End, Outcome::Complete);
  EXPECT_EQ(ProtocolErrors(M.Board.Security()), 0u) << "a word went to the wrong data register";
}

INSTANTIATE_TEST_SUITE_P(Lengths, RequestWordOrder,
                         testing::Values(WordOrderCase{12, 3}, WordOrderCase{88, 22}, WordOrderCase{13, 4},
                                         WordOrderCase{32, 8}),
                         [](const auto &Info) { return "Bytes" + std::to_string(Info.param.RequestBytes); });

// Response lengths: rounded up to words, word 0 always read, a response
// longer than the buffer refused with the needed size and no data read.
struct ResponseCase {
  std::string Name;
  int32_t ReportedLength;  // -1: the DPE's own (24 bytes for get-profile)
  uint32_t Capacity;
  EFI_STATUS Status;
  uint32_t ResponseBytes;
  uint32_t WordsRead;
  bool FailComplete = false;
};
void PrintTo(const ResponseCase &C, std::ostream *Os) { *Os << C.Name; }

class ResponseLength : public testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseLength, BytesReceivedAndWordsRead) {
  const ResponseCase &Case = GetParam();
  MailboxBoard M;
  if (Case.ReportedLength >= 0) M.Board.Security().Fault().ResponseLength = uint32_t(Case.ReportedLength);
  if (Case.FailComplete) {
    M.Board.Security().Fault().ErrorState = 2;
    M.Board.Security().Fault().ErrorAt = Wait::Complete;
  }

  const TransactResult R = M.Transact(GetProfileRequest(), 12, Case.Capacity);

  EXPECT_EQ(R.Status, Case.Status);
  EXPECT_EQ(R.ResponseBytes, Case.ResponseBytes);
  EXPECT_EQ(M.Last().WordsRead, Case.WordsRead);
  const Bytes &Produced = M.Last().Response;
  for (uint32_t I = 0; I < Case.WordsRead && (I + 1) * 4 <= Produced.size(); ++I)
    EXPECT_EQ(R.Response[I], Word(Produced, I * 4)) << "word " << I;
  EXPECT_EQ(R.Response[Case.WordsRead], kSentinel) << "a word past the response was stored";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseLength,
    testing::Values(ResponseCase{"DpeOwn24Bytes", -1, 32, EFI_SUCCESS, 24, 6},
                    ResponseCase{"ZeroBytesStillReadsWord0", 0, 32, EFI_SUCCESS, 0, 1},
                    ResponseCase{"ThirteenBytesAreFourWords", 13, 32, EFI_SUCCESS, 16, 4},
                    ResponseCase{"TwelveWordsIntoElevenTooSmall", 48, 44, EFI_BUFFER_TOO_SMALL, 48, 0},
                    ResponseCase{"CapacityRoundedUpToWords", 44, 41, EFI_SUCCESS, 44, 11},
                    ResponseCase{"TooSmallButNotCompleteIsAborted", 48, 44, EFI_ABORTED, 48, 0, true},
                    // 256 words held in 8 bits are 0 words: word 0 is read, nothing is refused.
                    ResponseCase{"Length1024HeldIn8BitsIsZeroWords", 1024, 32, EFI_SUCCESS, 0, 1}),
    [](const auto &Info) { return Info.param.Name; });

// Every wait: error states 1 and 2 end it at once; otherwise it gives up
// after MAILBOX_POLL_LIMIT polls of 10 microseconds.
struct WaitCase {
  std::string Name;
  std::function<void(Emu::SecurityController &)> Break;
  EFI_STATUS Status;
  bool Exhausts;
};
void PrintTo(const WaitCase &C, std::ostream *Os) { *Os << C.Name; }

void ErrorAt(Emu::SecurityController &C, Wait At, uint8_t State) {
  C.Fault().ErrorState = State;
  C.Fault().ErrorAt = At;
}

class MailboxWait : public testing::TestWithParam<WaitCase> {};

TEST_P(MailboxWait, EndsAtOnceOrAfterThePollLimit) {
  const WaitCase &Case = GetParam();
  MailboxBoard M;
  const uint64_t Delay = M.PollDelayTicks();
  Case.Break(M.Board.Security());

  const TransactResult R = M.Transact(GetProfileRequest(), 12, 32);

  EXPECT_EQ(R.Status, Case.Status);
  if (Case.Exhausts) {
    EXPECT_GE(R.Ticks, uint64_t(MAILBOX_POLL_LIMIT) * Delay);
    EXPECT_LE(R.Ticks, uint64_t(MAILBOX_POLL_LIMIT + 100) * Delay);
  } else {
    EXPECT_LE(R.Ticks, 100 * Delay);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, MailboxWait,
    testing::Values(
        WaitCase{"ReadyState1", [](auto &C) { ErrorAt(C, Wait::Ready, 1); }, EFI_ABORTED, false},
        WaitCase{"ReadyState2", [](auto &C) { ErrorAt(C, Wait::Ready, 2); }, EFI_ABORTED, false},
        WaitCase{"ResponseReadyState1", [](auto &C) { ErrorAt(C, Wait::ResponseReady, 1); }, EFI_ABORTED, false},
        WaitCase{"ResponseReadyState2", [](auto &C) { ErrorAt(C, Wait::ResponseReady, 2); }, EFI_ABORTED, false},
        WaitCase{"CompleteState1", [](auto &C) { ErrorAt(C, Wait::Complete, 1); }, EFI_ABORTED, false},
        WaitCase{"CompleteState2", [](auto &C) { ErrorAt(C, Wait::Complete, 2); }, EFI_ABORTED, false},
        WaitCase{"BusyNeverClears", [](auto &C) { C.Fault().BusyStuck = true; }, EFI_ABORTED, true},
        WaitCase{"NeverReady", [](auto &C) { C.Fault().IdleState = 0; }, EFI_ABORTED, true},
        WaitCase{"ResponseNeverReady", [](auto &C) { C.SetBusyReads(2 * MAILBOX_POLL_LIMIT); }, EFI_ABORTED, true},
        WaitCase{"EchoNeverMatches", [](auto &C) { C.Fault().EchoValue = 0x00001004; }, EFI_TIMEOUT, true},
        WaitCase{"EchoBit31Ignored", [](auto &C) { C.Fault().EchoValue = 0x80001003; }, EFI_SUCCESS, false}),
    [](const auto &Info) { return Info.param.Name; });

// The controller still shows 3 when the next exchange starts: its busy wait
// (busy clear) lets it through, its ready wait sees 3 and abandons it at
// once, as the mailbox rules say; once 3 is gone the mailbox works again.
TEST(MailboxTransact, CompleteStillShownAbandonsTheNextExchangeAtTheReadyWait) {
  MailboxBoard M;
  const uint64_t Delay = M.PollDelayTicks();
  M.Board.Security().Fault().CompleteReads = 3;
  ASSERT_EQ(M.Transact(GetProfileRequest(), 12, 32).Status, EFI_SUCCESS);

  const TransactResult Abandoned = M.Transact(GetProfileRequest(), 12, 32);
  EXPECT_EQ(Abandoned.Status, EFI_ABORTED);
  EXPECT_LE(Abandoned.Ticks, 10 * Delay) << "the ready wait must end on state 3";
  const auto &T = M.Board.Security().Transcript();
  ASSERT_EQ(T.size(), 2u);
  EXPECT_EQ(T[1].End, Outcome::Abandoned);
  EXPECT_EQ(T[1].ErrorAt, Wait::Ready);
  EXPECT_EQ(T[1].ErrorState, 3);
  EXPECT_TRUE(T[1].Request.empty()) << "no request word may follow a ready wait that saw 3";

  EXPECT_EQ(M.Transact(GetProfileRequest(), 12, 32).Status, EFI_SUCCESS);
  EXPECT_EQ(ProtocolErrors(M.Board.Security()), 0u);
}

// The busy wait and the echo wait each have a budget of MAILBOX_POLL_LIMIT
// reads: busy clearing on the last read of its budget, or the echo matching
// on the last read of its own, still succeeds, also both in one exchange;
// one read more runs the wait out.
struct BudgetCase {
  std::string Name;
  uint32_t BusyReads;  // reads that show busy first
  uint32_t EchoReads;  // reads that show no echo first
  EFI_STATUS Status;
};
void PrintTo(const BudgetCase &C, std::ostream *Os) { *Os << C.Name; }

class MailboxBudget : public testing::TestWithParam<BudgetCase> {};

TEST_P(MailboxBudget, EachWaitCountsItsOwnReads) {
  const BudgetCase &Case = GetParam();
  Emu::BoardConfig Config;
  Config.Cpu.TscDenominator = 0;  // no pauses: a million polls stay quick
  MailboxBoard M(Config);
  M.Board.Security().Fault().StartBusyReads = Case.BusyReads;
  M.Board.Security().Fault().EchoDelayReads = Case.EchoReads;

  const TransactResult R = M.Transact(GetProfileRequest(), 12, 32);

  EXPECT_EQ(R.Status, Case.Status);
  const bool Sent = Case.BusyReads < MAILBOX_POLL_LIMIT;
  ASSERT_EQ(M.Board.Security().Transcript().size(), Sent ? 1u : 0u);
  if (Sent) {
    EXPECT_EQ(M.Last().End, Case.Status == EFI_SUCCESS ? Outcome::Complete : Outcome::Open);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Waits, MailboxBudget,
    testing::Values(BudgetCase{"BusyClearsOnTheLastRead", MAILBOX_POLL_LIMIT - 1, 0, EFI_SUCCESS},
                    BudgetCase{"BusyOneReadTooLong", MAILBOX_POLL_LIMIT, 0, EFI_ABORTED},
                    BudgetCase{"EchoOnTheLastRead", 0, MAILBOX_POLL_LIMIT - 1, EFI_SUCCESS},
                    BudgetCase{"EchoOneReadTooLate", 0, MAILBOX_POLL_LIMIT, EFI_TIMEOUT},
                    BudgetCase{"BothWaitsLongerThanHalfTheBudget", MAILBOX_POLL_LIMIT * 3 / 5,
                               MAILBOX_POLL_LIMIT * 3 / 5, EFI_SUCCESS}),
    [](const auto &Info) { return Info.param.Name; });

TEST(MailboxTransact, NullArgumentsTouchNoRegister) {
  MailboxBoard M;
  uint32_t Word0 = 0, Bytes = 32;
  const uint32_t Request[3] = {DPE_COMMAND_MAGIC, DPE_CMD_GET_PROFILE, DPE_PROFILE};
  const auto Status = M.Board.RunOnBsp([&] {
    InterfaceSlotHobConstructor();
    const EFI_STATUS A = MailboxTransact(nullptr, 12, &Word0, &Bytes);
    const EFI_STATUS B = MailboxTransact(Request, 12, nullptr, &Bytes);
    const EFI_STATUS C = MailboxTransact(Request, 12, &Word0, nullptr);
    return (A == EFI_INVALID_PARAMETER && B == EFI_INVALID_PARAMETER && C == EFI_INVALID_PARAMETER)
               ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  });
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_TRUE(M.Board.Security().Transcript().empty());
  EXPECT_TRUE(M.Board.Security().StrayErrors().empty());
}

// The time-stamp-counter rate from CPUID leaf 0x15 and the length of the
// poll delay it gives.
struct TscCase {
  uint32_t Denominator, Numerator, CrystalHz;
  uint64_t Frequency;
};
void PrintTo(const TscCase &C, std::ostream *Os) { *Os << C.Denominator << "/" << C.Numerator << "/" << C.CrystalHz; }

class TscFrequency : public testing::TestWithParam<TscCase> {};

TEST_P(TscFrequency, RateAndPollDelay) {
  const TscCase &Case = GetParam();
  Emu::BoardConfig Config;
  Config.Cpu.TscDenominator = Case.Denominator;
  Config.Cpu.TscNumerator = Case.Numerator;
  Config.Cpu.CrystalHz = Case.CrystalHz;
  Emu::Board Board(Config);
  uint64_t Frequency = 0;
  Board.RunOnBsp([&] { Frequency = GetTscFrequency(); return uint32_t(0); });
  EXPECT_EQ(Frequency, Case.Frequency);

  const uint64_t Start = Board.GetMachine().Clock().Now();
  Board.RunOnBsp([] { MailboxPollDelay(); return uint32_t(0); });
  const uint64_t Elapsed = Board.GetMachine().Clock().Now() - Start;
  const uint64_t Ticks = Case.Frequency * 10 / 1'000'000;
  const uint64_t Read = Config.Cpu.TicksPerTscRead;
  const uint64_t Pause = Config.Cpu.TicksPerPause;
  if (Ticks == 0) {
    EXPECT_EQ(Elapsed, 2 * Read) << "a zero rate must not pause";
  } else {
    // The delay ends on the first counter value strictly past start + Ticks
    // (that read advances the counter too), at most one pause and read late.
    EXPECT_GT(Elapsed, Ticks + Read);
    EXPECT_LE(Elapsed, Ticks + 2 * Read + Pause);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Leaf15, TscFrequency,
    testing::Values(TscCase{1, 2, 0, 48'000'000},            // crystal 0: 24 MHz assumed, 480 ticks per pause
                    TscCase{0, 2, 24'000'000, 0},            // no denominator
                    TscCase{1, 0, 24'000'000, 0},            // no numerator
                    TscCase{2, 176, 25'000'000, 2'200'000'000},  // product beyond 32 bits
                    TscCase{3, 2, 1'000'000, 666'667},       // rounded to nearest
                    TscCase{3, 1, 0, 8'000'000}),
    [](const auto &Info) { return "Case" + std::to_string(Info.index); });

// A counter that does not move, or a leaf 0x15 whose rate is absurd (the
// largest the three 32-bit values give, computed without overflow): one
// poll delay still ends, within its poll budget.
TEST(MailboxPollDelay, EndsWithinItsBudgetOnAStandingCounterOrAnAbsurdRate) {
  struct Case {
    const char *Name;
    uint32_t TicksPerRead, TicksPerPause;
    uint32_t Denominator, Numerator, CrystalHz;
    uint64_t Frequency;
  } Cases[] = {
      {"standing counter", 0, 0, 1, 2, 0, 48'000'000},
      {"absurd rate", 160, 160, 1, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFE00000001ull},
  };
  for (const Case &C : Cases) {
    Emu::BoardConfig Config;
    Config.Cpu.TicksPerTscRead = C.TicksPerRead;
    Config.Cpu.TicksPerPause = C.TicksPerPause;
    Config.Cpu.TscDenominator = C.Denominator;
    Config.Cpu.TscNumerator = C.Numerator;
    Config.Cpu.CrystalHz = C.CrystalHz;
    Emu::Board Board(Config);
    uint64_t Frequency = 0;
    ASSERT_TRUE(Board.RunOnBsp([&] { Frequency = GetTscFrequency(); return uint32_t(0); }).has_value());
    EXPECT_EQ(Frequency, C.Frequency) << C.Name;

    const uint64_t Start = Board.GetMachine().Clock().Now();
    ASSERT_TRUE(Board.RunOnBsp([] { MailboxPollDelay(); return uint32_t(0); }).has_value()) << C.Name;
    const uint64_t Elapsed = Board.GetMachine().Clock().Now() - Start;
    EXPECT_LE(Elapsed, uint64_t(MAILBOX_DELAY_POLL_LIMIT + 1) * (C.TicksPerRead + C.TicksPerPause) + C.TicksPerRead) << C.Name;
  }
}

// With a zero rate a wait is a million back-to-back reads: the same limit,
// none of the 10-microsecond pauses.
TEST(MailboxWaitZeroRate, ExhaustsAfterPollLimitWithoutPausing) {
  Emu::BoardConfig Config;
  Config.Cpu.TscDenominator = 0;
  MailboxBoard M(Config);
  const uint64_t Delay = M.PollDelayTicks();
  ASSERT_LT(Delay, 480u);
  M.Board.Security().Fault().BusyStuck = true;

  const TransactResult R = M.Transact(GetProfileRequest(), 12, 32);

  EXPECT_EQ(R.Status, EFI_ABORTED);
  EXPECT_EQ(R.Ticks, uint64_t(MAILBOX_POLL_LIMIT) * Delay);
}

}  // namespace
}  // namespace BlockAttestTest
