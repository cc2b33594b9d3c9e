// Names of the GUIDs the board knows, for traces and reports.
#pragma once
#include <string>

#include "Uefi/UefiBaseType.h"

bool operator==(const EFI_GUID &A, const EFI_GUID &B);
// The registry-format text of a GUID, upper case.
std::string GuidText(const EFI_GUID &Guid);
// The known name of a GUID, or its registry-format text.
std::string GuidName(const EFI_GUID &Guid);
