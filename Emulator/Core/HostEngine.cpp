// The host engine: firmware is host code, so an exported function is its own
// address and a call into firmware is a plain cdecl call on this thread.
#include <cstdio>
#include <cstdlib>

#include "Emulator/FirmwareEngine.h"

namespace Emu {

uint32_t HostEngine::Export(const void *Function, const char *) {
  return uint32_t(reinterpret_cast<uintptr_t>(Function));
}

uint64_t HostEngine::Call(Processor &, uint32_t Function, std::initializer_list<uint32_t> Args) {
  using W = uint32_t;
  const W *A = Args.begin();
  void *At = reinterpret_cast<void *>(uintptr_t(Function));
  // Every firmware function is cdecl on 32-bit words: the caller pushes the
  // words and cleans up, so a call through the word-count signature is the
  // call firmware would make.
  switch (Args.size()) {
    case 0:
      return reinterpret_cast<uint64_t (*)()>(At)();
    case 1:
      return reinterpret_cast<uint64_t (*)(W)>(At)(A[0]);
    case 2:
      return reinterpret_cast<uint64_t (*)(W, W)>(At)(A[0], A[1]);
    case 3:
      return reinterpret_cast<uint64_t (*)(W, W, W)>(At)(A[0], A[1], A[2]);
    case 4:
      return reinterpret_cast<uint64_t (*)(W, W, W, W)>(At)(A[0], A[1], A[2], A[3]);
    case 5:
      return reinterpret_cast<uint64_t (*)(W, W, W, W, W)>(At)(A[0], A[1], A[2], A[3], A[4]);
    case 6:
      return reinterpret_cast<uint64_t (*)(W, W, W, W, W, W)>(At)(A[0], A[1], A[2], A[3], A[4], A[5]);
    default:
      std::fputs("host engine: a firmware call with more than six argument words\n", stderr);
      std::abort();
  }
}

uint64_t HostEngine::ReadMm7(Processor &) {
  uint64_t Value;
  __asm__ __volatile__("movq %%mm7, %0\n\temms" : "=m"(Value) : : "memory");
  return Value;
}

}  // namespace Emu
