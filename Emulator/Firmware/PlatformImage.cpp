#include "Emulator/PlatformImage.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "Emulator/DepexExpression.h"
#include "Emulator/FfsFormat.h"
#include "Emulator/FvBuilder.h"
#include "Emulator/FvReader.h"
#include "Emulator/LzmaSection.h"
#include "Emulator/Pe32Image.h"
#include "Emulator/HexText.h"

namespace Emu {

// One part of the image on the way to a volume: a volume, a file that holds
// one, or a section that does (a volume-image section, an LZMA section with
// its decoded payload). Parts that hold no volume are not kept.
struct PlatformImage::Node {
  enum class Kind : uint8_t { Volume, File, VolumeSection, LzmaSection };
  Kind K = Kind::Volume;
  uint32_t Offset = 0;             // in the bytes of what holds it
  size_t Volume = 0;               // Kind::Volume: its index in mVolumes
  std::vector<uint8_t> Original;   // files and sections: their bytes as read
  uint32_t HeaderSize = 0;         // sections: 4 or 8
  uint32_t DataOffset = 0;         // LZMA section: where the LZMA data starts
  std::string Where;
  LzmaProperties Properties{};
  std::vector<uint8_t> Payload;    // LZMA section: decoded
  std::vector<Node> Children;      // in offset order
};

namespace {

using Node = PlatformImage::Node;

constexpr uint32_t kFileHeaderSize = sizeof(EFI_FFS_FILE_HEADER);
constexpr uint32_t kMaxSize24 = 0xFFFFFF;
constexpr uint64_t k4GiB = uint64_t(1) << 32;

class ImageError : public std::runtime_error {
public:
  using std::runtime_error::runtime_error;
};

uint16_t Read16(const uint8_t *At) { return uint16_t(At[0] | At[1] << 8); }
void Put24(uint8_t *At, uint32_t Value) {
  At[0] = uint8_t(Value);
  At[1] = uint8_t(Value >> 8);
  At[2] = uint8_t(Value >> 16);
}

bool SameGuid(const EFI_GUID &A, const EFI_GUID &B) { return std::memcmp(&A, &B, sizeof(EFI_GUID)) == 0; }

bool IsLzmaSection(const FfsSectionInfo &S) {
  if (S.Type != EFI_SECTION_GUID_DEFINED || S.DataSize < sizeof(EFI_GUID) + 4) return false;
  EFI_GUID Definition;
  std::memcpy(&Definition, S.Data, sizeof(Definition));
  return SameGuid(Definition, gLzmaCustomDecompressGuid);
}

// Sections whose bytes must stay where they are: images (they run or were
// rebased there), volumes and encapsulations of them.
bool PlaceMatters(uint8_t Type) {
  return Type == EFI_SECTION_PE32 || Type == 0x11 || Type == EFI_SECTION_TE ||
         Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE || Type == EFI_SECTION_GUID_DEFINED ||
         Type == EFI_SECTION_COMPRESSION;
}

// The base that the volume's images that execute in place were rebased to,
// when they all agree on one.
std::optional<uint32_t> BaseOfImagesInPlace(const FvInfo &Fv) {
  std::optional<uint32_t> Base;
  for (const FfsFileInfo &File : Fv.Files) {
    for (const FfsSectionInfo &S : File.Sections) {
      if (S.Type != EFI_SECTION_PE32) continue;
      std::string Error;
      const auto Image = Pe32Image::Parse(S.Data, S.DataSize, Error);
      if (!Image || !Image->ExecuteInPlace()) continue;
      const uint32_t At = File.Offset + uint32_t(S.Data - File.Bytes);
      if (Image->ImageBase() < At) return std::nullopt;
      const uint32_t Candidate = Image->ImageBase() - At;
      if (Base && *Base != Candidate) return std::nullopt;
      Base = Candidate;
    }
  }
  return Base;
}

struct ParseState {
  std::vector<PlatformVolume> &Volumes;
  size_t Decoded = 0;
};

Node ParseVolume(ParseState &State, const uint8_t *Bytes, size_t Available, uint64_t Offset, unsigned Depth,
                 const std::string &Outer, std::optional<uint64_t> Address);

// The parts of a section list (a file's body, an LZMA payload) that hold
// volumes. Address: where the list's bytes lie when firmware runs, if known.
std::vector<Node> ParseSections(ParseState &State, const uint8_t *Bytes, uint32_t Begin, uint32_t End, unsigned Depth,
                                const std::string &Where, std::optional<uint64_t> Address) {
  std::vector<FfsSectionInfo> Sections;
  std::string Error;
  if (!ReadSectionList(Bytes, Begin, End, Sections, Error)) throw ImageError(Where + ": " + Error);
  std::vector<Node> Parts;
  for (size_t I = 0; I < Sections.size(); ++I) {
    const FfsSectionInfo &S = Sections[I];
    const std::string Label = Where + ", section " + std::to_string(I);
    Node Part;
    Part.Offset = S.Offset;
    Part.HeaderSize = S.HeaderSize;
    Part.Where = Label;
    if (S.Type == EFI_SECTION_FIRMWARE_VOLUME_IMAGE) {
      Part.K = Node::Kind::VolumeSection;
      std::optional<uint64_t> Inner;
      if (Address) Inner = *Address + S.Offset + S.HeaderSize;
      Part.Children.push_back(ParseVolume(State, S.Data, S.DataSize, S.HeaderSize, Depth + 1, Label, Inner));
    } else if (IsLzmaSection(S)) {
      if (Depth + 1 > kMaxNesting) throw ImageError(Label + ": sections nest deeper than " + std::to_string(kMaxNesting));
      Part.K = Node::Kind::LzmaSection;
      Part.DataOffset = Read16(S.Data + sizeof(EFI_GUID));
      if (Part.DataOffset < S.HeaderSize + sizeof(EFI_GUID) + 4 || Part.DataOffset > S.Size) {
        throw ImageError(Label + ": its data offset lies outside it");
      }
      const uint8_t *Section = S.Data - S.HeaderSize;
      auto Payload = LzmaDecode(Section + Part.DataOffset, S.Size - Part.DataOffset, kMaxDecodedBytes - State.Decoded,
                                Error);
      if (!Payload) throw ImageError(Label + " (LZMA): " + Error);
      State.Decoded += Payload->Data.size();
      Part.Properties = Payload->Properties;
      Part.Payload = std::move(Payload->Data);
      Part.Children = ParseSections(State, Part.Payload.data(), 0, uint32_t(Part.Payload.size()), Depth + 1,
                                    Label + " (LZMA)", std::nullopt);
      if (Part.Children.empty()) continue;
    } else {
      continue;
    }
    Part.Original.assign(S.Data - S.HeaderSize, S.Data + S.DataSize);
    Parts.push_back(std::move(Part));
  }
  return Parts;
}

Node ParseVolume(ParseState &State, const uint8_t *Bytes, size_t Available, uint64_t Offset, unsigned Depth,
                 const std::string &Outer, std::optional<uint64_t> Address) {
  if (Depth > kMaxNesting) throw ImageError(Outer + ": volumes nest deeper than " + std::to_string(kMaxNesting));
  std::string Error;
  const auto Fv = ReadFirmwareVolume(Bytes, Available, Error);
  const std::string Here = Outer.empty() ? "volume at " + Hex(Offset) : Outer + ", volume";
  if (!Fv) throw ImageError(Here + ": " + Error);
  PlatformVolume Volume;
  Volume.Where = Fv->FvName ? Here + " " + FormatGuid(*Fv->FvName) : Here;
  Volume.Depth = Depth;
  Volume.Offset = Offset;
  Volume.Name = Fv->FvName;
  Volume.Bytes.assign(Bytes, Bytes + Fv->Length);
  Volume.RunAddress = BaseOfImagesInPlace(*Fv);
  if (!Volume.RunAddress && Address && *Address + Fv->Length <= k4GiB) Volume.RunAddress = uint32_t(*Address);
  for (const FfsFileInfo &File : Fv->Files) Volume.HoldsPeiCore |= File.Live && File.Type == EFI_FV_FILETYPE_PEI_CORE;
  const std::string Where = Volume.Where;
  const std::optional<uint64_t> VolumeAddress = Volume.RunAddress;
  Node Part;
  Part.K = Node::Kind::Volume;
  Part.Offset = uint32_t(Offset);
  Part.Volume = State.Volumes.size();
  State.Volumes.push_back(std::move(Volume));

  for (const FfsFileInfo &File : Fv->Files) {
    if (!File.HasSections || !File.Live) continue;
    const std::string FileWhere = Where + ", file " + FormatGuid(File.Name);
    const auto FileAddress = VolumeAddress ? std::optional<uint64_t>(*VolumeAddress + File.Offset) : std::nullopt;
    Node FilePart;
    FilePart.K = Node::Kind::File;
    FilePart.Offset = File.Offset;
    FilePart.Where = FileWhere;
    FilePart.Children = ParseSections(State, File.Bytes, kFileHeaderSize, File.Size, Depth, FileWhere, FileAddress);
    if (FilePart.Children.empty()) continue;
    FilePart.Original.assign(File.Bytes, File.Bytes + File.Size);
    Part.Children.push_back(std::move(FilePart));
  }
  return Part;
}

// Volumes of a flash image: from offset 0, each where the one before ended
// or at the next 8-byte boundary that starts one; other bytes stay as they are.
std::vector<Node> ParseTopLevel(ParseState &State, const std::vector<uint8_t> &Image) {
  std::vector<Node> Top;
  const uint64_t Size = Image.size();  // a 32-bit size_t holds no more than 4 GiB
  const uint64_t FlashBase = Size <= k4GiB ? k4GiB - Size : 0;
  for (uint64_t At = 0; At + sizeof(EFI_FIRMWARE_VOLUME_HEADER) <= Image.size();) {
    if (!LooksLikeFirmwareVolume(Image.data() + At, size_t(Image.size() - At))) {
      At += 8;
      continue;
    }
    Top.push_back(ParseVolume(State, Image.data() + At, size_t(Image.size() - At), At, 0, "", FlashBase + At));
    At += State.Volumes[Top.back().Volume].Bytes.size();
    At = (At + 7) & ~uint64_t(7);
  }
  if (Top.empty()) throw ImageError("no firmware volume in the image (no _FVH signature at any 8-byte boundary)");
  return Top;
}

// --- Writing ---------------------------------------------------------------

class Writer {
public:
  explicit Writer(const std::vector<PlatformVolume> &Volumes) : mVolumes(Volumes) {}

