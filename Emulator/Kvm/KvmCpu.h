// A processor of the KVM engine: its virtual CPU and what the run loop,
// the progress watch and the debugger know of it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>

#include "Emulator/KvmEngine.h"
#include "Emulator/Machine.h"
#include "KvmVm.h"

namespace Emu {

struct KvmEngine::Cpu {
  Cpu(Kvm::Vm &Vm, Processor &P) : Owner(P), V(Vm, P.Index()) {}
  Processor &Owner;
  Kvm::Vcpu V;
  uint32_t StackTop = 0;
  unsigned Depth = 0;          // calls into firmware in progress
  bool NestedCall = false;     // firmware ran since the last MM7 reading
  std::atomic<bool> InGuest{false};
  std::atomic<uint32_t> ExitCount{0};
  std::atomic<uint32_t> QuietLooks{0};  // progress-watch looks without an exit
  std::atomic<bool> HasThread{false};
  pthread_t Thread{};
  unsigned PauseLooks = 0;
  // The debugger's: the processor waits at its gate, the debug settings it
  // last took, a kick of the debugger's (not a look of the progress watch),
  // EAX overwritten by the engine's stub (at a fault or a service's stop).
  bool Parked = false;
  uint32_t DebugGeneration = 0;
  std::atomic<bool> DebugKick{false};
  bool EaxLost = false;
};

}  // namespace Emu
