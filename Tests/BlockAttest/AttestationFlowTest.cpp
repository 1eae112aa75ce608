// The BlockAttest image booted on the emulated board: which DPE commands
// reach the security controller, in which order, and what the entry point
// returns, for every situation of the attestation flow.
#include <gtest/gtest.h>

#include <ostream>

#include <functional>
#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <string>

#include "BlockAttestTestSupport.h"

namespace BlockAttestTest {
namespace {

constexpr uint32_t kProfile = DPE_CMD_GET_PROFILE;
constexpr uint32_t kDerive = DPE_CMD_DERIVE_CONTEXT;
constexpr uint32_t kDestroy = DPE_CMD_DESTROY_CONTEXT;

struct FlowCase {
  std::string Name;
  std::function<void(Emu::BoardConfig &)> Configure;
  std::vector<uint32_t> Commands;
  EFI_STATUS Status;
  // Runs after the platform module, before BlockAttest.
  std::function<void(Emu::Board &)> Prepare = [](Emu::Board &) {};
  bool RunPlatformModule = true;
};
void PrintTo(const FlowCase &C, std::ostream *Os) { *Os << C.Name; }

void NoChange(Emu::BoardConfig &) {}

// A stored digest that cannot be proven: a run that still succeeds never
// got as far as the verification.
void UnprovableDigest(Emu::BoardConfig &C) { C.StoredHash.CorruptDigest = true; }

void FailOneExchange(Emu::Board &B, Emu::SecurityController::Wait At, uint32_t Exchange, uint8_t State) {
  auto &F = B.Security().Fault();
  F.ErrorState = State;
  F.ErrorAt = At;
  F.ErrorExchange = Exchange;
}

// A valid record of type 1 published by an earlier module, whose stepping
// disagrees with the processor's: the entry must take CPUID's.
void PublishRecordWithStepping(Emu::Board &B, uint8_t Stepping) {
  static PROCESSOR_TYPE_RECORD Record;
  Record = {};
  Record.RecordGuid = gProcessorTypeRecordGuid;
  Record.RecordSize = PROCESSOR_TYPE_RECORD_SIZE;
  Record.ProcessorTypeCode = 1;
  Record.Stepping = Stepping;
  Record.Signature = PROCESSOR_TYPE_RECORD_SIGNATURE;
  B.RunOnBsp([] {
    InterfaceSlotHobConstructor();
    PublishInterfaceSlot(GetInterfaceSlotData(), INTERFACE_SLOT_PROCESSOR_TYPE, &Record);
    return uint32_t(EFI_SUCCESS);
  });
}

// Exchanges abandoned at their ready wait reach the controller as records
// without a command.
constexpr uint32_t kNoCommand = 0;

const FlowCase kFlowCases[] = {
    {"UnsupportedProcessorType", [](auto &C) { C.Cpu.Signature = 0x000B0663; }, {}, EFI_SUCCESS},
    {"UnclassifiedProcessor", [](auto &C) { C.Cpu.Signature = 0x00012340; }, {}, EFI_SUCCESS},
    {"Stepping0EnableMsrBit39Clear", [](auto &C) { C.Cpu.Msr13A = ~(1ull << 39); }, {}, EFI_SUCCESS},
    {"Stepping0ProfileRefused",
     [](auto &C) { UnprovableDigest(C); C.Security.Refuse = "profile"; }, {kProfile, kDestroy}, EFI_SUCCESS},
    {"Stepping0ProfileAbandonedInState2", UnprovableDigest, {kProfile, kDestroy}, EFI_SUCCESS,
     [](Emu::Board &B) { FailOneExchange(B, Emu::SecurityController::Wait::ResponseReady, 1, 2); }},
    {"Stepping0ProfileAbandonedInState1", UnprovableDigest, {kProfile, kDestroy}, EFI_SUCCESS,
     [](Emu::Board &B) { FailOneExchange(B, Emu::SecurityController::Wait::Complete, 1, 1); }},
    {"Stepping0ProfileResponseShorterThanStatus",
     [](auto &C) { UnprovableDigest(C); C.Security.ResponseLengthOverride = 4; }, {kProfile, kDestroy}, EFI_SUCCESS},
    {"Stepping3EnableBit25Clear",
     [](auto &C) { C.Cpu.Signature = kType1Stepping3; C.Security.AttestationEnableRegister = ~(1u << 25); }, {},
     EFI_SUCCESS},
    {"Stepping0DigestMismatch", UnprovableDigest, {kProfile}, EFI_DEVICE_ERROR},
    {"Stepping3DigestMismatch", [](auto &C) { UnprovableDigest(C); C.Cpu.Signature = kType1Stepping3; }, {},
     EFI_DEVICE_ERROR},
    {"Stepping0NoStoredHashPpi", [](auto &C) { C.StoredHash.Present = false; }, {kProfile}, EFI_NOT_FOUND},
    {"Stepping0Sha512DigestTooLargeForMeasurement", [](auto &C) { C.StoredHash.Algorithm = TPM_ALG_SHA512; },
     {kProfile}, EFI_BAD_BUFFER_SIZE},
    {"Stepping0DeriveAccepted", NoChange, {kProfile, kDerive}, EFI_SUCCESS},
    {"Stepping3DeriveAccepted", [](auto &C) { C.Cpu.Signature = kType1Stepping3; }, {kDerive}, EFI_SUCCESS},
    {"Stepping0Sha256DeriveAccepted", [](auto &C) { C.StoredHash.Algorithm = TPM_ALG_SHA256; },
     {kProfile, kDerive}, EFI_SUCCESS},
    {"Stepping0DeriveRefused", [](auto &C) { C.Security.Refuse = "derive"; }, {kProfile, kDerive, kDestroy},
     EFI_SUCCESS},
    {"Stepping3DeriveRefused",
     [](auto &C) { C.Cpu.Signature = kType1Stepping3; C.Security.Refuse = "derive"; }, {kDerive, kDestroy},
     EFI_SUCCESS},
    {"Stepping0DeriveAbandoned", NoChange, {kProfile, kDerive, kDestroy}, EFI_SUCCESS,
     [](Emu::Board &B) { FailOneExchange(B, Emu::SecurityController::Wait::Complete, 2, 2); }},
    // The derive's ready wait sees state 2: nothing of it reaches the
    // controller; the destroy that follows does.
    {"Stepping0DeriveAbandonedAtItsReadyWait", NoChange, {kProfile, kNoCommand, kDestroy}, EFI_SUCCESS,
     [](Emu::Board &B) { FailOneExchange(B, Emu::SecurityController::Wait::Ready, 2, 2); }},
    // The profile's complete state still shows when the derive starts: its
    // ready wait sees 3 and gives up; by the destroy the mailbox is ready.
    {"Stepping0CompleteLingersIntoTheDerive", NoChange, {kProfile, kNoCommand, kDestroy}, EFI_SUCCESS,
     [](Emu::Board &B) { B.Security().Fault().CompleteReads = 3; }},
    // The record says stepping 3, CPUID says 0: the MSR decides, and the
    // profile query goes out.
    {"SteppingFromCpuidNotFromAnEarlierRecord", NoChange, {kProfile, kDerive}, EFI_SUCCESS,
     [](Emu::Board &B) { PublishRecordWithStepping(B, 3); }},
    {"Stepping3FromCpuidNotFromAnEarlierRecord",
     [](auto &C) { C.Cpu.Signature = kType1Stepping3; C.Cpu.Msr13A = 0; }, {kDerive}, EFI_SUCCESS,
     [](Emu::Board &B) { PublishRecordWithStepping(B, 0); }},
    {"NoSystemDataBlockInSlot2", [](auto &C) { C.Platform.PublishSystemData = false; }, {}, EFI_SUCCESS},
    {"NoRegisterAccessTable", [](auto &C) { C.Platform.RegisterAccessTable = false; }, {}, EFI_SUCCESS},
    {"Stepping3NoRegisterAccessTable",
     [](auto &C) { C.Cpu.Signature = kType1Stepping3; C.Platform.RegisterAccessTable = false; }, {}, EFI_SUCCESS},
    {"ProcessorTypeRecordAllocationFails", NoChange, {}, EFI_SUCCESS,
     [](Emu::Board &B) { B.Foundation().SetAllocationFaults({.FailNth = 1, .Pool = true, .Pages = false, .Hob = false}); }},
    // First module of the boot, no HOB can be created: MM7 keeps its reset
    // value 0 (host threads inherit their creator's, so it is set here).
    {"SlotHobCannotBeCreated", NoChange, {}, EFI_SUCCESS,
     [](Emu::Board &B) {
       B.RunOnBsp([] { AsmWriteMm7(0); return uint32_t(0); });
       B.Foundation().SetAllocationFaults({.FailNth = 1, .Pool = false, .Pages = false, .Hob = true, .FailAllAfter = true});
     },
     false},
};

class AttestationFlow : public testing::TestWithParam<FlowCase> {};

TEST_P(AttestationFlow, CommandsAndEntryStatus) {
  const FlowCase &Case = GetParam();
  Emu::BoardConfig Config;
  Case.Configure(Config);
  Emu::Board Board(Config);
  if (Case.RunPlatformModule) {
    ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  }
  Case.Prepare(Board);

  const Emu::ModuleRun Run = Board.RunImage("BlockAttest");

  ASSERT_TRUE(Run.Ran) << "the processor halted";
  EXPECT_EQ(Run.EntryStatus, Case.Status);
  EXPECT_EQ(Commands(Board.Security()), Case.Commands);
}

INSTANTIATE_TEST_SUITE_P(Situations, AttestationFlow, testing::ValuesIn(kFlowCases),
                         [](const auto &Info) { return Info.param.Name; });

// What an accepted derive leaves in the DPE: the stored digest of the PPI as
// the default context's measurement, with the boot-block input type, for
// each digest the measurement field can hold. SHA-384 is also the case where
// libcrypto overwrites MM7 between the enable check and the derive command.
class AcceptedDerive : public testing::TestWithParam<uint16_t> {};

TEST_P(AcceptedDerive, MeasurementIsTheStoredDigest) {
  Emu::BoardConfig Config;
  Config.StoredHash.Algorithm = GetParam();
  Emu::Board Board(Config);
  ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);

