#include "BoardLimits.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "BoardFile.h"
#include "Emulator/FirmwareMemory.h"
#include "TextOption.h"

namespace PeiBoot {
namespace {

constexpr uint64_t KiB = 1024, MiB = 1024 * KiB;

// What the board itself puts into its firmware memory besides the parts
// below: the boot volume with the modules' own files, its PPIs, the services
// table and, under KVM, the module images it loads (under 200 KiB in all).
constexpr uint64_t kBoardOwnBytes = 1 * MiB;
constexpr uint64_t kFirmwareMemoryRoom = Emu::FirmwareMemory::kSize - kBoardOwnBytes;

// Volumes and the foreign frame buffer take whole 4 KiB blocks.
constexpr uint64_t kBlock = 4 * KiB;
constexpr uint64_t Blocks(uint64_t Bytes) { return (Bytes + kBlock - 1) / kBlock * kBlock; }

// The mode the firmware sets on the display controller, and draws in
// through BAR 0.
constexpr uint64_t kModeWidth = 800, kModeHeight = 600, kModeBytesPerPixel = 4;
constexpr uint64_t kModeBytes = kModeWidth * kModeHeight * kModeBytesPerPixel;

std::string SizeText(uint64_t Bytes) {
  if (Bytes != 0 && Bytes % MiB == 0) return std::to_string(Bytes / MiB) + " MiB";
  if (Bytes != 0 && Bytes % KiB == 0) return std::to_string(Bytes / KiB) + " KiB";
  return std::to_string(Bytes) + " bytes";
}

// "1 volume", "4 volumes".
std::string Counted(size_t Count, const std::string &Thing) {
  return std::to_string(Count) + " " + Thing + (Count == 1 ? "" : "s");
}

// A part of the board in its firmware memory: the key it comes from, what
// it is, and the bytes it takes there.
struct Part {
  std::string Key;
  std::string What;
  uint64_t Bytes;
};

std::vector<Part> FirmwareMemoryParts(const Emu::BoardConfig &C) {
  std::vector<Part> Parts;
  uint64_t Volumes = 0;
  for (const auto &Fv : C.StoredHash.Fvs) Volumes += Blocks(Fv.SizeBytes);
  Parts.push_back({"stored_hash.fvs", Counted(C.StoredHash.Fvs.size(), "volume"), Volumes});
  if (const auto &F = C.ForeignGraphics; F.Enabled) {
    Parts.push_back({"foreign_graphics", "frame buffer of " + std::to_string(F.PixelsPerScanLine) + " x " +
                                             std::to_string(F.Height) + " pixels of 32 bits",
                     Blocks(uint64_t(F.PixelsPerScanLine) * F.Height * 4)});
  }
  // UCS-2 with its NUL.
  const size_t Characters = CharacterCount(C.Console.Text);
  Parts.push_back({"console.text", Counted(Characters, "character"), 2 * (uint64_t(Characters) + 1)});
  // The added PEIM files in the boot volume, each on an 8-byte boundary.
  uint64_t Peims = 0;
  for (const std::string &Path : C.ExtraPeims) {
    std::error_code Error;
    const uint64_t Size = std::filesystem::file_size(Path, Error);
    if (!Error) Peims += (Size + 7) / 8 * 8;
  }
  if (Peims != 0) {
    Parts.push_back({"extra_peims", Counted(C.ExtraPeims.size(), "PEIM file") + " in the boot volume", Blocks(Peims)});
  }
  if (!C.FontFile.empty()) {
    // The file in a volume of its own: a block more for the volume's header.
    std::error_code Error;
    const uint64_t Size = std::filesystem::file_size(C.FontFile, Error);
    if (!Error) Parts.push_back({"font_file", "volume of a " + SizeText(Size) + " file", Blocks(Size) + kBlock});
  }
  return Parts;
}

void CheckFirmwareMemory(const Emu::BoardConfig &C) {
  const std::vector<Part> Parts = FirmwareMemoryParts(C);
  uint64_t Total = 0;
  for (const Part &P : Parts) Total += P.Bytes;
  if (Total <= kFirmwareMemoryRoom) return;
  std::string List;
  for (const Part &P : Parts) List += (List.empty() ? "" : ", ") + P.Key + " " + SizeText(P.Bytes) + " (" + P.What + ")";
  const Part &Largest = *std::max_element(Parts.begin(), Parts.end(), [](const Part &A, const Part &B) { return A.Bytes < B.Bytes; });
  throw BoardFileError(Largest.Key, "the board's firmware memory cannot hold " + List + ": " + SizeText(Total) +
                                        " together, where " + SizeText(kFirmwareMemoryRoom) + " fit (" +
                                        SizeText(Emu::FirmwareMemory::kSize) + " less " + SizeText(kBoardOwnBytes) +
                                        " for the board's own structures)");
}

// The firmware draws the mode through BAR 0: a smaller BAR would have it
// store beyond the range the BAR decodes.
void CheckFrameBufferBar(const Emu::DisplayConfig &D) {
  if (!D.Present || uint64_t(D.FrameBufferBarMiB) * MiB >= kModeBytes) return;
  uint64_t Least = 1;
  while (Least * MiB < kModeBytes) Least *= 2;
  throw BoardFileError("display.frame_buffer_bar_mib",
                       "out of range: " + std::to_string(D.FrameBufferBarMiB) + " (the " + std::to_string(kModeWidth) +
                           " x " + std::to_string(kModeHeight) + " x 32 bpp mode the firmware sets takes " +
                           std::to_string(kModeBytes) + " bytes of BAR 0: at least " + std::to_string(Least) + ")");
}

}  // namespace

void CheckBoardLimits(const Emu::BoardConfig &Config) {
  CheckFrameBufferBar(Config.Display);
  CheckFirmwareMemory(Config);
}

}  // namespace PeiBoot
