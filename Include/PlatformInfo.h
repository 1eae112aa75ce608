/** @file
  Platform data of other platform modules that the display bring-up reads:
  the bus-layout fields of SYSTEM_DATA_BLOCK (slot 2), PLATFORM_INFO_BLOCK
  (through the record in slot 8), the platform PCI HOB, and the stack
  resource map HOB that whichever module comes first builds.

  All layouts are packed and little-endian; only the fields named here are
  defined, the rest is reserved.
**/
#pragma once

#include <PiPei.h>
#include <RegisterAccess.h>

EFI_GUID_DEFINE (gPlatformPciInfoHobGuid, 0x7FF396A1, 0xEE7D, 0x431E, 0xBA, 0x53, 0x8F, 0xCA, 0x12, 0x7C, 0x44, 0xC0);
EFI_GUID_DEFINE (gStackResourceMapHobGuid, 0x1E0F7DE9, 0xAD8A, 0x46F4, 0xB5, 0x5D, 0x56, 0x96, 0x79, 0x4F, 0x96, 0xED);

//
// SYSTEM_DATA_BLOCK: byte offsets of the fields used. The bus-layout word
// is the first word of entry i of a table of 180-byte entries, i being the
// byte at SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET; its bits 12:9 equal to 5
// select the alternate bus layout.
//
#define SYSTEM_DATA_BUS_LAYOUT_INDEX_OFFSET       2486u
#define SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET       2507u
#define SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE         180u
#define SYSTEM_DATA_BUS_LAYOUT_WORD_SIZE          4u
// The block reaches at least to the end of the register-access table address.
#define SYSTEM_DATA_BLOCK_MIN_SIZE                (SYSTEM_DATA_BLOCK_REGISTER_ACCESS_OFFSET + 8u)
// Indexes below this name a word inside the block's known part; from it on
// the word would be read past that part.
#define SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT \
  ((SYSTEM_DATA_BLOCK_MIN_SIZE - SYSTEM_DATA_BUS_LAYOUT_WORD_SIZE - SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET) \
   / SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE + 1u)

#define BUS_LAYOUT_FIELD_MASK       0x1E00u
#define BUS_LAYOUT_FIELD_ALTERNATE  0x0A00u  // value 5 in bits 12:9

static_assert (SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT == 4u, "bus-layout words 0 to 3 lie in the block's known part");
static_assert (SYSTEM_DATA_BUS_LAYOUT_TABLE_OFFSET + SYSTEM_DATA_BUS_LAYOUT_INDEX_LIMIT * SYSTEM_DATA_BUS_LAYOUT_ENTRY_SIZE
               > SYSTEM_DATA_BLOCK_MIN_SIZE - SYSTEM_DATA_BUS_LAYOUT_WORD_SIZE, "word 4 would leave it");

//
// Slot 8 holds the address of a record whose 32-bit word at this offset is
// the address of PLATFORM_INFO_BLOCK.
//
#define PLATFORM_INFO_RECORD_BLOCK_OFFSET  4u
#define PLATFORM_INFO_RECORD_SIZE          8u

#define PLATFORM_MAX_SOCKETS           4
#define PLATFORM_MAX_STACKS            18
#define STACK_RESOURCE_MAX_STACKS      16
#define STACK_RESOURCE_MAX_RANGES32    15
#define STACK_RESOURCE_MAX_RANGES64    5

#pragma pack(push, 1)

typedef struct {
  UINT8     Type;
  UINT8     Reserved1;
  UINT8     BusBase;
  UINT8     BusLimit;
  UINT8     Reserved4[12];
  UINT32    Mem32Base;
  UINT32    Mem32Limit;   // last address
  UINT64    Mem64Base;
  UINT64    Mem64Limit;   // last address
  UINT8     Reserved40[4];
  UINT8     StackId;
  UINT8     Reserved45[3];
} PLATFORM_STACK_ENTRY;

typedef struct {
  UINT8                   Reserved0[85];
  UINT8                   SocketByte;
  UINT8                   Reserved86[204];
  PLATFORM_STACK_ENTRY    Stack[PLATFORM_MAX_STACKS];
  UINT8                   Reserved1154[40];
} PLATFORM_SOCKET_INFO;

typedef struct {
  PLATFORM_SOCKET_INFO    Socket[PLATFORM_MAX_SOCKETS];
  UINT8                   Reserved4776[2];
  UINT8                   DisplaySocket;
  UINT8                   DisplayStackId;
  UINT8                   Reserved4780[592];
  UINT8                   SocketPresentMask;   // bit s for socket s
} PLATFORM_INFO_BLOCK;

//
// PLATFORM_PCI_INFO: the data of the first gPlatformPciInfoHobGuid HOB.
//
typedef struct {
  UINT16    IoBase;
  UINT8     Reserved2[150];
} PLATFORM_PCI_STACK_INFO;

