/*
 * Translates between 64-bit status codes and names through two tables, one for codes with the
 * error bit and one for those without. The position in a table is the code, so StatusText indexes
 * it and StatusNamed searches it. A status without a name becomes hexadecimal text, which
 * StatusNamed does not turn back into a number.
 */
#include "Base/Status.h"

#include <iterator>

#include "Base/Trace.h"

namespace {
constexpr uint64_t kErrorBit = uint64_t{1} << 63;

// Indexed by code; the gaps are codes without a name.
const char *const kErrors[] = {nullptr,
                               "EFI_LOAD_ERROR",
                               "EFI_INVALID_PARAMETER",
                               "EFI_UNSUPPORTED",
                               "EFI_BAD_BUFFER_SIZE",
                               "EFI_BUFFER_TOO_SMALL",
                               "EFI_NOT_READY",
                               "EFI_DEVICE_ERROR",
                               "EFI_WRITE_PROTECTED",
                               "EFI_OUT_OF_RESOURCES",
                               "EFI_VOLUME_CORRUPTED",
                               "EFI_VOLUME_FULL",
                               "EFI_NO_MEDIA",
                               "EFI_MEDIA_CHANGED",
                               "EFI_NOT_FOUND",
                               "EFI_ACCESS_DENIED",
                               "EFI_NO_RESPONSE",
                               "EFI_NO_MAPPING",
                               "EFI_TIMEOUT",
                               "EFI_NOT_STARTED",
                               "EFI_ALREADY_STARTED",
                               "EFI_ABORTED",
                               "EFI_ICMP_ERROR",
                               "EFI_TFTP_ERROR",
                               "EFI_PROTOCOL_ERROR",
                               "EFI_INCOMPATIBLE_VERSION",
                               "EFI_SECURITY_VIOLATION",
                               "EFI_CRC_ERROR",
                               "EFI_END_OF_MEDIA",
                               nullptr,
                               nullptr,
                               "EFI_END_OF_FILE",
                               "EFI_INVALID_LANGUAGE",
                               "EFI_COMPROMISED_DATA",
                               "EFI_IP_ADDRESS_CONFLICT",
                               "EFI_HTTP_ERROR"};
// Success shares this table as code 0, since it too has the error bit clear; EFI_WARN_STALE_DATA
// is code 5.
const char *const kWarnings[] = {"EFI_SUCCESS",
                                 "EFI_WARN_UNKNOWN_GLYPH",
                                 "EFI_WARN_DELETE_FAILURE",
                                 "EFI_WARN_WRITE_FAILURE",
                                 "EFI_WARN_BUFFER_TOO_SMALL",
                                 "EFI_WARN_STALE_DATA",
                                 "EFI_WARN_FILE_SYSTEM",
                                 "EFI_WARN_RESET_REQUIRED"};
} // namespace

// 0x800000000000000E has the error bit and code 14, so it gives EFI_NOT_FOUND. A 32-bit status
// such as 0x8000000E must be widened first: with bit 63 clear it is looked up among the warnings
// and comes back as a number.
std::string StatusText(uint64_t Status) {
  const uint64_t Code = Status & ~kErrorBit;
  if ((Status & kErrorBit) != 0) {
    // Both the range and the null entries must be tested; the error bit with code 0 falls through
    // to hexadecimal.
    if (Code < std::size(kErrors) && kErrors[Code] != nullptr) return kErrors[Code];
  } else if (Code < std::size(kWarnings)) {
    return kWarnings[Code];
  }
  return Hex(Status);
}

std::optional<uint64_t> StatusNamed(const std::string &Name) {
  // The null test comes first because a std::string must not be compared with a null pointer.
  for (uint64_t Code = 0; Code < std::size(kErrors); Code++)
    if (kErrors[Code] != nullptr && Name == kErrors[Code]) return kErrorBit | Code;
  for (uint64_t Code = 0; Code < std::size(kWarnings); Code++)
    if (Name == kWarnings[Code]) return Code;
  return std::nullopt;
}
