/*
 * Splits the gdb remote protocol's byte stream into packets, and builds the frames and hex text
 * that go back. PacketReader::Feed takes one byte at a time and keeps its place in mState, so a
 * packet may arrive in several pieces. Frame escapes and sums a payload; the parsers further down
 * refuse malformed text with false or nullopt.
 */
#include "Emulator/GdbPacket.h"

namespace Emu::Gdb {
namespace {

int HexDigit(char C) {
  if (C >= '0' && C <= '9') return C - '0';
  if (C >= 'a' && C <= 'f') return C - 'a' + 10;
  if (C >= 'A' && C <= 'F') return C - 'A' + 10;
  return -1;
}

constexpr char kDigits[] = "0123456789abcdef";

}  // namespace

PacketReader::Event PacketReader::Feed(char Byte) {
  const auto U = uint8_t(Byte);
  switch (mState) {
    case State::Idle:
      if (Byte == '$') {
        mPayload.clear();
        mSum = 0;
        mTooLong = false;
        mState = State::Body;
      }
      if (U == 0x03) return Event::Interrupt;
      if (Byte == '+') return Event::Ack;
      if (Byte == '-') return Event::Nak;
      return Event::None;  // noise between packets
    case State::Body:
    case State::Escape:
      // A '#' straight after '}' is an escaped data byte and not the packet's end, hence the test
      // for Body.
      if (Byte == '#' && mState == State::Body) {
        mState = State::Sum1;
        return Event::None;
      }
      if (Byte == '$') {  // a new packet in the middle of one: start over
        mPayload.clear();
        mSum = 0;
        mTooLong = false;
        mState = State::Body;
        return Event::None;
      }
      // The checksum covers the bytes as sent, so '}' and the byte after it are added before the
      // escape is undone.
      mSum = uint8_t(mSum + U);
      if (mState == State::Body && Byte == '}') {
        mState = State::Escape;
        return Event::None;
      }
      // Bytes past kMaxPacket are dropped but still summed and followed to the '#', so the reader
      // stays in step; Sum2 then reports BadPacket.
      if (mPayload.size() >= kMaxPacket) {
        mTooLong = true;
      } else {
        mPayload.push_back(mState == State::Escape ? char(U ^ 0x20) : Byte);
      }
      mState = State::Body;
      return Event::None;
    case State::Sum1: {
      const int D = HexDigit(Byte);
      if (D < 0) {
        mState = State::Idle;
        return Event::BadPacket;
      }
      mGiven = uint8_t(D << 4);
      mState = State::Sum2;
      return Event::None;
    }
    case State::Sum2: {
      mState = State::Idle;
      const int D = HexDigit(Byte);
      if (D < 0 || uint8_t(mGiven | D) != mSum || mTooLong) return Event::BadPacket;
      return Event::Packet;
    }
  }
  return Event::None;
}

std::string EscapeBinary(std::string_view Data) {
  std::string Out;
  Out.reserve(Data.size());
  for (char C : Data) {
    // '*' is escaped too, as gdb takes it in a reply for a run-length mark. '}' (0x7d) goes out as
    // 0x7d 0x5d.
    if (C == '#' || C == '$' || C == '}' || C == '*') {
      Out.push_back('}');
      Out.push_back(char(C ^ 0x20));
    } else {
      Out.push_back(C);
    }
  }
  return Out;
}

// The sum is taken over the escaped body, modulo 256: "OK" gives 0x4f + 0x4b = 0x9a, so "$OK#9a".
std::string Frame(std::string_view Payload) {
  const std::string Body = EscapeBinary(Payload);
  uint8_t Sum = 0;
  for (char C : Body) Sum = uint8_t(Sum + uint8_t(C));
  std::string Out = "$" + Body + "#";
  Out.push_back(kDigits[Sum >> 4]);
  Out.push_back(kDigits[Sum & 15]);
  return Out;
}

std::string ToHex(const void *Data, size_t Length) {
  const auto *Bytes = static_cast<const uint8_t *>(Data);
  std::string Out;
  Out.reserve(Length * 2);
  for (size_t I = 0; I < Length; ++I) {
    Out.push_back(kDigits[Bytes[I] >> 4]);
    Out.push_back(kDigits[Bytes[I] & 15]);
  }
  return Out;
}

// Most significant digit first, without leading zeros; the do-while makes 0 come out as "0".
std::string HexWord(uint64_t Value) {
  std::string Out;
  do {
    Out.insert(Out.begin(), kDigits[Value & 15]);
    Value >>= 4;
  } while (Value != 0);
  return Out;
}

// Out counts only when this returns true: a bad digit leaves it partly filled.
bool FromHex(std::string_view Text, std::vector<uint8_t> &Out) {
  if (Text.size() % 2 != 0) return false;
  Out.clear();
  Out.reserve(Text.size() / 2);
  for (size_t I = 0; I < Text.size(); I += 2) {
    const int High = HexDigit(Text[I]), Low = HexDigit(Text[I + 1]);
    if (High < 0 || Low < 0) return false;
    Out.push_back(uint8_t(High << 4 | Low));
  }
  return true;
}

std::optional<uint64_t> ParseHexNumber(std::string_view Text) {
  // Sixteen digits fill 64 bits, so the shift below loses nothing.
  if (Text.empty() || Text.size() > 16) return std::nullopt;
  uint64_t Value = 0;
  for (char C : Text) {
    const int D = HexDigit(C);
    if (D < 0) return std::nullopt;
    Value = Value << 4 | uint64_t(D);
  }
  return Value;
}

// "1000,4:abcd" gives Address 0x1000, Length 4 and Rest "abcd"; a colon with nothing after it
// still sets HasRest.
std::optional<AddressLength> ParseAddressLength(std::string_view Text) {
  const size_t Comma = Text.find(',');
  if (Comma == std::string_view::npos) return std::nullopt;
  AddressLength R;
  const size_t Colon = Text.find(':', Comma);
  const auto Address = ParseHexNumber(Text.substr(0, Comma));
  const auto Length = ParseHexNumber(Text.substr(Comma + 1, Colon == std::string_view::npos ? std::string_view::npos
                                                                                             : Colon - Comma - 1));
  if (!Address || !Length) return std::nullopt;
  R.Address = *Address;
  R.Length = *Length;
  if (Colon != std::string_view::npos) {
    R.HasRest = true;
    R.Rest = Text.substr(Colon + 1);
  }
  return R;
}

}  // namespace Emu::Gdb
