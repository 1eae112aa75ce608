// The KVM engine's run loop and exits. Every path here runs while firmware
// runs: integer arithmetic only.
#include "Emulator/KvmEngine.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Emulator/Machine.h"
#include "Emulator/Trace.h"
#include "GuestArea.h"
#include "KvmCpu.h"
#include "KvmDebugger.h"
#include "KvmVm.h"
#include "VectorProbe.h"
#include "Emulator/HexText.h"

namespace Emu {
namespace {

using Kvm::GuestArea;

// The progress watch looks at every processor this often; a processor that
// sat at a PAUSE for this many looks in a row, with no exit, is in a dead
// loop (firmware's way of stopping a processor for good).
constexpr uint32_t kWatchPeriodMs = 100;
// One look every 100 ms makes ten looks about one second of uninterrupted pausing.
constexpr unsigned kDeadLoopLooks = 10;

// HandleInterrupted and HandleEmulationFailure compare these encodings with bytes read from guest
// memory.
constexpr uint8_t kPause[2] = {0xF3, 0x90};
constexpr uint8_t kEmms[2] = {0x0F, 0x77};

// Vectors whose exception frame starts with an error code.
bool HasErrorCode(uint32_t Vector) {
  switch (Vector) {
    // For these vectors the processor pushes an error code last, so it lies at ESP with EIP one
    // word above. StopAtFault relies on this list to pick the right word as the faulting EIP.
    case 8: case 10: case 11: case 12: case 13: case 14: case 17: case 21: case 29: case 30:
      return true;
    default:
      return false;
  }
}

// Zero while no export is being served. It is per thread because several processors can be inside
// exported functions at the same time, each on its own thread.
thread_local uintptr_t tServedCaller = 0;

// The guest caller of the export being served, for as long as it is served.
class ServedCallerScope {
public:
  // The previous value is kept because an exported function may call firmware again, which may
  // call another export. Leaving the inner scope brings the outer caller back.
  explicit ServedCallerScope(uintptr_t Caller) : mSaved(tServedCaller) { tServedCaller = Caller; }
  ~ServedCallerScope() { tServedCaller = mSaved; }
  ServedCallerScope(const ServedCallerScope &) = delete;
  ServedCallerScope &operator=(const ServedCallerScope &) = delete;

private:
  uintptr_t mSaved;
};

// A function rather than a constant, since SIGRTMIN is a run-time value in glibc.
int KickSignal() { return SIGRTMIN + 1; }

// Empty on purpose: the delivery itself makes KVM_RUN return. Without a handler, the default
// action of a real-time signal would end the process.
void OnKick(int) {}

void InstallKickHandler() {
  // Signal actions belong to the whole process, so one installation serves every engine created in
  // it.
  static std::once_flag Once;
  std::call_once(Once, [] {
    struct sigaction Action{};
    Action.sa_handler = OnKick;
    Action.sa_flags = SA_RESTART;  // only KVM_RUN is meant to see it
    sigemptyset(&Action.sa_mask);
    sigaction(KickSignal(), &Action, nullptr);
  });
}

using ExportedFunction = uint64_t (*)(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                      uint32_t, uint32_t, uint32_t);
// Ties the ten parameters above to the number of words HandleService copies from the guest stack.
// Both, and the call there, have to change together.
static_assert(FirmwareEngine::kMaxArgumentWords == 10);

}  // namespace


const char *KvmEngine::ExitName(Exit Kind) {
  switch (Kind) {
    case Exit::PortIo: return "port_io";
    case Exit::Mmio: return "mmio";
    case Exit::MsrRead: return "msr_read";
    case Exit::MsrWrite: return "msr_write";
    case Exit::Service: return "service";
    case Exit::Return: return "return";
    case Exit::Emulated: return "emulated";
    case Exit::Interrupted: return "interrupted";
    case Exit::Count: break;
  }
  return "?";
}

std::string KvmUnavailableReason() { return Kvm::UnavailableReason(); }

// Gives the guest return address of the innermost export served on the calling thread, or 0
// outside any service.
uintptr_t ServedFirmwareCaller() { return tServedCaller; }

KvmEngine::KvmEngine(Machine &Board, uint32_t PreferredAreaBase)
    : mMachine(Board), mVector(Kvm::ProbeGuestVectorExtensions()) {
  InstallKickHandler();
  mVm = std::make_unique<Kvm::Vm>();
  const unsigned Processors = Board.ApCount() + 1;
  mArea = std::make_unique<GuestArea>(Processors, PreferredAreaBase);
  mVm->MapRam(mArea->Base(), mArea->Size(), false);
  for (unsigned I = 0; I < Processors; ++I) {
    Processor &P = I == 0 ? Board.Bsp() : Board.Ap(I - 1);
    auto C = std::make_unique<Cpu>(*mVm, P);
    C->StackTop = mArea->StackTop(I);
    SetCpuidOf(*C);
    C->V.SetFlatProtectedMode(
        {mArea->GdtBase(), mArea->GdtLimit(), mArea->IdtBase(I), mArea->IdtLimit(), mVector.Ssse3});
    mCpus.push_back(std::move(C));
  }
  mWatch = std::thread([this] { WatchProgress(); });
}

KvmEngine::~KvmEngine() {
  {
    // The flag changes under the lock the watch waits with, so the wake-up cannot fall between its
    // test of the flag and its sleep. The join must come before mCpus is destroyed, as the watch
    // reads it.
    std::lock_guard<std::mutex> Guard(mWatchLock);
    mWatchExit = true;
  }
  mWatchWake.notify_all();
  if (mWatch.joinable()) mWatch.join();
  // A stopped processor's thread waits for good in Processor::HaltHere and
  // never enters its virtual CPU again; every other one is idle. The VM can go.
}

// The board's leaves, with leaf 0x15 telling the real rate of the guest's
// time-stamp counter (when the board has the leaf at all): crystal 1 kHz
// times the rate in kHz. The feature words of leaves 1 and 7 are this
// processor's, less the vector extensions the kernel does not carry out for
// the guest (mVector), so that firmware which checks CPUID never takes a
// path the guest cannot run. (A kernel given no feature bits may show its
// own instead, this machine's among them.)
void KvmEngine::SetCpuidOf(Cpu &C) {
  uint32_t Max[4];
  mMachine.Cpuid(0, Max);
  std::vector<kvm_cpuid_entry2> Leaves;
  for (uint32_t Leaf : {0x0u, 0x1u, 0x7u, 0x15u}) {
    if (Leaf == 0x7 && Max[0] < 0x7) continue;  // the kernel answers it as the board's highest leaf
    uint32_t R[4];
    mMachine.Cpuid(Leaf, R);
    if (Leaf == 0x1 || Leaf == 0x7) {
      uint32_t Host[4];
      Kvm::HostFeatures(Leaf, Host);
      R[2] = Host[2];
      R[3] = Host[3];
      if (Leaf == 0x7) R[1] = Host[1];
      Kvm::WithholdVectorExtensions(Leaf, R, mVector.Ssse3, mVector.Sha);
    }
    if (Leaf == 0x15 && R[0] != 0 && R[1] != 0) {
      R[0] = 1;
      R[1] = C.V.TscKhz();
      R[2] = 1000;
    }
    kvm_cpuid_entry2 E{};
    E.function = Leaf;
    E.flags = Leaf == 0x7 ? KVM_CPUID_FLAG_SIGNIFCANT_INDEX : 0;  // subleaf 0
    E.eax = R[0];
    E.ebx = R[1];
    E.ecx = R[2];
    E.edx = R[3];
    Leaves.push_back(E);
  }
  C.V.SetCpuid(Leaves);
}

KvmEngine::Cpu &KvmEngine::CpuOf(Processor &P) {
  // Checks identity as well as index, so a Processor of another machine cannot drive this engine's
  // virtual CPU that happens to have the same number.
  if (P.Index() >= mCpus.size() || &mCpus[P.Index()]->Owner != &P) {
    std::fputs("KVM engine: a processor without a virtual CPU\n", stderr);
    std::abort();
  }
  return *mCpus[P.Index()];
}

// Returns the guest address firmware calls to reach Function. The position in mExports is the
// number the stub loads into EAX, so entries must keep their positions. Exporting a function again
// returns its first stub and keeps its first What. The What pointer is stored, not its text, so
// the string must live as long as the engine.
uint32_t KvmEngine::Export(const void *Function, const char *What) {
  std::lock_guard<std::mutex> Guard(mLock);
  for (uint32_t N = 0; N < mExports.size(); ++N) {
    if (mExports[N].Function == Function) return mArea->ExportStub(N);
  }
  if (mExports.size() >= GuestArea::kExportCapacity) throw std::runtime_error("KVM engine: too many exported functions");
  mExports.push_back({Function, What});
  return mArea->ExportStub(uint32_t(mExports.size() - 1));
}

void KvmEngine::MapMemory(uint32_t Base, uint32_t Size, void *Host, Memory Kind, const std::string &What) {
  if (uintptr_t(Host) != Base) throw std::logic_error("KVM engine: " + What + " is not at its own address");
  for (const Window &W : mDeviceWindows) {
    if (Kind == Memory::Device) break;
    if (uint64_t(Base) < uint64_t(W.Base) + W.Size && uint64_t(W.Base) < uint64_t(Base) + Size) {
      throw std::runtime_error("KVM engine: " + What + " at " + Hex(Base, 8) + " lies over the " + W.What + " at " +
                               Hex(W.Base, 8));
    }
  }
  mVm->MapRam(Base, Size, Kind == Memory::Rom);
  GuestMapChanged();
}

void KvmEngine::UnmapMemory(uint32_t Base) {
  mVm->UnmapRam(Base);
  GuestMapChanged();
}

bool KvmEngine::FindGuestRange(uint32_t Address, GuestRange &Range) {
  uint32_t Base = 0, Size = 0;
  bool ReadOnly = false;
  if (!mVm->FindRam(Address, Base, Size, ReadOnly)) return false;
  Range = {Base, uint64_t(Base) + Size, !ReadOnly};
  return true;
}

void KvmEngine::AddDeviceWindow(uint32_t Base, uint64_t Size, const std::string &What) {
  mDeviceWindows.push_back({Base, Size, What});
}

void KvmEngine::AddImage(const std::string &Name, uint32_t Base, uint32_t Size) {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    for (const Image &I : mImages) {
      if (I.Name == Name && I.Base == Base && I.Size == Size) return;  // known already (it runs in place)
    }
    mImages.push_back({Name, Base, Size});
  }
  if (mDebugger) mDebugger->LibrariesChanged();
}

