/* The compiler may emit calls to these for structure copies and clears; a
   freestanding image has to carry them itself. */
typedef __SIZE_TYPE__ size_t;

// Supplies the copy, fill and compare routines with string instructions and plain byte loops;
// memmove hands over to memcpy whenever an ascending copy is correct. REP MOVSB advances the
// destination register, so the starting pointer is saved first to be returned.
extern "C" void *
memcpy (void *Destination, const void *Source, size_t Length)
{
  void  *Result = Destination;

  __asm__ __volatile__ ("rep movsb" : "+D" (Destination), "+S" (Source), "+c" (Length) : : "memory");
  return Result;
}

extern "C" void *
memmove (void *Destination, const void *Source, size_t Length)
{
  unsigned char        *To   = (unsigned char *)Destination;
  const unsigned char  *From = (const unsigned char *)Source;

  // Ascending order is right when the target starts lower or past the source's end. With From 100,
  // To 102 and Length 4 it would overwrite byte 102 before reading it, so the loop below starts at
  // the last byte.
  if (To <= From || To >= From + Length) {
    return memcpy (Destination, Source, Length);
  }
  while (Length-- != 0) {
    To[Length] = From[Length];
  }
  return Destination;
}

extern "C" void *
memset (void *Buffer, int Value, size_t Length)
{
  void  *Result = Buffer;

  // STOSB stores AL, so just the low 8 bits of Value count: 0x1FF fills with 0xFF.
  __asm__ __volatile__ ("rep stosb" : "+D" (Buffer), "+c" (Length) : "a" (Value) : "memory");
  return Result;
}

extern "C" int
memcmp (const void *Left, const void *Right, size_t Length)
{
  const unsigned char  *L = (const unsigned char *)Left;
  const unsigned char  *R = (const unsigned char *)Right;

  for (size_t Index = 0; Index < Length; Index++) {
    if (L[Index] != R[Index]) {
      // The bytes are unsigned, so 0x80 against 0x7F gives 1, not a negative result.
      return L[Index] - R[Index];
    }
  }
  return 0;
}
