// Targets of memory and I/O cycles on the emulated board. Widths are 1, 2 or
// 4 bytes; a target returns false when it does not claim the cycle, and the
// bus then reads all ones (or drops the write), as a master abort does.
#pragma once

#include <cstdint>

namespace Emu {

enum class MemoryAccess : uint8_t { Read, Write };

// A stretch of memory cycles whose route is resolved once: the Length bytes
// from its first address that one route serves alike, and what a byte cycle
// there does. Bulk copies and fills use it to touch the bytes directly with
// exactly the effect the cycles would have had.
struct MemoryRun {
  enum class Kind : uint8_t {
    Cycles,     // no bulk form here: carry these bytes as cycles
    Unclaimed,  // nothing claims them: reads give all ones, writes are dropped
    Bytes,      // plain bytes of a device, without side effects
  };
  Kind Type = Kind::Cycles;
  uint64_t Length = 0;               // at least 1
  uint8_t *Bytes = nullptr;          // Kind::Bytes: the device's bytes of the run
  uint64_t *WrittenBytes = nullptr;  // Kind::Bytes, writes: the device's count of bytes written, or null
};

class MemoryTarget {
public:
  virtual ~MemoryTarget() = default;
  virtual bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) = 0;
  virtual bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) = 0;
  // The route of byte cycles from Address, for at most Length (> 0) bytes.
  // A target that answers for its cycles here must answer as MemRead and
  // MemWrite behave; the default asks for cycles.
  virtual MemoryRun ResolveMemoryRun(uint64_t /*Address*/, uint64_t Length, MemoryAccess /*Access*/) {
    return {MemoryRun::Kind::Cycles, Length};
  }
};

// Asks Targets in order, as a bus offers a cycle: the first that claims the
// run's first byte answers; a target that claims nothing of a prefix lets
// the next one answer for that prefix. Each Targets[i] is a pointer-like.
template <typename TargetRange, typename ResolveFn>
MemoryRun FirstClaimingRun(const TargetRange &Targets, uint64_t Length, ResolveFn &&Resolve) {
  MemoryRun Run{MemoryRun::Kind::Unclaimed, Length};
  for (const auto &Target : Targets) {
    MemoryRun Answer = Resolve(Target, Run.Length);
    if (Answer.Length == 0 || Answer.Length > Run.Length) Answer.Length = Run.Length;
    if (Answer.Type != MemoryRun::Kind::Unclaimed) return Answer;
    Run.Length = Answer.Length;
  }
  return Run;
}

class IoTarget {
public:
  virtual ~IoTarget() = default;
  virtual bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) = 0;
  virtual bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) = 0;
};

constexpr uint32_t AllOnes(unsigned Width) {
  return Width >= 4 ? 0xFFFFFFFFu : ((1u << (8 * Width)) - 1u);
}

}  // namespace Emu
