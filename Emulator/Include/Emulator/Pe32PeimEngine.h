// The PEIM engine of the KVM boot: loads each PEIM file's PE32 image as a
// PEI core does (execute in place where the volume was rebased for it,
// loaded and relocated into memory otherwise) and enters it on the boot-
// strap processor through the firmware engine. The board's own modules are
// host code, as with the shared-object engine.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <PiPei.h>

#include "Emulator/Pe32Image.h"
#include "Emulator/PeimEngine.h"

namespace Emu {

class KvmEngine;
class Machine;
class PeiFoundation;

class Pe32PeimEngine final : public PeimEngine {
public:
  // Runs code on the boot-strap processor: its status, or nothing when the
  // processor stopped for good.
  using FirmwareRunner = std::function<std::optional<uint32_t>(const std::function<uint32_t()> &)>;

  Pe32PeimEngine(KvmEngine &Kvm, Machine &Board, PeiFoundation &Foundation, FirmwareRunner Runner);

  void AddBuiltIn(const EFI_GUID &FileName, std::function<uint32_t()> Entry);
  bool HasBuiltIn(const EFI_GUID &FileName) const;

  PeimEntryResult Run(EFI_PEI_FILE_HANDLE File, const std::string &Name,
                      const std::function<void()> &AfterEntry) override;
  // Tells the engine of the images of Volume's PEIMs that run where they
  // lie, before any of them runs (a debugger may look for them at once).
  void AnnounceImagesInPlace(EFI_PEI_FV_HANDLE Volume);

private:
  std::optional<Pe32Image> ImageOf(EFI_PEI_FILE_HANDLE File, uint32_t &Where, std::string &Why);
  std::string NameOf(EFI_PEI_FILE_HANDLE File);
  // The image's base once it is ready to run, or nothing and Why.
  std::optional<uint32_t> Place(EFI_PEI_FILE_HANDLE File, const std::string &Name, uint32_t &Entry,
                                std::string &Why);

  KvmEngine &mKvm;
  Machine &mBoard;
  PeiFoundation &mFoundation;
  FirmwareRunner mRunner;
  PeimBuiltIns mBuiltIns;
};

}  // namespace Emu
