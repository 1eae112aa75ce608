// Virtual time of the emulated board. The time-stamp counter is this clock:
// it advances on every RDTSC and PAUSE and whenever a device or the Stall PPI
// says time passes, so waits are repeatable and never depend on the host.
#pragma once

#include <atomic>
#include <cstdint>

namespace Emu {

class VirtualClock {
public:
  explicit VirtualClock(uint64_t TicksPerSecond = 48'000'000) : mTicksPerSecond(TicksPerSecond) {}

  // A plain 64-bit atomic load compiles to an x87 load/store pair on IA32,
  // which would overwrite MM7; an add of 0 is a locked cmpxchg8b instead.
  uint64_t Now() const { return mTicks.fetch_add(0, std::memory_order_relaxed); }
  void Advance(uint64_t Ticks) { mTicks.fetch_add(Ticks, std::memory_order_relaxed); }
  // Returns the value before the advance (what an RDTSC reads).
  uint64_t ReadAndAdvance(uint64_t Ticks) { return mTicks.fetch_add(Ticks, std::memory_order_relaxed); }

  uint64_t TicksPerSecond() const { return mTicksPerSecond; }
  void SetTicksPerSecond(uint64_t Value) { mTicksPerSecond = Value ? Value : 1; }
  uint64_t MicrosecondsToTicks(uint64_t Us) const { return Us * mTicksPerSecond / 1'000'000; }
  uint64_t NowMicroseconds() const { return Now() * 1'000'000 / mTicksPerSecond; }

private:
  mutable std::atomic<uint64_t> mTicks{0};
  uint64_t mTicksPerSecond;
};

}  // namespace Emu
