#include "KvmDebugger.h"

#include <signal.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "Emulator/Machine.h"
#include "GuestArea.h"
#include "KvmCpu.h"
#include "KvmVm.h"

namespace Emu {
namespace {

using Gdb::BreakKind;
using Gdb::StopEvent;

constexpr uint8_t kInt3 = 0xCC;
// The debug file gdb takes as the executable: the board, whose modules are
// its libraries; it has no code of its own.
constexpr const char *kBoard = "Board";
constexpr unsigned kDebugRegisters = 4;
constexpr uint64_t kDr6Step = 1u << 14;

int KickSignal() { return SIGRTMIN + 1; }

// The protocol's signal for a guest stop of the engine.
int SignalOf(const GuestStop &S) {
  switch (S.What) {
    case GuestStop::Kind::Exception:
      switch (S.Vector) {
        case 0: case 16: case 19: return Gdb::kSigFpe;
        case 1: case 3: return Gdb::kSigTrap;
        case 6: return Gdb::kSigIll;
        case 17: return Gdb::kSigBus;
        default: return Gdb::kSigSegv;
      }
    case GuestStop::Kind::TripleFault: return Gdb::kSigSegv;
    case GuestStop::Kind::Halt: return Gdb::kSigStop;
    case GuestStop::Kind::DeadLoop: return Gdb::kSigStop;
    case GuestStop::Kind::NoProgress: return Gdb::kSigAlrm;
    case GuestStop::Kind::Unserved: return Gdb::kSigIll;
    case GuestStop::Kind::BadStack: return Gdb::kSigSegv;
    case GuestStop::Kind::EngineError: return Gdb::kSigAbrt;
    case GuestStop::Kind::BadArgument:
    case GuestStop::Kind::HobListCorrupted:
    case GuestStop::Kind::PpiDatabaseCorrupted: return Gdb::kSigSys;
  }
  return Gdb::kSigAbrt;
}

// DR7's length field for a watched length, or -1.
int LengthBits(uint32_t Length) {
  switch (Length) {
    case 1: return 0;
    case 2: return 1;
    case 4: return 3;
    case 8: return 2;
    default: return -1;
  }
}

std::string XmlEscaped(const std::string &Text) {
  std::string Out;
  for (char C : Text) {
    switch (C) {
      case '&': Out += "&amp;"; break;
      case '<': Out += "&lt;"; break;
      case '>': Out += "&gt;"; break;
      case '"': Out += "&quot;"; break;
      default: Out.push_back(C);
    }
  }
  return Out;
}

// The section table of a PE32 image's headers: ImageBase and each
// section's name and RVA. False when the headers do not hold one.
struct SectionTable {
  uint32_t ImageBase = 0;
  std::vector<std::pair<std::string, uint32_t>> Sections;
};
bool ReadSectionTable(const uint8_t *Bytes, size_t Size, SectionTable &Out) {
  auto Word = [&](size_t At, size_t Width, uint32_t &Value) {
    if (At + Width > Size) return false;
    Value = 0;
    std::memcpy(&Value, Bytes + At, Width);
    return true;
  };
  uint32_t PeOffset = 0, Count = 0, OptionalSize = 0;
  if (!Word(0x3C, 4, PeOffset) || !Word(size_t(PeOffset) + 6, 2, Count) ||
      !Word(size_t(PeOffset) + 20, 2, OptionalSize) || !Word(size_t(PeOffset) + 24 + 28, 4, Out.ImageBase) ||
      Count > 96) {
    return false;
  }
  const size_t Table = size_t(PeOffset) + 24 + OptionalSize;
  for (uint32_t I = 0; I < Count; ++I) {
    uint32_t Rva = 0;
    if (!Word(Table + I * 40 + 12, 4, Rva)) return false;
    const char *Name = reinterpret_cast<const char *>(Bytes + Table + I * 40);
    Out.Sections.emplace_back(std::string(Name, strnlen(Name, 8)), Rva);
  }
  return true;
}

// x87 tag of a register from its bits: 0 valid, 1 zero, 2 special.
uint32_t TagOf(const uint8_t *Value) {
  const unsigned Exponent = (Value[9] & 0x7F) << 8 | Value[8];
  uint64_t Mantissa;
  std::memcpy(&Mantissa, Value, 8);
  if (Exponent == 0x7FFF) return 2;
  if (Exponent == 0) return Mantissa == 0 ? 1 : 2;
  return (Mantissa >> 63) != 0 ? 0 : 2;
}

}  // namespace

KvmEngine::Debugger::Debugger(KvmEngine &Engine, std::function<std::string(const std::string &)> DebugFileOf)
    : mEngine(Engine), mDebugFileOf(std::move(DebugFileOf)), mExecutable(mDebugFileOf ? mDebugFileOf(kBoard) : ""),
      mStub(*this) {}

std::string KvmEngine::Debugger::Executable() { return mExecutable; }

KvmEngine::Debugger::~Debugger() { End(0); }

bool KvmEngine::Debugger::Attach(uint32_t Seconds) {
  if (!mStub.Accept(Seconds)) return false;
  std::unique_lock<std::mutex> Guard(mLock);
  mAttached = true;
  mStopped = true;  // gdb's first look finds the board before its first PEIM
  ++mGeneration;
  WaitWhileStopped(CurrentCpu(), Guard);
  return true;
}

void KvmEngine::Debugger::End(int Code) {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    if (mAttached) RemoveAll();
    mAttached = false;
    mStopped = false;
    ++mGeneration;
  }
  mWake.notify_all();
  mStub.ReportExit(Code);
}

