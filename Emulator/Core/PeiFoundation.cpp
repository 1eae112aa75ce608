#include "Emulator/PeiFoundation.h"

#include <HostMachine.h>
#include <Ppi/Signals.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "Emulator/Machine.h"

namespace Emu {
namespace {

PeiFoundation *gFoundation = nullptr;

constexpr uint32_t kLegacyVgaBase = 0xA0000;
constexpr uint32_t kLegacyVgaEnd = 0xC0000;

PeiFoundation &F() {
  if (gFoundation == nullptr) {
    std::fputs("emulator: a PEI service was called without a Foundation\n", stderr);
    std::abort();
  }
  return *gFoundation;
}

// Every service entry checks that the emulator left MM7 as the caller had it.
// Firmware that a service calls back (a notification) may change MM7 itself;
// the check then starts again from what the callback left.
class Mm7Guard;
thread_local Mm7Guard *tInnermostGuard = nullptr;

class Mm7Guard {
public:
  explicit Mm7Guard(const char *What) : mWhat(What), mMm7(HostMachineEnter()), mOuter(tInnermostGuard) {
    tInnermostGuard = this;
  }
  ~Mm7Guard() {
    tInnermostGuard = mOuter;
    HostMachineLeave(mMm7, mWhat);
  }
  void AcceptFirmwareChange() { mMm7 = HostMachineEnter(); }

private:
  const char *mWhat;
  uint64_t mMm7;
  Mm7Guard *mOuter;
};

void CallNotify(EFI_PEI_NOTIFY_DESCRIPTOR *Notify, EFI_PEI_SERVICES **Services, void *Ppi) {
  Notify->Notify(Services, Notify, Ppi);
  if (tInnermostGuard != nullptr) tInnermostGuard->AcceptFirmwareChange();
}

EFI_STATUS EFIAPI SvcInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *List) {
  Mm7Guard Guard("InstallPpi");
  return F().InstallPpi(List);
}
EFI_STATUS EFIAPI SvcReInstallPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_PPI_DESCRIPTOR *Old,
                                  CONST EFI_PEI_PPI_DESCRIPTOR *New) {
  Mm7Guard Guard("ReInstallPpi");
  return F().ReInstallPpi(Old, New);
}
EFI_STATUS EFIAPI SvcLocatePpi(CONST EFI_PEI_SERVICES **, CONST EFI_GUID *Guid, UINTN Instance,
                               EFI_PEI_PPI_DESCRIPTOR **Descriptor, VOID **Ppi) {
  Mm7Guard Guard("LocatePpi");
  return F().LocatePpi(Guid, Instance, Descriptor, Ppi);
}
EFI_STATUS EFIAPI SvcNotifyPpi(CONST EFI_PEI_SERVICES **, CONST EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  Mm7Guard Guard("NotifyPpi");
  return F().NotifyPpi(List);
}
EFI_STATUS EFIAPI SvcGetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE *Mode) {
  Mm7Guard Guard("GetBootMode");
  return F().GetBootMode(Mode);
}
EFI_STATUS EFIAPI SvcSetBootMode(CONST EFI_PEI_SERVICES **, EFI_BOOT_MODE Mode) {
  Mm7Guard Guard("SetBootMode");
  return F().SetBootMode(Mode);
}
EFI_STATUS EFIAPI SvcGetHobList(CONST EFI_PEI_SERVICES **, VOID **HobList) {
  Mm7Guard Guard("GetHobList");
  return F().GetHobList(HobList);
}
EFI_STATUS EFIAPI SvcCreateHob(CONST EFI_PEI_SERVICES **, UINT16 Type, UINT16 Length, VOID **Hob) {
  Mm7Guard Guard("CreateHob");
  return F().CreateHob(Type, Length, Hob);
}
EFI_STATUS EFIAPI SvcFfsFindNextVolume(CONST EFI_PEI_SERVICES **, UINTN Instance, EFI_PEI_FV_HANDLE *Volume) {
  Mm7Guard Guard("FfsFindNextVolume");
  return F().FfsFindNextVolume(Instance, Volume);
}
EFI_STATUS EFIAPI SvcFfsFindNextFile(CONST EFI_PEI_SERVICES **, EFI_FV_FILETYPE Type, CONST EFI_PEI_FV_HANDLE Volume,
                                     EFI_PEI_FILE_HANDLE *File) {
  Mm7Guard Guard("FfsFindNextFile");
  return F().FfsFindNextFile(Type, Volume, File);
}
EFI_STATUS EFIAPI SvcFfsFindSectionData(CONST EFI_PEI_SERVICES **, EFI_SECTION_TYPE Type, EFI_PEI_FILE_HANDLE File,
                                        VOID **Data) {
  Mm7Guard Guard("FfsFindSectionData");
  return F().FfsFindSectionData(Type, File, Data);
}
EFI_STATUS EFIAPI SvcInstallPeiMemory(CONST EFI_PEI_SERVICES **, EFI_PHYSICAL_ADDRESS, UINT64) {
  Mm7Guard Guard("InstallPeiMemory");
  return F().InstallPermanentMemory();
}
EFI_STATUS EFIAPI SvcAllocatePages(CONST EFI_PEI_SERVICES **, EFI_MEMORY_TYPE Type, UINTN Pages,
                                   EFI_PHYSICAL_ADDRESS *Memory) {
  Mm7Guard Guard("AllocatePages");
  return F().AllocatePages(Type, Pages, Memory);
}
EFI_STATUS EFIAPI SvcAllocatePool(CONST EFI_PEI_SERVICES **, UINTN Size, VOID **Buffer) {
  Mm7Guard Guard("AllocatePool");
  return F().AllocatePool(Size, Buffer);
}
VOID EFIAPI SvcCopyMem(VOID *Destination, VOID *Source, UINTN Length) {
  Mm7Guard Guard("CopyMem");
  F().CopyMem(Destination, Source, Length);
}
VOID EFIAPI SvcSetMem(VOID *Buffer, UINTN Size, UINT8 Value) {
  Mm7Guard Guard("SetMem");
  F().SetMem(Buffer, Size, Value);
}
EFI_STATUS EFIAPI SvcUnsupported(VOID) { return EFI_UNSUPPORTED; }
EFI_STATUS EFIAPI SvcFfsFindFileByName(CONST EFI_GUID *Name, CONST EFI_PEI_FV_HANDLE Volume,
                                       EFI_PEI_FILE_HANDLE *File) {
  Mm7Guard Guard("FfsFindFileByName");
  return F().FfsFindFileByName(Name, Volume, File);
}
EFI_STATUS EFIAPI SvcFfsGetFileInfo(CONST EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO *Info) {
  Mm7Guard Guard("FfsGetFileInfo");
  return F().FfsGetFileInfo(File, Info);
}

