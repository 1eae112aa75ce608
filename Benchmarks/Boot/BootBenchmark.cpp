// Where a boot of the built-in board spends its time, phase by phase, and
// peiboot --quiet as a user runs it against its floor in the same run. The
// floor is what no boot can avoid: starting the process and describing the
// board (a --print-board run) plus one SHA-384 of the board's hashed
// volumes, computed directly with libcrypto. The goal is a Ratio of at most 3.
// Beside them, the console of the booted board as a module calls it: one
// 100-column line, and a screenful of lines that each scroll the screen.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <openssl/sha.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <PiPei.h>
#include <EarlyTextOut.h>

#include "Emulator/Board.h"
#include "Emulator/PeiFoundation.h"
#include "Report.h"

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

double Microseconds(Clock::duration D) { return std::chrono::duration<double, std::micro>(D).count(); }

std::string ScratchPath(const char *Name) {
  return (std::filesystem::temp_directory_path() / (std::string("peiboot-bench-") + std::to_string(getpid()) + Name))
      .string();
}

// Wall time of one run of peiboot with Arguments, its output thrown away.
// Zero when it could not be started or did not exit with status 0.
Clock::duration RunPeiboot(const std::vector<std::string> &Arguments) {
  std::vector<char *> Argv;
  std::string Program = PEIBOOT_PATH;
  Argv.push_back(Program.data());
  std::vector<std::string> Copy = Arguments;
  for (auto &Argument : Copy) Argv.push_back(Argument.data());
  Argv.push_back(nullptr);
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  posix_spawn_file_actions_addopen(&Actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto T0 = Clock::now();
  pid_t Child = 0;
  const int Spawned = posix_spawn(&Child, Program.c_str(), &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  if (Spawned != 0) return {};
  int Status = 0;
  if (waitpid(Child, &Status, 0) != Child || !WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return {};
  return Clock::now() - T0;
}

// The volumes that BlockAttest hashes on the built-in board: every volume
// after the boot volume.
std::vector<std::vector<uint8_t>> HashedVolumes() {
  Emu::Board Board;
  std::vector<std::vector<uint8_t>> Volumes;
  const auto &All = Board.Foundation().Volumes();
  for (size_t I = 1; I < All.size(); ++I) {
    const auto *Header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(All[I]);
    Volumes.emplace_back(All[I], All[I] + Header->FvLength);
  }
  return Volumes;
}

Clock::duration BareSha384(const std::vector<std::vector<uint8_t>> &Volumes) {
  const auto T0 = Clock::now();
  std::vector<uint8_t> Digests(48 * Volumes.size());
  for (size_t I = 0; I < Volumes.size(); ++I) SHA384(Volumes[I].data(), Volumes[I].size(), &Digests[48 * I]);
  uint8_t Final[48];
  SHA384(Digests.data(), Digests.size(), Final);
  benchmark::DoNotOptimize(Final);
  return Clock::now() - T0;
}

void BM_PeibootQuietAgainstFloor(benchmark::State &State) {
  const std::string Screenshot = ScratchPath("-screen.png");
  const auto Volumes = HashedVolumes();
  Clock::duration Boot{}, PrintBoard{}, Sha{};
  for (auto _ : State) {
    const auto One = RunPeiboot({"--quiet", "--screenshot", Screenshot});
    const auto Floor = RunPeiboot({"--print-board"});
    if (One == Clock::duration{} || Floor == Clock::duration{}) {
      State.SkipWithError("peiboot did not run");
      break;
    }
    Boot += One;
    PrintBoard += Floor;
    Sha += BareSha384(Volumes);
    State.SetIterationTime(std::chrono::duration<double>(One).count());
  }
  std::filesystem::remove(Screenshot);
  const double N = double(State.iterations());
  if (N == 0) return;
  State.counters["PrintBoardUs"] = Microseconds(PrintBoard) / N;
  State.counters["Sha384Us"] = Microseconds(Sha) / N;
  State.counters["FloorUs"] = Microseconds(PrintBoard + Sha) / N;
  State.counters["Ratio"] = Microseconds(Boot) / Microseconds(PrintBoard + Sha);
}
BENCHMARK(BM_PeibootQuietAgainstFloor)->Iterations(40)->UseManualTime()->Unit(benchmark::kMillisecond);

// The phases of peiboot's boot, in process: each is timed on its own and
// reported in microseconds per boot.
void BM_BootPhases(benchmark::State &State) {
  const Emu::BoardConfig Config;
  const std::string Screenshot = ScratchPath("-phases.png");
  const bool Client = std::filesystem::exists(Emu::ImageDirectory() + "/ConsoleClient.so");
  enum { SetUp, Platform, BlockAttest, Memory, EarlyVideo, ConsoleClient, EndOfPei, Shot, Report, TearDown, Count };
  static const char *const kNames[Count] = {"SetUpUs",         "PlatformUs", "BlockAttestUs",  "MemoryUs",
                                            "EarlyVideoUs",    "ClientUs",   "EndOfPeiUs",     "ScreenshotUs",
                                            "ReportUs",        "TearDownUs"};
  Clock::duration Phase[Count]{};
  for (auto _ : State) {
    auto T = Clock::now();
    auto Lap = [&](int Index) {
      const auto Now = Clock::now();
      Phase[Index] += Now - T;
      T = Now;
    };
    const auto Start = T;
    auto Board = std::make_unique<Emu::Board>(Config);
    Lap(SetUp);
    Emu::BootResult Result;
    Result.Modules.push_back(Board->RunPlatformModule());
    Lap(Platform);
    Result.Modules.push_back(Board->RunImage("BlockAttest"));
    Lap(BlockAttest);
    Board->DiscoverMemory();
    Lap(Memory);
    Result.Modules.push_back(Board->RunImage("EarlyVideo"));
    Lap(EarlyVideo);
    if (Client) Result.Modules.push_back(Board->RunImage("ConsoleClient"));
    Lap(ConsoleClient);
    Board->SignalEndOfPei();
    Lap(EndOfPei);
    std::string Error;
    if (!PeiBoot::SaveScreenshot(*Board, Screenshot, Error)) {
      State.SkipWithError(("no screenshot: " + Error).c_str());
      break;
    }
    Lap(Shot);
    benchmark::DoNotOptimize(PeiBoot::BuildReport(*Board, Result, Screenshot).dump(2));
    Lap(Report);
    Board.reset();
    Lap(TearDown);
    State.SetIterationTime(std::chrono::duration<double>(T - Start).count());
  }
  std::filesystem::remove(Screenshot);
  const double N = double(State.iterations());
  if (N == 0) return;
  for (int I = 0; I < Count; ++I) State.counters[kNames[I]] = Microseconds(Phase[I]) / N;
}
BENCHMARK(BM_BootPhases)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The built-in board booted, and its console.
struct BootedConsole {
  std::unique_ptr<Emu::Board> Board = std::make_unique<Emu::Board>();
  EARLY_TEXT_OUT_PPI *Console = nullptr;

  BootedConsole() {
    if (Board->Boot().Halted) return;
    void *Ppi = nullptr;
    if (Board->Foundation().LocatePpi(&gEarlyTextOutPpiGuid, 0, nullptr, &Ppi) == EFI_SUCCESS) {
      Console = static_cast<EARLY_TEXT_OUT_PPI *>(Ppi);
    }
  }
  // Runs Call on the boot-strap processor and times it there.
  Clock::duration Timed(const std::function<EFI_STATUS()> &Call, EFI_STATUS &Status) {
    Clock::duration Time{};
    Status = Board->RunOnBsp([&] {
      const auto T0 = Clock::now();
      const EFI_STATUS Result = Call();
      Time = Clock::now() - T0;
      return Result;
    }).value_or(EFI_ABORTED);
    return Time;
  }
};

std::vector<CHAR16> Columns100(const char *Tail) {
  static const char Text[] = "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! 0123456789.";
  std::vector<CHAR16> Line;
  for (size_t I = 0; I < 100; ++I) Line.push_back(CHAR16(Text[I % (sizeof(Text) - 1)]));
  for (; *Tail != 0; ++Tail) Line.push_back(CHAR16(*Tail));
  Line.push_back(0);
  return Line;
}

uint64_t PoolBytes(Emu::Board &Board, size_t From) {
  uint64_t Bytes = 0;
  const auto &All = Board.Foundation().Allocations();
  for (size_t I = From; I < All.size(); ++I)
    if (All[I].Type == Emu::AllocationRecord::Kind::Pool) Bytes += All[I].Size;
  return Bytes;
}

void BM_ConsoleLine100Columns(benchmark::State &State) {
  BootedConsole B;
  if (B.Console == nullptr) return State.SkipWithError("the board has no console");
  auto Line = Columns100("");
  const size_t First = B.Board->Foundation().Allocations().size();
  for (auto _ : State) {
    EFI_STATUS Status = EFI_SUCCESS;
    B.Board->RunOnBsp([&] { return uint32_t(B.Console->SetCursorPosition(B.Console, 0, 0)); });
    const auto Time = B.Timed([&] { return B.Console->OutputString(B.Console, Line.data()); }, Status);
    if (Status != EFI_SUCCESS) return State.SkipWithError("OutputString failed");
    State.SetIterationTime(std::chrono::duration<double>(Time).count());
  }
  State.counters["PoolBytesPerLine"] = double(PoolBytes(*B.Board, First)) / double(State.iterations());
  State.SetItemsProcessed(int64_t(State.iterations()) * 100);
}
BENCHMARK(BM_ConsoleLine100Columns)->Iterations(300)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A screenful (31 rows) of 100-column lines printed on the last row: every
// line feed scrolls the whole text area.
void BM_ConsoleScreenOfScrolledLines(benchmark::State &State) {
  BootedConsole B;
  if (B.Console == nullptr) return State.SkipWithError("the board has no console");
  auto Line = Columns100("\r\n");
  UINTN Columns = 0, Rows = 0;
  B.Board->RunOnBsp([&] { return uint32_t(B.Console->QueryMode(B.Console, 0, &Columns, &Rows)); });
  for (auto _ : State) {
    EFI_STATUS Status = EFI_SUCCESS;
    B.Board->RunOnBsp([&] { return uint32_t(B.Console->SetCursorPosition(B.Console, 0, Rows - 1)); });
    const auto Time = B.Timed([&] {
      EFI_STATUS Result = EFI_SUCCESS;
      for (UINTN Row = 0; Row < Rows && !EFI_ERROR(Result); ++Row) Result = B.Console->OutputString(B.Console, Line.data());
      return Result;
    }, Status);
    if (Status != EFI_SUCCESS) return State.SkipWithError("OutputString failed");
    State.SetIterationTime(std::chrono::duration<double>(Time).count());
  }
  State.counters["Lines"] = double(Rows);
  State.SetItemsProcessed(int64_t(State.iterations()) * int64_t(Rows));
}
BENCHMARK(BM_ConsoleScreenOfScrolledLines)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
