// The guest boundary under the host engine: what firmware hands a service
// is checked against the process's mappings before the Foundation reads or
// writes through it, and the Foundation's own structures that firmware can
// write are checked where it uses them. A fault stops the processor with a
// record that names the service, the argument and the address; the
// emulator itself goes on.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <Library/HobLib.h>
#include <Library/PeiServicesLib.h>

#include "Emulator/Board.h"
#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "Emulator/PeiFoundation.h"

namespace {

using namespace Emu;

// The one sound GUID of these tests. Descriptors point at it, so it has static storage and stays
// mapped for as long as a board may read it.
EFI_GUID mGuardGuid = {0x2C0B7E44,
                       0x19D3,
                       0x4A6F,
                       {0x91, 0x3E, 0x5B, 0x07, 0xC8, 0x2A, 0x64, 0xD1}};

// Widens through uintptr_t because a guest address has 32 bits and a host pointer may have more.
// For an out parameter T is itself a pointer type: At<VOID *>(0x30) yields a VOID ** whose target
// lies at 0x30.
template <typename T> T *At(uint32_t Address) {
  return reinterpret_cast<T *>(uintptr_t(Address));
}

BoardConfig QuietBoard() {
  BoardConfig Config;
  Config.StoredHash.Present = false;
  return Config;
}

// One way to make the Foundation stop the processor, with the record expected from it. What
// Firmware returns matters only if no stop happens, and then the test fails.
struct Fault {
  const char *Name;
  std::function<EFI_STATUS(Board &)>
      Firmware; // runs on the boot-strap processor
  GuestStop::Kind Kind;
  const char *Service;
  const char *Argument;
  // Zero switches the address comparison off, for rows whose address is not a constant of the
  // table.
  uint32_t Address;
};

// EfiEndOfHobList of the hand-off HOB, rewritten as firmware could.
EFI_STATUS MoveEndOfList(Board &B, uint64_t To) {
  // The request that follows is sound in itself, with a valid type, length and out pointer, so the
  // rewritten field is the only thing the service can stop on.
  B.Foundation().Phit()->EfiEndOfHobList = To;
  VOID *Hob = nullptr;
  return PeiServicesCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 32, &Hob);
}

