// Plain loads and stores at an unrouted device range: a store is dropped, a
// load reads all ones, each is counted, and nothing crashes; outside a claim
// a fault stays a fault.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>

#include "Emulator/UnroutedMemory.h"

namespace {

using Emu::UnroutedMemory::Claim;
using Emu::UnroutedMemory::Counts;
using Emu::UnroutedMemory::Forget;
using Emu::UnroutedMemory::Release;

constexpr size_t kLength = 64 * 1024;

// An address range that nothing is mapped at: reserved, then given back.
uintptr_t UnmappedRange() {
  void *At = mmap(nullptr, kLength, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  EXPECT_NE(At, MAP_FAILED);
  munmap(At, kLength);
  return reinterpret_cast<uintptr_t>(At);
}

class UnroutedMemoryTest : public ::testing::Test {
protected:
  ~UnroutedMemoryTest() override { Forget(&Owner); }
  int Owner = 0;
};

TEST_F(UnroutedMemoryTest, StoresAreDroppedLoadsReadOnesAndBothAreCounted) {
  const uintptr_t Base = UnmappedRange();
  Claim(&Owner, Base, kLength);
  auto *Word = reinterpret_cast<volatile uint32_t *>(Base + 0x100);
  *Word = 0x12345678;
  EXPECT_EQ(*Word, 0xFFFFFFFFu);
  EXPECT_EQ(Counts(&Owner).Stores, 1u);
  EXPECT_EQ(Counts(&Owner).Loads, 1u);

  // A store across two pages is one store (one instruction, written out:
  // C++ has no misaligned store).
  const uintptr_t PageEnd = Base + uintptr_t(sysconf(_SC_PAGESIZE));
  __asm__ __volatile__("movl %1, (%0)" : : "r"(PageEnd - 2), "r"(0xA5A5A5A5u) : "memory");
  EXPECT_EQ(Counts(&Owner).Stores, 2u);

  // A block copy as firmware's CopyMem makes it: counted, nothing kept.
  uint8_t Line[256];
  std::memset(Line, 0x3C, sizeof Line);
  std::memcpy(reinterpret_cast<void *>(Base + 0x2000), Line, sizeof Line);
  EXPECT_GT(Counts(&Owner).Stores, 2u);
  uint8_t Back[256];
  std::memcpy(Back, reinterpret_cast<const void *>(Base + 0x2000), sizeof Back);
  for (const uint8_t B : Back) ASSERT_EQ(B, 0xFF);
}

TEST_F(UnroutedMemoryTest, ReleasedCountsStayAndForgettingClearsThem) {
  const uintptr_t Base = UnmappedRange();
  Claim(&Owner, Base, kLength);
  *reinterpret_cast<volatile uint8_t *>(Base) = 1;
  Release(&Owner);
  EXPECT_EQ(Counts(&Owner).Stores, 1u);
  // Released: the range is free again for a real mapping.
  void *Mapped = mmap(reinterpret_cast<void *>(Base), kLength, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  EXPECT_EQ(Mapped, reinterpret_cast<void *>(Base));
  if (Mapped != MAP_FAILED) munmap(Mapped, kLength);
  Forget(&Owner);
  EXPECT_EQ(Counts(&Owner).Stores, 0u);
}

TEST_F(UnroutedMemoryTest, AFaultOutsideEveryClaimStillCrashes) {
  const uintptr_t Base = UnmappedRange();
  Claim(&Owner, Base, kLength / 2);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(*reinterpret_cast<volatile uint32_t *>(Base + kLength / 2) = 1, "");
}

}  // namespace
