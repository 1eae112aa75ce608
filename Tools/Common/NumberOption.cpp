#include "NumberOption.h"

#include <cstdio>

namespace ToolOption {
namespace {

int DigitValue(char C, unsigned Radix) {
  int Value = -1;
  if (C >= '0' && C <= '9') Value = C - '0';
  if (C >= 'a' && C <= 'f') Value = C - 'a' + 10;
  if (C >= 'A' && C <= 'F') Value = C - 'A' + 10;
  return Value < int(Radix) ? Value : -1;
}

std::string LimitText(uint64_t Limit) {
  char Text[48];
  std::snprintf(Text, sizeof(Text), "%llu (0x%llX)", static_cast<unsigned long long>(Limit),
                static_cast<unsigned long long>(Limit));
  return Text;
}

}  // namespace

std::optional<uint64_t> ReadNumber(std::string_view Text, uint64_t Limit, std::string &Why) {
  const bool Hex = Text.size() >= 2 && Text[0] == '0' && (Text[1] == 'x' || Text[1] == 'X');
  const unsigned Radix = Hex ? 16 : 10;
  const std::string_view Digits = Hex ? Text.substr(2) : Text;
  if (Digits.empty()) {
    Why = "not a number (decimal, or hexadecimal after 0x)";
    return std::nullopt;
  }
  if (!Hex && Digits.size() > 1 && Digits[0] == '0') {
    Why = "a decimal number with a leading 0 (write hexadecimal after 0x)";
    return std::nullopt;
  }
  uint64_t Value = 0;
  bool TooLarge = false;
  for (char C : Digits) {
    const int Digit = DigitValue(C, Radix);
    if (Digit < 0) {
      Why = "not a number (decimal, or hexadecimal after 0x)";
      return std::nullopt;
    }
    // Past the limit the digits are still read, so that a stray character
    // is reported as such.
    if (!TooLarge && (uint64_t(Digit) > Limit || Value > (Limit - uint64_t(Digit)) / Radix)) TooLarge = true;
    if (!TooLarge) Value = Value * Radix + uint64_t(Digit);
  }
  if (TooLarge) {
    Why = "more than the limit of " + LimitText(Limit);
    return std::nullopt;
  }
  return Value;
}

uint64_t ParseNumber(std::string_view Text, uint64_t Limit, std::string_view Name) {
  std::string Why;
  const auto Value = ReadNumber(Text, Limit, Why);
  if (!Value) throw NumberError(std::string(Name) + " \"" + std::string(Text) + "\": " + Why);
  return *Value;
}

}  // namespace ToolOption
