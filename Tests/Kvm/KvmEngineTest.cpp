// The KVM engine on its own: a small PE32 image with real instructions runs
// on virtual CPUs of the machine. CPUID, MSRs, port I/O and MMIO reach the
// machine; exported functions are called from the guest, nested through the
// engine; MM7 is the virtual CPU's; application processors run guest
// procedures; faults stop the processor with vector, EIP, module and offset;
// gdb's write watches stop after the store into their range, and only there.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <vector>

#include "Emulator/Bus.h"
#include "Emulator/FirmwareMemory.h"
#include "Emulator/GdbPacket.h"
#include "Emulator/GuestMemory.h"
#include "Emulator/KvmEngine.h"
#include "Emulator/Machine.h"

namespace {

using namespace Emu;

// Port and MMIO base must agree with TEST_PORT and TEST_MMIO in the fixture's source, which has
// its own copies.
constexpr uint16_t kTestPort = 0x0510;
constexpr uint32_t kTestMmio = 0xD0000000;
constexpr uint32_t kAreaBase = 0x01000000;

struct FixtureTable {
  uint32_t Probe, Nested, Wide, SetMm7, Mm7AcrossService, Undefined, DivideByZero, Halt, DeadLoop, ApWork, VectorState,
      Store;
};

// The guest sees these words as the function pointers of its TEST_SERVICES. The order must match,
// and each word must be an address the guest can call, not a host function's.
struct TestServices {
  uint32_t Add, CallBack, Wide;
};

class TestPort : public IoTarget {
public:
  // Answers with a constant unlike the 0xCAFE0001 that Probe writes first, so a correct result
  // shows that the read came here and is no echo of the write.
  bool IoRead(uint16_t Port, unsigned, uint32_t &Value) override {
    if (Port != kTestPort) return false;
    Value = 0xB0B0B0B0;
    return true;
  }
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override {
    if (Port != kTestPort) return false;
    // The width goes into the upper word: a 4-byte OUT of 0xCAFE0001 is stored as 0x4CAFE0001, so
    // one comparison checks both.
    Writes.push_back(Value | (uint64_t(Width) << 32));
    return true;
  }
  std::vector<uint64_t> Writes;
};

class TestRegisters : public MemoryTarget {
public:
  bool MemRead(uint64_t Address, unsigned, uint32_t &Value) override {
    // The window is two 32-bit registers wide: Probe reads at offset 0 and writes at offset 4.
    if (Address < kTestMmio || Address >= kTestMmio + 8) return false;
    Value = 0xFEEDF00D;
    return true;
  }
  bool MemWrite(uint64_t Address, unsigned, uint32_t Value) override {
    if (Address < kTestMmio || Address >= kTestMmio + 8) return false;
    Writes.emplace_back(uint32_t(Address), Value);
    return true;
  }
  std::vector<std::pair<uint32_t, uint32_t>> Writes;
};

// Copies instead of casting because PE fields need not be aligned in the buffer. At + 4 must not
// pass the end of B.
uint32_t Read32(const std::vector<uint8_t> &B, size_t At) {
  uint32_t V;
  std::memcpy(&V, B.data() + At, 4);
  return V;
}

// The fixture goes to its link address when that is free, anywhere else
// otherwise (a stopped test keeps its memory), relocated for where it is.
struct LoadedImage {
  // A Base of 0 means nothing was loaded: SetUp fails on it and TearDown then has nothing to
  // unmap.
  uint32_t Base = 0, Size = 0, Entry = 0;
};

// Lays the PE32 file out as a loader would: headers first, then each section at its RVA, then the
// base relocations, which are read from the mapped copy and so must come after the sections.
LoadedImage LoadFixture() {
  std::ifstream In(KVM_FIXTURE_PATH, std::ios::binary);
  const std::vector<uint8_t> File((std::istreambuf_iterator<char>(In)), std::istreambuf_iterator<char>());
  LoadedImage Image;
  // A file that cannot be opened reads as empty and also ends here, with Base still 0.
  if (File.size() < 0x200) return Image;
  const uint32_t Nt = Read32(File, 0x3C);
  // Both header fields are 16 bits wide; the cast keeps the low half of the 32-bit read. The
  // section count lies 6 bytes in, after the 4-byte signature and the 2-byte machine type.
  const uint16_t Sections = uint16_t(Read32(File, Nt + 6));
  const uint16_t OptionalSize = uint16_t(Read32(File, Nt + 20));
  // The optional header follows the 4-byte signature and the 20-byte file header. In PE32 it has
  // the entry point at 16, the image base at 28, the image size at 56 and the header size at 60.
  const uint32_t Optional = Nt + 24;
  const uint32_t LinkBase = Read32(File, Optional + 28);
  Image.Size = Read32(File, Optional + 56);
  auto *At = static_cast<uint8_t *>(MapFixed(LinkBase, Image.Size, "the fixture image"));
  Image.Base = uint32_t(reinterpret_cast<uintptr_t>(At));
  Image.Entry = Image.Base + Read32(File, Optional + 16);
  std::memcpy(At, File.data(), Read32(File, Optional + 60));
  for (uint16_t S = 0; S < Sections; ++S) {
    // Section headers are 40 bytes each and start right after the optional header, whose size the
    // file states.
    const size_t Header = Optional + OptionalSize + S * 40;
    const uint32_t Rva = Read32(File, Header + 12), Raw = Read32(File, Header + 16), Offset = Read32(File, Header + 20);
    std::memcpy(At + Rva, File.data() + Offset, Raw);
  }
  // Base relocations (directory 5): HIGHLOW entries get the difference.
  const uint32_t RelocRva = Read32(File, Optional + 96 + 5 * 8), RelocSize = Read32(File, Optional + 96 + 5 * 8 + 4);
  // Unsigned wrap-around makes this work in both directions: linked at 0x10000000 and loaded at
  // 0x0F000000, the delta is 0xFF000000, and a word 0x10001234 becomes 0x0F001234.
  const uint32_t Delta = Image.Base - LinkBase;
  // Each block starts with 8 bytes, the page's RVA and the block's size including those 8 bytes,
  // followed by 16-bit entries.
  for (uint32_t Block = RelocRva; Block + 8 <= RelocRva + RelocSize;) {
    uint32_t Page, Bytes;
    std::memcpy(&Page, At + Block, 4);
    std::memcpy(&Bytes, At + Block + 4, 4);
    // A size below the block header's own would be malformed, and a size of 0 would keep the loop
    // on the same block forever.
    if (Bytes < 8) break;
    for (uint32_t E = 8; E + 2 <= Bytes; E += 2) {
      uint16_t Entry;
      std::memcpy(&Entry, At + Block + E, 2);
      // The top four bits are the type and the low twelve the offset in the page: 0x3010 patches
      // the word at Page + 0x010. Other types, such as the type 0 entries that pad a block, are
      // passed over.
      if ((Entry >> 12) != 3) continue;
      uint32_t Word;
      std::memcpy(&Word, At + Page + (Entry & 0xFFF), 4);
      Word += Delta;
      std::memcpy(At + Page + (Entry & 0xFFF), &Word, 4);
    }
    Block += Bytes;
  }
  return Image;
}

// Probe's expected results come from here: the signature is its CPUID 1 EAX, and the MSR value
// splits into 0x00000001 (low) and 0x00000080 (high). The AP count is what the application
// processor test expects in its counter.
CpuConfig TestCpu() {
  CpuConfig Cpu;
  Cpu.Signature = 0x000A06D3;
  Cpu.Msr13A = 0x0000008000000001ull;
  Cpu.ApCount = 2;
  return Cpu;
}

uint32_t EFIAPI ServiceAdd(uint32_t A, uint32_t B) { return A + B; }
// Enters the guest again on the processor whose call is being served, which is how Nested recurses
// through the engine. Nested returns 32 bits, so the upper half of the result is dropped.
uint32_t EFIAPI ServiceCallBack(uint32_t Function, uint32_t Argument) {
  return uint32_t(Machine::Current()->Engine().Call(*CurrentProcessor(), Function, {Argument}));
}
uint64_t EFIAPI ServiceWide(uint64_t Value, uint32_t Shift) { return Value << Shift; }

class KvmEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    // A skip here still leads to TearDown, which copes with an empty Board and an Image.Base of 0.
    const std::string Why = KvmUnavailableReason();
    if (!Why.empty()) GTEST_SKIP() << "KVM engine not available: " << Why;
    Board = std::make_unique<Machine>(TestCpu());
    Board->AddIoTarget(&Port);
    Board->AddMemoryTarget(&Registers);
    auto Engine = std::make_unique<KvmEngine>(*Board, kAreaBase);
    // The machine takes ownership on the next line; this plain pointer is for the tests and is
    // valid as long as Board is.
    Kvm = Engine.get();
    Board->UseEngine(std::move(Engine));
    Image = LoadFixture();
    ASSERT_NE(Image.Base, 0u) << "cannot load " << KVM_FIXTURE_PATH;
    // Guest and host use the same address for the image, so addresses the guest returns can be
    // dereferenced here as they are.
    Kvm->MapMemory(Image.Base, Image.Size, reinterpret_cast<void *>(uintptr_t(Image.Base)),
                   FirmwareEngine::Memory::Ram, "fixture");
    // Stop records give this name as the module and count their offsets from this base.
    Kvm->AddImage("KvmFixture", Image.Base, Image.Size);

