// Locating the display controller: platform data, stack lookups, the stack
// resource map, the memory window and the direct-attach indicator.
#include <gtest/gtest.h>

#include <ostream>

#include <Library/HobLib.h>

#include <Library/BaseMemoryLib.h>

#include "Display/PlatformData.h"
#include "DisplayPathBench.h"

namespace DisplayPathTest {
namespace {

using Emu::BoardConfig;
using Emu::PrebuiltMapRange;
using Emu::StackConfig;

// The baseline for the cases below: three path entries from root port to controller, with buses
// counted from the stack's base 0x40 (0x42 is base + 2, 0x43 is base + 3).
TEST(DisplayLocation, BuiltInBoardGetsTheBridgedPathAndTheStackWindows) {
  DisplayPathBench Bench;
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);

  EXPECT_EQ(Bench.Record.RootBus, 0x40);
  ASSERT_EQ(Bench.Record.PathLength, 3);
  const auto Path = Bench.Path();
  EXPECT_TRUE(SameEntry(Path[0], {0x40, 7, 0}));
  EXPECT_TRUE(SameEntry(Path[1], {0x42, 0, 0}));
  EXPECT_TRUE(SameEntry(Path[2], {0x43, 0, 0}));
  EXPECT_EQ(+Bench.Record.PathHigh, 0u);
  EXPECT_EQ(+Bench.Record.PciExpressBase, 0xE0000000u);
  EXPECT_EQ(+Bench.Record.MmioBase, 0xA0000000u);
  // The window size is 128 MiB, not the length of the free range, which for this stack is
  // 0x10000000 (256 MiB).
  EXPECT_EQ(+Bench.Record.MmioSize, 0x08000000u);
  EXPECT_EQ(+Bench.Record.IoBase, 0x3000);
  EXPECT_EQ(+Bench.Record.IoSize, 0x1000);
  // The map did not exist, so the location built it.
  EXPECT_EQ(Bench.ResourceMapHobs(), 1u);
}

// Bridge and Controller are absolute bus numbers. They lie 2 and 3 above BusBase in the normal
// layout, 4 and 5 above it in the alternate one.
struct BusLayoutCase {
  const char *Name;
  bool Alternate;
  uint8_t LayoutIndex;
  uint8_t BusBase;
  uint8_t Bridge, Controller;
};
void PrintTo(const BusLayoutCase &C, std::ostream *Os) { *Os << C.Name; }

class BusLayout : public testing::TestWithParam<BusLayoutCase> {};

TEST_P(BusLayout, GivesTheBridgeAndControllerBuses) {
  const BusLayoutCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Platform.AlternateBusLayout = C.Alternate;
    B.Platform.BusLayoutIndex = C.LayoutIndex;
    B.Platform.Stacks[2].BusBase = C.BusBase;
    // Gives the stack 32 buses, for instance 0x80 to 0x9F, so the highest bus expected here, base
    // + 5, stays inside its range.
    B.Platform.Stacks[2].BusLimit = uint8_t(C.BusBase + 0x1F);
  }));
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  const auto Path = Bench.Path();
  ASSERT_EQ(Path.size(), 3u);
  EXPECT_TRUE(SameEntry(Path[0], {C.BusBase, 7, 0}));
  EXPECT_TRUE(SameEntry(Path[1], {C.Bridge, 0, 0}));
  EXPECT_TRUE(SameEntry(Path[2], {C.Controller, 0, 0}));
  EXPECT_EQ(Bench.Record.RootBus, C.BusBase);
}

// The cases at 0x80 show that the offsets follow the stack's base: 0x80 + 4 = 0x84 for the
// alternate bridge. Those with index 0, 2 and 3 show that the index only selects which word is
// read and does not shift the buses.
INSTANTIATE_TEST_SUITE_P(DisplayLocation, BusLayout,
                         testing::Values(BusLayoutCase{"Normal", false, 1, 0x40, 0x42, 0x43},
                                         BusLayoutCase{"Alternate", true, 1, 0x40, 0x44, 0x45},
                                         BusLayoutCase{"NormalAt80", false, 1, 0x80, 0x82, 0x83},
                                         BusLayoutCase{"AlternateAt80", true, 1, 0x80, 0x84, 0x85},
                                         BusLayoutCase{"AlternateEntry0", true, 0, 0x40, 0x44, 0x45},
                                         BusLayoutCase{"NormalEntry2", false, 2, 0x40, 0x42, 0x43},
                                         BusLayoutCase{"AlternateEntry3", true, 3, 0x40, 0x44, 0x45}),
                         [](const auto &Info) { return std::string(Info.param.Name); });

