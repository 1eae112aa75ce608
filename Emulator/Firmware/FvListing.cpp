/*
 * Turns the bytes of a firmware volume or of a single FFS file into a text listing. Reading and
 * checking are left to the FvReader functions; once they succeed, the printing functions append to
 * one string, from volume to file to section. The text states header checksums as valid without
 * computing them, because an input that fails is refused before printing starts. The parsed
 * records point into the caller's bytes, which must live until the listing is built.
 */
#include "Emulator/FvListing.h"

#include <cstdio>
#include <cstring>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/FvReader.h"
#include "Emulator/Pe32Image.h"

namespace Emu {
namespace {

// Digits is the least number of hex digits after the 0x, filled with zeros: Hex(0x1C, 4) gives
// 0x001C, and a longer value is not cut. The longest result, 0x and sixteen digits, fits the
// buffer with its NUL.
std::string Hex(uint64_t Value, int Digits = 0) {
  char Text[24];
  std::snprintf(Text, sizeof(Text), "0x%0*llX", Digits, static_cast<unsigned long long>(Value));
  return Text;
}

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
  if (!Image) return "not decoded: " + Error;
  size_t Relocations = 0;
  // Parse does not walk the relocation entries, so a broken block or an unsupported type first
  // shows here. The count reached before such an error is dropped and the error is printed in its
  // place.
  const bool RelocationsRead = Image->ForEachRelocation([&](uint32_t) { ++Relocations; }, Error);
  std::string Text = "IA32, subsystem " + std::to_string(Image->Subsystem()) + " (" + SubsystemName(Image->Subsystem()) +
                     "), image base " + Hex(Image->ImageBase(), 8) + ", entry point " +
                     Hex(Image->ImageBase() + Image->EntryPoint(), 8) + ", size " + Hex(Image->SizeOfImage()) +
                     ", section alignment " + Hex(Image->SectionAlignment()) + ", file alignment " +
                     Hex(Image->FileAlignment());
  Text += Image->ExecuteInPlace() ? ", executes in place" : ", loaded to memory to run";
  Text += RelocationsRead ? ", " + std::to_string(Relocations) + " HIGHLOW relocations" : ", relocations: " + Error;
  return Text;
}

void ListSection(std::string &Out, const FfsSectionInfo &S) {
  Out += "    " + Hex(S.Offset, 4) + "  " + SectionTypeName(S.Type) + " (" + Hex(S.Type, 2) + "), " + Hex(S.Size) +
         " bytes";
  switch (S.Type) {
    case EFI_SECTION_PEI_DEPEX: {
      std::string Error;
      const auto Depex = DepexExpression::Decode(S.Data, S.DataSize, Error);
      // ReadSections has already put this section through the same decoder and refused the file if
      // that left an error, so the result is used without a test.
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
      Out += ": build " + std::to_string(S.Data[0] | S.Data[1] << 8) + ", \"" + Ucs2ToUtf8(S.Data + 2, S.DataSize - 2) +
             "\"\n";
      return;
    case EFI_SECTION_FREEFORM_SUBTYPE_GUID: {
      EFI_GUID SubType;
      std::memcpy(&SubType, S.Data, sizeof(SubType));
      Out += ": subtype " + FormatGuid(SubType) + "\n";
      return;
    }
    case EFI_SECTION_GUID_DEFINED: {
      EFI_GUID Definition;
      std::memcpy(&Definition, S.Data, sizeof(Definition));
      Out += ": " + FormatGuid(Definition) + " (not decoded)\n";
      return;
    }
    default:
      Out += "\n";
  }
}

std::string AttributeText(uint8_t Attributes) {
  std::string Text = Hex(Attributes, 2);
  std::string Parts;
  const uint32_t Alignment = FfsDataAlignment(Attributes);
  // A first part gets no comma before it, and with no parts the brackets are left out too: 0x44
  // gives "0x44 (fixed, checksum)", 0x00 gives "0x00" alone.
  if (Alignment > 1) Parts += "data alignment " + Hex(Alignment);
  if (Attributes & FFS_ATTRIB_FIXED) Parts += std::string(Parts.empty() ? "" : ", ") + "fixed";
  if (Attributes & FFS_ATTRIB_CHECKSUM) Parts += std::string(Parts.empty() ? "" : ", ") + "checksum";
  return Parts.empty() ? Text : Text + " (" + Parts + ")";
}

void ListFile(std::string &Out, const FfsFileInfo &F, const std::string &Title) {
  Out += Title + ": " + FormatGuid(F.Name);
  if (const char *Name = KnownGuidName(F.Name)) Out += std::string(" (") + Name + ")";
  Out += "\n";
  Out += "  type " + std::string(FileTypeName(F.Type)) + " (" + Hex(F.Type, 2) + "), size " + Hex(F.Size) +
         ", attributes " + AttributeText(F.Attributes) + "\n";
  Out += "  state " + Hex(F.State, 2) + " (erase polarity " + (F.ErasePolarity ? "1" : "0") + "): " +
         FileStateText(F.StateBits) + (F.Live ? "" : " - not a live file") + "\n";
  std::string Data;
  // ReadFile sums the data of live files only and refuses a mismatch, so a file that gets here has
  // either matching data or data that was not looked at.
  if (!F.DataChecksumChecked) {
    Data = "not checked (the file is not live)";
  } else if (F.Attributes & FFS_ATTRIB_CHECKSUM) {
    Data = "valid";
  } else {
    Data = "valid (fixed 0xAA, no checksum attribute)";
  }
  Out += "  header checksum valid, data checksum " + Data + "\n";
  for (const auto &S : F.Sections) {
    if (S.Type == EFI_SECTION_USER_INTERFACE) Out += "  module name: " + Ucs2ToUtf8(S.Data, S.DataSize) + "\n";
  }
  if (!F.HasSections) {
    Out += "  no sections (" + Hex(F.Size - sizeof(EFI_FFS_FILE_HEADER)) + " bytes of data)\n";
    return;
  }
  Out += "  " + std::to_string(F.Sections.size()) + " sections:\n";
  for (const auto &S : F.Sections) ListSection(Out, S);
}

std::string ListVolume(const FvInfo &Fv) {
  std::string Out = "Firmware volume: " + Hex(Fv.Length) + " bytes, file system FFS2 (" + FormatGuid(Fv.FileSystem) +
                    "), revision " + std::to_string(Fv.Revision) + "\n";
  if (Fv.FvName) Out += "  volume name " + FormatGuid(*Fv.FvName) + "\n";
  // The alignment field holds a power of two: a field value of 12 prints as 1 << 12, which is
  // 0x1000.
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
    ListFile(Out, Fv.Files[I], "File " + std::to_string(I) + " at " + Hex(Fv.Files[I].Offset));
  }
  return Out;
}

}  // namespace

// The volume signature decides the path: input that has it is never tried as a single file, so the
// error left is about the volume.
std::optional<std::string> ListFirmwareImage(const uint8_t *Bytes, size_t Size, std::string &Error) {
  if (LooksLikeFirmwareVolume(Bytes, Size)) {
    const auto Fv = ReadFirmwareVolume(Bytes, Size, Error);
    if (!Fv) return std::nullopt;
    // The reader accepts bytes past FvLength, but a listing would say nothing of them, so they are
    // refused: 0x20010 bytes holding a volume of 0x20000 give an error that names 0x10 extra
    // bytes.
    if (Fv->Length != Size) {
      Error = Hex(Size - Fv->Length) + " bytes follow the volume's FvLength of " + Hex(Fv->Length);
      return std::nullopt;
    }
    return ListVolume(*Fv);
  }
  const auto File = ReadFfsFile(Bytes, Size, Error);
  if (!File) {
    Error = "neither a firmware volume (no _FVH signature) nor an FFS file: " + Error;
    return std::nullopt;
  }
  std::string Out;
  ListFile(Out, *File, "FFS file");
  return Out;
}

}  // namespace Emu
