#include "Emulator/Machine.h"

#include <HostMachine.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "Emulator/GuestMemory.h"
#include "Emulator/Trace.h"

namespace Emu {
namespace {

// The handlers below are plain functions with no object argument, so the machine they serve has to
// be found here.
Machine *gMachine = nullptr;
// Set by Loop on each processor's thread; it stays null on a host thread that is no processor, and
// users of CurrentProcessor() have to allow for that.
thread_local Processor *tProcessor = nullptr;

// A processor that executes nothing but PAUSE this many times in a row is in
// a dead loop: firmware's way of stopping a processor for good.
constexpr uint32_t kDeadLoopPauses = 4'000'000;

// Ticks per second, rounded to the nearest: a 25,000,000 Hz crystal with ratio 2/3 gives
// (50,000,000 + 1) / 3 = 16,666,667. A zero in the ratio selects the fixed 48 MHz, and a zero
// crystal counts as 24 MHz.
uint64_t TscRate(const CpuConfig &Cpu) {
  if (Cpu.TscDenominator == 0 || Cpu.TscNumerator == 0) return 48'000'000;
  const uint64_t Crystal = Cpu.CrystalHz ? Cpu.CrystalHz : 24'000'000;
  const uint64_t Rate = (Crystal * Cpu.TscNumerator + Cpu.TscDenominator / 2) / Cpu.TscDenominator;
  // A large denominator can round the quotient down to 0, and a clock with no rate could not turn
  // microseconds into ticks.
  return Rate ? Rate : 48'000'000;
}

Machine &M() {
  if (gMachine == nullptr) {
    std::fputs("emulator: firmware ran without a machine\n", stderr);
    std::abort();
  }
  return *gMachine;
}

// Host machine interface handlers.
void OpCpuid(uint32_t Leaf, uint32_t, uint32_t Registers[4]) {
  TraceCallerScope Caller(HostMachineCaller());
  M().NoteActivity();
  M().Cpuid(Leaf, Registers);
  // Only leaf 1 goes into the record of platform reads, by its EAX value. The test is on the leaf
  // asked for, not on the one Machine::Cpuid may answer with instead.
  if (Leaf == 1) {
    M().Reads().Add(PlatformRead::Of(PlatformRead::Source::Cpuid, Leaf, Registers[0]), HostMachineCaller());
  }
}
uint64_t OpReadMsr(uint32_t Index) {
  TraceCallerScope Caller(HostMachineCaller());
  M().NoteActivity();
  const uint64_t Value = M().ReadMsr(Index);
  M().Reads().Add(PlatformRead::Of(PlatformRead::Source::Msr, Index, Value), HostMachineCaller());
  return Value;
}
// Machine::ReadTsc notes the activity itself.
uint64_t OpReadTsc() { return M().ReadTsc(); }
// No NoteActivity here: it would reset the very count by which Pause recognises a dead loop.
void OpPause() { M().Pause(); }
void OpReadIdtr(uint32_t *Base, uint16_t *Limit) {
  M().NoteActivity();
  Processor *Cpu = CurrentProcessor();
  *Base = Cpu ? Cpu->IdtBase() : 0;
  *Limit = 0x7FF;
}
uint32_t OpIoRead(uint16_t Port, uint32_t Width) {
  TraceCallerScope Caller(HostMachineCaller());
  M().NoteActivity();
  return M().IoRead(Port, Width);
}
void OpIoWrite(uint16_t Port, uint32_t Width, uint32_t Value) {
  TraceCallerScope Caller(HostMachineCaller());
  M().NoteActivity();
  M().IoWrite(Port, Width, Value);
}
uint32_t OpMmioRead(uint32_t Address, uint32_t Width) {
  TraceCallerScope Caller(HostMachineCaller());
  M().NoteActivity();
  return M().MemRead(Address, Width);
}
void OpMmioWrite(uint32_t Address, uint32_t Width, uint32_t Value) {
  TraceCallerScope Caller(HostMachineCaller());
  M().NoteActivity();
  M().MemWrite(Address, Width, Value);
}

const HOST_MACHINE_OPS kOps = {OpCpuid, OpReadMsr, OpReadTsc, OpPause, OpReadIdtr,
                               OpIoRead, OpIoWrite, OpMmioRead, OpMmioWrite};

// MP services PPI members.
// Each member names itself and its caller for the checks of guest memory.
#define MP_SERVICE(Name) GuestCall Served(Name, FirmwareCallerOr(__builtin_return_address(0)))

EFI_STATUS EFIAPI MpGetNumberOfProcessors(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN *Number,
                                          UINTN *Enabled) {
  const uint64_t Mm7 = HostMachineEnter();
  MP_SERVICE("GetNumberOfProcessors");
  if (Number == nullptr || Enabled == nullptr) {
    HostMachineLeave(Mm7, "GetNumberOfProcessors");
    return EFI_INVALID_PARAMETER;
  }
  Guest::Out(Number, "NumberOfProcessors");
  Guest::Out(Enabled, "NumberOfEnabledProcessors");
  *Number = *Enabled = M().ApCount() + 1;
  HostMachineLeave(Mm7, "GetNumberOfProcessors");
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MpGetProcessorInfo(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN Number,
                                     EFI_PROCESSOR_INFORMATION *Info) {
  MP_SERVICE("GetProcessorInfo");
  if (Info == nullptr) return EFI_INVALID_PARAMETER;
  Guest::Out(Info, "ProcessorInfoBuffer");
  if (Number > M().ApCount()) return EFI_NOT_FOUND;
  EFI_PROCESSOR_INFORMATION Result{};
  Result.ProcessorId = Number;
  Result.StatusFlag = Number == 0 ? 0x7 : 0x6;
  Result.Location = {0, Number, 0};
  Guest::Store(Info, Result);
  return EFI_SUCCESS;
}
EFI_STATUS EFIAPI MpStartupAllAps(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, EFI_AP_PROCEDURE Procedure,
                                  BOOLEAN SingleThread, UINTN TimeoutInMicroSeconds, VOID *Argument) {
  const uint64_t Mm7 = HostMachineEnter();
  MP_SERVICE("StartupAllAPs");
  if (Procedure != nullptr) Guest::Require(reinterpret_cast<const void *>(Procedure), 1, GuestAccess::Read, "Procedure");
  const EFI_STATUS Status = M().StartupAllAps(Procedure, SingleThread != 0, TimeoutInMicroSeconds, Argument);
  HostMachineLeave(Mm7, "StartupAllAPs");
  return Status;
}
EFI_STATUS EFIAPI MpStartupThisAp(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, EFI_AP_PROCEDURE Procedure,
                                  UINTN Number, UINTN, VOID *Argument) {
  MP_SERVICE("StartupThisAP");
  if (Procedure == nullptr || Number == 0 || Number > M().ApCount()) return EFI_INVALID_PARAMETER;
  Guest::Require(reinterpret_cast<const void *>(Procedure), 1, GuestAccess::Read, "Procedure");
  const uint64_t Mm7 = HostMachineEnter();
  const bool Done = M().RunApProcedure(unsigned(Number - 1), Procedure, Argument);
  HostMachineLeave(Mm7, "StartupThisAP");
  return Done ? EFI_SUCCESS : EFI_TIMEOUT;
}
EFI_STATUS EFIAPI MpSwitchBsp(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN, BOOLEAN) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MpEnableDisableAp(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN, BOOLEAN, UINT32 *) {
  return EFI_UNSUPPORTED;
}
EFI_STATUS EFIAPI MpWhoAmI(CONST EFI_PEI_SERVICES **, EFI_PEI_MP_SERVICES_PPI *, UINTN *Number) {
  MP_SERVICE("WhoAmI");
  if (Number == nullptr) return EFI_INVALID_PARAMETER;
  Processor *Cpu = CurrentProcessor();
  Guest::Out(Number, "ProcessorNumber");
  *Number = Cpu ? Cpu->Index() : 0;
  return EFI_SUCCESS;
}

// The frames of reclaimed processors' threads, as they were left, for the
// life of the process (never destroyed, so they outlast every static).
std::mutex gLeftFramesLock;
auto *const gLeftFrames = new std::vector<std::vector<uint32_t>>;

// A stack copied word by word, its redzones included: without the
// sanitizer's checks.
__attribute__((no_sanitize("address"))) void KeepLeftFrames(const uint8_t *From, size_t Size) {
  const auto *Words = reinterpret_cast<const volatile uint32_t *>(uintptr_t(From) & ~uintptr_t(3));
  std::vector<uint32_t> Kept(Size / 4 + 1);
  for (size_t I = 0; I < Kept.size(); ++I) Kept[I] = Words[I];
  std::lock_guard<std::mutex> Guard(gLeftFramesLock);
  gLeftFrames->push_back(std::move(Kept));
}

}  // namespace

Processor *CurrentProcessor() { return tProcessor; }

// Loop may run before this constructor ends, so the members it uses have to be declared ahead of
// mThread.
Processor::Processor(unsigned Index) : mIndex(Index), mThread([this] { Loop(); }) {}

// The flag is set under the lock so that Loop cannot miss it between its check and its wait. The
// join would never end for a halted processor, which is why Machine's destructor gives those up
// first.
Processor::~Processor() {
  {
    std::lock_guard<std::mutex> Guard(mLock);
    mExit = true;
  }
  mWake.notify_all();
  mThread.join();
}

void Processor::Loop() {
  tProcessor = this;
  // A thread inherits its creator's MMX state; a processor out of reset
  // starts with MM7 clear.
  const uint64_t Reset = 0;
  __asm__ __volatile__("movq %0, %%mm7\n\temms" : : "m"(Reset));
  std::unique_lock<std::mutex> Guard(mLock);
  for (;;) {
    mWake.wait(Guard, [this] { return mHasJob || mExit; });
    if (mExit) return;
    std::function<void()> Job = std::move(mJob);
    mHasJob = false;
    Guard.unlock();
    RunJob(Job);
    Guard.lock();
    if (mHalted) return;  // reclaimed: the processor halted in Job and goes
    mJobDone = true;
    mDone.notify_all();
  }
}

// Runs Job on this processor and waits for it. False means that the processor halted and the job
// did not complete.
bool Processor::Run(const std::function<void()> &Job) {
  // Waiting here for the own thread to take a job would never end, so a nested call runs in place.
  if (tProcessor == this) {  // already on this processor (nested call)
    if (mHalted) return false;
    Job();
    return true;
  }
  Start(Job);
  return Finish();
}

// Hands over one job and returns at once. There is a single slot, so each Start needs its Finish
// before the next one, or the earlier job may be overwritten.
void Processor::Start(const std::function<void()> &Job) {
  std::unique_lock<std::mutex> Guard(mLock);
  // A halted processor takes no more work; the Finish that follows then returns false without
  // waiting.
  if (mHalted) return;
  mJob = Job;
  mHasJob = true;
  // Cleared together with the new job, or Finish would take the previous job's end for this one's.
  mJobDone = false;
  mWake.notify_all();
}

bool Processor::Finish() {
  std::unique_lock<std::mutex> Guard(mLock);
  mDone.wait(Guard, [this] { return mJobDone || mHalted; });
  return !mHalted;
}

void Processor::RunJob(const std::function<void()> &Job) {
  mJobFrameAddress = static_cast<const uint8_t *>(__builtin_frame_address(0));
  if (setjmp(mJobFrame) == 0) Job();
}

// The halted thread stays parked, its firmware frames as they were, for as
// long as the processor exists: other processors and the board may still
// read what those frames hold. When the processor goes, the thread jumps
// back to RunJob past those frames and ends. Nothing is unwound through
// them (module code is built without unwind tables, and the services it
// called stand inside the call) and nothing in them runs again. What the
// emulator's own frames among them own cannot be freed without unwinding
// them, so their bytes are kept (KeepLeftFrames), and what they own stays
// referenced: a few kilobytes per halt instead of a thread and its stack.
void Processor::HaltHere() {
  if (tProcessor != this) {
    std::fputs("emulator: a processor halted from another thread\n", stderr);
    std::abort();
  }
  {
    std::unique_lock<std::mutex> Guard(mLock);
    mHalted = true;
    mDone.notify_all();
    mWake.wait(Guard, [this] { return mExit; });
  }
  const auto *Here = static_cast<const uint8_t *>(__builtin_frame_address(0));
  if (Here < mJobFrameAddress) KeepLeftFrames(Here, size_t(mJobFrameAddress - Here));
  std::longjmp(mJobFrame, 1);
}

Machine::Machine(const CpuConfig &Cpu) : mCpu(Cpu), mClock(TscRate(Cpu)) {
  if (gMachine != nullptr) {
    std::fputs("emulator: only one machine may exist at a time\n", stderr);
    std::abort();
  }
  // Set before the processors exist and before the engine is installed, so that whatever they call
  // can already find the machine.
  gMachine = this;
  HostMachineAttach(&kOps);
  // ReadMsr answers 0 for an index that is not in this map.
  mMsrs[0x13A] = Cpu.Msr13A;
  mMsrs[0x128] = Cpu.Msr128;
  // Index 0 is the BSP, hence the <=: 3 APs make 4 processors.
  for (unsigned I = 0; I <= Cpu.ApCount; ++I) mProcessors.push_back(std::make_unique<Processor>(I));
  // Has to exist before UseEngine, which fills it through ExportMpServices.
  mMpServices = mFirmwareData.New<EFI_PEI_MP_SERVICES_PPI>();
  UseEngine(std::make_unique<HostEngine>());
}

// Replaces the engine. An exported function's address is the engine's own choice, so the MP
// services table is written again each time. Only firmware memory is mapped here: the RAMs and the
// services pointer that a PeiFoundation gives to the engine do not carry over, so the engine has
// to be chosen before the foundation is built.
void Machine::UseEngine(std::unique_ptr<FirmwareEngine> Engine) {
  mEngine = std::move(Engine);
  mEngine->MapMemory(mFirmwareData.Base(), mFirmwareData.Size(), mFirmwareData.Host(), FirmwareEngine::Memory::Ram,
                     "firmware memory");
  ExportMpServices();
}

void Machine::ExportMpServices() {
  FirmwareEngine &E = *mEngine;
  EFI_PEI_MP_SERVICES_PPI &P = *mMpServices;
  P.GetNumberOfProcessors =
      E.Exported<EFI_PEI_MP_SERVICES_GET_NUMBER_OF_PROCESSORS>(MpGetNumberOfProcessors, "GetNumberOfProcessors");
  P.GetProcessorInfo = E.Exported<EFI_PEI_MP_SERVICES_GET_PROCESSOR_INFO>(MpGetProcessorInfo, "GetProcessorInfo");
  P.StartupAllAPs = E.Exported<EFI_PEI_MP_SERVICES_STARTUP_ALL_APS>(MpStartupAllAps, "StartupAllAPs");
  P.StartupThisAP = E.Exported<EFI_PEI_MP_SERVICES_STARTUP_THIS_AP>(MpStartupThisAp, "StartupThisAP");
  P.SwitchBSP = E.Exported<EFI_PEI_MP_SERVICES_SWITCH_BSP>(MpSwitchBsp, "SwitchBSP");
  P.EnableDisableAP = E.Exported<EFI_PEI_MP_SERVICES_ENABLEDISABLEAP>(MpEnableDisableAp, "EnableDisableAP");
  P.WhoAmI = E.Exported<EFI_PEI_MP_SERVICES_WHOAMI>(MpWhoAmI, "WhoAmI");
}

Machine::~Machine() {
  // A halted processor's thread waits inside its object until the object
  // goes, and then ends without entering the engine or firmware again.
  mEngine.reset();
  mProcessors.clear();
  HostMachineAttach(nullptr);
  gMachine = nullptr;
}

Machine *Machine::Current() { return gMachine; }

// Every processor gets the pointer, the APs too, both in its own object and in the engine's state
// for it.
void Machine::SetServicesPointer(void *Services) {
  for (auto &Cpu : mProcessors) {
    Cpu->SetServicesPointer(Services);
    mEngine->SetServicesPointer(*Cpu, uint32_t(reinterpret_cast<uintptr_t>(Services)));
  }
}

// Targets are asked in list order and the first to claim the address answers. An address no one
// claims reads as all ones.
uint32_t Machine::MemRead(uint64_t Address, unsigned Width) {
  TraceAccess Trace(TraceKind::MemRead, Address, Width);
  uint32_t Value = 0;
  for (MemoryTarget *Target : mMemoryTargets) {
    if (Target->MemRead(Address, Width, Value)) {
      Trace.SetValue(Value);
      return Value;
    }
  }
  Trace.SetValue(AllOnes(Width));
  return AllOnes(Width);
}

// A write that no target claims is dropped, but it is traced all the same.
void Machine::MemWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  TraceAccess Trace(TraceKind::MemWrite, Address, Width, Value);
  for (MemoryTarget *Target : mMemoryTargets) {
    if (Target->MemWrite(Address, Width, Value)) return;
  }
}

// A bulk run would go past MemRead and MemWrite, where accesses are recorded, so an active trace
// turns it off.
bool Machine::BulkDeviceAccess() const { return mBulkDeviceAccess && !TraceActive(); }

MemoryRun Machine::ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) {
  return FirstClaimingRun(mMemoryTargets, Length, [&](MemoryTarget *Target, uint64_t Asked) {
    return Target->ResolveMemoryRun(Address, Asked, Access);
  });
}

