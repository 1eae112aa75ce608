/** @file
  The optional font file: a firmware file gSimpleFontFileGuid in any volume
  whose freeform-subtype-GUID section holds a 16-byte SubTypeGuid (of any
  value) followed by a simple-font package, used in place.
**/
#include <PiPei.h>
#include <Library/BaseMemoryLib.h>
#include <Library/PeiServicesLib.h>

#include "Glyph/Glyph.h"

namespace {

// Bytes of the SubTypeGuid at the start of the section data.
constexpr UINT32  kSubTypeGuidBytes = sizeof (EFI_GUID);
// An extended-size section (24-bit size all ones) is never a font.
constexpr UINT32  kExtendedSectionSize = 0xFFFFFF;

UINT32
SectionSizeOf (
  IN CONST VOID  *SectionData
  )
{
  CONST UINT8  *Header = (CONST UINT8 *)SectionData - sizeof (EFI_COMMON_SECTION_HEADER);

  return (UINT32)Header[0] | ((UINT32)Header[1] << 8) | ((UINT32)Header[2] << 16);
}

}  // namespace

EFI_STATUS
FindFontFileSection (
  IN  CONST EFI_GUID  *FileName,
  OUT VOID            **SectionData
  )
{
  EFI_PEI_FV_HANDLE    Volume;
  EFI_PEI_FILE_HANDLE  File;
  EFI_FV_FILE_INFO     FileInfo;
  VOID                 *Data;

  for (UINTN Instance = 0;; Instance++) {
    if (EFI_ERROR (PeiServicesFfsFindNextVolume (Instance, &Volume))) {
      return EFI_NOT_FOUND;
    }

    if (EFI_ERROR (PeiServicesFfsFindFileByName (FileName, Volume, &File))) {
      continue;
    }

    if (EFI_ERROR (PeiServicesFfsFindSectionData (EFI_SECTION_FREEFORM_SUBTYPE_GUID, File, &Data))) {
      continue;
    }

    if (EFI_ERROR (PeiServicesFfsGetFileInfo (File, &FileInfo))) {
      continue;
    }

    *SectionData = Data;
    return EFI_SUCCESS;
  }
}

// The package comes from outside the module, so it is checked before any
// lookup reads it: type simple fonts, a length that fits in the section
// after the SubTypeGuid, and glyph arrays that fit in that length. A
// package that fails is not used.
BOOLEAN
IsUsableFontSection (
  IN  CONST VOID  *SectionData,
  OUT UINT16      *NarrowCount OPTIONAL,
  OUT UINT16      *WideCount OPTIONAL
  )
{
  CONST UINT8  *Package;
  UINT32       SectionSize;
  UINT32       Available;
  UINT32       Header;
  UINT32       Length;
  UINT32       Needed;
  UINT16       Narrow;
  UINT16       Wide;

  if (SectionData == NULL) {
    return FALSE;
  }

  SectionSize = SectionSizeOf (SectionData);
  if ((SectionSize == kExtendedSectionSize) ||
      (SectionSize < sizeof (EFI_COMMON_SECTION_HEADER) + kSubTypeGuidBytes + sizeof (EFI_HII_SIMPLE_FONT_PACKAGE_HDR)))
  {
    return FALSE;
  }

  Available = SectionSize - sizeof (EFI_COMMON_SECTION_HEADER) - kSubTypeGuidBytes;
  Package   = (CONST UINT8 *)SectionData + kSubTypeGuidBytes;
  Header    = ReadUnaligned32 (Package);
  Length    = HII_PACKAGE_LENGTH (Header);
  if ((HII_PACKAGE_TYPE (Header) != EFI_HII_PACKAGE_SIMPLE_FONTS) ||
      (Length < sizeof (EFI_HII_SIMPLE_FONT_PACKAGE_HDR)) || (Length > Available))
  {
    return FALSE;
  }

  // At most 8 + 22 x 65535 + 44 x 65535 bytes: no overflow in 32 bits.
  Narrow = ReadUnaligned16 (Package + FONT_PACKAGE_NARROW_COUNT_OFFSET);
  Wide   = ReadUnaligned16 (Package + FONT_PACKAGE_WIDE_COUNT_OFFSET);
  Needed = FONT_PACKAGE_ENTRIES_OFFSET + (UINT32)Narrow * sizeof (EFI_NARROW_GLYPH) + (UINT32)Wide * sizeof (EFI_WIDE_GLYPH);
  if (Needed > Length) {
    return FALSE;
  }

  if (NarrowCount != NULL) {
    *NarrowCount = Narrow;
  }

  if (WideCount != NULL) {
    *WideCount = Wide;
  }

  return TRUE;
}

EFI_STATUS
LoadFontFile (
  VOID
  )
{
  VOID        *SectionData;
  UINT16      NarrowCount;
  UINT16      WideCount;
  EFI_STATUS  Status;

  ForgetGlyphEntries ();
  Status = FindFontFileSection (&gSimpleFontFileGuid, &SectionData);
  if (EFI_ERROR (Status)) {
    return Status;
  }

  if (!IsUsableFontSection (SectionData, &NarrowCount, &WideCount)) {
    return EFI_VOLUME_CORRUPTED;
  }

  UseFontPackage ((CONST UINT8 *)SectionData + kSubTypeGuidBytes, NarrowCount, WideCount);
  return EFI_SUCCESS;
}
