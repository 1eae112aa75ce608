/** @file
  Access to the data of other platform modules that the display bring-up
  reads: the system data block (slot 2), the platform-information block
  (through the record in slot 8), the platform PCI HOB, and the platform's
  register-access service. Every accessor follows its path afresh.
**/
#pragma once

#include <PiPei.h>
#include <PlatformInfo.h>
#include <RegisterAccess.h>

// Address of the system data block, or NULL when slot 2 is empty.
CONST UINT8 *GetSystemDataBlock (VOID);

// The platform-information block, or NULL when slot 8 or its record is empty.
CONST PLATFORM_INFO_BLOCK *GetPlatformInfoBlock (VOID);

// Data of the first platform PCI HOB, or NULL when there is none.
CONST PLATFORM_PCI_INFO *GetPlatformPciInfo (VOID);

// TRUE when the bus-layout word of SystemData selects the alternate layout.
BOOLEAN IsAlternateBusLayout (IN CONST UINT8 *SystemData);

// The register-access table, or NULL when slot 2 is empty or the block
// holds no table address.
CONST REGISTER_ACCESS_TABLE *GetRegisterAccessTable (VOID);