std::string KvmEngine::ModuleAt(uint32_t Address, uint32_t &Offset) const {
  std::lock_guard<std::mutex> Guard(mLock);
  // Searches from the newest image back, so where an image was loaded over the range of an earlier
  // one, the later name wins. Comparing the difference with Size avoids an overflow of Base + Size
  // near 4 GB.
  for (auto It = mImages.rbegin(); It != mImages.rend(); ++It) {
    if (Address >= It->Base && Address - It->Base < It->Size) {
      Offset = Address - It->Base;
      return It->Name;
    }
  }
  Offset = 0;
  return {};
}

void KvmEngine::SetServicesPointer(Processor &Cpu, uint32_t Services) {
  mArea->SetServicesPointer(Cpu.Index(), Services);
}

uint64_t KvmEngine::Exits(Exit Kind) const {
  return mExits[unsigned(Kind)].fetch_add(0, std::memory_order_relaxed);
}

bool KvmEngine::ReadGuest(uint32_t Address, void *Out, uint32_t Length) const {
  // The whole range has to be guest RAM before the address is used as a host pointer. On false,
  // Out is left as it was.
  if (!mVm->IsRam(Address, Length)) return false;
  std::memcpy(Out, reinterpret_cast<const void *>(uintptr_t(Address)), Length);
  return true;
}

