// A HOB list from the input (HOB types and lengths, GUID HOBs named like the
// interface-slot HOB or not, their data, then lengths, types and names
// overwritten in place, the slot HOB's header among them) into the
// interface-slot library: its constructor, a slot published into what it
// found, and the memory-discovered refresh. Stopping the processor is an
// outcome the library documents for corrupted slot data; anything else must
// return, leave MM7 pointing at the data of a HOB named as the slot HOB
// inside the list, and never touch memory outside it.
#include "FuzzSupport.h"

#include <InterfaceSlotHob.h>
#include <Library/CpuLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>

#include <algorithm>
#include <memory>

namespace {

struct Made {
  uint8_t *Hob;
  uint16_t Length;  // as requested: the bytes the HOB was handed (its rounding is no one's)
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

  const EFI_HOB_HANDOFF_INFO_TABLE *Phit = Foundation.Phit();
  uint32_t Mm7 = 0;
  const auto Constructed = Fuzz::OnBsp(Board, [&] {
    const EFI_STATUS Status = InterfaceSlotHobConstructor();
    Mm7 = uint32_t(AsmReadMm7());
    return Status;
  });
  if (!Constructed) return 0;  // stopped: corrupted slot data
  if (*Constructed == EFI_OUT_OF_RESOURCES) return 0;

  // MM7 holds the data address of a HOB named as the slot HOB, inside the
  // list (found there, or created at its end).
  const uint32_t ListStart = uint32_t(uintptr_t(Phit));
  const uint32_t ListEnd = uint32_t(Foundation.Phit()->EfiEndOfHobList);
  FUZZ_EXPECT(Mm7 >= ListStart + sizeof(EFI_HOB_GUID_TYPE) && Mm7 - sizeof(EFI_HOB_GUID_TYPE) < ListEnd);
  const auto *Header = reinterpret_cast<const EFI_HOB_GUID_TYPE *>(uintptr_t(Mm7) - sizeof(EFI_HOB_GUID_TYPE));
  FUZZ_EXPECT(std::memcmp(&Header->Name, &gInterfaceSlotHobGuid, sizeof(EFI_GUID)) == 0);

  // A slot published into it, then the refresh that follows memory discovery.
  const unsigned Slot = In.U8() % INTERFACE_SLOT_COUNT;
  const uint32_t Interface = In.U32() | 1;
  const auto Refreshed = Fuzz::OnBsp(Board, [&] {
    INTERFACE_SLOT_DATA *Data = GetInterfaceSlotData();
    ValidateInterfaceSlotData(Data);
    PublishInterfaceSlot(Data, Slot, (VOID *)(UINTN)Interface);
    return InterfaceSlotMemoryDiscoveredNotify(
        const_cast<EFI_PEI_SERVICES **>(reinterpret_cast<CONST EFI_PEI_SERVICES **>(GetPeiServicesTablePointer())), nullptr,
        nullptr);
  });
  if (Refreshed) FUZZ_EXPECT(*Refreshed == EFI_SUCCESS);
  return 0;
}
