// The trace's texts: what an event says, and the text and Chrome trace-event
// formats. Integer-only: a stream writes while firmware runs.
#include "Emulator/TraceFormat.h"

#include <cinttypes>
#include <cstdio>

namespace Emu {

namespace {

// Turns recorded events into text. Describe words one event the same way for both formats: the
// text format puts it on a line after time and module, the Chrome format puts it in the arguments
// of a JSON trace event. A whole trace is Opening, then Append for each event, then Closing, in
// that order, because the JSON is only complete with all three. The name lookups are optional, and
// raw GUIDs and status codes are printed where they give nothing.
std::string GuidText(const std::array<uint8_t, 16> &G) {
  char Text[40];
  // The first three GUID fields are stored little-endian, so bytes 3E 1B 6C 5D print as 5D6C1B3E;
  // the last eight bytes print in memory order.
  auto U32 = [&](int At) { return uint32_t(G[At]) | uint32_t(G[At + 1]) << 8 | uint32_t(G[At + 2]) << 16 | uint32_t(G[At + 3]) << 24; };
  auto U16 = [&](int At) { return unsigned(G[At] | G[At + 1] << 8); };
  std::snprintf(Text, sizeof Text, "%08" PRIX32 "-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X", U32(0), U16(4), U16(6),
                G[8], G[9], G[10], G[11], G[12], G[13], G[14], G[15]);
  return Text;
}

// Board time as microseconds with three decimals, in integers.
std::string Microseconds(uint64_t Ticks, uint64_t TicksPerSecond) {
  // A rate of zero would divide by zero below.
  const uint64_t Rate = TicksPerSecond ? TicksPerSecond : 1;
  // Whole seconds and the remainder are scaled apart, since Ticks * 1'000'000'000 would overflow
  // 64 bits beyond about 18 billion ticks. At 2,000,000 ticks a second, 3,000,005 ticks are 1 s
  // plus 500,002,500 ns, printed as 1500002.500.
  const uint64_t Ns = Ticks / Rate * 1'000'000'000 + Ticks % Rate * 1'000'000'000 / Rate;
  char Text[32];
  std::snprintf(Text, sizeof Text, "%" PRIu64 ".%03u", Ns / 1000, unsigned(Ns % 1000));
  return Text;
}

std::string JsonString(std::string_view Text) {
  std::string Out = "\"";
  for (const char C : Text) {
    // Where char is signed, bytes from 0x80 up would be negative and taken for control characters.
    // As unsigned they pass through unchanged, which keeps UTF-8 text whole.
    const unsigned char U = static_cast<unsigned char>(C);
    if (C == '"' || C == '\\') {
      Out += '\\';
      Out += C;
    } else if (U < 0x20) {
      char Escape[8];
      std::snprintf(Escape, sizeof Escape, "\\u%04X", U);
      Out += Escape;
    } else {
      Out += C;
    }
  }
  return Out + "\"";
}

// Reads and writes are the kinds printed with a target and a value. Kinds for which both this and
// IsWrite are false, such as services and notes, are worded differently by Describe.
bool IsRead(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoRead:
    case TraceKind::MemRead:
    case TraceKind::ConfigRead:
    case TraceKind::MsrRead:
    case TraceKind::Cpuid:
    case TraceKind::MailboxRead:
    case TraceKind::RegisterRead: return true;
    default: return false;
  }
}

bool IsWrite(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoWrite:
    case TraceKind::MemWrite:
    case TraceKind::ConfigWrite:
    case TraceKind::MailboxWrite:
    case TraceKind::RegisterWrite: return true;
    default: return false;
  }
}

