#include "BoardFile.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <set>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_set>

#include <PlatformInfo.h>

#include "Emulator/AddedFiles.h"
#include "BoardLimits.h"
#include "TextOption.h"

namespace PeiBoot {
namespace {

// How one integer field is checked and printed.
struct Rule {
  // Also decides how limits appear in messages. A signed field is still written as a plain number.
  bool Hex = false;                                  // printed as a 0x string
  int64_t Min = std::numeric_limits<int64_t>::min();  // both clamped to the field's type
  uint64_t Max = std::numeric_limits<uint64_t>::max();
  bool PowerOfTwo = false;                           // a power of two (or 0 when Min is 0)
};

using Choices = std::span<const std::string_view>;

constexpr std::string_view kRefusals[] = {"", "profile", "derive", "destroy"};
constexpr std::string_view kFailStates[] = {"", "ready", "response", "complete"};
constexpr std::string_view kForeignWhen[] = {"before", "after"};
constexpr std::string_view kEngines[] = {"host", "kvm"};
// PEIM files a board may add to its boot volume.
constexpr size_t kMaxExtraPeims = 32;

constexpr uint64_t KiB = 1024, MiB = 1024 * 1024;
// Passed by the Describe functions as the most entries a list may have; the reader enforces it and
// the writer ignores it.
constexpr size_t kMaxListEntries = 16;
constexpr size_t kMaxMapRanges = 64;
// Counted in bytes, so the text may have up to 2048 hex digits.
constexpr size_t kMaxResponseBytes = 1024;

// Security.Refuse is the DPE's answer, so board files carry it as dpe.refuse.
struct DpeView {
  // A reference, so what is read under "dpe" lands in the same SecurityConfig that "security"
  // fills.
  Emu::SecurityConfig &Security;
};

// Each structure's fields, once, in declaration order. The writer and the
// reader below both walk these lists.
template <class V> void Describe(V &v, Emu::CpuConfig &C) {
  v.Number("signature", C.Signature, {.Hex = true});
  v.Number("tsc_denominator", C.TscDenominator);
  v.Number("tsc_numerator", C.TscNumerator);
  v.Number("crystal_hz", C.CrystalHz);
  v.Number("max_basic_leaf", C.MaxBasicLeaf, {.Hex = true});
  v.Number("features_edx", C.FeaturesEdx, {.Hex = true});
  v.Number("msr_13a", C.Msr13A, {.Hex = true});
  v.Number("msr_128", C.Msr128, {.Hex = true});
  v.Number("ap_count", C.ApCount, {.Max = 15});
  v.Number("ticks_per_tsc_read", C.TicksPerTscRead);
  v.Number("ticks_per_pause", C.TicksPerPause);
}

template <class V> void Describe(V &v, Emu::MemoryConfig &C) {
  // The limits come to 0x10000 and 0x4000000, and a message shows them in that form because the
  // field is hex.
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
  v.Number("fail_state_exchange", C.FailStateExchange);
  v.Number("fail_state_reads", C.FailStateReads, {.Min = 1});
  v.Flag("stuck_busy", C.StuckBusy);
  v.Number("start_busy_reads", C.StartBusyReads);
  v.Flag("never_ready", C.NeverReady);
  v.Number("never_ready_state", C.NeverReadyState, {.Max = 0xFF});
  v.Flag("echo_never_matches", C.EchoNeverMatches);
  // The lower limit of -1 only has an effect if the field is signed, because LowestOf raises it to
  // 0 for an unsigned type.
  v.Number("echo_value", C.EchoValue, {.Hex = true, .Min = -1, .Max = 0xFFFFFFFF});
  v.Number("echo_delay_reads", C.EchoDelayReads);
  v.Number("complete_reads", C.CompleteReads, {.Min = 1});
  v.Number("response_length_override", C.ResponseLengthOverride, {.Min = -1});
  v.Number("busy_reads", C.BusyReads);
}

template <class V> void Describe(V &v, DpeView &C) {
  // These three fields live in SecurityConfig but are left out of its own Describe, so each has
  // just one key in the file.
  v.Text("refuse", C.Security.Refuse, kRefusals);
  v.Number("refuse_status", C.Security.RefuseStatus, {.Hex = true});
  // Any string passes here; CheckBoard later requires it to be hex bytes.
  v.Text("response", C.Security.Response);
}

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
  v.Number("platform_pci_hob_sockets", C.PlatformPciHobSockets, {.Min = 1, .Max = 4});
  v.Flag("prebuilt_stack_resource_map", C.PrebuiltStackResourceMap);
  v.Flag("skip_display_bring_up", C.SkipDisplayBringUp);
  v.Flag("pei_pcd_ppi", C.PeiPcdPpi);
  v.Number("pcie_config_base", C.PcieConfigBase, {.Hex = true});
  v.Number("bus_layout_index", C.BusLayoutIndex, {.Max = 3});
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
  // Allows 8, 16, 32 and 64 only.
  v.Number("video_memory_mib", C.VideoMemoryMiB, {.Min = 8, .Max = 64, .PowerOfTwo = true});
  v.Number("frame_buffer_bar_mib", C.FrameBufferBarMiB, {.Min = 1, .Max = 256, .PowerOfTwo = true});
  // Zero is accepted because it is within the limits and passes the power-of-two test.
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
  // Ten million microseconds, so at most ten seconds.
  v.Number("ready_delay_us", C.ReadyDelayUs, {.Max = 10'000'000});
  v.Number("transmitter_status", C.TransmitterStatus, {.Hex = true});
  v.Flag("transmitter_ack", C.TransmitterAck);
  v.Flag("ack_never", C.AckNever);
  v.Number("ack_delay_us", C.AckDelayUs, {.Max = 10'000'000});
  v.Flag("retrace_never", C.RetraceNever);
  v.Flag("stall_ppi", C.StallPpi);
}

template <class V> void Describe(V &v, Emu::ForeignGraphicsConfig &C) {
  v.Flag("enabled", C.Enabled);
  v.Text("when", C.When, kForeignWhen);
  v.Number("width", C.Width, {.Min = 1, .Max = 4096});
  v.Number("height", C.Height, {.Min = 1, .Max = 4096});
  // That a scan line is at least as long as the width is checked in CheckBoard, since a Rule sees
  // one field at a time.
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
  v.Texts("extra_peims", C.ExtraPeims, kMaxExtraPeims);
  v.Text("engine", C.Engine, kEngines);
  v.Text("gdb", C.Gdb);
  v.Number("gdb_wait_seconds", C.GdbWaitSeconds, {.Max = 86400});
}

// Narrows a rule to what T can hold, so a field without a Min gets its type's own lower limit: 0
// for uint8_t, -2147483648 for int32_t.
template <class T> constexpr int64_t LowestOf(const Rule &R) {
  return std::max<int64_t>(R.Min, std::is_signed_v<T> ? int64_t(std::numeric_limits<T>::min()) : 0);
}
// A Max of 0xFFFFFFFF on a uint8_t field comes out as 255, so NumberOf's final cast can't cut off
// bits.
template <class T> constexpr uint64_t HighestOf(const Rule &R) {
  return std::min<uint64_t>(R.Max, uint64_t(std::numeric_limits<T>::max()));
}

// Digits is a minimum width: 0x1F with 4 digits gives 0x001F. The longest 64-bit result takes 19
// bytes with its terminator, which fits the buffer.
std::string HexText(uint64_t Value, unsigned Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, int(Digits), Value);
  return Text;
}

