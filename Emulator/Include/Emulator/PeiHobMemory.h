// The Foundation's memory: temporary and permanent RAM, the HOB list that
// starts with the hand-off table, pool blocks (memory-pool HOBs) and pages
// taken from the top of free memory, with accounting and fault injection,
// and the move of all of it to permanent memory. In the sanitizer and fuzz
// builds every byte of that RAM that no one was handed is poisoned.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include <PiPei.h>

#include "Emulator/BoardConfig.h"

namespace Emu {

struct AllocationRecord {
  enum class Kind { Pool, Pages, Hob } Type;
  uint32_t Size; // bytes requested (pages: bytes of the pages)
  EFI_STATUS Status;
  uint32_t Address; // 0 on failure
  uint32_t Caller = 0; // firmware's return address of the service call; 0 for the board's own
};

struct GuidHobView {
  EFI_GUID Name;
  uint32_t Address;         // of the HOB header
  uint16_t HobLength;       // rounded
  uint16_t RequestedLength; // as asked of CreateHob
  const uint8_t *Data;      // GUID HOB data
  uint32_t DataLength;      // RequestedLength - 24
};

// Where the move to permanent memory took each byte of temporary memory: the
// HOB list to the bottom of permanent memory, the pages to its top, each by
// its own distance. Addresses outside both ranges stay.
struct MemoryMove {
  uint32_t HobBase = 0, HobEnd = 0, NewHobBase = 0;
  uint32_t PagesBase = 0, PagesEnd = 0, NewPagesBase = 0;

  uint64_t operator()(uint64_t Address) const {
    if (Address >= HobBase && Address < HobEnd)
      return Address - HobBase + NewHobBase;
    if (Address >= PagesBase && Address < PagesEnd)
      return Address - PagesBase + NewPagesBase;
    return Address;
  }
  // Writes only a pointer that moves: the descriptors of a module that runs
  // in place are read-only (in flash), and a PEI core leaves them alone.
  template <typename T> void Pointer(T *&Value) const {
    const uint32_t Address = uint32_t(reinterpret_cast<uintptr_t>(Value));
    const uint64_t NewAddress = (*this)(Address);
    if (NewAddress != Address)
      Value = reinterpret_cast<T *>(uintptr_t(NewAddress));
  }
};

class PeiHobMemory {
public:
  PeiHobMemory(const MemoryConfig &Memory, const AllocationFaultConfig &Faults,
               uint32_t BootMode);
  ~PeiHobMemory();
  PeiHobMemory(const PeiHobMemory &) = delete;
  PeiHobMemory &operator=(const PeiHobMemory &) = delete;

  EFI_STATUS CreateHob(uint16_t Type, uint16_t Length, void **Hob);
  EFI_STATUS AllocatePool(UINTN Size, void **Buffer);
  EFI_STATUS AllocatePages(EFI_MEMORY_TYPE Type, UINTN Pages,
                           EFI_PHYSICAL_ADDRESS *Memory);
  void SetBootMode(uint32_t BootMode) { mPhit->BootMode = BootMode; }

  // Moves the HOB list (pool blocks included) and the pages to permanent
  // memory, rebases what the list records, and makes temporary RAM
  // inaccessible. Returns the move so that other records can follow it.
  MemoryMove MoveToPermanentMemory();
  bool OnPermanentMemory() const { return mOnPermanentMemory; }

  EFI_HOB_HANDOFF_INFO_TABLE *Phit() const { return mPhit; }
  std::vector<GuidHobView> GuidHobs() const;
  const std::vector<AllocationRecord> &Allocations() const {
    return mAllocations;
  }
  void SetAllocationFaults(const AllocationFaultConfig &Faults) {
    mFaults = Faults;
    mCounted = 0;
  }
  uint32_t CountedAllocations() const { return mCounted; }
  uint32_t TemporaryRamBase() const { return mTempBase; }
  uint32_t TemporaryRamSize() const { return mTempSize; }
  uint32_t PermanentRamBase() const { return mPermBase; }
  uint32_t PermanentRamSize() const { return mPermSize; }

private:
  struct PagesRecord {
    uint32_t Base, Bytes;
    uint32_t HobOffset; // of the memory-allocation HOB, from the PHIT
  };
  bool CountAllocation(AllocationRecord::Kind Kind);
  // Stop the boot with a named corruption when firmware rewrote the hand-off
  // HOB's fields (every allocation) or broke the chain (the move).
  void CheckHandOff() const;
  void CheckChain() const;
  uint64_t PagesFloor() const;
  // Poisons the RAM no one owns and unpoisons what was handed out (see
  // Emulator/Core/AsanPoison.h; nothing outside the sanitizer builds).
  void MarkOwnedRam();
  // A new HOB of Length bytes (rounded up to 8) at the end of the list, its
  // body filled with Fill.
  void *CreateHobUncounted(uint16_t Type, uint16_t Length, uint8_t Fill);

  AllocationFaultConfig mFaults;
  uint32_t mCounted = 0;
  uint8_t *mTempRam = nullptr;
  uint32_t mTempBase = 0, mTempSize = 0;
  uint8_t *mPermRam = nullptr;
  uint32_t mPermBase = 0, mPermSize = 0;
  bool mOnPermanentMemory = false;
  EFI_HOB_HANDOFF_INFO_TABLE *mPhit = nullptr;
  // (HOB offset from the PHIT, requested length) of each CreateHob, in
  // offset order; pool blocks are recorded in mAllocations alone.
  std::vector<std::pair<uint32_t, uint16_t>> mRequestedLengths;
  std::vector<AllocationRecord> mAllocations;
  std::vector<PagesRecord> mPages; // pages handed out, in order
};

} // namespace Emu
