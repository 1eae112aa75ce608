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

#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Emulator/GuestMemory.h"
#include "Emulator/GuestStop.h"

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

  // Guest memory as firmware reaches it: the range of the map holding
  // Address, or false when none does. What the checked view asks.
  virtual bool FindGuestRange(uint32_t Address, GuestRange &Range) = 0;
  // Changes whenever the map may have changed, so that views can cache.
  uint32_t GuestMapGeneration() const { return mGuestMapGeneration.load(std::memory_order_acquire); }

  // The module image holding Address and the offset in it; empty when none.
  virtual std::string ModuleAt(uint32_t Address, uint32_t &Offset) const = 0;

  // Stops Cpu, the calling thread's processor, for good with Stop as the
  // boot's record (the first one stays); never returns.
  [[noreturn]] void StopProcessor(Processor &Cpu, GuestStop Stop);
  // Keeps Stop as the boot's record when it is the first: for a stop found
  // off any processor thread.
  void RecordStop(GuestStop Stop);
  // Where a processor stopped for good, when one did.
  std::optional<GuestStop> Stop() const;

protected:
  // How a processor stops once its record is kept: it halts for good
  // (Processor::HaltHere). An engine for harnesses may hand it back instead.
  [[noreturn]] virtual void Halt(Processor &Cpu, const GuestStop &Stop);
  // Cpu, the calling thread's processor, is about to stop for good.
  virtual void BeforeStop(Processor &Cpu, const GuestStop &Stop) { (void)Cpu, (void)Stop; }
  void GuestMapChanged() { mGuestMapGeneration.fetch_add(1, std::memory_order_acq_rel); }

private:
  std::atomic<uint32_t> mGuestMapGeneration{1};
  mutable std::mutex mStopLock;
  std::optional<GuestStop> mStop;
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

// The module image (a shared object <Name>.so) holding a host address, and
// the offset in it; empty when none does.
std::string HostImageAt(uintptr_t Address, uint32_t &Offset);

// Firmware as host code: the default engine.
// Its guest memory is the process's own: firmware is host code, and what it
// hands a service may be any of its mappings (its images' data, its stacks,
// the board's memories), with the mapping's permissions.
class HostEngine final : public FirmwareEngine {
public:
  HostEngine();
  ~HostEngine() override;
  const char *Name() const override { return "host"; }
  uint32_t Export(const void *Function, const char *What) override;
  uint64_t Call(Processor &Cpu, uint32_t Function, std::initializer_list<uint32_t> Args) override;
  uint64_t ReadMm7(Processor &Cpu) override;
  void MapMemory(uint32_t Base, uint32_t Size, void *Host, Memory Kind, const std::string &What) override;
  void UnmapMemory(uint32_t Base) override;
  bool FindGuestRange(uint32_t Address, GuestRange &Range) override;
  std::string ModuleAt(uint32_t Address, uint32_t &Offset) const override;

private:
  class ProcessMap;
  std::unique_ptr<ProcessMap> mMap;
};

}  // namespace Emu
