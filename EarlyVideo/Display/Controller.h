/** @file
  The display-controller driver: VGA enable, extended-register unlock and
  initialisation, readiness, the display transmitter's handshake around the
  mode set, the mode set itself and the text font.
**/
#pragma once

#include <PiPei.h>
#include <DisplayDeviceRecord.h>

#include "Display/ModeTables.h"

// Revisions the driver knows.
#define DISPLAY_REVISION_LATE_INIT_TABLE  0x20  // from here on mExtendedInitTable
#define DISPLAY_REVISION_UNSUPPORTED_40   0x40  // gets its own sequence, then is refused
#define DISPLAY_REVISION_FIRST_DRIVEN     0x50

// Bound of every wait on the controller: about one second of the board's
// time, measured on the time-stamp counter (see StartDisplayWait).
#define DISPLAY_WAIT_LIMIT_US  1000000u

// InitDisplayController is declared in Display/DisplayBringUp.h.

// Stalls through EFI_PEI_STALL_PPI; returns at once when it is not installed.
// TRUE when the stall was made.
BOOLEAN DisplayStall (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINTN Microseconds);

BOOLEAN TransmitterReady (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 IoBase);
VOID SetTransmitterOutput (IN UINT16 IoBase, IN BOOLEAN Enable);
VOID TransmitterHandshake (IN CONST EFI_PEI_SERVICES **PeiServices, IN UINT16 IoBase, IN UINT8 Value);
VOID ReportTransmitterMode (IN CONST DISPLAY_MODE *Mode, IN UINT16 IoBase);

// Loads mVgaTextFont into plane 2 through the window at 0xA0000.
VOID LoadTextFont (IN UINT16 IoBase);
