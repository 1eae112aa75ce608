// The emulated PEI Foundation, driven through its services table the way
// firmware calls it.
#include <gtest/gtest.h>

#include <algorithm>

#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/IoLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Signals.h>

#include "Emulator/Board.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace {

using namespace Emu;

// The two GUIDs agree in their first 15 bytes and differ in the last one, 8 against 9, so a lookup
// that compares less than the whole GUID takes one for the other.
EFI_GUID mTestGuidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
EFI_GUID mTestGuidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

// Shared by the tests that register CountingCallback. Each of them sets the count to 0 before it
// registers, since a run in an earlier test would otherwise be counted too; the pointer is not
// reset and holds the interface of the latest run.
int mCallbackRuns = 0;
void *mCallbackPpi = nullptr;

EFI_STATUS EFIAPI CountingCallback(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *Ppi) {
  ++mCallbackRuns;
  mCallbackPpi = Ppi;
  return EFI_SUCCESS;
}

BoardConfig QuietBoard() {
  BoardConfig Config;
  Config.StoredHash.Present = false;
  return Config;
}

// Lengths round up to the next multiple of 8: 24 stays 24, 25 and 31 become 32, 60 becomes 64, 464
// stays 464. The smallest request is 24 because a GUID HOB's 8-byte header and 16-byte name must
// fit before Name can be written.
TEST(Foundation, CreateHobRoundsToEightAndRecordsTheRequest) {
  Board B(QuietBoard());
  const uint32_t Requested[] = {24, 25, 31, 60, 464};
  for (uint32_t Length : Requested) {
    EFI_HOB_GUID_TYPE *Hob = nullptr;
    auto Status = B.RunOnBsp([&] { return PeiServicesCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, uint16_t(Length), (VOID **)&Hob); });
    ASSERT_EQ(Status, EFI_SUCCESS);
    EXPECT_EQ(Hob->Header.HobLength, (Length + 7) / 8 * 8) << Length;
    EXPECT_EQ(uint32_t(reinterpret_cast<uintptr_t>(Hob)) % 8, 0u);
    // The name is what GuidHobs searches for below; a HOB left unnamed would be missing from the
    // views.
    Hob->Name = mTestGuidA;
  }
  // The views come in list order, which is the order of creation, so they pair with Requested by
  // index. RequestedLength keeps the unrounded size, which HobLength can no longer tell: 25 and 31
  // both read 32 there.
  const auto Views = B.Foundation().GuidHobs(mTestGuidA);
  ASSERT_EQ(Views.size(), std::size(Requested));
  for (size_t I = 0; I < Views.size(); ++I) EXPECT_EQ(Views[I].RequestedLength, Requested[I]);
  // Four bytes cannot hold even the 8-byte generic HOB header, so the request is refused rather
  // than rounded up to 8.
  EXPECT_EQ(B.RunOnBsp([] { VOID *Hob; return PeiServicesCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 4, &Hob); }),
            EFI_INVALID_PARAMETER);
}

TEST(Foundation, AllocationFaultsFailTheNthAndKeepTheListWhole) {
  BoardConfig Config = QuietBoard();
  // Pool and page requests share one count. The third request overall fails, which is the second
  // pool call, and the fourth succeeds again.
  Config.Faults.FailNth = 3;
  Board B(Config);
  std::vector<EFI_STATUS> Results;
  B.RunOnBsp([&] {
    VOID *Buffer;
    EFI_PHYSICAL_ADDRESS Pages;
    Results.push_back(PeiServicesAllocatePool(100, &Buffer));
    Results.push_back(PeiServicesAllocatePages(EfiBootServicesData, 2, &Pages));
    Results.push_back(PeiServicesAllocatePool(100, &Buffer));
    Results.push_back(PeiServicesAllocatePool(100, &Buffer));
    return EFI_SUCCESS;
  });
  EXPECT_EQ(Results, (std::vector<EFI_STATUS>{EFI_SUCCESS, EFI_SUCCESS, EFI_OUT_OF_RESOURCES, EFI_SUCCESS}));
  // The HOB list still walks to its end, with the two pool blocks that were given.
  unsigned Pools = 0;
  // Walks the list by hand: start at the hand-off HOB and step by each HOB's own length until the
  // end-of-list type is met. A failed allocation that left a half-written HOB would derail this
  // walk or change the pool count.
  EFI_PEI_HOB_POINTERS Hob;
  for (Hob.Raw = reinterpret_cast<UINT8 *>(B.Foundation().Phit()); !END_OF_HOB_LIST(Hob); Hob.Raw += Hob.Header->HobLength) {
    // A zero length would keep the walk on the same HOB forever, so it ends the test here.
    ASSERT_NE(Hob.Header->HobLength, 0);
    Pools += Hob.Header->HobType == EFI_HOB_TYPE_MEMORY_POOL;
  }
  EXPECT_EQ(Pools, 2u);
}

