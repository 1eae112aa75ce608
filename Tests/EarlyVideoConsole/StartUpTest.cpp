// The EarlyVideo image booted on the emulated board: its start-up paths,
// the notification on the Graphics PPI and the console-state HOB at End of
// PEI.
#include "EarlyVideoBench.h"

#include <EarlyConsoleStateHob.h>

#include <cstring>

namespace EvTest {
namespace {

// The tests run the EarlyVideo image on an emulated board and judge it by the records the board
// keeps: PPI installations, registered callbacks, allocations and HOBs. The order of events is
// what varies. The Graphics PPI is installed before the image runs, so the console starts at
// entry, or afterwards, so the notification starts it. Signalling End of PEI comes last, because
// that is when the console state is written to its HOB. Installations counts log entries, so a PPI
// installed twice shows up as 2.
size_t Installations(Bench &B, const EFI_GUID &Guid) {
  const auto &Log = B.Foundation().InstalledPpis();
  return size_t(std::count_if(Log.begin(), Log.end(), [&](const auto &R) { return std::memcmp(&R.Guid, &Guid, 16) == 0; }));
}

EARLY_TEXT_OUT_PPI *TextPpi(Bench &B) {
  EARLY_TEXT_OUT_PPI *Text = nullptr;
  // The status is dropped; callers judge the result by the pointer, which starts out null.
  B.Run([&] { return PeiServicesLocatePpi(&gEarlyTextOutPpiGuid, 0, nullptr, (VOID **)&Text); });
  return Text;
}

TEST(StartUp, Paths) {
  struct Case {
    const char *Name;
    uint32_t BootMode;
    bool Before, After, InfoHob;
    EFI_STATUS Entry;
    bool Console;
  } Cases[] = {
      {"S3 resume", BOOT_ON_S3_RESUME, true, true, false, EFI_UNSUPPORTED, false},
      {"Graphics PPI present", BOOT_WITH_FULL_CONFIGURATION, true, false, false, EFI_SUCCESS, true},
      {"present with its info HOB", BOOT_WITH_FULL_CONFIGURATION, true, false, true, EFI_SUCCESS, true},
      {"installed later", BOOT_WITH_FULL_CONFIGURATION, false, true, false, EFI_SUCCESS, true},
      {"bring-up fails, none ever", BOOT_WITH_FULL_CONFIGURATION, false, false, false, EFI_SUCCESS, false},
  };
  for (const auto &C : Cases) {
    auto Config = QuietBoard();
    Config.BootMode = C.BootMode;
    auto S = Screen(800, 600);
    S.InfoHob = C.InfoHob;
    Bench B(S, Config);
    if (C.Before) {
      ASSERT_EQ(B.InstallProducer(), EFI_SUCCESS) << C.Name;
    }
    const auto Run = B.Board().RunImage("EarlyVideo");
    ASSERT_TRUE(Run.Ran) << C.Name;
    EXPECT_EQ(Run.EntryStatus, C.Entry) << C.Name;
    // Without a Graphics PPI the module waits on the notification.
    EXPECT_EQ(B.Foundation().CallbackCount(gEfiPeiGraphicsPpiGuid), size_t(!C.Before && C.BootMode != BOOT_ON_S3_RESUME))
        << C.Name;
    // The S3 case gets here too: a further Graphics PPI must still start nothing there.
    if (C.After) {
      EXPECT_FALSE(B.Foundation().IsInstalled(gEarlyGopPpiGuid)) << C.Name;
      ASSERT_EQ(B.InstallProducer(), EFI_SUCCESS) << C.Name;
    }
    EXPECT_EQ(Installations(B, gEarlyGopPpiGuid), size_t(C.Console)) << C.Name;
    EXPECT_EQ(Installations(B, gEarlyTextOutPpiGuid), size_t(C.Console)) << C.Name;
    // One HOB in either case: the module adds it when the producer brought none and does not add a
    // second when it did.
    EXPECT_EQ(B.Foundation().GuidHobs(gEfiGraphicsInfoHobGuid).size(), size_t(C.Console || C.InfoHob)) << C.Name;
    if (C.Console) {
      EARLY_TEXT_OUT_PPI *Text = TextPpi(B);
      ASSERT_NE(Text, nullptr);
      EXPECT_EQ(B.Run([&] { return Text->OutputString(Text, Ucs2(u"Hi").data()); }), EFI_SUCCESS);
      // 31 text rows of 19 lines use 589 of the 600 lines. Half of the 11 left over, rounded down,
      // is the top margin of 5, and the other 5 is a row inside the H.
      EXPECT_EQ(B.At(1, 5 + 5), 0xFFFFFFu) << C.Name << ": the console draws on the foreign frame buffer";
    }
    B.Board().SignalEndOfPei();
    EXPECT_EQ(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).size(), size_t(C.Console)) << C.Name;
  }
}

// The Nth counted allocation of a boot is the console object's.
uint32_t ConsoleAllocationOrdinal() {
  Bench B(Screen(800, 600));
  EXPECT_EQ(B.InstallProducer(), EFI_SUCCESS);
  // Counting starts after the producer is installed. The test using the result must arm its fault
  // at the same point, or the number would name a different allocation.
  const size_t First = B.Foundation().Allocations().size();
  EXPECT_EQ(B.Board().RunImage("EarlyVideo").EntryStatus, EFI_SUCCESS);
  const auto &All = B.Foundation().Allocations();
  for (size_t I = First; I < All.size(); ++I) {
    // The console object is recognised by being a pool allocation of exactly this size. The result
    // counts from 1: with First at 10, a match at index 14 gives 5.
    if (All[I].Type == Emu::AllocationRecord::Kind::Pool && All[I].Size == sizeof(EARLY_TEXT_OUT_PPI)) return uint32_t(I - First + 1);
  }
  ADD_FAILURE() << "no console allocation";
  return 0;
}

TEST(StartUp, ConsoleFailureAtEntryIsRetriedByTheNotification) {
  const uint32_t Nth = ConsoleAllocationOrdinal();
  ASSERT_NE(Nth, 0u);
  Bench B(Screen(800, 600));
  ASSERT_EQ(B.InstallProducer(), EFI_SUCCESS);
  // Armed only now, after the producer, to match the point where the trial boot began to count.
  B.Foundation().SetAllocationFaults({Nth, true, true, true, false});
  // Start-up fails at the console; registering the notification runs it
  // again at once, since the Graphics PPI is installed, and that run works.
  EXPECT_EQ(B.Board().RunImage("EarlyVideo").EntryStatus, EFI_SUCCESS);
  const auto &All = B.Foundation().Allocations();
  EXPECT_EQ(std::count_if(All.begin(), All.end(), [](const auto &A) {
              return A.Size == sizeof(EARLY_TEXT_OUT_PPI) && A.Status == EFI_OUT_OF_RESOURCES;
            }), 1) << "the first console allocation did not fail";
  // The callback stays registered although it already ran during registration.
  EXPECT_EQ(B.Foundation().CallbackCount(gEfiPeiGraphicsPpiGuid), 1u);
  EXPECT_EQ(Installations(B, gEarlyGopPpiGuid), 1u) << "the retry reuses the Blt PPI";
  EXPECT_EQ(Installations(B, gEarlyTextOutPpiGuid), 1u);
  EARLY_GOP_PPI *Gop = nullptr;
  ASSERT_EQ(B.Run([&] { return PeiServicesLocatePpi(&gEarlyGopPpiGuid, 0, nullptr, (VOID **)&Gop); }), EFI_SUCCESS);
  // The Blt PPI dates from the run that failed, so its TextOut must have been filled in by the
  // retry.
  EXPECT_EQ(Gop->TextOut, TextPpi(B));
  B.Board().SignalEndOfPei();
  EXPECT_EQ(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).size(), 1u);
}

