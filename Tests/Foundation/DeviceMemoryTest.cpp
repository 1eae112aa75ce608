// SetMem and CopyMem on device memory: the bulk path (routes resolved once
// per run) against the cycle-by-cycle path, on the same booted board, from
// the same contents and device state. Both must leave the same bytes in
// every memory of the controller and in plain memory, the same byte
// counters, the same register log and the same port traffic.
#include <gtest/gtest.h>

#include <ostream>

#include <PiPei.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/Machine.h"
#include "Emulator/PciFabric.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/Trace.h"

namespace {

using namespace Emu;

// What the controller decodes, set straight on the device.
struct DeviceState {
  uint8_t Map = 1;            // GR06 bits 3:2: 0 A0000-BFFFF, 1 A0000-AFFFF, 2 B0000-B7FFF, 3 B8000-BFFFF
  bool PlaneMode = false;     // font loading: plane 2 alone, no chain-4
  uint8_t ReadPlane = 2;      // GR04 in plane mode
  uint8_t Banks = 0x00;       // port 0x3CD: read bank in bits 7:4, write bank in bits 3:0
  uint8_t BanksHigh = 0x00;   // port 0x3CB
  bool MemoryDecode = true;   // the controller's command register bit 1
  bool VgaEnable = true;      // VGA Enable of the root port above it
};

// Plain memory a copy reads or writes; every case starts from this pattern.
constexpr size_t kHostBytes = 0x22000;

struct Snapshot {
  std::vector<uint8_t> Vram, Font, Text, Host;
  DisplayCounters Counters;
  std::vector<DisplayWrite> Log;
  uint64_t IoAccesses = 0;
};

class DeviceMemory : public testing::Test {
public:
  VOID *HostAt(size_t Offset) { return Host.data() + Offset; }

protected:
  void SetUp() override {
    BoardConfig Config;
    Config.StoredHash.Present = false;
    Config.Display.VideoMemoryMiB = 8;  // the smallest: less to compare
    Config.Display.FrameBufferBarMiB = 8;
    B = std::make_unique<Board>(Config);
    B->Boot();
    ASSERT_NE(B->Display(), nullptr);
    const auto Path = B->Pci().PathOf(*B->Display());
    ASSERT_TRUE(Path.has_value() && !Path->Hops.empty());
    RootPort = B->Pci().Find(PciPath{Path->RootBus, {Path->Hops.front()}});
    ASSERT_NE(RootPort, nullptr);
    Host.resize(kHostBytes);
  }

  DisplayController &Dc() { return *B->Display(); }

  void Port(uint16_t Port, uint8_t Value) { Dc().IoWrite(Port, 1, Value); }
  void Indexed(uint16_t Index, uint8_t Register, uint8_t Value) {
    Port(Index, Register);
    Port(uint16_t(Index + 1), Value);
  }

  void Apply(const DeviceState &S) {
    Indexed(0x3CE, 0x06, uint8_t((S.Map << 2) | 0x01));
    Indexed(0x3C4, 0x02, S.PlaneMode ? 0x04 : 0x0F);
    Indexed(0x3C4, 0x04, S.PlaneMode ? 0x06 : 0x0E);
    Indexed(0x3CE, 0x04, S.ReadPlane);
    Port(0x3CD, S.Banks);
    Port(0x3CB, S.BanksHigh);
    const uint16_t Command = uint16_t(Dc().ConfigRead(0x04, 2));
    Dc().ConfigWrite(0x04, 2, S.MemoryDecode ? Command | 0x2 : Command & ~0x2);
    const uint16_t Control = uint16_t(RootPort->ConfigRead(0x3E, 2));
    RootPort->ConfigWrite(0x3E, 2, S.VgaEnable ? Control | 0x8 : Control & ~0x8);
    B->Pci().RecomputeRoutes();
  }

  // The same contents before every run: no byte is left as another run left it.
  void Fill() {
    auto Pattern = [](std::span<uint8_t> Bytes, uint32_t Seed) {
      for (auto &Byte : Bytes) {
        Seed = Seed * 1103515245u + 12345u;
        Byte = uint8_t(Seed >> 16);
      }
    };
    Pattern(Dc().VideoMemorySpan(), 1);
    Pattern(Dc().FontPlane(), 2);
    Pattern(Dc().TextBuffer(), 3);
    Pattern(Host, 4);
  }

