#include "Emulator/PeiHobMemory.h"
#include "Emulator/Trace.h"

#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "AsanPoison.h"
#include "Emulator/FirmwareMemory.h"
#include "Emulator/GuestMemory.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

// AllocatePool promises no content: new pool holds this instead of zeros,
// so firmware that reads pool it never wrote shows it.
constexpr uint8_t kNewPoolFill = 0xAF;

// Where the board's RAM sits: the same addresses under every engine, clear
// of the ranges its devices decode.
constexpr uint32_t kTemporaryRamBase = 0x0E000000;
constexpr uint32_t kPermanentRamBase = 0x10000000;

uint8_t *MapRam(uint32_t Preferred, uint32_t Size, const char *What) {
  return static_cast<uint8_t *>(MapFixed(Preferred, Size, What));
}

std::string HexOf(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%08llX", static_cast<unsigned long long>(Value));
  return Text;
}

// Who asked for an allocation: the firmware caller of the service being
// served, for the report.
uint32_t CallerOfService() {
  const GuestCall *Call = GuestCall::Current();
  return Call != nullptr ? Call->Caller() : 0;
}

[[noreturn]] void HobListCorrupted(const char *Field, uint64_t Value, const std::string &Why) {
  Guest::Refuse(GuestStop::Kind::HobListCorrupted, Field, uint32_t(Value), Why);
}

} // namespace

PeiHobMemory::PeiHobMemory(const MemoryConfig &Memory,
                           const AllocationFaultConfig &Faults,
                           uint32_t BootMode)
    : mFaults(Faults) {
  mTempSize = Memory.TemporaryRamSize;
  mTempRam = MapRam(kTemporaryRamBase, mTempSize, "temporary RAM");
  mTempBase = Addr(mTempRam);
  mPermSize = Memory.PermanentRamSize;
  mPermRam = MapRam(kPermanentRamBase, mPermSize, "permanent memory");
  mPermBase = Addr(mPermRam);

  // The hand-off table starts the list; an end-of-list HOB follows it.
  mPhit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(mTempRam);
  *mPhit = {};
  mPhit->Header = {EFI_HOB_TYPE_HANDOFF, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), 0};
  mPhit->Version = EFI_HOB_HANDOFF_TABLE_VERSION;
  mPhit->BootMode = BootMode;
  mPhit->EfiMemoryBottom = mTempBase;
  mPhit->EfiMemoryTop = uint64_t(mTempBase) + mTempSize;
  mPhit->EfiFreeMemoryTop = mPhit->EfiMemoryTop;
  mPhit->EfiEndOfHobList = mTempBase + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  *Ptr<EFI_HOB_GENERIC_HEADER>(mPhit->EfiEndOfHobList) = {
      EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  mPhit->EfiFreeMemoryBottom = mPhit->EfiEndOfHobList + 8;
  MarkOwnedRam();
}

PeiHobMemory::~PeiHobMemory() {
  // The addresses go back to the process, which may map anything there.
  MarkRam(mTempRam, mTempSize, true);
  MarkRam(mPermRam, mPermSize, true);
  munmap(mTempRam, mTempSize);
  munmap(mPermRam, mPermSize);
}

// What the Foundation handed out, as its records say: the hand-off table,
// each HOB and pool block as long as it was asked for (the rounding stays
// no one's), the memory-allocation HOBs and pages of AllocatePages and the
// end-of-list HOB. Everything else of both RAMs, free memory among it, is
// no one's; temporary RAM is no one's at all once the list has moved.
void PeiHobMemory::MarkOwnedRam() {
  MarkRam(mTempRam, mTempSize, false);
  MarkRam(mPermRam, mPermSize, false);
  uint8_t *List = reinterpret_cast<uint8_t *>(mPhit);
  MarkRam(List, sizeof(EFI_HOB_HANDOFF_INFO_TABLE), true);
  for (const auto &[Offset, Length] : mRequestedLengths)
    MarkRam(List + Offset, Length, true);
  for (const auto &Record : mAllocations) {
    if (Record.Type == AllocationRecord::Kind::Pool &&
        Record.Status == EFI_SUCCESS)
      MarkRam(Ptr<uint8_t>(Record.Address) - sizeof(EFI_HOB_MEMORY_POOL),
              sizeof(EFI_HOB_MEMORY_POOL) + Record.Size, true);
  }
  for (const auto &Pages : mPages) {
    MarkRam(List + Pages.HobOffset, sizeof(EFI_HOB_MEMORY_ALLOCATION), true);
    MarkRam(Ptr<void>(Pages.Base), Pages.Bytes, true);
  }
  MarkRam(Ptr<void>(mPhit->EfiEndOfHobList), sizeof(EFI_HOB_GENERIC_HEADER),
          true);
}

