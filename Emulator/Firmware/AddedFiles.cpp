/*
 * Reads a firmware file by path and decides whether its bytes are a PEIM file or the font file
 * wanted here. ReadAddedFile turns a path into bytes; the two WhyNot checks take such bytes and
 * answer with the reason for a refusal, where an empty string means accepted. Both checks go
 * through ReadOneFile first, so the bytes must be one FFS file and nothing else before its type,
 * name or sections are judged. No state is kept between calls.
 */
#include "Emulator/AddedFiles.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/FvReader.h"

namespace Emu {
namespace {

constexpr EFI_GUID kSimpleFontFileGuid = {
    0xDAC2B117,
    0xB5FB,
    0x4964,
    {0xA3, 0x12, 0x0D, 0xCC, 0x77, 0x06, 0x1B, 0x9B}};
constexpr uint32_t kFileAlignment = 8;


// "a PEIM file 1234...-... (BadPeim)": a file as a listing names it.
std::string FileText(const FfsFileInfo &File) {
  std::string Text = std::string("a ") + FileTypeName(File.Type) + " file " +
                     FormatGuid(File.Name);
  for (const FfsSectionInfo &Section : File.Sections) {
    if (Section.Type == EFI_SECTION_USER_INTERFACE)
      Text += " (" + Ucs2ToUtf8(Section.Data, Section.DataSize) + ")";
  }
  return Text;
}

// Bytes that hold more than one file: what each of them is, as far as they
// read as files, for the refusal.
std::string FilesFound(const std::vector<uint8_t> &Bytes) {
  std::string Found;
  unsigned Count = 0;
  size_t At = 0;
  // At moves on by at least a header's size, so the loop cannot stand still, and the cap of 8
  // keeps the message short for long input.
  while (At + sizeof(EFI_FFS_FILE_HEADER) <= Bytes.size() && Count < 8) {
    const uint32_t Size = FfsSize24(
        reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Bytes.data() + At)->Size);
    std::string Error;
    std::optional<FfsFileInfo> File;
    if (Size >= sizeof(EFI_FFS_FILE_HEADER) && Size <= Bytes.size() - At) {
      File = ReadFfsFile(Bytes.data() + At, Size, Error);
    } else {
      Error = "its size runs past the end";
    }
    Found += (Count == 0 ? "" : ", ") +
             (File ? FileText(*File)
                   : "bytes at " + std::to_string(At) + " that are no file (" +
                         Error + ")");
    ++Count;
    if (!File)
      break;
    // The next file starts at the next multiple of 8: a file of 29 bytes at 0 puts the next one at
    // 32.
    At += (Size + kFileAlignment - 1) / kFileAlignment * kFileAlignment;
  }
  return Found;
}

// One FFS file and nothing else, or why not.
std::optional<FfsFileInfo> ReadOneFile(const std::vector<uint8_t> &Bytes,
                                       std::string &Why) {
  std::string Error;
  if (Bytes.size() >= sizeof(EFI_FFS_FILE_HEADER)) {
    const uint32_t Size = FfsSize24(
        reinterpret_cast<const EFI_FFS_FILE_HEADER *>(Bytes.data())->Size);
    // Bytes beyond the size in the header refuse the input, even if they are padding. A size below
    // a header or past the end falls through to ReadFfsFile, whose answer decides.
    if (Size >= sizeof(EFI_FFS_FILE_HEADER) && Size < Bytes.size()) {
      Why = "more than one file: " + FilesFound(Bytes);
      return std::nullopt;
    }
  }
  auto File = ReadFfsFile(Bytes.data(), Bytes.size(), Error);
  if (!File)
    Why = "not an FFS file: " + Error;
  return File;
}

} // namespace

std::vector<uint8_t> ReadAddedFile(const std::string &Path,
                                   std::string &Error) {
  struct stat Status {};
  if (stat(Path.c_str(), &Status) != 0) {
    Error = "cannot read " + Path + ": " + std::strerror(errno);
    return {};
  }
  // Tested before the open, since opening a FIFO could block and its st_size says nothing of its
  // contents.
  if (!S_ISREG(Status.st_mode)) {
    Error = Path + " is not a regular file";
    return {};
  }
  // Checked before the buffer is allocated, so a huge file costs no memory.
  if (uint64_t(Status.st_size) > kMaxAddedFileBytes) {
    Error = Path + " has " + std::to_string(uint64_t(Status.st_size)) +
            " bytes; a firmware file has at most " +
            std::to_string(kMaxAddedFileBytes);
    return {};
  }
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> Bytes(size_t(Status.st_size));
  // A file that shrank since the stat comes up short here and fails; one that grew is cut to the
  // earlier size.
  if (!In || !In.read(reinterpret_cast<char *>(Bytes.data()),
                      std::streamsize(Bytes.size()))) {
    Error = "cannot read " + Path;
    return {};
  }
  // An empty file also gives back an empty vector, so a caller can take an empty result as
  // failure, with Error set.
  if (Bytes.empty())
    Error = Path + " is empty";
  return Bytes;
}

std::string WhyNotPeimFile(const std::vector<uint8_t> &Bytes) {
  std::string Why;
  const auto File = ReadOneFile(Bytes, Why);
  if (!File)
    return Why;
  if (File->Type != EFI_FV_FILETYPE_PEIM)
    return FileText(*File) + ", not a PEIM file";
  if (!File->Live)
    return "the file's state is not that of a live file (" +
           FileStateText(File->StateBits) + ")";
  unsigned Images = 0, Depexes = 0;
  for (const FfsSectionInfo &Section : File->Sections) {
    switch (Section.Type) {
    case EFI_SECTION_PE32:
      ++Images;
      break;
    case EFI_SECTION_TE:
      return "a TE image; PEIM files here carry PE32 images";
    case EFI_SECTION_PEI_DEPEX: {
      ++Depexes;
      std::string Error;
      if (!DepexExpression::Decode(Section.Data, Section.DataSize, Error))
        return "dependency expression: " + Error;
      break;
    }
    default:
      break;
    }
  }
  // No PE32 section and two of them are refused alike, with the count in the message; section
  // types without a case above do not matter.
  if (Images != 1)
    return "a PEIM file holds one PE32 section, this one " +
           std::to_string(Images);
  if (Depexes > 1)
    return "more than one PEI dependency section";
  return {};
}

std::string WhyNotFontFile(const std::vector<uint8_t> &Bytes) {
  std::string Why;
  const auto File = ReadOneFile(Bytes, Why);
  if (!File)
    return Why;
  if (std::memcmp(&File->Name, &kSimpleFontFileGuid, sizeof(EFI_GUID)) != 0 ||
      File->Type != EFI_FV_FILETYPE_FREEFORM) {
    return FileText(*File) + ", not the freeform font file " +
           FormatGuid(kSimpleFontFileGuid);
  }
  if (File->Sections.size() != 1) {
    return "the font file holds " + std::to_string(File->Sections.size()) +
           " sections, not one package";
  }
  return {};
}

} // namespace Emu
