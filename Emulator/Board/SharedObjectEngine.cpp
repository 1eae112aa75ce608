/*
 * Runs firmware modules as shared objects of the host process. Run picks a built-in function
 * registered for the file's GUID or loads the image named after the module, then calls the entry
 * through the supplied runner. The outcome says whether the entry returned, halted, or could not
 * be started, with the reason in Why.
 */
#include "Emulator/SharedObjectEngine.h"

#include <dlfcn.h>

#include <cstring>

namespace Emu {

SharedObjectEngine::SharedObjectEngine(std::string ImageDirectory, EFI_PEI_SERVICES **Services, FirmwareRunner Runner)
    : mImageDirectory(std::move(ImageDirectory)), mServices(Services), mRunner(std::move(Runner)) {}

SharedObjectEngine::~SharedObjectEngine() {
  // After a halt the entry never returned normally, so the images stay loaded rather than have
  // code or data still in use unmapped.
  if (mKeepImages) return;
  for (void *Image : mImages) dlclose(Image);
}

void SharedObjectEngine::AddBuiltIn(const EFI_GUID &FileName, std::function<uint32_t()> Entry) {
  mBuiltIns.Add(FileName, std::move(Entry));
}

bool SharedObjectEngine::HasBuiltIn(const EFI_GUID &FileName) const { return mBuiltIns.Find(FileName) != nullptr; }

PeimEntryResult SharedObjectEngine::Run(EFI_PEI_FILE_HANDLE File, const std::string &Name,
                                        const std::function<void()> &AfterEntry) {
  PeimEntryResult Result;
  std::function<uint32_t()> Entry;
  // A built-in wins over an image on disk, and needs no user-interface name.
  if (const auto *BuiltIn = mBuiltIns.Find(static_cast<const EFI_FFS_FILE_HEADER *>(File)->Name)) {
    Entry = *BuiltIn;
  } else {
    // A name is a file name here: nothing that could leave the directory.
    if (Name.empty() || Name.find_first_of("/\\") != std::string::npos || Name[0] == '.') {
      Result.Why = Name.empty() ? "the file has no user-interface name to find its image by"
                                : "the user-interface name \"" + Name + "\" is not an image name";
      return Result;
    }
    const std::string Path = mImageDirectory + "/" + Name + ".so";
    // RTLD_NOW makes an unresolved symbol fail here, with a message, instead of in the middle of
    // the module. RTLD_LOCAL keeps the symbols of one module from satisfying another's.
    void *Image = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (Image == nullptr) {
      Result.Why = "cannot load " + Path + ": " + dlerror();
      return Result;
    }
    // Recorded before the entry point is looked up, so the destructor also closes an image that
    // has none. Loading one image twice adds two entries, matching dlopen's reference count.
    mImages.push_back(Image);
    auto *ModuleEntry = reinterpret_cast<EFI_PEIM_ENTRY_POINT2>(dlsym(Image, "_ModuleEntryPoint"));
    if (ModuleEntry == nullptr) {
      Result.Why = Path + " has no entry point _ModuleEntryPoint";
      return Result;
    }
    Entry = [this, ModuleEntry, File] {
      return uint32_t(ModuleEntry(File, const_cast<CONST EFI_PEI_SERVICES **>(mServices)));
    };
  }
  // AfterEntry runs inside the runner and only once the entry has returned; a halt skips it and
  // yields no status.
  const std::optional<uint32_t> Status = mRunner([&] {
    const uint32_t EntryStatus = Entry();
    if (AfterEntry) AfterEntry();
    return EntryStatus;
  });
  if (!Status) {
    Result.What = PeimEntryResult::Outcome::Halted;
    mKeepImages = true;
    return Result;
  }
  Result.What = PeimEntryResult::Outcome::Returned;
  Result.Status = *Status;
  return Result;
}

}  // namespace Emu
