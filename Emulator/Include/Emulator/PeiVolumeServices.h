// The Foundation's firmware-volume services over real FV images: volumes in
// order, live FFS files by type or name, sections by type, file information.
#pragma once

#include <cstdint>
#include <vector>

#include <PiPei.h>

namespace Emu {

class PeiVolumeServices {
public:
  // The images must outlive the boot.
  void AddFirmwareVolume(const uint8_t *Image) { mVolumes.push_back(Image); }
  const std::vector<const uint8_t *> &Volumes() const { return mVolumes; }

  EFI_STATUS FfsFindNextVolume(UINTN Instance, EFI_PEI_FV_HANDLE *Volume) const;
  EFI_STATUS FfsFindNextFile(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume,
                             EFI_PEI_FILE_HANDLE *File) const;
  EFI_STATUS FfsFindSectionData(EFI_SECTION_TYPE Type, EFI_PEI_FILE_HANDLE File,
                                void **Data) const;
  EFI_STATUS FfsFindFileByName(const EFI_GUID *Name, EFI_PEI_FV_HANDLE Volume,
                               EFI_PEI_FILE_HANDLE *File) const;
  EFI_STATUS FfsGetFileInfo(EFI_PEI_FILE_HANDLE File,
                            EFI_FV_FILE_INFO *Info) const;

private:
  const EFI_FIRMWARE_VOLUME_HEADER *VolumeOf(const void *Address) const;

  std::vector<const uint8_t *> mVolumes;
};

} // namespace Emu
