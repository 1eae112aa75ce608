// The checked view of guest memory. Every check asks the board's engine for
// the ranges of its map; each thread keeps the last few ranges it was given
// for as long as the map has not changed, so a service's checks cost a few
// comparisons.
#include "Emulator/GuestMemory.h"

#include <cstdio>

#include "Emulator/FirmwareEngine.h"
#include "Emulator/Machine.h"
#include "Emulator/HexText.h"

namespace Emu {
namespace {

thread_local const GuestCall *tCurrentCall = nullptr;

constexpr unsigned kCachedRanges = 4;

struct RangeCache {
  const FirmwareEngine *Engine = nullptr;
  uint32_t Generation = 0;
  GuestRange Ranges[kCachedRanges] = {};
  unsigned Count = 0;
  unsigned Next = 0;
};
thread_local RangeCache tCache;

bool FindRange(FirmwareEngine &Engine, uint32_t Address, GuestRange &Range) {
  RangeCache &C = tCache;
  const uint32_t Generation = Engine.GuestMapGeneration();
  if (C.Engine != &Engine || C.Generation != Generation) {
    C = RangeCache{};
    C.Engine = &Engine;
    C.Generation = Generation;
  }
  for (unsigned I = 0; I < C.Count; ++I) {
    if (Address >= C.Ranges[I].Base && Address < C.Ranges[I].End) {
      Range = C.Ranges[I];
      return true;
    }
  }
  if (!Engine.FindGuestRange(Address, Range))
    return false;
  C.Ranges[C.Next] = Range;
  C.Next = (C.Next + 1) % kCachedRanges;
  if (C.Count < kCachedRanges)
    ++C.Count;
  return true;
}

// Why the map does not hold [Address, Address + Length) for Access: the
// first byte it refuses, in words; empty when it holds the whole span.
std::string Refusal(FirmwareEngine &Engine, uint64_t Address, uint64_t Length, GuestAccess Access) {
  if (Address + Length > 0x100000000ull) return std::to_string(Length) + " bytes from there run past 4 GiB";
  for (uint64_t At = Address; At < Address + Length;) {
    GuestRange Range;
    if (!FindRange(Engine, uint32_t(At), Range)) {
      return At == Address ? "outside guest memory"
                           : "byte " + Hex(At, 8) + " of " + std::to_string(Length) + " is outside guest memory";
    }
    if (Access == GuestAccess::Write && !Range.Writable) return "read-only memory at " + Hex(At, 8);
    At = Range.End;
  }
  return {};
}

} // namespace

GuestFaultError::GuestFaultError(GuestStop Stop)
    : std::runtime_error(DescribeGuestStop(Stop)), mStop(std::move(Stop)) {}

GuestCall::GuestCall(const char *Service, const void *Caller)
    : mService(Service), mCaller(uint32_t(reinterpret_cast<uintptr_t>(Caller))),
      mOuter(tCurrentCall) {
  tCurrentCall = this;
}

GuestCall::~GuestCall() { tCurrentCall = mOuter; }

const GuestCall *GuestCall::Current() { return tCurrentCall; }

namespace Guest {

bool Holds(uint64_t Address, uint64_t Length, GuestAccess Access) {
  if (Length == 0) return true;  // nothing is touched
  Machine *Board = Machine::Current();
  if (Board == nullptr) return Address + Length <= 0x100000000ull;  // no board: nothing to check against
  return Refusal(Board->Engine(), Address, Length, Access).empty();
}

void Refuse(GuestStop::Kind Kind, const std::string &Argument, uint32_t Address,
            const std::string &Detail) {
  GuestStop Stop;
  Stop.What = Kind;
  Stop.Argument = Argument;
  Stop.Address = Address;
  Stop.Detail = Detail;
  if (const GuestCall *Call = GuestCall::Current()) {
    Stop.Service = Call->Service();
    Stop.Eip = Call->Caller();
  }
  Machine *Board = Machine::Current();
  Processor *Cpu = CurrentProcessor();
  if (Board != nullptr && Cpu != nullptr)
    Board->Engine().StopProcessor(*Cpu, std::move(Stop));
  if (Board != nullptr) {
    Board->Engine().RecordStop(Stop);
    if (auto Recorded = Board->Engine().Stop())
      Stop = *Recorded;
  }
  throw GuestFaultError(std::move(Stop));
}

void Require(const void *Address, uint64_t Length, GuestAccess Access, const char *Argument, int Index,
             uint32_t Alignment) {
  // The board's own calls hand over the emulator's memory: only what
  // firmware hands a service it calls is checked.
  if (GuestCall::Current() == nullptr) return;
  const uint64_t At = uint64_t(reinterpret_cast<uintptr_t>(Address));
  const bool Aligned = Alignment <= 1 || At % Alignment == 0;
  if (Aligned && Holds(At, Length, Access)) return;
  std::string Name = Argument;
  if (Index >= 0) {
    const size_t Dot = Name.find('.');
    const std::string Entry = "[" + std::to_string(Index) + "]";
    Name = Dot == std::string::npos ? Name + Entry : Name.substr(0, Dot) + Entry + Name.substr(Dot);
  }
  Machine *Board = Machine::Current();
  const std::string Why = !Aligned          ? "not aligned to " + std::to_string(Alignment) + " bytes"
                          : Board != nullptr ? Refusal(Board->Engine(), At, Length, Access)
                                             : "runs past 4 GiB";
  Refuse(GuestStop::Kind::BadArgument, Name, uint32_t(At), Why);
}

} // namespace Guest
} // namespace Emu
