/** @file
  The host builds of the freestanding OpenSSL SHA-2 paths (OpensslShaHostC,
  OpensslShaHostAsm386, OpensslShaHostAsmCpuid, OpensslShaHostAsmCapability): OpenSSL's digest
  functions under the path's name, beside the host libcrypto's. The contexts
  are OpenSSL's own types from the host's <openssl/sha.h> (the same release).
**/
#pragma once

#include <openssl/sha.h>

#include "OpensslShaPathId.h"

#define OPENSSL_SHA_PATH_FUNCTIONS(Path)                                                 \
  extern "C" int Path##_SHA224_Init (SHA256_CTX *Context);                               \
  extern "C" int Path##_SHA224_Update (SHA256_CTX *Context, const void *Data, size_t Length); \
  extern "C" int Path##_SHA224_Final (unsigned char *Digest, SHA256_CTX *Context);       \
  extern "C" int Path##_SHA256_Init (SHA256_CTX *Context);                               \
  extern "C" int Path##_SHA256_Update (SHA256_CTX *Context, const void *Data, size_t Length); \
  extern "C" int Path##_SHA256_Final (unsigned char *Digest, SHA256_CTX *Context);       \
  extern "C" int Path##_SHA384_Init (SHA512_CTX *Context);                               \
  extern "C" int Path##_SHA384_Update (SHA512_CTX *Context, const void *Data, size_t Length); \
  extern "C" int Path##_SHA384_Final (unsigned char *Digest, SHA512_CTX *Context);       \
  extern "C" int Path##_SHA512_Init (SHA512_CTX *Context);                               \
  extern "C" int Path##_SHA512_Update (SHA512_CTX *Context, const void *Data, size_t Length); \
  extern "C" int Path##_SHA512_Final (unsigned char *Digest, SHA512_CTX *Context);

OPENSSL_SHA_PATH_FUNCTIONS (C)
OPENSSL_SHA_PATH_FUNCTIONS (Asm386)
OPENSSL_SHA_PATH_FUNCTIONS (AsmCpuid)
OPENSSL_SHA_PATH_FUNCTIONS (AsmCapability)

// The capability vector OpenSSL's probe filled in for the capability path.
extern "C" unsigned int AsmCapability_OPENSSL_ia32cap_P[4];

// The CPUID path's choice (PEI_OPENSSL_SHA_PATH_*), and the override that
// makes it take one path until it is given -1.
extern "C" int AsmCpuid_PeiOpensslShaSelectedPath (void);
extern "C" void AsmCpuid_PeiOpensslShaForcePath (int Path);
