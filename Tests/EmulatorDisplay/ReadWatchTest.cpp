// The read watch on memory of its own: stores of every kind land and count
// nothing, loads and copies out of the watched memory are counted.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <string>
#include <vector>

#include "Emulator/ReadWatch.h"

namespace {

using Emu::ReadWatch;

constexpr size_t kBytes = 64 * 1024;

class Watched : public testing::Test {
protected:
  void SetUp() override {
    std::string Why;
    if (!ReadWatch::Supported(&Why)) GTEST_SKIP() << "the read watch cannot run here: " << Why;
    void *Map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(Map, MAP_FAILED);
    Memory = static_cast<uint8_t *>(Map);
    ASSERT_TRUE(ReadWatch::Watch(Memory, kBytes));
    ReadWatch::Reset();
  }
  void TearDown() override {
    if (Memory == nullptr) return;
    ReadWatch::Unwatch(Memory);
    munmap(Memory, kBytes);
  }
  uint8_t *Memory = nullptr;
};

// rep movsb / rep stosl as a memmove or memset compiles them.
void RepMovsb(void *To, const void *From, size_t Count) {
  __asm__ __volatile__("cld\n\trep movsb" : "+D"(To), "+S"(From), "+c"(Count) : : "memory");
}
void RepStosl(void *To, uint32_t Value, size_t Count) {
  __asm__ __volatile__("cld\n\trep stosl" : "+D"(To), "+c"(Count) : "a"(Value) : "memory");
}

TEST_F(Watched, StoresLandAndAreNotReads) {
  std::vector<uint8_t> Source(kBytes);
  for (size_t I = 0; I < Source.size(); ++I) Source[I] = uint8_t(I * 7);
  std::memcpy(Memory, Source.data(), 5000);                  // the C library's copy
  RepMovsb(Memory + 5000, Source.data() + 5000, 3001);        // a string copy
  RepStosl(Memory + 8004, 0x11223344, 1000);                  // a string fill
  std::memset(Memory + 12004, 0xA5, 20000);                   // the C library's fill
  for (size_t I = 40000; I < 40064; ++I) static_cast<volatile uint8_t *>(Memory)[I] = uint8_t(I);  // plain stores
  EXPECT_EQ(ReadWatch::Reads().Bytes(), 0u);

  ReadWatch::Unwatch(Memory);
  EXPECT_EQ(std::memcmp(Memory, Source.data(), 8001), 0);
  for (size_t I = 0; I < 1000; ++I) ASSERT_EQ(std::memcmp(Memory + 8004 + 4 * I, "\x44\x33\x22\x11", 4), 0) << I;
  EXPECT_EQ(std::count(Memory + 12004, Memory + 32004, 0xA5), 20000);
  for (size_t I = 40000; I < 40064; ++I) ASSERT_EQ(Memory[I], uint8_t(I));
  ASSERT_TRUE(ReadWatch::Watch(Memory, kBytes));
}

TEST_F(Watched, LoadsAndCopiesOutAreCounted) {
  const uint8_t Loaded = static_cast<volatile uint8_t *>(Memory)[100];
  EXPECT_EQ(Loaded, 0);
  EXPECT_EQ(ReadWatch::Reads().Loads, 1u);

  uint8_t Out[4096];
  RepMovsb(Out, Memory + 10, sizeof(Out));
  EXPECT_EQ(ReadWatch::Reads().StringBytes, sizeof(Out));
  // A copy inside the watched memory reads it too.
  RepMovsb(Memory + 20000, Memory + 30000, 100);
  EXPECT_EQ(ReadWatch::Reads().StringBytes, sizeof(Out) + 100);

  const uint64_t Before = ReadWatch::Reads().Bytes();
  std::memcpy(Out, Memory + 1, 1000);
  EXPECT_GT(ReadWatch::Reads().Bytes(), Before);
}

}  // namespace
