#include "Emulator/PeimCatalog.h"

namespace Emu {
namespace {

// Each dependency expression names what the module cannot work without, and
// nothing that it handles being absent (that is a result it reports).
constexpr PEIM_DESCRIPTION kPeims[] = {
    // The emulated platform module copies what the board hands over in its
    // PPI into interface slots 2 and 8 and the platform HOBs: without that
    // PPI it has nothing to publish.
    {"EmulatedPlatform",
     {0x0197D0AC, 0xB8BD, 0x43B1, {0x80, 0xB5, 0x17, 0x26, 0xBF, 0xAD, 0xE1, 0x00}},
     "gEmulatedPlatformFileGuid",
     "gEmulatedBoardPpiGuid",
     1,
     "1.0"},
    // BlockAttest reaches the security controller only through the
    // register-access service of the system data block in slot 2, which is
    // installed under the slot's PPI when the platform publishes it. The
    // stored-hash-FV PPI is left out on purpose: without it the module still
    // queries the DPE profile and then reports EFI_NOT_FOUND, as its flow
    // says. The module executes in place before permanent memory; it needs
    // no memory PPI, and the platform's memory-init module comes after it.
    {"BlockAttest",
     {0xBA5AC9C5, 0x9B42, 0x404A, {0x9E, 0xDD, 0xEC, 0x7A, 0x3A, 0x2B, 0x47, 0xE2}},
     "gBlockAttestFileGuid",
     "gInterfaceSlot2PpiGuid",
     1,
     "1.0"},
    // EarlyVideo runs once permanent memory is installed: the pages of its
    // Blt shadow of the frame buffer (800 x 600 x 32 bits, 1.8 MiB) are more
    // than temporary RAM holds. Everything else it uses (slots 2 and 8, a
    // Graphics PPI of another module, the PCD PPIs) it finds or waits for
    // itself, and reports when missing.
    {"EarlyVideo",
     {0x56EFB64C, 0x9190, 0x4D37, {0x85, 0xA1, 0xB3, 0x25, 0xAD, 0xC4, 0xBB, 0x82}},
     "gEarlyVideoFileGuid",
     "gEfiPeiMemoryDiscoveredPpiGuid",
     1,
     "1.0"},
    // ConsoleClient prints through EarlyVideo's text console and does
    // nothing else; the board's text PPI only adds lines when present.
    {"ConsoleClient",
     {0xBF1E594E, 0x9555, 0x4DE2, {0xB1, 0x2C, 0x33, 0x77, 0x91, 0x9E, 0x5F, 0xEF}},
     "gConsoleClientFileGuid",
     "gEarlyTextOutPpiGuid",
     1,
     "1.0"},
};

}  // namespace

std::span<const PEIM_DESCRIPTION> PeimCatalog() { return kPeims; }

const PEIM_DESCRIPTION *FindPeim(std::string_view Name) {
  for (const PEIM_DESCRIPTION &Peim : kPeims) {
    if (Name == Peim.Name) return &Peim;
  }
  return nullptr;
}

}  // namespace Emu
