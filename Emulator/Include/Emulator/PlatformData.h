// Data blocks that other platform modules of the board provide and the
// display bring-up reads: SYSTEM_DATA_BLOCK (slot 2), the slot-8 record and
// PLATFORM_INFO_BLOCK it points to, the platform PCI HOB and, when another
// module is configured to have built it first, the stack resource map HOB.
// Layouts are those of Include/PlatformInfo.h.
#pragma once

#include <cstdint>
#include <vector>

#include <PlatformInfo.h>

#include "Emulator/BoardConfig.h"

namespace Emu {

struct PlatformDataBlocks {
  std::vector<uint8_t> SystemData;          // SYSTEM_DATA_BLOCK
  std::vector<uint8_t> PlatformInfoRecord;  // slot-8 record: word at 4 = PlatformInfo.data()
  std::vector<uint8_t> PlatformInfo;        // PLATFORM_INFO_BLOCK
  std::vector<uint8_t> PlatformPciHobData;  // data of the gPlatformPciInfoHobGuid HOB
  std::vector<uint8_t> StackResourceMap;    // data of the gStackResourceMapHobGuid HOB; empty unless prebuilt
};

// Fills Out from Config. RegisterAccessTableAddress goes to SYSTEM_DATA_BLOCK
// offset 3219 (0 when Config.RegisterAccessTable is false). The record holds
// the address of Out.PlatformInfo's bytes, so Out must not be copied or its
// vectors resized afterwards.
void BuildPlatformData(const PlatformConfig &Config, uint32_t RegisterAccessTableAddress, PlatformDataBlocks &Out);

// The stacks of a socket as the configuration lists them (empty for a
// socket without any).
const std::vector<StackConfig> &SocketStacks(const PlatformConfig &Config, unsigned Socket);

}  // namespace Emu