EFI_PEI_PPI_DESCRIPTOR mMemoryDiscoveredDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &gEfiPeiMemoryDiscoveredPpiGuid, nullptr};
EFI_PEI_PPI_DESCRIPTOR mEndOfPeiDescriptor = {EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
                                              &gEfiEndOfPeiSignalPpiGuid, nullptr};

uint8_t *MapRam(uint32_t Size) {
  void *Map = mmap(nullptr, Size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Map == MAP_FAILED) throw std::runtime_error("cannot map emulated RAM");
  return static_cast<uint8_t *>(Map);
}

uint32_t Addr(const void *Pointer) { return uint32_t(reinterpret_cast<uintptr_t>(Pointer)); }
template <typename T> T *Ptr(uint64_t Address) { return reinterpret_cast<T *>(uintptr_t(Address)); }

bool SameGuid(const EFI_GUID *A, const EFI_GUID *B) { return std::memcmp(A, B, sizeof(EFI_GUID)) == 0; }

}  // namespace

std::string GuidToString(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text), "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1, G.Data2, G.Data3,
                G.Data4[0], G.Data4[1], G.Data4[2], G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

PeiFoundation::PeiFoundation(Machine &Board, const MemoryConfig &Memory, const AllocationFaultConfig &Faults,
                             uint32_t BootMode)
    : mMachine(Board), mMemory(Memory), mFaults(Faults), mBootMode(BootMode) {
  if (gFoundation != nullptr) throw std::logic_error("only one PEI Foundation at a time");
  gFoundation = this;

  mServicesTable.Hdr.Signature = PEI_SERVICES_SIGNATURE;
  mServicesTable.Hdr.Revision = PEI_SERVICES_REVISION;
  mServicesTable.Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  mServicesTable.InstallPpi = SvcInstallPpi;
  mServicesTable.ReInstallPpi = SvcReInstallPpi;
  mServicesTable.LocatePpi = SvcLocatePpi;
  mServicesTable.NotifyPpi = SvcNotifyPpi;
  mServicesTable.GetBootMode = SvcGetBootMode;
  mServicesTable.SetBootMode = SvcSetBootMode;
  mServicesTable.GetHobList = SvcGetHobList;
  mServicesTable.CreateHob = SvcCreateHob;
  mServicesTable.FfsFindNextVolume = SvcFfsFindNextVolume;
  mServicesTable.FfsFindNextFile = SvcFfsFindNextFile;
  mServicesTable.FfsFindSectionData = SvcFfsFindSectionData;
  mServicesTable.InstallPeiMemory = SvcInstallPeiMemory;
  mServicesTable.AllocatePages = SvcAllocatePages;
  mServicesTable.AllocatePool = SvcAllocatePool;
  mServicesTable.CopyMem = SvcCopyMem;
  mServicesTable.SetMem = SvcSetMem;
  mServicesTable.ReportStatusCode = SvcUnsupported;
  mServicesTable.ResetSystem = SvcUnsupported;
  mServicesTable.FfsFindFileByName = SvcFfsFindFileByName;
  mServicesTable.FfsGetFileInfo = SvcFfsGetFileInfo;
  mServicesTable.FfsGetVolumeInfo = SvcUnsupported;
  mServicesTable.RegisterForShadow = SvcUnsupported;
  mServicesTable.FindSectionData3 = SvcUnsupported;
  mServicesTable.FfsGetFileInfo2 = SvcUnsupported;
  mServicesTable.ResetSystem2 = SvcUnsupported;
  mServicesTable.FreePages = SvcUnsupported;
  mMachine.SetServicesPointer(&mServicesTablePointer);

  mTempSize = Memory.TemporaryRamSize;
  mTempRam = MapRam(mTempSize);
  mTempBase = Addr(mTempRam);
  mPermSize = Memory.PermanentRamSize;
  mPermRam = MapRam(mPermSize);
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
  *Ptr<EFI_HOB_GENERIC_HEADER>(mPhit->EfiEndOfHobList) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  mPhit->EfiFreeMemoryBottom = mPhit->EfiEndOfHobList + 8;
}

