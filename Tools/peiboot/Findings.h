// What went wrong or was unusual in a boot, in a firmware engineer's words:
// read from the report itself, one finding per thing, each with the module
// or board key it concerns and the report fields it comes from.
#pragma once

#include <string>

#include "BoardFile.h"

namespace PeiBoot {

// The report's "findings": a list of {kind, module, message, fields}; empty
// for a clean boot. NoScreen, when not empty, says why no screenshot could
// be taken (the board shows no screen).
Json Findings(const Json &Report, const std::string &NoScreen);

// The summary's verdict: one line per finding, or one saying the boot is clean.
std::string FindingLines(const Json &Findings);

}  // namespace PeiBoot
