// Targets of memory and I/O cycles on the emulated board. Widths are 1, 2 or
// 4 bytes; a target returns false when it does not claim the cycle, and the
// bus then reads all ones (or drops the write), as a master abort does.
#pragma once

#include <cstdint>

namespace Emu {

class MemoryTarget {
public:
  virtual ~MemoryTarget() = default;
  virtual bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) = 0;
  virtual bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) = 0;
};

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
