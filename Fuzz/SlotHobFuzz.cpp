// A HOB list from the input (HOB types and lengths, GUID HOBs named like the
// interface-slot HOB or not, their data, then lengths, types and names
// overwritten in place, the slot HOB's header among them) into the
// interface-slot library: its constructor, a slot published into what it
// found, and the memory-discovered refresh. Stopping the processor is an
// outcome the library documents for corrupted slot data; anything else must
// return and leave MM7 pointing at the data of a HOB named as the slot HOB,
// inside the list and long enough for the slot data. Every byte from the
// hand-off HOB to 64 KiB past the end of the list is compared before and
// after: the constructor changes nothing but a slot HOB it creates at the
// end of the list (and the hand-off HOB's two fields that follow it), the
// publish and refresh nothing but the slot data.
#include "FuzzSupport.h"

#include <InterfaceSlotHob.h>
#include <Library/CpuLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>

#include <algorithm>
#include <memory>

#include <sanitizer/asan_interface.h>

namespace {

struct Made {
  uint8_t *Hob;
  uint16_t Length;  // as requested: the bytes the HOB was handed (its rounding is no one's)
};

// A copy of the HOB list and the free memory after it (the hand-off HOB up
// to 64 KiB past the end of the list, or EfiFreeMemoryTop). The copy reads
// poisoned bytes too, so it is made without the sanitizer's checks.
class Memory {
public:
  explicit Memory(Emu::PeiFoundation &Foundation) {
    const auto *Phit = Foundation.Phit();
    mStart = uint32_t(uintptr_t(Phit));
    mEndOfList = uint32_t(Phit->EfiEndOfHobList);
    mFreeBottom = uint32_t(Phit->EfiFreeMemoryBottom);
    mBytes.resize(std::min<size_t>(uint32_t(Phit->EfiFreeMemoryTop) - mStart, mEndOfList - mStart + kFreeWindow));
    Copy(mBytes.data(), reinterpret_cast<const uint8_t *>(uintptr_t(mStart)), mBytes.size());
  }
  uint32_t EndOfList() const { return mEndOfList; }

  // Every byte as it was, except [Skip, SkipEnd) and, when a HOB was created
  // at the end of the list, the hand-off HOB's end-of-list and free-memory
  // fields that follow it.
  bool Unchanged(Emu::PeiFoundation &Foundation, uint32_t Skip, uint32_t SkipEnd) const {
    std::vector<uint8_t> Now(mBytes.size());
    Copy(Now.data(), reinterpret_cast<const uint8_t *>(uintptr_t(mStart)), Now.size());
    auto *Phit = reinterpret_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Now.data());
    if (Skip == mEndOfList && Phit->EfiEndOfHobList == SkipEnd - sizeof(EFI_HOB_GENERIC_HEADER) &&
        Phit->EfiFreeMemoryBottom == mFreeBottom + (SkipEnd - sizeof(EFI_HOB_GENERIC_HEADER) - mEndOfList)) {
      Phit->EfiEndOfHobList = mEndOfList;
      Phit->EfiFreeMemoryBottom = mFreeBottom;
    }
    (void)Foundation;
    return SameOutside(Now, {{Skip, SkipEnd}});
  }

  // Every byte as it was outside the slot data at either address (the
  // publish writes the data MM7 named, the refresh that of the slot HOB it
  // finds then, which a list damaged in place can make another one).
  bool UnchangedBut(Emu::PeiFoundation &Foundation, uint32_t Data, uint32_t Other) const {
    std::vector<uint8_t> Now(mBytes.size());
    Copy(Now.data(), reinterpret_cast<const uint8_t *>(uintptr_t(mStart)), Now.size());
    (void)Foundation;
    return SameOutside(Now, {{Data, Data + uint32_t(sizeof(INTERFACE_SLOT_DATA))},
                             {Other, Other + uint32_t(sizeof(INTERFACE_SLOT_DATA))}});
  }

private:
  // The ranges are addresses; bytes in none of them must be as they were.
  bool SameOutside(const std::vector<uint8_t> &Now, std::vector<std::pair<uint32_t, uint32_t>> Skips) const {
    std::sort(Skips.begin(), Skips.end());
    size_t At = 0;
    for (const auto &[From, To] : Skips) {
      if (From >= To) continue;
      const size_t Begin = From > mStart ? std::min<size_t>(From - mStart, Now.size()) : 0;
      const size_t End = To > mStart ? std::min<size_t>(To - mStart, Now.size()) : 0;
      if (Begin > At && !Same(Now, At, Begin)) return false;
      At = std::max(At, End);
    }
    return Same(Now, At, Now.size());
  }

  bool Same(const std::vector<uint8_t> &Now, size_t From, size_t To) const {
    if (From >= To || std::memcmp(Now.data() + From, mBytes.data() + From, To - From) == 0) return true;
    for (size_t At = From; At < To; ++At) {
      if (Now[At] != mBytes[At]) {
        std::fprintf(stderr, "byte at 0x%08zX changed from 0x%02X to 0x%02X\n", mStart + At, mBytes[At], Now[At]);
        break;
      }
    }
    return false;
  }

