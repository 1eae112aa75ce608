/** @file
  64-bit division, remainder and shifts for IA32 images.

  The compiler calls these for 64-bit operations it does not expand inline:
  the MSVC-ABI names for the PE32 images, the libgcc names for the
  freestanding ELF link. The image brings its own so that no image links a
  compiler runtime library. Division is shift-and-subtract, one quotient bit
  per step; shifts are built from 32-bit shifts.

  A build of the tests compiles this file with PEI_INT64_HELPERS_TEST_NAMES
  so that the helpers carry names of their own there, and the host
  arithmetic they are compared with still comes from the compiler's runtime.
**/
#include <Uefi/UefiBaseType.h>

// The helpers' arguments and results are the compiler's own 64-bit types (the
// platform's UINT64 carries an alignment attribute in the System V ABI).
typedef unsigned long long  U64;
typedef long long           S64;

#if defined(PEI_INT64_HELPERS_TEST_NAMES)
#define HELPER_NAME(Name)  "PeiTest" #Name
#define CORE_SYMBOL(Name)  "PeiTest" #Name
#elif defined(_MSC_VER)
#define HELPER_NAME(Name)  "_" #Name
#define CORE_SYMBOL(Name)  #Name
#else
#define HELPER_NAME(Name)  #Name
#define CORE_SYMBOL(Name)  #Name
#endif
#define HELPER_SYMBOL(Name)  __asm__ (HELPER_NAME (Name))

#define STDCALL  __attribute__ ((stdcall))