// The bus-layout index is another module's byte. Indexes 0 to 3 name a word
// inside the block's known part and are followed; from 4 on the word would
// lie past it (up to the end of the register-access table address), and the
// layout is the normal one even where the bytes there say alternate.
TEST(DisplayLocation, BusLayoutIndexIsFollowedWhileItsWordLiesInTheBlock) {
  struct Case {
    unsigned Index;
    bool Alternate;
  };
  // Index 3 is the last one followed, 4 the first one ignored and 255 the largest a byte can hold.
  // A new bench per case keeps one case's patched bytes out of the next.
  for (const Case &C : {Case{3, true}, Case{4, false}, Case{255, false}}) {
    DisplayPathBench Bench;
    // The block's address is asked for as firmware, then used from the test to patch the emulated
    // memory directly. This must happen before Locate, which reads the index.
    auto *SystemData = reinterpret_cast<uint8_t *>(
        uintptr_t(*Bench.Board.RunOnBsp([] { return uint32_t(reinterpret_cast<uintptr_t>(GetSystemDataBlock())); })));
    ASSERT_NE(SystemData, nullptr);
    SystemData[SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET] = uint8_t(C.Index);
    // The board's block is 4096 bytes: word 4 is inside it, word 255 is not.
    const uint32_t Word = SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET + SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE * C.Index;
    if (Word + 4 <= 4096) {
      // The word is little-endian, so the alternate marker, shifted down by 8, belongs in its
      // second byte. For index 4 it is really written, which proves that the word is ignored and
      // not merely empty.
      SystemData[Word] = 0x00;
      SystemData[Word + 1] = BUS_LAYOUT_FIELD_ALTERNATE >> 8;
    }
    ASSERT_EQ(Bench.Locate(), EFI_SUCCESS) << "index " << C.Index;
    const auto Path = Bench.Path();
    ASSERT_EQ(Path.size(), 3u);
    EXPECT_TRUE(SameEntry(Path[1], {uint8_t(C.Alternate ? 0x44 : 0x42), 0, 0})) << "index " << C.Index;
    EXPECT_TRUE(SameEntry(Path[2], {uint8_t(C.Alternate ? 0x45 : 0x43), 0, 0})) << "index " << C.Index;
  }
}

// A register-access table whose Read entry is NULL is no service: the
// direct-attach byte reads 0 and the bridged path stays, nothing is called.
TEST(DisplayLocation, RegisterAccessTableWithoutReadIsNoService) {
  // Direct attach is switched on so that the result tells something: with a working Read the path
  // would be a single entry, so three entries below mean that the indicator was not obtained.
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Display.DirectAttach = true; }));
  const auto Table = Bench.Board.RunOnBsp([] { return uint32_t(reinterpret_cast<uintptr_t>(GetRegisterAccessTable())); });
  ASSERT_TRUE(Table.has_value() && *Table != 0);
  reinterpret_cast<REGISTER_ACCESS_TABLE *>(uintptr_t(*Table))->Read = nullptr;
  // The getter itself reports no table once Read is null, so its callers need only one null check.
  EXPECT_EQ(Bench.Board.RunOnBsp([] { return uint32_t(reinterpret_cast<uintptr_t>(GetRegisterAccessTable())); }), 0u);
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  EXPECT_EQ(Bench.Path().size(), 3u);
}

// A GUID HOB too short for the structure read from it is as if it were not
// there: a platform PCI HOB whose data ends before the configuration base
// gives no PCI information, and a stack resource map of 16 bytes makes the
// location build a whole one.
TEST(DisplayLocation, GuidHobsTooShortForTheirStructureAreAbsent) {
  {
    // The board's own HOB is left out, so the short one made here is the only candidate and
    // nothing can stand in for it.
    DisplayPathBench Bench(BoardWith([](BoardConfig &B) { B.Platform.PlatformPciHob = false; }));
    ASSERT_EQ(Bench.Run([] {
      auto *Data = static_cast<uint8_t *>(BuildGuidHob(&gPlatformPciInfoHobGuid, 200));
      if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
      // The fill gives the short HOB nonzero contents, so it is turned down for its length and not
      // because it looks empty. Its 200 bytes end before offset 224, where the configuration base
      // starts.
      SetMem(Data, 200, 0xEE);
      return EFI_SUCCESS;
    }), EFI_SUCCESS);
    EXPECT_EQ(Bench.Locate(), EFI_NOT_FOUND);
  }
  {
    DisplayPathBench Bench;
    ASSERT_EQ(Bench.Run([] {
      auto *Map = static_cast<uint8_t *>(BuildGuidHob(&gStackResourceMapHobGuid, 16));
      if (Map == nullptr) return EFI_OUT_OF_RESOURCES;
      // These two bytes make the short map look as if it already held the display's stack. Only
      // its length can rule it out.
      Map[1] = 0x01;  // socket 0, with stack 2 recorded
      Map[8] = 0x04;
      return EFI_SUCCESS;
    }), EFI_SUCCESS);
    ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
    EXPECT_EQ(+Bench.Record.MmioBase, 0xA0000000u);
    const auto Maps = Bench.Board.Foundation().GuidHobs(gStackResourceMapHobGuid);
    // The short HOB stays in the list and the new map is added after it, so the whole one is at
    // index 1.
    ASSERT_EQ(Maps.size(), 2u);
    EXPECT_EQ(Maps[1].DataLength, sizeof(STACK_RESOURCE_MAP));
  }
}

