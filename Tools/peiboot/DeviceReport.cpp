/*
 * Turns the board's current state into four JSON values: the display controller's registers, the
 * PCI functions on the path to it, the monitor's view of its timing, and counts of accesses that
 * nothing decoded. The four public functions are independent and keep no state between calls.
 * Three start from the Board and cope with a missing controller, while MonitorSignal needs an
 * existing one. Single register values go through Hex and byte runs through HexRun; the path
 * report also passes each header to HeaderFields and each I/O BAR to IoReachable.
 */
#include "DeviceReport.h"

#include <cinttypes>
#include <cstdio>
#include <string>

#include "Emulator/CrtcTiming.h"
#include "Emulator/DisplayController.h"
#include "Emulator/Monitor.h"
#include "Emulator/PciBridge.h"
#include "Emulator/PciFabric.h"

namespace PeiBoot {
namespace {

constexpr uint16_t kHeaderBytes = 0x40;

// Digits is a minimum width, not a cut: 0x5 with 2 digits gives "0x05", while 0x123 still prints
// in full. The cap of 16 keeps prefix, digits and terminator to 19 characters, which fit in Text.
std::string Hex(uint64_t Value, int Digits) {
  char Text[24];
  Digits = Digits > 16 ? 16 : Digits;
  std::snprintf(Text, sizeof Text, "0x%0*" PRIX64, Digits, Value);
  return Text;
}

// Two lowercase digits a byte, with no prefix or separator, so byte N sits at characters 2N and
// 2N+1: 0x0A, 0xFF give "0aff".
template <class ByteAt> std::string HexRun(unsigned Count, ByteAt &&At) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string Text;
  for (unsigned I = 0; I < Count; ++I) {
    const uint8_t B = At(I);
    Text += kDigits[B >> 4];
    Text += kDigits[B & 0xF];
  }
  return Text;
}

// The standard fields of a header, by name, as the trace names them.
Json HeaderFields(const Emu::PciConfigFunction &Fn) {
  // Bit 7 of the header type is the multi-function flag and is masked off; layout 1 is a
  // PCI-to-PCI bridge, which names its registers differently.
  const bool Bridge = (Fn.HeaderType() & 0x7F) == 1;
  Json Fields = Json::object();
  for (uint16_t Offset = 0; Offset < kHeaderBytes;) {
    const std::string Name = Emu::PciRegisterName(Bridge, Offset);
    unsigned Size = 1;
    // A '+' in a byte's name marks it as a continuation of the field that starts at Offset, so
    // Size grows up to the next field, an unnamed byte or the header's end.
    while (Offset + Size < kHeaderBytes && Emu::PciRegisterName(Bridge, uint16_t(Offset + Size)).find('+') != std::string::npos)
      ++Size;
    if (!Name.empty()) {
      uint32_t Value = 0;
      // Little-endian: bytes 0x34, 0x12 give 0x1234. Two digits a byte keep the leading zeros, so
      // the text shows the field's width.
      for (unsigned I = 0; I < Size; ++I) Value |= uint32_t(Fn.ConfigByte(uint16_t(Offset + I))) << (8 * I);
      Fields[Name] = Hex(Value, int(2 * Size));
    }
    Offset = uint16_t(Offset + Size);
  }
  return Fields;
}

// An I/O BAR answers where its root bus, every bridge and its own decode let
// the cycle through.
bool IoReachable(const Emu::PciFabric &Fabric, const Emu::PciPath &Path, const Emu::DisplayController &D,
                 uint64_t Base) {
  // The range test must precede the casts: a base of 0x1F000 would otherwise be looked up as port
  // 0xF000. A base of 0 counts as not reachable.
  return Base != 0 && Base <= 0xFFFF && D.IoDecode() && Fabric.RootDecodesIo(Path.RootBus, uint16_t(Base)) &&
         Fabric.PathForwardsIo(Path, uint32_t(Base));
}

}  // namespace

Json DisplayRegisterFile(Emu::Board &Board) {
  const Emu::DisplayController *D = Board.Display();
  if (D == nullptr) return nullptr;
  using Emu::RegFile;
  // File dumps Count registers from index 0, so 256 registers make a 512-character string; One
  // reads a single register.
  auto File = [&](RegFile F, unsigned Count) { return HexRun(Count, [&](unsigned I) { return D->Reg(F, I); }); };
  auto One = [&](RegFile F) { return Hex(D->Reg(F), 2); };
  Json R = Json::object();
  R["misc_output"] = One(RegFile::Misc);
  R["vga_enable"] = One(RegFile::VgaEnable);
  R["feature_control"] = One(RegFile::FeatureControl);
  R["sequencer_index"] = One(RegFile::SeqIndex);
  R["sequencer"] = File(RegFile::Seq, 256);
  R["crtc_index"] = One(RegFile::CrtcIndex);
  R["crtc"] = File(RegFile::Crtc, 256);
  R["graphics_index"] = One(RegFile::GfxIndex);
  R["graphics"] = File(RegFile::Gfx, 256);
  R["attribute_index"] = One(RegFile::AttrIndex);
  R["attribute"] = File(RegFile::Attr, 32);
  R["dac_mask"] = One(RegFile::DacMask);
  R["dac_write_index"] = One(RegFile::DacWriteIndex);
  R["dac"] = File(RegFile::Dac, 768);
  R["bank_high"] = One(RegFile::BankHigh);
  R["bank_low"] = One(RegFile::BankLow);
  R["extended_unlocked"] = D->ExtendedUnlocked();
  return R;
}

