#include "TextOption.h"

#include <cstdint>

namespace PeiBoot {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

int HexValue(char Digit) {
  if (Digit >= '0' && Digit <= '9') return Digit - '0';
  if (Digit >= 'a' && Digit <= 'f') return Digit - 'a' + 10;
  if (Digit >= 'A' && Digit <= 'F') return Digit - 'A' + 10;
  return -1;
}

// The four hex digits at Text[At], or -1.
int32_t CodeAt(const std::string &Text, size_t At) {
  if (At + 4 > Text.size()) return -1;
  int32_t Code = 0;
  for (size_t I = At; I < At + 4; ++I) {
    const int Value = HexValue(Text[I]);
    if (Value < 0) return -1;
    Code = Code << 4 | Value;
  }
  return Code;
}

// Four hex digits reach 0xFFFF at most, so three bytes suffice. U+00E9 takes the middle branch and
// becomes C3 A9.
void AppendUtf8(std::string &Out, char32_t Code) {
  if (Code >= 0xD800 && Code < 0xE000) Code = kReplacement;
  if (Code < 0x80) {
    Out += char(Code);
  } else if (Code < 0x800) {
    Out += char(0xC0 | (Code >> 6));
    Out += char(0x80 | (Code & 0x3F));
  } else {
    Out += char(0xE0 | (Code >> 12));
    Out += char(0x80 | ((Code >> 6) & 0x3F));
    Out += char(0x80 | (Code & 0x3F));
  }
}

char Control(char Letter) {
  switch (Letter) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 'b': return '\b';
    case 't': return '\t';
    case '\\': return '\\';
    default: return 0;
  }
}

}  // namespace

std::string UnescapeText(const std::string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size(); ++I) {
    if (Text[I] != '\\' || I + 1 == Text.size()) {
      Out += Text[I];
      continue;
    }
    const char Letter = Text[I + 1];
    // Control returns 0 for a letter that is no escape, which makes this test fail.
    if (const char C = Control(Letter)) {
      Out += C;
      ++I;
    } else if (const int32_t Code = Letter == 'u' ? CodeAt(Text, I + 2) : -1; Code >= 0) {
      AppendUtf8(Out, char32_t(Code));
      I += 5;
    } else {
      // Only the backslash is copied; the next round handles the letter.
      Out += Text[I];
    }
  }
  return Out;
}

}  // namespace PeiBoot
