// The processor-type record: classification by the CPUID signature, the
// published record in slot 10 and its PPI, and reuse of a valid record.
#include <gtest/gtest.h>

#include <ostream>

#include <string>

#include "BlockAttestTestSupport.h"

namespace BlockAttestTest {
namespace {

struct RecordBoard {
  Emu::Board Board;
  explicit RecordBoard(uint32_t Signature) : Board(BoardWith(Signature)) {}

  PROCESSOR_TYPE_RECORD *Get() {
    PROCESSOR_TYPE_RECORD *Record = nullptr;
    Board.RunOnBsp([&] {
      InterfaceSlotHobConstructor();
      Record = GetProcessorTypeRecord();
      return uint32_t(0);
    });
    return Record;
  }

  PROCESSOR_TYPE_RECORD *InSlot10() {
    PROCESSOR_TYPE_RECORD *Record = nullptr;
    Board.RunOnBsp([&] {
      Record = static_cast<PROCESSOR_TYPE_RECORD *>(GetInterfaceSlot(INTERFACE_SLOT_PROCESSOR_TYPE));
      return uint32_t(0);
    });
    return Record;
  }

  // Installations of the slot-10 PPI, with their interfaces.
  std::vector<void *> RecordPpis() {
    std::vector<void *> Out;
    for (const auto &P : Board.Foundation().InstalledPpis())
      if (std::memcmp(&P.Guid, &gProcessorTypeRecordPpiGuid, sizeof(EFI_GUID)) == 0) Out.push_back(P.Ppi);
    return Out;
  }

