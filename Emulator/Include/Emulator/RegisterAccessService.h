// The platform's register-access service, as the platform module that owns
// it provides it: REGISTER_ACCESS_TABLE, two cdecl entries Read and Write
// that take a 16-byte REGISTER_ADDRESS and a data buffer.
//
// It checks every descriptor as the platform's service does:
//   Width 0  one byte of PCI configuration space. Address bits 27:0 are the
//            configuration offset (bus << 20 | device << 15 | function << 12
//            | register), bits 31:28 must be 0. AddressHigh bits 15:0 are
//            address bits 47:32; this board's configuration space lies below
//            them, so nothing answers there. AddressHigh bits 31:16 must be 0.
//   Width 2  a 32-bit platform register: 4-byte aligned, AddressHigh 0.
//   Reserved (offset 12) must be 0; no other width code exists.
// A descriptor that breaks a rule, or a null descriptor or buffer, is refused
// with EFI_INVALID_PARAMETER and nothing is read, written or stored. A read
// fills the whole buffer its width defines (1 or 4 bytes): the value, or all
// ones where no register answers (EFI_UNSUPPORTED). A write where no register
// answers is dropped (EFI_UNSUPPORTED).
//
// Registers: the attestation enable register (0x04020284, read only) and the
// security controller's mailbox; PCI configuration through the fabric.
// Every Read goes into the machine's read log, with the calling module.
#pragma once

#include <cstdint>
#include <string>

#include "Emulator/Machine.h"
#include "Emulator/PciFabric.h"
#include "Emulator/SecurityController.h"

namespace Emu {

class RegisterAccessService {
public:
  // REGISTER_ADDRESS as the firmware passes it.
  struct Descriptor {
    uint32_t Address;
    uint32_t AddressHigh;
    uint32_t Width;
    uint32_t Reserved;
  };
  static_assert(sizeof(Descriptor) == 16);

  static constexpr uint32_t kWidthPciConfig = 0;
  static constexpr uint32_t kWidth32 = 2;
  static constexpr uint32_t kAttestationEnableRegister = 0x04020284;

  // One board's service at a time: the cdecl entries find it through a global.
  RegisterAccessService(Machine &Cpu, SecurityController &Security, PciFabric *Fabric, uint32_t AttestationEnable);
  ~RegisterAccessService();
  RegisterAccessService(const RegisterAccessService &) = delete;
  RegisterAccessService &operator=(const RegisterAccessService &) = delete;

  // REGISTER_ACCESS_TABLE: 32-bit addresses of Read and Write, as firmware
  // calls them, in the board's firmware memory.
  const uint32_t *Table() const { return mTable; }

  // Names a register for people: "ATTESTATION_ENABLE", "STATUS", "PCI 40:07.0 0x0E";
  // "" when nothing answers there.
  static std::string RegisterName(uint32_t Address, uint32_t AddressHigh, uint32_t Width);

private:
  struct Width {
    uint32_t Code;
    uint32_t Bytes;
  };
  static constexpr Width kWidths[] = {{kWidthPciConfig, 1}, {kWidth32, 4}};
  static const Width *WidthOf(uint32_t Code);
  static bool DescriptorValid(const Descriptor &Register);

  static uint32_t ReadEntry(const Descriptor *Register, void *Buffer);
  static uint32_t WriteEntry(const Descriptor *Register, void *Buffer);
  uint32_t Read(const Descriptor &Register, void *Buffer);
  uint32_t Write(const Descriptor &Register, const void *Buffer);

  Machine &mCpu;
  SecurityController &mSecurity;
  PciFabric *mFabric;
  uint32_t mAttestationEnable;
  uint32_t *mTable = nullptr;
};

}  // namespace Emu
