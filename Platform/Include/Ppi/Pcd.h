/** @file
  PCD_PPI: the platform configuration database PPI by token number.
**/
#pragma once

#include <Pi/PiPeiCis.h>

/* Declares a table of function pointers through which a PEIM reads, writes and watches
   configuration values. The plain entries take a token number alone, while the Ex entries add a
   token space GUID, so that equal numbers can exist in different spaces. A caller picks the entry
   that matches the width of the value. Getters return the value with no status, so a failure can't
   be told from data; the value setters return EFI_STATUS. */
EFI_GUID_DEFINE (gPcdPpiGuid, 0x06E81C58, 0x4AD7, 0x44BC, 0x83, 0x90, 0xF1, 0x02, 0x65, 0xF7, 0x24, 0x80);

typedef VOID (EFIAPI *PCD_PPI_SET_SKU)(UINTN SkuId);
typedef UINT8 (EFIAPI *PCD_PPI_GET8)(UINTN TokenNumber);
typedef UINT16 (EFIAPI *PCD_PPI_GET16)(UINTN TokenNumber);
typedef UINT32 (EFIAPI *PCD_PPI_GET32)(UINTN TokenNumber);
typedef UINT64 (EFIAPI *PCD_PPI_GET64)(UINTN TokenNumber);
/* The result is a bare address without a length, so a caller that must know how many bytes lie
   there pairs it with GetSize for the same token. */
typedef VOID *(EFIAPI *PCD_PPI_GET_POINTER)(UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *PCD_PPI_GET_BOOLEAN)(UINTN TokenNumber);
typedef UINTN (EFIAPI *PCD_PPI_GET_SIZE)(UINTN TokenNumber);
typedef UINT8 (EFIAPI *PCD_PPI_GET_EX_8)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT16 (EFIAPI *PCD_PPI_GET_EX_16)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT32 (EFIAPI *PCD_PPI_GET_EX_32)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINT64 (EFIAPI *PCD_PPI_GET_EX_64)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef VOID *(EFIAPI *PCD_PPI_GET_EX_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef BOOLEAN (EFIAPI *PCD_PPI_GET_EX_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef UINTN (EFIAPI *PCD_PPI_GET_EX_SIZE)(CONST EFI_GUID *Guid, UINTN TokenNumber);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET8)(UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET16)(UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET32)(UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET64)(UINTN TokenNumber, UINT64 Value);
/* The size goes in by address, unlike the values of the scalar setters, so the callee can write a
   length back. The caller therefore needs a variable here, not a constant. */
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_POINTER)(UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_BOOLEAN)(UINTN TokenNumber, BOOLEAN Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_8)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT8 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_16)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT16 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_32)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT32 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_64)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINT64 Value);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_POINTER)(CONST EFI_GUID *Guid, UINTN TokenNumber, UINTN *SizeOfBuffer, VOID *Buffer);
typedef EFI_STATUS (EFIAPI *PCD_PPI_SET_EX_BOOLEAN)(CONST EFI_GUID *Guid, UINTN TokenNumber, BOOLEAN Value);
/* A callback returns nothing, so it can't refuse a value through a status. The data arrives
   untyped, with TokenDataSize as its length. */
typedef VOID (EFIAPI *PCD_PPI_CALLBACK)(CONST EFI_GUID *CallBackGuid, UINTN CallBackToken, VOID *TokenData, UINTN TokenDataSize);
typedef EFI_STATUS (EFIAPI *PCD_PPI_CALLBACK_ONSET)(CONST EFI_GUID *Guid, UINTN TokenNumber, PCD_PPI_CALLBACK CallBackFunction);
/* Takes the function as well as the token, so a registration is named by the same three arguments
   that made it. */
typedef EFI_STATUS (EFIAPI *PCD_PPI_CANCEL_CALLBACK)(CONST EFI_GUID *Guid, UINTN TokenNumber, PCD_PPI_CALLBACK CallBackFunction);
typedef EFI_STATUS (EFIAPI *PCD_PPI_GET_NEXT_TOKEN)(CONST EFI_GUID *Guid, UINTN *TokenNumber);
/* The double pointer lets the callee replace the caller's GUID pointer, which is how a walk steps
   from one token space to the next. */
typedef EFI_STATUS (EFIAPI *PCD_PPI_GET_NEXT_TOKENSPACE)(CONST EFI_GUID **Guid);

/* Member order is the binary interface: other images call through fixed offsets, so an inserted or
   swapped entry would send them to the wrong function. */
typedef struct {
  PCD_PPI_SET_SKU                SetSku;
  PCD_PPI_GET8                   Get8;
  PCD_PPI_GET16                  Get16;
  PCD_PPI_GET32                  Get32;
  PCD_PPI_GET64                  Get64;
  PCD_PPI_GET_POINTER            GetPtr;
  PCD_PPI_GET_BOOLEAN            GetBool;
  PCD_PPI_GET_SIZE               GetSize;
  PCD_PPI_GET_EX_8               Get8Ex;
  PCD_PPI_GET_EX_16              Get16Ex;
  PCD_PPI_GET_EX_32              Get32Ex;
  PCD_PPI_GET_EX_64              Get64Ex;
  PCD_PPI_GET_EX_POINTER         GetPtrEx;
  PCD_PPI_GET_EX_BOOLEAN         GetBoolEx;
  PCD_PPI_GET_EX_SIZE            GetSizeEx;
  PCD_PPI_SET8                   Set8;
  PCD_PPI_SET16                  Set16;
  PCD_PPI_SET32                  Set32;
  PCD_PPI_SET64                  Set64;
  PCD_PPI_SET_POINTER            SetPtr;
  PCD_PPI_SET_BOOLEAN            SetBool;
  PCD_PPI_SET_EX_8               Set8Ex;
  PCD_PPI_SET_EX_16              Set16Ex;
  PCD_PPI_SET_EX_32              Set32Ex;
  PCD_PPI_SET_EX_64              Set64Ex;
  PCD_PPI_SET_EX_POINTER         SetPtrEx;
  PCD_PPI_SET_EX_BOOLEAN         SetBoolEx;
  PCD_PPI_CALLBACK_ONSET         CallbackOnSet;
  PCD_PPI_CANCEL_CALLBACK        CancelCallback;
  PCD_PPI_GET_NEXT_TOKEN         GetNextToken;
  PCD_PPI_GET_NEXT_TOKENSPACE    GetNextTokenSpace;
} PCD_PPI;

static_assert (sizeof (PCD_PPI) == 31 * 4, "PCD_PPI");
/* Four 4-byte pointers come before Get64, giving offset 16, and six before GetBool, giving 24. */
static_assert (OFFSET_OF (PCD_PPI, Get64) == 16 && OFFSET_OF (PCD_PPI, GetBool) == 24, "PCD_PPI");
