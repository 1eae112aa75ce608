// PCI-to-PCI bridge: type-1 header registers, window decode and forwarding.
#include <cinttypes>
#include <cstdio>

#include "Emulator/PciBridge.h"

namespace Emu {

namespace {

// Turns the bridge's configuration registers into address windows and uses them to decide which
// cycles reach the secondary segment. The constructor stores the identity, the write masks and the
// decode-width nibbles. After that, the window methods decode the registers afresh on every call,
// so a configuration write affects the next cycle with no cached copy to refresh. The read, write,
// claim and run methods share one pattern: test the forwarding rule first, then hand the cycle to
// the secondary segment and return its answer unchanged.
constexpr uint16_t kIoBase = 0x1C;
constexpr uint16_t kIoLimit = 0x1D;
constexpr uint16_t kMemBase = 0x20;
constexpr uint16_t kMemLimit = 0x22;
constexpr uint16_t kPrefBase = 0x24;
constexpr uint16_t kPrefLimit = 0x26;
constexpr uint16_t kPrefBaseUpper = 0x28;
constexpr uint16_t kPrefLimitUpper = 0x2C;
constexpr uint16_t kIoBaseUpper = 0x30;
constexpr uint16_t kIoLimitUpper = 0x32;
constexpr uint16_t kBridgeControl = 0x3E;

// With ISA Enable, the bridge does not forward the top 768 bytes of each
// 1 KiB block in the first 64 KiB of I/O space (those belong to ISA aliases).
constexpr bool IsaAlias(uint32_t Port) { return Port <= 0xFFFF && (Port & 0x300) != 0; }

// Digits sets the zero-padded minimum width of both ends: with 4, base 0x1000 and limit 0x1FFF
// print as "0x1000-0x1FFF". Two full 64-bit values need 38 bytes with the terminator, so the
// buffer cannot truncate them.
std::string FormatWindow(const PciBridge::Window &W, int Digits) {
  if (!W.Open()) {
    return "closed";
  }
  char Text[64];
  std::snprintf(Text, sizeof Text, "0x%0*" PRIX64 "-0x%0*" PRIX64, Digits, W.Base, Digits, W.Limit);
  return Text;
}

}  // namespace

PciBridge::PciBridge(const Identity &Id) : mIo32(Id.Io32), mPrefetchable64(Id.Prefetchable64) {
  SetConfigWord(0x00, Id.VendorId);
  SetConfigWord(0x02, Id.DeviceId);
  SetConfigByte(0x08, Id.RevisionId);
  SetConfigByte(0x09, static_cast<uint8_t>(Id.ClassCode));
  // The three class bytes sit above the revision ID. For ClassCode 0x060400, offset 0x09 gets 0x00
  // and this word puts 0x04 at 0x0A and 0x06 at 0x0B.
  SetConfigWord(0x0A, static_cast<uint16_t>(Id.ClassCode >> 8));
  SetConfigByte(0x0E, Id.HeaderType);

  // Writable bits of the type-1 header; everything else reads as stored.
  struct Field { uint16_t Offset; uint8_t Mask; };
  static constexpr Field kFields[] = {
      {0x04, 0x47}, {0x05, 0x05},                               // command
      {0x0C, 0xFF}, {0x0D, 0xFF},                               // cache line, latency timer
      {0x18, 0xFF}, {0x19, 0xFF}, {0x1A, 0xFF}, {0x1B, 0xFF},   // bus numbers, secondary latency
      {kIoBase, 0xF0}, {kIoLimit, 0xF0},                        // I/O bits 15:12
      {kMemBase, 0xF0}, {kMemBase + 1, 0xFF}, {kMemLimit, 0xF0}, {kMemLimit + 1, 0xFF},
      {kPrefBase, 0xF0}, {kPrefBase + 1, 0xFF}, {kPrefLimit, 0xF0}, {kPrefLimit + 1, 0xFF},
      {0x3C, 0xFF},                                             // interrupt line
      {kBridgeControl, 0x7F},  // parity, SERR, ISA, VGA, VGA 16-bit, master abort, bus reset
  };
  for (const Field &F : kFields) {
    SetConfigWritable(F.Offset, F.Mask);
  }
  // Low nibbles of the base/limit registers tell the decode width.
  const uint8_t IoKind = mIo32 ? 0x1 : 0x0;
  // These nibbles lie outside the 0xF0 masks above, so a later ConfigWrite can move a window but
  // cannot change the width it reports.
  const uint8_t PrefKind = mPrefetchable64 ? 0x1 : 0x0;
  SetConfigByte(kIoBase, IoKind);
  SetConfigByte(kIoLimit, IoKind);
  SetConfigByte(kPrefBase, PrefKind);
  SetConfigByte(kPrefLimit, PrefKind);
  // The upper halves become writable only when the matching width is supported. For I/O, the four
  // bytes from 0x30 cover both the base and the limit upper words, so one loop serves the two
  // registers.
  for (unsigned Byte = 0; Byte < 4; ++Byte) {
    if (mPrefetchable64) {
      SetConfigWritable(static_cast<uint16_t>(kPrefBaseUpper + Byte), 0xFF);
      SetConfigWritable(static_cast<uint16_t>(kPrefLimitUpper + Byte), 0xFF);
    }
    if (mIo32) {
      SetConfigWritable(static_cast<uint16_t>(kIoBaseUpper + Byte), 0xFF);
    }
  }
}

// Only the top nibble of each register carries address bits, giving 4 KiB steps. Base 0x10 and
// limit 0x10 decode to 0x1000-0x1FFF. The limit is inclusive, so zero in both registers still
// describes 0x0000-0x0FFF.
PciBridge::Window PciBridge::IoWindow() const {
  Window W;
  W.Base = uint64_t{ConfigByte(kIoBase) & 0xF0u} << 8;
  W.Limit = (uint64_t{ConfigByte(kIoLimit) & 0xF0u} << 8) | 0xFFF;
  if (mIo32) {
    W.Base |= uint64_t{ConfigWord(kIoBaseUpper)} << 16;
    W.Limit |= uint64_t{ConfigWord(kIoLimitUpper)} << 16;
  }
  return W;
}

// Works in 1 MiB steps: base 0xE000 and limit 0xE010 decode to 0xE0000000-0xE01FFFFF. The low 20
// bits of the limit are filled with ones because the limit is inclusive.
PciBridge::Window PciBridge::MemoryWindow() const {
  Window W;
  W.Base = uint64_t{ConfigWord(kMemBase) & 0xFFF0u} << 16;
  W.Limit = (uint64_t{ConfigWord(kMemLimit) & 0xFFF0u} << 16) | 0xFFFFF;
  return W;
}

// The 0xFFF0 mask keeps the width nibble out of the address. With 64-bit decode, a base register
// of 0x8001 and an upper dword of 1 give base 0x180000000.
PciBridge::Window PciBridge::PrefetchableWindow() const {
  Window W;
  W.Base = uint64_t{ConfigWord(kPrefBase) & 0xFFF0u} << 16;
  W.Limit = (uint64_t{ConfigWord(kPrefLimit) & 0xFFF0u} << 16) | 0xFFFFF;
  if (mPrefetchable64) {
    W.Base |= uint64_t{ConfigDword(kPrefBaseUpper)} << 32;
    W.Limit |= uint64_t{ConfigDword(kPrefLimitUpper)} << 32;
  }
  return W;
}

bool PciBridge::ForwardsMemory(uint64_t Address, uint64_t Size) const {
  return MemoryEnable() && (MemoryWindow().Contains(Address, Size) || PrefetchableWindow().Contains(Address, Size));
}

// Judges by the starting port alone; the access width plays no part.
bool PciBridge::ForwardsIo(uint32_t Port) const {
  if (!IoEnable()) {
    return false;
  }
  // The VGA test must come before the window and ISA tests. Port 0x3C0 has bits of 0x300 set, so
  // with ISA Enable on, the last line would refuse it even inside the window.
  if (VgaEnable() && IsLegacyVgaPort(Port)) {
    return true;
  }
  return IoWindow().Contains(Port) && !(IsaEnable() && IsaAlias(Port));
}

std::string PciBridge::Describe() const {
  char Head[96];
  std::snprintf(Head, sizeof Head, "bus %02X->%02X..%02X cmd %04X ctl %04X ", PrimaryBus(), SecondaryBus(),
                SubordinateBus(), Command(), BridgeControl());
  std::string Text = Head;
  Text += "io " + FormatWindow(IoWindow(), mIo32 ? 8 : 4);
  Text += " mem " + FormatWindow(MemoryWindow(), 8);
  Text += " pref " + FormatWindow(PrefetchableWindow(), mPrefetchable64 ? 16 : 8);
  Text += VgaEnable() ? " vga" : "";
  return Text;
}

bool PciBridge::MemRead(uint64_t Address, unsigned Width, uint32_t &Value) {
  return ForwardsMemory(Address, Width) && mSecondary.MemRead(Address, Width, Value);
}

bool PciBridge::MemWrite(uint64_t Address, unsigned Width, uint32_t Value) {
  return ForwardsMemory(Address, Width) && mSecondary.MemWrite(Address, Width, Value);
}

// Gives one answer that holds for the whole returned length, which may be shorter than the length
// asked for. With memory decode off, nothing is forwarded anywhere, so the full length comes back
// unclaimed.
MemoryRun PciBridge::ResolveMemoryRun(uint64_t Address, uint64_t Length, MemoryAccess Access) {
  if (!MemoryEnable()) {
    return {MemoryRun::Kind::Unclaimed, Length};
  }
  // The run ends where forwarding could change: at the edges of both windows.
  bool Forwarded = false;
  for (const Window &W : {MemoryWindow(), PrefetchableWindow()}) {
    if (!W.Open()) {
      continue;
    }
    if (W.Contains(Address)) {
      Forwarded = true;
      // Comparing before adding one keeps the sum from wrapping when a window ends at the top of
      // the address space. For limit 0xE01FFFFF, address 0xE01FF000 and length 0x2000, the
      // difference 0xFFF is smaller, so the run becomes 0x1000 bytes.
      if (W.Limit - Address < Length) {
        Length = W.Limit - Address + 1;
      }
    } else if (W.Base > Address && W.Base - Address < Length) {
      // The address is below this window, so the run stops just before it opens. From 0xDFFFF000
      // with a window at 0xE0000000, a 0x2000 request shrinks to 0x1000.
      Length = W.Base - Address;
    }
  }
  if (!Forwarded) {
    return {MemoryRun::Kind::Unclaimed, Length};
  }
  return mSecondary.ResolveMemoryRun(Address, Length, Access);
}

MemoryRun PciBridge::ResolveLegacyVgaRun(uint32_t Address, uint64_t Length, MemoryAccess Access) {
  if (!ForwardsLegacyVgaMemory()) {
    return {MemoryRun::Kind::Unclaimed, Length};
  }
  return mSecondary.ResolveLegacyVgaRun(Address, Length, Access);
}

bool PciBridge::IoRead(uint16_t Port, unsigned Width, uint32_t &Value) {
  return ClaimIoRead(Port, Width, Value) != nullptr;
}

// Passes up the claimer found on the secondary side instead of naming this bridge.
// PciFabric::IoRead can then repeat a read on that function directly, without going through the
// bridges above it.
PciFunction *PciBridge::ClaimIoRead(uint16_t Port, unsigned Width, uint32_t &Value) {
  return ForwardsIo(Port) ? mSecondary.ClaimIoRead(Port, Width, Value) : nullptr;
}

bool PciBridge::IoWrite(uint16_t Port, unsigned Width, uint32_t Value) {
  return ForwardsIo(Port) && mSecondary.IoWrite(Port, Width, Value);
}

bool PciBridge::LegacyVgaMemRead(uint32_t Address, unsigned Width, uint32_t &Value) {
  return ForwardsLegacyVgaMemory() && mSecondary.LegacyVgaMemRead(Address, Width, Value);
}

bool PciBridge::LegacyVgaMemWrite(uint32_t Address, unsigned Width, uint32_t Value) {
  return ForwardsLegacyVgaMemory() && mSecondary.LegacyVgaMemWrite(Address, Width, Value);
}

}  // namespace Emu