PeiFoundation::~PeiFoundation() {
  munmap(mTempRam, mTempSize);
  munmap(mPermRam, mPermSize);
  gFoundation = nullptr;
}

void PeiFoundation::AddFirmwareVolume(const uint8_t *Image) { mVolumes.push_back(Image); }

bool PeiFoundation::CountAllocation(AllocationRecord::Kind Kind) {
  const bool Counted = (Kind == AllocationRecord::Kind::Pool && mFaults.Pool) ||
                       (Kind == AllocationRecord::Kind::Pages && mFaults.Pages) ||
                       (Kind == AllocationRecord::Kind::Hob && mFaults.Hob);
  if (!Counted) return true;
  ++mCounted;
  if (mFaults.FailNth == 0) return true;
  return !(mCounted == mFaults.FailNth || (mFaults.FailAllAfter && mCounted > mFaults.FailNth));
}

void *PeiFoundation::CreateHobUncounted(uint16_t Type, uint16_t Length) {
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return nullptr;
  const uint32_t Rounded = (uint32_t(Length) + 7u) & ~7u;
  if (Rounded > 0xFFF8u) return nullptr;
  const uint64_t Hob = mPhit->EfiEndOfHobList;
  const uint64_t NewEnd = Hob + Rounded;
  if (NewEnd + sizeof(EFI_HOB_GENERIC_HEADER) > mPhit->EfiFreeMemoryTop) return nullptr;
  std::memset(Ptr<void>(Hob), 0, Rounded);
  *Ptr<EFI_HOB_GENERIC_HEADER>(Hob) = {Type, uint16_t(Rounded), 0};
  *Ptr<EFI_HOB_GENERIC_HEADER>(NewEnd) = {EFI_HOB_TYPE_END_OF_HOB_LIST, 8, 0};
  mPhit->EfiEndOfHobList = NewEnd;
  mPhit->EfiFreeMemoryBottom = NewEnd + sizeof(EFI_HOB_GENERIC_HEADER);
  mRequestedLengths[uint32_t(Hob - Addr(mPhit))] = Length;
  return Ptr<void>(Hob);
}

