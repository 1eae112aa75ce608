// Placeholder until the bring-up lands: no controller is brought up, so the
// module takes the notification path. Removed by the bring-up change.
#include "Display/DisplayBringUp.h"

EFI_STATUS
BringUpDisplayController (IN CONST EFI_PEI_SERVICES **PeiServices)
{
  (VOID)PeiServices;
  return EFI_NOT_READY;
}
