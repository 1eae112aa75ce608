// Names of the PPIs and files that dependency expressions and listings of
// this system name.
#include <DisplayDeviceRecord.h>
#include <EarlyGop.h>
#include <EarlyTextOut.h>
#include <Ppi/FirmwareVolumeInfo.h>
#include <Ppi/Graphics.h>
#include <Ppi/MpServices.h>
#include <Ppi/Pcd.h>
#include <Ppi/PiPcd.h>
#include <Ppi/Signals.h>
#include <Ppi/Stall.h>
#include <ProcessorTypeRecord.h>
#include <StoredHashFvPpi.h>

#include <cstring>
#include <utility>

#include "../../ConsoleClient/ConsoleClientTextPpi.h"
#include "../PlatformModule/EmulatedBoardPpi.h"
#include "Emulator/DepexExpression.h"
#include "Emulator/PeimCatalog.h"

namespace Emu {
namespace {

// The font file that mkfontfile makes and the console looks up.
constexpr EFI_GUID kSimpleFontFileGuid = {0xDAC2B117, 0xB5FB, 0x4964, {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B}};

// Both lookups scan this table from the top, so a GUID or name listed twice would resolve to its
// first entry. The last entry's printed name differs from the constant's own name, and
// KnownGuidByName finds it only under the printed one.
const std::pair<const EFI_GUID *, const char *> kKnownGuids[] = {
    {&gEfiPeiMemoryDiscoveredPpiGuid, "gEfiPeiMemoryDiscoveredPpiGuid"},
    {&gEfiEndOfPeiSignalPpiGuid, "gEfiEndOfPeiSignalPpiGuid"},
    {&gInterfaceSlot2PpiGuid, "gInterfaceSlot2PpiGuid"},
    {&gInterfaceSlot8PpiGuid, "gInterfaceSlot8PpiGuid"},
    {&gProcessorTypeRecordPpiGuid, "gProcessorTypeRecordPpiGuid"},
    {&gEmulatedBoardPpiGuid, "gEmulatedBoardPpiGuid"},
    {&gPcdPpiGuid, "gPcdPpiGuid"},
    {&gEfiPeiPcdPpiGuid, "gEfiPeiPcdPpiGuid"},
    {&gEfiPeiStallPpiGuid, "gEfiPeiStallPpiGuid"},
    {&gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid, "gEdkiiPeiFirmwareVolumeInfoStoredHashFvPpiGuid"},
    {&gEfiPeiMpServicesPpiGuid, "gEfiPeiMpServicesPpiGuid"},
    {&gEfiPeiFirmwareVolumeInfoPpiGuid, "gEfiPeiFirmwareVolumeInfoPpiGuid"},
    {&gConsoleClientTextPpiGuid, "gConsoleClientTextPpiGuid"},
    {&gEfiPeiGraphicsPpiGuid, "gEfiPeiGraphicsPpiGuid"},
    {&gDisplayControllerReadyPpiGuid, "gDisplayControllerReadyPpiGuid"},
    {&gEarlyGopPpiGuid, "gEarlyGopPpiGuid"},
    {&gEarlyTextOutPpiGuid, "gEarlyTextOutPpiGuid"},
    {&kSimpleFontFileGuid, "gSimpleFontFileGuid"},
};

}  // namespace

// The table is tried before the PEIM catalogue, whose entries are matched by their file name GUID.
// Returns null when neither has it, so callers must test the result before printing, as ListFile
// does.
const char *KnownGuidName(const EFI_GUID &Guid) {
  for (const auto &[Known, Name] : kKnownGuids) {
    if (std::memcmp(Known, &Guid, sizeof(EFI_GUID)) == 0) return Name;
  }
  for (const PEIM_DESCRIPTION &Peim : PeimCatalog()) {
    if (std::memcmp(&Peim.FileName, &Guid, sizeof(EFI_GUID)) == 0) return Peim.GuidName;
  }
  return nullptr;
}

// Searches the table only, so a name that KnownGuidName took from the PEIM catalogue gives nothing
// here. The match is exact, including case, and the GUID is returned as a copy.
std::optional<EFI_GUID> KnownGuidByName(std::string_view Name) {
  for (const auto &[Known, KnownName] : kKnownGuids) {
    if (Name == KnownName) return *Known;
  }
  return std::nullopt;
}

}  // namespace Emu
