/** @file
  The platform's register-access service, as the modules call it: the
  system data block behind interface slot 2 holds, at byte 3219, the address
  of a table of two cdecl functions, Read and Write, that take a 16-byte
  register descriptor and a data buffer.
**/
#pragma once

#include <PiPei.h>

// Byte offset, inside SYSTEM_DATA_BLOCK, of the 64-bit field whose low
// 32 bits are the address of REGISTER_ACCESS_TABLE.
#define SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET  3219

// Width codes of REGISTER_ADDRESS.Width.
#define REGISTER_ACCESS_WIDTH_PCI_CONFIG  0   // one byte of PCI configuration space
#define REGISTER_ACCESS_WIDTH_32          2   // 32-bit platform register

typedef struct {
  UINT32    Address;      // register address (PCI: configuration address, bits 27:0)
  UINT32    AddressHigh;  // PCI: bits 47:32 of the address; otherwise 0
  UINT32    Width;        // REGISTER_ACCESS_WIDTH_*
  UINT32    Reserved;     // 0
} REGISTER_ADDRESS;

// Both entries use the C calling convention; their status is informational.
typedef EFI_STATUS (EFIAPI *REGISTER_ACCESS_FUNCTION)(IN REGISTER_ADDRESS *Register, IN OUT VOID *Buffer);

typedef struct {
  REGISTER_ACCESS_FUNCTION    Read;   // entry 0
  REGISTER_ACCESS_FUNCTION    Write;  // entry 1
} REGISTER_ACCESS_TABLE;

static_assert (sizeof (REGISTER_ADDRESS) == 16, "REGISTER_ADDRESS");
static_assert (OFFSET_OF (REGISTER_ADDRESS, AddressHigh) == 4, "REGISTER_ADDRESS");
static_assert (OFFSET_OF (REGISTER_ADDRESS, Width) == 8, "REGISTER_ADDRESS");
static_assert (OFFSET_OF (REGISTER_ADDRESS, Reserved) == 12, "REGISTER_ADDRESS");
static_assert (sizeof (REGISTER_ACCESS_FUNCTION) == 4, "32-bit function addresses");
static_assert (sizeof (REGISTER_ACCESS_TABLE) == 8, "REGISTER_ACCESS_TABLE");
static_assert (OFFSET_OF (REGISTER_ACCESS_TABLE, Write) == 4, "REGISTER_ACCESS_TABLE");
