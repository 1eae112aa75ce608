// The board's trace: every device access and firmware service call of a
// boot, in order, with board time and the module that made it.
//
// One sink collects the events; it is active only while a boot is traced
// (TraceSink::Activate). Every hook first tests TraceActive(), one load of a
// global pointer, so an untraced boot pays nothing else. Hooks:
//   - TraceAccess: an access the machine carries out (port I/O, memory, MSR,
//     CPUID). Devices that decode it give it a register name while it is in
//     flight (TraceNameAccess); an access nested in another (the configuration
//     cycle an MMIO access turns into) takes the outer one's place.
//   - TraceRecord: a finished event from a device or service (mailbox
//     registers, platform registers, PPI installations, HOB creations).
//   - TraceCall: a firmware call into the board (PEI services, PPIs), with
//     its duration.
//   - TraceCallerScope: the firmware code address on whose behalf the board
//     works; the sink turns it into a module name with the resolver the board
//     gives it.
// Identical consecutive events, and memory writes of one value to adjoining
// addresses, fold into one event with a repeat count: a poll or a cleared
// window stays one line.
//
// The sink keeps every event in memory, or, streaming (StreamTo), a window of
// the latest ones: older events go to a TraceOutput as soon as nothing can
// change them, so memory stays bounded however long the boot runs.
//
// Integer-only, like every path that runs while firmware runs.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "Emulator/Clock.h"

namespace Emu {

class TraceFormat;

enum class TraceKind : uint8_t {
  IoRead,
  IoWrite,
  MemRead,
  MemWrite,
  ConfigRead,     // PCI configuration; Address = bus << 20 | dev << 15 | fn << 12 | register
  ConfigWrite,
  MsrRead,        // Address = MSR index
  Cpuid,          // Address = leaf, Value = EAX
  MailboxRead,    // security-controller mailbox registers
  MailboxWrite,
  RegisterRead,   // platform registers through the register-access service
  RegisterWrite,
  Service,        // a firmware call into the board; has a duration
  PpiInstall,
  PpiNotify,
  HobCreate,      // Address = offset of the HOB from the PHIT, Value = its type
  Note,           // anything else worth a line
};

// "io-read", "cfg-write", "service", ...
const char *TraceKindName(TraceKind Kind);
// Chrome trace category: "io", "mmio", "pci", "cpu", "mailbox", "register", "pei".
const char *TraceCategory(TraceKind Kind);

struct TraceEvent {
  uint64_t Ticks = 0;     // board time of the (first) event
  uint64_t EndTicks = 0;  // return of a call; last repeat of a folded event
  TraceKind Kind = TraceKind::Note;
  uint16_t Module = 0;    // index into TraceSink::Modules(); 0 is the board itself
  uint8_t Width = 0;      // bytes of an access
  uint32_t Repeat = 1;    // identical events folded into this one
  uint32_t Stride = 0;    // bytes between folded memory writes (0: one address)
  uint64_t Address = 0;   // port, address, configuration offset, MSR, leaf, register
  uint64_t Value = 0;
  std::string Name;       // register or call name: "CRTC[0x13]", "InstallPpi"
  std::string Detail;     // arguments in words
  std::string Result;     // what a call returned, in words
  bool HasGuid = false;
  std::array<uint8_t, 16> Guid{};  // the PPI or HOB a PEI event is about
  bool HasStatus = false;
  uint32_t Status = 0;    // what a call returned
  bool Open = false;      // a call that has not returned yet
};

// What a module name, GUID or status is called, for the writers.
struct TraceNames {
  std::function<std::string(const std::array<uint8_t, 16> &)> Guid;  // "" when unknown
  std::function<std::string(uint32_t)> Status;                        // "" when unknown
  // The GUID of the HOB a HobCreate event made (its Address is the HOB's
  // offset from the PHIT, which memory discovery does not change).
  std::function<std::optional<std::array<uint8_t, 16>>(uint64_t)> HobGuid;
};

// Where a streaming sink sends the events it is done with, in order. A call
// that is still open when it leaves the window is held: what follows it is
// put aside (Hold) until Release gives the call, returned, to go before it.
// Holds nest like calls.
class TraceOutput {
public:
  virtual ~TraceOutput() = default;
  virtual void Put(const TraceEvent &Event, const std::string &Module) = 0;
  virtual void Hold() = 0;
  virtual void Release(const TraceEvent &Call, const std::string &Module) = 0;
};

class TraceSink {
public:
  explicit TraceSink(const VirtualClock &Clock);
  ~TraceSink();
  TraceSink(const TraceSink &) = delete;
  TraceSink &operator=(const TraceSink &) = delete;

