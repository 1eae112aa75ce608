// The interface-slot HOB library on the emulated Foundation, with the real
// MM7 of every emulated processor.
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>

#include <Library/BaseMemoryLib.h>
#include <Library/CpuLib.h>
#include <Library/HobLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Signals.h>

#include "Emulator/Board.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"

namespace {

using namespace Emu;

BoardConfig QuietBoard() {
  BoardConfig Config;
  Config.StoredHash.Present = false;
  return Config;
}

// MM7 belongs to the emulated processor, so it is read in code that runs there. The low 32 bits
// are enough to compare with the 32-bit HOB addresses.
uint32_t BspMm7(Board &B) {
  return *B.RunOnBsp([] { return uint32_t(AsmReadMm7()); });
}

// The reference points into a static vector that the next call overwrites. Callers that need the
// view across another call copy it, as the tests with a GuidHobView variable do.
const GuidHobView &OnlySlotHob(Board &B) {
  static std::vector<GuidHobView> Views;
  Views = B.Foundation().GuidHobs(gInterfaceSlotHobGuid);
  // A wrong count is recorded without leaving the function; with no HOB at all, at(0) then throws.
  EXPECT_EQ(Views.size(), 1u);
  return Views.at(0);
}

TEST(InterfaceSlotHob, FirstModuleCreatesTheHobAndSecondFindsIt) {
  Board B(QuietBoard());
  EXPECT_EQ(B.RunOnBsp([] { return InterfaceSlotHobConstructor(); }), EFI_SUCCESS);
  const GuidHobView Hob = OnlySlotHob(B);
  // 464 is the 24-byte GUID HOB header plus 440 bytes of slot data. The data must start as zeros,
  // since a zero slot is an empty one and new HOB memory may hold anything.
  EXPECT_EQ(Hob.HobLength, 464);
  for (uint32_t I = 0; I < 440; ++I) ASSERT_EQ(Hob.Data[I], 0) << I;
  // MM7 holds the address of the slot data, not of the HOB: 24 bytes past the header.
  EXPECT_EQ(BspMm7(B), Hob.Address + 24);
  EXPECT_EQ(B.Foundation().CallbackCount(gEfiPeiMemoryDiscoveredPpiGuid), 1u);

  // A later module: same HOB, MM7 reloaded, nothing registered.
  B.RunOnBsp([] { AsmWriteMm7(0); return EFI_SUCCESS; });
  // MM7 was cleared just before, so a correct value afterwards shows that the constructor loaded
  // it again.
  EXPECT_EQ(B.RunOnBsp([] { return InterfaceSlotHobConstructor(); }), EFI_SUCCESS);
  EXPECT_EQ(OnlySlotHob(B).Address, Hob.Address);
  EXPECT_EQ(BspMm7(B), Hob.Address + 24);
  // Still one: a second registration would make the notification run twice at memory discovery.
  EXPECT_EQ(B.Foundation().CallbackCount(gEfiPeiMemoryDiscoveredPpiGuid), 1u);
}

// After memory discovery the notification runs inside NotifyPpi and loads
// MM7 there: a change made by firmware, not by the emulator.
TEST(InterfaceSlotHob, FirstModuleAfterMemoryDiscoveryIsLoadedAtOnce) {
  Board B(QuietBoard());
  // The memory-discovered PPI is in place before the constructor registers for it, so registering
  // alone triggers the callback.
  B.DiscoverMemory();
  EXPECT_EQ(B.RunOnBsp([] { return InterfaceSlotHobConstructor(); }), EFI_SUCCESS);
  EXPECT_EQ(BspMm7(B), OnlySlotHob(B).Address + 24);
  // The same callback reaches the other processors, checked here on the first AP.
  EXPECT_EQ(B.GetMachine().ApMm7(0), uint64_t(OnlySlotHob(B).Address + 24));
}

// The two foreign HOBs have different lengths: 24 + 40 = 64 bytes, and 24 + 3 = 27 rounded to 32.
// A search with a fixed step, or one that used the unrounded size, would land inside a HOB.
TEST(InterfaceSlotHob, SearchSkipsOtherGuidHobsByTheirLength) {
  Board B(QuietBoard());
  static EFI_GUID Other = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  B.RunOnBsp([] {
    BuildGuidHob(&Other, 40);
    BuildGuidHob(&Other, 3);
    InterfaceSlotHobConstructor();
    // With MM7 cleared, the second constructor has to find the HOB by searching the list.
    // OnlySlotHob then fails if it created another one instead.
    AsmWriteMm7(0);
    return InterfaceSlotHobConstructor();
  });
  EXPECT_EQ(BspMm7(B), OnlySlotHob(B).Address + 24);
}

// Threads of this process.
size_t ThreadCount() {
  return size_t(std::distance(std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}));
}

