/*
 * Maps one block of anonymous memory, at a preferred address if it is free, and hands out aligned
 * pieces from its start upward. Pieces are not freed singly; the destructor unmaps the whole
 * block.
 */
#include "Emulator/FirmwareMemory.h"

#include <sys/mman.h>

#include <stdexcept>

namespace Emu {

void *MapFixed(uint32_t Preferred, uint32_t Size, const std::string &What) {
  constexpr int kProtection = PROT_READ | PROT_WRITE;
  constexpr int kFlags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void *Want = reinterpret_cast<void *>(uintptr_t(Preferred));
  void *Map = MAP_FAILED;
  if (Preferred != 0) {
    Map = mmap(Want, Size, kProtection, kFlags | MAP_FIXED_NOREPLACE, -1, 0);
    if (Map != MAP_FAILED && Map != Want) {  // a kernel that took the address as a hint only
      munmap(Map, Size);
      Map = MAP_FAILED;
    }
  }
  // Reached when no address was asked for or the wanted one is taken, so callers must use the
  // returned address.
  if (Map == MAP_FAILED) Map = mmap(nullptr, Size, kProtection, kFlags, -1, 0);
  if (Map == MAP_FAILED) throw std::runtime_error("cannot map " + What);
  return Map;
}

FirmwareMemory::FirmwareMemory()
    : mBase(static_cast<uint8_t *>(MapFixed(kPreferredBase, kSize, "the board's firmware memory"))) {}

FirmwareMemory::~FirmwareMemory() { munmap(mBase, kSize); }

// Alignment must be a power of two for the mask to work: 0x13 bytes used with alignment 8 gives a
// start of 0x18.
void *FirmwareMemory::Allocate(size_t Bytes, size_t Alignment) {
  const size_t Start = (mUsed + Alignment - 1) & ~(Alignment - 1);
  // Comparing with the space left avoids the overflow that Start + Bytes could have.
  if (Start > kSize || Bytes > kSize - Start) throw std::bad_alloc();
  mUsed = Start + Bytes;
  return mBase + Start;
}

uint8_t *FirmwareMemory::Copy(const std::vector<uint8_t> &Bytes, size_t Alignment) {
  auto *At = static_cast<uint8_t *>(Allocate(Bytes.empty() ? 1 : Bytes.size(), Alignment));
  if (!Bytes.empty()) std::memcpy(At, Bytes.data(), Bytes.size());
  return At;
}

}  // namespace Emu
