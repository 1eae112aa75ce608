/** @file
  Memory and GUID helpers.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

// Declares block copy, fill and compare, GUID compare and copy, and access to integers at odd
// addresses.
VOID *CopyMem (OUT VOID *Destination, IN CONST VOID *Source, IN UINTN Length);
VOID *SetMem (OUT VOID *Buffer, IN UINTN Length, IN UINT8 Value);
VOID *SetMem32 (OUT VOID *Buffer, IN UINTN Length, IN UINT32 Value);
VOID *ZeroMem (OUT VOID *Buffer, IN UINTN Length);
// The result is zero when the buffers match, while CompareGuid gives TRUE for a match, so tests of
// the two read opposite ways.
INTN CompareMem (IN CONST VOID *DestinationBuffer, IN CONST VOID *SourceBuffer, IN UINTN Length);
BOOLEAN CompareGuid (IN CONST EFI_GUID *Guid1, IN CONST EFI_GUID *Guid2);
EFI_GUID *CopyGuid (OUT EFI_GUID *DestinationGuid, IN CONST EFI_GUID *SourceGuid);

// Unaligned little-endian access, for formats whose fields sit at odd offsets.
UINT16 ReadUnaligned16 (IN CONST VOID *Buffer);
// The bytes 78 56 34 12 read as 0x12345678.
UINT32 ReadUnaligned32 (IN CONST VOID *Buffer);
UINT64 ReadUnaligned64 (IN CONST VOID *Buffer);
VOID WriteUnaligned16 (OUT VOID *Buffer, IN UINT16 Value);
VOID WriteUnaligned32 (OUT VOID *Buffer, IN UINT32 Value);
VOID WriteUnaligned64 (OUT VOID *Buffer, IN UINT64 Value);
