// What the fuzz targets share: reading an input as a stream of values,
// running module code on the board's boot-strap processor, and the check
// that turns a broken expectation into a crash libFuzzer reports.
#pragma once

#include <PiPei.h>
#include <pthread.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/PeiFoundation.h"

namespace Fuzz {

// A processor that firmware stops for good keeps its thread (it stands in
// its dead loop), so every input that halts one leaves a thread behind.
// Small stacks let a fuzzing process hold thousands of them (long runs also
// restart the process from time to time, see make fuzz-long).
inline const bool kSmallProcessorStacks = [] {
  pthread_attr_t Attributes;
  pthread_attr_init(&Attributes);
  pthread_attr_setstacksize(&Attributes, 512 * 1024);
  pthread_setattr_default_np(&Attributes);
  pthread_attr_destroy(&Attributes);
  return true;
}();

// The input, read front to back; past its end every value reads 0.
class Input {
public:
  Input(const uint8_t *Data, size_t Size) : mData(Data), mSize(Size) {}

  bool Empty() const { return mAt >= mSize; }
  size_t Left() const { return mAt < mSize ? mSize - mAt : 0; }
  uint8_t U8() { return mAt < mSize ? mData[mAt++] : 0; }
  uint16_t U16() { return uint16_t(U8() | U8() << 8); }
  uint32_t U32() { return uint32_t(U16()) | uint32_t(U16()) << 16; }
  uint64_t U64() { return uint64_t(U32()) | uint64_t(U32()) << 32; }
  bool Bit() { return (U8() & 1) != 0; }
  // Up to Count bytes (fewer at the end of the input).
  std::vector<uint8_t> Bytes(size_t Count) {
    const size_t Take = Count < Left() ? Count : Left();
    std::vector<uint8_t> Out(mData + mAt, mData + mAt + Take);
    mAt += Take;
    return Out;
  }

private:
  const uint8_t *mData;
  size_t mSize;
  size_t mAt = 0;
};

// A broken expectation is a finding: print it and abort, which libFuzzer
// (and the corpus replay) report with the input that caused it.
[[noreturn]] inline void Fail(const char *File, int Line, const char *What) {
  std::fprintf(stderr, "%s:%d: expectation failed: %s\n", File, Line, What);
  std::abort();
}
#define FUZZ_EXPECT(Condition)                                   \
  do {                                                           \
    if (!(Condition)) ::Fuzz::Fail(__FILE__, __LINE__, #Condition); \
  } while (0)

// Runs module code as firmware; nothing when the processor halted.
inline std::optional<EFI_STATUS> OnBsp(Emu::Board &Board, const std::function<EFI_STATUS()> &Code) {
  const auto Status = Board.RunOnBsp([&] { return uint32_t(Code()); });
  if (!Status) return std::nullopt;
  return EFI_STATUS(*Status);
}

// A board whose firmware code must not halt: a halt is a finding.
inline EFI_STATUS MustReturn(Emu::Board &Board, const std::function<EFI_STATUS()> &Code) {
  const auto Status = OnBsp(Board, Code);
  FUZZ_EXPECT(Status.has_value());
  return *Status;
}

// Free memory the Foundation still has for pool, pages and HOBs.
inline uint64_t FreeMemory(Emu::PeiFoundation &Foundation) {
  const auto *Phit = Foundation.Phit();
  return Phit->EfiFreeMemoryTop > Phit->EfiFreeMemoryBottom ? Phit->EfiFreeMemoryTop - Phit->EfiFreeMemoryBottom : 0;
}

// A board with nothing on it but processors, the Foundation and its PPIs:
// no attestation volumes, no display controller, no application processors.
inline Emu::BoardConfig QuietBoard() {
  Emu::BoardConfig Config;
  Config.Cpu.ApCount = 0;
  Config.StoredHash.Present = false;
  Config.StoredHash.Fvs.clear();
  Config.Display.Present = false;
  Config.Platform.SkipDisplayBringUp = true;
  return Config;
}

}  // namespace Fuzz
