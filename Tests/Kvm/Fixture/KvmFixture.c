/* A tiny PE32 image for the KVM engine's tests: real CPUID, RDMSR, SIDT, port
   and memory-mapped I/O, calls of exported functions (nested through the
   engine), MM7, and faults. Built with clang's MSVC-ABI target and lld-link,
   freestanding, like the modules' images. */
typedef unsigned int UINT32;
typedef unsigned long long UINT64;

#define TEST_PORT   0x0510
#define TEST_MMIO   0xD0000000u

/* What the test hands the image below the IDT, as PEI hands its services. */
typedef struct {
  UINT32 (*Add) (UINT32 A, UINT32 B);
  UINT32 (*CallBack) (UINT32 Function, UINT32 Argument);
  UINT64 (*Wide) (UINT64 Value, UINT32 Shift);
} TEST_SERVICES;

typedef struct {
  UINT32 Limit;
  UINT32 Base;
} IDT_VIEW;

static TEST_SERVICES *
Services (void)
{
  struct {
    unsigned short Limit;
    UINT32 Base;
  } __attribute__((packed)) Idtr;
  __asm__ __volatile__ ("sidt %0" : "=m" (Idtr));
  return **(TEST_SERVICES ***)(Idtr.Base - 4);
}

static UINT32
IdtLimit (void)
{
  struct {
    unsigned short Limit;
    UINT32 Base;
  } __attribute__((packed)) Idtr;
  __asm__ __volatile__ ("sidt %0" : "=m" (Idtr));
  return Idtr.Limit;
}

/* Out[0] CPUID 1 EAX, Out[1] CPUID 0x15 EBX, Out[2..3] MSR 0x13A, Out[4]
   IN from the test port, Out[5] MMIO read, Out[6] IDT limit, Out[7] Add(). */
UINT32
Probe (UINT32 *Out)
{
  UINT32 A, B, C, D, Low, High;
  __asm__ __volatile__ ("cpuid" : "=a" (A), "=b" (B), "=c" (C), "=d" (D) : "a" (1), "c" (0));
  Out[0] = A;
  __asm__ __volatile__ ("cpuid" : "=a" (A), "=b" (B), "=c" (C), "=d" (D) : "a" (0x15), "c" (0));
  Out[1] = B;
  __asm__ __volatile__ ("rdmsr" : "=a" (Low), "=d" (High) : "c" (0x13A));
  Out[2] = Low;
  Out[3] = High;
  __asm__ __volatile__ ("outl %0, %w1" : : "a" (0xCAFE0001u), "Nd" ((unsigned short)TEST_PORT));
  __asm__ __volatile__ ("inl %w1, %0" : "=a" (A) : "Nd" ((unsigned short)TEST_PORT));
  Out[4] = A;
  Out[5] = *(volatile UINT32 *)TEST_MMIO;
  *(volatile UINT32 *)(TEST_MMIO + 4) = 0x12345678;
  Out[6] = IdtLimit ();
  Out[7] = Services ()->Add (40, 2);
  return 0x600D;
}

/* Depth + 1, each level but the last through the engine and back. */
UINT32
Nested (UINT32 Depth)
{
  if (Depth == 0) {
    return 1;
  }
  return Services ()->CallBack ((UINT32)&Nested, Depth - 1) + 1;
}

UINT64
Wide (UINT32 High, UINT32 Low)
{
  return Services ()->Wide (((UINT64)High << 32) | Low, 4);
}

void
SetMm7 (UINT32 Low, UINT32 High)
{
  UINT64 Value = ((UINT64)High << 32) | Low;
  __asm__ __volatile__ ("movq %0, %%mm7\n\temms" : : "m" (Value));
}