uint64_t KvmEngine::ReadMm7(Processor &P) { return CpuOf(P).V.ReadMm7(); }

// Runs a firmware function on P's virtual CPU and returns its EDX:EAX. It builds a C call frame by
// hand, lets RunUntilReturn serve exits until the return stub reports, then restores the
// registers. It can be entered again from a handler that is serving an exit of the same processor,
// and must run on P's own thread.
uint64_t KvmEngine::Call(Processor &P, uint32_t Function, std::initializer_list<uint32_t> Args) {
  if (CurrentProcessor() != &P) {
    std::fputs("KVM engine: firmware called on another processor's thread\n", stderr);
    std::abort();
  }
  Cpu &C = CpuOf(P);
  // KVM finishes an I/O or MMIO instruction only when it is entered again, so the pending exit is
  // completed before the registers are saved. Otherwise Saved would describe a half-done
  // instruction.
  C.V.CompleteExit();
  const kvm_regs Saved = C.V.Regs();
  // A nested call builds its frame below the stack of the firmware that is
  // waiting for the exit being served.
  uint32_t Esp = C.Depth == 0 ? C.StackTop : ((uint32_t(Saved.rsp) - 0x80) & ~0xFu);
  const uint32_t FrameWords = uint32_t(Args.size()) + 1;
  // The frame holds the return address and the arguments. Nested with ESP 0x0010F234, the step
  // above gives 0x0010F1B0, and two arguments take 12 bytes more: the frame starts at 0x0010F1A4.
  Esp -= 4 * FrameWords;
  if (!mVm->IsRam(Esp, 4 * FrameWords)) {
    GuestStop S;
    S.What = GuestStop::Kind::BadStack;
    S.Eip = uint32_t(Saved.rip);
    StopHere(C, S);
  }
  auto *Frame = reinterpret_cast<uint32_t *>(uintptr_t(Esp));
  // The function's RET lands in the return stub, whose OUT ends the loop in RunUntilReturn.
  Frame[0] = mArea->ReturnStub();
  std::copy(Args.begin(), Args.end(), Frame + 1);
  kvm_regs R = Saved;
  R.rip = Function;
  R.rsp = Esp;
  // Only the reserved bit that reads as one is set: interrupts and single-stepping are off, and
  // the direction flag is clear as C code expects.
  R.rflags = 0x2;
  if (C.Depth == 0) R.rbp = 0;
  C.V.SetRegs(R);
  ++C.Depth;
  C.NestedCall = true;
  const uint64_t Result = RunUntilReturn(C);
  --C.Depth;
  // This puts back general registers, EIP and flags, but not the x87/MMX state, so what firmware
  // left in MM7 stays.
  C.V.SetRegs(Saved);
  return Result;
}