EFI_STATUS PeiFoundation::CreateHob(uint16_t Type, uint16_t Length, void **Hob) {
  if (Hob == nullptr) return EFI_INVALID_PARAMETER;
  *Hob = nullptr;
  if (Length < sizeof(EFI_HOB_GENERIC_HEADER)) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  if (CountAllocation(AllocationRecord::Kind::Hob)) {
    *Hob = CreateHobUncounted(Type, Length);
    if (*Hob != nullptr) Status = EFI_SUCCESS;
  }
  mAllocations.push_back({AllocationRecord::Kind::Hob, Length, Status, Addr(*Hob)});
  return Status;
}

EFI_STATUS PeiFoundation::AllocatePool(UINTN Size, void **Buffer) {
  if (Buffer == nullptr) return EFI_INVALID_PARAMETER;
  *Buffer = nullptr;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  // A pool block lives in a memory-pool HOB, so it can be at most a HOB long.
  if (Size <= 0xFFF8u - sizeof(EFI_HOB_MEMORY_POOL) && CountAllocation(AllocationRecord::Kind::Pool)) {
    void *Hob = CreateHobUncounted(EFI_HOB_TYPE_MEMORY_POOL, uint16_t(sizeof(EFI_HOB_MEMORY_POOL) + Size));
    if (Hob != nullptr) {
      *Buffer = static_cast<uint8_t *>(Hob) + sizeof(EFI_HOB_MEMORY_POOL);
      Status = EFI_SUCCESS;
    }
  }
  mAllocations.push_back({AllocationRecord::Kind::Pool, uint32_t(Size), Status, Addr(*Buffer)});
  return Status;
}

EFI_STATUS PeiFoundation::AllocatePages(EFI_MEMORY_TYPE Type, UINTN Pages, EFI_PHYSICAL_ADDRESS *Memory) {
  if (Memory == nullptr) return EFI_INVALID_PARAMETER;
  EFI_STATUS Status = EFI_OUT_OF_RESOURCES;
  uint64_t Base = 0;
  const uint64_t Bytes = uint64_t(Pages) * EFI_PAGE_SIZE;
  if (CountAllocation(AllocationRecord::Kind::Pages)) {
    const uint64_t Top = mPhit->EfiFreeMemoryTop & ~uint64_t(EFI_PAGE_MASK);
    // Room for the pages and for the memory-allocation HOB that records them.
    if (Pages != 0 && Bytes <= Top && Top - Bytes >= mPhit->EfiFreeMemoryBottom + sizeof(EFI_HOB_MEMORY_ALLOCATION)) {
      Base = Top - Bytes;
      mPhit->EfiFreeMemoryTop = Base;
      auto *Hob = static_cast<EFI_HOB_MEMORY_ALLOCATION *>(
          CreateHobUncounted(EFI_HOB_TYPE_MEMORY_ALLOCATION, sizeof(EFI_HOB_MEMORY_ALLOCATION)));
      if (Hob != nullptr) {
        Hob->AllocDescriptor.MemoryBaseAddress = Base;
        Hob->AllocDescriptor.MemoryLength = Bytes;
        Hob->AllocDescriptor.MemoryType = Type;
        *Memory = Base;
        Status = EFI_SUCCESS;
      } else {
        mPhit->EfiFreeMemoryTop = Top;
        Base = 0;
      }
    }
  }
  mAllocations.push_back({AllocationRecord::Kind::Pages, uint32_t(Bytes), Status, uint32_t(Base)});
  return Status;
}