TEST(StartUp, LaterGraphicsPpisChangeNothingOnceRunning) {
  Bench B(Screen(800, 600));
  Emu::ForeignGraphicsProducer Second(Screen(640, 480));
  // No Graphics PPI exists yet, so both producers below arrive through the notification.
  EXPECT_EQ(B.Board().RunImage("EarlyVideo").EntryStatus, EFI_SUCCESS);
  ASSERT_EQ(B.InstallProducer(), EFI_SUCCESS);
  ASSERT_EQ(B.InstallProducer(Second), EFI_SUCCESS);
  EXPECT_EQ(Installations(B, gEarlyGopPpiGuid), 1u);
  EXPECT_EQ(Installations(B, gEarlyTextOutPpiGuid), 1u);
  // 800 / 8 = 100 columns; the second producer's 640 pixels would give 80.
  EXPECT_EQ(TextPpi(B)->Columns, 100u) << "the console stays on the first Graphics PPI";
  B.Board().SignalEndOfPei();
  EXPECT_EQ(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).size(), 1u);
}

TEST(StartUp, ConsoleStateHobAtEndOfPei) {
  Bench B(Screen(800, 600));
  ASSERT_EQ(B.InstallProducer(), EFI_SUCCESS);
  ASSERT_EQ(B.Board().RunImage("EarlyVideo").EntryStatus, EFI_SUCCESS);
  EARLY_TEXT_OUT_PPI *Text = TextPpi(B);
  ASSERT_NE(Text, nullptr);
  ASSERT_EQ(B.Run([&] {
    // The background goes in the high four bits: yellow 0x0E on blue 0x01 makes the 0x1E checked
    // below. Only the status of EnableCursor leaves the lambda.
    Text->SetAttribute(Text, EFI_TEXT_ATTR(EFI_YELLOW, EFI_BLUE));
    Text->OutputString(Text, Ucs2(u"Hello\r\nabc").data());
    return Text->EnableCursor(Text, TRUE);
  }), EFI_SUCCESS);
  B.Board().SignalEndOfPei();

  const auto Hobs = B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid);
  ASSERT_EQ(Hobs.size(), 1u);
  // 24 bytes of GUID HOB header plus 36 of state. The last field is one byte at offset 56, padded
  // to a multiple of 4.
  EXPECT_EQ(Hobs[0].RequestedLength, 60u);
  const auto *Hob = reinterpret_cast<const uint8_t *>(uintptr_t(Hobs[0].Address));
  // Fields are read by byte offset instead of through the structure, so a change of its layout
  // makes the test fail.
  auto U16 = [&](int At) { return uint32_t(Hob[At] | Hob[At + 1] << 8); };
  auto U32 = [&](int At) { return uint32_t(Hob[At] | Hob[At + 1] << 8 | Hob[At + 2] << 16 | uint32_t(Hob[At + 3]) << 24); };
  EXPECT_EQ(U16(0), 4u);
  // HOB lengths are rounded up to a multiple of 8, so 60 requested bytes may be recorded as 64.
  EXPECT_GE(U16(2), 60u);
  EXPECT_EQ(std::memcmp(Hob + 8, &gEarlyConsoleStateHobGuid, 16), 0);
  EXPECT_EQ(U32(24), 1u);     // MaxMode
  EXPECT_EQ(U32(28), 0u);     // Mode
  EXPECT_EQ(U32(32), 0x1Eu);  // Attribute
  EXPECT_EQ(U32(36), 3u);     // CursorColumn
  EXPECT_EQ(U32(40), 1u);     // CursorRow
  EXPECT_EQ(Hob[44], 1);      // CursorVisible
  EXPECT_EQ(U32(48), 31u);    // Rows
  EXPECT_EQ(U32(52), 100u);   // Columns
  EXPECT_EQ(Hob[56], 1);      // Present

  // A snapshot: the console goes on working, the record stays.
  ASSERT_EQ(B.Run([&] { return Text->OutputString(Text, Ucs2(u"\r\nmore").data()); }), EFI_SUCCESS);
  // The live cursor has moved on to column 4 of row 2; the record still holds column 3 of row 1.
  EXPECT_EQ(U32(36), 3u);
  EXPECT_EQ(U32(40), 1u);
}

