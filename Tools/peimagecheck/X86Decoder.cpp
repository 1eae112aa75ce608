// IA-32 instruction lengths from the opcode maps (Intel SDM volume 2,
// appendix A), for a 32-bit code segment: legacy prefixes, the one-byte map,
// the 0F, 0F38 and 0F3A maps and VEX-encoded instructions.
#include "X86Decoder.h"

#include <array>

namespace PeCheck {
namespace {

// What follows an opcode, and what it does to control flow.
enum Attribute : uint16_t {
  kModRm = 1u << 0,
  kImm8 = 1u << 1,
  kImm16 = 1u << 2,
  kImmZ = 1u << 3,        // 32 bits, 16 with an operand-size prefix
  kMoffs = 1u << 4,       // an address: 32 bits, 16 with an address-size prefix
  kRel8 = 1u << 5,
  kRelZ = 1u << 6,
  kPrefix = 1u << 7,
  kInvalid = 1u << 8,
  kX87 = 1u << 9,
  kGroup5 = 1u << 10,     // FF: indirect call (reg 2, 3) and jump (reg 4, 5)
  kStop = 1u << 12,
  kJump = 1u << 13,
  kBranch = 1u << 14,
  kCall = 1u << 15,
};

using OpcodeMap = std::array<uint16_t, 256>;

constexpr void Set(OpcodeMap &Map, unsigned First, unsigned Last, uint16_t Value) {
  for (unsigned Opcode = First; Opcode <= Last; ++Opcode)
    Map[Opcode] = Value;
}

constexpr OpcodeMap MakeOneByteMap() {
  OpcodeMap Map{};
  // ALU rows 00-3F: r/m forms, AL/eAX immediates, segment pushes, prefixes.
  for (unsigned Row = 0; Row < 0x40; Row += 8) {
    Set(Map, Row, Row + 3, kModRm);
    Map[Row + 4] = kImm8;
    Map[Row + 5] = kImmZ;
  }
  Map[0x0F] = kInvalid;  // the two-byte escape, handled on its own
  for (unsigned Prefix : {0x26u, 0x2Eu, 0x36u, 0x3Eu, 0x64u, 0x65u, 0x66u, 0x67u, 0xF0u, 0xF2u, 0xF3u})
    Map[Prefix] = kPrefix;
  Map[0x62] = kModRm;                      // BOUND (EVEX is refused in DecodeInstruction)
  Map[0x63] = kModRm;                      // ARPL
  Map[0x68] = kImmZ;
  Map[0x69] = kModRm | kImmZ;
  Map[0x6A] = kImm8;
  Map[0x6B] = kModRm | kImm8;
  Set(Map, 0x70, 0x7F, kRel8 | kBranch);
  Map[0x80] = kModRm | kImm8;
  Map[0x81] = kModRm | kImmZ;
  Map[0x82] = kModRm | kImm8;
  Map[0x83] = kModRm | kImm8;
  Set(Map, 0x84, 0x8F, kModRm);
  Map[0x9A] = kImmZ | kImm16;              // far call, pointer operand
  Map[0x9B] = kX87;                        // FWAIT
  Set(Map, 0xA0, 0xA3, kMoffs);
  Map[0xA8] = kImm8;
  Map[0xA9] = kImmZ;
  Set(Map, 0xB0, 0xB7, kImm8);
  Set(Map, 0xB8, 0xBF, kImmZ);
  Map[0xC0] = kModRm | kImm8;
  Map[0xC1] = kModRm | kImm8;
  Map[0xC2] = kImm16 | kStop;              // RET imm16
  Map[0xC3] = kStop;
  Map[0xC4] = kModRm;                      // LES, or VEX
  Map[0xC5] = kModRm;                      // LDS, or VEX
  Map[0xC6] = kModRm | kImm8;
  Map[0xC7] = kModRm | kImmZ;
  Map[0xC8] = kImm16 | kImm8;              // ENTER
  Map[0xCA] = kImm16 | kStop;              // far RET imm16
  Map[0xCB] = kStop;
  Map[0xCC] = kStop;                       // INT3: padding between functions
  Map[0xCD] = kImm8;
  Map[0xCF] = kStop;                       // IRET
  Set(Map, 0xD0, 0xD3, kModRm);
  Map[0xD4] = kImm8;
  Map[0xD5] = kImm8;
  Set(Map, 0xD8, 0xDF, kModRm | kX87);
  Set(Map, 0xE0, 0xE3, kRel8 | kBranch);   // LOOPcc, JECXZ
  Set(Map, 0xE4, 0xE7, kImm8);
  Map[0xE8] = kRelZ | kCall;
  Map[0xE9] = kRelZ | kJump;
  Map[0xEA] = kImmZ | kImm16 | kStop;      // far jump
  Map[0xEB] = kRel8 | kJump;
  Map[0xF6] = kModRm;                      // group 3: TEST takes an immediate (DecodeInstruction)
  Map[0xF7] = kModRm;
  Map[0xFE] = kModRm;
  Map[0xFF] = kModRm | kGroup5;
  return Map;
}

constexpr OpcodeMap MakeTwoByteMap() {
  OpcodeMap Map{};
  Set(Map, 0x00, 0x03, kModRm);
  Set(Map, 0x04, 0x04, kInvalid);
  Map[0x0A] = kInvalid;
  Map[0x0B] = kStop;                       // UD2
  Map[0x0C] = kInvalid;
  Map[0x0D] = kModRm;                      // PREFETCH
  Map[0x0F] = kModRm | kImm8;              // 3DNow!
  Set(Map, 0x10, 0x2F, kModRm);
  Set(Map, 0x24, 0x27, kInvalid);
  Map[0x36] = kInvalid;
  Map[0x38] = kInvalid;                    // three-byte escapes, handled on their own
  Map[0x39] = kInvalid;
  Map[0x3A] = kInvalid;
  Set(Map, 0x3B, 0x3F, kInvalid);
  Set(Map, 0x40, 0x7F, kModRm);
  Set(Map, 0x70, 0x73, kModRm | kImm8);
  Map[0x77] = 0;                           // EMMS
  Set(Map, 0x80, 0x8F, kRelZ | kBranch);
  Set(Map, 0x90, 0x9F, kModRm);
  Map[0xA3] = kModRm;
  Map[0xA4] = kModRm | kImm8;
  Map[0xA5] = kModRm;
  Set(Map, 0xAB, 0xAF, kModRm);
  Map[0xAC] = kModRm | kImm8;
  Set(Map, 0xB0, 0xBF, kModRm);
  Map[0xBA] = kModRm | kImm8;
  Set(Map, 0xC0, 0xC7, kModRm);
  Map[0xC2] = kModRm | kImm8;
  Set(Map, 0xC4, 0xC6, kModRm | kImm8);
  Set(Map, 0xD0, 0xFF, kModRm);
  return Map;
}

constexpr OpcodeMap kOneByteMap = MakeOneByteMap();
constexpr OpcodeMap kTwoByteMap = MakeTwoByteMap();

static_assert(kOneByteMap[0x05] == kImmZ && kOneByteMap[0x3D] == kImmZ && kOneByteMap[0x0F] == kInvalid);
static_assert(kOneByteMap[0xE8] == (kRelZ | kCall) && kOneByteMap[0xDB] == (kModRm | kX87));
static_assert(kTwoByteMap[0x84] == (kRelZ | kBranch) && kTwoByteMap[0xA2] == 0 && kTwoByteMap[0xC8] == 0);

// Reads Code from a position, never past its end.
class ByteReader {
public:
  explicit ByteReader(std::span<const uint8_t> Code) : mCode(Code) {}

