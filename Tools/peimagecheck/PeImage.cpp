// PE32 layout (PE/COFF): DOS header with e_lfanew at 0x3C, the
// "PE\0\0" signature, the 20-byte file header, the PE32 optional header with
// its data directories, 40-byte section headers, base-relocation blocks.
#include "PeImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace PeCheck {
namespace {

constexpr size_t kDosLfanewOffset = 0x3C;
constexpr size_t kFileHeaderSize = 20;
constexpr size_t kOptionalDirectoriesOffset = 96;
constexpr size_t kSectionHeaderSize = 40;
constexpr size_t kRelocationBlockHeaderSize = 8;
// A PEIM's image comes from an FFS file, which holds less than 16 MiB; the
// check keeps a bit for each byte of the image, so it reads no larger one.
constexpr uint32_t kMaxSizeOfImage = 16u << 20;

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

class FileReader {
public:
  explicit FileReader(std::span<const uint8_t> File) : mFile(File) {}

  // Comparing Size with what is left after Offset, instead of adding the two, keeps a huge offset
  // from the file from wrapping round and passing. U16 and U32 check nothing themselves, so a
  // successful Has must cover their bytes first.
  bool Has(size_t Offset, size_t Size) const { return Offset <= mFile.size() && Size <= mFile.size() - Offset; }
  uint16_t U16(size_t Offset) const { return uint16_t(mFile[Offset] | mFile[Offset + 1] << 8); }
  uint32_t U32(size_t Offset) const { return uint32_t(U16(Offset)) | uint32_t(U16(Offset + 2)) << 16; }

private:
  std::span<const uint8_t> mFile;
};

} // namespace

const Section *PeImage::SectionAt(uint32_t Rva) const {
  for (const Section &Entry : Sections) {
    // The larger size counts, so a zero-filled tail still belongs to its section. With
    // VirtualAddress 0x1000, VirtualSize 0x1800 and 0x200 raw bytes, RVA 0x2000 is found here, yet
    // BytesAt returns nothing for it. Where sections overlap, the first in the table wins.
    const uint32_t Size = std::max(Entry.VirtualSize, Entry.SizeOfRawData);
    if (Rva >= Entry.VirtualAddress && Rva - Entry.VirtualAddress < Size)
      return &Entry;
  }
  return nullptr;
}

std::span<const uint8_t> PeImage::BytesAt(uint32_t Rva) const {
  const Section *Entry = SectionAt(Rva);
  if (Entry == nullptr)
    return {};
  const uint32_t Offset = Rva - Entry->VirtualAddress;
  uint32_t Size = Entry->SizeOfRawData;
  // Raw data beyond a nonzero VirtualSize is left out as padding. With 0x200 raw bytes and
  // VirtualSize 0x150, offset 0x140 yields 16 bytes and offset 0x150 none.
  if (Entry->VirtualSize != 0)
    Size = std::min(Size, Entry->VirtualSize);
  if (Offset >= Size || Entry->PointerToRawData > File.size())
    return {};
  const size_t Start = size_t(Entry->PointerToRawData) + Offset;
  if (Start >= File.size())
    return {};
  return std::span<const uint8_t>(File).subspan(Start, std::min<size_t>(Size - Offset, File.size() - Start));
}