KvmEngine::Cpu *KvmEngine::Debugger::CurrentCpu() {
  Processor *P = CurrentProcessor();
  if (P == nullptr || P->Index() >= mEngine.mCpus.size()) return nullptr;
  Cpu &C = *mEngine.mCpus[P->Index()];
  return &C.Owner == P ? &C : nullptr;
}

bool KvmEngine::Debugger::MustWait(const Cpu &C) const {
  if (!mAttached) return false;
  if (mStopped) return true;
  return !mAction.OthersRun && mAction.StepThread != int(C.Owner.Index());
}

void KvmEngine::Debugger::Gate(Cpu &C) {
  std::unique_lock<std::mutex> Guard(mLock);
  if (MustWait(C)) {
    // The exit KVM reported is completed first, with any further MMIO
    // parts of its instruction, so that gdb reads registers as they stand
    // after it and no part of the access is lost.
    Guard.unlock();
    mEngine.CompleteInstruction(C);
    Guard.lock();
    WaitWhileStopped(&C, Guard);
  }
  if (C.DebugGeneration != mGeneration) ApplySettings(C);
}

void KvmEngine::Debugger::WaitWhileStopped(Cpu *Self, std::unique_lock<std::mutex> &Guard) {
  if (Self == nullptr) {
    mWake.wait(Guard, [this] { return !mAttached || !mStopped; });
    return;
  }
  Self->Parked = true;
  mWake.notify_all();
  mWake.wait(Guard, [&] { return !MustWait(*Self); });
  Self->Parked = false;
  Self->EaxLost = false;
}

void KvmEngine::Debugger::ApplySettings(Cpu &C) {
  kvm_guest_debug D{};
  if (mAttached) {
    D.control = KVM_GUESTDBG_ENABLE | KVM_GUESTDBG_USE_SW_BP;
    if (!mStopped && mAction.StepThread == int(C.Owner.Index())) D.control |= KVM_GUESTDBG_SINGLESTEP;
    if (!mWatches.empty()) D.control |= KVM_GUESTDBG_USE_HW_BP;
    uint64_t Dr7 = 0;
    for (unsigned I = 0; I < mWatches.size(); ++I) {
      const Watch &W = mWatches[I];
      const uint64_t Rw = W.Kind == BreakKind::Hardware ? 0 : W.Kind == BreakKind::Write ? 1 : 3;
      const uint64_t Len = W.Kind == BreakKind::Hardware ? 0 : uint64_t(LengthBits(W.Length));
      D.arch.debugreg[I] = W.Address;
      Dr7 |= (1ull << (2 * I)) | (Rw << (16 + 4 * I)) | (Len << (18 + 4 * I));
    }
    D.arch.debugreg[7] = Dr7;
  }
  C.V.SetGuestDebug(D);
  C.DebugGeneration = mGeneration;
}

