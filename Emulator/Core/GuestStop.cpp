// The stop record both engines keep, and its words.
#include "Emulator/GuestStop.h"

#include <cstdio>

#include "Emulator/FirmwareEngine.h"
#include "Emulator/Machine.h"
#include "Emulator/HexText.h"

namespace Emu {
namespace {

// Vector is signed and may lie outside the table, so both ends are checked before indexing: 14
// gives "#PF", while 32 or -1 gives "interrupt".
const char *VectorMnemonic(int Vector) {
  static constexpr const char *kNames[32] = {
      "#DE", "#DB", "NMI", "#BP", "#OF", "#BR", "#UD", "#NM",
      "#DF", "CSO", "#TS", "#NP", "#SS", "#GP", "#PF", "#15",
      "#MF", "#AC", "#MC", "#XM", "#VE", "#CP", "#22", "#23",
      "#24", "#25", "#26", "#27", "#HV", "#VC", "#SX", "#31"};
  return Vector >= 0 && Vector < 32 ? kNames[Vector] : "interrupt";
}

} // namespace

const char *GuestStopKindName(GuestStop::Kind Kind) {
  switch (Kind) {
  case GuestStop::Kind::Exception:
    return "exception";
  case GuestStop::Kind::TripleFault:
    return "triple fault";
  case GuestStop::Kind::Halt:
    return "halt";
  case GuestStop::Kind::Unserved:
    return "unserved instruction";
  case GuestStop::Kind::DeadLoop:
    return "dead loop";
  case GuestStop::Kind::NoProgress:
    return "no progress";
  case GuestStop::Kind::BadStack:
    return "stack outside RAM";
  case GuestStop::Kind::EngineError:
    return "engine error";
  case GuestStop::Kind::BadArgument:
    return "bad argument";
  case GuestStop::Kind::HobListCorrupted:
    return "hob list corrupted";
  case GuestStop::Kind::PpiDatabaseCorrupted:
    return "ppi database corrupted";
  }
  // Reached only by a value that matches no case above; a new kind needs its own case or it prints
  // as "?".
  return "?";
}

// For these kinds Eip holds the address the service was called from, not the place that stopped,
// so DescribeGuestStop words them differently.
bool IsServiceStop(GuestStop::Kind Kind) {
  return Kind == GuestStop::Kind::BadArgument ||
         Kind == GuestStop::Kind::HobListCorrupted ||
         Kind == GuestStop::Kind::PpiDatabaseCorrupted;
}

std::string DescribeGuestStop(const GuestStop &S) {
  std::string Text;
  if (S.What == GuestStop::Kind::Exception) {
    Text = std::string(VectorMnemonic(S.Vector)) + " (vector " +
           std::to_string(S.Vector) + ")";
    if (S.HasErrorCode)
      Text += " error " + Hex(S.ErrorCode, 4);
  } else if (IsServiceStop(S.What)) {
    // "bad argument: InstallPpi PpiList[1].Guid = 0x00000010 (outside guest
    // memory), called from ..."
    Text = std::string(GuestStopKindName(S.What)) + ": " +
           (S.Service.empty() ? "the Foundation" : S.Service);
    if (!S.Argument.empty())
      Text += " " + S.Argument + " = " + Hex(S.Address, 8);
    if (!S.Detail.empty())
      Text += " (" + S.Detail + ")";
    // With no caller address there is no module or offset to give, so the text ends here, without
    // the processor number.
    if (S.Eip == 0)
      return Text;
    Text += ", called from " + Hex(S.Eip, 8);
    Text += S.Module.empty() ? " (in no module)"
                             : " (" + S.Module + "+" + Hex(S.Offset, 1) + ")";
    return Text + " on processor " + std::to_string(S.Processor);
  } else {
    Text = GuestStopKindName(S.What);
  }
  Text += " at " + Hex(S.Eip, 8);
  Text += S.Module.empty() ? " (in no module)"
                           : " (" + S.Module + "+" + Hex(S.Offset, 1) + ")";
  Text += " on processor " + std::to_string(S.Processor);
  if (!S.Detail.empty())
    Text += ": " + S.Detail;
  return Text;
}

// Stop is a copy, so the module and offset filled in here reach only the stored record;
// Guest::Refuse reads that back through Stop(). The lookup runs before the lock is taken.
void FirmwareEngine::RecordStop(GuestStop Stop) {
  if (Stop.Module.empty() && Stop.Eip != 0)
    Stop.Module = ModuleAt(Stop.Eip, Stop.Offset);
  std::lock_guard<std::mutex> Guard(mStopLock);
  // The first stop wins: one recorded later, by this or another processor, is dropped.
  if (!mStop.has_value())
    mStop = std::move(Stop);
}

// Must run on Cpu's own thread, since HaltHere aborts on any other. The index is set before the
// record is copied, and recording comes before Halt, after which nothing here runs.
void FirmwareEngine::StopProcessor(Processor &Cpu, GuestStop Stop) {
  Stop.Processor = Cpu.Index();
  BeforeStop(Cpu, Stop);
  RecordStop(Stop);
  Halt(Cpu, Stop);
  __builtin_unreachable();  // Halt does not return
}

// HaltHere wakes whoever waits in Finish, which then returns false, and parks the thread until the
// processor is destroyed.
void FirmwareEngine::Halt(Processor &Cpu, const GuestStop &) { Cpu.HaltHere(); }

// Returns a copy made under the lock, so the caller can read it while other processors record;
// empty until a first stop.
std::optional<GuestStop> FirmwareEngine::Stop() const {
  std::lock_guard<std::mutex> Guard(mStopLock);
  return mStop;
}

} // namespace Emu
