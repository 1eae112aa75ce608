// The board's boot-block volumes, the ones its stored-hash-FV PPI lists:
// one firmware volume per record of the description, of the record's size,
// holding one raw file of filler bytes. The bytes depend on the records'
// sizes alone (one pseudo-random sequence runs through all of them), so a
// description always gives the same volumes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "Emulator/BoardConfig.h"

namespace Emu {

// Each volume written where Place puts it (Place(Length) gives Length
// writable bytes, which the volume then fills entirely).
std::vector<std::span<uint8_t>> BuildHashedVolumes(const StoredHashConfig &Config,
                                                   const std::function<uint8_t *(size_t Length)> &Place);
// The volumes in vectors of their own.
std::vector<std::vector<uint8_t>> BuildHashedVolumes(const StoredHashConfig &Config);

}  // namespace Emu