  Snapshot Take(const DisplayCounters &CountersBefore, size_t LogBefore, uint64_t IoBefore) {
    Snapshot S;
    S.Vram.assign(Dc().VideoMemorySpan().begin(), Dc().VideoMemorySpan().end());
    S.Font.assign(Dc().FontPlane().begin(), Dc().FontPlane().end());
    S.Text.assign(Dc().TextBuffer().begin(), Dc().TextBuffer().end());
    S.Host = Host;
    const DisplayCounters &C = Dc().Counters();
    S.Counters = {C.RelocatedPortReads - CountersBefore.RelocatedPortReads,
                  C.RelocatedPortWrites - CountersBefore.RelocatedPortWrites,
                  C.LegacyPortReads - CountersBefore.LegacyPortReads,
                  C.LegacyPortWrites - CountersBefore.LegacyPortWrites,
                  C.Bar0BusBytes - CountersBefore.Bar0BusBytes,
                  C.LegacyBankedBytes - CountersBefore.LegacyBankedBytes,
                  C.FontPlaneBytes - CountersBefore.FontPlaneBytes,
                  C.TextBufferBytes - CountersBefore.TextBufferBytes,
                  C.MmioWrites - CountersBefore.MmioWrites};
    S.Log.assign(Dc().Log().begin() + std::ptrdiff_t(LogBefore), Dc().Log().end());
    S.IoAccesses = B->GetMachine().IoAccesses() - IoBefore;
    return S;
  }

  // One run of Op (firmware calling the services table) with the given path.
  Snapshot Run(const DeviceState &State, bool Bulk, const std::function<void(const EFI_PEI_SERVICES *)> &Op) {
    Fill();
    Apply(State);
    B->GetMachine().SetBulkDeviceAccess(Bulk);
    const DisplayCounters Before = Dc().Counters();
    const size_t LogBefore = Dc().Log().size();
    const uint64_t IoBefore = B->GetMachine().IoAccesses();
    B->RunOnBsp([&] {
      Op(*B->Foundation().Services());
      return uint32_t(EFI_SUCCESS);
    });
    B->GetMachine().SetBulkDeviceAccess(true);
    return Take(Before, LogBefore, IoBefore);
  }

  std::unique_ptr<Board> B;
  PciFunction *RootPort = nullptr;
  std::vector<uint8_t> Host;
};

VOID *At(uint32_t Address) { return reinterpret_cast<VOID *>(uintptr_t(Address)); }

struct Case {
  const char *Name;
  DeviceState State;
  // Op is built from the fixture, which knows the plain buffer.
  std::function<void(DeviceMemory &, const EFI_PEI_SERVICES *)> Op;
};
void PrintTo(const Case &C, std::ostream *Os) { *Os << C.Name; }

class DeviceMemoryCases : public DeviceMemory, public testing::WithParamInterface<Case> {};

TEST_P(DeviceMemoryCases, BulkPathMatchesCycles) {
  const Case &C = GetParam();
  auto Op = [&](const EFI_PEI_SERVICES *Services) { C.Op(*this, Services); };
  const Snapshot Cycles = Run(C.State, false, Op);
  const Snapshot Bulk = Run(C.State, true, Op);
  EXPECT_TRUE(Bulk.Vram == Cycles.Vram) << "video memory differs";
  EXPECT_TRUE(Bulk.Font == Cycles.Font) << "font plane differs";
  EXPECT_TRUE(Bulk.Text == Cycles.Text) << "text buffer differs";
  EXPECT_TRUE(Bulk.Host == Cycles.Host) << "plain memory differs";
  EXPECT_EQ(Bulk.Counters.LegacyBankedBytes, Cycles.Counters.LegacyBankedBytes);
  EXPECT_EQ(Bulk.Counters.FontPlaneBytes, Cycles.Counters.FontPlaneBytes);
  EXPECT_EQ(Bulk.Counters.TextBufferBytes, Cycles.Counters.TextBufferBytes);
  EXPECT_TRUE(Bulk.Counters == Cycles.Counters);
  EXPECT_EQ(Bulk.Log, Cycles.Log);
  EXPECT_EQ(Bulk.IoAccesses, Cycles.IoAccesses);
}

// Each case does something the fixture can see: a byte counter moves or a
// memory changes (checked below for the cases where it must).
const Case kCases[] = {
    {"BankedWindowFill", {.Banks = 0x35},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA0000), 0x10000, 0x5A); }},
    {"FillAcrossBothWindowsAndTheGap", {.Map = 0, .Banks = 0x07, .BanksHigh = 0x01},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0x9FFFD), 0x20007 + 0x10, 0xC3); }},
    {"FillOfTheTextWindowOnly", {.Map = 3},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA7FFF), 0x18005, 0x20); }},
    {"FillInFontLoadingSetup", {.PlaneMode = true},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA0103), 0x1001, 0x77); }},
    {"FillWithTheMonochromeMap", {.Map = 2},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA0000), 0x20000, 0x01); }},
    {"FillWithMemoryDecodeOff", {.MemoryDecode = false},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA0000), 0x10000, 0x02); }},
    {"FillWithVgaEnableOffAbove", {.VgaEnable = false},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA0000), 0x10000, 0x03); }},
    {"FillPastTheEndOfTheRange", {.Map = 0},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->SetMem(At(0xBFFFE), 8, 0x44); }},
    {"CopyIntoTheWindow", {.Banks = 0x07},
     [](DeviceMemory &F, const EFI_PEI_SERVICES *S) { S->CopyMem(At(0xA0FFF), F.HostAt(3), 0x1003); }},
    {"CopyOutOfTheWindowFromAnotherBank", {.Banks = 0x29},
     [](DeviceMemory &F, const EFI_PEI_SERVICES *S) { S->CopyMem(F.HostAt(1), At(0xA0010), 0x10001); }},
    {"CopyUpwardsInsideOneBank", {.Banks = 0x44},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->CopyMem(At(0xA0003), At(0xA0000), 0x8000); }},
    {"CopyDownwardsInsideOneBank", {.Banks = 0x44},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->CopyMem(At(0xA0000), At(0xA0003), 0x8000); }},
    {"CopyBetweenBanks", {.Banks = 0x13},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->CopyMem(At(0xA0001), At(0xA0000), 0xFFFF); }},
    {"CopyOfAPlaneTheWindowDoesNotShow", {.PlaneMode = true, .ReadPlane = 1},
     [](DeviceMemory &F, const EFI_PEI_SERVICES *S) { S->CopyMem(F.HostAt(0), At(0xA0000), 0x400); }},
    {"CopyFromTheGapIntoText", {.Map = 0},
     [](DeviceMemory &, const EFI_PEI_SERVICES *S) { S->CopyMem(At(0xB8000), At(0xB7FF0), 0x20); }},
    {"CopyIntoTextFromAcrossTheRange", {.Map = 0},
     [](DeviceMemory &F, const EFI_PEI_SERVICES *S) { S->CopyMem(At(0xBFF00), F.HostAt(5), 0x200); }},
};