// A pool block lives inside a HOB, and HobLength is 16 bits wide. 0x10000 bytes plus the 8-byte
// header exceed its maximum of 0xFFFF, so the size cannot be expressed however much memory is
// free.
TEST(Foundation, PoolTooLargeForAHobIsRefused) {
  Board B(QuietBoard());
  EXPECT_EQ(B.RunOnBsp([] { VOID *Buffer; return PeiServicesAllocatePool(0x10000, &Buffer); }), EFI_OUT_OF_RESOURCES);
}

// AllocatePool promises no content: new pool is not zeroed, so firmware
// that reads what it never wrote shows it; the HOB around it stays whole.
TEST(Foundation, NewPoolIsNotZeroFilled) {
  Board B(QuietBoard());
  uint8_t *Buffer = nullptr;
  ASSERT_EQ(B.RunOnBsp([&] { return PeiServicesAllocatePool(61, (VOID **)&Buffer); }), EFI_SUCCESS);
  // Stricter than "not all zero": not one of the 61 bytes may be 0, so the fill has to be non-zero
  // in every byte.
  EXPECT_EQ(std::count(Buffer, Buffer + 61, 0), 0);
  // The pool HOB is a bare 8-byte header right before the buffer. 61 + 8 = 69 rounds up to 72, so
  // the next HOB starts at Buffer + 72 - 8 = Buffer + 64, and with no later allocation that is the
  // end-of-list HOB.
  const auto *Hob = reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Buffer - sizeof(EFI_HOB_MEMORY_POOL));
  EXPECT_EQ(Hob->HobType, EFI_HOB_TYPE_MEMORY_POOL);
  EXPECT_EQ(Hob->HobLength, 72u);
  EXPECT_EQ(reinterpret_cast<const EFI_HOB_GENERIC_HEADER *>(Buffer + 64)->HobType, EFI_HOB_TYPE_END_OF_HOB_LIST);
}

// Pages are taken downwards from the top of free memory while HOBs grow upwards from the bottom.
// The single page of the second call therefore lies directly below the three pages of the first,
// and EfiFreeMemoryTop drops to its start.
TEST(Foundation, PagesComeFromTheTopAndAreRecordedInTheList) {
  Board B(QuietBoard());
  EFI_PHYSICAL_ADDRESS First = 0, Second = 0;
  B.RunOnBsp([&] {
    PeiServicesAllocatePages(EfiBootServicesCode, 3, &First);
    return PeiServicesAllocatePages(EfiBootServicesCode, 1, &Second);
  });
  EXPECT_EQ(First % 4096, 0u);
  EXPECT_EQ(Second + 4096, First);
  EXPECT_EQ(B.Foundation().Phit()->EfiFreeMemoryTop, Second);
}

