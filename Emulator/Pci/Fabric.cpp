// PCI fabric: root buses, configuration window, cycle forwarding and BAR
// route tracking.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <functional>
#include <stdexcept>

#include "Emulator/PciFabric.h"
#include "Emulator/Trace.h"

namespace Emu {

namespace {

// Routes configuration, memory and I/O cycles from the root buses to the functions below them, and
// tracks which memory BARs can be reached. A cycle is offered to the roots in order until one
// claims it; if none does, a master abort is counted, and a read returns all ones. Configuration
// writes also rebuild the BAR route table and notify functions whose reachability or base changed.
// The path queries and the report walk the same tree without sending cycles. Anything that may
// alter decoding advances a shared generation number, which guards the remembered I/O read route.
bool ValidConfigAccess(uint32_t EcamOffset, unsigned Width) {
  const uint32_t Register = EcamOffset & 0xFFF;
  return EcamOffset < PciFabric::kEcamSize && (Width == 1 || Width == 2 || Width == 4) &&
         Register + Width <= PciConfigFunction::kConfigSize;
}

const char *BarKindName(const PciBarConfig &Cfg) {
  switch (Cfg.Type) {
  case PciBarConfig::Kind::Memory32:
    return Cfg.Prefetchable ? "mem32 pref" : "mem32";
  case PciBarConfig::Kind::Memory64:
    return Cfg.Prefetchable ? "mem64 pref" : "mem64";
  case PciBarConfig::Kind::Io:
    return "io";
  case PciBarConfig::Kind::None:
    break;
  }
  return "none";
}

void NameConfigAccess(const PciFunction *Fn, uint32_t EcamOffset) {
  const std::string Name = PciRegisterName(Fn, EcamOffset & 0xFFF);
  if (!Name.empty()) TraceNameAccess(Name);
}

}  // namespace

// Lists one hop per level, outermost first: root 0 with hops (0x1C,0) and (0,0) gives
// "PciRoot(0x0)/Pci(0x1C,0x0)/Pci(0x0,0x0)".
std::string PciPath::ToString() const {
  char Text[32];
  std::snprintf(Text, sizeof Text, "PciRoot(0x%X)", RootBus);
  std::string Out = Text;
  for (const auto &[Device, Function] : Hops) {
    std::snprintf(Text, sizeof Text, "/Pci(0x%X,0x%X)", Device, Function);
    Out += Text;
  }
  return Out;
}

// Without a RootDecode, the root accepts every bus number, address and port. Both checks run
// before the root is stored, so a rejected call leaves the fabric unchanged.
PciSegment &PciFabric::AddRootBus(uint8_t Bus, std::optional<RootDecode> Decode) {
  if (RootBus(Bus) != nullptr) {
    throw std::invalid_argument("PCI root bus number already taken");
  }
  if (Decode && Decode->BusLimit < Bus) {
    throw std::invalid_argument("PCI root bus above its own bus limit");
  }
  mRoots.push_back(Root{Bus, {}, std::move(Decode)});
  PciDecodeGeneration::Advance();
  return mRoots.back().Segment;
}

bool PciFabric::Root::TakesBus(uint8_t Number) const {
  return !Decode || (Number >= Bus && Number <= Decode->BusLimit);
}

// The legacy VGA range is accepted whatever ranges the root was given, and so are the legacy VGA
// ports in TakesIo.
bool PciFabric::Root::TakesMemory(uint64_t Address, uint64_t Size) const {
  if (!Decode || IsLegacyVgaMem(Address, unsigned(Size))) {
    return true;
  }
  return std::any_of(Decode->Memory.begin(), Decode->Memory.end(), [&](const auto &Range) {
    // The whole access must fit in one range. Comparing Size - 1 with the room left avoids
    // computing Address + Size, which could wrap. In 0xE0000000-0xEFFFFFFF, address 0xEFFFF000
    // with size 0x1000 just fits, as 0xFFF equals the room left.
    return Size != 0 && Address >= Range.first && Address <= Range.second && Size - 1 <= Range.second - Address;
  });
}

bool PciFabric::Root::TakesIo(uint16_t Port) const {
  if (!Decode || IsLegacyVgaPort(Port)) {
    return true;
  }
  return std::any_of(Decode->Io.begin(), Decode->Io.end(),
                     [&](const auto &Range) { return Port >= Range.first && Port <= Range.second; });
}

// Returns how far the answer in Inside stays the same from Address on, capped at Length. Inside a
// range, that is up to the range's end; outside, up to the start of the nearest range above.
uint64_t PciFabric::Root::MemorySpan(uint64_t Address, uint64_t Length, bool &Inside) const {
  Inside = true;
  if (!Decode) {
    return Length;
  }
  std::vector<std::pair<uint64_t, uint64_t>> Ranges = Decode->Memory;
  // The VGA range is added to a copy of the list so that spans agree with TakesMemory, which
  // always accepts it.
  Ranges.emplace_back(kVgaMemBase, kVgaMemLimit);
  uint64_t NextStart = UINT64_MAX;
  for (const auto &[First, Last] : Ranges) {
    if (Address >= First && Address <= Last) {
      return std::min(Length, Last - Address + 1);
    }
    if (First > Address) {
      NextStart = std::min(NextStart, First);
    }
  }
  Inside = false;
  // With a single range at 0xE0000000 above it, address 0xDFFFE000 and length 0x10000 give an
  // outside span of 0x2000. If no range lies above, NextStart is still UINT64_MAX and the span
  // reaches towards the top of the address space.
  return std::min(Length, NextStart - Address);
}

const PciFabric::Root *PciFabric::RootOf(uint8_t Bus) const {
  for (const Root &R : mRoots) {
    if (R.Bus == Bus) {
      return &R;
    }
  }
  return nullptr;
}

PciSegment *PciFabric::RootBus(uint8_t Bus) {
  for (Root &R : mRoots) {
    if (R.Bus == Bus) {
      return &R.Segment;
    }
  }
  return nullptr;
}

// Creates a missing root on demand, and that root has no decode limits. A root that needs limits
// must be added with AddRootBus before the first Attach to it, because adding the same number
// later throws.
void PciFabric::Attach(uint8_t RootBusNumber, uint8_t Device, uint8_t Function, PciFunction &Fn) {
  PciSegment *Segment = RootBus(RootBusNumber);
  (Segment != nullptr ? *Segment : AddRootBus(RootBusNumber)).Attach(Device, Function, Fn);
  RecomputeRoutes();
}

PciFunction *PciFabric::Route(uint8_t Bus, uint8_t Device, uint8_t Function) const {
  // Exact root numbers are tried before any bus range. A root without decode limits takes every
  // bus number, so it could otherwise be searched for a bus that is another root's own.
  for (const Root &R : mRoots) {
    if (R.Bus == Bus) {
      return R.Segment.At(Device, Function);
    }
  }
  for (const Root &R : mRoots) {
    if (!R.TakesBus(Bus)) {
      continue;
    }
    // A root that accepts the number but has no function there does not end the search; the next
    // root is still tried.
    if (PciFunction *Fn = R.Segment.Route(R.Bus, Bus, Device, Function)) {
      return Fn;
    }
  }
  return nullptr;
}

// Always produces a value. A malformed offset or width, or an empty slot, counts as a master abort
// and reads as all ones.
uint32_t PciFabric::ConfigRead(uint32_t EcamOffset, unsigned Width) {
  TraceAccess Trace(TraceKind::ConfigRead, EcamOffset, Width);
  if (!ValidConfigAccess(EcamOffset, Width)) {
    ++mMasterAborts.ConfigReads;
    Trace.SetValue(AllOnes(Width));
    return AllOnes(Width);
  }
  // The offset holds the bus in bits 20 and up, the device in 15-19, the function in 12-14 and the
  // register in the low 12. For example, 0x00108004 is bus 1, device 1, function 0, register
  // 0x004.
  PciFunction *Fn = Route(static_cast<uint8_t>(EcamOffset >> 20), (EcamOffset >> 15) & 0x1F, (EcamOffset >> 12) & 0x7);
  if (TraceActive()) [[unlikely]]
    NameConfigAccess(Fn, EcamOffset);
  if (Fn == nullptr) {
    ++mMasterAborts.ConfigReads;
  }
  const uint32_t Value = Fn != nullptr ? Fn->ConfigRead(EcamOffset & 0xFFF, Width) : AllOnes(Width);
  Trace.SetValue(Value);
  return Value;
}

void PciFabric::ConfigWrite(uint32_t EcamOffset, unsigned Width, uint32_t Value) {
  TraceAccess Trace(TraceKind::ConfigWrite, EcamOffset, Width, Value);
  if (!ValidConfigAccess(EcamOffset, Width)) {
    ++mMasterAborts.ConfigWrites;
    return;
  }
  PciFunction *Fn = Route(static_cast<uint8_t>(EcamOffset >> 20), (EcamOffset >> 15) & 0x1F, (EcamOffset >> 12) & 0x7);
  if (TraceActive()) [[unlikely]]
    NameConfigAccess(Fn, EcamOffset);
  if (Fn != nullptr) {
    Fn->ConfigWrite(EcamOffset & 0xFFF, Width, Value);
    // The write may have touched a BAR, a decode enable bit or a bridge window, and a bridge
    // change affects every BAR below it. The whole table is therefore re-evaluated, after the new
    // value is stored.
    RecomputeRoutes();
  } else {
    ++mMasterAborts.ConfigWrites;
  }
}

// Returns whether something claimed the read, and fills Value either way.
bool PciFabric::MemRead(uint64_t Address, unsigned Width, uint32_t &Value) {
  // The ECAM window takes precedence over the roots. Such an access reports success even if the
  // configuration read inside it ends as a master abort, which is then counted as a configuration
  // abort.
  if (InEcamWindow(Address, Width)) {
    Value = ConfigRead(static_cast<uint32_t>(Address - mEcamBase), Width);
    return true;
  }
  for (const Root &R : mRoots) {
    if (R.TakesMemory(Address, Width) && R.Segment.MemRead(Address, Width, Value)) {
      return true;
    }
  }
  ++mMasterAborts.MemoryReads;
  Value = AllOnes(Width);
  return false;
}

bool PciFabric::MemWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  // Advances before the write is delivered and whether or not it is claimed, since a device may
  // change its decoding in response to a plain memory write.
  PciDecodeGeneration::Advance();
  if (InEcamWindow(Address, Width)) {
    ConfigWrite(static_cast<uint32_t>(Address - mEcamBase), Width, Value);
    return true;
  }
  // any_of stops at the first root that claims the write, so later roots do not see it.
  const bool Claimed = std::any_of(mRoots.begin(), mRoots.end(), [&](const Root &R) {
    return R.TakesMemory(Address, Width) && R.Segment.MemWrite(Address, Width, Value);
  });
  if (!Claimed) {
    ++mMasterAborts.MemoryWrites;
  }
  return Claimed;
}