void PeiFoundation::CopyMem(void *Destination, const void *Source, UINTN Length) {
  const uint32_t To = Addr(Destination), From = Addr(Source);
  const bool ToDevice = To < kLegacyVgaEnd && To + Length > kLegacyVgaBase;
  const bool FromDevice = From < kLegacyVgaEnd && From + Length > kLegacyVgaBase;
  if (!ToDevice && !FromDevice) {
    std::memmove(Destination, Source, Length);
    return;
  }
  for (UINTN I = 0; I < Length; ++I) {
    const uint32_t Byte = FromDevice ? mMachine.MemRead(From + I, 1) : static_cast<const uint8_t *>(Source)[I];
    if (ToDevice) {
      mMachine.MemWrite(To + I, 1, Byte);
    } else {
      static_cast<uint8_t *>(Destination)[I] = uint8_t(Byte);
    }
  }
}

void PeiFoundation::SetMem(void *Buffer, UINTN Size, uint8_t Value) {
  const uint32_t To = Addr(Buffer);
  if (To < kLegacyVgaEnd && To + Size > kLegacyVgaBase) {
    // Device window: the bus carries the writes, a dword at a time where it can.
    const uint32_t Word = Value * 0x01010101u;
    UINTN I = 0;
    for (; I < Size && ((To + I) & 3) != 0; ++I) mMachine.MemWrite(To + I, 1, Value);
    for (; I + 4 <= Size; I += 4) mMachine.MemWrite(To + I, 4, Word);
    for (; I < Size; ++I) mMachine.MemWrite(To + I, 1, Value);
    return;
  }
  std::memset(Buffer, Value, Size);
}

