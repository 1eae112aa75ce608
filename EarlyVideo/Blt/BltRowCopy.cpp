/** @file
  Reading BGR shadow rows back into a Blt buffer, in general registers or in
  SSE2 registers.

  The module is compiled for general registers only, so the compiler never
  touches vector state by itself; the SSE2 form is one inline-assembly block
  that saves the XMM registers it uses on entry and restores them on exit.
  On IA32 a called function may change only EAX, ECX and EDX, so a caller's
  XMM registers, MMX registers (MM7 holds the interface-slot data address),
  x87 tag word and MXCSR are as it left them whichever form runs. Integer
  SSE2 instructions raise no floating-point exceptions and leave MXCSR alone.
**/
#include <PiPei.h>
#include <Library/CpuLib.h>

#include "Blt/BltPixelWord.h"
#include "Blt/BltRowCopy.h"

BOOLEAN  mBltRowCopyInVectors;

namespace {

constexpr UINT32  kCpuidMaxBasicLeaf = 0x00u;
constexpr UINT32  kCpuidVersionInfo  = 0x01u;
constexpr UINT32  kCpuidEdxFxsr      = 1u << 24;
constexpr UINT32  kCpuidEdxSse2      = 1u << 26;
constexpr UINT32  kColourBits        = 0x00FFFFFFu;

// Pixels per step of the SSE2 loop: two 16-byte registers.
constexpr UINTN  kVectorStepPixels = 8;

BOOLEAN
ProcessorRunsSse2 (
  VOID
  )
{
  UINT32  MaxBasicLeaf = 0;
  UINT32  FeaturesEdx  = 0;

  AsmCpuid (kCpuidMaxBasicLeaf, &MaxBasicLeaf, NULL, NULL, NULL);
  if (MaxBasicLeaf < kCpuidVersionInfo) {
    return FALSE;
  }

  AsmCpuid (kCpuidVersionInfo, NULL, NULL, NULL, &FeaturesEdx);
  if ((FeaturesEdx & (kCpuidEdxFxsr | kCpuidEdxSse2)) != (kCpuidEdxFxsr | kCpuidEdxSse2)) {
    return FALSE;
  }

  // Without CR4.OSFXSR every SSE instruction faults.
  return (BOOLEAN)((AsmReadCr4 () & CR4_OSFXSR) != 0);
}

VOID
CopyBgrPixelsInGeneralRegisters (
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Destination,
  IN  CONST UINT32                   *Source,
  IN  UINTN                          Width
  )
{
  UINTN  Index = 0;

  // Four pixels a step keep the loop's own instructions below the loads
  // and stores it has to make.
  for ( ; Index + 4 <= Width; Index += 4) {
    StoreBltPixelWord (&Destination[Index], Source[Index] & kColourBits);
    StoreBltPixelWord (&Destination[Index + 1], Source[Index + 1] & kColourBits);
    StoreBltPixelWord (&Destination[Index + 2], Source[Index + 2] & kColourBits);
    StoreBltPixelWord (&Destination[Index + 3], Source[Index + 3] & kColourBits);
  }

  for ( ; Index < Width; Index++) {
    StoreBltPixelWord (&Destination[Index], Source[Index] & kColourBits);
  }
}

// The whole steps of a row in SSE2 registers (unaligned loads and stores,
// one AND with 0x00FFFFFF per pixel); the pixels left over, fewer than a
// step, in general registers.
VOID
CopyBgrPixelsInVectors (
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Destination,
  IN  CONST UINT32                   *Source,
  IN  UINTN                          Width
  )
{
  UINT8  Saved[48];
  UINTN  Steps = Width / kVectorStepPixels;

  if (Steps != 0) {
    EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Out = Destination;
    CONST UINT32                   *In  = Source;

    __asm__ __volatile__ (
      "movdqu  %%xmm0, 0(%[Saved])\n\t"
      "movdqu  %%xmm1, 16(%[Saved])\n\t"
      "movdqu  %%xmm2, 32(%[Saved])\n\t"
      "pcmpeqd %%xmm2, %%xmm2\n\t"
      "psrld   $8, %%xmm2\n"
      "1:\n\t"
      "movdqu  (%[In]), %%xmm0\n\t"
      "movdqu  16(%[In]), %%xmm1\n\t"
      "pand    %%xmm2, %%xmm0\n\t"
      "pand    %%xmm2, %%xmm1\n\t"
      "movdqu  %%xmm0, (%[Out])\n\t"
      "movdqu  %%xmm1, 16(%[Out])\n\t"
      "addl    $32, %[In]\n\t"
      "addl    $32, %[Out]\n\t"
      "decl    %[Steps]\n\t"
      "jnz     1b\n\t"
      "movdqu  0(%[Saved]), %%xmm0\n\t"
      "movdqu  16(%[Saved]), %%xmm1\n\t"
      "movdqu  32(%[Saved]), %%xmm2\n\t"
      : [Out] "+r" (Out), [In] "+r" (In), [Steps] "+r" (Steps)
      : [Saved] "r" (Saved)
      : "memory", "cc"
      );
  }

  CONST UINTN  Done = Width - Width % kVectorStepPixels;

  CopyBgrPixelsInGeneralRegisters (&Destination[Done], &Source[Done], Width - Done);
}

}  // namespace

VOID
BltRowCopySetUp (
  VOID
  )
{
  mBltRowCopyInVectors = ProcessorRunsSse2 ();
}

VOID
CopyBgrRowToBltBuffer (
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Destination,
  IN  CONST UINT32                   *Source,
  IN  UINTN                          Width
  )
{
  if (mBltRowCopyInVectors) {
    CopyBgrPixelsInVectors (Destination, Source, Width);
  } else {
    CopyBgrPixelsInGeneralRegisters (Destination, Source, Width);
  }
}
