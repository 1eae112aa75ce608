// The checked view of guest memory that every host service goes through.
//
// Firmware under test hands services pointers, lengths, counts and whole
// structures (descriptor lists, HOBs, volume infos). Before the host reads or
// writes through any of them, the span is checked against the engine's map
// of guest memory: the VM's RAM and ROM under the KVM engine, the process's
// own mappings under the host engine. A span the map does not hold stops the
// calling processor with a named record (GuestStop::Kind::BadArgument, or a
// corruption kind for the Foundation's own structures) instead of becoming a
// host access; off a processor thread the same record is thrown as a
// GuestFaultError.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "Emulator/GuestStop.h"

namespace Emu {

enum class GuestAccess : uint8_t { Read, Write };

// One range of an engine's map: [Base, End), writable or read-only.
struct GuestRange {
  uint32_t Base = 0;
  uint64_t End = 0;
  bool Writable = false;
};

// A guest fault found where no processor can be stopped (the dispatcher, a
// test harness): the record the report names.
class GuestFaultError : public std::runtime_error {
public:
  explicit GuestFaultError(GuestStop Stop);
  const GuestStop &Stop() const { return mStop; }

private:
  GuestStop mStop;
};

// One call of a host service by firmware, for as long as it is served: what
// a stop names as the service and the caller.
class GuestCall {
public:
  GuestCall(const char *Service, const void *Caller);
  ~GuestCall();
  GuestCall(const GuestCall &) = delete;
  GuestCall &operator=(const GuestCall &) = delete;

  static const GuestCall *Current();
  const char *Service() const { return mService; }
  uint32_t Caller() const { return mCaller; }

private:
  const char *mService;
  uint32_t mCaller;
  const GuestCall *mOuter;
};

namespace Guest {

// Whether [Address, Address + Length) lies in guest memory that allows Access.
bool Holds(uint64_t Address, uint64_t Length, GuestAccess Access);

// Stops the calling processor (or throws off one) with a record of Kind;
// the service and caller come from the current GuestCall.
[[noreturn]] void Refuse(GuestStop::Kind Kind, const std::string &Argument,
                         uint32_t Address, const std::string &Detail);

// Refuses the argument unless the span lies in guest memory allowing Access.
// Only while a GuestCall is served: the board's own calls of the same
// services hand over the emulator's memory. Index names an entry of a list
// ("PpiList[2].Guid"); -1 for none.
void Require(const void *Address, uint64_t Length, GuestAccess Access,
             const char *Argument, int Index = -1);

// Checked views of what firmware handed over.
template <typename T>
const T &In(const T *Address, const char *Argument, int Index = -1) {
  Require(Address, sizeof(T), GuestAccess::Read, Argument, Index);
  return *Address;
}
template <typename T> T &Out(T *Address, const char *Argument, int Index = -1) {
  Require(Address, sizeof(T), GuestAccess::Write, Argument, Index);
  return *Address;
}
template <typename T>
std::span<const T> Span(const T *Address, uint64_t Count,
                        const char *Argument) {
  Require(Address, Count * sizeof(T), GuestAccess::Read, Argument);
  return {Address, size_t(Count)};
}
template <typename T>
std::span<T> WritableSpan(T *Address, uint64_t Count, const char *Argument) {
  Require(Address, Count * sizeof(T), GuestAccess::Write, Argument);
  return {Address, size_t(Count)};
}

} // namespace Guest
} // namespace Emu