void KvmEngine::Debugger::KickUntilQuiet(const Cpu *Self) {
  for (;;) {
    bool Quiet = true;
    for (auto &C : mEngine.mCpus) {
      if (C.get() == Self || !C->InGuest) continue;
      Quiet = false;
      if (C->HasThread) {
        C->DebugKick = true;
        pthread_kill(C->Thread, KickSignal());
      }
    }
    if (Quiet) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

bool KvmEngine::Debugger::BeginStop(const StopEvent &Event, Cpu *Self, std::unique_lock<std::mutex> &Guard) {
  // A stop that another processor reported comes first; this one follows
  // once gdb let that one go.
  while (mAttached && mStopped) {
    if (Self == nullptr) {
      mWake.wait(Guard);
    } else {
      WaitWhileStopped(Self, Guard);
    }
  }
  if (!mAttached) return false;
  mStopped = true;
  ++mGeneration;
  Guard.unlock();
  KickUntilQuiet(Self);
  mStub.ReportStop(Event);
  Guard.lock();
  return true;
}

void KvmEngine::Debugger::StopAndWait(const StopEvent &Event, Cpu *Self) {
  std::unique_lock<std::mutex> Guard(mLock);
  if (BeginStop(Event, Self, Guard)) WaitWhileStopped(Self, Guard);
}

void KvmEngine::Debugger::DebugExit(Cpu &C) {
  const kvm_debug_exit_arch &Arch = C.V.Run().debug.arch;
  const uint32_t Eip = uint32_t(Arch.pc);
  StopEvent E;
  E.Thread = C.Owner.Index();
  if (Arch.exception == 3) {
    if (BreakpointHit(C, Eip)) return;
    // Firmware's own INT3: reported as the trap it is, after it.
    kvm_regs R = C.V.Regs();
    R.rip = Eip + 1;
    C.V.SetRegs(R);
    StopAndWait(E, &C);
    return;
  }
  {
    std::lock_guard<std::mutex> Guard(mLock);
    for (unsigned I = 0; I < mWatches.size(); ++I) {
      if ((Arch.dr6 & (1u << I)) == 0 || mWatches[I].PageProtected) continue;
      if (mWatches[I].Kind == BreakKind::Hardware) {
        E.Reason = StopEvent::Why::HardwareBreak;
      } else {
        E.Reason = StopEvent::Why::Watch;
        E.WatchAddress = mWatches[I].Address;
        E.WatchKind = mWatches[I].Kind;
      }
    }
  }
  // A step, a debug register, or a step of a resume gdb has since taken
  // back (nothing to report: C runs on).
  if (E.Reason == StopEvent::Why::Signal && (Arch.dr6 & kDr6Step) == 0) return;
  StopAndWait(E, &C);
}

std::optional<uint32_t> KvmEngine::Debugger::WatchedWrite(uint32_t Address, uint32_t Length) {
  std::lock_guard<std::mutex> Guard(mLock);
  if (!mAttached) return std::nullopt;
  for (const Watch &W : mWatches) {
    if (W.PageProtected && uint64_t(Address) < uint64_t(W.Address) + W.Length &&
        uint64_t(W.Address) < uint64_t(Address) + Length) {
      return W.Address;
    }
  }
  return std::nullopt;
}

void KvmEngine::Debugger::WatchHit(Cpu &C, uint32_t Address) {
  StopEvent E;
  E.Thread = C.Owner.Index();
  E.Reason = StopEvent::Why::Watch;
  E.WatchAddress = Address;
  StopAndWait(E, &C);
}

bool KvmEngine::Debugger::Stepping(const Cpu &C) const {
  std::lock_guard<std::mutex> Guard(mLock);
  return mAttached && !mStopped && mAction.StepThread == int(C.Owner.Index());
}

void KvmEngine::Debugger::StepDone(Cpu &C) {
  StopEvent E;
  E.Thread = C.Owner.Index();
  StopAndWait(E, &C);
}

bool KvmEngine::Debugger::BreakpointHit(Cpu &C, uint32_t Eip) {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    if (!mAttached || mEverPlanted.count(Eip) == 0) return false;
    if (mPlanted.count(Eip) == 0) {
      // Removed while this processor waited: the instruction is back.
      uint8_t Byte = 0;
      return mEngine.ReadGuest(Eip, &Byte, 1) && Byte != kInt3;
    }
  }
  StopEvent E;
  E.Thread = C.Owner.Index();
  E.Reason = StopEvent::Why::SoftwareBreak;
  kvm_regs R = C.V.Regs();
  if (uint32_t(R.rip) != Eip) {
    R.rip = Eip;
    C.V.SetRegs(R);
  }
  StopAndWait(E, &C);
  return true;
}

// gdb sees the processor where firmware stood: at the faulting instruction
// (the exception frame taken off the stack), or at the return address of the
// service call that stopped it.
void KvmEngine::Debugger::GuestStopped(Cpu &C, const GuestStop &S) {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    if (!mAttached) return;
  }
  kvm_regs R = C.V.Regs();
  const uint32_t Esp = uint32_t(R.rsp);
  if (S.What == GuestStop::Kind::Exception && mEngine.mArea->IsFaultExit(uint32_t(R.rip), uint32_t(S.Vector))) {
    uint32_t Frame[4] = {};
    const uint32_t Skip = S.HasErrorCode ? 1 : 0;
    if (mEngine.ReadGuest(Esp, Frame, sizeof(Frame))) {
      R.rip = Frame[Skip];
      R.rflags = Frame[Skip + 2];
      R.rsp = Esp + 4 * (Skip + 3);
      C.V.SetRegs(R);
      C.EaxLost = true;
    }
  } else if (mEngine.mArea->IsAnyExportExit(uint32_t(R.rip))) {
    uint32_t Return = 0;
    if (mEngine.ReadGuest(Esp, &Return, 4)) {
      R.rip = Return;
      R.rsp = Esp + 4;
      C.V.SetRegs(R);
      C.EaxLost = true;
    }
  }
  StopEvent E;
  E.Thread = C.Owner.Index();
  E.Signal = SignalOf(S);
  StopAndWait(E, &C);
}

