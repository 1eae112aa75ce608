// The emulated board: machine (processors, clock, buses), PEI Foundation,
// devices and the platform data of other platform modules. Firmware runs on
// the board's boot-strap processor, a host thread of its own, so a halted
// processor can be abandoned and per-processor state (MM7, IDT) is real.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Emulator/BoardConfig.h"
#include "Emulator/PeiDispatcher.h"

namespace Emu {

class Machine;
class PeiFoundation;
class SecurityController;
class PciFabric;
class DisplayController;
class ForeignGraphicsProducer;
class KvmEngine;

struct ModuleRun {
  std::string Name;
  uint32_t EntryStatus = 0;
  bool Ran = false;               // entered and returned
  bool Dispatched = true;         // entered (false: its dependency never held, or no image)
  std::string Why;                // not dispatched: "unsatisfied: <term>", "not loaded: ...", "refused: ..."
  uint64_t WallTimeUs = 0;        // its dispatch, entry to return
};

struct BootResult {
  std::vector<ModuleRun> Modules;           // the module images of the boot volume, in volume order
  std::vector<PeimDispatchRecord> Dispatch;  // every PEIM of every volume: the board's own ones too
  unsigned Passes = 0;                      // dispatcher passes that ran a PEIM
  bool Halted = false;            // a processor stopped for good (a dead loop, or a guest fault under KVM)
  std::string HaltedIn;           // module that halted
  uint64_t WallTimeUs = 0;        // the boot's wall time, dispatch to End of PEI
};

class Board {
public:
  explicit Board(const BoardConfig &Config = {});
  ~Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  const BoardConfig &Config() const;
  Machine &GetMachine();
  PeiFoundation &Foundation();
  SecurityController &Security();
  PciFabric &Pci();
  DisplayController *Display();  // null when the board has no display controller
  // The Graphics PPI producer of "another module"; null unless the board has one.
  ForeignGraphicsProducer *ForeignGraphics();
  // The KVM engine when the board runs the PE32 images under KVM; null otherwise.
  KvmEngine *Kvm();

  // Runs Code on the boot-strap processor with the PEI services pointer in
  // place, as firmware. Returns its status, or nothing when the processor
  // halted (dead loop) while running it.
  std::optional<uint32_t> RunOnBsp(const std::function<uint32_t()> &Code);

  // Loads a module image (build/Images/<Name>.so, fresh globals) and calls
  // its entry point on the boot-strap processor, with its file in the boot
  // volume as FileHandle, whatever its dependency expression says.
  ModuleRun RunImage(const std::string &Name);

  // The platform module that runs first: publishes slots 2 and 8, the
  // platform PCI HOB and the board's PPIs.
  ModuleRun RunPlatformModule();
  // Installs permanent memory: the HOB list moves, the memory-discovered PPI
  // is installed.
  void DiscoverMemory();
  void SignalEndOfPei();
  // The Graphics PPI of "another module" (BoardConfig::ForeignGraphics).
  void InstallForeignGraphics();

  // The whole boot: the dispatcher runs the PEIMs of the board's volumes by
  // their dependency expressions (the boot volume holds, in this order, the
  // platform module, BlockAttest, the board's memory-init module, EarlyVideo,
  // the console client, and the board's Graphics PPI producer before or
  // after EarlyVideo when there is one), then End of PEI is signalled.
  // OnModule, when given, hears of each module image as it returns
  // (peiboot's progress lines).
  BootResult Boot(const std::function<void(const ModuleRun &)> &OnModule = nullptr);

  // The boot volume: an FFS file of type PEIM for each module, with its
  // dependency and user-interface sections and no image (the engine maps the
  // name to build/Images/<Name>.so).
  const uint8_t *BootVolume() const;

  struct Impl;

private:
  std::unique_ptr<Impl> mImpl;
};

// Where the module images are; tests and peiboot find them next to the build.
std::string ImageDirectory();
// Where the PE32 images are (build/Firmware/<Module>.efi).
std::string FirmwareDirectory();

// The module image whose code holds Address ("EarlyVideo"), or "" for the
// board's own code: the trace's module resolver.
std::string ModuleAtAddress(uintptr_t Address);

}  // namespace Emu
