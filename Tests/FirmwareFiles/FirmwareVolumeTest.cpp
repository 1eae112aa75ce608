// Volumes and FFS files built and read back: a PEIM file's sections and its
// image's alignment, a volume's pad files and header, the rebase of an
// execute-in-place image to where it lands, the listing, and damaged volumes
// refused with what is wrong and where.
#include <gtest/gtest.h>

#include <PiPei.h>

#include <cstring>

#include "Emulator/FfsFormat.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/FvListing.h"
#include "Emulator/FvReader.h"
#include "Emulator/PeimCatalog.h"
#include "Emulator/PeimFile.h"
#include "FirmwareFileTestSupport.h"

namespace {

using namespace FirmwareFileTest;

// Parses the PE32 file at Path and throws the parser's message when it is refused, so a bad or
// absent fixture fails the running test at once instead of handing back an empty image to
// dereference.
Emu::Pe32Image Fixture(const char *Path) {
  const auto Bytes = ReadBytes(Path);
  std::string Error;
  auto Image = Emu::Pe32Image::Parse(Bytes.data(), Bytes.size(), Error);
  if (!Image) throw std::runtime_error(Error);
  return *Image;
}

// Module must be a name the catalog holds, since the pointer from FindPeim is dereferenced
// unchecked. The catalog supplies the file's contents other than the image, so either fixture can
// be wrapped as any module.
std::vector<uint8_t> PeimFileOf(const char *Module, const char *Image) {
  return Emu::BuildPeimFile(Emu::PeimFileContentsOf(*Emu::FindPeim(Module), Fixture(Image)));
}

// Returns the first section of the given type, or nullptr when the file has none, which callers
// assert on before use. The pointer leads into File.Sections, so it must not outlive File.
const Emu::FfsSectionInfo *SectionOf(const Emu::FfsFileInfo &File, uint8_t Type) {
  for (const auto &S : File.Sections) {
    if (S.Type == Type) return &S;
  }
  return nullptr;
}

// Builds the same module around each fixture in turn and reads the file back with ReadFfsFile, so
// the builder and the reader are checked against each other and against the original image bytes.
TEST(PeimFile, SectionsAndTheImagesAlignment) {
  for (const char *Image : {FIXTURE_XIP, FIXTURE_LOADED}) {
    SCOPED_TRACE(Image);
    const auto File = PeimFileOf("BlockAttest", Image);
    std::string Error;
    const auto Info = Emu::ReadFfsFile(File.data(), File.size(), Error);
    ASSERT_TRUE(Info) << Error;
    EXPECT_EQ(Info->Type, EFI_FV_FILETYPE_PEIM);
    EXPECT_TRUE(Info->Live);
    EXPECT_EQ(std::memcmp(&Info->Name, &Emu::FindPeim("BlockAttest")->FileName, sizeof(EFI_GUID)), 0);
    const uint32_t Alignment = Fixture(Image).SectionAlignment();
    // The header holds the alignment as coded attribute bits, not as a byte count.
    // FfsDataAlignment turns them into bytes, which makes them comparable with the image's section
    // alignment.
    EXPECT_EQ(Emu::FfsDataAlignment(Info->Attributes), Alignment) << "data alignment = section alignment";
    // Dependency first, then the image at its alignment from the file's data.
    ASSERT_GE(Info->Sections.size(), 4u);
    EXPECT_EQ(Info->Sections.front().Type, EFI_SECTION_PEI_DEPEX);
    const auto *Pe32 = SectionOf(*Info, EFI_SECTION_PE32);
    ASSERT_NE(Pe32, nullptr);
    // Pe32->Data points into File, so the subtraction gives an offset, here counted from the end
    // of the 24-byte file header. A volume aligns the file's data, not its header; an image
    // aligned from the file's start would therefore miss its boundary in flash.
    EXPECT_EQ((Pe32->Data - File.data() - sizeof(EFI_FFS_FILE_HEADER)) % Alignment, 0u);
    // Wrapping an image leaves its bytes alone. Rebasing is a separate, later step, because the
    // address is not known until the file has a place in a volume.
    EXPECT_EQ(std::vector<uint8_t>(Pe32->Data, Pe32->Data + Pe32->DataSize), ReadBytes(Image));
    const auto *Ui = SectionOf(*Info, EFI_SECTION_USER_INTERFACE);
    ASSERT_NE(Ui, nullptr);
    EXPECT_EQ(Emu::Ucs2ToUtf8(Ui->Data, Ui->DataSize), "BlockAttest");
    const auto *Version = SectionOf(*Info, EFI_SECTION_VERSION);
    ASSERT_NE(Version, nullptr);
    // A version section's data starts with a 16-bit build number, low byte first, so the bytes 01
    // 00 read as 1. The UCS-2 text begins after those two bytes, hence the + 2 and - 2 below.
    EXPECT_EQ(Version->Data[0] | Version->Data[1] << 8, 1);
    EXPECT_EQ(Emu::Ucs2ToUtf8(Version->Data + 2, Version->DataSize - 2), "1.0");
  }
}

// Each module of the catalog has an expression that parses, and the ones
// chosen for the modules.
TEST(PeimFile, TheCatalogsDependencies) {
  const std::pair<const char *, const char *> Expected[] = {
      {"EmulatedPlatform", "gEmulatedBoardPpiGuid"},
      {"BlockAttest", "gInterfaceSlot2PpiGuid"},
      {"EarlyVideo", "gEfiPeiMemoryDiscoveredPpiGuid"},
      {"ConsoleClient", "gEarlyTextOutPpiGuid"},
  };
  // The sizes must agree, so a module added to the catalog fails here until it has a row above.
  // Without this check the loop would pass over a new module unnoticed.
  ASSERT_EQ(Emu::PeimCatalog().size(), std::size(Expected));
  for (const auto &[Name, Depex] : Expected) {
    const auto Contents = Emu::PeimFileContentsOf(*Emu::FindPeim(Name));
    ASSERT_TRUE(Contents.Depex) << Name;
    EXPECT_EQ(Contents.Depex->ToString(), Depex) << Name;
  }
}

// Files whose data must be aligned get a pad file before them; the volume's
// alignment attribute is the largest; an image that executes in place is
// rebased to the address its data will have.
TEST(FirmwareVolume, AlignedFilesAndExecuteInPlaceRebase) {
  std::vector<std::vector<uint8_t>> Files = {PeimFileOf("BlockAttest", FIXTURE_XIP),
                                             PeimFileOf("EarlyVideo", FIXTURE_LOADED),
                                             PeimFileOf("ConsoleClient", FIXTURE_XIP)};
  // The order matters: offsets are planned first because the rebase needs each file's address, and
  // the rebase changes Files before the volume is built from them. The plan only holds if
  // BuildFirmwareVolumeFromRaw lays the files out the same way, which the Offset check below
  // confirms.
  const std::vector<uint32_t> Offsets = Emu::PlanFileOffsets(Files);
  // A multiple of 4096, so a file aligned within the volume is equally aligned in the address
  // space. It leaves 1 MiB below 4 GiB, and the 32-bit sums with offsets do not wrap while the
  // volume is smaller than that.
  constexpr uint32_t kBase = 0xFFF00000;
  std::vector<std::optional<uint32_t>> Bases;
  for (size_t I = 0; I < Files.size(); ++I) Bases.push_back(Emu::RebaseExecuteInPlaceImage(Files[I], kBase + Offsets[I]));
  const std::vector<uint8_t> Fv = Emu::BuildFirmwareVolumeFromRaw(Files, Emu::FvOptions{});

  std::string Error;
  const auto Info = Emu::ReadFirmwareVolume(Fv.data(), Fv.size(), Error);
  ASSERT_TRUE(Info) << Error;
  EXPECT_TRUE(Info->ErasePolarity);
  EXPECT_EQ(Info->Length, Fv.size());
  EXPECT_EQ(Info->Length % 4096, 0u);
  // The attribute field holds the exponent, not the size: a field of 12 gives 1 << 12 = 4096.
  EXPECT_EQ(1u << ((Info->Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT), 4096u);
  std::vector<const Emu::FfsFileInfo *> Peims;
  for (const auto &F : Info->Files) {
    if (F.Type == EFI_FV_FILETYPE_PEIM) {
      Peims.push_back(&F);
    } else {
      EXPECT_EQ(F.Type, EFI_FV_FILETYPE_FFS_PAD);
    }
  }
  ASSERT_EQ(Peims.size(), 3u);
  for (size_t I = 0; I < Peims.size(); ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Peims[I]->Offset, Offsets[I]);
    const auto *Pe32 = SectionOf(*Peims[I], EFI_SECTION_PE32);
    ASSERT_NE(Pe32, nullptr);
    // Address the PE32 data would have with the volume at kBase. For instance, data 0x1000 bytes
    // into the volume would lie at 0xFFF01000.
    const uint32_t DataAddress = kBase + uint32_t(Pe32->Data - Fv.data());
    const auto Image = Emu::Pe32Image::Parse(Pe32->Data, Pe32->DataSize, Error);
    ASSERT_TRUE(Image) << Error;
    EXPECT_EQ(DataAddress % Image->SectionAlignment(), 0u) << "the image lies at its own alignment in flash";
    if (Image->ExecuteInPlace()) {
      // Bases[I] is an optional, and an empty one compares unequal to any address, so this also
      // proves that a rebase took place. The next line checks that the new base reached the
      // image's own header in the volume.
      EXPECT_EQ(Bases[I], DataAddress);
      EXPECT_EQ(Image->ImageBase(), DataAddress);
    } else {
      EXPECT_FALSE(Bases[I]);
      EXPECT_EQ(Image->ImageBase(), Fixture(FIXTURE_LOADED).ImageBase()) << "an image loaded to run stays as linked";
    }
  }

  const auto Listing = Emu::ListFirmwareImage(Fv.data(), Fv.size(), Error);
  ASSERT_TRUE(Listing) << Error;
  // The 0x16 bytes of the dependency section are its 4-byte section header, one PUSH opcode, a
  // 16-byte GUID and one END opcode: 4 + 1 + 16 + 1 = 22.
  for (const char *Expected : {"erase polarity 1", "module name: BlockAttest", "module name: EarlyVideo",
                               "PEI dependency expression (0x1B), 0x16 bytes: gEarlyTextOutPpiGuid",
                               "opcodes: PUSH gInterfaceSlot2PpiGuid END", "executes in place",
                               "loaded to memory to run", "type pad (0xF0)", "header checksum valid"}) {
    EXPECT_NE(Listing->find(Expected), std::string::npos) << Expected << "\n" << *Listing;
  }
}

// Damage in every layer of a volume: refused, with where and what.
TEST(FirmwareVolume, DamagedVolumesAreRefused) {
  // This file carries a real checksum over its data, while the PEIM next to it has the fixed value
  // 0xAA instead. The volume needs both kinds, as a changed data byte is only caught by checksum
  // in the first.
  Emu::FvFile Checked;
  Checked.Name = Emu::MakeGuid(0x11111111, 0x2222, 0x3333, {4, 4, 5, 5, 5, 5, 5, 5});
  Checked.Type = EFI_FV_FILETYPE_FREEFORM;
  Checked.Attributes = FFS_ATTRIB_CHECKSUM;
  Checked.Sections.push_back({EFI_SECTION_RAW, std::vector<uint8_t>(40, 0x5A)});
  const std::vector<uint8_t> Peim = PeimFileOf("ConsoleClient", FIXTURE_XIP);
  const std::vector<uint8_t> Good = Emu::BuildFirmwareVolumeFromRaw({Emu::BuildFfsFile(Checked), Peim}, Emu::FvOptions{});
  std::string Error;
  const auto GoodInfo = Emu::ReadFirmwareVolume(Good.data(), Good.size(), Error);
  ASSERT_TRUE(GoodInfo) << Error;
  ASSERT_EQ(GoodInfo->Files.size(), 3u);  // the checked file, a pad file, the PEIM
  const uint32_t First = GoodInfo->Files[0].Offset, Last = GoodInfo->Files[2].Offset;
  // Absolute position of the first opcode of the PEIM's dependency: the section's offset counts
  // from the file's start, and its 4-byte header is skipped.
  const uint32_t DepexAt = Last + GoodInfo->Files[2].Sections[0].Offset + 4;

  // Changes keep the header checksum right unless the case is about it.
  const auto Changed = [&](size_t At, uint8_t Value, bool FixHeader = true) {
    std::vector<uint8_t> Bytes = Good;
    Bytes[At] = Value;
    // The header is 72 bytes: 56 fixed, one block map entry of 8 and the terminating entry of 8.
    // Its checksum is at bytes 50 and 51 and must be zeroed before summing, or the old value would
    // be counted in. The new one brings the 16-bit sum to zero: a sum of 0x1234 gives 0xEDCC,
    // stored as CC ED.
    if (FixHeader && At < 72) {
      Bytes[50] = Bytes[51] = 0;
      const uint16_t Sum = Emu::FvHeaderSum(Bytes.data(), 72);
      Bytes[50] = uint8_t(0x10000 - Sum);
      Bytes[51] = uint8_t((0x10000 - Sum) >> 8);
    }
    return Bytes;
  };
  // Changes inside a file, its checksums made right again.
  const auto FileChanged = [&](uint32_t FileAt, std::initializer_list<std::pair<size_t, uint8_t>> Changes) {
    std::vector<uint8_t> Bytes = Good;
    // Cuts the file out by its size field. Only the low two of its three bytes are read, so this
    // works for files under 64 KiB. The extent comes from the undamaged size, so a case that
    // alters the size still copies back the same number of bytes.
    std::vector<uint8_t> File(Bytes.begin() + FileAt, Bytes.begin() + FileAt + (Bytes[FileAt + 20] | Bytes[FileAt + 21] << 8));
    for (const auto &[At, Value] : Changes) File[At] = Value;
    // Without this, a changed header byte would be refused for its checksum before the reader got
    // to the fault the case is about.
    Emu::UpdateFfsChecksums(File);
    std::copy(File.begin(), File.end(), Bytes.begin() + FileAt);
    return Bytes;
  };
  // An empty volume whose block map is four entries of 2^62 bytes, which
  // wrap the sum round to 0, and then the volume's own one block.
  const auto WrappedBlockMap = [] {
    std::vector<uint8_t> Bytes = Emu::BuildFirmwareVolumeFromRaw({}, Emu::FvOptions{});
    // Six entries of 8 bytes after the fixed 56 make a header of 104 bytes (0x68).
    constexpr uint32_t kMapAt = 56, kHeaderLength = kMapAt + 6 * 8;
    // Each pair is a block count and a block length. After the four large entries the 64-bit total
    // is 0 again, and the fifth brings it to exactly the volume's length, so a check of the final
    // sum alone would accept this map. The expected message names 0x38, the first entry.
    const uint32_t Entries[][2] = {{1u << 31, 1u << 31}, {1u << 31, 1u << 31}, {1u << 31, 1u << 31},
                                   {1u << 31, 1u << 31}, {1, uint32_t(Bytes.size())}, {0, 0}};
    for (size_t I = 0; I < std::size(Entries); ++I) {
      for (size_t K = 0; K < 2; ++K) {
        for (size_t B = 0; B < 4; ++B) Bytes[kMapAt + 8 * I + 4 * K + B] = uint8_t(Entries[I][K] >> (8 * B));
      }
    }
    // Both the old length, 72, and the new one, 104, fit in the low byte, so byte 49 stays 0. The
    // checksum below must then cover all 104 bytes.
    Bytes[48] = uint8_t(kHeaderLength);
    Bytes[50] = Bytes[51] = 0;
    const uint16_t Sum = Emu::FvHeaderSum(Bytes.data(), kHeaderLength);
    Bytes[50] = uint8_t(0x10000 - Sum);
    Bytes[51] = uint8_t((0x10000 - Sum) >> 8);
    return Bytes;
  };
  // Why is a part of the expected message. Positions are raw header fields: byte 34 is the third
  // byte of FvLength, so 0x01 there stands for 64 KiB, and byte 22 of a file is the top byte of
  // its 24-bit size, so 0x10 claims 1 MiB. A size of 0x10 is below the 24-byte file header, and a
  // section size of 2 is below its 4-byte header.
  const struct {
    const char *Name;
    std::vector<uint8_t> Bytes;
    const char *Why;
  } Cases[] = {
      {"too short", std::vector<uint8_t>(Good.begin(), Good.begin() + 40), "too short for a volume header"},
      {"no signature", Changed(40, '-'), "no _FVH signature"},
      {"header checksum", Changed(60, 0x20, false), "header checksum invalid"},
      {"length past the bytes", Changed(34, 0x01), "is larger than the"},
      {"revision", Changed(55, 1), "revision 1, not 2"},
      {"file system", Changed(16, 0x79), "is not FFS2"},
      {"block map", Changed(56, 0x02), "the block map covers"},
      {"block map wrapping 2^64", WrappedBlockMap(), "the block map covers more than FvLength 0x1000 by its entry at 0x38"},
      {"header length", Changed(48, 73), "header length 0x49 is not an even size"},
      {"file header checksum", Changed(First + 16, uint8_t(Good[First + 16] + 1)),
       "file 0 (11111111-2222-3333-0404-050505050505, at 0x48): header checksum invalid"},
      {"file data checksum", Changed(First + 24 + 10, 0x00), "file 0 (11111111-2222-3333-0404-050505050505, at 0x48): data checksum invalid"},
      {"fixed checksum", Changed(Last + 17, 0x00), "where a file without the checksum attribute has 0xAA"},
      {"file past the end", FileChanged(Last, {{22, 0x10}}), "bytes past the end"},
      {"file smaller than its header", FileChanged(Last, {{20, 0x10}, {21, 0}, {22, 0}}), "smaller than the file header"},
      {"large file", FileChanged(Last, {{19, uint8_t(Good[Last + 19] | FFS_ATTRIB_LARGE_FILE)}}), "large-file attribute"},
      {"section past the file", FileChanged(Last, {{24 + 1, 0x40}}), "runs past the end of the file"},
      {"section smaller than its header", FileChanged(Last, {{24, 0x02}, {25, 0}, {26, 0}}), "smaller than its header"},
      {"SOR in the dependency", FileChanged(Last, {{DepexAt - Last, Emu::DEPEX_OPCODE_SOR}}),
       "dependency expression: SOR (0x09) is not allowed in a PEI dependency expression at byte 0"},
      {"free space not erased", Changed(Good.size() - 5, 0x00), "in the free space after the last file is not erased"},
  };
  for (const auto &C : Cases) {
    SCOPED_TRACE(C.Name);
    EXPECT_FALSE(Emu::ReadFirmwareVolume(C.Bytes.data(), C.Bytes.size(), Error));
    // Checked before the next call, which is handed the same Error string.
    EXPECT_NE(Error.find(C.Why), std::string::npos) << Error;
    EXPECT_FALSE(Emu::ListFirmwareImage(C.Bytes.data(), C.Bytes.size(), Error));
  }
}

// A file that is not live (deleted) is listed as such, its data not checked.
TEST(FirmwareVolume, StatesInWords) {
  Emu::FvFile File;
  File.Name = Emu::MakeGuid(0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11});
  File.Sections.push_back({EFI_SECTION_RAW, {1, 2, 3}});
  std::vector<uint8_t> Bytes = Emu::BuildFfsFile(File);
  // The state bits are stored inverted, as erased flash reads as ones and a state is entered by
  // clearing its bit. The complement therefore marks the file as having gone through the live
  // states and then been deleted.
  Bytes[23] = uint8_t(~(Emu::kFfsStateLive | EFI_FILE_DELETED));
  Bytes[17] = 0x12;  // a data checksum that would not do for a live file
  std::string Error;
  const auto Listing = Emu::ListFirmwareImage(Bytes.data(), Bytes.size(), Error);
  ASSERT_TRUE(Listing) << Error;
  EXPECT_NE(Listing->find("header construction, header valid, data valid, deleted - not a live file"), std::string::npos)
      << *Listing;
  EXPECT_NE(Listing->find("data checksum not checked (the file is not live)"), std::string::npos) << *Listing;
}

}  // namespace

