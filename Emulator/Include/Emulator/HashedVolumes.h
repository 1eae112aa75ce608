// The board's boot-block volumes, the ones its stored-hash-FV PPI lists:
// one firmware volume per record of the description, of the record's size,
// holding one raw file of filler bytes. The bytes depend on the records'
// sizes alone (one pseudo-random sequence runs through all of them), so a
// description always gives the same volumes.
#pragma once

#include <cstdint>
#include <vector>

#include "Emulator/BoardConfig.h"

namespace Emu {

std::vector<std::vector<uint8_t>> BuildHashedVolumes(const StoredHashConfig &Config);

}  // namespace Emu
