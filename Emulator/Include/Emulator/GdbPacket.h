// The framing of the GDB remote serial protocol: "$payload#cc" packets with
// a two-digit checksum, '}' escapes, '+'/'-' acknowledgements and the
// interrupt byte 0x03. What arrives on the port is outside input: every
// packet is bounded, and malformed ones are reported, never trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Emu::Gdb {

// Largest payload the stub takes or sends (announced as PacketSize).
constexpr size_t kMaxPacket = 0x4000;

// Reads the byte stream one byte at a time.
class PacketReader {
public:
  enum class Event {
    None,       // nothing complete yet
    Packet,     // a packet with a good checksum: Payload() holds it, unescaped
    BadPacket,  // a packet with a bad checksum or too long: answer '-'
    Interrupt,  // 0x03 outside a packet
    Ack,        // '+'
    Nak,        // '-'
  };
  Event Feed(char Byte);
  const std::string &Payload() const { return mPayload; }
  bool TooLong() const { return mTooLong; }

private:
  enum class State { Idle, Body, Escape, Sum1, Sum2 };
  State mState = State::Idle;
  std::string mPayload;
  uint8_t mSum = 0;
  uint8_t mGiven = 0;
  bool mTooLong = false;
};

// "$" + Payload with '#', '$', '}' and '*' escaped + "#cc".
std::string Frame(std::string_view Payload);
// The escaping of binary data in replies (qXfer) and X packets.
std::string EscapeBinary(std::string_view Data);

std::string ToHex(const void *Data, size_t Length);
std::string HexWord(uint64_t Value);  // "1a2b", no leading zeros
// Hex bytes into Out; false on an odd length or a non-hex digit.
bool FromHex(std::string_view Text, std::vector<uint8_t> &Out);
// A hex number of at most 16 digits that fills Text entirely.
std::optional<uint64_t> ParseHexNumber(std::string_view Text);
// Splits "a,b" or "a,b:rest": the two numbers and what follows the ':'.
struct AddressLength {
  uint64_t Address = 0;
  uint64_t Length = 0;
  std::string_view Rest;
  bool HasRest = false;
};
std::optional<AddressLength> ParseAddressLength(std::string_view Text);

}  // namespace Emu::Gdb
