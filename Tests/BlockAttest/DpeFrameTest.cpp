// The DPE frames as they arrive at the emulated security controller, and how
// the three operations judge the DPE's answers.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "BlockAttestTestSupport.h"

namespace BlockAttestTest {
namespace {

// Checks the DPE exchange from both ends: the exact request bytes the emulated controller records,
// and the status each operation returns for a given answer. The frame tests build expected
// requests from a 12-byte header and compare them with the transcript. The judgement cases plant
// one fault in the controller, run one command directly and compare its status. In each test the
// platform module runs before any command is sent.
const Bytes kHeaderGetProfile = {0x43, 0x45, 0x50, 0x44, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};

// The three requests share their header except for byte 4, the command number, so the profile
// header serves as the template.
Bytes Header(uint8_t Command) {
  Bytes H = kHeaderGetProfile;
  H[4] = Command;
  return H;
}

// Joins the parts in order without padding, so an expected frame's length is the sum of its parts.
Bytes Concat(std::initializer_list<Bytes> Parts) {
  Bytes Out;
  for (const Bytes &P : Parts) Out.insert(Out.end(), P.begin(), P.end());
  return Out;
}

// A full run on a stepping-0 board whose DPE refuses the derive: all three
// frames go out, the derive carrying the board's stored SHA-384 digest.
TEST(DpeFrames, RequestBytesOnTheWire) {
  Emu::BoardConfig Config;
  // The refusal is what brings out the destroy command; an accepted derive would end the run after
  // two frames.
  Config.Security.Refuse = "derive";
  Emu::Board Board(Config);
  ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(Board.RunImage("BlockAttest").EntryStatus, EFI_SUCCESS);
  const auto &T = Board.Security().Transcript();
  // Must stop the test on a mismatch, because the entries are indexed below.
  ASSERT_EQ(T.size(), 3u);
  // The expected digest is read from the installed PPI, so the test does not depend on the
  // digest's value.
  const Bytes Digest = StoredDigest(InstalledStoredHashPpi(Board.Foundation()));
  ASSERT_EQ(Digest.size(), 48u);

  EXPECT_EQ(T[0].Request, kHeaderGetProfile);
  // Header 12, zeros 16, digest 48 and three 4-byte fields make 88 bytes, which puts the digest at
  // offset 28 and the flags at 76.
  EXPECT_EQ(T[1].Request, Concat({Header(6), Bytes(16, 0), Digest, {0x00, 0x00, 0x00, 0x12},
                                  {0x48, 0x42, 0x42, 0x4F}, Bytes(4, 0)}));
  // The destroy frame is 32 bytes: the header and 20 zeros.
  EXPECT_EQ(T[2].Request, Concat({Header(15), Bytes(20, 0)}));
  // A refused command is a valid exchange, so it must not count as a protocol error.
  EXPECT_EQ(ProtocolErrors(Board.Security()), 0u);
}

// A 32-byte digest fills bytes 28 to 59; the rest of the measurement field
// is zero.
TEST(DpeFrames, ShortDigestIsFollowedByZeros) {
  Emu::BoardConfig Config;
  Emu::Board Board(Config);
  ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  Bytes Digest(32);
  // Distinct non-zero bytes, 0xC0 to 0xDF, make a shifted or cut digest show up in the comparison.
  for (size_t I = 0; I < Digest.size(); ++I) Digest[I] = uint8_t(0xC0 + I);

  const auto Status = Board.RunOnBsp([&] {
    InterfaceSlotHobConstructor();
    return DpeDeriveContext(Digest.data(), uint8_t(Digest.size()));
  });

  // Status is an optional; an empty one, when the call gave no result, compares unequal and fails
  // here too.
  EXPECT_EQ(Status, EFI_SUCCESS);
  const Bytes &Frame = Board.Security().Transcript().back().Request;
  // The frame keeps its full size for a short digest, and the slices below rely on that length.
  ASSERT_EQ(Frame.size(), 88u);
  EXPECT_EQ(Bytes(Frame.begin() + 28, Frame.begin() + 60), Digest);
  // The measurement field ends at 28 + 48 = 76, so 16 bytes remain after a 32-byte digest.
  EXPECT_EQ(Bytes(Frame.begin() + 60, Frame.begin() + 76), Bytes(16, 0));
  EXPECT_EQ(Word(Frame, 76), DPE_DERIVE_FLAGS);
}

// How a response is judged: transport errors pass through, a non-zero DPE
// status or a response without a status word is a refusal, anything else
// (magic and profile are the DPE's own, not the request's) is success.
struct JudgeCase {
  std::string Name;
  uint32_t Command;
  std::function<void(Emu::SecurityController &)> Setup;
  EFI_STATUS Status;
};
void PrintTo(const JudgeCase &C, std::ostream *Os) { *Os << C.Name; }

// Runs one operation on the board's processor without the module's entry point. A command other
// than profile or derive ends up as destroy, and a run that yields no value is reported as
// EFI_ABORTED.
EFI_STATUS RunCommand(Emu::Board &Board, uint32_t Command) {
  // The bytes after the first three are zero; the judgement cases look at the answer, not at the
  // digest.
  static const uint8_t kDigest[48] = {1, 2, 3};
  return Board.RunOnBsp([&] {
           InterfaceSlotHobConstructor();
           switch (Command) {
             case DPE_CMD_GET_PROFILE: return DpeGetProfile();
             case DPE_CMD_DERIVE_CONTEXT: return DpeDeriveContext(kDigest, 48);
             default: return DpeDestroyContext();
           }
         }).value_or(EFI_ABORTED);
}

class DpeJudgement : public testing::TestWithParam<JudgeCase> {};

TEST_P(DpeJudgement, Status) {
  const JudgeCase &Case = GetParam();
  Emu::Board Board;
  ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  // The fault is set after the platform module has run and before the single command it is meant
  // for.
  Case.Setup(Board.Security());

  EXPECT_EQ(RunCommand(Board, Case.Command), Case.Status);
  // Exactly one exchange is expected even for failures: the request did reach the controller, and
  // the operation did not retry it.
  ASSERT_EQ(Board.Security().Transcript().size(), 1u);
  EXPECT_EQ(Board.Security().Transcript()[0].Command, Case.Command);
}

void Accept(Emu::SecurityController &) {}
// Refuses just the given command number.
auto Refuse(uint32_t Command) {
  return [Command](Emu::SecurityController &C) { C.Fault().RefuseCommand = Command; };
}
// Sets the length of the response in bytes, whatever the command would normally return.
auto Length(uint32_t Bytes) {
  return [Bytes](Emu::SecurityController &C) { C.Fault().ResponseLength = Bytes; };
}

// The length cases sit on both sides of each limit: 32, 44 and 12 bytes fit for profile, derive
// and destroy, and 4 more are too many. At the short end 8 bytes are enough to hold the status
// word, while 4 or 0 count as a refusal.
INSTANTIATE_TEST_SUITE_P(
    Responses, DpeJudgement,
    testing::Values(
        JudgeCase{"ProfileAccepted", DPE_CMD_GET_PROFILE, Accept, EFI_SUCCESS},
        JudgeCase{"DeriveAccepted", DPE_CMD_DERIVE_CONTEXT, Accept, EFI_SUCCESS},
        JudgeCase{"DestroyAccepted", DPE_CMD_DESTROY_CONTEXT, Accept, EFI_SUCCESS},
        JudgeCase{"ProfileRefused", DPE_CMD_GET_PROFILE, Refuse(DPE_CMD_GET_PROFILE), EFI_UNSUPPORTED},
        JudgeCase{"DeriveRefused", DPE_CMD_DERIVE_CONTEXT, Refuse(DPE_CMD_DERIVE_CONTEXT), EFI_UNSUPPORTED},
        JudgeCase{"DestroyRefused", DPE_CMD_DESTROY_CONTEXT, Refuse(DPE_CMD_DESTROY_CONTEXT), EFI_UNSUPPORTED},
        JudgeCase{"ProfileResponseOf32Fits", DPE_CMD_GET_PROFILE, Length(32), EFI_SUCCESS},
        JudgeCase{"DeriveResponseOf44Fits", DPE_CMD_DERIVE_CONTEXT, Length(44), EFI_SUCCESS},
        JudgeCase{"DestroyResponseOf12Fits", DPE_CMD_DESTROY_CONTEXT, Length(12), EFI_SUCCESS},
        JudgeCase{"DeriveResponseLongerThan44", DPE_CMD_DERIVE_CONTEXT, Length(48), EFI_BUFFER_TOO_SMALL},
        JudgeCase{"ProfileResponseLongerThan32", DPE_CMD_GET_PROFILE, Length(36), EFI_BUFFER_TOO_SMALL},
        JudgeCase{"DestroyResponseLongerThan12", DPE_CMD_DESTROY_CONTEXT, Length(16), EFI_BUFFER_TOO_SMALL},
        JudgeCase{"ResponseWithoutStatusWord", DPE_CMD_GET_PROFILE, Length(4), EFI_UNSUPPORTED},
        JudgeCase{"EmptyResponse", DPE_CMD_DESTROY_CONTEXT, Length(0), EFI_UNSUPPORTED},
        JudgeCase{"StatusWordAloneSuffices", DPE_CMD_DERIVE_CONTEXT, Length(8), EFI_SUCCESS},
        JudgeCase{"TransportTimeoutPassedOn", DPE_CMD_GET_PROFILE,
                  [](auto &C) { C.Fault().EchoValue = 0; }, EFI_TIMEOUT},
        JudgeCase{"TransportAbortPassedOn", DPE_CMD_DERIVE_CONTEXT,
                  [](auto &C) { C.Fault().ErrorState = 2; C.Fault().ErrorAt = Emu::SecurityController::Wait::Complete; },
                  EFI_ABORTED}),
    [](const auto &Info) { return Info.param.Name; });

// A digest that does not fit the 48-byte measurement field is refused
// without any traffic.
TEST(DpeDeriveContext, DigestLongerThanMeasurementFieldSendsNothing) {
  Emu::Board Board;
  ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  // 64 bytes is the size of a SHA-512 digest, 16 more than the field holds.
  const Bytes Digest(64, 0x5A);

  const auto Status = Board.RunOnBsp([&] {
    InterfaceSlotHobConstructor();
    return DpeDeriveContext(Digest.data(), 64);
  });

  EXPECT_EQ(Status, EFI_BAD_BUFFER_SIZE);
  // The empty transcript shows that the size is checked before anything is sent, not by the
  // controller.
  EXPECT_TRUE(Board.Security().Transcript().empty());
}

}  // namespace
}  // namespace BlockAttestTest
