// The report's attestation part comes from what was observed: the reads
// BlockAttest made, what reached the security controller and what the DPE
// holds at the end, not what the board was configured with; its outcome in
// words says what happened to each exchange.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "Emulator/Board.h"
#include "Emulator/Machine.h"
#include "Emulator/SecurityController.h"
#include "Report.h"

namespace {

using PeiBoot::Json;

Json BootAndReport(const Emu::BoardConfig &Config, const std::function<void(Emu::Board &)> &Before = nullptr) {
  Emu::Board Board(Config);
  if (Before) Before(Board);
  const Emu::BootResult Result = Board.Boot();
  return PeiBoot::BuildReport(Board, Result, "");
}

std::vector<std::string> Commands(const Json &A) {
  std::vector<std::string> Out;
  for (const auto &E : A["dpe"]) Out.push_back(E["command"].get<std::string>() + ":" + E["outcome"].get<std::string>());
  return Out;
}

// Enable bit and stepping as BlockAttest read them: a board configured with
// the bit clear whose MSR is set before the boot reports what was read.
TEST(AttestationReport, EnableBitAndSteppingAsRead) {
  Emu::BoardConfig Config;
  Config.Cpu.Msr13A = 0;
  const Json R = BootAndReport(Config, [](Emu::Board &B) { B.GetMachine().SetMsr(0x13A, 1ull << 39); });
  const Json &A = R["attestation"];
  EXPECT_EQ(A["stepping"], 0);
  EXPECT_EQ(A["enabled"], true);
  EXPECT_EQ(A["enable_read"], (Json{{"source", "msr"}, {"address", "0x0000013A"}, {"value", "0x0000008000000000"}}));
  EXPECT_EQ(A["outcome"], "profile query answered; measurement accepted");

  // Stepping 3 reads the platform register instead.
  Config = {};
  Config.Cpu.Signature = 0x000A06D3;
  Config.Security.AttestationEnableRegister = 0x02000001;
  const Json S3 = BootAndReport(Config)["attestation"];
  EXPECT_EQ(S3["stepping"], 3);
  EXPECT_EQ(S3["enable_read"], (Json{{"source", "register"}, {"address", "0x04020284"}, {"value", "0x02000001"}}));

  // Without the register-access service nothing is read: no enable bit.
  Config = {};
  Config.Platform.RegisterAccessTable = false;
  const Json None = BootAndReport(Config)["attestation"];
  EXPECT_TRUE(None["enabled"].is_null());
  EXPECT_TRUE(None["enable_read"].is_null());
  EXPECT_EQ(None["outcome"], "the enable bit was not read");
}

// Every MSR, CPUID leaf 1 and register-access read of the boot, by module.
TEST(AttestationReport, PlatformReadsListWhatTheModulesRead) {
  Emu::BoardConfig Config;
  Config.Cpu.Signature = 0x000A06D3;
  const Json R = BootAndReport(Config);
  auto Has = [&](const std::string &Module, const std::string &Source, const std::string &Address) {
    for (const auto &E : R["platform_reads"]) {
      if (E["module"] == Module && E["source"] == Source && E["address"] == Address) return true;
    }
    return false;
  };
  EXPECT_TRUE(Has("BlockAttest", "cpuid", "0x00000001"));
  EXPECT_TRUE(Has("BlockAttest", "register", "0x04020284"));
  EXPECT_TRUE(Has("BlockAttest", "register", "0x2D020200"));
  EXPECT_FALSE(Has("BlockAttest", "msr", "0x0000013A")) << "stepping 3 reads no MSR 0x13A";
  EXPECT_TRUE(Has("EarlyVideo", "msr", "0x00000128"));
  for (const auto &E : R["platform_reads"]) {
    if (E["address"] == "0x04020284") {
      EXPECT_EQ(E["name"], "ATTESTATION_ENABLE");
      EXPECT_EQ(E["value"], "0x02000000");
      EXPECT_EQ(E["status"], "EFI_SUCCESS");
    }
  }
}

// The chained value is SHA-384 over the root's zero chain and the
// measurement the derive carried.
TEST(AttestationReport, ChainedMeasurementBesideTheMeasurement) {
  const Json A = BootAndReport({})["attestation"];
  ASSERT_TRUE(A["measurement"].is_string());
  const std::string Hex = A["measurement"];
  uint8_t In[96] = {};
  for (size_t I = 0; I < 48; ++I) In[48 + I] = uint8_t(std::stoul(Hex.substr(2 * I, 2), nullptr, 16));
  uint8_t Chain[48];
  SHA384(In, sizeof In, Chain);
  std::string Expected;
  for (uint8_t Byte : Chain) {
    static constexpr char kDigits[] = "0123456789abcdef";
    Expected += kDigits[Byte >> 4];
    Expected += kDigits[Byte & 15];
  }
  EXPECT_EQ(A["chained_measurement"], Expected);
  EXPECT_EQ(A["default_context_destroyed"], false);
}

// What each fault makes of the exchanges, and of the outcome in words.
struct LabelCase {
  std::string Name;
  std::function<void(Emu::BoardConfig &)> Configure;
  std::vector<std::string> Exchanges;  // command:outcome
  std::string Outcome;
  Json Verified;
  bool Destroyed;
};
void PrintTo(const LabelCase &C, std::ostream *Os) { *Os << C.Name; }

const LabelCase kLabelCases[] = {
    // The profile query went out; its echo never matched. The controller
    // dropped the unclaimed response, so the destroy reached it too.
    {"EchoNeverMatches", [](auto &C) { C.Security.EchoNeverMatches = true; },
     {"get-profile:unclaimed", "destroy-context:unclaimed"},
     "profile query sent, its response never read (the echo showed 0x00000BAD) and dropped by the controller; "
     "destroy sent, its response never read (the echo showed 0x00000BAD) and dropped by the controller; "
     "default context destroyed",
     false, true},
    // Both exchanges are abandoned before the DPE runs: nothing destroyed.
    {"StateTwoAtEveryResponseReadyWait",
     [](auto &C) { C.Security.FailState = "response"; },
     {"get-profile:abandoned", "destroy-context:abandoned"},
     "profile query abandoned at the response-ready wait (state 2); "
     "destroy abandoned at the response-ready wait (state 2)",
     false, false},
    // The ready wait sees state 2: no request of the derive reached the
    // controller, so it may have been the derive.
    {"StateTwoAtTheDerivesReadyWait",
     [](auto &C) {
       C.Security.FailState = "ready";
       C.Security.FailStateExchange = 2;
     },
     {"get-profile:complete", "none:abandoned", "destroy-context:complete"},
     "profile query answered; an exchange never reached the controller (state 2 at the ready wait); "
     "destroy carried out; default context destroyed",
     nullptr, true},
    // The destroy after a refused profile query never reaches the
    // controller: the default context stays.
    {"DestroyAbandonedAtItsReadyWait",
     [](auto &C) {
       C.Security.Refuse = "profile";
       C.Security.FailState = "ready";
       C.Security.FailStateExchange = 2;
     },
     {"get-profile:complete", "none:abandoned"},
     "profile query refused (DPE status 0x00000001); an exchange never reached the controller (state 2 at the "
     "ready wait)",
     nullptr, false},
    {"CompleteLingersIntoTheNextExchange", [](auto &C) { C.Security.CompleteReads = 3; },
     {"get-profile:complete", "none:abandoned", "destroy-context:complete"},
     "profile query answered; an exchange never reached the controller (state 3 at the ready wait); "
     "destroy carried out; default context destroyed",
     nullptr, true},
    {"DeriveRefused", [](auto &C) { C.Security.Refuse = "derive"; },
     {"get-profile:complete", "derive-context:complete", "destroy-context:complete"},
     "profile query answered; measurement refused (DPE status 0x00000001); destroy carried out; "
     "default context destroyed",
     true, true},
    {"Sha512TooLongForTheMeasurement", [](auto &C) { C.StoredHash.Algorithm = 0x000D; }, {"get-profile:complete"},
     "profile query answered; verification failed: EFI_BAD_BUFFER_SIZE", false, false},
    {"MailboxNeverFree", [](auto &C) { C.Security.StuckBusy = true; }, {}, "nothing reached the security controller",
     false, false},
};

class AttestationLabels : public testing::TestWithParam<LabelCase> {};

TEST_P(AttestationLabels, OutcomeFromWhatHappened) {
  const LabelCase &Case = GetParam();
  Emu::BoardConfig Config;
  Config.Cpu.TscDenominator = 0;  // no pauses: the waits that run out stay quick
  Case.Configure(Config);
  const Json A = BootAndReport(Config)["attestation"];
  EXPECT_EQ(Commands(A), Case.Exchanges);
  EXPECT_EQ(A["outcome"], Case.Outcome);
  EXPECT_EQ(A["verified"], Case.Verified);
  EXPECT_EQ(A["default_context_destroyed"], Case.Destroyed);
}

INSTANTIATE_TEST_SUITE_P(Faults, AttestationLabels, testing::ValuesIn(kLabelCases),
                         [](const auto &Info) { return Info.param.Name; });

TEST(StatusNames, UefiAndPiCodes) {
  const std::pair<uint32_t, const char *> Cases[] = {
      {0x80000001, "EFI_LOAD_ERROR"},      {0x80000004, "EFI_BAD_BUFFER_SIZE"},  {0x80000006, "EFI_NOT_READY"},
      {0x8000000F, "EFI_ACCESS_DENIED"},   {0x80000010, "EFI_NO_RESPONSE"},      {0x80000014, "EFI_ALREADY_STARTED"},
      {0x8000001A, "EFI_SECURITY_VIOLATION"}, {0x8000001B, "EFI_CRC_ERROR"},     {0x8000001F, "EFI_END_OF_FILE"},
      {0x80000021, "EFI_COMPROMISED_DATA"}, {0xA0000001, "EFI_REQUEST_UNLOAD_IMAGE"},
      {0xA0000002, "EFI_NOT_AVAILABLE_YET"}, {0x00000004, "EFI_WARN_BUFFER_TOO_SMALL"},
      {0x00000007, "EFI_WARN_RESET_REQUIRED"}, {0x8000001D, "error"}};
  for (const auto &[Status, Name] : Cases) EXPECT_STREQ(PeiBoot::StatusName(Status), Name) << std::hex << Status;
}

}  // namespace
