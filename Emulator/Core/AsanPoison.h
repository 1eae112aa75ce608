// AddressSanitizer's view of the emulated RAM. The emulator maps that RAM
// itself, so the sanitizer sees none of it unless it is told: the HOB memory
// poisons what no one owns and unpoisons what it hands out. Compiles to
// nothing outside the sanitizer and fuzz builds. The fuzz build leaves the
// emulator uninstrumented but links the runtime, so it asks for the marks
// with PEI_POISON_MEMORY.
#pragma once

#include <cstddef>

#if defined(__SANITIZE_ADDRESS__) || defined(PEI_POISON_MEMORY)
#define PEI_ASAN_POISONING 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PEI_ASAN_POISONING 1
#endif
#endif

#ifdef PEI_ASAN_POISONING
#include <sanitizer/asan_interface.h>
#endif

namespace Emu {

// Poisoned bytes are no one's: any access to them is a report. Regions
// start 8-byte aligned; an unpoisoned one may end anywhere (the sanitizer
// keeps the bytes after its end in the last 8-byte granule poisoned).
inline void MarkRam(const void *Address, size_t Size, bool Owned) {
#ifdef PEI_ASAN_POISONING
  if (Owned) {
    __asan_unpoison_memory_region(Address, Size);
  } else {
    __asan_poison_memory_region(Address, Size);
  }
#else
  (void)Address;
  (void)Size;
  (void)Owned;
#endif
}

}  // namespace Emu