    FirmwareMemory &Data = Board->FirmwareData();
    auto *Services = Data.New<TestServices>();
    Services->Add = Kvm->Export(reinterpret_cast<const void *>(&ServiceAdd), "Add");
    Services->CallBack = Kvm->Export(reinterpret_cast<const void *>(&ServiceCallBack), "CallBack");
    Services->Wide = Kvm->Export(reinterpret_cast<const void *>(&ServiceWide), "Wide");
    // The fixture loads the word below the IDT and dereferences it twice to reach the services, so
    // the machine gets the address of a pointer, not of the table itself.
    auto **Pointer = Data.New<TestServices *>();
    *Pointer = Services;
    Board->SetServicesPointer(Pointer);
    uint32_t TableAddress = 0;
    // The entry point ignores its two arguments and returns the address of its function table. The
    // assertion also catches a processor that stops on the way.
    ASSERT_TRUE(OnBsp([&] { TableAddress = uint32_t(Kvm->Call(Board->Bsp(), Image.Entry, {0, 0})); }));
    // The entries are absolute addresses that relocation has already adjusted, so the tests can
    // call them without adding the base.
    std::memcpy(&Table, reinterpret_cast<const void *>(uintptr_t(TableAddress)), sizeof(Table));
  }
  void TearDown() override {
    // A stopped processor keeps its thread; the rest goes.
    Board.reset();
    // Comes after the machine is gone, since its engine has this memory mapped for the guest.
    if (Image.Base != 0) munmap(reinterpret_cast<void *>(uintptr_t(Image.Base)), Image.Size);
  }

  // False means that the job did not run to its end because the processor stopped.
  bool OnBsp(const std::function<void()> &Job) { return Board->RunOnBsp(Job); }
  // If the processor stops, the expectation fails and the result stays 0.
  uint64_t CallOnBsp(uint32_t Function, std::initializer_list<uint32_t> Args) {
    uint64_t Result = 0;
    EXPECT_TRUE(OnBsp([&] { Result = Kvm->Call(Board->Bsp(), Function, Args); }));
    return Result;
  }
  uint32_t Rva(uint32_t Function) const { return Function - Image.Base; }

  // Board holds plain pointers to Port and Registers, so both are declared before it and outlive
  // it.
  TestPort Port;
  TestRegisters Registers;
  std::unique_ptr<Machine> Board;
  KvmEngine *Kvm = nullptr;
  LoadedImage Image;
  FixtureTable Table{};
};

