// The PEI dispatcher: walks the Foundation's firmware volumes for PEIM
// files, evaluates each one's dependency expression against the installed
// PPIs and has the engine run those that hold, pass after pass until a pass
// runs none. A pass ends early when permanent memory is installed (the next
// one starts over from the first volume, as a PEI core does once it runs
// from memory); volumes that appear meanwhile join the pass.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <PiPei.h>

#include "Emulator/PeimEngine.h"

namespace Emu {

class PeiFoundation;

struct PeimDispatchRecord {
  enum class State {
    Pending,        // not run yet
    Ran,            // entered in Pass; EntryStatus is what it returned
    Halted,         // entered in Pass, and the processor stopped in it
    NotDispatched,  // its expression never held: Why is the unsatisfied term
    Refused,        // its dependency section is not a valid PEI expression: Why
    NotLoaded,      // its expression held in Pass but the engine had no image: Why
  };
  size_t Volume = 0;            // index among the Foundation's volumes
  uint32_t Offset = 0;          // of the file in its volume
  EFI_GUID FileName{};
  std::string Name;             // user-interface name, empty when there is none
  std::string Depex;            // written form; "TRUE" for a file without a dependency section
  State What = State::Pending;
  unsigned Pass = 0;            // the pass it was dispatched in, 0 for none
  uint32_t EntryStatus = 0;
  uint64_t WallTimeUs = 0;      // from its entry to the end of its dispatch notifications
  std::string Why;
  EFI_PEI_FILE_HANDLE File = nullptr;
};

class PeiDispatcher {
public:
  PeiDispatcher(PeiFoundation &Foundation, PeimEngine &Engine);

  // Dispatches until a pass runs no PEIM or a processor halts. OnReturn,
  // when given, hears of each PEIM as the engine is done with it.
  void Dispatch(const std::function<void(const PeimDispatchRecord &)> &OnReturn = nullptr);

  // Every PEIM file of every volume, in volume and file order.
  const std::vector<PeimDispatchRecord> &Records() const { return mRecords; }
  unsigned Passes() const { return mPasses; }
  bool Halted() const { return mHalted; }

private:
  void FindNewPeims();
  bool DependencyHolds(PeimDispatchRecord &Record);
  bool DependencyStillHolds(PeimDispatchRecord &Record);
  void RunPeim(PeimDispatchRecord &Record);

  PeiFoundation &mFoundation;
  PeimEngine &mEngine;
  std::vector<PeimDispatchRecord> mRecords;
  size_t mVolumesSeen = 0;
  unsigned mPasses = 0;
  bool mHalted = false;
};

const char *DispatchStateName(PeimDispatchRecord::State State);

}  // namespace Emu
