#include "BoardFile.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <limits>
#include <set>
#include <span>
#include <sstream>
#include <string_view>
#include <type_traits>

namespace PeiBoot {
namespace {

// How one integer field is checked and printed.
struct Rule {
  bool Hex = false;                                  // printed as a 0x string
  int64_t Min = std::numeric_limits<int64_t>::min();  // both clamped to the field's type
  uint64_t Max = std::numeric_limits<uint64_t>::max();
  bool PowerOfTwo = false;                           // a power of two (or 0 when Min is 0)
};

using Choices = std::span<const std::string_view>;

constexpr std::string_view kRefusals[] = {"", "profile", "derive", "destroy"};
constexpr std::string_view kFailStates[] = {"", "ready", "response", "complete"};
constexpr std::string_view kForeignWhen[] = {"before", "after"};

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;
constexpr size_t kMaxListEntries = 16;
constexpr size_t kMaxMapRanges = 64;

// Security.Refuse is the DPE's answer, so board files carry it as dpe.refuse.
struct DpeView {
  Emu::SecurityConfig &Security;
};

// Each structure's fields, once, in declaration order. The writer and the
// reader below both walk these lists.
template <class V> void Describe(V &v, Emu::CpuConfig &C) {
  v.Number("signature", C.Signature, {.Hex = true});
  v.Number("tsc_denominator", C.TscDenominator);
  v.Number("tsc_numerator", C.TscNumerator);
  v.Number("crystal_hz", C.CrystalHz);
  v.Number("msr_13a", C.Msr13A, {.Hex = true});
  v.Number("msr_128", C.Msr128, {.Hex = true});
  v.Number("ap_count", C.ApCount, {.Max = 15});
  v.Number("ticks_per_tsc_read", C.TicksPerTscRead);
  v.Number("ticks_per_pause", C.TicksPerPause);
}

template <class V> void Describe(V &v, Emu::MemoryConfig &C) {
  v.Number("temporary_ram_size", C.TemporaryRamSize, {.Hex = true, .Min = 64 * KiB, .Max = 64 * MiB});
  v.Number("permanent_ram_size", C.PermanentRamSize, {.Hex = true, .Min = 1 * MiB, .Max = 512 * MiB});
  v.Flag("mp_services_before_memory", C.MpServicesBeforeMemory);
}

template <class V> void Describe(V &v, Emu::AllocationFaultConfig &C) {
  v.Number("fail_nth", C.FailNth);
  v.Flag("pool", C.Pool);
  v.Flag("pages", C.Pages);
  v.Flag("hob", C.Hob);
  v.Flag("fail_all_after", C.FailAllAfter);
}

template <class V> void Describe(V &v, Emu::SecurityConfig &C) {
  v.Number("attestation_enable_register", C.AttestationEnableRegister, {.Hex = true});
  v.Text("fail_state", C.FailState, kFailStates);
  v.Number("fail_state_value", C.FailStateValue, {.Min = 1, .Max = 2});
  v.Flag("stuck_busy", C.StuckBusy);
  v.Flag("never_ready", C.NeverReady);
  v.Flag("echo_never_matches", C.EchoNeverMatches);
  v.Number("response_length_override", C.ResponseLengthOverride, {.Min = -1});
  v.Number("busy_reads", C.BusyReads);
}

template <class V> void Describe(V &v, DpeView &C) { v.Text("refuse", C.Security.Refuse, kRefusals); }

template <class V> void Describe(V &v, Emu::FvRecordConfig &C) {
  v.Number("size_bytes", C.SizeBytes, {.Hex = true, .Min = 4 * KiB, .Max = 16 * MiB});
  v.Number("flags", C.Flags, {.Hex = true});
}

template <class V> void Describe(V &v, Emu::StoredHashConfig &C) {
  v.Flag("present", C.Present);
  v.Number("algorithm", C.Algorithm, {.Hex = true});
  v.Number("digest_size_override", C.DigestSizeOverride, {.Min = -1, .Max = 0xFFFF});
  v.Flag("corrupt_digest", C.CorruptDigest);
  v.List("fvs", C.Fvs, kMaxListEntries);
}

template <class V> void Describe(V &v, Emu::StackConfig &C) {
  v.Number("type", C.Type);
  v.Number("bus_base", C.BusBase, {.Hex = true});
  v.Number("bus_limit", C.BusLimit, {.Hex = true});
  v.Number("stack_id", C.StackId);
  v.Number("mem32_base", C.Mem32Base, {.Hex = true});
  v.Number("mem32_limit", C.Mem32Limit, {.Hex = true});
  v.Number("mem64_base", C.Mem64Base, {.Hex = true});
  v.Number("mem64_limit", C.Mem64Limit, {.Hex = true});
  v.Number("io_base", C.IoBase, {.Hex = true});
}

template <class V> void Describe(V &v, Emu::PrebuiltMapRange &C) {
  v.Number("socket", C.Socket, {.Max = 3});
  v.Number("stack", C.Stack, {.Max = 15});
  v.Flag("allocated", C.Allocated);
  v.Number("base", C.Base, {.Hex = true});
  v.Number("length", C.Length, {.Hex = true});
}

template <class V> void Describe(V &v, Emu::PlatformConfig &C) {
  v.Flag("publish_system_data", C.PublishSystemData);
  v.Flag("publish_platform_info", C.PublishPlatformInfo);
  v.Flag("register_access_table", C.RegisterAccessTable);
  v.Flag("alternate_bus_layout", C.AlternateBusLayout);
  v.Number("socket_present_mask", C.SocketPresentMask, {.Hex = true, .Max = 0x0F});
  v.Number("display_socket", C.DisplaySocket, {.Max = 3});
  v.Number("display_stack_id", C.DisplayStackId);
  v.List("stacks", C.Stacks, kMaxListEntries);
  v.Flag("platform_pci_hob", C.PlatformPciHob);
  v.Flag("prebuilt_stack_resource_map", C.PrebuiltStackResourceMap);
  v.Flag("skip_display_bring_up", C.SkipDisplayBringUp);
  v.Flag("pei_pcd_ppi", C.PeiPcdPpi);
  v.Number("pcie_config_base", C.PcieConfigBase, {.Hex = true});
  v.Number("bus_layout_index", C.BusLayoutIndex, {.Max = 2});
  v.Numbers("socket_bytes", C.SocketBytes, {.Hex = true});
  v.Lists("other_socket_stacks", C.OtherSocketStacks, kMaxListEntries);
  v.List("prebuilt_map_ranges_32", C.PrebuiltMapRanges32, kMaxMapRanges);
}

template <class V> void Describe(V &v, Emu::DisplayConfig &C) {
  v.Flag("present", C.Present);
  v.Flag("direct_attach", C.DirectAttach);
  v.Number("direct_attach_byte", C.DirectAttachByte, {.Hex = true});
  v.Number("vendor_id", C.VendorId, {.Hex = true});
  v.Number("device_id", C.DeviceId, {.Hex = true});
  v.Number("subsystem_vendor_id", C.SubsystemVendorId, {.Hex = true});
  v.Number("subsystem_id", C.SubsystemId, {.Hex = true});
  v.Number("revision", C.Revision, {.Hex = true});
  v.Number("video_memory_mib", C.VideoMemoryMiB, {.Min = 8, .Max = 64, .PowerOfTwo = true});
  v.Number("frame_buffer_bar_mib", C.FrameBufferBarMiB, {.Min = 1, .Max = 256, .PowerOfTwo = true});
  v.Number("mmio_bar_kib", C.MmioBarKiB, {.Min = 0, .Max = 1024, .PowerOfTwo = true});
  v.Number("io_bar_bytes", C.IoBarBytes, {.Min = 128, .Max = 256, .PowerOfTwo = true});
  v.Flag("frame_buffer_bar_64", C.FrameBufferBar64);
  v.Flag("io_bar_upper16_zero", C.IoBarUpper16Zero);
  v.Number("header_type", C.HeaderType, {.Hex = true});
  v.Flag("root_port_present", C.RootPortPresent);
  v.Flag("bridge_present", C.BridgePresent);
  v.Number("root_port_header_type", C.RootPortHeaderType, {.Hex = true});
  v.Number("bridge_header_type", C.BridgeHeaderType, {.Hex = true});
  v.Flag("ready_never", C.ReadyNever);
  v.Number("transmitter_status", C.TransmitterStatus, {.Hex = true});
  v.Flag("transmitter_ack", C.TransmitterAck);
  v.Flag("ack_never", C.AckNever);
  v.Flag("stall_ppi", C.StallPpi);
}

template <class V> void Describe(V &v, Emu::ForeignGraphicsConfig &C) {
  v.Flag("enabled", C.Enabled);
  v.Text("when", C.When, kForeignWhen);
  v.Number("width", C.Width, {.Min = 1, .Max = 4096});
  v.Number("height", C.Height, {.Min = 1, .Max = 4096});
  v.Number("pixels_per_scan_line", C.PixelsPerScanLine, {.Min = 1, .Max = 8192});
  v.Number("pixel_format", C.PixelFormat, {.Max = 2});
  v.Numbers("masks", C.Masks, {.Hex = true});
  v.Flag("info_hob", C.InfoHob);
}

template <class V> void Describe(V &v, Emu::ConsoleConfig &C) {
  v.Flag("transparent", C.Transparent);
  v.Flag("banner", C.Banner);
  v.Text("text", C.Text);
}

template <class V> void Describe(V &v, Emu::BoardConfig &C) {
  v.Number("boot_mode", C.BootMode, {.Hex = true});
  v.Object("cpu", C.Cpu);
  v.Object("memory", C.Memory);
  v.Object("faults", C.Faults);
  v.Object("security", C.Security);
  DpeView Dpe{C.Security};
  v.Object("dpe", Dpe);
  v.Object("stored_hash", C.StoredHash);
  v.Object("platform", C.Platform);
  v.Object("display", C.Display);
  v.Object("foreign_graphics", C.ForeignGraphics);
  v.Object("console", C.Console);
  v.Text("font_file", C.FontFile);
}

template <class T> constexpr int64_t LowestOf(const Rule &R) {
  return std::max<int64_t>(R.Min, std::is_signed_v<T> ? int64_t(std::numeric_limits<T>::min()) : 0);
}
template <class T> constexpr uint64_t HighestOf(const Rule &R) {
  return std::min<uint64_t>(R.Max, uint64_t(std::numeric_limits<T>::max()));
}

std::string HexText(uint64_t Value, unsigned Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, int(Digits), Value);
  return Text;
}

std::string LimitText(int64_t Value, bool Hex) {
  return Hex && Value >= 0 ? HexText(uint64_t(Value), 1) : std::to_string(Value);
}
std::string LimitText(uint64_t Value, bool Hex) { return Hex ? HexText(Value, 1) : std::to_string(Value); }

class JsonWriter {
public:
  Json Out = Json::object();