// The first rows pass a bad pointer or range to a service and expect BadArgument. The later ones
// damage a structure the Foundation relies on, then make a sound call that has to use it.
const Fault kFaults[] = {
    {"InstallPpi list",
     [](Board &) {
       return PeiServicesInstallPpi(At<EFI_PEI_PPI_DESCRIPTOR>(0x10));
     },
     GuestStop::Kind::BadArgument, "InstallPpi", "PpiList[0]", 0x10},
    {"InstallPpi GUID of the second entry",
     [](Board &) {
       // The first entry is sound and lacks the terminate flag, so the check has to walk on to the
       // second, whose index appears in the expected argument name.
       static EFI_PEI_PPI_DESCRIPTOR List[2] = {
           {EFI_PEI_PPI_DESCRIPTOR_PPI, &mGuardGuid, nullptr},
           {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
            At<EFI_GUID>(0x24), nullptr}};
       return PeiServicesInstallPpi(List);
     },
     GuestStop::Kind::BadArgument, "InstallPpi", "PpiList[1].Guid", 0x24},
    {"LocatePpi out",
     [](Board &) {
       return PeiServicesLocatePpi(&mGuardGuid, 0, nullptr, At<VOID *>(0x30));
     },
     GuestStop::Kind::BadArgument, "LocatePpi", "Ppi", 0x30},
    {"NotifyPpi list",
     [](Board &) {
       return PeiServicesNotifyPpi(At<EFI_PEI_NOTIFY_DESCRIPTOR>(0x40));
     },
     GuestStop::Kind::BadArgument, "NotifyPpi", "NotifyList[0]", 0x40},
    {"CreateHob out",
     [](Board &) {
       return PeiServicesCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 32,
                                   At<VOID *>(0x50));
     },
     GuestStop::Kind::BadArgument, "CreateHob", "Hob", 0x50},
    {"AllocatePool out",
     [](Board &) { return PeiServicesAllocatePool(8, At<VOID *>(0xFFFFFFF0)); },
     GuestStop::Kind::BadArgument, "AllocatePool", "Buffer", 0xFFFFFFF0},
    {"GetHobList out",
     [](Board &) { return PeiServicesGetHobList(At<VOID *>(0x60)); },
     GuestStop::Kind::BadArgument, "GetHobList", "HobList", 0x60},
    {"CopyMem source",
     [](Board &) {
       // The destination is on the firmware's own stack, which leaves the source as the only bad
       // argument.
       uint8_t Here[16];
       (*GetPeiServicesTablePointer())
           ->CopyMem(Here, At<VOID>(0x70), sizeof(Here));
       return EFI_SUCCESS;
     },
     GuestStop::Kind::BadArgument, "CopyMem", "Source", 0x70},
    {"SetMem past 4 GiB",
     [](Board &) {
       (*GetPeiServicesTablePointer())->SetMem(At<VOID>(0xFFFFFF00), 0x200, 0);
       // The range filled above ends at 0xFFFFFF00 + 0x200 = 0x100000100. Cut to 32 bits that end
       // would be 0x100, below the start, so a check that lets the sum wrap could miss it.
       return EFI_SUCCESS;
     },
     GuestStop::Kind::BadArgument, "SetMem", "Buffer", 0xFFFFFF00},
    {"end of list outside PEI memory",
     [](Board &B) { return MoveEndOfList(B, 0x1000); },
     GuestStop::Kind::HobListCorrupted, "CreateHob", "EfiEndOfHobList", 0x1000},
    {"end of list past free memory",
     [](Board &B) {
       // The bad address is worked out from this board's own layout, so the row gives 0 as its
       // address.
       return MoveEndOfList(B,
                            B.Foundation().Phit()->EfiFreeMemoryTop + 0x1000);
     },
     GuestStop::Kind::HobListCorrupted, "CreateHob", "EfiEndOfHobList", 0},
    {"memory top rewritten",
     [](Board &B) {
       B.Foundation().Phit()->EfiMemoryTop += 0x100000;
       VOID *Pool = nullptr;
       return PeiServicesAllocatePool(8, &Pool);
     },
     GuestStop::Kind::HobListCorrupted, "AllocatePool", "EfiMemoryTop", 0},
    {"free memory top above the pages",
     [](Board &B) {
       // A page is allocated first so that it lies between the free memory top and the memory top.
       // Raising the free top to the memory top then makes that page look free, and the second
       // allocation must stop instead of handing it out again.
       EFI_PHYSICAL_ADDRESS Pages = 0;
       PeiServicesAllocatePages(EfiBootServicesData, 1, &Pages);
       B.Foundation().Phit()->EfiFreeMemoryTop =
           B.Foundation().Phit()->EfiMemoryTop;
       return PeiServicesAllocatePages(EfiBootServicesData, 1, &Pages);
     },
     GuestStop::Kind::HobListCorrupted, "AllocatePages", "EfiFreeMemoryTop", 0},
    {"installed descriptor's GUID rewritten",
     [](Board &) {
       static EFI_PEI_PPI_DESCRIPTOR Mine = {
           EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
           &mGuardGuid, nullptr};
       // The descriptor is sound when it is installed and changes only afterwards. The check at
       // installation cannot catch this, so LocatePpi has to check the GUID pointer again when it
       // uses it.
       PeiServicesInstallPpi(&Mine);
       Mine.Guid = At<EFI_GUID>(0x80);
       VOID *Ppi = nullptr;
       return PeiServicesLocatePpi(&mGuardGuid, 0, nullptr, &Ppi);
     },
     GuestStop::Kind::PpiDatabaseCorrupted, "LocatePpi", "descriptor.Guid",
     0x80},
    {"HOB chain broken before the move",
     [](Board &) {
       EFI_HOB_GUID_TYPE *Hob = nullptr;
       PeiServicesCreateHob(EFI_HOB_TYPE_GUID_EXTENSION, 32, (VOID **)&Hob);
       // Each HOB is found by adding the length of the one before, so a zero length would keep a
       // walk on the same HOB forever.
       Hob->Header.HobLength = 0;
       return (*GetPeiServicesTablePointer())
           ->InstallPeiMemory(GetPeiServicesTablePointer(), 0, 0);
     },
     GuestStop::Kind::HobListCorrupted, "InstallPeiMemory", "HobLength", 0},
};

