/*
 * Collects platform reads under one mutex, names the calling module when a resolver is set, and
 * folds consecutive equal reads into one counted entry.
 */
#include "Emulator/ReadLog.h"

namespace Emu {

void ReadLog::SetModuleResolver(ModuleResolver Resolver) {
  std::lock_guard<std::mutex> Guard(mLock);
  mResolver = std::move(Resolver);
  // Cached modules came from the previous resolver.
  mModuleOfCaller.clear();
}

void ReadLog::Add(PlatformRead Read, uintptr_t Caller) {
  std::lock_guard<std::mutex> Guard(mLock);
  if (Caller != 0 && mResolver) {
    auto It = mModuleOfCaller.find(Caller);
    if (It == mModuleOfCaller.end()) It = mModuleOfCaller.emplace(Caller, mResolver(Caller)).first;
    Read.Module = It->second;
  }
  if (!mReads.empty()) {
    PlatformRead &Last = mReads.back();
    const uint32_t Count = Last.Count;
    // Borrow the last entry's count so that a differing count cannot defeat the comparison.
    Read.Count = Count;
    if (Last == Read && Count != UINT32_MAX) {
      ++Last.Count;
      return;
    }
    Read.Count = 1;
  }
  mReads.push_back(std::move(Read));
}

std::vector<PlatformRead> ReadLog::Reads() const {
  std::lock_guard<std::mutex> Guard(mLock);
  return mReads;
}

}  // namespace Emu