// The platform PCI HOB need hold only the bytes read from it: the
// configuration base and the I/O base of the display's stack (socket 0,
// stack 2: its data up to byte 584). A HOB that ends there, or after socket
// 0's part, is used; one that ends a word before is as if absent, and a
// whole one after it is taken instead. Each HOB has a configuration base of
// its own, which tells the one used.
TEST(DisplayLocation, PlatformPciHobNeedsOnlyTheBytesReadFromIt) {
  // Stack data repeats every 152 bytes, so the 16-bit I/O base of stack 2 starts at 278 + 304 =
  // 582 and ends at 584, the shortest length accepted.
  constexpr uint32_t kIoBaseEnd = 278 + 152 * 2 + 2;
  struct Case {
    const char *Name;
    uint8_t BoardSockets;            // of the board's own HOB; 0: none, the HOBs below instead
    std::vector<uint32_t> Lengths;   // data bytes of each HOB made here
    EFI_STATUS Status;
    uint32_t PciExpressBase;
  };
  // A HOB of kIoBaseEnd - 8 = 576 bytes still has the configuration base but not the I/O base, and
  // one of 232 bytes stops just after the configuration base. In the failing rows the last column
  // is not looked at.
  const Case Cases[] = {
      {"BoardHobOfSocket0Only", 1, {}, EFI_SUCCESS, 0xE0000000},
      {"EndsAfterTheStacksIoBase", 0, {kIoBaseEnd}, EFI_SUCCESS, 0xC0000000},
      {"EndsAWordBeforeIt", 0, {kIoBaseEnd - 8}, EFI_NOT_FOUND, 0},
      {"ConfigurationBaseOnly", 0, {232}, EFI_NOT_FOUND, 0},
      {"ShortOneBeforeAWholeOne", 0, {kIoBaseEnd - 8, sizeof(PLATFORM_PCI_INFO)}, EFI_SUCCESS, 0xD0000000},
  };
  for (const Case &C : Cases) {
    SCOPED_TRACE(C.Name);
    DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
      B.Platform.PlatformPciHob = C.BoardSockets != 0;
      B.Platform.PlatformPciHobSockets = C.BoardSockets != 0 ? C.BoardSockets : 4;
    }));
    for (size_t I = 0; I < C.Lengths.size(); ++I) {
      const uint32_t Length = C.Lengths[I];
      // The first HOB made here gets 0xC0000000 and the second 0xD0000000, while the board's own
      // has 0xE0000000. The base found in the record therefore names the HOB that was used.
      const uint32_t Base = 0xC0000000u + uint32_t(I) * 0x10000000u;
      ASSERT_EQ(Bench.Run([&] {
        auto *Data = static_cast<uint8_t *>(BuildGuidHob(&gPlatformPciInfoHobGuid, Length));
        if (Data == nullptr) return EFI_OUT_OF_RESOURCES;
        // The fill goes first, since it would wipe the two real fields written after it.
        SetMem(Data, Length, 0xEE);
        CopyMem(Data + 224, &Base, sizeof(Base));
        const UINT16 IoBase = 0x3000;
        // Written only where the HOB is long enough to hold it; in a shorter one the copy would
        // run past the end of the data.
        if (Length >= kIoBaseEnd) CopyMem(Data + kIoBaseEnd - 2, &IoBase, sizeof(IoBase));
        return EFI_SUCCESS;
      }), EFI_SUCCESS);
    }
    ASSERT_EQ(Bench.Locate(), C.Status);
    if (C.Status == EFI_SUCCESS) {
      EXPECT_EQ(+Bench.Record.PciExpressBase, C.PciExpressBase);
      EXPECT_EQ(+Bench.Record.IoBase, 0x3000);
    }
  }
}

