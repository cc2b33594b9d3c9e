// UEFI status codes by name, as traces, reports and board files write them.
// The model keeps the 64-bit encoding (errors have bit 63 set).
#pragma once
#include <cstdint>
#include <optional>
#include <string>

// "EFI_SUCCESS", "EFI_NOT_FOUND", "EFI_WARN_STALE_DATA", ...; a code the
// UEFI standard does not name comes back in hexadecimal.
std::string StatusText(uint64_t Status);
// The status that StatusText names Name, if any.
std::optional<uint64_t> StatusNamed(const std::string &Name);
