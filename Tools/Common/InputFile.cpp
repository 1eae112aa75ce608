#include "InputFile.h"

#include <algorithm>
#include <fstream>

namespace ToolOption {

std::optional<std::vector<uint8_t>> ReadInputFile(const std::string &Path, std::string &Why, size_t Limit) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) {
    Why = "cannot read " + Path;
    return std::nullopt;
  }
  // Read in pieces up to one byte past the limit: the size a file claims
  // says nothing of a device or a pipe.
  constexpr size_t kPiece = size_t(1) << 20;
  std::vector<uint8_t> Bytes;
  while (In && Bytes.size() <= Limit) {
    const size_t At = Bytes.size();
    Bytes.resize(At + std::min(kPiece, Limit + 1 - At));
    In.read(reinterpret_cast<char *>(Bytes.data() + At), std::streamsize(Bytes.size() - At));
    Bytes.resize(At + size_t(In.gcount()));
  }
  if (In.bad()) {
    Why = "cannot read " + Path;
    return std::nullopt;
  }
  if (Bytes.size() > Limit) {
    const bool WholeMiB = Limit % (size_t(1) << 20) == 0;
    Why = Path + ": larger than " + (WholeMiB ? std::to_string(Limit >> 20) + " MiB" : std::to_string(Limit) + " bytes");
    return std::nullopt;
  }
  return Bytes;
}

}  // namespace ToolOption
