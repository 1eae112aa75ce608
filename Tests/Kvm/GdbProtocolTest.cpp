// gdb's remote protocol as the KVM engine's stub speaks it, with no KVM:
// the framing (checksums, escapes, interrupts, packets too long), and the
// stub over a socket pair against a target of 256 bytes of memory, fed what
// a hostile client might send. Every bad packet gets an error reply, and
// the stub goes on answering.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/GdbStub.h"

namespace {

using namespace Emu::Gdb;

struct Fed {
  std::vector<PacketReader::Event> Events;
  std::vector<std::string> Packets;
};

Fed FeedAll(const std::string &Bytes) {
  PacketReader R;
  Fed F;
  for (char C : Bytes) {
    const auto E = R.Feed(C);
    if (E == PacketReader::Event::None) continue;
    F.Events.push_back(E);
    if (E == PacketReader::Event::Packet) F.Packets.push_back(R.Payload());
  }
  return F;
}

TEST(GdbFraming, PacketsChecksumsEscapesAndInterrupts) {
  using E = PacketReader::Event;
  struct Case {
    const char *Name;
    std::string Bytes;
    std::vector<E> Events;
    std::vector<std::string> Packets;
  };
  const std::string Long(kMaxPacket + 1, 'a');
  const Case Cases[] = {
      {"a packet", "$g#67", {E::Packet}, {"g"}},
      {"upper-case checksum digits", "$m0,1#FA", {E::Packet}, {"m0,1"}},
      {"a wrong checksum", "$g#68", {E::BadPacket}, {}},
      {"a checksum that is no hex", "$g#6z", {E::BadPacket}, {}},
      {"an escaped '#'", Frame("X0,1:#"), {E::Packet}, {"X0,1:#"}},
      {"acks, noise and an interrupt", "+-junk\x03", {E::Ack, E::Nak, E::Interrupt}, {}},
      {"a packet started again", "$abc$g#67", {E::Packet}, {"g"}},
      {"a packet too long", Frame(Long), {E::BadPacket}, {}},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    const Fed F = FeedAll(C.Bytes);
    EXPECT_EQ(F.Events, C.Events);
    EXPECT_EQ(F.Packets, C.Packets);
  }
  // What the stub frames reads back as it was, whatever it holds.
  const std::string Binary = std::string("a#b$c}d*e\x03\0f", 12);
  EXPECT_EQ(FeedAll(Frame(Binary)).Packets, std::vector<std::string>{Binary});
}

TEST(GdbFraming, HexNumbersAreBounded) {
  EXPECT_EQ(ParseHexNumber("ffffffffffffffff"), 0xFFFFFFFFFFFFFFFFull);
  EXPECT_FALSE(ParseHexNumber("10000000000000000"));  // 17 digits
  EXPECT_FALSE(ParseHexNumber(""));
  EXPECT_FALSE(ParseHexNumber("12g"));
  const auto R = ParseAddressLength("1000,20:abcd");
  ASSERT_TRUE(R);
  EXPECT_EQ(R->Address, 0x1000u);
  EXPECT_EQ(R->Length, 0x20u);
  EXPECT_EQ(R->Rest, "abcd");
  EXPECT_FALSE(ParseAddressLength("1000"));
  EXPECT_FALSE(ParseAddressLength(",1"));
  std::vector<uint8_t> Bytes;
  EXPECT_FALSE(FromHex("abc", Bytes));
  EXPECT_FALSE(FromHex("zz", Bytes));
}

// Two processors and 256 bytes of memory at 0x1000.
class SmallTarget : public Target {
public:
  static constexpr uint32_t kBase = 0x1000;
  uint8_t Memory[256] = {};
  X86Registers Regs[2];
  std::atomic<int> Interrupts{0}, Detaches{0}, Resumes{0};
  ResumeAction LastResume;