uint64_t KvmEngine::RunUntilReturn(Cpu &C) {
  if (!C.HasThread) {
    C.Thread = pthread_self();
    C.HasThread = true;
  }
  for (;;) {
    if (mDebugger) mDebugger->Gate(C);
    C.InGuest = true;
    const bool Exited = C.V.Enter();
    C.InGuest = false;
    if (!Exited) {
      // The debugger's kick stops the processor at its gate; it is no look
      // of the progress watch.
      if (!C.DebugKick.exchange(false)) HandleInterrupted(C);
      continue;
    }
    C.ExitCount.fetch_add(1, std::memory_order_relaxed);
    C.QuietLooks = 0;
    C.PauseLooks = 0;
    kvm_run &Run = C.V.Run();
    switch (Run.exit_reason) {
      case KVM_EXIT_IO: {
        const bool Out = Run.io.direction == KVM_EXIT_IO_OUT;
        if (Out && Run.io.port == GuestArea::kReturnPort && Run.io.count == 1) {
          C.V.CompleteExit();
          const kvm_regs R = C.V.Regs();
          if (mArea->IsReturnExit(uint32_t(R.rip))) {
            Count(Exit::Return);
            return (uint64_t(uint32_t(R.rdx)) << 32) | uint32_t(R.rax);
          }
          // Firmware's own OUT to the port: the bus gets it (completed above,
          // the data is still in the exit).
          HandlePortIo(C);
          break;
        }
        if (Out && Run.io.port == GuestArea::kServicePort && Run.io.size == 4 && Run.io.count == 1) {
          uint32_t Value;
          std::memcpy(&Value, reinterpret_cast<uint8_t *>(&Run) + Run.io.data_offset, 4);
          C.V.CompleteExit();
          const uint32_t Eip = uint32_t(C.V.Regs().rip);
          if (Value >= GuestArea::kFaultBase && mArea->IsFaultExit(Eip, Value - GuestArea::kFaultBase)) {
            StopAtFault(C, Value - GuestArea::kFaultBase);
          }
          if (Value < GuestArea::kExportCapacity && mArea->IsExportExit(Eip, Value)) {
            HandleService(C, Value);
            break;
          }
          HandlePortIo(C);
          break;
        }
        HandlePortIo(C);
        break;
      }
      case KVM_EXIT_MMIO:
        HandleMmio(C);
        break;
      case KVM_EXIT_X86_RDMSR:
        HandleMsr(C, false);
        break;
      case KVM_EXIT_X86_WRMSR:
        HandleMsr(C, true);
        break;
      case KVM_EXIT_INTERNAL_ERROR:
        HandleEmulationFailure(C);
        break;
      case KVM_EXIT_HLT: {
        GuestStop S;
        S.What = GuestStop::Kind::Halt;
        S.Eip = uint32_t(C.V.Regs().rip);
        StopHere(C, S);
      }
      case KVM_EXIT_SHUTDOWN: {
        GuestStop S;
        S.What = GuestStop::Kind::TripleFault;
        S.Eip = uint32_t(C.V.Regs().rip);
        StopHere(C, S);
      }
      case KVM_EXIT_DEBUG:
        if (mDebugger) {
          mDebugger->DebugExit(C);
          break;
        }
        [[fallthrough]];
      default: {
        GuestStop S;
        S.What = GuestStop::Kind::EngineError;
        S.Eip = uint32_t(C.V.Regs().rip);
        S.Detail = "KVM exit reason " + std::to_string(Run.exit_reason);
        if (Run.exit_reason == KVM_EXIT_FAIL_ENTRY) {
          S.Detail += " (entry failed, reason " + Hex(uint32_t(Run.fail_entry.hardware_entry_failure_reason), 8) + ")";
        }
        StopHere(C, S);
      }
    }
  }
}

