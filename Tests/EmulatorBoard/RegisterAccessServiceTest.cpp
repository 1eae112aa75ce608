// The register-access service through its REGISTER_ACCESS_TABLE entries:
// which descriptors it refuses, how much of the buffer a read fills, and
// what the read log keeps.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ostream>
#include <string>

#include "Emulator/Machine.h"
#include "Emulator/PciFabric.h"
#include "Emulator/RegisterAccessService.h"
#include "Emulator/SecurityController.h"

namespace {

using Emu::RegisterAccessService;
using Descriptor = RegisterAccessService::Descriptor;
using Entry = uint32_t (*)(const Descriptor *, void *);

// The two error codes have bit 31 set, as 32-bit EFI status codes do.
constexpr uint32_t kSuccess = 0, kInvalidParameter = 0x80000002, kUnsupported = 0x80000003;
constexpr uint32_t kEnableValue = 0x12345678;
// A filler that differs from the 0xFF of an all-ones read and from the bytes of kEnableValue, so a
// byte left alone can be told from a byte written.
constexpr uint8_t kUntouched = 0xAA;

Emu::CpuConfig NoAps() {
  Emu::CpuConfig C;
  C.ApCount = 0;
  return C;
}

// Members are constructed in this order and must stay so: Security takes the clock of Cpu, and
// Registers takes the three before it. No device is added to Fabric, so a PCI read in these tests
// finds nothing.
struct Service {
  Emu::Machine Cpu{NoAps()};
  Emu::SecurityController Security{Cpu.Clock()};
  Emu::PciFabric Fabric;
  RegisterAccessService Registers{Cpu, Security, &Fabric, kEnableValue};

