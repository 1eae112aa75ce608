// The board's boot-block volumes, built from the description.
#include "Emulator/HashedVolumes.h"

#include <PiPei.h>

#include "Emulator/FvBuilder.h"

namespace Emu {
namespace {

constexpr uint32_t kLcgMultiplier = 1103515245u, kLcgIncrement = 12345u;

// The generator stepped N times at once: S -> Multiplier * S + Increment.
struct LcgStep {
  uint32_t Multiplier = 1, Increment = 0;
  constexpr LcgStep Then(const LcgStep &Next) const {
    return {Next.Multiplier * Multiplier, Next.Multiplier * Increment + Next.Increment};
  }
};
constexpr LcgStep kOneStep{kLcgMultiplier, kLcgIncrement};
constexpr LcgStep kFourSteps = kOneStep.Then(kOneStep).Then(kOneStep).Then(kOneStep);
static_assert(kFourSteps.Multiplier == 0xEE067F11u && kFourSteps.Increment == 0xD6651C2Cu);

// Bytes of the linear congruential generator (the byte after each step is
// bits 23-16 of the state); returns the state after the last byte. Four
// interleaved lanes, each four steps at a time, give the same bytes as one
// step after another without waiting on each multiply.
uint32_t FillPseudoRandom(uint8_t *Out, size_t Left, uint32_t Seed) {
  if (Left >= 4) {
    uint32_t L0 = Seed * kLcgMultiplier + kLcgIncrement;
    uint32_t L1 = L0 * kLcgMultiplier + kLcgIncrement;
    uint32_t L2 = L1 * kLcgMultiplier + kLcgIncrement;
    uint32_t L3 = L2 * kLcgMultiplier + kLcgIncrement;
    for (; Left >= 4; Left -= 4, Out += 4) {
      Out[0] = uint8_t(L0 >> 16);
      Out[1] = uint8_t(L1 >> 16);
      Out[2] = uint8_t(L2 >> 16);
      Out[3] = uint8_t(L3 >> 16);
      Seed = L3;  // the state of the last byte of these four
      L0 = L0 * kFourSteps.Multiplier + kFourSteps.Increment;
      L1 = L1 * kFourSteps.Multiplier + kFourSteps.Increment;
      L2 = L2 * kFourSteps.Multiplier + kFourSteps.Increment;
      L3 = L3 * kFourSteps.Multiplier + kFourSteps.Increment;
    }
  }
  for (; Left > 0; --Left, ++Out) {
    Seed = Seed * kLcgMultiplier + kLcgIncrement;
    *Out = uint8_t(Seed >> 16);
  }
  return Seed;
}

}  // namespace

std::vector<std::span<uint8_t>> BuildHashedVolumes(const StoredHashConfig &Config,
                                                   const std::function<uint8_t *(size_t Length)> &Place) {
  std::vector<std::span<uint8_t>> Volumes;
  uint32_t Seed = 0x12345678;
  for (const auto &Record : Config.Fvs) {
    FvFile Filler;
    Filler.Name = MakeGuid(0x7A000000 + uint32_t(Volumes.size()), 0, 0, {0, 0, 0, 0, 0, 0, 0, 1});
    Filler.Type = EFI_FV_FILETYPE_RAW;
    const uint32_t BodySize = Record.SizeBytes > 0x200 ? Record.SizeBytes / 2 : 0x100;
    FvOptions Options;
    Options.MinimumSize = Record.SizeBytes;
    const SingleFileVolumeLayout Layout = PlanSingleFileVolume(BodySize, Options);
    uint8_t *Volume = Place(Layout.Length);
    Seed = FillPseudoRandom(Volume + Layout.BodyOffset, BodySize, Seed);
    WriteSingleFileVolume(Volume, Filler, BodySize, Options);
    Volumes.emplace_back(Volume, Layout.Length);
  }
  return Volumes;
}

std::vector<std::vector<uint8_t>> BuildHashedVolumes(const StoredHashConfig &Config) {
  std::vector<std::vector<uint8_t>> Volumes;
  BuildHashedVolumes(Config, [&](size_t Length) { return Volumes.emplace_back(Length).data(); });
  return Volumes;
}

}  // namespace Emu