// A negative limit is printed in decimal even for a hex field, so a message can read "from -1 to
// 0xFFFFFFFF".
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
  void Texts(const char *Key, std::vector<std::string> &Value, size_t) { Out[Key] = Value; }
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

// A value as a message shows it: at most kShownChars characters, nested
// values cut off, so that neither a huge nor a deeply nested value makes
// the message long or its printing deep.
constexpr size_t kShownChars = 80;

// Stops adding once the text has passed the limit, which bounds the work on a huge value. The
// result may still run over, and Shown does the final cut.
void AppendShown(const Json &Value, std::string &Out, unsigned Depth) {
  if (Out.size() > kShownChars) return;
  if (!Value.is_structured()) {
    Out += Value.dump();
    return;
  }
  const bool Object = Value.is_object();
  Out += Object ? '{' : '[';
  // Contents from the fifth level down are replaced by dots: [[[[[1]]]]] is shown as
  // [[[[[...]]]]].
  if (Depth >= 4) {
    Out += Value.empty() ? "" : "...";
  } else {
    bool First = true;
    for (auto It = Value.begin(); It != Value.end() && Out.size() <= kShownChars; ++It) {
      Out += First ? "" : ", ";
      First = false;
      if (Object) Out += Json(It.key()).dump() + ": ";
      AppendShown(*It, Out, Depth + 1);
    }
  }
  Out += Object ? '}' : ']';
}

std::string Shown(const Json &Value) {
  std::string Out;
  AppendShown(Value, Out, 0);
  // A cut text is up to 83 characters long, counting the dots.
  if (Out.size() > kShownChars) Out = Out.substr(0, kShownChars) + "...";
  return Out;
}

std::string ShownText(const std::string &Text) {
  return Text.size() > kShownChars ? Text.substr(0, kShownChars) + "..." : Text;
}

// An integer as the JSON gives it: sign and magnitude, so that every
// int32 and uint64 value fits without a wider type.
struct Integer {
  // Not set together with a zero magnitude; NumberOf subtracts 1 from the magnitude of a negative
  // value and would wrap around otherwise.
  bool Negative = false;
  uint64_t Magnitude = 0;
};

