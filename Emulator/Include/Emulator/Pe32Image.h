// IA32 PE32 images as firmware uses them: headers read and checked, base
// relocations applied to rebase an image in its file (execute in place) or
// to load it at an address.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Emu {

class Pe32Image {
public:
  // An FFS file holds less than 16 MiB; an image that claims more is not
  // one to allocate for (LoadAt refuses it, and so must any loader).
  static constexpr uint32_t kMaxLoadedSize = 16u << 20;
  static constexpr uint64_t kAddressSpaceEnd = 1ull << 32;

  // Reads and checks an image before keeping any of it: DOS and PE
  // signatures, IA32 machine, PE32 optional header, headers inside
  // SizeOfImage, the section table and each section's data inside the file,
  // the sections in ascending order inside SizeOfImage and past the headers,
  // the relocation directory in the file and every relocation a field of a
  // section. Empty and Error set when the bytes are not such an image. So a
  // caller that allocates SizeOfImage and lays the image out in it stays in
  // bounds (whether to allocate that much: LoadableSize).
  static std::optional<Pe32Image> Parse(const uint8_t *Bytes, size_t Size, std::string &Error);

  uint16_t Subsystem() const { return mSubsystem; }
  uint32_t ImageBase() const { return mImageBase; }
  uint32_t EntryPoint() const { return mEntryPoint; }  // relative to ImageBase
  uint32_t SectionAlignment() const { return mSectionAlignment; }
  uint32_t FileAlignment() const { return mFileAlignment; }
  uint32_t SizeOfImage() const { return mSizeOfImage; }
  bool LoadableSize() const { return mSizeOfImage <= kMaxLoadedSize; }
  size_t SectionCount() const { return mSections.size(); }
  // Sections lie in the file as in memory, so the image runs where it lies:
  // one alignment for both, every section's data at its own address in the
  // file, and none larger in memory than in the file (zero-filled data past
  // a section's file bytes would be the next bytes of the flash).
  bool ExecuteInPlace() const;
  const std::vector<uint8_t> &Bytes() const { return mBytes; }

  // Calls Visit with the image-relative address of every HIGHLOW relocation.
  // False and Error set on a malformed block or another relocation type.
  bool ForEachRelocation(const std::function<void(uint32_t Rva)> &Visit, std::string &Error) const;
  // Rebases the file itself to NewBase: every HIGHLOW relocation gets the
  // difference and ImageBase becomes NewBase. False and Error set when the
  // image would end past 4 GiB there or a relocation cannot be applied (then
  // nothing is changed).
  bool Rebase(uint32_t NewBase, std::string &Error);
  // The image as loaded at Base: headers and sections at their addresses,
  // the rest zero, relocated for Base.
  std::optional<std::vector<uint8_t>> LoadAt(uint32_t Base, std::string &Error) const;

private:
  struct Section {
    uint32_t VirtualAddress, VirtualSize, RawOffset, RawSize;
    uint64_t End() const { return uint64_t(VirtualAddress) + std::max(VirtualSize, RawSize); }
  };
  // File offset of Length bytes at Rva, when the file holds them.
  std::optional<uint32_t> FileOffsetOf(uint32_t Rva, uint32_t Length) const;
  // The section whose memory holds Length bytes at Rva, if one does.
  const Section *SectionHolding(uint64_t Rva, uint32_t Length) const;
  // Parse's check of a relocation entry against the sections; false and
  // Error set when it would fix anything but a field of a section.
  bool CheckRelocationField(unsigned Type, uint64_t Rva, std::string &Error) const;

  std::vector<uint8_t> mBytes;
  std::vector<Section> mSections;
  uint32_t mImageBaseOffset = 0;  // file offset of the ImageBase field
  uint16_t mSubsystem = 0;
  uint16_t mCharacteristics = 0;
  uint32_t mImageBase = 0, mEntryPoint = 0, mSectionAlignment = 0, mFileAlignment = 0, mSizeOfImage = 0,
           mSizeOfHeaders = 0;
  uint32_t mRelocRva = 0, mRelocSize = 0;
};

}  // namespace Emu