// Socket 0: stacks 0-2 as built in, stack 3 repeats stack id 2, stack 4 holds
// id 16, stack 16 (beyond the searched 16) holds id 7. Socket 1: id 9 at 0.
BoardConfig StackIdBoard() {
  // Each initializer lists type, bus base, bus limit, stack id, 32-bit base and limit, 64-bit base
  // and limit, and I/O base. A stack's position in the vector is its index, which is independent
  // of its id.
  return BoardWith([](BoardConfig &B) {
    B.Platform.SocketPresentMask = 0x03;
    B.Platform.Stacks.resize(17);
    B.Platform.Stacks[3] = {1, 0x60, 0x7F, 2, 0xB0000000, 0xBFFFFFFF, 0, 0, 0x4000};
    B.Platform.Stacks[4] = {1, 0x80, 0x8F, 16, 0xC0000000, 0xC7FFFFFF, 0, 0, 0x5000};
    B.Platform.Stacks[16] = {1, 0x90, 0x9F, 7, 0xC8000000, 0xCFFFFFFF, 0, 0, 0x6000};
    // The filler stacks get an id that no case asks for, so none of them can be found by chance.
    for (size_t Stack = 5; Stack < 16; ++Stack) B.Platform.Stacks[Stack].StackId = 0x30;
    // This list starts at socket 1, so element 0 is socket 1 and element 1 is socket 2. Socket 0
    // is described by Stacks.
    B.Platform.OtherSocketStacks[0] = {{1, 0xA0, 0xBF, 9, 0xD0000000, 0xDFFFFFFF, 0, 0, 0x7000}};
  });
}

// The search compares ids and returns an index, with 0xFF for no match. Id 2 is held by stacks 2
// and 3, and the answer is 2, so the search must run upwards and stop at the first hit.
TEST(DisplayLocation, FindDisplayStackTakesTheFirstOfStacks0To15WithTheId) {
  DisplayPathBench Bench(StackIdBoard());
  struct Case {
    uint8_t Socket, WantedId, Expected;
  };
  const Case Cases[] = {
      {0, 1, 1},     {0, 2, 2},              // the lower of two stacks with id 2
      {0, 16, 0xFF},                         // id 16 is never looked for, though stack 4 has it
      {0, 7, 0xFF},                          // only stack 16 has it
      {1, 9, 0},     {0, 9, 0xFF},           // per socket
      {4, 0, 0xFF},
  };
  // The lookup's result is carried out through Found, because Run only returns a status.
  for (const Case &C : Cases) {
    UINT8 Found = 0;
    Bench.Run([&] {
      Found = FindDisplayStack(C.Socket, C.WantedId);
      return EFI_SUCCESS;
    });
    EXPECT_EQ(Found, C.Expected) << "socket " << int(C.Socket) << " id " << int(C.WantedId);
  }
}

// On socket 1 the display's id 3 belongs to the stack at index 1. An id mistaken for an index, or
// socket 0's data, would miss bus 0xA0, so the test covers both the socket and the id-to-index
// step.
TEST(DisplayLocation, DisplayOnAnotherSocketUsesThatSocketsStackData) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) {
    B.Platform.SocketPresentMask = 0x03;
    B.Platform.DisplaySocket = 1;
    B.Platform.DisplayStackId = 3;
    B.Platform.OtherSocketStacks[0] = {{1, 0x80, 0x9F, 0, 0xC0000000, 0xCFFFFFFF, 0, 0, 0x5000},
                                       {1, 0xA0, 0xBF, 3, 0xD0000000, 0xDFFFFFFF, 0, 0, 0x6000}};
  }));
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  EXPECT_EQ(Bench.Record.RootBus, 0xA0);
  EXPECT_EQ(+Bench.Record.MmioBase, 0xD0000000u);
  EXPECT_EQ(+Bench.Record.IoBase, 0x6000);
}

