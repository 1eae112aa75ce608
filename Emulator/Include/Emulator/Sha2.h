// SHA-2 digests for the emulator, from libcrypto's digest contexts.
//
// libcrypto 3's one-shot SHA256()/SHA384()/SHA512() fetch the digest through
// the provider layer, and the first fetch in a process loads the default
// provider and the library configuration: about 1.8 ms, more than hashing a
// boot block's volumes. The context functions compute the same digests
// without that start-up.
#pragma once

#ifndef OPENSSL_SUPPRESS_DEPRECATED
#define OPENSSL_SUPPRESS_DEPRECATED
#endif
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>

namespace Emu {

using Sha2Function = uint8_t *(*)(const uint8_t *Data, size_t Size, uint8_t *Digest);

namespace Sha2Detail {

template <typename Context, int (*Init)(Context *), int (*Update)(Context *, const void *, size_t),
          int (*Final)(unsigned char *, Context *)>
uint8_t *Digest(const uint8_t *Data, size_t Size, uint8_t *Out) {
  Context C;
  if (Init(&C) != 1 || Update(&C, Data, Size) != 1 || Final(Out, &C) != 1) return nullptr;
  return Out;
}

}  // namespace Sha2Detail

inline constexpr Sha2Function Sha256 = Sha2Detail::Digest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final>;
inline constexpr Sha2Function Sha384 = Sha2Detail::Digest<SHA512_CTX, SHA384_Init, SHA384_Update, SHA384_Final>;
inline constexpr Sha2Function Sha512 = Sha2Detail::Digest<SHA512_CTX, SHA512_Init, SHA512_Update, SHA512_Final>;

}  // namespace Emu
