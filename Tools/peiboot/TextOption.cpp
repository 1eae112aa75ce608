#include "TextOption.h"

#include <cstdint>
#include <cstdio>

#include "BoardFile.h"

namespace PeiBoot {
namespace {

constexpr std::string_view kEndsTheText = "U+0000, which would end the text";

std::string CodeText(char32_t Code) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "U+%04X", unsigned(Code));
  return Text;
}

std::string HexBytes(std::string_view Bytes) {
  std::string Out;
  for (const char Byte : Bytes) {
    char Text[4];
    std::snprintf(Text, sizeof(Text), "%s%02X", Out.empty() ? "" : " ", unsigned(uint8_t(Byte)));
    Out += Text;
  }
  return Out;
}

bool IsSurrogate(char32_t Code) { return Code >= 0xD800 && Code < 0xE000; }

// One UTF-8 sequence at Text[At]: its code point and length, or why the
// bytes there are none (Length then covers the bytes that were looked at).
struct Utf8Char {
  char32_t Code = 0;
  size_t Length = 1;
  std::string Fault;
};

Utf8Char DecodeUtf8At(std::string_view Text, size_t At) {
  const uint8_t Lead = uint8_t(Text[At]);
  if (Lead < 0x80) return {Lead, 1, {}};
  const size_t Length = Lead >= 0xF8 ? 0 : Lead >= 0xF0 ? 4 : Lead >= 0xE0 ? 3 : Lead >= 0xC0 ? 2 : 0;
  if (Length == 0) {
    return {0, 1, Lead < 0xC0 ? "continuation byte " + HexBytes(Text.substr(At, 1)) + " without a lead byte"
                              : "byte " + HexBytes(Text.substr(At, 1)) + " is never in UTF-8"};
  }
  char32_t Code = Lead & (0x7Fu >> Length);
  for (size_t K = 1; K < Length; ++K) {
    if (At + K >= Text.size() || (uint8_t(Text[At + K]) & 0xC0) != 0x80) {
      return {0, K, "sequence " + HexBytes(Text.substr(At, K)) + " cut off"};
    }
    Code = Code << 6 | (uint8_t(Text[At + K]) & 0x3F);
  }
  // The least code point that needs each length.
  constexpr char32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  const std::string Bytes = HexBytes(Text.substr(At, Length));
  if (Code < kLeast[Length]) return {Code, Length, "overlong form " + Bytes + " of " + CodeText(Code)};
  if (IsSurrogate(Code)) return {Code, Length, Bytes + " encodes the surrogate " + CodeText(Code) + ", no character"};
  if (Code > 0x10FFFF) return {Code, Length, Bytes + " is beyond U+10FFFF"};
  return {Code, Length, {}};
}

// Why the character at Text[At] cannot be console text, or empty.
std::string CharacterFault(const Utf8Char &C) {
  if (!C.Fault.empty()) return C.Fault;
  return C.Code == 0 ? std::string(kEndsTheText) : std::string();
}

std::string At(size_t Byte, const std::string &Why) { return "byte " + std::to_string(Byte) + ": " + Why; }

std::string TooLong(size_t Bytes) {
  return "longer than " + std::to_string(kMaxConsoleTextBytes) + " bytes (" + std::to_string(Bytes) + ")";
}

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

// A code point of the Basic Multilingual Plane, no surrogate, as UTF-8.
void AppendUtf8(std::string &Out, char32_t Code) {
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

// Why the \uXXXX escape of Code cannot be console text, or empty.
std::string EscapeFault(char32_t Code) {
  if (Code == 0) return "\\u0000 is " + std::string(kEndsTheText);
  if (IsSurrogate(Code)) return "\\u" + CodeText(Code).substr(2) + " is the surrogate " + CodeText(Code) + ", no character";
  return {};
}

BoardFileError TextRefused(const std::string &Option, const std::string &Why) {
  return BoardFileError("", Option + ": " + Why);
}

}  // namespace

std::string ConsoleTextFault(std::string_view Text) {
  if (Text.size() > kMaxConsoleTextBytes) return TooLong(Text.size());
  for (size_t I = 0; I < Text.size();) {
    const Utf8Char C = DecodeUtf8At(Text, I);
    if (const std::string Fault = CharacterFault(C); !Fault.empty()) return At(I, Fault);
    I += C.Length;
  }
  return {};
}

size_t CharacterCount(std::string_view Text) {
  size_t Count = 0;
  for (const char Byte : Text) Count += (uint8_t(Byte) & 0xC0) != 0x80;
  return Count;
}

std::string UnescapeText(const std::string &Text) {
  std::string Out;
  for (size_t I = 0; I < Text.size();) {
    if (Text[I] == '\\' && I + 1 < Text.size()) {
      if (const char C = Control(Text[I + 1])) {
        Out += C;
        I += 2;
        continue;
      }
      if (const int32_t Code = Text[I + 1] == 'u' ? CodeAt(Text, I + 2) : -1; Code >= 0) {
        if (const std::string Fault = EscapeFault(char32_t(Code)); !Fault.empty()) {
          throw TextRefused("--text", At(I, Fault));
        }
        AppendUtf8(Out, char32_t(Code));
        I += 6;
        continue;
      }
    }
    const Utf8Char C = DecodeUtf8At(Text, I);
    if (const std::string Fault = CharacterFault(C); !Fault.empty()) throw TextRefused("--text", At(I, Fault));
    Out.append(Text, I, C.Length);
    I += C.Length;
  }
  if (Out.size() > kMaxConsoleTextBytes) throw TextRefused("--text", TooLong(Out.size()));
  return Out;
}

std::string TextOfFile(const std::string &Path) {
  const std::string Text = ReadRegularFile("--text-file", Path, "text file", kMaxConsoleTextBytes);
  if (const std::string Fault = ConsoleTextFault(Text); !Fault.empty()) {
    throw TextRefused("--text-file", Path + ": " + Fault);
  }
  return Text;
}

}  // namespace PeiBoot
