/** @file
  EFI_PEI_PCD_PPI: the PI platform configuration database PPI, by token
  space GUID and token number.
**/
#pragma once

#include <Pi/PiPeiCis.h>

/* Declares the PI form of the configuration table, in which the entries that read, write or watch
   a value name it by token space GUID and token number together. There is no separate Ex group, so
   the table is shorter than PCD_PPI although many members share its names. The two are not
   interchangeable: each has its own GUID, and a pointer located under one must not be cast to the
   other. */
EFI_GUID_DEFINE (gEfiPeiPcdPpiGuid, 0x01F34D25, 0x4DE2, 0x23AD, 0x3F, 0xF3, 0x36, 0x35, 0x3F, 0xF3, 0x23, 0xF1);

typedef VOID (EFIAPI *EFI_PEI_PCD_PPI_SET_SKU)(UINTN SkuId);
/* The GUID comes first, whereas Get8 of PCD_PPI takes the token number first. Both entries sit at
   offset 4, so a call through the wrong table would reach a function that misreads its arguments. */
typedef UINT8 (EFIAPI *EFI_PEI_PCD_PPI_GET8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16 (EFIAPI *EFI_PEI_PCD_PPI_GET16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32 (EFIAPI *EFI_PEI_PCD_PPI_GET32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64 (EFIAPI *EFI_PEI_PCD_PPI_GET64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *EFI_PEI_PCD_PPI_GET_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *EFI_PEI_PCD_PPI_GET_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN (EFIAPI *EFI_PEI_PCD_PPI_GET_SIZE)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_SET8)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_SET16)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_SET32)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_SET64)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_SET_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfValue, VOID *Buffer);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_SET_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
typedef VOID (EFIAPI *EFI_PEI_PCD_PPI_CALLBACK)(CONST EFI_GUID *Guid, UINTN CallBackToken, VOID *TokenData, UINTN TokenDataSize);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_CALLBACK_ON_SET)(CONST EFI_GUID *Guid, UINTN CallBackToken, EFI_PEI_PCD_PPI_CALLBACK CallBackFunction);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_CANCEL_CALLBACK)(CONST EFI_GUID *Guid, UINTN CallBackToken, EFI_PEI_PCD_PPI_CALLBACK CallBackFunction);
/* TokenNumber is passed by address so that the call can hand back the next number; a walk feeds
   each result into the following call. */
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_GET_NEXT_TOKEN)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
typedef EFI_STATUS (EFIAPI *EFI_PEI_PCD_PPI_GET_NEXT_TOKEN_SPACE)(CONST EFI_GUID **Guid);

typedef struct {
  EFI_PEI_PCD_PPI_SET_SKU                 SetSku;
  EFI_PEI_PCD_PPI_GET8                    Get8;
  EFI_PEI_PCD_PPI_GET16                   Get16;
  EFI_PEI_PCD_PPI_GET32                   Get32;
  EFI_PEI_PCD_PPI_GET64                   Get64;
  EFI_PEI_PCD_PPI_GET_POINTER             GetPtr;
  EFI_PEI_PCD_PPI_GET_BOOLEAN             GetBool;
  EFI_PEI_PCD_PPI_GET_SIZE                GetSize;
  /* Eight pointers come before this one, so it lies at 8 * 4 = 32, the offset at which PCD_PPI
     holds Get8Ex. */
  EFI_PEI_PCD_PPI_SET8                    Set8;
  EFI_PEI_PCD_PPI_SET16                   Set16;
  EFI_PEI_PCD_PPI_SET32                   Set32;
  EFI_PEI_PCD_PPI_SET64                   Set64;
  EFI_PEI_PCD_PPI_SET_POINTER             SetPtr;
  EFI_PEI_PCD_PPI_SET_BOOLEAN             SetBool;
  EFI_PEI_PCD_PPI_CALLBACK_ON_SET         CallbackOnSet;
  EFI_PEI_PCD_PPI_CANCEL_CALLBACK         CancelCallback;
  EFI_PEI_PCD_PPI_GET_NEXT_TOKEN          GetNextToken;
  EFI_PEI_PCD_PPI_GET_NEXT_TOKEN_SPACE    GetNextTokenSpace;
} EFI_PEI_PCD_PPI;

/* Eighteen pointers of 4 bytes make 72 bytes. This catches an added or dropped entry, but not two
   that were swapped. */
static_assert (sizeof (EFI_PEI_PCD_PPI) == 18 * 4, "EFI_PEI_PCD_PPI");
static_assert (OFFSET_OF (EFI_PEI_PCD_PPI, Get8) == 4, "EFI_PEI_PCD_PPI");
