/** @file
  PCI path programming: configuration-space offsets and the header
  registers that the path programming touches.
**/
#pragma once

#include "Display/DisplayBringUp.h"

// Offsets from here on lie outside the memory-mapped configuration window.
#define PCI_CFG_ADDRESS_LIMIT  0x10000000u

// Header registers (type 0 and type 1).
#define PCI_VENDOR_ID_OFFSET              0x00
#define PCI_DEVICE_ID_OFFSET              0x02
#define PCI_COMMAND_OFFSET                0x04
#define PCI_HEADER_TYPE_OFFSET            0x0E
#define PCI_BAR0_OFFSET                   0x10
#define PCI_BAR5_OFFSET                   0x24
#define PCI_PRIMARY_BUS_OFFSET            0x18
#define PCI_SECONDARY_BUS_OFFSET          0x19
#define PCI_SUBORDINATE_BUS_OFFSET        0x1A
#define PCI_IO_BASE_OFFSET                0x1C
#define PCI_IO_LIMIT_OFFSET               0x1D
#define PCI_MEMORY_BASE_OFFSET            0x20
#define PCI_MEMORY_LIMIT_OFFSET           0x22
#define PCI_PREF_MEMORY_BASE_OFFSET       0x24
#define PCI_PREF_MEMORY_LIMIT_OFFSET      0x26
#define PCI_PREF_BASE_UPPER32_OFFSET      0x28
#define PCI_PREF_LIMIT_UPPER32_OFFSET     0x2C
#define PCI_IO_BASE_UPPER16_OFFSET        0x30
#define PCI_IO_LIMIT_UPPER16_OFFSET       0x32
#define PCI_BRIDGE_CONTROL_OFFSET         0x3E

#define PCI_COMMAND_IO_SPACE              0x0001
#define PCI_COMMAND_MEMORY_SPACE          0x0002
#define PCI_BRIDGE_CONTROL_VGA_ENABLE     0x0008

#define PCI_HEADER_LAYOUT_MASK            0x7F
#define PCI_HEADER_LAYOUT_DEVICE          0x00
#define PCI_HEADER_LAYOUT_BRIDGE          0x01

#define PCI_BAR_IO_SPACE                  0x00000001u
#define PCI_BAR_TYPE_MASK                 0x00000006u
#define PCI_BAR_TYPE_64BIT                0x00000004u
#define PCI_BAR_FLAGS_MASK                0x0000000Fu

// First addresses the bridge window registers cannot reach (memory limits
// hold bits 31:20; the upper I/O halves are written 0).
#define PCI_MEMORY_WINDOW_TOP             0x100000000ull
#define PCI_IO_WINDOW_TOP                 0x10000ull

// Alignment the resource windows must have.
#define PCI_MEMORY_WINDOW_GRANULE         0x100000u
#define PCI_IO_WINDOW_GRANULE             0x1000u

// Configuration offset of a register: bus << 20 | device << 15 |
// function << 12 | register, device cut to 5 bits, function to 3 and the
// register to 12.
static inline UINT32
PciCfgOffset (IN UINT8 Bus, IN UINT8 Device, IN UINT8 Function, IN UINT16 Register)
{
  return ((UINT32)Bus << 20) | ((UINT32)(Device & 0x1Fu) << 15) | ((UINT32)(Function & 0x7u) << 12) | (Register & 0xFFFu);
}
