// The trace sink through its hooks, as the device models and services use
// them: what is recorded, how repeats fold, whose module an event is, and the
// two file formats.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "Emulator/Trace.h"
#include "Emulator/TraceFormat.h"
#include "Emulator/TraceStream.h"

namespace {

using namespace Emu;

// Two "modules" at fake code addresses; the resolver names them.
constexpr uintptr_t kVideoCode = 0x1000, kAttestCode = 0x2000;

void NameModules(TraceSink &Sink) {
  Sink.SetModuleResolver([](uintptr_t Address) -> std::string {
    if (Address >= kVideoCode && Address < kVideoCode + 0x100) return "EarlyVideo";
    if (Address >= kAttestCode && Address < kAttestCode + 0x100) return "BlockAttest";
    return "";
  });
}

const void *Code(uintptr_t Address) { return reinterpret_cast<const void *>(Address); }

class Trace : public ::testing::Test {
protected:
  Trace() : Sink(Clock) {
    NameModules(Sink);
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

// ---------------------------------------------------------------------------
// Streaming to a file

std::string Slurp(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  std::stringstream Text;
  Text << In.rdbuf();
  return Text.str();
}

std::string ScratchPath(const std::string &Name) {
  return ::testing::TempDir() + "trace-" + std::to_string(getpid()) + "-" + Name;
}

TraceNames Names() {
  TraceNames N;
  N.Status = [](uint32_t S) { return S == 0 ? std::string("EFI_SUCCESS") : std::string(); };
  N.HobGuid = [](uint64_t Offset) -> std::optional<std::array<uint8_t, 16>> {
    if (Offset != 0x38) return std::nullopt;
    return std::array<uint8_t, 16>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  };
  return N;
}

// The shapes of a boot: a poll that folds, a call open over many events with
// calls nested in it, calls that fold, a GUID HOB, and a call the boot never
// returns from (Unreturned).
void PlayBoot(VirtualClock &Clock, std::optional<TraceCall> &Unreturned) {
  auto Write = [&](uintptr_t Caller, uint16_t Port, uint8_t Value) {
    TraceCallerScope Scope(Caller);
    TraceAccess Access(TraceKind::IoWrite, Port, 1, Value);
    TraceNameAccess("CRTC[0x13]");
    Clock.Advance(48);
  };
  for (int I = 0; I < 50; ++I) Write(kVideoCode, 0x3055, 0x90);
  {
    TraceCall Install(Code(kVideoCode), "InstallPpi", [] { return "1 PPI"; });
    for (int I = 0; I < 20; ++I) Write(kAttestCode, uint16_t(0x3040 + I), uint8_t(I));
    {
      TraceCall Read(Code(kAttestCode), "RegisterAccess.Read");
      TraceCallerScope Scope(kAttestCode);
      for (int I = 0; I < 10; ++I) TraceRecord(TraceKind::MailboxRead, 0x2D020200 + 4 * I, 4, I, "STATUS");
      Clock.Advance(7);
      Read.Status(0);
    }
    for (int I = 0; I < 3; ++I) {
      TraceCall Get(Code(kVideoCode), "PCD.Get", [] { return "token 0x1C"; });
      Get.Result("0xE0000000");
    }
    Install.Status(0);
  }
  {
    TraceCallerScope Scope(kVideoCode);
    TraceRecord(TraceKind::HobCreate, 0x38, 0, 4, {}, "type 0x0004, length 464");
  }
  for (int I = 0; I < 10; ++I) Write(kVideoCode, 0x80, uint8_t(I));
  Unreturned.emplace(Code(kVideoCode), "NotifyPpi");
  Clock.Advance(480);
  Write(kAttestCode, 0x3042, 0x2F);
}

using FormatFactory = std::unique_ptr<TraceFormat> (*)(uint64_t, TraceNames);
struct FormatCase {
  const char *Name;
  FormatFactory Make;
};
constexpr FormatCase kFormats[] = {{"text", TextTraceFormat}, {"chrome", ChromeTraceFormat}};

// The trace of PlayBoot kept in memory.
std::string KeptInMemory(const FormatCase &Format) {
  VirtualClock Clock{48'000'000};
  TraceSink Sink(Clock);
  NameModules(Sink);
  Sink.Activate();
  std::optional<TraceCall> Unreturned;
  PlayBoot(Clock, Unreturned);
  Sink.Deactivate();
  const std::string Text = Format.Make == TextTraceFormat ? Sink.Text(Names()) : Sink.ChromeJson(Names());
  Unreturned.reset();
  return Text;
}

// The trace of PlayBoot streamed to Path through a window of Window events.
void Stream(const FormatCase &Format, const std::string &Path, size_t Window) {
  VirtualClock Clock{48'000'000};
  TraceSink Sink(Clock);
  NameModules(Sink);
  TraceFileStream File(Path, Format.Make(Clock.TicksPerSecond(), Names()));
  Sink.StreamTo(File, Window);
  Sink.Activate();
  std::optional<TraceCall> Unreturned;
  PlayBoot(Clock, Unreturned);
  Sink.Deactivate();
  Sink.EndStream();
  EXPECT_EQ(Sink.Buffered(), 0u);
  EXPECT_TRUE(File.Close(Sink.Modules())) << File.Error();
  Unreturned.reset();
}

// Streamed or kept, a trace is the same bytes: through windows that hold
// the open calls aside (2, 5) or keep everything (the default), into a
// regular file or a pipe (the Chrome events then wait in a temporary file).
TEST(TraceStream, WritesWhatTheTraceInMemoryWould) {
  for (const FormatCase &Format : kFormats) {
    const std::string Expected = KeptInMemory(Format);
    for (const size_t Window : {size_t(2), size_t(5), TraceSink::kStreamWindow}) {
      SCOPED_TRACE(std::string(Format.Name) + " through a window of " + std::to_string(Window));
      const std::string Path = ScratchPath(Format.Name);
      Stream(Format, Path, Window);
      EXPECT_EQ(Slurp(Path), Expected);
      std::remove(Path.c_str());
    }
    SCOPED_TRACE(std::string(Format.Name) + " into a pipe");
    int Pipe[2];
    ASSERT_EQ(pipe(Pipe), 0);
    std::string Piped;
    std::thread Reader([&] {
      char Chunk[4096];
      ssize_t Got;
      while ((Got = read(Pipe[0], Chunk, sizeof Chunk)) > 0) Piped.append(Chunk, size_t(Got));
    });
    Stream(Format, "/proc/self/fd/" + std::to_string(Pipe[1]), 3);
    close(Pipe[1]);
    Reader.join();
    close(Pipe[0]);
    EXPECT_EQ(Piped, Expected);
  }
}

// A poll that never ends and never folds (a status read between timer reads)
// keeps the sink at its window, inside a call held open over all of it too;
// every line reaches the file, the held call first with its whole duration.
TEST(TraceStream, ALongPollStaysWithinTheWindow) {
  constexpr int kPolls = 20'000;
  VirtualClock Clock{48'000'000};
  TraceSink Sink(Clock);
  NameModules(Sink);
  const std::string Path = ScratchPath("poll");
  TraceFileStream File(Path, TextTraceFormat(Clock.TicksPerSecond(), Names()));
  Sink.StreamTo(File);
  Sink.Activate();
  size_t Most = 0;
  {
    TraceCall Notify(Code(kVideoCode), "NotifyPpi");
    TraceCallerScope Scope(kAttestCode);
    for (int I = 0; I < kPolls; ++I) {
      TraceRecord(TraceKind::Cpuid, 0x15, 4, 1, {});
      TraceCall Read(Code(kAttestCode), "RegisterAccess.Read");
      TraceRecord(TraceKind::MailboxRead, 0x2D020200, 4, 0xB, "STATUS");
      Clock.Advance(48);
      Most = std::max(Most, Sink.Buffered());
    }
  }
  Sink.Deactivate();
  Sink.EndStream();
  ASSERT_TRUE(File.Close(Sink.Modules())) << File.Error();
  EXPECT_LE(Most, TraceSink::kStreamWindow + 1);  // the window and the held call

  std::ifstream In(Path);
  std::string Line, First, Last;
  size_t Lines = 0;
  std::getline(In, Line);  // the heading
  while (std::getline(In, Line)) {
    if (Lines++ == 0) First = Line;
    Last = Line;
  }
  EXPECT_EQ(Lines, 1 + 3 * size_t(kPolls));
  EXPECT_EQ(First, "         0.000  EarlyVideo        call NotifyPpi() [20000.000 us]");
  EXPECT_EQ(Last, "     19999.000  BlockAttest       mailbox 0x2D020200 STATUS -> 0x0000000B");
  std::remove(Path.c_str());
}

// A file that cannot be written says why, at once or at Close.
TEST(TraceStream, WriteErrorsAreReported) {
  {
    TraceFileStream File("/nonexistent-folder/boot.trace", TextTraceFormat(1000, {}));
    EXPECT_EQ(File.Error(), "No such file or directory");
    EXPECT_FALSE(File.Close({"board"}));
  }
  VirtualClock Clock{48'000'000};
  TraceSink Sink(Clock);
  TraceFileStream Full("/dev/full", TextTraceFormat(Clock.TicksPerSecond(), {}));
  Sink.StreamTo(Full, 2);
  Sink.Activate();
  for (int I = 0; I < 4; ++I) TraceRecord(TraceKind::Note, 0, 0, 0, "line");
  Sink.Deactivate();
  Sink.EndStream();
  EXPECT_FALSE(Full.Close(Sink.Modules()));
  EXPECT_EQ(Full.Error(), "No space left on device");
}

}  // namespace