  template <class T> void Number(const char *Key, T &Value, Rule R = {}) {
    if (R.Hex && !std::is_signed_v<T>) {
      Out[Key] = HexText(uint64_t(Value), unsigned(2 * sizeof(T)));
    } else {
      Out[Key] = Value;
    }
  }
  void Flag(const char *Key, bool &Value) { Out[Key] = Value; }
  void Text(const char *Key, std::string &Value, Choices = {}) { Out[Key] = Value; }
  template <class S> void Object(const char *Key, S &Value) { Out[Key] = Write(Value); }
  template <class S> void List(const char *Key, std::vector<S> &Value, size_t) { Out[Key] = WriteList(Value); }
  template <class T, size_t N> void Numbers(const char *Key, std::array<T, N> &Value, Rule R = {}) {
    JsonWriter Items;
    Json List = Json::array();
    for (auto &Item : Value) {
      Items.Number("item", Item, R);
      List.push_back(Items.Out["item"]);
    }
    Out[Key] = List;
  }
  template <class S, size_t N> void Lists(const char *Key, std::array<std::vector<S>, N> &Value, size_t) {
    Json List = Json::array();
    for (auto &Item : Value) List.push_back(WriteList(Item));
    Out[Key] = List;
  }

  template <class S> static Json Write(S &Value) {
    JsonWriter W;
    Describe(W, Value);
    return W.Out;
  }
  template <class S> static Json WriteList(std::vector<S> &Value) {
    Json List = Json::array();
    for (auto &Item : Value) List.push_back(Write(Item));
    return List;
  }
};

// An integer as the JSON gives it: sign and magnitude, so that every
// int32 and uint64 value fits without a wider type.
struct Integer {
  bool Negative = false;
  uint64_t Magnitude = 0;
};

Integer IntegerOf(const Json &Value, const std::string &Path) {
  if (Value.is_number_unsigned()) return {false, Value.get<uint64_t>()};
  if (Value.is_number_integer()) {
    const int64_t Signed = Value.get<int64_t>();
    return {Signed < 0, Signed < 0 ? uint64_t(0) - uint64_t(Signed) : uint64_t(Signed)};
  }
  if (Value.is_number_float()) throw BoardFileError(Path, "expected an integer, got " + Value.dump());
  if (!Value.is_string()) throw BoardFileError(Path, "expected a number, got " + Value.dump());

  const std::string &Text = Value.get_ref<const std::string &>();
  std::string_view Digits = Text;
  Integer Result;
  if (!Digits.empty() && Digits.front() == '-') {
    Result.Negative = true;
    Digits.remove_prefix(1);
  }
  int Base = 10;
  if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
    Base = 16;
    Digits.remove_prefix(2);
  }
  const auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Result.Magnitude, Base);
  if (Digits.empty() || Error == std::errc::result_out_of_range) {
    throw BoardFileError(Path, Digits.empty() ? "expected a number, got \"" + Text + "\"" : "out of range: " + Text);
  }
  if (Error != std::errc() || End != Digits.data() + Digits.size()) {
    throw BoardFileError(Path, "expected a number, got \"" + Text + "\"");
  }
  if (Result.Magnitude == 0) Result.Negative = false;
  return Result;
}

