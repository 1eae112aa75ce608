// The i386 register file as gdb's remote protocol carries it ('g', 'p'),
// in the order of the target description the stub hands gdb: general
// registers, EIP, EFLAGS, segment selectors, the x87 stack (MM0-MM7 are its
// low 64 bits, which gdb shows as its own mm registers), the x87 control
// words, XMM0-XMM7 and MXCSR.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace Emu::Gdb {

struct X86Registers {
  std::array<uint32_t, 8> Gpr{};  // EAX ECX EDX EBX ESP EBP ESI EDI
  uint32_t Eip = 0;
  uint32_t Eflags = 0;
  std::array<uint32_t, 6> Segment{};  // CS SS DS ES FS GS
  std::array<std::array<uint8_t, 10>, 8> St{};  // ST0-ST7, 80-bit
  // FCTRL FSTAT FTAG FISEG FIOFF FOSEG FOOFF FOP
  std::array<uint32_t, 8> X87Control{};
  std::array<std::array<uint8_t, 16>, 8> Xmm{};
  uint32_t Mxcsr = 0;
  // EAX no longer holds what firmware had (the engine's stub loaded it on
  // the way out of the guest): sent as unavailable.
  bool EaxLost = false;
};

constexpr unsigned kRegisterCount = 8 + 1 + 1 + 6 + 8 + 8 + 8 + 1;
constexpr size_t kRegisterFileBytes = 8 * 4 + 4 + 4 + 6 * 4 + 8 * 10 + 8 * 4 + 8 * 16 + 4;
static_assert(kRegisterFileBytes == 308);

// The registers' bytes in 'g' order (little-endian), and back.
std::string EncodeRegisters(const X86Registers &R);  // hex
bool DecodeRegisters(std::string_view Hex, X86Registers &R);
// One register, by its number in the target description.
bool EncodeRegister(const X86Registers &R, unsigned Number, std::string &Hex);
bool DecodeRegister(std::string_view Hex, unsigned Number, X86Registers &R);
// Numbers that the stub lets gdb change (general registers, EIP, EFLAGS,
// the x87 and SSE state); segment selectors stay as the engine set them.
bool IsWritableRegister(unsigned Number);

// The target description: i386, OS ABI "none", whose libraries gdb reads
// from the stub's library list (qXfer:libraries:read).
const std::string &TargetDescription();

}  // namespace Emu::Gdb
