// The board's PCI fabric: root buses (one per processor stack, each with its
// own bus number), the memory-mapped configuration window, and forwarding of
// CPU memory and I/O cycles down to the functions.
//
// Configuration cycles: offset = bus << 20 | device << 15 | function << 12 |
// register inside the 256 MiB window at the configurable base. A cycle for
// bus N reaches root bus N directly, otherwise it is routed by bridge bus
// numbers (see PciSegment::Route) below a root that decodes bus N.
//
// A root bus added with a RootDecode (the board's stacks) takes only what its
// stack decodes: bus numbers from its own to its stack's limit, the stack's
// memory ranges and I/O range, and the legacy VGA ranges (memory
// 0xA0000-0xBFFFF, ports 0x3B0-0x3DF), which every root passes on for the
// VGA Enable bits of the bridges below it to decide, the board's data naming
// no VGA stack of its own. A root without one takes everything.
//
// Nothing answers (a master abort): a read gives all ones, a write is
// dropped, and MasterAborts() counts it.
//
// After every configuration write through the fabric, the reachability of
// each memory BAR of each type-0 function is recomputed and the function is
// told through OnMemoryRouteChanged when it flips (or when a reachable BAR
// moves). A BAR becoming unreachable is reported with the base it was
// reachable at, so the function can undo whatever it set up there.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Emulator/Bus.h"
#include "Emulator/Pci.h"
#include "Emulator/PciBridge.h"
#include "Emulator/PciSegment.h"

namespace Emu {

// Where a function sits: root bus number, then device/function of each
// bridge on the way down, the last hop being the function itself.
struct PciPath {
  uint8_t RootBus = 0;
  std::vector<std::pair<uint8_t, uint8_t>> Hops;  // (device, function)
  bool operator==(const PciPath &) const = default;
  // "PciRoot(0x0)/Pci(0x1,0x0)/Pci(0x0,0x0)"
  std::string ToString() const;
};

class PciFabric : public MemoryTarget, public IoTarget {
public:
  static constexpr uint64_t kEcamSize = uint64_t{256} << 20;
  static constexpr uint64_t kDefaultEcamBase = 0xE0000000;

  explicit PciFabric(uint64_t EcamBase = kDefaultEcamBase) : mEcamBase(EcamBase) {}

  static constexpr uint32_t EcamOffset(uint8_t Bus, uint8_t Device, uint8_t Function, uint16_t Register) {
    return (uint32_t{Bus} << 20) | (uint32_t{Device & 0x1Fu} << 15) | (uint32_t{Function & 0x7u} << 12) |
           (Register & 0xFFFu);
  }

  uint64_t EcamBase() const { return mEcamBase; }
  void SetEcamBase(uint64_t Base) { mEcamBase = Base; }
  // Whether the whole access lies inside the configuration window.
  bool InEcamWindow(uint64_t Address, unsigned Width = 1) const {
    return Address >= mEcamBase && Address - mEcamBase < kEcamSize && Width <= kEcamSize - (Address - mEcamBase);
  }

  // What a root bus takes from the processor. Ranges are inclusive.
  struct RootDecode {
    uint8_t BusLimit = 0xFF;
    std::vector<std::pair<uint64_t, uint64_t>> Memory;
    std::vector<std::pair<uint32_t, uint32_t>> Io;
  };

  // Accesses that nothing decoded.
  struct MasterAbortCounts {
    uint64_t ConfigReads = 0;
    uint64_t ConfigWrites = 0;
    uint64_t MemoryReads = 0;
    uint64_t MemoryWrites = 0;
    uint64_t IoReads = 0;
    uint64_t IoWrites = 0;
    uint64_t Total() const { return ConfigReads + ConfigWrites + MemoryReads + MemoryWrites + IoReads + IoWrites; }
  };

  // Root buses are kept in the order they were added; cycles are offered to
  // them in that order. AddRootBus throws if the number is taken. Without a
  // decode the root takes every cycle.
  PciSegment &AddRootBus(uint8_t Bus, std::optional<RootDecode> Decode = std::nullopt);
  const MasterAbortCounts &MasterAborts() const { return mMasterAborts; }
  PciSegment *RootBus(uint8_t Bus);
  // Attaches on a root bus, adding the root bus if needed (non-owning).
  void Attach(uint8_t RootBus, uint8_t Device, uint8_t Function, PciFunction &Fn);