template <class T> T NumberOf(const Json &Value, const std::string &Path, const Rule &R) {
  const Integer N = IntegerOf(Value, Path);
  const int64_t Low = LowestOf<T>(R);
  const uint64_t High = HighestOf<T>(R);
  bool InRange;
  if (N.Negative) {
    // -Magnitude >= Low, with Low < 0 written without overflow.
    InRange = Low < 0 && N.Magnitude - 1 <= uint64_t(-(Low + 1));
  } else {
    InRange = N.Magnitude <= High && (Low <= 0 || N.Magnitude >= uint64_t(Low));
  }
  const bool PowerOk = !R.PowerOfTwo || (N.Magnitude & (N.Magnitude - 1)) == 0;
  if (!InRange || !PowerOk) {
    const std::string Shown = Value.is_string() ? Value.get<std::string>() : Value.dump();
    throw BoardFileError(Path, "out of range: " + Shown + " (expected " +
                                   (R.PowerOfTwo ? std::string("a power of two ") : std::string()) + "from " +
                                   LimitText(Low, R.Hex) + " to " + LimitText(High, R.Hex) + ")");
  }
  return N.Negative ? T(-int64_t(N.Magnitude - 1) - 1) : T(N.Magnitude);
}

class JsonReader {
public:
  JsonReader(const Json &In, std::string Prefix) : mIn(In), mPrefix(std::move(Prefix)) {
    if (!mIn.is_object()) {
      throw BoardFileError(mPrefix.empty() ? "" : mPrefix.substr(0, mPrefix.size() - 1),
                           "expected an object, got " + mIn.dump());
    }
  }