TEST(GuestBoundary, EveryBadArgumentAndCorruptionStopsTheProcessorWithItsName) {
  for (const Fault &F : kFaults) {
    SCOPED_TRACE(F.Name);
    // Each row gets a new board, because a stopped processor or a damaged HOB list would spoil the
    // next row.
    Board B(QuietBoard());
    // The result holds no value when the processor stopped before Firmware returned. The message
    // below reads *Status only when the expectation fails, which is when there is a value.
    const auto Status = B.RunOnBsp([&] { return F.Firmware(B); });
    EXPECT_FALSE(Status.has_value()) << "the processor went on: " << *Status;
    const auto Stop = B.GetMachine().Engine().Stop();
    // This must be an ASSERT, since the lines after it dereference Stop.
    ASSERT_TRUE(Stop.has_value());
    EXPECT_EQ(Stop->What, F.Kind) << DescribeGuestStop(*Stop);
    EXPECT_EQ(Stop->Service, F.Service) << DescribeGuestStop(*Stop);
    EXPECT_EQ(Stop->Argument, F.Argument) << DescribeGuestStop(*Stop);
    if (F.Address != 0) {
      EXPECT_EQ(Stop->Address, F.Address) << DescribeGuestStop(*Stop);
    }
    EXPECT_NE(Stop->Eip, 0u) << "the caller is named";
    EXPECT_FALSE(Stop->Detail.empty());
  }
}

// What firmware owns passes: its stack, its data, PEI memory; and a
// refusal leaves the Foundation's structures as they were.
TEST(GuestBoundary, SoundArgumentsPassAndARefusalChangesNothing) {
  {
    Board B(QuietBoard());
    // The interface pointer is the descriptor's own address, which gives LocatePpi a known result
    // to compare with.
    static EFI_PEI_PPI_DESCRIPTOR Mine = {
        EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
        &mGuardGuid, &Mine};
    // Each step runs only if the one before succeeded, so the first failing status is the one
    // reported. A wrong interface is turned into EFI_NOT_FOUND.
    ASSERT_EQ(B.RunOnBsp([] {
      VOID *Pool = nullptr, *Ppi = nullptr;
      EFI_STATUS Status = PeiServicesInstallPpi(&Mine);
      if (Status == EFI_SUCCESS)
        Status = PeiServicesLocatePpi(&mGuardGuid, 0, nullptr, &Ppi);
      if (Status == EFI_SUCCESS && Ppi != &Mine)
        Status = EFI_NOT_FOUND;
      if (Status == EFI_SUCCESS)
        Status = PeiServicesAllocatePool(64, &Pool);
      if (Status == EFI_SUCCESS)
        (*GetPeiServicesTablePointer())->SetMem(Pool, 64, 0x5A);
      return Status;
    }),
              EFI_SUCCESS);
    EXPECT_FALSE(B.GetMachine().Engine().Stop().has_value());
  }

  Board Refused(QuietBoard());
  // Copied by value, so the later memcmp compares against the state before the call.
  const EFI_HOB_HANDOFF_INFO_TABLE Before = *Refused.Foundation().Phit();
  const size_t Installed = Refused.Foundation().InstalledPpis().size();
  // The sound entry comes first on purpose: code that installed entries while still checking the
  // list would leave this one behind.
  static EFI_PEI_PPI_DESCRIPTOR List[2] = {
      {EFI_PEI_PPI_DESCRIPTOR_PPI, &mGuardGuid, nullptr},
      {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
       At<EFI_GUID>(0x24), nullptr}};
  EXPECT_FALSE(
      Refused.RunOnBsp([] { return PeiServicesInstallPpi(List); }).has_value());
  EXPECT_EQ(Refused.Foundation().InstalledPpis().size(), Installed)
      << "half a list was installed";
  EXPECT_EQ(std::memcmp(&Before, Refused.Foundation().Phit(), sizeof(Before)),
            0);
  EXPECT_FALSE(Refused.Foundation().IsInstalled(mGuardGuid));
}

} // namespace