  unsigned ThreadCount() const override { return 2; }
  std::string ThreadName(unsigned T) const override { return T == 0 ? "BSP" : "AP 1"; }
  bool ReadRegisters(unsigned T, X86Registers &R) override {
    R = Regs[T];
    return true;
  }
  bool WriteRegisters(unsigned T, const X86Registers &R) override {
    Regs[T] = R;
    return true;
  }
  bool ReadMemory(uint64_t A, uint8_t *Out, size_t L) override {
    if (A < kBase || A + L > kBase + sizeof(Memory)) return false;
    std::memcpy(Out, Memory + (A - kBase), L);
    return true;
  }
  bool WriteMemory(uint64_t A, const uint8_t *In, size_t L) override {
    if (A < kBase || A + L > kBase + sizeof(Memory)) return false;
    std::memcpy(Memory + (A - kBase), In, L);
    return true;
  }
  bool InsertBreakpoint(BreakKind, uint64_t A, uint64_t) override { return A >= kBase && A < kBase + 256; }
  bool RemoveBreakpoint(BreakKind, uint64_t A, uint64_t) override { return A >= kBase && A < kBase + 256; }
  void Resume(const ResumeAction &A) override {
    LastResume = A;
    ++Resumes;
  }
  void Interrupt() override { ++Interrupts; }
  std::string Libraries() override { return "<library-list/>"; }
  std::string Executable() override { return ""; }
  void Detach() override { ++Detaches; }
};

class GdbStubTest : public ::testing::Test {
protected:
  void SetUp() override {
    int Pair[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, Pair), 0);
    mClient = Pair[0];
    mStub = std::make_unique<Stub>(mTarget);
    mStub->Serve(Pair[1]);
  }
  void TearDown() override {
    if (mClient >= 0) close(mClient);
    mStub.reset();
  }
  void SendBytes(const std::string &Bytes) {
    ASSERT_EQ(send(mClient, Bytes.data(), Bytes.size(), MSG_NOSIGNAL), ssize_t(Bytes.size()));
  }
  // The next packet from the stub (acks skipped); "<none>" after 5 s.
  std::string Next() {
    for (;;) {
      pollfd P{mClient, POLLIN, 0};
      if (poll(&P, 1, 5000) <= 0) return "<none>";
      char C;
      if (recv(mClient, &C, 1, 0) != 1) return "<closed>";
      if (mReader.Feed(C) == PacketReader::Event::Packet) return mReader.Payload();
    }
  }
  std::string Ask(const std::string &Payload) {
    SendBytes(Frame(Payload));
    return Next();
  }
  SmallTarget mTarget;
  std::unique_ptr<Stub> mStub;
  int mClient = -1;
  PacketReader mReader;
};

TEST_F(GdbStubTest, HostilePacketsGetErrorsAndTheStubGoesOn) {
  ASSERT_EQ(Ask("QStartNoAckMode"), "OK");
  struct Case {
    std::string Packet;
    std::string Reply;
  };
  const Case Cases[] = {
      {"mzz,1", "E01"},
      {"m1000,", "E01"},
      {"m0,4", "E0e"},                       // outside memory
      {"mfffffffffffffff0,20", "E01"},       // beyond 32 bits
      {"m10fe,4", "E0e"},                    // runs off the end
      {"M1000,2:zz", "E01"},
      {"M1000,2:abcdef", "E01"},             // more bytes than it says
      {"X1000,5:ab", "E01"},
      {"M1000,2:abcd", "OK"},
      {"m1000,2", "abcd"},
      {"Z9,1000,1", ""},                     // no such kind: not supported
      {"Z0,ffffffffff,1", "E01"},
      {"Z2,1000,ffffffff", "E01"},
      {"Z0,1000,1", "OK"},
      {"Hgzz", "E01"},
      {"Hg3", "E01"},                        // no such processor
      {"Hg2", "OK"},
      {"T1", "OK"},
      {"T3", "E01"},
      {"p99", "E01"},
      {"P8=12", "E01"},                      // EIP is four bytes
      {"P0a=00000000", "E01"},               // CS stays the engine's
      {"G00", "E01"},
      {"vCont;x", "E01"},
      {"vCont;s:7", "E01"},
      {"qXfer:features:read:target.xml:ffffffffffffffff,10", "l"},
      {"qXfer:features:read:other.xml:0,10", "E00"},
      {"qXfer:libraries:read::0,ffffffffffffffff", "l<library-list/>"},
      {"qXfer:exec-file:read::0,10", "E00"},  // none: gdb does without
      {"qThreadExtraInfo,2", "41502031"},    // "AP 1"
      {"qfThreadInfo", "m1,2"},
  };
  for (const Case &C : Cases) EXPECT_EQ(Ask(C.Packet), C.Reply) << C.Packet;
  EXPECT_EQ(Ask("m1000,100").size(), 2 * 256u);
  EXPECT_EQ(Ask("m1000,ffffffff"), "E0e");  // cut to a packet's worth, still past the end
  // A bad checksum is refused, a packet too long answered, and the stub
  // still answers afterwards.
  SendBytes("$g#00");
  SendBytes(Frame(std::string(kMaxPacket + 100, 'q')));
  EXPECT_EQ(Next(), "E22");
  EXPECT_EQ(Ask("qC"), "QC1");
  EXPECT_EQ(mTarget.Resumes, 0);
}

