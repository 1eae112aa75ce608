// The board's PEIM engine: a PEIM file names its image by its user-interface
// name (<ImageDirectory>/<Name>.so, loaded afresh, entry _ModuleEntryPoint),
// or is one of the board's own modules, host code registered under the
// file's name. Entry points run as firmware through the board's processor.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <PiPei.h>

#include "Emulator/PeimEngine.h"

namespace Emu {

class SharedObjectEngine : public PeimEngine {
public:
  // Runs code as firmware; nothing when the processor halted in it.
  using FirmwareRunner = std::function<std::optional<uint32_t>(const std::function<uint32_t()> &)>;

  SharedObjectEngine(std::string ImageDirectory, EFI_PEI_SERVICES **Services, FirmwareRunner Runner);
  ~SharedObjectEngine() override;
  SharedObjectEngine(const SharedObjectEngine &) = delete;
  SharedObjectEngine &operator=(const SharedObjectEngine &) = delete;

  // A module of the board: Entry runs, as firmware, for the file named FileName.
  void AddBuiltIn(const EFI_GUID &FileName, std::function<uint32_t()> Entry);
  bool HasBuiltIn(const EFI_GUID &FileName) const;

  PeimEntryResult Run(EFI_PEI_FILE_HANDLE File, const std::string &Name,
                      const std::function<void()> &AfterEntry) override;

  // A halted processor still stands in an image's code: keep them mapped.
  void KeepImagesLoaded() { mKeepImages = true; }

private:

  std::string mImageDirectory;
  EFI_PEI_SERVICES **mServices;
  FirmwareRunner mRunner;
  PeimBuiltIns mBuiltIns;
  std::vector<void *> mImages;
  bool mKeepImages = false;
};

}  // namespace Emu
