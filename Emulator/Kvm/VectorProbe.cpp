#include "VectorProbe.h"

#include <cpuid.h>
#include <sys/mman.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "KvmVm.h"

namespace Emu::Kvm {
namespace {

constexpr uint32_t kPageSize = 0x1000;
constexpr uint32_t kDataOffset = 0x800;  // the probe's operands and results, after its code
constexpr uint8_t kDonePort = 0x80;
constexpr uint32_t kSsse3Edx = 1u << 23 | 1u << 24 | 1u << 25 | 1u << 26;  // CPUID 1 EDX: MMX, FXSR, SSE, SSE2
constexpr uint32_t kSsse3Ecx = 1u << 9;                                    // CPUID 1 ECX: SSSE3
constexpr uint32_t kShaEbx = 1u << 29;                                     // CPUID 7 EBX: SHA

// The vector extensions withheld from a guest that cannot run SSSE3. Leaf 1
// ECX: SSE3, PCLMULQDQ, SSSE3, FMA, SSE4.1, SSE4.2, AES, AVX, F16C (XSAVE
// stays: this machine's kernel puts back all of its own bits when it is
// missing). EDX: SSE, SSE2 (MMX stays: MM7 holds the interface-slot data).
// Leaf 7 EBX: AVX2, AVX-512, SHA; ECX and EDX: the AVX-512 and vector
// AES/CLMUL/GFNI extensions.
constexpr uint32_t kVectorLeaf1Ecx = 0x32181203;
constexpr uint32_t kVectorLeaf1Edx = 1u << 25 | 1u << 26;
constexpr uint32_t kVectorLeaf7Ebx = 0xFC230020;
constexpr uint32_t kVectorLeaf7Ecx = 0x00005F42;
constexpr uint32_t kVectorLeaf7Edx = 0x0380010C;

using Block = std::array<uint8_t, 16>;

// The operands: A at +0, B at +16; results from +32.
constexpr Block kA = {0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF};
constexpr Block kB = {0x0F, 0x8E, 0x0D, 0x0C, 0x03, 0x0A, 0x09, 0x88, 0x07, 0x06, 0x05, 0x04, 0x83, 0x02, 0x01, 0x00};

void Put32(std::vector<uint8_t> &Code, uint32_t Value) {
  for (int Shift = 0; Shift < 32; Shift += 8) Code.push_back(uint8_t(Value >> Shift));
}

// An instruction whose last four bytes are the absolute address Data + Offset.
void Emit(std::vector<uint8_t> &Code, std::initializer_list<uint8_t> Bytes, uint32_t Data, uint32_t Offset) {
  Code.insert(Code.end(), Bytes);
  Put32(Code, Data + Offset);
}

// SSSE3 as OpenSSL's SSSE3 paths use it (SSE2 loads and stores, PSHUFB,
// PALIGNR, MMX PADDQ and EMMS), and the SSE2 mask EarlyVideo's read-back
// builds and applies (PCMPEQD, PSRLD, PAND): result block at +32, MM2 at +48.
std::vector<uint8_t> Ssse3Code(uint32_t Data) {
  std::vector<uint8_t> C;
  Emit(C, {0xF3, 0x0F, 0x6F, 0x05}, Data, 0);        // movdqu xmm0, [A]
  Emit(C, {0xF3, 0x0F, 0x6F, 0x0D}, Data, 16);       // movdqu xmm1, [B]
  C.insert(C.end(), {0x66, 0x0F, 0x38, 0x00, 0xC1});  // pshufb xmm0, xmm1
  C.insert(C.end(), {0x66, 0x0F, 0x3A, 0x0F, 0xC1, 0x04});  // palignr xmm0, xmm1, 4
  C.insert(C.end(), {0x66, 0x0F, 0x76, 0xD2});        // pcmpeqd xmm2, xmm2
  C.insert(C.end(), {0x66, 0x0F, 0x72, 0xD2, 0x08});  // psrld xmm2, 8
  C.insert(C.end(), {0x66, 0x0F, 0xDB, 0xC2});        // pand xmm0, xmm2
  Emit(C, {0xF3, 0x0F, 0x7F, 0x05}, Data, 32);       // movdqu [+32], xmm0
  Emit(C, {0x0F, 0x6F, 0x15}, Data, 0);              // movq mm2, [A]
  C.insert(C.end(), {0x0F, 0xD4, 0xD2});             // paddq mm2, mm2
  Emit(C, {0x0F, 0x7F, 0x15}, Data, 48);             // movq [+48], mm2
  C.insert(C.end(), {0x0F, 0x77});                   // emms
  C.insert(C.end(), {0xE6, kDonePort});              // out 0x80, al
  return C;
}

// The SHA-256 extensions: result block at +32.
std::vector<uint8_t> ShaCode(uint32_t Data) {
  std::vector<uint8_t> C;
  Emit(C, {0xF3, 0x0F, 0x6F, 0x05}, Data, 0);        // movdqu xmm0, [A]
  Emit(C, {0xF3, 0x0F, 0x6F, 0x0D}, Data, 16);       // movdqu xmm1, [B]
  Emit(C, {0xF3, 0x0F, 0x6F, 0x15}, Data, 0);        // movdqu xmm2, [A]
  C.insert(C.end(), {0x0F, 0x38, 0xCB, 0xCA});       // sha256rnds2 xmm1, xmm2 (xmm0)
  C.insert(C.end(), {0x0F, 0x38, 0xCC, 0xCA});       // sha256msg1 xmm1, xmm2
  C.insert(C.end(), {0x0F, 0x38, 0xCD, 0xCA});       // sha256msg2 xmm1, xmm2
  Emit(C, {0xF3, 0x0F, 0x7F, 0x0D}, Data, 32);       // movdqu [+32], xmm1
  C.insert(C.end(), {0xE6, kDonePort});              // out 0x80, al
  return C;
}

// CPUID leaves 1 and 7 as the guest sees them: leaf 1 ECX, EDX and leaf 7
// EBX at +32.
std::vector<uint8_t> CpuidCode(uint32_t Data) {
  std::vector<uint8_t> C;
  C.insert(C.end(), {0xB8, 0x01, 0x00, 0x00, 0x00});  // mov eax, 1
  C.insert(C.end(), {0x31, 0xC9});                    // xor ecx, ecx
  C.insert(C.end(), {0x0F, 0xA2});                    // cpuid
  Emit(C, {0x89, 0x0D}, Data, 32);                    // mov [+32], ecx
  Emit(C, {0x89, 0x15}, Data, 36);                    // mov [+36], edx
  C.insert(C.end(), {0xB8, 0x07, 0x00, 0x00, 0x00});  // mov eax, 7
  C.insert(C.end(), {0x31, 0xC9});                    // xor ecx, ecx
  C.insert(C.end(), {0x0F, 0xA2});                    // cpuid
  Emit(C, {0x89, 0x1D}, Data, 40);                    // mov [+40], ebx
  C.insert(C.end(), {0xE6, kDonePort});               // out 0x80, al
  return C;
}

// The same computations on this process's processor.
__attribute__((target("ssse3"))) std::vector<uint8_t> Ssse3Expected() {
  Block Out;
  asm volatile("movdqu %1, %%xmm0\n\tmovdqu %2, %%xmm1\n\tpshufb %%xmm1, %%xmm0\n\t"
               "palignr $4, %%xmm1, %%xmm0\n\tpcmpeqd %%xmm2, %%xmm2\n\tpsrld $8, %%xmm2\n\t"
               "pand %%xmm2, %%xmm0\n\tmovdqu %%xmm0, %0"
               : "=m"(Out) : "m"(kA), "m"(kB) : "xmm0", "xmm1", "xmm2");
  uint64_t A;
  std::memcpy(&A, kA.data(), 8);
  const uint64_t Twice = A + A;
  std::vector<uint8_t> Result(Out.begin(), Out.end());
  for (int Shift = 0; Shift < 64; Shift += 8) Result.push_back(uint8_t(Twice >> Shift));
  return Result;
}

__attribute__((target("sha"))) std::vector<uint8_t> ShaExpected() {
  Block Out;
  asm volatile("movdqu %1, %%xmm0\n\tmovdqu %2, %%xmm1\n\tmovdqu %1, %%xmm2\n\t"
               "sha256rnds2 %%xmm0, %%xmm2, %%xmm1\n\tsha256msg1 %%xmm2, %%xmm1\n\t"
               "sha256msg2 %%xmm2, %%xmm1\n\tmovdqu %%xmm1, %0"
               : "=m"(Out) : "m"(kA), "m"(kB) : "xmm0", "xmm1", "xmm2");
  return {Out.begin(), Out.end()};
}

// A page of this process's memory, the guest's at the same address.
class ProbePage {
public:
  ProbePage() {
    void *Page = mmap(nullptr, kPageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Page == MAP_FAILED) throw std::runtime_error("KVM vector probe: no page");
    mBase = static_cast<uint8_t *>(Page);
  }
  ~ProbePage() { munmap(mBase, kPageSize); }
  ProbePage(const ProbePage &) = delete;
  ProbePage &operator=(const ProbePage &) = delete;
  uint8_t *Bytes() const { return mBase; }
  uint32_t Address() const { return uint32_t(reinterpret_cast<uintptr_t>(mBase)); }

private:
  uint8_t *mBase;
};

const char *ExitReasonName(uint32_t Reason) {
  switch (Reason) {
    case KVM_EXIT_INTERNAL_ERROR: return "the kernel could not carry it out (emulation failure)";
    case KVM_EXIT_SHUTDOWN: return "it faulted";
    case KVM_EXIT_FAIL_ENTRY: return "the guest could not be entered";
    default: return "it stopped early";
  }
}

// Runs the code MakeCode gives in a VM of its own, in flat protected mode
// with SSE enabled and no IDT (any exception shuts the guest down), CPUID
// showing this processor's leaves (Withhold: without the vector extensions),
// and compares what it stored with Expected (Stored: gets it). Empty when it
// ran to the end with those results.
std::string Try(std::vector<uint8_t> (*MakeCode)(uint32_t Data), const std::vector<uint8_t> &Expected,
                bool Withhold = false, std::vector<uint8_t> *Stored = nullptr) {
  ProbePage Page;
  const std::vector<uint8_t> Code = MakeCode(Page.Address() + kDataOffset);
  std::memcpy(Page.Bytes(), Code.data(), Code.size());
  std::memcpy(Page.Bytes() + kDataOffset, kA.data(), 16);
  std::memcpy(Page.Bytes() + kDataOffset + 16, kB.data(), 16);
  Vm Machine;
  Machine.MapRam(Page.Address(), kPageSize, false);
  Vcpu Cpu(Machine, 0);
  std::vector<kvm_cpuid_entry2> Leaves;
  for (uint32_t Leaf : {0u, 1u, 7u}) {
    kvm_cpuid_entry2 E{};
    E.function = Leaf;
    E.flags = Leaf == 7 ? KVM_CPUID_FLAG_SIGNIFCANT_INDEX : 0;
    uint32_t R[4];
    __cpuid_count(Leaf, 0, R[0], R[1], R[2], R[3]);
    if (Withhold) WithholdVectorExtensions(Leaf, R, false, false);
    E.eax = R[0];
    E.ebx = R[1];
    E.ecx = R[2];
    E.edx = R[3];
    Leaves.push_back(E);
  }
  Cpu.SetCpuid(Leaves);
  Cpu.SetFlatProtectedMode({Page.Address(), 0, Page.Address(), 0, true});
  kvm_regs R = Cpu.Regs();
  R.rip = Page.Address();
  R.rsp = Page.Address() + kPageSize;
  Cpu.SetRegs(R);
  for (int Attempt = 0; Attempt < 1000 && !Cpu.Enter(); ++Attempt) {
  }
  const kvm_run &Run = Cpu.Run();
  if (Run.exit_reason != KVM_EXIT_IO || Run.io.port != kDonePort) return ExitReasonName(Run.exit_reason);
  if (Stored != nullptr) Stored->assign(Page.Bytes() + kDataOffset + 32, Page.Bytes() + kDataOffset + 48);
  if (!Expected.empty() && std::memcmp(Page.Bytes() + kDataOffset + 32, Expected.data(), Expected.size()) != 0)
    return "its results differ from the processor's";
  return {};
}

// Whether the kernel shows withheld extensions in CPUID all the same (some
// kernels add their own feature bits to the leaves they are given).
void NoteCpuidRegardless(GuestVectorExtensions &Result) {
  std::vector<uint8_t> Seen;
  if (!Try(CpuidCode, {}, true, &Seen).empty() || Seen.size() < 12) return;
  uint32_t Ecx, Edx, Ebx;
  std::memcpy(&Ecx, Seen.data(), 4);
  std::memcpy(&Edx, Seen.data() + 4, 4);
  std::memcpy(&Ebx, Seen.data() + 8, 4);
  Result.KernelShowsWithheld = (Ecx & kSsse3Ecx) != 0 || (Ebx & kShaEbx) != 0;
  if (Result.KernelShowsWithheld)
    Result.Why += "; the kernel shows SSSE3 or SHA in CPUID whatever leaves it is given";
}

const std::vector<std::string> kWithheldNames = {"sse", "sse2", "sse3", "pclmulqdq", "ssse3", "fma", "sse4_1", "sse4_2",
                                                  "aes", "avx", "f16c", "avx2", "avx512", "sha_ni", "vaes", "gfni"};

GuestVectorExtensions Probe() {
  GuestVectorExtensions Result;
  unsigned Eax, Ebx, Ecx, Edx;
  __cpuid(1, Eax, Ebx, Ecx, Edx);
  const bool HostSsse3 = (Edx & kSsse3Edx) == kSsse3Edx && (Ecx & kSsse3Ecx) != 0;
  bool HostSha = false;
  if (__get_cpuid_max(0, nullptr) >= 7) {
    __cpuid_count(7, 0, Eax, Ebx, Ecx, Edx);
    HostSha = (Ebx & kShaEbx) != 0;
  }
  if (!HostSsse3) {
    Result.Withheld = kWithheldNames;
    Result.Why = "this processor has no SSSE3";
    return Result;
  }
  const std::string Ssse3Failure = Try(Ssse3Code, Ssse3Expected());
  Result.Ssse3 = Ssse3Failure.empty();
  if (!Result.Ssse3) {
    Result.Withheld = kWithheldNames;
    Result.Why = "SSSE3 in a 32-bit guest: " + Ssse3Failure + "; CR4 leaves SSE disabled (OSFXSR clear)";
    NoteCpuidRegardless(Result);
    return Result;
  }
  Result.Shown = {"mmx", "fxsr", "sse", "sse2", "ssse3"};
  if (!HostSha) {
    Result.Withheld = {"sha_ni"};
    Result.Why = "the guest runs SSSE3; this processor has no SHA extensions";
    return Result;
  }
  const std::string ShaFailure = Try(ShaCode, ShaExpected());
  Result.Sha = ShaFailure.empty();
  if (Result.Sha) {
    Result.Shown.push_back("sha_ni");
    Result.Why = "the guest runs SSSE3 and the SHA extensions";
  } else {
    Result.Withheld = {"sha_ni"};
    Result.Why = "SHA extensions in a 32-bit guest: " + ShaFailure;
  }
  return Result;
}

}  // namespace

void HostFeatures(uint32_t Leaf, uint32_t Registers[4]) {
  __cpuid_count(Leaf, 0, Registers[0], Registers[1], Registers[2], Registers[3]);
}

void WithholdVectorExtensions(uint32_t Leaf, uint32_t Registers[4], bool Ssse3, bool Sha) {
  if (Leaf == 1 && !Ssse3) {
    Registers[2] &= ~kVectorLeaf1Ecx;
    Registers[3] &= ~kVectorLeaf1Edx;
  }
  if (Leaf == 7 && !Ssse3) {
    Registers[1] &= ~kVectorLeaf7Ebx;
    Registers[2] &= ~kVectorLeaf7Ecx;
    Registers[3] &= ~kVectorLeaf7Edx;
  }
  if (Leaf == 7 && !Sha) Registers[1] &= ~kShaEbx;
}

const GuestVectorExtensions &ProbeGuestVectorExtensions() {
  static const GuestVectorExtensions Extensions = Probe();
  return Extensions;
}

}  // namespace Emu::Kvm
