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
#include <cstring>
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

// The alignment firmware owes a T it hands over: its natural alignment, as
// UEFI asks of every data structure, at most 4 (what an IA32 stack gives a
// 64-bit local).
template <typename T> inline constexpr uint32_t kGuestAlignment = alignof(T) < 4 ? uint32_t(alignof(T)) : 4u;

// Refuses the argument unless the span lies in guest memory allowing Access
// (and its address is a multiple of Alignment).
// Only while a GuestCall is served: the board's own calls of the same
// services hand over the emulator's memory. Index names an entry of a list
// ("PpiList[2].Guid"); -1 for none.
void Require(const void *Address, uint64_t Length, GuestAccess Access, const char *Argument, int Index = -1,
             uint32_t Alignment = 1);

// Checked views of what firmware handed over. In reads a structure in
// place; Out checks where a result goes, and Store puts one there (a 64-bit
// field may sit at a 4-byte boundary, so stores are byte copies).
template <typename T> const T &In(const T *Address, const char *Argument, int Index = -1) {
  static_assert(alignof(T) <= 4, "a structure that may lie at a 4-byte boundary is read with a copy");
  Require(Address, sizeof(T), GuestAccess::Read, Argument, Index, kGuestAlignment<T>);
  return *Address;
}
template <typename T> void Out(T *Address, const char *Argument, int Index = -1) {
  Require(Address, sizeof(T), GuestAccess::Write, Argument, Index, kGuestAlignment<T>);
}
template <typename T> void Store(T *Address, const T &Value) {
  std::memcpy(static_cast<void *>(Address), &Value, sizeof(T));
}

} // namespace Guest
} // namespace Emu
