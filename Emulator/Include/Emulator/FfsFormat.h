// Rules of the FFS2 format shared by what builds volumes and what reads
// them: data alignment attributes, checksums, file states.
#pragma once

#include <cstddef>
#include <cstdint>

#include <PiPei.h>

namespace Emu {

// Data alignments of FFS_ATTRIB_DATA_ALIGNMENT (3 bits); with
// FFS_ATTRIB_DATA_ALIGNMENT_2 the same field means 128 KiB to 16 MiB.
inline constexpr uint32_t kFfsDataAlignments[8] = {1, 16, 128, 512, 1024, 4096, 32768, 65536};

constexpr uint32_t FfsDataAlignment(uint8_t Attributes) {
  const uint32_t Field = (Attributes & FFS_ATTRIB_DATA_ALIGNMENT) >> FFS_ATTRIB_DATA_ALIGNMENT_SHIFT;
  return (Attributes & FFS_ATTRIB_DATA_ALIGNMENT_2) != 0 ? 0x20000u << Field : kFfsDataAlignments[Field];
}

// The attribute bits of the smallest alignment the field can express that is
// at least Alignment (a stronger alignment satisfies a weaker one); 0xFF
// when Alignment is above 64 KiB.
constexpr uint8_t FfsAlignmentAttributes(uint32_t Alignment) {
  for (uint8_t Field = 0; Field < 8; ++Field) {
    if (kFfsDataAlignments[Field] >= Alignment) return uint8_t(Field << FFS_ATTRIB_DATA_ALIGNMENT_SHIFT);
  }
  return 0xFF;
}

static_assert(FfsDataAlignment(FfsAlignmentAttributes(4096)) == 4096);
static_assert(FfsDataAlignment(FfsAlignmentAttributes(32)) == 128);
static_assert(FfsDataAlignment(FFS_ATTRIB_DATA_ALIGNMENT_2) == 0x20000);

constexpr uint8_t Checksum8(const uint8_t *Bytes, size_t Size) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < Size; ++I) Sum = uint8_t(Sum + Bytes[I]);
  return Sum;
}

// The 8-bit sum of a file header with State and IntegrityCheck.File counted
// as 0; a valid header sums to 0.
constexpr uint8_t FfsHeaderSum(const uint8_t *Header) {
  uint8_t Sum = 0;
  for (size_t I = 0; I < sizeof(EFI_FFS_FILE_HEADER); ++I) {
    if (I != OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.File) && I != OFFSET_OF(EFI_FFS_FILE_HEADER, State)) {
      Sum = uint8_t(Sum + Header[I]);
    }
  }
  return Sum;
}

// The 16-bit sum of a volume header's words; a valid header sums to 0.
constexpr uint16_t FvHeaderSum(const uint8_t *Header, size_t Length) {
  uint16_t Sum = 0;
  for (size_t I = 0; I + 1 < Length; I += 2) Sum = uint16_t(Sum + (Header[I] | Header[I + 1] << 8));
  return Sum;
}

// State bits as set, whatever the polarity (erased bits are 1 when it is set).
constexpr uint8_t FfsStateBits(uint8_t State, bool ErasePolarity) { return ErasePolarity ? uint8_t(~State) : State; }

// A live file has reached data valid and has not been marked deleted or
// its header invalid.
constexpr bool FfsStateIsLive(uint8_t Bits) {
  return (Bits & EFI_FILE_HEADER_VALID) && (Bits & EFI_FILE_DATA_VALID) && !(Bits & EFI_FILE_DELETED) &&
         !(Bits & EFI_FILE_HEADER_INVALID);
}

inline constexpr uint8_t kFfsStateLive = EFI_FILE_HEADER_CONSTRUCTION | EFI_FILE_HEADER_VALID | EFI_FILE_DATA_VALID;

}  // namespace Emu
