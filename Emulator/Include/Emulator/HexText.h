// Numbers in the emulator's messages: "0x" and upper-case hexadecimal
// digits, at least Digits of them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace Emu {

inline std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace Emu
