// Read watch: watched pages without access, a SIGSEGV handler that carries
// out or single-steps what faults there, and a SIGTRAP handler that closes
// the pages after a single step. IA32 only, like the whole host build.
#include "Emulator/ReadWatch.h"

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

namespace Emu {
namespace {

constexpr int kRanges = 4;
constexpr uint32_t kTrapFlag = 0x100;
constexpr uint32_t kDirectionFlag = 0x400;
constexpr uint32_t kWriteFault = 0x2;  // page-fault error code: the access was a write

struct Range {
  uintptr_t Base = 0;
  size_t Length = 0;  // 0: slot free
};

constexpr int kStepPages = 4;  // pages one single-stepped instruction may open

// Written by the thread that calls Watch/Unwatch while no watched access is
// in flight; read by the handlers.
Range gRanges[kRanges];
std::atomic<uint64_t> gLoads, gStringBytes;  // zero before any code runs
std::mutex gLock;  // Watch, Unwatch
uintptr_t gPageSize = 4096;
// A single step is under way on this thread: these watched pages are open
// until it ends.
thread_local bool gStepping = false;
thread_local uintptr_t gOpenPages[kStepPages];
thread_local int gOpenCount = 0;
struct sigaction gOldSegv, gOldTrap;

// Gives the watched pages of [Address, Address + Length) the protection,
// only those: a whole frame buffer is thousands of pages.
void SetAccess(uintptr_t Address, uintptr_t Length, int Protection) {
  const uintptr_t From = Address & ~(gPageSize - 1);
  const uintptr_t To = (Address + Length + gPageSize - 1) & ~(gPageSize - 1);
  for (const Range &R : gRanges) {
    if (R.Length == 0) continue;
    const uintptr_t Start = From > R.Base ? From : R.Base;
    const uintptr_t End = To < R.Base + R.Length ? To : R.Base + R.Length;
    if (Start < End) mprotect(reinterpret_cast<void *>(Start), End - Start, Protection);
  }
}

bool Watched(uintptr_t Address, size_t Length = 1) {
  for (const Range &R : gRanges)
    if (R.Length != 0 && Address < R.Base + R.Length && Address + Length > R.Base) return true;
  return false;
}

// REP MOVS and REP STOS (and their single forms) with flat segments, as a
// memmove or memset compiles them.
struct StringInstruction {
  bool Move = false;      // MOVS; else STOS
  unsigned Size = 0;      // element bytes
  bool Repeat = false;
  unsigned Length = 0;    // instruction bytes
};

bool DecodeString(const uint8_t *Code, StringInstruction &Op) {
  bool OperandSize16 = false;
  unsigned At = 0;
  for (; At < 4; ++At) {
    if (Code[At] == 0xF3) {
      Op.Repeat = true;
    } else if (Code[At] == 0x66) {
      OperandSize16 = true;
    } else if (Code[At] != 0x26 && Code[At] != 0x2E && Code[At] != 0x36 && Code[At] != 0x3E) {
      break;  // not a prefix that keeps flat 32-bit addressing
    }
  }
  const unsigned Wide = OperandSize16 ? 2 : 4;
  switch (Code[At]) {
    case 0xA4: Op.Move = true, Op.Size = 1; break;
    case 0xA5: Op.Move = true, Op.Size = Wide; break;
    case 0xAA: Op.Move = false, Op.Size = 1; break;
    case 0xAB: Op.Move = false, Op.Size = Wide; break;
    default: return false;
  }
  Op.Length = At + 1;
  return true;
}

// Carries out the rest of a string instruction, element by element in its
// direction as the processor would, with the pages open.
void RunString(const StringInstruction &Op, greg_t *Registers) {
  const bool Down = (uint32_t(Registers[REG_EFL]) & kDirectionFlag) != 0;
  const uint32_t Step = Down ? uint32_t(0) - Op.Size : Op.Size;
  uint32_t Count = Op.Repeat ? uint32_t(Registers[REG_ECX]) : 1;
  uint32_t Source = uint32_t(Registers[REG_ESI]), Target = uint32_t(Registers[REG_EDI]);
  const uint32_t Value = uint32_t(Registers[REG_EAX]);
  uint64_t ReadBytes = 0;
  // The stretches the instruction touches, in either direction.
  const uint32_t Span = Count * Op.Size;
  const uint32_t TargetLow = Down ? Target - Span + Op.Size : Target;
  const uint32_t SourceLow = Down ? Source - Span + Op.Size : Source;
  SetAccess(TargetLow, Span, PROT_READ | PROT_WRITE);
  if (Op.Move) SetAccess(SourceLow, Span, PROT_READ | PROT_WRITE);
  for (; Count != 0; --Count, Target += Step) {
    auto *To = reinterpret_cast<volatile uint8_t *>(uintptr_t(Target));
    if (Op.Move) {
      const auto *From = reinterpret_cast<const volatile uint8_t *>(uintptr_t(Source));
      if (Watched(Source, Op.Size)) ReadBytes += Op.Size;
      for (unsigned I = 0; I < Op.Size; ++I) To[I] = From[I];
      Source += Step;
    } else {
      for (unsigned I = 0; I < Op.Size; ++I) To[I] = uint8_t(Value >> (8 * I));
    }
  }
  SetAccess(TargetLow, Span, PROT_NONE);
  if (Op.Move) SetAccess(SourceLow, Span, PROT_NONE);
  gStringBytes += ReadBytes;
  if (Op.Repeat) Registers[REG_ECX] = 0;
  if (Op.Move) Registers[REG_ESI] = greg_t(Source);
  Registers[REG_EDI] = greg_t(Target);
  Registers[REG_EIP] = greg_t(uint32_t(Registers[REG_EIP]) + Op.Length);
}

// A fault that is not ours goes to whoever handled it before (another
// handler of the board's, a sanitizer's, or the default action on the same
// fault again).
void PassOn(int Signal, const struct sigaction &Old, siginfo_t *Info, void *Context) {
  if ((Old.sa_flags & SA_SIGINFO) != 0 && Old.sa_sigaction != nullptr) {
    Old.sa_sigaction(Signal, Info, Context);
  } else if ((Old.sa_flags & SA_SIGINFO) == 0 && Old.sa_handler != SIG_DFL && Old.sa_handler != SIG_IGN) {
    Old.sa_handler(Signal);
  } else {
    signal(Signal, SIG_DFL);
  }
}

void OnSegv(int Signal, siginfo_t *Info, void *Context) {
  auto *Registers = static_cast<ucontext_t *>(Context)->uc_mcontext.gregs;
  const uintptr_t Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  if (!Watched(Address) || (gStepping && gOpenCount == kStepPages)) return PassOn(Signal, gOldSegv, Info, Context);
  StringInstruction Op;
  if (!gStepping && DecodeString(reinterpret_cast<const uint8_t *>(uintptr_t(uint32_t(Registers[REG_EIP]))), Op)) {
    RunString(Op, Registers);
    return;
  }
  // One load per instruction, even when it faults again on a next page.
  if (!gStepping && (uint32_t(Registers[REG_ERR]) & kWriteFault) == 0) ++gLoads;
  gStepping = true;
  gOpenPages[gOpenCount++] = Address & ~(gPageSize - 1);
  SetAccess(Address, 1, PROT_READ | PROT_WRITE);
  Registers[REG_EFL] = greg_t(uint32_t(Registers[REG_EFL]) | kTrapFlag);
}

void OnTrap(int Signal, siginfo_t *Info, void *Context) {
  auto *Registers = static_cast<ucontext_t *>(Context)->uc_mcontext.gregs;
  if (!gStepping) return PassOn(Signal, gOldTrap, Info, Context);
  for (int I = 0; I < gOpenCount; ++I) SetAccess(gOpenPages[I], 1, PROT_NONE);
  gOpenCount = 0;
  gStepping = false;
  Registers[REG_EFL] = greg_t(uint32_t(Registers[REG_EFL]) & ~kTrapFlag);
}

// Installed at the first watch and kept: other handlers (the board's
// unrouted-memory handler, for one) may come after ours and chain to it, so
// ours is never taken out again. Whether it could be installed is kept too.
bool Install(std::string *Why) {
  static bool Tried = false, Installed = false;
  static std::string Reason;
  if (!Tried) {
    Tried = true;
    gPageSize = uintptr_t(sysconf(_SC_PAGESIZE));
    struct sigaction Action {};
    Action.sa_flags = SA_SIGINFO;
    sigemptyset(&Action.sa_mask);
    Action.sa_sigaction = OnSegv;
    struct sigaction Current {};
    if (sigaction(SIGSEGV, &Action, &gOldSegv) != 0 || sigaction(SIGSEGV, nullptr, &Current) != 0 ||
        Current.sa_sigaction != OnSegv) {
      sigaction(SIGSEGV, &gOldSegv, nullptr);
      Reason = "SIGSEGV cannot be handled here (a sanitizer keeps it)";
    } else {
      Action.sa_sigaction = OnTrap;
      if (sigaction(SIGTRAP, &Action, &gOldTrap) == 0) {
        Installed = true;
      } else {
        sigaction(SIGSEGV, &gOldSegv, nullptr);
        Reason = "SIGTRAP cannot be handled here";
      }
    }
  }
  if (!Installed && Why != nullptr) *Why = Reason;
  return Installed;
}

}  // namespace

bool ReadWatch::Supported(std::string *Why) {
  std::lock_guard<std::mutex> Guard(gLock);
  return Install(Why);
}

bool ReadWatch::Watch(void *Base, size_t Length) {
  const uintptr_t Page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t From = reinterpret_cast<uintptr_t>(Base) & ~(Page - 1);
  const uintptr_t To = (reinterpret_cast<uintptr_t>(Base) + Length + Page - 1) & ~(Page - 1);
  std::lock_guard<std::mutex> Guard(gLock);
  for (Range &R : gRanges) {
    if (R.Length != 0) continue;
    if (!Install(nullptr)) return false;
    R = {From, To - From};
    if (mprotect(reinterpret_cast<void *>(From), To - From, PROT_NONE) != 0) {
      R = {};
      return false;
    }
    return true;
  }
  return false;
}

void ReadWatch::Unwatch(void *Base) {
  const uintptr_t Page = uintptr_t(sysconf(_SC_PAGESIZE));
  const uintptr_t From = reinterpret_cast<uintptr_t>(Base) & ~(Page - 1);
  std::lock_guard<std::mutex> Guard(gLock);
  for (Range &R : gRanges) {
    if (R.Length != 0 && R.Base == From) {
      mprotect(reinterpret_cast<void *>(R.Base), R.Length, PROT_READ | PROT_WRITE);
      R = {};
    }
  }
}

// Read-modify-write forms only: a plain 64-bit atomic load or store is an
// x87 or SSE move on IA32, and this library keeps off those registers.
WatchedReads ReadWatch::Reads() { return {gLoads.fetch_add(0), gStringBytes.fetch_add(0)}; }

void ReadWatch::Reset() {
  gLoads.exchange(0);
  gStringBytes.exchange(0);
}

}  // namespace Emu
