// A board file's text and --set assignments into peiboot's board-file
// reader, as the command applies them: the file, then each assignment, then
// the checks of the finished board. Input: NUL-separated parts, the first
// the file's text (none when empty), the others assignments.
//
// Checked: nothing but a BoardFileError ever leaves the reader, and its
// message starts with the key it names; a refused file or assignment leaves
// the board as it was; an accepted board survives the way back through
// BoardToJson unchanged; a board that passes the final checks is one the
// emulated board builds (platform data and PCI fabric) without refusing it.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Emulator/Clock.h"
#include "Emulator/PciTopology.h"
#include "Emulator/PlatformData.h"
#include "FuzzSupport.h"

namespace {

constexpr size_t kMaxSettings = 8;

std::vector<std::string> Parts(const uint8_t *Data, size_t Size) {
  std::vector<std::string> Out(1);
  for (size_t I = 0; I < Size; ++I) {
    if (Data[I] == 0) {
      if (Out.size() > kMaxSettings) break;
      Out.emplace_back();
    } else {
      Out.back() += char(Data[I]);
    }
  }
  return Out;
}

void ExpectNamedError(const PeiBoot::BoardFileError &Error) {
  const std::string What = Error.what();
  FUZZ_EXPECT(Error.Key().empty() || What.rfind(Error.Key() + ": ", 0) == 0);
}

// Runs Step; true when it was accepted. A refusal must leave Config as it was.
template <class StepFn> bool Apply(Emu::BoardConfig &Config, StepFn &&Step) {
  const PeiBoot::Json Before = PeiBoot::BoardToJson(Config);
  try {
    Step();
    return true;
  } catch (const PeiBoot::BoardFileError &Error) {
    ExpectNamedError(Error);
    FUZZ_EXPECT(PeiBoot::BoardToJson(Config) == Before);
    return false;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "escaped the reader: %s\n", Error.what());
    FUZZ_EXPECT(!"only BoardFileError leaves the reader");
  }
  return false;
}

// What the board builds first from its configuration, where it refuses
// what it cannot build.
void ExpectTheBoardBuilds(const Emu::BoardConfig &Config) {
  try {
    Emu::PlatformDataBlocks Blocks;
    Emu::BuildPlatformData(Config.Platform, 0, Blocks);
    Emu::VirtualClock Clock;
    Emu::BoardPci Pci = Emu::BuildBoardPci(Config, Clock);
    (void)Pci;
  } catch (const std::exception &Error) {
    std::fprintf(stderr, "the board refused an accepted board file: %s\n", Error.what());
    FUZZ_EXPECT(!"an accepted board builds");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  const std::vector<std::string> Input = Parts(Data, Size);
  Emu::BoardConfig Config;
  if (!Input[0].empty()) {
    if (!Apply(Config, [&] { PeiBoot::ApplyBoardText(Config, Input[0], "board.json"); })) return 0;
  }
  for (size_t I = 1; I < Input.size(); ++I) {
    if (!Apply(Config, [&] { PeiBoot::ApplySetting(Config, Input[I]); })) return 0;
  }

  // Every accepted board reads back as itself.
  Emu::BoardConfig Again;
  const PeiBoot::Json Written = PeiBoot::BoardToJson(Config);
  FUZZ_EXPECT(Apply(Again, [&] { PeiBoot::ApplyBoardJson(Again, Written); }));
  FUZZ_EXPECT(PeiBoot::BoardToJson(Again) == Written);

  bool Whole = false;
  try {
    PeiBoot::CheckBoard(Config);
    Whole = true;
  } catch (const PeiBoot::BoardFileError &Error) {
    ExpectNamedError(Error);
    FUZZ_EXPECT(!Error.Key().empty());
  }
  if (Whole) ExpectTheBoardBuilds(Config);
  return 0;
}
