/** @file
  Reading BGR shadow rows back into a Blt buffer. A BGR screen pixel already
  has the Blt layout, Reserved aside: the word with its top byte cleared is
  the Blt pixel. Two forms give the same bytes: one in general registers, one
  in SSE2 registers that runs at the speed of a block copy where the
  processor and its operating environment allow SSE.
**/
#pragma once

#include <PiPei.h>
#include <Protocol/GraphicsOutput.h>

// TRUE when rows are read back in SSE2 registers; chosen by
// BltRowCopySetUp.
extern BOOLEAN  mBltRowCopyInVectors;

// Chooses the form for this processor: SSE2 when CPUID shows SSE2 and FXSR
// and CR4.OSFXSR says the environment has enabled SSE. Nothing else is
// needed of the processor: the SSE2 form saves and restores the three XMM
// registers it uses and touches no x87 or MMX state (MM7 stays as it was).
VOID
BltRowCopySetUp (
  VOID
  );

// Width pixels from a BGR shadow row to a Blt buffer at any byte address,
// each with its Reserved byte 0, in the chosen form.
VOID
CopyBgrRowToBltBuffer (
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Destination,
  IN  CONST UINT32                   *Source,
  IN  UINTN                          Width
  );
