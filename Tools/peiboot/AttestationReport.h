// The attestation part of peiboot's report, from what was observed: the
// processor-type record the modules left, the stepping and enable bit as
// BlockAttest read them (the machine's read log), each DPE exchange as the
// security controller saw it and the DPE's contexts at the end of the boot.
// Nothing here comes from the board's configuration.
#pragma once

#include "BoardFile.h"
#include "Emulator/Board.h"

namespace PeiBoot {

// {"processor_type", "stepping", "enable_read", "enabled", "verified",
//  "measurement", "chained_measurement", "stored_digest", "algorithm",
//  "dpe": [exchanges], "outcome": in words}.
Json AttestationReport(Emu::Board &Board, const Emu::BootResult &Result);

// Every MSR read, CPUID leaf 1 read and register-access Read of the boot,
// with the module that made it; identical consecutive reads are one entry
// with a count.
Json PlatformReadsReport(Emu::Board &Board);

}  // namespace PeiBoot
