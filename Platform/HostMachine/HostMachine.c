/* The emulator's handlers are attached once per process; module images reach
   them through the Host* entry points below. Nothing here may use floating
   point: it runs between firmware instructions. */
#include "HostMachine.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

static const HOST_MACHINE_OPS *mOps;
/* Return address of the firmware's latest call into the machine on this
   thread: the emulator's trace names the module from it. */
static __thread uintptr_t mCaller __attribute__((tls_model("initial-exec")));

static uint64_t
ReadMm7(void)
{
  uint64_t Value;
  __asm__ __volatile__("movq %%mm7, %0\n\temms" : "=m"(Value) : : "memory");
  return Value;
}

static const HOST_MACHINE_OPS *
Ops(const char *What)
{
  if (mOps == NULL) {
    static const char Message[] = "host machine: firmware called the machine before an emulated board was attached\n";
    (void)What;
    (void)!write(2, Message, sizeof(Message) - 1);
    abort();
  }
  return mOps;
}

void
HostMachineAttach(const HOST_MACHINE_OPS *Ops)
{
  mOps = Ops;
}

uint64_t
HostMachineEnter(void)
{
  return ReadMm7();
}

void
HostMachineLeave(uint64_t Mm7AtEntry, const char *What)
{
  uint64_t Now = ReadMm7();
  if (Now != Mm7AtEntry) {
    char Message[256];
    int Length = snprintf(Message, sizeof(Message),
                          "host machine: the emulator changed MM7 during %s (0x%016llx -> 0x%016llx)\n", What,
                          (unsigned long long)Mm7AtEntry, (unsigned long long)Now);
    (void)!write(2, Message, (size_t)Length);
    abort();
  }
}

uintptr_t
HostMachineCaller(void)
{
  return mCaller;
}

#define GUARDED(What, Call)                    \
  do {                                         \
    uint64_t Mm7 = HostMachineEnter();         \
    Call;                                      \
    HostMachineLeave(Mm7, What);               \
  } while (0)

/* A device access: the trace wants to know whose it is. */
#define GUARDED_ACCESS(What, Call)                         \
  do {                                                     \
    mCaller = (uintptr_t)__builtin_return_address(0);      \
    GUARDED(What, Call);                                   \
  } while (0)

void
HostCpuid(uint32_t Leaf, uint32_t SubLeaf, uint32_t Registers[4])
{
  GUARDED_ACCESS("CPUID", Ops("CPUID")->Cpuid(Leaf, SubLeaf, Registers));
}

uint64_t
HostReadMsr(uint32_t Index)
{
  uint64_t Value;
  GUARDED_ACCESS("RDMSR", Value = Ops("RDMSR")->ReadMsr(Index));
  return Value;
}

uint64_t
HostReadTsc(void)
{
  uint64_t Value;
  GUARDED("RDTSC", Value = Ops("RDTSC")->ReadTsc());
  return Value;
}

void
HostPause(void)
{
  GUARDED("PAUSE", Ops("PAUSE")->Pause());
}

void
HostReadIdtr(uint32_t *Base, uint16_t *Limit)
{
  GUARDED("SIDT", Ops("SIDT")->ReadIdtr(Base, Limit));
}

uint32_t
HostIoRead(uint16_t Port, uint32_t Width)
{
  uint32_t Value;
  GUARDED_ACCESS("IN", Value = Ops("IN")->IoRead(Port, Width));
  return Value;
}

void
HostIoWrite(uint16_t Port, uint32_t Width, uint32_t Value)
{
  GUARDED_ACCESS("OUT", Ops("OUT")->IoWrite(Port, Width, Value));
}

uint32_t
HostMmioRead(uint32_t Address, uint32_t Width)
{
  uint32_t Value;
  GUARDED_ACCESS("MMIO read", Value = Ops("MMIO")->MmioRead(Address, Width));
  return Value;
}

void
HostMmioWrite(uint32_t Address, uint32_t Width, uint32_t Value)
{
  GUARDED_ACCESS("MMIO write", Ops("MMIO")->MmioWrite(Address, Width, Value));
}
