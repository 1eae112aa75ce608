// A PEIM's FFS file (type PEIM): its PEI dependency section, its PE32 image
// (the file's data alignment set to the image's section alignment), its
// user-interface name and its version; and the rebase of an image that
// executes in place to where its file stands in flash.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <Uefi/UefiBaseType.h>

#include "Emulator/DepexExpression.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/PeimCatalog.h"

namespace Emu {

struct PeimFileContents {
  EFI_GUID Name{};
  std::string UiName;
  std::optional<DepexExpression> Depex;  // none: no dependency section (dispatched as TRUE)
  std::optional<Pe32Image> Image;        // none: the file names its image (shared-object kind)
  uint16_t BuildNumber = 0;
  std::string Version;
};

// The file's contents for a module of the catalog, with its image if given.
PeimFileContents PeimFileContentsOf(const PEIM_DESCRIPTION &Peim, std::optional<Pe32Image> Image = std::nullopt);

// The complete file, erase polarity 1. Throws std::runtime_error when the
// image's alignment is more than the file's attribute can express.
std::vector<uint8_t> BuildPeimFile(const PeimFileContents &Contents);

// When File holds a PE32 image that executes in place, rebases it to where
// it stands once the file's header is at FileAddress, recomputes the
// file's checksums and returns the image's new base. Nothing when the image
// is loaded to memory to run (or there is none). Throws std::runtime_error
// when the image cannot be rebased there.
std::optional<uint32_t> RebaseExecuteInPlaceImage(std::vector<uint8_t> &File, uint32_t FileAddress);

}  // namespace Emu
