// The emulated machine: processors as host threads (each with its real MM7
// and an emulated IDT whose preceding word holds the PEI services pointer),
// CPUID and MSRs from the board, a virtual time-stamp counter, and the
// memory and I/O buses that firmware reaches through the host backend.
#pragma once

#include <atomic>
#include <condition_variable>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <Ppi/MpServices.h>

#include "Emulator/BoardConfig.h"
#include "Emulator/Bus.h"
#include "Emulator/Clock.h"
#include "Emulator/FirmwareEngine.h"
#include "Emulator/FirmwareMemory.h"
#include "Emulator/ReadLog.h"

namespace Emu {

// One emulated processor: a host thread that runs jobs as firmware.
class Processor {
public:
  explicit Processor(unsigned Index);
  ~Processor();
  Processor(const Processor &) = delete;
  Processor &operator=(const Processor &) = delete;

  unsigned Index() const { return mIndex; }
  // Runs Job on this processor; returns false when the processor halted.
  bool Run(const std::function<void()> &Job);
  // Run in two halves, so that several processors run at once: Start hands
  // Job over (nothing when the processor halted), Finish waits for it and
  // returns false when the processor halted. From another thread only.
  void Start(const std::function<void()> &Job);
  bool Finish();
  bool Halted() const { return mHalted; }
  // Called on this processor's own thread when firmware stopped it for good:
  // reports the halt and never returns. The thread waits until the
  // processor is destroyed, and then ends.
  [[noreturn]] void HaltHere();

  uint32_t IdtBase() const { return uint32_t(reinterpret_cast<uintptr_t>(&mIdt[1])); }
  void SetServicesPointer(void *Services) { mIdt[0] = uint32_t(reinterpret_cast<uintptr_t>(Services)); }
  uint32_t ConsecutivePauses = 0;
  uint64_t TicksSpent = 0;  // board time this processor's counter reads and pauses took

private:
  void Loop();
  // Runs Job; returns early when HaltHere ends the halted thread.
  void RunJob(const std::function<void()> &Job);

  unsigned mIndex;
  alignas(8) uint32_t mIdt[1 + 256 * 2] = {};
  std::mutex mLock;
  std::condition_variable mWake;
  std::condition_variable mDone;
  std::function<void()> mJob;
  bool mHasJob = false;
  bool mJobDone = false;
  bool mExit = false;
  bool mHalted = false;
  std::jmp_buf mJobFrame;  // where the job running now was started
  const uint8_t *mJobFrameAddress = nullptr;
  std::thread mThread;
};

class Machine {
public:
  explicit Machine(const CpuConfig &Cpu);
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  static Machine *Current();

  // How the processors execute firmware (the host engine unless the board
  // chose another), and the memory the board hands to firmware.
  FirmwareEngine &Engine() { return *mEngine; }
  void UseEngine(std::unique_ptr<FirmwareEngine> Engine);
  FirmwareMemory &FirmwareData() { return mFirmwareData; }

  VirtualClock &Clock() { return mClock; }
  // What firmware read from MSRs, CPUID leaf 1 and the register-access service.
  ReadLog &Reads() { return mReads; }
  const CpuConfig &Cpu() const { return mCpu; }
  void SetMsr(uint32_t Index, uint64_t Value) { mMsrs[Index] = Value; }

  // Buses. Memory targets are asked in order; the first that claims wins.
  void AddMemoryTarget(MemoryTarget *Target) { mMemoryTargets.push_back(Target); }
  void AddIoTarget(IoTarget *Target) { mIoTargets.push_back(Target); }
  uint32_t MemRead(uint64_t Address, unsigned Width);
  void MemWrite(uint64_t Address, unsigned Width, uint32_t Value);
  // The route of byte cycles from Address (at most Length bytes), resolved
  // once for a bulk copy or fill; see MemoryRun.
  MemoryRun ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access);
  // Whether bulk copies and fills of device memory may use resolved runs:
  // on by default, off while a trace records every cycle. Off, they go cycle
  // by cycle, the reference they must match.
  bool BulkDeviceAccess() const;
  void SetBulkDeviceAccess(bool On) { mBulkDeviceAccess = On; }
  uint32_t IoRead(uint16_t Port, unsigned Width);
  void IoWrite(uint16_t Port, unsigned Width, uint32_t Value);
  uint64_t IoAccesses() const { return mIoAccesses; }

  // Processors.
  Processor &Bsp() { return *mProcessors[0]; }
  unsigned ApCount() const { return unsigned(mProcessors.size() - 1); }
  Processor &Ap(unsigned Index) { return *mProcessors[Index + 1]; }
  void SetServicesPointer(void *Services);
  // Runs Job on the boot-strap processor; nothing when it halted.
  bool RunOnBsp(const std::function<void()> &Job) { return Bsp().Run(Job); }
  // MM7 of an application processor, read on that processor.
  uint64_t ApMm7(unsigned Index);
  EFI_PEI_MP_SERVICES_PPI *MpServices() { return mMpServices; }
  // Number of StartupAllAPs calls served.
  unsigned ApStartups() const { return mApStartups; }

  // Instruction handlers (reached through the host machine interface).
  void Cpuid(uint32_t Leaf, uint32_t Registers[4]) const;
  // CPUID queries of basic leaves above the maximum basic leaf: firmware
  // that makes them reads another leaf's data.
  uint32_t LeavesBeyondMaxBasicLeaf() const { return mLeavesBeyondMax.load(); }
  uint64_t ReadMsr(uint32_t Index) const;
  uint64_t ReadTsc();
  void Pause();
  void NoteActivity();

  // StartupAllAPs: TimeoutUs 0 means no limit.
  EFI_STATUS StartupAllAps(EFI_AP_PROCEDURE Procedure, bool SingleThread, uint64_t TimeoutUs, void *Argument);
  // Runs firmware's Procedure on application processor Index through the
  // engine; false when that processor halted.
  bool RunApProcedure(unsigned Index, EFI_AP_PROCEDURE Procedure, void *Argument);
  std::function<void()> ApProcedureJob(unsigned Index, EFI_AP_PROCEDURE Procedure, void *Argument);

private:
  void ExportMpServices();
  bool RunAllAps(EFI_AP_PROCEDURE Procedure, bool SingleThread, uint64_t TimeoutUs, uint64_t Limit, void *Argument,
                 uint64_t &Took);

  CpuConfig mCpu;
  VirtualClock mClock;
  ReadLog mReads;
  std::map<uint32_t, uint64_t> mMsrs;
  std::vector<MemoryTarget *> mMemoryTargets;
  std::vector<IoTarget *> mIoTargets;
  std::vector<std::unique_ptr<Processor>> mProcessors;
  FirmwareMemory mFirmwareData;
  std::unique_ptr<FirmwareEngine> mEngine;
  EFI_PEI_MP_SERVICES_PPI *mMpServices = nullptr;
  uint64_t mIoAccesses = 0;
  mutable std::atomic<uint32_t> mLeavesBeyondMax{0};
  unsigned mApStartups = 0;
  bool mBulkDeviceAccess = true;
};

// The processor the calling host thread is, or null on a non-firmware thread.
Processor *CurrentProcessor();

}  // namespace Emu
