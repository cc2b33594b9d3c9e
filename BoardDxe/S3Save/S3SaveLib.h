// The S3 save library: keeps the shared record, notes the DXE SMM
// ready-to-lock protocol and, at ready-to-boot, checks and closes the S3 save
// table, sends it to SMM and frees it.
#pragma once
#include "Guid/S3Save.h"
#include "Uefi/UefiTables.h"

extern ORV_S3_LIB_PRIVATE_DATA *mOrvS3LibPrivateData;
extern EFI_EVENT mBootScriptLockEvent;
extern EFI_EVENT mCloseTableEvent;
// Set by the first run of OrvS3SaveCloseTableCallBack.
extern BOOLEAN mCloseTableRan;

extern EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid;
extern EFI_GUID gEfiSmmCommunicationProtocolGuid;
extern EFI_GUID gS3SaveSmmCommunicateGuid;

EFI_STATUS S3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
EFI_STATUS S3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable);
VOID EFIAPI S3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID *Context);
VOID EFIAPI OrvS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context);
// 0 when the table passes its signature and boundary checks, 7 otherwise.
UINT32 S3SaveTableCheck(VOID);

// The register whose bit 0 enables the processor's configuration window.
#define MSR_MMIO_CONFIG_BASE 0xC0010058u
#define S3_SAVE_CHECK_FAILED 7

// Trap codes of the S3 save library.
#define TRAP_S3_MMIO_CONFIG_DISABLED 0x90869u
#define TRAP_S3_RECORD_ALLOCATION 0x90875u
#define TRAP_S3_LOCK_EVENT 0x90898u
#define TRAP_S3_CLOSE_EVENT 0x90915u
#define TRAP_S3_TABLE_SIGNATURE 0x90672u
#define TRAP_S3_TABLE_BOUNDARY 0x90677u
#define TRAP_S3_NO_COMM_BUFFER 0x90821u
#define TRAP_S3_NO_SMM_COMMUNICATION 0x90835u
#define TRAP_S3_CLOSE_LOCK_EVENT 0x90941u
#define TRAP_S3_CLOSE_CLOSE_EVENT 0x90946u