void KvmEngine::CheckMm7(Cpu &C, uint64_t Before, const char *What) {
  if (C.NestedCall) return;  // firmware ran and may have changed it itself
  const uint64_t After = C.V.ReadMm7();
  if (After != Before) {
    std::fprintf(stderr, "KVM engine: the engine changed MM7 during %s (0x%016llx -> 0x%016llx)\n", What,
                 static_cast<unsigned long long>(Before), static_cast<unsigned long long>(After));
    std::abort();
  }
}

void KvmEngine::HandlePortIo(Cpu &C) {
  kvm_run &Run = C.V.Run();
  Count(Exit::PortIo);
  const uint64_t Mm7 = C.V.ReadMm7();
  C.NestedCall = false;
  // The registers are fetched only while tracing, to spare ordinary port accesses the cost.
  TraceCallerScope Caller(TraceActive() ? uintptr_t(C.V.Regs().rip) : 0);
  uint8_t *Data = reinterpret_cast<uint8_t *>(&Run) + Run.io.data_offset;
  const unsigned Width = Run.io.size;
  // String instructions can deliver several items in one exit, packed one after another: three
  // 2-byte items lie at offsets 0, 2 and 4, all for the same port.
  for (uint32_t I = 0; I < Run.io.count; ++I) {
    uint8_t *Item = Data + I * Width;
    if (Run.io.direction == KVM_EXIT_IO_OUT) {
      // Cleared first, so that a 1- or 2-byte item leaves the upper bytes zero.
      uint32_t Value = 0;
      std::memcpy(&Value, Item, Width);
      mMachine.IoWrite(Run.io.port, Width, Value);
    } else {
      const uint32_t Value = mMachine.IoRead(Run.io.port, Width);
      // The value goes into the exit's own buffer, from which KVM hands it to the guest at the
      // next entry.
      std::memcpy(Item, &Value, Width);
    }
  }
  CheckMm7(C, Mm7, "port I/O");
}