  // Free memory looked at after the list: more than the library ever adds.
  static constexpr size_t kFreeWindow = 64 * 1024;

  // Both ends of the range are 8-byte aligned (HOB memory and a vector).
  // (GCC, which builds the corpus replay, knows no "coverage" sanitizer.)
#if defined(__clang__)
  __attribute__((no_sanitize("address", "coverage")))
#else
  __attribute__((no_sanitize("address")))
#endif
  static void Copy(uint8_t *To, const uint8_t *From, size_t Count) {
    const auto *Words = reinterpret_cast<const volatile uint32_t *>(From);
    size_t I = 0;
    for (; I + 4 <= Count; I += 4) {
      const uint32_t Word = Words[I / 4];
      std::memcpy(To + I, &Word, 4);
    }
    for (; I < Count; ++I) To[I] = static_cast<const volatile uint8_t *>(From)[I];
  }

  uint32_t mStart = 0, mEndOfList = 0, mFreeBottom = 0;
  std::vector<uint8_t> mBytes;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Input In(Data, Size);
  Emu::BoardConfig Config = Fuzz::QuietBoard();
  Config.Memory.PermanentRamSize = 0x00400000;
  Emu::Board Board(Config);
  auto &Foundation = Board.Foundation();

  // HOBs created the way modules create them.
  std::vector<Made> Hobs;
  const unsigned Count = In.U8() % 12;
  for (unsigned I = 0; I < Count; ++I) {
    static const uint16_t kTypes[] = {EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_GUID_EXTENSION, EFI_HOB_TYPE_MEMORY_ALLOCATION,
                                      EFI_HOB_TYPE_RESOURCE_DESCRIPTOR, EFI_HOB_TYPE_MEMORY_POOL, EFI_HOB_TYPE_UNUSED};
    const uint8_t TypePick = In.U8();
    const uint16_t Type = TypePick < 0xF0 ? kTypes[TypePick % 6] : In.U16();
    const uint8_t LengthPick = In.U8();
    const uint16_t Length = (LengthPick & 0x80) ? In.U16() % 0x2000 : uint16_t(sizeof(EFI_HOB_GUID_TYPE) + (LengthPick & 0x7F) * 8);
    void *Hob = nullptr;
    if (EFI_ERROR(Fuzz::MustReturn(Board, [&] { return Foundation.CreateHob(Type, Length, &Hob); }))) continue;
    auto *Bytes = static_cast<uint8_t *>(Hob);
    // What CreateHob handed out is the requested length; the rounding after
    // it is the HOB's, not the caller's to write.
    if (Length >= sizeof(EFI_HOB_GUID_TYPE)) {
      const uint8_t NamePick = In.U8();
      EFI_GUID Name = gInterfaceSlotHobGuid;
      if (NamePick & 1) Name.Data4[NamePick % 8] ^= uint8_t(NamePick | 1);
      std::memcpy(Bytes + sizeof(EFI_HOB_GENERIC_HEADER), &Name, sizeof(Name));
      const auto Fill = In.Bytes(In.U8());
      std::copy_n(Fill.begin(), std::min<size_t>(Fill.size(), Length - sizeof(EFI_HOB_GUID_TYPE)), Bytes + sizeof(EFI_HOB_GUID_TYPE));
    }
    Hobs.push_back({Bytes, Length});
  }

  // Corruption in place: lengths, types and name bytes, including those of
  // a slot HOB.
  const unsigned Edits = Hobs.empty() ? 0 : In.U8() % 6;
  for (unsigned I = 0; I < Edits; ++I) {
    const Made &Target = Hobs[In.U8() % Hobs.size()];
    auto *Header = reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(Target.Hob);
    switch (In.U8() % 4) {
      case 0: Header->HobLength = In.U16(); break;
      case 1: Header->HobLength = uint16_t(Header->HobLength + (In.U8() % 16) - 8); break;
      case 2: Header->HobType = In.U16(); break;
      default:
        if (Target.Length >= sizeof(EFI_HOB_GUID_TYPE)) Target.Hob[8 + In.U8() % 16] ^= uint8_t(In.U8() | 1);
        break;
    }
  }
  // A list whose lengths were changed in place puts headers anywhere in it,
  // the bytes the Foundation keeps for rounding among them: all of the list
  // is then list memory that a walk may read. Past its end stays no one's.
  if (Edits != 0) {
    const auto *Phit = Foundation.Phit();
    ASAN_UNPOISON_MEMORY_REGION(const_cast<EFI_HOB_HANDOFF_INFO_TABLE *>(Phit),
                                size_t(Phit->EfiEndOfHobList - uint32_t(uintptr_t(Phit))) + sizeof(EFI_HOB_GENERIC_HEADER));
  }

