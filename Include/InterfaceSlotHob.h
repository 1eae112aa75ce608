/** @file
  The interface-slot HOB: 22 interface addresses shared by the platform's PEI
  modules in one GUID HOB. Every processor keeps the address of the slot data
  in MM7 (low 32 bits; high 32 bits 0).
**/
#pragma once

#include <PiPei.h>

EFI_GUID_DEFINE (gInterfaceSlotHobGuid, 0xA6A8D25B, 0xFAB2, 0x411A, 0x98, 0x77, 0xFE, 0x9F, 0xE4, 0x07, 0xC7, 0xBA);

#define INTERFACE_SLOT_COUNT  22

#define INTERFACE_SLOT_SYSTEM_DATA     2
#define INTERFACE_SLOT_PLATFORM_INFO   8
#define INTERFACE_SLOT_PROCESSOR_TYPE  10

#pragma pack(push, 4)
typedef struct {
  UINT32                    SlotLow;   // interface address; 0 means empty
  UINT32                    SlotHigh;  // always written 0
} INTERFACE_SLOT;

typedef struct {
  INTERFACE_SLOT            Slot[INTERFACE_SLOT_COUNT];
  EFI_PEI_PPI_DESCRIPTOR    Descriptor[INTERFACE_SLOT_COUNT];
} INTERFACE_SLOT_DATA;

typedef struct {
  EFI_HOB_GUID_TYPE         Header;
  INTERFACE_SLOT_DATA       Data;
} INTERFACE_SLOT_HOB;
#pragma pack(pop)

#define INTERFACE_SLOT_HOB_LENGTH  464

static_assert (sizeof (INTERFACE_SLOT) == 8, "slot");
static_assert (OFFSET_OF (INTERFACE_SLOT_DATA, Descriptor) == 176, "slot data");
static_assert (sizeof (INTERFACE_SLOT_DATA) == 440, "slot data");
static_assert (OFFSET_OF (INTERFACE_SLOT_HOB, Data) == 24, "slot HOB");
static_assert (sizeof (INTERFACE_SLOT_HOB) == INTERFACE_SLOT_HOB_LENGTH, "slot HOB");
