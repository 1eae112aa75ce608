/*
 * Keeps the installed PPIs and the registered notifications as lists of pointers to the callers'
 * own descriptors, and matches the two by GUID. Installing a PPI runs matching callbacks before
 * the call returns, but queues matching dispatch notifications until RunPendingDispatchNotifies
 * drains the queue. Registering a notification does the same against what is already installed, so
 * either side may come first. Since descriptors are not copied, Rebase has to follow them when
 * their memory moves.
 */
#include "Emulator/PeiPpiDatabase.h"

#include "Emulator/PeiHobMemory.h"
#include "Emulator/Trace.h"
#include "FoundationSupport.h"

namespace Emu {

bool PeiPpiDatabase::IsInstalled(const EFI_GUID &Guid) const {
  for (auto *Descriptor : mPpis) {
    if (SameGuid(Descriptor->Guid, &Guid))
      return true;
  }
  return false;
}

size_t PeiPpiDatabase::CallbackCount(const EFI_GUID &Guid) const {
  size_t Count = 0;
  for (const auto *Entry : mCallbacks)
    Count += SameGuid(Entry->Guid, &Guid) ? 1 : 0;
  return Count;
}

// A callback registered during this run is missing from the snapshot, but NotifyPpi has already
// run it against the installed PPIs, this one among them. Dispatch notifications are only queued
// here.
void PeiPpiDatabase::RunCallbacksFor(EFI_PEI_PPI_DESCRIPTOR *Installed) {
  // A callback may register or install more; iterate over a snapshot.
  const auto Callbacks = mCallbacks;
  for (auto *Entry : Callbacks) {
    if (SameGuid(Entry->Guid, Installed->Guid)) {
      mCallNotify(Entry, Installed->Ppi);
    }
  }
  for (auto *Dispatch : mDispatchNotifies) {
    if (SameGuid(Dispatch->Guid, Installed->Guid))
      mPendingDispatch.emplace_back(Dispatch, Installed);
  }
}

// The whole list is checked before anything is stored, so a bad entry leaves the database
// unchanged. All entries then go in before the first callback runs: a callback for the first PPI
// can already locate the last.
EFI_STATUS PeiPpiDatabase::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List) {
  if (List == nullptr)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_PEI_PPI_DESCRIPTOR *> Entries;
  for (auto *Entry = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(List);; ++Entry) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 ||
        Entry->Guid == nullptr)
      return EFI_INVALID_PARAMETER;
    Entries.push_back(Entry);
    if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      break;
    // Tested after the terminator, so a list of 257 entries passes if its last one terminates it;
    // otherwise the walk stops there.
    if (Entries.size() > 256)
      return EFI_INVALID_PARAMETER; // no terminator in sight
  }
  for (auto *Entry : Entries) {
    mPpis.push_back(Entry);
    mPpiLog.push_back({*Entry->Guid, Entry, Entry->Ppi});
    TraceRecordGuid(TraceKind::PpiInstall, Entry->Guid, Addr(Entry), Addr(Entry->Ppi), {},
                    TraceActive() ? "PPI " + TraceHex(Addr(Entry->Ppi), 8) : std::string());
  }
  for (auto *Entry : Entries)
    RunCallbacksFor(Entry);
  return EFI_SUCCESS;
}

