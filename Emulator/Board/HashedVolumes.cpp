// The board's boot-block volumes, built from the description.
#include "Emulator/HashedVolumes.h"

#include <PiPei.h>

#include "Emulator/FvBuilder.h"

namespace Emu {

std::vector<std::vector<uint8_t>> BuildHashedVolumes(const StoredHashConfig &Config) {
  std::vector<std::vector<uint8_t>> Volumes;
  uint32_t Seed = 0x12345678;
  for (const auto &Record : Config.Fvs) {
    FvFile Filler;
    Filler.Name = MakeGuid(0x7A000000 + uint32_t(Volumes.size()), 0, 0, {0, 0, 0, 0, 0, 0, 0, 1});
    Filler.Type = EFI_FV_FILETYPE_RAW;
    std::vector<uint8_t> Body(Record.SizeBytes > 0x200 ? Record.SizeBytes / 2 : 0x100);
    for (auto &Byte : Body) {
      Seed = Seed * 1103515245u + 12345u;
      Byte = uint8_t(Seed >> 16);
    }
    Filler.RawBody = std::move(Body);
    Volumes.push_back(BuildFirmwareVolume({Filler}, Record.SizeBytes));
  }
  return Volumes;
}

}  // namespace Emu
