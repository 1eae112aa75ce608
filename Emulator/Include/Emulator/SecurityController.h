// Security controller of the emulated board: a register mailbox through which
// the firmware talks to the DICE Protection Environment (DPE) behind it.
//
// Registers (all 32-bit, naturally aligned; any other width is claimed, reads
// all ones, is dropped and is recorded as a protocol error):
//   STATUS           0x2D020200  R  bit 0 busy, bits 8:1 state
//   RESPONSE_LENGTH  0x2D0202B0  R  pending response length in bytes
//   COMMAND_ECHO     0x2D0202B4  R  doorbell value once processed; bit 31 is a
//                                   "processed" flag the firmware must mask off
//   DOORBELL         0x2D120408  W  0x1003 hands a DPE request over
//   REQUEST_DATA0/1  0x2D120410/4 W request words, even/odd index
//   RESPONSE_DATA0/1 0x2D120418/C R response words, even/odd index
//
// Mailbox state machine (state = STATUS bits 8:1):
//   Ready (5)      Idle (but see "idle period" below). The first
//                  REQUEST_DATA or DOORBELL write opens an exchange: the
//                  request buffer, the alternation check and the echo are
//                  cleared. Word i must arrive on DATA0 when i is even and on
//                  DATA1 when odd; a word on the other register is still taken
//                  but recorded as an OutOfOrderWrite.
//   Busy           After the doorbell the next BusyReads() STATUS reads show
//                  busy (state bits still 5). The read after them processes the
//                  request: the DPE runs, RESPONSE_LENGTH takes its value and
//                  the state reads 4.
//   ResponseReady  (4) until RESPONSE_LENGTH has been read. COMMAND_ECHO shows
//                  the doorbell value from its (Faults::EchoDelayReads + 1)th
//                  read on; from then on the response is offered. Response
//                  word i is read from DATA0 when i is even and DATA1 when odd.
//                  Word 0 may always be read, even for a length of 0; any
//                  further word past the length reads 0 and is recorded as
//                  ReadPastEnd. The first STATUS read after the length read
//                  reports 3 and closes the exchange: the firmware either read
//                  the words it wanted, or refused a response longer than its
//                  buffer and read none. Having read some words but not all is
//                  recorded as ResponseNotConsumed.
//   Complete (3)   Shown by Faults::CompleteReads STATUS reads (1: only the
//                  read that closes the exchange), then Ready by itself.
//
// An idle period (Ready after an exchange, an error or reset) sees the
// firmware's busy wait first: its STATUS reads show busy for the first
// Faults::StartBusyReads reads of the period, and the first read that shows busy
// clear ends that wait. Every later STATUS read of the period belongs to the
// ready wait. A state other than 5 that such a read shows (an injected error,
// or a complete state that lingers) abandons that exchange, as the mailbox
// rules say: it gets an exchange record of its own (no request, Abandoned at
// Wait::Ready with the state shown), and a new idle period begins.
//
// A response that is offered and never claimed (the firmware gave up at the
// echo wait and never read RESPONSE_LENGTH) is held for
// kUnclaimedResponseTimeoutUs of board time. Then the controller drops it,
// closes the exchange as Unclaimed, clears the echo and is Ready again, as a
// mailbox controller with a host-inactivity time-out does: a host that walked
// away from an exchange does not lock the mailbox for good. The time-out is
// far longer than any exchange takes that the firmware completes.
//
// Injected error states (1 or 2) replace the state the firmware waits for:
// Ready on a ready-wait STATUS read (see above), ResponseReady on the first
// read after busy clears (the DPE does not run), Complete on the read that
// would report 3. The exchange is closed as abandoned on the first such
// read; the state shows for Faults::ErrorReads consecutive STATUS reads,
// then the controller is Ready again, so an error aimed at exchange N leaves
// exchange N+1 alone.
//
// Accesses the current state does not accept (a write outside Ready, a data or
// length read outside ResponseReady, a read of a write-only register...) are
// ignored, read 0 and are recorded: in the open exchange, or in StrayErrors()
// when none is open. Exchanges are numbered from 1 in the order they open.
//
// Nothing here depends on host time; exchanges are stamped with the virtual
// clock only.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "Emulator/Bus.h"
#include "Emulator/Clock.h"

