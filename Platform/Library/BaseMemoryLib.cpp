#include <Library/BaseMemoryLib.h>

VOID *
CopyMem (OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length)
{
  // With a zero length the pointers are not touched. The move form of the builtin keeps
  // overlapping ranges correct.
  if (Length != 0 && Destination != Source) {
    __builtin_memmove (Destination, Source, Length);
  }
  return Destination;
}

VOID *
SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value)
{
  if (Length != 0) {
    __builtin_memset (Buffer, Value, Length);
  }
  return Buffer;
}

// AddressSanitizer checks the stores the compiler makes, not those of an
// inline string instruction: its builds keep SetMem32 a checked loop.
#if defined (__SANITIZE_ADDRESS__)
#define PEI_CHECKED_STORES  1
#elif defined (__has_feature)
#if __has_feature (address_sanitizer)
#define PEI_CHECKED_STORES  1
#endif
#endif

VOID *
SetMem32 (OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value)
{
  UINTN  Count = Length / sizeof (UINT32);

#ifdef PEI_CHECKED_STORES
  UINT32  *Word = (UINT32 *)Buffer;

  for (UINTN Index = 0; Index < Count; Index++) {
    Word[Index] = Value;
  }
#else
  // One string store: the processor's fast-string path writes whole cache
  // lines, as a byte fill does, where a loop writes a word at a time.
  VOID  *Cursor = Buffer;

  __asm__ __volatile__ ("rep stosl" : "+D" (Cursor), "+c" (Count) : "a" (Value) : "memory");
#endif
  return Buffer;
}

VOID *
ZeroMem (OUT VOID *Buffer, IN UINTN Length)
{
  return SetMem (Buffer, Length, 0);
}

INTN
CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length)
{
  CONST UINT8  *Left  = (CONST UINT8 *)DestinationBuffer;
  CONST UINT8  *Right = (CONST UINT8 *)SourceBuffer;

  for (UINTN Index = 0; Index < Length; Index++) {
    if (Left[Index] != Right[Index]) {
      // The bytes are unsigned, so 0x80 against 0x7F gives +1. Equal or empty ranges give 0.
      return (INTN)Left[Index] - (INTN)Right[Index];
    }
  }
  return 0;
}

BOOLEAN
CompareGuid (IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2)
{
  return CompareMem (Guid1, Guid2, sizeof (EFI_GUID)) == 0;
}

EFI_GUID *
CopyGuid (OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid)
{
  CopyMem (DestinationGuid, SourceGuid, sizeof (EFI_GUID));
  return DestinationGuid;
}

UINT16
ReadUnaligned16 (IN CONST VOID *Buffer)
{
  CONST UINT8  *Byte = (CONST UINT8 *)Buffer;

  return (UINT16)(Byte[0] | (Byte[1] << 8));
}

UINT32
ReadUnaligned32 (IN CONST VOID *Buffer)
{
  CONST UINT8  *Byte = (CONST UINT8 *)Buffer;

  // Each byte is widened before its shift, since a byte of 0x80 or more shifted by 24 would not
  // fit a signed int.
  return (UINT32)Byte[0] | ((UINT32)Byte[1] << 8) | ((UINT32)Byte[2] << 16) | ((UINT32)Byte[3] << 24);
}

UINT64
ReadUnaligned64 (IN CONST VOID *Buffer)
{
  CONST UINT8  *Byte = (CONST UINT8 *)Buffer;

  // Little-endian order: the low half comes first, the high half 4 bytes later.
  return (UINT64)ReadUnaligned32 (Byte) | ((UINT64)ReadUnaligned32 (Byte + 4) << 32);
}

VOID
WriteUnaligned16 (OUT VOID *Buffer, IN UINT16 Value)
{
  UINT8  *Byte = (UINT8 *)Buffer;

  Byte[0] = (UINT8)Value;
  Byte[1] = (UINT8)(Value >> 8);
}

VOID
WriteUnaligned32 (OUT VOID *Buffer, IN UINT32 Value)
{
  UINT8  *Byte = (UINT8 *)Buffer;

  for (UINTN Index = 0; Index < 4; Index++) {
    Byte[Index] = (UINT8)(Value >> (8 * Index));
  }
}

VOID
WriteUnaligned64 (OUT VOID *Buffer, IN UINT64 Value)
{
  WriteUnaligned32 (Buffer, (UINT32)Value);
  WriteUnaligned32 ((UINT8 *)Buffer + 4, (UINT32)(Value >> 32));
}