bool PeiHobMemory::CountAllocation(AllocationRecord::Kind Kind) {
  const bool Counted =
      (Kind == AllocationRecord::Kind::Pool && mFaults.Pool) ||
      (Kind == AllocationRecord::Kind::Pages && mFaults.Pages) ||
      (Kind == AllocationRecord::Kind::Hob && mFaults.Hob);
  if (!Counted)
    return true;
  ++mCounted;
  if (mFaults.FailNth == 0)
    return true;
  return !(mCounted == mFaults.FailNth ||
           (mFaults.FailAllAfter && mCounted > mFaults.FailNth));
}

// The hand-off HOB is firmware's to read but the Foundation's to keep; what
// firmware may have rewritten is checked before the Foundation writes where
// it points: the memory range is the Foundation's RAM, and the list's end
// and free memory lie inside it, in order, clear of the pages handed out.
void PeiHobMemory::CheckHandOff() const {
  const EFI_HOB_HANDOFF_INFO_TABLE &P = *mPhit;
  const uint64_t Base = mOnPermanentMemory ? mPermBase : mTempBase;
  const uint64_t Top = Base + (mOnPermanentMemory ? mPermSize : mTempSize);
  const uint64_t ListStart = Addr(mPhit) + sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
  if (P.Header.HobType != EFI_HOB_TYPE_HANDOFF || P.Header.HobLength != sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
    HobListCorrupted("Header", P.Header.HobType, "the hand-off HOB's header was rewritten (type " +
                                                     HexOf(P.Header.HobType) + ", length " +
                                                     std::to_string(P.Header.HobLength) + ")");
  if (P.EfiMemoryBottom != Base)
    HobListCorrupted("EfiMemoryBottom", P.EfiMemoryBottom, "PEI memory starts at " + HexOf(Base));
  if (P.EfiMemoryTop != Top)
    HobListCorrupted("EfiMemoryTop", P.EfiMemoryTop, "PEI memory ends at " + HexOf(Top));
  if (P.EfiEndOfHobList < ListStart || P.EfiEndOfHobList % 8 != 0 ||
      P.EfiEndOfHobList + sizeof(EFI_HOB_GENERIC_HEADER) > P.EfiFreeMemoryBottom)
    HobListCorrupted("EfiEndOfHobList", P.EfiEndOfHobList,
                     "the list's end must be 8-aligned, after the hand-off HOB at " + HexOf(Addr(mPhit)) +
                         " and below EfiFreeMemoryBottom " + HexOf(P.EfiFreeMemoryBottom));
  if (P.EfiFreeMemoryBottom > P.EfiFreeMemoryTop)
    HobListCorrupted("EfiFreeMemoryBottom", P.EfiFreeMemoryBottom,
                     "above EfiFreeMemoryTop " + HexOf(P.EfiFreeMemoryTop));
  if (P.EfiFreeMemoryTop > PagesFloor())
    HobListCorrupted("EfiFreeMemoryTop", P.EfiFreeMemoryTop,
                     "above the pages handed out, which start at " + HexOf(PagesFloor()));
}

// The lowest page handed out in the current RAM, or its top.
uint64_t PeiHobMemory::PagesFloor() const {
  const uint64_t Base = mOnPermanentMemory ? mPermBase : mTempBase;
  uint64_t Floor = Base + (mOnPermanentMemory ? mPermSize : mTempSize);
  for (const auto &Pages : mPages) {
    if (Pages.Base >= Base && Pages.Base < Floor) Floor = Pages.Base;
  }
  return Floor;
}

// The HOB chain from the hand-off HOB reaches the end the hand-off HOB
// gives, HOB by HOB: a length that is 0, not a multiple of 8 or runs past
// the end is a broken chain.
void PeiHobMemory::CheckChain() const {
  const uint64_t End = mPhit->EfiEndOfHobList;
  uint64_t At = Addr(mPhit);
  while (At < End) {
    const auto *Hob = Ptr<const EFI_HOB_GENERIC_HEADER>(At);
    if (Hob->HobLength < sizeof(EFI_HOB_GENERIC_HEADER) || Hob->HobLength % 8 != 0 || At + Hob->HobLength > End)
      HobListCorrupted("HobLength", At,
                       "the HOB at " + HexOf(At) + " (type " + HexOf(Hob->HobType) + ") has length " +
                           std::to_string(Hob->HobLength) + ", which breaks the chain to the list's end at " +
                           HexOf(End));
    At += Hob->HobLength;
  }
  if (Ptr<const EFI_HOB_GENERIC_HEADER>(End)->HobType != EFI_HOB_TYPE_END_OF_HOB_LIST)
    HobListCorrupted("EfiEndOfHobList", End, "no end-of-list HOB there");
}

void *PeiHobMemory::CreateHobUncounted(uint16_t Type, uint16_t Length,
                                       uint8_t Fill) {
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER))
    return nullptr;
  CheckHandOff();
  const uint32_t Rounded = (uint32_t(Length) + 7u) & ~7u;
  if (Rounded > 0xFFF8u)
    return nullptr;
  const uint64_t Hob = mPhit->EfiEndOfHobList;
  const uint64_t NewEnd = Hob + Rounded;
  if (NewEnd + sizeof(EFI_HOB_GENERIC_HEADER) > mPhit->EfiFreeMemoryTop)
    return nullptr;
  // The new HOB and the end-of-list HOB after it come out of free memory;
  // of the HOB, what was asked for is handed out.
  MarkRam(Ptr<void>(Hob), Rounded + sizeof(EFI_HOB_GENERIC_HEADER), true);
  std::memset(Ptr<void>(Hob), Fill, Rounded);
  *Ptr<EFI_HOB_GENERIC_HEADER>(Hob) = {Type, uint16_t(Rounded), 0};
  *Ptr<EFI_HOB_GENERIC_HEADER>(NewEnd) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  MarkRam(Ptr<void>(Hob), Rounded, false);
  MarkRam(Ptr<void>(Hob), Length, true);
  mPhit->EfiEndOfHobList = NewEnd;
  mPhit->EfiFreeMemoryBottom = NewEnd + sizeof(EFI_HOB_GENERIC_HEADER);
  return Ptr<void>(Hob);
}

