#include "Emulator/PeiFoundation.h"

#include <Ppi/Signals.h>

#include <cstdio>

#include "Emulator/Machine.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

EFI_PEI_PPI_DESCRIPTOR mMemoryDiscoveredDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiPeiMemoryDiscoveredPpiGuid, nullptr};
EFI_PEI_PPI_DESCRIPTOR mEndOfPeiDescriptor = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    &gEfiEndOfPeiSignalPpiGuid, nullptr};

} // namespace

std::string GuidToString(const EFI_GUID &G) {
  char Text[40];
  std::snprintf(Text, sizeof(Text),
                "%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", G.Data1,
                G.Data2, G.Data3, G.Data4[0], G.Data4[1], G.Data4[2],
                G.Data4[3], G.Data4[4], G.Data4[5], G.Data4[6], G.Data4[7]);
  return Text;
}

PeiFoundation::PeiFoundation(Machine &Board, const MemoryConfig &Memory,
                             const AllocationFaultConfig &Faults,
                             uint32_t BootMode)
    : mMachine(Board), mBootMode(BootMode), mMemory(Memory, Faults, BootMode),
      mPpis([this](EFI_PEI_NOTIFY_DESCRIPTOR *Notify, void *Ppi) {
        CallFirmwareNotify(Notify, Services(), Ppi);
      }) {
  RegisterFoundation(this);
  FillServicesTable();
  mMachine.SetServicesPointer(&mServicesTablePointer);
  // Volumes that PEIMs report join the ones FfsFindNextVolume walks.
  mPpis.NotifyPpi(mVolumeServices.ReportNotify());
}

PeiFoundation::~PeiFoundation() { RegisterFoundation(nullptr); }

EFI_STATUS PeiFoundation::GetBootMode(EFI_BOOT_MODE *Mode) {
  if (Mode == nullptr)
    return EFI_INVALID_PARAMETER;
  *Mode = mBootMode;
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::SetBootMode(EFI_BOOT_MODE Mode) {
  mBootMode = Mode;
  mMemory.SetBootMode(Mode);
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::GetHobList(void **HobList) {
  if (HobList == nullptr)
    return EFI_INVALID_PARAMETER;
  *HobList = mMemory.Phit();
  return EFI_SUCCESS;
}

EFI_STATUS PeiFoundation::InstallPermanentMemory() {
  if (mMemory.OnPermanentMemory())
    return EFI_SUCCESS;
  mPpis.Rebase(mMemory.MoveToPermanentMemory());
  return InstallPpi(&mMemoryDiscoveredDescriptor);
}

void PeiFoundation::SignalEndOfPei() { InstallPpi(&mEndOfPeiDescriptor); }

std::vector<GuidHobView> PeiFoundation::GuidHobs(const EFI_GUID &Name) const {
  std::vector<GuidHobView> Views;
  for (const auto &View : GuidHobs()) {
    if (SameGuid(&View.Name, &Name))
      Views.push_back(View);
  }
  return Views;
}

} // namespace Emu
