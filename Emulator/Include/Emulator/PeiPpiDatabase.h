// The Foundation's PPI database: installation, reinstallation and location of
// PPIs, and notifications: callbacks run synchronously (at once when the PPI
// is already installed), dispatch notifications wait until the running
// module returns.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include <PiPei.h>

namespace Emu {

struct MemoryMove;

struct PpiRecord {
  EFI_GUID Guid;
  EFI_PEI_PPI_DESCRIPTOR *Descriptor;
  void *Ppi;
};

class PeiPpiDatabase {
public:
  // Calls a notification function of firmware with the PPI it is told of.
  using NotifyCaller =
      std::function<void(EFI_PEI_NOTIFY_DESCRIPTOR *Notify, void *Ppi)>;
  explicit PeiPpiDatabase(NotifyCaller CallNotify)
      : mCallNotify(std::move(CallNotify)) {}

  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List);
  EFI_STATUS ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *Old,
                          const EFI_PEI_PPI_DESCRIPTOR *New);
  EFI_STATUS LocatePpi(const EFI_GUID *Guid, UINTN Instance,
                       EFI_PEI_PPI_DESCRIPTOR **Descriptor, void **Ppi);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *List);
  void RunPendingDispatchNotifies();

  // Descriptors, GUIDs and interfaces that pointed into moved memory follow
  // it, as the PEI core does after migrating temporary RAM.
  void Rebase(const MemoryMove &Move);

  const std::vector<PpiRecord> &InstalledPpis() const { return mPpiLog; }
  bool IsInstalled(const EFI_GUID &Guid) const;
  size_t CallbackCount(const EFI_GUID &Guid) const;

private:
  void RunCallbacksFor(EFI_PEI_PPI_DESCRIPTOR *Installed);

  NotifyCaller mCallNotify;
  std::vector<PpiRecord> mPpiLog;              // every installation, in order
  std::vector<EFI_PEI_PPI_DESCRIPTOR *> mPpis; // the database
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR *> mCallbacks;
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR *> mDispatchNotifies;
  std::vector<std::pair<EFI_PEI_NOTIFY_DESCRIPTOR *, EFI_PEI_PPI_DESCRIPTOR *>>
      mPendingDispatch;
};

} // namespace Emu