EFI_STATUS PeiPpiDatabase::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *Old,
                                        const EFI_PEI_PPI_DESCRIPTOR *New) {
  if (Old == nullptr || New == nullptr ||
      (New->Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0)
    return EFI_INVALID_PARAMETER;
  // Old is matched by descriptor address, not by GUID. New takes over its slot, so the instance
  // order seen by LocatePpi stays the same.
  for (auto &Entry : mPpis) {
    if (Entry == Old) {
      Entry = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(New);
      mPpiLog.push_back({*New->Guid, Entry, New->Ppi});
      TraceRecordGuid(TraceKind::PpiInstall, New->Guid, Addr(New), Addr(New->Ppi), "again",
                      TraceActive() ? "PPI " + TraceHex(Addr(New->Ppi), 8) : std::string());
      // The function returns right after this, because a callback that installs a PPI may grow
      // mPpis and leave the Entry reference dangling.
      RunCallbacksFor(Entry);
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiPpiDatabase::LocatePpi(const EFI_GUID *Guid, UINTN Instance,
                                     EFI_PEI_PPI_DESCRIPTOR **Descriptor,
                                     void **Ppi) {
  if (Guid == nullptr || Ppi == nullptr)
    return EFI_INVALID_PARAMETER;
  UINTN Seen = 0;
  for (auto *Entry : mPpis) {
    if (!SameGuid(Entry->Guid, Guid))
      continue;
    // Instance counts only entries with this GUID, in list order from 0: instance 1 passes over
    // the first match and returns the second.
    if (Seen++ == Instance) {
      if (Descriptor != nullptr)
        *Descriptor = Entry;
      *Ppi = Entry->Ppi;
      return EFI_SUCCESS;
    }
  }
  return EFI_NOT_FOUND;
}

EFI_STATUS PeiPpiDatabase::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *List) {
  if (List == nullptr)
    return EFI_INVALID_PARAMETER;
  std::vector<EFI_PEI_NOTIFY_DESCRIPTOR *> Entries;
  for (auto *Entry = const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(List);; ++Entry) {
    if ((Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 ||
        Entry->Guid == nullptr || Entry->Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Entries.push_back(Entry);
    if (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      break;
    if (Entries.size() > 256)
      return EFI_INVALID_PARAMETER;
  }
  for (auto *Entry : Entries) {
    const bool Callback = (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    TraceRecordGuid(TraceKind::PpiNotify, Entry->Guid, Addr(Entry), 0,
                    Callback ? "register callback" : "register dispatch");
    if (Callback) {
      mCallbacks.push_back(Entry);
      // A callback for a PPI that is already installed runs at once.
      const auto Installed = mPpis;
      for (auto *Ppi : Installed) {
        if (SameGuid(Ppi->Guid, Entry->Guid))
          mCallNotify(Entry, Ppi->Ppi);
      }
    } else {
      mDispatchNotifies.push_back(Entry);
      for (auto *Ppi : mPpis) {
        if (SameGuid(Ppi->Guid, Entry->Guid))
          mPendingDispatch.emplace_back(Entry, Ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

void PeiPpiDatabase::RunPendingDispatchNotifies() {
  while (!mPendingDispatch.empty()) {
    // The pair is copied out and removed before the call, since the notification may install PPIs
    // and grow the queue. Whatever it adds is run by this same loop.
    auto [Notify, Ppi] = mPendingDispatch.front();
    mPendingDispatch.erase(mPendingDispatch.begin());
    mCallNotify(Notify, Ppi->Ppi);
  }
}

void PeiPpiDatabase::Rebase(const MemoryMove &Move) {
  for (auto *&Descriptor : mPpis) {
    // The list's pointer moves first, so that the next two lines update the fields of the
    // descriptor at its new place.
    Move.Pointer(Descriptor);
    Move.Pointer(Descriptor->Guid);
    Move.Pointer(Descriptor->Ppi);
  }
  for (auto &Record : mPpiLog) {
    Move.Pointer(Record.Descriptor);
    Move.Pointer(Record.Ppi);
  }
  for (auto *&Entry : mCallbacks) {
    Move.Pointer(Entry);
    Move.Pointer(Entry->Guid);
  }
  for (auto *&Entry : mDispatchNotifies) {
    Move.Pointer(Entry);
    Move.Pointer(Entry->Guid);
  }
  for (auto &[Notify, Ppi] : mPendingDispatch) {
    Move.Pointer(Notify);
    Move.Pointer(Ppi);
  }
}

} // namespace Emu