uint32_t Machine::IoRead(uint16_t Port, unsigned Width) {
  // Counted before the targets are asked, so ports no one claims count too.
  ++mIoAccesses;
  TraceAccess Trace(TraceKind::IoRead, Port, Width);
  uint32_t Value = 0;
  for (IoTarget *Target : mIoTargets) {
    if (Target->IoRead(Port, Width, Value)) {
      Trace.SetValue(Value);
      return Value;
    }
  }
  Trace.SetValue(AllOnes(Width));
  return AllOnes(Width);
}

void Machine::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  ++mIoAccesses;
  TraceAccess Trace(TraceKind::IoWrite, Port, Width, Value);
  for (IoTarget *Target : mIoTargets) {
    if (Target->IoWrite(Port, Width, Value)) return;
  }
}

void Machine::Cpuid(uint32_t Leaf, uint32_t Registers[4]) const {
  Registers[0] = Registers[1] = Registers[2] = Registers[3] = 0;
  // A basic leaf above the maximum answers with the maximum leaf's data, as
  // the processors of this board do.
  if (Leaf > mCpu.MaxBasicLeaf && Leaf < 0x80000000u) {
    ++mLeavesBeyondMax;
    Leaf = mCpu.MaxBasicLeaf;
  }
  switch (Leaf) {
    case 0x0:
      Registers[0] = mCpu.MaxBasicLeaf;
      break;
    case 0x1:
      Registers[0] = mCpu.Signature;
      Registers[3] = mCpu.FeaturesEdx;
      break;
    case 0x15:
      Registers[0] = mCpu.TscDenominator;
      Registers[1] = mCpu.TscNumerator;
      Registers[2] = mCpu.CrystalHz;
      break;
    default:
      break;
  }
  if (TraceActive()) {
    TraceRecord(TraceKind::Cpuid, Leaf, 4, Registers[0], {},
                "ebx " + TraceHex(Registers[1], 8) + " ecx " + TraceHex(Registers[2], 8) + " edx " +
                    TraceHex(Registers[3], 8));
  }
}