  template <class T> void Number(const char *Key, T &Value, Rule R = {}) {
    if (const Json *V = Find(Key)) Value = NumberOf<T>(*V, Path(Key), R);
  }
  void Flag(const char *Key, bool &Value) {
    if (const Json *V = Find(Key)) {
      if (!V->is_boolean()) throw BoardFileError(Path(Key), "expected true or false, got " + V->dump());
      Value = V->get<bool>();
    }
  }
  void Text(const char *Key, std::string &Value, Choices Allowed = {}) {
    const Json *V = Find(Key);
    if (V == nullptr) return;
    if (!V->is_string()) throw BoardFileError(Path(Key), "expected a string, got " + V->dump());
    const std::string &Text = V->get_ref<const std::string &>();
    if (!Allowed.empty() && std::find(Allowed.begin(), Allowed.end(), Text) == Allowed.end()) {
      std::string List;
      for (auto Choice : Allowed) List += (List.empty() ? "\"" : ", \"") + std::string(Choice) + "\"";
      throw BoardFileError(Path(Key), "expected one of " + List + ", got \"" + Text + "\"");
    }
    Value = Text;
  }
  template <class S> void Object(const char *Key, S &Value) {
    if (const Json *V = Find(Key)) Read(*V, Path(Key) + ".", Value);
  }
  template <class S> void List(const char *Key, std::vector<S> &Value, size_t MaxEntries) {
    if (const Json *V = Find(Key)) Value = ReadList<S>(*V, Path(Key), MaxEntries);
  }
  template <class T, size_t N> void Numbers(const char *Key, std::array<T, N> &Value, Rule R = {}) {
    const Json *V = Find(Key);
    if (V == nullptr) return;
    if (!V->is_array() || V->size() != N) {
      throw BoardFileError(Path(Key), "expected a list of " + std::to_string(N) + " numbers, got " + V->dump());
    }
    std::array<T, N> New{};
    for (size_t I = 0; I < N; ++I) New[I] = NumberOf<T>((*V)[I], Path(Key) + "." + std::to_string(I), R);
    Value = New;
  }
  template <class S, size_t N> void Lists(const char *Key, std::array<std::vector<S>, N> &Value, size_t MaxEntries) {
    const Json *V = Find(Key);
    if (V == nullptr) return;
    if (!V->is_array() || V->size() != N) {
      throw BoardFileError(Path(Key), "expected a list of " + std::to_string(N) + " lists, got " + V->dump());
    }
    std::array<std::vector<S>, N> New;
    for (size_t I = 0; I < N; ++I) New[I] = ReadList<S>((*V)[I], Path(Key) + "." + std::to_string(I), MaxEntries);
    Value = New;
  }

