// The PEIMs of this system as firmware files: the FFS file name (GUID) of
// each module, its user-interface name, version and PEI dependency
// expression. The file tool and the emulated board build their FFS files
// from this one table.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include <Uefi/UefiBaseType.h>

namespace Emu {

// The PPIs that interface slots 2 and 8 are installed under when the
// platform publishes them (entries 2 and 8 of mInterfaceSlotPpiGuids).
inline constexpr EFI_GUID gInterfaceSlot2PpiGuid = {0x6052067B, 0x8DBA, 0x4B35, {0xBF, 0x6A, 0x48, 0x61, 0xF5, 0xBF, 0x1A, 0xDE}};
inline constexpr EFI_GUID gInterfaceSlot8PpiGuid = {0x780D94C7, 0x16E5, 0x4AA4, {0xB6, 0x59, 0x93, 0xDD, 0x8E, 0x59, 0xC7, 0x69}};

struct PEIM_DESCRIPTION {
  const char *Name;        // user-interface name, also the image's file name
  EFI_GUID FileName;       // FFS file name
  const char *GuidName;    // C name of FileName
  const char *Depex;       // written form (DepexExpression::Parse)
  uint16_t BuildNumber;    // version section
  const char *Version;
};

std::span<const PEIM_DESCRIPTION> PeimCatalog();
const PEIM_DESCRIPTION *FindPeim(std::string_view Name);

}  // namespace Emu
