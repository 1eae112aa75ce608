// VerifyStoredHashFvs over 16 MiB of volumes with SHA-384, against libcrypto
// called directly on the same bytes (the ratio should be 1.0 within noise),
// and one full DPE exchange through the mailbox of the emulated controller.
#include <benchmark/benchmark.h>

#include <openssl/sha.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "BlockAttest.h"
#include "Emulator/Board.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"

#include <Library/InterfaceSlotHobLib.h>

namespace {

// These sizes also fix the layout of the digest buffer in LibcryptoDigest, which has room for
// kVolumes digests and is hashed whole, so that function must be given exactly kVolumes volumes.
constexpr size_t kVolumes = 4;
constexpr size_t kVolumeBytes = 4u << 20;  // 16 MiB in all

std::vector<std::vector<uint8_t>> MakeVolumes() {
  std::vector<std::vector<uint8_t>> Volumes(kVolumes, std::vector<uint8_t>(kVolumeBytes));
  // The fixed seed gives the same bytes in every process. It carries on from one volume into the
  // next, so the volumes do not start alike. The multiplication wraps at 32 bits by design, and
  // each byte is taken from bits 16 to 23 of the state.
  uint32_t Seed = 0x2468ACE1;
  for (auto &Volume : Volumes)
    for (auto &Byte : Volume) {
      Seed = Seed * 1103515245u + 12345u;
      Byte = uint8_t(Seed >> 16);
    }
  return Volumes;
}

// What the verification computes, with libcrypto alone: SHA-384 of each
// volume, then SHA-384 of the concatenated digests.
void LibcryptoDigest(const std::vector<std::vector<uint8_t>> &Volumes, uint8_t Final[48]) {
  uint8_t Concatenation[kVolumes * 48];
  for (size_t I = 0; I < Volumes.size(); ++I) {
    SHA512_CTX Context;
    SHA384_Init(&Context);
    SHA384_Update(&Context, Volumes[I].data(), Volumes[I].size());
    SHA384_Final(Concatenation + 48 * I, &Context);
  }
  SHA512_CTX Context;
  SHA384_Init(&Context);
  SHA384_Update(&Context, Concatenation, sizeof(Concatenation));
  SHA384_Final(Final, &Context);
}

// Builds the PPI by hand in one buffer: the fixed part with the digest, then one record per
// volume. Descriptor points into Bytes and the records point at the volumes' own memory, so this
// object and the volumes must outlive every use of the installed PPI. A copy's descriptor would
// still point at the buffer it was copied from.
struct StoredHashPpi {
  std::vector<uint8_t> Bytes;
  EFI_PEI_PPI_DESCRIPTOR Descriptor{};

  StoredHashPpi(const std::vector<std::vector<uint8_t>> &Volumes, const uint8_t Digest[48])
      : Bytes(STORED_HASH_FV_RECORDS_OFFSET + sizeof(HASHED_FV_RECORD) * Volumes.size(), 0) {
    auto *Ppi = reinterpret_cast<EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI *>(Bytes.data());
    Ppi->HashAlgorithm = TPM_ALG_SHA384;
    Ppi->DigestSize = 48;
    std::memcpy(Ppi->Digest, Digest, 48);
    Ppi->FvCount = uint32_t(Volumes.size());
    for (size_t I = 0; I < Volumes.size(); ++I) {
      HASHED_FV_RECORD *Record = StoredHashFvRecord(Ppi, uint32_t(I));
      Record->Base = uint32_t(reinterpret_cast<uintptr_t>(Volumes[I].data()));
      Record->Length = Volumes[I].size();
      // Every volume carries this flag because the expected digest is the hash of the volumes'
      // digests, as LibcryptoDigest computes it.
      Record->Flags = STORED_HASH_FV_FLAG_CONCATENATE;
    }
    Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                  &gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, Bytes.data()};
  }
};

double Seconds(std::chrono::steady_clock::duration D) { return std::chrono::duration<double>(D).count(); }