// An index without an entry reads as 0 and raises no fault.
uint64_t Machine::ReadMsr(uint32_t Index) const {
  auto It = mMsrs.find(Index);
  const uint64_t Value = It == mMsrs.end() ? 0 : It->second;
  TraceRecord(TraceKind::MsrRead, Index, 8, Value, {});
  return Value;
}

// Any access other than a pause starts the count again, so a loop that polls a register or the
// counter between its pauses is not taken for a dead loop.
void Machine::NoteActivity() {
  if (Processor *Cpu = CurrentProcessor()) Cpu->ConsecutivePauses = 0;
}

// Reading moves the clock on, so firmware that spins on the counter until a deadline gets there.
// The same ticks are charged to the reading processor, which StartupAllAps needs to tell the APs'
// times apart.
uint64_t Machine::ReadTsc() {
  NoteActivity();
  if (Processor *Cpu = CurrentProcessor()) Cpu->TicksSpent += mCpu.TicksPerTscRead;
  return mClock.ReadAndAdvance(mCpu.TicksPerTscRead);
}

void Machine::Pause() {
  mClock.Advance(mCpu.TicksPerPause);
  Processor *Cpu = CurrentProcessor();
  if (Cpu == nullptr) return;
  Cpu->TicksSpent += mCpu.TicksPerPause;
  // The pause that brings the count to the limit does not return: HaltHere parks this thread.
  if (++Cpu->ConsecutivePauses >= kDeadLoopPauses) Cpu->HaltHere();
}

