// The rules of the image check, one function each.
#include "ImageCheck.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "X86Decoder.h"

namespace PeCheck {
namespace {

std::string Hex(uint32_t Value) {
  char Text[16];
  std::snprintf(Text, sizeof Text, "0x%X", Value);
  return Text;
}

class Findings {
public:
  explicit Findings(std::vector<Finding> &Out) : mOut(Out) {}
  void Add(const char *Rule, std::string Message) { mOut.push_back({Rule, std::move(Message)}); }

private:
  std::vector<Finding> &mOut;
};

bool IsExecutable(const Section *Entry) {
  return Entry != nullptr && (Entry->Characteristics & (kSectionExecute | kSectionCode)) != 0;
}

// IA32 (0x14C), PE32, an executable image with its relocations, subsystem
// EFI boot-service driver, and an entry point in code.
void CheckHeaders(const PeImage &Image, Findings &Out) {
  if (Image.Machine != kMachineI386)
    Out.Add("headers", "machine " + Hex(Image.Machine) + ", not IA32 (0x14C)");
  if ((Image.FileCharacteristics & kFileExecutableImage) == 0)
    Out.Add("headers", "not marked as an executable image");
  if ((Image.FileCharacteristics & kFileRelocsStripped) != 0)
    Out.Add("headers", "relocations stripped: the image cannot be placed anywhere but its base");
  if (Image.Subsystem != kSubsystemEfiBootServiceDriver)
    Out.Add("headers", "subsystem " + std::to_string(Image.Subsystem) + ", not EFI boot-service driver (11)");
  if (Image.AddressOfEntryPoint == 0 || !IsExecutable(Image.SectionAt(Image.AddressOfEntryPoint)))
    Out.Add("headers", "entry point " + Hex(Image.AddressOfEntryPoint) + " is not in a code section");
}

// Nothing to resolve when the image is loaded, nothing it offers to others,
// no thread-local storage: a PEIM has no loader behind it for any of these.
void CheckDirectories(const PeImage &Image, Findings &Out) {
  struct Rule {
    unsigned Index;
    const char *Name;
    const char *What;
  };
  constexpr Rule kRules[] = {
      {kDirectoryImport, "import", "import directory"},
      {kDirectoryImportAddressTable, "import", "import address table"},
      {kDirectoryDelayImport, "import", "delay-load import directory"},
      {kDirectoryExport, "export", "export directory"},
      {kDirectoryTls, "tls", "TLS directory"},
  };
  for (const Rule &Entry : kRules) {
    const DataDirectory Directory = Image.Directory(Entry.Index);
    if (Directory.Size != 0)
      Out.Add(Entry.Name, std::string(Entry.What) + " at " + Hex(Directory.VirtualAddress) + ", " +
                              std::to_string(Directory.Size) + " bytes");
  }
}

// Constructor and destructor tables (MSVC .CRT$X*, which the linker merges
// into .CRT; ELF-style .init_array, .ctors and kin) and TLS sections: nothing
// would run them before the entry point.
void CheckSections(const PeImage &Image, Findings &Out) {
  constexpr const char *kConstructorSections[] = {".CRT", ".init", ".fini", ".ctors", ".dtors"};
  for (const Section &Entry : Image.Sections) {
    for (const char *Prefix : kConstructorSections) {
      if (Entry.Name.rfind(Prefix, 0) == 0)
        Out.Add("static-constructor", "section " + Entry.Name + ": a table of static constructors or destructors");
    }
    if (Entry.Name.rfind(".tls", 0) == 0)
      Out.Add("tls", "section " + Entry.Name + ": thread-local storage");
    if ((Entry.Characteristics & kSectionExecute) && (Entry.Characteristics & kSectionWrite))
      Out.Add("write-execute", "section " + Entry.Name + " is both writable and executable");
  }
}

// Base relocations of the kinds a PE32 loader for IA32 applies (HIGHLOW, and
// ABSOLUTE as padding), each fixing a field inside the image. (That they are
// kept at all is the file header's RELOCS_STRIPPED bit; an image without an
// absolute address needs none.)
void CheckRelocations(const PeImage &Image, Findings &Out) {
  for (const Relocation &Entry : Image.Relocations) {
    if (Entry.Type == kRelocationAbsolute)
      continue;
    if (Entry.Type != kRelocationHighLow) {
      Out.Add("relocations", "relocation of type " + std::to_string(Entry.Type) + " at " + Hex(Entry.Rva));
    } else if (Image.BytesAt(Entry.Rva).size() < 4) {
      Out.Add("relocations", "HIGHLOW relocation at " + Hex(Entry.Rva) + " fixes no field of the image");
    }
  }
}

// Execute in place: the file is the image in memory (sections at their RVAs,
// nothing to zero-fill, section alignment equal to file alignment), and no
// section is writable, since flash is not.
void CheckExecuteInPlace(const PeImage &Image, Findings &Out) {
  if (Image.SectionAlignment != Image.FileAlignment)
    Out.Add("execute-in-place", "section alignment " + Hex(Image.SectionAlignment) + " differs from file alignment " +
                                    Hex(Image.FileAlignment));
  for (const Section &Entry : Image.Sections) {
    if (Entry.VirtualSize == 0 && Entry.SizeOfRawData == 0)
      continue;
    if (Entry.PointerToRawData != Entry.VirtualAddress || Entry.VirtualSize > Entry.SizeOfRawData)
      Out.Add("execute-in-place", "section " + Entry.Name + " at " + Hex(Entry.VirtualAddress) +
                                      " is not laid out in the file as in memory");
    if ((Entry.Characteristics & (kSectionWrite | kSectionUninitializedData)) != 0)
      Out.Add("written-data", "section " + Entry.Name + " (" + std::to_string(Entry.VirtualSize) +
                                  " bytes) is data the module writes");
  }
}

// Code reached from the entry point and from every address the relocations
// name in a code section (function pointers, jump tables), instruction by
// instruction along every direct branch. Data that shares a code section
// (round-constant tables after the code) is never decoded.
void CheckCode(const PeImage &Image, Findings &Out, std::vector<uint32_t> &Reached) {
  std::deque<uint32_t> Work{Image.AddressOfEntryPoint};
  for (const Relocation &Entry : Image.Relocations) {
    const auto Field = Image.BytesAt(Entry.Rva);
    if (Entry.Type != kRelocationHighLow || Field.size() < 4)
      continue;
    const uint32_t Address = uint32_t(Field[0] | Field[1] << 8 | Field[2] << 16) | uint32_t(Field[3]) << 24;
    const uint32_t Rva = Address - Image.ImageBase;
    if (IsExecutable(Image.SectionAt(Rva)))
      Work.push_back(Rva);
  }

  std::vector<bool> Seen(Image.SizeOfImage, false);
  size_t X87Count = 0;
  while (!Work.empty()) {
    uint32_t Rva = Work.front();
    Work.pop_front();
    while (Rva >= Seen.size() || !Seen[Rva]) {
      if (Rva >= Seen.size() || !IsExecutable(Image.SectionAt(Rva))) {
        Out.Add("code", "control reaches " + Hex(Rva) + ", outside the code");
        break;
      }
      const auto Decoded = DecodeInstruction(Image.BytesAt(Rva));
      if (!Decoded) {
        Out.Add("code", "no instruction this check knows at " + Hex(Rva));
        break;
      }
      Seen[Rva] = true;
      Reached.push_back(Rva);
      if (Decoded->X87 && X87Count++ < 8)
        Out.Add("x87", "x87 instruction at " + Hex(Rva) + ": it would overwrite MM7");
      const uint32_t Next = Rva + Decoded->Length;
      const uint32_t Target = uint32_t(int64_t(Next) + Decoded->Displacement);
      if (Decoded->Flow == FlowKind::Branch || Decoded->Flow == FlowKind::Call)
        Work.push_back(Target);
      if (Decoded->Flow == FlowKind::Jump)
        Work.push_back(Target);
      if (Decoded->Flow == FlowKind::Jump || Decoded->Flow == FlowKind::Stop)
        break;
      Rva = Next;
    }
  }
  std::sort(Reached.begin(), Reached.end());
}

} // namespace

CheckResult CheckImage(const PeImage &Image, const CheckOptions &Options) {
  CheckResult Result;
  Findings Out(Result.Findings);
  CheckHeaders(Image, Out);
  CheckDirectories(Image, Out);
  CheckSections(Image, Out);
  CheckRelocations(Image, Out);
  if (Options.ExecuteInPlace)
    CheckExecuteInPlace(Image, Out);
  CheckCode(Image, Out, Result.Instructions);
  return Result;
}

} // namespace PeCheck
