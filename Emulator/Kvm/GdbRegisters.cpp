/*
 * Translates between X86Registers and the hex text in which gdb reads and writes registers, and
 * builds the XML that tells gdb their layout. PlaceOf is the common ground: it maps a register
 * number to its bytes, and the encoders and decoders go through it. The numbers, order and sizes
 * in the XML must agree with it, or gdb would cut the register file at the wrong places.
 */
#include "Emulator/GdbRegisters.h"

#include <cstring>
#include <vector>

#include "Emulator/GdbPacket.h"

namespace Emu::Gdb {
namespace {

// Where register Number lies in the register file: its bytes.
struct Place {
  uint8_t *At;
  size_t Size;
};

// The 41 numbers here cover 64 bytes of general, EIP, EFLAGS and segment registers, 80 of x87
// stack, 32 of x87 control, 128 of XMM and 4 of MXCSR: 308 bytes, or 616 hex digits. The result
// points into R, so it is good only as long as R is; an unknown number gives a null place.
Place PlaceOf(X86Registers &R, unsigned N) {
  if (N < 8) return {reinterpret_cast<uint8_t *>(&R.Gpr[N]), 4};
  if (N == 8) return {reinterpret_cast<uint8_t *>(&R.Eip), 4};
  if (N == 9) return {reinterpret_cast<uint8_t *>(&R.Eflags), 4};
  if (N < 16) return {reinterpret_cast<uint8_t *>(&R.Segment[N - 10]), 4};
  if (N < 24) return {R.St[N - 16].data(), 10};
  if (N < 32) return {reinterpret_cast<uint8_t *>(&R.X87Control[N - 24]), 4};
  if (N < 40) return {R.Xmm[N - 32].data(), 16};
  if (N == 40) return {reinterpret_cast<uint8_t *>(&R.Mxcsr), 4};
  return {nullptr, 0};
}

std::string BuildTargetDescription() {
  std::string X = R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
<architecture>i386</architecture>
<osabi>none</osabi>
<feature name="org.gnu.gdb.i386.core">
<flags id="i386_eflags" size="4">
<field name="CF" start="0" end="0"/><field name="" start="1" end="1"/><field name="PF" start="2" end="2"/>
<field name="AF" start="4" end="4"/><field name="ZF" start="6" end="6"/><field name="SF" start="7" end="7"/>
<field name="TF" start="8" end="8"/><field name="IF" start="9" end="9"/><field name="DF" start="10" end="10"/>
<field name="OF" start="11" end="11"/><field name="NT" start="14" end="14"/><field name="RF" start="16" end="16"/>
<field name="VM" start="17" end="17"/><field name="AC" start="18" end="18"/><field name="VIF" start="19" end="19"/>
<field name="VIP" start="20" end="20"/><field name="ID" start="21" end="21"/>
</flags>
)";
  const char *General[] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
  for (unsigned I = 0; I < 8; ++I) {
    // ESP and EBP (4 and 5) are typed as data pointers, so gdb shows them as addresses.
    const char *Type = I == 4 || I == 5 ? "data_ptr" : "int32";
    X += std::string("<reg name=\"") + General[I] + "\" bitsize=\"32\" type=\"" + Type + "\" regnum=\"" +
         std::to_string(I) + "\"/>\n";
  }
  X += "<reg name=\"eip\" bitsize=\"32\" type=\"code_ptr\" regnum=\"8\"/>\n";
  X += "<reg name=\"eflags\" bitsize=\"32\" type=\"i386_eflags\" regnum=\"9\"/>\n";
  const char *Segments[] = {"cs", "ss", "ds", "es", "fs", "gs"};
  for (unsigned I = 0; I < 6; ++I) {
    X += std::string("<reg name=\"") + Segments[I] + "\" bitsize=\"32\" type=\"int32\" regnum=\"" +
         std::to_string(10 + I) + "\"/>\n";
  }
  // An x87 register is 80 bits, matching the 10 bytes that PlaceOf gives, with no padding between
  // registers.
  for (unsigned I = 0; I < 8; ++I) {
    X += "<reg name=\"st" + std::to_string(I) + "\" bitsize=\"80\" type=\"i387_ext\" regnum=\"" +
         std::to_string(16 + I) + "\"/>\n";
  }
  const char *Control[] = {"fctrl", "fstat", "ftag", "fiseg", "fioff", "foseg", "fooff", "fop"};
  for (unsigned I = 0; I < 8; ++I) {
    X += std::string("<reg name=\"") + Control[I] + "\" bitsize=\"32\" type=\"int\" group=\"float\" regnum=\"" +
         std::to_string(24 + I) + "\"/>\n";
  }
  X += R"(</feature>
<feature name="org.gnu.gdb.i386.sse">
<vector id="v4f" type="ieee_single" count="4"/>
<vector id="v2d" type="ieee_double" count="2"/>
<vector id="v16i8" type="int8" count="16"/>
<vector id="v8i16" type="int16" count="8"/>
<vector id="v4i32" type="int32" count="4"/>
<vector id="v2i64" type="int64" count="2"/>
<union id="vec128">
<field name="v4_float" type="v4f"/><field name="v2_double" type="v2d"/><field name="v16_int8" type="v16i8"/>
<field name="v8_int16" type="v8i16"/><field name="v4_int32" type="v4i32"/><field name="v2_int64" type="v2i64"/>
<field name="uint128" type="uint128"/>
</union>
)";
  for (unsigned I = 0; I < 8; ++I) {
    X += "<reg name=\"xmm" + std::to_string(I) + "\" bitsize=\"128\" type=\"vec128\" regnum=\"" +
         std::to_string(32 + I) + "\"/>\n";
  }
  X += "<reg name=\"mxcsr\" bitsize=\"32\" type=\"int\" group=\"vector\" regnum=\"40\"/>\n";
  X += "</feature>\n</target>\n";
  return X;
}

}  // namespace

