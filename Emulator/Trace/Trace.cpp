// The trace sink: collecting events from the hooks, folding repeats, and
// sending finished events on when it streams. Integer-only throughout, so the
// whole library builds without floating point.
#include "Emulator/Trace.h"

#include <cstring>

#include "Emulator/TraceFormat.h"

namespace Emu {

// Records what firmware does as numbered events in the active sink. The hooks build an event on
// the calling thread and hand it over; the sink, under its lock, resolves the caller to a module
// and folds repeats into the newest event. An access is recorded when it ends, a call when it
// begins, to be completed later through its number. An event's number is mFirst plus its place in
// mEvents, so it stays good while older events leave from the front. When streaming, events beyond
// the window go to the output, and calls still open at that point wait in mHeld.
TraceSink *gActiveTraceSink = nullptr;

namespace {

thread_local uintptr_t tCaller = 0;

// Accesses in flight on this thread, innermost last.
struct Pending {
  TraceEvent Event;
  bool Absorbed = false;  // a nested access took its place
};
thread_local std::vector<Pending> tInFlight;

}  // namespace

// ---------------------------------------------------------------------------
// Sink

TraceSink::TraceSink(const VirtualClock &Clock) : mClock(Clock) {}

TraceSink::~TraceSink() { Deactivate(); }

void TraceSink::SetModuleResolver(ModuleResolver Resolver) {
  std::lock_guard<std::mutex> Guard(mLock);
  mResolver = std::move(Resolver);
  // Cached answers came from the old resolver. mModules stays, because recorded events hold
  // indices into it.
  mModuleOfCaller.clear();
}

void TraceSink::Activate() { gActiveTraceSink = this; }

void TraceSink::Deactivate() {
  // Another sink may have been activated since; that one stays active.
  if (gActiveTraceSink == this) gActiveTraceSink = nullptr;
}

void TraceSink::StreamTo(TraceOutput &Output, size_t Window) {
  std::lock_guard<std::mutex> Guard(mLock);
  mOutput = &Output;
  mWindow = Window < 2 ? 2 : Window;
  Send();
}

void TraceSink::EndStream() {
  std::lock_guard<std::mutex> Guard(mLock);
  if (mOutput == nullptr) return;
  // A window of zero makes Send empty mEvents completely, moving open calls to mHeld. Both steps
  // below still need mOutput, so it is cleared last.
  mWindow = 0;
  Send();
  // Calls still open (a boot that stopped inside one) go out as they stand.
  for (auto &Held : mHeld) Held.Call.Open = false;
  ReleaseReturnedHolds();
  mOutput = nullptr;
}

size_t TraceSink::Buffered() const {
  std::lock_guard<std::mutex> Guard(mLock);
  return mEvents.size() + mHeld.size();
}

std::vector<TraceEvent> TraceSink::Events() const {
  std::lock_guard<std::mutex> Guard(mLock);
  return {mEvents.begin(), mEvents.end()};
}

// Index 0 stands for a caller with no known module. The lock must be held, as the module list and
// the cache change here.
uint16_t TraceSink::ModuleOf(uintptr_t Caller) {
  if (Caller == 0 || !mResolver) return 0;
  if (const auto It = mModuleOfCaller.find(Caller); It != mModuleOfCaller.end()) return It->second;
  // The resolver runs under the sink's lock, so it must not record into or query this sink: the
  // mutex is not recursive. An empty name is cached too, so an address is looked up once per
  // resolver.
  const std::string Name = mResolver(Caller);
  uint16_t Index = 0;
  if (!Name.empty()) {
    while (Index < mModules.size() && mModules[Index] != Name) ++Index;
    if (Index == mModules.size()) mModules.push_back(Name);
  }
  mModuleOfCaller.emplace(Caller, Index);
  return Index;
}

// Folds Event into the last event when it repeats it, or continues a memory
// write of one value over adjoining addresses.
bool TraceSink::Fold(const TraceEvent &E) {
  // The barrier is the lowest event number that may take repeats. If a call gets number 5 the
  // barrier becomes 6: the next event cannot fold into the call, but event 6 can absorb the one
  // after it.
  if (mEvents.empty() || mFirst + mEvents.size() <= mFoldBarrier) return false;
  TraceEvent &Last = mEvents.back();
  if (Last.Kind != E.Kind || Last.Module != E.Module || Last.Width != E.Width || Last.Value != E.Value ||
      Last.Name != E.Name || Last.Detail != E.Detail || Last.HasGuid || E.HasGuid || Last.HasStatus ||
      E.Kind == TraceKind::HobCreate || E.Kind == TraceKind::PpiInstall || E.Kind == TraceKind::PpiNotify ||
      E.Kind == TraceKind::Service)
    return false;
  const bool Same = Last.Address == E.Address;
  const bool Adjoining = E.Kind == TraceKind::MemWrite && E.Width != 0 &&
                         E.Address == Last.Address + uint64_t(Last.Width) * Last.Repeat;
  // The second event decides the kind of run, and later ones must keep to it. Four-byte writes of
  // one value at 0x1000 and 0x1004 set Stride to 4 and Repeat to 2, so the third must be at 0x1000
  // + 4 * 2 = 0x1008. Address stays at the start of the run.
  if (Last.Repeat == 1) {
    if (!Same && !Adjoining) return false;
    Last.Stride = Same ? 0 : E.Width;
  } else if (!(Last.Stride == 0 ? Same : Adjoining)) {
    return false;
  }
  ++Last.Repeat;
  Last.EndTicks = E.Ticks;
  return true;
}

// Sends the oldest events on while the window is over its size. The two
// latest never go (the window is at least 2 then): they may still fold.
void TraceSink::Send() {
  if (mOutput == nullptr) return;
  while (mEvents.size() > mWindow) {
    TraceEvent &Oldest = mEvents.front();
    if (Oldest.Open) {
      // The call keeps its number, taken before mFirst moves on, so that EndCall can still find it
      // here.
      mHeld.push_back({mFirst, std::move(Oldest)});
      mOutput->Hold();
    } else {
      mOutput->Put(Oldest, mModules[Oldest.Module]);
    }
    mEvents.pop_front();
    ++mFirst;
  }
}

// Held calls go out once they and those held after them have returned.
void TraceSink::ReleaseReturnedHolds() {
  while (!mHeld.empty() && !mHeld.back().Call.Open) {
    mOutput->Release(mHeld.back().Call, mModules[mHeld.back().Call.Module]);
    mHeld.pop_back();
  }
}

void TraceSink::Add(TraceEvent Event, uintptr_t Caller) {
  std::lock_guard<std::mutex> Guard(mLock);
  Event.EndTicks = Event.Ticks;
  // Fold compares modules, so the module must be set before it is called.
  Event.Module = ModuleOf(Caller);
  if (!Fold(Event)) {
    mEvents.push_back(std::move(Event));
    Send();
  }
}

// The call is appended without trying to fold, since its result is not known yet; FoldRepeatedCall
// does that after it returns. The number returned is what EndCall needs.
uint64_t TraceSink::BeginCall(TraceEvent Event, uintptr_t Caller) {
  std::lock_guard<std::mutex> Guard(mLock);
  Event.Ticks = Event.EndTicks = mClock.Now();
  Event.Module = ModuleOf(Caller);
  Event.Open = true;
  mEvents.push_back(std::move(Event));
  const uint64_t Number = mFirst + mEvents.size() - 1;
  mFoldBarrier = Number + 1;
  Send();
  return Number;
}

void TraceSink::EndCall(uint64_t Number, std::string_view Result, bool HasStatus, uint32_t Status) {
  std::lock_guard<std::mutex> Guard(mLock);
  TraceEvent *Call = nullptr;
  // At or above mFirst the call is still buffered; below it, the call can only be among the held
  // ones.
  if (Number >= mFirst && Number - mFirst < mEvents.size()) {
    Call = &mEvents[size_t(Number - mFirst)];
  } else {
    for (auto &Held : mHeld)
      if (Held.Number == Number) Call = &Held.Call;
  }
  // EndStream has already sent the call on, so there is nothing left to complete.
  if (Call == nullptr) return;
  Call->Open = false;
  Call->EndTicks = mClock.Now();
  Call->Result = Result;
  Call->HasStatus = HasStatus;
  Call->Status = Status;
  FoldRepeatedCall(Number);
  // Set after the folding above, which may remove the last event. Whatever follows the call then
  // cannot merge with an event from before its return.
  mFoldBarrier = mFirst + mEvents.size();
  if (mOutput != nullptr) ReleaseReturnedHolds();
}

// A call that did nothing on the board and repeats the call before it folds
// into that one.
void TraceSink::FoldRepeatedCall(uint64_t Number) {
  // Any event recorded after the call began keeps it separate, and the first buffered event has no
  // predecessor to fold into.
  if (Number + 1 != mFirst + mEvents.size() || Number == mFirst) return;
  const TraceEvent &Call = mEvents.back();
  TraceEvent &Before = mEvents[mEvents.size() - 2];
  if (!Before.Open && Before.Kind == TraceKind::Service && Before.Module == Call.Module && Before.Name == Call.Name &&
      Before.Detail == Call.Detail && Before.Result == Call.Result && Before.HasStatus == Call.HasStatus &&
      Before.Status == Call.Status) {
    ++Before.Repeat;
    // Three equal calls in a row become one event with Repeat 3, running from the first one's
    // start to the last one's end.
    Before.EndTicks = Call.EndTicks;
    mEvents.pop_back();
  }
}

// Shows only what is still buffered; events already streamed are gone from here. The format's name
// lookups run under the lock, so they must not call back into this sink.
std::string TraceSink::Render(const TraceFormat &Format) const {
  std::lock_guard<std::mutex> Guard(mLock);
  std::string Out = Format.Opening(mModules);
  for (const TraceEvent &E : mEvents) Format.Append(Out, E, mModules[E.Module]);
  return Out + Format.Closing();
}

std::string TraceSink::Text(const TraceNames &Names) const {
  return Render(*TextTraceFormat(mClock.TicksPerSecond(), Names));
}

std::string TraceSink::ChromeJson(const TraceNames &Names) const {
  return Render(*ChromeTraceFormat(mClock.TicksPerSecond(), Names));
}

// ---------------------------------------------------------------------------
// Hooks

uintptr_t TraceCaller() { return tCaller; }

void TraceCallerScope::Enter(uintptr_t Caller) {
  mEntered = true;
  mSaved = tCaller;
  tCaller = Caller;
}

void TraceCallerScope::Leave() { tCaller = mSaved; }

void TraceAccess::Begin(TraceKind Kind, uint64_t Address, unsigned Width, uint64_t Value) {
  mActive = true;
  // Only the innermost access is recorded: if A is in flight when B begins, B's End adds B and A's
  // End drops A.
  if (!tInFlight.empty()) tInFlight.back().Absorbed = true;
  Pending P;
  P.Event.Kind = Kind;
  P.Event.Address = Address;
  P.Event.Width = uint8_t(Width);
  P.Event.Value = Value;
  // The sink is used unchecked, so Begin needs an active one. The time is that of the start,
  // though the event is added at the end.
  P.Event.Ticks = gActiveTraceSink->Now();
  tInFlight.push_back(std::move(P));
}

void TraceAccess::Value_(uint64_t Value) {
  // Nested accesses have ended by now, so the last entry is the access whose value has just become
  // known.
  if (!tInFlight.empty()) tInFlight.back().Event.Value = Value;
}

void TraceAccess::End() {
  if (tInFlight.empty()) return;
  Pending P = std::move(tInFlight.back());
  tInFlight.pop_back();
  // The entry is popped even if the sink went away meanwhile, which keeps the stack paired with
  // the accesses.
  if (!P.Absorbed && gActiveTraceSink != nullptr) gActiveTraceSink->Add(std::move(P.Event), tCaller);
}

void TraceNameAccess(std::string_view Name) {
  if (tInFlight.empty()) return;
  std::string &Current = tInFlight.back().Event.Name;
  // Several names given to one access are joined, as in "A, B".
  if (!Current.empty()) Current += ", ";
  Current += Name;
}

void TraceRecordGuid(TraceKind Kind, const void *Guid, uint64_t Address, uint64_t Value, std::string_view Name,
                     std::string_view Detail) {
  if (!TraceActive()) return;
  TraceEvent Event;
  Event.Kind = Kind;
  Event.Address = Address;
  Event.Value = Value;
  Event.Name = Name;
  Event.Detail = Detail;
  Event.Ticks = gActiveTraceSink->Now();
  if (Guid != nullptr) {
    Event.HasGuid = true;
    std::memcpy(Event.Guid.data(), Guid, Event.Guid.size());
  }
  gActiveTraceSink->Add(std::move(Event), TraceCaller());
}

void TraceCall::Begin(const void *Caller, std::string_view Name, std::string Detail, const void *Guid) {
  mActive = true;
  mSavedCaller = tCaller;
  // Until End, accesses on this thread are attributed to the caller of the service.
  tCaller = reinterpret_cast<uintptr_t>(Caller);
  TraceEvent Event;
  Event.Kind = TraceKind::Service;
  Event.Name = Name;
  Event.Detail = std::move(Detail);
  if (Guid != nullptr) {
    Event.HasGuid = true;
    std::memcpy(Event.Guid.data(), Guid, Event.Guid.size());
  }
  mNumber = gActiveTraceSink->BeginCall(std::move(Event), tCaller);
}

void TraceCall::End() {
  if (gActiveTraceSink != nullptr) gActiveTraceSink->EndCall(mNumber, mResult, mHasStatus, mStatus);
  // Restored even without a sink, or later accesses would keep this call's caller.
  tCaller = mSavedCaller;
}

}  // namespace Emu
