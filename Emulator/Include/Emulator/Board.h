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

namespace Emu {

class Machine;
class PeiFoundation;
class SecurityController;
class PciFabric;
class DisplayController;
class ForeignGraphicsProducer;

struct ModuleRun {
  std::string Name;
  uint32_t EntryStatus = 0;
  bool Ran = false;
};

struct BootResult {
  std::vector<ModuleRun> Modules;
  bool Halted = false;            // a processor stopped in a dead loop
  std::string HaltedIn;           // module that halted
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

  // Runs Code on the boot-strap processor with the PEI services pointer in
  // place, as firmware. Returns its status, or nothing when the processor
  // halted (dead loop) while running it.
  std::optional<uint32_t> RunOnBsp(const std::function<uint32_t()> &Code);

  // Loads a module image (build/Images/<Name>.so, fresh globals) and calls
  // its entry point on the boot-strap processor.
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

  // The whole boot: platform module, BlockAttest, memory discovery,
  // EarlyVideo, the console client, End of PEI. OnModule, when given, hears
  // of each module as it returns (peiboot's progress lines).
  BootResult Boot(const std::function<void(const ModuleRun &)> &OnModule = nullptr);

  struct Impl;

private:
  std::unique_ptr<Impl> mImpl;
};

// Where the module images are; tests and peiboot find them next to the build.
std::string ImageDirectory();

// The module image whose code holds Address ("EarlyVideo"), or "" for the
// board's own code: the trace's module resolver.
std::string ModuleAtAddress(uintptr_t Address);

}  // namespace Emu