EFI_STATUS PeiFoundation::GetBootMode(EFI_BOOT_MODE *Mode) {
  if (Mode == nullptr) return EFI_INVALID_PARAMETER;
  *Mode = mBootMode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::SetBootMode(EFI_BOOT_MODE Mode) {
  mBootMode = Mode;
  mPhit->BootMode = Mode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::GetHobList(void **HobList) {
  if (HobList == nullptr) return EFI_INVALID_PARAMETER;
  *HobList = mPhit;
  return EFI_SUCCESS;
}

bool PeiFoundation::IsInstalled(const EFI_GUID &Guid) const {
  for (auto *Descriptor : mPpis) {
    if (SameGuid(Descriptor->Guid, &Guid)) return true;
  }
  return false;
}

size_t PeiFoundation::CallbackCount(const EFI_GUID &Guid) const {
  size_t Count = 0;
  for (const auto &Entry : mCallbacks) Count += SameGuid(Entry.Descriptor->Guid, &Guid) ? 1 : 0;
  return Count;
}

void PeiFoundation::RunCallbacksFor(EFI_PEI_PPI_DESCRIPTOR *Installed) {
  // A callback may register or install more; iterate over a snapshot.
  const auto Callbacks = mCallbacks;
  for (const auto &Entry : Callbacks) {
    if (SameGuid(Entry.Descriptor->Guid, Installed->Guid)) {
      CallNotify(Entry.Descriptor, Services(), Installed->Ppi);
    }
  }
  for (auto *Dispatch : mDispatchNotifies) {
    if (SameGuid(Dispatch->Guid, Installed->Guid)) mPendingDispatch.emplace_back(Dispatch, Installed);
  }
}

EFI_STATUS PeiFoundation::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_PEI_PPI_DESCRIPTOR *> Entries;
  for (auto *Entry = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(List);; ++Entry) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Entry->Guid == nullptr) return EFI_INVALID_PARAMETER;
    Entries.push_back(Entry);
    if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    if (Entries.size() > 256) return EFI_INVALID_PARAMETER;  // no terminator in sight
  }
  for (auto *Entry : Entries) {
    mPpis.push_back(Entry);
    mPpiLog.push_back({*Entry->Guid, Entry, Entry->Ppi});
  }
  for (auto *Entry : Entries) RunCallbacksFor(Entry);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *Old, const EFI_PEI_PPI_DESCRIPTOR *New) {
  if (Old == nullptr || New == nullptr || (New->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0) return EFI_INVALID_PARAMETER;
  for (auto &Entry : mPpis) {
    if (Entry == Old) {
      Entry = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(New);
      mPpiLog.push_back({*New->Guid, Entry, New->Ppi});
      RunCallbacksFor(Entry);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiFoundation::LocatePpi(const EFI_GUID *Guid, UINTN Instance, EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                                    void **Ppi) {
  if (Guid == nullptr || Ppi == nullptr) return EFI_INVALID_PARAMETER;
  UINTN Seen = 0;
  for (auto *Entry : mPpis) {
    if (!SameGuid(Entry->Guid, Guid)) continue;
    if (Seen++ == Instance) {
      if (Descriptor != nullptr) *Descriptor = Entry;
      *Ppi = Entry->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiFoundation::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  if (List == nullptr) return EFI_INVALID_PARAMETER;
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR *> Entries;
  for (auto *Entry = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(List);; ++Entry) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 || Entry->Guid == nullptr || Entry->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Entries.push_back(Entry);
    if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
    if (Entries.size() > 256) return EFI_INVALID_PARAMETER;
  }
  for (auto *Entry : Entries) {
    if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) {
      mCallbacks.push_back({Entry});
      // A callback for a PPI that is already installed runs at once.
      const auto Installed = mPpis;
      for (auto *Ppi : Installed) {
        if (SameGuid(Ppi->Guid, Entry->Guid)) CallNotify(Entry, Services(), Ppi->Ppi);
      }
    } else {
      mDispatchNotifies.push_back(Entry);
      for (auto *Ppi : mPpis) {
        if (SameGuid(Ppi->Guid, Entry->Guid)) mPendingDispatch.emplace_back(Entry, Ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

void PeiFoundation::RunPendingDispatchNotifies() {
  while (!mPendingDispatch.empty()) {
    auto [Notify, Ppi] = mPendingDispatch.front();
    mPendingDispatch.erase(mPendingDispatch.begin());
    CallNotify(Notify, Services(), Ppi->Ppi);
  }
}


EFI_STATUS PeiFoundation::InstallPermanentMemory() {
  if (mMemoryInstalled) return EFI_SUCCESS;
  // The HOB list moves to the bottom of permanent memory and the pages taken
  // from temporary memory to its top, each by its own distance.
  const uint32_t HobBase = mTempBase;
  const uint32_t HobEnd = uint32_t(mPhit->EfiFreeMemoryBottom);
  const uint32_t PagesBase = uint32_t(mPhit->EfiFreeMemoryTop);
  const uint32_t PagesEnd = mTempBase + mTempSize;
  const uint32_t PagesSize = PagesEnd - PagesBase;
  const uint32_t NewHobBase = mPermBase;
  const uint32_t NewPagesBase = mPermBase + mPermSize - PagesSize;
  std::memcpy(Ptr<void>(NewHobBase), Ptr<void>(HobBase), HobEnd - HobBase);
  std::memcpy(Ptr<void>(NewPagesBase), Ptr<void>(PagesBase), PagesSize);

  auto Moved = [&](uint64_t Address) -> uint64_t {
    if (Address >= HobBase && Address < HobEnd) return Address - HobBase + NewHobBase;
    if (Address >= PagesBase && Address < PagesEnd) return Address - PagesBase + NewPagesBase;
    return Address;
  };
  auto MovePointer = [&](auto *&Pointer) {
    Pointer = reinterpret_cast<std::remove_reference_t<decltype(Pointer)>>(uintptr_t(Moved(Addr(Pointer))));
  };

  mPhit = Ptr<EFI_HOB_HANDOFF_INFO_TABLE>(Moved(Addr(mPhit)));
  mPhit->EfiMemoryBottom = mPermBase;
  mPhit->EfiMemoryTop = uint64_t(mPermBase) + mPermSize;
  mPhit->EfiFreeMemoryTop = NewPagesBase;
  mPhit->EfiEndOfHobList = Moved(mPhit->EfiEndOfHobList);
  mPhit->EfiFreeMemoryBottom = mPhit->EfiEndOfHobList + 8;
  for (EFI_PEI_HOB_POINTERS Hob{reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(mPhit)}; !END_OF_HOB_LIST(Hob);
       Hob.Raw += Hob.Header->HobLength) {
    if (Hob.Header->HobType == EFI_HOB_TYPE_MEMORY_ALLOCATION) {
      auto &Alloc = Hob.MemoryAllocation->AllocDescriptor;
      Alloc.MemoryBaseAddress = Moved(Alloc.MemoryBaseAddress);
    }
  }
  // The PPI database follows the move, as the PEI core does after migrating
  // temporary RAM: descriptors, and the GUID and interface they point to.
  for (auto *&Descriptor : mPpis) {
    MovePointer(Descriptor);
    MovePointer(Descriptor->Guid);
    MovePointer(Descriptor->Ppi);
  }
  for (auto &Record : mPpiLog) {
    MovePointer(Record.Descriptor);
    MovePointer(Record.Ppi);
  }
  for (auto &Entry : mCallbacks) {
    MovePointer(Entry.Descriptor);
    MovePointer(Entry.Descriptor->Guid);
  }
  for (auto *&Entry : mDispatchNotifies) {
    MovePointer(Entry);
    MovePointer(Entry->Guid);
  }
  for (auto &[Notify, Ppi] : mPendingDispatch) {
    MovePointer(Notify);
    MovePointer(Ppi);
  }
  for (auto &Record : mAllocations) Record.Address = uint32_t(Moved(Record.Address));

  // Cache-as-RAM is gone: a stale pointer into it now faults.
  mprotect(mTempRam, mTempSize, PROT_NONE);
  mMemoryInstalled = true;
  return InstallPpi(&mMemoryDiscoveredDescriptor);
}

void PeiFoundation::SignalEndOfPei() { InstallPpi(&mEndOfPeiDescriptor); }

std::vector<GuidHobView> PeiFoundation::GuidHobs() const {
  std::vector<GuidHobView> Views;
  for (EFI_PEI_HOB_POINTERS Hob{reinterpret_cast<EFI_HOB_GENERIC_HEADER *>(mPhit)}; !END_OF_HOB_LIST(Hob);
       Hob.Raw += Hob.Header->HobLength) {
    if (Hob.Header->HobLength == 0) break;
    if (Hob.Header->HobType != EFI_HOB_TYPE_GUID_EXTENSION) continue;
    auto It = mRequestedLengths.find(Addr(Hob.Raw) - Addr(mPhit));
    const uint16_t Requested = It == mRequestedLengths.end() ? Hob.Header->HobLength : It->second;
    Views.push_back({Hob.Guid->Name, Addr(Hob.Raw), Hob.Header->HobLength, Requested,
                     Hob.Raw + sizeof(EFI_HOB_GUID_TYPE),
                     Requested > sizeof(EFI_HOB_GUID_TYPE) ? uint32_t(Requested - sizeof(EFI_HOB_GUID_TYPE)) : 0});
  }
  return Views;
}

std::vector<GuidHobView> PeiFoundation::GuidHobs(const EFI_GUID &Name) const {
  std::vector<GuidHobView> Views;
  for (const auto &View : GuidHobs()) {
    if (SameGuid(&View.Name, &Name)) Views.push_back(View);
  }
  return Views;
}

// Firmware volumes.

const EFI_FIRMWARE_VOLUME_HEADER *PeiFoundation::VolumeOf(const void *Address) const {
  const uint32_t At = Addr(Address);
  for (const uint8_t *Volume : mVolumes) {
    const auto *Header = reinterpret_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Volume);
    if (At >= Addr(Volume) && At < Addr(Volume) + Header->FvLength) return Header;
  }
  return nullptr;
}

bool PeiFoundation::IsLiveFile(const EFI_FFS_FILE_HEADER *File, bool ErasePolarity) const {
  const uint8_t State = ErasePolarity ? uint8_t(~File->State) : File->State;
  return (State & EFI_FILE_HEADER_VALID) && (State & EFI_FILE_DATA_VALID) && !(State & EFI_FILE_DELETED) &&
         !(State & EFI_FILE_HEADER_INVALID);
}

EFI_STATUS PeiFoundation::FfsFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *Volume) {
  if (Volume == nullptr) return EFI_INVALID_PARAMETER;
  if (Instance >= mVolumes.size()) return EFI_NOT_FOUND;
  *Volume = const_cast<uint8_t *>(mVolumes[Instance]);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::FfsFindNextFile(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE *File) {
  if (Volume == nullptr || File == nullptr) return EFI_INVALID_PARAMETER;
  const auto *Fv = static_cast<const EFI_FIRMWARE_VOLUME_HEADER *>(Volume);
  if (VolumeOf(Fv) != Fv || Fv->Signature != EFI_FVH_SIGNATURE) return EFI_INVALID_PARAMETER;
  const bool Erase = (Fv->Attributes & EFI_FVB2_ERASE_POLARITY) != 0;
  const uint32_t Start = Addr(Fv), End = Start + uint32_t(Fv->FvLength);
  uint32_t At = Start + ALIGN_VALUE(uint32_t(Fv->HeaderLength), 8u);
  if (*File != nullptr) {
    const auto *Previous = static_cast<const EFI_FFS_FILE_HEADER *>(*File);
    if (VolumeOf(Previous) != Fv) return EFI_INVALID_PARAMETER;
    At = Addr(Previous) + ALIGN_VALUE(FfsSize24(Previous->Size), 8u);
  }
  while (At + sizeof(EFI_FFS_FILE_HEADER) <= End) {
    const auto *Header = Ptr<const EFI_FFS_FILE_HEADER>(At);
    const uint32_t Size = FfsSize24(Header->Size);
    if (Size == 0xFFFFFF || Size < sizeof(EFI_FFS_FILE_HEADER) || At + Size > End) break;  // erased or corrupt
    if (IsLiveFile(Header, Erase) && (Type == EFI_FV_FILETYPE_ALL || Header->Type == Type)) {
      *File = const_cast<EFI_FFS_FILE_HEADER *>(Header);
      return EFI_SUCCESS;
    }
    At += ALIGN_VALUE(Size, 8u);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiFoundation::FfsFindFileByName(const EFI_GUID *Name, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE *File) {
  if (Name == nullptr || Volume == nullptr || File == nullptr) return EFI_INVALID_PARAMETER;
  EFI_PEI_FILE_HANDLE Candidate = nullptr;
  while (FfsFindNextFile(EFI_FV_FILETYPE_ALL, Volume, &Candidate) == EFI_SUCCESS) {
    if (SameGuid(&static_cast<const EFI_FFS_FILE_HEADER *>(Candidate)->Name, Name)) {
      *File = Candidate;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiFoundation::FfsFindSectionData(EFI_SECTION_TYPE Type, EFI_PEI_FILE_HANDLE File, void **Data) {
  if (File == nullptr || Data == nullptr) return EFI_INVALID_PARAMETER;
  const auto *Header = static_cast<const EFI_FFS_FILE_HEADER *>(File);
  if (VolumeOf(Header) == nullptr) return EFI_INVALID_PARAMETER;
  const uint32_t End = Addr(Header) + FfsSize24(Header->Size);
  uint32_t At = Addr(Header) + sizeof(EFI_FFS_FILE_HEADER);
  while (At + sizeof(EFI_COMMON_SECTION_HEADER) <= End) {
    const auto *Section = Ptr<const EFI_COMMON_SECTION_HEADER>(At);
    const uint32_t Size = FfsSize24(Section->Size);
    if (Size < sizeof(EFI_COMMON_SECTION_HEADER) || At + Size > End) break;
    if (Section->Type == Type) {
      *Data = Ptr<void>(At + sizeof(EFI_COMMON_SECTION_HEADER));
      return EFI_SUCCESS;
    }
    At += ALIGN_VALUE(Size, 4u);
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiFoundation::FfsGetFileInfo(EFI_PEI_FILE_HANDLE File, EFI_FV_FILE_INFO *Info) {
  if (File == nullptr || Info == nullptr) return EFI_INVALID_PARAMETER;
  auto *Header = static_cast<EFI_FFS_FILE_HEADER *>(File);
  if (VolumeOf(Header) == nullptr) return EFI_INVALID_PARAMETER;
  Info->FileName = Header->Name;
  Info->FileType = Header->Type;
  Info->FileAttributes = Header->Attributes;
  Info->Buffer = Header + 1;
  Info->BufferSize = FfsSize24(Header->Size) - sizeof(EFI_FFS_FILE_HEADER);
  return EFI_SUCCESS;
}

}  // namespace Emu
