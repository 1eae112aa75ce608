// A firmware volume or an FFS file from the input, as fvtool lists it and as
// the Foundation takes a volume that a PEIM reports: the reader must refuse
// what is damaged with a message and never read outside the input; the
// listing of what it accepts must decode every section; and a volume it
// accepts must be walkable by the Foundation's file and section services
// (every file, every section of each) without leaving it. The seeds are
// fvtool's files made from the firmware-file tests' fixture image.
#include <PiPei.h>
#include <Ppi/FirmwareVolumeInfo.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Emulator/FvListing.h"
#include "Emulator/FvReader.h"
#include "Emulator/PeiVolumeServices.h"

namespace {

void Check(bool Holds, const char *What) {
  if (!Holds) {
    std::fprintf(stderr, "FirmwareVolumeFuzz: %s\n", What);
    std::abort();
  }
}

// The Foundation's services over a volume the reader accepted.
void WalkAsTheFoundation(std::vector<uint8_t> &Volume) {
  Emu::PeiVolumeServices Services;
  EFI_PEI_FIRMWARE_VOLUME_INFO_PPI Info = {gEfiFirmwareFileSystem2Guid, Volume.data(), uint32_t(Volume.size()), nullptr,
                                           nullptr};
  Services.AddReportedVolume(&Info);
  Check(Services.Volumes().size() == 1, "an accepted volume was refused when reported");
  const uintptr_t Start = reinterpret_cast<uintptr_t>(Volume.data()), End = Start + Volume.size();
  EFI_PEI_FILE_HANDLE File = nullptr;
  for (unsigned Files = 0; Services.FfsFindNextFile(EFI_FV_FILETYPE_ALL, Volume.data(), &File) == EFI_SUCCESS; ++Files) {
    Check(reinterpret_cast<uintptr_t>(File) >= Start && reinterpret_cast<uintptr_t>(File) < End, "a file outside the volume");
    Check(Files < Volume.size() / sizeof(EFI_FFS_FILE_HEADER), "more files than the volume can hold");
    EFI_FV_FILE_INFO FileInfo;
    Check(Services.FfsGetFileInfo(File, &FileInfo) == EFI_SUCCESS, "no information for a file found");
    Check(reinterpret_cast<uintptr_t>(FileInfo.Buffer) + FileInfo.BufferSize <= End, "file data past the volume");
    for (unsigned Type = 0; Type < 0x20; ++Type) {
      void *Data = nullptr;
      if (Services.FfsFindSectionData(EFI_SECTION_TYPE(Type), File, &Data) == EFI_SUCCESS) {
        Check(reinterpret_cast<uintptr_t>(Data) <= End, "section data past the volume");
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *Data, size_t Size) {
  // The Foundation's volumes are 8-byte aligned in memory, as in flash.
  std::vector<uint8_t> Bytes(Data, Data + Size);
  std::string Error;
  const auto Listing = Emu::ListFirmwareImage(Bytes.data(), Bytes.size(), Error);
  Check(Listing || !Error.empty(), "a refusal without a message");
  if (!Listing) return 0;
  if (Emu::LooksLikeFirmwareVolume(Bytes.data(), Bytes.size())) WalkAsTheFoundation(Bytes);
  return 0;
}
