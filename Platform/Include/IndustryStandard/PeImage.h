/** @file
  PE32 image layouts for IA32 firmware (Microsoft PE/COFF): the DOS stub
  header, the COFF file header, the PE32 optional header, section headers and
  base relocations.
**/
#pragma once

#include <Uefi/UefiBaseType.h>

// Describes the headers of a PE32 file so that code can lay these structures over raw image bytes.
// The DOS header leads through e_lfanew to the NT headers, the section headers come after the
// optional header, and the base relocation directory leads to the relocation blocks. The
// structures are packed, and the assertions at the end pin sizes and offsets, so a field added or
// resized by mistake stops the build.
#define EFI_IMAGE_DOS_SIGNATURE                   0x5A4D       // "MZ"
#define EFI_IMAGE_NT_SIGNATURE                    0x00004550u  // "PE\0\0"
#define EFI_IMAGE_MACHINE_IA32                    0x014C
#define EFI_IMAGE_NT_OPTIONAL_HDR32_MAGIC         0x010B
#define EFI_IMAGE_SUBSYSTEM_EFI_APPLICATION       10
#define EFI_IMAGE_SUBSYSTEM_EFI_BOOT_SERVICE_DRIVER  11
#define EFI_IMAGE_SUBSYSTEM_EFI_RUNTIME_DRIVER    12
// When set, the file carries no base relocations and the image can run only at its ImageBase.
#define EFI_IMAGE_FILE_RELOCS_STRIPPED            0x0001

#define EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES     16
#define EFI_IMAGE_DIRECTORY_ENTRY_EXPORT          0
#define EFI_IMAGE_DIRECTORY_ENTRY_IMPORT          1
#define EFI_IMAGE_DIRECTORY_ENTRY_BASERELOC       5
#define EFI_IMAGE_DIRECTORY_ENTRY_TLS             9

// A filler entry that pads a block to a multiple of 4 bytes; a relocation loop must skip it and
// patch nothing.
#define EFI_IMAGE_REL_BASED_ABSOLUTE              0
// Adds the load delta to the 32-bit word at the target. An image linked for 0x10000 and loaded at
// 0x30000 has 0x20000 added to each such word.
#define EFI_IMAGE_REL_BASED_HIGHLOW               3

#define EFI_IMAGE_SIZEOF_SHORT_NAME               8

#pragma pack(1)

typedef struct {
  UINT16    e_magic;
  UINT16    e_cblp, e_cp, e_crlc, e_cparhdr, e_minalloc, e_maxalloc, e_ss, e_sp, e_csum, e_ip, e_cs, e_lfarlc, e_ovno;
  UINT16    e_res[4];
  UINT16    e_oemid, e_oeminfo;
  UINT16    e_res2[10];
  UINT32    e_lfanew;   // file offset of the PE signature
} EFI_IMAGE_DOS_HEADER;

typedef struct {
  UINT16    Machine;
  UINT16    NumberOfSections;
  UINT32    TimeDateStamp;
  UINT32    PointerToSymbolTable;
  UINT32    NumberOfSymbols;
  // The section headers start this many bytes after the file header, so a walk has to use this
  // value and not the size of the structure below.
  UINT16    SizeOfOptionalHeader;
  UINT16    Characteristics;
} EFI_IMAGE_FILE_HEADER;

typedef struct {
  // Relative to the address where the image is loaded, which can differ from the position in the
  // file.
  UINT32    VirtualAddress;
  UINT32    Size;
} EFI_IMAGE_DATA_DIRECTORY;