  std::vector<uint8_t> Volume(const Node &Part) const {
    std::vector<uint8_t> Bytes = mVolumes[Part.Volume].Bytes;
    for (const Node &FilePart : Part.Children) {
      std::vector<uint8_t> File = this->File(FilePart);
      if (File != FilePart.Original) PlaceFile(Bytes, FilePart, File);
    }
    return Bytes;
  }

private:
  std::vector<uint8_t> File(const Node &Part) const {
    std::vector<uint8_t> Bytes = Part.Original;
    if (!Splice(Bytes, Part.Children, Part.Where)) return Bytes;
    if (Bytes.size() > kMaxSize24) {
      throw ImageError(Part.Where + ": grows to " + Hex(Bytes.size()) + " bytes, past the 16 MiB of an FFS2 file");
    }
    Put24(&Bytes[OFFSET_OF(EFI_FFS_FILE_HEADER, Size)], uint32_t(Bytes.size()));
    UpdateFfsChecksums(Bytes);
    return Bytes;
  }

  std::vector<uint8_t> Section(const Node &Part) const {
    if (Part.K == Node::Kind::VolumeSection) {
      std::vector<uint8_t> Bytes = Part.Original;
      const std::vector<uint8_t> Volume = this->Volume(Part.Children.front());
      std::copy(Volume.begin(), Volume.end(), Bytes.begin() + Part.HeaderSize);
      return Bytes;
    }
    std::vector<uint8_t> Payload = Part.Payload;
    if (!Splice(Payload, Part.Children, Part.Where)) return Part.Original;
    const std::vector<uint8_t> Encoded = LzmaEncode(Payload, Part.Properties);
    std::vector<uint8_t> Bytes(Part.Original.begin(), Part.Original.begin() + Part.DataOffset);
    Bytes.insert(Bytes.end(), Encoded.begin(), Encoded.end());
    if (Part.HeaderSize == sizeof(EFI_COMMON_SECTION_HEADER)) {
      if (Bytes.size() >= kMaxSize24) {
        throw ImageError(Part.Where + ": its LZMA data grows to " + Hex(Bytes.size()) + " bytes, past a section's 16 MiB");
      }
      Put24(Bytes.data(), uint32_t(Bytes.size()));
    } else {
      const uint32_t Size = uint32_t(Bytes.size());
      std::memcpy(Bytes.data() + sizeof(EFI_COMMON_SECTION_HEADER), &Size, 4);
    }
    return Bytes;
  }