namespace Emu {

// DPE as the firmware sees it: little-endian 32-bit fields. Request header:
// magic, command, profile; response header: magic, status, profile.
//
// Every field of every command is judged against profile 2 (kProfile):
// request sizes, the derive flags and destroy flags the profile defines, the
// input types it knows and its one locality (the host's). A request that
// breaks any of them is refused with InvalidArgument and changes nothing.
//
// Each context carries its measurement and the measurement chain: the chain
// of a derived context is SHA-384 over its parent's chain and its own
// measurement, the root context's chain is all zero, so the chain proves the
// order of every measurement on the way to a context.
class DiceProtectionEnvironment {
public:
  static constexpr uint32_t kRequestMagic = 0x44504543;   // 'DPEC'
  static constexpr uint32_t kResponseMagic = 0x44504552;  // 'DPER'
  static constexpr uint32_t kProfile = 2;
  static constexpr uint32_t kProfileVersion = 0x00010000;  // major 1 (high half), minor 0
  static constexpr uint32_t kMaxContexts = 16;
  static constexpr uint32_t kHashSize = 48;
  static constexpr uint32_t kHeaderSize = 12;

  enum Command : uint32_t { GetProfile = 1, DeriveContext = 6, DestroyContext = 15 };
  enum Status : uint32_t {
    Ok = 0,
    InternalError = 1,
    InvalidCommand = 2,         // short header, bad magic, unknown command
    InvalidArgument = 3,        // request size, flags, input type or locality the profile does not define
    ArgumentNotSupported = 4,   // profile other than 2
    InvalidHandle = 0x1000,     // no live context has the handle
    OutOfContexts = 0x1001,
  };
  // Request sizes in bytes.
  static constexpr uint32_t kGetProfileSize = 12;
  static constexpr uint32_t kDeriveSize = 88;
  static constexpr uint32_t kDestroySize = 32;
  // Response sizes in bytes.
  static constexpr uint32_t kGetProfileResponseSize = kHeaderSize + 12;  // version, max contexts, hash size
  static constexpr uint32_t kDeriveResponseSize = kHeaderSize + 32;      // new handle, parent handle

  // DERIVE_CONTEXT flags of the profile. Retain-parent and make-default
  // decide handles; the others are recorded with the context.
  static constexpr uint32_t kInternalInputInfo = 1u << 31;
  static constexpr uint32_t kInternalInputDice = 1u << 30;
  static constexpr uint32_t kRetainParent = 1u << 29;
  static constexpr uint32_t kMakeDefault = 1u << 28;
  static constexpr uint32_t kChangeLocality = 1u << 27;
  static constexpr uint32_t kInputAllowCa = 1u << 26;
  static constexpr uint32_t kInputAllowX509 = 1u << 25;
  static constexpr uint32_t kRecursive = 1u << 24;
  static constexpr uint32_t kDeriveFlags = kInternalInputInfo | kInternalInputDice | kRetainParent | kMakeDefault |
                                           kChangeLocality | kInputAllowCa | kInputAllowX509 | kRecursive;
  // DESTROY_CONTEXT flags of the profile: destroy the descendants too.
  static constexpr uint32_t kDestroyDescendants = 1u << 31;
  static constexpr uint32_t kDestroyFlags = kDestroyDescendants;
  // Input types (what a measurement is of) the profile knows.
  static constexpr uint32_t kBootBlockInputType = 0x4F424248;  // bytes 'H' 'B' 'B' 'O'
  static constexpr std::array<uint32_t, 1> kInputTypes = {kBootBlockInputType};
  // The one locality of the profile: the host's.
  static constexpr uint32_t kHostLocality = 0;

  using Handle = std::array<uint8_t, 16>;  // all zero: the default context
  using Digest = std::array<uint8_t, kHashSize>;
  static constexpr Handle kDefaultHandle{};
  static constexpr Handle kNoHandle = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

  struct Context {
    Handle Id{};
    Digest Measurement{};        // zero for the root context
    Digest Chain{};              // SHA-384(parent's chain || measurement); zero for the root
    uint32_t InputType = 0;
    uint32_t Flags = 0;          // DERIVE_CONTEXT flags that made it
    uint32_t TargetLocality = 0;
    int Parent = -1;             // index into Contexts(), -1 for the root
    bool Retired = false;        // consumed by a derive that did not retain it
    bool Destroyed = false;
    uint32_t DestroyFlags = 0;
    bool Live() const { return !Retired && !Destroyed; }
  };

  DiceProtectionEnvironment();

  // Judges and runs one request; returns the response (header + payload).
  std::vector<uint8_t> Execute(std::span<const uint8_t> Request);
  // A header-only response carrying Status.
  static std::vector<uint8_t> Refusal(uint32_t Status);
  // The chain value of a context derived from Parent with Measurement.
  static Digest ExtendChain(const Digest &Parent, const Digest &Measurement);

