/*
 * Runs the PEIMs found in the firmware volumes, repeating passes over one list of records until a
 * pass runs nothing or a processor halts. FindNewPeims appends a record for each PEIM file,
 * Dispatch picks the pending ones whose dependency expression holds, and RunPeim hands each to the
 * engine and stores the outcome. A record leaves the pending state once and is never taken up
 * again. The mHalted flag, set by RunPeim or by a failed dependency check, ends both dispatch
 * loops.
 */
#include "Emulator/PeiDispatcher.h"

#include <chrono>
#include <optional>

#include "Emulator/DepexExpression.h"
#include "Emulator/FvReader.h"
#include "Emulator/GuestMemory.h"
#include "Emulator/PeiFoundation.h"

namespace Emu {
namespace {

// Data and data size of the first section of Type in File, or nothing.
std::optional<std::pair<const uint8_t *, uint32_t>> SectionOf(PeiFoundation &Foundation, EFI_PEI_FILE_HANDLE File,
                                                              EFI_SECTION_TYPE Type) {
  void *Data = nullptr;
  if (Foundation.FfsFindSectionData(Type, File, &Data) != EFI_SUCCESS) return std::nullopt;
  // The search returns a pointer just past the 4-byte section header, so stepping back one header
  // reaches the size. That size counts the header too: a section of 0x16 bytes holds 18 bytes of
  // data.
  const auto *Header = static_cast<const EFI_COMMON_SECTION_HEADER *>(Data) - 1;
  return std::make_pair(static_cast<const uint8_t *>(Data), FfsSize24(Header->Size) - uint32_t(sizeof(*Header)));
}

}  // namespace

const char *DispatchStateName(PeimDispatchRecord::State State) {
  switch (State) {
    case PeimDispatchRecord::State::Pending: return "pending";
    case PeimDispatchRecord::State::Ran: return "ran";
    case PeimDispatchRecord::State::Halted: return "halted";
    case PeimDispatchRecord::State::NotDispatched: return "not dispatched";
    case PeimDispatchRecord::State::Refused: return "refused";
    case PeimDispatchRecord::State::NotLoaded: return "not loaded";
  }
  return "unknown";
}

PeiDispatcher::PeiDispatcher(PeiFoundation &Foundation, PeimEngine &Engine)
    : mFoundation(Foundation), mEngine(Engine) {}

// Records the PEIM files of the volumes that appeared since the last look,
// with their names and dependency expressions.
void PeiDispatcher::FindNewPeims() {
  const auto &Volumes = mFoundation.Volumes();
  // mVolumesSeen persists between calls, so repeated calls record each volume's files once and
  // cost nothing when no volume was added.
  for (; mVolumesSeen < Volumes.size(); ++mVolumesSeen) {
    auto *Volume = const_cast<uint8_t *>(Volumes[mVolumesSeen]);
    // A null handle starts the search at the volume's first file; each later call goes on from the
    // handle it returned.
    EFI_PEI_FILE_HANDLE File = nullptr;
    while (mFoundation.FfsFindNextFile(EFI_FV_FILETYPE_PEIM, Volume, &File) == EFI_SUCCESS) {
      PeimDispatchRecord Record;
      Record.Volume = mVolumesSeen;
      Record.Offset = uint32_t(static_cast<uint8_t *>(File) - Volume);
      Record.FileName = static_cast<const EFI_FFS_FILE_HEADER *>(File)->Name;
      Record.File = File;
      if (const auto Name = SectionOf(mFoundation, File, EFI_SECTION_USER_INTERFACE)) {
        Record.Name = Ucs2ToUtf8(Name->first, Name->second);
      }
      Record.Depex = "TRUE";  // no dependency section: dispatched as if TRUE
      if (const auto Depex = SectionOf(mFoundation, File, EFI_SECTION_PEI_DEPEX)) {
        std::string Error;
        if (const auto Expression = DepexExpression::Decode(Depex->first, Depex->second, Error)) {
          Record.Depex = Expression->ToString();
        } else {
          // Dispatch takes only pending records, so a refused one is never evaluated or run, and
          // its reason stays for the report.
          Record.What = PeimDispatchRecord::State::Refused;
          Record.Depex.clear();
          Record.Why = "dependency expression: " + Error;
        }
      }
      mRecords.push_back(std::move(Record));
    }
  }
}

bool PeiDispatcher::DependencyHolds(PeimDispatchRecord &Record) {
  const auto Depex = SectionOf(mFoundation, Record.File, EFI_SECTION_PEI_DEPEX);
  if (!Depex) return true;
  std::string Error;
  const auto Expression = DepexExpression::Decode(Depex->first, Depex->second, Error);
  // Evaluate and UnsatisfiedTerm ask the same live PPI database, so the term stored in Why is one
  // that is missing at this check. It is replaced at each later check that fails.
  const auto Installed = [this](const EFI_GUID &Guid) { return mFoundation.IsInstalled(Guid); };
  if (Expression->Evaluate(Installed)) return true;
  Record.Why = Expression->UnsatisfiedTerm(Installed);
  return false;
}

// The expression asks the PPI database, which firmware may have corrupted:
// then dispatch ends, as when a processor halts, and the engine's record
// names the corruption.
bool PeiDispatcher::DependencyStillHolds(PeimDispatchRecord &Record) {
  try {
    return DependencyHolds(Record);
  } catch (const GuestFaultError &) {
    // The record itself stays pending here; the end of Dispatch marks it not dispatched.
    mHalted = true;
    return false;
  }
}

void PeiDispatcher::RunPeim(PeimDispatchRecord &Record) {
  Record.Pass = mPasses;
  // Drops the unsatisfied term left by an earlier pass in which the dependency did not hold yet.
  Record.Why.clear();
  const auto Started = std::chrono::steady_clock::now();
  const PeimEntryResult Result =
      mEngine.Run(Record.File, Record.Name, [this] { mFoundation.RunPendingDispatchNotifies(); });
  Record.WallTimeUs = uint64_t(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - Started).count());
  switch (Result.What) {
    case PeimEntryResult::Outcome::Returned:
      Record.What = PeimDispatchRecord::State::Ran;
      Record.EntryStatus = Result.Status;
      break;
    case PeimEntryResult::Outcome::Halted:
      Record.What = PeimDispatchRecord::State::Halted;
      mHalted = true;
      break;
    case PeimEntryResult::Outcome::NotLoaded:
      Record.What = PeimDispatchRecord::State::NotLoaded;
      Record.Why = Result.Why;
      break;
  }
}