  std::optional<uint8_t> Next() {
    if (mPosition >= mCode.size())
      return std::nullopt;
    return mCode[mPosition++];
  }
  std::optional<uint8_t> Peek() const {
    if (mPosition >= mCode.size())
      return std::nullopt;
    return mCode[mPosition];
  }
  bool Skip(size_t Count) {
    if (mCode.size() - mPosition < Count)
      return false;
    mPosition += Count;
    return true;
  }
  // A little-endian signed value of Count (1, 2 or 4) bytes.
  std::optional<int64_t> Signed(size_t Count) {
    if (mCode.size() - mPosition < Count)
      return std::nullopt;
    uint32_t Value = 0;
    for (size_t Index = 0; Index < Count; ++Index)
      Value |= uint32_t(mCode[mPosition + Index]) << (8 * Index);
    mPosition += Count;
    const unsigned Shift = 32 - unsigned(8 * Count);
    return int64_t(int32_t(Value << Shift) >> Shift);
  }
  size_t Position() const { return mPosition; }

private:
  std::span<const uint8_t> mCode;
  size_t mPosition = 0;
};

// Skips the ModRM byte already read and what its addressing form brings
// (SIB byte, displacement).
bool SkipAddressing(ByteReader &Reader, uint8_t ModRm, bool AddressSize16) {
  const unsigned Mod = ModRm >> 6;
  const unsigned Rm = ModRm & 7;
  if (Mod == 3)
    return true;
  if (AddressSize16) {
    if (Mod == 0)
      return Rm == 6 ? Reader.Skip(2) : true;
    return Reader.Skip(Mod == 1 ? 1 : 2);
  }
  size_t Displacement = Mod == 1 ? 1 : Mod == 2 ? 4 : 0;
  if (Rm == 4) {
    const auto Sib = Reader.Next();
    if (!Sib)
      return false;
    if (Mod == 0 && (*Sib & 7) == 5)
      Displacement = 4;
  } else if (Mod == 0 && Rm == 5) {
    Displacement = 4;
  }
  return Reader.Skip(Displacement);
}

struct Prefixes {
  bool OperandSize16 = false;
  bool AddressSize16 = false;
};

// VEX-encoded instruction after its C4/C5 byte: the payload, the opcode, the
// ModRM form and, in the 0F3A map (and for the few 0F immediates), an imm8.
std::optional<Instruction> DecodeVex(ByteReader &Reader, uint8_t Escape, const Prefixes &Prefix) {
  unsigned MapSelect = 1;
  const auto First = Reader.Next();
  if (!First)
    return std::nullopt;
  if (Escape == 0xC4) {
    MapSelect = *First & 0x1F;
    if (!Reader.Next())
      return std::nullopt;
  }
  if (MapSelect < 1 || MapSelect > 3)
    return std::nullopt;
  const auto Opcode = Reader.Next();
  const auto ModRm = Reader.Next();
  if (!Opcode || !ModRm || !SkipAddressing(Reader, *ModRm, Prefix.AddressSize16))
    return std::nullopt;
  const bool Imm8 = MapSelect == 3 || (MapSelect == 1 && (kTwoByteMap[*Opcode] & kImm8) != 0);
  if (Imm8 && !Reader.Skip(1))
    return std::nullopt;
  return Instruction{uint32_t(Reader.Position()), false, FlowKind::Next, 0};
}

// The operands after an opcode with attributes Attributes.
std::optional<Instruction> DecodeOperands(ByteReader &Reader, uint16_t Attributes, const Prefixes &Prefix) {
  if (Attributes & kInvalid)
    return std::nullopt;
  Instruction Result;
  Result.X87 = (Attributes & kX87) != 0;
  uint8_t Reg = 0;
  if (Attributes & kModRm) {
    const auto ModRm = Reader.Next();
    if (!ModRm || !SkipAddressing(Reader, *ModRm, Prefix.AddressSize16))
      return std::nullopt;
    Reg = (*ModRm >> 3) & 7;
  }
  const size_t SizeZ = Prefix.OperandSize16 ? 2 : 4;
  size_t Immediate = 0;
  if (Attributes & kImmZ)
    Immediate += SizeZ;
  if (Attributes & kImm16)
    Immediate += 2;
  if (Attributes & kImm8)
    Immediate += 1;
  if (Attributes & kMoffs)
    Immediate += Prefix.AddressSize16 ? 2 : 4;
  if (!Reader.Skip(Immediate))
    return std::nullopt;
  if (Attributes & (kRel8 | kRelZ)) {
    const auto Displacement = Reader.Signed((Attributes & kRel8) ? 1 : SizeZ);
    if (!Displacement)
      return std::nullopt;
    Result.Displacement = *Displacement;
  }
  if (Attributes & kStop)
    Result.Flow = FlowKind::Stop;
  else if (Attributes & kJump)
    Result.Flow = FlowKind::Jump;
  else if (Attributes & kBranch)
    Result.Flow = FlowKind::Branch;
  else if (Attributes & kCall)
    Result.Flow = FlowKind::Call;
  else if ((Attributes & kGroup5) && (Reg == 4 || Reg == 5))
    Result.Flow = FlowKind::Stop;   // indirect jump: its targets come from relocations
  Result.Length = uint32_t(Reader.Position());
  return Result;
}

} // namespace

std::optional<Instruction> DecodeInstruction(std::span<const uint8_t> Code) {
  ByteReader Reader(Code);
  Prefixes Prefix;
  std::optional<uint8_t> Opcode;
  for (size_t Count = 0;; ++Count) {
    Opcode = Reader.Next();
    if (!Opcode || Count == 15)
      return std::nullopt;
    if ((kOneByteMap[*Opcode] & kPrefix) == 0)
      break;
    Prefix.OperandSize16 |= *Opcode == 0x66;
    Prefix.AddressSize16 |= *Opcode == 0x67;
  }

  if (*Opcode == 0xC4 || *Opcode == 0xC5) {
    const auto Next = Reader.Peek();
    if (Next && (*Next >> 6) == 3)
      return DecodeVex(Reader, *Opcode, Prefix);
  }
  if (*Opcode == 0x62) {
    const auto Next = Reader.Peek();
    if (Next && (*Next >> 6) == 3)
      return std::nullopt;   // EVEX: not expected in IA32 firmware code
  }
  if (*Opcode == 0xF6 || *Opcode == 0xF7) {
    const auto ModRm = Reader.Peek();
    if (!ModRm)
      return std::nullopt;
    uint16_t Attributes = kModRm;
    if (((*ModRm >> 3) & 7) <= 1)
      Attributes |= *Opcode == 0xF6 ? kImm8 : kImmZ;   // TEST r/m, imm
    return DecodeOperands(Reader, Attributes, Prefix);
  }
  if (*Opcode != 0x0F)
    return DecodeOperands(Reader, kOneByteMap[*Opcode], Prefix);

  const auto Second = Reader.Next();
  if (!Second)
    return std::nullopt;
  if (*Second == 0x38)
    return Reader.Next() ? DecodeOperands(Reader, kModRm, Prefix) : std::nullopt;
  if (*Second == 0x3A)
    return Reader.Next() ? DecodeOperands(Reader, kModRm | kImm8, Prefix) : std::nullopt;
  return DecodeOperands(Reader, kTwoByteMap[*Second], Prefix);
}

} // namespace PeCheck
