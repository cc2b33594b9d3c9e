// Hands two channels of the channel-select device to the channel PPIs, then
// identifies device 0x33 behind channel 0x01 and programs it by the
// identifier that PcdDeviceIdentifier holds.
#include "BoardPei.h"

typedef struct {
  UINT8 Register;
  UINT8 Value;
} DEVICE_REGISTER_WRITE;

// Identifier 0xEF takes the first four writes, 0x3D00 all five.
STATIC CONST DEVICE_REGISTER_WRITE mDeviceProgramming[] = {{8, 0x00}, {9, 0x00}, {10, 0x00}, {11, 0x00}, {3, 0x0C}};

#define CHANNEL_APPLY_COUNT 5

// The two channels handed to the channel PPIs, in order: channel mask and
// channel number.
typedef struct {
  UINT8 Mask;
  UINT16 Number;
} BOARD_CHANNEL;
STATIC CONST BOARD_CHANNEL mBoardChannels[] = {{CHANNEL_BOARD_IDENTIFIER, 586}, {CHANNEL_AUX, 587}};
#define BOARD_CHANNEL_COUNT (sizeof(mBoardChannels) / sizeof(mBoardChannels[0]))

// Identification registers of device 0x33: register 6 holds a letter; U to X
// mean a 16-bit identifier in registers 5 (high) and 4 (low), any other
// value an 8-bit identifier in register 7.
#define DEVICE_ID_KIND_REGISTER 6
#define DEVICE_ID_HIGH_REGISTER 5
#define DEVICE_ID_LOW_REGISTER 4
#define DEVICE_ID_SHORT_REGISTER 7

// Writes Identifier only when every read of its path succeeded.
PEI_CALL EFI_STATUS ReadDeviceIdentifier(UINT16 *Identifier) {
  CONST EFI_PEI_SERVICES **PeiServices = GetPeiServicesPointer();
  BUS_ACCESS_PPI *Bus;
  EFI_STATUS Status;
  UINT8 Byte;
  UINT8 Register;
  UINT16 Value;

  if (PeiServices == NULL) {
    return EFI_UNSUPPORTED;
  }
  Status = LocateFirstPpi(PeiServices, &gBusAccessPpiGuid, (VOID **) &Bus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  // The kind first; then the high byte and the low one, or the one byte of a
  // short identifier.
  Register = DEVICE_ID_KIND_REGISTER;
  Value = 0;
  for (;;) {
    Byte = 0;
    Status = Bus->ReadByte(PeiServices, BOARD_BUS, SETUP_DEVICE_ADDRESS, Register, &Byte);
    if (EFI_ERROR(Status)) {
      return Status;
    }
    if (Register == DEVICE_ID_KIND_REGISTER) {
      Register = Byte >= 'U' && Byte <= 'X' ? DEVICE_ID_HIGH_REGISTER : DEVICE_ID_SHORT_REGISTER;
      continue;
    }
    Value = (UINT16) ((Value << 8) + Byte);
    if (Register != DEVICE_ID_HIGH_REGISTER) {
      break;
    }
    Register = DEVICE_ID_LOW_REGISTER;
  }
  *Identifier = Value;
  return Status;
}

// Returns the bus-access lookup status when that PPI is missing, otherwise
// EFI_SUCCESS: the later steps' failures only leave their part undone.
EFI_STATUS EFIAPI DeviceSetupNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                    VOID *Ppi) {
  CONST EFI_PEI_SERVICES **Services = (CONST EFI_PEI_SERVICES **) PeiServices;
  BUS_ACCESS_PPI *Bus;
  CHANNEL_RECORD_PPI *ChannelRecord;
  CHANNEL_APPLY_PPI *ChannelApply;
  CHANNEL_RECORD Records[3];
  PCD_PPI *Pcd;
  EFI_STATUS Status;
  EFI_STATUS RecordsStatus;
  UINT16 Identifier;
  UINT32 Value;
  UINTN Count;
  UINTN Index;

  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  Status = LocateFirstPpi(Services, &gBusAccessPpiGuid, (VOID **) &Bus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(LocateFirstPpi(Services, &gChannelRecordPpiGuid, (VOID **) &ChannelRecord))) {
    return EFI_SUCCESS;
  }
  for (Index = 0; Index < BOARD_CHANNEL_COUNT; Index++) {
    ChannelRecord->RegisterChannel(Services, BOARD_BUS, CHANNEL_SELECT_ADDRESS_8BIT, mBoardChannels[Index].Mask,
                                   mBoardChannels[Index].Number);
  }
  // Records that the channel-record PPI failed to fill hold whatever the
  // stack held: they are not handed on to be applied. The third record is
  // asked for and not used.
  RecordsStatus = ChannelRecord->GetChannelRecords(&Records[0], &Records[1], &Records[2]);
  if (!EFI_ERROR(LocateFirstPpi(Services, &gChannelApplyPpiGuid, (VOID **) &ChannelApply)) &&
      !EFI_ERROR(RecordsStatus)) {
    for (Index = 0; Index < BOARD_CHANNEL_COUNT; Index++) {
      ChannelApply->ApplyChannelRecord(Services, BOARD_BUS, CHANNEL_SELECT_ADDRESS_8BIT, mBoardChannels[Index].Mask,
                                       &Records[Index], CHANNEL_APPLY_COUNT);
    }
  }

  if (!EFI_ERROR(SelectChannel(Bus, Services, CHANNEL_DEVICE_IDENTIFIER))) {
    Identifier = 0;
    if (!EFI_ERROR(ReadDeviceIdentifier(&Identifier))) {
      Pcd = GetPcdPpi();
      if (Pcd != NULL) {
        Pcd->Set32(PCD_DEVICE_IDENTIFIER, Identifier);
      }
    }
  }
  SelectChannel(Bus, Services, CHANNEL_NONE);

  // The programming follows what the PCD entry holds, not what was just read.
  Pcd = GetPcdPpi();
  if (Pcd == NULL) {
    return EFI_SUCCESS;
  }
  Value = Pcd->Get32(PCD_DEVICE_IDENTIFIER);
  Count = Value == 0x3D00 ? 5 : (Value == 0xEF ? 4 : 0);
  for (Index = 0; Index < Count; Index++) {
    Bus->WriteByte(Services, BOARD_BUS, SETUP_DEVICE_ADDRESS, mDeviceProgramming[Index].Register,
                   mDeviceProgramming[Index].Value);
  }
  return EFI_SUCCESS;
}