Integer IntegerOf(const Json &Value, const std::string &Path) {
  // Tested first because the library counts unsigned numbers as integers too, and a value above
  // the int64 maximum would turn negative in the branch below.
  if (Value.is_number_unsigned()) return {false, Value.get<uint64_t>()};
  if (Value.is_number_integer()) {
    const int64_t Signed = Value.get<int64_t>();
    // The subtraction is done unsigned, so the lowest int64 value gives 2 to the power 63 without
    // overflow.
    return {Signed < 0, Signed < 0 ? uint64_t(0) - uint64_t(Signed) : uint64_t(Signed)};
  }
  if (Value.is_number_float()) {
    // Integers beyond 64 bits reach here as doubles.
    const double Float = Value.get<double>();
    // Tells a whole number too large for 64 bits from one such as 1.5. Values written with an
    // exponent, such as 1e3, are floats as well and are refused as not being integers.
    const bool Beyond = Float >= 0x1p64 || Float < -0x1p63;
    throw BoardFileError(Path, (Beyond ? "out of range: " : "expected an integer, got ") + Value.dump());
  }
  if (!Value.is_string()) throw BoardFileError(Path, "expected a number, got " + Shown(Value));

  const std::string &Text = Value.get_ref<const std::string &>();
  std::string_view Digits = Text;
  Integer Result;
  // The sign is taken off by hand because from_chars accepts no minus for an unsigned result.
  // "-0x10" therefore becomes negative with magnitude 16.
  if (!Digits.empty() && Digits.front() == '-') {
    Result.Negative = true;
    Digits.remove_prefix(1);
  }
  int Base = 10;
  // from_chars doesn't take the 0x prefix itself. A bare "0x" is too short for this branch, is
  // read as decimal 0 with an "x" left over, and is refused below.
  if (Digits.size() > 2 && Digits[0] == '0' && (Digits[1] == 'x' || Digits[1] == 'X')) {
    Base = 16;
    Digits.remove_prefix(2);
  }
  const auto [End, Error] = std::from_chars(Digits.data(), Digits.data() + Digits.size(), Result.Magnitude, Base);
  if (Digits.empty() || Error == std::errc::result_out_of_range) {
    throw BoardFileError(Path, Digits.empty() ? "expected a number, got \"" + ShownText(Text) + "\"" : "out of range: " + ShownText(Text));
  }
  // The whole text must be used up, so "12k" is refused instead of being read as 12.
  if (Error != std::errc() || End != Digits.data() + Digits.size()) {
    throw BoardFileError(Path, "expected a number, got \"" + ShownText(Text) + "\"");
  }
  // "-0" becomes plain 0, which keeps the rule for Integer.
  if (Result.Magnitude == 0) Result.Negative = false;
  return Result;
}

// The common path for every number read, alone or in an array: converts to sign and magnitude,
// checks the limits, and only then casts to T.
template <class T> T NumberOf(const Json &Value, const std::string &Path, const Rule &R) {
  const Integer N = IntegerOf(Value, Path);
  const int64_t Low = LowestOf<T>(R);
  const uint64_t High = HighestOf<T>(R);
  bool InRange;
  if (N.Negative) {
    // -Magnitude >= Low, with Low < 0 written without overflow.
    InRange = Low < 0 && N.Magnitude - 1 <= uint64_t(-(Low + 1));
  } else {
    // Low is cast only when it is positive; a negative one would become a huge unsigned limit and
    // refuse everything.
    InRange = N.Magnitude <= High && (Low <= 0 || N.Magnitude >= uint64_t(Low));
  }
  // 16 & 15 is 0 and passes, 12 & 11 is 8 and fails. Zero passes as well, so a field that must not
  // be 0 needs a Min of at least 1.
  const bool PowerOk = !R.PowerOfTwo || (N.Magnitude & (N.Magnitude - 1)) == 0;
  if (!InRange || !PowerOk) {
    const std::string Given = Value.is_string() ? ShownText(Value.get<std::string>()) : Shown(Value);
    throw BoardFileError(Path, "out of range: " + Given + " (expected " +
                                   (R.PowerOfTwo ? std::string("a power of two ") : std::string()) + "from " +
                                   LimitText(Low, R.Hex) + " to " + LimitText(High, R.Hex) + ")");
  }
  // Subtracting 1 before the negation and again after it lets magnitude 2 to the power 63 through
  // without overflowing int64.
  return N.Negative ? T(-int64_t(N.Magnitude - 1) - 1) : T(N.Magnitude);
}

// No string of a board holds U+0000: a path or a text would end there.
void RefuseNul(const std::string &Path, const std::string &Text) {
  if (const size_t Nul = Text.find('\0'); Nul != std::string::npos) {
    throw BoardFileError(Path, "byte " + std::to_string(Nul) + ": U+0000, which would end the text");
  }
}

// The built-in board as a board file: what a list entry leaves out comes
// from its entry at the same index there.
const Json &BuiltInBoardJson();