EFI_STATUS PeiHobMemory::CreateHob(uint16_t Type, uint16_t Length, void **Hob) {
  if (Hob == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Hob, "Hob");
  *Hob = nullptr;
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER))
    return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (CountAllocation(AllocationRecord::Kind::Hob)) {
    *Hob = CreateHobUncounted(Type, Length, 0);
    if (*Hob != nullptr) {
      // HOBs only grow the list, so offsets arrive in order.
      mRequestedLengths.emplace_back(Addr(*Hob) - Addr(mPhit), Length);
      Status = EFI_SUCCESS;
    }
    if (*Hob != nullptr && TraceActive())
      TraceRecord(TraceKind::HobCreate, Addr(*Hob) - Addr(mPhit), 0, Type, {},
                  "type " + TraceHex(Type, 4) + ", length " + std::to_string(Length));
  }
  mAllocations.push_back({AllocationRecord::Kind::Hob, Length, Status, Addr(*Hob), CallerOfService()});
  return Status;
}

EFI_STATUS PeiHobMemory::AllocatePool(UINTN Size, void **Buffer) {
  if (Buffer == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Buffer, "Buffer");
  *Buffer = nullptr;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  // A pool block lives in a memory-pool HOB, so it can be at most a HOB long.
  if (Size <= 0xFFF8u - sizeof(EFI_HOB_MEMORY_POOL) &&
      CountAllocation(AllocationRecord::Kind::Pool)) {
    void *Hob = CreateHobUncounted(EFI_HOB_TYPE_MEMORY_POOL,
                                   uint16_t(sizeof(EFI_HOB_MEMORY_POOL) + Size),
                                   kNewPoolFill);
    if (Hob != nullptr) {
      *Buffer = static_cast<uint8_t *>(Hob) + sizeof(EFI_HOB_MEMORY_POOL);
      Status = EFI_SUCCESS;
    }
  }
  mAllocations.push_back({AllocationRecord::Kind::Pool, uint32_t(Size), Status, Addr(*Buffer), CallerOfService()});
  return Status;
}

EFI_STATUS PeiHobMemory::AllocatePages(EFI_MEMORY_TYPE Type, UINTN Pages,
                                       EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Memory, "Memory");
  CheckHandOff();
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  uint64_t Base = 0;
  const uint64_t Bytes = uint64_t(Pages) * EFI_PAGE_SIZE;
  if (CountAllocation(AllocationRecord::Kind::Pages)) {
    const uint64_t Top = mPhit->EfiFreeMemoryTop & ~uint64_t(EFI_PAGE_MASK);
    // Room for the pages and for the memory-allocation HOB that records them.
    if (Pages != 0 && Bytes <= Top &&
        Top - Bytes >=
            mPhit->EfiFreeMemoryBottom + sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      Base = Top - Bytes;
      mPhit->EfiFreeMemoryTop = Base;
      auto *Hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(
          CreateHobUncounted(EFI_HOB_TYPE_MEMORY_ALLOCATION,
                             sizeof(EFI_HOB_MEMORY_ALLOCATION), 0));
      if (Hob != nullptr) {
        Hob->AllocDescriptor.MemoryBaseAddress = Base;
        Hob->AllocDescriptor.MemoryLength = Bytes;
        Hob->AllocDescriptor.MemoryType = Type;
        mPages.push_back({uint32_t(Base), uint32_t(Bytes), Addr(Hob) - Addr(mPhit)});
        MarkRam(Ptr<void>(Base), size_t(Bytes), true);
        Guest::Store(Memory, EFI_PHYSICAL_ADDRESS(Base));
        Status = EFI_SUCCESS;
      } else {
        mPhit->EfiFreeMemoryTop = Top;
        Base = 0;
      }
    }
  }
  mAllocations.push_back({AllocationRecord::Kind::Pages, uint32_t(Bytes), Status, uint32_t(Base), CallerOfService()});
  return Status;
}

