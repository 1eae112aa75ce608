// The engine's own guest memory: the GDT and per-processor IDTs that SEC
// would have left (the PEI services pointer in the word below each IDT),
// exception stubs, the return stub, the stubs of exported functions and the
// processors' stacks. Guest and host see it at the same address.
#pragma once

#include <cstdint>

namespace Emu::Kvm {

class GuestArea {
public:
  // Port of the stubs: EAX holds an export number, or kFaultBase + vector.
  static constexpr uint16_t kServicePort = 0xEC;
  // Port of the return stub, written with AL so EDX:EAX stay the result.
  static constexpr uint16_t kReturnPort = 0xED;
  static constexpr uint32_t kFaultBase = 0xFFFFFF00;
  static constexpr uint32_t kExportCapacity = 1024;
  static constexpr unsigned kMaxProcessors = 64;
  static constexpr uint32_t kBspStackSize = 0x100000;
  static constexpr uint32_t kApStackSize = 0x10000;
  // Bytes above a stack's top that a stub may read as argument words.
  static constexpr uint32_t kStackHeadroom = 0x100;

  GuestArea(unsigned Processors, uint32_t PreferredBase);
  ~GuestArea();
  GuestArea(const GuestArea &) = delete;
  GuestArea &operator=(const GuestArea &) = delete;

  uint32_t Base() const { return mBase; }
  uint32_t Size() const { return mSize; }

  uint32_t GdtBase() const { return mBase + kGdt; }
  uint16_t GdtLimit() const { return 3 * 8 - 1; }
  uint32_t IdtBase(unsigned Cpu) const { return mBase + kIdts + Cpu * kIdtBlock + kIdtOffset; }
  uint16_t IdtLimit() const { return 256 * 8 - 1; }
  void SetServicesPointer(unsigned Cpu, uint32_t Services);
  uint32_t StackTop(unsigned Cpu) const;

  uint32_t ReturnStub() const { return mBase + kReturn; }
  uint32_t ExportStub(uint32_t Number) const { return mBase + kExports + Number * 8; }
  // The export whose stub's OUT ends at Eip (the address after it).
  bool IsExportExit(uint32_t Eip, uint32_t Number) const { return Eip == ExportStub(Number) + 7; }
  bool IsFaultExit(uint32_t Eip, uint32_t Vector) const { return Eip == mBase + kFaults + Vector * 8 + 7; }
  bool IsReturnExit(uint32_t Eip) const { return Eip == ReturnStub() + 2; }
  // Eip after the OUT of any export's stub.
  bool IsAnyExportExit(uint32_t Eip) const {
    const uint32_t From = ExportStub(0) + 7;
    return Eip >= From && (Eip - From) % 8 == 0 && (Eip - From) / 8 < kExportCapacity;
  }

private:
  static constexpr uint32_t kGdt = 0x0000;
  static constexpr uint32_t kFaults = 0x0800;     // 256 stubs of 8 bytes
  static constexpr uint32_t kReturn = 0x1000;
  static constexpr uint32_t kExports = 0x2000;    // kExportCapacity stubs of 8 bytes
  static constexpr uint32_t kIdts = 0x4000;       // one block per processor
  static constexpr uint32_t kIdtBlock = 0x1000;
  static constexpr uint32_t kIdtOffset = 0x800;   // services pointer at kIdtOffset - 4
  static constexpr uint32_t kStacks = 0x100000;
  static_assert(kExports + kExportCapacity * 8 <= kIdts);
  static_assert(kIdts + kMaxProcessors * kIdtBlock <= kStacks);

  void WriteGdt();
  void WriteFaultStubs();
  void WriteReturnStub();
  void WriteExportStubs();
  void WriteIdt(unsigned Cpu);
  uint8_t *At(uint32_t Offset) { return mHost + Offset; }

  unsigned mProcessors;
  uint8_t *mHost = nullptr;
  uint32_t mBase = 0;
  uint32_t mSize = 0;
};

}  // namespace Emu::Kvm