Json DisplayPathConfiguration(Emu::Board &Board) {
  Json Path = Json::array();
  if (Board.Display() == nullptr) return Path;
  Emu::PciFabric &Fabric = Board.Pci();
  const auto Where = Fabric.PathOf(*Board.Display());
  if (!Where) return Path;
  // Prefix grows by one hop per pass, so that Find resolves each function on the way down. Bus is
  // the number that function is reached by: it starts at the root bus and moves to a bridge's
  // secondary bus after the bridge's own entry is filled in.
  Emu::PciPath Prefix{Where->RootBus, {}};
  uint8_t Bus = Where->RootBus;
  for (const auto &Hop : Where->Hops) {
    Prefix.Hops.push_back(Hop);
    const auto *Fn = dynamic_cast<const Emu::PciConfigFunction *>(Fabric.Find(Prefix));
    // The cast gives null both when nothing is found at Prefix and when what is found is not a
    // PciConfigFunction. The walk ends there and keeps the entries made so far.
    if (Fn == nullptr) break;
    Json F = Json::object();
    F["path"] = Prefix.ToString();
    F["bus"] = Hex(Bus, 2);
    F["device"] = Hop.first;
    F["function"] = Hop.second;
    F["header"] = HexRun(kHeaderBytes, [&](unsigned I) { return Fn->ConfigByte(uint16_t(I)); });
    F["fields"] = HeaderFields(*Fn);
    if (const auto *Bridge = dynamic_cast<const Emu::PciBridge *>(Fn)) {
      F["forwarding"] = Bridge->Describe();
      Bus = Bridge->SecondaryBus();
    }
    Path.push_back(F);
  }
  if (!Path.empty()) {
    const Emu::DisplayController &D = *Board.Display();
    Json Bars = Json::array();
    for (unsigned Bar = 0; Bar < 6; ++Bar) {
      // Absent BARs are skipped but the index is kept, so the "bar" numbers may have gaps, such as
      // 0 then 2.
      if (D.BarConfig(Bar).Type == Emu::PciBarConfig::Kind::None) continue;
      const bool Io = D.BarConfig(Bar).Type == Emu::PciBarConfig::Kind::Io;
      // The braced pairs form one JSON object, because each is a two-element list that starts with
      // a string.
      Bars.push_back({{"bar", Bar},
                      {"kind", Io ? "io" : "memory"},
                      {"base", Hex(D.BarBase(Bar), 8)},
                      {"size", Hex(D.BarConfig(Bar).Size, 8)},
                      {"reachable", Io ? IoReachable(Fabric, *Where, D, D.BarBase(Bar)) : Fabric.BarReachable(D, Bar)}});
    }
    Path.back()["bars"] = Bars;
  }
  return Path;
}

Json MonitorSignal(const Emu::DisplayController &Display) {
  const Emu::MonitorLock Lock = Emu::LockMonitor(Emu::ReadCrtcTiming(Display));
  const Emu::CrtcTiming &T = Lock.Timing;
  Json S = Json::object();
  S["locked"] = Lock.Locked;
  // Mode is dereferenced only when locked. Wrapping both arms in Json gives the conditional a
  // single type; a lock nulls the reason, and no lock nulls the mode.
  S["mode"] = Lock.Locked ? Json(Lock.Mode->Name) : Json(nullptr);
  S["reason"] = Lock.Locked ? Json(nullptr) : Json(Lock.Reason);
  S["pixel_clock_hz"] = T.PixelClockHz;
  S["h_frequency"] = Lock.HFrequencyMilliHz ? Json(Emu::FrequencyText(Lock.HFrequencyMilliHz)) : Json(nullptr);
  S["v_frequency"] = Lock.VFrequencyMilliHz ? Json(Emu::FrequencyText(Lock.VFrequencyMilliHz)) : Json(nullptr);
  S["h_total"] = T.HTotal;
  S["h_sync_start"] = T.HSyncStart;
  S["h_sync_end"] = T.HSyncEnd;
  S["v_total"] = T.VTotal;
  S["v_sync_start"] = T.VSyncStart;
  S["v_sync_end"] = T.VSyncEnd;
  S["sync_polarity"] = std::string(T.HSyncNegative ? "-h" : "+h") + (T.VSyncNegative ? " -v" : " +v");
  return S;
}

Json MasterAbortReport(Emu::Board &Board) {
  const auto &Counts = Board.Pci().MasterAborts();
  Json M = Json::object();
  M["config_reads"] = Counts.ConfigReads;
  M["config_writes"] = Counts.ConfigWrites;
  M["memory_reads"] = Counts.MemoryReads;
  M["memory_writes"] = Counts.MemoryWrites;
  M["io_reads"] = Counts.IoReads;
  M["io_writes"] = Counts.IoWrites;
  // The controller keeps these counts, not the fabric, so they are zero without a controller and
  // are added to the fabric's total below.
  const Emu::UnroutedAccesses Direct =
      Board.Display() != nullptr ? Board.Display()->UnroutedFrameBufferAccesses() : Emu::UnroutedAccesses{};
  M["frame_buffer_loads"] = Direct.Loads;
  M["frame_buffer_stores"] = Direct.Stores;
  M["total"] = Counts.Total() + Direct.Loads + Direct.Stores;
  return M;
}

}  // namespace PeiBoot
