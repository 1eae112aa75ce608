// The drawing layer writes every pixel twice (shadow, then frame buffer), so
// a write's bound is two memcpy (or, for a fill, two memset) of the same
// bytes; a read back into a Blt buffer is bounded by one memcpy out of the
// shadow, a scroll by one memmove inside the shadow plus one memcpy of the
// text area, and a printed line by the two copies of its band. Each
// benchmark times both sides in the same run, on the firmware's processor
// thread, and reports the module's time over its bound's as Ratio. The
// console figures are per 100-column line of an 800 x 600 screen.
#include <benchmark/benchmark.h>

#include <PiPei.h>
#include <Library/PeiServicesLib.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "Blt/BltEngine.h"
#include "Console/TextConsole.h"
#include "Core/EarlyVideo.h"
#include "EarlyVideoGlobals.h"
#include "Emulator/Board.h"
#include "Emulator/ForeignGraphics.h"
#include "Emulator/PeiFoundation.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint32_t kWidth = 800, kHeight = 600;

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

size_t ScreenBytes(uint32_t Width, uint32_t Height) { return size_t(Width) * Height * 4; }

// A BGR screen from a foreign Graphics PPI with EarlyVideo's drawing layer
// and console started on it.
struct Screen {
  std::unique_ptr<Emu::Board> Board;
  std::unique_ptr<Emu::ForeignGraphicsProducer> Producer;

  explicit Screen(bool Transparent = false, uint32_t Width = kWidth, uint32_t Height = kHeight) {
    EvTest::ResetEarlyVideoGlobals();
    Emu::BoardConfig Config;
    Config.StoredHash.Present = false;
    Config.Display.Present = false;
    Config.Platform.SkipDisplayBringUp = true;
    Config.Console.Transparent = Transparent;
    Board = std::make_unique<Emu::Board>(Config);
    Emu::ForeignGraphicsConfig Graphics;
    Graphics.Width = Width;
    Graphics.Height = Height;
    Graphics.PixelsPerScanLine = Width;
    Graphics.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    Producer = std::make_unique<Emu::ForeignGraphicsProducer>(Graphics);
    Board->RunPlatformModule();
    Board->DiscoverMemory();
    Started = Board->RunOnBsp([&] {
      EFI_STATUS Status = Producer->Install(Board->Foundation());
      return EFI_ERROR(Status) ? Status : GraphicsStartUp(Board->Foundation().Services(), nullptr, nullptr);
    }) == EFI_SUCCESS;
  }
  bool Started = false;
};

// The two sides of one comparison: time spent in the firmware code, and time for the plain memory
// copies that bound it.
struct Split {
  Clock::duration Module{}, Bound{};
};

// The bound is reported as a mean in microseconds per iteration. The ratio is taken from the two
// totals, not averaged over iterations, so a single odd iteration weighs no more than its share of
// the time: 300 us against 200 us gives 1.5.
void Report(benchmark::State &State, const Split &Total, const char *BoundName) {
  const double N = double(State.iterations());
  State.counters[BoundName] = benchmark::Counter(Seconds(Total.Bound) * 1e6 / N);
  State.counters["Ratio"] = benchmark::Counter(Seconds(Total.Module) / Seconds(Total.Bound));
}

// Times Module and then Bound once per iteration on the firmware's
// processor thread and reports their ratio.
void TimeAgainstBound(benchmark::State &State, Screen &S, const std::function<void()> &Module,
                      const std::function<void()> &Bound, const char *BoundName) {
  Split Total;
  for (auto _ : State) {
    Split One;
    S.Board->RunOnBsp([&] {
      const auto T0 = Clock::now();
      Module();
      const auto T1 = Clock::now();
      Bound();
      benchmark::ClobberMemory();
      const auto T2 = Clock::now();
      One = {T1 - T0, T2 - T1};
      return uint32_t(0);
    });
    Total.Module += One.Module;
    Total.Bound += One.Bound;
    State.SetIterationTime(Seconds(One.Module));
  }
  Report(State, Total, BoundName);
}