extern "C" {

//
// Cores, with the C calling convention.
//

// Unsigned quotient and remainder. A zero divisor gives the quotient with
// every bit set and the dividend as the remainder (what the steps below
// arrive at), never a fault: no caller divides by zero on purpose, and a
// firmware helper must not stop the processor over it. (The signed quotient
// is then -1 or 1 by the dividend's sign, the remainder again the dividend.)
U64
PeiDivideU64 (IN U64 Dividend, IN U64 Divisor, OUT U64 *Remainder) __asm__ (CORE_SYMBOL (PeiDivideU64));

U64
PeiDivideU64 (IN U64 Dividend, IN U64 Divisor, OUT U64 *Remainder)
{
  U64  Quotient = 0;
  U64  Rest     = 0;

  for (INTN Bit = 63; Bit >= 0; Bit--) {
    BOOLEAN  Carry = (Rest >> 63) != 0;   // the shift below pushes out a bit worth 2^64

    Rest = (Rest << 1) | ((Dividend >> Bit) & 1);
    if (Carry || (Rest >= Divisor)) {
      Rest     -= Divisor;
      Quotient |= 1ull << Bit;
    }
  }
  if (Remainder != NULL) {
    *Remainder = Rest;
  }
  return Quotient;
}

// Signed quotient (rounded toward zero) and remainder (sign of the dividend),
// as C defines them. The most negative value divided by -1 wraps to itself.
S64
PeiDivideS64 (IN S64 Dividend, IN S64 Divisor, OUT S64 *Remainder) __asm__ (CORE_SYMBOL (PeiDivideS64));

S64
PeiDivideS64 (IN S64 Dividend, IN S64 Divisor, OUT S64 *Remainder)
{
  BOOLEAN  NegativeDividend = Dividend < 0;
  BOOLEAN  NegativeDivisor  = Divisor < 0;
  U64   Magnitude        = NegativeDividend ? 0 - (U64)Dividend : (U64)Dividend;
  U64   DivisorMagnitude = NegativeDivisor ? 0 - (U64)Divisor : (U64)Divisor;
  U64   Rest;
  U64   Quotient;

  Quotient = PeiDivideU64 (Magnitude, DivisorMagnitude, &Rest);
  if (Remainder != NULL) {
    *Remainder = (S64)(NegativeDividend ? 0 - Rest : Rest);
  }
  return (S64)((NegativeDividend != NegativeDivisor) ? 0 - Quotient : Quotient);
}

// Shifts by any count: 64 or more shifts everything out (the arithmetic
// right shift fills with the sign), as the MSVC runtime's helpers do.
U64
PeiShiftLeftU64 (IN U64 Value, IN UINT32 Count) __asm__ (CORE_SYMBOL (PeiShiftLeftU64));

U64
PeiShiftLeftU64 (IN U64 Value, IN UINT32 Count)
{
  UINT32  Low  = (UINT32)Value;
  UINT32  High = (UINT32)(Value >> 32);

  Count &= 0xFF;
  if (Count >= 64) {
    return 0;
  }
  if (Count >= 32) {
    return (U64)(Low << (Count - 32)) << 32;
  }
  if (Count == 0) {
    return Value;
  }
  High = (High << Count) | (Low >> (32 - Count));
  Low  = Low << Count;
  return ((U64)High << 32) | Low;
}

U64
PeiShiftRightU64 (IN U64 Value, IN UINT32 Count) __asm__ (CORE_SYMBOL (PeiShiftRightU64));

U64
PeiShiftRightU64 (IN U64 Value, IN UINT32 Count)
{
  UINT32  Low  = (UINT32)Value;
  UINT32  High = (UINT32)(Value >> 32);

  Count &= 0xFF;
  if (Count >= 64) {
    return 0;
  }
  if (Count >= 32) {
    return High >> (Count - 32);
  }
  if (Count == 0) {
    return Value;
  }
  Low  = (Low >> Count) | (High << (32 - Count));
  High = High >> Count;
  return ((U64)High << 32) | Low;
}

S64
PeiShiftRightS64 (IN S64 Value, IN UINT32 Count) __asm__ (CORE_SYMBOL (PeiShiftRightS64));

S64
PeiShiftRightS64 (IN S64 Value, IN UINT32 Count)
{
  U64  Fill = (Value < 0) ? ~0ull : 0;

  Count &= 0xFF;
  if (Count >= 64) {
    return (S64)Fill;
  }
  if (Count == 0) {
    return Value;
  }
  return (S64)(PeiShiftRightU64 ((U64)Value, Count) | PeiShiftLeftU64 (Fill, 64 - Count));
}

//
// MSVC-ABI helpers: division and remainder are stdcall (the callee pops the
// two 64-bit arguments); the shifts take the value in EDX:EAX and the count
// in CL, return in EDX:EAX and leave ECX as they found it.
//
U64 STDCALL AullDiv (U64 Dividend, U64 Divisor) HELPER_SYMBOL (_aulldiv);
U64 STDCALL AullRem (U64 Dividend, U64 Divisor) HELPER_SYMBOL (_aullrem);
S64 STDCALL  AllDiv (S64 Dividend, S64 Divisor) HELPER_SYMBOL (_alldiv);
S64 STDCALL  AllRem (S64 Dividend, S64 Divisor) HELPER_SYMBOL (_allrem);

U64 STDCALL
AullDiv (U64 Dividend, U64 Divisor)
{
  return PeiDivideU64 (Dividend, Divisor, NULL);
}

U64 STDCALL
AullRem (U64 Dividend, U64 Divisor)
{
  U64  Rest;

  PeiDivideU64 (Dividend, Divisor, &Rest);
  return Rest;
}

S64 STDCALL
AllDiv (S64 Dividend, S64 Divisor)
{
  return PeiDivideS64 (Dividend, Divisor, NULL);
}

S64 STDCALL
AllRem (S64 Dividend, S64 Divisor)
{
  S64  Rest;

  PeiDivideS64 (Dividend, Divisor, &Rest);
  return Rest;
}

// Register-convention entries, in assembler at file scope so that no
// compiler prologue touches a register first: ECX is pushed once to be
// restored and once as the count argument (a callee may overwrite its own
// arguments), EDX:EAX as the value. Each has a section of its own (in COFF a
// COMDAT one), so that a link drops the entries nothing calls.
#ifdef _MSC_VER
#define HELPER_SECTION(Name)  ".section .text$" HELPER_NAME (Name) ",\"xr\",discard," HELPER_NAME (Name) "\n\t"
#else
#define HELPER_SECTION(Name)  ".section .text." HELPER_NAME (Name) ",\"ax\",@progbits\n\t"
#endif
#define REGISTER_SHIFT_ENTRY(Name, Core)  \
  __asm__ (                               \
    HELPER_SECTION (Name)                 \
    ".globl " HELPER_NAME (Name) "\n"      \
    HELPER_NAME (Name) ":\n\t"             \
    "pushl %ecx\n\t"                       \
    "pushl %ecx\n\t"                       \
    "pushl %edx\n\t"                       \
    "pushl %eax\n\t"                       \
    "call " CORE_SYMBOL (Core) "\n\t"      \
    "addl $12, %esp\n\t"                   \
    "popl %ecx\n\t"                        \
    "ret\n\t"                              \
    ".text\n");

REGISTER_SHIFT_ENTRY (_allshl, PeiShiftLeftU64)
REGISTER_SHIFT_ENTRY (_allshr, PeiShiftRightS64)
REGISTER_SHIFT_ENTRY (_aullshr, PeiShiftRightU64)

//
// libgcc names, with the C calling convention.
//
U64 GccUDivDi3 (U64 Dividend, U64 Divisor) HELPER_SYMBOL (__udivdi3);
U64 GccUModDi3 (U64 Dividend, U64 Divisor) HELPER_SYMBOL (__umoddi3);
U64 GccUDivModDi4 (U64 Dividend, U64 Divisor, U64 *Remainder) HELPER_SYMBOL (__udivmoddi4);
S64  GccDivDi3 (S64 Dividend, S64 Divisor) HELPER_SYMBOL (__divdi3);
S64  GccModDi3 (S64 Dividend, S64 Divisor) HELPER_SYMBOL (__moddi3);
S64  GccDivModDi4 (S64 Dividend, S64 Divisor, S64 *Remainder) HELPER_SYMBOL (__divmoddi4);
U64 GccAshlDi3 (U64 Value, INT32 Count) HELPER_SYMBOL (__ashldi3);
U64 GccLshrDi3 (U64 Value, INT32 Count) HELPER_SYMBOL (__lshrdi3);
S64  GccAshrDi3 (S64 Value, INT32 Count) HELPER_SYMBOL (__ashrdi3);

U64
GccUDivDi3 (U64 Dividend, U64 Divisor)
{
  return PeiDivideU64 (Dividend, Divisor, NULL);
}

U64
GccUModDi3 (U64 Dividend, U64 Divisor)
{
  U64  Rest;

  PeiDivideU64 (Dividend, Divisor, &Rest);
  return Rest;
}

U64
GccUDivModDi4 (U64 Dividend, U64 Divisor, U64 *Remainder)
{
  return PeiDivideU64 (Dividend, Divisor, Remainder);
}

S64
GccDivDi3 (S64 Dividend, S64 Divisor)
{
  return PeiDivideS64 (Dividend, Divisor, NULL);
}

S64
GccModDi3 (S64 Dividend, S64 Divisor)
{
  S64  Rest;

  PeiDivideS64 (Dividend, Divisor, &Rest);
  return Rest;
}

S64
GccDivModDi4 (S64 Dividend, S64 Divisor, S64 *Remainder)
{
  return PeiDivideS64 (Dividend, Divisor, Remainder);
}

U64
GccAshlDi3 (U64 Value, INT32 Count)
{
  return PeiShiftLeftU64 (Value, (UINT32)Count);
}

U64
GccLshrDi3 (U64 Value, INT32 Count)
{
  return PeiShiftRightU64 (Value, (UINT32)Count);
}

S64
GccAshrDi3 (S64 Value, INT32 Count)
{
  return PeiShiftRightS64 (Value, (UINT32)Count);
}

}  // extern "C"
