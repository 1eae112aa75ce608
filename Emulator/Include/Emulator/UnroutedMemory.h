// Device memory that firmware reaches with plain loads and stores (the frame
// buffer behind a display controller's BAR 0) at an address that nothing
// decodes now: the BAR sits outside every window above it, its decode is off,
// or its memory could not be mapped there.
//
// On the real fabric such a cycle is a master abort: a load reads all ones
// and a store is dropped. Here the address is simply not mapped, so the
// access faults; the fault handler lends the page a scratch copy filled with
// ones for exactly one instruction (single-stepped with the trap flag), then
// takes it away again, counting the load or store and, while a trace is
// taken, recording it. Faults anywhere else go on to whichever handler was
// there before (a crash stays a crash, the sanitizers keep theirs).
//
// A device claims its range while it is unrouted and releases it when its
// memory is mapped there; what a claim counted stays with its owner.
#pragma once

#include <cstddef>
#include <cstdint>

namespace Emu {

struct UnroutedAccesses {
  uint64_t Loads = 0;   // load instructions (one per repetition of a string instruction)
  uint64_t Stores = 0;  // store instructions, likewise
};

namespace UnroutedMemory {

// Claims [Base, Base + Length) for Owner, replacing Owner's earlier claim.
void Claim(const void *Owner, uintptr_t Base, size_t Length);
// Gives up Owner's range; its counts stay.
void Release(const void *Owner);
// Forgets Owner altogether (its counts too): call it before Owner goes away.
void Forget(const void *Owner);
UnroutedAccesses Counts(const void *Owner);

}  // namespace UnroutedMemory
}  // namespace Emu