TEST_F(GdbStubTest, ResumesInterruptsStopsAndDetaches) {
  ASSERT_EQ(Ask("QStartNoAckMode"), "OK");
  mTarget.Regs[0].EaxLost = true;
  const std::string Registers = Ask("g");
  ASSERT_EQ(Registers.size(), 2 * kRegisterFileBytes);
  EXPECT_EQ(Registers.substr(0, 8), "xxxxxxxx");  // EAX that the engine's stub overwrote
  // gdb writes back what it read: the unavailable EAX stays as it was.
  EXPECT_EQ(Ask("G" + Registers), "OK");
  EXPECT_TRUE(mTarget.Regs[0].EaxLost);

  SendBytes(Frame("vCont;s:2;c"));
  SendBytes("\x03");
  for (int I = 0; I < 100 && mTarget.Interrupts == 0; ++I) usleep(10000);
  EXPECT_EQ(mTarget.Interrupts, 1);
  EXPECT_EQ(mTarget.LastResume.StepThread, 1);
  EXPECT_TRUE(mTarget.LastResume.OthersRun);
  StopEvent Stop;
  Stop.Thread = 1;
  Stop.Signal = kSigInt;
  mStub->ReportStop(Stop);
  EXPECT_EQ(Next(), "T02thread:2;");
  EXPECT_EQ(Ask("?"), "T02thread:2;");

  SendBytes(Frame("c"));
  Stop.Signal = kSigIll;
  Stop.Thread = 0;
  mStub->ReportStop(Stop);
  EXPECT_EQ(Next(), "T04thread:1;");
  // A client that goes away lets the target run on.
  close(mClient);
  mClient = -1;
  for (int I = 0; I < 100 && mTarget.Detaches == 0; ++I) usleep(10000);
  EXPECT_EQ(mTarget.Detaches, 1);
}

// Each stop reason is named as gdb reads it: the kind of a data watch
// decides between watch, rwatch and awatch.
TEST_F(GdbStubTest, StopRepliesNameTheirReason) {
  ASSERT_EQ(Ask("QStartNoAckMode"), "OK");
  struct Case {
    StopEvent::Why Reason;
    BreakKind Kind;
    const char *Reply;
  } const Cases[] = {
      {StopEvent::Why::SoftwareBreak, BreakKind::Software, "T05thread:1;swbreak:;"},
      {StopEvent::Why::HardwareBreak, BreakKind::Hardware, "T05thread:1;hwbreak:;"},
      {StopEvent::Why::Watch, BreakKind::Write, "T05thread:1;watch:102030;"},
      {StopEvent::Why::Watch, BreakKind::Read, "T05thread:1;rwatch:102030;"},
      {StopEvent::Why::Watch, BreakKind::Access, "T05thread:1;awatch:102030;"},
      {StopEvent::Why::Library, BreakKind::Software, "T05thread:1;library:;"},
  };
  for (const Case &C : Cases) {
    SendBytes(Frame("c"));
    for (int I = 0; I < 100 && mTarget.Resumes == 0; ++I) usleep(10000);
    StopEvent Stop;
    Stop.Reason = C.Reason;
    Stop.WatchKind = C.Kind;
    Stop.WatchAddress = 0x00102030;
    mStub->ReportStop(Stop);
    EXPECT_EQ(Next(), C.Reply);
  }
}

}  // namespace