MemoryRun PciFabric::ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) {
  if (Access == MemoryAccess::Write) {
    PciDecodeGeneration::Advance();
  }
  // A request that overlaps the ECAM window anywhere is answered as Cycles for its full length; it
  // is not split at the window's edge.
  if (Address < mEcamBase + kEcamSize && Address + Length > mEcamBase) {
    return {MemoryRun::Kind::Cycles, Length};
  }
  return FirstClaimingRun(mRoots, Length, [&](const Root &R, uint64_t Asked) {
    bool Inside = false;
    const uint64_t Span = R.MemorySpan(Address, Asked, Inside);
    if (!Inside) {
      // The root is silent only for this span. Returning the shortened length keeps the unclaimed
      // answer from covering addresses where the root starts to decode.
      return MemoryRun{MemoryRun::Kind::Unclaimed, Span};
    }
    return R.Segment.ResolveMemoryRun(Address, Span, Access);
  });
}

// Remembers the last claimer so that repeated reads of one port can skip the search through roots
// and bridges. A hit still performs the read on the device, so its side effects and fresh value
// are kept.
bool PciFabric::IoRead(uint16_t Port, unsigned Width, uint32_t &Value) {
  const uint64_t Generation = PciDecodeGeneration::Current();
  const IoReadRoute &Last = mLastIoRead;
  // Port, width and generation must all match. If the remembered function declines the read this
  // time, the full search below runs as usual.
  if (mIoReadRouteCache && Last.Claimer != nullptr && Last.Generation == Generation && Last.Port == Port &&
      Last.Width == Width && Last.Claimer->IoRead(Port, Width, Value)) {
    ++mIoReadRouteHits;
    return true;
  }
  PciFunction *Claimer = nullptr;
  for (const Root &R : mRoots) {
    if (R.TakesIo(Port) && (Claimer = R.Segment.ClaimIoRead(Port, Width, Value)) != nullptr) {
      break;
    }
  }
  // The generation from before the read: a read that changed decode after
  // all leaves nothing behind that could be served.
  mLastIoRead = {Port, Width, Claimer, Generation};
  if (Claimer != nullptr) {
    return true;
  }
  ++mMasterAborts.IoReads;
  Value = AllOnes(Width);
  return false;
}

