/*
 * Wraps the kernel's KVM file descriptors in two classes: a Vm that owns guest memory and MSR
 * policy, and a Vcpu that owns one processor and its shared run area. Guest RAM is kept as slots
 * by base address, and a slot is split into several KVM regions when some of its pages are
 * write-protected. A change of protection removes the slot's regions and adds them again from the
 * current counts. The slot map and the counts share one mutex, which the public methods take and
 * the private helpers expect to be held. Failed ioctls become exceptions carrying the errno text.
 */
#include "KvmVm.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <stdexcept>

namespace Emu::Kvm {
namespace {

constexpr const char *kDevice = "/dev/kvm";

std::string Errno(const char *What) { return std::string(What) + ": " + std::strerror(errno); }

// Reads errno through Errno, so it has to follow the failing call before anything else can change
// errno.
[[noreturn]] void Fail(const char *What) { throw std::runtime_error(Errno(What)); }

// The kernel numbers KVM_SET_CPUID2 with the C size of its header (two
// words); C++ compilers size the flexible-array structure differently.
struct CpuidHeader {
  uint32_t Count;
  uint32_t Padding;
};
constexpr unsigned long kSetCpuid2 = _IOW(KVMIO, 0x90, CpuidHeader);

// Code and data descriptors of the flat GDT the engine builds (selectors
// 0x08 and 0x10): base 0, limit 4 GiB, 32-bit.
kvm_segment FlatSegment(uint16_t Selector, uint8_t Type) {
  kvm_segment S{};
  S.base = 0;
  S.limit = 0xFFFFFFFF;
  S.selector = Selector;
  S.type = Type;
  S.present = 1;
  S.dpl = 0;
  S.db = 1;
  S.s = 1;
  S.l = 0;
  S.g = 1;
  return S;
}

}  // namespace

// The descriptor opened here serves the checks alone and is closed before returning; the
// constructor opens its own. KVM_CHECK_EXTENSION answers 0 for a missing capability, hence the
// tests for <= 0.
std::string UnavailableReason() {
  const int Fd = open(kDevice, O_RDWR | O_CLOEXEC);
  if (Fd < 0) return Errno("cannot open /dev/kvm");
  std::string Why;
  const int Version = ioctl(Fd, KVM_GET_API_VERSION, 0);
  if (Version != KVM_API_VERSION) {
    Why = "/dev/kvm speaks API version " + std::to_string(Version) + ", not " + std::to_string(KVM_API_VERSION);
  } else if (ioctl(Fd, KVM_CHECK_EXTENSION, KVM_CAP_X86_USER_SPACE_MSR) <= 0 ||
             ioctl(Fd, KVM_CHECK_EXTENSION, KVM_CAP_X86_MSR_FILTER) <= 0) {
    Why = "/dev/kvm has no user-space MSR exits or MSR filters";
  } else if (ioctl(Fd, KVM_CHECK_EXTENSION, KVM_CAP_IMMEDIATE_EXIT) <= 0) {
    Why = "/dev/kvm has no immediate exit";
  }
  close(Fd);
  return Why;
}

Vm::Vm() {
  const std::string Why = UnavailableReason();
  if (!Why.empty()) throw std::runtime_error(Why);
  mKvm = open(kDevice, O_RDWR | O_CLOEXEC);
  if (mKvm < 0) Fail("cannot open /dev/kvm");
  mVm = ioctl(mKvm, KVM_CREATE_VM, 0);
  if (mVm < 0) Fail("KVM_CREATE_VM");
  const int Size = ioctl(mKvm, KVM_GET_VCPU_MMAP_SIZE, 0);
  if (Size <= 0) Fail("KVM_GET_VCPU_MMAP_SIZE");
  // Length of the kvm_run area that each Vcpu maps, and later unmaps, through RunSize().
  mRunSize = size_t(Size);

  // Every RDMSR and WRMSR of the guest exits to the engine: the filter
  // denies all of them, and a denied access is a user-space exit.
  kvm_enable_cap Cap{};
  Cap.cap = KVM_CAP_X86_USER_SPACE_MSR;
  Cap.args[0] = KVM_MSR_EXIT_REASON_FILTER | KVM_MSR_EXIT_REASON_UNKNOWN | KVM_MSR_EXIT_REASON_INVAL;
  if (ioctl(mVm, KVM_ENABLE_CAP, &Cap) < 0) Fail("KVM_CAP_X86_USER_SPACE_MSR");
  // KVM refuses default-deny with no ranges at all, so one range is given: MSR 0 alone, its clear
  // bitmap bit denying reads and writes. The default covers the MSRs outside it.
  static uint8_t NoneAllowed[1] = {0};
  kvm_msr_filter Filter{};
  Filter.flags = KVM_MSR_FILTER_DEFAULT_DENY;
  Filter.ranges[0].flags = KVM_MSR_FILTER_READ | KVM_MSR_FILTER_WRITE;
  Filter.ranges[0].nmsrs = 1;
  Filter.ranges[0].base = 0;
  Filter.ranges[0].bitmap = NoneAllowed;
  if (ioctl(mVm, KVM_X86_SET_MSR_FILTER, &Filter) < 0) Fail("KVM_X86_SET_MSR_FILTER");
}

Vm::~Vm() {
  if (mVm >= 0) close(mVm);
  if (mKvm >= 0) close(mKvm);
}

// An empty range is ignored. Pages still counted in mProtected from an earlier mapping come back
// read-only, because Install cuts the slot by those counts.
void Vm::MapRam(uint32_t Base, uint32_t Size, bool ReadOnly) {
  if (Size == 0) return;
  std::lock_guard<std::mutex> Guard(mSlotsLock);
  for (const auto &[SlotBase, S] : mSlots) {
    // Half-open ranges compared in 64 bits: RAM at 0xFFFFF000 of size 0x1000 ends at 0x100000000,
    // which would wrap to 0 in 32 bits and hide an overlap.
    if (uint64_t(Base) < uint64_t(SlotBase) + S.Size && uint64_t(SlotBase) < uint64_t(Base) + Size) {
      throw std::runtime_error("guest RAM at " + std::to_string(Base) + " overlaps RAM already mapped");
    }
  }
  Slot S{Size, ReadOnly, {}};
  // Installed before it is recorded, so a failure leaves no entry in mSlots for RAM the guest does
  // not have.
  Install(Base, S);
  mSlots[Base] = std::move(S);
}

// Base must be the exact start given to MapRam; any other address does nothing. mProtected is left
// alone, which is how protection outlives the mapping.
void Vm::UnmapRam(uint32_t Base) {
  std::lock_guard<std::mutex> Guard(mSlotsLock);
  auto It = mSlots.find(Base);
  if (It == mSlots.end()) return;
  Uninstall(Base, It->second);
  mSlots.erase(It);
}

// The range must fit in a single slot: one that runs across two adjacent slots gives false.
bool Vm::IsRam(uint32_t Address, uint32_t Length) const {
  uint32_t Base = 0, Size = 0;
  bool ReadOnly = false;
  return FindRam(Address, Base, Size, ReadOnly) && uint64_t(Address) + Length <= uint64_t(Base) + Size;
}

// The caller holds mSlotsLock, and the pointer is good only while the slot stays in the map. The
// candidate is the last slot starting at or below Address. With slots of 0x1000 bytes at 0x1000
// and 0x8000, address 0x2000 picks the first, whose end is 0x2000, so the result is null.
const std::pair<const uint32_t, Vm::Slot> *Vm::SlotAt(uint32_t Address) const {
  auto It = mSlots.upper_bound(Address);
  if (It == mSlots.begin()) return nullptr;
  --It;
  if (uint64_t(Address) >= uint64_t(It->first) + It->second.Size) return nullptr;
  return &*It;
}

bool Vm::FindRam(uint32_t Address, uint32_t &Base, uint32_t &Size, bool &ReadOnly) const {
  std::lock_guard<std::mutex> Guard(mSlotsLock);
  const auto *Found = SlotAt(Address);
  if (Found == nullptr) return false;
  Base = Found->first;
  Size = Found->second.Size;
  ReadOnly = Found->second.ReadOnly;
  return true;
}

bool Vm::ProtectPage(uint32_t Address) {
  const uint32_t Page = Address & ~(kPageSize - 1);
  std::lock_guard<std::mutex> Guard(mSlotsLock);
  const auto *Found = SlotAt(Page);
  if (Found == nullptr || Found->second.ReadOnly) return false;
  // Only the first protection of a page changes the regions; later ones just raise the count.
  if (mProtected[Page]++ == 0) {
    try {
      Reinstall(Found->first, mSlots.at(Found->first));
    } catch (...) {
      // The new layout could not be installed: the page is forgotten and the slot is built again
      // without it, so the count and the regions agree before the error goes on.
      mProtected.erase(Page);
      Reinstall(Found->first, mSlots.at(Found->first));
      throw;
    }
  }
  return true;
}

void Vm::UnprotectPage(uint32_t Address) {
  const uint32_t Page = Address & ~(kPageSize - 1);
  std::lock_guard<std::mutex> Guard(mSlotsLock);
  auto It = mProtected.find(Page);
  // A page that was never protected is ignored, and a count still above zero keeps the page
  // read-only.
  if (It == mProtected.end() || --It->second != 0) return;
  mProtected.erase(It);
  // The RAM may have been unmapped in the meantime; then dropping the count is all there is to do.
  if (const auto *Found = SlotAt(Page)) Reinstall(Found->first, mSlots.at(Found->first));
}

// A slot's KVM regions: ROM whole; RAM in writable runs between its
// protected pages, consecutive protected pages one read-only region.
std::vector<Vm::Piece> Vm::PiecesOf(uint32_t Base, const Slot &S) const {
  const uint64_t End = uint64_t(Base) + S.Size;
  if (S.ReadOnly) return {{Base, S.Size, true}};
  std::vector<Piece> Pieces;
  uint64_t At = Base;
  for (auto It = mProtected.lower_bound(Base); It != mProtected.end() && It->first < End; ++It) {
    if (It->first > At) Pieces.push_back({uint32_t(At), uint32_t(It->first - At), false});
    if (!Pieces.empty() && Pieces.back().ReadOnly && uint64_t(Pieces.back().Base) + Pieces.back().Size == It->first) {
      Pieces.back().Size += kPageSize;
    } else {
      Pieces.push_back({It->first, kPageSize, true});
    }
    At = uint64_t(It->first) + kPageSize;
  }
  if (At < End) Pieces.push_back({uint32_t(At), uint32_t(End - At), false});
  return Pieces;
}

// All or nothing: each region's number is stored as soon as it exists, so if a later one fails,
// Uninstall can take back those already added.
void Vm::Install(uint32_t Base, Slot &S) {
  try {
    for (const Piece &P : PiecesOf(Base, S)) S.Numbers.push_back(AddRegion(P));
  } catch (...) {
    Uninstall(Base, S);
    throw;
  }
}

void Vm::Uninstall(uint32_t Base, Slot &S) {
  for (uint32_t Number : S.Numbers) RemoveRegion(Number, Base);
  S.Numbers.clear();
}

// The slot's regions again after its protected pages changed. No processor
// is in the guest when the debugger changes them (the board is stopped);
// a guest access to the slot between the two would exit as MMIO, which the
// engine carries out on the RAM (Emu::KvmEngine::HandleMmio).
void Vm::Reinstall(uint32_t Base, Slot &S) {
  Uninstall(Base, S);
  Install(Base, S);
}

// Numbers given back by RemoveRegion are used again before a new one is taken, since KVM has a
// limited number of slots and each change of protection rebuilds regions.
uint32_t Vm::AddRegion(const Piece &P) {
  uint32_t Number;
  if (!mFreeSlots.empty()) {
    Number = mFreeSlots.back();
    mFreeSlots.pop_back();
  } else {
    Number = mNextSlot++;
  }
  kvm_userspace_memory_region Region{};
  Region.slot = Number;
  Region.flags = P.ReadOnly ? KVM_MEM_READONLY : 0;
  Region.guest_phys_addr = P.Base;
  Region.memory_size = P.Size;
  // Guest-physical and host address are the same number, so the engine can use a guest address
  // directly as a pointer.
  Region.userspace_addr = P.Base;
  if (ioctl(mVm, KVM_SET_USER_MEMORY_REGION, &Region) < 0) {
    mFreeSlots.push_back(Number);
    Fail("KVM_SET_USER_MEMORY_REGION");
  }
  return Number;
}

// A size of 0 deletes the region. KVM finds it by number, so the slot's base will do for each of
// its pieces. The number becomes free only once the kernel has accepted the deletion.
void Vm::RemoveRegion(uint32_t Number, uint32_t Base) {
  kvm_userspace_memory_region Region{};
  Region.slot = Number;
  Region.guest_phys_addr = Base;
  Region.memory_size = 0;
  Region.userspace_addr = Base;
  if (ioctl(mVm, KVM_SET_USER_MEMORY_REGION, &Region) < 0) Fail("KVM_SET_USER_MEMORY_REGION (unmap)");
  mFreeSlots.push_back(Number);
}

Vcpu::Vcpu(Vm &Machine, unsigned Index) : mVm(Machine), mIndex(Index) {
  mFd = ioctl(Machine.Fd(), KVM_CREATE_VCPU, Index);
  if (mFd < 0) Fail("KVM_CREATE_VCPU");
  void *Run = mmap(nullptr, Machine.RunSize(), PROT_READ | PROT_WRITE, MAP_SHARED, mFd, 0);
  if (Run == MAP_FAILED) Fail("mmap of kvm_run");
  mRun = static_cast<kvm_run *>(Run);
}

// Needs the Vm for the mapping's length, so the Vm must outlive its processors.
Vcpu::~Vcpu() {
  if (mRun != nullptr) munmap(mRun, mVm.RunSize());
  if (mFd >= 0) close(mFd);
}

uint32_t Vcpu::TscKhz() {
  const int Khz = ioctl(mFd, KVM_GET_TSC_KHZ, 0);
  if (Khz <= 0) Fail("KVM_GET_TSC_KHZ");
  return uint32_t(Khz);
}

// The current state is read first so that fields not set here, such as the task register, keep the
// kernel's values. The general registers, RIP and RSP end up 0, so a caller sets its entry point
// and stack after this call.
void Vcpu::SetFlatProtectedMode(const SegmentSetup &Setup) {
  kvm_sregs S{};
  if (ioctl(mFd, KVM_GET_SREGS, &S) < 0) Fail("KVM_GET_SREGS");
  S.cs = FlatSegment(0x08, 0x0B);  // execute/read, accessed
  S.ds = S.es = S.fs = S.gs = S.ss = FlatSegment(0x10, 0x03);  // read/write, accessed
  S.gdt.base = Setup.GdtBase;
  S.gdt.limit = Setup.GdtLimit;
  S.idt.base = Setup.IdtBase;
  S.idt.limit = Setup.IdtLimit;
  S.cr0 = 0x00000033;  // PE, MP, ET, NE: protected mode, x87/MMX usable, no paging
  S.cr3 = 0;
  S.cr4 = Setup.SseEnabled ? 0x00000600 : 0;  // OSFXSR, OSXMMEXCPT
  S.efer = 0;
  if (ioctl(mFd, KVM_SET_SREGS, &S) < 0) Fail("KVM_SET_SREGS");
  kvm_regs R{};
  // Bit 1 of EFLAGS is fixed at 1; the interrupt flag is clear.
  R.rflags = 0x2;
  SetRegs(R);
}

void Vcpu::SetCpuid(const std::vector<kvm_cpuid_entry2> &Leaves) {
  // Header and entries go in one contiguous block, as the kernel reads them: three leaves take 8 +
  // 3 * 40 = 128 bytes.
  const size_t Bytes = sizeof(CpuidHeader) + Leaves.size() * sizeof(kvm_cpuid_entry2);
  std::unique_ptr<uint8_t[]> Buffer(new uint8_t[Bytes]());
  uint8_t *Table = Buffer.get();
  const CpuidHeader Header = {uint32_t(Leaves.size()), 0};
  std::memcpy(Table, &Header, sizeof(Header));
  std::memcpy(Table + sizeof(Header), Leaves.data(), Leaves.size() * sizeof(kvm_cpuid_entry2));
  if (ioctl(mFd, kSetCpuid2, Table) < 0) Fail("KVM_SET_CPUID2");
}

// EAGAIN counts as an interruption too. After false there is no new exit in Run() to handle, and
// the caller enters again.
bool Vcpu::Enter() {
  if (ioctl(mFd, KVM_RUN, 0) == 0) return true;
  if (errno == EINTR || errno == EAGAIN) return false;
  Fail("KVM_RUN");
}

bool Vcpu::CompleteExit() {
  // With this flag set, KVM_RUN finishes the pending I/O or MMIO and returns EINTR before entering
  // the guest, so EINTR means success here. It is cleared again afterwards, or the next Enter
  // would not run the guest.
  mRun->immediate_exit = 1;
  const int Result = ioctl(mFd, KVM_RUN, 0);
  const int Error = errno;
  mRun->immediate_exit = 0;
  if (Result == 0) return false;
  if (Error == EINTR) return true;
  errno = Error;
  Fail("KVM_RUN (completing an exit)");
}

kvm_regs Vcpu::Regs() {
  kvm_regs R{};
  if (ioctl(mFd, KVM_GET_REGS, &R) < 0) Fail("KVM_GET_REGS");
  return R;
}

void Vcpu::SetRegs(const kvm_regs &R) {
  if (ioctl(mFd, KVM_SET_REGS, &R) < 0) Fail("KVM_SET_REGS");
}

kvm_sregs Vcpu::Sregs() {
  kvm_sregs S{};
  if (ioctl(mFd, KVM_GET_SREGS, &S) < 0) Fail("KVM_GET_SREGS");
  return S;
}

void Vcpu::SetGuestDebug(const kvm_guest_debug &Debug) {
  if (ioctl(mFd, KVM_SET_GUEST_DEBUG, &Debug) < 0) Fail("KVM_SET_GUEST_DEBUG");
}

kvm_fpu Vcpu::Fpu() {
  kvm_fpu F{};
  if (ioctl(mFd, KVM_GET_FPU, &F) < 0) Fail("KVM_GET_FPU");
  return F;
}

void Vcpu::SetFpu(const kvm_fpu &F) {
  if (ioctl(mFd, KVM_SET_FPU, &F) < 0) Fail("KVM_SET_FPU");
}

// MMn is the physical x87 register Rn; the FPU state lists the registers
// from the top of the stack, so Rn is ST((n - TOP) mod 8).
uint64_t Vcpu::ReadMm7() {
  const kvm_fpu F = Fpu();
  const unsigned Top = (F.fsw >> 11) & 7;
  uint64_t Value;
  // The low 8 bytes of a register's 16-byte entry are its MMX value. With TOP = 2, MM7 is entry 5;
  // with TOP = 0, entry 7.
  std::memcpy(&Value, F.fpr[(7 - Top) & 7], sizeof(Value));
  return Value;
}

}  // namespace Emu::Kvm
