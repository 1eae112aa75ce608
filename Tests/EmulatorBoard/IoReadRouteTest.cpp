// Port reads served by the fabric's I/O read route cache against the same
// reads walked down the tree: one sequence of port reads and writes and of
// decode changes (bus numbers, BARs, command registers, bridge I/O windows
// and VGA enables, through the configuration window, the fabric's own
// accessor and behind the fabric's back) on two built-in boards, the cache
// on for one and off for the other. Every value read, every counter, the
// controller's write log, the board time and the trace text must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/DisplayController.h"
#include "Emulator/Machine.h"
#include "Emulator/PciFabric.h"
#include "Emulator/Trace.h"

namespace {

using namespace Emu;

// Where the built-in board puts the display path: root port 40:07.0, the
// second bridge 42:00.0, the controller 43:00.0.
constexpr uint32_t kRootPort = PciFabric::EcamOffset(0x40, 7, 0, 0);
constexpr uint32_t kBridge = PciFabric::EcamOffset(0x42, 0, 0, 0);
constexpr uint32_t kDisplay = PciFabric::EcamOffset(0x43, 0, 0, 0);

struct Step {
  enum class Kind : uint8_t {
    In,            // Value reads of the port through the machine
    Out,           // a port write through the machine
    Ecam,          // a configuration write through the configuration window
    FabricConfig,  // a configuration write through the fabric's accessor
    BehindFabric,  // a configuration byte set on the function, no route recompute
  };
  Kind What;
  uint32_t Where;  // port, or function offset | register
  unsigned Width;
  uint32_t Value;  // written, or for In the number of reads
};

using K = Step::Kind;
const Step kSteps[] = {
    // Bus numbers, the I/O BAR at 0x3000, I/O decode, both bridges' I/O windows at 0x3000-0x3FFF.
    {K::Ecam, kRootPort | 0x18, 4, 0x00434240},
    {K::Ecam, kBridge | 0x18, 4, 0x00434342},
    {K::In, 0x305A, 1, 2},  // nothing decodes it yet
    {K::Ecam, kDisplay | 0x18, 4, 0x00003001},
    {K::Ecam, kDisplay | 0x04, 2, 0x0003},
    {K::Ecam, kRootPort | 0x1C, 2, 0x3030},
    {K::Ecam, kBridge | 0x1C, 2, 0x3030},
    {K::Ecam, kRootPort | 0x04, 2, 0x0003},
    {K::Ecam, kBridge | 0x04, 2, 0x0003},
    // The VGA enable port through the BAR, then the poll of input status 1.
    {K::In, 0x3043, 1, 1},
    {K::Out, 0x3043, 1, 0x01},
    {K::Out, 0x3042, 1, 0xE3},
    {K::In, 0x305A, 1, 6},
    {K::In, 0x305A, 2, 3},
    {K::In, 0x3055, 1, 2},
    // The legacy ports, without and with VGA Enable on both bridges.
    {K::In, 0x3DA, 1, 2},
    {K::Ecam, kRootPort | 0x3E, 2, PciBridge::kVgaEnable},
    {K::In, 0x3DA, 1, 2},
    {K::Ecam, kBridge | 0x3E, 2, PciBridge::kVgaEnable},
    {K::In, 0x3DA, 1, 3},
    // Monochrome addresses: the status port moves to 0x3BA.
    {K::Out, 0x3C2, 1, 0xE2},
    {K::In, 0x3DA, 1, 2},
    {K::In, 0x3BA, 1, 2},
    {K::Out, 0x3042, 1, 0xE3},
    {K::In, 0x3DA, 1, 2},
    // The controller's VGA subsystem off and on again.
    {K::Out, 0x3C3, 1, 0x00},
    {K::In, 0x3DA, 1, 2},
    {K::In, 0x305A, 1, 2},
    {K::Out, 0x3043, 1, 0x01},
    {K::In, 0x3DA, 1, 2},
    // The I/O BAR moves to 0x3080.
    {K::Ecam, kDisplay | 0x18, 4, 0x00003081},
    {K::In, 0x305A, 1, 2},
    {K::In, 0x30DA, 1, 3},
    // I/O decode off and on in the controller's command register.
    {K::Ecam, kDisplay | 0x04, 2, 0x0002},
    {K::In, 0x30DA, 1, 2},
    {K::In, 0x3DA, 1, 2},
    {K::Ecam, kDisplay | 0x04, 2, 0x0003},
    {K::In, 0x30DA, 1, 2},
    // The second bridge's I/O window moves away and back.
    {K::Ecam, kBridge | 0x1C, 2, 0x4040},
    {K::In, 0x30DA, 1, 2},
    {K::Ecam, kBridge | 0x1C, 2, 0x3030},
    {K::In, 0x30DA, 1, 2},
    // The root port's I/O enable through the fabric's accessor.
    {K::FabricConfig, kRootPort | 0x04, 2, 0x0002},
    {K::In, 0x30DA, 1, 2},
    {K::In, 0x3DA, 1, 2},
    {K::FabricConfig, kRootPort | 0x04, 2, 0x0003},
    {K::In, 0x30DA, 1, 2},
    // The root port's window closed behind the fabric's back (limit below base).
    {K::BehindFabric, kRootPort | 0x1D, 1, 0x20},
    {K::In, 0x30DA, 1, 2},
    {K::BehindFabric, kRootPort | 0x1D, 1, 0x30},
    {K::In, 0x30DA, 4, 2},
    // VGA Enable off on the root port: the legacy status port is gone again.
    {K::Ecam, kRootPort | 0x3E, 2, 0x0000},
    {K::In, 0x3DA, 1, 2},
    {K::In, 0x80, 1, 2},
};

struct Outcome {
  std::vector<uint32_t> Reads;
  uint64_t IoAccesses = 0;
  PciFabric::MasterAbortCounts Aborts;
  DisplayCounters Counters;
  std::vector<DisplayWrite> Log;
  uint64_t Ticks = 0;
  std::string Trace;
  uint64_t CachedReads = 0;
};

Outcome RunSteps(bool Cache) {
  Board B;
  Machine &M = B.GetMachine();
  PciFabric &Fabric = B.Pci();
  Fabric.SetIoReadRouteCache(Cache);
  Outcome Out;
  TraceSink Sink(M.Clock());
  Sink.Activate();
  for (const Step &S : kSteps) {
    switch (S.What) {
      case K::In:
        for (uint32_t I = 0; I < S.Value; ++I) Out.Reads.push_back(M.IoRead(uint16_t(S.Where), S.Width));
        break;
      case K::Out: M.IoWrite(uint16_t(S.Where), S.Width, S.Value); break;
      case K::Ecam: M.MemWrite(Fabric.EcamBase() + S.Where, S.Width, S.Value); break;
      case K::FabricConfig: Fabric.ConfigWrite(S.Where, S.Width, S.Value); break;
      case K::BehindFabric: {
        auto *Fn = dynamic_cast<PciConfigFunction *>(Fabric.Route(uint8_t(S.Where >> 20), (S.Where >> 15) & 0x1F,
                                                                  (S.Where >> 12) & 0x7));
        if (Fn == nullptr) {
          ADD_FAILURE() << "no function at 0x" << std::hex << S.Where;
          break;
        }
        Fn->SetConfigByte(uint16_t(S.Where & 0xFFF), uint8_t(S.Value));
        break;
      }
    }
  }
  Sink.Deactivate();
  Out.IoAccesses = M.IoAccesses();
  Out.Aborts = Fabric.MasterAborts();
  if (B.Display() != nullptr) {
    Out.Counters = B.Display()->Counters();
    Out.Log = B.Display()->Log();
  }
  Out.Ticks = M.Clock().Now();
  Out.Trace = Sink.Text();
  Out.CachedReads = Fabric.IoReadRouteHits();
  return Out;
}

TEST(IoReadRoute, CachedReadsMatchTheWalkThroughEveryDecodeChange) {
  const Outcome Walked = RunSteps(false);
  const Outcome Cached = RunSteps(true);
  EXPECT_EQ(Cached.Reads, Walked.Reads);
  EXPECT_EQ(Cached.IoAccesses, Walked.IoAccesses);
  EXPECT_EQ(Cached.Aborts.IoReads, Walked.Aborts.IoReads);
  EXPECT_EQ(Cached.Aborts.Total(), Walked.Aborts.Total());
  EXPECT_TRUE(Cached.Counters == Walked.Counters);
  EXPECT_EQ(Cached.Log, Walked.Log);
  EXPECT_EQ(Cached.Ticks, Walked.Ticks);
  EXPECT_EQ(Cached.Trace, Walked.Trace);

  // The sequence reaches the controller both ways and through both paths,
  // and nothing in some of it: the agreement is about something.
  EXPECT_GT(Walked.Counters.RelocatedPortReads, 20u);
  EXPECT_GT(Walked.Counters.LegacyPortReads, 5u);
  EXPECT_GT(Walked.Aborts.IoReads, 15u);
  // The cache served every read that repeats a claimed one with nothing in
  // between (20 in the sequence), and only when it was on.
  EXPECT_EQ(Walked.CachedReads, 0u);
  EXPECT_EQ(Cached.CachedReads, 20u);
}

}  // namespace
