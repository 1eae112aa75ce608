// The one reader of the numbers the tools take on their command lines:
// decimal, or hexadecimal after 0x; no sign, no blanks, nothing after the
// digits, and no more than the option's limit. A decimal number has no
// leading zero (so that 010 is not taken for octal or decimal by guess).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace ToolOption {

class NumberError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// The value of Text, or empty with Why saying what is wrong.
std::optional<uint64_t> ReadNumber(std::string_view Text, uint64_t Limit, std::string &Why);

// The value the option Name was given; throws NumberError, its message
// naming the option, the text and what is wrong.
uint64_t ParseNumber(std::string_view Text, uint64_t Limit, std::string_view Name);

}  // namespace ToolOption
