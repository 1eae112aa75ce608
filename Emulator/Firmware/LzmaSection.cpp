#include "Emulator/LzmaSection.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include <lzma.h>

namespace Emu {

const EFI_GUID gLzmaCustomDecompressGuid = {0xEE4E5898, 0x3914, 0x4259, {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

namespace {

// lc, lp, pb from the properties byte ((pb * 5 + lp) * 9 + lc), and the
// dictionary size; false when the byte is out of range.
bool OptionsOf(const LzmaProperties &Properties, lzma_options_lzma &Options) {
  if (lzma_lzma_preset(&Options, 6)) return false;
  uint32_t Byte = Properties[0];
  if (Byte >= 9 * 5 * 5) return false;
  Options.lc = Byte % 9;
  Byte /= 9;
  Options.lp = Byte % 5;
  Options.pb = Byte / 5;
  if (Options.lc + Options.lp > LZMA_LCLP_MAX) return false;
  uint32_t Dictionary;
  std::memcpy(&Dictionary, Properties.data() + 1, 4);
  Options.dict_size = std::max<uint32_t>(Dictionary, LZMA_DICT_SIZE_MIN);
  return true;
}

// Runs Stream over all of In with LZMA_FINISH into Out (sized by the
// caller, or grown for an encoder when GrowOut).
lzma_ret RunToEnd(lzma_stream &Stream, const uint8_t *In, size_t InSize, std::vector<uint8_t> &Out, size_t OutAt,
                  bool GrowOut) {
  Stream.next_in = In;
  Stream.avail_in = InSize;
  for (;;) {
    if (Stream.avail_out == 0) {
      const size_t Used = Out.size() - OutAt;
      if (GrowOut) Out.resize(Out.size() + std::max<size_t>(Out.size() / 2, 1 << 16));
      Stream.next_out = Out.data() + OutAt + Used;
      Stream.avail_out = Out.size() - OutAt - Used;
      if (Stream.avail_out == 0) return LZMA_BUF_ERROR;
    }
    const lzma_ret Result = lzma_code(&Stream, LZMA_FINISH);
    if (Result != LZMA_OK) return Result;
  }
}

class StreamGuard {
public:
  explicit StreamGuard(lzma_stream &Stream) : mStream(Stream) {}
  ~StreamGuard() { lzma_end(&mStream); }
  StreamGuard(const StreamGuard &) = delete;
  StreamGuard &operator=(const StreamGuard &) = delete;

private:
  lzma_stream &mStream;
};

}  // namespace

std::optional<LzmaPayload> LzmaDecode(const uint8_t *Bytes, size_t Size, size_t MaxSize, std::string &Error) {
  if (Size < kLzmaHeaderSize) {
    Error = "LZMA data of " + std::to_string(Size) + " bytes is too short for its 13-byte header";
    return std::nullopt;
  }
  LzmaPayload Payload;
  std::memcpy(Payload.Properties.data(), Bytes, Payload.Properties.size());
  uint64_t Uncompressed;
  std::memcpy(&Uncompressed, Bytes + 5, 8);
  lzma_options_lzma Options;
  if (!OptionsOf(Payload.Properties, Options)) {
    Error = "LZMA properties byte " + std::to_string(Bytes[0]) + " is out of range";
    return std::nullopt;
  }
  if (Uncompressed > MaxSize) {
    Error = Uncompressed == UINT64_MAX ? std::string("the LZMA header gives no uncompressed size")
                                       : "the LZMA header gives " + std::to_string(Uncompressed) +
                                             " uncompressed bytes, more than the " + std::to_string(MaxSize) +
                                             " this image can hold";
    return std::nullopt;
  }
  // The size is known: accept the stream with or without an end marker there.
  lzma_set_ext_size(Options, Uncompressed);
  Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_raw_decoder(&Stream, Filters) != LZMA_OK) {
    Error = "liblzma refused the stream's properties";
    return std::nullopt;
  }
  StreamGuard Guard(Stream);
  // One byte more than announced, so that a stream that would go on is seen.
  Payload.Data.resize(size_t(Uncompressed) + 1);
  Stream.next_out = Payload.Data.data();
  Stream.avail_out = Payload.Data.size();
  const lzma_ret Result = RunToEnd(Stream, Bytes + kLzmaHeaderSize, Size - kLzmaHeaderSize, Payload.Data, 0, false);
  if (Result != LZMA_STREAM_END || Stream.total_out != Uncompressed) {
    Error = Result == LZMA_BUF_ERROR || Result == LZMA_OK
                ? "the LZMA stream is truncated (" + std::to_string(Stream.total_out) + " of " +
                      std::to_string(Uncompressed) + " bytes decoded)"
                : "the LZMA stream is damaged (" + std::to_string(Stream.total_out) + " of " +
                      std::to_string(Uncompressed) + " bytes decoded)";
    return std::nullopt;
  }
  Payload.Data.resize(size_t(Uncompressed));
  return Payload;
}

std::vector<uint8_t> LzmaEncode(const std::vector<uint8_t> &Data, const LzmaProperties &Properties) {
  lzma_options_lzma Options;
  if (!OptionsOf(Properties, Options)) throw std::invalid_argument("LZMA properties out of range");
  Options.ext_flags = 0;  // no end marker
  const lzma_filter Filters[] = {{LZMA_FILTER_LZMA1EXT, &Options}, {LZMA_VLI_UNKNOWN, nullptr}};
  lzma_stream Stream = LZMA_STREAM_INIT;
  if (lzma_raw_encoder(&Stream, Filters) != LZMA_OK) throw std::runtime_error("liblzma: cannot set up the encoder");
  StreamGuard Guard(Stream);
  std::vector<uint8_t> Out(kLzmaHeaderSize + Data.size() / 4 + (1 << 16));
  std::memcpy(Out.data(), Properties.data(), Properties.size());
  const uint64_t Size = Data.size();
  std::memcpy(Out.data() + 5, &Size, 8);
  Stream.next_out = Out.data() + kLzmaHeaderSize;
  Stream.avail_out = Out.size() - kLzmaHeaderSize;
  if (RunToEnd(Stream, Data.data(), Data.size(), Out, kLzmaHeaderSize, true) != LZMA_STREAM_END) {
    throw std::runtime_error("liblzma: encoding failed");
  }
  Out.resize(kLzmaHeaderSize + size_t(Stream.total_out));
  return Out;
}

}  // namespace Emu