  // Everything from the hand-off HOB to 64 KiB past the list, as it was.
  const Memory Before(Foundation);

  uint32_t Mm7 = 0;
  const auto Constructed = Fuzz::OnBsp(Board, [&] {
    const EFI_STATUS Status = InterfaceSlotHobConstructor();
    Mm7 = uint32_t(AsmReadMm7());
    return Status;
  });
  if (!Constructed) {  // stopped: corrupted slot data, nothing written
    FUZZ_EXPECT(Before.Unchanged(Foundation, 0, 0));
    return 0;
  }
  if (*Constructed == EFI_OUT_OF_RESOURCES) {
    FUZZ_EXPECT(Before.Unchanged(Foundation, 0, 0));
    return 0;
  }

  // MM7 holds the data address of a HOB named as the slot HOB, inside the
  // list (found there, or created at its end) and long enough for the data.
  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = Foundation.Phit();
  const uint32_t ListStart = uint32_t(uintptr_t(Phit));
  const uint32_t ListEnd = uint32_t(Phit->EfiEndOfHobList);
  FUZZ_EXPECT(Mm7 >= ListStart + sizeof(EFI_HOB_GUID_TYPE) && Mm7 + sizeof(INTERFACE_SLOT_DATA) <= ListEnd);
  const auto *Header = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(uintptr_t(Mm7) - sizeof(EFI_HOB_GUID_TYPE));
  FUZZ_EXPECT(std::memcmp(&Header->Name, &gInterfaceSlotHobGuid, sizeof(EFI_GUID)) == 0);
  FUZZ_EXPECT(Header->Header.HobLength >= INTERFACE_SLOT_HOB_LENGTH);
  // Found: nothing changed at all. Created: the new HOB at the old end of
  // the list, zeroed, and nothing else but the hand-off HOB's two fields.
  const bool Created = Mm7 - sizeof(EFI_HOB_GUID_TYPE) == Before.EndOfList();
  if (Created) {
    FUZZ_EXPECT(ListEnd == Before.EndOfList() + INTERFACE_SLOT_HOB_LENGTH);
    FUZZ_EXPECT(Before.Unchanged(Foundation, Before.EndOfList(), ListEnd + sizeof(EFI_HOB_GENERIC_HEADER)));
    const auto *Data = reinterpret_cast<const uint8_t *>(uintptr_t(Mm7));
    FUZZ_EXPECT(std::all_of(Data, Data + sizeof(INTERFACE_SLOT_DATA), [](uint8_t B) { return B == 0; }));
  } else {
    FUZZ_EXPECT(Before.Unchanged(Foundation, 0, 0));
  }

  // A slot published into it, then the refresh that follows memory
  // discovery: only slot data changes. The refresh walks the list again, and
  // a HOB whose length was damaged to run past the old end of the list is
  // whole once a created slot HOB moved that end: the refresh may then take
  // it as the slot HOB, whose data MM7 then names.
  const Memory Constructed_(Foundation);
  const unsigned Slot = In.U8() % INTERFACE_SLOT_COUNT;
  const uint32_t Interface = In.U32() | 1;
  uint32_t Refreshed_Mm7 = Mm7;
  const auto Refreshed = Fuzz::OnBsp(Board, [&] {
    INTERFACE_SLOT_DATA *Data = GetInterfaceSlotData();
    ValidateInterfaceSlotData(Data);
    PublishInterfaceSlot(Data, Slot, (VOID *)(UINTN)Interface);
    const EFI_STATUS Status = InterfaceSlotMemoryDiscoveredNotify(
        const_cast<EFI_PEI_SERVICES **>(reinterpret_cast<CONST EFI_PEI_SERVICES **>(GetPeiServicesTablePointer())), nullptr,
        nullptr);
    Refreshed_Mm7 = uint32_t(AsmReadMm7());
    return Status;
  });
  if (Refreshed) {
    FUZZ_EXPECT(*Refreshed == EFI_SUCCESS);
    FUZZ_EXPECT(Refreshed_Mm7 >= ListStart + sizeof(EFI_HOB_GUID_TYPE) &&
                Refreshed_Mm7 + sizeof(INTERFACE_SLOT_DATA) <= uint32_t(Foundation.Phit()->EfiEndOfHobList));
    const auto *Now = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(uintptr_t(Refreshed_Mm7) - sizeof(EFI_HOB_GUID_TYPE));
    FUZZ_EXPECT(std::memcmp(&Now->Name, &gInterfaceSlotHobGuid, sizeof(EFI_GUID)) == 0);
    FUZZ_EXPECT(Now->Header.HobLength >= INTERFACE_SLOT_HOB_LENGTH);
  }
  FUZZ_EXPECT(Constructed_.UnchangedBut(Foundation, Mm7, Refreshed_Mm7));
  return 0;
}
