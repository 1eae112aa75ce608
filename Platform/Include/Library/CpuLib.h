/** @file
  Processor instructions. The target backend executes them; the host backend
  forwards them to the emulated processor, except MM7, which is the real
  register in both.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

VOID AsmCpuid (IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL);
UINT64 AsmReadMsr64 (IN UINT32 Index);
UINT64 AsmReadTsc (VOID);
VOID CpuPause (VOID);
VOID AsmReadIdtr (OUT IA32_DESCRIPTOR *Idtr);
UINTN AsmReadCr4 (VOID);
// Stops this processor in an endless PAUSE loop; never returns.
[[noreturn]] VOID CpuDeadLoop (VOID);

// CR4 bits that say the operating environment has enabled SSE (FXSAVE and
// the XMM registers) and its exceptions.
#define CR4_OSFXSR      0x00000200u
#define CR4_OSXMMEXCPT  0x00000400u

// MM7 accessors. Each access is followed by EMMS so that x87 code after it
// finds an empty register stack.
static inline UINT64
AsmReadMm7 (VOID)
{
  UINT64  Value;

  __asm__ __volatile__ ("movq %%mm7, %0\n\temms" : "=m" (Value) : : "memory");
  return Value;
}

static inline VOID
AsmWriteMm7 (IN UINT64 Value)
{
  __asm__ __volatile__ ("movq %0, %%mm7\n\temms" : : "m" (Value) : "memory");
}
