// The S3 save library: constructor and destructor of the library chain.
#pragma once
#include "Uefi/UefiTables.h"

EFI_STATUS S3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS S3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