// The value at a dotted path of Board ("platform.stacks.0"), or null.
const Json *AtPath(const Json &Board, const std::string &Path) {
  const Json *Node = &Board;
  size_t At = 0;
  while (At < Path.size()) {
    size_t Dot = Path.find('.', At);
    if (Dot == std::string::npos) Dot = Path.size();
    const std::string Segment = Path.substr(At, Dot - At);
    At = Dot + 1;
    if (Node->is_object()) {
      const auto It = Node->find(Segment);
      if (It == Node->end()) return nullptr;
      Node = &*It;
    } else if (Node->is_array()) {
      size_t Index = 0;
      const auto [End, Error] = std::from_chars(Segment.data(), Segment.data() + Segment.size(), Index);
      if (Error != std::errc() || End != Segment.data() + Segment.size() || Index >= Node->size()) return nullptr;
      Node = &(*Node)[Index];
    } else {
      return nullptr;
    }
  }
  return Node;
}

class JsonReader {
public:
  JsonReader(const Json &In, std::string Prefix) : mIn(In), mPrefix(std::move(Prefix)) {
    if (!mIn.is_object()) {
      // Takes the trailing dot off, so the error names "cpu" and not "cpu.".
      throw BoardFileError(mPrefix.empty() ? "" : mPrefix.substr(0, mPrefix.size() - 1),
                           "expected an object, got " + Shown(mIn));
    }
  }

  template <class T> void Number(const char *Key, T &Value, Rule R = {}) {
    if (const Json *V = Find(Key)) Value = NumberOf<T>(*V, Path(Key), R);
  }
  void Flag(const char *Key, bool &Value) {
    if (const Json *V = Find(Key)) {
      if (!V->is_boolean()) throw BoardFileError(Path(Key), "expected true or false, got " + Shown(*V));
      Value = V->get<bool>();
    }
  }
  void Text(const char *Key, std::string &Value, Choices Allowed = {}) {
    const Json *V = Find(Key);
    if (V == nullptr) return;
    if (!V->is_string()) throw BoardFileError(Path(Key), "expected a string, got " + Shown(*V));
    const std::string &Text = V->get_ref<const std::string &>();
    RefuseNul(Path(Key), Text);
    if (!Allowed.empty() && std::find(Allowed.begin(), Allowed.end(), Text) == Allowed.end()) {
      std::string List;
      for (auto Choice : Allowed) List += (List.empty() ? "\"" : ", \"") + std::string(Choice) + "\"";
      throw BoardFileError(Path(Key), "expected one of " + List + ", got \"" + ShownText(Text) + "\"");
    }
    Value = Text;
  }
  void Texts(const char *Key, std::vector<std::string> &Value, size_t MaxEntries) {
    const Json *V = Find(Key);
    if (V == nullptr) return;
    if (!V->is_array()) throw BoardFileError(Path(Key), "expected a list of strings, got " + Shown(*V));
    if (V->size() > MaxEntries) {
      throw BoardFileError(Path(Key), "at most " + std::to_string(MaxEntries) + " entries, got " + std::to_string(V->size()));
    }
    std::vector<std::string> New;
    for (size_t I = 0; I < V->size(); ++I) {
      if (!(*V)[I].is_string()) {
        throw BoardFileError(Path(Key) + "." + std::to_string(I), "expected a string, got " + Shown((*V)[I]));
      }
      New.push_back((*V)[I].get<std::string>());
      RefuseNul(Path(Key) + "." + std::to_string(I), New.back());
    }
    Value = New;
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
      throw BoardFileError(Path(Key), "expected a list of " + std::to_string(N) + " numbers, got " + Shown(*V));
    }
    std::array<T, N> New{};
    for (size_t I = 0; I < N; ++I) New[I] = NumberOf<T>((*V)[I], Path(Key) + "." + std::to_string(I), R);
    Value = New;
  }
  template <class S, size_t N> void Lists(const char *Key, std::array<std::vector<S>, N> &Value, size_t MaxEntries) {
    const Json *V = Find(Key);
    if (V == nullptr) return;
    if (!V->is_array() || V->size() != N) {
      throw BoardFileError(Path(Key), "expected a list of " + std::to_string(N) + " lists, got " + Shown(*V));
    }
    std::array<std::vector<S>, N> New;
    for (size_t I = 0; I < N; ++I) New[I] = ReadList<S>((*V)[I], Path(Key) + "." + std::to_string(I), MaxEntries);
    Value = New;
  }

  // Every key Describe reads must be present when RequireAll: a list entry
  // with no built-in entry to take what it leaves out from.
  template <class S> static void Read(const Json &In, const std::string &Prefix, S &Value, bool RequireAll = false) {
    JsonReader R(In, Prefix);
    for (const auto &Item : In.items()) {
      R.mPresent.push_back(Item.key());
    }
    Describe(R, Value);
    R.RefuseUnknownKeys();
    if (RequireAll) R.RequireEveryKey();
  }

