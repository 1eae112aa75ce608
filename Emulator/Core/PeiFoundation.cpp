/*
 * Joins the PEI memory, the PPI database and the volume services into one set of PEI services and
 * ties them to the machine's engine. The constructor builds the services table in firmware memory,
 * maps both RAMs and registers for volume reports; the destructor undoes the mappings.
 * InstallPermanentMemory is the turning point between them: it moves the HOB list and pages,
 * rebases the PPI database and only then signals the change.
 */
#include "Emulator/PeiFoundation.h"

#include <Ppi/Signals.h>

#include <cstdio>

#include "Emulator/DepexExpression.h"
#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

// A signal PPI of the Foundation's own, in firmware memory with its GUID.
EFI_PEI_PPI_DESCRIPTOR *SignalDescriptor(FirmwareMemory &Memory,
                                         const EFI_GUID &Guid) {
  auto *Descriptor = Memory.New<EFI_PEI_PPI_DESCRIPTOR>();
  // The terminate flag makes this one descriptor a complete list for InstallPpi. The GUID alone
  // carries the signal, so there is no interface to point to.
  Descriptor->Flags =
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  Descriptor->Guid = Memory.Copy(Guid);
  Descriptor->Ppi = nullptr;
  return Descriptor;
}

} // namespace

std::string GuidToString(const EFI_GUID &G) { return FormatGuid(G); }

PeiFoundation::PeiFoundation(Machine &Board, const MemoryConfig &Memory,
                             const AllocationFaultConfig &Faults,
                             uint32_t BootMode)
    : mMachine(Board), mBootMode(BootMode), mMemory(Memory, Faults, BootMode),
      mPpis([this](EFI_PEI_NOTIFY_DESCRIPTOR *Notify, void *Ppi) {
        CallFirmwareNotify(mMachine, Notify, Services(), Ppi);
      }) {
  RegisterFoundation(this);
  FirmwareMemory &Data = mMachine.FirmwareData();
  mServicesTable = Data.New<EFI_PEI_SERVICES>();
  mServicesTablePointer = Data.New<EFI_PEI_SERVICES *>();
  *mServicesTablePointer = mServicesTable;
  mMemoryDiscovered = SignalDescriptor(Data, gEfiPeiMemoryDiscoveredPpiGuid);
  mEndOfPei = SignalDescriptor(Data, gEfiEndOfPeiSignalPpiGuid);
  FillServicesTable();
  // Firmware reaches the services through a pointer to the table pointer, so both live in firmware
  // memory, and the table is filled before the machine gets the address.
  mMachine.SetServicesPointer(mServicesTablePointer);
  FirmwareEngine &E = mMachine.Engine();
  E.MapMemory(mMemory.TemporaryRamBase(), mMemory.TemporaryRamSize(),
              Ptr<void>(mMemory.TemporaryRamBase()), FirmwareEngine::Memory::Ram,
              "temporary RAM");
  E.MapMemory(mMemory.PermanentRamBase(), mMemory.PermanentRamSize(),
              Ptr<void>(mMemory.PermanentRamBase()), FirmwareEngine::Memory::Ram,
              "permanent memory");
  // Volumes that PEIMs report join the ones FfsFindNextVolume walks. The
  // notification is the Foundation's own: firmware reaches it as an export.
  EFI_PEI_NOTIFY_DESCRIPTOR *Report = mVolumeServices.MakeReportNotify(Data);
  Report->Notify = E.Exported(Report->Notify, "volume report notification");
  mPpis.NotifyPpi(Report);
}

PeiFoundation::~PeiFoundation() {
  FirmwareEngine &E = mMachine.Engine();
  // InstallPermanentMemory has already unmapped temporary RAM if the move took place, so it is
  // unmapped here only when it did not.
  if (!mMemory.OnPermanentMemory())
    E.UnmapMemory(mMemory.TemporaryRamBase());
  E.UnmapMemory(mMemory.PermanentRamBase());
  RegisterFoundation(nullptr);
}

EFI_STATUS PeiFoundation::GetBootMode(EFI_BOOT_MODE *Mode) {
  if (Mode == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::Out(Mode, "BootMode");
  *Mode = mBootMode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::SetBootMode(EFI_BOOT_MODE Mode) {
  mBootMode = Mode;
  // The mode is kept here for GetBootMode and also by the memory, whose hand-off HOB carries it;
  // both must change together.
  mMemory.SetBootMode(Mode);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::GetHobList(void **HobList) {
  if (HobList == nullptr)
    return EFI_INVALID_PARAMETER;
  // The list's address changes with the move to permanent memory, so a pointer fetched before it
  // must be fetched again.
  Guest::Out(HobList, "HobList");
  *HobList = mMemory.Phit();
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::InstallPermanentMemory() {
  // A second call succeeds without moving anything or signalling again.
  if (mMemory.OnPermanentMemory())
    return EFI_SUCCESS;
  const MemoryMove Move = mMemory.MoveToPermanentMemory();
  // Cache-as-RAM is gone for firmware under every engine, and for the
  // checks of what the database keeps, which follow the move.
  mMachine.Engine().UnmapMemory(mMemory.TemporaryRamBase());
  // The database still holds addresses in temporary RAM, and the HOB list and the pages moved by
  // different distances, so it needs the whole move. This comes before the signal so that the
  // notifies it triggers find rebased entries.
  mPpis.Rebase(Move);
  return InstallPpi(mMemoryDiscovered);
}

void PeiFoundation::SignalEndOfPei() { InstallPpi(mEndOfPei); }

// Gives null when the PPI is absent, when the database is corrupted, or when fewer than Size bytes
// are readable at the interface.
void *PeiFoundation::FindPpi(const EFI_GUID &Guid, UINTN Instance, size_t Size) {
  void *Ppi = nullptr;
  try {
    if (mPpis.LocatePpi(&Guid, Instance, nullptr, &Ppi) != EFI_SUCCESS) return nullptr;
  } catch (const GuestFaultError &) {
    return nullptr;  // the record of the corruption is the engine's
  }
  return Guest::Holds(Addr(Ppi), Size, GuestAccess::Read) ? Ppi : nullptr;
}

// Keeps list order and gives an empty vector when no name matches. The views point into the HOB
// list, so they do not outlast a move of it.
std::vector<GuidHobView> PeiFoundation::GuidHobs(const EFI_GUID &Name) const {
  std::vector<GuidHobView> Views;
  for (const auto &View : GuidHobs()) {
    if (SameGuid(&View.Name, &Name))
      Views.push_back(View);
  }
  return Views;
}

} // namespace Emu