  // Maps a firmware code address to its module's name ("" when it is in no
  // module: the board itself).
  using ModuleResolver = std::function<std::string(uintptr_t)>;
  void SetModuleResolver(ModuleResolver Resolver);

  // Makes this the sink every hook writes to, or no sink at all.
  void Activate();
  void Deactivate();

  // From now on keeps at most Window events (at least 2: the latest may
  // still fold) and sends older ones to Output, which must outlive the
  // stream. A GUID HOB's name is looked up when its event leaves the window,
  // so the window is wide enough for its creator to have named it.
  static constexpr size_t kStreamWindow = 1024;
  void StreamTo(TraceOutput &Output, size_t Window = kStreamWindow);
  // Sends every event left, open calls as they stand, and ends the stream.
  void EndStream();
  // Events in memory: all of them, or the window and the held calls when streaming.
  size_t Buffered() const;

  // The events in memory (when streaming, those not yet sent).
  std::vector<TraceEvent> Events() const;
  const std::vector<std::string> &Modules() const { return mModules; }
  uint64_t TicksPerSecond() const { return mClock.TicksPerSecond(); }

  // The events in memory in the two formats of TraceFormat.h.
  std::string Text(const TraceNames &Names = {}) const;
  std::string ChromeJson(const TraceNames &Names = {}) const;
  // What one event says, as the text shows it ("out 0x1055 CRTC[0x13] <- 0x90").
  static std::string Describe(const TraceEvent &Event, const TraceNames &Names = {});

  // Hook side (through the free functions below). Add takes the event as
  // stamped (Ticks set by the hook). BeginCall returns the call's number for
  // EndCall.
  void Add(TraceEvent Event, uintptr_t Caller);
  uint64_t BeginCall(TraceEvent Event, uintptr_t Caller);
  void EndCall(uint64_t Number, std::string_view Result, bool HasStatus, uint32_t Status);
  uint64_t Now() const { return mClock.Now(); }

private:
  struct HeldCall {
    uint64_t Number;
    TraceEvent Call;
  };
  uint16_t ModuleOf(uintptr_t Caller);
  bool Fold(const TraceEvent &Event);
  void FoldRepeatedCall(uint64_t Number);
  void Send();
  void ReleaseReturnedHolds();
  std::string Render(const TraceFormat &Format) const;

