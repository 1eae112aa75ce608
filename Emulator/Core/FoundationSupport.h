// Small helpers shared by the parts of the emulated Foundation.
#pragma once

#include <cstdint>
#include <cstring>

#include <PiPei.h>

namespace Emu {

class Machine;
class PeiFoundation;

inline uint32_t Addr(const void *Pointer) {
  return uint32_t(reinterpret_cast<uintptr_t>(Pointer));
}
template <typename T> T *Ptr(uint64_t Address) {
  return reinterpret_cast<T *>(uintptr_t(Address));
}
inline bool SameGuid(const EFI_GUID *A, const EFI_GUID *B) {
  return std::memcmp(A, B, sizeof(EFI_GUID)) == 0;
}

// The one Foundation whose table firmware calls (services take no context).
void RegisterFoundation(PeiFoundation *Foundation);

// Calls a notification function of firmware through the board's engine, on
// the calling thread's processor; MM7 as the notification leaves it is
// firmware's own change, not the emulator's.
void CallFirmwareNotify(Machine &Board, EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                        EFI_PEI_SERVICES **Services, void *Ppi);

} // namespace Emu
