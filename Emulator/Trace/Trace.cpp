// The trace sink: collecting events from the hooks, folding repeats, and the
// text and Chrome trace-event writers. Integer-only throughout (the writers
// too, so the whole library builds without floating point).
#include "Emulator/Trace.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

namespace Emu {

// Hooks reach the sink through this pointer, and no tracing happens while it is null. An access
// waits on a per-thread stack between TraceAccess::Begin and End and then goes to TraceSink::Add,
// while a service call is entered in the event list at once by BeginCall and completed in place by
// EndCall, so the accesses made during it follow it. The sink's mLock guards the event list, the
// module table and the fold barrier. Text and ChromeJson walk the finished list under the same
// lock and share Describe for the wording of each event.
TraceSink *gActiveTraceSink = nullptr;

namespace {

// Code address the current thread's events are attributed to; 0 means none is set, which ModuleOf
// maps to module 0. TraceCallerScope and TraceCall save and restore it, so nested scopes must
// unwind in reverse order.
thread_local uintptr_t tCaller = 0;

// Accesses in flight on this thread, innermost last.
struct Pending {
  TraceEvent Event;
  bool Absorbed = false;  // a nested access took its place
};
thread_local std::vector<Pending> tInFlight;

// The first three fields are stored little-endian and the last eight bytes in print order, so
// bytes 78 56 34 12 at the start print as 12345678. The text is 36 characters, which fits the
// buffer with its terminator.
std::string GuidText(const std::array<uint8_t, 16> &G) {
  char Text[40];
  auto U32 = [&](int At) { return uint32_t(G[At]) | uint32_t(G[At + 1]) << 8 | uint32_t(G[At + 2]) << 16 | uint32_t(G[At + 3]) << 24; };
  auto U16 = [&](int At) { return unsigned(G[At] | G[At + 1] << 8); };
  std::snprintf(Text, sizeof Text, "%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", U32(0), U16(4), U16(6),
                G[8], G[9], G[10], G[11], G[12], G[13], G[14], G[15]);
  return Text;
}

// Board time as microseconds with three decimals, in integers.
std::string Microseconds(uint64_t Ticks, uint64_t TicksPerSecond) {
  // A rate of 0 is treated as 1 to avoid dividing by zero.
  const uint64_t Rate = TicksPerSecond ? TicksPerSecond : 1;
  // Whole seconds and the remainder are scaled separately, because Ticks * 1'000'000'000 would
  // overflow 64 bits after about 18 billion ticks. With 10 ticks at 3,000,000 per second the first
  // term is 0 and the second is 3333 ns, printed as "3.333"; fractions of a nanosecond are
  // dropped.
  const uint64_t Ns = Ticks / Rate * 1'000'000'000 + Ticks % Rate * 1'000'000'000 / Rate;
  char Text[32];
  std::snprintf(Text, sizeof Text, "%" PRIu64 ".%03u", Ns / 1000, unsigned(Ns % 1000));
  return Text;
}

std::string JsonString(std::string_view Text) {
  std::string Out = "\"";
  for (const char C : Text) {
    // The unsigned copy matters where char is signed: a byte of 0x80 or more would otherwise be
    // negative and pass the control-character test below. Such bytes are copied through unchanged.
    const unsigned char U = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (U < 0x20) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04X", U);
      Out += Escape;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

// Together with IsWrite this decides which events carry an address and a value in the output. An
// access kind listed in neither is described by name and detail alone, and ChromeJson leaves out
// its address, value and width.
bool IsRead(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoRead:
    case TraceKind::MemRead:
    case TraceKind::ConfigRead:
    case TraceKind::MsrRead:
    case TraceKind::Cpuid:
    case TraceKind::MailboxRead:
    case TraceKind::RegisterRead: return true;
    default: return false;
  }
}

bool IsWrite(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoWrite:
    case TraceKind::MemWrite:
    case TraceKind::ConfigWrite:
    case TraceKind::MailboxWrite:
    case TraceKind::RegisterWrite: return true;
    default: return false;
  }
}

// Where an access went, as the text names it.
std::string Target(const TraceEvent &E) {
  char Text[48];
  switch (E.Kind) {
    case TraceKind::IoRead:
    case TraceKind::IoWrite: std::snprintf(Text, sizeof Text, "0x%04" PRIX64, E.Address); break;
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite:
      // The address packs bus, device, function and register as PCI Express configuration space
      // does: bits 20-27, 15-19, 12-14 and 0-11. For example 0xFA0A4 prints as "00:1F.2 0x0A4".
      std::snprintf(Text, sizeof Text, "%02X:%02X.%X 0x%03X", unsigned(E.Address >> 20) & 0xFF,
                    unsigned(E.Address >> 15) & 0x1F, unsigned(E.Address >> 12) & 0x7, unsigned(E.Address) & 0xFFF);
      break;
    case TraceKind::MsrRead:
    case TraceKind::Cpuid: std::snprintf(Text, sizeof Text, "0x%" PRIX64, E.Address); break;
    default: std::snprintf(Text, sizeof Text, "0x%08" PRIX64, E.Address); break;
  }
  return Text;
}

// Gives the known name followed by the GUID itself, or just the GUID when there is no lookup or it
// returns an empty name. An event without a GUID gives an empty string, which Describe's Add
// skips.
std::string GuidPart(const TraceEvent &E, const TraceNames &Names) {
  if (!E.HasGuid) return {};
  std::string Known = Names.Guid ? Names.Guid(E.Guid) : std::string();
  return Known.empty() ? GuidText(E.Guid) : Known + " " + GuidText(E.Guid);
}

std::string StatusPart(const TraceEvent &E, const TraceNames &Names) {
  if (!E.HasStatus) return {};
  std::string Known = Names.Status ? Names.Status(E.Status) : std::string();
  return Known.empty() ? TraceHex(E.Status, 8) : Known;
}

}  // namespace

const char *TraceKindName(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoRead: return "io-read";
    case TraceKind::IoWrite: return "io-write";
    case TraceKind::MemRead: return "mmio-read";
    case TraceKind::MemWrite: return "mmio-write";
    case TraceKind::ConfigRead: return "cfg-read";
    case TraceKind::ConfigWrite: return "cfg-write";
    case TraceKind::MsrRead: return "msr-read";
    case TraceKind::Cpuid: return "cpuid";
    case TraceKind::MailboxRead: return "mailbox-read";
    case TraceKind::MailboxWrite: return "mailbox-write";
    case TraceKind::RegisterRead: return "register-read";
    case TraceKind::RegisterWrite: return "register-write";
    case TraceKind::Service: return "service";
    case TraceKind::PpiInstall: return "ppi-install";
    case TraceKind::PpiNotify: return "ppi-notify";
    case TraceKind::HobCreate: return "hob-create";
    case TraceKind::Note: return "note";
  }
  // Reached only by a value outside the enumerators; having no default in the switch lets the
  // compiler warn when a new kind lacks a name.
  return "note";
}