bool PciFabric::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  // This also retires the remembered read route: after any port write, the next IoRead makes a
  // full search.
  PciDecodeGeneration::Advance();
  const bool Claimed = std::any_of(mRoots.begin(), mRoots.end(), [&](const Root &R) {
    return R.TakesIo(Port) && R.Segment.IoWrite(Port, Width, Value);
  });
  if (!Claimed) {
    ++mMasterAborts.IoWrites;
  }
  return Claimed;
}

// Visits every slot depth first, a bridge before the functions behind it. Path already includes
// the visited slot, while Above holds only the bridges over it, outermost first. Both are reused
// during the walk, so a visitor must copy what it wants to keep. A visitor cannot stop the walk.
template <typename VisitFn> void PciFabric::Walk(VisitFn &&Visit) const {
  PciPath Path;
  std::vector<const PciBridge *> Above;
  std::function<void(const PciSegment &)> WalkSegment = [&](const PciSegment &Segment) {
    for (const PciSegment::Slot &S : Segment.Slots()) {
      Path.Hops.emplace_back(S.Device, S.Function);
      Visit(static_cast<const PciPath &>(Path), S, static_cast<const std::vector<const PciBridge *> &>(Above));
      if (S.Bridge != nullptr) {
        Above.push_back(S.Bridge);
        WalkSegment(S.Bridge->Secondary());
        Above.pop_back();
      }
      Path.Hops.pop_back();
    }
  };
  for (const Root &R : mRoots) {
    Path.RootBus = R.Bus;
    WalkSegment(R.Segment);
  }
}