// A PEIM whose dependency fails waits for the next pass. If A needs a PPI that the later B
// installs, pass 1 runs B, pass 2 runs A, and pass 3 runs nothing, so mPasses ends at 2.
void PeiDispatcher::Dispatch(const std::function<void(const PeimDispatchRecord &)> &OnReturn) {
  FindNewPeims();
  while (!mHalted) {
    ++mPasses;
    bool RanAny = false;
    const bool OnTemporaryRam = !mFoundation.MemoryInstalled();
    // The size is read again at each step because FindNewPeims appends inside the loop; PEIMs of a
    // volume reported during this pass are reached in the same pass.
    for (size_t I = 0; I < mRecords.size() && !mHalted; ++I) {
      if (mRecords[I].What != PeimDispatchRecord::State::Pending || !DependencyStillHolds(mRecords[I])) continue;
      RunPeim(mRecords[I]);
      // A PEIM that could not be loaded does not count as progress, so it alone does not cause
      // another pass.
      RanAny = RanAny || mRecords[I].What != PeimDispatchRecord::State::NotLoaded;
      if (OnReturn) OnReturn(mRecords[I]);
      FindNewPeims();
      // Permanent memory: the next pass starts over from the first volume.
      if (OnTemporaryRam && mFoundation.MemoryInstalled()) break;
    }
    if (!RanAny) {
      --mPasses;  // a pass that ran nothing only showed that dispatch is over
      break;
    }
  }
  for (auto &Record : mRecords) {
    if (Record.What != PeimDispatchRecord::State::Pending) continue;
    Record.What = PeimDispatchRecord::State::NotDispatched;
    // Without a halt, Why keeps the unsatisfied term from the last pass, which tells why the PEIM
    // never ran.
    if (mHalted) Record.Why = "not reached: a processor halted";
  }
}

}  // namespace Emu
