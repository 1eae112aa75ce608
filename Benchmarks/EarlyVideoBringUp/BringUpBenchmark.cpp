// What bringing the display controller up costs on the emulated board, and
// how long a whole emulated boot takes until the console has printed.
//
//   DisplayControllerBringUp/<kind>: InitDisplayController alone on a board
//     whose path is programmed; counters give the port accesses, the CRTC and
//     other register writes, the bytes written to video memory and the
//     board's virtual time.
//   BootToFirstPrintedLine: Board::Boot() of the built-in board until its
//     console has printed one line.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <vector>

#include <PiPei.h>
#include <Library/PeiServicesLib.h>
#include <EarlyTextOut.h>

#include "Display/DisplayBringUp.h"
#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/Machine.h"

namespace {

struct ProgrammedPath {
  explicit ProgrammedPath(const Emu::BoardConfig &Config) : Board(Config) {
    Board.RunPlatformModule();
    Board.DiscoverMemory();
    const auto Status = Board.RunOnBsp([&]() -> uint32_t {
      Record = static_cast<DISPLAY_DEVICE_RECORD *>(AllocateZeroPool(sizeof(DISPLAY_DEVICE_RECORD)));
      if (Record == nullptr) return EFI_OUT_OF_RESOURCES;
      Record->ServicesLow = uint32_t(reinterpret_cast<uintptr_t>(GetPeiServicesTablePointer()));
      Record->Present = 1;
      Record->ModeKind = DISPLAY_MODE_KIND_GRAPHICS;
      Record->ModeIndex = 1;
      EFI_STATUS S = LocateDisplayDevice(Record);
      if (!EFI_ERROR(S)) S = AssignPathBusNumbers(Record, &DeviceBus);
      if (!EFI_ERROR(S)) S = EnableBridgeDecodes(Record);
      if (!EFI_ERROR(S)) S = AssignDeviceResources(Record, DeviceBus);
      return S;
    });
    Ready = Status.value_or(EFI_ABORTED) == EFI_SUCCESS && Board.Display() != nullptr;
  }
  Emu::Board Board;
  DISPLAY_DEVICE_RECORD *Record = nullptr;
  UINT8 DeviceBus = 0;
  bool Ready = false;
};

uint64_t VideoMemoryBytes(const Emu::DisplayCounters &C) {
  return C.Bar0BusBytes + C.LegacyBankedBytes + C.FontPlaneBytes + C.TextBufferBytes;
}

void DisplayControllerBringUp(benchmark::State &State, UINT32 ModeKind, uint8_t TransmitterStatus) {
  Emu::BoardConfig Config;
  Config.StoredHash.Present = false;
  Config.Display.TransmitterStatus = TransmitterStatus;
  uint64_t Ports = 0, Writes = 0, Bytes = 0, VirtualUs = 0;
  for (auto _ : State) {
    State.PauseTiming();
    ProgrammedPath Path(Config);
    if (!Path.Ready) {
      State.SkipWithError("the display path could not be programmed");
      break;
    }
    Path.Record->ModeKind = ModeKind;
    auto &Machine = Path.Board.GetMachine();
    auto &Dc = *Path.Board.Display();
    Dc.ClearLog();
    const uint64_t PortsBefore = Machine.IoAccesses();
    const uint64_t BytesBefore = VideoMemoryBytes(Dc.Counters());
    const uint64_t UsBefore = Machine.Clock().NowMicroseconds();
    State.ResumeTiming();

    const auto Status = Path.Board.RunOnBsp([&] { return uint32_t(InitDisplayController(Path.Record, Path.DeviceBus)); });

    State.PauseTiming();
    if (Status.value_or(EFI_ABORTED) != EFI_SUCCESS) {
      State.SkipWithError("InitDisplayController failed");
      break;
    }
    Ports = Machine.IoAccesses() - PortsBefore;
    Writes = Dc.Log().size();
    Bytes = VideoMemoryBytes(Dc.Counters()) - BytesBefore;
    VirtualUs = Machine.Clock().NowMicroseconds() - UsBefore;
    State.ResumeTiming();
  }
  State.counters["PortAccesses"] = double(Ports);
  State.counters["RegisterWrites"] = double(Writes);
  State.counters["VideoMemoryBytes"] = double(Bytes);
  State.counters["BoardMicroseconds"] = double(VirtualUs);
}
// With the built-in board's transmitter most port reads are the retrace
// poll before the transmitter's release; without one the mode set is left.
BENCHMARK_CAPTURE(DisplayControllerBringUp, Graphics800x600, UINT32(DISPLAY_MODE_KIND_GRAPHICS), uint8_t(0x2E))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DisplayControllerBringUp, Graphics800x600NoTransmitter, UINT32(DISPLAY_MODE_KIND_GRAPHICS), uint8_t(0x00))
    ->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(DisplayControllerBringUp, Text720x400, UINT32(DISPLAY_MODE_KIND_TEXT), uint8_t(0x2E))
    ->Unit(benchmark::kMillisecond)->UseRealTime();

void BootToFirstPrintedLine(benchmark::State &State) {
  const Emu::BoardConfig Config;  // the built-in board
  // Without a console client image the boot prints nothing; the line is then
  // printed through the console's PPI right after it, as the client would.
  const bool ClientPrints = std::filesystem::exists(Emu::ImageDirectory() + "/ConsoleClient.so");
  std::vector<CHAR16> Line(Config.Console.Text.begin(), Config.Console.Text.end());
  Line.push_back(0);
  for (auto _ : State) {
    State.PauseTiming();
    auto Board = std::make_unique<Emu::Board>(Config);
    State.ResumeTiming();
    const auto Result = Board->Boot();
    EFI_STATUS Printed = EFI_SUCCESS;
    if (!ClientPrints && !Result.Halted) {
      Printed = Board->RunOnBsp([&] {
        EARLY_TEXT_OUT_PPI *Console = nullptr;
        EFI_STATUS Status = PeiServicesLocatePpi(&gEarlyTextOutPpiGuid, 0, nullptr, (VOID **)&Console);
        return uint32_t(EFI_ERROR(Status) ? Status : Console->OutputString(Console, Line.data()));
      }).value_or(EFI_ABORTED);
    }
    State.PauseTiming();
    if (Result.Halted || Printed != EFI_SUCCESS) {
      State.SkipWithError("the boot did not reach a printed line");
      break;
    }
    Board.reset();
    State.ResumeTiming();
  }
}
BENCHMARK(BootToFirstPrintedLine)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