private:
  template <class S> static std::vector<S> ReadList(const Json &In, const std::string &Path, size_t MaxEntries) {
    if (!In.is_array()) throw BoardFileError(Path, "expected a list, got " + Shown(In));
    if (In.size() > MaxEntries) {
      throw BoardFileError(Path, "at most " + std::to_string(MaxEntries) + " entries, got " + std::to_string(In.size()));
    }
    std::vector<S> New;
    for (size_t I = 0; I < In.size(); ++I) {
      const std::string EntryPath = Path + "." + std::to_string(I);
      S Entry{};
      const Json *BuiltIn = AtPath(BuiltInBoardJson(), EntryPath);
      if (BuiltIn != nullptr) Read(*BuiltIn, EntryPath + ".", Entry);
      Read(In[I], EntryPath + ".", Entry, BuiltIn == nullptr);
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
  void RequireEveryKey() const {
    for (const auto &Key : mKnown) {
      if (std::find(mPresent.begin(), mPresent.end(), Key) == mPresent.end()) {
        throw BoardFileError(mPrefix + Key, "required: the built-in board has no entry at this index to take it from");
      }
    }
  }

  // Only a reference, so the JSON must outlive the reader.
  const Json &mIn;
  std::string mPrefix;
  std::vector<std::string> mPresent;
  std::set<std::string, std::less<>> mKnown;
};

// Where the parser stands: one frame per open object or list, with the key
// or the index of the value being read in it, so that an error met inside a
// value names that value's dotted path.
class ParsePosition {
public:
  explicit ParsePosition(std::string Prefix) : mPrefix(std::move(Prefix)) {}

  // Follows the parser's events; refuses a value nested deeper than kMaxDepth.
  bool Follow(int Depth, Json::parse_event_t Event, const Json &Parsed) {
    using Event_t = Json::parse_event_t;
    switch (Event) {
      case Event_t::object_start:
      case Event_t::array_start:
        // Depth is 0 for the outermost value, so 32 levels are accepted and the one after them is
        // refused.
        if (size_t(Depth) >= kMaxDepth) {
          throw BoardFileError(Path(/*KeysOnly=*/true), "nested deeper than " + std::to_string(kMaxDepth) + " levels");
        }
        // Has to come before the push, so that the new value is counted in the list that contains
        // it and not in its own frame.
        StartValue();
        mFrames.push_back({Event == Event_t::array_start, 0, {}});
        break;
      case Event_t::object_end:
      case Event_t::array_end:
        if (!mFrames.empty()) mFrames.pop_back();
        break;
      case Event_t::key:
        // The key stays in the frame until the next one arrives, so it still names the value while
        // that value is being parsed.
        if (!mFrames.empty() && Parsed.is_string()) mFrames.back().Key = Parsed.get<std::string>();
        break;
      case Event_t::value:
        StartValue();
        break;
    }
    return true;
  }

  // The dotted path of the value being read; with KeysOnly, only down to
  // its innermost key (the list indices of a deep nest of lists say little).
  std::string Path(bool KeysOnly = false) const {
    // For a bad number in the second stack's type, the frames hold platform, stacks, a list with
    // Count 2 and type. The list is not the innermost frame, so its index is 1 and the path is
    // platform.stacks.1.type.
    size_t End = mFrames.size();
    if (KeysOnly) {
      while (End > 0 && mFrames[End - 1].List) --End;
    }
    std::string Out = mPrefix;
    for (size_t I = 0; I < End; ++I) {
      const Frame &F = mFrames[I];
      // An outer list's entry is the one already started; the innermost
      // list's is the one being read.
      const size_t Index = I + 1 < mFrames.size() ? F.Count - 1 : F.Count;
      Out += (Out.empty() ? "" : ".") + (F.List ? std::to_string(Index) : F.Key);
    }
    return Out;
  }

private:
  // Deeper than any board file is; the deepest field has 4 levels.
  static constexpr size_t kMaxDepth = 32;

  struct Frame {
    bool List;
    size_t Count;     // entries of a list started so far
    std::string Key;  // last key read in an object
  };

  void StartValue() {
    // A plain value is counted after it has been parsed, a nested one when it opens. Path depends
    // on this difference when it chooses the index.
    if (!mFrames.empty() && mFrames.back().List) ++mFrames.back().Count;
  }

  std::string mPrefix;
  std::vector<Frame> mFrames;
};

// Builds the JSON value of a board file from the parser's events in linear
// time: each object's keys are appended in the file's order, and kept in a
// hash set too, so that a key given twice is refused (rather than replacing
// the first, or being searched for among all the keys before it). The parse
// position follows every event, for the messages.
class BoardJsonBuilder {
public:
  explicit BoardJsonBuilder(ParsePosition &Position) : mPosition(Position) {}
  Json Take() { return std::move(mRoot); }

  bool null() { return Value(Json(nullptr)); }
  bool boolean(bool V) { return Value(Json(V)); }
  bool number_integer(Json::number_integer_t V) { return Value(Json(V)); }
  bool number_unsigned(Json::number_unsigned_t V) { return Value(Json(V)); }
  bool number_float(Json::number_float_t V, const std::string &) { return Value(Json(V)); }
  bool string(std::string &V) { return Value(Json(std::move(V))); }
  bool binary(Json::binary_t &V) { return Value(Json::binary(std::move(V))); }
  bool start_object(std::size_t) { return Open(Json::parse_event_t::object_start, Json::object()); }
  bool start_array(std::size_t) { return Open(Json::parse_event_t::array_start, Json::array()); }
  bool end_object() { return Close(Json::parse_event_t::object_end); }
  bool end_array() { return Close(Json::parse_event_t::array_end); }
  bool key(std::string &Key) {
    mPosition.Follow(int(mOpen.size()), Json::parse_event_t::key, Json(Key));
    if (!mOpen.back().Keys.insert(Key).second) throw BoardFileError(mPosition.Path(), "key given twice");
    mKey = std::move(Key);
    return true;
  }
  // The parser's own exception, of its own type.
  template <class Exception> bool parse_error(std::size_t, const std::string &, const Exception &Error) {
    throw Error;
  }

private:
  struct Container {
    Json *Value;
    std::unordered_set<std::string> Keys;
  };

  // V where the parser stands: the whole value, the next entry of a list, or
  // the value of the key just read (new to its object: key() saw to that).
  // The open containers stay where they are: nothing is added to a
  // container's parents while it is open.
  Json &Place(Json V) {
    if (mOpen.empty()) return mRoot = std::move(V);
    Json &Parent = *mOpen.back().Value;
    if (Parent.is_array()) {
      auto &List = Parent.get_ref<Json::array_t &>();
      return List.emplace_back(std::move(V));
    }
    auto &Object = Parent.get_ref<Json::object_t &>();
    return Object.emplace_back(std::move(mKey), std::move(V)).second;
  }
  bool Value(Json V) {
    mPosition.Follow(int(mOpen.size()), Json::parse_event_t::value, V);
    Place(std::move(V));
    return true;
  }
  bool Open(Json::parse_event_t Event, Json Empty) {
    mPosition.Follow(int(mOpen.size()), Event, Empty);
    Json &At = Place(std::move(Empty));
    mOpen.push_back({&At, {}});
    return true;
  }
  bool Close(Json::parse_event_t Event) {
    mOpen.pop_back();
    mPosition.Follow(int(mOpen.size()), Event, Json());
    return true;
  }

  ParsePosition &mPosition;
  Json mRoot;
  std::vector<Container> mOpen;
  std::string mKey;
};

// "number overflow parsing '1e400'" gives 1e400.
std::string QuotedToken(const std::string &Message) {
  // A message without a pair of quotes is returned whole.
  const size_t First = Message.find('\''), Last = Message.rfind('\'');
  return First != std::string::npos && Last > First ? Message.substr(First + 1, Last - First - 1) : Message;
}

// Where byte At of Text stands: "byte 17 (line 2, column 5)".
std::string PlaceOfByte(const std::string &Text, size_t At) {
  const size_t LineStart = At == 0 ? 0 : Text.rfind('\n', At - 1) + 1;  // npos + 1 is 0
  const size_t Line = 1 + size_t(std::count(Text.begin(), Text.begin() + std::ptrdiff_t(At), '\n'));
  return "byte " + std::to_string(At) + " (line " + std::to_string(Line) + ", column " +
         std::to_string(At - LineStart + 1) + ")";
}

// Parses JSON text of a board file (What names it) or of a --set value
// (Prefix is its key). Every parser error becomes a BoardFileError: text
// that is not JSON names What, or the key when it is a --set value; a
// number beyond a double or nesting beyond the depth limit names the key.
// A NUL byte is refused before the parser, which would take it for the end
// of the text and ignore what follows.
Json ParseBoardJson(const std::string &Text, const std::string &What, const std::string &Prefix, bool Comments) {
  if (const size_t Nul = Text.find('\0'); Nul != std::string::npos) {
    if (What.empty()) throw BoardFileError(Prefix, "a NUL byte at " + PlaceOfByte(Text, Nul));
    throw BoardFileError("", What + " holds a NUL byte at " + PlaceOfByte(Text, Nul) + "; a board file is text");
  }
  ParsePosition Position(Prefix);
  BoardJsonBuilder Builder(Position);
  try {
    Json::sax_parse(Text, &Builder, nlohmann::json::input_format_t::json, /*strict=*/true, Comments);
    return Builder.Take();
  } catch (const Json::out_of_range &Error) {
    throw BoardFileError(Position.Path(), "out of range: " + ShownText(QuotedToken(Error.what())));
  } catch (const Json::exception &Error) {
    if (What.empty()) throw BoardFileError(Prefix, "expected JSON, got \"" + ShownText(Text) + "\"");
    throw BoardFileError("", What + " is not JSON: " + Error.what());
  }
}

// A board file or a font file must be a file: a folder or a device (which
// may never end) is refused before it is read.
void RefuseNonFile(const std::string &Key, const std::string &Path, const std::string &Kind) {
  // The error_code form doesn't throw, so a failed query ends in the same kind of error as a
  // missing file. Links are followed, so a link to a regular file is accepted.
  std::error_code Error;
  const auto Status = std::filesystem::status(Path, Error);
  if (Error || !std::filesystem::exists(Status)) throw BoardFileError(Key, "cannot read " + Kind + " " + Path);
  if (std::filesystem::is_directory(Status)) throw BoardFileError(Key, Path + " is a folder, not a " + Kind);
  if (!std::filesystem::is_regular_file(Status)) throw BoardFileError(Key, Path + " is not a regular file");
  // Opening the file shows whether it can be read, which its type alone does not. It comes last so
  // that a device or pipe is not opened.
  if (!std::ifstream(Path, std::ios::binary)) throw BoardFileError(Key, "cannot read " + Kind + " " + Path);
}

// Matches the exact lower-case words only, and leaves Value alone when it returns false.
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
  // Empty pieces are dropped, so "stacks[1].type" and "stacks.1.type" give the same segments, and
  // a key made only of dots gives none.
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

void CheckBoard(const Emu::BoardConfig &C) {
  const std::string &Response = C.Security.Response;
  const bool Hex = std::all_of(Response.begin(), Response.end(), [](char Digit) { return std::isxdigit(uint8_t(Digit)); });
  if (!Hex || Response.size() % 2 != 0 || Response.size() > 2 * kMaxResponseBytes) {
    throw BoardFileError("dpe.response", "expected hex bytes (at most " + std::to_string(kMaxResponseBytes) +
                                             "), got \"" + Response + "\"");
  }
  if (C.ForeignGraphics.PixelsPerScanLine < C.ForeignGraphics.Width) {
    throw BoardFileError("foreign_graphics.pixels_per_scan_line",
                         "out of range: " + std::to_string(C.ForeignGraphics.PixelsPerScanLine) +
                             " (expected at least the width, " + std::to_string(C.ForeignGraphics.Width) + ")");
  }
  // The prebuilt stack resource map holds a fixed number of 32-bit ranges
  // per stack (without the prebuilt map the ranges are not used).
  std::map<std::pair<unsigned, unsigned>, size_t> RangesPerStack;
  const auto &Ranges = C.Platform.PrebuiltMapRanges32;
  for (size_t I = 0; C.Platform.PrebuiltStackResourceMap && I < Ranges.size(); ++I) {
    if (++RangesPerStack[{Ranges[I].Socket, Ranges[I].Stack}] > STACK_RESOURCE_MAX_RANGES32) {
      throw BoardFileError("platform.prebuilt_map_ranges_32." + std::to_string(I),
                           "at most " + std::to_string(STACK_RESOURCE_MAX_RANGES32) + " ranges for socket " +
                               std::to_string(Ranges[I].Socket) + " stack " + std::to_string(Ranges[I].Stack));
    }
  }
  if (const std::string Fault = ConsoleTextFault(C.Console.Text); !Fault.empty()) {
    throw BoardFileError("console.text", Fault);
  }
  CheckBoardLimits(C);
  if (!C.Gdb.empty() && C.Engine != "kvm") throw BoardFileError("gdb", "needs engine \"kvm\"");
}

// Works on a copy because Describe takes its structure by non-const reference.
Json BoardToJson(const Emu::BoardConfig &Config) {
  Emu::BoardConfig Copy = Config;
  return JsonWriter::Write(Copy);
}

namespace {

const Json &BuiltInBoardJson() {
  static const Json BuiltIn = BoardToJson(Emu::BoardConfig{});
  return BuiltIn;
}

}  // namespace

// Fills a copy and assigns it at the end, so a file with an error anywhere leaves Config
// untouched. Starting from the current values lets several files and settings build on each other.
void ApplyBoardJson(Emu::BoardConfig &Config, const Json &File) {
  Emu::BoardConfig New = Config;
  JsonReader::Read(File, "", New);
  Config = New;
}

void ApplyBoardText(Emu::BoardConfig &Config, const std::string &Text, const std::string &Name) {
  ApplyBoardJson(Config, ParseBoardJson(Text, Name, "", /*Comments=*/true));
}

void ApplyBoardFile(Emu::BoardConfig &Config, const std::string &Path) {
  ApplyBoardText(Config, ReadRegularFile("", Path, "board file"), Path);
}

std::string ReadRegularFile(const std::string &Key, const std::string &Path, const std::string &Kind,
                            size_t MaxBytes) {
  RefuseNonFile(Key, Path, Kind);
  const auto TooLong = [&] {
    return BoardFileError(Key, Path + " is longer than " + std::to_string(MaxBytes) + " bytes");
  };
  std::error_code Error;
  if (const auto Size = std::filesystem::file_size(Path, Error); !Error && Size > MaxBytes) throw TooLong();
  std::ifstream In(Path, std::ios::binary);
  std::string Text;
  char Chunk[64 * 1024];
  // The size may change while the file is read: the bound holds for what is read.
  while (In.read(Chunk, sizeof(Chunk)) || In.gcount() > 0) {
    if (size_t(In.gcount()) > MaxBytes - Text.size()) throw TooLong();
    Text.append(Chunk, size_t(In.gcount()));
  }
  if (In.bad()) throw BoardFileError(Key, "cannot read " + Kind + " " + Path);
  return Text;
}

void CheckFontFile(const std::string &Path) {
  RefuseNonFile("font_file", Path, "font file");
  std::string Error;
  const std::vector<uint8_t> Bytes = Emu::ReadAddedFile(Path, Error);
  if (!Error.empty()) throw BoardFileError("font_file", Error);
  if (const std::string Why = Emu::WhyNotFontFile(Bytes); !Why.empty()) {
    throw BoardFileError("font_file", Path + " is not a font file as mkfontfile makes it: " + Why);
  }
}

void CheckPeimFiles(const std::vector<std::string> &Paths) {
  uint64_t Total = 0;
  for (size_t I = 0; I < Paths.size(); ++I) {
    const std::string Key = "extra_peims." + std::to_string(I);
    RefuseNonFile(Key, Paths[I], "PEIM file");
    std::string Error;
    const std::vector<uint8_t> Bytes = Emu::ReadAddedFile(Paths[I], Error);
    if (!Error.empty()) throw BoardFileError(Key, Error);
    if (const std::string Why = Emu::WhyNotPeimFile(Bytes); !Why.empty()) {
      throw BoardFileError(Key, Paths[I] + " is not a PEIM file: " + Why);
    }
    Total += Bytes.size();
    if (Total > Emu::kMaxAddedPeimBytes) {
      throw BoardFileError(Key, "the added PEIM files take " + std::to_string(Total) + " bytes, more than the " +
                                    std::to_string(Emu::kMaxAddedPeimBytes) + " the boot volume has room for");
    }
  }
}

// Takes one assignment such as platform.stacks[1].type=2. The configuration's own JSON serves as
// the list of valid keys and shows what kind of value each one takes.
void ApplySetting(Emu::BoardConfig &Config, const std::string &Assignment) {
  // Splits at the first equals sign, so the value may contain more of them.
  const size_t Equals = Assignment.find('=');
  if (Equals == std::string::npos || Equals == 0) {
    throw BoardFileError("", "expected KEY=VALUE, got \"" + ShownText(Assignment) + "\"");
  }
  const std::string Key = Assignment.substr(0, Equals);
  const std::string Value = Assignment.substr(Equals + 1);

  Json Board = BoardToJson(Config);
  Json *Node = &Board;
  std::string Path;
  for (const std::string &Segment : PathSegments(Key)) {
    // Builds the dotted form as it goes, so an error shows the path down to the segment that
    // failed.
    Path += (Path.empty() ? "" : ".") + Segment;
    if (Node->is_object()) {
      const auto It = Node->find(Segment);
      if (It == Node->end()) throw BoardFileError(Path, "unknown key");
      Node = &*It;
    } else if (Node->is_array()) {
      size_t Index = 0;
      const auto [End, Error] = std::from_chars(Segment.data(), Segment.data() + Segment.size(), Index);
      // The segment must be a whole number below the list's size. An entry can't be added this
      // way; a longer list has to be given as a complete JSON value.
      if (Error != std::errc() || End != Segment.data() + Segment.size() || Index >= Node->size()) {
        throw BoardFileError(Path, "no such entry (the list has " + std::to_string(Node->size()) + ")");
      }
      Node = &(*Node)[Index];
    } else {
      // The path goes on below a plain value, as in cpu.ap_count.x.
      throw BoardFileError(Path, "unknown key");
    }
  }
  // Reached with an empty path when the key had only separators; without this test the value would
  // replace the whole board.
  if (Path.empty()) throw BoardFileError("", "expected KEY=VALUE, got \"" + ShownText(Assignment) + "\"");

  // The kind of node already there decides how the text is read, so the same "1" becomes true for
  // a flag and stays text for a string field.
  if (Node->is_boolean()) {
    bool Flag = false;
    if (!ParseFlag(Value, Flag)) throw BoardFileError(Path, "expected true or false, got \"" + ShownText(Value) + "\"");
    *Node = Flag;
  } else if (Node->is_object() || Node->is_array()) {
    *Node = ParseBoardJson(Value, "", Path, /*Comments=*/false);
  } else {
    // Numbers and strings alike: the reader parses a number field's text.
    *Node = Value;
  }
  // Reading everything back applies the usual limits and key checks to the new value. A JSON
  // object given for cpu changes only the keys it names, while one given for a list entry resets
  // the keys it omits to their defaults.
  ApplyBoardJson(Config, Board);
}

}  // namespace PeiBoot