void KvmEngine::Debugger::LibrariesChanged() {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    if (!mAttached) return;
  }
  Cpu *Self = CurrentCpu();
  StopEvent E;
  E.Thread = Self != nullptr ? Self->Owner.Index() : 0;
  E.Reason = StopEvent::Why::Library;
  StopAndWait(E, Self);
}

unsigned KvmEngine::Debugger::ThreadCount() const { return unsigned(mEngine.mCpus.size()); }

std::string KvmEngine::Debugger::ThreadName(unsigned Thread) const {
  return Thread == 0 ? "BSP" : "AP " + std::to_string(Thread);
}

bool KvmEngine::Debugger::ReadRegisters(unsigned Thread, Gdb::X86Registers &Out) {
  if (Thread >= mEngine.mCpus.size()) return false;
  Cpu &C = *mEngine.mCpus[Thread];
  if (C.InGuest) return false;
  kvm_regs R = C.V.Regs();
  const kvm_sregs S = C.V.Sregs();
  const kvm_fpu F = C.V.Fpu();
  bool EaxLost = C.EaxLost;
  // A processor serving a call of firmware's: shown at the call's return
  // address, as the stop of a service would show it.
  uint32_t Return = 0;
  if (!C.Parked && mEngine.mArea->IsAnyExportExit(uint32_t(R.rip)) && mEngine.ReadGuest(uint32_t(R.rsp), &Return, 4)) {
    R.rip = Return;
    R.rsp += 4;
    EaxLost = true;
  }
  const uint64_t General[8] = {R.rax, R.rcx, R.rdx, R.rbx, R.rsp, R.rbp, R.rsi, R.rdi};
  for (unsigned I = 0; I < 8; ++I) Out.Gpr[I] = uint32_t(General[I]);
  Out.Eip = uint32_t(R.rip);
  Out.Eflags = uint32_t(R.rflags);
  const kvm_segment *Segments[6] = {&S.cs, &S.ss, &S.ds, &S.es, &S.fs, &S.gs};
  for (unsigned I = 0; I < 6; ++I) Out.Segment[I] = Segments[I]->selector;
  const unsigned Top = (F.fsw >> 11) & 7;
  uint32_t Tags = 0;
  for (unsigned I = 0; I < 8; ++I) {
    std::memcpy(Out.St[I].data(), F.fpr[I], 10);
    // The full tag word from the abridged one, by physical register.
    const unsigned Physical = (I + Top) & 7;
    const uint32_t Tag = (F.ftwx >> Physical) & 1 ? TagOf(F.fpr[I]) : 3;
    Tags |= Tag << (2 * Physical);
  }
  Out.X87Control = {F.fcw, F.fsw, Tags, 0, uint32_t(F.last_ip), 0, uint32_t(F.last_dp), F.last_opcode};
  for (unsigned I = 0; I < 8; ++I) std::memcpy(Out.Xmm[I].data(), F.xmm[I], 16);
  Out.Mxcsr = F.mxcsr;
  Out.EaxLost = EaxLost;
  return true;
}

