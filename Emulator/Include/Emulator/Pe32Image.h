// IA32 PE32 images as firmware uses them: headers read and checked, base
// relocations applied to rebase an image in its file (execute in place) or
// to load it at an address.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace Emu {

class Pe32Image {
public:
  // Reads and checks an image: DOS and PE signatures, IA32 machine, PE32
  // optional header, section table and sections inside the file and the
  // image, relocation directory inside the image. Empty and Error set when
  // the bytes are not such an image.
  static std::optional<Pe32Image> Parse(const uint8_t *Bytes, size_t Size, std::string &Error);

  uint16_t Subsystem() const { return mSubsystem; }
  uint32_t ImageBase() const { return mImageBase; }
  uint32_t EntryPoint() const { return mEntryPoint; }  // relative to ImageBase
  uint32_t SectionAlignment() const { return mSectionAlignment; }
  uint32_t FileAlignment() const { return mFileAlignment; }
  uint32_t SizeOfImage() const { return mSizeOfImage; }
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
  // difference and ImageBase becomes NewBase. False and Error set when a
  // relocation cannot be applied (then nothing is changed).
  bool Rebase(uint32_t NewBase, std::string &Error);
  // The image as loaded at Base: headers and sections at their addresses,
  // the rest zero, relocated for Base.
  std::optional<std::vector<uint8_t>> LoadAt(uint32_t Base, std::string &Error) const;

private:
  struct Section {
    uint32_t VirtualAddress, VirtualSize, RawOffset, RawSize;
  };
  // File offset of Length bytes at Rva, when the file holds them.
  std::optional<uint32_t> FileOffsetOf(uint32_t Rva, uint32_t Length) const;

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
