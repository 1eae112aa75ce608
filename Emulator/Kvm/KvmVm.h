// The kernel's KVM interface, as the KVM engine uses it: one VM with guest
// RAM at the same addresses as in this process, user-space MSR exits for
// every MSR, and virtual CPUs in flat 32-bit protected mode.
#pragma once

#include <linux/kvm.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace Emu::Kvm {

// Why /dev/kvm cannot run the engine here; empty when it can.
std::string UnavailableReason();

class Vm {
public:
  Vm();  // throws std::runtime_error with the reason
  ~Vm();
  Vm(const Vm &) = delete;
  Vm &operator=(const Vm &) = delete;

  int Fd() const { return mVm; }
  int SystemFd() const { return mKvm; }
  size_t RunSize() const { return mRunSize; }

  // RAM at Base for the guest, the host bytes at the same address. Throws
  // when it overlaps RAM already mapped.
  void MapRam(uint32_t Base, uint32_t Size, bool ReadOnly);
  void UnmapRam(uint32_t Base);
  // The mapped range that holds [Address, Address + Length), if any.
  bool IsRam(uint32_t Address, uint32_t Length) const;
  // The slot holding Address: its base, size and whether it is ROM.
  bool FindRam(uint32_t Address, uint32_t &Base, uint32_t &Size, bool &ReadOnly) const;

  // The guest's writes to the 4 KiB page holding Address exit to the engine
  // (KVM_EXIT_MMIO) while it is write-protected: the page is a read-only
  // KVM slot of its own over the same host bytes. To the engine it stays
  // the RAM it was (FindRam, IsRam); host writes go to it as before.
  // Counted, and kept across the RAM's unmapping and mapping again. False,
  // and nothing counted, when the page is not in RAM or is ROM.
  bool ProtectPage(uint32_t Address);
  void UnprotectPage(uint32_t Address);

  static constexpr uint32_t kPageSize = 0x1000;

private:
  struct Slot {
    uint32_t Size;
    bool ReadOnly;
    std::vector<uint32_t> Numbers;  // KVM's slots: the writable runs and the protected pages
  };
  struct Piece {
    uint32_t Base, Size;
    bool ReadOnly;
  };
  std::vector<Piece> PiecesOf(uint32_t Base, const Slot &S) const;
  void Install(uint32_t Base, Slot &S);
  void Uninstall(uint32_t Base, Slot &S);
  void Reinstall(uint32_t Base, Slot &S);
  uint32_t AddRegion(const Piece &P);
  void RemoveRegion(uint32_t Number, uint32_t Base);
  const std::pair<const uint32_t, Slot> *SlotAt(uint32_t Address) const;

  int mKvm = -1;
  int mVm = -1;
  size_t mRunSize = 0;
  mutable std::mutex mSlotsLock;  // processors look up slots while the board maps more
  std::map<uint32_t, Slot> mSlots;  // by base
  std::map<uint32_t, unsigned> mProtected;  // page, its count
  std::vector<uint32_t> mFreeSlots;
  uint32_t mNextSlot = 0;
};

// The register and segment state the engine reads and writes.
struct SegmentSetup {
  uint32_t GdtBase;
  uint16_t GdtLimit;
  uint32_t IdtBase;
  uint16_t IdtLimit;
  bool SseEnabled = false;  // CR4.OSFXSR and OSXMMEXCPT, as SEC sets them where it uses SSE
};

class Vcpu {
public:
  Vcpu(Vm &Machine, unsigned Index);
  ~Vcpu();
  Vcpu(const Vcpu &) = delete;
  Vcpu &operator=(const Vcpu &) = delete;

  unsigned Index() const { return mIndex; }
  kvm_run &Run() { return *mRun; }
  // The rate of this CPU's time-stamp counter, in kHz.
  uint32_t TscKhz();

  // Flat 32-bit protected mode, no paging, interrupts off: as SEC leaves
  // the processor for PEI.
  void SetFlatProtectedMode(const SegmentSetup &Setup);
  void SetCpuid(const std::vector<kvm_cpuid_entry2> &Leaves);

  // One KVM_RUN. False when it was interrupted (EINTR) before an exit.
  bool Enter();
  // Completes the exit that KVM_RUN reported (the I/O or MMIO it asked
  // for) without running the guest, so registers can be read and written.
  // False when that took KVM to the next exit of the same instruction (the
  // next part of an MMIO access), now in Run().
  bool CompleteExit();

  kvm_regs Regs();
  void SetRegs(const kvm_regs &Regs);
  kvm_sregs Sregs();
  kvm_fpu Fpu();
  void SetFpu(const kvm_fpu &Fpu);
  void SetGuestDebug(const kvm_guest_debug &Debug);
  uint64_t ReadMm7();

private:
  Vm &mVm;
  unsigned mIndex;
  int mFd = -1;
  kvm_run *mRun = nullptr;
};

}  // namespace Emu::Kvm
