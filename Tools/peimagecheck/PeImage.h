// A PE32 image read from its file: the headers the image check judges, the
// section table, the data directories and the base relocations. Every field
// is read with bounds checks; a file that is not a well-formed PE32 image is
// refused with a message.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace PeCheck {

inline constexpr uint16_t kMachineI386 = 0x014C;
inline constexpr uint16_t kOptionalMagicPe32 = 0x010B;
inline constexpr uint16_t kSubsystemEfiBootServiceDriver = 11;

inline constexpr uint16_t kFileRelocsStripped = 0x0001;
inline constexpr uint16_t kFileExecutableImage = 0x0002;
inline constexpr uint16_t kFile32BitMachine = 0x0100;
inline constexpr uint16_t kFileDll = 0x2000;

inline constexpr uint32_t kSectionCode = 0x00000020;
inline constexpr uint32_t kSectionUninitializedData = 0x00000080;
inline constexpr uint32_t kSectionExecute = 0x20000000;
inline constexpr uint32_t kSectionWrite = 0x80000000;

enum DataDirectoryIndex : unsigned {
  kDirectoryExport = 0,
  kDirectoryImport = 1,
  kDirectoryBaseRelocation = 5,
  kDirectoryTls = 9,
  kDirectoryImportAddressTable = 12,
  kDirectoryDelayImport = 13,
  kDataDirectoryCount = 16,
};

inline constexpr uint16_t kRelocationAbsolute = 0;
inline constexpr uint16_t kRelocationHighLow = 3;

struct Section {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t PointerToRawData = 0;
  uint32_t SizeOfRawData = 0;
  uint32_t Characteristics = 0;
};

struct DataDirectory {
  uint32_t VirtualAddress = 0;
  uint32_t Size = 0;
};

struct Relocation {
  uint32_t Rva = 0;      // of the field it fixes
  uint16_t Type = 0;
};

struct PeImage {
  uint16_t Machine = 0;
  uint16_t FileCharacteristics = 0;
  uint16_t OptionalMagic = 0;
  uint32_t AddressOfEntryPoint = 0;
  uint32_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  std::vector<DataDirectory> Directories;   // NumberOfRvaAndSizes of them
  std::vector<Section> Sections;
  std::vector<Relocation> Relocations;
  std::vector<uint8_t> File;

  // The section that holds an RVA, if any.
  const Section *SectionAt(uint32_t Rva) const;
  // The file bytes of an RVA to the end of its section's raw data (empty when
  // the RVA has no file bytes).
  std::span<const uint8_t> BytesAt(uint32_t Rva) const;
  DataDirectory Directory(unsigned Index) const {
    return Index < Directories.size() ? Directories[Index] : DataDirectory{};
  }
};

// Parses a PE32 image; on failure, Error says what is wrong.
std::optional<PeImage> ParsePeImage(std::vector<uint8_t> File, std::string &Error);

} // namespace PeCheck