// A picture whose every channel and Reserved byte varies.
std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Picture(uint32_t Width, uint32_t Height) {
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Pixels(size_t(Width) * Height);
  for (size_t I = 0; I < Pixels.size(); ++I) Pixels[I] = {uint8_t(I), uint8_t(I >> 8), uint8_t(I >> 16), uint8_t(I * 7)};
  return Pixels;
}

void BM_FullScreenBufferToVideoBgr(benchmark::State &State) {
  Screen S;
  if (!S.Started) return State.SkipWithError("console did not start");
  const size_t Bytes = ScreenBytes(kWidth, kHeight);
  auto Source = Picture(kWidth, kHeight);
  std::vector<uint8_t> ShadowLike(Bytes), FrameLike(Bytes);
  TimeAgainstBound(
      State, S, [&] { mEarlyGop->Blt(mEarlyGop, Source.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kWidth, kHeight, 0); },
      [&] {
        std::memcpy(ShadowLike.data(), Source.data(), Bytes);
        std::memcpy(FrameLike.data(), ShadowLike.data(), Bytes);
      },
      "TwoMemcpyUs");
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Bytes));
}
BENCHMARK(BM_FullScreenBufferToVideoBgr)->UseManualTime()->Unit(benchmark::kMicrosecond);

// A full screen read back into a Blt buffer: the screen holds a picture
// with Reserved bytes set, which the read gives back as 0.
void BM_VideoToBltBuffer(benchmark::State &State) {
  const uint32_t Width = uint32_t(State.range(0)), Height = uint32_t(State.range(1));
  Screen S(false, Width, Height);
  if (!S.Started) return State.SkipWithError("console did not start");
  const size_t Bytes = ScreenBytes(Width, Height);
  auto Source = Picture(Width, Height);
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Destination(Source.size());
  std::vector<uint8_t> ShadowLike(Bytes, 0x5A), BufferLike(Bytes);
  S.Board->RunOnBsp([&] {
    return uint32_t(mEarlyGop->Blt(mEarlyGop, Source.data(), EfiBltBufferToVideo, 0, 0, 0, 0, Width, Height, 0));
  });
  TimeAgainstBound(
      State, S,
      [&] { mEarlyGop->Blt(mEarlyGop, Destination.data(), EfiBltVideoToBltBuffer, 0, 0, 0, 0, Width, Height, 0); },
      [&] { std::memcpy(BufferLike.data(), ShadowLike.data(), Bytes); }, "MemcpyUs");
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Bytes));
}
BENCHMARK(BM_VideoToBltBuffer)->ArgNames({"Width", "Height"})->Args({800, 600})->Args({1024, 768})
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_VideoFill(benchmark::State &State) {
  const uint32_t Width = uint32_t(State.range(0)), Height = uint32_t(State.range(1));
  Screen S(false, Width, Height);
  if (!S.Started) return State.SkipWithError("console did not start");
  const size_t Bytes = ScreenBytes(Width, Height);
  std::vector<uint8_t> ShadowLike(Bytes), FrameLike(Bytes);
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = {0x98, 0x00, 0x00, 0};
  TimeAgainstBound(
      State, S, [&] { mEarlyGop->Blt(mEarlyGop, &Colour, EfiBltVideoFill, 0, 0, 0, 0, Width, Height, 0); },
      [&] {
        std::memset(ShadowLike.data(), 0x98, Bytes);
        std::memset(FrameLike.data(), 0x98, Bytes);
      },
      "TwoMemsetUs");
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(Bytes));
}
BENCHMARK(BM_VideoFill)->ArgNames({"Width", "Height"})->Args({800, 600})->Args({1024, 768})
    ->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ScrollTextArea(benchmark::State &State) {
  Screen S;
  if (!S.Started) return State.SkipWithError("console did not start");
  const size_t RowBytes = size_t(kWidth) * 4;
  const size_t AreaRows = size_t(mConsole->Rows) * 19, MovedRows = AreaRows - 19;
  std::vector<uint8_t> ShadowLike(AreaRows * RowBytes, 0x33), FrameLike(AreaRows * RowBytes);
  TimeAgainstBound(
      State, S, [] { ScrollUpOneRow(); },
      [&] {
        std::memmove(ShadowLike.data(), ShadowLike.data() + 19 * RowBytes, MovedRows * RowBytes);
        std::memcpy(FrameLike.data(), ShadowLike.data(), AreaRows * RowBytes);
      },
      "MemmoveMemcpyUs");
}
BENCHMARK(BM_ScrollTextArea)->UseManualTime()->Unit(benchmark::kMicrosecond);

