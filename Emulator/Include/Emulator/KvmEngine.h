// The KVM engine: firmware runs on virtual CPUs of a KVM virtual machine,
// one per emulated processor, in flat 32-bit protected mode, with guest RAM
// at the same addresses as in this process. Port I/O, MMIO and MSR exits go
// to the machine's buses and MSRs; CPUID answers the machine's leaves; PEI
// services and board PPIs are exported through guest stubs; a guest fault
// or a processor that stops making progress ends the boot with a record of
// where it stood.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Emulator/FirmwareEngine.h"
#include "Emulator/GuestStop.h"

namespace Emu {

class Machine;

namespace Kvm {
class Vm;
class Vcpu;
class GuestArea;
}  // namespace Kvm

// Why the KVM engine cannot run here (no /dev/kvm, no access, missing
// capabilities); empty when it can.
std::string KvmUnavailableReason();

// The vector extensions that a guest's CPUID leaves show (those the kernel
// carries out for a 32-bit guest, which the engine probes) and those they
// withhold, by their /proc/cpuinfo names; Why says what the probe found.
// SSE is enabled in the guest's CR4 (OSFXSR, OSXMMEXCPT, as SEC does) only
// when the extensions are shown, so firmware that checks CR4 as well as
// CPUID keeps off them even where the kernel adds its own feature bits to
// the leaves (KernelShowsWithheld).
struct GuestVectorExtensions {
  bool Ssse3 = false;   // MMX, FXSR, SSE, SSE2 and SSSE3
  bool Sha = false;     // the SHA extensions
  bool KernelShowsWithheld = false;
  std::vector<std::string> Shown, Withheld;
  std::string Why;
};

class KvmEngine final : public FirmwareEngine {
public:
  enum class Exit : unsigned {
    PortIo,      // port I/O to the board's devices
    Mmio,        // a memory cycle that no RAM claims, or a write to a page the debugger protects
    MsrRead,
    MsrWrite,
    Service,     // a call of an exported function
    Return,      // a call into firmware came back
    Emulated,    // an instruction the engine carried out (EMMS)
    Interrupted, // the progress watch looked at a processor
    Count
  };
  static const char *ExitName(Exit Kind);

  // Creates the VM and a virtual CPU per processor of Board. Throws
  // std::runtime_error when KVM cannot be used.
  explicit KvmEngine(Machine &Board, uint32_t PreferredAreaBase = 0);
  ~KvmEngine() override;

  const char *Name() const override { return "kvm"; }
  uint32_t Export(const void *Function, const char *What) override;
  uint64_t Call(Processor &Cpu, uint32_t Function, std::initializer_list<uint32_t> Args) override;
  uint64_t ReadMm7(Processor &Cpu) override;
  void MapMemory(uint32_t Base, uint32_t Size, void *Host, Memory Kind, const std::string &What) override;
  void UnmapMemory(uint32_t Base) override;
  void SetServicesPointer(Processor &Cpu, uint32_t Services) override;

  // Ranges that devices decode: RAM and ROM must never be mapped over them.
  void AddDeviceWindow(uint32_t Base, uint64_t Size, const std::string &What);
  // A loaded image, for naming the module that holds an address.
  void AddImage(const std::string &Name, uint32_t Base, uint32_t Size);
  std::string ModuleAt(uint32_t Address, uint32_t &Offset) const override;
  // The VM's RAM and ROM slots.
  bool FindGuestRange(uint32_t Address, GuestRange &Range) override;
  uint64_t Exits(Exit Kind) const;
  const GuestVectorExtensions &VectorExtensions() const { return mVector; }
  // A processor with no exit for this long ends the boot (NoProgress).
  void SetProgressLimitMs(uint32_t Milliseconds) { mProgressLimitMs = Milliseconds; }

  // gdb's remote protocol on Address ("[HOST:]PORT", loopback when no host
  // is given, any free port for 0); DebugFileOf names the file gdb reads an
  // image's symbols from ("" for none), and for "Board" the file gdb takes
  // as the executable. Throws when it cannot listen.
  void ListenForDebugger(const std::string &Address, std::function<std::string(const std::string &)> DebugFileOf);
  // Where it listens, with the port bound; empty when it does not.
  std::string DebuggerAddress() const;
  // Waits up to Seconds (0: for ever) for gdb. When gdb came, the boot
  // stands still until gdb lets it go on; false when none came.
  bool WaitForDebugger(uint32_t Seconds);
  // The boot is over: gdb hears that it exited with Code.
  void EndDebugging(int Code);

private:
  struct Cpu;
  class Debugger;
  friend class Debugger;
  struct ExportEntry {
    const void *Function;
    const char *What;
  };

  Cpu &CpuOf(Processor &P);
  uint64_t RunUntilReturn(Cpu &C);
  void HandlePortIo(Cpu &C);
  void HandleService(Cpu &C, uint32_t Number);
  void HandleMmio(Cpu &C);
  std::optional<uint32_t> CarryOutMmio(Cpu &C);
  void CompleteInstruction(Cpu &C);
  void HandleBusMmio(Cpu &C);
  void HandleMsr(Cpu &C, bool Write);
  void HandleEmulationFailure(Cpu &C);
  void HandleInterrupted(Cpu &C);
  [[noreturn]] void StopHere(Cpu &C, GuestStop Stop);
  [[noreturn]] void StopAtFault(Cpu &C, uint32_t Vector);
  void CheckMm7(Cpu &C, uint64_t Before, const char *What);
  bool ReadGuest(uint32_t Address, void *Out, uint32_t Length) const;
  void SetCpuidOf(Cpu &C);
  void Count(Exit Kind) { mExits[unsigned(Kind)].fetch_add(1, std::memory_order_relaxed); }
  void WatchProgress();
  void BeforeStop(Processor &P, const GuestStop &Stop) override;

  Machine &mMachine;
  GuestVectorExtensions mVector;
  std::unique_ptr<Kvm::Vm> mVm;
  std::unique_ptr<Kvm::GuestArea> mArea;
  std::vector<std::unique_ptr<Cpu>> mCpus;
  std::vector<ExportEntry> mExports;
  struct Window {
    uint32_t Base;
    uint64_t Size;
    std::string What;
  };
  std::vector<Window> mDeviceWindows;
  struct Image {
    std::string Name;
    uint32_t Base, Size;
  };
  std::vector<Image> mImages;
  mutable std::mutex mLock;  // exports, images
  mutable std::array<std::atomic<uint64_t>, unsigned(Exit::Count)> mExits{};
  // Generous: where KVM emulates the guest, one SHA-384 update over a
  // volume takes tens of seconds without an exit, more on a loaded machine.
  std::atomic<uint32_t> mProgressLimitMs{300000};
  std::mutex mWatchLock;
  std::condition_variable mWatchWake;
  bool mWatchExit = false;
  std::thread mWatch;
  std::unique_ptr<Debugger> mDebugger;  // last member: it goes first
};

}  // namespace Emu
