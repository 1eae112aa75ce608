/* Base types that OpenSSL's UEFI configuration expects the firmware
   environment to have defined before its headers are read (e_os2.h takes its
   fixed-width integers from them, bn.h its word size). Forced into every
   OpenSSL file of the freestanding build. */
#ifndef OPENSSL_UEFI_TYPES_H_
#define OPENSSL_UEFI_TYPES_H_

typedef signed char         INT8;
typedef unsigned char       UINT8;
typedef short               INT16;
typedef unsigned short      UINT16;
typedef int                 INT32;
typedef unsigned int        UINT32;
typedef long long           INT64;
typedef unsigned long long  UINT64;
typedef int                 INTN;
typedef unsigned int        UINTN;

#define MAX_INTN  0x7FFFFFFF

/* IA32: 32-bit bignum words. */
#define THIRTY_TWO_BIT

_Static_assert (sizeof (INT64) == 8 && sizeof (UINTN) == 4 && sizeof (void *) == 4, "IA32 build");

#endif