// What the image reads through real instructions is what the machine has.
TEST_F(KvmEngineTest, InstructionsReachTheMachine) {
  // The guest writes through a 32-bit pointer, so the array comes from firmware memory and not
  // from the test's stack.
  auto *Out = Board->FirmwareData().New<std::array<uint32_t, 8>>();
  // Probe returns 32 bits in EAX; the mask drops the upper word, which it leaves undefined.
  EXPECT_EQ(CallOnBsp(Table.Probe, {uint32_t(reinterpret_cast<uintptr_t>(Out->data()))}) & 0xFFFFFFFF, 0x600Du);
  const auto &O = *Out;
  EXPECT_EQ(O[0], 0x000A06D3u) << "CPUID 1 EAX: the board's signature";
  // The rate depends on the machine running the test, so no exact value can be expected.
  EXPECT_NE(O[1], 0u) << "CPUID 0x15 EBX: the guest's TSC rate in kHz";
  EXPECT_EQ(O[2], 0x00000001u) << "RDMSR 0x13A, low word";
  EXPECT_EQ(O[3], 0x00000080u) << "RDMSR 0x13A, high word";
  EXPECT_EQ(O[4], 0xB0B0B0B0u) << "IN from the test port";
  EXPECT_EQ(O[5], 0xFEEDF00Du) << "MMIO read";
  // 256 gates of 8 bytes, less one: 2048 - 1 = 0x7FF.
  EXPECT_EQ(O[6], 0x7FFu) << "IDT limit as SEC leaves it";
  EXPECT_EQ(O[7], 42u) << "exported function";
  ASSERT_EQ(Port.Writes.size(), 1u);
  EXPECT_EQ(Port.Writes[0], 0x4CAFE0001ull) << "OUT: value and width 4";
  ASSERT_EQ(Registers.Writes.size(), 1u);
  EXPECT_EQ(Registers.Writes[0], std::make_pair(kTestMmio + 4, 0x12345678u));
  // Probe does one OUT and one IN, one MMIO read and one MMIO write, and a single RDMSR.
  EXPECT_GE(Kvm->Exits(KvmEngine::Exit::PortIo), 2u);
  EXPECT_GE(Kvm->Exits(KvmEngine::Exit::Mmio), 2u);
  EXPECT_EQ(Kvm->Exits(KvmEngine::Exit::MsrRead), 1u);
  EXPECT_GE(Kvm->Exits(KvmEngine::Exit::Service), 1u);
}

