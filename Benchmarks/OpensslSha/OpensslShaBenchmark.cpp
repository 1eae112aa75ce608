// SHA-384 over 16 MiB through each path of the freestanding OpenSSL build
// (Library/OpensslSha, compiled for the host) and through the host's i386
// libcrypto on the same bytes, alternately in each iteration: Ratio is the
// path's time over libcrypto's. The context line image_sha_path names the
// path BlockAttest.efi is built with.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "OpensslShaPaths.h"

namespace {

// 16 shifted left by 20 is 16,777,216 bytes, hashed by a single Update call in each timing.
constexpr size_t kMessageBytes = 16u << 20;

// Built on the first call and then shared, so both sides hash the same buffer. The fixed seed
// gives the same bytes in every run.
const std::vector<uint8_t> &Message() {
  static const std::vector<uint8_t> Bytes = [] {
    std::vector<uint8_t> Data(kMessageBytes);
    uint32_t Seed = 0x13579BDF;
    for (auto &Byte : Data) {
      Seed = Seed * 1103515245u + 12345u;
      // Bits 16 to 23 are taken because the low bits of a generator modulo 2^32 repeat after short
      // periods.
      Byte = uint8_t(Seed >> 16);
    }
    return Data;
  }();
  return Bytes;
}

using InitFunction = int (*)(SHA512_CTX *);
using UpdateFunction = int (*)(SHA512_CTX *, const void *, size_t);
using FinalFunction = int (*)(unsigned char *, SHA512_CTX *);

// Message() is called before the clock starts, so filling the buffer on first use is not timed.
// The return values are dropped; the caller compares digests instead.
double TimeSha384(InitFunction Init, UpdateFunction Update, FinalFunction Final, uint8_t Digest[48]) {
  const auto &Data = Message();
  SHA512_CTX Context;
  const auto Start = std::chrono::steady_clock::now();
  Init(&Context);
  Update(&Context, Data.data(), Data.size());
  Final(Digest, &Context);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

void Sha384Path(benchmark::State &State, InitFunction Init, UpdateFunction Update, FinalFunction Final) {
  double PathSeconds = 0;
  double HostSeconds = 0;
  uint8_t PathDigest[48];
  uint8_t HostDigest[48];
  for (auto _ : State) {
    const double Seconds = TimeSha384(Init, Update, Final, PathDigest);
    // Only the path's time is reported for the iteration; the libcrypto run below stays out of it.
    State.SetIterationTime(Seconds);
    PathSeconds += Seconds;
    HostSeconds += TimeSha384(SHA384_Init, SHA384_Update, SHA384_Final, HostDigest);
    if (std::memcmp(PathDigest, HostDigest, sizeof PathDigest) != 0)
      State.SkipWithError("the path's digest differs from libcrypto's");
  }
  const double Iterations = double(State.iterations());
  // Counts the path's bytes alone, to match the manual time, so the rate is the path's throughput.
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kMessageBytes));
  State.counters["LibcryptoMs"] = benchmark::Counter(HostSeconds * 1e3 / Iterations);
  // Both sums cover the same iterations, so no averaging is needed: 0.6 s against 0.4 s gives 1.5,
  // a slower path. A zero libcrypto time gives 0 rather than a division by zero.
  State.counters["Ratio"] = benchmark::Counter(HostSeconds > 0 ? PathSeconds / HostSeconds : 0);
}

BENCHMARK_CAPTURE(Sha384Path, C, C_SHA384_Init, C_SHA384_Update, C_SHA384_Final)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(Sha384Path, Asm386, Asm386_SHA384_Init, Asm386_SHA384_Update, Asm386_SHA384_Final)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(Sha384Path, AsmCapability, AsmCapability_SHA384_Init, AsmCapability_SHA384_Update,
                  AsmCapability_SHA384_Final)
    ->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);

} // namespace

int main(int argc, char **argv) {
  benchmark::AddCustomContext("image_sha_path", PEI_OPENSSL_SHA_IMAGE_PATH);
  benchmark::Initialize(&argc, argv);
  // Initialize removes the flags it knows from argv; leftovers end the program before anything is
  // timed.
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