typedef struct {
  UINT16                      Magic;
  UINT8                       MajorLinkerVersion;
  UINT8                       MinorLinkerVersion;
  UINT32                      SizeOfCode;
  UINT32                      SizeOfInitializedData;
  UINT32                      SizeOfUninitializedData;
  UINT32                      AddressOfEntryPoint;
  UINT32                      BaseOfCode;
  UINT32                      BaseOfData;
  UINT32                      ImageBase;
  UINT32                      SectionAlignment;
  UINT32                      FileAlignment;
  UINT16                      MajorOperatingSystemVersion;
  UINT16                      MinorOperatingSystemVersion;
  UINT16                      MajorImageVersion;
  UINT16                      MinorImageVersion;
  UINT16                      MajorSubsystemVersion;
  UINT16                      MinorSubsystemVersion;
  UINT32                      Win32VersionValue;
  UINT32                      SizeOfImage;
  UINT32                      SizeOfHeaders;
  UINT32                      CheckSum;
  UINT16                      Subsystem;
  UINT16                      DllCharacteristics;
  UINT32                      SizeOfStackReserve;
  UINT32                      SizeOfStackCommit;
  UINT32                      SizeOfHeapReserve;
  UINT32                      SizeOfHeapCommit;
  UINT32                      LoaderFlags;
  // Tells how many DataDirectory entries are present. Check an index against it before reading,
  // since a file may hold fewer than the 16 declared here.
  UINT32                      NumberOfRvaAndSizes;
  EFI_IMAGE_DATA_DIRECTORY    DataDirectory[EFI_IMAGE_NUMBER_OF_DIRECTORY_ENTRIES];
} EFI_IMAGE_OPTIONAL_HEADER32;

typedef struct {
  UINT32                         Signature;
  EFI_IMAGE_FILE_HEADER          FileHeader;
  EFI_IMAGE_OPTIONAL_HEADER32    OptionalHeader;
} EFI_IMAGE_NT_HEADERS32;

typedef struct {
  // Padded with zero bytes, but a name of exactly 8 characters has no terminator, so compare it
  // with a length limit.
  UINT8     Name[EFI_IMAGE_SIZEOF_SHORT_NAME];
  // Where this exceeds SizeOfRawData, the loader fills the rest of the section with zeros.
  UINT32    VirtualSize;
  UINT32    VirtualAddress;
  UINT32    SizeOfRawData;
  UINT32    PointerToRawData;
  UINT32    PointerToRelocations;
  UINT32    PointerToLinenumbers;
  UINT16    NumberOfRelocations;
  UINT16    NumberOfLinenumbers;
  UINT32    Characteristics;
} EFI_IMAGE_SECTION_HEADER;

// A block of base relocations: the page, the block's size with this header,
// then 16-bit entries (type << 12 | offset in the page).
typedef struct {
  UINT32    VirtualAddress;
  // A block of 12 bytes holds (12 - 8) / 2 = 2 entries, and the next block starts 12 bytes after
  // this one.
  UINT32    SizeOfBlock;
} EFI_IMAGE_BASE_RELOCATION;

#pragma pack()

static_assert (sizeof (EFI_IMAGE_DOS_HEADER) == 64 && OFFSET_OF (EFI_IMAGE_DOS_HEADER, e_lfanew) == 60, "DOS header");
static_assert (sizeof (EFI_IMAGE_FILE_HEADER) == 20, "COFF file header");
// 96 bytes of fixed fields and 16 directories of 8 bytes: 96 + 128 = 224.
static_assert (sizeof (EFI_IMAGE_OPTIONAL_HEADER32) == 224, "PE32 optional header");
static_assert (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, ImageBase) == 28, "PE32 optional header");
static_assert (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, SizeOfImage) == 56, "PE32 optional header");
static_assert (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, Subsystem) == 68, "PE32 optional header");
static_assert (OFFSET_OF (EFI_IMAGE_OPTIONAL_HEADER32, DataDirectory) == 96, "PE32 optional header");
static_assert (sizeof (EFI_IMAGE_NT_HEADERS32) == 248, "PE32 headers");
static_assert (sizeof (EFI_IMAGE_SECTION_HEADER) == 40, "section header");
static_assert (sizeof (EFI_IMAGE_BASE_RELOCATION) == 8, "base relocation block");
