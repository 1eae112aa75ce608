// Which vector extensions this kernel carries out for a 32-bit guest. A
// kernel that runs the guest on the core carries out whatever the processor
// has; one that carries it out by instruction emulation may refuse them (this
// machine's refuses SSSE3). Each extension is tried once per process in a VM
// of its own, on its instructions, and counts only when they ran to the end
// with the processor's own results.
#pragma once

#include "Emulator/KvmEngine.h"

namespace Emu::Kvm {

const GuestVectorExtensions &ProbeGuestVectorExtensions();

// This processor's CPUID leaf (subleaf 0).
void HostFeatures(uint32_t Leaf, uint32_t Registers[4]);
// Clears from leaf 1 or 7 the vector extensions a guest that cannot run
// SSSE3 (Ssse3 false) or the SHA extensions (Sha false) must not see.
void WithholdVectorExtensions(uint32_t Leaf, uint32_t Registers[4], bool Ssse3, bool Sha);

}  // namespace Emu::Kvm