// Where an access went, as the text names it.
std::string Target(const TraceEvent &E) {
  char Text[48];
  switch (E.Kind) {
    case TraceKind::IoRead:
    case TraceKind::IoWrite: std::snprintf(Text, sizeof Text, "0x%04" PRIX64, E.Address); break;
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite:
      // The address packs bus, device, function and register offset: bits 20 to 27, 15 to 19, 12
      // to 14 and 0 to 11. 0xFA0A4 gives 00:1F.2 0x0A4.
      std::snprintf(Text, sizeof Text, "%02X:%02X.%X 0x%03X", unsigned(E.Address >> 20) & 0xFF,
                    unsigned(E.Address >> 15) & 0x1F, unsigned(E.Address >> 12) & 0x7, unsigned(E.Address) & 0xFFF);
      break;
    case TraceKind::MsrRead:
    case TraceKind::Cpuid: std::snprintf(Text, sizeof Text, "0x%" PRIX64, E.Address); break;
    default: std::snprintf(Text, sizeof Text, "0x%08" PRIX64, E.Address); break;
  }
  return Text;
}

std::string GuidPart(const TraceEvent &E, const TraceNames &Names) {
  if (!E.HasGuid) return {};
  std::string Known = Names.Guid ? Names.Guid(E.Guid) : std::string();
  // A known name goes before the GUID rather than replacing it, so the value can still be searched
  // for.
  return Known.empty() ? GuidText(E.Guid) : Known + " " + GuidText(E.Guid);
}

std::string StatusPart(const TraceEvent &E, const TraceNames &Names) {
  if (!E.HasStatus) return {};
  std::string Known = Names.Status ? Names.Status(E.Status) : std::string();
  // Unlike a GUID, a status with a known name is shown by that name alone.
  return Known.empty() ? TraceHex(E.Status, 8) : Known;
}

class TextFormat final : public TraceFormat {
public:
  TextFormat(uint64_t TicksPerSecond, TraceNames Names) : mRate(TicksPerSecond), mNames(std::move(Names)) {}
  // The text opening is a fixed heading and ignores the module list.
  bool OpeningNamesModules() const override { return false; }
  std::string Opening(const std::vector<std::string> &) const override {
    return "# board time (us)  module  access\n";
  }
  void Append(std::string &Out, const TraceEvent &E, const std::string &Module) const override {
    char Line[64];
    // A very long module name is cut to fit the buffer. The description is appended separately, so
    // its length is not limited.
    std::snprintf(Line, sizeof Line, "%14s  %-16s  ", Microseconds(E.Ticks, mRate).c_str(), Module.c_str());
    Out += Line;
    Out += TraceSink::Describe(E, mNames);
    // For a folded call this spans from the first call's start to the last one's end, including
    // the time between them.
    if (E.Kind == TraceKind::Service) Out += " [" + Microseconds(E.EndTicks - E.Ticks, mRate) + " us]";
    Out += '\n';
  }
  std::string Closing() const override { return {}; }

private:
  uint64_t mRate;
  TraceNames mNames;
};

