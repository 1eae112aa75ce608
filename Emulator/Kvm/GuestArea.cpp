#include "GuestArea.h"

#include <sys/mman.h>

#include <cstring>
#include <stdexcept>

namespace Emu::Kvm {
namespace {

constexpr uint8_t kMovEaxImm32 = 0xB8;
constexpr uint8_t kOutImm8Eax = 0xE7;
constexpr uint8_t kOutImm8Al = 0xE6;
constexpr uint8_t kRet = 0xC3;
constexpr uint8_t kHlt = 0xF4;

// Flat descriptors: base 0, limit 0xFFFFF pages, 32-bit, present, ring 0.
constexpr uint64_t kNullDescriptor = 0;
constexpr uint64_t kCodeDescriptor = 0x00CF9B000000FFFFull;  // execute/read
constexpr uint64_t kDataDescriptor = 0x00CF93000000FFFFull;  // read/write
constexpr uint16_t kCodeSelector = 0x08;
// 32-bit interrupt gate, present, ring 0.
constexpr uint16_t kInterruptGate = 0x8E00;

void Put32(uint8_t *At, uint32_t Value) { std::memcpy(At, &Value, 4); }

// mov eax, Value; out Port, eax; then Last (ret or hlt).
void WriteStub(uint8_t *At, uint32_t Value, uint8_t Last) {
  At[0] = kMovEaxImm32;
  Put32(At + 1, Value);
  At[5] = kOutImm8Eax;
  At[6] = uint8_t(GuestArea::kServicePort);
  At[7] = Last;
}

}  // namespace

GuestArea::GuestArea(unsigned Processors, uint32_t PreferredBase) : mProcessors(Processors) {
  if (Processors == 0 || Processors > kMaxProcessors) throw std::invalid_argument("KVM engine: 1 to 64 processors");
  mSize = kStacks + kBspStackSize + (Processors - 1) * kApStackSize;
  void *Map = MAP_FAILED;
  if (PreferredBase != 0) {
    Map = mmap(reinterpret_cast<void *>(uintptr_t(PreferredBase)), mSize, PROT_READ | PROT_WRITE,
               MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (Map != MAP_FAILED && Map != reinterpret_cast<void *>(uintptr_t(PreferredBase))) {
      munmap(Map, mSize);  // an old kernel that took the address as a hint
      Map = MAP_FAILED;
    }
  }
  if (Map == MAP_FAILED) Map = mmap(nullptr, mSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (Map == MAP_FAILED) throw std::runtime_error("KVM engine: cannot map its guest area");
  mHost = static_cast<uint8_t *>(Map);
  mBase = uint32_t(reinterpret_cast<uintptr_t>(Map));
  WriteGdt();
  WriteFaultStubs();
  WriteReturnStub();
  WriteExportStubs();
  for (unsigned Cpu = 0; Cpu < Processors; ++Cpu) WriteIdt(Cpu);
}

GuestArea::~GuestArea() {
  if (mHost != nullptr) munmap(mHost, mSize);
}

void GuestArea::WriteGdt() {
  const uint64_t Gdt[3] = {kNullDescriptor, kCodeDescriptor, kDataDescriptor};
  std::memcpy(At(kGdt), Gdt, sizeof(Gdt));
}

// Every vector has a stub that reports it: the exception frame stays on the
// stack for the engine to read, and a HLT follows that never runs.
void GuestArea::WriteFaultStubs() {
  for (uint32_t Vector = 0; Vector < 256; ++Vector) WriteStub(At(kFaults + Vector * 8), kFaultBase + Vector, kHlt);
}

// A call from the engine returns here: OUT with AL keeps EDX:EAX, the
// result, for the engine to read.
void GuestArea::WriteReturnStub() {
  uint8_t *Stub = At(kReturn);
  Stub[0] = kOutImm8Al;
  Stub[1] = uint8_t(kReturnPort);
  Stub[2] = kHlt;
}

void GuestArea::WriteExportStubs() {
  for (uint32_t Number = 0; Number < kExportCapacity; ++Number) WriteStub(At(kExports + Number * 8), Number, kRet);
}

void GuestArea::WriteIdt(unsigned Cpu) {
  uint8_t *Idt = At(kIdts + Cpu * kIdtBlock + kIdtOffset);
  for (uint32_t Vector = 0; Vector < 256; ++Vector) {
    const uint32_t Handler = mBase + kFaults + Vector * 8;
    const uint64_t Gate = (uint64_t(Handler >> 16) << 48) | (uint64_t(kInterruptGate) << 32) |
                          (uint64_t(kCodeSelector) << 16) | (Handler & 0xFFFF);
    std::memcpy(Idt + Vector * 8, &Gate, 8);
  }
}

void GuestArea::SetServicesPointer(unsigned Cpu, uint32_t Services) {
  if (Cpu < mProcessors) Put32(At(kIdts + Cpu * kIdtBlock + kIdtOffset - 4), Services);
}

uint32_t GuestArea::StackTop(unsigned Cpu) const {
  const uint32_t Bsp = mBase + kStacks + kBspStackSize;
  const uint32_t Top = Cpu == 0 ? Bsp : Bsp + Cpu * kApStackSize;
  return Top - kStackHeadroom;
}

}  // namespace Emu::Kvm
