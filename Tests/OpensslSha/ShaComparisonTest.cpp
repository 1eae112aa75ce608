// OpenSSL's SHA-2 as the firmware images build it (freestanding, each path
// compiled for the host) against the host's libcrypto: the FIPS 180-4
// examples and random messages of random lengths, whole and in pieces, for
// SHA-256, SHA-384 and SHA-512. The CPUID path (the image's) runs each of its
// builds in turn as well as the one CPUID chooses, and leaves the caller's
// x87/MMX/SSE state as it found it.
#include <gtest/gtest.h>

#include <cpuid.h>
#include <openssl/evp.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "OpensslShaPaths.h"
#include "../Include/VectorState.h"

namespace {

using Bytes = std::vector<uint8_t>;

enum class Algorithm { Sha256, Sha384, Sha512 };

struct Path {
  const char *Name;
  int Forced;   // the CPUID path's build this entry runs (-1: CPUID's choice); other paths: -1
  int (*Init256)(SHA256_CTX *);
  int (*Update256)(SHA256_CTX *, const void *, size_t);
  int (*Final256)(unsigned char *, SHA256_CTX *);
  int (*Init384)(SHA512_CTX *);
  int (*Update384)(SHA512_CTX *, const void *, size_t);
  int (*Final384)(unsigned char *, SHA512_CTX *);
  int (*Init512)(SHA512_CTX *);
  int (*Update512)(SHA512_CTX *, const void *, size_t);
  int (*Final512)(unsigned char *, SHA512_CTX *);
};

#define FORCED_PATH(Name, Label, Forced)                                                               \
  Path {                                                                                               \
    Label, Forced, Name##_SHA256_Init, Name##_SHA256_Update, Name##_SHA256_Final, Name##_SHA384_Init,          \
        Name##_SHA384_Update, Name##_SHA384_Final, Name##_SHA512_Init, Name##_SHA512_Update,           \
        Name##_SHA512_Final                                                                            \
  }

#define PATH(Name) FORCED_PATH(Name, #Name, -1)

const Path kPaths[] = {
    PATH(C),
    PATH(Asm386),
    PATH(AsmCapability),
    FORCED_PATH(AsmCpuid, "AsmCpuid as chosen", -1),
    FORCED_PATH(AsmCpuid, "AsmCpuid general registers", PEI_OPENSSL_SHA_PATH_GENERAL),
    FORCED_PATH(AsmCpuid, "AsmCpuid SSSE3", PEI_OPENSSL_SHA_PATH_SSSE3),
    FORCED_PATH(AsmCpuid, "AsmCpuid SHA extensions", PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS),
};
constexpr size_t kCapabilityPath = 2;

// The build the CPUID path takes on this processor, from the host's CPUID.
int HostCpuidPath() {
  unsigned Eax, Ebx, Ecx, Edx;
  __cpuid(1, Eax, Ebx, Ecx, Edx);
  const unsigned Needed = 1u << 23 | 1u << 24 | 1u << 26;   // MMX, FXSR, SSE2
  if ((Edx & Needed) != Needed || (Ecx & (1u << 9)) == 0)
    return PEI_OPENSSL_SHA_PATH_GENERAL;
  if (__get_cpuid_max(0, nullptr) < 7)
    return PEI_OPENSSL_SHA_PATH_SSSE3;
  __cpuid_count(7, 0, Eax, Ebx, Ecx, Edx);
  return (Ebx & (1u << 29)) != 0 ? PEI_OPENSSL_SHA_PATH_SHA_EXTENSIONS : PEI_OPENSSL_SHA_PATH_SSSE3;
}

// Whether this processor can run the path's code (a forced build needs at
// least the extensions it was built for).
bool Runs(const Path &P) { return P.Forced <= HostCpuidPath(); }

// Makes the CPUID path take P's build (or CPUID's choice) while it lives.
class ForcedPathScope {
public:
  explicit ForcedPathScope(const Path &P) { AsmCpuid_PeiOpensslShaForcePath(P.Forced); }
  ~ForcedPathScope() { AsmCpuid_PeiOpensslShaForcePath(-1); }
  ForcedPathScope(const ForcedPathScope &) = delete;
  ForcedPathScope &operator=(const ForcedPathScope &) = delete;
};

// In bytes: 384 bits are 48.
size_t DigestSize(Algorithm Which) {
  return Which == Algorithm::Sha256 ? 32 : Which == Algorithm::Sha384 ? 48 : 64;
}

// The message in pieces ending at Cuts (ascending offsets), through the path's
// init, update and final; every call must succeed.
Bytes PathDigest(const Path &P, Algorithm Which, const uint8_t *Data, size_t Size, const std::vector<size_t> &Cuts = {}) {
  Bytes Digest(DigestSize(Which));
  ForcedPathScope Forced(P);
  SHA256_CTX Context256;
  SHA512_CTX Context512;
  bool Ok = Which == Algorithm::Sha256   ? P.Init256(&Context256) == 1
            : Which == Algorithm::Sha384 ? P.Init384(&Context512) == 1
                                         : P.Init512(&Context512) == 1;
  size_t Start = 0;
  std::vector<size_t> Ends = Cuts;
  Ends.push_back(Size);
  for (size_t End : Ends) {
    const size_t Length = End - Start;
    Ok &= Which == Algorithm::Sha256   ? P.Update256(&Context256, Data + Start, Length) == 1
          : Which == Algorithm::Sha384 ? P.Update384(&Context512, Data + Start, Length) == 1
                                       : P.Update512(&Context512, Data + Start, Length) == 1;
    Start = End;
  }
  Ok &= Which == Algorithm::Sha256   ? P.Final256(Digest.data(), &Context256) == 1
        : Which == Algorithm::Sha384 ? P.Final384(Digest.data(), &Context512) == 1
                                     : P.Final512(Digest.data(), &Context512) == 1;
  EXPECT_TRUE(Ok) << P.Name;
  return Digest;
}

// The reference value: libcrypto's one-shot digest, with no pieces and no context of our own.
Bytes HostDigest(Algorithm Which, const uint8_t *Data, size_t Size) {
  const EVP_MD *Md = Which == Algorithm::Sha256 ? EVP_sha256() : Which == Algorithm::Sha384 ? EVP_sha384() : EVP_sha512();
  Bytes Digest(EVP_MD_get_size(Md));
  unsigned int Length = 0;
  EXPECT_EQ(EVP_Digest(Data, Size, Digest.data(), &Length, Md, nullptr), 1);
  EXPECT_EQ(Length, Digest.size());
  return Digest;
}

// Takes two digits at a time and stops at the end of the string; a lone last digit is dropped, so
// "abc" gives the single byte 0xAB.
Bytes FromHex(const char *Hex) {
  Bytes Out;
  for (size_t Index = 0; Hex[Index] != 0 && Hex[Index + 1] != 0; Index += 2)
    Out.push_back(uint8_t(std::stoul(std::string(Hex + Index, 2), nullptr, 16)));
  return Out;
}

struct Example {
  Algorithm Which;
  std::string Message;
  const char *Digest;
};

// FIPS 180-4's examples (the NIST example values for one and two blocks).
const Example kExamples[] = {
    {Algorithm::Sha256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {Algorithm::Sha256, "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {Algorithm::Sha384, "abc",
     "cb00753f45a35e8bb5a03d699ac65007272c32ab0eded1631a8b605a43ff5bed8086072ba1e7cc2358baeca134c825a7"},
    {Algorithm::Sha384,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "09330c33f71147e83d192fc782cd1b4753111b173b3b05d22fa08086e3b0f712fcc7c71a557e2db966c3e9fa91746039"},
    {Algorithm::Sha512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd"
     "454d4423643ce80e2a9ac94fa54ca49f"},
    {Algorithm::Sha512,
     "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433a"
     "c7d329eeb6dd26545e96e55b874be909"},
};

TEST(OpensslShaFreestanding, FipsExamplesGiveTheStandardsDigests) {
  for (const Path &P : kPaths) {
    if (!Runs(P))
      continue;
    for (const Example &Case : kExamples) {
      SCOPED_TRACE(std::string(P.Name) + ": " + Case.Message.substr(0, 8));
      const auto *Data = reinterpret_cast<const uint8_t *>(Case.Message.data());
      EXPECT_EQ(PathDigest(P, Case.Which, Data, Case.Message.size()), FromHex(Case.Digest));
      EXPECT_EQ(HostDigest(Case.Which, Data, Case.Message.size()), FromHex(Case.Digest));
    }
  }
}

// Every length up to a few blocks (where the padding moves between blocks),
// then random lengths up to 40 KiB at random misalignments, whole and in
// random pieces.
TEST(OpensslShaFreestanding, RandomMessagesMatchTheHostLibcrypto) {
  std::mt19937 Random(20240611);
  Bytes Buffer(40 * 1024 + 16);
  for (auto &Byte : Buffer)
    Byte = uint8_t(Random());
  std::vector<std::pair<size_t, size_t>> Messages;   // offset, length
  for (size_t Length = 0; Length <= 300; ++Length)
    Messages.push_back({Length % 8, Length});
  for (int Count = 0; Count < 40; ++Count)
    Messages.push_back({Random() % 8, Random() % (40 * 1024)});

  for (Algorithm Which : {Algorithm::Sha256, Algorithm::Sha384, Algorithm::Sha512}) {
    for (const auto &[Offset, Length] : Messages) {
      const uint8_t *Data = Buffer.data() + Offset;
      const Bytes Expected = HostDigest(Which, Data, Length);
      std::vector<size_t> Cuts;
      for (size_t Cut = Length == 0 ? 1 : Random() % (Length + 1); Cut < Length; Cut += 1 + Random() % 300)
        Cuts.push_back(Cut);
      for (const Path &P : kPaths) {
        if (!Runs(P))
          continue;
        SCOPED_TRACE(testing::Message() << P.Name << " SHA-" << DigestSize(Which) * 8 << " length " << Length);
        EXPECT_EQ(PathDigest(P, Which, Data, Length), Expected);
        EXPECT_EQ(PathDigest(P, Which, Data, Length, Cuts), Expected);
      }
    }
  }
}

// The capability path under narrower vectors: each of its code paths the
// processor offers (SHA extensions, AVX, SSSE3, the SSE2/MMX path, and plain
// integer code), by clearing capability bits only.
TEST(OpensslShaFreestanding, CapabilityPathAgreesOnEveryCodePathItCanTake) {
  struct Mask {
    const char *Name;
    unsigned Word;
    uint32_t Bits;
  };
  constexpr Mask kMasks[] = {
      {"as probed", 0, 0},
      {"no SHA extensions", 2, 1u << 29},
      {"no AVX", 1, 1u << 28},
      {"no SSSE3", 1, 1u << 9},
      {"no XMM registers", 0, 1u << 24},
      {"no SSE2", 0, 1u << 26},
  };
  Bytes Data(5000);
  std::mt19937 Random(7);
  for (auto &Byte : Data)
    Byte = uint8_t(Random());
  const Path &Capability = kPaths[kCapabilityPath];
  ASSERT_STREQ(Capability.Name, "AsmCapability");
  PathDigest(Capability, Algorithm::Sha256, Data.data(), 1);   // the probe has run (initialisation entry)
  unsigned int Saved[4];
  std::memcpy(Saved, AsmCapability_OPENSSL_ia32cap_P, sizeof Saved);
  ASSERT_NE(Saved[0] & (1u << 10), 0u) << "capability vector not filled in";
  for (const Mask &Case : kMasks) {
    SCOPED_TRACE(Case.Name);
    AsmCapability_OPENSSL_ia32cap_P[Case.Word] &= ~Case.Bits;
    for (Algorithm Which : {Algorithm::Sha256, Algorithm::Sha384, Algorithm::Sha512}) {
      for (size_t Length : {size_t(0), size_t(63), size_t(64), size_t(200), Data.size()})
        EXPECT_EQ(PathDigest(Capability, Which, Data.data(), Length), HostDigest(Which, Data.data(), Length));
    }
  }
  std::memcpy(AsmCapability_OPENSSL_ia32cap_P, Saved, sizeof Saved);
}

// The image's choice is CPUID's: on this processor the build its leaves name.
TEST(OpensslShaFreestanding, CpuidPathTakesTheBuildThisProcessorsCpuidNames) {
  EXPECT_EQ(AsmCpuid_PeiOpensslShaSelectedPath(), HostCpuidPath());
}

// One digest, init to final, in a single stretch of code that sets the x87,
// MMX and SSE state from Before (FXRSTOR) first and saves it into After
// (FXSAVE) last, so that nothing but the digest runs in between.
struct DigestCall {
  int (*Init)(void *);
  int (*Update)(void *, const void *, size_t);
  int (*Final)(unsigned char *, void *);
  void *Context;
  const void *Data;
  size_t Length;
  unsigned char *Digest;
};
static_assert(sizeof(DigestCall) == 28);

extern "C" void RunDigestBetweenStates(const DigestCall *Call, const void *Before, void *After);
asm(R"(
  .text
  .globl RunDigestBetweenStates
  .type RunDigestBetweenStates, @function
RunDigestBetweenStates:
  pushl %ebx
  pushl %esi
  movl 12(%esp), %esi
  movl 16(%esp), %eax
  fxrstor (%eax)
  pushl 12(%esi)
  call *0(%esi)
  addl $4, %esp
  pushl 20(%esi)
  pushl 16(%esi)
  pushl 12(%esi)
  call *4(%esi)
  addl $12, %esp
  pushl 12(%esi)
  pushl 24(%esi)
  call *8(%esi)
  addl $8, %esp
  movl 20(%esp), %eax
  fxsave (%eax)
  popl %esi
  popl %ebx
  ret
  .size RunDigestBetweenStates, .-RunDigestBetweenStates
)");

// IA32 firmware calls may change EAX, ECX and EDX; every other register is
// the caller's, MM7 (the interface-slot data address) and the XMM registers
// among them. Each build of the CPUID path, for each digest, leaves the
// state exactly as it found it: with the x87 stack empty (tag word 0, as
// after EMMS) and with every MMX register in use.
TEST(OpensslShaFreestanding, CpuidPathKeepsTheCallersVectorState) {
  const PeiTest::VectorState Template = PeiTest::SavedVectorState();
  Bytes Data(3000);
  std::mt19937 Random(99);
  for (auto &Byte : Data)
    Byte = uint8_t(Random());

  for (const uint8_t Tags : {uint8_t(0x00), uint8_t(0xFF)}) {
    const PeiTest::VectorState Before = PeiTest::RandomVectorState(Template, Random, Tags);
    for (const Path &P : kPaths) {
      if (std::string(P.Name).rfind("AsmCpuid", 0) != 0 || !Runs(P))
        continue;
      ForcedPathScope Forced(P);
      for (Algorithm Which : {Algorithm::Sha256, Algorithm::Sha384, Algorithm::Sha512}) {
        SCOPED_TRACE(testing::Message() << P.Name << " SHA-" << DigestSize(Which) * 8 << " tags " << int(Tags));
        SHA512_CTX Context;   // the larger of the two contexts
        Bytes Digest(DigestSize(Which));
        DigestCall Call{nullptr, nullptr, nullptr, &Context, Data.data(), Data.size(), Digest.data()};
        if (Which == Algorithm::Sha256) {
          Call.Init = reinterpret_cast<int (*)(void *)>(P.Init256);
          Call.Update = reinterpret_cast<int (*)(void *, const void *, size_t)>(P.Update256);
          Call.Final = reinterpret_cast<int (*)(unsigned char *, void *)>(P.Final256);
        } else if (Which == Algorithm::Sha384) {
          Call.Init = reinterpret_cast<int (*)(void *)>(P.Init384);
          Call.Update = reinterpret_cast<int (*)(void *, const void *, size_t)>(P.Update384);
          Call.Final = reinterpret_cast<int (*)(unsigned char *, void *)>(P.Final384);
        } else {
          Call.Init = reinterpret_cast<int (*)(void *)>(P.Init512);
          Call.Update = reinterpret_cast<int (*)(void *, const void *, size_t)>(P.Update512);
          Call.Final = reinterpret_cast<int (*)(unsigned char *, void *)>(P.Final512);
        }
        PeiTest::VectorState After;
        RunDigestBetweenStates(&Call, Before.Bytes, After.Bytes);
        EXPECT_EQ(PeiTest::ChangedVectorState(Before, After), "");
        EXPECT_EQ(Digest, HostDigest(Which, Data.data(), Data.size()));
      }
    }
  }
  PeiTest::RestoreVectorState(Template);
}

} // namespace