  const VirtualClock &mClock;
  ModuleResolver mResolver;
  mutable std::mutex mLock;
  std::deque<TraceEvent> mEvents;  // event number mFirst onwards
  uint64_t mFirst = 0;
  std::vector<std::string> mModules{"board"};
  std::map<uintptr_t, uint16_t> mModuleOfCaller;
  uint64_t mFoldBarrier = 0;  // events before a call's start or end never fold with later ones
  TraceOutput *mOutput = nullptr;
  size_t mWindow = 0;
  std::vector<HeldCall> mHeld;  // open calls sent on, innermost last
};

// The active sink, or null: the one test every hook makes first.
extern TraceSink *gActiveTraceSink;
inline bool TraceActive() { return gActiveTraceSink != nullptr; }

// The firmware address the board is working for on this thread now.
uintptr_t TraceCaller();

class TraceCallerScope {
public:
  explicit TraceCallerScope(const void *Caller) {
    if (TraceActive()) [[unlikely]]
      Enter(reinterpret_cast<uintptr_t>(Caller));
  }
  explicit TraceCallerScope(uintptr_t Caller) {
    if (TraceActive()) [[unlikely]]
      Enter(Caller);
  }
  ~TraceCallerScope() {
    if (mEntered) Leave();
  }
  TraceCallerScope(const TraceCallerScope &) = delete;
  TraceCallerScope &operator=(const TraceCallerScope &) = delete;

private:
  void Enter(uintptr_t Caller);
  void Leave();
  bool mEntered = false;
  uintptr_t mSaved = 0;
};

// An access in flight. Construct before the devices see it, give it the
// value read (or written), and it is recorded when it goes out of scope.
class TraceAccess {
public:
  TraceAccess(TraceKind Kind, uint64_t Address, unsigned Width, uint64_t Value = 0) {
    if (TraceActive()) [[unlikely]]
      Begin(Kind, Address, Width, Value);
  }
  ~TraceAccess() {
    if (mActive) End();
  }
  TraceAccess(const TraceAccess &) = delete;
  TraceAccess &operator=(const TraceAccess &) = delete;
  void SetValue(uint64_t Value) {
    if (mActive) [[unlikely]]
      Value_(Value);
  }

private:
  void Begin(TraceKind Kind, uint64_t Address, unsigned Width, uint64_t Value);
  void Value_(uint64_t Value);
  void End();
  bool mActive = false;
};

// Names the innermost access in flight on this thread (appended after a
// comma when a wide access touches several registers). Call it only when
// TraceActive(): building the name is the cost.
void TraceNameAccess(std::string_view Name);

// A finished event made by the board on behalf of the current caller.
inline void TraceRecord(TraceKind Kind, uint64_t Address, unsigned Width, uint64_t Value, std::string_view Name,
                        std::string_view Detail = {}) {
  if (!TraceActive()) [[likely]]
    return;
  TraceEvent Event;
  Event.Kind = Kind;
  Event.Address = Address;
  Event.Width = uint8_t(Width);
  Event.Value = Value;
  Event.Name = Name;
  Event.Detail = Detail;
  Event.Ticks = gActiveTraceSink->Now();
  gActiveTraceSink->Add(std::move(Event), TraceCaller());
}
// The same for a PEI event about a GUID (PPI installation, notification, HOB).
void TraceRecordGuid(TraceKind Kind, const void *Guid, uint64_t Address, uint64_t Value, std::string_view Name,
                     std::string_view Detail = {});

// A firmware call into the board, from Caller (its return address): begins
// at construction, ends at destruction, and everything the board does in
// between is done for Caller. Detail, when given, is called only while tracing.
class TraceCall {
public:
  TraceCall(const void *Caller, std::string_view Name) {
    if (TraceActive()) [[unlikely]]
      Begin(Caller, Name, {}, nullptr);
  }
  template <class DetailFn> TraceCall(const void *Caller, std::string_view Name, DetailFn &&Detail) {
    if (TraceActive()) [[unlikely]]
      Begin(Caller, Name, Detail(), nullptr);
  }
  // A call about a PPI or file GUID (LocatePpi, FfsFindFileByName).
  template <class DetailFn>
  TraceCall(const void *Caller, std::string_view Name, const void *Guid, DetailFn &&Detail) {
    if (TraceActive()) [[unlikely]]
      Begin(Caller, Name, Detail(), Guid);
  }
  ~TraceCall() {
    if (mActive) End();
  }
  TraceCall(const TraceCall &) = delete;
  TraceCall &operator=(const TraceCall &) = delete;
  // What the call returned, shown at its end.
  void Result(std::string_view Text) {
    if (mActive) [[unlikely]]
      mResult = Text;
  }
  void Status(uint32_t Status) {
    mHasStatus = true;
    mStatus = Status;
  }
  // Status() and hands the status on: return Trace.Return(Service(...)).
  uint32_t Return(uint32_t Status) {
    this->Status(Status);
    return Status;
  }
  bool Active() const { return mActive; }

private:
  void Begin(const void *Caller, std::string_view Name, std::string Detail, const void *Guid);
  void End();
  bool mActive = false;
  uint64_t mNumber = 0;
  uintptr_t mSavedCaller = 0;
  bool mHasStatus = false;
  uint32_t mStatus = 0;
  std::string mResult;
};

// "0x%0*X" for the trace's texts.
std::string TraceHex(uint64_t Value, int Digits = 0);

}  // namespace Emu