// A HOB with the slot HOB's name but too short for the slot data is a
// corrupted slot HOB: the constructor and the refresh after memory
// discovery stop the processor on it. No second slot HOB is made beside it
// (peers that take the first HOB of the name would not see one), and the
// HOB after it is left alone. The halted processor's thread ends with the
// board.
TEST(InterfaceSlotHob, NamedHobTooShortForTheSlotDataStopsTheProcessor) {
  static EFI_GUID Next = {0x0BADF00D, 1, 2, {3, 4, 5, 6, 7, 8, 9, 11}};
  struct Case {
    const char *Name;
    EFI_STATUS (*Run)();
  };
  const Case Cases[] = {
      {"constructor", [] { return InterfaceSlotHobConstructor(); }},
      {"refresh", [] { return InterfaceSlotMemoryDiscoveredNotify(nullptr, nullptr, nullptr); }},
  };
  const size_t Threads = ThreadCount();
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    {
      Board B(QuietBoard());
      uint8_t *After = nullptr;
      ASSERT_EQ(B.RunOnBsp([&] {
        BuildGuidHob(&gInterfaceSlotHobGuid, 16);
        After = static_cast<uint8_t *>(BuildGuidHob(&Next, 128));
        if (After != nullptr) SetMem(After, 128, 0x5A);
        return EFI_SUCCESS;
      }), EFI_SUCCESS);
      ASSERT_NE(After, nullptr);

      EXPECT_FALSE(B.RunOnBsp(C.Run).has_value()) << "a 40-byte slot HOB passed";
      const auto Hobs = B.Foundation().GuidHobs(gInterfaceSlotHobGuid);
      ASSERT_EQ(Hobs.size(), 1u) << "a second slot HOB was made";
      EXPECT_EQ(Hobs[0].HobLength, 40);
      for (unsigned I = 0; I < 128; ++I) ASSERT_EQ(After[I], 0x5A) << "byte " << I << " of the next HOB";
    }
    EXPECT_EQ(ThreadCount(), Threads) << "the halted processor's thread outlived the board";
  }
}

TEST(InterfaceSlotHob, HobThatCannotBeCreatedLeavesMm7Alone) {
  BoardConfig Config = QuietBoard();
  // The first allocation on this board is the constructor's own HOB, so that is the request that
  // fails.
  Config.Faults.FailNth = 1;
  Board B(Config);
  B.RunOnBsp([] { AsmWriteMm7(0x1234); return EFI_SUCCESS; });
  EXPECT_EQ(B.RunOnBsp([] { return InterfaceSlotHobConstructor(); }), EFI_OUT_OF_RESOURCES);
  // The preset value survives, so MM7 is not loaded before the HOB exists.
  EXPECT_EQ(BspMm7(B), 0x1234u);
  EXPECT_TRUE(B.Foundation().GuidHobs(gInterfaceSlotHobGuid).empty());
}

// The first publication fills the slot and its descriptor and installs the PPI. The second finds
// the slot occupied and changes the pointers in place, because another install would leave two
// PPIs under one GUID.
TEST(InterfaceSlotHob, PublishingInstallsOnceAndRepointsAfterwards) {
  Board B(QuietBoard());
  static uint8_t First[31], Second[31];
  B.RunOnBsp([] {
    InterfaceSlotHobConstructor();
    PublishInterfaceSlot(GetInterfaceSlotData(), INTERFACE_SLOT_PROCESSOR_TYPE, First);
    PublishInterfaceSlot(GetInterfaceSlotData(), INTERFACE_SLOT_PROCESSOR_TYPE, Second);
    return EFI_SUCCESS;
  });
  const EFI_GUID Slot10 = {0xC0E7A6D2, 0xCF42, 0x4B6F, {0xB5, 0xF7, 0xDA, 0xE2, 0x1D, 0x29, 0xED, 0x90}};
  int Installs = 0;
  for (const auto &Ppi : B.Foundation().InstalledPpis()) {
    if (CompareGuid(&Ppi.Guid, &Slot10)) {
      ++Installs;
      // InstalledPpis reports the interface as it was at installation, hence First, while the slot
      // and the live descriptor below already hold Second.
      EXPECT_EQ(Ppi.Ppi, First);
    }
  }
  EXPECT_EQ(Installs, 1);
  auto *Data = reinterpret_cast<const INTERFACE_SLOT_DATA *>(OnlySlotHob(B).Data);
  EXPECT_EQ(Data->Slot[10].SlotLow, uint32_t(reinterpret_cast<uintptr_t>(Second)));
  // Interface addresses fit in 32 bits, so the upper half of the slot stays zero.
  EXPECT_EQ(Data->Slot[10].SlotHigh, 0u);
  EXPECT_EQ(Data->Descriptor[10].Ppi, Second);
  // 0x80000000 ends the descriptor list and 0x10 marks a PPI; an install without the latter is
  // refused.
  EXPECT_EQ(Data->Descriptor[10].Flags, 0x80000010u);
}