// Compares each memory BAR's present reachability with the table and reports only the differences.
void PciFabric::RecomputeRoutes() {
  PciDecodeGeneration::Advance();
  struct Change {
    PciType0Function *Fn;
    unsigned Bar;
    RouteState State;
  };
  std::vector<Change> Changes;
  Walk([&](const PciPath &Path, const PciSegment::Slot &S, const std::vector<const PciBridge *> &Above) {
    if (S.Type0 == nullptr) {
      return;
    }
    const Root *Top = RootOf(Path.RootBus);
    for (unsigned Bar = 0; Bar < 6; ++Bar) {
      if (!S.Type0->IsMemoryBar(Bar)) {
        continue;
      }
      const uint64_t Base = S.Type0->BarBase(Bar);
      const uint64_t Size = S.Type0->BarConfig(Bar).Size;
      // Base 0 counts as unassigned. Otherwise the function's memory decode must be on, the root
      // must take the whole BAR, and every bridge above must forward all of it; one closed window
      // anywhere on the path makes the BAR unreachable.
      const bool Reachable = Base != 0 && S.Type0->MemoryDecode() && Top != nullptr && Top->TakesMemory(Base, Size) &&
                             std::all_of(Above.begin(), Above.end(),
                                         [&](const PciBridge *B) { return B->ForwardsMemory(Base, Size); });
      RouteState &Old = mRoutes[{S.Type0, Bar}];
      if (Reachable != Old.Reachable || (Reachable && Base != Old.Base)) {
        // Going unreachable names the range that was reachable until now.
        const RouteState New{Reachable, Reachable ? Base : Old.Base, Size};
        Changes.push_back({S.Type0, Bar, New});
        Old = RouteState{Reachable, Reachable ? Base : 0, Size};
      }
    }
  });
  // Notify after the walk so a callback may touch the fabric again.
  for (const Change &C : Changes) {
    C.Fn->OnMemoryRouteChanged(C.Bar, C.State.Base, C.State.Size, C.State.Reachable);
  }
}

