/** @file
  Base types, status codes and GUIDs of UEFI and PI, as
  this platform layer defines them for IA32.

  IA32 firmware layouts align 64-bit fields to 8 bytes, while gcc -m32 aligns
  them to 4. In the System V ABI the 64-bit types below carry an explicit
  8-byte alignment so that every translation unit, module or host, agrees on
  the firmware layouts; #pragma pack still lowers it there. The MSVC ABI (the
  PE32 images) aligns 64-bit integers to 8 by itself, and an explicit
  alignment would not be lowered by #pragma pack, so it gets none.
**/
#pragma once

#define IN
#define OUT
#define OPTIONAL
#define CONST const
#define STATIC static
#define VOID void
#define EFIAPI  // IA32: the C calling convention (cdecl) is the default

#ifndef NULL
#define NULL nullptr
#endif

#define TRUE  ((BOOLEAN)1)
#define FALSE ((BOOLEAN)0)

typedef unsigned char      UINT8;
typedef signed char        INT8;
typedef unsigned short     UINT16;
typedef signed short       INT16;
typedef unsigned int       UINT32;
typedef signed int         INT32;
#ifdef _MSC_VER
typedef unsigned long long UINT64;
typedef signed long long   INT64;
#else
typedef unsigned long long UINT64 __attribute__ ((aligned (8)));
typedef signed long long   INT64 __attribute__ ((aligned (8)));
#endif
typedef unsigned int       UINTN;
typedef signed int         INTN;
typedef unsigned char      BOOLEAN;
typedef char               CHAR8;
typedef unsigned short     CHAR16;

typedef UINTN  EFI_STATUS;
typedef UINT64 EFI_PHYSICAL_ADDRESS;
typedef UINT32 EFI_BOOT_MODE;

static_assert (sizeof (UINT64) == 8 && alignof (UINT64) == 8, "UINT64 must be 8-aligned");
static_assert (sizeof (INT64) == 8 && alignof (INT64) == 8, "INT64 must be 8-aligned");
static_assert (sizeof (UINTN) == 4 && sizeof (VOID *) == 4, "IA32 build");
static_assert (sizeof (CHAR16) == 2, "CHAR16 is UCS-2");

typedef struct {
  UINT32    Data1;
  UINT16    Data2;
  UINT16    Data3;
  UINT8     Data4[8];
} EFI_GUID;

static_assert (sizeof (EFI_GUID) == 16, "EFI_GUID");

#define MAX_BIT      0x80000000u
#define ENCODE_ERROR(StatusCode)  ((EFI_STATUS)(MAX_BIT | (StatusCode)))
#define EFI_ERROR(Status)         (((INTN)(EFI_STATUS)(Status)) < 0)
#define RETURN_ERROR(Status)      EFI_ERROR (Status)

#define EFI_SUCCESS               ((EFI_STATUS)0)
#define EFI_LOAD_ERROR            ENCODE_ERROR (1)
#define EFI_INVALID_PARAMETER     ENCODE_ERROR (2)
#define EFI_UNSUPPORTED           ENCODE_ERROR (3)
#define EFI_BAD_BUFFER_SIZE       ENCODE_ERROR (4)
#define EFI_BUFFER_TOO_SMALL      ENCODE_ERROR (5)
#define EFI_NOT_READY             ENCODE_ERROR (6)
#define EFI_DEVICE_ERROR          ENCODE_ERROR (7)
#define EFI_WRITE_PROTECTED       ENCODE_ERROR (8)
#define EFI_OUT_OF_RESOURCES      ENCODE_ERROR (9)
#define EFI_VOLUME_CORRUPTED      ENCODE_ERROR (10)
#define EFI_VOLUME_FULL           ENCODE_ERROR (11)
#define EFI_NO_MEDIA              ENCODE_ERROR (12)
#define EFI_MEDIA_CHANGED         ENCODE_ERROR (13)
#define EFI_NOT_FOUND             ENCODE_ERROR (14)
#define EFI_ACCESS_DENIED         ENCODE_ERROR (15)
#define EFI_NO_RESPONSE           ENCODE_ERROR (16)
#define EFI_NO_MAPPING            ENCODE_ERROR (17)
#define EFI_TIMEOUT               ENCODE_ERROR (18)
#define EFI_NOT_STARTED           ENCODE_ERROR (19)
#define EFI_ALREADY_STARTED       ENCODE_ERROR (20)
#define EFI_ABORTED               ENCODE_ERROR (21)

static_assert (EFI_INVALID_PARAMETER == 0x80000002u && EFI_UNSUPPORTED == 0x80000003u, "status codes");
static_assert (EFI_BUFFER_TOO_SMALL == 0x80000005u && EFI_DEVICE_ERROR == 0x80000007u, "status codes");
static_assert (EFI_OUT_OF_RESOURCES == 0x80000009u && EFI_NOT_FOUND == 0x8000000Eu, "status codes");
static_assert (EFI_TIMEOUT == 0x80000012u && EFI_NOT_STARTED == 0x80000013u && EFI_ABORTED == 0x80000015u, "status codes");

typedef enum {
  EfiReservedMemoryType,
  EfiLoaderCode,
  EfiLoaderData,
  EfiBootServicesCode,
  EfiBootServicesData,
  EfiRuntimeServicesCode,
  EfiRuntimeServicesData,
  EfiConventionalMemory,
  EfiMaxMemoryType
} EFI_MEMORY_TYPE;

static_assert (sizeof (EFI_MEMORY_TYPE) == 4 && EfiBootServicesCode == 3, "EFI_MEMORY_TYPE");

typedef struct {
  UINT64    Signature;
  UINT32    Revision;
  UINT32    HeaderSize;
  UINT32    CRC32;
  UINT32    Reserved;
} EFI_TABLE_HEADER;

static_assert (sizeof (EFI_TABLE_HEADER) == 24, "EFI_TABLE_HEADER");

#pragma pack(push, 1)
typedef struct {
  UINT16    Limit;
  UINTN     Base;
} IA32_DESCRIPTOR;
#pragma pack(pop)

static_assert (sizeof (IA32_DESCRIPTOR) == 6, "IA32_DESCRIPTOR");

#define EFI_PAGE_SIZE   0x1000u
#define EFI_PAGE_MASK   0xFFFu
#define EFI_SIZE_TO_PAGES(Size)  (((Size) >> 12) + (((Size) & EFI_PAGE_MASK) ? 1 : 0))

#define OFFSET_OF(Type, Field)  __builtin_offsetof (Type, Field)
#define ARRAY_SIZE(Array)       (sizeof (Array) / sizeof ((Array)[0]))
#define BIT(n)                  (1u << (n))
#define ALIGN_VALUE(Value, Alignment)  ((Value) + (((Alignment) - (Value)) & ((Alignment) - 1)))

// GUIDs are module data: every image carries its own copy.
#define EFI_GUID_DEFINE(Name, D1, D2, D3, B0, B1, B2, B3, B4, B5, B6, B7) \
  inline CONST EFI_GUID Name = { D1, D2, D3, { B0, B1, B2, B3, B4, B5, B6, B7 } }
