// What the firmware read from the processor and the platform's registers, as
// it read it: every MSR read, every CPUID leaf 1 read (the leaf that
// classifies the processor and gives its stepping) and every Read of the
// platform's register-access service, each with the module whose code made
// it. peiboot's report takes the attestation's inputs from here rather than
// from the board's configuration, so a module that reads the wrong register
// or the wrong bit shows in the report.
//
// Always on, unlike the trace, and cheap: identical consecutive reads fold
// into one entry with a count (a poll of a million reads is one entry), and
// a caller's module is looked up once.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Emu {

struct PlatformRead {
  enum class Source : uint8_t { Msr, Cpuid, Register };
  Source From = Source::Register;
  uint32_t Address = 0;      // MSR index, CPUID leaf, or register address
  uint32_t AddressHigh = 0;  // register reads: the descriptor's high address
  uint32_t Width = 0;        // register reads: the descriptor's width code
  uint64_t Value = 0;        // EAX for CPUID; the buffer's value for a register read
  uint32_t Status = 0;       // register reads: what the service returned
  uint32_t Count = 1;        // identical consecutive reads folded into this one
  std::string Module;        // "" for the board's own code
  bool operator==(const PlatformRead &) const = default;

  static PlatformRead Of(Source From, uint32_t Address, uint64_t Value) {
    PlatformRead Read;
    Read.From = From;
    Read.Address = Address;
    Read.Value = Value;
    return Read;
  }
};

class ReadLog {
public:
  // Maps a firmware code address to its module's name ("" for the board).
  using ModuleResolver = std::function<std::string(uintptr_t)>;
  void SetModuleResolver(ModuleResolver Resolver);

  void Add(PlatformRead Read, uintptr_t Caller);
  std::vector<PlatformRead> Reads() const;

private:
  mutable std::mutex mLock;
  ModuleResolver mResolver;
  std::map<uintptr_t, std::string> mModuleOfCaller;
  std::vector<PlatformRead> mReads;
};

}  // namespace Emu