// Descriptors are static because the PPI database refers to them after the installing call
// returns, and because the capture-free lambdas can then name them. The order matters: First is
// installed before the notify is registered, Second after it, so both ways to trigger a callback
// are covered.
TEST(Foundation, NotifyCallbackForAnInstalledPpiRunsAtOnceAndOnLaterInstalls) {
  Board B(QuietBoard());
  static int PpiA = 1, PpiB = 2;
  static EFI_PEI_PPI_DESCRIPTOR First = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTestGuidA, &PpiA};
  static EFI_PEI_PPI_DESCRIPTOR Second = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTestGuidA, &PpiB};
  static EFI_PEI_NOTIFY_DESCRIPTOR Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &mTestGuidA, CountingCallback};
  mCallbackRuns = 0;
  B.RunOnBsp([] { return PeiServicesInstallPpi(&First); });
  B.RunOnBsp([] { return PeiServicesNotifyPpi(&Notify); });
  // Registration alone caused this run, since the PPI was there already; the callback receives the
  // interface, not the descriptor.
  EXPECT_EQ(mCallbackRuns, 1);
  EXPECT_EQ(mCallbackPpi, &PpiA);
  B.RunOnBsp([] { return PeiServicesInstallPpi(&Second); });
  EXPECT_EQ(mCallbackRuns, 2);
  EXPECT_EQ(mCallbackPpi, &PpiB);

  void *Found = nullptr;
  // Instances count from 0 in order of installation under the same GUID: 0 is PpiA, 1 is PpiB, and
  // 2 is past the last one.
  EXPECT_EQ(B.RunOnBsp([&] { return PeiServicesLocatePpi(&mTestGuidA, 1, NULL, &Found); }), EFI_SUCCESS);
  EXPECT_EQ(Found, &PpiB);
  EXPECT_EQ(B.RunOnBsp([&] { return PeiServicesLocatePpi(&mTestGuidA, 2, NULL, &Found); }), EFI_NOT_FOUND);
  // GUID B was not installed on this board, and it differs from the installed GUID A in the last
  // byte alone.
  EXPECT_EQ(B.RunOnBsp([&] { return PeiServicesLocatePpi(&mTestGuidB, 0, NULL, &Found); }), EFI_NOT_FOUND);
}

// Both descriptors carry the end-of-list flag but neither the PPI bit nor a notify bit. The
// services must reject them by their flags, although the GUID and the callback are valid.
TEST(Foundation, DescriptorsWithoutTheirKindAreRefused) {
  Board B(QuietBoard());
  static EFI_PEI_PPI_DESCRIPTOR NotAPpi = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTestGuidA, nullptr};
  static EFI_PEI_NOTIFY_DESCRIPTOR NotANotify = {EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTestGuidA, CountingCallback};
  EXPECT_EQ(B.RunOnBsp([] { return PeiServicesInstallPpi(&NotAPpi); }), EFI_INVALID_PARAMETER);
  EXPECT_EQ(B.RunOnBsp([] { return PeiServicesNotifyPpi(&NotANotify); }), EFI_INVALID_PARAMETER);
}

TEST(Foundation, DispatchNotifyWaitsForTheModuleToReturn) {
  Board B(QuietBoard());
  static int Ppi = 0;
  static EFI_PEI_PPI_DESCRIPTOR Descriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTestGuidB, &Ppi};
  static EFI_PEI_NOTIFY_DESCRIPTOR Notify = {EFI_PEI_PPI_DESCRIPTOR_NOTIFY_DISPATCH | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                             &mTestGuidB, CountingCallback};
  mCallbackRuns = 0;
  // Notify first, then install: with a callback-type notify this install would run the function at
  // once. The dispatch type only queues it, so the count is still 0 after the module has returned.
  B.RunOnBsp([] {
    PeiServicesNotifyPpi(&Notify);
    PeiServicesInstallPpi(&Descriptor);
    return EFI_SUCCESS;
  });
  EXPECT_EQ(mCallbackRuns, 0);
  // The queue is drained on the BSP, because the queued function is firmware code and has to run
  // on the emulated processor.
  B.RunOnBsp([&] {
    B.Foundation().RunPendingDispatchNotifies();
    return EFI_SUCCESS;
  });
  EXPECT_EQ(mCallbackRuns, 1);
}

