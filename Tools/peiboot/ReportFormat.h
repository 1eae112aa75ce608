// How peiboot's report writes numbers and bytes: "0x0000002A", hex strings.
#pragma once

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace PeiBoot {

// Digits is a minimum: HexDigits(0x123, 2) gives "0x123", uncut. Text has room for up to 21
// digits, and a 64-bit value needs 16.
inline std::string HexDigits(uint64_t Value, int Digits) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*" PRIX64, Digits, Value);
  return Text;
}
inline std::string Hex32(uint64_t Value) { return HexDigits(Value, 8); }

inline std::string HexBytes(const uint8_t *Data, size_t Size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string Text;
  Text.reserve(Size * 2);
  for (size_t I = 0; I < Size; ++I) {
    // The high half goes first, so 0x2A becomes "2a", in lower case unlike HexDigits.
    Text += kDigits[Data[I] >> 4];
    Text += kDigits[Data[I] & 0xF];
  }
  return Text;
}
inline std::string HexBytes(const std::vector<uint8_t> &Bytes) { return HexBytes(Bytes.data(), Bytes.size()); }

}  // namespace PeiBoot