// A stack exists when its bus base is not above its limit and its type and limit are not both 0.
// Base 0x70 with limit 0x6F fails the first condition and an all-zero type and limit the second,
// while either one being nonzero is enough, as stacks 5 and 6 show.
TEST(DisplayLocation, GetStackInfoFollowsTheExistenceRules) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) {
    B.Platform.Stacks.resize(18);
    B.Platform.Stacks[3] = {1, 0x70, 0x6F, 3, 0, 0, 0, 0, 0};  // base above limit
    B.Platform.Stacks[4] = {0, 0x00, 0x00, 4, 0, 0, 0, 0, 0};  // type and limit 0
    B.Platform.Stacks[5] = {1, 0x00, 0x00, 5, 0, 0, 0, 0, 0};  // limit 0, type 1
    B.Platform.Stacks[6] = {0, 0x80, 0x8F, 6, 0, 0, 0, 0, 0};  // type 0, limit non-zero
    B.Platform.Stacks[17] = {1, 0xF0, 0xFF, 7, 0xF0000000, 0xF7FFFFFF, 0x5000000000ull, 0x50FFFFFFFFull, 0};
  }));
  struct Case {
    uint8_t Socket, Stack;
    bool Exists;
  };
  // Stack 17 is answered although FindDisplayStack searches only 0 to 15, so the two functions
  // have different limits. Stack 18 is past the last one described, and socket 1 is not on this
  // board.
  const Case Cases[] = {{0, 2, true},  {0, 3, false}, {0, 4, false}, {0, 5, true}, {0, 6, true},
                        {0, 17, true}, {0, 18, false}, {4, 0, false}, {1, 0, false}};
  for (const Case &C : Cases) {
    STACK_INFO Info{};
    BOOLEAN Exists = FALSE;
    Bench.Run([&] {
      Exists = GetStackInfo(C.Socket, C.Stack, &Info);
      return EFI_SUCCESS;
    });
    EXPECT_EQ(bool(Exists), C.Exists) << "socket " << int(C.Socket) << " stack " << int(C.Stack);
  }

  STACK_INFO Info{};
  Bench.Run([&] { return GetStackInfo(0, 17, &Info) ? EFI_SUCCESS : EFI_NOT_FOUND; });
  // The value is 0x10 for socket 0; the map test below sees 0x12 for socket 2, so the socket
  // number sits in the low bits.
  EXPECT_EQ(Info.SocketByte, 0x10);
  EXPECT_EQ(Info.BusBase, 0xF0);
  EXPECT_EQ(Info.BusLimit, 0xFF);
  EXPECT_EQ(Info.Mem32Base, 0xF0000000u);
  EXPECT_EQ(Info.Mem32Limit, 0xF7FFFFFFu);
  EXPECT_EQ(Info.Mem64Base, 0x5000000000ull);
  EXPECT_EQ(Info.Mem64Limit, 0x50FFFFFFFFull);
}

// The first call makes the map and stores it as a GUID HOB, and a later call finds that HOB again.
// Callers therefore share one map, and a change made through one pointer is seen by all who ask.
TEST(StackResourceMap, BuiltFromThePlatformInformationOnce) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) {
    B.Platform.SocketPresentMask = 0x05;  // sockets 0 and 2
    B.Platform.Stacks.push_back({0, 0, 0, 9, 0, 0, 0, 0, 0});                  // 3: absent
    B.Platform.Stacks.push_back({1, 0x70, 0x7F, 9, 0xB0000000, 0xB0000000, 0, 0, 0});  // 4: no 32-bit range
    B.Platform.OtherSocketStacks[1] = {{1, 0x80, 0x8F, 0, 0xC0000000, 0xC0FFFFFF, 0, 0, 0}};
    // Socket 1 is described but its bit is clear in the present mask, so its StackMask below must
    // stay 0: the mask decides, not the data.
    B.Platform.OtherSocketStacks[0] = {{1, 0x90, 0x9F, 0, 0xD0000000, 0xD0FFFFFF, 0, 0, 0}};  // socket 1 not present
  }));
  STACK_RESOURCE_MAP *First = nullptr, *Second = nullptr;
  Bench.Run([&] {
    First = GetStackResourceMap();
    Second = GetStackResourceMap();
    return EFI_SUCCESS;
  });
  ASSERT_NE(First, nullptr);
  EXPECT_EQ(First, Second);
  const auto Hobs = Bench.Board.Foundation().GuidHobs(gStackResourceMapHobGuid);
  ASSERT_EQ(Hobs.size(), 1u);
  EXPECT_EQ(Hobs[0].DataLength, sizeof(STACK_RESOURCE_MAP));
  EXPECT_EQ(static_cast<const void *>(Hobs[0].Data), static_cast<const void *>(First));

  const STACK_RESOURCE_MAP &Map = *First;
  EXPECT_EQ(Map.Reserved0, 0);
  EXPECT_EQ(Map.SocketMask, 0x05);
  // Bits 0, 1, 2 and 4 add up to 1 + 2 + 4 + 16 = 0x17. Bit 3 is clear because stack 3 has type 0
  // and limit 0.
  EXPECT_EQ(Map.Socket[0].StackMask, 0x17u);  // stacks 0, 1, 2 and 4
  EXPECT_EQ(Map.Socket[1].StackMask, 0u);
  EXPECT_EQ(Map.Socket[2].StackMask, 0x01u);

  // A freshly built entry holds its whole window as one unallocated range. A range is kept as base
  // and length, so 0xA0000000 with length 0x10000000 ends at 0xAFFFFFFF.
  const STACK_RESOURCE_ENTRY &Display = Map.Socket[0].Stack[2];
  EXPECT_EQ(Display.SocketByte, 0x10);
  EXPECT_EQ(Display.BusBase, 0x40);
  EXPECT_EQ(Display.BusLimit, 0x5F);
  ASSERT_EQ(Display.Range32Count, 1);
  EXPECT_EQ(Display.Range32[0].Allocated, 0);
  EXPECT_EQ(Display.Range32[0].Base, 0xA0000000ull);
  EXPECT_EQ(Display.Range32[0].Length, 0x10000000ull);
  ASSERT_EQ(Display.Range64Count, 1);
  EXPECT_EQ(Display.Range64[0].Base, 0x4200000000ull);
  EXPECT_EQ(Display.Range64[0].Length, 0x100000000ull);

  // Stack 4 has equal base and limit, which counts as no range at all and not as one of a single
  // byte. The stack is still in the mask: existence depends on its buses, not its memory.
  EXPECT_EQ(Map.Socket[0].Stack[4].Range32Count, 0);
  EXPECT_EQ(Map.Socket[0].Stack[4].Range64Count, 0);
  EXPECT_EQ(Map.Socket[2].Stack[0].SocketByte, 0x12);
  EXPECT_EQ(Map.Socket[2].Stack[0].Range32[0].Base, 0xC0000000ull);
}

