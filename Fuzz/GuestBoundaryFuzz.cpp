// The guest boundary without /dev/kvm: the Foundation's services called as
// firmware calls them, with arguments and guest memory from the input, on a
// board whose engine maps only what a guest would have (PEI memory, the
// board's firmware memory and an arena of input bytes), with no-access
// pages around the arena and a no-access block of addresses the input may
// also pick. Judged by: no host access outside the guest map (an unchecked
// one faults on those pages), and every refusal named (service, argument,
// what is wrong). Refusals come back to the harness as GuestFaultError
// instead of halting the processor, so a run leaves no thread behind.
#include <PiPei.h>
#include <sys/mman.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Emulator/FirmwareEngine.h"
#include "Emulator/FirmwareMemory.h"
#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "FuzzSupport.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#include <sanitizer/asan_interface.h>
#endif
#endif
#ifndef ASAN_UNPOISON_MEMORY_REGION
#define ASAN_UNPOISON_MEMORY_REGION(Address, Size) ((void)(Address), (void)(Size))
#endif

namespace {

constexpr uint32_t kPage = 0x1000;
constexpr uint32_t kArenaSize = 4 * kPage;
constexpr uint32_t kForbiddenSize = 4 * kPage;

// The arena between two no-access pages, and a no-access block elsewhere:
// mapped once for the process.
struct GuestPages {
  uint8_t *Guard = nullptr;   // guard page, arena, guard page
  uint8_t *Arena = nullptr;
  uint8_t *Forbidden = nullptr;
  GuestPages() {
    Guard = static_cast<uint8_t *>(mmap(nullptr, kArenaSize + 2 * kPage, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    Arena = Guard + kPage;
    mprotect(Arena, kArenaSize, PROT_READ | PROT_WRITE);
    Forbidden = static_cast<uint8_t *>(mmap(nullptr, kForbiddenSize, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  }
};
GuestPages &Pages() {
  static GuestPages P;
  return P;
}

uint32_t Addr(const void *P) { return uint32_t(reinterpret_cast<uintptr_t>(P)); }

// Host code as firmware, as the host engine runs it, but with the map a
// guest would have; a stop is handed back to the harness.
class FuzzEngine final : public Emu::FirmwareEngine {
public:
  FuzzEngine(Emu::Machine &Board, Emu::PeiFoundation &Foundation) : mBoard(Board), mFoundation(Foundation) {}
  const char *Name() const override { return "fuzz"; }
  uint32_t Export(const void *Function, const char *) override { return Addr(Function); }
  uint64_t Call(Emu::Processor &, uint32_t, std::initializer_list<uint32_t>) override { return 0; }
  uint64_t ReadMm7(Emu::Processor &) override { return 0; }
  void UnmapMemory(uint32_t) override { GuestMapChanged(); }
  std::string ModuleAt(uint32_t, uint32_t &Offset) const override {
    Offset = 0;
    return {};
  }
  bool FindGuestRange(uint32_t Address, Emu::GuestRange &Range) override {
    const Emu::PeiHobMemory &Memory = mFoundation.Memory();
    const Emu::GuestRange Ranges[] = {
        {Addr(Pages().Arena), uint64_t(Addr(Pages().Arena)) + kArenaSize, true},
        {mBoard.FirmwareData().Base(), uint64_t(mBoard.FirmwareData().Base()) + mBoard.FirmwareData().Size(), true},
        {Memory.PermanentRamBase(), uint64_t(Memory.PermanentRamBase()) + Memory.PermanentRamSize(), true},
        {Memory.TemporaryRamBase(),
         Memory.OnPermanentMemory() ? 0 : uint64_t(Memory.TemporaryRamBase()) + Memory.TemporaryRamSize(), true},
    };
    for (const Emu::GuestRange &R : Ranges) {
      if (Address >= R.Base && Address < R.End) {
        Range = R;
        return true;
      }
    }
    return false;
  }

protected:
  [[noreturn]] void Halt(Emu::Processor &, const Emu::GuestStop &Stop) override { throw Emu::GuestFaultError(Stop); }

private:
  Emu::Machine &mBoard;
  Emu::PeiFoundation &mFoundation;
};

// Addresses the input picks: in the arena, at its edges, on the no-access
// pages, in PEI memory the Foundation handed out, in a volume, or any.
class Pointers {
public:
  Pointers(Fuzz::Input &In, Emu::PeiFoundation &F) : mIn(In), mFoundation(F) {}
  void Remember(const void *P) {
    if (P != nullptr && mHanded.size() < 64) mHanded.push_back(Addr(P));
  }
  uint32_t Next() {
    const uint8_t Kind = mIn.U8();
    const uint32_t Arena = Addr(Pages().Arena);
    switch (Kind % 8) {
      case 0: return 0;
      case 1: return Arena + mIn.U16() % kArenaSize;
      case 2: return Arena + kArenaSize - 1 - mIn.U8() % 32;  // a span that runs onto the guard page
      case 3: return Addr(Pages().Forbidden) + mIn.U16() % kForbiddenSize;
      case 4: return Arena - 1 - mIn.U8() % 16;               // just below the arena
      case 5: return mHanded.empty() ? Arena : mHanded[mIn.U8() % mHanded.size()] + mIn.U8() % 64;
      case 6: {
        const auto &Volumes = mFoundation.Volumes();
        return Volumes.empty() ? Arena : Addr(Volumes[mIn.U8() % Volumes.size()]) + mIn.U16() % 0x2000;
      }
      default: return mIn.U32();
    }
  }
  template <typename T> T *As() { return reinterpret_cast<T *>(uintptr_t(Next())); }

private:
  Fuzz::Input &mIn;
  Emu::PeiFoundation &mFoundation;
  std::vector<uint32_t> mHanded;
};

// All of PEI memory is the guest's to hand over here, owned or not: the
// marks of what the Foundation handed out are for the other targets, and a
// guest may name any of it. What the guest map leaves out stays out.
void UnpoisonPeiMemory(Emu::PeiFoundation &F) {
  const Emu::PeiHobMemory &Memory = F.Memory();
  ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(uintptr_t(Memory.PermanentRamBase())), Memory.PermanentRamSize());
  if (!Memory.OnPermanentMemory()) {
    ASAN_UNPOISON_MEMORY_REGION(reinterpret_cast<void *>(uintptr_t(Memory.TemporaryRamBase())),
                                Memory.TemporaryRamSize());
  }
}

// One service call, as firmware makes it, through the services table.
void CallOne(Fuzz::Input &In, Pointers &P, Emu::PeiFoundation &F) {
  EFI_PEI_SERVICES **Ps = F.Services();
  const EFI_PEI_SERVICES *S = *Ps;
  auto *Cps = const_cast<CONST EFI_PEI_SERVICES **>(Ps);
  switch (In.U8() % 18) {
    case 0: S->InstallPpi(Cps, P.As<EFI_PEI_PPI_DESCRIPTOR>()); break;
    case 1: S->ReInstallPpi(Cps, P.As<EFI_PEI_PPI_DESCRIPTOR>(), P.As<EFI_PEI_PPI_DESCRIPTOR>()); break;
    case 2: S->LocatePpi(Cps, P.As<EFI_GUID>(), In.U8() % 4, P.As<EFI_PEI_PPI_DESCRIPTOR *>(), P.As<VOID *>()); break;
    case 3: S->NotifyPpi(Cps, P.As<EFI_PEI_NOTIFY_DESCRIPTOR>()); break;
    case 4: S->GetBootMode(Cps, P.As<EFI_BOOT_MODE>()); break;
    case 5: S->GetHobList(Cps, P.As<VOID *>()); break;
    case 6: {
      VOID **Out = In.Bit() ? P.As<VOID *>() : nullptr;
      VOID *Hob = nullptr;
      if (S->CreateHob(Cps, In.U16(), In.U16(), Out != nullptr ? Out : &Hob) == EFI_SUCCESS) P.Remember(Out ? *Out : Hob);
      break;
    }
    case 7: {
      VOID *Pool = nullptr;
      VOID **Out = In.Bit() ? P.As<VOID *>() : &Pool;
      if (S->AllocatePool(Cps, In.U16(), Out) == EFI_SUCCESS && Out != nullptr) P.Remember(*Out);
      break;
    }
    case 8: {
      EFI_PHYSICAL_ADDRESS Memory = 0;
      EFI_PHYSICAL_ADDRESS *Out = In.Bit() ? P.As<EFI_PHYSICAL_ADDRESS>() : &Memory;
      S->AllocatePages(Cps, EfiBootServicesData, In.U8() % 4, Out);
      break;
    }
    case 9: S->CopyMem(P.As<VOID>(), P.As<VOID>(), In.U16()); break;
    case 10: S->SetMem(P.As<VOID>(), In.U16(), In.U8()); break;
    case 11: S->FfsFindNextVolume(Cps, In.U8() % 4, P.As<EFI_PEI_FV_HANDLE>()); break;
    case 12: S->FfsFindNextFile(Cps, In.U8(), P.As<VOID>(), P.As<EFI_PEI_FILE_HANDLE>()); break;
    case 13: S->FfsFindSectionData(Cps, In.U8(), P.As<VOID>(), P.As<VOID *>()); break;
    case 14: S->FfsFindFileByName(P.As<EFI_GUID>(), P.As<VOID>(), P.As<EFI_PEI_FILE_HANDLE>()); break;
    case 15: S->FfsGetFileInfo(P.As<VOID>(), P.As<EFI_FV_FILE_INFO>()); break;
    case 16: {
      // Firmware rewrites a field of the hand-off HOB, then the list is used.
      auto *Phit = reinterpret_cast<uint8_t *>(F.Phit());
      const uint64_t Value = In.Bit() ? uint64_t(P.Next()) : In.U64();
      std::memcpy(Phit + 16 + 8 * (In.U8() % 5), &Value, sizeof(Value));
      break;
    }
    default: S->InstallPeiMemory(Cps, 0, 0); break;
  }
}

// Input words planted in the arena, some of them addresses the input picks.
void FillArena(Fuzz::Input &In, Pointers &P) {
  uint8_t *Arena = Pages().Arena;
  const auto Bytes = In.Bytes(In.U16() % kArenaSize);
  std::memset(Arena, 0, kArenaSize);
  if (!Bytes.empty()) std::memcpy(Arena, Bytes.data(), Bytes.size());
  for (unsigned Words = In.U8() % 16; Words > 0; --Words) {
    const uint32_t At = (In.U16() % (kArenaSize / 4)) * 4;
    const uint32_t Value = P.Next();
    std::memcpy(Arena + At, &Value, 4);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  Fuzz::Input In(Data, Size);
  Emu::Board Board(Fuzz::QuietBoard());
  Emu::Machine &Machine = Board.GetMachine();
  Emu::PeiFoundation &Foundation = Board.Foundation();
  Machine.UseEngine(std::make_unique<FuzzEngine>(Machine, Foundation));
  Pointers P(In, Foundation);
  FillArena(In, P);
  Fuzz::OnBsp(Board, [&]() -> EFI_STATUS {
    for (unsigned Calls = 0; Calls < 24 && !In.Empty(); ++Calls) {
      try {
        UnpoisonPeiMemory(Foundation);
        CallOne(In, P, Foundation);
      } catch (const Emu::GuestFaultError &Fault) {
        const Emu::GuestStop &Stop = Fault.Stop();
        FUZZ_EXPECT(Emu::IsServiceStop(Stop.What));
        FUZZ_EXPECT(!Stop.Argument.empty() && !Stop.Detail.empty());
        FUZZ_EXPECT(!Stop.Service.empty() || Stop.What == Emu::GuestStop::Kind::PpiDatabaseCorrupted);
        return EFI_ABORTED;  // the processor would have stopped here
      }
    }
    return EFI_SUCCESS;
  });
  return 0;
}
