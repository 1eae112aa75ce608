// The built-in board booted to the console client's lines on the screen
// (the client returns once it has printed them), the PE32 images on KVM
// virtual CPUs against the shared-object images on the host engine, in one
// run: Ratio = KVM time / host time. The goal for the KVM boot is 0.3 s.
// Also shown: each engine's time to BlockAttest's return (the hashing of the
// boot-block volumes) and the KVM engine's exits.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "Emulator/Board.h"
#include "Emulator/KvmEngine.h"

namespace {

using Clock = std::chrono::steady_clock;

struct BootTimes {
  double ToAttestation = 0;  // seconds from the dispatch's start to BlockAttest's return
  double ToConsole = 0;      // ... to the console client's return
  uint64_t Exits = 0;
};

BootTimes TimeBoot(const std::string &Engine) {
  Emu::BoardConfig Config;
  Config.Engine = Engine;
  Emu::Board Board(Config);
  BootTimes T;
  const auto Start = Clock::now();
  auto Since = [&] { return std::chrono::duration<double>(Clock::now() - Start).count(); };
  Board.Boot([&](const Emu::ModuleRun &Run) {
    if (Run.Name == "BlockAttest") T.ToAttestation = Since();
    if (Run.Name == "ConsoleClient") T.ToConsole = Since();
  });
  if (Emu::KvmEngine *Kvm = Board.Kvm()) {
    for (unsigned K = 0; K < unsigned(Emu::KvmEngine::Exit::Count); ++K) {
      if (Emu::KvmEngine::Exit(K) != Emu::KvmEngine::Exit::Interrupted) T.Exits += Kvm->Exits(Emu::KvmEngine::Exit(K));
    }
  }
  return T;
}

void BootToConsole(benchmark::State &State) {
  if (const std::string Why = Emu::KvmUnavailableReason(); !Why.empty()) {
    State.SkipWithError(("the KVM engine cannot run here: " + Why).c_str());
    return;
  }
  constexpr int kHostBoots = 5;
  for (auto _ : State) {
    BootTimes Host;
    for (int I = 0; I < kHostBoots; ++I) {
      const BootTimes One = TimeBoot("host");
      Host.ToAttestation += One.ToAttestation / kHostBoots;
      Host.ToConsole += One.ToConsole / kHostBoots;
    }
    const BootTimes Kvm = TimeBoot("kvm");
    State.SetIterationTime(Kvm.ToConsole);
    State.counters["HostToConsole_s"] = Host.ToConsole;
    State.counters["KvmToConsole_s"] = Kvm.ToConsole;
    State.counters["Ratio"] = Host.ToConsole > 0 ? Kvm.ToConsole / Host.ToConsole : 0;
    State.counters["HostToAttestation_s"] = Host.ToAttestation;
    State.counters["KvmToAttestation_s"] = Kvm.ToAttestation;
    State.counters["KvmExits"] = double(Kvm.Exits);
    State.counters["GoalMet"] = Kvm.ToConsole < 0.3 ? 1 : 0;
  }
}
BENCHMARK(BootToConsole)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
