/* The paths among which the firmware build of OpenSSL's SHA-2 chooses by
   CPUID (Select/BlockFunctions.c). C and C++. */
#ifndef OPENSSL_SHA_PATH_ID_H_
#define OPENSSL_SHA_PATH_ID_H_

#define PEI_OPENSSL_SHA_PATH_GENERAL         0  /* i386 assembler, general registers */
#define PEI_OPENSSL_SHA_PATH_SSSE3           1  /* SSSE3 for both digests */
#define PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS  2  /* SHA extensions for SHA-256, SSSE3 for SHA-512 */
#define PEI_OPENSSL_SHA_PATH_COUNT           3

#endif
