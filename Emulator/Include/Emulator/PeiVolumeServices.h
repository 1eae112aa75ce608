// The Foundation's firmware-volume services over real FV images: volumes in
// order, live FFS files by type or name, sections by type, file information,
// and volumes that PEIMs report through the firmware-volume info PPI.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <PiPei.h>
#include <Ppi/FirmwareVolumeInfo.h>

namespace Emu {

class FirmwareMemory;

class PeiVolumeServices {
public:
  PeiVolumeServices() = default;
  PeiVolumeServices(const PeiVolumeServices &) = delete;
  PeiVolumeServices &operator=(const PeiVolumeServices &) = delete;

  // The images must outlive the boot.
  void AddFirmwareVolume(const uint8_t *Image) { mVolumes.push_back(Image); }
  const std::vector<const uint8_t *> &Volumes() const { return mVolumes; }

  // A volume a PEIM reported (an installed EFI_PEI_FIRMWARE_VOLUME_INFO_PPI):
  // added when it is an undamaged FFS2 volume not yet known, refused (and
  // why, in RefusedVolumes) otherwise. Its memory must outlive the boot.
  void AddReportedVolume(const EFI_PEI_FIRMWARE_VOLUME_INFO_PPI *Info);
  const std::vector<std::string> &RefusedVolumes() const { return mRefusedVolumes; }
  // The notification the Foundation registers for the info PPI.
  // The callback for volume-info PPIs, made in Memory (the board's firmware
  // memory, which firmware and the database's checks see as guest memory).
  EFI_PEI_NOTIFY_DESCRIPTOR *MakeReportNotify(FirmwareMemory &Memory);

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
  const EFI_FIRMWARE_VOLUME_HEADER *VolumeOfFile(const void *File) const;
  EFI_STATUS NextFile(EFI_FV_FILETYPE Type, EFI_PEI_FV_HANDLE Volume, EFI_PEI_FILE_HANDLE &File) const;

  struct ReportNotifyDescriptor {
    EFI_PEI_NOTIFY_DESCRIPTOR Descriptor;
    PeiVolumeServices *Owner;
  };
  static EFI_STATUS EFIAPI OnVolumeReported(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *Notify,
                                            VOID *Ppi);

  std::vector<const uint8_t *> mVolumes;
  std::vector<std::string> mRefusedVolumes;
};

} // namespace Emu
