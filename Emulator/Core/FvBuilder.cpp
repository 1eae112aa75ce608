/*
 * Builds firmware volume images in memory, from the inside out: sections are joined into a file
 * body, the body gets a file header, and the files are laid out behind a volume header. Lengths
 * and checksums are computed last at each level, since they depend on the finished contents. The
 * erase polarity must be the same for files and volume, because it sets the fill byte and the form
 * of the file state.
 */
#include "Emulator/FvBuilder.h"

#include <stdexcept>

namespace Emu {
namespace {

constexpr Guid kFfs2Guid = MakeGuid(0x8C8CE578, 0x8A3D, 0x4F1C, {0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3});
constexpr uint32_t kFvHeaderLength = 72;  // 56 + two block-map entries
constexpr uint32_t kBlockSize = 0x1000;
constexpr uint8_t kStateLive = 0x07;      // construction, header valid, data valid

// Drops the top byte, so callers first reject sizes of 0x1000000 and above.
void Put24(uint8_t *Out, uint32_t Value) {
  Out[0] = uint8_t(Value);
  Out[1] = uint8_t(Value >> 8);
  Out[2] = uint8_t(Value >> 16);
}

void Put16(std::vector<uint8_t> &Out, size_t At, uint16_t Value) {
  Out[At] = uint8_t(Value);
  Out[At + 1] = uint8_t(Value >> 8);
}

void Put32(std::vector<uint8_t> &Out, size_t At, uint32_t Value) {
  for (int I = 0; I < 4; ++I) Out[At + I] = uint8_t(Value >> (8 * I));
}

void AlignTo(std::vector<uint8_t> &Bytes, size_t Alignment, uint8_t Fill) {
  while (Bytes.size() % Alignment != 0) Bytes.push_back(Fill);
}

// Padding goes in front of a section, never after the last one, and is not counted in any
// section's size. A section with 5 data bytes has size 9, and the next one starts at offset 12.
std::vector<uint8_t> BuildSections(const std::vector<FvSection> &Sections) {
  std::vector<uint8_t> Body;
  for (const auto &Section : Sections) {
    AlignTo(Body, 4, 0);
    const uint32_t Size = uint32_t(4 + Section.Data.size());
    if (Size >= 0x1000000) throw std::length_error("section too large");
    uint8_t Header[4];
    Put24(Header, Size);
    Header[3] = Section.Type;
    Body.insert(Body.end(), Header, Header + 4);
    Body.insert(Body.end(), Section.Data.begin(), Section.Data.end());
  }
  return Body;
}

}  // namespace

FvSection MakeFreeformSubtypeSection(const Guid &SubType, const std::vector<uint8_t> &Payload) {
  FvSection Section;
  Section.Type = 0x18;
  Section.Data.assign(SubType.begin(), SubType.end());
  Section.Data.insert(Section.Data.end(), Payload.begin(), Payload.end());
  return Section;
}

std::vector<uint8_t> BuildFfsFile(const FvFile &File, bool ErasePolarity) {
  // A non-empty raw body takes the place of the sections, which are then ignored.
  const std::vector<uint8_t> Body = File.RawBody.empty() ? BuildSections(File.Sections) : File.RawBody;
  const uint32_t Size = uint32_t(24 + Body.size());
  if (Size >= 0x1000000) throw std::length_error("file too large");

  std::vector<uint8_t> Out(24, 0);
  std::copy(File.Name.begin(), File.Name.end(), Out.begin());
  Out[18] = File.Type;
  Out[19] = File.Attributes;
  Put24(&Out[20], Size);
  // Header checksum: the 8-bit sum of the header with State and the file
  // checksum counted as 0 is 0.
  uint8_t Sum = 0;
  // Byte 16, the checksum itself, is still 0 here and so adds nothing. Bytes 17 and 23 are left
  // out by index, so they may be set afterwards without spoiling the sum.
  for (size_t I = 0; I < 24; ++I) {
    if (I != 17 && I != 23) Sum = uint8_t(Sum + Out[I]);
  }
  // A sum of 0x34 gives 0xCC, and a sum of 0 wraps back to 0.
  Out[16] = uint8_t(0x100 - Sum);
  // This attribute bit asks for a real checksum over the body; without it the field holds the
  // fixed value 0xAA.
  if (File.Attributes & 0x40) {
    uint8_t DataSum = 0;
    for (uint8_t Byte : Body) DataSum = uint8_t(DataSum + Byte);
    Out[17] = uint8_t(0x100 - DataSum);
  } else {
    Out[17] = 0xAA;
  }
  // With erase polarity 1 a set bit means "not yet", so the state is stored inverted: 0x07 becomes
  // 0xF8.
  Out[23] = ErasePolarity ? uint8_t(~kStateLive) : kStateLive;
  Out.insert(Out.end(), Body.begin(), Body.end());
  return Out;
}

std::vector<uint8_t> BuildFirmwareVolumeFromRaw(const std::vector<std::vector<uint8_t>> &Files, uint32_t MinimumSize,
                                                bool ErasePolarity) {
  const uint8_t Erased = ErasePolarity ? 0xFF : 0x00;
  std::vector<uint8_t> Fv(kFvHeaderLength, 0);
  for (const auto &File : Files) {
    // Aligned relative to the start of the volume; the 72-byte header is itself a multiple of 8,
    // so the first file follows it directly.
    AlignTo(Fv, 8, Erased);
    Fv.insert(Fv.end(), File.begin(), File.end());
  }
  uint32_t Length = uint32_t(Fv.size());
  if (Length < MinimumSize) Length = MinimumSize;
  // Rounds up to whole blocks, as the block map can only describe those: 0x1001 becomes 0x2000.
  // The added space is filled with the erased value.
  Length = (Length + kBlockSize - 1) / kBlockSize * kBlockSize;
  Fv.resize(Length, Erased);

  std::copy(kFfs2Guid.begin(), kFfs2Guid.end(), Fv.begin() + 16);
  Put32(Fv, 32, Length);
  Put32(Fv, 36, 0);
  Put32(Fv, 40, 0x4856465F);
  Put32(Fv, 44, ErasePolarity ? 0x0004FEFFu : 0x0004F7FFu);
  Put16(Fv, 48, uint16_t(kFvHeaderLength));
  Put16(Fv, 50, 0);
  Put16(Fv, 52, 0);
  Fv[54] = 0;
  Fv[55] = 2;
  Put32(Fv, 56, Length / kBlockSize);
  Put32(Fv, 60, kBlockSize);
  // A zero pair ends the block map.
  Put32(Fv, 64, 0);
  Put32(Fv, 68, 0);
  uint16_t Sum = 0;
  // Sums the header as little-endian 16-bit words. The checksum field at 50 must be 0 and all
  // other header fields final by now; storing the negated sum then makes the total 0.
  for (uint32_t I = 0; I < kFvHeaderLength; I += 2) Sum = uint16_t(Sum + (Fv[I] | (Fv[I + 1] << 8)));
  Put16(Fv, 50, uint16_t(0x10000 - Sum));
  return Fv;
}

std::vector<uint8_t> BuildFirmwareVolume(const std::vector<FvFile> &Files, uint32_t MinimumSize, bool ErasePolarity) {
  std::vector<std::vector<uint8_t>> Built;
  // Each file is built with the volume's polarity, or its state byte would be read inverted.
  for (const auto &File : Files) Built.push_back(BuildFfsFile(File, ErasePolarity));
  return BuildFirmwareVolumeFromRaw(Built, MinimumSize, ErasePolarity);
}

}  // namespace Emu