  // Rewrites the sections of List that hold edited volumes;
  // false when none changed. A section that changes size moves the ones
  // after it, which only sections whose place does not matter may be.
  bool Splice(std::vector<uint8_t> &List, const std::vector<Node> &Parts, const std::string &Where) const {
    bool Changed = false;
    int64_t Shift = 0;
    for (const Node &Part : Parts) {
      std::vector<uint8_t> Section = this->Section(Part);
      if (Section == Part.Original) continue;
      Changed = true;
      const size_t At = size_t(Part.Offset + Shift);
      const size_t OldEnd = At + Part.Original.size();
      const size_t OldNext = std::min(List.size(), (OldEnd + 3) & ~size_t(3));
      if (Section.size() != Part.Original.size()) CheckMovable(List, OldNext, Where, Part.Where);
      std::vector<uint8_t> Rebuilt(List.begin(), List.begin() + At);
      Rebuilt.insert(Rebuilt.end(), Section.begin(), Section.end());
      if (OldNext < List.size()) {
        while (Rebuilt.size() % 4 != 0) Rebuilt.push_back(0);
        Rebuilt.insert(Rebuilt.end(), List.begin() + OldNext, List.end());
      }
      Shift += int64_t(Rebuilt.size()) - int64_t(List.size());
      List = std::move(Rebuilt);
    }
    return Changed;
  }