  template <class S> static void Read(const Json &In, const std::string &Prefix, S &Value) {
    JsonReader R(In, Prefix);
    for (const auto &Item : In.items()) {
      R.mPresent.push_back(Item.key());
    }
    Describe(R, Value);
    R.RefuseUnknownKeys();
  }

private:
  template <class S> static std::vector<S> ReadList(const Json &In, const std::string &Path, size_t MaxEntries) {
    if (!In.is_array()) throw BoardFileError(Path, "expected a list, got " + In.dump());
    if (In.size() > MaxEntries) {
      throw BoardFileError(Path, "at most " + std::to_string(MaxEntries) + " entries, got " + std::to_string(In.size()));
    }
    std::vector<S> New;
    for (size_t I = 0; I < In.size(); ++I) {
      S Entry{};
      Read(In[I], Path + "." + std::to_string(I) + ".", Entry);
      New.push_back(Entry);
    }
    return New;
  }

  std::string Path(const char *Key) const { return mPrefix + Key; }
  const Json *Find(const char *Key) {
    mKnown.insert(Key);
    const auto It = mIn.find(Key);
    return It == mIn.end() ? nullptr : &*It;
  }
  void RefuseUnknownKeys() const {
    for (const auto &Key : mPresent) {
      if (!mKnown.contains(Key)) throw BoardFileError(mPrefix + Key, "unknown key");
    }
  }

  const Json &mIn;
  std::string mPrefix;
  std::vector<std::string> mPresent;
  std::set<std::string, std::less<>> mKnown;
};

