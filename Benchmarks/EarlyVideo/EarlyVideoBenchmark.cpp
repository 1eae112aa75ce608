// The drawing layer writes every pixel twice (shadow, then frame buffer), so
// its bound is two memcpy of the same bytes; a scroll is bounded by one
// memmove inside the shadow plus one memcpy of the text area. Each
// benchmark times both sides in the same run, on the firmware's processor
// thread, and reports the ratio. The console figures are per 100-column
// line of an 800 x 600 screen.
#include <benchmark/benchmark.h>

#include <PiPei.h>
#include <Library/PeiServicesLib.h>

#include <chrono>
#include <cstring>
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
// 800 * 600 pixels of 4 bytes make 1,920,000 bytes, the length of each full-screen memcpy below.
constexpr size_t kScreenBytes = size_t(kWidth) * kHeight * 4;

double Seconds(Clock::duration D) { return std::chrono::duration<double>(D).count(); }

// An 800 x 600 BGR screen from a foreign Graphics PPI with EarlyVideo's
// drawing layer and console started on it.
struct Screen {
  std::unique_ptr<Emu::Board> Board;
  std::unique_ptr<Emu::ForeignGraphicsProducer> Producer;

  explicit Screen(bool Transparent = false) {
    // The drawing layer and console keep their state in globals such as mEarlyGop and mConsole,
    // which outlast a Screen. They are reset first so that a benchmark does not start on what the
    // previous one left.
    EvTest::ResetEarlyVideoGlobals();
    Emu::BoardConfig Config;
    Config.StoredHash.Present = false;
    // The board gets no display of its own and its bring-up is skipped, which leaves Producer to
    // supply the graphics.
    Config.Display.Present = false;
    Config.Platform.SkipDisplayBringUp = true;
    Config.Console.Transparent = Transparent;
    Board = std::make_unique<Emu::Board>(Config);
    Emu::ForeignGraphicsConfig Graphics;
    Graphics.Width = kWidth;
    Graphics.Height = kHeight;
    // With no padding at the end of a scan line, the screen is one unbroken block, so a single
    // memcpy of kScreenBytes is a fair counterpart to a full-screen draw.
    Graphics.PixelsPerScanLine = kWidth;
    // This is the byte order of a Blt pixel, so no channels have to be swapped on the way to the
    // screen and plain copies can serve as the bound.
    Graphics.PixelFormat = PixelBlueGreenRedReserved8BitPerColor;
    Producer = std::make_unique<Emu::ForeignGraphicsProducer>(Graphics);
    Board->RunPlatformModule();
    Board->DiscoverMemory();
    // An error from Install skips GraphicsStartUp and becomes the result. Started is true only if
    // both succeed, and each benchmark must check it before it touches mEarlyGop or mConsole.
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

void BM_FullScreenBufferToVideoBgr(benchmark::State &State) {
  Screen S;
  if (!S.Started) return State.SkipWithError("console did not start");
  std::vector<EFI_GRAPHICS_OUTPUT_BLT_PIXEL> Picture(size_t(kWidth) * kHeight);
  // The index is spread over the colour bytes so that neighbouring pixels differ. The last pixel,
  // 479,999 or 0x752FF, becomes blue 0xFF, green 0x52, red 0x07.
  for (size_t I = 0; I < Picture.size(); ++I) Picture[I] = {uint8_t(I), uint8_t(I >> 8), uint8_t(I >> 16), 0};
  std::vector<uint8_t> ShadowLike(kScreenBytes), FrameLike(kScreenBytes);
  Split Total;
  for (auto _ : State) {
    Split One;
    S.Board->RunOnBsp([&] {
      // The clock is read inside the callback, so the hand-over to the processor thread stays out
      // of both times.
      const auto T0 = Clock::now();
      // The final 0 is Delta, which stands for rows packed without gaps, as they are in Picture.
      mEarlyGop->Blt(mEarlyGop, Picture.data(), EfiBltBufferToVideo, 0, 0, 0, 0, kWidth, kHeight, 0);
      const auto T1 = Clock::now();
      std::memcpy(ShadowLike.data(), Picture.data(), kScreenBytes);
      // The second copy reads what the first one wrote, the same path as from shadow to frame
      // buffer.
      std::memcpy(FrameLike.data(), ShadowLike.data(), kScreenBytes);
      // Nothing reads FrameLike afterwards, so without this barrier the compiler could drop the
      // copies or move them past T2.
      benchmark::ClobberMemory();
      const auto T2 = Clock::now();
      One = {T1 - T0, T2 - T1};
      return uint32_t(0);
    });
    Total.Module += One.Module;
    Total.Bound += One.Bound;
    State.SetIterationTime(Seconds(One.Module));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kScreenBytes));
  Report(State, Total, "TwoMemcpyUs");
}
BENCHMARK(BM_FullScreenBufferToVideoBgr)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_FullScreenVideoFill(benchmark::State &State) {
  Screen S;
  if (!S.Started) return State.SkipWithError("console did not start");
  // A fill has no source picture, but the bound remains two copies, so Source exists just to give
  // the first memcpy something to read.
  std::vector<uint8_t> Source(kScreenBytes, 0x5A), ShadowLike(kScreenBytes), FrameLike(kScreenBytes);
  // A fill reads this single pixel. Its bytes are not all equal, so the fill cannot be done by
  // repeating one byte value.
  EFI_GRAPHICS_OUTPUT_BLT_PIXEL Colour = {0x98, 0x00, 0x00, 0};
  Split Total;
  for (auto _ : State) {
    Split One;
    S.Board->RunOnBsp([&] {
      const auto T0 = Clock::now();
      mEarlyGop->Blt(mEarlyGop, &Colour, EfiBltVideoFill, 0, 0, 0, 0, kWidth, kHeight, 0);
      const auto T1 = Clock::now();
      std::memcpy(ShadowLike.data(), Source.data(), kScreenBytes);
      std::memcpy(FrameLike.data(), ShadowLike.data(), kScreenBytes);
      benchmark::ClobberMemory();
      const auto T2 = Clock::now();
      One = {T1 - T0, T2 - T1};
      return uint32_t(0);
    });
    Total.Module += One.Module;
    Total.Bound += One.Bound;
    State.SetIterationTime(Seconds(One.Module));
  }
  State.SetBytesProcessed(int64_t(State.iterations()) * int64_t(kScreenBytes));
  Report(State, Total, "TwoMemcpyUs");
}
BENCHMARK(BM_FullScreenVideoFill)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ScrollTextArea(benchmark::State &State) {
  Screen S;
  if (!S.Started) return State.SkipWithError("console did not start");
  const size_t RowBytes = size_t(kWidth) * 4;
  // A text row is 19 pixel rows high. With 31 text rows the area is 589 pixel rows, of which 570
  // move up by 19 and take the place of the top text row.
  const size_t AreaRows = size_t(mConsole->Rows) * 19, MovedRows = AreaRows - 19;
  std::vector<uint8_t> ShadowLike(AreaRows * RowBytes, 0x33), FrameLike(AreaRows * RowBytes);
  Split Total;
  for (auto _ : State) {
    Split One;
    S.Board->RunOnBsp([&] {
      const auto T0 = Clock::now();
      ScrollUpOneRow();
      const auto T1 = Clock::now();
      // Source and destination overlap, which is why this must be memmove. The lowest 19 pixel
      // rows keep their old content, yet the next copy includes them because it covers the whole
      // text area.
      std::memmove(ShadowLike.data(), ShadowLike.data() + 19 * RowBytes, MovedRows * RowBytes);
      std::memcpy(FrameLike.data(), ShadowLike.data(), AreaRows * RowBytes);
      benchmark::ClobberMemory();
      const auto T2 = Clock::now();
      One = {T1 - T0, T2 - T1};
      return uint32_t(0);
    });
    Total.Module += One.Module;
    Total.Bound += One.Bound;
    State.SetIterationTime(Seconds(One.Module));
  }
  Report(State, Total, "MemmoveMemcpyUs");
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

// A fixed number of lines: the PEI pool is never given back.
void BM_OutputString100Columns(benchmark::State &State) {
  Screen S(State.range(0) != 0);
  if (!S.Started) return State.SkipWithError("console did not start");
  auto Line = HundredColumns();
  for (auto _ : State) {
    Clock::duration Time{};
    const auto Status = S.Board->RunOnBsp([&] {
      // Each line starts again at the top left, outside the timed part. Otherwise the cursor would
      // move down from line to line and scrolling would creep into the figures.
      mConsole->SetCursorPosition(mConsole, 0, 0);
      const auto T0 = Clock::now();
      const EFI_STATUS Result = mConsole->OutputString(mConsole, Line.data());
      Time = Clock::now() - T0;
      return Result;
    });
    if (Status != EFI_SUCCESS) return State.SkipWithError("OutputString failed");
    State.SetIterationTime(Seconds(Time));
  }
  // An item is one column, so the reported rate is characters per second.
  State.SetItemsProcessed(int64_t(State.iterations()) * 100);
}
BENCHMARK(BM_OutputString100Columns)->ArgName("Transparent")->Arg(0)->Arg(1)->Iterations(300)->UseManualTime()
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