const char *TraceCategory(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoRead:
    case TraceKind::IoWrite: return "io";
    case TraceKind::MemRead:
    case TraceKind::MemWrite: return "mmio";
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite: return "pci";
    case TraceKind::MsrRead:
    case TraceKind::Cpuid: return "cpu";
    case TraceKind::MailboxRead:
    case TraceKind::MailboxWrite: return "mailbox";
    case TraceKind::RegisterRead:
    case TraceKind::RegisterWrite: return "register";
    default: return "pei";
  }
}

// Digits is a minimum, not a limit: 0x1F with 4 digits gives "0x001F", while a longer value is
// printed whole.
std::string TraceHex(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%0*" PRIX64, Digits, Value);
  return Text;
}

// ---------------------------------------------------------------------------
// Sink

TraceSink::TraceSink(const VirtualClock &Clock) : mClock(Clock) {}

TraceSink::~TraceSink() { Deactivate(); }

void TraceSink::SetModuleResolver(ModuleResolver Resolver) {
  std::lock_guard<std::mutex> Guard(mLock);
  mResolver = std::move(Resolver);
  // Cached indices came from the previous resolver. mModules is kept, because events already
  // recorded refer to it by index.
  mModuleOfCaller.clear();
}

void TraceSink::Activate() { gActiveTraceSink = this; }

void TraceSink::Deactivate() {
  // The check keeps a sink that has been replaced from switching off its successor when it is
  // destroyed.
  if (gActiveTraceSink == this) gActiveTraceSink = nullptr;
}

// Returns a copy, so the caller can go through it while hooks keep adding events.
std::vector<TraceEvent> TraceSink::Events() const {
  std::lock_guard<std::mutex> Guard(mLock);
  return mEvents;
}