void KvmEngine::HandleMmio(Cpu &C) {
  Count(Exit::Mmio);
  const bool Write = C.V.Run().mmio.is_write;
  const auto Watch = CarryOutMmio(C);
  // KVM's step trap does not come after an instruction whose write it left
  // to user space: the stepped processor would stop one instruction late.
  const bool Stepped = Write && mDebugger && mDebugger->Stepping(C);
  if (!Watch && !Stepped) return;
  CompleteInstruction(C);
  if (Watch) {
    mDebugger->WatchHit(C, *Watch);
  } else {
    mDebugger->StepDone(C);
  }
}

// A write to a page the debugger write-protects is carried out on the RAM
// (as is any access to RAM while the debugger remaps its slot); every other
// access goes to the machine. The write watch that the write hit, if any.
std::optional<uint32_t> KvmEngine::CarryOutMmio(Cpu &C) {
  kvm_run &Run = C.V.Run();
  const uint64_t Address = Run.mmio.phys_addr;
  const uint32_t Length = Run.mmio.len;
  uint32_t Base = 0, Size = 0;
  bool ReadOnly = true;
  if (Address >= 0x100000000ull || !mVm->FindRam(uint32_t(Address), Base, Size, ReadOnly) || ReadOnly ||
      Address + Length > uint64_t(Base) + Size) {
    HandleBusMmio(C);
    return std::nullopt;
  }
  void *Ram = reinterpret_cast<void *>(uintptr_t(Address));
  if (!Run.mmio.is_write) {
    std::memcpy(Run.mmio.data, Ram, Length);
    return std::nullopt;
  }
  std::memcpy(Ram, Run.mmio.data, Length);
  return mDebugger ? mDebugger->WatchedWrite(uint32_t(Address), Length) : std::nullopt;
}

// The writing instruction carried out to its end, its further MMIO parts
// first, so that its registers are as after it (KVM shows EIP past it).
// x86 data breakpoints and steps are traps: gdb hears of them then.
void KvmEngine::CompleteInstruction(Cpu &C) {
  while (!C.V.CompleteExit()) {
    if (C.V.Run().exit_reason != KVM_EXIT_MMIO) {
      GuestStop S;
      S.What = GuestStop::Kind::EngineError;
      S.Eip = uint32_t(C.V.Regs().rip);
      S.Detail = "KVM exit reason " + std::to_string(C.V.Run().exit_reason) + " inside an instruction's MMIO";
      StopHere(C, S);
    }
    Count(Exit::Mmio);
    CarryOutMmio(C);
  }
}

void KvmEngine::HandleBusMmio(Cpu &C) {
  kvm_run &Run = C.V.Run();
  const uint64_t Mm7 = C.V.ReadMm7();
  C.NestedCall = false;
  TraceCallerScope Caller(TraceActive() ? uintptr_t(C.V.Regs().rip) : 0);
  const uint64_t Address = Run.mmio.phys_addr;
  const uint32_t Length = Run.mmio.len;
  // Whole 1-, 2- or 4-byte cycles where the access allows, bytes otherwise.
  for (uint32_t Done = 0; Done < Length;) {
    const uint32_t Left = Length - Done;
    const unsigned Width = Left >= 4 && Length % 4 == 0 ? 4 : Left >= 2 && Length % 2 == 0 ? 2 : 1;
    if (Run.mmio.is_write) {
      uint32_t Value = 0;
      std::memcpy(&Value, Run.mmio.data + Done, Width);
      mMachine.MemWrite(Address + Done, Width, Value);
    } else {
      const uint32_t Value = mMachine.MemRead(Address + Done, Width);
      std::memcpy(Run.mmio.data + Done, &Value, Width);
    }
    Done += Width;
  }
  CheckMm7(C, Mm7, "MMIO");
}

