/** @file
  EarlyVideo's spine: entry point, start-up on the Graphics PPI and the
  End-of-PEI hand-off of the console state.
**/
#pragma once

#include <PiPei.h>

extern EFI_PEI_PPI_DESCRIPTOR     mBltPpiDescriptor;
extern EFI_PEI_PPI_DESCRIPTOR     mTextPpiDescriptor;
extern EFI_PEI_NOTIFY_DESCRIPTOR  mGraphicsNotifyDescriptor;
extern EFI_PEI_NOTIFY_DESCRIPTOR  mEndOfPeiNotifyDescriptor;

EFI_STATUS
EFIAPI
EarlyVideoPeimEntry (
  IN EFI_PEI_FILE_HANDLE     FileHandle,
  IN CONST EFI_PEI_SERVICES  **PeiServices
  );

EFI_STATUS
EFIAPI
GraphicsStartUp (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );

EFI_STATUS
EFIAPI
EndOfPeiConsoleHandOff (
  IN EFI_PEI_SERVICES           **PeiServices,
  IN EFI_PEI_NOTIFY_DESCRIPTOR  *NotifyDescriptor,
  IN VOID                       *Ppi
  );
