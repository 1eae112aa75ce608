// Module images dispatched on the emulated board: loaded afresh at every
// boot, entry points called in order, before and after memory.
#include <gtest/gtest.h>

#include <Ppi/Signals.h>

#include "Emulator/Board.h"
#include "Emulator/PeiFoundation.h"
#include "Emulator/SecurityController.h"

namespace {

TEST(Dispatch, EveryBootLoadsTheImagesAfresh) {
  for (int Boot = 0; Boot < 2; ++Boot) {
    Emu::Board B;
    const Emu::BootResult Result = B.Boot();
    ASSERT_FALSE(Result.Halted) << Boot;
    std::vector<std::string> Names;
    for (const auto &Module : Result.Modules) {
      Names.push_back(Module.Name);
      EXPECT_TRUE(Module.Ran) << Module.Name;
      EXPECT_EQ(Module.EntryStatus, 0u) << Module.Name;
    }
    ASSERT_GE(Names.size(), 3u);
    EXPECT_EQ(Names[0], "EmulatedPlatform");
    EXPECT_EQ(Names[1], "BlockAttest");
    EXPECT_EQ(Names[2], "EarlyVideo");
    // Module state starts over: each boot attests and hands a console off.
    EXPECT_EQ(B.Security().Transcript().size(), 2u) << Boot;
    EXPECT_TRUE(B.Foundation().MemoryInstalled());
    EXPECT_TRUE(B.Foundation().IsInstalled(gEfiEndOfPeiSignalPpiGuid));
    const EFI_GUID ConsoleState = {0xC50CEE43, 0x1926, 0x465B, {0x8A, 0x91, 0xB8, 0x08, 0x5C, 0xB0, 0xA1, 0xD7}};
    EXPECT_EQ(B.Foundation().GuidHobs(ConsoleState).size(), 1u) << Boot;
  }
}

}  // namespace
