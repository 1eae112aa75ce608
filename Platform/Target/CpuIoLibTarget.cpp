/* Target backend of CpuLib and IoLib: the instructions themselves. */
#include <Library/CpuLib.h>
#include <Library/IoLib.h>

// Wraps single processor instructions and volatile memory accesses as plain functions that keep no
// state between calls. Register pairs are joined into 64-bit results, port numbers are cut to 16
// bits, and the write functions hand back the value they were given rather than reading the device
// again.
VOID
AsmCpuid (IN UINT32 Index, OUT UINT32 *Eax OPTIONAL, OUT UINT32 *Ebx OPTIONAL, OUT UINT32 *Ecx OPTIONAL, OUT UINT32 *Edx OPTIONAL)
{
  UINT32  A, B, C, D;

  // ECX is an input as well: leaves with subleaves report subleaf 0. All four registers land in
  // locals, so a caller may pass NULL for those it does not need.
  __asm__ __volatile__ ("cpuid" : "=a" (A), "=b" (B), "=c" (C), "=d" (D) : "a" (Index), "c" (0));
  if (Eax != NULL) { *Eax = A; }
  if (Ebx != NULL) { *Ebx = B; }
  if (Ecx != NULL) { *Ecx = C; }
  if (Edx != NULL) { *Edx = D; }
}

UINT64
AsmReadMsr64 (IN UINT32 Index)
{
  UINT32  Low, High;

  __asm__ __volatile__ ("rdmsr" : "=a" (Low), "=d" (High) : "c" (Index));
  // High must be widened before the shift, since a 32-bit value cannot be shifted by 32. High 1
  // and Low 2 give 0x100000002.
  return ((UINT64)High << 32) | Low;
}

UINT64
AsmReadTsc (VOID)
{
  UINT32  Low, High;

  // RDTSC does not serialize, so the processor may execute it ahead of earlier instructions.
  __asm__ __volatile__ ("rdtsc" : "=a" (Low), "=d" (High));
  return ((UINT64)High << 32) | Low;
}

VOID CpuPause (VOID) { __asm__ __volatile__ ("pause"); }

VOID
AsmReadIdtr (OUT IA32_DESCRIPTOR *Idtr)
{
  __asm__ __volatile__ ("sidt %0" : "=m" (*Idtr));
}

UINTN
AsmReadCr4 (VOID)
{
  UINTN  Cr4;

  __asm__ __volatile__ ("movl %%cr4, %0" : "=r" (Cr4));
  return Cr4;
}

// Does not return; PAUSE in the loop tells the processor that this is a spin wait.
VOID
CpuDeadLoop (VOID)
{
  for ( ; ; ) {
    CpuPause ();
  }
}

// The Nd constraint lets a constant port up to 255 be encoded in the instruction; other ports go
// through DX.
UINT8 IoRead8 (IN UINTN Port) { UINT8 V; __asm__ __volatile__ ("inb %w1, %0" : "=a" (V) : "Nd" ((UINT16)Port)); return V; }
UINT16 IoRead16 (IN UINTN Port) { UINT16 V; __asm__ __volatile__ ("inw %w1, %0" : "=a" (V) : "Nd" ((UINT16)Port)); return V; }
UINT32 IoRead32 (IN UINTN Port) { UINT32 V; __asm__ __volatile__ ("inl %w1, %0" : "=a" (V) : "Nd" ((UINT16)Port)); return V; }
UINT8 IoWrite8 (IN UINTN Port, IN UINT8 Value) { __asm__ __volatile__ ("outb %0, %w1" : : "a" (Value), "Nd" ((UINT16)Port)); return Value; }
UINT16 IoWrite16 (IN UINTN Port, IN UINT16 Value) { __asm__ __volatile__ ("outw %0, %w1" : : "a" (Value), "Nd" ((UINT16)Port)); return Value; }
UINT32 IoWrite32 (IN UINTN Port, IN UINT32 Value) { __asm__ __volatile__ ("outl %0, %w1" : : "a" (Value), "Nd" ((UINT16)Port)); return Value; }

// Volatile makes the compiler perform each access, in program order with other volatile accesses,
// even if the value read goes unused.
UINT8 MmioRead8 (IN UINTN Address) { return *(volatile UINT8 *)Address; }
UINT16 MmioRead16 (IN UINTN Address) { return *(volatile UINT16 *)Address; }
UINT32 MmioRead32 (IN UINTN Address) { return *(volatile UINT32 *)Address; }
UINT8 MmioWrite8 (IN UINTN Address, IN UINT8 Value) { *(volatile UINT8 *)Address = Value; return Value; }
UINT16 MmioWrite16 (IN UINTN Address, IN UINT16 Value) { *(volatile UINT16 *)Address = Value; return Value; }
UINT32 MmioWrite32 (IN UINTN Address, IN UINT32 Value) { *(volatile UINT32 *)Address = Value; return Value; }