std::string EncodeRegisters(const X86Registers &R) {
  std::string Hex;
  // PlaceOf needs a register set it may point into for writing, so the const input is copied.
  X86Registers Copy = R;
  for (unsigned N = 0; N < kRegisterCount; ++N) {
    const Place P = PlaceOf(Copy, N);
    // A lost EAX is sent as eight 'x' digits, gdb's notation for a value that is not available.
    Hex += N == 0 && R.EaxLost ? std::string(2 * P.Size, 'x') : ToHex(P.At, P.Size);
  }
  return Hex;
}

bool DecodeRegisters(std::string_view Hex, X86Registers &R) {
  // Registers gdb does not know come back as 'x' digits: those keep their value.
  std::string Digits(Hex);
  // The current values in the same encoding serve both as the expected length and as the source
  // for digits sent as 'x'.
  const std::string Current = EncodeRegisters(R);
  if (Digits.size() != Current.size()) return false;
  for (size_t I = 0; I < Digits.size(); ++I) {
    // If EAX is lost, its current digits are 'x' as well; '0' stands in so that FromHex can parse
    // the text.
    if (Digits[I] == 'x') Digits[I] = Current[I] == 'x' ? '0' : Current[I];
  }
  std::vector<uint8_t> Bytes;
  if (!FromHex(Digits, Bytes) || Bytes.size() != kRegisterFileBytes) return false;
  // Decoding goes into a copy, so R is unchanged whenever this returns false.
  X86Registers Out = R;
  size_t At = 0;
  for (unsigned N = 0; N < kRegisterCount; ++N) {
    const Place P = PlaceOf(Out, N);
    std::memcpy(P.At, Bytes.data() + At, P.Size);
    At += P.Size;
  }
  // EAX stays lost only if gdb sent all eight of its digits back as 'x'; a real value makes it
  // known again.
  Out.EaxLost = R.EaxLost && Hex.substr(0, 8) == "xxxxxxxx";
  R = Out;
  return true;
}

bool EncodeRegister(const X86Registers &R, unsigned Number, std::string &Hex) {
  X86Registers Copy = R;
  const Place P = PlaceOf(Copy, Number);
  if (P.At == nullptr) return false;
  Hex = Number == 0 && R.EaxLost ? std::string(2 * P.Size, 'x') : ToHex(P.At, P.Size);
  return true;
}

// The length must match the register exactly: 8 digits for EIP, 20 for st0, 32 for xmm0. R is
// written only after the checks have passed.
bool DecodeRegister(std::string_view Hex, unsigned Number, X86Registers &R) {
  const Place P = PlaceOf(R, Number);
  std::vector<uint8_t> Bytes;
  if (P.At == nullptr || !FromHex(Hex, Bytes) || Bytes.size() != P.Size) return false;
  std::memcpy(P.At, Bytes.data(), P.Size);
  if (Number == 0) R.EaxLost = false;
  return true;
}

// Numbers 10 to 15, the segment registers, are refused.
bool IsWritableRegister(unsigned Number) { return Number < kRegisterCount && (Number < 10 || Number >= 16); }

const std::string &TargetDescription() {
  static const std::string Description = BuildTargetDescription();
  return Description;
}

}  // namespace Emu::Gdb