// Answers from the table as of the last RecomputeRoutes; a BAR with no entry is unreachable.
bool PciFabric::BarReachable(const PciType0Function &Fn, unsigned Bar) const {
  auto It = mRoutes.find({&Fn, Bar});
  return It != mRoutes.end() && It->second.Reachable;
}

// Follows the path hop by hop and collects the bridges passed on the way, not the target itself,
// even if that is a bridge. Use Bridges and Target only on success: a path that fails midway
// leaves the bridges found so far in the list.
bool PciFabric::Resolve(const PciPath &Path, std::vector<const PciBridge *> &Bridges,
                        const PciSegment::Slot *&Target) const {
  auto RootIt = std::find_if(mRoots.begin(), mRoots.end(), [&](const Root &R) { return R.Bus == Path.RootBus; });
  if (RootIt == mRoots.end() || Path.Hops.empty()) {
    return false;
  }
  const PciSegment *Segment = &RootIt->Segment;
  for (size_t Hop = 0; Hop < Path.Hops.size(); ++Hop) {
    const auto &Slots = Segment->Slots();
    auto It = std::find_if(Slots.begin(), Slots.end(), [&](const PciSegment::Slot &S) {
      return S.Device == Path.Hops[Hop].first && S.Function == Path.Hops[Hop].second;
    });
    if (It == Slots.end()) {
      return false;
    }
    if (Hop + 1 == Path.Hops.size()) {
      Target = &*It;
      return true;
    }
    // More hops follow, so this one has to be a bridge.
    if (It->Bridge == nullptr) {
      return false;
    }
    Bridges.push_back(It->Bridge);
    Segment = &It->Bridge->Secondary();
  }
  return false;
}

PciFunction *PciFabric::Find(const PciPath &Path) const {
  std::vector<const PciBridge *> Bridges;
  const PciSegment::Slot *Target = nullptr;
  return Resolve(Path, Bridges, Target) ? Target->Fn : nullptr;
}

std::optional<PciPath> PciFabric::PathOf(const PciFunction &Fn) const {
  std::optional<PciPath> Found;
  Walk([&](const PciPath &Path, const PciSegment::Slot &S, const std::vector<const PciBridge *> &) {
    // The walk runs on after a match, so the check on Found keeps the first result.
    if (!Found && S.Fn == &Fn) {
      Found = Path;
    }
  });
  return Found;
}

// Covers only the bridges between root and target. The root's own ranges are a separate question,
// answered by RootDecodesMemory, and the target's BARs are not consulted. A target directly on the
// root bus passes trivially, since the list is empty.
bool PciFabric::PathForwardsMemory(const PciPath &Path, uint64_t Address, uint64_t Size) const {
  std::vector<const PciBridge *> Bridges;
  const PciSegment::Slot *Target = nullptr;
  return Resolve(Path, Bridges, Target) &&
         std::all_of(Bridges.begin(), Bridges.end(), [&](const PciBridge *B) { return B->ForwardsMemory(Address, Size); });
}