// The guest's CPUID leaves show the vector extensions that the engine found
// the kernel carries out for a 32-bit guest, with SSE enabled in CR4; where
// it found none, CR4 leaves SSE disabled (a kernel may still add its own
// feature bits to the leaves: the engine says whether this one does), so
// firmware that checks CPUID and CR4 keeps to general registers.
TEST_F(KvmEngineTest, GuestSeesVectorExtensionsOnlyWhereTheKernelCarriesThemOut) {
  const GuestVectorExtensions &Vector = Kvm->VectorExtensions();
  EXPECT_FALSE(Vector.Why.empty());
  EXPECT_EQ(Vector.Shown.empty(), !Vector.Ssse3);
  EXPECT_TRUE(Vector.Ssse3 || !Vector.Sha);
  auto *Out = Board->FirmwareData().New<std::array<uint32_t, 12>>();
  auto &O = *Out;
  for (uint32_t Index = 0; Index < 4; ++Index) O[8 + Index] = 0x03020100u + 0x04040404u * Index;
  CallOnBsp(Table.VectorState, {uint32_t(reinterpret_cast<uintptr_t>(Out->data()))});
  EXPECT_EQ(O[3] & 0x600u, Vector.Ssse3 ? 0x600u : 0u) << "CR4: OSFXSR, OSXMMEXCPT";
  constexpr uint32_t kSsse3Edx = 1u << 23 | 1u << 24 | 1u << 25 | 1u << 26;  // MMX, FXSR, SSE, SSE2
  if (Vector.Ssse3) {
    EXPECT_EQ(O[1] & kSsse3Edx, kSsse3Edx) << "CPUID 1 EDX";
    EXPECT_NE(O[0] & (1u << 9), 0u) << "CPUID 1 ECX: SSSE3";
    EXPECT_EQ(O[4], 0x0C0D0E0Fu) << "PSHUFB in the guest";
    EXPECT_EQ(O[7], 0x00010203u) << "PSHUFB in the guest";
  } else {
    EXPECT_EQ((O[0] & (1u << 9)) != 0, Vector.KernelShowsWithheld) << "CPUID 1 ECX: SSSE3";
  }
  if (Vector.Sha || !Vector.KernelShowsWithheld) {
    EXPECT_EQ(O[2] & (1u << 29), Vector.Sha ? 1u << 29 : 0u) << "CPUID 7 EBX";
  }
}