MemoryMove PeiHobMemory::MoveToPermanentMemory() {
  // The HOB list moves to the bottom of permanent memory and the pages taken
  // from temporary memory to its top, each by its own distance.
  CheckHandOff();
  CheckChain();
  MemoryMove Move;
  Move.HobBase = mTempBase;
  Move.HobEnd = uint32_t(mPhit->EfiFreeMemoryBottom);
  Move.PagesBase = uint32_t(mPhit->EfiFreeMemoryTop);
  Move.PagesEnd = mTempBase + mTempSize;
  const uint32_t PagesSize = Move.PagesEnd - Move.PagesBase;
  Move.NewHobBase = mPermBase;
  Move.NewPagesBase = mPermBase + mPermSize - PagesSize;
  // The move copies the bytes between the blocks too, as a PEI core copies
  // the whole range.
  MarkRam(mTempRam, mTempSize, true);
  MarkRam(mPermRam, mPermSize, true);
  std::memcpy(Ptr<void>(Move.NewHobBase), Ptr<void>(Move.HobBase),
              Move.HobEnd - Move.HobBase);
  std::memcpy(Ptr<void>(Move.NewPagesBase), Ptr<void>(Move.PagesBase),
              PagesSize);

  mPhit = Ptr<EFI_HOB_HANDOFF_INFO_TABLE>(Move(Addr(mPhit)));
  mPhit->EfiMemoryBottom = mPermBase;
  mPhit->EfiMemoryTop = uint64_t(mPermBase) + mPermSize;
  mPhit->EfiFreeMemoryTop = Move.NewPagesBase;
  mPhit->EfiEndOfHobList = Move(mPhit->EfiEndOfHobList);
  mPhit->EfiFreeMemoryBottom = mPhit->EfiEndOfHobList + 8;
  // Every memory-allocation HOB, found through the records of what was
  // created (firmware may have damaged the lengths that a walk would take):
  // those of AllocatePages, and those made through CreateHob.
  auto Rebase = [&](uint32_t Offset) {
    EFI_PEI_HOB_POINTERS Hob{
        Ptr<EFI_HOB_GENERIC_HEADER>(Addr(mPhit) + Offset)};
    if (Hob.Header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto &Alloc = Hob.MemoryAllocation->AllocDescriptor;
      Alloc.MemoryBaseAddress = Move(Alloc.MemoryBaseAddress);
    }
  };
  for (const auto &[Offset, Length] : mRequestedLengths) {
    if (Length >= sizeof(EFI_HOB_MEMORY_ALLOCATION))
      Rebase(Offset);
  }
  for (auto &Pages : mPages) {
    Rebase(Pages.HobOffset);
    Pages.Base = uint32_t(Move(Pages.Base));
  }
  for (auto &Record : mAllocations)
    Record.Address = uint32_t(Move(Record.Address));

  // Cache-as-RAM is gone: a stale pointer into it now faults, and the
  // sanitizer names it first.
  mOnPermanentMemory = true;
  MarkOwnedRam();
  mprotect(mTempRam, mTempSize, PROT_NONE);
  return Move;
}

std::vector<GuidHobView> PeiHobMemory::GuidHobs() const {
  std::vector<GuidHobView> Views;
  // GUID HOBs come from CreateHob alone: its records, in list order, say
  // where they are (firmware may have damaged the lengths that a walk of
  // the list would follow).
  for (const auto &[Offset, Requested] : mRequestedLengths) {
    EFI_PEI_HOB_POINTERS Hob{
        Ptr<EFI_HOB_GENERIC_HEADER>(Addr(mPhit) + Offset)};
    if (Requested < sizeof(EFI_HOB_GUID_TYPE) ||
        Hob.Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION)
      continue;
    Views.push_back({Hob.Guid->Name, Addr(Hob.Raw), Hob.Header->HobLength,
                     Requested, Hob.Raw + sizeof(EFI_HOB_GUID_TYPE),
                     Requested > sizeof(EFI_HOB_GUID_TYPE)
                         ? uint32_t(Requested - sizeof(EFI_HOB_GUID_TYPE))
                         : 0});
  }
  return Views;
}

} // namespace Emu