  // Publishes Record in slot 10 the way an earlier module would have.
  void Publish(PROCESSOR_TYPE_RECORD *Record) {
    Board.RunOnBsp([&] {
      InterfaceSlotHobConstructor();
      PublishInterfaceSlot(GetInterfaceSlotData(), INTERFACE_SLOT_PROCESSOR_TYPE, Record);
      return uint32_t(0);
    });
  }
};

Bytes RecordBytes(const PROCESSOR_TYPE_RECORD *Record) {
  const auto *P = reinterpret_cast<const uint8_t *>(Record);
  return Bytes(P, P + sizeof(*Record));
}

Bytes ValidRecord(uint8_t TypeCode, uint8_t Stepping) {
  Bytes R(31, 0);
  std::memcpy(R.data(), &gProcessorTypeRecordGuid, 16);
  R[16] = 31;
  R[20] = TypeCode;
  R[24] = Stepping;
  const uint32_t Signature = PROCESSOR_TYPE_RECORD_SIGNATURE;
  std::memcpy(R.data() + 27, &Signature, 4);
  return R;
}

struct ClassificationCase {
  uint32_t Signature;
  std::optional<uint8_t> TypeCode;  // nothing: not classified
};
void PrintTo(const ClassificationCase &C, std::ostream *Os) { *Os << std::hex << C.Signature; }

class Classification : public testing::TestWithParam<ClassificationCase> {};

TEST_P(Classification, RecordPublishedInSlot10) {
  const ClassificationCase &Case = GetParam();
  RecordBoard B(Case.Signature);

  PROCESSOR_TYPE_RECORD *Record = B.Get();

  ASSERT_NE(Record, nullptr);
  EXPECT_EQ(B.InSlot10(), Record);
  EXPECT_EQ(B.RecordPpis(), std::vector<void *>{Record});
  const Bytes Expected = Case.TypeCode ? ValidRecord(*Case.TypeCode, Case.Signature & 0x0F) : Bytes(31, 0);
  EXPECT_EQ(RecordBytes(Record), Expected);
}

INSTANTIATE_TEST_SUITE_P(
    Signatures, Classification,
    testing::Values(ClassificationCase{0x000A06D3, 1}, ClassificationCase{0x000A06D0, 1},
                    ClassificationCase{0x000B0660, 3}, ClassificationCase{0x000A06E0, 5},
                    ClassificationCase{0x000A06F2, 2}, ClassificationCase{0x000D06D7, 9},
                    ClassificationCase{0xFFFA06DF, 1},            // bits 31:20 take no part
                    ClassificationCase{0x000A06C3, std::nullopt},  // no row
                    ClassificationCase{0x0000A06D, std::nullopt}), // the signature one nibble off
    [](const auto &Info) { return "Eax" + std::to_string(Info.index); });

// An unclassified processor never gets a signed record: every call leaves
// one more zero record behind, in slot 10 and its descriptor, and the PPI
// is installed only for the first.
TEST(ProcessorTypeRecord, UnclassifiedRecordIsRebuiltOnEveryCall) {
  RecordBoard B(0x00012340);

  PROCESSOR_TYPE_RECORD *First = B.Get();
  PROCESSOR_TYPE_RECORD *Second = B.Get();

  ASSERT_NE(First, nullptr);
  ASSERT_NE(Second, nullptr);
  EXPECT_NE(First, Second);
  EXPECT_EQ(B.InSlot10(), Second);
  EXPECT_EQ(B.RecordPpis(), std::vector<void *>{First});
  EXPECT_EQ(RecordBytes(Second), Bytes(31, 0));
}

// A valid record published earlier is returned as it is: nothing is
// allocated and nothing reclassified, even when it names another type.
TEST(ProcessorTypeRecord, ValidRecordIsReused) {
  RecordBoard B(0x000A06D3);
  Bytes Earlier = ValidRecord(7, 9);
  B.Publish(reinterpret_cast<PROCESSOR_TYPE_RECORD *>(Earlier.data()));
  const size_t Allocations = B.Board.Foundation().Allocations().size();

  PROCESSOR_TYPE_RECORD *Record = B.Get();

  EXPECT_EQ(reinterpret_cast<uint8_t *>(Record), Earlier.data());
  EXPECT_EQ(Earlier, ValidRecord(7, 9));
  EXPECT_EQ(B.Board.Foundation().Allocations().size(), Allocations);
}

// A record without the signature is replaced, not repaired; the slot's PPI
// is not installed a second time.
TEST(ProcessorTypeRecord, InvalidRecordIsReplaced) {
  RecordBoard B(0x000A06D3);
  Bytes Stale = ValidRecord(1, 3);
  Stale[27] ^= 0xFF;
  const Bytes StaleCopy = Stale;
  B.Publish(reinterpret_cast<PROCESSOR_TYPE_RECORD *>(Stale.data()));

  PROCESSOR_TYPE_RECORD *Record = B.Get();

  ASSERT_NE(Record, nullptr);
  EXPECT_NE(reinterpret_cast<uint8_t *>(Record), Stale.data());
  EXPECT_EQ(RecordBytes(Record), ValidRecord(1, 3));
  EXPECT_EQ(Stale, StaleCopy);
  EXPECT_EQ(B.RecordPpis(), std::vector<void *>{Stale.data()});
  EXPECT_EQ(B.InSlot10(), Record);
}

// Without pool for a new record there is no record: nothing is written
// through slot 10, neither into an empty slot nor into a stale record.
TEST(ProcessorTypeRecord, AllocationFailureGivesNoRecord) {
  for (const bool StaleFirst : {false, true}) {
    SCOPED_TRACE(StaleFirst ? "stale record in slot 10" : "empty slot 10");
    RecordBoard B(0x000A06D3);
    Bytes Stale(31, 0);
    if (StaleFirst) B.Publish(reinterpret_cast<PROCESSOR_TYPE_RECORD *>(Stale.data()));
    B.Board.Foundation().SetAllocationFaults({.FailNth = 1, .Pool = true, .Pages = false, .Hob = false});

    EXPECT_EQ(B.Get(), nullptr);
    EXPECT_EQ(reinterpret_cast<uint8_t *>(B.InSlot10()), StaleFirst ? Stale.data() : nullptr);
    EXPECT_EQ(Stale, Bytes(31, 0));
  }
}

TEST(ProcessorTypeRecord, FillWithEmptySlotWritesNothing) {
  RecordBoard B(0x000A06D3);
  const auto Status = B.Board.RunOnBsp([] {
    InterfaceSlotHobConstructor();
    return FillProcessorTypeRecord();
  });
  EXPECT_EQ(Status, EFI_NOT_FOUND);
  EXPECT_EQ(B.InSlot10(), nullptr);
}

TEST(ProcessorTypeRecord, FillOnUnclassifiedProcessorIsDeviceError) {
  RecordBoard B(0x00012340);
  Bytes Zero(31, 0);
  B.Publish(reinterpret_cast<PROCESSOR_TYPE_RECORD *>(Zero.data()));
  const auto Status = B.Board.RunOnBsp([] { return FillProcessorTypeRecord(); });
  EXPECT_EQ(Status, EFI_DEVICE_ERROR);
  EXPECT_EQ(Zero, Bytes(31, 0));
}

}  // namespace
}  // namespace BlockAttestTest