  // Tests call through the published table, entry 0 for reads and entry 1 for writes, by turning
  // the stored address back into a function pointer.
  Entry Read() const { return reinterpret_cast<Entry>(uintptr_t(Registers.Table()[0])); }
  Entry Write() const { return reinterpret_cast<Entry>(uintptr_t(Registers.Table()[1])); }
};

using Buffer = std::array<uint8_t, 8>;

// Bytes may be 0 to 4, because the copy reads from a 32-bit value. Filled(0xFFFFFFFF, 4) gives
// four bytes of 0xFF followed by four of 0xAA.
Buffer Filled(uint32_t Value, unsigned Bytes) {
  Buffer B;
  B.fill(kUntouched);
  std::memcpy(B.data(), &Value, Bytes);
  return B;
}

struct ReadCase {
  std::string Name;
  Descriptor Register;
  uint32_t Status;
  Buffer After;  // the 8-byte buffer after the call, from all kUntouched
};
void PrintTo(const ReadCase &C, std::ostream *Os) { *Os << C.Name; }

// Must stay above kReadCases, which copies it: both are initialized at run time, in order of
// definition.
const Buffer kUntouchedBuffer = Filled(0, 0);

// A descriptor holds the address, its high part, a width code (0 for one byte, 2 for four) and a
// reserved word. The two error codes differ in their effect on the buffer: kInvalidParameter
// leaves it alone, while kUnsupported still fills the requested width with ones.
const ReadCase kReadCases[] = {
    {"EnableRegisterFillsFourBytes", {0x04020284, 0, 2, 0}, kSuccess, Filled(kEnableValue, 4)},
    {"MailboxStatus", {0x2D020200, 0, 2, 0}, kSuccess, Filled(Emu::SecurityController::Ready << 1, 4)},
    {"NoRegisterThereReadsAllOnes", {0x04020288, 0, 2, 0}, kUnsupported, Filled(0xFFFFFFFF, 4)},
    {"PciByteOfAnAbsentDevice", {0x00100000, 0, 0, 0}, kSuccess, Filled(0xFF, 1)},
    {"PciAbove4GiBHasNothing", {0x00000000, 0x0001, 0, 0}, kUnsupported, Filled(0xFF, 1)},
    {"PciOffsetBits31To28", {0x10000000, 0, 0, 0}, kInvalidParameter, kUntouchedBuffer},
    {"PciHighAddressBits31To16", {0x00000000, 0x00010000, 0, 0}, kInvalidParameter, kUntouchedBuffer},
    {"RegisterWithHighAddress", {0x04020284, 1, 2, 0}, kInvalidParameter, kUntouchedBuffer},
    {"RegisterNotAligned", {0x04020286, 0, 2, 0}, kInvalidParameter, kUntouchedBuffer},
    {"WidthCode1", {0x04020284, 0, 1, 0}, kInvalidParameter, kUntouchedBuffer},
    {"WidthCode3", {0x04020284, 0, 3, 0}, kInvalidParameter, kUntouchedBuffer},
    {"ReservedNotZero", {0x04020284, 0, 2, 1}, kInvalidParameter, kUntouchedBuffer},
};

class RegisterRead : public testing::TestWithParam<ReadCase> {};

TEST_P(RegisterRead, StatusAndTheBytesItFills) {
  const ReadCase &Case = GetParam();
  Service S;
  Buffer B = kUntouchedBuffer;

  EXPECT_EQ(S.Read()(&Case.Register, B.data()), Case.Status);

  EXPECT_EQ(B, Case.After);
  // Refused reads are logged too, so each case leaves exactly one entry in the log of its own
  // fresh machine.
  const auto Reads = S.Cpu.Reads().Reads();
  ASSERT_EQ(Reads.size(), 1u);
  EXPECT_EQ(Reads[0].From, Emu::PlatformRead::Source::Register);
  EXPECT_EQ(Reads[0].Address, Case.Register.Address);
  EXPECT_EQ(Reads[0].Width, Case.Register.Width);
  EXPECT_EQ(Reads[0].Status, Case.Status);
  uint32_t Value = 0;
  // The expected log value is what the read put in the buffer, zero-extended: 0xFF for a one-byte
  // PCI read of an absent device, and 0 for a refused read, which copies nothing.
  std::memcpy(&Value, Case.After.data(), Case.Status == kInvalidParameter ? 0 : Case.Register.Width == 0 ? 1 : 4);
  EXPECT_EQ(Reads[0].Value, Value);
}

INSTANTIATE_TEST_SUITE_P(Descriptors, RegisterRead, testing::ValuesIn(kReadCases),
                         [](const auto &Info) { return Info.param.Name; });

TEST(RegisterAccess, NullDescriptorOrBufferIsRefused) {
  Service S;
  Buffer B = kUntouchedBuffer;
  const Descriptor Enable = {0x04020284, 0, 2, 0};
  EXPECT_EQ(S.Read()(nullptr, B.data()), kInvalidParameter);
  EXPECT_EQ(S.Read()(&Enable, nullptr), kInvalidParameter);
  EXPECT_EQ(S.Write()(nullptr, B.data()), kInvalidParameter);
  EXPECT_EQ(S.Write()(&Enable, nullptr), kInvalidParameter);
  EXPECT_EQ(B, kUntouchedBuffer);
}

// A refused write never reaches the mailbox; a good one opens an exchange.
TEST(RegisterAccess, WritesReachTheMailboxOnlyWithAGoodDescriptor) {
  // The bad descriptors each break one rule: a high address, a nonzero reserved word, width code
  // 4, and an address two bytes off alignment.
  Service S;
  const uint32_t Word = Emu::DiceProtectionEnvironment::kRequestMagic;
  const uint32_t Data0 = Emu::SecurityController::AddressOf(Emu::SecurityController::RegisterId::RequestData0);
  for (const Descriptor &Bad : {Descriptor{Data0, 1, 2, 0}, Descriptor{Data0, 0, 2, 7}, Descriptor{Data0, 0, 4, 0},
                                Descriptor{Data0 + 2, 0, 2, 0}}) {
    // The cast is needed because reads and writes share one signature with a non-const buffer.
    EXPECT_EQ(S.Write()(&Bad, const_cast<uint32_t *>(&Word)), kInvalidParameter);
  }
  EXPECT_TRUE(S.Security.Transcript().empty());
  EXPECT_TRUE(S.Security.StrayErrors().empty());

  const Descriptor Good = {Data0, 0, 2, 0};
  EXPECT_EQ(S.Write()(&Good, const_cast<uint32_t *>(&Word)), kSuccess);
  ASSERT_EQ(S.Security.Transcript().size(), 1u);
  // One accepted write carries one 32-bit word, hence four bytes of request.
  EXPECT_EQ(S.Security.Transcript()[0].Request.size(), 4u);

  const Descriptor Enable = {0x04020284, 0, 2, 0};
  EXPECT_EQ(S.Write()(&Enable, const_cast<uint32_t *>(&Word)), kUnsupported) << "the enable register is read only";
}

// A poll is one entry of the read log with its count.
TEST(RegisterAccess, IdenticalReadsFoldInTheLog) {
  Service S;
  const Descriptor Status = {0x2D020200, 0, 2, 0}, Enable = {0x04020284, 0, 2, 0};
  Buffer B;
  // Only adjacent identical reads fold. The read of the enable register ends the run of 1000, so
  // the last status read starts a third entry with a count of 1.
  for (int I = 0; I < 1000; ++I) S.Read()(&Status, B.data());
  S.Read()(&Enable, B.data());
  S.Read()(&Status, B.data());
  const auto Reads = S.Cpu.Reads().Reads();
  ASSERT_EQ(Reads.size(), 3u);
  EXPECT_EQ(Reads[0].Count, 1000u);
  EXPECT_EQ(Reads[1].Value, kEnableValue);
  EXPECT_EQ(Reads[2].Count, 1u);
  EXPECT_EQ(RegisterAccessService::RegisterName(0x2D020200, 0, 2), "STATUS");
  EXPECT_EQ(RegisterAccessService::RegisterName(0x04020284, 0, 2), "ATTESTATION_ENABLE");
  // The PCI address splits into bus, device, function and offset: 0x00438010 >> 20 is 4, (>> 15) &
  // 0x1F is 7, (>> 12) & 7 is 0, and the low 12 bits are 0x010.
  EXPECT_EQ(RegisterAccessService::RegisterName(0x00438010, 0, 0), "PCI 04:07.0 0x010");
}

}  // namespace
