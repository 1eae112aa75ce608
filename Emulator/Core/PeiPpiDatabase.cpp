/*
 * Keeps the PPIs and notifications that firmware registers, as pointers to descriptors in
 * firmware's own memory rather than as copies. Installing or registering checks a whole list
 * first, then records it and matches PPIs with notifications by GUID: callbacks run at once
 * through mCallNotify, while dispatch notifications wait in mPendingDispatch until
 * RunPendingDispatchNotifies drains it. Since firmware can change a descriptor later, the
 * descriptor and its GUID are checked again before each comparison. When memory moves, Rebase has
 * to run before other calls follow the stored addresses.
 */
#include "Emulator/PeiPpiDatabase.h"

#include <cstdio>

#include "Emulator/GuestMemory.h"
#include "Emulator/PeiHobMemory.h"
#include "Emulator/Trace.h"
#include "FoundationSupport.h"

namespace Emu {
namespace {

// Lists end at the entry with the terminate bit; one without it in sight is refused.
constexpr size_t kMaxListEntries = 256;

// Eight digits with leading zeros, so 0xA0 becomes "0x000000A0"; with the prefix and the final
// zero that takes 11 of the 16 bytes.
std::string HexOf(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%08X", Value);
  return Text;
}

// The GUID of an installed descriptor, where the database uses it: the
// descriptor is firmware's memory, which firmware may have rewritten or
// given up since it was installed.
template <typename Descriptor> void RequireInstalled(const Descriptor *Entry) {
  if (!Guest::Holds(Addr(Entry), sizeof(Descriptor), GuestAccess::Read)) {
    Guest::Refuse(GuestStop::Kind::PpiDatabaseCorrupted, "descriptor", Addr(Entry),
                  "an installed descriptor is no longer in guest memory");
  }
}
template <typename Descriptor> const EFI_GUID *InstalledGuid(const Descriptor *Entry) {
  // The descriptor has to be checked before its Guid field is read; the pointer found there then
  // needs a check of its own.
  RequireInstalled(Entry);
  const EFI_GUID *Guid = Entry->Guid;
  if (!Guest::Holds(Addr(Guid), sizeof(EFI_GUID), GuestAccess::Read)) {
    Guest::Refuse(GuestStop::Kind::PpiDatabaseCorrupted, "descriptor.Guid", Addr(Guid),
                  "the GUID pointer of the installed descriptor at " + HexOf(Addr(Entry)) +
                      " was rewritten to point outside guest memory");
  }
  return Guid;
}

// Moves a pointer field of an installed descriptor with the memory it
// points into, where the descriptor can be written (one in flash stays).
template <typename T> void MoveField(const MemoryMove &Move, T *&Field) {
  const uint32_t Address = Addr(Field);
  // An address the move does not change needs no write, so the descriptor is not even tested for
  // being writable.
  if (Move(Address) == Address) return;
  if (!Guest::Holds(Addr(&Field), sizeof(Field), GuestAccess::Write)) return;
  Move.Pointer(Field);
}

} // namespace

bool PeiPpiDatabase::IsInstalled(const EFI_GUID &Guid) const {
  for (auto *Descriptor : mPpis) {
    if (SameGuid(InstalledGuid(Descriptor), &Guid))
      return true;
  }
  return false;
}

// Counts callback registrations only; dispatch notifications for the same GUID are not included.
size_t PeiPpiDatabase::CallbackCount(const EFI_GUID &Guid) const {
  size_t Count = 0;
  for (const auto *Entry : mCallbacks)
    Count += SameGuid(InstalledGuid(Entry), &Guid) ? 1 : 0;
  return Count;
}

void PeiPpiDatabase::RunCallbacksFor(EFI_PEI_PPI_DESCRIPTOR *Installed) {
  // A callback may register or install more; iterate over a snapshot.
  const auto Callbacks = mCallbacks;
  // Callbacks run before the dispatch notifications are queued, and in the order they were
  // registered.
  for (auto *Entry : Callbacks) {
    if (SameGuid(InstalledGuid(Entry), InstalledGuid(Installed))) {
      mCallNotify(Entry, Installed->Ppi);
    }
  }
  for (auto *Dispatch : mDispatchNotifies) {
    if (SameGuid(InstalledGuid(Dispatch), InstalledGuid(Installed)))
      mPendingDispatch.emplace_back(Dispatch, Installed);
  }
}

EFI_STATUS PeiPpiDatabase::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *List) {
  if (List == nullptr)
    return EFI_INVALID_PARAMETER;
  // Entries are only collected here. A bad entry anywhere in the list returns before mPpis is
  // touched, so a list is installed whole or not at all.
  std::vector<EFI_PEI_PPI_DESCRIPTOR *> Entries;
  for (auto *Entry = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(List);; ++Entry) {
    const int Index = int(Entries.size());
    const EFI_PEI_PPI_DESCRIPTOR &Descriptor = Guest::In(Entry, "PpiList", Index);
    if ((Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 ||
        Descriptor.Guid == nullptr)
      return EFI_INVALID_PARAMETER;
    Guest::In(Descriptor.Guid, "PpiList.Guid", Index);
    Entries.push_back(Entry);
    if (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      break;
    // Tested after the terminate bit, so the walk gives up once 257 entries have gone by without
    // one.
    if (Entries.size() > kMaxListEntries)
      return EFI_INVALID_PARAMETER; // no terminator in sight
  }
  for (auto *Entry : Entries) {
    mPpis.push_back(Entry);
    mPpiLog.push_back({*Entry->Guid, Entry, Entry->Ppi});
    TraceRecordGuid(TraceKind::PpiInstall, Entry->Guid, Addr(Entry), Addr(Entry->Ppi), {},
                    TraceActive() ? "PPI " + TraceHex(Addr(Entry->Ppi), 8) : std::string());
  }
  // A separate pass, after the whole list is recorded: a callback for the first PPI can already
  // locate the last one.
  for (auto *Entry : Entries)
    RunCallbacksFor(Entry);
  return EFI_SUCCESS;
}

EFI_STATUS PeiPpiDatabase::ReInstallPpi(const EFI_PEI_PPI_DESCRIPTOR *Old,
                                        const EFI_PEI_PPI_DESCRIPTOR *New) {
  if (Old == nullptr || New == nullptr)
    return EFI_INVALID_PARAMETER;
  const EFI_PEI_PPI_DESCRIPTOR &Descriptor = Guest::In(New, "NewPpi");
  if ((Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_PPI) == 0 || Descriptor.Guid == nullptr)
    return EFI_INVALID_PARAMETER;
  Guest::In(Descriptor.Guid, "NewPpi.Guid");
  for (auto &Entry : mPpis) {
    if (Entry == Old) {
      // The new descriptor takes the old one's place in mPpis, so the PPI keeps its position in
      // the instance order that LocatePpi counts. Old is compared by address only and never read.
      Entry = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(New);
      mPpiLog.push_back({*New->Guid, Entry, New->Ppi});
      TraceRecordGuid(TraceKind::PpiInstall, New->Guid, Addr(New), Addr(New->Ppi), "again",
                      TraceActive() ? "PPI " + TraceHex(Addr(New->Ppi), 8) : std::string());
      RunCallbacksFor(Entry);
      // The loop has to end here: a callback may have installed more PPIs, and growing mPpis can
      // invalidate Entry and the loop's position.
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
  Guest::In(Guid, "Guid");
  Guest::Out(Ppi, "Ppi");
  if (Descriptor != nullptr)
    Guest::Out(Descriptor, "PpiDescriptor");
  UINTN Seen = 0;
  for (auto *Entry : mPpis) {
    if (!SameGuid(InstalledGuid(Entry), Guid))
      continue;
    // Instance counts matches from zero, not positions in mPpis. With matches at positions 0, 3
    // and 5, Instance 1 passes position 0 as Seen goes from 0 to 1, then returns position 3.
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
    const int Index = int(Entries.size());
    const EFI_PEI_NOTIFY_DESCRIPTOR &Descriptor = Guest::In(Entry, "NotifyList", Index);
    if ((Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_TYPES) == 0 ||
        Descriptor.Guid == nullptr || Descriptor.Notify == nullptr) {
      return EFI_INVALID_PARAMETER;
    }
    Guest::In(Descriptor.Guid, "NotifyList.Guid", Index);
    Guest::Require(reinterpret_cast<const void *>(Descriptor.Notify), 1, GuestAccess::Read, "NotifyList.Notify", Index);
    Entries.push_back(Entry);
    if (Descriptor.Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST)
      break;
    if (Entries.size() > kMaxListEntries)
      return EFI_INVALID_PARAMETER;
  }
  for (auto *Entry : Entries) {
    // The callback bit decides: an entry with both notify bits set is treated as a callback and is
    // not queued for dispatch.
    const bool Callback = (Entry->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK) != 0;
    TraceRecordGuid(TraceKind::PpiNotify, Entry->Guid, Addr(Entry), 0,
                    Callback ? "register callback" : "register dispatch");
    if (Callback) {
      // Recorded before it runs: if the callback installs another PPI with this GUID,
      // RunCallbacksFor finds it here, while the snapshot below does not hold the new PPI.
      mCallbacks.push_back(Entry);
      // A callback for a PPI that is already installed runs at once.
      const auto Installed = mPpis;
      for (auto *Ppi : Installed) {
        if (SameGuid(InstalledGuid(Ppi), InstalledGuid(Entry)))
          mCallNotify(Entry, Ppi->Ppi);
      }
    } else {
      mDispatchNotifies.push_back(Entry);
      // No snapshot is needed, since this loop only queues and runs no firmware.
      for (auto *Ppi : mPpis) {
        if (SameGuid(InstalledGuid(Ppi), InstalledGuid(Entry)))
          mPendingDispatch.emplace_back(Entry, Ppi);
      }
    }
  }
  return EFI_SUCCESS;
}

void PeiPpiDatabase::RunPendingDispatchNotifies() {
  while (!mPendingDispatch.empty()) {
    auto [Notify, Ppi] = mPendingDispatch.front();
    // The pair is copied out and removed before the call, because the notification may install
    // PPIs and append to this queue. The loop goes on until those additions have run too.
    mPendingDispatch.erase(mPendingDispatch.begin());
    // Firmware may have given up either descriptor while the pair was waiting. The PPI pointer is
    // read at the call, so it is the current one.
    RequireInstalled(Notify);
    RequireInstalled(Ppi);
    mCallNotify(Notify, Ppi->Ppi);
  }
}

void PeiPpiDatabase::Rebase(const MemoryMove &Move) {
  for (auto *&Descriptor : mPpis) {
    // The order matters: the descriptor's own address is moved first, so that the checks and field
    // updates below work on the descriptor at its new place.
    Move.Pointer(Descriptor);
    RequireInstalled(Descriptor);
    MoveField(Move, Descriptor->Guid);
    MoveField(Move, Descriptor->Ppi);
    InstalledGuid(Descriptor);
  }
  // Log records hold their own copy of the GUID, so only the addresses change, and no guest memory
  // is read.
  for (auto &Record : mPpiLog) {
    Move.Pointer(Record.Descriptor);
    Move.Pointer(Record.Ppi);
  }
  for (auto *&Entry : mCallbacks) {
    Move.Pointer(Entry);
    RequireInstalled(Entry);
    MoveField(Move, Entry->Guid);
    InstalledGuid(Entry);
  }
  for (auto *&Entry : mDispatchNotifies) {
    Move.Pointer(Entry);
    RequireInstalled(Entry);
    MoveField(Move, Entry->Guid);
    InstalledGuid(Entry);
  }
  // Moved without a check; RunPendingDispatchNotifies checks both descriptors before it uses them.
  for (auto &[Notify, Ppi] : mPendingDispatch) {
    Move.Pointer(Notify);
    Move.Pointer(Ppi);
  }
}

} // namespace Emu
