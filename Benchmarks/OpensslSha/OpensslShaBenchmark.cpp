// SHA-2 over 16 MiB through the paths of the freestanding OpenSSL build
// (Library/OpensslSha, compiled for the host) and through the host's i386
// libcrypto on the same bytes, alternately in each iteration: Ratio is the
// path's time over libcrypto's.
//   ShippedImage/Sha384, ShippedImage/Sha256  the path BlockAttest.efi is
//       built with (PEI_OPENSSL_SHA_IMAGE_PATH, the context line
//       image_sha_path), taking the build this processor's CPUID chooses.
//   Sha384Path/<path>  SHA-384 through each path.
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

template <typename CONTEXT>
struct Digest {
  int (*Init)(CONTEXT *);
  int (*Update)(CONTEXT *, const void *, size_t);
  int (*Final)(unsigned char *, CONTEXT *);
  size_t Size;
};

template <typename CONTEXT>
double TimeDigest(const Digest<CONTEXT> &D, uint8_t *Out) {
  const auto &Data = Message();
  CONTEXT Context;
  const auto Start = std::chrono::steady_clock::now();
  D.Init(&Context);
  D.Update(&Context, Data.data(), Data.size());
  D.Final(Out, &Context);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}

template <typename CONTEXT>
void AgainstLibcrypto(benchmark::State &State, Digest<CONTEXT> Path, Digest<CONTEXT> Host) {
  double PathSeconds = 0;
  double HostSeconds = 0;
  uint8_t PathDigest[64];
  uint8_t HostDigest[64];
  for (auto _ : State) {
    const double Seconds = TimeDigest(Path, PathDigest);
    State.SetIterationTime(Seconds);
    PathSeconds += Seconds;
    HostSeconds += TimeDigest(Host, HostDigest);
    if (std::memcmp(PathDigest, HostDigest, Path.Size) != 0)
      State.SkipWithError("the path's digest differs from libcrypto's");
  }
  const double Iterations = double(State.iterations());
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kMessageBytes));
  State.counters["LibcryptoMs"] = benchmark::Counter(HostSeconds * 1e3 / Iterations);
  State.counters["Ratio"] = benchmark::Counter(HostSeconds > 0 ? PathSeconds / HostSeconds : 0);
}

// The digest functions under a path's prefix (none: libcrypto's), the prefix
// expanded first.
#define SHA384_OF(Prefix) SHA384_NAMED(Prefix)
#define SHA256_OF(Prefix) SHA256_NAMED(Prefix)
#define SHA384_NAMED(Prefix) Digest<SHA512_CTX>{Prefix##SHA384_Init, Prefix##SHA384_Update, Prefix##SHA384_Final, 48}
#define SHA256_NAMED(Prefix) Digest<SHA256_CTX>{Prefix##SHA256_Init, Prefix##SHA256_Update, Prefix##SHA256_Final, 32}

void Register(const char *Name, void (*Run)(benchmark::State &)) {
  benchmark::RegisterBenchmark(Name, Run)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(1.0);
}

void RegisterAll() {
  Register("ShippedImage/Sha384", [](benchmark::State &S) {
    AgainstLibcrypto(S, SHA384_OF(PEI_OPENSSL_SHA_IMAGE_PREFIX), SHA384_OF());
  });
  Register("ShippedImage/Sha256", [](benchmark::State &S) {
    AgainstLibcrypto(S, SHA256_OF(PEI_OPENSSL_SHA_IMAGE_PREFIX), SHA256_OF());
  });
  Register("Sha384Path/C", [](benchmark::State &S) { AgainstLibcrypto(S, SHA384_OF(C_), SHA384_OF()); });
  Register("Sha384Path/Asm386", [](benchmark::State &S) { AgainstLibcrypto(S, SHA384_OF(Asm386_), SHA384_OF()); });
  Register("Sha384Path/AsmCpuid", [](benchmark::State &S) { AgainstLibcrypto(S, SHA384_OF(AsmCpuid_), SHA384_OF()); });
  Register("Sha384Path/AsmCapability",
           [](benchmark::State &S) { AgainstLibcrypto(S, SHA384_OF(AsmCapability_), SHA384_OF()); });
}

const char *CpuidPathName() {
  switch (AsmCpuid_PeiOpensslShaSelectedPath()) {
    case PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS: return "SHA extensions (SHA-256), SSSE3 (SHA-512)";
    case PEI_OPENSSL_SHA_PATH_SSSE3: return "SSSE3";
    default: return "general registers";
  }
}

} // namespace

int main(int argc, char **argv) {
  benchmark::AddCustomContext("image_sha_path", PEI_OPENSSL_SHA_IMAGE_PATH);
  benchmark::AddCustomContext("cpuid_path_build", CpuidPathName());
  RegisterAll();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv))
    return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
