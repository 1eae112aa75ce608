/*
 * Works out which font the early console draws with and, when a font file was passed over, why.
 * FontReport searches the board's firmware volumes through SearchVolumes and hands the section it
 * finds to PackageRefusal; when no volume has a file of the right name, NameRefusal looks into the
 * configured file itself. The refusals are sentence fragments that end up in the "ignored" field.
 * The console is not asked which font it chose, so the verdict holds only while the search order
 * and the checks here match the console's.
 */
#include "FontReport.h"

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>

#include <PiPei.h>
#include <Protocol/HiiFont.h>
#include <EarlyTextOut.h>

#include "Emulator/PeiFoundation.h"

namespace PeiBoot {
namespace {

constexpr EFI_GUID kSimpleFontFileGuid = {0xDAC2B117, 0xB5FB, 0x4964, {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B}};
constexpr uint32_t kSubTypeGuidBytes = sizeof(EFI_GUID);
constexpr uint32_t kExtendedSectionSize = 0xFFFFFF;
constexpr uint32_t kPackageHeaderBytes = sizeof(EFI_HII_SIMPLE_FONT_PACKAGE_HDR);

// PackageRefusal steps back over the section header by its size and NameRefusal reads a whole file
// header, so padding in either struct would shift the bytes they look at.
static_assert(sizeof(EFI_COMMON_SECTION_HEADER) == 4);
static_assert(sizeof(EFI_FFS_FILE_HEADER) == 24);

// Reads little-endian byte by byte, so 3-byte fields and unaligned addresses work: 34 12 00 with
// Count 3 gives 0x1234. Count must not exceed 4, the width of Value.
uint32_t Le(const uint8_t *Bytes, unsigned Count) {
  uint32_t Value = 0;
  for (unsigned I = 0; I < Count; ++I) Value |= uint32_t(Bytes[I]) << (8 * I);
  return Value;
}

std::string Hex(uint32_t Value, int Digits) {
  char Text[16];
  std::snprintf(Text, sizeof(Text), "0x%0*X", Digits, Value);
  return Text;
}

// Where the console's search through the volumes ends.
struct FontSearch {
  bool NameFound = false;           // some volume has a file of the font file's name
  const uint8_t *Section = nullptr;  // data of the first such file's type-0x18 section
};

// The console's search: the first volume whose font file has a type-0x18
// section and file information provides the font.
FontSearch SearchVolumes(Emu::PeiFoundation &Foundation) {
  FontSearch Search;
  EFI_PEI_FV_HANDLE Volume = nullptr;
  for (UINTN Instance = 0; Foundation.FfsFindNextVolume(Instance, &Volume) == EFI_SUCCESS; ++Instance) {
    EFI_PEI_FILE_HANDLE File = nullptr;
    if (Foundation.FfsFindFileByName(&kSimpleFontFileGuid, Volume, &File) != EFI_SUCCESS) continue;
    Search.NameFound = true;
    void *Data = nullptr;
    EFI_FV_FILE_INFO Info;
    // Info itself is not used, only whether the call succeeds. A failure moves on to the next
    // volume but leaves NameFound set, which lets FontReport tell this case from a name that no
    // volume has.
    if (Foundation.FfsFindSectionData(EFI_SECTION_FREEFORM_SUBTYPE_GUID, File, &Data) != EFI_SUCCESS ||
        Foundation.FfsGetFileInfo(File, &Info) != EFI_SUCCESS) {
      continue;
    }
    Search.Section = static_cast<const uint8_t *>(Data);
    return Search;
  }
  return Search;
}

// Why the package in a section's data is not usable, or nothing when it is:
// a simple-font package whose length fits in the section after the
// SubTypeGuid and whose glyph arrays fit in that length.
std::optional<std::string> PackageRefusal(const uint8_t *SectionData) {
  // SectionData must lie directly behind its section header: the header's first 3 bytes, 4 bytes
  // back, hold the size of the whole section, header included.
  const uint32_t SectionSize = Le(SectionData - sizeof(EFI_COMMON_SECTION_HEADER), 3);
  if (SectionSize == kExtendedSectionSize) return "its section has the extended size form, which the console does not read";
  const uint32_t Header = sizeof(EFI_COMMON_SECTION_HEADER) + kSubTypeGuidBytes;
  // The least size is 4 + 16 + 8 = 28 bytes. The test has to come before the package header is
  // read, and it keeps the subtraction below from wrapping; a section of 100 bytes leaves 80 for
  // the package.
  if (SectionSize < Header + kPackageHeaderBytes) {
    return "its section of " + std::to_string(SectionSize) + " bytes is too short for a font package";
  }
  const uint32_t Available = SectionSize - Header;
  const uint8_t *Package = SectionData + kSubTypeGuidBytes;
  const uint32_t Length = Le(Package, 3), Type = Package[3];
  if (Type != EFI_HII_PACKAGE_SIMPLE_FONTS) {
    return "its package has type " + Hex(Type, 2) + ", not simple fonts (" + Hex(EFI_HII_PACKAGE_SIMPLE_FONTS, 2) + ")";
  }
  if (Length < kPackageHeaderBytes || Length > Available) {
    return "its package length " + std::to_string(Length) + " is not within the " + std::to_string(Available) +
           " bytes of the section after the subtype GUID";
  }
  // 95 narrow glyphs of 22 bytes and no wide ones need 8 + 2090 = 2098 bytes. The counts have 16
  // bits, so the sum stays far below the 32-bit limit. Bytes left over after the glyphs are
  // accepted.
  const uint32_t Narrow = Le(Package + 4, 2), Wide = Le(Package + 6, 2);
  const uint32_t Needed = kPackageHeaderBytes + Narrow * sizeof(EFI_NARROW_GLYPH) + Wide * sizeof(EFI_WIDE_GLYPH);
  if (Needed > Length) {
    return "its " + std::to_string(Narrow) + " narrow and " + std::to_string(Wide) + " wide glyphs need " +
           std::to_string(Needed) + " bytes, the package has " + std::to_string(Length);
  }
  return std::nullopt;
}

// Why no volume holds a file of the font file's name, from the file's bytes.
std::string NameRefusal(const std::string &Path) {
  std::ifstream In(Path, std::ios::binary);
  uint8_t Header[sizeof(EFI_FFS_FILE_HEADER)] = {};
  In.read(reinterpret_cast<char *>(Header), sizeof(Header));
  const std::string Wanted = "no firmware file named " + Emu::GuidToString(kSimpleFontFileGuid);
  if (size_t(In.gcount()) < sizeof(Header)) return Wanted + ": the file is shorter than an FFS file header";
  EFI_GUID Name;
  std::memcpy(&Name, Header, sizeof(Name));
  // An FFS file header begins with the file's name GUID, so the first 16 bytes are enough to
  // compare.
  if (std::memcmp(&Name, &kSimpleFontFileGuid, sizeof(Name)) != 0) {
    return Wanted + ": the file is named " + Emu::GuidToString(Name);
  }
  return Wanted + ": the file's FFS header (size or state) is not valid";
}

bool ConsolePresent(Emu::Board &Board) {
  return Board.Foundation().FindPpi(gEarlyTextOutPpiGuid) != nullptr;
}

}  // namespace

Json FontReport(Emu::Board &Board) {
  const std::string &Path = Board.Config().FontFile;
  Json R = Json::object();
  R["file"] = Path.empty() ? Json(nullptr) : Json(Path);

  std::optional<std::string> Ignored;
  const uint8_t *Package = nullptr;
  const FontSearch Search = SearchVolumes(Board.Foundation());
  // A section that was found is final: if its package is refused, no later volume is tried. With
  // no file of that name and no configured path there is nothing to explain, and "ignored" stays
  // null.
  if (Search.Section != nullptr) {
    Ignored = PackageRefusal(Search.Section);
    if (!Ignored) Package = Search.Section + kSubTypeGuidBytes;
  } else if (Search.NameFound) {
    Ignored = "the font file has no section of type " + Hex(EFI_SECTION_FREEFORM_SUBTYPE_GUID, 2);
  } else if (!Path.empty()) {
    Ignored = NameRefusal(Path);
  }

  if (!ConsolePresent(Board)) {
    R["used"] = nullptr;
  } else {
    R["used"] = Package != nullptr ? "font_file" : "built_in";
  }
  R["ignored"] = Ignored ? Json(*Ignored) : Json(nullptr);
  if (Package != nullptr) {
    R["narrow_glyphs"] = Le(Package + 4, 2);
    R["wide_glyphs"] = Le(Package + 6, 2);
  }
  return R;
}

}  // namespace PeiBoot
