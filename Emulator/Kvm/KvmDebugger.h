// The KVM engine's side of gdb's remote protocol (all-stop): every
// processor waits at a gate before it enters its virtual CPU while the
// board is stopped; a processor that meets a breakpoint, a step, a watch
// or a stop of its own stops them all and reports it; breakpoints are INT3
// bytes in guest memory and the virtual CPUs' debug registers.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Emulator/GdbStub.h"
#include "Emulator/KvmEngine.h"

namespace Emu {

class KvmEngine::Debugger final : public Gdb::Target {
public:
  Debugger(KvmEngine &Engine, std::function<std::string(const std::string &)> DebugFileOf);
  ~Debugger() override;

  Gdb::Stub &Server() { return mStub; }
  bool Attach(uint32_t Seconds);
  void End(int Code);

  // The run loop's calls, on C's own thread.
  void Gate(Cpu &C);
  void DebugExit(Cpu &C);
  // An instruction KVM could not carry out at Eip: true when it was one of
  // the stub's INT3 bytes (reported, or gone since: C runs on).
  bool BreakpointHit(Cpu &C, uint32_t Eip);
  void GuestStopped(Cpu &C, const GuestStop &S);
  void LibrariesChanged();
  // A guest write that the engine carried out on a write-protected page:
  // the address of the write watch it overlaps, if any.
  std::optional<uint32_t> WatchedWrite(uint32_t Address, uint32_t Length);
  // C's instruction wrote the watched range at Address and is complete.
  void WatchHit(Cpu &C, uint32_t Address);
  // C is the processor gdb steps; StepDone: its step's instruction is complete.
  bool Stepping(const Cpu &C) const;
  void StepDone(Cpu &C);

  // Gdb::Target
  unsigned ThreadCount() const override;
  std::string ThreadName(unsigned Thread) const override;
  bool ReadRegisters(unsigned Thread, Gdb::X86Registers &R) override;
  bool WriteRegisters(unsigned Thread, const Gdb::X86Registers &R) override;
  bool ReadMemory(uint64_t Address, uint8_t *Out, size_t Length) override;
  bool WriteMemory(uint64_t Address, const uint8_t *Data, size_t Length) override;
  bool InsertBreakpoint(Gdb::BreakKind Kind, uint64_t Address, uint64_t Length) override;
  bool RemoveBreakpoint(Gdb::BreakKind Kind, uint64_t Address, uint64_t Length) override;
  void Resume(const Gdb::ResumeAction &Action) override;
  void Interrupt() override;
  std::string Libraries() override;
  std::string Executable() override;
  void Detach() override;

private:
  struct Watch {
    Gdb::BreakKind Kind;
    uint32_t Address;
    uint32_t Length;
    // A write watch whose page is write-protected: its hits are the engine's
    // write exits (WatchedWrite), whatever the debug registers see.
    bool PageProtected = false;
  };
  // Stops the board with Event and tells gdb once every processor is out of
  // its virtual CPU; Self (the reporting processor, or none for a host
  // thread) then waits until gdb lets it go on.
  void StopAndWait(const Gdb::StopEvent &Event, Cpu *Self);
  bool BeginStop(const Gdb::StopEvent &Event, Cpu *Self, std::unique_lock<std::mutex> &Guard);
  void WaitWhileStopped(Cpu *Self, std::unique_lock<std::mutex> &Guard);
  bool MustWait(const Cpu &C) const;
  void KickUntilQuiet(const Cpu *Self);
  void ApplySettings(Cpu &C);
  void RemoveAll();
  void Unprotect(const Watch &W);
  Cpu *CurrentCpu();
  std::optional<uint32_t> SegmentOf(const Image &I, const std::string &File);
  // Guest RAM holding [Address, Address + Length), split by slot.
  bool ForEachRange(uint64_t Address, size_t Length, const std::function<void(uint32_t, size_t, size_t)> &Visit);

  KvmEngine &mEngine;
  std::function<std::string(const std::string &)> mDebugFileOf;
  std::string mExecutable;
  Gdb::Stub mStub;
  mutable std::mutex mLock;
  std::condition_variable mWake;
  bool mAttached = false;
  bool mStopped = false;
  Gdb::ResumeAction mAction;
  uint32_t mGeneration = 1;  // of the debug settings every processor takes
  std::map<uint32_t, uint8_t> mPlanted;  // INT3 address, the byte it covers
  std::set<uint32_t> mEverPlanted;
  std::vector<Watch> mWatches;  // debug registers 0 to 3
};

}  // namespace Emu
