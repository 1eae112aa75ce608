// Memory that the board hands to firmware: PPIs the board installs, the
// PEI services table, platform data blocks, another module's frame buffer.
// It is RAM at one fixed range, the same address for the emulator and for
// firmware under every engine, allocated once and never freed while the
// board lives. Where the board wants it, MapFixed places other RAM (the
// Foundation's temporary and permanent memory) at a chosen address too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <vector>

namespace Emu {

// Maps Size bytes of zeroed RAM at Preferred when that range is free, or
// anywhere otherwise. Throws std::runtime_error when no memory is left.
void *MapFixed(uint32_t Preferred, uint32_t Size, const std::string &What);

class FirmwareMemory {
public:
  // Where the board's firmware data lives and how much of it there may be.
  static constexpr uint32_t kPreferredBase = 0x02000000;
  static constexpr uint32_t kSize = 0x04000000;

  FirmwareMemory();
  ~FirmwareMemory();
  FirmwareMemory(const FirmwareMemory &) = delete;
  FirmwareMemory &operator=(const FirmwareMemory &) = delete;

  uint32_t Base() const { return uint32_t(reinterpret_cast<uintptr_t>(mBase)); }
  uint32_t Size() const { return kSize; }
  void *Host() const { return mBase; }

  // Zeroed bytes, aligned to Alignment (a power of two). Throws
  // std::bad_alloc when the range is used up.
  void *Allocate(size_t Bytes, size_t Alignment = 8);
  template <typename T> T *New() { return new (Allocate(sizeof(T), alignof(T) < 8 ? 8 : alignof(T))) T{}; }
  template <typename T> T *Copy(const T &Value) {
    T *At = New<T>();
    std::memcpy(static_cast<void *>(At), &Value, sizeof(T));
    return At;
  }
  // Whether Bytes at Alignment still fit.
  bool CanAllocate(size_t Bytes, size_t Alignment = 8) const {
    const size_t Start = (mUsed + Alignment - 1) & ~(Alignment - 1);
    return Start <= kSize && Bytes <= kSize - Start;
  }
  // A copy of Bytes; its address as firmware sees it.
  uint8_t *Copy(const std::vector<uint8_t> &Bytes, size_t Alignment = 8);

private:
  uint8_t *mBase = nullptr;
  size_t mUsed = 0;
};

}  // namespace Emu
