/** @file
  Port and device-memory access.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

/* Declares port and device-memory accesses of 8, 16 and 32 bits. Each write returns a value of the
   width written, which the host backend takes from the argument. */
UINT8 IoRead8 (IN UINTN Port);
UINT8 IoWrite8 (IN UINTN Port, IN UINT8 Value);
UINT16 IoRead16 (IN UINTN Port);
UINT16 IoWrite16 (IN UINTN Port, IN UINT16 Value);
UINT32 IoRead32 (IN UINTN Port);
UINT32 IoWrite32 (IN UINTN Port, IN UINT32 Value);

UINT8 MmioRead8 (IN UINTN Address);
UINT8 MmioWrite8 (IN UINTN Address, IN UINT8 Value);
UINT16 MmioRead16 (IN UINTN Address);
UINT16 MmioWrite16 (IN UINTN Address, IN UINT16 Value);
UINT32 MmioRead32 (IN UINTN Address);
UINT32 MmioWrite32 (IN UINTN Address, IN UINT32 Value);
