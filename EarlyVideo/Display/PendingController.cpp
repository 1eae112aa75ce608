// Placeholder until the controller driver lands. Removed by that change.
#include "Display/DisplayBringUp.h"

EFI_STATUS
InitDisplayController (IN DISPLAY_DEVICE_RECORD *Record, IN UINT8 DeviceBus)
{
  (VOID)Record;
  (VOID)DeviceBus;
  return EFI_UNSUPPORTED;
}