// Every slot's PPI GUID, in registry form as the slot list gives them:
// publishing into an empty slot installs its PPI under that GUID.
TEST(InterfaceSlotHob, EachSlotPublishesUnderItsGuid) {
  // Indexed by slot number, so the order of the strings is part of the check.
  static const char *const kSlotGuids[INTERFACE_SLOT_COUNT] = {
      "4874DFB1-1DD6-4B8A-80C0-EB64C11388A0", "216F5289-C0E7-4CDB-90D4-E1391DC1A2B9",
      "6052067B-8DBA-4B35-BF6A-4861F5BF1ADE", "58F6472A-76E3-4B59-BB25-67BBE1D9CEFE",
      "B805014F-2A1C-4C03-9D8E-704FFD254347", "6411F543-11A7-4011-A489-E774A1711E0C",
      "4A2981E0-E7DC-44A1-8C1D-3F2CB00680E5", "A3906B6F-A8CB-4D52-A228-7399880D00C4",
      "780D94C7-16E5-4AA4-B659-93DD8E59C769", "889E90F5-6D1A-464F-A0D1-ECA9108F9F50",
      "C0E7A6D2-CF42-4B6F-B5F7-DAE21D29ED90", "53BB39A7-7F4C-4131-B26A-2ED879F687F6",
      "90668208-B482-44B5-84CB-B6A46208614D", "5A711C62-E7D6-42B4-A15E-E62AA8071BF8",
      "428C54D4-77D2-431E-8676-4BC20220FBF2", "3B9A2B01-4A11-47B4-B094-F8CD9549F689",
      "105EAD16-776A-472D-9A45-C90A42928277", "A9EEA517-7B32-4279-81BD-0D1979920247",
      "B48C8B66-AA07-4033-A425-30D9948D4440", "0C89E64F-5600-45F7-81CE-5D2862C3F1D3",
      "E692AD44-9A33-411C-8F0E-2114D15A1F17", "00000000-0000-0000-0000-000000000000",
  };
  Board B(QuietBoard());
  // One byte per slot: the content is not used, but each address is unique and tells which slot an
  // installed PPI came from.
  static uint8_t Interfaces[INTERFACE_SLOT_COUNT];
  B.RunOnBsp([] {
    InterfaceSlotHobConstructor();
    for (UINTN Slot = 0; Slot < INTERFACE_SLOT_COUNT; ++Slot) {
      PublishInterfaceSlot(GetInterfaceSlotData(), Slot, &Interfaces[Slot]);
    }
    return EFI_SUCCESS;
  });
  for (uint32_t Slot = 0; Slot < INTERFACE_SLOT_COUNT; ++Slot) {
    SCOPED_TRACE("slot " + std::to_string(Slot));
    std::vector<std::string> Installed;
    for (const auto &Ppi : B.Foundation().InstalledPpis()) {
      if (Ppi.Ppi == &Interfaces[Slot]) Installed.push_back(GuidToString(Ppi.Guid));
    }
    // Comparing whole lists also catches a slot whose PPI was installed twice or not at all.
    EXPECT_EQ(Installed, std::vector<std::string>{kSlotGuids[Slot]});
  }
}

// Memory discovery with the MP services PPI installed before or after it.
class InterfaceSlotMemoryDiscovery : public ::testing::TestWithParam<bool> {};

