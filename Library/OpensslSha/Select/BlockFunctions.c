/* The block functions that OpenSSL's sha256.c and sha512.c call
   (sha256_block_data_order, sha512_block_data_order), each a choice among
   builds of OpenSSL's perlasm output made by this processor's own CPUID:

     General      the i386 build: general registers only.
     Ssse3        the SSE2-level build against a read-only capability vector
                  that names SSSE3: XMM registers (and MMX for SHA-512).
     ShaExtensions  the same build against a vector that also names the SHA
                  extensions (SHA-256 only; SHA-512 has no such path).

   Nothing is stored: the choice is made afresh on every call (one CPUID or
   two per call of a block function, which hashes all the whole blocks an
   update has), so the code runs in place from flash.

   The vector paths need the operating environment to have enabled SSE
   (CR4.OSFXSR, as SEC does before PEI); without it they are never taken.
   Around a vector path the whole x87/MMX/SSE state is saved and restored
   (FXSAVE/FXRSTOR): on IA32 the calling convention lets a function change
   only EAX, ECX and EDX, so the caller's MMX registers (MM7 holds the
   interface-slot data address), XMM registers, tag word and MXCSR are
   as it left them, whichever path ran.

   PEI_OPENSSL_SHA_USER_MODE: the host build, run in a user-mode process
   (benchmark, comparison test). It cannot read CR4 (the operating system
   has enabled SSE wherever CPUID shows it), and it has
   PeiOpensslShaForcePath so that a test can run every path. */
#include <stddef.h>

#include "OpensslShaPathId.h"

typedef void (*BLOCK_FUNCTION) (void *Context, const void *Input, size_t Blocks);

void General_sha256_block_data_order (void *Context, const void *Input, size_t Blocks);
void Ssse3_sha256_block_data_order (void *Context, const void *Input, size_t Blocks);
void ShaExtensions_sha256_block_data_order (void *Context, const void *Input, size_t Blocks);
void General_sha512_block_data_order (void *Context, const void *Input, size_t Blocks);
void Ssse3_sha512_block_data_order (void *Context, const void *Input, size_t Blocks);

void sha256_block_data_order (void *Context, const void *Input, size_t Blocks);
void sha512_block_data_order (void *Context, const void *Input, size_t Blocks);

#define CPUID1_EDX_MMX     (1u << 23)
#define CPUID1_EDX_FXSR    (1u << 24)
#define CPUID1_EDX_SSE2    (1u << 26)
#define CPUID1_ECX_SSSE3   (1u << 9)
#define CPUID7_EBX_SHA     (1u << 29)
#define CR4_OSFXSR         (1u << 9)

static void
Cpuid (unsigned Leaf, unsigned Registers[4])
{
  __asm__ __volatile__ ("cpuid"
                        : "=a" (Registers[0]), "=b" (Registers[1]), "=c" (Registers[2]), "=d" (Registers[3])
                        : "a" (Leaf), "c" (0));
}

static int
SseEnabled (void)
{
#ifdef PEI_OPENSSL_SHA_USER_MODE
  return 1;
#else
  unsigned  Cr4;

  __asm__ __volatile__ ("movl %%cr4, %0" : "=r" (Cr4));
  return (Cr4 & CR4_OSFXSR) != 0;
#endif
}

#ifdef PEI_OPENSSL_SHA_USER_MODE
static int  mForcedPath = -1;

void
PeiOpensslShaForcePath (int Path)
{
  mForcedPath = Path;
}
#endif

int
PeiOpensslShaSelectedPath (void)
{
  unsigned  Leaf0[4];
  unsigned  Leaf1[4];
  unsigned  Leaf7[4] = { 0, 0, 0, 0 };
  unsigned  Needed;

#ifdef PEI_OPENSSL_SHA_USER_MODE
  if (mForcedPath >= 0) {
    return mForcedPath;
  }
#endif
  Cpuid (0, Leaf0);
  if (Leaf0[0] < 1) {
    return PEI_OPENSSL_SHA_PATH_GENERAL;
  }
  Cpuid (1, Leaf1);
  Needed = CPUID1_EDX_MMX | CPUID1_EDX_FXSR | CPUID1_EDX_SSE2;
  if (((Leaf1[3] & Needed) != Needed) || ((Leaf1[2] & CPUID1_ECX_SSSE3) == 0) || !SseEnabled ()) {
    return PEI_OPENSSL_SHA_PATH_GENERAL;
  }
  if (Leaf0[0] >= 7) {
    Cpuid (7, Leaf7);
  }
  return (Leaf7[1] & CPUID7_EBX_SHA) != 0 ? PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS : PEI_OPENSSL_SHA_PATH_SSSE3;
}

/* 512 bytes at a 16-byte boundary. */
typedef struct {
  unsigned char    Bytes[512 + 15];
} VECTOR_STATE_AREA;

static void
RunKeepingVectorState (BLOCK_FUNCTION Function, void *Context, const void *Input, size_t Blocks)
{
  VECTOR_STATE_AREA  Area;
  unsigned char      *State;

  State = (unsigned char *)(((size_t)Area.Bytes + 15) & ~(size_t)15);
  __asm__ __volatile__ ("fxsave (%0)" : : "r" (State) : "memory");
  Function (Context, Input, Blocks);
  __asm__ __volatile__ ("fxrstor (%0)" : : "r" (State) : "memory");
}

void
sha256_block_data_order (void *Context, const void *Input, size_t Blocks)
{
  switch (PeiOpensslShaSelectedPath ()) {
    case PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS:
      RunKeepingVectorState (ShaExtensions_sha256_block_data_order, Context, Input, Blocks);
      break;
    case PEI_OPENSSL_SHA_PATH_SSSE3:
      RunKeepingVectorState (Ssse3_sha256_block_data_order, Context, Input, Blocks);
      break;
    default:
      General_sha256_block_data_order (Context, Input, Blocks);
      break;
  }
}

void
sha512_block_data_order (void *Context, const void *Input, size_t Blocks)
{
  switch (PeiOpensslShaSelectedPath ()) {
    case PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS:
    case PEI_OPENSSL_SHA_PATH_SSSE3:
      RunKeepingVectorState (Ssse3_sha512_block_data_order, Context, Input, Blocks);
      break;
    default:
      General_sha512_block_data_order (Context, Input, Blocks);
      break;
  }
}
