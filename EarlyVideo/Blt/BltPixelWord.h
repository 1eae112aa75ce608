/** @file
  A Blt pixel as one 32-bit word: its four bytes (Blue, Green, Red,
  Reserved) in memory order. Comparing, choosing and copying pixels as words
  takes one instruction each where the byte fields take four. Blt pixels may
  sit at any byte address, so a word is read and written as four bytes, which
  the compiler makes one unaligned load or store.
**/
#pragma once

#include <PiPei.h>
#include <Protocol/GraphicsOutput.h>

static_assert (sizeof (EFI_GRAPHICS_OUTPUT_BLT_PIXEL) == sizeof (UINT32), "a Blt pixel is one word");

inline UINT32
BltPixelWord (
  IN CONST EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Pixel
  )
{
  UINT32  Word;

  __builtin_memcpy (&Word, Pixel, sizeof (Word));
  return Word;
}

inline VOID
StoreBltPixelWord (
  OUT EFI_GRAPHICS_OUTPUT_BLT_PIXEL  *Pixel,
  IN  UINT32                         Word
  )
{
  __builtin_memcpy (Pixel, &Word, sizeof (Word));
}