TEST(Foundation, FfsServicesFindFilesAndSectionsInRealVolumes) {
  Board B(QuietBoard());
  // Both files get this name and the deleted one comes first in the volume, so a search that
  // ignores the file state would stop at the wrong file. That file holds just a raw section, and
  // the section lookup below would then fail.
  const Guid Name = MakeGuid(0xDAC2B117, 0xB5FB, 0x4964, {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B});
  FvFile Deleted, Live;
  Deleted.Name = Live.Name = Name;
  Deleted.Sections = {{EFI_SECTION_RAW, {1, 2, 3}}};
  Live.Sections = {{EFI_SECTION_RAW, {9}}, MakeFreeformSubtypeSection(Guid{}, {0xAB, 0xCD})};
  auto Volume = BuildFirmwareVolume({Deleted, Live});
  // Mark the first file deleted (erase polarity: state bits are inverted).
  Volume[72 + 23] &= uint8_t(~EFI_FILE_DELETED);
  B.Foundation().AddFirmwareVolume(Volume.data());
  // The volume just added is the last one, so its index is the count minus one, whatever volumes
  // the board brought along.
  const UINTN Instance = B.Foundation().Volumes().size() - 1;

  uint8_t *Data = nullptr;
  EFI_FV_FILE_INFO Info{};
  auto Status = B.RunOnBsp([&] {
    EFI_PEI_FV_HANDLE Fv;
    EFI_PEI_FILE_HANDLE File;
    // Each step needs the handle from the step before it, so a step runs only after success and
    // the first failure is what the test reports.
    EFI_STATUS S = PeiServicesFfsFindNextVolume(Instance, &Fv);
    if (S == EFI_SUCCESS) S = PeiServicesFfsFindFileByName((CONST EFI_GUID *)Name.data(), Fv, &File);
    // Searching by type has to pass over the raw section {9} that comes first in the live file.
    if (S == EFI_SUCCESS) S = PeiServicesFfsFindSectionData(EFI_SECTION_FREEFORM_SUBTYPE_GUID, File, (VOID **)&Data);
    if (S == EFI_SUCCESS) S = PeiServicesFfsGetFileInfo(File, &Info);
    return S;
  });
  ASSERT_EQ(Status, EFI_SUCCESS);
  EXPECT_EQ(Data[16], 0xAB);  // past the subtype GUID
  EXPECT_EQ(Data[17], 0xCD);
  EXPECT_EQ(Info.FileType, EFI_FV_FILETYPE_FREEFORM);
  // One index past the last volume ends the enumeration.
  EXPECT_EQ(B.RunOnBsp([&] { EFI_PEI_FV_HANDLE Fv; return PeiServicesFfsFindNextVolume(Instance + 1, &Fv); }), EFI_NOT_FOUND);
}

// The descriptor and its interface both lie in a pool block inside the HOB list, so both move with
// it. Two pointers need rebasing: the database's pointer to the descriptor, and the Ppi pointer
// within the descriptor.
TEST(Foundation, MemoryDiscoveryMovesTheListAndRebasesThePpiDatabase) {
  Board B(QuietBoard());
  static EFI_PEI_PPI_DESCRIPTOR *InPool = nullptr;
  uint32_t *Interface = nullptr;
  B.RunOnBsp([&] {
    // The extra 4 bytes hold the interface value; InPool + 1 is the first byte after the
    // descriptor.
    PeiServicesAllocatePool(sizeof(EFI_PEI_PPI_DESCRIPTOR) + 4, (VOID **)&InPool);
    Interface = reinterpret_cast<uint32_t *>(InPool + 1);
    *Interface = 0xC0FFEE;
    *InPool = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &mTestGuidB, Interface};
    return PeiServicesInstallPpi(InPool);
  });
  const uint32_t OldList = uint32_t(reinterpret_cast<uintptr_t>(B.Foundation().Phit()));
  B.DiscoverMemory();
  const uint32_t NewList = uint32_t(reinterpret_cast<uintptr_t>(B.Foundation().Phit()));
  EXPECT_NE(OldList, NewList);
  EXPECT_TRUE(B.Foundation().IsInstalled(gEfiPeiMemoryDiscoveredPpiGuid));

  EFI_PEI_PPI_DESCRIPTOR *Descriptor = nullptr;
  uint32_t *Found = nullptr;
  ASSERT_EQ(B.RunOnBsp([&] { return PeiServicesLocatePpi(&mTestGuidB, 0, &Descriptor, (VOID **)&Found); }), EFI_SUCCESS);
  // A new address with the old content shows that the pointer was moved and the data copied. The
  // test compares the old pointer but does not read through it, as temporary RAM is gone by now.
  EXPECT_NE(Found, Interface);
  EXPECT_EQ(*Found, 0xC0FFEEu);
  EXPECT_EQ(Descriptor->Ppi, Found);
  // Firmware that asks for the list after the move must be given the new one, or it would walk
  // abandoned memory.
  VOID *List = nullptr;
  B.RunOnBsp([&] { return PeiServicesGetHobList(&List); });
  EXPECT_EQ(List, B.Foundation().Phit());
}