// Guest -> exported function -> engine -> guest, as deep as the calls go;
// 64-bit arguments and results cross as two words.
TEST_F(KvmEngineTest, CallsNestAndCarryWideValues) {
  // Depth 0 returns without using the engine; depth 40 holds 40 service calls open at once, and
  // each adds 1 on the way back.
  for (uint32_t Depth : {0u, 1u, 5u, 40u}) {
    EXPECT_EQ(uint32_t(CallOnBsp(Table.Nested, {Depth})), Depth + 1) << "depth " << Depth;
  }
  // The guest joins the words to 0x180000001 and the service shifts by 4. The top bit of the low
  // word moves into the high word, so swapped or lost halves would change the result.
  EXPECT_EQ(CallOnBsp(Table.Wide, {0x00000001, 0x80000001}), 0x0000001800000010ull);
}

// MM7 is the virtual CPU's own register: what the guest writes is what the
// engine reads, and serving a call leaves it as the guest had it.
TEST_F(KvmEngineTest, Mm7IsTheVirtualCpusRegister) {
  CallOnBsp(Table.SetMm7, {0x89ABCDEF, 0x01234567});
  uint64_t Mm7 = 0;
  ASSERT_TRUE(OnBsp([&] { Mm7 = Kvm->ReadMm7(Board->Bsp()); }));
  EXPECT_EQ(Mm7, 0x0123456789ABCDEFull);
  // The guest compares the register itself and returns 1 if 0x5A5A000000001234 survived the call
  // to Add.
  EXPECT_EQ(uint32_t(CallOnBsp(Table.Mm7AcrossService, {0x1234})), 1u);
  EXPECT_GE(Kvm->Exits(KvmEngine::Exit::Emulated) + 1, 1u);
}

// The MP services start guest procedures on the application processors'
// own virtual CPUs.
TEST_F(KvmEngineTest, ApplicationProcessorsRunGuestProcedures) {
  auto *Counter = Board->FirmwareData().New<uint32_t>();
  // This is a guest address in the type the MP call wants; the host must not call it directly.
  const EFI_AP_PROCEDURE Procedure = reinterpret_cast<EFI_AP_PROCEDURE>(uintptr_t(Table.ApWork));
  // Starts as a failure, so that success can only come from the call.
  EFI_STATUS Status = EFI_ABORTED;
  ASSERT_TRUE(OnBsp([&] { Status = Board->StartupAllAps(Procedure, false, 0, Counter); }));
  EXPECT_EQ(Status, EFI_SUCCESS);
  // One locked increment from each of the two processors.
  EXPECT_EQ(*Counter, 2u);
  for (unsigned Ap = 0; Ap < 2; ++Ap) {
    EXPECT_EQ(Board->ApMm7(Ap), uint64_t(uintptr_t(Counter))) << "AP " << Ap;
  }
  EXPECT_FALSE(Kvm->Stop().has_value());
}

// The function is a member pointer because the cases are built before a fixture is loaded; the
// address is looked up in Table during the test. Vector is -1 for stops that are not exceptions.
struct StopCase {
  const char *Name;
  uint32_t FixtureTable::*Function;
  GuestStop::Kind Kind;
  int Vector;
};
void PrintTo(const StopCase &C, std::ostream *Os) { *Os << C.Name; }

class KvmEngineStop : public KvmEngineTest, public ::testing::WithParamInterface<StopCase> {};

// A fault, HLT or a dead loop stops the processor for good: the call never
// returns, and the record names the vector, EIP, module and offset.
TEST_P(KvmEngineStop, StopsWithWhereItStood) {
  const StopCase &Case = GetParam();
  const uint32_t Function = Table.*Case.Function;
  const auto Started = std::chrono::steady_clock::now();
  // 7 is the dividend for DivideByZero; the other three functions take no argument and never read
  // it.
  EXPECT_FALSE(OnBsp([&] { Kvm->Call(Board->Bsp(), Function, {7}); })) << "the call returned";
  const auto Took = std::chrono::steady_clock::now() - Started;
  EXPECT_LT(Took, std::chrono::seconds(5));
  const auto Stop = Kvm->Stop();
  ASSERT_TRUE(Stop.has_value());
  EXPECT_EQ(Stop->What, Case.Kind) << DescribeGuestStop(*Stop);
  EXPECT_EQ(Stop->Vector, Case.Vector);
  EXPECT_EQ(Stop->Processor, 0u);
  EXPECT_EQ(Stop->Module, "KvmFixture");
  // The stopping instruction sits near the start of each small function, so EIP must lie within
  // 0x20 bytes of its entry.
  EXPECT_GE(Stop->Offset, Rva(Function));
  EXPECT_LT(Stop->Offset, Rva(Function) + 0x20) << DescribeGuestStop(*Stop);
  EXPECT_EQ(Stop->Eip, Image.Base + Stop->Offset);
}

