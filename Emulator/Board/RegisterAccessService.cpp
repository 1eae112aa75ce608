/*
 * Gives firmware a two-entry table of functions, Read and Write, that reach PCI configuration
 * space and the security controller's registers through a descriptor. The table's entry points
 * check the descriptor and buffer, then hand over to the member Read or Write, which picks the
 * target by width and address. They find the object through one global pointer, so a single
 * service can exist at a time. Reads, refused ones included, are also added to the machine's read
 * log.
 */
#include "Emulator/RegisterAccessService.h"

#include <HostMachine.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Emulator/GuestMemory.h"
#include "Emulator/Machine.h"
#include "Emulator/Trace.h"

namespace Emu {
namespace {

constexpr uint32_t kEfiSuccess = 0;
constexpr uint32_t kEfiInvalidParameter = 0x80000002;
constexpr uint32_t kEfiUnsupported = 0x80000003;

// The bits that a PCI descriptor may use in Address and AddressHigh; DescriptorValid rejects those
// with others set.
constexpr uint32_t kPciOffsetBits = 0x0FFFFFFF;
constexpr uint32_t kPciHighAddressBits = 0x0000FFFF;

// The entry points are called without an object, so this is their way to the service. They use it
// unchecked: firmware must not call the table once the service is gone.
RegisterAccessService *gService = nullptr;

// "address 0x04020284 width 2" for the trace.
std::string Detail(const RegisterAccessService::Descriptor *Register) {
  if (Register == nullptr) return "null descriptor";
  return "address " + TraceHex(Register->Address, 8) + " width " + std::to_string(Register->Width);
}

}  // namespace

RegisterAccessService::RegisterAccessService(Machine &Cpu, SecurityController &Security, PciFabric *Fabric,
                                             uint32_t AttestationEnable)
    : mCpu(Cpu), mSecurity(Security), mFabric(Fabric), mAttestationEnable(AttestationEnable) {
  if (gService != nullptr) throw std::logic_error("only one register-access service at a time");
  gService = this;
  // Two 32-bit function addresses in firmware memory: Read at offset 0, Write at offset 4.
  mTable = static_cast<uint32_t *>(Cpu.FirmwareData().Allocate(2 * sizeof(uint32_t)));
  mTable[0] = Cpu.Engine().Export(reinterpret_cast<const void *>(&ReadEntry), "register-access Read");
  mTable[1] = Cpu.Engine().Export(reinterpret_cast<const void *>(&WriteEntry), "register-access Write");
}

RegisterAccessService::~RegisterAccessService() { gService = nullptr; }

// Returns null for an unknown code. Read and the entry points use the result without a test, so
// DescriptorValid has to pass first.
const RegisterAccessService::Width *RegisterAccessService::WidthOf(uint32_t Code) {
  for (const Width &W : kWidths)
    if (W.Code == Code) return &W;
  return nullptr;
}

bool RegisterAccessService::DescriptorValid(const Descriptor &Register) {
  if (Register.Reserved != 0 || WidthOf(Register.Width) == nullptr) return false;
  if (Register.Width == kWidthPciConfig) {
    return (Register.Address & ~kPciOffsetBits) == 0 && (Register.AddressHigh & ~kPciHighAddressBits) == 0;
  }
  // Registers outside PCI space lie on 4-byte boundaries: 0x04020284 passes, 0x04020286 does not.
  // PCI addresses skip this test because they are accessed one byte at a time.
  return Register.AddressHigh == 0 && Register.Address % 4 == 0;
}

std::string RegisterAccessService::RegisterName(uint32_t Address, uint32_t AddressHigh, uint32_t Width) {
  if (Width == kWidthPciConfig) {
    if (AddressHigh != 0) return {};
    char Text[32];
    // Address 0x002F8010 splits into bus 2, device 0x1F, function 0 and offset 0x010, giving "PCI
    // 02:1F.0 0x010".
    std::snprintf(Text, sizeof Text, "PCI %02X:%02X.%X 0x%03X", (Address >> 20) & 0xFF, (Address >> 15) & 0x1F,
                  (Address >> 12) & 0x7, Address & 0xFFF);
    return Text;
  }
  if (Width != kWidth32 || AddressHigh != 0) return {};
  if (Address == kAttestationEnableRegister) return "ATTESTATION_ENABLE";
  const char *Mailbox = SecurityController::NameOf(Address);
  return Mailbox ? Mailbox : "";
}

uint32_t RegisterAccessService::Read(const Descriptor &Register, void *Buffer) {
  const uint32_t Bytes = WidthOf(Register.Width)->Bytes;
  // Starts as all ones in the access width: one byte gives a shift of 24 and 0xFF, four bytes a
  // shift of 0 and 0xFFFFFFFF. An unsupported address leaves this value in the caller's buffer
  // along with the error.
  uint32_t Value = 0xFFFFFFFFu >> (32 - 8 * Bytes);
  uint32_t Status = kEfiSuccess;
  // Width is tested before the address, since a PCI offset may have the same number as a register.
  if (Register.Width == kWidthPciConfig) {
    if (Register.AddressHigh == 0 && mFabric != nullptr) {
      Value = mFabric->ConfigRead(Register.Address, 1) & 0xFF;
    } else {
      Status = kEfiUnsupported;
    }
  } else if (Register.Address == kAttestationEnableRegister) {
    Value = mAttestationEnable;
    TraceRecord(TraceKind::RegisterRead, Register.Address, 4, Value, "ATTESTATION_ENABLE");
  } else if (mSecurity.Claims(Register.Address)) {
    Value = mSecurity.ReadRegister(Register.Address);
  } else {
    Status = kEfiUnsupported;
  }
  // The low byte comes first in memory, so copying a single byte delivers the low byte of Value.
  std::memcpy(Buffer, &Value, Bytes);
  return Status;
}

uint32_t RegisterAccessService::Write(const Descriptor &Register, const void *Buffer) {
  if (Register.Width == kWidthPciConfig) {
    if (Register.AddressHigh != 0 || mFabric == nullptr) return kEfiUnsupported;
    mFabric->ConfigWrite(Register.Address, 1, *static_cast<const uint8_t *>(Buffer));
    return kEfiSuccess;
  }
  // The attestation register has no case of its own here, unlike in Read: a write to it is
  // unsupported unless the security controller claims the address.
  if (!mSecurity.Claims(Register.Address)) return kEfiUnsupported;
  uint32_t Value;
  std::memcpy(&Value, Buffer, 4);
  mSecurity.WriteRegister(Register.Address, Value);
  return kEfiSuccess;
}

uint32_t RegisterAccessService::ReadEntry(const Descriptor *Register, void *Buffer) {
  const uint64_t Mm7 = HostMachineEnter();
  const void *Caller = FirmwareCallerOr(__builtin_return_address(0));
  GuestCall Served("register-access Read", Caller);
  if (Register != nullptr) Guest::In(Register, "Register");
  TraceCall Trace(Caller, "RegisterAccess.Read", [&] { return Detail(Register); });
  RegisterAccessService &S = *gService;
  uint32_t Status = kEfiInvalidParameter;
  PlatformRead Logged = PlatformRead::Of(PlatformRead::Source::Register, 0, 0);
  // The order matters: the null tests protect the dereference, and a valid descriptor guarantees
  // that WidthOf finds an entry.
  if (Register != nullptr && Buffer != nullptr && DescriptorValid(*Register)) {
    Guest::Require(Buffer, WidthOf(Register->Width)->Bytes, GuestAccess::Write, "Buffer");
    Status = S.Read(*Register, Buffer);
    const uint32_t Bytes = WidthOf(Register->Width)->Bytes;
    uint32_t Value = 0;
    // Takes the value back from the buffer, so the log shows what the firmware received, including
    // the all-ones result of an unsupported read.
    std::memcpy(&Value, Buffer, Bytes);
    Logged.Value = Value;
    if (TraceActive()) Trace.Result(TraceHex(Value, int(2 * Bytes)));
  }
  // Filled in outside the validity check, so a rejected descriptor is logged with its own fields;
  // a null one keeps the initial values.
  if (Register != nullptr) {
    Logged.Address = Register->Address;
    Logged.AddressHigh = Register->AddressHigh;
    Logged.Width = Register->Width;
  }
  Logged.Status = Status;
  S.mCpu.Reads().Add(Logged, reinterpret_cast<uintptr_t>(Caller));
  Trace.Status(Status);
  HostMachineLeave(Mm7, "register-access Read");
  return Status;
}

uint32_t RegisterAccessService::WriteEntry(const Descriptor *Register, void *Buffer) {
  const uint64_t Mm7 = HostMachineEnter();
  const void *Caller = FirmwareCallerOr(__builtin_return_address(0));
  GuestCall Served("register-access Write", Caller);
  if (Register != nullptr) Guest::In(Register, "Register");
  TraceCall Trace(Caller, "RegisterAccess.Write", [&] { return Detail(Register); });
  uint32_t Status = kEfiInvalidParameter;
  // Follows the same checks as ReadEntry, but the buffer needs to be readable instead of writable,
  // and nothing goes into the read log. A rejected call returns the invalid-parameter status
  // without touching a register.
  if (Register != nullptr && Buffer != nullptr && DescriptorValid(*Register)) {
    Guest::Require(Buffer, WidthOf(Register->Width)->Bytes, GuestAccess::Read, "Buffer");
    Status = gService->Write(*Register, Buffer);
  }
  Trace.Status(Status);
  HostMachineLeave(Mm7, "register-access Write");
  return Status;
}

}  // namespace Emu
