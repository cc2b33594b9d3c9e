// The S3 save library. The first driver that carries it creates the shared
// record and the two notifications; every later one adopts the record found
// through PcdS3LibPrivateDataPtr and registers nothing.
#include "S3SaveLib.h"
#include "BoardDxe.h"
#include "Debug/DebugLib.h"
#include "Hal.h"
#include "Library/BaseMem.h"
#include "Protocol/SmmCommunication.h"

ORV_S3_LIB_PRIVATE_DATA *mOrvS3LibPrivateData;
EFI_EVENT mBootScriptLockEvent;
EFI_EVENT mCloseTableEvent;
BOOLEAN mCloseTableRan;

EFI_GUID gEfiDxeSmmReadyToLockProtocolGuid = EFI_DXE_SMM_READY_TO_LOCK_PROTOCOL_GUID;
EFI_GUID gEfiSmmCommunicationProtocolGuid = EFI_SMM_COMMUNICATION_PROTOCOL_GUID;
EFI_GUID gS3SaveSmmCommunicateGuid = S3_SAVE_SMM_COMMUNICATE_GUID;

// The table is filled by other drivers: each check reads it afresh.
STATIC UINT32 ReadTable32(UINT64 Address) {
  CONST volatile UINT8 *Bytes = (CONST volatile UINT8 *) (UINTN) Address;
  return (UINT32) Bytes[0] | ((UINT32) Bytes[1] << 8) | ((UINT32) Bytes[2] << 16) | ((UINT32) Bytes[3] << 24);
}

EFI_STATUS S3SaveLibConstructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  PCD_PROTOCOL *Pcd = GetPcdInterface();
  UINT64 Existing = Pcd != NULL ? Pcd->Get64(PCD_S3_LIB_PRIVATE_DATA_PTR) : 0;
  // Checked in every instance, whether it creates the record or not.
  if ((HalReadMsr(MSR_MMIO_CONFIG_BASE) & 1) == 0) {
    ErrorTrap(TRAP_S3_MMIO_CONFIG_DISABLED);
  }
  // Without the PCD protocol the shared record can be neither found nor
  // published: the library stays idle, with no record and no notifications.
  if (Pcd == NULL) {
    return EFI_NOT_FOUND;
  }
  if (Existing != 0) {
    mOrvS3LibPrivateData = (ORV_S3_LIB_PRIVATE_DATA *) (UINTN) Existing;
    return EFI_SUCCESS;
  }

  DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3LibPrivateData allocation\n");
  VOID *Record = NULL;
  if (EFI_ERROR(mBootServices->AllocatePool(EfiRuntimeServicesData, sizeof(ORV_S3_LIB_PRIVATE_DATA), &Record)) ||
      Record == NULL) {
    ErrorTrap(TRAP_S3_RECORD_ALLOCATION);
    DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3LibPrivateData allocate fail\n");
    return EFI_OUT_OF_RESOURCES;
  }
  ZeroMem(Record, sizeof(ORV_S3_LIB_PRIVATE_DATA));
  Pcd->Set64(PCD_S3_LIB_PRIVATE_DATA_PTR, (UINT64) (UINTN) Record);
  // Set before the lock event exists: its notification may run inside
  // SignalEvent below.
  mOrvS3LibPrivateData = (ORV_S3_LIB_PRIVATE_DATA *) Record;

  // The notification may close the event and clear mBootScriptLockEvent
  // before SignalEvent returns, so the handle is checked in a local.
  EFI_EVENT LockEvent = NULL;
  VOID *Registration = NULL;
  mBootScriptLockEvent = NULL;
  mBootServices->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, S3SaveBootScriptLockCallBack, NULL, &LockEvent);
  mBootScriptLockEvent = LockEvent;
  mBootServices->RegisterProtocolNotify(&gEfiDxeSmmReadyToLockProtocolGuid, LockEvent, &Registration);
  mBootServices->SignalEvent(LockEvent);
  if (LockEvent == NULL) {
    ErrorTrap(TRAP_S3_LOCK_EVENT);
    DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3SaveLib create BootScriptLock Event fail\n");
    return EFI_UNSUPPORTED;
  }

  EFI_STATUS Status = mBootServices->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, OrvS3SaveCloseTableCallBack, NULL,
                                                   &gEfiEventReadyToBootGuid, &mCloseTableEvent);
  if (Status != EFI_SUCCESS) {
    ErrorTrap(TRAP_S3_CLOSE_EVENT);
    if (EFI_ERROR(Status)) {
      DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3SaveLib create CloseTable Event fail\n");
      return EFI_UNSUPPORTED;
    }
  }
  return EFI_SUCCESS;
}

EFI_STATUS S3SaveLibDestructor(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE *SystemTable) {
  (VOID) ImageHandle;
  (VOID) SystemTable;
  if (mBootScriptLockEvent != NULL && mBootServices->CloseEvent(mBootScriptLockEvent) != EFI_SUCCESS) {
    ErrorTrap(TRAP_S3_CLOSE_LOCK_EVENT);
  }
  if (mCloseTableEvent != NULL && mBootServices->CloseEvent(mCloseTableEvent) != EFI_SUCCESS) {
    ErrorTrap(TRAP_S3_CLOSE_CLOSE_EVENT);
  }
  return EFI_SUCCESS;
}