  const std::vector<Context> &Contexts() const { return mContexts; }
  // The context that holds or last held the default handle (never null; the
  // root context until a derive makes another one the default).
  const Context &DefaultContext() const { return mContexts[mDefault]; }
  bool DefaultDestroyed() const { return mContexts[mDefault].Destroyed; }

private:
  std::vector<uint8_t> Derive(std::span<const uint8_t> Request);
  std::vector<uint8_t> Destroy(std::span<const uint8_t> Request);
  int FindLive(const Handle &Id) const;
  Handle NewHandle();
  void DestroyTree(size_t Index, uint32_t Flags);

  std::vector<Context> mContexts;
  size_t mDefault = 0;
  uint32_t mNextHandle = 1;
};

class SecurityController : public MemoryTarget {
public:
  static constexpr uint32_t kDpeDoorbell = 0x1003;
  static constexpr uint32_t kEchoProcessed = 1u << 31;
  static constexpr uint32_t kStatusBusy = 1u << 0;
  static constexpr unsigned kStateShift = 1;
  static constexpr uint32_t kStateMask = 0xFF;
  static constexpr uint32_t kMaxRequestBytes = 256;

  enum State : uint8_t { Error1 = 1, Error2 = 2, Complete = 3, ResponseReady = 4, Ready = 5 };
  enum class Wait : uint8_t { Ready, ResponseReady, Complete };

  enum class RegisterId : uint8_t {
    Status, ResponseLength, CommandEcho, Doorbell,
    RequestData0, RequestData1, ResponseData0, ResponseData1,
  };
  enum class Access : uint8_t { Read, Write };
  struct Register {
    RegisterId Id;
    uint32_t Address;
    Access Dir;
    const char *Name;
  };
  static constexpr std::array<Register, 8> kRegisters{{
      {RegisterId::Status, 0x2D020200, Access::Read, "STATUS"},
      {RegisterId::ResponseLength, 0x2D0202B0, Access::Read, "RESPONSE_LENGTH"},
      {RegisterId::CommandEcho, 0x2D0202B4, Access::Read, "COMMAND_ECHO"},
      {RegisterId::Doorbell, 0x2D120408, Access::Write, "DOORBELL"},
      {RegisterId::RequestData0, 0x2D120410, Access::Write, "REQUEST_DATA0"},
      {RegisterId::RequestData1, 0x2D120414, Access::Write, "REQUEST_DATA1"},
      {RegisterId::ResponseData0, 0x2D120418, Access::Read, "RESPONSE_DATA0"},
      {RegisterId::ResponseData1, 0x2D12041C, Access::Read, "RESPONSE_DATA1"},
  }};
  static constexpr uint32_t AddressOf(RegisterId Id) {
    for (const Register &R : kRegisters)
      if (R.Id == Id) return R.Address;
    return 0;
  }

  // What the board can break. Settable before or between exchanges.
  struct Faults {
    bool BusyStuck = false;                  // every STATUS read shows busy
    uint32_t StartBusyReads = 0;             // STATUS reads of each idle period that show busy first
    std::optional<uint8_t> IdleState;        // "never ready": shown instead of 5, writes refused
    uint8_t ErrorState = 0;                  // 1 or 2 to inject, 0 for none
    Wait ErrorAt = Wait::Ready;
    uint32_t ErrorExchange = 0;              // 0: every exchange, else only this one
    uint32_t ErrorReads = 1;                 // STATUS reads that show it
    uint32_t CompleteReads = 1;              // STATUS reads that show 3 once an exchange completes
    std::optional<uint32_t> EchoValue;       // echo shows this instead of the doorbell
    uint32_t EchoDelayReads = 0;             // COMMAND_ECHO reads that show 0 before the echo
    std::optional<uint32_t> ResponseLength;  // RESPONSE_LENGTH reports this (bytes)
    std::optional<uint32_t> RefuseCommand;   // DPE command answered with RefuseStatus
    uint32_t RefuseStatus = DiceProtectionEnvironment::InternalError;
    std::optional<std::vector<uint8_t>> Response;  // answered to every request instead of the DPE's response
  };

  // How long an offered response waits to be claimed before it is dropped.
  static constexpr uint64_t kUnclaimedResponseTimeoutUs = 1'000'000;

