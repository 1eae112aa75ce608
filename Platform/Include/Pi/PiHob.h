/** @file
  HOB layouts (PI volume 3).
**/
#pragma once

#include <Uefi/UefiBaseType.h>

/* Lays out the hand-off blocks, a contiguous list in which each block begins with the same generic
   header. A walk starts at the hand-off table and adds HobLength to reach the next block until it
   meets the end type. The pointer union and the macros below serve that walk. */
#define EFI_HOB_TYPE_HANDOFF              0x0001
#define EFI_HOB_TYPE_MEMORY_ALLOCATION    0x0002
#define EFI_HOB_TYPE_RESOURCE_DESCRIPTOR  0x0003
#define EFI_HOB_TYPE_GUID_EXTENSION       0x0004
#define EFI_HOB_TYPE_FV                   0x0005
#define EFI_HOB_TYPE_CPU                  0x0006
#define EFI_HOB_TYPE_MEMORY_POOL          0x0007
#define EFI_HOB_TYPE_FV2                  0x0009
/* A block given up by its owner; a walk still has to step over it by its length. */
#define EFI_HOB_TYPE_UNUSED               0xFFFE
#define EFI_HOB_TYPE_END_OF_HOB_LIST      0xFFFF

#define EFI_HOB_HANDOFF_TABLE_VERSION     0x0009

typedef struct {
  UINT16    HobType;
  /* Counts this header and the data after it. At 16 bits, it keeps any block below 64 KiB. */
  UINT16    HobLength;
  UINT32    Reserved;
} EFI_HOB_GENERIC_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  UINT32                    Version;
  EFI_BOOT_MODE             BootMode;
  EFI_PHYSICAL_ADDRESS      EfiMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryTop;
  EFI_PHYSICAL_ADDRESS      EfiFreeMemoryBottom;
  EFI_PHYSICAL_ADDRESS      EfiEndOfHobList;
} EFI_HOB_HANDOFF_INFO_TABLE;

typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
  EFI_GUID                  Name;
} EFI_HOB_GUID_TYPE;

typedef struct {
  EFI_GUID                Name;
  EFI_PHYSICAL_ADDRESS    MemoryBaseAddress;
  UINT64                  MemoryLength;
  EFI_MEMORY_TYPE         MemoryType;
  UINT8                   Reserved[4];
} EFI_HOB_MEMORY_ALLOCATION_HEADER;

typedef struct {
  EFI_HOB_GENERIC_HEADER              Header;
  EFI_HOB_MEMORY_ALLOCATION_HEADER    AllocDescriptor;
} EFI_HOB_MEMORY_ALLOCATION;

typedef struct {
  EFI_HOB_GENERIC_HEADER    Header;
} EFI_HOB_MEMORY_POOL;

static_assert (sizeof (EFI_HOB_GENERIC_HEADER) == 8, "HOB header");
static_assert (sizeof (EFI_HOB_HANDOFF_INFO_TABLE) == 56, "PHIT");
static_assert (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiMemoryTop) == 16, "PHIT");
static_assert (OFFSET_OF (EFI_HOB_HANDOFF_INFO_TABLE, EfiEndOfHobList) == 48, "PHIT");
static_assert (sizeof (EFI_HOB_GUID_TYPE) == 24, "GUID HOB");
static_assert (sizeof (EFI_HOB_MEMORY_ALLOCATION) == 48, "memory allocation HOB");
static_assert (OFFSET_OF (EFI_HOB_MEMORY_ALLOCATION_HEADER, MemoryBaseAddress) == 16, "memory allocation HOB");

/* Views one address as different HOB types or as bytes. Check the type through Header before using
   a specific member. */
typedef union {
  EFI_HOB_GENERIC_HEADER        *Header;
  EFI_HOB_HANDOFF_INFO_TABLE    *HandoffInformationTable;
  EFI_HOB_GUID_TYPE             *Guid;
  EFI_HOB_MEMORY_ALLOCATION     *MemoryAllocation;
  EFI_HOB_MEMORY_POOL           *Pool;
  UINT8                         *Raw;
} EFI_PEI_HOB_POINTERS;

#define GET_HOB_TYPE(Hob)       ((Hob).Header->HobType)
#define GET_HOB_LENGTH(Hob)     ((Hob).Header->HobLength)
/* Goes through Raw so that the length is added in bytes. The length must not be zero, or the walk
   stays on the same block. */
#define GET_NEXT_HOB(Hob)       ((VOID *)((Hob).Raw + GET_HOB_LENGTH (Hob)))
#define END_OF_HOB_LIST(Hob)    (GET_HOB_TYPE (Hob) == (UINT16)EFI_HOB_TYPE_END_OF_HOB_LIST)
#define GET_GUID_HOB_DATA(HobStart)  ((VOID *)((UINT8 *)(HobStart) + sizeof (EFI_HOB_GUID_TYPE)))
/* A HobLength of 40 gives 40 - 24 = 16. Blocks are padded to multiples of 8, so 5 bytes of data
   are reported as 8. The HOB must be at least 24 bytes long, as the result is unsigned and would
   wrap. */
#define GET_GUID_HOB_DATA_SIZE(HobStart) \
  ((UINT16)(((EFI_HOB_GENERIC_HEADER *)(HobStart))->HobLength - sizeof (EFI_HOB_GUID_TYPE)))