void BM_VerifyStoredHashFvsSha384(benchmark::State &State) {
  // The library may call this function several times while it settles the iteration count. Being
  // static, the 16 MiB are filled just once.
  static const auto Volumes = MakeVolumes();
  uint8_t Expected[48];
  LibcryptoDigest(Volumes, Expected);

  Emu::BoardConfig Config;
  // The board is set up without a stored hash because the benchmark installs its own PPI below,
  // made from Volumes and Expected.
  Config.StoredHash.Present = false;
  Emu::Board Board(Config);
  Board.DiscoverMemory();
  StoredHashPpi Ppi(Volumes, Expected);
  Board.RunOnBsp([&] { return uint32_t(Board.Foundation().InstallPpi(&Ppi.Descriptor)); });

  double ModuleSeconds = 0, LibcryptoSeconds = 0;
  for (auto _ : State) {
    uint8_t Digest[48];
    uint32_t DigestSize = 48;
    BOOLEAN Verified = FALSE;
    const auto T0 = std::chrono::steady_clock::now();
    // T1 ends the first interval and starts the second. The clock is read outside RunOnBsp on both
    // sides, so each interval carries the cost of one hand-over to the processor thread and the
    // ratio compares like with like.
    const auto Status = Board.RunOnBsp([&] { return VerifyStoredHashFvs(Digest, &DigestSize, &Verified); });
    const auto T1 = std::chrono::steady_clock::now();
    // The same bytes on the same processor thread, libcrypto alone.
    uint8_t Direct[48];
    Board.RunOnBsp([&] { LibcryptoDigest(Volumes, Direct); return uint32_t(0); });
    const auto T2 = std::chrono::steady_clock::now();
    // Comparing Direct with Expected also keeps the libcrypto pass from being optimised away. A
    // failed run leaves the loop before its times are added to the sums.
    if (Status != EFI_SUCCESS || !Verified || std::memcmp(Direct, Expected, 48) != 0) {
      State.SkipWithError("verification failed");
      break;
    }
    ModuleSeconds += Seconds(T1 - T0);
    LibcryptoSeconds += Seconds(T2 - T1);
    // Manual time holds the module's share alone; the libcrypto time shows up just in the
    // counters.
    State.SetIterationTime(Seconds(T1 - T0));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kVolumes * kVolumeBytes));
  State.counters["LibcryptoMs"] = benchmark::Counter(LibcryptoSeconds * 1e3 / double(State.iterations()));
  State.counters["Ratio"] = benchmark::Counter(LibcryptoSeconds > 0 ? ModuleSeconds / LibcryptoSeconds : 0);
}
BENCHMARK(BM_VerifyStoredHashFvsSha384)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

// One DPE get-profile exchange: busy, ready, request words, doorbell,
// response-ready, echo, length, response words, complete.
void BM_MailboxExchange(benchmark::State &State) {
  // Grouping 64 exchanges spreads the thread hand-over and the constructor call over many. With
  // 200 runs the figures are averages over 12,800 exchanges.
  constexpr int kExchangesPerRun = 64;
  Emu::Board Board;
  Board.RunPlatformModule();
  uint64_t Ticks = 0;
  double WallSeconds = 0;
  for (auto _ : State) {
    const uint64_t Start = Board.GetMachine().Clock().Now();
    const auto T0 = std::chrono::steady_clock::now();
    const auto Status = Board.RunOnBsp([] {
      InterfaceSlotHobConstructor();
      EFI_STATUS Result = EFI_SUCCESS;
      // The loop stops at the first error, so Result is the status of the exchange that failed,
      // not of a later one.
      for (int I = 0; I < kExchangesPerRun && !EFI_ERROR(Result); ++I) Result = DpeGetProfile();
      return Result;
    });
    WallSeconds += Seconds(std::chrono::steady_clock::now() - T0);
    Ticks += Board.GetMachine().Clock().Now() - Start;
    if (Status != EFI_SUCCESS) {
      State.SkipWithError("exchange failed");
      break;
    }
  }
  const double Exchanges = double(State.iterations()) * kExchangesPerRun;
  State.counters["UsPerExchange"] = benchmark::Counter(WallSeconds * 1e6 / Exchanges);
  // Ticks of the emulated clock become seconds, then microseconds per exchange. This figure
  // follows the board's own time, whereas UsPerExchange follows the host's.
  State.counters["VirtualUsPerExchange"] =
      benchmark::Counter(double(Ticks) / double(Board.GetMachine().Clock().TicksPerSecond()) * 1e6 / Exchanges);
}
// A fixed number of runs: every exchange stays in the controller's transcript.
BENCHMARK(BM_MailboxExchange)->Iterations(200)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
