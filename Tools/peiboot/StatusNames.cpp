// Names of the UEFI and PI status codes.
#include <cstdint>
#include <utility>

#include "Report.h"

namespace PeiBoot {
namespace {

// The top bit of a 32-bit status marks an error; the codes below are combined with it.
constexpr uint32_t kError = 0x80000000;
// Contains the kError bit as well, so a PI code missing from the table still counts as an error.
constexpr uint32_t kPiError = 0xA0000000;  // the error codes PI adds to UEFI's

// Compared as whole values, so kError | 1 and kPiError | 1 are different entries, as is the plain
// warning 1. Numbers 29 and 30 have no entry and get the general word.
constexpr std::pair<uint32_t, const char *> kStatusNames[] = {
    {0, "EFI_SUCCESS"},
    {kError | 1, "EFI_LOAD_ERROR"},
    {kError | 2, "EFI_INVALID_PARAMETER"},
    {kError | 3, "EFI_UNSUPPORTED"},
    {kError | 4, "EFI_BAD_BUFFER_SIZE"},
    {kError | 5, "EFI_BUFFER_TOO_SMALL"},
    {kError | 6, "EFI_NOT_READY"},
    {kError | 7, "EFI_DEVICE_ERROR"},
    {kError | 8, "EFI_WRITE_PROTECTED"},
    {kError | 9, "EFI_OUT_OF_RESOURCES"},
    {kError | 10, "EFI_VOLUME_CORRUPTED"},
    {kError | 11, "EFI_VOLUME_FULL"},
    {kError | 12, "EFI_NO_MEDIA"},
    {kError | 13, "EFI_MEDIA_CHANGED"},
    {kError | 14, "EFI_NOT_FOUND"},
    {kError | 15, "EFI_ACCESS_DENIED"},
    {kError | 16, "EFI_NO_RESPONSE"},
    {kError | 17, "EFI_NO_MAPPING"},
    {kError | 18, "EFI_TIMEOUT"},
    {kError | 19, "EFI_NOT_STARTED"},
    {kError | 20, "EFI_ALREADY_STARTED"},
    {kError | 21, "EFI_ABORTED"},
    {kError | 22, "EFI_ICMP_ERROR"},
    {kError | 23, "EFI_TFTP_ERROR"},
    {kError | 24, "EFI_PROTOCOL_ERROR"},
    {kError | 25, "EFI_INCOMPATIBLE_VERSION"},
    {kError | 26, "EFI_SECURITY_VIOLATION"},
    {kError | 27, "EFI_CRC_ERROR"},
    {kError | 28, "EFI_END_OF_MEDIA"},
    {kError | 31, "EFI_END_OF_FILE"},
    {kError | 32, "EFI_INVALID_LANGUAGE"},
    {kError | 33, "EFI_COMPROMISED_DATA"},
    {kError | 34, "EFI_IP_ADDRESS_CONFLICT"},
    {kError | 35, "EFI_HTTP_ERROR"},
    {kPiError | 1, "EFI_REQUEST_UNLOAD_IMAGE"},
    {kPiError | 2, "EFI_NOT_AVAILABLE_YET"},
    {1, "EFI_WARN_UNKNOWN_GLYPH"},
    {2, "EFI_WARN_DELETE_FAILURE"},
    {3, "EFI_WARN_WRITE_FAILURE"},
    {4, "EFI_WARN_BUFFER_TOO_SMALL"},
    {5, "EFI_WARN_STALE_DATA"},
    {6, "EFI_WARN_FILE_SYSTEM"},
    {7, "EFI_WARN_RESET_REQUIRED"},
};

}  // namespace

// Looks for an exact match, then falls back on the top bit: 0x8000001D gives "error" and 8 gives
// "warning". ReportNames compares against these two words to detect a code without a name, so they
// must change together.
const char *StatusName(uint32_t Status) {
  for (const auto &[Value, Name] : kStatusNames) {
    if (Value == Status) return Name;
  }
  return (Status & kError) ? "error" : "warning";
}

}  // namespace PeiBoot
