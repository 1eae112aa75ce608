// PE32 images: the fixture's headers read back, a rebase that moves every
// HIGHLOW relocation by the difference and nothing else, loading at an
// address, and images that are not what an IA32 firmware image must be.
#include <gtest/gtest.h>

#include <IndustryStandard/PeImage.h>

#include <cstring>
#include <set>

#include "Emulator/Pe32Image.h"
#include "FirmwareFileTestSupport.h"

namespace {

using namespace FirmwareFileTest;
using Emu::Pe32Image;

Pe32Image ParseOrFail(const std::vector<uint8_t> &Bytes) {
  std::string Error;
  auto Image = Pe32Image::Parse(Bytes.data(), Bytes.size(), Error);
  EXPECT_TRUE(Image) << Error;
  return Image ? *Image : throw std::runtime_error(Error);
}

TEST(Pe32Image, TheFixturesHeaders) {
  const Pe32Image Xip = ParseOrFail(ReadBytes(FIXTURE_XIP));
  EXPECT_EQ(Xip.Subsystem(), EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER);
  EXPECT_EQ(Xip.SectionAlignment(), 128u);
  EXPECT_EQ(Xip.FileAlignment(), 128u);
  EXPECT_TRUE(Xip.ExecuteInPlace());
  EXPECT_LT(Xip.EntryPoint(), Xip.SizeOfImage());
  const Pe32Image Loaded = ParseOrFail(ReadBytes(FIXTURE_LOADED));
  EXPECT_EQ(Loaded.SectionAlignment(), 4096u);
  EXPECT_FALSE(Loaded.ExecuteInPlace());

  std::string Error;
  std::vector<uint32_t> Relocations;
  ASSERT_TRUE(Xip.ForEachRelocation([&](uint32_t Rva) { Relocations.push_back(Rva); }, Error)) << Error;
  EXPECT_GE(Relocations.size(), 2u) << "the fixture's table holds two absolute addresses";
}

// In execute-in-place layout the RVA is the file offset: after a rebase the
// word at each relocation moved by the difference, ImageBase is the new
// base, and every other byte is as it was.
TEST(Pe32Image, RebaseMovesEachRelocationByTheDifference) {
  const std::vector<uint8_t> Original = ReadBytes(FIXTURE_XIP);
  Pe32Image Image = ParseOrFail(Original);
  std::string Error;
  std::set<uint32_t> Sites;
  ASSERT_TRUE(Image.ForEachRelocation([&](uint32_t Rva) { Sites.insert(Rva); }, Error));
  const uint32_t OldBase = Image.ImageBase(), NewBase = 0xFFE01000;
  ASSERT_TRUE(Image.Rebase(NewBase, Error)) << Error;
  EXPECT_EQ(Image.ImageBase(), NewBase);
  const std::vector<uint8_t> &Rebased = Image.Bytes();
  ASSERT_EQ(Rebased.size(), Original.size());
  const uint32_t ImageBaseAt = OptionalOffset(Original) + 28;
  EXPECT_EQ(Read32(Rebased, ImageBaseAt), NewBase);
  std::set<uint32_t> Changed;
  for (uint32_t Site : Sites) {
    EXPECT_EQ(Read32(Rebased, Site), Read32(Original, Site) + (NewBase - OldBase)) << "relocation at " << Site;
    for (uint32_t I = 0; I < 4; ++I) Changed.insert(Site + I);
  }
  for (uint32_t I = 0; I < 4; ++I) Changed.insert(ImageBaseAt + I);
  for (size_t I = 0; I < Original.size(); ++I) {
    if (!Changed.count(uint32_t(I))) {
      ASSERT_EQ(Rebased[I], Original[I]) << "byte " << I;
    }
  }
  // The table's first entry pointed at the counter: it still does, at the new base.
  const auto Reparsed = Pe32Image::Parse(Rebased.data(), Rebased.size(), Error);
  ASSERT_TRUE(Reparsed) << Error;
  EXPECT_EQ(Reparsed->ImageBase(), NewBase);

  // Loading at an address relocates the same way, whatever the layout.
  const Pe32Image Loaded = ParseOrFail(ReadBytes(FIXTURE_LOADED));
  const auto Memory = Loaded.LoadAt(0x00800000, Error);
  ASSERT_TRUE(Memory) << Error;
  ASSERT_EQ(Memory->size(), Loaded.SizeOfImage());
  std::vector<uint32_t> LoadedSites;
  ASSERT_TRUE(Loaded.ForEachRelocation([&](uint32_t Rva) { LoadedSites.push_back(Rva); }, Error));
  const auto AtOwnBase = Loaded.LoadAt(Loaded.ImageBase(), Error);
  ASSERT_TRUE(AtOwnBase);
  for (uint32_t Site : LoadedSites) {
    EXPECT_EQ(Read32(*Memory, Site), Read32(*AtOwnBase, Site) + (0x00800000 - Loaded.ImageBase()));
    EXPECT_GE(Read32(*Memory, Site), 0x00800000u);
    EXPECT_LT(Read32(*Memory, Site), 0x00800000u + Loaded.SizeOfImage()) << "an address inside the image";
  }
}

TEST(Pe32Image, RebaseRefusals) {
  const std::vector<uint8_t> Original = ReadBytes(FIXTURE_XIP);
  std::string Error;
  Pe32Image Image = ParseOrFail(Original);
  EXPECT_FALSE(Image.Rebase(0xFFE01001, Error));
  EXPECT_NE(Error.find("not aligned to the image's section alignment"), std::string::npos) << Error;
  EXPECT_EQ(Image.Bytes(), Original) << "a refused rebase changes nothing";

  // A relocation type other than HIGHLOW and ABSOLUTE.
  std::vector<uint8_t> Other = Original;
  const uint32_t RelocRva = Read32(Other, OptionalOffset(Other) + 96 + 5 * 8);
  Other[RelocRva + 9] = uint8_t((Other[RelocRva + 9] & 0x0F) | 0xA0);  // type 10 (DIR64) in the first entry
  Pe32Image Dir64 = ParseOrFail(Other);
  EXPECT_FALSE(Dir64.Rebase(0xFFE01000, Error));
  EXPECT_NE(Error.find("relocation of type 10"), std::string::npos) << Error;
  EXPECT_EQ(Dir64.Bytes(), Other);

  // The image's end at the new base against 4 GiB: it may end at the very
  // top, not past it.
  ASSERT_EQ(Image.SizeOfImage() % Image.SectionAlignment(), 0u);
  const uint32_t Top = uint32_t((1ull << 32) - Image.SizeOfImage());
  EXPECT_FALSE(Image.Rebase(Top + Image.SectionAlignment(), Error));
  EXPECT_NE(Error.find("would end past 4 GiB"), std::string::npos) << Error;
  EXPECT_EQ(Image.Bytes(), Original);
  EXPECT_TRUE(Image.Rebase(Top, Error)) << Error;
}

// Bytes that are not an IA32 PE32 image: each refused with what is wrong.
TEST(Pe32Image, NotAFirmwareImage) {
  const std::vector<uint8_t> Good = ReadBytes(FIXTURE_XIP);
  const uint32_t Nt = NtOffset(Good), Optional = OptionalOffset(Good);
  const uint32_t SectionTable = Optional + 224;
  const auto Changed = [&](uint32_t At, std::vector<uint8_t> Value) {
    std::vector<uint8_t> Bytes = Good;
    std::copy(Value.begin(), Value.end(), Bytes.begin() + At);
    return Bytes;
  };
  const struct {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Why;
  } Cases[] = {
      {"empty", {}, "too short for a DOS header"},
      {"no MZ", Changed(0, {'Z', 'M'}), "no MZ signature"},
      {"PE header past the end", Changed(60, {0xF0, 0xFF, 0xFF, 0x7F}), "lies outside the file"},
      {"no PE signature", Changed(Nt, {'P', 'X'}), "no PE signature"},
      {"x64", Changed(Nt + 4, {0x64, 0x86}), "machine 0x8664, not IA32"},
      {"PE32+", Changed(Optional, {0x0B, 0x02}), "not PE32 (0x10B)"},
      {"odd alignment", Changed(Optional + 32, {0x30, 0, 0, 0}), "not powers of two"},
      {"entry outside", Changed(Optional + 16, {0, 0, 0, 0x10}), "entry point lies outside"},
      {"section data outside the file", Changed(Nt + 4 + 20 + 224 + 20, {0, 0, 0, 0x10}), "its data lies outside the file"},
      {"cut short", std::vector<uint8_t>(Good.begin(), Good.begin() + Good.size() / 2), "past the end of the file"},
      {"sections out of order", Changed(SectionTable + 40 + 12, {0x80, 0x02}), "does not follow the section before it"},
      // Relocations that a rebase would apply to the entry point and to
      // SizeOfImage, past SizeOfImage, and past 4 GiB.
      {"relocation of the entry point", WithFirstRelocation(Good, 0, uint16_t(Optional + 16)), "fixes the image's headers"},
      {"relocation of SizeOfImage", WithFirstRelocation(Good, 0, uint16_t(Optional + 56)), "fixes the image's headers"},
      {"relocation past SizeOfImage", WithFirstRelocation(Good, 0x1000, 0), "0x1000 lies outside SizeOfImage 0x480"},
      {"relocation past 4 GiB", WithFirstRelocation(Good, 0xFFFFFFFF, 0xFFF), "0x100000FFE lies outside SizeOfImage"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    std::string Error;
    EXPECT_FALSE(Pe32Image::Parse(C.Bytes.data(), C.Bytes.size(), Error));
    EXPECT_NE(Error.find(C.Why), std::string::npos) << Error;
  }
}

}  // namespace