VOID EFIAPI S3SaveBootScriptLockCallBack(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  VOID *Interface = NULL;
  // Until the protocol exists the event stays registered, so its later
  // installation signals it again.
  if (EFI_ERROR(mBootServices->LocateProtocol(&gEfiDxeSmmReadyToLockProtocolGuid, NULL, &Interface))) {
    return;
  }
  if (Event != NULL) {
    mBootServices->CloseEvent(Event);
    if (Event == mBootScriptLockEvent) {
      mBootScriptLockEvent = NULL;
    }
  }
  mOrvS3LibPrivateData->BootScriptLocked = 1;
}

UINT32 S3SaveTableCheck(VOID) {
  UINT64 Table = mOrvS3LibPrivateData->Table;
  S3_SAVE_TABLE_HEADER *Header = (S3_SAVE_TABLE_HEADER *) (UINTN) Table;
  if (ReadTable32(Table) != S3_SAVE_TABLE_SIGNATURE) {
    ErrorTrap(TRAP_S3_TABLE_SIGNATURE);
    if (ReadTable32(Table) != S3_SAVE_TABLE_SIGNATURE) {
      DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3Lib table Signature check fail\n");
      return S3_SAVE_CHECK_FAILED;
    }
  }
  if (ReadTable32(Table + Header->BoundaryOffset) != S3_SAVE_BOUNDARY_MARKER) {
    ErrorTrap(TRAP_S3_TABLE_BOUNDARY);
    if (ReadTable32(Table + Header->BoundaryOffset) != S3_SAVE_BOUNDARY_MARKER) {
      DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3Lib table boundary check fail\n");
      return S3_SAVE_CHECK_FAILED;
    }
  }
  return 0;
}

VOID EFIAPI OrvS3SaveCloseTableCallBack(EFI_EVENT Event, VOID *Context) {
  (VOID) Context;
  // Runs once, whatever the outcome. The event may refuse to close, so a later
  // signal finds the flag and only tries again to close it: the table may be
  // freed by then.
  if (Event != NULL) {
    mBootServices->CloseEvent(Event);
  }
  if (mCloseTableRan) {
    return;
  }
  mCloseTableRan = TRUE;
  DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3SaveCloseTableCallBack\n");
  ORV_S3_LIB_PRIVATE_DATA *Record = mOrvS3LibPrivateData;
  if (Record->Table == 0) {
    DEBUG_MESSAGE(DEBUG_LEVEL_S3, "mOrvS3LibPrivateData is NULL\n");
    return;
  }
  if (S3SaveTableCheck() != 0) {
    return;
  }

  UINT8 *Table = (UINT8 *) (UINTN) Record->Table;
  UINT16 EndMarker = S3_SAVE_END_MARKER;
  CopyMem(Table + ((S3_SAVE_TABLE_HEADER *) Table)->EndOffset, &EndMarker, sizeof(EndMarker));

  UINT64 BufferAddress = GetPcdInterface()->Get64(PCD_S3_COMM_BUFFER_PTR);
  if (BufferAddress == 0) {
    ErrorTrap(TRAP_S3_NO_COMM_BUFFER);
    return;
  }
  S3_SAVE_COMMUNICATE_MESSAGE *Message = (S3_SAVE_COMMUNICATE_MESSAGE *) (UINTN) BufferAddress;
  ZeroMem(Message, sizeof(S3_SAVE_COMMUNICATE_MESSAGE));
  CopyMem(&Message->HeaderGuid, &gS3SaveSmmCommunicateGuid, sizeof(EFI_GUID));
  Message->MessageLength = sizeof(S3_SAVE_COMMUNICATE_DATA);
  Message->Data.Command = S3_SAVE_COMMAND_CLOSE_TABLE;
  Message->Data.PrivateData = (UINT64) (UINTN) Record;

  EFI_SMM_COMMUNICATION_PROTOCOL *Communication = NULL;
  EFI_STATUS Status = mBootServices->LocateProtocol(&gEfiSmmCommunicationProtocolGuid, NULL, (VOID **) &Communication);
  if (Status != EFI_SUCCESS) {
    ErrorTrap(TRAP_S3_NO_SMM_COMMUNICATION);
  }
  // A warning still hands over the protocol; an error leaves the out pointer undefined.
  if (EFI_ERROR(Status) || Communication == NULL) {
    DEBUG_MESSAGE(DEBUG_LEVEL_S3, "OrvS3SaveLib locate SmmCommunicationProtocol fail \n");
    return;
  }
  UINTN Size = sizeof(S3_SAVE_COMMUNICATE_MESSAGE);
  Communication->Communicate(Communication, Message, &Size);
  // Table keeps its value: TableClosed is what marks it as gone.
  Record->TableClosed = 1;
  mBootServices->FreePool(Table);
}
