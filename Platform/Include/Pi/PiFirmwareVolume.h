/** @file
  Firmware volume, FFS file and section layouts (PI volume 3).
**/
#pragma once

#include <Uefi/UefiBaseType.h>

// Lays out a firmware volume from the outside in: a volume header with its block map, then files,
// whose contents are usually a run of sections, which can hold an image or a nested volume. File
// and section sizes are 24-bit byte arrays that FfsSize24 turns into numbers. The structures are
// not packed but rely on natural alignment, and the assertions check the layout that raw flash
// bytes are read through.
typedef UINT32 EFI_FVB_ATTRIBUTES_2;
typedef UINT8  EFI_FV_FILETYPE;
typedef UINT8  EFI_FFS_FILE_ATTRIBUTES;
typedef UINT8  EFI_FFS_FILE_STATE;
typedef UINT8  EFI_SECTION_TYPE;

#define EFI_FVH_SIGNATURE         0x4856465Fu  // "_FVH"
// When set, erased flash reads as ones: free space is 0xFF bytes, and the State bits of a file are
// stored inverted.
#define EFI_FVB2_ERASE_POLARITY   0x00000800u
// Attributes of 0x000C0000 give n = 12, an alignment of 4096 bytes.
#define EFI_FVB2_ALIGNMENT        0x001F0000u   // 2^n bytes, n in bits 20:16
#define EFI_FVB2_ALIGNMENT_SHIFT  16
#define EFI_FVH_REVISION          0x02

typedef struct {
  UINT32    NumBlocks;
  // Size of one block in bytes; an entry with 16 blocks of 0x1000 covers 64 KiB.
  UINT32    Length;
} EFI_FV_BLOCK_MAP_ENTRY;

typedef struct {
  UINT8                     ZeroVector[16];
  EFI_GUID                  FileSystemGuid;
  UINT64                    FvLength;
  UINT32                    Signature;
  EFI_FVB_ATTRIBUTES_2      Attributes;
  // Covers the whole block map with its terminator, so it can exceed the size of this structure.
  UINT16                    HeaderLength;
  // Chosen so that the 16-bit words of the header, over HeaderLength bytes, add up to zero.
  UINT16                    Checksum;
  // Counted from the start of the volume; 0 means there is no extended header.
  UINT16                    ExtHeaderOffset;
  UINT8                     Reserved[1];
  UINT8                     Revision;
  // Declared with one entry, but the real array runs on until an entry whose two fields are both
  // zero.
  EFI_FV_BLOCK_MAP_ENTRY    BlockMap[1];
} EFI_FIRMWARE_VOLUME_HEADER;

static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, FvLength) == 32, "FV header");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Signature) == 40, "FV header");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, HeaderLength) == 48, "FV header");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Checksum) == 50, "FV header");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, Revision) == 55, "FV header");
static_assert (OFFSET_OF (EFI_FIRMWARE_VOLUME_HEADER, BlockMap) == 56, "FV header");
static_assert (sizeof (EFI_FIRMWARE_VOLUME_HEADER) == 64, "FV header");

EFI_GUID_DEFINE (gEfiFirmwareFileSystem2Guid, 0x8C8CE578, 0x8A3D, 0x4F1C, 0x99, 0x35, 0x89, 0x61, 0x85, 0xC3, 0x2D, 0xD3);
EFI_GUID_DEFINE (gEfiFirmwareFileSystem3Guid, 0x5473C07A, 0x3DCB, 0x4DCA, 0xBD, 0x6F, 0x1E, 0x96, 0x89, 0xE7, 0x34, 0x9A);

typedef struct {
  EFI_GUID    FvName;
  UINT32      ExtHeaderSize;
} EFI_FIRMWARE_VOLUME_EXT_HEADER;

static_assert (sizeof (EFI_FIRMWARE_VOLUME_EXT_HEADER) == 20, "FV extended header");

#define EFI_FV_FILETYPE_ALL                 0x00
#define EFI_FV_FILETYPE_RAW                 0x01
#define EFI_FV_FILETYPE_FREEFORM            0x02
#define EFI_FV_FILETYPE_SECURITY_CORE       0x03
#define EFI_FV_FILETYPE_PEI_CORE            0x04
#define EFI_FV_FILETYPE_DXE_CORE            0x05
#define EFI_FV_FILETYPE_PEIM                0x06
#define EFI_FV_FILETYPE_DRIVER              0x07
#define EFI_FV_FILETYPE_FFS_PAD             0xF0