// StartupAllAPs as the PI MP services define it. In single-thread mode the
// APs run one after another in ascending order, and those whose turn comes
// after the time-out never start; otherwise they run at once. The board has
// one clock for all processors, so the time the APs took is, at once, the
// longest time any of them spent on its own counter reads and pauses. An AP
// that never returns stops in the dead-loop detection: with a time-out the
// call then returns EFI_TIMEOUT; without one (0: no limit) the BSP waits for
// it for ever, and stops as well.
EFI_STATUS Machine::StartupAllAps(EFI_AP_PROCEDURE Procedure, bool SingleThread, uint64_t TimeoutUs,
                                  void *Argument) {
  if (Procedure == nullptr) return EFI_INVALID_PARAMETER;
  Processor *Caller = CurrentProcessor();
  if (Caller != nullptr && Caller->Index() != 0) return EFI_DEVICE_ERROR;
  if (ApCount() == 0) return EFI_NOT_STARTED;
  ++mApStartups;
  const uint64_t Limit = mClock.MicrosecondsToTicks(TimeoutUs);
  uint64_t Took = 0;
  const bool AllReturned = RunAllAps(Procedure, SingleThread, TimeoutUs, Limit, Argument, Took);
  if (TimeoutUs == 0) {
    if (AllReturned) return EFI_SUCCESS;
    if (Caller != nullptr) Caller->HaltHere();
    return EFI_TIMEOUT;  // a host thread that is no processor does not wait for ever
  }
  return AllReturned && Took <= Limit ? EFI_SUCCESS : EFI_TIMEOUT;
}