  static void CheckMovable(const std::vector<uint8_t> &List, size_t From, const std::string &Where,
                           const std::string &What) {
    std::vector<FfsSectionInfo> After;
    std::string Error;
    if (From >= List.size()) return;
    if (!ReadSectionList(List.data(), uint32_t(From), uint32_t(List.size()), After, Error)) {
      throw ImageError(Where + ": " + Error);
    }
    for (const FfsSectionInfo &S : After) {
      if (PlaceMatters(S.Type)) {
        throw ImageError(What + " changes size, which would move the " + SectionTypeName(S.Type) + " section after it");
      }
    }
  }

  // Puts a rewritten file where the old one stood in Volume: the files
  // after it stay where they are (pad files and free space between take the
  // difference).
  static void PlaceFile(std::vector<uint8_t> &Volume, const Node &Part, const std::vector<uint8_t> &File) {
    std::string Error;
    const auto Fv = ReadFirmwareVolume(Volume.data(), Volume.size(), Error);
    if (!Fv) throw ImageError(Part.Where + ": " + Error);
    const uint8_t Erased = Fv->ErasePolarity ? 0xFF : 0x00;
    uint64_t Limit = Fv->Length;  // free space and trailing pad files take anything
    bool NextFile = false;
    for (const FfsFileInfo &Other : Fv->Files) {
      if (Other.Offset <= Part.Offset || Other.Type == EFI_FV_FILETYPE_FFS_PAD) continue;
      Limit = Other.Offset;
      NextFile = true;
      break;
    }
    const uint64_t End = Part.Offset + uint64_t(File.size());
    const uint64_t Gap = Limit - std::min(Limit, (End + 7) & ~uint64_t(7));
    if (End > Limit || (NextFile && Gap != 0 && Gap < kFileHeaderSize)) {
      throw ImageError(Part.Where + ": grows to " + Hex(File.size()) + " bytes, which do not fit before " +
                       (NextFile ? "the next file at " + Hex(Limit) : "the end of the volume"));
    }
    const uint64_t OldEnd = NextFile ? Limit : std::max<uint64_t>(Fv->FreeSpace, Part.Offset + Part.Original.size());
    std::fill(Volume.begin() + Part.Offset, Volume.begin() + OldEnd, Erased);
    std::copy(File.begin(), File.end(), Volume.begin() + Part.Offset);
    if (NextFile && Gap != 0) {
      FvFile Pad;
      Pad.Type = EFI_FV_FILETYPE_FFS_PAD;
      Pad.RawBody.assign(Gap - kFileHeaderSize, Erased);
      const std::vector<uint8_t> PadBytes = BuildFfsFile(Pad, Fv->ErasePolarity);
      std::copy(PadBytes.begin(), PadBytes.end(), Volume.begin() + ((End + 7) & ~uint64_t(7)));
    }
  }

  const std::vector<PlatformVolume> &mVolumes;
};

}  // namespace

PlatformImage::PlatformImage() = default;
PlatformImage::PlatformImage(PlatformImage &&) noexcept = default;
PlatformImage &PlatformImage::operator=(PlatformImage &&) noexcept = default;
PlatformImage::~PlatformImage() = default;

std::optional<PlatformImage> PlatformImage::Parse(std::vector<uint8_t> Bytes, std::string &Error) {
  PlatformImage Image;
  try {
    ParseState State{Image.mVolumes};
    Image.mTop = ParseTopLevel(State, Bytes);
  } catch (const ImageError &Why) {
    Error = Why.what();
    return std::nullopt;
  }
  Image.mBytes = std::move(Bytes);
  return Image;
}

void PlatformImage::ReplaceVolume(size_t Index, std::vector<uint8_t> Bytes) {
  if (Index >= mVolumes.size() || Bytes.size() != mVolumes[Index].Bytes.size()) {
    throw std::invalid_argument("a volume is replaced by one of the same length");
  }
  mVolumes[Index].Bytes = std::move(Bytes);
}

std::vector<uint8_t> PlatformImage::Write() const {
  std::vector<uint8_t> Out = mBytes;
  const Writer Write(mVolumes);
  for (const Node &Part : mTop) {
    const std::vector<uint8_t> Volume = Write.Volume(Part);
    std::copy(Volume.begin(), Volume.end(), Out.begin() + Part.Offset);
  }
  return Out;
}

}  // namespace Emu