// Each range is socket, stack, allocated flag, base and length. Base32 and Length32 are the answer
// expected from the search.
struct RangeCase {
  const char *Name;
  std::vector<PrebuiltMapRange> Ranges;  // of socket 0, stack 2
  uint32_t Base32, Length32;
};
void PrintTo(const RangeCase &C, std::ostream *Os) { *Os << C.Name; }

class LargestFreeRange : public testing::TestWithParam<RangeCase> {};

// The map is already in the HOB list when the firmware code first asks for it, so this covers the
// way in which GetStackResourceMap finds a map and does not build one.
TEST_P(LargestFreeRange, TakesTheFirstLongestFreeRangeOfAMapBuiltElsewhere) {
  const RangeCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Platform.PrebuiltStackResourceMap = true;
    B.Platform.PrebuiltMapRanges32 = C.Ranges;
  }));
  const auto Before = Bench.Board.Foundation().GuidHobs(gStackResourceMapHobGuid);
  ASSERT_EQ(Before.size(), 1u);

  // The starting value is one that no case expects, so an output the function leaves alone is
  // noticed, even in the case whose answer is 0.
  UINT32 Base32 = 0xDEAD, Length32 = 0xDEAD;
  UINT64 Base64 = 0xDEAD, Length64 = 0xDEAD;
  STACK_RESOURCE_MAP *Map = nullptr;
  EXPECT_EQ(Bench.Run([&] {
    Map = GetStackResourceMap();
    return FindLargestFreeRange(0, 2, &Base32, &Length32, &Base64, &Length64);
  }),
            EFI_SUCCESS);
  EXPECT_EQ(Base32, C.Base32);
  EXPECT_EQ(Length32, C.Length32);
  // Only the 32-bit ranges vary between the cases. The 64-bit search is separate and gives the
  // same range each time, even when nothing is free below 4 GiB.
  EXPECT_EQ(Base64, 0x4200000000ull);
  EXPECT_EQ(Length64, 0x100000000ull);
  // Found, not rebuilt.
  EXPECT_EQ(Bench.ResourceMapHobs(), 1u);
  EXPECT_EQ(static_cast<const void *>(Map), static_cast<const void *>(Before[0].Data));
  // Outputs are optional.
  EXPECT_EQ(Bench.Run([&] { return FindLargestFreeRange(0, 2, nullptr, nullptr, nullptr, nullptr); }), EFI_SUCCESS);
}