bool KvmEngine::Debugger::WriteRegisters(unsigned Thread, const Gdb::X86Registers &In) {
  if (Thread >= mEngine.mCpus.size()) return false;
  Cpu &C = *mEngine.mCpus[Thread];
  {
    // Only a processor at its gate: one that serves a call owns its state.
    std::lock_guard<std::mutex> Guard(mLock);
    if (!C.Parked) return false;
  }
  kvm_regs R = C.V.Regs();
  uint64_t *General[8] = {&R.rax, &R.rcx, &R.rdx, &R.rbx, &R.rsp, &R.rbp, &R.rsi, &R.rdi};
  for (unsigned I = 0; I < 8; ++I) *General[I] = In.Gpr[I];
  if (In.EaxLost) R.rax = C.V.Regs().rax;
  R.rip = In.Eip;
  R.rflags = In.Eflags | 0x2;
  C.V.SetRegs(R);
  kvm_fpu F = C.V.Fpu();
  const unsigned Top = (In.X87Control[1] >> 11) & 7;
  uint8_t Abridged = 0;
  for (unsigned I = 0; I < 8; ++I) {
    std::memcpy(F.fpr[I], In.St[I].data(), 10);
    const unsigned Physical = (I + Top) & 7;
    if (((In.X87Control[2] >> (2 * Physical)) & 3) != 3) Abridged |= uint8_t(1u << Physical);
  }
  F.fcw = uint16_t(In.X87Control[0]);
  F.fsw = uint16_t(In.X87Control[1]);
  F.ftwx = Abridged;
  F.last_ip = In.X87Control[4];
  F.last_dp = In.X87Control[6];
  F.last_opcode = uint16_t(In.X87Control[7]);
  for (unsigned I = 0; I < 8; ++I) std::memcpy(F.xmm[I], In.Xmm[I].data(), 16);
  F.mxcsr = In.Mxcsr;
  C.V.SetFpu(F);
  if (!In.EaxLost) C.EaxLost = false;
  return true;
}

bool KvmEngine::Debugger::ForEachRange(uint64_t Address, size_t Length,
                                       const std::function<void(uint32_t, size_t, size_t)> &Visit) {
  if (Address + Length > 0x100000000ull) return false;
  // Every part first: a range that leaves guest RAM is refused whole.
  for (size_t Done = 0; Done < Length;) {
    uint32_t Base = 0, Size = 0;
    bool ReadOnly = false;
    if (!mEngine.mVm->FindRam(uint32_t(Address + Done), Base, Size, ReadOnly)) return false;
    Done += size_t(std::min<uint64_t>(Length - Done, uint64_t(Base) + Size - (Address + Done)));
  }
  for (size_t Done = 0; Done < Length;) {
    uint32_t Base = 0, Size = 0;
    bool ReadOnly = false;
    mEngine.mVm->FindRam(uint32_t(Address + Done), Base, Size, ReadOnly);
    const size_t Part = size_t(std::min<uint64_t>(Length - Done, uint64_t(Base) + Size - (Address + Done)));
    Visit(uint32_t(Address + Done), Done, Part);
    Done += Part;
  }
  return true;
}

bool KvmEngine::Debugger::ReadMemory(uint64_t Address, uint8_t *Out, size_t Length) {
  if (!ForEachRange(Address, Length, [&](uint32_t At, size_t Offset, size_t Part) {
        std::memcpy(Out + Offset, reinterpret_cast<const void *>(uintptr_t(At)), Part);
      })) {
    return false;
  }
  // gdb sees the bytes that the INT3s stand for.
  std::lock_guard<std::mutex> Guard(mLock);
  for (auto It = mPlanted.lower_bound(uint32_t(Address)); It != mPlanted.end() && It->first < Address + Length; ++It) {
    Out[It->first - Address] = It->second;
  }
  return true;
}