std::optional<PeImage> ParsePeImage(std::vector<uint8_t> File, std::string &Error) {
  PeImage Image;
  FileReader Reader(File);

  if (!Reader.Has(0, kDosLfanewOffset + 4) || File[0] != 'M' || File[1] != 'Z') {
    Error = "not a PE image: no MZ header";
    return std::nullopt;
  }
  const size_t Pe = Reader.U32(kDosLfanewOffset);
  if (!Reader.Has(Pe, 4 + kFileHeaderSize) || std::memcmp(&File[Pe], "PE\0\0", 4) != 0) {
    Error = "not a PE image: no PE signature at e_lfanew";
    return std::nullopt;
  }
  const size_t Header = Pe + 4;
  Image.Machine = Reader.U16(Header);
  const unsigned SectionCount = Reader.U16(Header + 2);
  const size_t OptionalSize = Reader.U16(Header + 16);
  Image.FileCharacteristics = Reader.U16(Header + 18);

  const size_t Optional = Header + kFileHeaderSize;
  if (OptionalSize < kOptionalDirectoriesOffset || !Reader.Has(Optional, OptionalSize)) {
    Error = "optional header missing or truncated";
    return std::nullopt;
  }
  Image.OptionalMagic = Reader.U16(Optional);
  if (Image.OptionalMagic != kOptionalMagicPe32) {
    Error = "optional header is not PE32 (magic 0x10B)";
    return std::nullopt;
  }
  Image.AddressOfEntryPoint = Reader.U32(Optional + 16);
  Image.ImageBase = Reader.U32(Optional + 28);
  Image.SectionAlignment = Reader.U32(Optional + 32);
  Image.FileAlignment = Reader.U32(Optional + 36);
  Image.SizeOfImage = Reader.U32(Optional + 56);
  Image.SizeOfHeaders = Reader.U32(Optional + 60);
  Image.Subsystem = Reader.U16(Optional + 68);
  if (Image.SizeOfImage > kMaxSizeOfImage) {
    Error = "SizeOfImage " + Hex(Image.SizeOfImage) + " is more than 16 MiB, larger than a module's FFS file";
    return std::nullopt;
  }
  if (Image.SizeOfHeaders > Image.SizeOfImage) {
    Error = "SizeOfHeaders " + Hex(Image.SizeOfHeaders) + " is larger than SizeOfImage " + Hex(Image.SizeOfImage);
    return std::nullopt;
  }
  const uint32_t DirectoryCount = Reader.U32(Optional + 92);
  if (DirectoryCount > kDataDirectoryCount || kOptionalDirectoriesOffset + 8 * size_t(DirectoryCount) > OptionalSize) {
    Error = "data directories do not fit the optional header";
    return std::nullopt;
  }
  for (uint32_t Index = 0; Index < DirectoryCount; ++Index) {
    const size_t Entry = Optional + kOptionalDirectoriesOffset + 8 * Index;
    Image.Directories.push_back({Reader.U32(Entry), Reader.U32(Entry + 4)});
  }

  const size_t Table = Optional + OptionalSize;
  if (!Reader.Has(Table, kSectionHeaderSize * size_t(SectionCount))) {
    Error = "section table truncated";
    return std::nullopt;
  }
  for (unsigned Index = 0; Index < SectionCount; ++Index) {
    const size_t Entry = Table + kSectionHeaderSize * Index;
    Section Item;
    const char *Name = reinterpret_cast<const char *>(&File[Entry]);
    Item.Name.assign(Name, strnlen(Name, 8));
    Item.VirtualSize = Reader.U32(Entry + 8);
    Item.VirtualAddress = Reader.U32(Entry + 12);
    Item.SizeOfRawData = Reader.U32(Entry + 16);
    Item.PointerToRawData = Reader.U32(Entry + 20);
    Item.Characteristics = Reader.U32(Entry + 36);
    if (Item.SizeOfRawData != 0 && !Reader.Has(Item.PointerToRawData, Item.SizeOfRawData)) {
      Error = "section " + Item.Name + " runs past the end of the file";
      return std::nullopt;
    }
    if (uint64_t(Item.VirtualAddress) + std::max(Item.VirtualSize, Item.SizeOfRawData) > Image.SizeOfImage) {
      Error = "section " + Item.Name + " at " + Hex(Item.VirtualAddress) + " runs past SizeOfImage " + Hex(Image.SizeOfImage);
      return std::nullopt;
    }
    if (Item.VirtualAddress < Image.SizeOfHeaders) {
      Error = "section " + Item.Name + " at " + Hex(Item.VirtualAddress) + " overlaps the headers";
      return std::nullopt;
    }
    Image.Sections.push_back(Item);
  }

  const DataDirectory Relocations = Image.Directory(kDirectoryBaseRelocation);
  if (uint64_t(Relocations.VirtualAddress) + Relocations.Size > Image.SizeOfImage) {
    Error = "base-relocation data at " + Hex(Relocations.VirtualAddress) + " runs past SizeOfImage " + Hex(Image.SizeOfImage);
    return std::nullopt;
  }
  Image.File = std::move(File);
  for (uint32_t Offset = 0; Offset < Relocations.Size;) {
    const auto Block = Image.BytesAt(Relocations.VirtualAddress + Offset);
    if (Block.size() < kRelocationBlockHeaderSize || Relocations.Size - Offset < kRelocationBlockHeaderSize) {
      Error = "base-relocation block header outside the relocation data";
      return std::nullopt;
    }
    FileReader BlockReader(Block);
    const uint32_t Page = BlockReader.U32(0);
    const uint32_t BlockSize = BlockReader.U32(4);
    if (BlockSize < kRelocationBlockHeaderSize || BlockSize % 2 != 0 || BlockSize > Relocations.Size - Offset ||
        BlockSize > Block.size()) {
      Error = "base-relocation block of size " + std::to_string(BlockSize) + " does not fit";
      return std::nullopt;
    }
    for (uint32_t Entry = kRelocationBlockHeaderSize; Entry < BlockSize; Entry += 2) {
      const uint16_t Value = BlockReader.U16(Entry);
      const uint16_t Type = uint16_t(Value >> 12);
      const uint64_t Rva = uint64_t(Page) + (Value & 0x0FFFu);
      if (Type != kRelocationAbsolute && Rva + 4 > Image.SizeOfImage) {
        Error = "relocation at " + Hex(Rva) + " runs past SizeOfImage " + Hex(Image.SizeOfImage);
        return std::nullopt;
      }
      Image.Relocations.push_back({uint32_t(Rva), Type});
    }
    Offset += BlockSize;
  }
  return Image;
}

} // namespace PeCheck