  struct ProtocolError {
    enum class Kind : uint8_t {
      OutOfOrderWrite,     // request word on the wrong data register
      OutOfOrderRead,      // response word from the wrong data register
      ReadPastEnd,         // response word past the length (word 0 excepted)
      ResponseNotConsumed, // some but not all response words read
      WrongPhase,          // access the current state does not accept
      WrongAccess,         // write to a read-only or read of a write-only register
      BadWidth,            // not a naturally aligned 32-bit access
      UnknownDoorbell,     // doorbell value other than 0x1003
      RequestOverflow,     // request longer than kMaxRequestBytes
    };
    Kind What;
    uint32_t Address;
    bool operator==(const ProtocolError &) const = default;
  };

  struct Exchange {
    // Unclaimed: offered, never claimed, dropped after the time-out.
    enum class Outcome : uint8_t { Open, Complete, Abandoned, Unclaimed };
    uint32_t Number = 0;
    std::vector<uint8_t> Request;   // as received
    uint32_t Doorbell = 0;          // 0 until rung
    uint32_t Command = 0;           // DPE command word, 0 if the request is shorter
    std::vector<uint8_t> Response;  // as the DPE produced it; reads past it give 0
    bool Processed = false;         // busy cleared and the request was carried out
    uint32_t DpeStatus = 0;
    uint32_t ReportedLength = 0;
    bool LengthRead = false;
    uint32_t EchoReads = 0;         // COMMAND_ECHO reads the firmware made
    uint32_t LastEcho = 0;          // what the last of them showed
    uint32_t WordsRead = 0;         // data reads the firmware made
    Outcome End = Outcome::Open;
    Wait ErrorAt = Wait::Ready;     // for Abandoned: the wait that saw ErrorState
    uint8_t ErrorState = 0;         // the state that abandoned it (1 or 2, or 3 lingering at a ready wait)
    std::vector<ProtocolError> Errors;
    uint64_t StartTick = 0;
    uint64_t EndTick = 0;
  };

  explicit SecurityController(VirtualClock &Clock) : mClock(Clock) {}

  bool Claims(uint32_t Address) const { return Find(Address) != nullptr; }
  static const char *NameOf(uint32_t Address);
  uint32_t ReadRegister(uint32_t Address);
  void WriteRegister(uint32_t Address, uint32_t Value);

  // MemoryTarget: claims exactly the register addresses.
  bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) override;

  Faults &Fault() { return mFaults; }
  void SetBusyReads(uint32_t Reads) { mBusyReads = Reads; }
  uint32_t BusyReads() const { return mBusyReads; }

  const std::vector<Exchange> &Transcript() const { return mTranscript; }
  const std::vector<ProtocolError> &StrayErrors() const { return mStrayErrors; }
  const DiceProtectionEnvironment &Dpe() const { return mDpe; }

private:
  enum class Phase : uint8_t { Ready, Request, Busy, Response, Complete, ErrorHold };

  static const Register *Find(uint64_t Address);
  uint32_t Read(const Register &R);
  uint32_t ReadStatus();
  uint32_t ReadIdleStatus();
  uint32_t ReadCommandEcho();
  uint32_t ReadResponseData(RegisterId Id);
  void WriteRequestData(RegisterId Id, uint32_t Value);
  void RingDoorbell(uint32_t Value);

  bool AcceptsRequest() const;
  void Open();
  void Process();
  void Close(Exchange::Outcome End);
  void BeginIdle();
  uint32_t AbandonAtReadyWait(uint8_t State);
  void DropUnclaimedResponse();
  bool ErrorDue(Wait At, uint32_t Number) const;
  uint32_t RaiseError(Wait At);
  void Record(ProtocolError::Kind What, uint32_t Address);
  Exchange *Current();
  static uint32_t StatusValue(uint8_t State, bool Busy = false);

  VirtualClock &mClock;
  Faults mFaults;
  uint32_t mBusyReads = 3;
  DiceProtectionEnvironment mDpe;

  Phase mPhase = Phase::Ready;
  uint32_t mBusyLeft = 0;
  uint32_t mErrorLeft = 0;
  uint8_t mHeldError = 0;
  uint32_t mCompleteShown = 0;      // STATUS reads that showed 3 since the exchange closed
  uint32_t mIdleBusyShown = 0;      // STATUS reads of this idle period that showed busy
  uint32_t mIdleReads = 0;          // STATUS reads of this idle period that showed busy clear
  uint32_t mEcho = 0;
  uint32_t mEchoReads = 0;          // COMMAND_ECHO reads of this response
  std::optional<uint64_t> mOfferedTick;  // when the echo showed and the response was offered
  uint32_t mNextWord = 0;  // index of the next request or response word

  std::vector<Exchange> mTranscript;
  bool mOpen = false;  // mTranscript.back() is the exchange in progress
  std::vector<ProtocolError> mStrayErrors;
};

}  // namespace Emu