void KvmEngine::HandleMsr(Cpu &C, bool Write) {
  kvm_run &Run = C.V.Run();
  Count(Write ? Exit::MsrWrite : Exit::MsrRead);
  const uint64_t Mm7 = C.V.ReadMm7();
  C.NestedCall = false;
  const uintptr_t Eip = uintptr_t(C.V.Regs().rip);
  TraceCallerScope Caller(Eip);
  if (Write) {
    mMachine.SetMsr(Run.msr.index, Run.msr.data);
  } else {
    mMachine.NoteActivity();
    Run.msr.data = mMachine.ReadMsr(Run.msr.index);
    // Each MSR read is also logged with the EIP that made it, so EIP is needed here even when no
    // trace is active.
    mMachine.Reads().Add(PlatformRead::Of(PlatformRead::Source::Msr, Run.msr.index, Run.msr.data), Eip);
  }
  // Zero lets the instruction complete; a nonzero value would make KVM raise #GP in the guest.
  Run.msr.error = 0;
  CheckMm7(C, Mm7, Write ? "WRMSR" : "RDMSR");
}

// An exported function called from firmware: its argument words are on the
// guest stack above the return address; the result goes back in EDX:EAX.
void KvmEngine::HandleService(Cpu &C, uint32_t Number) {
  Count(Exit::Service);
  kvm_regs R = C.V.Regs();
  uint32_t Words[1 + kMaxArgumentWords];
  if (!ReadGuest(uint32_t(R.rsp), Words, sizeof(Words))) {
    GuestStop S;
    S.What = GuestStop::Kind::BadStack;
    S.Eip = uint32_t(R.rip);
    S.Detail = "ESP " + Hex(uint32_t(R.rsp), 8);
    StopHere(C, S);
  }
  ExportEntry Entry;
  {
    std::lock_guard<std::mutex> Guard(mLock);
    Entry = mExports[Number];
  }
  const uint64_t Mm7 = C.V.ReadMm7();
  C.NestedCall = false;
  uint64_t Result;
  {
    TraceCallerScope Caller{uintptr_t(Words[0])};
    ServedCallerScope Served{uintptr_t(Words[0])};
    const auto Function = reinterpret_cast<ExportedFunction>(const_cast<void *>(Entry.Function));
    Result = Function(Words[1], Words[2], Words[3], Words[4], Words[5], Words[6], Words[7], Words[8], Words[9],
                      Words[10]);
  }
  // Another processor stopped for good while this one was served: the
  // boot ends here too.
  if (auto Other = Stop(); Other.has_value() && Other->Processor != C.Owner.Index()) C.Owner.HaltHere();
  CheckMm7(C, Mm7, Entry.What);
  R.rax = uint32_t(Result);
  R.rdx = uint32_t(Result >> 32);
  C.V.SetRegs(R);
}

// KVM could not carry out an instruction. EMMS is the one the engine serves
// (KVM's instruction emulator has no MMX state handling): it empties the
// x87 tag word, leaving the registers, MM7 among them, as they are.
void KvmEngine::HandleEmulationFailure(Cpu &C) {
  kvm_regs R = C.V.Regs();
  const uint32_t Eip = uint32_t(R.rip);
  // The debugger's INT3, which this KVM does not carry out either.
  if (mDebugger && mDebugger->BreakpointHit(C, Eip)) return;
  uint8_t Bytes[8] = {};
  const bool Readable = ReadGuest(Eip, Bytes, 2);
  if (Readable && std::memcmp(Bytes, kEmms, 2) == 0) {
    Count(Exit::Emulated);
    kvm_fpu F = C.V.Fpu();
    F.ftwx = 0;
    C.V.SetFpu(F);
    R.rip = Eip + 2;
    C.V.SetRegs(R);
    return;
  }
  GuestStop S;
  S.What = GuestStop::Kind::Unserved;
  S.Eip = Eip;
  if (ReadGuest(Eip, Bytes, sizeof(Bytes))) {
    S.Detail = "instruction bytes";
    for (uint8_t Byte : Bytes) {
      char Text[4];
      std::snprintf(Text, sizeof(Text), " %02X", Byte);
      S.Detail += Text;
    }
  } else {
    S.Detail = "EIP outside RAM";
  }
  S.Detail += ", KVM internal error " + std::to_string(C.V.Run().internal.suberror);
  StopHere(C, S);
}

