// The x87, MMX and SSE state as FXSAVE stores it, for tests of code that
// must leave its caller's vector registers as it found them (on IA32 a
// firmware call may change only EAX, ECX and EDX; MM7 holds the
// interface-slot data address).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>

namespace PeiTest {

struct alignas(16) VectorState {
  uint8_t Bytes[512];
};

// The parts of an FXSAVE area that code other than x87 arithmetic can
// change: control, status and tag words, MXCSR, MM0-MM7 (the x87 registers),
// XMM0-XMM7.
struct VectorStateField {
  const char *Name;
  size_t Offset, Length;
};
inline constexpr VectorStateField kVectorStateFields[] = {
    {"FCW", 0, 2}, {"FSW", 2, 2}, {"FTW", 4, 1}, {"MXCSR", 24, 4}, {"MM0-MM7", 32, 128}, {"XMM0-XMM7", 160, 128},
};

inline VectorState SavedVectorState() {
  VectorState State;
  asm volatile("fxsave %0" : "=m"(State.Bytes));
  return State;
}

inline void RestoreVectorState(const VectorState &State) { asm volatile("fxrstor %0" : : "m"(State.Bytes)); }

// Template with random MM0-MM7 (an x87 register has 10 bytes of its 16) and
// XMM0-XMM7, and the abridged tag word Tags (0xFF: every MMX register in use).
inline VectorState RandomVectorState(const VectorState &Template, std::mt19937 &Random, uint8_t Tags) {
  VectorState State = Template;
  for (size_t Index = 32; Index < 288; ++Index) State.Bytes[Index] = uint8_t(Random());
  for (size_t Register = 0; Register < 8; ++Register) std::memset(State.Bytes + 32 + 16 * Register + 10, 0, 6);
  State.Bytes[4] = Tags;
  return State;
}

// The fields in which After differs from Before, by name; empty when the
// state was kept.
inline std::string ChangedVectorState(const VectorState &Before, const VectorState &After) {
  std::string Changed;
  for (const VectorStateField &Field : kVectorStateFields) {
    if (std::memcmp(Before.Bytes + Field.Offset, After.Bytes + Field.Offset, Field.Length) != 0)
      Changed += (Changed.empty() ? "" : " ") + std::string(Field.Name);
  }
  return Changed;
}

}  // namespace PeiTest