std::vector<CHAR16> HundredColumns() {
  static const char Text[] = "The quick brown fox jumps over the lazy dog; PACK MY BOX WITH FIVE DOZEN LIQUOR JUGS! 0123456789.";
  std::vector<CHAR16> Line;
  // Text has 97 characters, so columns 97 to 99 start over with "The". Taking the remainder by
  // sizeof(Text) - 1 leaves out the terminating zero, which would otherwise end the line early.
  for (size_t I = 0; I < 100; ++I) Line.push_back(CHAR16(Text[I % (sizeof(Text) - 1)]));
  Line.push_back(0);
  return Line;
}

// A 100-column line at the top of the screen, against the two copies of
// its band (the rendered image into the shadow, the shadow into the frame
// buffer).
void BM_OutputString100Columns(benchmark::State &State) {
  Screen S(State.range(0) != 0);
  if (!S.Started) return State.SkipWithError("console did not start");
  auto Line = HundredColumns();
  const size_t BandBytes = size_t(100) * 8 * 19 * 4;
  std::vector<uint8_t> ImageLike(BandBytes, 0x33), ShadowLike(BandBytes), FrameLike(BandBytes);
  EFI_STATUS Status = EFI_SUCCESS;
  TimeAgainstBound(
      State, S,
      [&] {
        mConsole->SetCursorPosition(mConsole, 0, 0);
        Status |= mConsole->OutputString(mConsole, Line.data());
      },
      [&] {
        std::memcpy(ShadowLike.data(), ImageLike.data(), BandBytes);
        std::memcpy(FrameLike.data(), ShadowLike.data(), BandBytes);
      },
      "BandCopiesUs");
  if (Status != EFI_SUCCESS) return State.SkipWithError("OutputString failed");
  State.SetItemsProcessed(int64_t(State.iterations()) * 100);
}
BENCHMARK(BM_OutputString100Columns)->ArgName("Transparent")->Arg(0)->Arg(1)->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// Pool requested per printed line and what it costs the HOB list (pool
// blocks are memory-pool HOBs: header and 8-byte rounding included).
void BM_PoolBytesPerLine(benchmark::State &State) {
  Screen S(State.range(0) != 0);
  if (!S.Started) return State.SkipWithError("console did not start");
  auto Line = HundredColumns();
  Emu::PeiFoundation &F = S.Board->Foundation();
  uint64_t Requested = 0, HobBytes = 0, Allocations = 0;
  for (auto _ : State) {
    // Allocations made while the screen was started lie below this index and are left out of the
    // count.
    const size_t First = F.Allocations().size();
    // The bottom of free memory rises as HOBs are added to the list, so its rise over one line is
    // the full HOB cost, headers and rounding included.
    const uint64_t Bottom = F.Phit()->EfiFreeMemoryBottom;
    S.Board->RunOnBsp([&] {
      mConsole->SetCursorPosition(mConsole, 0, 0);
      return uint32_t(mConsole->OutputString(mConsole, Line.data()));
    });
    HobBytes += F.Phit()->EfiFreeMemoryBottom - Bottom;
    for (size_t I = First; I < F.Allocations().size(); ++I) {
      // Page allocations are in the same list and are passed over, since the counters are about
      // the pool.
      if (F.Allocations()[I].Type == Emu::AllocationRecord::Kind::Pool) {
        Requested += F.Allocations()[I].Size;
        ++Allocations;
      }
    }
  }
  const double N = double(State.iterations());
  State.counters["PoolBytesPerLine"] = benchmark::Counter(double(Requested) / N);
  State.counters["HobBytesPerLine"] = benchmark::Counter(double(HobBytes) / N);
  State.counters["AllocationsPerLine"] = benchmark::Counter(double(Allocations) / N);
}
// The time shown here covers the bookkeeping loop as well; the three counters are the result.
BENCHMARK(BM_PoolBytesPerLine)->ArgName("Transparent")->Arg(0)->Arg(1)->Iterations(50)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
