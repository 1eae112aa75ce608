/** @file
  The one small C interface between module images (host backend of CpuLib
  and IoLib) and the emulated machine. Both link the shared library that
  implements it; the emulator attaches its handlers, the images call the
  Host* entry points.

  Every Host* call checks that the handler left MM7 as it found it: MM7 is
  the real register, and the firmware keeps the interface-slot address there.
**/
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
  void (*Cpuid)(uint32_t Leaf, uint32_t SubLeaf, uint32_t Registers[4]);
  uint64_t (*ReadMsr)(uint32_t Index);
  uint64_t (*ReadTsc)(void);
  void (*Pause)(void);
  void (*ReadIdtr)(uint32_t *Base, uint16_t *Limit);
  uint32_t (*IoRead)(uint16_t Port, uint32_t Width);
  void (*IoWrite)(uint16_t Port, uint32_t Width, uint32_t Value);
  uint32_t (*MmioRead)(uint32_t Address, uint32_t Width);
  void (*MmioWrite)(uint32_t Address, uint32_t Width, uint32_t Value);
} HOST_MACHINE_OPS;

// Emulator side.
void HostMachineAttach(const HOST_MACHINE_OPS *Ops);
// Checks MM7 around a call the emulator exposes to firmware by other means
// (PEI services, PPIs, the register-access service): call Enter at the start
// and Leave at the end of such an entry.
uint64_t HostMachineEnter(void);
void HostMachineLeave(uint64_t Mm7AtEntry, const char *What);
// Return address of the firmware's latest Host* call on this thread (the
// image code that made it), for the emulator's trace.
uintptr_t HostMachineCaller(void);

// Image side.
void HostCpuid(uint32_t Leaf, uint32_t SubLeaf, uint32_t Registers[4]);
uint64_t HostReadMsr(uint32_t Index);
uint64_t HostReadTsc(void);
void HostPause(void);
void HostReadIdtr(uint32_t *Base, uint16_t *Limit);
uint32_t HostIoRead(uint16_t Port, uint32_t Width);
void HostIoWrite(uint16_t Port, uint32_t Width, uint32_t Value);
uint32_t HostMmioRead(uint32_t Address, uint32_t Width);
void HostMmioWrite(uint32_t Address, uint32_t Width, uint32_t Value);

#ifdef __cplusplus
}
#endif
