// A test mode that counts reads of watched memory: the frame buffer, which
// firmware writes with plain stores and must never read back (the console
// keeps a shadow for that).
//
// Watched pages are mapped without access. A store there is carried out for
// the faulting instruction and the pages are closed again; a load is counted
// first. String copies and fills (REP MOVS, REP STOS, the bulk of memmove and
// memset) are carried out whole by the fault handler, with their bytes read
// from watched memory counted exactly; any other instruction is single-
// stepped with the pages open and counts one read per faulting load, its
// width unknown. Slow, and meant for tests only. Process-wide: the SIGSEGV
// and SIGTRAP handlers are installed at the first watch and stay, passing
// every fault that is not theirs on to the handler that was there before.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace Emu {

struct WatchedReads {
  uint64_t Loads = 0;        // faulting loads of single instructions
  uint64_t StringBytes = 0;  // bytes that string instructions read from watched memory
  // At least this many bytes were read: exact for strings, one per load.
  uint64_t Bytes() const { return Loads + StringBytes; }
};

class ReadWatch {
public:
  // Whether this process can watch memory (false, and why, for example
  // under a sanitizer that keeps SIGSEGV for itself).
  static bool Supported(std::string *Why = nullptr);

  // Watches the pages that hold [Base, Base + Length); Base and Length are
  // rounded out to whole pages. At most a few ranges at a time; false when
  // the range cannot be watched.
  static bool Watch(void *Base, size_t Length);
  // Gives the range that starts at Base its access back.
  static void Unwatch(void *Base);

  // Reads counted since the process started watching or Reset.
  static WatchedReads Reads();
  static void Reset();
};

}  // namespace Emu