// Needs mLock held, as Add and BeginCall do. The resolver runs under that lock, so it must not
// call back into a sink method that takes it.
uint16_t TraceSink::ModuleOf(uintptr_t Caller) {
  if (Caller == 0 || !mResolver) return 0;
  if (const auto It = mModuleOfCaller.find(Caller); It != mModuleOfCaller.end()) return It->second;
  const std::string Name = mResolver(Caller);
  // An address the resolver cannot name stays at index 0, and that answer is cached too, so the
  // resolver is not asked again for it.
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
  // Events before the barrier are closed to folding. BeginCall and EndCall move it to the end of
  // the list, so accesses are not merged across the start or end of a call.
  if (mEvents.size() <= mFoldBarrier) return false;
  TraceEvent &Last = mEvents.back();
  if (Last.Kind != E.Kind || Last.Module != E.Module || Last.Width != E.Width || Last.Value != E.Value ||
      Last.Name != E.Name || Last.Detail != E.Detail || Last.HasGuid || E.HasGuid || Last.HasStatus ||
      E.Kind == TraceKind::HobCreate || E.Kind == TraceKind::PpiInstall || E.Kind == TraceKind::PpiNotify ||
      E.Kind == TraceKind::Service)
    return false;
  const bool Same = Last.Address == E.Address;
  // Repeat counts the writes already folded, so this is the address just past the run. Four-byte
  // writes at 0x1000 and 0x1004 make a run of 2, and the next must be at 0x1000 + 4 * 2 = 0x1008.
  const bool Adjoining = E.Kind == TraceKind::MemWrite && E.Width != 0 &&
                         E.Address == Last.Address + uint64_t(Last.Width) * Last.Repeat;
  // The second event settles what kind of run this is: Stride 0 for the same address, otherwise
  // the width for adjoining writes. Later events must continue in the same way, so the two
  // patterns never mix in one entry.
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

void TraceSink::Add(TraceEvent Event, uintptr_t Caller) {
  std::lock_guard<std::mutex> Guard(mLock);
  Event.EndTicks = Event.Ticks;
  Event.Module = ModuleOf(Caller);
  // Fold only reads Event, so it is still intact to be moved into the list when folding is
  // refused.
  if (!Fold(Event)) mEvents.push_back(std::move(Event));
}

size_t TraceSink::BeginCall(TraceEvent Event, uintptr_t Caller) {
  std::lock_guard<std::mutex> Guard(mLock);
  Event.Ticks = Event.EndTicks = mClock.Now();
  Event.Module = ModuleOf(Caller);
  Event.Open = true;
  mEvents.push_back(std::move(Event));
  mFoldBarrier = mEvents.size();
  // An index is handed out rather than a reference, because later events can make the vector
  // reallocate.
  return mEvents.size() - 1;
}

void TraceSink::EndCall(size_t Index, std::string_view Result, bool HasStatus, uint32_t Status) {
  std::lock_guard<std::mutex> Guard(mLock);
  if (Index >= mEvents.size()) return;
  TraceEvent &Call = mEvents[Index];
  Call.Open = false;
  Call.EndTicks = mClock.Now();
  Call.Result = Result;
  Call.HasStatus = HasStatus;
  Call.Status = Status;
  // A call that did nothing on the board and repeats the call before it folds into that one.
  if (Index + 1 == mEvents.size() && Index > 0 && !mEvents[Index - 1].Open) {
    TraceEvent &Before = mEvents[Index - 1];
    if (Before.Kind == TraceKind::Service && Before.Module == Call.Module && Before.Name == Call.Name &&
        Before.Detail == Call.Detail && Before.Result == Call.Result && Before.HasStatus == Call.HasStatus &&
        Before.Status == Call.Status) {
      ++Before.Repeat;
      // The merged entry now lasts from the start of the first call to the end of the latest one,
      // including any time between them.
      Before.EndTicks = Call.EndTicks;
      mEvents.pop_back();
    }
  }
  // Set after the possible pop_back, so the barrier matches the shortened list.
  mFoldBarrier = mEvents.size();
}

std::string TraceSink::Describe(const TraceEvent &E, const TraceNames &Names) {
  std::string Out;
  auto Add = [&](std::string_view Part) {
    if (Part.empty()) return;
    if (!Out.empty()) Out += ' ';
    Out += Part;
  };
  // Two hex digits per byte of width, so a 2-byte access shows 4. MSR values always show 16, and a
  // width of 0 falls back to 8.
  const int Digits = E.Kind == TraceKind::MsrRead ? 16 : E.Width ? 2 * E.Width : 8;
  switch (E.Kind) {
    case TraceKind::IoRead:
    case TraceKind::IoWrite: Add(E.Kind == TraceKind::IoRead ? "in" : "out"); break;
    case TraceKind::MemRead:
    case TraceKind::MemWrite: Add("mmio"); break;
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite: Add("cfg"); break;
    case TraceKind::MsrRead: Add("rdmsr"); break;
    case TraceKind::Cpuid: Add("cpuid"); break;
    case TraceKind::MailboxRead:
    case TraceKind::MailboxWrite: Add("mailbox"); break;
    case TraceKind::RegisterRead:
    case TraceKind::RegisterWrite: Add("register"); break;
    case TraceKind::Service: Add("call"); break;
    case TraceKind::PpiInstall: Add("install"); break;
    case TraceKind::PpiNotify: Add("notify"); break;
    case TraceKind::HobCreate: Add("hob"); break;
    case TraceKind::Note: break;
  }
  if (IsRead(E.Kind) || IsWrite(E.Kind)) {
    Add(Target(E));
    Add(E.Name);
    Add(std::string(IsRead(E.Kind) ? "-> " : "<- ") + TraceHex(E.Value, Digits));
    Add(E.Detail);
  } else if (E.Kind == TraceKind::Service) {
    std::string Arguments = GuidPart(E, Names);
    if (!Arguments.empty() && !E.Detail.empty()) Arguments += ", ";
    Add(E.Name + "(" + Arguments + E.Detail + ")");
    if (!E.Result.empty()) Add("-> " + E.Result);
    if (E.HasStatus) Add("= " + StatusPart(E, Names));
  } else {
    Add(E.Name);
    // A HOB recorded without a GUID is looked up by its address only now, when the output is
    // written. The GUID goes into a copy because E is const; E itself still has none, so the
    // GuidPart call below adds nothing more.
    if (E.Kind == TraceKind::HobCreate && !E.HasGuid && Names.HobGuid) {
      if (const auto Guid = Names.HobGuid(E.Address)) {
        TraceEvent Named = E;
        Named.HasGuid = true;
        Named.Guid = *Guid;
        Add(GuidPart(Named, Names));
      }
    }
    Add(GuidPart(E, Names));
    Add(E.Detail);
    if (E.HasStatus) Add("= " + StatusPart(E, Names));
  }
  // A nonzero Stride marks a run over adjoining addresses, so its total size is given as well: 3
  // writes of 4 bytes show x3 and 12 bytes, in hex. Repeats at one address show only the count.
  if (E.Repeat > 1 && E.Stride != 0)
    Add("(x" + std::to_string(E.Repeat) + ", " + TraceHex(uint64_t(E.Repeat) * E.Stride) + " bytes)");
  else if (E.Repeat > 1)
    Add("(x" + std::to_string(E.Repeat) + ")");
  return Out;
}

std::string TraceSink::Text(const TraceNames &Names) const {
  std::lock_guard<std::mutex> Guard(mLock);
  std::string Out = "# board time (us)  module  access\n";
  char Line[64];
  for (const TraceEvent &E : mEvents) {
    // A module name longer than 16 characters pushes the rest of the line to the right, and
    // snprintf cuts the prefix at 63 characters.
    std::snprintf(Line, sizeof Line, "%14s  %-16s  ", Microseconds(E.Ticks, mClock.TicksPerSecond()).c_str(),
                  mModules[E.Module].c_str());
    Out += Line;
    Out += Describe(E, Names);
    if (E.Kind == TraceKind::Service)
      Out += " [" + Microseconds(E.EndTicks - E.Ticks, mClock.TicksPerSecond()) + " us]";
    Out += '\n';
  }
  return Out;
}

std::string TraceSink::ChromeJson(const TraceNames &Names) const {
  std::lock_guard<std::mutex> Guard(mLock);
  const uint64_t Rate = mClock.TicksPerSecond();
  std::string Out = "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"ticks_per_second\":" + std::to_string(Rate) +
                    "},\"traceEvents\":[\n";
  Out += "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"emulated board\"}}";
  for (size_t M = 0; M < mModules.size(); ++M) {
    // Each module is shown as a thread of its own. The number must agree with the E.Module + 1
    // used for the events below.
    const std::string Tid = std::to_string(M + 1);
    Out += ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" + Tid +
           ",\"args\":{\"name\":" + JsonString(mModules[M]) + "}}";
    Out += ",\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":" + Tid +
           ",\"args\":{\"sort_index\":" + Tid + "}}";
  }
  for (const TraceEvent &E : mEvents) {
    const bool Call = E.Kind == TraceKind::Service;
    std::string Name = Call || E.Kind == TraceKind::Note ? E.Name : std::string(TraceKindName(E.Kind));
    if (!Call && !E.Name.empty() && E.Kind != TraceKind::Note) Name += " " + E.Name;
    // Calls are complete events ("X") with a duration; everything else is an instant ("i") with
    // thread scope. A call that has not ended still has EndTicks equal to Ticks, so its duration
    // is 0.000.
    Out += ",\n{\"name\":" + JsonString(Name) + ",\"cat\":\"" + TraceCategory(E.Kind) + "\",\"ph\":\"" +
           (Call ? "X" : "i") + "\",\"ts\":" + Microseconds(E.Ticks, Rate);
    if (Call) {
      Out += ",\"dur\":" + Microseconds(E.EndTicks - E.Ticks, Rate);
    } else {
      Out += ",\"s\":\"t\"";
    }
    Out += ",\"pid\":1,\"tid\":" + std::to_string(E.Module + 1) + ",\"args\":{\"text\":" +
           JsonString(Describe(E, Names));
    if (IsRead(E.Kind) || IsWrite(E.Kind)) {
      // Address and value are written as strings, since JSON has no hex numbers and many readers
      // would round large 64-bit integers.
      Out += ",\"address\":\"" + TraceHex(E.Address) + "\",\"value\":\"" + TraceHex(E.Value) +
             "\",\"width\":" + std::to_string(E.Width);
    }
    if (E.Repeat > 1) Out += ",\"repeat\":" + std::to_string(E.Repeat);
    Out += "}}";
  }
  Out += "\n]}\n";
  return Out;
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

// Needs an active sink, which it uses without checking. Each Begin must be paired with one End on
// the same thread, in stack order.
void TraceAccess::Begin(TraceKind Kind, uint64_t Address, unsigned Width, uint64_t Value) {
  mActive = true;
  // Only the innermost access is recorded. If A contains B and B contains C, both A and B are
  // marked and End drops them, leaving C; two separate accesses inside A are both kept.
  if (!tInFlight.empty()) tInFlight.back().Absorbed = true;
  Pending P;
  P.Event.Kind = Kind;
  P.Event.Address = Address;
  P.Event.Width = uint8_t(Width);
  P.Event.Value = Value;
  P.Event.Ticks = gActiveTraceSink->Now();
  tInFlight.push_back(std::move(P));
}

// Lets a value that is known only after Begin, such as the result of a read, replace the one given
// there. Nested accesses have been popped by then, so the top of the stack is the caller's own.
void TraceAccess::Value_(uint64_t Value) {
  if (!tInFlight.empty()) tInFlight.back().Event.Value = Value;
}

void TraceAccess::End() {
  if (tInFlight.empty()) return;
  Pending P = std::move(tInFlight.back());
  tInFlight.pop_back();
  // The sink is checked again because it may have been deactivated since Begin. The entry is
  // popped either way, which keeps the stack balanced.
  if (!P.Absorbed && gActiveTraceSink != nullptr) gActiveTraceSink->Add(std::move(P.Event), tCaller);
}

// Names the innermost access in flight and does nothing outside one. Several names for the same
// access are joined, as in "A, B".
void TraceNameAccess(std::string_view Name) {
  if (tInFlight.empty()) return;
  std::string &Current = tInFlight.back().Event.Name;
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
    // Guid must point to at least 16 readable bytes; they are copied, so the caller's memory need
    // not outlive the event.
    std::memcpy(Event.Guid.data(), Guid, Event.Guid.size());
  }
  gActiveTraceSink->Add(std::move(Event), TraceCaller());
}

void TraceCall::Begin(const void *Caller, std::string_view Name, std::string Detail, const void *Guid) {
  mActive = true;
  mSavedCaller = tCaller;
  // Set for the length of the call, so accesses made while it is served are attributed to the
  // module that made the call.
  tCaller = reinterpret_cast<uintptr_t>(Caller);
  TraceEvent Event;
  Event.Kind = TraceKind::Service;
  Event.Name = Name;
  Event.Detail = std::move(Detail);
  if (Guid != nullptr) {
    Event.HasGuid = true;
    std::memcpy(Event.Guid.data(), Guid, Event.Guid.size());
  }
  mIndex = gActiveTraceSink->BeginCall(std::move(Event), tCaller);
}

void TraceCall::End() {
  if (gActiveTraceSink != nullptr) gActiveTraceSink->EndCall(mIndex, mResult, mHasStatus, mStatus);
  // Restored even when no sink is active any more, otherwise later events on this thread would be
  // attributed to a finished call's caller.
  tCaller = mSavedCaller;
}

}  // namespace Emu