bool KvmEngine::Debugger::WriteMemory(uint64_t Address, const uint8_t *Data, size_t Length) {
  std::lock_guard<std::mutex> Guard(mLock);
  if (!ForEachRange(Address, Length, [&](uint32_t At, size_t Offset, size_t Part) {
        std::memcpy(reinterpret_cast<void *>(uintptr_t(At)), Data + Offset, Part);
      })) {
    return false;
  }
  for (auto It = mPlanted.lower_bound(uint32_t(Address)); It != mPlanted.end() && It->first < Address + Length; ++It) {
    It->second = Data[It->first - Address];
    *reinterpret_cast<uint8_t *>(uintptr_t(It->first)) = kInt3;
  }
  return true;
}

bool KvmEngine::Debugger::InsertBreakpoint(BreakKind Kind, uint64_t Address, uint64_t Length) {
  std::lock_guard<std::mutex> Guard(mLock);
  if (Kind == BreakKind::Software) {
    if (mPlanted.count(uint32_t(Address)) != 0) return true;
    uint8_t Byte = 0;
    if (!mEngine.mVm->IsRam(uint32_t(Address), 1)) return false;
    Byte = *reinterpret_cast<uint8_t *>(uintptr_t(Address));
    *reinterpret_cast<uint8_t *>(uintptr_t(Address)) = kInt3;
    mPlanted[uint32_t(Address)] = Byte;
    mEverPlanted.insert(uint32_t(Address));
    return true;
  }
  // Debug registers: aligned lengths of 1, 2, 4 or 8 bytes; a code
  // breakpoint is one byte to the processor whatever gdb's kind says.
  const uint32_t Watched = Kind == BreakKind::Hardware ? 1 : uint32_t(Length);
  if (mWatches.size() >= kDebugRegisters || LengthBits(Watched) < 0 || Address % Watched != 0) return false;
  Watch W{Kind, uint32_t(Address), Watched};
  // A KVM that carries out the guest's instructions itself ignores the
  // debug registers' data breakpoints; a write to a write-protected page
  // exits whatever runs it. (An aligned range of 8 bytes or less lies in
  // one page.)
  if (Kind == BreakKind::Write) {
    try {
      W.PageProtected = mEngine.mVm->ProtectPage(W.Address);
    } catch (const std::runtime_error &) {
      return false;
    }
  }
  mWatches.push_back(W);
  ++mGeneration;
  return true;
}

bool KvmEngine::Debugger::RemoveBreakpoint(BreakKind Kind, uint64_t Address, uint64_t Length) {
  std::lock_guard<std::mutex> Guard(mLock);
  if (Kind == BreakKind::Software) {
    auto It = mPlanted.find(uint32_t(Address));
    if (It == mPlanted.end()) return false;
    *reinterpret_cast<uint8_t *>(uintptr_t(Address)) = It->second;
    mPlanted.erase(It);
    return true;
  }
  const uint32_t Watched = Kind == BreakKind::Hardware ? 1 : uint32_t(Length);
  for (auto It = mWatches.begin(); It != mWatches.end(); ++It) {
    if (It->Kind == Kind && It->Address == Address && It->Length == Watched) {
      Unprotect(*It);
      mWatches.erase(It);
      ++mGeneration;
      return true;
    }
  }
  return false;
}

void KvmEngine::Debugger::Resume(const Gdb::ResumeAction &Action) {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    mAction = Action;
    mStopped = false;
    ++mGeneration;
  }
  mWake.notify_all();
}

void KvmEngine::Debugger::Interrupt() {
  StopEvent E;
  E.Signal = Gdb::kSigInt;
  for (auto &C : mEngine.mCpus) {
    if (C->InGuest) {
      E.Thread = C->Owner.Index();
      break;
    }
  }
  std::unique_lock<std::mutex> Guard(mLock);
  if (mAttached && !mStopped) BeginStop(E, nullptr, Guard);
}