// The list ends where the hand-off HOB says: a HOB behind that end is not
// in the list, whatever its header holds, and a HOB whose length runs past
// the end is where a walk stops.
TEST(Foundation, HobWalksEndWhereTheHandOffHobSays) {
  Board B(QuietBoard());
  EFI_HOB_GUID_TYPE *First = nullptr;
  ASSERT_EQ(B.RunOnBsp([&] {
    // BuildGuidHob returns the data after the 24-byte GUID HOB header, so stepping back by one
    // EFI_HOB_GUID_TYPE gives the header whose length is changed later.
    First = static_cast<EFI_HOB_GUID_TYPE *>(BuildGuidHob(&mTestGuidA, 8)) - 1;
    return BuildGuidHob(&mTestGuidB, 8) != nullptr ? EFI_SUCCESS : EFI_OUT_OF_RESOURCES;
  }), EFI_SUCCESS);
  auto Found = [&](const EFI_GUID &Name) {
    return *B.RunOnBsp([&] { return uint32_t(GetFirstGuidHob(&Name) != nullptr); }) != 0;
  };
  EXPECT_TRUE(Found(mTestGuidA));
  EXPECT_TRUE(Found(mTestGuidB));

  EFI_HOB_HANDOFF_INFO_TABLE *Phit = B.Foundation().Phit();
  const uint64_t End = Phit->EfiEndOfHobList;
  // The end now sits exactly at the second HOB. Its bytes are untouched, so a walk that trusts
  // headers over the hand-off HOB would still find it.
  Phit->EfiEndOfHobList = B.Foundation().GuidHobs(mTestGuidB).at(0).Address;
  EXPECT_TRUE(Found(mTestGuidA));
  EXPECT_FALSE(Found(mTestGuidB)) << "a HOB behind the end of the list was found";
  // The full list must be back before the next half, or the second HOB would be missing for the
  // wrong reason.
  Phit->EfiEndOfHobList = End;

  const uint16_t Length = First->Header.HobLength;
  // 0xFFF8 is the largest 16-bit multiple of 8, so the length keeps the HOB alignment and is wrong
  // only in running past the end.
  First->Header.HobLength = 0xFFF8;
  EXPECT_FALSE(Found(mTestGuidB)) << "the walk went on past a HOB that runs off the list";
  First->Header.HobLength = Length;
  // Found again once the length is restored, so the damaged length alone had hidden it.
  EXPECT_TRUE(Found(mTestGuidB));
}