TEST_P(InterfaceSlotMemoryDiscovery, ListMovesSlotsRefreshAndEveryProcessorIsLoaded) {
  BoardConfig Config = QuietBoard();
  Config.Memory.MpServicesBeforeMemory = GetParam();
  Board B(Config);
  static uint8_t *Record;
  B.RunOnBsp([] {
    InterfaceSlotHobConstructor();
    // The record comes from the pool, so it lies in the HOB list and moves at memory discovery.
    // That makes the address in slot 10 go stale unless it is refreshed.
    PeiServicesAllocatePool(31, (VOID **)&Record);
    Record[0] = 0x5A;
    INTERFACE_SLOT_DATA *Data = GetInterfaceSlotData();
    PublishInterfaceSlot(Data, INTERFACE_SLOT_PROCESSOR_TYPE, Record);
    // An occupied slot whose descriptor names no interface.
    Data->Slot[5].SlotLow = 0xDEAD0000;
    return EFI_SUCCESS;
  });
  // Kept as a number, since the old data cannot be read once temporary RAM is gone.
  const uint32_t OldData = OnlySlotHob(B).Address + 24;
  B.DiscoverMemory();

  const GuidHobView Moved = OnlySlotHob(B);
  ASSERT_NE(Moved.Address + 24, OldData);
  EXPECT_EQ(BspMm7(B), Moved.Address + 24);
  auto *Data = reinterpret_cast<const INTERFACE_SLOT_DATA *>(Moved.Data);
  // The address is read from the moved slot, and the 0x5A behind it shows that it leads to the
  // copied record.
  const uint8_t *NewRecord = reinterpret_cast<const uint8_t *>(uintptr_t(Data->Slot[10].SlotLow));
  EXPECT_NE(NewRecord, Record);
  EXPECT_EQ(NewRecord[0], 0x5A);
  // Slots are refreshed from their descriptors. Slot 5 was given 0xDEAD0000 by hand and its
  // descriptor has no interface, so it becomes 0; slot 0 was never filled and stays 0.
  EXPECT_EQ(Data->Slot[5].SlotLow, 0u);
  EXPECT_EQ(Data->Slot[0].SlotLow, 0u);
  // One startup serves all APs together, and each of them must end with the same slot data address
  // as the BSP.
  EXPECT_EQ(B.GetMachine().ApStartups(), 1u);
  for (unsigned Ap = 0; Ap < B.GetMachine().ApCount(); ++Ap) {
    EXPECT_EQ(B.GetMachine().ApMm7(Ap), uint64_t(Moved.Address + 24)) << "AP " << Ap;
  }
  // The callback on the MP services PPI is registered only when it was late.
  EXPECT_EQ(B.Foundation().CallbackCount(gEfiPeiMpServicesPpiGuid), GetParam() ? 0u : 1u);
}

// The parameter is whether the MP services PPI exists before memory discovery, and the generator
// turns it into a readable test name.
INSTANTIATE_TEST_SUITE_P(MpServices, InterfaceSlotMemoryDiscovery, ::testing::Values(true, false),
                         [](const auto &Info) { return Info.param ? "PresentAtDiscovery" : "InstalledLater"; });

TEST(InterfaceSlotHob, CorruptedSlotDataHaltsTheProcessor) {
  static uint8_t Fake[24 + 440];
  struct Case {
    const char *Name;
    INTERFACE_SLOT_DATA *Data;
    bool Halts;
  };
  // The buffer is static and gets a length written into it at the end, so it is cleared first in
  // case the test runs more than once in a process.
  ZeroMem(Fake, sizeof(Fake));
  const Case Cases[] = {
      {"null", nullptr, true},
      {"neither name nor length", reinterpret_cast<INTERFACE_SLOT_DATA *>(Fake + 24), true},
  };
  for (const auto &C : Cases) {
    // Every case needs its own board, because a halted processor cannot run the next one.
    Board B(QuietBoard());
    auto Status = B.RunOnBsp([&] { ValidateInterfaceSlotData(C.Data); return EFI_SUCCESS; });
    EXPECT_EQ(!Status.has_value(), C.Halts) << C.Name;
  }
  // Either the right name or the right length passes.
  Board B(QuietBoard());
  // The length is set to 24 + 440 = 464 while the name stays zero, so the length alone makes the
  // data pass.
  reinterpret_cast<EFI_HOB_GUID_TYPE *>(Fake)->Header.HobLength = 464;
  EXPECT_TRUE(B.RunOnBsp([] { ValidateInterfaceSlotData(reinterpret_cast<INTERFACE_SLOT_DATA *>(Fake + 24)); return EFI_SUCCESS; }).has_value());
}

}  // namespace
