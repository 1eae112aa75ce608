// Firmware files a user adds to a board: PEIM files for its boot volume and
// a font file for a volume of its own. They are outside input: a file must
// be exactly one well-formed FFS file of the kind asked for, or it is
// refused with what was found instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Emu {

// Files larger than this are refused before they are read (an FFS2 file
// without the large-file form is at most 16 MiB).
inline constexpr uint64_t kMaxAddedFileBytes = 16u << 20;
// The added PEIM files of a board together: they share the board's
// firmware memory with its volumes and PPIs.
inline constexpr uint64_t kMaxAddedPeimBytes = 16u << 20;

// The whole of the file at Path, at most kMaxAddedFileBytes; empty and Error
// set when it cannot be read.
std::vector<uint8_t> ReadAddedFile(const std::string &Path, std::string &Error);

// Why Bytes are not one PEIM file (type PEIM, live, sound sections, one PE32
// image, a PEI dependency expression that decodes); empty when they are.
std::string WhyNotPeimFile(const std::vector<uint8_t> &Bytes);
// Why Bytes are not one font file (the simple-font file name and the
// freeform type, one section); empty when they are. What the package holds
// is the console's to judge.
std::string WhyNotFontFile(const std::vector<uint8_t> &Bytes);

} // namespace Emu