// Checks that involve more than one field.
void CheckBoard(const Emu::BoardConfig &C) {
  if (C.ForeignGraphics.PixelsPerScanLine < C.ForeignGraphics.Width) {
    throw BoardFileError("foreign_graphics.pixels_per_scan_line",
                         "out of range: " + std::to_string(C.ForeignGraphics.PixelsPerScanLine) +
                             " (expected at least the width, " + std::to_string(C.ForeignGraphics.Width) + ")");
  }
}

bool ParseFlag(const std::string &Text, bool &Value) {
  if (Text == "true" || Text == "1") {
    Value = true;
  } else if (Text == "false" || Text == "0") {
    Value = false;
  } else {
    return false;
  }
  return true;
}

// Splits "platform.stacks[1].bus_base" into platform, stacks, 1, bus_base.
std::vector<std::string> PathSegments(const std::string &Key) {
  std::vector<std::string> Segments;
  std::string Current;
  for (char C : Key) {
    if (C == '.' || C == '[' || C == ']') {
      if (!Current.empty()) Segments.push_back(Current);
      Current.clear();
    } else {
      Current += C;
    }
  }
  if (!Current.empty()) Segments.push_back(Current);
  return Segments;
}

}  // namespace

Json BoardToJson(const Emu::BoardConfig &Config) {
  Emu::BoardConfig Copy = Config;
  return JsonWriter::Write(Copy);
}

void ApplyBoardJson(Emu::BoardConfig &Config, const Json &File) {
  Emu::BoardConfig New = Config;
  JsonReader::Read(File, "", New);
  CheckBoard(New);
  Config = New;
}

void ApplyBoardFile(Emu::BoardConfig &Config, const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) throw BoardFileError("", "cannot read board file " + Path);
  std::stringstream Text;
  Text << In.rdbuf();
  Json File;
  try {
    File = Json::parse(Text.str(), nullptr, true, /*ignore_comments=*/true);
  } catch (const Json::parse_error &Error) {
    throw BoardFileError("", Path + " is not JSON: " + Error.what());
  }
  ApplyBoardJson(Config, File);
}

void ApplySetting(Emu::BoardConfig &Config, const std::string &Assignment) {
  const size_t Equals = Assignment.find('=');
  if (Equals == std::string::npos || Equals == 0) {
    throw BoardFileError("", "expected KEY=VALUE, got \"" + Assignment + "\"");
  }
  const std::string Key = Assignment.substr(0, Equals);
  const std::string Value = Assignment.substr(Equals + 1);

  Json Board = BoardToJson(Config);
  Json *Node = &Board;
  std::string Path;
  for (const std::string &Segment : PathSegments(Key)) {
    Path += (Path.empty() ? "" : ".") + Segment;
    if (Node->is_object()) {
      const auto It = Node->find(Segment);
      if (It == Node->end()) throw BoardFileError(Path, "unknown key");
      Node = &*It;
    } else if (Node->is_array()) {
      size_t Index = 0;
      const auto [End, Error] = std::from_chars(Segment.data(), Segment.data() + Segment.size(), Index);
      if (Error != std::errc() || End != Segment.data() + Segment.size() || Index >= Node->size()) {
        throw BoardFileError(Path, "no such entry (the list has " + std::to_string(Node->size()) + ")");
      }
      Node = &(*Node)[Index];
    } else {
      throw BoardFileError(Path, "unknown key");
    }
  }
  if (Path.empty()) throw BoardFileError("", "expected KEY=VALUE, got \"" + Assignment + "\"");

  if (Node->is_boolean()) {
    bool Flag = false;
    if (!ParseFlag(Value, Flag)) throw BoardFileError(Path, "expected true or false, got \"" + Value + "\"");
    *Node = Flag;
  } else if (Node->is_object() || Node->is_array()) {
    try {
      *Node = Json::parse(Value);
    } catch (const Json::parse_error &) {
      throw BoardFileError(Path, "expected JSON, got \"" + Value + "\"");
    }
  } else {
    // Numbers and strings alike: the reader parses a number field's text.
    *Node = Value;
  }
  ApplyBoardJson(Config, Board);
}

}  // namespace PeiBoot
