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

// Data of the first platform PCI HOB that holds BytesRead bytes, or NULL
// when there is none.
CONST PLATFORM_PCI_INFO *GetPlatformPciInfo (IN UINTN BytesRead);

// The bytes of PLATFORM_PCI_INFO read for the display on Stack of Socket:
// up to the end of that stack's I/O base, or of the configuration base
// alone when there is no such stack.
UINTN PlatformPciInfoBytesRead (IN UINT8 Socket, IN UINT8 Stack);

// TRUE when the bus-layout word of SystemData selects the alternate layout;
// an index whose word lies past the block's known part selects the normal one.
BOOLEAN IsAlternateBusLayout (IN CONST UINT8 *SystemData);

// The register-access table, or NULL when slot 2 is empty, the block holds
// no table address or the table has no Read entry.
CONST REGISTER_ACCESS_TABLE *GetRegisterAccessTable (VOID);