// Whether every AP returned from Procedure; Took is the time they took. Its
// own function, so that the caller halts holding nothing of it.
bool Machine::RunAllAps(EFI_AP_PROCEDURE Procedure, bool SingleThread, uint64_t TimeoutUs, uint64_t Limit,
                        void *Argument, uint64_t &Took) {
  const uint64_t Start = mClock.Now();
  std::vector<uint8_t> Returned(ApCount(), 0);
  if (SingleThread) {
    for (unsigned I = 0; I < ApCount(); ++I) {
      if (TimeoutUs != 0 && mClock.Now() - Start > Limit) break;
      Returned[I] = RunApProcedure(I, Procedure, Argument);
    }
    Took = mClock.Now() - Start;
  } else {
    // Every AP is given the procedure before the first is waited for.
    std::vector<uint64_t> Before(ApCount(), 0);
    for (unsigned I = 0; I < ApCount(); ++I) {
      Before[I] = Ap(I).TicksSpent;
      Ap(I).Start(ApProcedureJob(I, Procedure, Argument));
    }
    for (unsigned I = 0; I < ApCount(); ++I) {
      Returned[I] = Ap(I).Finish();
      Took = std::max(Took, Ap(I).TicksSpent - Before[I]);
    }
  }
  return std::find(Returned.begin(), Returned.end(), 0) == Returned.end();
}

// The job runs later on another thread, so it holds copies of the procedure and its argument. Cpu
// refers to the processor itself, which the machine owns. The argument goes to firmware as one
// 32-bit word.
std::function<void()> Machine::ApProcedureJob(unsigned Index, EFI_AP_PROCEDURE Procedure, void *Argument) {
  Processor &Cpu = Ap(Index);
  return [this, &Cpu, Procedure, Argument] {
    mEngine->Call(Cpu, uint32_t(reinterpret_cast<uintptr_t>(Procedure)), {uint32_t(reinterpret_cast<uintptr_t>(Argument))});
  };
}

bool Machine::RunApProcedure(unsigned Index, EFI_AP_PROCEDURE Procedure, void *Argument) {
  return Ap(Index).Run(ApProcedureJob(Index, Procedure, Argument));
}

// MM7 belongs to the thread, so it has to be read on the AP's own. Run waits for the job, which
// makes the references to locals sound; a halted AP runs nothing and gives 0.
uint64_t Machine::ApMm7(unsigned Index) {
  uint64_t Value = 0;
  Processor &Cpu = Ap(Index);
  Cpu.Run([&] { Value = mEngine->ReadMm7(Cpu); });
  return Value;
}

}  // namespace Emu
