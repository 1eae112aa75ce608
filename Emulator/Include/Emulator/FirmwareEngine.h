// How the board's processors execute firmware. The board reaches firmware
// code (entry points, notifications, AP procedures, PPI members of other
// modules) through Call, and hands firmware the addresses of its own
// functions (services, PPI members) through Export.
//
// The host engine runs firmware as host code on the processor's thread:
// Export gives the function's own address and Call calls it. The KVM engine
// runs firmware on a virtual CPU: Export gives the address of a guest stub
// that exits to the engine, and Call enters the guest through a return stub.
// Every function either engine exports or calls is cdecl (EFIAPI on IA32)
// and takes 32-bit words only (a 64-bit argument is two of them).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>

namespace Emu {

class Processor;

class FirmwareEngine {
public:
  // An exported function receives at most this many argument words.
  static constexpr unsigned kMaxArgumentWords = 10;

  virtual ~FirmwareEngine() = default;
  virtual const char *Name() const = 0;

  // The address firmware calls to reach Function, an emulator function.
  virtual uint32_t Export(const void *Function, const char *What) = 0;
  // The same, typed: Exported<EFI_PEI_STALL>(BoardStall, "Stall").
  template <typename F> F Exported(F Function, const char *What) {
    return reinterpret_cast<F>(uintptr_t(Export(reinterpret_cast<const void *>(Function), What)));
  }

  // Calls firmware at Function with Args on Cpu, which must be the calling
  // thread's processor; returns EDX:EAX. Does not return when the processor
  // stops for good in the firmware (Processor::HaltHere).
  virtual uint64_t Call(Processor &Cpu, uint32_t Function, std::initializer_list<uint32_t> Args) = 0;

  // MM7 of Cpu, asked on Cpu's own thread.
  virtual uint64_t ReadMm7(Processor &Cpu) = 0;

  // Memory firmware addresses directly, at the same address for the
  // emulator and for firmware, appearing and going away as the board maps
  // it: RAM, ROM (writes are dropped as by flash), and device memory that a
  // device decodes inside its window (a frame buffer at its BAR).
  enum class Memory { Ram, Rom, Device };
  virtual void MapMemory(uint32_t Base, uint32_t Size, void *Host, Memory Kind, const std::string &What) {
    (void)Base, (void)Size, (void)Host, (void)Kind, (void)What;
  }
  virtual void UnmapMemory(uint32_t Base) { (void)Base; }

  // The PEI services pointer that Cpu keeps below its IDT changed.
  virtual void SetServicesPointer(Processor &Cpu, uint32_t Services) { (void)Cpu, (void)Services; }
};

// The firmware return address of the exported function being served on this
// thread when an engine calls it from a stub (0 otherwise): what the board's
// logs name as the caller, in place of the host return address.
uintptr_t ServedFirmwareCaller();
// The caller to log: the served firmware caller, or HostReturnAddress.
inline const void *FirmwareCallerOr(const void *HostReturnAddress) {
  const uintptr_t Served = ServedFirmwareCaller();
  return Served != 0 ? reinterpret_cast<const void *>(Served) : HostReturnAddress;
}

// Firmware as host code: the default engine.
class HostEngine final : public FirmwareEngine {
public:
  const char *Name() const override { return "host"; }
  uint32_t Export(const void *Function, const char *What) override;
  uint64_t Call(Processor &Cpu, uint32_t Function, std::initializer_list<uint32_t> Args) override;
  uint64_t ReadMm7(Processor &Cpu) override;
};

}  // namespace Emu
