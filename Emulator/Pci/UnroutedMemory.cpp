// Unrouted device memory: claims, and the SIGSEGV/SIGTRAP pair that turns a
// plain access there into a counted master abort (see UnroutedMemory.h).
//
// A page once lent stays mapped, without access, until its claim is released:
// the next access there faults on it again, and turning the access on and off
// is cheaper than mapping the page anew each time.
//
// The handlers run on the faulting thread, synchronously with firmware's own
// load or store, never inside the emulator: they use system calls and the
// claim table only, plus the trace, which firmware never holds.
#include "Emulator/UnroutedMemory.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "Emulator/Trace.h"

namespace Emu {
namespace {

constexpr size_t kMaxClaims = 8;
constexpr size_t kMaxLentPages = 256;
constexpr uint32_t kTrapFlag = 0x100;  // EFLAGS.TF
constexpr uint32_t kWriteFault = 0x2;  // page-fault error code: the access was a write

struct ClaimSlot {
  std::atomic<const void *> Owner{nullptr};
  std::atomic<uintptr_t> Base{0};
  std::atomic<size_t> Length{0};
  // 32-bit counters: a 64-bit atomic load would go through x87 registers on IA32.
  std::atomic<uint32_t> Loads{0};
  std::atomic<uint32_t> Stores{0};
  // Pages kept mapped (without access) for the claim; changed on the
  // faulting thread only, by the handler or by Release.
  uintptr_t Lent[kMaxLentPages] = {};
  size_t LentCount = 0;
};

ClaimSlot gClaims[kMaxClaims];
std::mutex gClaimLock;  // claim changes; the handlers only read
struct sigaction gPreviousSegv, gPreviousTrap;
bool gInstalled = false;

// The instruction being stepped on this thread: the pages open to it, and
// whether each is to be unmapped afterwards (the claim had no room to keep it).
struct Step {
  bool Active = false;
  uintptr_t Address = 0;
  bool Store = false;
  unsigned Pages = 0;
  uintptr_t Page[4] = {};
  bool Unmap[4] = {};
};
thread_local Step tStep;

ClaimSlot *ClaimOf(uintptr_t Address) {
  for (ClaimSlot &Slot : gClaims) {
    const uintptr_t Base = Slot.Base.load(std::memory_order_relaxed);
    const size_t Length = Slot.Length.load(std::memory_order_relaxed);
    if (Slot.Owner.load(std::memory_order_relaxed) != nullptr && Length != 0 && Address >= Base &&
        Address - Base < Length)
      return &Slot;
  }
  return nullptr;
}

void Chain(const struct sigaction &Previous, int Signal, siginfo_t *Info, void *Context) {
  if (Previous.sa_flags & SA_SIGINFO) {
    if (Previous.sa_sigaction != nullptr) {
      Previous.sa_sigaction(Signal, Info, Context);
      return;
    }
  } else if (Previous.sa_handler != SIG_DFL && Previous.sa_handler != SIG_IGN) {
    Previous.sa_handler(Signal);
    return;
  }
  // No handler before ours: the default action, on the same fault again.
  signal(Signal, SIG_DFL);
}

uintptr_t gPageSize = 4096;
uintptr_t PageSize() { return gPageSize; }

bool IsLent(const ClaimSlot &Slot, uintptr_t Page) {
  for (size_t I = 0; I < Slot.LentCount; ++I)
    if (Slot.Lent[I] == Page) return true;
  return false;
}

// Opens Page, filled with ones (what a master-aborted load reads), for the
// instruction being stepped.
bool OpenPage(ClaimSlot &Slot, uintptr_t Page, int Code) {
  for (unsigned I = 0; I < tStep.Pages; ++I)
    if (tStep.Page[I] == Page) return true;
  if (tStep.Pages == sizeof tStep.Page / sizeof tStep.Page[0]) return false;
  void *At = reinterpret_cast<void *>(Page);
  bool Unmap = false;
  if (Code == SEGV_ACCERR) {
    if (!IsLent(Slot, Page) || mprotect(At, PageSize(), PROT_READ | PROT_WRITE) != 0) return false;
  } else {
    void *Got = mmap(At, PageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (Got == MAP_FAILED) return false;
    if (Got != At) {
      munmap(Got, PageSize());
      return false;
    }
    if (Slot.LentCount < kMaxLentPages)
      Slot.Lent[Slot.LentCount++] = Page;
    else
      Unmap = true;
  }
  std::memset(At, 0xFF, PageSize());
  tStep.Unmap[tStep.Pages] = Unmap;
  tStep.Page[tStep.Pages++] = Page;
  return true;
}

void OnSegv(int Signal, siginfo_t *Info, void *Context) {
  auto *Machine = static_cast<ucontext_t *>(Context);
  const uintptr_t Address = reinterpret_cast<uintptr_t>(Info->si_addr);
  ClaimSlot *Slot = ClaimOf(Address);
  if (Slot == nullptr || !OpenPage(*Slot, Address & ~(PageSize() - 1), Info->si_code)) {
    Chain(gPreviousSegv, Signal, Info, Context);
    return;
  }
  // An access across two pages faults twice in one instruction: count it once.
  if (!tStep.Active) {
    tStep.Active = true;
    tStep.Address = Address;
    tStep.Store = (Machine->uc_mcontext.gregs[REG_ERR] & kWriteFault) != 0;
    (tStep.Store ? Slot->Stores : Slot->Loads).fetch_add(1, std::memory_order_relaxed);
  }
  Machine->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
}

void OnTrap(int Signal, siginfo_t *Info, void *Context) {
  if (!tStep.Active) {
    Chain(gPreviousTrap, Signal, Info, Context);
    return;
  }
  auto *Machine = static_cast<ucontext_t *>(Context);
  Machine->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  if (TraceActive()) {
    uint32_t Value = 0xFFFFFFFFu;
    if (tStep.Store) std::memcpy(&Value, reinterpret_cast<const void *>(tStep.Address & ~uintptr_t(3)), 4);
    TraceRecord(tStep.Store ? TraceKind::MemWrite : TraceKind::MemRead, tStep.Address & ~uintptr_t(3), 4, Value,
                "(master abort)", "plain access where nothing decodes");
  }
  for (unsigned I = 0; I < tStep.Pages; ++I) {
    void *At = reinterpret_cast<void *>(tStep.Page[I]);
    if (tStep.Unmap[I])
      munmap(At, PageSize());
    else
      mprotect(At, PageSize(), PROT_NONE);
  }
  tStep = Step{};
}

void InstallHandlers() {
  if (gInstalled) return;
  gPageSize = uintptr_t(sysconf(_SC_PAGESIZE));
  struct sigaction Action {};
  Action.sa_sigaction = OnSegv;
  Action.sa_flags = SA_SIGINFO | SA_NODEFER;
  sigemptyset(&Action.sa_mask);
  sigaction(SIGSEGV, &Action, &gPreviousSegv);
  Action.sa_sigaction = OnTrap;
  sigaction(SIGTRAP, &Action, &gPreviousTrap);
  gInstalled = true;
}

ClaimSlot *SlotOf(const void *Owner) {
  for (ClaimSlot &Slot : gClaims)
    if (Slot.Owner.load() == Owner) return &Slot;
  return nullptr;
}

// Ends the claim: its range no longer faults into the handler and its pages go.
void Close(ClaimSlot &Slot) {
  Slot.Length.store(0);
  for (size_t I = 0; I < Slot.LentCount; ++I) munmap(reinterpret_cast<void *>(Slot.Lent[I]), PageSize());
  Slot.LentCount = 0;
}

}  // namespace

namespace UnroutedMemory {

void Claim(const void *Owner, uintptr_t Base, size_t Length) {
  std::lock_guard<std::mutex> Guard(gClaimLock);
  InstallHandlers();
  ClaimSlot *Slot = SlotOf(Owner);
  if (Slot == nullptr) Slot = SlotOf(nullptr);
  if (Slot == nullptr) return;  // more claimants than the board has devices
  if (Slot->Owner.load() == Owner && Slot->Base.load() == Base && Slot->Length.load() == Length) return;
  Close(*Slot);
  Slot->Base.store(Base);
  Slot->Owner.store(Owner);
  Slot->Length.store(Length);
}

void Release(const void *Owner) {
  std::lock_guard<std::mutex> Guard(gClaimLock);
  if (ClaimSlot *Slot = SlotOf(Owner)) Close(*Slot);
}

void Forget(const void *Owner) {
  std::lock_guard<std::mutex> Guard(gClaimLock);
  if (ClaimSlot *Slot = SlotOf(Owner)) {
    Close(*Slot);
    Slot->Loads.store(0);
    Slot->Stores.store(0);
    Slot->Owner.store(nullptr);
  }
}

UnroutedAccesses Counts(const void *Owner) {
  std::lock_guard<std::mutex> Guard(gClaimLock);
  const ClaimSlot *Slot = SlotOf(Owner);
  if (Slot == nullptr) return {};
  return {Slot->Loads.load(), Slot->Stores.load()};
}

}  // namespace UnroutedMemory
}  // namespace Emu