  const Emu::ModuleRun Run = Board.RunImage("BlockAttest");

  ASSERT_TRUE(Run.Ran);
  ASSERT_EQ(Run.EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(Commands(Board.Security()), (std::vector<uint32_t>{kProfile, kDerive}));
  EXPECT_EQ(Board.Security().Transcript().back().DpeStatus, 0u);
  const Bytes Stored = StoredDigest(InstalledStoredHashPpi(Board.Foundation()));
  ASSERT_EQ(Stored.size(), Config.StoredHash.Algorithm == TPM_ALG_SHA256 ? 32u : 48u);
  const auto &Context = Board.Security().Dpe().DefaultContext();
  Bytes Expected = Stored;
  Expected.resize(48, 0);
  EXPECT_EQ(Bytes(Context.Measurement.begin(), Context.Measurement.end()), Expected);
  EXPECT_EQ(Context.InputType, DPE_BOOT_BLOCK_INPUT_TYPE);
  EXPECT_EQ(ProtocolErrors(Board.Security()), 0u);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, AcceptedDerive, testing::Values(TPM_ALG_SHA256, TPM_ALG_SHA384),
                         [](const auto &Info) { return Info.param == TPM_ALG_SHA256 ? "Sha256" : "Sha384"; });

// A register-access table whose Read entry is NULL gives no way to read the
// enable register or any mailbox state: no service, as without a table. The
// module neither calls through it nor spends mailbox waits reading zeros.
TEST(AttestationEntry, RegisterAccessTableWithoutReadIsNoService) {
  for (const uint32_t Signature : {kType1Stepping0, kType1Stepping3}) {
    Emu::Board Board(BoardWith(Signature));
    ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
    const auto Table = Board.RunOnBsp([] {
      const auto *SystemData = static_cast<const UINT8 *>(GetInterfaceSlot(INTERFACE_SLOT_SYSTEM_DATA));
      return SystemData == nullptr ? 0u : ReadUnaligned32(SystemData + SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET);
    });
    ASSERT_TRUE(Table.has_value() && *Table != 0);
    reinterpret_cast<REGISTER_ACCESS_TABLE *>(uintptr_t(*Table))->Read = nullptr;
    const uint64_t Start = Board.GetMachine().Clock().Now();

    const Emu::ModuleRun Run = Board.RunImage("BlockAttest");

    ASSERT_TRUE(Run.Ran) << "the processor halted";
    EXPECT_EQ(Run.EntryStatus, EFI_SUCCESS);
    EXPECT_TRUE(Board.Security().Transcript().empty());
    // One mailbox wait that runs out is 1,000,000 polls of 10 microseconds.
    const uint64_t Took = Board.GetMachine().Clock().Now() - Start;
    EXPECT_LT(Took, Board.GetMachine().Clock().MicrosecondsToTicks(1'000'000)) << "board ticks " << Took;
  }
}

// The record allocation failure leaves slot 10 empty instead of writing a
// record through it.
TEST(AttestationEntry, RecordAllocationFailureLeavesSlot10Empty) {
  Emu::Board Board;
  ASSERT_EQ(Board.RunPlatformModule().EntryStatus, EFI_SUCCESS);
  Board.Foundation().SetAllocationFaults({.FailNth = 1, .Pool = true, .Pages = false, .Hob = false});

  ASSERT_EQ(Board.RunImage("BlockAttest").EntryStatus, EFI_SUCCESS);

  EXPECT_FALSE(Board.Foundation().IsInstalled(gProcessorTypeRecordPpiGuid));
  const auto Slot = Board.RunOnBsp([] { return uint32_t(uintptr_t(GetInterfaceSlot(INTERFACE_SLOT_PROCESSOR_TYPE))); });
  ASSERT_TRUE(Slot.has_value());
  EXPECT_EQ(*Slot, 0u);
}

}  // namespace
}  // namespace BlockAttestTest