class ChromeFormat final : public TraceFormat {
public:
  ChromeFormat(uint64_t TicksPerSecond, TraceNames Names) : mRate(TicksPerSecond), mNames(std::move(Names)) {}
  // The opening lists the modules as threads, so it needs their names before the events are
  // written.
  bool OpeningNamesModules() const override { return true; }
  std::string Opening(const std::vector<std::string> &Modules) const override {
    std::string Out = "{\"displayTimeUnit\":\"ns\",\"otherData\":{\"ticks_per_second\":" + std::to_string(mRate) +
                      "},\"traceEvents\":[\n";
    // This entry has no leading comma; every later one, here and in Append, starts with one. That
    // way no entry has to know whether another follows.
    Out += "{\"name\":\"process_name\",\"ph\":\"M\",\"pid\":1,\"tid\":1,\"args\":{\"name\":\"emulated board\"}}";
    for (size_t M = 0; M < Modules.size(); ++M) {
      // Thread ids are the module index plus one, and Append must use the same shift for events to
      // land on their module's row.
      const std::string Tid = std::to_string(M + 1);
      Out += ",\n{\"name\":\"thread_name\",\"ph\":\"M\",\"pid\":1,\"tid\":" + Tid +
             ",\"args\":{\"name\":" + JsonString(Modules[M]) + "}}";
      Out += ",\n{\"name\":\"thread_sort_index\",\"ph\":\"M\",\"pid\":1,\"tid\":" + Tid +
             ",\"args\":{\"sort_index\":" + Tid + "}}";
    }
    return Out;
  }
  void Append(std::string &Out, const TraceEvent &E, const std::string &) const override {
    const bool Call = E.Kind == TraceKind::Service;
    // Calls and notes go by their own name. Other events start with the kind, so a port read named
    // "A" is titled "io-read A".
    std::string Name = Call || E.Kind == TraceKind::Note ? E.Name : std::string(TraceKindName(E.Kind));
    if (!Call && !E.Name.empty() && E.Kind != TraceKind::Note) Name += " " + E.Name;
    // A call is a complete event ("X") with a duration; anything else is an instant ("i"), whose
    // scope "t" ties it to its thread.
    Out += ",\n{\"name\":" + JsonString(Name) + ",\"cat\":\"" + TraceCategory(E.Kind) + "\",\"ph\":\"" +
           (Call ? "X" : "i") + "\",\"ts\":" + Microseconds(E.Ticks, mRate);
    if (Call) {
      Out += ",\"dur\":" + Microseconds(E.EndTicks - E.Ticks, mRate);
    } else {
      Out += ",\"s\":\"t\"";
    }
    Out += ",\"pid\":1,\"tid\":" + std::to_string(E.Module + 1) + ",\"args\":{\"text\":" +
           JsonString(TraceSink::Describe(E, mNames));
    if (IsRead(E.Kind) || IsWrite(E.Kind)) {
      // Address and value are written as strings because many JSON readers keep numbers as
      // doubles, which are exact only up to 53 bits.
      Out += ",\"address\":\"" + TraceHex(E.Address) + "\",\"value\":\"" + TraceHex(E.Value) +
             "\",\"width\":" + std::to_string(E.Width);
    }
    if (E.Repeat > 1) Out += ",\"repeat\":" + std::to_string(E.Repeat);
    // Closes the arguments and then the event itself.
    Out += "}}";
  }
  std::string Closing() const override { return "\n]}\n"; }

private:
  uint64_t mRate;
  TraceNames mNames;
};

}  // namespace

std::unique_ptr<TraceFormat> TextTraceFormat(uint64_t TicksPerSecond, TraceNames Names) {
  return std::make_unique<TextFormat>(TicksPerSecond, std::move(Names));
}

std::unique_ptr<TraceFormat> ChromeTraceFormat(uint64_t TicksPerSecond, TraceNames Names) {
  return std::make_unique<ChromeFormat>(TicksPerSecond, std::move(Names));
}

const char *TraceKindName(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoRead: return "io-read";
    case TraceKind::IoWrite: return "io-write";
    case TraceKind::MemRead: return "mmio-read";
    case TraceKind::MemWrite: return "mmio-write";
    case TraceKind::ConfigRead: return "cfg-read";
    case TraceKind::ConfigWrite: return "cfg-write";
    case TraceKind::MsrRead: return "msr-read";
    case TraceKind::Cpuid: return "cpuid";
    case TraceKind::MailboxRead: return "mailbox-read";
    case TraceKind::MailboxWrite: return "mailbox-write";
    case TraceKind::RegisterRead: return "register-read";
    case TraceKind::RegisterWrite: return "register-write";
    case TraceKind::Service: return "service";
    case TraceKind::PpiInstall: return "ppi-install";
    case TraceKind::PpiNotify: return "ppi-notify";
    case TraceKind::HobCreate: return "hob-create";
    case TraceKind::Note: return "note";
  }
  // Reached only by a value outside the enumeration. With no default above, compilers can warn
  // when a new kind lacks a name.
  return "note";
}

const char *TraceCategory(TraceKind Kind) {
  switch (Kind) {
    case TraceKind::IoRead:
    case TraceKind::IoWrite: return "io";
    case TraceKind::MemRead:
    case TraceKind::MemWrite: return "mmio";
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite: return "pci";
    case TraceKind::MsrRead:
    case TraceKind::Cpuid: return "cpu";
    case TraceKind::MailboxRead:
    case TraceKind::MailboxWrite: return "mailbox";
    case TraceKind::RegisterRead:
    case TraceKind::RegisterWrite: return "register";
    // Services, PPIs, HOBs and notes share this category.
    default: return "pei";
  }
}

