/** @file
  EFI_PEI_STALL_PPI (PI volume 1).
**/
#pragma once

#include <Pi/PiPeiCis.h>

/* Declares a delay service: a caller locates the PPI by GUID and passes the PEI services, the PPI
   itself and a time in microseconds to Stall. */
EFI_GUID_DEFINE (gEfiPeiStallPpiGuid, 0x1F4C6F90, 0xB06B, 0x48D8, 0xA2, 0x01, 0xBA, 0xE5, 0xF1, 0xCD, 0x7D, 0x56);

typedef struct _EFI_PEI_STALL_PPI EFI_PEI_STALL_PPI;

typedef EFI_STATUS (EFIAPI *EFI_PEI_STALL)(CONST EFI_PEI_SERVICES **PeiServices, CONST EFI_PEI_STALL_PPI *This, UINTN Microseconds);

struct _EFI_PEI_STALL_PPI {
  UINTN            Resolution;
  EFI_PEI_STALL    Stall;
};

static_assert (sizeof (EFI_PEI_STALL_PPI) == 8, "Stall PPI");
