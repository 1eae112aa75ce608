// Hashed-FV verification (VerifyStoredHashFvs) on the board's boot-strap
// processor, with stored-hash-FV PPIs that the tests build over their own
// volumes, and the one-shot digest operations over libcrypto.
#include <gtest/gtest.h>

#include <ostream>

#include <Library/CpuLib.h>

#include <signal.h>
#include <sys/mman.h>
#include <ucontext.h>

#include <string>

#include "BlockAttestTestSupport.h"
#include "Emulator/HashedVolumes.h"
#include "Emulator/StoredHashFv.h"

namespace BlockAttestTest {
namespace {

constexpr uint64_t kConcatenate = 0x10;
constexpr uint64_t kHashOnly = 0x20;
constexpr uint64_t Skip(uint32_t BootMode) { return 0x100ull << BootMode; }
constexpr int kNullVolume = -1;   // a record whose base is 0 (hashing it fails)

// Three volumes of different contents and sizes.
const std::vector<Bytes> &Volumes() {
  static const std::vector<Bytes> V = {Pattern(0x3000, 1), Pattern(0x1800, 2), Pattern(0x2400, 3)};
  return V;
}

struct RecordSpec {
  int Volume;  // index into Volumes(), or kNullVolume
  uint64_t Flags;
};

std::vector<FvRecord> Records(const std::vector<RecordSpec> &Specs) {
  std::vector<FvRecord> Out;
  for (const RecordSpec &S : Specs)
    Out.push_back(S.Volume == kNullVolume ? FvRecord{0, 16, S.Flags} : RecordOf(Volumes()[size_t(S.Volume)], S.Flags));
  return Out;
}

// The digest over the digests of the listed volumes, in that order.
Bytes DigestOver(uint16_t Algorithm, const std::vector<int> &Kept) {
  Bytes Concatenation;
  for (int Index : Kept) {
    const Bytes D = Sha(Algorithm, Volumes()[size_t(Index)]);
    Concatenation.insert(Concatenation.end(), D.begin(), D.end());
  }
  return Sha(Algorithm, Concatenation);
}

Emu::BoardConfig BoardWithoutStoredHash(uint32_t BootMode = 0) {
  Emu::BoardConfig Config;
  Config.StoredHash.Present = false;
  Config.BootMode = BootMode;
  return Config;
}

size_t PoolAllocations(Emu::Board &Board) {
  size_t N = 0;
  for (const auto &A : Board.Foundation().Allocations()) N += A.Type == Emu::AllocationRecord::Kind::Pool;
  return N;
}

// Which volumes count, per flags and boot mode: the stored digest is the
// digest over exactly the digests of Kept, so the verification succeeds
// only when the module selects the same volumes in the same order.
struct SelectionCase {
  std::string Name;
  uint32_t BootMode;
  std::vector<RecordSpec> Records;
  std::vector<int> Kept;
  uint16_t Algorithm = TPM_ALG_SHA384;
};
void PrintTo(const SelectionCase &C, std::ostream *Os) { *Os << C.Name; }

class VolumeSelection : public testing::TestWithParam<SelectionCase> {};

TEST_P(VolumeSelection, ProvesTheDigestOverTheKeptVolumes) {
  const SelectionCase &Case = GetParam();
  Emu::Board Board(BoardWithoutStoredHash(Case.BootMode));
  const Bytes Expected = DigestOver(Case.Algorithm, Case.Kept);
  StoredHashPpi Ppi(Case.Algorithm, uint16_t(Expected.size()), Expected, Records(Case.Records));
  ASSERT_EQ(Ppi.InstallOn(Board), EFI_SUCCESS);

  const Verification V = Verify(Board, 64, 0xABCD0000);

  ASSERT_EQ(V.Status, EFI_SUCCESS);
  EXPECT_EQ(V.Verified, TRUE);
  EXPECT_EQ(V.DigestSize, 0xABCD0000u | Expected.size()) << "only the low 16 bits take the size";
  EXPECT_EQ(Bytes(V.Digest.begin(), V.Digest.begin() + Expected.size()), Expected);
  EXPECT_EQ(Bytes(V.Digest.begin() + Expected.size(), V.Digest.end()), Bytes(64 - Expected.size(), kUntouched));
}

INSTANTIATE_TEST_SUITE_P(
    Flags, VolumeSelection,
    testing::Values(
        SelectionCase{"NoRecordsIsDigestOfNothing", 0, {}, {}},
        SelectionCase{"HashOnlyRecordsKeepNothing", 0, {{0, kHashOnly}, {1, kHashOnly}}, {}},
        SelectionCase{"TwoConcatenatedInRecordOrder", 0, {{2, kConcatenate}, {0, kConcatenate}}, {2, 0}},
        SelectionCase{"HashOnlyBetweenConcatenated", 0, {{0, kConcatenate}, {1, kHashOnly}, {2, kConcatenate}}, {0, 2}},
        SelectionCase{"BothBitsConcatenate", 0, {{0, kConcatenate | kHashOnly}, {1, kConcatenate}}, {0, 1}},
        SelectionCase{"NeitherBitIsNotHashed", 0, {{kNullVolume, 0}, {1, kConcatenate}}, {1}},
        SelectionCase{"SkipBitOfBootModeNotHashed", 0,
                      {{0, kConcatenate}, {kNullVolume, kConcatenate | kHashOnly | Skip(0)}, {2, kConcatenate}}, {0, 2}},
        SelectionCase{"SkipBitOfAnotherBootModeIgnored", 0, {{0, kConcatenate | Skip(1)}}, {0}},
        SelectionCase{"BootMode0x11SkipsOnBit25", 0x11, {{kNullVolume, kConcatenate | (1ull << 25)}, {1, kConcatenate}}, {1}},
        SelectionCase{"BootMode0x11IgnoresBit24", 0x11, {{0, kConcatenate | (1ull << 24)}}, {0}},
        SelectionCase{"RecoveryBootModeSkipsOnBit40", 0x20, {{kNullVolume, kConcatenate | (1ull << 40)}, {2, kConcatenate}}, {2}},
        SelectionCase{"Sha256", 0, {{0, kConcatenate}, {1, kConcatenate}}, {0, 1}, TPM_ALG_SHA256},
        SelectionCase{"Sha512IntoLargeEnoughBuffer", 0, {{0, kConcatenate}, {2, kConcatenate}}, {0, 2}, TPM_ALG_SHA512}),
    [](const auto &Info) { return Info.param.Name; });

// Refusals: the outputs stay untouched, and the algorithm and size checks
// come before any volume is hashed (a record that cannot be hashed would
// otherwise turn them into EFI_UNSUPPORTED from the digest).
struct RefusalCase {
  std::string Name;
  uint16_t Algorithm;
  uint16_t DigestSize;
  std::vector<RecordSpec> Records;
  EFI_STATUS Status;
  bool AllocatesWorkBuffer;
  bool CorruptLastByte = false;
};
void PrintTo(const RefusalCase &C, std::ostream *Os) { *Os << C.Name; }

class Refusal : public testing::TestWithParam<RefusalCase> {};

TEST_P(Refusal, StatusAndUntouchedOutputs) {
  const RefusalCase &Case = GetParam();
  Emu::Board Board(BoardWithoutStoredHash());
  Bytes Stored = Case.Algorithm <= TPM_ALG_SHA512 && Case.Algorithm >= TPM_ALG_SHA256
                     ? DigestOver(Case.Algorithm, {0})
                     : Bytes(Case.DigestSize, 0x11);
  if (Case.CorruptLastByte) Stored[Case.DigestSize - 1] ^= 0x01;
  StoredHashPpi Ppi(Case.Algorithm, Case.DigestSize, Stored, Records(Case.Records));
  ASSERT_EQ(Ppi.InstallOn(Board), EFI_SUCCESS);
  const size_t PoolBefore = PoolAllocations(Board);

  const Verification V = Verify(Board);

  EXPECT_EQ(V.Status, Case.Status);
  EXPECT_EQ(V.Verified, FALSE);
  EXPECT_EQ(V.DigestSize, 48u);
  EXPECT_EQ(V.Digest, Bytes(48, kUntouched));
  EXPECT_EQ(V.Guard, Bytes(16, kUntouched));
  EXPECT_EQ(PoolAllocations(Board) - PoolBefore, Case.AllocatesWorkBuffer ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Ppis, Refusal,
    testing::Values(
        RefusalCase{"MismatchInLastByte", TPM_ALG_SHA384, 48, {{0, kConcatenate}}, EFI_DEVICE_ERROR, true, true},
        RefusalCase{"UnknownAlgorithm", TPM_ALG_SHA1, 20, {{kNullVolume, kConcatenate}}, EFI_DEVICE_ERROR, true},
        RefusalCase{"NullAlgorithm", TPM_ALG_NULL, 48, {{kNullVolume, kConcatenate}}, EFI_UNSUPPORTED, false},
        RefusalCase{"ZeroDigestSize", TPM_ALG_SHA384, 0, {{kNullVolume, kConcatenate}}, EFI_UNSUPPORTED, false},
        RefusalCase{"DigestSizeBelowAlgorithms", TPM_ALG_SHA384, 32, {{0, kConcatenate}}, EFI_UNSUPPORTED, true},
        RefusalCase{"DigestSizeAboveAlgorithms", TPM_ALG_SHA256, 48, {{0, kConcatenate}}, EFI_UNSUPPORTED, true},
        RefusalCase{"Sha512LargerThanCallersBuffer", TPM_ALG_SHA512, 64, {{0, kConcatenate}}, EFI_BAD_BUFFER_SIZE, true},
        RefusalCase{"HashOnlyRecordIsStillHashed", TPM_ALG_SHA384, 48, {{0, kConcatenate}, {kNullVolume, kHashOnly}},
                    EFI_UNSUPPORTED, true}),
    [](const auto &Info) { return Info.param.Name; });

TEST(VerifyStoredHashFvs, NoPpiIsNotFound) {
  Emu::Board Board(BoardWithoutStoredHash());
  const Verification V = Verify(Board);
  EXPECT_EQ(V.Status, EFI_NOT_FOUND);
  EXPECT_EQ(V.Verified, FALSE);
}

TEST(VerifyStoredHashFvs, WorkBufferAllocationFailure) {
  Emu::Board Board(BoardWithoutStoredHash());
  const Bytes Expected = DigestOver(TPM_ALG_SHA384, {0});
  StoredHashPpi Ppi(TPM_ALG_SHA384, 48, Expected, Records({{0, kConcatenate}}));
  ASSERT_EQ(Ppi.InstallOn(Board), EFI_SUCCESS);
  Board.Foundation().SetAllocationFaults({.FailNth = 1, .Pool = true, .Pages = false, .Hob = false});

  const Verification V = Verify(Board);

  EXPECT_EQ(V.Status, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(V.Verified, FALSE);
  EXPECT_EQ(V.Digest, Bytes(48, kUntouched));
}

TEST(VerifyStoredHashFvs, NullOutputsAreInvalid) {
  Emu::Board Board;
  uint8_t Digest[48];
  uint32_t Size = 48;
  BOOLEAN Verified = FALSE;
  const auto Status = Board.RunOnBsp([&] {
    const bool AllInvalid = VerifyStoredHashFvs(nullptr, &Size, &Verified) == EFI_INVALID_PARAMETER &&
                            VerifyStoredHashFvs(Digest, nullptr, &Verified) == EFI_INVALID_PARAMETER &&
                            VerifyStoredHashFvs(Digest, &Size, nullptr) == EFI_INVALID_PARAMETER;
    return AllInvalid ? EFI_INVALID_PARAMETER : EFI_SUCCESS;
  });
  EXPECT_EQ(Status, EFI_INVALID_PARAMETER);
  EXPECT_EQ(Verified, FALSE);
}

// The board's own PPI (built by BuildStoredHashFvPpi) verifies for each
// algorithm that fits the measurement and every boot mode's skip rule.
struct BoardPpiCase {
  uint16_t Algorithm;
  uint32_t BootMode;
  std::vector<Emu::FvRecordConfig> Fvs;
};
void PrintTo(const BoardPpiCase &C, std::ostream *Os) { *Os << "algorithm " << C.Algorithm << ", boot mode " << C.BootMode; }

class BoardStoredHashPpi : public testing::TestWithParam<BoardPpiCase> {};

TEST_P(BoardStoredHashPpi, Verifies) {
  Emu::BoardConfig Config;
  Config.StoredHash.Algorithm = GetParam().Algorithm;
  Config.BootMode = GetParam().BootMode;
  Config.StoredHash.Fvs = GetParam().Fvs;
  Emu::Board Board(Config);
  const Verification V = Verify(Board, 64);
  EXPECT_EQ(V.Status, EFI_SUCCESS);
  EXPECT_EQ(V.Verified, TRUE);
}

INSTANTIATE_TEST_SUITE_P(
    Boards, BoardStoredHashPpi,
    testing::Values(BoardPpiCase{TPM_ALG_SHA384, 0, {{0x4000, 0x10}, {0x2000, 0x20}, {0x4000, 0x10}}},
                    BoardPpiCase{TPM_ALG_SHA256, 0, {{0x4000, 0x10}, {0x2000, 0x30}}},
                    BoardPpiCase{TPM_ALG_SHA512, 0x11, {{0x4000, 0x10 | (1ull << 25)}, {0x2000, 0x10}}},
                    BoardPpiCase{TPM_ALG_SHA384, 0x11, {{0x4000, 0x10 | (1ull << 24)}, {0x2000, 0x00}}}));

TEST(BoardStoredHashPpi, CorruptDigestIsRefused) {
  Emu::BoardConfig Config;
  Config.StoredHash.CorruptDigest = true;
  Emu::Board Board(Config);
  EXPECT_EQ(Verify(Board).Status, EFI_DEVICE_ERROR);
}

// Boards of one description share one computation of the stored digest;
// a deliberately wrong digest stays that board's own, and another
// description gets its own digest.
TEST(BoardStoredHashPpi, DigestIsComputedOncePerDescription) {
  Emu::BoardConfig Config;
  Config.StoredHash.Fvs = {{0x3000, 0x10}, {0x5000, 0x10}};  // used by no other test
  const uint64_t Before = Emu::StoredDigestsComputed();
  for (int Boot = 0; Boot < 3; ++Boot) {
    Emu::Board Board(Config);
    const Verification V = Verify(Board);
    EXPECT_EQ(V.Status, EFI_SUCCESS);
    EXPECT_EQ(V.Verified, TRUE);
  }
  EXPECT_EQ(Emu::StoredDigestsComputed(), Before + 1);

  Config.StoredHash.CorruptDigest = true;
  {
    Emu::Board Board(Config);
    EXPECT_EQ(Verify(Board).Status, EFI_DEVICE_ERROR);
  }
  Config.StoredHash.CorruptDigest = false;
  {
    Emu::Board Board(Config);
    EXPECT_EQ(Verify(Board).Status, EFI_SUCCESS);
  }
  EXPECT_EQ(Emu::StoredDigestsComputed(), Before + 1);

  Config.StoredHash.Fvs[1].SizeBytes = 0x6000;
  {
    Emu::Board Board(Config);
    EXPECT_EQ(Verify(Board).Status, EFI_SUCCESS);
  }
  EXPECT_EQ(Emu::StoredDigestsComputed(), Before + 2);
}

// The digests the build worked out for the built-in board (this program
// links them, as peiboot does) are those of its volumes, and the built-in
// board takes its digest from them instead of hashing.
TEST(BoardStoredHashPpi, PrecomputedDigestsAreTheBuiltInBoardsOwn) {
  const Emu::BoardConfig BuiltIn;
  const auto Volumes = Emu::BuildHashedVolumes(BuiltIn.StoredHash);
  const auto Table = Emu::PrecomputedStoredDigests();
  ASSERT_FALSE(Table.empty());
  for (const Emu::PrecomputedDigest &D : Table) {
    ASSERT_EQ(D.VolumeCount, Volumes.size());
    Bytes Concatenation;
    for (uint32_t I = 0; I < D.VolumeCount; ++I) {
      EXPECT_EQ(D.VolumeSizes[I], BuiltIn.StoredHash.Fvs[I].SizeBytes);
      if ((D.CountedVolumes >> I) & 1) {
        const Bytes Digest = Sha(D.Algorithm, Volumes[I]);
        Concatenation.insert(Concatenation.end(), Digest.begin(), Digest.end());
      }
    }
    EXPECT_EQ(Bytes(D.Digest, D.Digest + D.DigestSize), Sha(D.Algorithm, Concatenation)) << D.Algorithm;
  }

  const uint64_t Before = Emu::StoredDigestsComputed();
  for (uint16_t Algorithm : {TPM_ALG_SHA256, TPM_ALG_SHA384, TPM_ALG_SHA512}) {
    Emu::BoardConfig Config;
    Config.StoredHash.Algorithm = Algorithm;
    Config.BootMode = 0x11;
    Emu::Board Board(Config);
    const Verification V = Verify(Board, 64);
    EXPECT_EQ(V.Status, EFI_SUCCESS) << Algorithm;
    EXPECT_EQ(V.Verified, TRUE) << Algorithm;
  }
  EXPECT_EQ(Emu::StoredDigestsComputed(), Before);
}

// The one-shot digests: libcrypto's result, their argument rules, and MM7
// as the caller left it although libcrypto's SHA-384/512 overwrite it.
using DigestFunction = BOOLEAN (*)(CONST VOID *, UINTN, UINT8 *);
struct DigestCase {
  const char *Name;
  DigestFunction Digest;
  uint16_t Algorithm;
};
void PrintTo(const DigestCase &C, std::ostream *Os) { *Os << C.Name; }

class DigestOperation : public testing::TestWithParam<DigestCase> {};

TEST_P(DigestOperation, MatchesLibcryptoAndChecksArguments) {
  const DigestCase &Case = GetParam();
  const Bytes &Data = Volumes()[0];
  Bytes Out(64, 0);

  EXPECT_TRUE(Case.Digest(Data.data(), Data.size(), Out.data()));
  Out.resize(Sha(Case.Algorithm, Data).size());
  EXPECT_EQ(Out, Sha(Case.Algorithm, Data));

  Out.assign(64, 0);
  EXPECT_TRUE(Case.Digest(nullptr, 0, Out.data()));
  Out.resize(Sha(Case.Algorithm, {}).size());
  EXPECT_EQ(Out, Sha(Case.Algorithm, {}));

  EXPECT_FALSE(Case.Digest(nullptr, 1, Out.data()));
  EXPECT_FALSE(Case.Digest(Data.data(), Data.size(), nullptr));
}

TEST_P(DigestOperation, LeavesMm7AsFound) {
  constexpr uint64_t kSlotAddress = 0x00000000CAFE0018ull;
  const Bytes &Data = Volumes()[1];
  uint8_t Out[64];
  uint64_t After = 0;
  Emu::Board Board;
  Board.RunOnBsp([&] {
    AsmWriteMm7(kSlotAddress);
    GetParam().Digest(Data.data(), Data.size(), Out);
    After = AsmReadMm7();
    return uint32_t(0);
  });
  EXPECT_EQ(After, kSlotAddress);
}

INSTANTIATE_TEST_SUITE_P(Algorithms, DigestOperation,
                         testing::Values(DigestCase{"Sha256", DigestSha256, TPM_ALG_SHA256},
                                         DigestCase{"Sha384", DigestSha384, TPM_ALG_SHA384},
                                         DigestCase{"Sha512", DigestSha512, TPM_ALG_SHA512}),
                         [](const auto &Info) { return Info.param.Name; });

// The hazard the digest operations guard against is real with this
// libcrypto: its SHA-384 code overwrites MM7.
TEST(Libcrypto, Sha384OverwritesMm7) {
  constexpr uint64_t kSlotAddress = 0x00000000CAFE0018ull;
  const Bytes &Data = Volumes()[1];
  uint8_t Out[48];
  uint64_t After = 0;
  Emu::Board Board;
  Board.RunOnBsp([&] {
    SHA512_CTX Context;
    AsmWriteMm7(kSlotAddress);
    SHA384_Init(&Context);
    SHA384_Update(&Context, Data.data(), Data.size());
    SHA384_Final(Out, &Context);
    After = AsmReadMm7();
    return uint32_t(0);
  });
  EXPECT_NE(After, kSlotAddress);
}

// Every access firmware makes to one page, by address: the page is made
// inaccessible, each fault opens it for one instruction (single step) and
// the step closes it again. Faults elsewhere are left to the default action.
class PageAccessTrace {
public:
  PageAccessTrace() {
    void *Map = mmap(nullptr, kPage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    mPage = Map == MAP_FAILED ? nullptr : static_cast<uint8_t *>(Map);
  }
  ~PageAccessTrace() {
    Stop();
    if (mPage != nullptr) munmap(mPage, kPage);
  }
  uint8_t *Page() const { return mPage; }

  bool Start() {
    struct sigaction Fault = {}, Step = {};
    Fault.sa_sigaction = OnFault;
    Fault.sa_flags = SA_SIGINFO;
    Step.sa_sigaction = OnStep;
    Step.sa_flags = SA_SIGINFO;
    sActive = this;
    mCount = 0;
    if (sigaction(SIGSEGV, &Fault, &mOldFault) != 0 || sigaction(SIGTRAP, &Step, &mOldStep) != 0) return false;
    mTracing = true;
    return mprotect(mPage, kPage, PROT_NONE) == 0;
  }
  void Stop() {
    if (!mTracing) return;
    mprotect(mPage, kPage, PROT_READ | PROT_WRITE);
    sigaction(SIGSEGV, &mOldFault, nullptr);
    sigaction(SIGTRAP, &mOldStep, nullptr);
    mTracing = false;
    sActive = nullptr;
  }
  // Accesses whose address is exactly Address.
  unsigned AccessesAt(const void *Address) const {
    unsigned N = 0;
    for (unsigned I = 0; I < mCount && I < kMaxAccesses; ++I) N += mAccesses[I] == uintptr_t(Address);
    return N;
  }
  unsigned Accesses() const { return mCount; }

private:
  static constexpr size_t kPage = 4096;
  static constexpr unsigned kMaxAccesses = 4096;
  static constexpr greg_t kTrapFlag = 0x100;

  static void OnFault(int, siginfo_t *Info, void *Context) {
    PageAccessTrace *T = sActive;
    const uintptr_t At = uintptr_t(Info->si_addr);
    if (T == nullptr || At < uintptr_t(T->mPage) || At >= uintptr_t(T->mPage) + kPage) {
      signal(SIGSEGV, SIG_DFL);
      return;
    }
    if (T->mCount < kMaxAccesses) T->mAccesses[T->mCount] = At;
    ++T->mCount;
    mprotect(T->mPage, kPage, PROT_READ | PROT_WRITE);
    static_cast<ucontext_t *>(Context)->uc_mcontext.gregs[REG_EFL] |= kTrapFlag;
  }
  static void OnStep(int, siginfo_t *, void *Context) {
    if (sActive != nullptr) mprotect(sActive->mPage, kPage, PROT_NONE);
    static_cast<ucontext_t *>(Context)->uc_mcontext.gregs[REG_EFL] &= ~kTrapFlag;
  }

  static inline PageAccessTrace *sActive = nullptr;
  uint8_t *mPage = nullptr;
  bool mTracing = false;
  unsigned mCount = 0;  // written by the handlers on the processor thread, read after it is done
  uintptr_t mAccesses[kMaxAccesses] = {};
  struct sigaction mOldFault = {}, mOldStep = {};
};

// The stored digest belongs to another module's PPI: it is taken from it
// once, and what was compared is what is reported. Each access to the PPI's
// page is traced; the first byte of the digest is fetched one time only.
TEST(StoredHashFv, StoredDigestIsFetchedOnce) {
  Emu::Board Board(BoardWithoutStoredHash());
  const Bytes Expected = DigestOver(TPM_ALG_SHA384, {0, 2});
  StoredHashPpi Built(TPM_ALG_SHA384, uint16_t(Expected.size()), Expected, Records({{0, kConcatenate}, {2, kConcatenate}}));
  PageAccessTrace Trace;
  ASSERT_NE(Trace.Page(), nullptr);
  std::memcpy(Trace.Page(), Built.Storage.data(), Built.Storage.size());
  Built.Descriptor.Ppi = Trace.Page();
  ASSERT_EQ(Built.InstallOn(Board), EFI_SUCCESS);

  ASSERT_TRUE(Trace.Start());
  const Verification V = Verify(Board);
  Trace.Stop();

  ASSERT_EQ(V.Status, EFI_SUCCESS);
  EXPECT_EQ(V.Verified, TRUE);
  EXPECT_EQ(Bytes(V.Digest.begin(), V.Digest.begin() + Expected.size()), Expected);
  ASSERT_GT(Trace.Accesses(), 0u) << "the PPI was read without a fault: nothing was traced";
  const auto *Ppi = reinterpret_cast<const EDKII_PEI_FIRMWARE_VOLUME_INFO_STORED_HASH_FV_PPI *>(Trace.Page());
  EXPECT_EQ(Trace.AccessesAt(&Ppi->Digest[0]), 1u);
}

}  // namespace
}  // namespace BlockAttestTest
