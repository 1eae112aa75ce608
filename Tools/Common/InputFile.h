// The files the tools read: whole, and never more than a limit, so that a
// huge file, a device or a pipe that never ends is refused rather than read
// into memory without bound.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ToolOption {

// More than any font, image or volume the tools take.
inline constexpr size_t kMaxInputFileSize = size_t(256) << 20;

// The bytes of the file at Path, or empty with Why set ("cannot read PATH",
// "PATH: larger than 256 MiB").
std::optional<std::vector<uint8_t>> ReadInputFile(const std::string &Path, std::string &Why,
                                                  size_t Limit = kMaxInputFileSize);

}  // namespace ToolOption