typedef struct {
  PLATFORM_PCI_STACK_INFO    Stack[PLATFORM_MAX_STACKS];
  UINT8                      Reserved2736[30];
} PLATFORM_PCI_SOCKET_INFO;

typedef struct {
  UINT8                       Reserved0[224];
  UINT32                      PciExpressBase;   // memory-mapped configuration window
  UINT8                       Reserved228[50];
  PLATFORM_PCI_SOCKET_INFO    Socket[PLATFORM_MAX_SOCKETS];
} PLATFORM_PCI_INFO;

//
// STACK_RESOURCE_MAP: the data of the gStackResourceMapHobGuid HOB.
//
typedef struct {
  UINT8     Allocated;    // 0 = free
  UINT8     Reserved1[7];
  UINT64    Base;
  UINT64    Length;
} RESOURCE_RANGE;

typedef struct {
  UINT8             SocketByte;
  UINT8             BusBase;
  UINT8             BusLimit;
  UINT8             Range32Count;
  UINT8             Range64Count;
  UINT8             Reserved5[3];
  RESOURCE_RANGE    Range32[STACK_RESOURCE_MAX_RANGES32];
  RESOURCE_RANGE    Range64[STACK_RESOURCE_MAX_RANGES64];
  UINT8             Reserved488[8];
} STACK_RESOURCE_ENTRY;

typedef struct {
  UINT32                  StackMask;   // bit k for a recorded stack k
  UINT32                  Reserved4;
  STACK_RESOURCE_ENTRY    Stack[STACK_RESOURCE_MAX_STACKS];
} STACK_RESOURCE_SOCKET;

typedef struct {
  UINT8                    Reserved0;
  UINT8                    SocketMask;   // bit s for socket s
  UINT8                    Reserved2[6];
  STACK_RESOURCE_SOCKET    Socket[PLATFORM_MAX_SOCKETS];
} STACK_RESOURCE_MAP;

#pragma pack(pop)

static_assert (sizeof (PLATFORM_STACK_ENTRY) == 48, "stack entry");
static_assert (OFFSET_OF (PLATFORM_STACK_ENTRY, BusBase) == 2 && OFFSET_OF (PLATFORM_STACK_ENTRY, BusLimit) == 3, "stack entry");
static_assert (OFFSET_OF (PLATFORM_STACK_ENTRY, Mem32Base) == 16 && OFFSET_OF (PLATFORM_STACK_ENTRY, Mem32Limit) == 20, "stack entry");
static_assert (OFFSET_OF (PLATFORM_STACK_ENTRY, Mem64Base) == 24 && OFFSET_OF (PLATFORM_STACK_ENTRY, Mem64Limit) == 32, "stack entry");
static_assert (OFFSET_OF (PLATFORM_STACK_ENTRY, StackId) == 44, "stack entry");
static_assert (sizeof (PLATFORM_SOCKET_INFO) == 1194, "socket info");
static_assert (OFFSET_OF (PLATFORM_SOCKET_INFO, SocketByte) == 85 && OFFSET_OF (PLATFORM_SOCKET_INFO, Stack) == 290, "socket info");
static_assert (OFFSET_OF (PLATFORM_INFO_BLOCK, DisplaySocket) == 4778 && OFFSET_OF (PLATFORM_INFO_BLOCK, DisplayStackId) == 4779, "platform info");
static_assert (OFFSET_OF (PLATFORM_INFO_BLOCK, SocketPresentMask) == 5372 && sizeof (PLATFORM_INFO_BLOCK) == 5373, "platform info");

static_assert (sizeof (PLATFORM_PCI_STACK_INFO) == 152 && sizeof (PLATFORM_PCI_SOCKET_INFO) == 2766, "platform PCI info");
static_assert (OFFSET_OF (PLATFORM_PCI_INFO, PciExpressBase) == 224 && OFFSET_OF (PLATFORM_PCI_INFO, Socket) == 278, "platform PCI info");
static_assert (sizeof (PLATFORM_PCI_INFO) == 278 + 4 * 2766, "platform PCI info");

static_assert (sizeof (RESOURCE_RANGE) == 24 && OFFSET_OF (RESOURCE_RANGE, Base) == 8 && OFFSET_OF (RESOURCE_RANGE, Length) == 16, "range");
static_assert (OFFSET_OF (STACK_RESOURCE_ENTRY, Range32) == 8 && OFFSET_OF (STACK_RESOURCE_ENTRY, Range64) == 368, "resource entry");
static_assert (sizeof (STACK_RESOURCE_ENTRY) == 496, "resource entry");
static_assert (OFFSET_OF (STACK_RESOURCE_SOCKET, Stack) == 8 && sizeof (STACK_RESOURCE_SOCKET) == 7944, "resource socket");
static_assert (OFFSET_OF (STACK_RESOURCE_MAP, SocketMask) == 1 && OFFSET_OF (STACK_RESOURCE_MAP, Socket) == 8, "resource map");
static_assert (sizeof (STACK_RESOURCE_MAP) == 31784, "resource map");