bool PciFabric::PathForwardsIo(const PciPath &Path, uint32_t Port) const {
  std::vector<const PciBridge *> Bridges;
  const PciSegment::Slot *Target = nullptr;
  return Resolve(Path, Bridges, Target) &&
         std::all_of(Bridges.begin(), Bridges.end(), [&](const PciBridge *B) { return B->ForwardsIo(Port); });
}

bool PciFabric::RootDecodesMemory(uint8_t RootBus, uint64_t Address, uint64_t Size) const {
  const Root *Top = RootOf(RootBus);
  return Top != nullptr && Top->TakesMemory(Address, Size);
}

bool PciFabric::RootDecodesIo(uint8_t RootBus, uint16_t Port) const {
  const Root *Top = RootOf(RootBus);
  return Top != nullptr && Top->TakesIo(Port);
}

// Finds the first function in walk order that decodes the address and can be reached there. It
// evaluates the registers at the time of the call and does not use the route table.
std::optional<PciPath> PciFabric::MemoryDecoder(uint64_t Address) const {
  std::optional<PciPath> Found;
  Walk([&](const PciPath &Path, const PciSegment::Slot &S, const std::vector<const PciBridge *> &Above) {
    // RootOf cannot return null here, because Walk takes the path's root number from the same
    // list.
    if (!Found && S.Type0 != nullptr && S.Type0->DecodesMemory(Address) && RootOf(Path.RootBus)->TakesMemory(Address, 1) &&
        std::all_of(Above.begin(), Above.end(), [&](const PciBridge *B) { return B->ForwardsMemory(Address); })) {
      Found = Path;
    }
  });
  return Found;
}

std::string PciFabric::Describe() const {
  std::string Out;
  Walk([&](const PciPath &Path, const PciSegment::Slot &S, const std::vector<const PciBridge *> &) {
    const auto *Header = dynamic_cast<const PciConfigFunction *>(S.Fn);
    char Text[128];
    Out += Path.ToString();
    if (Header != nullptr) {
      // The shift drops the revision byte: a dword of 0x06040001 prints as class 060400.
      std::snprintf(Text, sizeof Text, " %04X:%04X class %06X", Header->VendorId(), Header->DeviceId(),
                    Header->ConfigDword(0x08) >> 8);
      Out += Text;
    }
    if (S.Bridge != nullptr) {
      Out += " bridge " + S.Bridge->Describe();
    } else if (S.Type0 != nullptr) {
      std::snprintf(Text, sizeof Text, " cmd %04X", S.Type0->Command());
      Out += Text;
      for (unsigned Bar = 0; Bar < 6; ++Bar) {
        const PciBarConfig &Cfg = S.Type0->BarConfig(Bar);
        if (Cfg.Type == PciBarConfig::Kind::None) {
          continue;
        }
        const uint64_t Base = S.Type0->BarBase(Bar);
        if (Base == 0) {
          std::snprintf(Text, sizeof Text, " bar%u %s unassigned size 0x%" PRIX64, Bar, BarKindName(Cfg), Cfg.Size);
        } else {
          // The printed end is inclusive, so base 0xE0000000 with size 0x1000 ends at 0xE0000FFF.
          // I/O BARs never show as reachable, because RecomputeRoutes enters only memory BARs in
          // the table.
          std::snprintf(Text, sizeof Text, " bar%u %s 0x%" PRIX64 "-0x%" PRIX64 "%s", Bar, BarKindName(Cfg), Base,
                        Base + Cfg.Size - 1, BarReachable(*S.Type0, Bar) ? " reachable" : "");
        }
        Out += Text;
      }
    }
    Out += '\n';
  });
  return Out;
}

}  // namespace Emu
