// The trace sink through its hooks, as the device models and services use
// them: what is recorded, how repeats fold, whose module an event is, and the
// two file formats.
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "Emulator/Trace.h"

namespace {

using namespace Emu;

// Two "modules" at fake code addresses; the resolver names them.
constexpr uintptr_t kVideoCode = 0x1000, kAttestCode = 0x2000;

class Trace : public ::testing::Test {
protected:
  Trace() : Sink(Clock) {
    Sink.SetModuleResolver([](uintptr_t Address) -> std::string {
      if (Address >= kVideoCode && Address < kVideoCode + 0x100) return "EarlyVideo";
      if (Address >= kAttestCode && Address < kAttestCode + 0x100) return "BlockAttest";
      return "";
    });
    Sink.Activate();
  }

  // A port write as the machine makes it, named by the device.
  void PortWrite(uintptr_t Caller, uint16_t Port, uint8_t Value, const char *Name) {
    TraceCallerScope Scope(Caller);
    TraceAccess Access(TraceKind::IoWrite, Port, 1, Value);
    if (Name) TraceNameAccess(Name);
    Clock.Advance(48);
  }

  VirtualClock Clock{48'000'000};
  TraceSink Sink;
};

TEST_F(Trace, NothingIsRecordedWithoutAnActiveSink) {
  Sink.Deactivate();
  EXPECT_FALSE(TraceActive());
  PortWrite(kVideoCode, 0x3055, 0x90, "CRTC[0x13]");
  TraceRecord(TraceKind::MsrRead, 0x13A, 8, 1, {});
  { TraceCall Call(reinterpret_cast<const void *>(kVideoCode), "InstallPpi"); }
  EXPECT_TRUE(Sink.Events().empty());
}

TEST_F(Trace, AccessesCarryTimeModuleAndRegisterName) {
  PortWrite(kVideoCode, 0x3054, 0x13, "CRTC_INDEX");
  PortWrite(kVideoCode, 0x3055, 0x90, "CRTC[0x13]");
  {
    TraceCallerScope Scope(kAttestCode);
    TraceRecord(TraceKind::MsrRead, 0x13A, 8, uint64_t(1) << 39, {});
  }
  PortWrite(0x9999, 0x80, 0x55, nullptr);  // code in no module: the board's own

  const auto Events = Sink.Events();
  ASSERT_EQ(Events.size(), 4u);
  EXPECT_EQ(Sink.Modules()[Events[1].Module], "EarlyVideo");
  EXPECT_EQ(Sink.Modules()[Events[2].Module], "BlockAttest");
  EXPECT_EQ(Sink.Modules()[Events[3].Module], "board");
  EXPECT_EQ(Events[0].Ticks, 0u);
  EXPECT_EQ(Events[1].Ticks, 48u);
  EXPECT_EQ(TraceSink::Describe(Events[1]), "out 0x3055 CRTC[0x13] <- 0x90");
  EXPECT_EQ(TraceSink::Describe(Events[2]), "rdmsr 0x13A -> 0x0000008000000000");

  const std::string Text = Sink.Text();
  EXPECT_NE(Text.find("1.000  EarlyVideo        out 0x3055 CRTC[0x13] <- 0x90\n"), std::string::npos) << Text;
}

TEST_F(Trace, RepeatsFoldButChangesDoNot) {
  TraceCallerScope Scope(kVideoCode);
  auto Read = [&](uint16_t Port, uint8_t Value) {
    TraceAccess Access(TraceKind::IoRead, Port, 1);
    TraceNameAccess("INPUT_STATUS_1");
    Access.SetValue(Value);
    Clock.Advance(1);
  };
  for (int I = 0; I < 500; ++I) Read(0x305A, 0x00);  // a poll: one event
  Read(0x305A, 0x08);                                 // the bit it waits for: a new one
  for (uint32_t A = 0xA0000; A < 0xB0000; A += 4) {
    TraceAccess Access(TraceKind::MemWrite, A, 4, 0);  // a cleared window: one event
  }
  for (int I = 0; I < 3; ++I) TraceAccess Access(TraceKind::MemWrite, 0xA0000, 4, 0);  // one address: another
  { TraceAccess Access(TraceKind::MemWrite, 0xB0004, 4, 0); }                          // not adjoining

  const auto Events = Sink.Events();
  ASSERT_EQ(Events.size(), 5u);
  EXPECT_EQ(Events[0].Repeat, 500u);
  EXPECT_EQ(Events[0].EndTicks, 499u);
  EXPECT_EQ(Events[1].Value, 0x08u);
  EXPECT_EQ(Events[1].Repeat, 1u);
  EXPECT_EQ(TraceSink::Describe(Events[2]), "mmio 0x000A0000 <- 0x00000000 (x16384, 0x10000 bytes)");
  EXPECT_EQ(TraceSink::Describe(Events[3]), "mmio 0x000A0000 <- 0x00000000 (x3)");
  EXPECT_EQ(Events[4].Repeat, 1u);
}

TEST_F(Trace, NestedAccessTakesTheOuterOnesPlace) {
  TraceCallerScope Scope(kVideoCode);
  {
    TraceAccess Mmio(TraceKind::MemRead, 0xE4038018, 1);  // the configuration window...
    {
      TraceAccess Config(TraceKind::ConfigRead, 0x4038018, 1);  // ...is a configuration cycle
      TraceNameAccess("PrimaryBus");
      Config.SetValue(0x40);
    }
    Mmio.SetValue(0x40);
  }
  const auto Events = Sink.Events();
  ASSERT_EQ(Events.size(), 1u);
  EXPECT_EQ(TraceSink::Describe(Events[0]), "cfg 40:07.0 0x018 PrimaryBus -> 0x40");
}

TEST_F(Trace, CallsSpanWhatTheyCauseAndNameTheCaller) {
  {
    TraceCall Install(reinterpret_cast<const void *>(kVideoCode + 4), "InstallPpi", [] { return "1 PPI"; });
    Clock.Advance(480);
    // The board works for the caller: a notification's device access in between belongs to its own code.
    PortWrite(kAttestCode, 0x3042, 0x2F, "MISC_OUTPUT");
    TraceRecordGuid(TraceKind::PpiInstall, "0123456789abcdef", 0x100, 0, "installed");
    Install.Status(0);
  }
  for (int I = 0; I < 3; ++I) {  // identical calls that did nothing fold
    TraceCall Get(reinterpret_cast<const void *>(kVideoCode), "PCD.Get", [] { return "token 0x1C"; });
    Get.Result("0xE0000000");
  }
  TraceNames Names;
  Names.Status = [](uint32_t S) { return S == 0 ? std::string("EFI_SUCCESS") : std::string(); };

  const auto Events = Sink.Events();
  ASSERT_EQ(Events.size(), 4u);
  EXPECT_EQ(Events[0].Kind, TraceKind::Service);
  EXPECT_EQ(Events[0].EndTicks - Events[0].Ticks, 480u + 48u);
  EXPECT_EQ(TraceSink::Describe(Events[0], Names), "call InstallPpi(1 PPI) = EFI_SUCCESS");
  EXPECT_EQ(Sink.Modules()[Events[1].Module], "BlockAttest");
  EXPECT_EQ(Sink.Modules()[Events[2].Module], "EarlyVideo");  // back with the caller of InstallPpi
  EXPECT_TRUE(Events[2].HasGuid);
  EXPECT_EQ(TraceSink::Describe(Events[3]), "call PCD.Get(token 0x1C) -> 0xE0000000 (x3)");
}

// The Chrome trace-event format as Perfetto reads it: an object with a
// "traceEvents" array; metadata names a thread per module; every other event
// has a name, a category, a phase, a time in microseconds and a thread, calls
// ("X") a duration, instants ("i") a scope.
TEST_F(Trace, ChromeJsonHasTheTraceEventStructure) {
  {
    TraceCall Install(reinterpret_cast<const void *>(kVideoCode), "InstallPpi");
    Clock.Advance(4800);
    PortWrite(kVideoCode, 0x3055, 0x90, "CRTC[0x13] \"quoted\"");
  }
  TraceRecord(TraceKind::Note, 0, 0, 0, "line\nbreak");

  const auto Doc = nlohmann::json::parse(Sink.ChromeJson());
  ASSERT_TRUE(Doc.contains("traceEvents"));
  ASSERT_TRUE(Doc["traceEvents"].is_array());
  std::vector<std::string> Threads;
  int Calls = 0, Instants = 0;
  for (const auto &E : Doc["traceEvents"]) {
    ASSERT_TRUE(E["name"].is_string());
    ASSERT_TRUE(E["pid"].is_number_integer());
    ASSERT_TRUE(E["tid"].is_number_integer());
    const std::string Phase = E["ph"];
    if (Phase == "M") {
      if (E["name"] == "thread_name") Threads.push_back(E["args"]["name"]);
      continue;
    }
    ASSERT_TRUE(E["cat"].is_string());
    ASSERT_TRUE(E["ts"].is_number());
    if (Phase == "X") {
      ++Calls;
      EXPECT_DOUBLE_EQ(E["dur"].get<double>(), 101.0);  // 4848 ticks at 48 MHz
    } else {
      ASSERT_EQ(Phase, "i");
      EXPECT_EQ(E["s"], "t");
      ++Instants;
    }
  }
  EXPECT_EQ(Calls, 1);
  EXPECT_EQ(Instants, 2);
  EXPECT_EQ(Threads, (std::vector<std::string>{"board", "EarlyVideo"}));
  EXPECT_EQ(Doc["traceEvents"].back()["args"]["text"], "line\nbreak");
}

}  // namespace
