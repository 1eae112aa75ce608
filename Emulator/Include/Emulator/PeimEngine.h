// What loads a PEIM's image and enters it, for the dispatcher: the board's
// shared-object loader and its built-in modules, or an engine that runs the
// PE32 image itself. The dispatcher decides what runs and when; the engine
// only how.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <PiPei.h>

namespace Emu {

struct PeimEntryResult {
  enum class Outcome {
    Returned,   // the entry point returned Status
    Halted,     // the processor stopped for good while the PEIM ran
    NotLoaded,  // there is no image for the file, or it could not be loaded (Why)
  };
  Outcome What = Outcome::NotLoaded;
  uint32_t Status = 0;
  std::string Why;
};

class PeimEngine {
public:
  virtual ~PeimEngine() = default;
  // Loads the image of File, a live PEIM file of one of the Foundation's
  // volumes whose user-interface name is Name (empty when it has none), and
  // calls its entry point with File as FileHandle and the PEI services.
  // AfterEntry runs once the entry point has returned, in the same firmware
  // context (the Foundation's dispatch notifications).
  virtual PeimEntryResult Run(EFI_PEI_FILE_HANDLE File, const std::string &Name,
                              const std::function<void()> &AfterEntry) = 0;
};

// The board's own PEIMs, host code that an engine runs for a file of the
// board's volume, found by the file's name.
class PeimBuiltIns {
public:
  void Add(const EFI_GUID &FileName, std::function<uint32_t()> Entry) {
    mEntries.push_back({FileName, std::move(Entry)});
  }
  const std::function<uint32_t()> *Find(const EFI_GUID &FileName) const {
    for (const auto &E : mEntries) {
      if (std::memcmp(&E.FileName, &FileName, sizeof(EFI_GUID)) == 0) return &E.Entry;
    }
    return nullptr;
  }

private:
  struct BuiltIn {
    EFI_GUID FileName;
    std::function<uint32_t()> Entry;
  };
  std::vector<BuiltIn> mEntries;
};

}  // namespace Emu
