/** @file
  EarlyVideo's entry point, its start-up on the PI Graphics PPI (directly or
  from a notification when no Graphics PPI can be had yet) and the End-of-PEI
  hand-off that leaves the console state in a GUID HOB.

  The module allocates a page buffer as large as the frame buffer, so it is
  dispatched after permanent memory has been installed.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/InterfaceSlotHobLib.h>
#include <Library/PeiServicesLib.h>
#include <Ppi/Graphics.h>
#include <Ppi/Signals.h>
#include <EarlyConsoleStateHob.h>
#include <EarlyGop.h>
#include <EarlyTextOut.h>

#include "Blt/BltEngine.h"
#include "Console/TextConsole.h"
#include "Core/EarlyVideo.h"
#include "Display/DisplayBringUp.h"

EFI_PEI_PPI_DESCRIPTOR  mBltPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEarlyGopPpiGuid,
  NULL
};

EFI_PEI_PPI_DESCRIPTOR  mTextPpiDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEarlyTextOutPpiGuid,
  NULL
};

EFI_PEI_NOTIFY_DESCRIPTOR  mGraphicsNotifyDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiPeiGraphicsPpiGuid,
  GraphicsStartUp
};

EFI_PEI_NOTIFY_DESCRIPTOR  mEndOfPeiNotifyDescriptor = {
  EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
  &gEfiEndOfPeiSignalPpiGuid,
  EndOfPeiConsoleHandOff
};

namespace {

EFI_STATUS
LocateGraphicsPpi (
  OUT EFI_PEI_GRAPHICS_PPI  **GraphicsPpi
  )
{
  return PeiServicesLocatePpi (&gEfiPeiGraphicsPpiGuid, 0, NULL, (VOID **)GraphicsPpi);
}

}  // namespace

EFI_STATUS
EFIAPI
EarlyVideoPeimEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  )
{
  EFI_BOOT_MODE  BootMode;
  EFI_STATUS     Status;

  (VOID)FileHandle;
  (VOID)InterfaceSlotHobConstructor ();

  BootMode = BOOT_WITH_FULL_CONFIGURATION;
  (VOID)PeiServicesGetBootMode (&BootMode);
  if (BootMode == BOOT_ON_S3_RESUME) {
    return EFI_UNSUPPORTED;
  }

  Status = GraphicsStartUp ((EFI_PEI_SERVICES **)PeiServices, NULL, NULL);
  if (!EFI_ERROR (Status)) {
    return Status;
  }

  // Start again whenever some module installs a Graphics PPI.
  return PeiServicesNotifyPpi (&mGraphicsNotifyDescriptor);
}

EFI_STATUS
EFIAPI
GraphicsStartUp (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EFI_PEI_GRAPHICS_PPI  *GraphicsPpi;
  EFI_STATUS            Status;

  (VOID)NotifyDescriptor;
  (VOID)Ppi;

  // Once running, a further Graphics PPI changes nothing: the console stays
  // on the first one and End of PEI writes one console-state HOB.
  if (mConsoleRunning) {
    return EFI_SUCCESS;
  }

  // Always the first Graphics PPI, whichever module produced it.
  Status = LocateGraphicsPpi (&GraphicsPpi);
  if (EFI_ERROR (Status)) {
    Status = BringUpDisplayController ((CONST EFI_PEI_SERVICES **)PeiServices);
    if (EFI_ERROR (Status)) {
      return Status;
    }

    Status = LocateGraphicsPpi (&GraphicsPpi);
    if (EFI_ERROR (Status)) {
      return Status;
    }
  }

  Status = BltEngineSetUp (GraphicsPpi);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  return ConsoleStartUp ();
}

EFI_STATUS
EFIAPI
EndOfPeiConsoleHandOff (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  )
{
  EARLY_CONSOLE_STATE            *State;
  CONST SIMPLE_TEXT_OUTPUT_MODE  *Mode;
  EFI_STATUS                     Status;

  (VOID)PeiServices;
  (VOID)NotifyDescriptor;
  (VOID)Ppi;

  Status = PeiServicesCreateHob (EFI_HOB_TYPE_GUID_EXTENSION, EARLY_CONSOLE_STATE_LENGTH, (VOID **)&State);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  // A snapshot: nothing updates it after End of PEI. The reserved bytes
  // are left as the HOB came.
  Mode = mConsole->Mode;
  CopyGuid (&State->Header.Name, &gEarlyConsoleStateHobGuid);
  State->MaxMode       = Mode->MaxMode;
  State->Mode          = Mode->Mode;
  State->Attribute     = Mode->Attribute;
  State->CursorColumn  = Mode->CursorColumn;
  State->CursorRow     = Mode->CursorRow;
  State->CursorVisible = Mode->CursorVisible;
  State->Rows          = mConsole->Rows;
  State->Columns       = mConsole->Columns;
  State->Present       = 1;
  return EFI_SUCCESS;
}