TEST(StartUp, NoConsoleStateHobWithoutRoom) {
  Bench B(Screen(800, 600));
  ASSERT_EQ(B.InstallProducer(), EFI_SUCCESS);
  ASSERT_EQ(B.Board().RunImage("EarlyVideo").EntryStatus, EFI_SUCCESS);
  // Set after the boot, so that the fault meets the End of PEI work and not the start-up.
  B.Foundation().SetAllocationFaults({1, false, false, true, true});
  B.Board().SignalEndOfPei();
  EXPECT_TRUE(B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid).empty());
}

}  // namespace
}  // namespace EvTest

namespace EvTest {
namespace {

// The board's own boot with the foreign Graphics PPI installed before or
// after EarlyVideo and no display controller to bring up.
TEST(StartUp, BoardBootOnAForeignGraphicsPpi) {
  for (const char *When : {"before", "after"}) {
    auto Config = QuietBoard();
    Config.ForeignGraphics.Enabled = true;
    Config.ForeignGraphics.When = When;
    Config.ForeignGraphics.Width = 1024;
    Config.ForeignGraphics.Height = 768;
    Config.ForeignGraphics.PixelsPerScanLine = 1024;
    Emu::Board B(Config);
    const auto Result = B.Boot();
    ASSERT_FALSE(Result.Halted) << When;
    // This loop passes even if no module has the name; the HOB count below is what proves that
    // EarlyVideo ran.
    for (const auto &Run : Result.Modules) {
      if (Run.Name == "EarlyVideo") {
        EXPECT_EQ(Run.EntryStatus, EFI_SUCCESS) << When;
      }
    }
    const auto Hobs = B.Foundation().GuidHobs(gEarlyConsoleStateHobGuid);
    ASSERT_EQ(Hobs.size(), 1u) << When;
    // The address is that of the HOB itself, so the structure begins with the HOB header and needs
    // no offset.
    const auto *State = reinterpret_cast<const EARLY_CONSOLE_STATE *>(uintptr_t(Hobs[0].Address));
    // 1024 / 8 = 128 columns, and 768 / 19 gives 40 full rows with 8 lines left over.
    EXPECT_EQ(State->Columns, 128u) << When;
    EXPECT_EQ(State->Rows, 40u) << When;
  }
}

}  // namespace
}  // namespace EvTest