// A one-file volume written where it stands is the volume the builder makes
// of that file: every byte, for bodies that fill the minimum size or not,
// odd lengths, either erase polarity and a real file checksum.
TEST(FirmwareVolume, SingleFileVolumeWrittenInPlaceIsTheBuiltOne) {
  // The volume header's 72 bytes and the file header's 24 make 96. A body of 0x1000 - 96 thus
  // fills one 4096-byte block exactly, and one of 0x1000 - 95 runs a byte over it, so there the
  // minimum size of 0x1000 is not enough.
  struct Case { uint32_t BodySize, MinimumSize; bool ErasePolarity; uint8_t Attributes; } Cases[] = {
      {0x100, 0, true, 0}, {0x20000, 0x40000, true, 0}, {1001, 0x2000, false, 0},
      {0x1000 - 96, 0, true, FFS_ATTRIB_CHECKSUM}, {0x1000 - 95, 0x1000, false, FFS_ATTRIB_CHECKSUM}};
  for (const Case &C : Cases) {
    Emu::FvFile File;
    File.Name = Emu::MakeGuid(0x7A000001, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11});
    File.Type = EFI_FV_FILETYPE_RAW;
    File.Attributes = C.Attributes;
    // Neighbouring bytes differ (3, 10, 17, ...), so a body that landed a few bytes off would show
    // in the comparison.
    for (uint32_t I = 0; I < C.BodySize; ++I) File.RawBody.push_back(uint8_t(I * 7 + 3));
    Emu::FvOptions Options;
    Options.MinimumSize = C.MinimumSize;
    Options.ErasePolarity = C.ErasePolarity;
    const std::vector<uint8_t> Built = Emu::BuildFirmwareVolume({File}, C.MinimumSize, C.ErasePolarity);

    const Emu::SingleFileVolumeLayout Layout = Emu::PlanSingleFileVolume(C.BodySize, Options);
    std::vector<uint8_t> InPlace(Layout.Length, 0x5A);  // no byte left as it was
    // The body has to be at BodyOffset before the call, which gets only the start of the volume
    // and the body's size. Around it the 0x5A filler remains, so header, padding or free space
    // left unwritten would differ from the built volume.
    std::copy(File.RawBody.begin(), File.RawBody.end(), InPlace.begin() + Layout.BodyOffset);
    Emu::WriteSingleFileVolume(InPlace.data(), File, C.BodySize, Options);
    EXPECT_EQ(InPlace, Built) << C.BodySize << " bytes, minimum " << C.MinimumSize;
  }
  Emu::FvFile Aligned;
  Aligned.Attributes = 0x08;  // data alignment of 16
  std::vector<uint8_t> Volume(0x1000);
  // A file that asks for data alignment is refused with an exception, where the general builder
  // would put a pad file before it.
  EXPECT_THROW(Emu::WriteSingleFileVolume(Volume.data(), Aligned, 16), std::invalid_argument);
}
