// The scenarios of the peiboot boot tests: board overrides with the entry
// statuses, DPE traffic and screen each one gives. The KVM engine's
// equivalence tests boot the same table under both engines.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace PeiBootTest {

// Statuses are kept as text because ModuleStatus returns the report's own string, so digits and
// letter case must match it exactly.
inline constexpr const char *kOk = "0x00000000";
// An error sets the top bit of the 32-bit status above the EFI code: 0x80000003 is code 3,
// 0x8000000E code 14.
inline constexpr const char *kUnsupported = "0x80000003";
// Expected of BlockAttest when the stored digest is corrupted; no derive-context may follow.
inline constexpr const char *kDeviceError = "0x80000007";
inline constexpr const char *kNotFound = "0x8000000E";
// The client prints through the console: where none comes up, its dependency
// expression never holds.
inline constexpr const char *kNotDispatched = "not dispatched";

// Controller and Foreign both expect a full console picture, but Foreign also requires that
// DISPLAY_CONTROLLER_READY_PPI is absent.
enum class Screen { None, Controller, Foreign };

// The table fills this by position, and the three statuses share one type, so swapping two of them
// still compiles.
struct Scenario {
  // Becomes the gtest parameter name, so it must be unique and hold only letters, digits or
  // underscores.
  const char *Name;
  // Each element reaches peiboot as one quoted word, so an option and its value are separate
  // entries; empty boots the default board.
  std::vector<std::string> Args;
  // Entry statuses: EmulatedPlatform is always 0.
  const char *BlockAttest;
  // Success here does not promise a screen: Revision1FRefused expects kOk together with
  // Screen::None.
  const char *EarlyVideo;
  // The scenario test compares this pointer with kNotDispatched, so a row must use that constant,
  // not a literal with equal text.
  const char *ConsoleClient;
  // Compared whole and in order; empty means no traffic at all. A derive-context entry, even a
  // refused one, also makes the test expect a verified digest equal to the measurement.
  std::vector<std::string> Dpe;  // commands with the DPE's answer
  // None goes with kNotDispatched in ConsoleClient, since the client needs the console's PPI.
  Screen Console;                // where the console came up
};
// gtest finds this by argument-dependent lookup, so it must stay in Scenario's namespace for
// failures to print the name instead of raw bytes.
inline void PrintTo(const Scenario &C, std::ostream *Os) { *Os << C.Name; }

// The flow table of BlockAttest, the display paths and the console's
// surroundings.
inline const Scenario kScenarios[] = {
    {"DefaultBoard", {}, kOk, kOk, kOk, {"get-profile:ok", "derive-context:ok"}, Screen::Controller},
    {"TypeNotSupported", {"--set", "cpu.signature=0x000A06E0"}, kOk, kOk, kOk, {}, Screen::Controller},
    {"TypeUnclassified", {"--set", "cpu.signature=0x000B06D0"}, kOk, kOk, kOk, {}, Screen::Controller},
    {"SteppingZeroMsrBitClear", {"--set", "cpu.msr_13a=0"}, kOk, kOk, kOk, {}, Screen::Controller},
    {"GetProfileRefused", {"--set", "dpe.refuse=profile"}, kOk, kOk, kOk,
     {"get-profile:refused", "destroy-context:ok"}, Screen::Controller},
    {"SteppingThreeEnableBitClear",
     {"--set", "cpu.signature=0xA06D3", "--set", "security.attestation_enable_register=0"}, kOk, kOk, kOk, {},
     Screen::Controller},
    {"SteppingThreeEnabled", {"--set", "cpu.signature=0xA06D3"}, kOk, kOk, kOk, {"derive-context:ok"},
     Screen::Controller},
    {"VerificationErrorSteppingZero", {"--set", "stored_hash.corrupt_digest=true"}, kDeviceError, kOk, kOk,
     {"get-profile:ok"}, Screen::Controller},
    {"VerificationErrorSteppingThree",
     {"--set", "stored_hash.corrupt_digest=true", "--set", "cpu.signature=0xA06D3"}, kDeviceError, kOk, kOk, {},
     Screen::Controller},
    {"StoredHashPpiAbsent", {"--set", "stored_hash.present=false"}, kNotFound, kOk, kOk, {"get-profile:ok"},
     Screen::Controller},
    {"DeriveRefused", {"--set", "dpe.refuse=derive"}, kOk, kOk, kOk,
     {"get-profile:ok", "derive-context:refused", "destroy-context:ok"}, Screen::Controller},
    {"S3Resume", {"--set", "boot_mode=0x11"}, kOk, kUnsupported, kNotDispatched,
     {"get-profile:ok", "derive-context:ok"}, Screen::None},
    {"SkipDisplayBringUpPcd", {"--set", "platform.skip_display_bring_up=true"}, kOk, kOk, kNotDispatched,
     {"get-profile:ok", "derive-context:ok"}, Screen::None},
    {"PlatformPciHobOfSocket0Only", {"--set", "platform.platform_pci_hob_sockets=1"}, kOk, kOk, kOk,
     {"get-profile:ok", "derive-context:ok"}, Screen::Controller},
    {"DirectAttachPath", {"--set", "display.direct_attach=true", "--set", "platform.display_stack_id=0"}, kOk, kOk, kOk,
     {"get-profile:ok", "derive-context:ok"}, Screen::Controller},
    {"Revision1FRefused", {"--set", "display.revision=0x1F"}, kOk, kOk, kNotDispatched,
     {"get-profile:ok", "derive-context:ok"}, Screen::None},
    {"Revision4FRefused", {"--set", "display.revision=0x4F"}, kOk, kOk, kNotDispatched,
     {"get-profile:ok", "derive-context:ok"}, Screen::None},
    {"LateGraphicsPpiAfterSkippedBringUp",
     {"--set", "platform.skip_display_bring_up=true", "--set", "foreign_graphics.enabled=true", "--set",
      "foreign_graphics.when=after"},
     kOk, kOk, kOk, {"get-profile:ok", "derive-context:ok"}, Screen::Foreign},
    {"LateGraphicsPpiWithoutController",
     {"--set", "display.present=false", "--set", "foreign_graphics.enabled=true", "--set",
      "foreign_graphics.when=after", "--set", "foreign_graphics.pixel_format=0"},
     kOk, kOk, kOk, {"get-profile:ok", "derive-context:ok"}, Screen::Foreign},
    {"GraphicsPpiBeforeEarlyVideo", {"--set", "foreign_graphics.enabled=true"}, kOk, kOk, kOk,
     {"get-profile:ok", "derive-context:ok"}, Screen::Foreign},
};

}  // namespace PeiBootTest
