// Where and why a processor stopped for good: a guest fault under the KVM
// engine, or firmware that handed a host service something it cannot use
// (under either engine). Both engines keep the first such record of a boot.
#pragma once

#include <cstdint>
#include <string>

namespace Emu {

struct GuestStop {
  enum class Kind {
    Exception,   // a vector taken through the IDT
    TripleFault, // the processor shut down
    Halt,        // HLT
    Unserved, // an instruction neither the processor nor the engine carries out
    DeadLoop, // nothing but PAUSE, as firmware stops a processor
    NoProgress,       // no exit for the engine's progress limit
    BadStack,         // a stub's stack outside RAM
    EngineError,      // KVM failed
    BadArgument,      // a pointer, length or structure handed to a service is
                      // outside guest memory
    HobListCorrupted, // firmware rewrote the hand-off HOB's fields or broke the
                      // HOB chain
    PpiDatabaseCorrupted, // an installed descriptor no longer lies in guest
                          // memory
  };
  Kind What = Kind::Exception;
  unsigned Processor = 0;
  int Vector = -1; // for Exception
  bool HasErrorCode = false;
  uint32_t ErrorCode = 0;
  uint32_t Eip = 0;     // for the service kinds: the return address of the call
  std::string Module;   // image holding Eip; empty when none does
  uint32_t Offset = 0;  // Eip - the image's base
  std::string Service;  // for the service kinds: "InstallPpi", "register-access
                        // Read", ...
  std::string Argument; // "PpiList[1].Guid", "EfiEndOfHobList", ...
  uint32_t Address = 0; // what the argument held
  std::string Detail;   // instruction bytes, KVM's words, what is inconsistent
};

const char *GuestStopKindName(GuestStop::Kind Kind);
bool IsServiceStop(GuestStop::Kind Kind);
// "#GP (13) error 0x0000 at 0x00401234 (BlockAttest+0x1234)" and kin.
std::string DescribeGuestStop(const GuestStop &Stop);

} // namespace Emu