std::string TraceHex(uint64_t Value, int Digits) {
  char Text[24];
  // Digits is a minimum: 0xAB with 4 digits gives 0x00AB, while a longer value is printed in full.
  std::snprintf(Text, sizeof Text, "0x%0*" PRIX64, Digits, Value);
  return Text;
}

std::string TraceSink::Describe(const TraceEvent &E, const TraceNames &Names) {
  std::string Out;
  // Empty parts are skipped, so a missing name or detail leaves no double space.
  auto Add = [&](std::string_view Part) {
    if (Part.empty()) return;
    if (!Out.empty()) Out += ' ';
    Out += Part;
  };
  // Two hex digits per byte of width, so a 2-byte access shows four. MSR values always show 16,
  // and an event without a width shows 8.
  const int Digits = E.Kind == TraceKind::MsrRead ? 16 : E.Width ? 2 * E.Width : 8;
  switch (E.Kind) {
    case TraceKind::IoRead:
    case TraceKind::IoWrite: Add(E.Kind == TraceKind::IoRead ? "in" : "out"); break;
    case TraceKind::MemRead:
    case TraceKind::MemWrite: Add("mmio"); break;
    case TraceKind::ConfigRead:
    case TraceKind::ConfigWrite: Add("cfg"); break;
    case TraceKind::MsrRead: Add("rdmsr"); break;
    case TraceKind::Cpuid: Add("cpuid"); break;
    case TraceKind::MailboxRead:
    case TraceKind::MailboxWrite: Add("mailbox"); break;
    case TraceKind::RegisterRead:
    case TraceKind::RegisterWrite: Add("register"); break;
    case TraceKind::Service: Add("call"); break;
    case TraceKind::PpiInstall: Add("install"); break;
    case TraceKind::PpiNotify: Add("notify"); break;
    case TraceKind::HobCreate: Add("hob"); break;
    case TraceKind::Note: break;
  }
  if (IsRead(E.Kind) || IsWrite(E.Kind)) {
    Add(Target(E));
    Add(E.Name);
    // The arrow gives the direction: a 4-byte read of 1 at 0x1000 reads "mmio 0x00001000 ->
    // 0x00000001", and a write has "<-" instead.
    Add(std::string(IsRead(E.Kind) ? "-> " : "<- ") + TraceHex(E.Value, Digits));
    Add(E.Detail);
  } else if (E.Kind == TraceKind::Service) {
    // The GUID is shown as the first argument, ahead of the detail, with a comma only when both
    // are present.
    std::string Arguments = GuidPart(E, Names);
    if (!Arguments.empty() && !E.Detail.empty()) Arguments += ", ";
    Add(E.Name + "(" + Arguments + E.Detail + ")");
    if (!E.Result.empty()) Add("-> " + E.Result);
    if (E.HasStatus) Add("= " + StatusPart(E, Names));
  } else {
    Add(E.Name);
    // A HOB recorded without a GUID is looked up by its address when the text is made.
    if (E.Kind == TraceKind::HobCreate && !E.HasGuid && Names.HobGuid) {
      if (const auto Guid = Names.HobGuid(E.Address)) {
        // GuidPart takes the GUID from an event and E is const, so a copy carries the one found.
        // The call after this block adds nothing for E itself, so the GUID appears once.
        TraceEvent Named = E;
        Named.HasGuid = true;
        Named.Guid = *Guid;
        Add(GuidPart(Named, Names));
      }
    }
    Add(GuidPart(E, Names));
    Add(E.Detail);
    if (E.HasStatus) Add("= " + StatusPart(E, Names));
  }
  // A stride means a run over adjoining addresses, so its total size is shown too: three 4-byte
  // writes cover 12 bytes from the printed address. Repeats at one address show only the count.
  if (E.Repeat > 1 && E.Stride != 0)
    Add("(x" + std::to_string(E.Repeat) + ", " + TraceHex(uint64_t(E.Repeat) * E.Stride) + " bytes)");
  else if (E.Repeat > 1)
    Add("(x" + std::to_string(E.Repeat) + ")");
  return Out;
}

}  // namespace Emu