/* Writes MM7, then calls a service: MM7 must come back unchanged. */
UINT32
Mm7AcrossService (UINT32 Low)
{
  UINT64 Value = 0x5A5A000000000000ull | Low;
  UINT64 After;
  __asm__ __volatile__ ("movq %0, %%mm7\n\temms" : : "m" (Value));
  (void)Services ()->Add (1, 2);
  __asm__ __volatile__ ("movq %%mm7, %0\n\temms" : "=m" (After));
  return After == Value;
}

void
Undefined (void)
{
  __asm__ __volatile__ ("ud2");
}

UINT32
DivideByZero (UINT32 Value)
{
  UINT32 Quotient, Zero = 0;
  __asm__ __volatile__ ("xorl %%edx, %%edx\n\tdivl %2" : "=a" (Quotient) : "a" (Value), "r" (Zero) : "edx");
  return Quotient;
}

void
Halt (void)
{
  __asm__ __volatile__ ("hlt");
}

void
DeadLoop (void)
{
  for ( ; ; ) {
    __asm__ __volatile__ ("pause");
  }
}

/* On an application processor: count, and keep the counter's address in MM7. */
void
ApWork (UINT32 *Counter)
{
  UINT64 Value = (UINT32)Counter;
  __asm__ __volatile__ ("lock incl %0" : "+m" (*Counter));
  __asm__ __volatile__ ("movq %0, %%mm7\n\temms" : : "m" (Value));
}

/* Out[0] CPUID 1 ECX, Out[1] CPUID 1 EDX, Out[2] CPUID 7 EBX, Out[3] CR4;
   where CPUID shows SSSE3 and CR4 enables SSE, Out[4..7] are Out[8..11]
   byte-reversed by PSHUFB. */
void
VectorState (UINT32 *Out)
{
  static const unsigned char Reverse[16] = { 15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0 };
  UINT32 A, B, C, D, Cr4;
  __asm__ __volatile__ ("cpuid" : "=a" (A), "=b" (B), "=c" (C), "=d" (D) : "a" (1), "c" (0));
  Out[0] = C;
  Out[1] = D;
  __asm__ __volatile__ ("cpuid" : "=a" (A), "=b" (B), "=c" (C), "=d" (D) : "a" (7), "c" (0));
  Out[2] = B;
  __asm__ __volatile__ ("movl %%cr4, %0" : "=r" (Cr4));
  Out[3] = Cr4;
  if (((Out[0] & (1u << 9)) != 0) && ((Cr4 & (1u << 9)) != 0)) {
    __asm__ __volatile__ ("movdqu (%0), %%xmm0\n\tmovdqu (%1), %%xmm1\n\tpshufb %%xmm1, %%xmm0\n\tmovdqu %%xmm0, (%2)"
                          : : "r" (&Out[8]), "r" (Reverse), "r" (&Out[4]) : "memory");
  }
}

/* One 32-bit store, MOV [ECX], EDX (89 11): the debugger's watch tests find
   it just before EIP. */
void
Store (UINT32 *Target, UINT32 Value)
{
  __asm__ __volatile__ ("movl %%edx, (%%ecx)" : : "c" (Target), "d" (Value) : "memory");
}

typedef struct {
  UINT32 Probe, Nested, Wide, SetMm7, Mm7AcrossService, Undefined, DivideByZero, Halt, DeadLoop, ApWork, VectorState,
         Store;
} FIXTURE_TABLE;

static const FIXTURE_TABLE mTable = {
  (UINT32)&Probe, (UINT32)&Nested, (UINT32)&Wide, (UINT32)&SetMm7, (UINT32)&Mm7AcrossService,
  (UINT32)&Undefined, (UINT32)&DivideByZero, (UINT32)&Halt, (UINT32)&DeadLoop, (UINT32)&ApWork,
  (UINT32)&VectorState, (UINT32)&Store
};

/* The entry point gives the table of the functions above. */
UINT32
_ModuleEntryPoint (UINT32 FileHandle, UINT32 PeiServices)
{
  (void)FileHandle;
  (void)PeiServices;
  return (UINT32)&mTable;
}