// Vector 6 is the processor's invalid opcode exception, raised by UD2, and vector 0 its divide
// error.
INSTANTIATE_TEST_SUITE_P(Kvm, KvmEngineStop,
                         ::testing::Values(StopCase{"InvalidOpcode", &FixtureTable::Undefined, GuestStop::Kind::Exception, 6},
                                           StopCase{"DivideError", &FixtureTable::DivideByZero, GuestStop::Kind::Exception, 0},
                                           StopCase{"Halt", &FixtureTable::Halt, GuestStop::Kind::Halt, -1},
                                           StopCase{"DeadLoop", &FixtureTable::DeadLoop, GuestStop::Kind::DeadLoop, -1}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// A gdb client of the engine's stub, on loopback, in no-ack mode.
class GdbClient {
public:
  explicit GdbClient(const std::string &Where) {
    const size_t Colon = Where.rfind(':');
    sockaddr_in To{};
    To.sin_family = AF_INET;
    To.sin_port = htons(uint16_t(std::stoi(Where.substr(Colon + 1))));
    inet_pton(AF_INET, Where.substr(0, Colon).c_str(), &To.sin_addr);
    mSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    for (int I = 0; I < 100 && connect(mSocket, reinterpret_cast<sockaddr *>(&To), sizeof(To)) != 0; ++I) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~GdbClient() { close(mSocket); }
  void Send(const std::string &Payload) { SendRaw(Gdb::Frame(Payload)); }
  // The next packet (acks skipped); "<none>" after Ms milliseconds.
  std::string Next(int Ms = 5000) {
    for (;;) {
      pollfd P{mSocket, POLLIN, 0};
      if (poll(&P, 1, Ms) <= 0) return "<none>";
      char C;
      if (recv(mSocket, &C, 1, 0) != 1) return "<closed>";
      if (mReader.Feed(C) == Gdb::PacketReader::Event::Packet) return mReader.Payload();
    }
  }
  std::string Ask(const std::string &Payload) {
    Send(Payload);
    return Next();
  }
  void SendRaw(const std::string &Bytes) { send(mSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL); }

private:
  int mSocket = -1;
  Gdb::PacketReader mReader;
};

// EIP of the processor that stopped, as gdb reads it (register 8).
uint32_t EipOf(GdbClient &Gdb) {
  std::vector<uint8_t> Bytes;
  uint32_t Eip = 0;
  if (Gdb::FromHex(Gdb.Ask("p8"), Bytes) && Bytes.size() == 4) std::memcpy(&Eip, Bytes.data(), 4);
  return Eip;
}

// Whatever the kernel does with the debug registers: a store into a watched
// range stops the processor with EIP just past the store (MOV [ECX], EDX);
// a store elsewhere in the page goes on silently; a store across two
// watched pages is carried out whole and stops once; a step over a store to
// the page stops right after it; the page stays RAM to the engine, and is
// plain RAM again (no exit) once its last watch goes.
TEST_F(KvmEngineTest, WriteWatchesStopAfterTheStoreIntoTheirRange) {
  auto *Pages = static_cast<uint8_t *>(Board->FirmwareData().Allocate(2 * 0x1000, 0x1000));
  const uint32_t P = uint32_t(reinterpret_cast<uintptr_t>(Pages));
  Kvm->ListenForDebugger("127.0.0.1:0", nullptr);
  auto Attached = std::async(std::launch::async, [&] { return Kvm->WaitForDebugger(10); });
  GdbClient Gdb(Kvm->DebuggerAddress());
  ASSERT_EQ(Gdb.Ask("QStartNoAckMode"), "OK");
  for (uint32_t Watched : {P + 0x100, P + 0xFFC, P + 0x1000}) {
    EXPECT_EQ(Gdb.Ask("Z2," + Gdb::HexWord(Watched) + ",4"), "OK");
  }
  GuestRange Range;
  ASSERT_TRUE(Kvm->FindGuestRange(P + 0x100, Range));
  EXPECT_TRUE(Range.Writable);
  EXPECT_LT(Range.Base, P);
  EXPECT_GT(Range.End, P + 0x2000ull);
  Gdb.Send("c");
  ASSERT_TRUE(Attached.get());

  struct Case {
    const char *Name;
    uint32_t Offset;
    std::string Stop;  // the stop reply, or "<none>"
  };
  const Case Cases[] = {
      {"elsewhere in the watched page", 0x200, "<none>"},
      {"into a watched range", 0x100, "T05thread:1;watch:" + Gdb::HexWord(P + 0x100) + ";"},
      {"across two watched pages", 0xFFE, "T05thread:1;watch:" + Gdb::HexWord(P + 0xFFC) + ";"},
  };
  uint32_t Value = 0x11223344;
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    Value += 0x01010101;
    auto Stored = std::async(std::launch::async, [&] { CallOnBsp(Table.Store, {P + C.Offset, Value}); });
    const std::string Stop = Gdb.Next(C.Stop == "<none>" ? 200 : 5000);
    EXPECT_EQ(Stop, C.Stop);
    if (Stop != "<none>") {
      // The store is done when gdb looks, and EIP is past it.
      uint32_t Written = 0;
      std::memcpy(&Written, Pages + C.Offset, 4);
      EXPECT_EQ(Written, Value);
      EXPECT_EQ(Gdb.Ask("m" + Gdb::HexWord(EipOf(Gdb) - 2) + ",2"), "8911");
      Gdb.Send("c");
    }
    EXPECT_EQ(Stored.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    uint32_t Written = 0;
    std::memcpy(&Written, Pages + C.Offset, 4);
    EXPECT_EQ(Written, Value);
  }

  // A step over a store to a watched page (outside the watch) stops just
  // past the store, not an instruction later.
  const auto *Code = reinterpret_cast<const uint8_t *>(uintptr_t(Table.Store));
  uint32_t Mov = Table.Store;
  while (Mov < Table.Store + 32 && !(Code[Mov - Table.Store] == 0x89 && Code[Mov - Table.Store + 1] == 0x11)) ++Mov;
  ASSERT_LT(Mov, Table.Store + 32u) << "no MOV [ECX], EDX in Store";
  Gdb.SendRaw("\x03");
  EXPECT_EQ(Gdb.Next(), "T02thread:1;");
  EXPECT_EQ(Gdb.Ask("Z0," + Gdb::HexWord(Mov) + ",1"), "OK");
  Gdb.Send("c");
  auto Stepped = std::async(std::launch::async, [&] { CallOnBsp(Table.Store, {P + 0x200, 0x600D600D}); });
  EXPECT_EQ(Gdb.Next(), "T05thread:1;swbreak:;");
  EXPECT_EQ(Gdb.Ask("z0," + Gdb::HexWord(Mov) + ",1"), "OK");
  Gdb.Send("s");
  EXPECT_EQ(Gdb.Next(), "T05thread:1;");
  EXPECT_EQ(EipOf(Gdb), Mov + 2);

  // The last watch of each page gone: stores there no longer exit.
  for (uint32_t Watched : {P + 0x100, P + 0xFFC, P + 0x1000}) {
    EXPECT_EQ(Gdb.Ask("z2," + Gdb::HexWord(Watched) + ",4"), "OK");
  }
  Gdb.Send("c");
  EXPECT_EQ(Stepped.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  const uint64_t Exits = Kvm->Exits(KvmEngine::Exit::Mmio);
  CallOnBsp(Table.Store, {P + 0x100, 0x5A5A5A5A});
  EXPECT_EQ(Kvm->Exits(KvmEngine::Exit::Mmio), Exits);
  EXPECT_EQ(Pages[0x100], 0x5A);
  EXPECT_EQ(Gdb.Next(100), "<none>");
}

}  // namespace