// In the sanitizer build the sanitizer sees PEI memory: what an allocation
// or CreateHob hands out is addressable, to the byte asked for; the rounding
// of a HOB, free memory and, after memory discovery, all of temporary RAM
// are poisoned.
TEST(Foundation, PeiMemoryNoOneOwnsIsPoisoned) {
#if !defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "PEI memory is poisoned only in the AddressSanitizer builds";
#else
  // The odd sizes leave a tail to check. A 13-byte pool block with its header is 21 bytes, rounded
  // to 24, and a 29-byte HOB is rounded to 32: three spare bytes in each case.
  Board B(QuietBoard());
  uint8_t *Pool = nullptr;
  EFI_HOB_GUID_TYPE *Hob = nullptr;
  EFI_PHYSICAL_ADDRESS Pages = 0;
  ASSERT_EQ(B.RunOnBsp([&] {
    EFI_STATUS Status = PeiServicesAllocatePool(13, (VOID **)&Pool);
    if (!EFI_ERROR(Status)) Status = PeiServicesCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 29, (VOID **)&Hob);
    if (!EFI_ERROR(Status)) Status = PeiServicesAllocatePages(EfiBootServicesData, 2, &Pages);
    return Status;
  }), EFI_SUCCESS);
  auto Poisoned = [](const void *Address) { return __asan_address_is_poisoned(Address) != 0; };
  // The region query returns the first poisoned address in the range, so null means that the whole
  // range can be accessed.
  auto Owned = [](const void *Address, size_t Size) { return __asan_region_is_poisoned(const_cast<void *>(Address), Size) == nullptr; };

  EXPECT_TRUE(Owned(Pool, 13));
  EXPECT_TRUE(Poisoned(Pool + 13)) << "the pool block's rounding";
  EXPECT_TRUE(Owned(Hob, 29));
  EXPECT_TRUE(Poisoned(reinterpret_cast<uint8_t *>(Hob) + 29)) << "the HOB's rounding";
  EXPECT_TRUE(Owned(reinterpret_cast<void *>(uintptr_t(Pages)), 2 * EFI_PAGE_SIZE));
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = B.Foundation().Phit();
  EXPECT_TRUE(Owned(Phit, sizeof(*Phit)));
  EXPECT_TRUE(Owned(reinterpret_cast<void *>(uintptr_t(Phit->EfiEndOfHobList)), 8)) << "the end-of-list HOB";
  EXPECT_TRUE(Poisoned(reinterpret_cast<void *>(uintptr_t(Phit->EfiFreeMemoryBottom)))) << "free memory";
  // EfiFreeMemoryTop is exclusive: the last free byte is one below it, and the allocated pages
  // begin at it.
  EXPECT_TRUE(Poisoned(reinterpret_cast<void *>(uintptr_t(Phit->EfiFreeMemoryTop - 1)))) << "free memory";

  // The move keeps the marks, at the new places; the old RAM is no one's.
  const uint32_t PoolOffset = uint32_t(reinterpret_cast<uintptr_t>(Pool)) - uint32_t(reinterpret_cast<uintptr_t>(Phit));
  // Taken before the move, because this is the address that must be poisoned afterwards.
  const uint8_t *OldTemporary = reinterpret_cast<uint8_t *>(uintptr_t(B.Foundation().TemporaryRamBase()));
  B.DiscoverMemory();
  // The earlier pointer refers to the old list, so it has to be fetched again. The list moves as
  // one block, which keeps the pool's distance from the hand-off HOB.
  Phit = B.Foundation().Phit();
  const uint8_t *Moved = reinterpret_cast<const uint8_t *>(Phit) + PoolOffset;
  EXPECT_TRUE(Owned(Moved, 13));
  EXPECT_TRUE(Poisoned(Moved + 13));
  EXPECT_TRUE(Poisoned(reinterpret_cast<void *>(uintptr_t(Phit->EfiFreeMemoryBottom))));
  EXPECT_TRUE(Poisoned(OldTemporary));
  EXPECT_TRUE(Poisoned(Pool));
#endif
}

TEST(FoundationDeathTest, StalePointerIntoTemporaryRamFaults) {
  // The threadsafe style starts the test program anew for the child process, so the board is built
  // there and not inherited through a fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Board B(QuietBoard());
        volatile uint8_t *Stale = reinterpret_cast<uint8_t *>(uintptr_t(B.Foundation().TemporaryRamBase()));
        B.DiscoverMemory();
        (void)*Stale;
      },
      "");
}

}  // namespace

namespace {

// A device whose handler clobbers MM7, as x87 code in the emulator would.
class Mm7ClobberingPort : public Emu::IoTarget {
public:
  bool IoRead(uint16_t Port, unsigned, uint32_t &Value) override {
    // Other ports are left unclaimed by returning false.
    if (Port != 0x80) return false;
    const uint64_t Garbage = 0x1122334455667788ull;
    // EMMS marks the x87 registers as empty but does not restore their content, so MM7 still holds
    // the garbage when the handler returns.
    __asm__ __volatile__("movq %0, %%mm7\n\temms" : : "m"(Garbage));
    Value = 0;
    return true;
  }
  bool IoWrite(uint16_t, unsigned, uint32_t) override { return false; }
};

TEST(FoundationDeathTest, EmulatorThatChangesMm7IsStoppedWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        Emu::Board B(QuietBoard());
        Mm7ClobberingPort Port;
        B.GetMachine().AddIoTarget(&Port);
        B.RunOnBsp([] {
          // A known value goes into MM7 first. The port read then enters the device handler, which
          // replaces it, and the emulator has to stop with a message naming the IN instruction.
          AsmWriteMm7(0x42);
          return (uint32_t)IoRead8(0x80);
        });
      },
      "changed MM7 during IN");
}

}  // namespace
