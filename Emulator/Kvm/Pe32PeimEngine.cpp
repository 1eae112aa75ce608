/*
 * Runs the PEIMs of a firmware volume, either as a host function registered for the file's GUID or
 * as the PE32 image in the file, called on the board's boot processor. An image linked for the
 * address where it lies is executed there; others are copied into the board's firmware memory and
 * relocated. Images are also reported to the KVM engine by name, base and size, on placement or
 * ahead of time for a whole volume. Both kinds of entry go through the same runner, which tells a
 * return from a halt.
 */
#include "Emulator/Pe32PeimEngine.h"

#include <cstring>

#include "Emulator/FfsFormat.h"
#include "Emulator/FvReader.h"
#include "Emulator/KvmEngine.h"
#include "Emulator/Machine.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/PeiFoundation.h"

namespace Emu {
namespace {

constexpr uint16_t kSubsystemEfiApplication = 10;
constexpr uint16_t kSubsystemEfiRuntimeDriver = 12;
constexpr uint32_t kPageSize = 0x1000;

// Keeps the low 32 bits, so the pointer must lie below 4 GiB to be the same address in the guest.
uint32_t Addr(const void *Pointer) { return uint32_t(reinterpret_cast<uintptr_t>(Pointer)); }

}  // namespace

Pe32PeimEngine::Pe32PeimEngine(KvmEngine &Kvm, Machine &Board, PeiFoundation &Foundation, FirmwareRunner Runner)
    : mKvm(Kvm), mBoard(Board), mFoundation(Foundation), mRunner(std::move(Runner)) {}

// A built-in takes the place of the file's own image: Run does not look at the PE32 section then,
// and AnnounceImagesInPlace passes the file over.
void Pe32PeimEngine::AddBuiltIn(const EFI_GUID &FileName, std::function<uint32_t()> Entry) {
  mBuiltIns.Add(FileName, std::move(Entry));
}

bool Pe32PeimEngine::HasBuiltIn(const EFI_GUID &FileName) const { return mBuiltIns.Find(FileName) != nullptr; }

// Where is set only on success, to the address of the image inside the volume; on failure Why
// holds the reason.
std::optional<Pe32Image> Pe32PeimEngine::ImageOf(EFI_PEI_FILE_HANDLE File, uint32_t &Where, std::string &Why) {
  void *Data = nullptr;
  if (mFoundation.FfsFindSectionData(EFI_SECTION_PE32, File, &Data) != EFI_SUCCESS || Data == nullptr) {
    Why = "the file has no PE32 section";
    return std::nullopt;
  }
  // The Foundation returns the section's contents, so the header lies just before them. Its size
  // includes the header: a section of 0x1004 bytes holds an image of 0x1000.
  const auto *Section = static_cast<const EFI_COMMON_SECTION_HEADER *>(Data) - 1;
  const uint32_t SectionSize = FfsSize24(Section->Size);
  if (SectionSize <= sizeof(EFI_COMMON_SECTION_HEADER)) {
    Why = "the PE32 section is empty";
    return std::nullopt;
  }
  std::string Error;
  auto Image = Pe32Image::Parse(static_cast<const uint8_t *>(Data), SectionSize - sizeof(EFI_COMMON_SECTION_HEADER),
                                Error);
  if (!Image) {
    Why = "the PE32 image is refused: " + Error;
    return std::nullopt;
  }
  // The bounds are inclusive, so subsystem 11, the EFI boot service driver, is accepted as well.
  if (Image->Subsystem() < kSubsystemEfiApplication || Image->Subsystem() > kSubsystemEfiRuntimeDriver) {
    Why = "the PE32 image is not an EFI image (subsystem " + std::to_string(Image->Subsystem()) + ")";
    return std::nullopt;
  }
  Where = Addr(Data);
  return Image;
}

std::optional<uint32_t> Pe32PeimEngine::Place(EFI_PEI_FILE_HANDLE File, const std::string &Name, uint32_t &Entry,
                                              std::string &Why) {
  uint32_t Base = 0;
  auto Image = ImageOf(File, Base, Why);
  if (!Image) return std::nullopt;
  std::string Error;
  // Both conditions count: an image marked for execution in place but linked for another address
  // still has to be relocated.
  if (!Image->ExecuteInPlace() || Image->ImageBase() != Base) {
    // Loaded into the board's firmware memory and relocated there: this
    // engine's own memory, so the Foundation's allocations (and the faults
    // injected into them) stay those of the host engine's boot. An image
    // larger than what is left of it is not loaded.
    if (!mBoard.FirmwareData().CanAllocate(Image->SizeOfImage(), kPageSize)) {
      Why = "the PE32 image's SizeOfImage " + std::to_string(Image->SizeOfImage()) +
            " does not fit in what is left of the board's firmware memory";
      return std::nullopt;
    }
    auto *Memory = static_cast<uint8_t *>(mBoard.FirmwareData().Allocate(Image->SizeOfImage(), kPageSize));
    Base = Addr(Memory);
    // Relocated for the address it will occupy, so the memory is allocated first. The result is a
    // separate buffer, copied below up to the size allocated.
    const auto Loaded = Image->LoadAt(Base, Error);
    if (!Loaded) {
      Why = "the PE32 image cannot be loaded: " + Error;
      return std::nullopt;
    }
    std::memcpy(Memory, Loaded->data(), std::min<size_t>(Loaded->size(), Image->SizeOfImage()));
  }
  // Registered before the entry point is returned, so the engine knows the image by the time its
  // code runs.
  mKvm.AddImage(Name, Base, Image->SizeOfImage());
  Entry = Base + Image->EntryPoint();
  return Base;
}

// A null File starts the search and each call moves it on. Files whose image is missing, refused
// or in need of relocation are skipped silently; Place reports a relocated one once it has an
// address.
void Pe32PeimEngine::AnnounceImagesInPlace(EFI_PEI_FV_HANDLE Volume) {
  EFI_PEI_FILE_HANDLE File = nullptr;
  while (mFoundation.FfsFindNextFile(EFI_FV_FILETYPE_PEIM, Volume, &File) == EFI_SUCCESS) {
    if (HasBuiltIn(static_cast<const EFI_FFS_FILE_HEADER *>(File)->Name)) continue;
    uint32_t Base = 0;
    std::string Why;
    const auto Image = ImageOf(File, Base, Why);
    if (!Image || !Image->ExecuteInPlace() || Image->ImageBase() != Base) continue;
    mKvm.AddImage(NameOf(File), Base, Image->SizeOfImage());
  }
}

// The user interface section's text, or the file's GUID when that section is missing or its text
// is empty.
std::string Pe32PeimEngine::NameOf(EFI_PEI_FILE_HANDLE File) {
  void *Data = nullptr;
  if (mFoundation.FfsFindSectionData(EFI_SECTION_USER_INTERFACE, File, &Data) == EFI_SUCCESS && Data != nullptr) {
    const auto *Section = static_cast<const EFI_COMMON_SECTION_HEADER *>(Data) - 1;
    const std::string Name = Ucs2ToUtf8(static_cast<const uint8_t *>(Data),
                                        FfsSize24(Section->Size) - uint32_t(sizeof(*Section)));
    if (!Name.empty()) return Name;
  }
  return GuidToString(static_cast<const EFI_FFS_FILE_HEADER *>(File)->Name);
}

PeimEntryResult Pe32PeimEngine::Run(EFI_PEI_FILE_HANDLE File, const std::string &Name,
                                    const std::function<void()> &AfterEntry) {
  PeimEntryResult Result;
  std::function<uint32_t()> Entry;
  if (const auto *BuiltIn = mBuiltIns.Find(static_cast<const EFI_FFS_FILE_HEADER *>(File)->Name)) {
    Entry = *BuiltIn;
  } else {
    uint32_t EntryPoint = 0;
    if (!Place(File, Name.empty() ? GuidToString(static_cast<const EFI_FFS_FILE_HEADER *>(File)->Name) : Name,
               EntryPoint, Result.Why)) {
      // Nothing has run: Why says what stopped the placement, and What keeps its initial value.
      return Result;
    }
    // EntryPoint and File are captured by value because the call happens later, inside the runner.
    // The arguments are those of a PEIM's entry point: the file handle and the PEI services.
    Entry = [this, EntryPoint, File] {
      return uint32_t(mBoard.Engine().Call(mBoard.Bsp(), EntryPoint, {Addr(File), Addr(mFoundation.Services())}));
    };
  }
  // AfterEntry runs inside the runner too, so a halt there is reported like one in the entry
  // itself. It is not reached when the entry does not return.
  const std::optional<uint32_t> Status = mRunner([&] {
    const uint32_t EntryStatus = Entry();
    if (AfterEntry) AfterEntry();
    return EntryStatus;
  });
  // No status means the firmware halted instead of returning, so Status is not set.
  if (!Status) {
    Result.What = PeimEntryResult::Outcome::Halted;
    return Result;
  }
  Result.What = PeimEntryResult::Outcome::Returned;
  Result.Status = *Status;
  return Result;
}

}  // namespace Emu
