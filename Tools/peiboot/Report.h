// What peiboot reports after a boot: the JSON report, the human summary and
// the screenshot. Everything here runs after the boot has ended and reads
// the board as the modules left it.
#pragma once

#include <cstdint>
#include <string>

#include <PiPei.h>

#include "BoardFile.h"
#include "Emulator/Board.h"

namespace PeiBoot {

// The screen that shows the console: the emulated display controller's
// scan-out, or the frame buffer of another module's Graphics PPI when the
// console was built on that one.
enum class ScreenSource { Controller, ForeignGraphics, None };

ScreenSource ConsoleScreen(Emu::Board &Board);
const char *ScreenSourceName(ScreenSource Source);

// Writes that screen as a PNG. False (and why, in Error) when there is no
// screen or the file cannot be written.
bool SaveScreenshot(Emu::Board &Board, const std::string &Path, std::string &Error);

// The report, with the fields of README.md ("The report"). NoScreen says why
// no screenshot was taken when the board shows no screen (a finding).
Json BuildReport(Emu::Board &Board, const Emu::BootResult &Result, const std::string &ScreenshotPath,
                 const std::string &NoScreen = {});

// A few lines for a person, from the report.
std::string Summary(const Json &Report);

// The name this system gives a PPI or HOB GUID, or null.
const char *KnownGuidName(const EFI_GUID &Guid);

// "0x80000003" and "EFI_UNSUPPORTED".
std::string StatusText(uint32_t Status);
const char *StatusName(uint32_t Status);

}  // namespace PeiBoot