// In the first case the 128 MiB range is allocated and passed over, and of two free 64 MiB ranges
// the one at 0xA8000000 wins, so a later range must be strictly longer to replace it. A length of
// 0 never beats the starting 0. With nothing free the call still succeeds and returns 0 for base
// and length, so callers must check the length.
INSTANTIATE_TEST_SUITE_P(
    StackResourceMap, LargestFreeRange,
    testing::Values(
        RangeCase{"AllocatedLongestSkippedFirstOfEqualWins",
                  {{0, 2, true, 0xA0000000, 0x08000000}, {0, 2, false, 0xA8000000, 0x04000000}, {0, 2, false, 0xAC000000, 0x04000000}},
                  0xA8000000, 0x04000000},
        RangeCase{"LongerLaterRangeWins",
                  {{0, 2, false, 0xA0000000, 0x01000000}, {0, 2, false, 0xA2000000, 0x02000000}},
                  0xA2000000, 0x02000000},
        RangeCase{"EmptyRangeNeverTaken",
                  {{0, 2, false, 0xA0000000, 0}, {0, 2, false, 0xA1000000, 0x00100000}},
                  0xA1000000, 0x00100000},
        RangeCase{"NothingFree", {{0, 2, true, 0xA0000000, 0x10000000}}, 0, 0}),
    [](const auto &Info) { return std::string(Info.param.Name); });

// An absent stack, a socket that is not present, and socket and stack numbers past the map's range
// all get the same status. Compare the case with nothing free above, which is a success.
TEST(StackResourceMap, RefusesWhatTheMapDoesNotHold) {
  DisplayPathBench Bench(BoardWith([](BoardConfig &B) {
    B.Platform.Stacks.push_back({0, 0, 0, 3, 0xB0000000, 0xBFFFFFFF, 0, 0, 0});  // stack 3: absent
  }));
  struct Case {
    uint8_t Socket, Stack;
  };
  for (const Case &C : {Case{0, 3}, Case{1, 0}, Case{4, 0}, Case{0, 16}}) {
    UINT32 Base32 = 1, Length32 = 1;
    UINT64 Base64 = 1, Length64 = 1;
    EXPECT_EQ(Bench.Run([&] { return FindLargestFreeRange(C.Socket, C.Stack, &Base32, &Length32, &Base64, &Length64); }),
              EFI_INVALID_PARAMETER)
        << "socket " << int(C.Socket) << " stack " << int(C.Stack);
    // The outputs started at 1, so they are cleared even when the request is refused. The OR is 0
    // only if both values are.
    EXPECT_EQ(Base32 | Length32, 0u);
    EXPECT_EQ(Base64 | Length64, 0u);
  }
}

// No map can be stored here, and that is reported as EFI_NOT_STARTED, apart from the
// invalid-parameter answer for a bad stack. Locate passes the same status on to its caller.
TEST(StackResourceMap, NotStartedWhenTheMapCannotBeCreated) {
  DisplayPathBench Bench;
  Emu::AllocationFaultConfig Faults;
  Faults.FailNth = 1;
  // One failure would not be enough: Locate below asks for the map again, and with memory back it
  // would build one and succeed.
  Faults.FailAllAfter = true;
  Faults.Pool = Faults.Pages = false;
  Bench.Board.Foundation().SetAllocationFaults(Faults);

  UINT32 Base32 = 1;
  EXPECT_EQ(Bench.Run([&] { return FindLargestFreeRange(0, 2, &Base32, nullptr, nullptr, nullptr); }), EFI_NOT_STARTED);
  EXPECT_EQ(Base32, 0u);
  EXPECT_EQ(Bench.Locate(), EFI_NOT_STARTED);
  EXPECT_EQ(Bench.ResourceMapHobs(), 0u);
}

// MmioBase is compared only when Status is success; the 0 in the failing row is a filler.
struct MmioBaseCase {
  uint32_t RangeBase;
  EFI_STATUS Status;
  uint32_t MmioBase;
};
void PrintTo(const MmioBaseCase &C, std::ostream *Os) { *Os << "free range at 0x" << std::hex << C.RangeBase; }

class MmioBaseRounding : public testing::TestWithParam<MmioBaseCase> {};

// Rounding up adds 0x00FFFFFF and clears the low 24 bits: 0x90000001 becomes 0x91000000, while
// 0x90000000 is a multiple already and stays.
TEST_P(MmioBaseRounding, RaisesTheFreeRangeToA16MiBMultiple) {
  const MmioBaseCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Platform.PrebuiltStackResourceMap = true;
    // The range is one byte short of 16 MiB, yet the size checked below is still 0x08000000, so
    // MmioSize does not follow the length of the range.
    B.Platform.PrebuiltMapRanges32 = {{0, 2, false, C.RangeBase, 0x00FFFFFF}};
  }));
  ASSERT_EQ(Bench.Locate(), C.Status);
  if (C.Status == EFI_SUCCESS) {
    EXPECT_EQ(+Bench.Record.MmioBase, C.MmioBase);
    EXPECT_EQ(+Bench.Record.MmioSize, 0x08000000u);
  }
}

