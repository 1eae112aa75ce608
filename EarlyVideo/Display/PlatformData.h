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

// Data of the first platform PCI HOB long enough for PLATFORM_PCI_INFO, or
// NULL when there is none.
CONST PLATFORM_PCI_INFO *GetPlatformPciInfo (VOID);

// TRUE when the bus-layout word of SystemData selects the alternate layout;
// an index past the table's entries selects the normal one.
BOOLEAN IsAlternateBusLayout (IN CONST UINT8 *SystemData);

// The register-access table, or NULL when slot 2 is empty, the block holds
// no table address or the table has no Read entry.
CONST REGISTER_ACCESS_TABLE *GetRegisterAccessTable (VOID);