  // Direct configuration access by window offset (the platform's register
  // access service uses these). Accesses must not cross a function's 4 KiB.
  uint32_t ConfigRead(uint32_t EcamOffset, unsigned Width);
  void ConfigWrite(uint32_t EcamOffset, unsigned Width, uint32_t Value);
  // The function a configuration cycle for Bus/Device/Function reaches now.
  PciFunction *Route(uint8_t Bus, uint8_t Device, uint8_t Function) const;

  // Configuration window inside, everything else forwarded to the root
  // buses. Unclaimed: Value is all ones and the result false.
  bool MemRead(uint64_t Address, unsigned Width, uint32_t &Value) override;
  bool MemWrite(uint64_t Address, unsigned Width, uint32_t Value) override;
  // Configuration-window bytes are carried as cycles; the rest is asked of
  // the root buses in order.
  MemoryRun ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) override;
  // A read of the port and width the last read took, with nothing in between
  // that could change decode (see PciDecodeGeneration), goes straight to the
  // function that claimed it then; if that one no longer claims it, or the
  // cache is off, the read takes the walk down the tree. Either way it has
  // the same result and effects: a poll loop costs one walk.
  bool IoRead(uint16_t Port, unsigned Width, uint32_t &Value) override;
  bool IoWrite(uint16_t Port, unsigned Width, uint32_t Value) override;
  // Off: every I/O read walks the tree (the reference the cache must match).
  void SetIoReadRouteCache(bool On) { mIoReadRouteCache = On; }
  // Reads the cache served.
  uint64_t IoReadRouteHits() const { return mIoReadRouteHits; }

  // Recomputes BAR reachability and notifies functions of changes. Runs after
  // every configuration write through the fabric and after Attach; call it
  // after changing a function's configuration behind the fabric's back.
  void RecomputeRoutes();
  // The last computed reachability of a memory BAR.
  bool BarReachable(const PciType0Function &Fn, unsigned Bar) const;

  // Reporting.
  PciFunction *Find(const PciPath &Path) const;
  std::optional<PciPath> PathOf(const PciFunction &Fn) const;
  // Whether every bridge on the way to Path forwards the memory range or port
  // (the function itself and the root bus's decode not included).
  bool PathForwardsMemory(const PciPath &Path, uint64_t Address, uint64_t Size = 1) const;
  bool PathForwardsIo(const PciPath &Path, uint32_t Port) const;
  // Whether root bus RootBus takes the memory range or port from the processor.
  bool RootDecodesMemory(uint8_t RootBus, uint64_t Address, uint64_t Size = 1) const;
  bool RootDecodesIo(uint8_t RootBus, uint16_t Port) const;
  // The type-0 function whose BAR a memory cycle at Address reaches, if any
  // (root decode, bridges and the function's own decode).
  std::optional<PciPath> MemoryDecoder(uint64_t Address) const;
  // One line per function: path, ids, class, decoded BARs or bridge windows.
  std::string Describe() const;

private:
  struct Root {
    uint8_t Bus;
    PciSegment Segment;
    std::optional<RootDecode> Decode;
    bool TakesBus(uint8_t Number) const;
    bool TakesMemory(uint64_t Address, uint64_t Size) const;
    bool TakesIo(uint16_t Port) const;
    // Bytes from Address on that lie inside (or outside) one decoded range.
    uint64_t MemorySpan(uint64_t Address, uint64_t Length, bool &Inside) const;
  };
  const Root *RootOf(uint8_t Bus) const;
  struct RouteState {
    bool Reachable = false;
    uint64_t Base = 0;
    uint64_t Size = 0;
  };

  // Calls Visit(Path, Slot, Bridges above) for every function in the tree.
  template <typename VisitFn> void Walk(VisitFn &&Visit) const;
  // The slot Path names and the bridges above it, or false if there is none.
  bool Resolve(const PciPath &Path, std::vector<const PciBridge *> &Bridges, const PciSegment::Slot *&Target) const;

  uint64_t mEcamBase;
  std::deque<Root> mRoots;  // stable references for AddRootBus
  std::map<std::pair<const PciType0Function *, unsigned>, RouteState> mRoutes;
  MasterAbortCounts mMasterAborts;
  // The last I/O read and the function that claimed it, at a decode generation.
  struct IoReadRoute {
    uint16_t Port = 0;
    unsigned Width = 0;
    PciFunction *Claimer = nullptr;
    uint64_t Generation = 0;
  };
  IoReadRoute mLastIoRead;
  bool mIoReadRouteCache = true;
  uint64_t mIoReadRouteHits = 0;
};

}  // namespace Emu
