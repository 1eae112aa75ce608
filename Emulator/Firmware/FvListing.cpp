/*
 * Turns firmware bytes into a text listing of volumes, files and sections. ListFirmwareImage
 * decides what the bytes are, then ListVolume, ListFile and ListSection append text level by
 * level; volume-image and LZMA sections lead back to ListVolume or FileSectionsOf, so the calls
 * are recursive. One Nesting object goes by reference through the whole run and bounds the depth
 * and the total of decoded bytes. A ListingError thrown on the way ends in ListFirmwareImage,
 * where the text made so far is dropped and the message becomes Error.
 */
#include "Emulator/FvListing.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/FvReader.h"
#include "Emulator/LzmaSection.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/PlatformImage.h"
#include "Emulator/HexText.h"

namespace Emu {
namespace {

// A nested volume or encapsulated section that cannot be read refuses the
// whole listing.
class ListingError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

// What nested listings may still decode, and how deep they are.
struct Nesting {
  // Depth goes back down when a nested listing ends. Decoded only grows, so sections that stand
  // side by side share one budget.
  unsigned Depth = 0;
  size_t Decoded = 0;
};

std::string Indented(const std::string &Text, const char *Prefix) {
  std::string Out;
  size_t At = 0;
  while (At < Text.size()) {
    const size_t End = Text.find('\n', At);
    const size_t Next = End == std::string::npos ? Text.size() : End + 1;
    // A line that holds just its newline gets no prefix, so blank lines stay blank.
    Out += (Next - At > 1 ? Prefix : "") + Text.substr(At, Next - At);
    At = Next;
  }
  return Out;
}

// Declared ahead because ListNestedVolume calls it, while it reaches ListNestedVolume through
// ListFile and ListSection.
std::string ListVolume(const FvInfo &Fv, Nesting &N);

const char *SubsystemName(uint16_t Subsystem) {
  switch (Subsystem) {
    case 10: return "EFI application";
    case 11: return "EFI boot-service driver";
    case 12: return "EFI runtime driver";
    default: return "not an EFI subsystem";
  }
}

std::string DescribePe32(const FfsSectionInfo &S) {
  std::string Error;
  const auto Image = Pe32Image::Parse(S.Data, S.DataSize, Error);
  // An image that cannot be parsed becomes part of the text and the listing goes on, unlike a
  // nested volume, which throws.
  if (!Image) return "not decoded: " + Error;
  size_t Relocations = 0;
  const bool RelocationsRead = Image->ForEachRelocation([&](uint32_t) { ++Relocations; }, Error);
  // The entry point is relative to the image base, so the two are added for the address shown:
  // base 0x10000 and entry 0x240 give 0x10240.
  std::string Text = "IA32, subsystem " + std::to_string(Image->Subsystem()) + " (" + SubsystemName(Image->Subsystem()) +
                     "), image base " + Hex(Image->ImageBase(), 8) + ", entry point " +
                     Hex(Image->ImageBase() + Image->EntryPoint(), 8) + ", size " + Hex(Image->SizeOfImage()) +
                     ", section alignment " + Hex(Image->SectionAlignment()) + ", file alignment " +
                     Hex(Image->FileAlignment());
  Text += Image->ExecuteInPlace() ? ", executes in place" : ", loaded to memory to run";
  Text += RelocationsRead ? ", " + std::to_string(Relocations) + " HIGHLOW relocations" : ", relocations: " + Error;
  return Text;
}

std::string FileSectionsOf(const uint8_t *Bytes, uint32_t Begin, uint32_t End, Nesting &N);

// The volume of a volume-image section, listed below it.
void ListNestedVolume(std::string &Out, const FfsSectionInfo &S, Nesting &N) {
  // Volumes and LZMA sections count on the same Depth, so kMaxNesting limits the two together.
  if (N.Depth + 1 > kMaxNesting) throw ListingError("volumes nest deeper than " + std::to_string(kMaxNesting));
  std::string Error;
  const auto Fv = ReadFirmwareVolume(S.Data, S.DataSize, Error);
  if (!Fv) throw ListingError("the volume in the section at " + Hex(S.Offset) + ": " + Error);
  ++N.Depth;
  // Each level adds its own prefix, so a line two levels down carries two bars.
  Out += Indented(ListVolume(*Fv, N), "          | ");
  --N.Depth;
}

// A GUID-defined section: the LZMA one decoded and its sections listed
// below it; others named.
void ListGuidDefined(std::string &Out, const FfsSectionInfo &S, Nesting &N) {
  EFI_GUID Definition;
  // Copied out because section data need not be aligned for an EFI_GUID.
  std::memcpy(&Definition, S.Data, sizeof(Definition));
  // The two bytes after the GUID, low byte first, tell where the payload starts, counted from the
  // section's header and not from S.Data. So 0x18, 0x00 means 24 bytes from the header's first
  // byte.
  const uint16_t DataOffset = uint16_t(S.Data[16] | S.Data[17] << 8);
  // Other GUIDs, and sections with a longer header, are named and left undecoded. This stands
  // before the depth test, so they do not refuse the listing however deep they are.
  if (std::memcmp(&Definition, &gLzmaCustomDecompressGuid, sizeof(EFI_GUID)) != 0 || S.HeaderSize != 4) {
    Out += ": " + FormatGuid(Definition) + " (not decoded)\n";
    return;
  }
  if (N.Depth + 1 > kMaxNesting) throw ListingError("sections nest deeper than " + std::to_string(kMaxNesting));
  std::string Error;
  const uint8_t *Section = S.Data - S.HeaderSize;
  // The limit is what earlier sections have left of kMaxDecodedBytes, which bounds a small input
  // that unpacks to a great deal.
  const auto Payload = LzmaDecode(Section + DataOffset, S.Size - DataOffset, kMaxDecodedBytes - N.Decoded, Error);
  if (!Payload) throw ListingError("the LZMA section at " + Hex(S.Offset) + ": " + Error);
  N.Decoded += Payload->Data.size();
  uint32_t Dictionary;
  // LZMA properties are one byte of packed literal and position settings, then the dictionary size
  // in four bytes, hence the + 1.
  std::memcpy(&Dictionary, Payload->Properties.data() + 1, 4);
  Out += ": " + FormatGuid(Definition) + " (LZMA, properties " + Hex(Payload->Properties[0], 2) + ", dictionary " +
         Hex(Dictionary) + "), " + Hex(Payload->Data.size()) + " bytes decoded:\n";
  ++N.Depth;
  Out += Indented(FileSectionsOf(Payload->Data.data(), 0, uint32_t(Payload->Data.size()), N), "          | ");
  --N.Depth;
}

void ListSection(std::string &Out, const FfsSectionInfo &S, Nesting &N) {
  Out += "    " + Hex(S.Offset, 4) + "  " + SectionTypeName(S.Type) + " (" + Hex(S.Type, 2) + "), " + Hex(S.Size) +
         " bytes";
  switch (S.Type) {
    case EFI_SECTION_PEI_DEPEX: {
      std::string Error;
      const auto Depex = DepexExpression::Decode(S.Data, S.DataSize, Error);
      Out += ": " + Depex->ToString() + "\n";
      Out += "            opcodes: " + Depex->Opcodes() + "\n";
      return;
    }
    case EFI_SECTION_PE32:
      Out += ": " + DescribePe32(S) + "\n";
      return;
    case EFI_SECTION_USER_INTERFACE:
      Out += ": \"" + Ucs2ToUtf8(S.Data, S.DataSize) + "\"\n";
      return;
    case EFI_SECTION_VERSION:
      // The first two bytes are the build number, low byte first: 0x02, 0x01 reads as 258. The
      // string follows them, so its size is 2 less.
      Out += ": build " + std::to_string(S.Data[0] | S.Data[1] << 8) + ", \"" + Ucs2ToUtf8(S.Data + 2, S.DataSize - 2) +
             "\"\n";
      return;
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: {
      EFI_GUID SubType;
      std::memcpy(&SubType, S.Data, sizeof(SubType));
      Out += ": subtype " + FormatGuid(SubType) + "\n";
      return;
    }
    case EFI_SECTION_GUID_DEFINED:
      ListGuidDefined(Out, S, N);
      return;
    case EFI_SECTION_FIRMWARE_VOLUME_IMAGE:
      Out += ":\n";
      ListNestedVolume(Out, S, N);
      return;
    default:
      Out += "\n";
  }
}

std::string AttributeText(uint8_t Attributes) {
  std::string Text = Hex(Attributes, 2);
  std::string Parts;
  const uint32_t Alignment = FfsDataAlignment(Attributes);
  if (Alignment > 1) Parts += "data alignment " + Hex(Alignment);
  if (Attributes & FFS_ATTRIB_FIXED) Parts += std::string(Parts.empty() ? "" : ", ") + "fixed";
  if (Attributes & FFS_ATTRIB_CHECKSUM) Parts += std::string(Parts.empty() ? "" : ", ") + "checksum";
  return Parts.empty() ? Text : Text + " (" + Parts + ")";
}

std::string FileSectionsOf(const uint8_t *Bytes, uint32_t Begin, uint32_t End, Nesting &N) {
  std::vector<FfsSectionInfo> Sections;
  std::string Error;
  if (!ReadSectionList(Bytes, Begin, End, Sections, Error)) throw ListingError(Error);
  std::string Out = std::to_string(Sections.size()) + " sections:\n";
  for (const auto &S : Sections) ListSection(Out, S, N);
  return Out;
}

void ListFile(std::string &Out, const FfsFileInfo &F, const std::string &Title, Nesting &N) {
  Out += Title + ": " + FormatGuid(F.Name);
  if (const char *Name = KnownGuidName(F.Name)) Out += std::string(" (") + Name + ")";
  Out += "\n";
  Out += "  type " + std::string(FileTypeName(F.Type)) + " (" + Hex(F.Type, 2) + "), size " + Hex(F.Size) +
         ", attributes " + AttributeText(F.Attributes) + "\n";
  Out += "  state " + Hex(F.State, 2) + " (erase polarity " + (F.ErasePolarity ? "1" : "0") + "): " +
         FileStateText(F.StateBits) + (F.Live ? "" : " - not a live file") + "\n";
  // Nothing is compared here: the word "valid" below rests on the reader having tested the
  // checksums before it returned F.
  const uint8_t HeaderSum = F.Bytes[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.Header)];
  const uint8_t DataSum = F.Bytes[OFFSET_OF(EFI_FFS_FILE_HEADER, IntegrityCheck.File)];
  std::string Data;
  if (!F.DataChecksumChecked) {
    Data = "not checked (the file is not live)";
  } else if (F.Attributes & FFS_ATTRIB_CHECKSUM) {
    Data = "valid (" + Hex(DataSum, 2) + ")";
  } else {
    Data = "valid (fixed 0xAA, no checksum attribute)";
  }
  Out += "  header checksum valid (" + Hex(HeaderSum, 2) + "), data checksum " + Data + "\n";
  for (const auto &S : F.Sections) {
    if (S.Type == EFI_SECTION_USER_INTERFACE) Out += "  module name: " + Ucs2ToUtf8(S.Data, S.DataSize) + "\n";
  }
  if (!F.HasSections) {
    Out += "  no sections (" + Hex(F.Size - sizeof(EFI_FFS_FILE_HEADER)) + " bytes of data)\n";
    return;
  }
  Out += "  " + std::to_string(F.Sections.size()) + " sections:\n";
  for (const auto &S : F.Sections) ListSection(Out, S, N);
}

std::string ListVolume(const FvInfo &Fv, Nesting &N) {
  std::string Out = "Firmware volume: " + Hex(Fv.Length) + " bytes, file system FFS2 (" + FormatGuid(Fv.FileSystem) +
                    "), revision " + std::to_string(Fv.Revision) + "\n";
  if (Fv.FvName) Out += "  volume name " + FormatGuid(*Fv.FvName) + "\n";
  // The attribute field holds an exponent, so a stored 4 is shown as 16, in hex.
  Out += "  attributes " + Hex(Fv.Attributes, 8) + ": erase polarity " + (Fv.ErasePolarity ? "1" : "0") +
         ", alignment " + Hex(1ull << ((Fv.Attributes & EFI_FVB2_ALIGNMENT) >> EFI_FVB2_ALIGNMENT_SHIFT)) + "\n";
  Out += "  header " + std::to_string(Fv.HeaderLength) + " bytes, checksum valid\n";
  Out += "  block map:";
  for (size_t I = 0; I < Fv.BlockMap.size(); ++I) {
    Out += std::string(I == 0 ? " " : ", ") + std::to_string(Fv.BlockMap[I].first) + " blocks of " +
           Hex(Fv.BlockMap[I].second) + " bytes";
  }
  Out += "\n  " + std::to_string(Fv.Files.size()) + " files, free space from " + Hex(Fv.FreeSpace) + " (" +
         Hex(Fv.Length - Fv.FreeSpace) + " bytes, erased)\n";
  for (size_t I = 0; I < Fv.Files.size(); ++I) {
    Out += "\n";
    ListFile(Out, Fv.Files[I], "File " + std::to_string(I) + " at " + Hex(Fv.Files[I].Offset), N);
  }
  return Out;
}

// A flash image: each of its volumes where it stands.
std::string ListFlashImage(const PlatformImage &Image, size_t Size, Nesting &N) {
  // The image ends at 4 GiB, so its base is 4 GiB less its size: 16 MiB maps at 0xFF000000. The
  // shift needs 64 bits, as 1 << 32 does not fit in 32.
  std::string Out = "Platform image: " + Hex(Size) + " bytes, mapped at " + Hex((uint64_t(1) << 32) - Size, 8) + "\n";
  for (const PlatformVolume &Volume : Image.Volumes()) {
    // Volumes inside others are reached by ListVolume through their sections and would otherwise
    // appear twice.
    if (Volume.Depth != 0) continue;
    std::string Error;
    const auto Fv = ReadFirmwareVolume(Volume.Bytes.data(), Volume.Bytes.size(), Error);
    Out += "\nVolume at " + Hex(Volume.Offset) + ":\n" + ListVolume(*Fv, N);
  }
  return Out;
}

}  // namespace