// 0xFEFFFFFF gives 0xFF000000, the highest base that 32 bits can hold at this alignment. From
// 0xFF000001 the sum would be 0x100000000, which a 32-bit field would keep as 0.
INSTANTIATE_TEST_SUITE_P(DisplayLocation, MmioBaseRounding,
                         testing::Values(MmioBaseCase{0x90000000, EFI_SUCCESS, 0x90000000},
                                         MmioBaseCase{0x90000001, EFI_SUCCESS, 0x91000000},
                                         MmioBaseCase{0x90FFFFFF, EFI_SUCCESS, 0x91000000},
                                         MmioBaseCase{0xFEFFFFFF, EFI_SUCCESS, 0xFF000000},
                                         // Would round past 4 GiB: no usable window.
                                         MmioBaseCase{0xFF000001, EFI_NOT_FOUND, 0}));

// DirectAttach and Byte are two ways to set what the indicator reads on the board, and Direct is
// the path expected. RegisterAccess says whether the platform offers the service needed to read it
// at all.
struct DirectAttachCase {
  const char *Name;
  bool DirectAttach;
  uint8_t Byte;
  // The low byte names the bus on which the indicator is read; the bits above it must be masked
  // off.
  uint64_t Msr128;
  bool RegisterAccess;
  bool Direct;
};
void PrintTo(const DirectAttachCase &C, std::ostream *Os) { *Os << C.Name; }

class DirectAttach : public testing::TestWithParam<DirectAttachCase> {};

// Bit 2 of the indicator byte selects the direct path, whatever the other bits are, except that
// 0xFF means no device answered. The choice changes the path and the root bus and leaves the
// memory and I/O windows alone.
TEST_P(DirectAttach, IndicatorBytePicksThePath) {
  const DirectAttachCase &C = GetParam();
  DisplayPathBench Bench(BoardWith([&](BoardConfig &B) {
    B.Display.DirectAttach = C.DirectAttach;
    B.Display.DirectAttachByte = C.Byte;
    B.Cpu.Msr128 = C.Msr128;
    B.Platform.RegisterAccessTable = C.RegisterAccess;
  }));
  ASSERT_EQ(Bench.Locate(), EFI_SUCCESS);
  const auto Path = Bench.Path();
  if (C.Direct) {
    // The direct path is the controller alone, at device 15 on bus 0, so RootBus becomes 0 and not
    // the stack's 0x40.
    ASSERT_EQ(Path.size(), 1u);
    EXPECT_TRUE(SameEntry(Path[0], {0, 15, 0}));
    EXPECT_EQ(Bench.Record.RootBus, 0);
  } else {
    ASSERT_EQ(Path.size(), 3u);
    EXPECT_TRUE(SameEntry(Path[0], {0x40, 7, 0}));
    EXPECT_EQ(Bench.Record.RootBus, 0x40);
  }
  // The windows are the stack's either way.
  EXPECT_EQ(+Bench.Record.MmioBase, 0xA0000000u);
  EXPECT_EQ(+Bench.Record.IoBase, 0x3000);
}

// 0x04 and 0xFC have bit 2 set and give the direct path; 0xFB is every bit but that one and does
// not. 0xFF has the bit set too, so it needs a test of its own in the code. With 0x1F7 in the MSR
// the bus is 0xF7, and the 0x100 bit has no effect.
INSTANTIATE_TEST_SUITE_P(
    DisplayLocation, DirectAttach,
    testing::Values(DirectAttachCase{"Bit2", true, 0x00, 0x00, true, true},
                    DirectAttachCase{"Byte04", false, 0x04, 0x00, true, true},
                    DirectAttachCase{"ByteFC", false, 0xFC, 0x00, true, true},
                    DirectAttachCase{"ByteFB", false, 0xFB, 0x00, true, false},
                    DirectAttachCase{"ByteFFNoDevice", false, 0xFF, 0x00, true, false},
                    DirectAttachCase{"Byte00", false, 0x00, 0x00, true, false},
                    DirectAttachCase{"IndicatorBusFromMsrBits7To0", true, 0x00, 0x1F7, true, true},
                    // Without the register-access service the byte reads 0.
                    DirectAttachCase{"NoRegisterAccessService", true, 0x00, 0x00, false, false}),
    [](const auto &Info) { return std::string(Info.param.Name); });

}  // namespace
}  // namespace DisplayPathTest