INSTANTIATE_TEST_SUITE_P(Runs, DeviceMemoryCases, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &Info) { return std::string(Info.param.Name); });

// The cases reach the controller at all: the bulk path writes what the
// cycles would, not merely nothing in both.
TEST_F(DeviceMemory, CasesReachTheController) {
  const Snapshot Fill = Run({.Map = 0, .Banks = 0x07}, true, [](const EFI_PEI_SERVICES *S) {
    S->SetMem(At(0xA0000), 0x20000, 0x5A);
  });
  EXPECT_EQ(Fill.Counters.LegacyBankedBytes, 0x10000u);
  EXPECT_EQ(Fill.Counters.TextBufferBytes, 0x8000u);
  EXPECT_EQ(Fill.Vram[7 * 0x10000], 0x5A);
  EXPECT_EQ(Fill.Text[0x7FFF], 0x5A);
  const Snapshot Plane = Run({.PlaneMode = true}, true, [](const EFI_PEI_SERVICES *S) {
    S->SetMem(At(0xA0000), 0x100, 0x11);
  });
  EXPECT_EQ(Plane.Counters.FontPlaneBytes, 0x100u);
  EXPECT_EQ(Plane.Font[0xFF], 0x11);
}

// A traced boot sees every cycle: the bulk path steps aside and the trace
// holds what the cycles write.
TEST_F(DeviceMemory, TracedFillRecordsItsCycles) {
  auto Traced = [&](bool Bulk) {
    TraceSink Sink(B->GetMachine().Clock());
    Sink.Activate();
    Run({.Banks = 0x02}, Bulk, [](const EFI_PEI_SERVICES *S) { S->SetMem(At(0xA0001), 0x101, 0x66); });
    Sink.Deactivate();
    std::vector<std::string> Lines;
    for (const TraceEvent &Event : Sink.Events()) {
      if (Event.Kind == TraceKind::MemWrite) Lines.push_back(TraceSink::Describe(Event));
    }
    return Lines;
  };
  const auto Bulk = Traced(true);
  EXPECT_FALSE(Bulk.empty());
  EXPECT_EQ(Bulk, Traced(false));
}

}  // namespace