// The size is then a 64-bit field after the 24-byte header, and Size does not hold it.
#define FFS_ATTRIB_LARGE_FILE               0x01
#define FFS_ATTRIB_DATA_ALIGNMENT_2         0x02
#define FFS_ATTRIB_FIXED                    0x04
// Attributes of 0x18 give (0x18 & 0x38) >> 3 = 3, the fourth choice: 512 bytes.
#define FFS_ATTRIB_DATA_ALIGNMENT           0x38   // 3 bits: 1, 16, 128, 512, 1 KiB, 4 KiB, 32 KiB, 64 KiB
#define FFS_ATTRIB_DATA_ALIGNMENT_SHIFT     3
#define FFS_ATTRIB_CHECKSUM                 0x40
// Stands in the File checksum byte when FFS_ATTRIB_CHECKSUM is clear, so that byte is no sum of
// the data then.
#define FFS_FIXED_CHECKSUM                  0xAA

// The state bits are set one after another as a file is written, without an erase between them;
// the highest one set gives the current state.
#define EFI_FILE_HEADER_CONSTRUCTION        0x01
#define EFI_FILE_HEADER_VALID               0x02
#define EFI_FILE_DATA_VALID                 0x04
#define EFI_FILE_MARKED_FOR_UPDATE          0x08
#define EFI_FILE_DELETED                    0x10
#define EFI_FILE_HEADER_INVALID             0x20

typedef struct {
  // Computed with State and the File checksum taken as zero, so a later change of state leaves it
  // valid.
  UINT8    Header;
  UINT8    File;
} EFI_FFS_INTEGRITY_CHECK;

typedef struct {
  EFI_GUID                   Name;
  EFI_FFS_INTEGRITY_CHECK    IntegrityCheck;
  EFI_FV_FILETYPE            Type;
  EFI_FFS_FILE_ATTRIBUTES    Attributes;
  // Includes the header: the bytes 20 01 00 mean 0x120, or 288 bytes, of which 264 are contents.
  UINT8                      Size[3];
  EFI_FFS_FILE_STATE         State;
} EFI_FFS_FILE_HEADER;

static_assert (sizeof (EFI_FFS_FILE_HEADER) == 24, "FFS file header");
static_assert (OFFSET_OF (EFI_FFS_FILE_HEADER, Type) == 18 && OFFSET_OF (EFI_FFS_FILE_HEADER, State) == 23, "FFS file header");

#define EFI_SECTION_COMPRESSION             0x01
#define EFI_SECTION_GUID_DEFINED            0x02
#define EFI_SECTION_PE32                    0x10
#define EFI_SECTION_TE                      0x12
#define EFI_SECTION_DXE_DEPEX               0x13
#define EFI_SECTION_VERSION                 0x14
#define EFI_SECTION_USER_INTERFACE          0x15
#define EFI_SECTION_FIRMWARE_VOLUME_IMAGE   0x17
#define EFI_SECTION_FREEFORM_SUBTYPE_GUID   0x18
#define EFI_SECTION_RAW                     0x19
#define EFI_SECTION_PEI_DEPEX               0x1B

typedef struct {
  // Includes this header but not the padding after the section. Sections start at multiples of 4,
  // so one of 0x15 bytes at offset 0 is followed by the next at 0x18.
  UINT8               Size[3];
  EFI_SECTION_TYPE    Type;
} EFI_COMMON_SECTION_HEADER;

typedef struct {
  EFI_COMMON_SECTION_HEADER    CommonHeader;
  EFI_GUID                     SubTypeGuid;
} EFI_FREEFORM_SUBTYPE_GUID_SECTION;

// A section of 16 MiB or more: Size is 0xFFFFFF and ExtendedSize holds it.
typedef struct {
  UINT8               Size[3];
  EFI_SECTION_TYPE    Type;
  UINT32              ExtendedSize;
} EFI_COMMON_SECTION_HEADER2;

typedef struct {
  EFI_COMMON_SECTION_HEADER    CommonHeader;
  EFI_GUID                     SectionDefinitionGuid;
  // Counted from the start of the section, because a header specific to the GUID may lie before
  // the data.
  UINT16                       DataOffset;
  UINT16                       Attributes;
} EFI_GUID_DEFINED_SECTION;

// Version section: BuildNumber, then a NUL-terminated UCS-2 string.
typedef struct {
  EFI_COMMON_SECTION_HEADER    CommonHeader;
  UINT16                       BuildNumber;
} EFI_VERSION_SECTION;

static_assert (sizeof (EFI_COMMON_SECTION_HEADER) == 4, "section header");
static_assert (sizeof (EFI_COMMON_SECTION_HEADER2) == 8, "section header 2");
static_assert (sizeof (EFI_GUID_DEFINED_SECTION) == 24, "GUID-defined section");
static_assert (sizeof (EFI_VERSION_SECTION) == 6, "version section");
static_assert (sizeof (EFI_FREEFORM_SUBTYPE_GUID_SECTION) == 20, "freeform subtype section");

// Byte 0 is the lowest: 56 34 12 gives 0x123456. A section size of 0xFFFFFF is the mark for
// ExtendedSize, so callers must test for it before using the result as a length.
inline UINT32
FfsSize24 (CONST UINT8 Size[3])
{
  return (UINT32)Size[0] | ((UINT32)Size[1] << 8) | ((UINT32)Size[2] << 16);
}