// Tries the bytes as a volume, then as a single FFS file, then as a flash image. Bytes that look
// like a volume are settled in the first branch and do not reach the file attempt. Exceptions
// other than ListingError pass through to the caller.
std::optional<std::string> ListFirmwareImage(const uint8_t *Bytes, size_t Size, std::string &Error) {
  Nesting N;
  try {
    if (LooksLikeFirmwareVolume(Bytes, Size)) {
      // One volume, or a flash image that starts with one.
      const auto Fv = ReadFirmwareVolume(Bytes, Size, Error);
      if (!Fv) return std::nullopt;
      // A volume that fills the input is listed alone. A shorter one has more behind it, so all
      // the bytes are parsed again as a flash image.
      if (Fv->Length == Size) return ListVolume(*Fv, N);
      const auto Image = PlatformImage::Parse(std::vector<uint8_t>(Bytes, Bytes + Size), Error);
      if (!Image) return std::nullopt;
      return ListFlashImage(*Image, Size, N);
    }
    // Kept apart from Error because the flash image attempt below is handed Error, and the final
    // message still needs the reason the file could not be read.
    std::string FileError;
    if (const auto File = ReadFfsFile(Bytes, Size, FileError)) {
      std::string Out;
      ListFile(Out, *File, "FFS file", N);
      return Out;
    }
    // A flash image whose first region is not a volume.
    if (const auto Image = PlatformImage::Parse(std::vector<uint8_t>(Bytes, Bytes + Size), Error)) {
      return ListFlashImage(*Image, Size, N);
    }
    Error = "neither a firmware volume (no _FVH signature) nor an FFS file: " + FileError;
    return std::nullopt;
  } catch (const ListingError &Why) {
    Error = Why.what();
    return std::nullopt;
  }
}

}  // namespace Emu