// The progress watch interrupted a processor that had made no exit for a
// while: a PAUSE loop long enough is a dead loop, anything else becomes a
// stop once the progress limit has passed.
void KvmEngine::HandleInterrupted(Cpu &C) {
  Count(Exit::Interrupted);
  const kvm_regs R = C.V.Regs();
  const uint32_t Eip = uint32_t(R.rip);
  uint8_t Around[6] = {};
  // Reads from two bytes before EIP, so a loop is caught on either side of its PAUSE. In F3 90 EB
  // FC, EIP at the PAUSE matches at Around + 2, and EIP at the jump matches at Around.
  const bool AtPause = ReadGuest(Eip - 2, Around, sizeof(Around)) &&
                       (std::memcmp(Around, kPause, 2) == 0 || std::memcmp(Around + 2, kPause, 2) == 0);
  // One look elsewhere starts the count again, so a loop that does other work between pauses is
  // unlikely to reach the limit.
  C.PauseLooks = AtPause ? C.PauseLooks + 1 : 0;
  GuestStop S;
  S.Eip = Eip;
  if (C.PauseLooks >= kDeadLoopLooks) {
    S.What = GuestStop::Kind::DeadLoop;
    StopHere(C, S);
  }
  // With a limit of 5000 ms this triggers at the 50th quiet look. Below the limit the method
  // returns and the run loop enters the guest again.
  if (uint64_t(C.QuietLooks) * kWatchPeriodMs >= mProgressLimitMs) {
    S.What = GuestStop::Kind::NoProgress;
    S.Detail = "no exit for " + std::to_string(uint64_t(C.QuietLooks) * kWatchPeriodMs) + " ms";
    StopHere(C, S);
  }
}

void KvmEngine::StopAtFault(Cpu &C, uint32_t Vector) {
  const kvm_regs R = C.V.Regs();
  GuestStop S;
  S.What = GuestStop::Kind::Exception;
  S.Vector = int(Vector);
  uint32_t Frame[2] = {};
  const uint32_t Esp = uint32_t(R.rsp);
  S.HasErrorCode = HasErrorCode(Vector);
  // The stub pushes nothing, so ESP still points at the exception frame. For #PF the words are
  // error code and EIP; for #UD the first word is already EIP.
  if (ReadGuest(Esp, Frame, sizeof(Frame))) {
    S.ErrorCode = S.HasErrorCode ? Frame[0] : 0;
    S.Eip = S.HasErrorCode ? Frame[1] : Frame[0];
  } else {
    S.Detail = "exception frame outside RAM";
  }
  StopHere(C, S);
}

void KvmEngine::StopHere(Cpu &C, GuestStop S) {
  S.Module = ModuleAt(S.Eip, S.Offset);
  StopProcessor(C.Owner, std::move(S));
}

void KvmEngine::WatchProgress() {
  std::vector<uint32_t> Seen(mCpus.size(), 0);
  std::unique_lock<std::mutex> Guard(mWatchLock);
  for (;;) {
    // The wait gives up the lock while it sleeps and returns true only when the destructor has
    // asked for the end. A plain timeout leads to the next round of looks.
    if (mWatchWake.wait_for(Guard, std::chrono::milliseconds(kWatchPeriodMs), [this] { return mWatchExit; })) return;
    for (size_t I = 0; I < mCpus.size(); ++I) {
      Cpu &C = *mCpus[I];
      const uint32_t Exits = C.ExitCount;
      // A changed exit count, or a processor that is outside the guest, starts its quiet time
      // afresh.
      if (Exits != Seen[I] || !C.InGuest) {
        Seen[I] = Exits;
        C.QuietLooks = 0;
        continue;
      }
      C.QuietLooks.fetch_add(1);
      // The signal breaks the processor out of KVM_RUN, so that its own thread examines EIP in
      // HandleInterrupted. The look is counted first, so that check normally includes it.
      if (C.HasThread) pthread_kill(C.Thread, KickSignal());
    }
  }
}

}  // namespace Emu
