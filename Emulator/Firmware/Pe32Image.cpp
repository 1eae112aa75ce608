#include "Emulator/Pe32Image.h"

#include <IndustryStandard/PeImage.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include "Emulator/HexText.h"

namespace Emu {
namespace {

bool PowerOfTwo(uint32_t Value) { return Value != 0 && (Value & (Value - 1)) == 0; }

// Offset + Length inside Size, without overflow.
bool Inside(uint64_t Offset, uint64_t Length, uint64_t Size) { return Offset <= Size && Length <= Size - Offset; }

uint32_t Read32(const uint8_t *At) {
  uint32_t Value;
  std::memcpy(&Value, At, 4);
  return Value;
}

void Write32(uint8_t *At, uint32_t Value) { std::memcpy(At, &Value, 4); }

// Calls Visit(Type, Rva) for every entry of the base-relocation blocks in
// the Size bytes at Directory; the RVA is 64 bits, as a block's page plus
// an entry's offset can pass 4 GiB. False and Error set on a block that is
// not whole, or when Visit says so.
bool WalkRelocationBlocks(const uint8_t *Directory, uint32_t Size,
                          const std::function<bool(unsigned Type, uint64_t Rva, std::string &Error)> &Visit,
                          std::string &Error) {
  uint32_t At = 0;
  while (At < Size) {
    EFI_IMAGE_BASE_RELOCATION Block;
    if (Size - At < sizeof(Block)) {
      Error = "relocation block header cut short at directory offset " + Hex(At);
      return false;
    }
    std::memcpy(&Block, Directory + At, sizeof(Block));
    if (Block.SizeOfBlock < sizeof(Block) || Block.SizeOfBlock % 2 != 0 || Block.SizeOfBlock > Size - At) {
      Error = "relocation block at directory offset " + Hex(At) + " has a bad size (" + Hex(Block.SizeOfBlock) + ")";
      return false;
    }
    for (uint32_t Entry = sizeof(Block); Entry < Block.SizeOfBlock; Entry += 2) {
      const uint16_t Value = uint16_t(Directory[At + Entry] | Directory[At + Entry + 1] << 8);
      if (!Visit(Value >> 12, uint64_t(Block.VirtualAddress) + (Value & 0xFFF), Error)) return false;
    }
    At += Block.SizeOfBlock;
  }
  return true;
}

}  // namespace

std::optional<Pe32Image> Pe32Image::Parse(const uint8_t *Bytes, size_t Size, std::string &Error) {
  auto Fail = [&](const std::string &Why) {
    Error = Why;
    return std::nullopt;
  };
  EFI_IMAGE_DOS_HEADER Dos;
  if (Size < sizeof(Dos)) return Fail("too short for a DOS header (" + std::to_string(Size) + " bytes)");
  std::memcpy(&Dos, Bytes, sizeof(Dos));
  if (Dos.e_magic != EFI_IMAGE_DOS_SIGNATURE) return Fail("no MZ signature");
  const uint64_t NtAt = Dos.e_lfanew;
  constexpr size_t kFixedNt = 4 + sizeof(EFI_IMAGE_FILE_HEADER);
  if (!Inside(NtAt, kFixedNt, Size)) return Fail("the PE header at " + Hex(Dos.e_lfanew) + " lies outside the file");
  if (Read32(Bytes + NtAt) != EFI_IMAGE_NT_SIGNATURE) return Fail("no PE signature at " + Hex(Dos.e_lfanew));
  EFI_IMAGE_FILE_HEADER File;
  std::memcpy(&File, Bytes + NtAt + 4, sizeof(File));
  if (File.Machine != EFI_IMAGE_MACHINE_IA32) return Fail("machine " + Hex(File.Machine) + ", not IA32 (0x14C)");

  EFI_IMAGE_OPTIONAL_HEADER32 Optional{};
  constexpr size_t kOptionalFixed = offsetof(EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory);
  const uint64_t OptionalAt = NtAt + kFixedNt;
  if (File.SizeOfOptionalHeader < kOptionalFixed) {
    return Fail("optional header of " + std::to_string(File.SizeOfOptionalHeader) + " bytes is too short for PE32");
  }
  if (!Inside(OptionalAt, File.SizeOfOptionalHeader, Size)) return Fail("the optional header lies outside the file");
  std::memcpy(&Optional, Bytes + OptionalAt, std::min<size_t>(File.SizeOfOptionalHeader, sizeof(Optional)));
  if (Optional.Magic != EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC) return Fail("optional header magic " + Hex(Optional.Magic) + ", not PE32 (0x10B)");
  if (Optional.NumberOfRvaAndSizes > EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES ||
      kOptionalFixed + 8ull * Optional.NumberOfRvaAndSizes > File.SizeOfOptionalHeader) {
    return Fail(std::to_string(Optional.NumberOfRvaAndSizes) + " data directories do not fit the optional header");
  }
  // Directories past NumberOfRvaAndSizes are absent, whatever the bytes say.
  for (uint32_t I = Optional.NumberOfRvaAndSizes; I < EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES; ++I) {
    Optional.DataDirectory[I] = {};
  }
  if (!PowerOfTwo(Optional.FileAlignment) || !PowerOfTwo(Optional.SectionAlignment) ||
      Optional.SectionAlignment < Optional.FileAlignment) {
    return Fail("section alignment " + Hex(Optional.SectionAlignment) + " and file alignment " + Hex(Optional.FileAlignment) +
                " are not powers of two with the first at least the second");
  }
  if (Optional.SizeOfHeaders > Size) return Fail("SizeOfHeaders " + Hex(Optional.SizeOfHeaders) + " is past the end of the file");
  if (Optional.SizeOfHeaders > Optional.SizeOfImage) return Fail("SizeOfHeaders is larger than SizeOfImage");

  Pe32Image Image;
  const uint64_t SectionsAt = OptionalAt + File.SizeOfOptionalHeader;
  if (!Inside(SectionsAt, uint64_t(File.NumberOfSections) * sizeof(EFI_IMAGE_SECTION_HEADER), Size)) {
    return Fail("the section table lies outside the file");
  }
  for (uint32_t I = 0; I < File.NumberOfSections; ++I) {
    EFI_IMAGE_SECTION_HEADER Header;
    std::memcpy(&Header, Bytes + SectionsAt + I * sizeof(Header), sizeof(Header));
    char Name[EFI_IMAGE_SIZEOF_SHORT_NAME + 1] = {};
    std::memcpy(Name, Header.Name, EFI_IMAGE_SIZEOF_SHORT_NAME);
    const std::string Which = "section " + std::to_string(I) + " (" + Name + ")";
    if (Header.SizeOfRawData != 0 && !Inside(Header.PointerToRawData, Header.SizeOfRawData, Size)) {
      return Fail(Which + ": its data lies outside the file");
    }
    const uint32_t Span = std::max(Header.VirtualSize, Header.SizeOfRawData);
    if (!Inside(Header.VirtualAddress, Span, Optional.SizeOfImage)) return Fail(Which + ": it lies outside SizeOfImage");
    if (Header.VirtualAddress < Optional.SizeOfHeaders) return Fail(Which + ": it overlaps the headers");
    if (!Image.mSections.empty() && Header.VirtualAddress < Image.mSections.back().End()) {
      return Fail(Which + ": it does not follow the section before it in memory");
    }
    Image.mSections.push_back({Header.VirtualAddress, Header.VirtualSize, Header.PointerToRawData, Header.SizeOfRawData});
  }
  if (Optional.AddressOfEntryPoint >= Optional.SizeOfImage) return Fail("the entry point lies outside the image");
  const EFI_IMAGE_DATA_DIRECTORY Reloc = Optional.DataDirectory[EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC];
  if (Reloc.Size != 0 && !Inside(Reloc.VirtualAddress, Reloc.Size, Optional.SizeOfImage)) {
    return Fail("the relocation directory lies outside the image");
  }

  Image.mSizeOfImage = Optional.SizeOfImage;
  Image.mSizeOfHeaders = Optional.SizeOfHeaders;
  if (Reloc.Size != 0) {
    const auto DirectoryAt = Image.FileOffsetOf(Reloc.VirtualAddress, Reloc.Size);
    if (!DirectoryAt) return Fail("the relocation directory is not held in the file");
    const auto FieldInSection = [&](unsigned Type, uint64_t Rva, std::string &Why) {
      return Image.CheckRelocationField(Type, Rva, Why);
    };
    if (!WalkRelocationBlocks(Bytes + *DirectoryAt, Reloc.Size, FieldInSection, Error)) return std::nullopt;
  }

  Image.mBytes.assign(Bytes, Bytes + Size);
  Image.mImageBaseOffset = uint32_t(OptionalAt + offsetof(EFI_IMAGE_OPTIONAL_HEADER32, ImageBase));
  Image.mSubsystem = Optional.Subsystem;
  Image.mCharacteristics = File.Characteristics;
  Image.mImageBase = Optional.ImageBase;
  Image.mEntryPoint = Optional.AddressOfEntryPoint;
  Image.mSectionAlignment = Optional.SectionAlignment;
  Image.mFileAlignment = Optional.FileAlignment;
  Image.mRelocRva = Reloc.VirtualAddress;
  Image.mRelocSize = Reloc.Size;
  return Image;
}

const Pe32Image::Section *Pe32Image::SectionHolding(uint64_t Rva, uint32_t Length) const {
  // Sections are in ascending order and do not overlap: the one that can
  // hold Rva is the last that starts at or before it.
  const auto After = std::upper_bound(mSections.begin(), mSections.end(), Rva,
                                      [](uint64_t Value, const Section &S) { return Value < S.VirtualAddress; });
  if (After == mSections.begin()) return nullptr;
  const Section &S = *(After - 1);
  return Rva + Length <= S.End() ? &S : nullptr;
}

// Every relocation but padding fixes a 32-bit field inside a section:
// never the headers (a rebase would move ImageBase, the entry point or
// SizeOfImage with the image), never past the image.
bool Pe32Image::CheckRelocationField(unsigned Type, uint64_t Rva, std::string &Error) const {
  if (Type == EFI_IMAGE_REL_BASED_ABSOLUTE || SectionHolding(Rva, 4) != nullptr) return true;
  const std::string Where = "relocation at " + Hex(Rva);
  if (Rva < mSizeOfHeaders) {
    Error = Where + " fixes the image's headers";
  } else if (Rva + 4 > mSizeOfImage) {
    Error = Where + " lies outside SizeOfImage " + Hex(mSizeOfImage);
  } else {
    Error = Where + " lies in no section";
  }
  return false;
}

std::optional<uint32_t> Pe32Image::FileOffsetOf(uint32_t Rva, uint32_t Length) const {
  if (Inside(Rva, Length, mSizeOfHeaders)) return Rva;
  const Section *S = SectionHolding(Rva, Length);
  if (S == nullptr || !Inside(Rva - S->VirtualAddress, Length, S->RawSize)) return std::nullopt;
  return S->RawOffset + (Rva - S->VirtualAddress);
}

// The file can run where it lies only if file offsets equal addresses and no section needs zero
// bytes added after its raw data.
bool Pe32Image::ExecuteInPlace() const {
  if (mSectionAlignment != mFileAlignment) return false;
  for (const Section &S : mSections) {
    if (S.RawOffset != S.VirtualAddress || S.VirtualSize > S.RawSize) return false;
  }
  return true;
}

bool Pe32Image::ForEachRelocation(const std::function<void(uint32_t Rva)> &Visit, std::string &Error) const {
  if (mRelocSize == 0) return true;
  // Parse has checked the blocks and that every field lies in a section.
  return WalkRelocationBlocks(
      mBytes.data() + *FileOffsetOf(mRelocRva, mRelocSize), mRelocSize,
      [&](unsigned Type, uint64_t Rva, std::string &Why) {
        if (Type == EFI_IMAGE_REL_BASED_ABSOLUTE) return true;
        if (Type != EFI_IMAGE_REL_BASED_HIGHLOW) {
          Why = "relocation of type " + std::to_string(Type) + " at " + Hex(Rva) +
                " (only HIGHLOW and ABSOLUTE are allowed)";
          return false;
        }
        Visit(uint32_t(Rva));
        return true;
      },
      Error);
}

bool Pe32Image::Rebase(uint32_t NewBase, std::string &Error) {
  // No relocation touches the headers, so SizeOfImage is the same after.
  if (uint64_t(NewBase) + mSizeOfImage > kAddressSpaceEnd) {
    Error = "at " + Hex(NewBase) + " the image of SizeOfImage " + Hex(mSizeOfImage) + " would end past 4 GiB";
    return false;
  }
  if (NewBase == mImageBase) return true;
  if ((mCharacteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    Error = "the image's relocations were stripped: it cannot move from " + Hex(mImageBase);
    return false;
  }
  if (NewBase % mSectionAlignment != 0) {
    Error = "address " + Hex(NewBase) + " is not aligned to the image's section alignment " + Hex(mSectionAlignment);
    return false;
  }
  std::vector<uint32_t> Offsets;
  bool Held = true;
  uint32_t Missing = 0;
  if (!ForEachRelocation(
          [&](uint32_t Rva) {
            const auto Offset = FileOffsetOf(Rva, 4);
            if (Offset) {
              Offsets.push_back(*Offset);
            } else if (Held) {
              Held = false;
              Missing = Rva;
            }
          },
          Error)) {
    return false;
  }
  if (!Held) {
    Error = "relocation at " + Hex(Missing) + " is in data that the file does not hold";
    return false;
  }
  const uint32_t Delta = NewBase - mImageBase;
  for (uint32_t Offset : Offsets) Write32(&mBytes[Offset], Read32(&mBytes[Offset]) + Delta);
  Write32(&mBytes[mImageBaseOffset], NewBase);
  mImageBase = NewBase;
  return true;
}

std::optional<std::vector<uint8_t>> Pe32Image::LoadAt(uint32_t Base, std::string &Error) const {
  if (Base != mImageBase && (mCharacteristics & EFI_IMAGE_FILE_RELOCS_STRIPPED) != 0) {
    Error = "the image's relocations were stripped: it cannot move from " + Hex(mImageBase);
    return std::nullopt;
  }
  if (!LoadableSize()) {
    Error = "SizeOfImage " + Hex(mSizeOfImage) + " is more than 16 MiB";
    return std::nullopt;
  }
  std::vector<uint8_t> Loaded(mSizeOfImage, 0);
  std::memcpy(Loaded.data(), mBytes.data(), mSizeOfHeaders);
  for (const Section &S : mSections) {
    const uint32_t Length = S.VirtualSize != 0 ? std::min(S.VirtualSize, S.RawSize) : S.RawSize;
    if (Length != 0) std::memcpy(&Loaded[S.VirtualAddress], &mBytes[S.RawOffset], Length);
  }
  const uint32_t Delta = Base - mImageBase;
  if (!ForEachRelocation([&](uint32_t Rva) { Write32(&Loaded[Rva], Read32(&Loaded[Rva]) + Delta); }, Error)) {
    return std::nullopt;
  }
  if (mImageBaseOffset + 4 <= mSizeOfHeaders) Write32(&Loaded[mImageBaseOffset], Base);
  return Loaded;
}

}  // namespace Emu