// The load address of the debug file's first segment (gdb's one segment
// of a PE image: its sections from the lowest), when every section of the
// loaded image lies where the debug file's does, moved by one offset (the
// debug link's larger headers move them all alike). Otherwise nothing: gdb
// gets no symbols rather than wrong ones.
std::optional<uint32_t> KvmEngine::Debugger::SegmentOf(const Image &I, const std::string &File) {
  constexpr size_t kHeaders = 0x1000;
  std::vector<uint8_t> Loaded(std::min<size_t>(I.Size, kHeaders));
  SectionTable InMemory, OnDisk;
  if (!mEngine.ReadGuest(I.Base, Loaded.data(), uint32_t(Loaded.size())) ||
      !ReadSectionTable(Loaded.data(), Loaded.size(), InMemory)) {
    return std::nullopt;
  }
  std::ifstream In(File, std::ios::binary);
  std::vector<uint8_t> Head(kHeaders);
  In.read(reinterpret_cast<char *>(Head.data()), std::streamsize(Head.size()));
  if (!ReadSectionTable(Head.data(), size_t(In.gcount()), OnDisk) || InMemory.Sections.empty() ||
      OnDisk.Sections.size() < InMemory.Sections.size()) {
    return std::nullopt;
  }
  const uint64_t Delta = uint64_t(I.Base) + InMemory.Sections[0].second -
                         (uint64_t(OnDisk.ImageBase) + OnDisk.Sections[0].second);
  for (size_t S = 0; S < InMemory.Sections.size(); ++S) {
    // The base relocations hold no symbol, and follow a .rdata that the
    // debug link makes longer (its debug directory): where they lie does not matter.
    if (InMemory.Sections[S].first == ".reloc" && OnDisk.Sections[S].first == ".reloc") continue;
    if (InMemory.Sections[S].first != OnDisk.Sections[S].first ||
        uint64_t(I.Base) + InMemory.Sections[S].second - (uint64_t(OnDisk.ImageBase) + OnDisk.Sections[S].second) !=
            Delta) {
      return std::nullopt;
    }
  }
  return I.Base + InMemory.Sections[0].second;
}

std::string KvmEngine::Debugger::Libraries() {
  std::vector<Image> Images;
  {
    std::lock_guard<std::mutex> Guard(mEngine.mLock);
    Images = mEngine.mImages;
  }
  std::string Xml = "<library-list>\n";
  for (const Image &I : Images) {
    const std::string File = mDebugFileOf ? mDebugFileOf(I.Name) : std::string();
    if (File.empty()) continue;
    const auto Segment = SegmentOf(I, File);
    if (!Segment) continue;
    Xml += "<library name=\"" + XmlEscaped(File) + "\"><segment address=\"0x" + Gdb::HexWord(*Segment) +
           "\"/></library>\n";
  }
  return Xml + "</library-list>\n";
}

void KvmEngine::Debugger::RemoveAll() {
  for (const auto &[Address, Byte] : mPlanted) *reinterpret_cast<uint8_t *>(uintptr_t(Address)) = Byte;
  mPlanted.clear();
  for (const Watch &W : mWatches) Unprotect(W);
  mWatches.clear();
}

void KvmEngine::Debugger::Unprotect(const Watch &W) {
  if (W.PageProtected) mEngine.mVm->UnprotectPage(W.Address);
}

void KvmEngine::Debugger::Detach() {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    RemoveAll();
    mAttached = false;
    mStopped = false;
    ++mGeneration;
  }
  mWake.notify_all();
}

// The engine's calls.

void KvmEngine::ListenForDebugger(const std::string &Address,
                                  std::function<std::string(const std::string &)> DebugFileOf) {
  auto D = std::make_unique<Debugger>(*this, std::move(DebugFileOf));
  D->Server().Listen(Address);
  mDebugger = std::move(D);
}

std::string KvmEngine::DebuggerAddress() const { return mDebugger ? mDebugger->Server().Where() : std::string(); }

bool KvmEngine::WaitForDebugger(uint32_t Seconds) { return mDebugger && mDebugger->Attach(Seconds); }

void KvmEngine::EndDebugging(int Code) {
  if (mDebugger) mDebugger->End(Code);
}

void KvmEngine::BeforeStop(Processor &P, const GuestStop &Stop) {
  if (mDebugger && CurrentProcessor() == &P) mDebugger->GuestStopped(CpuOf(P), Stop);
}

}  // namespace Emu
