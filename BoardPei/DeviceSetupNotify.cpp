// Hands two channels of the channel-select device to the channel PPIs, then
// identifies device 0x33 behind channel 0x01 and programs it by the
// identifier that PcdDeviceIdentifier holds.
#include "BoardPei.h"

#define CHANNEL_APPLY_COUNT 5
// The numbers under which the two channels are registered.
#define CHANNEL_BOARD_IDENTIFIER_NUMBER 586
#define CHANNEL_AUX_NUMBER 587

// Programming of device 0x33: registers 8 to 11 cleared for both known
// identifiers, register 3 set as well for the second.
#define DEVICE_ID_SHORT_KNOWN 0xEF
#define DEVICE_ID_LONG_KNOWN 0x3D00
#define SETUP_CLEARED_REGISTER_FIRST 8
#define SETUP_CLEARED_REGISTER_END 12
#define SETUP_EXTRA_REGISTER 3
#define SETUP_EXTRA_VALUE 0x0C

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
  UINT16 Identifier;
  UINT32 Value;
  UINT8 Register;

  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  Status = LocateFirstPpi(Services, &gBusAccessPpiGuid, (VOID **) &Bus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  if (EFI_ERROR(LocateFirstPpi(Services, &gChannelRecordPpiGuid, (VOID **) &ChannelRecord))) {
    return EFI_SUCCESS;
  }
  ChannelRecord->RegisterChannel(Services, BOARD_BUS, CHANNEL_SELECT_ADDRESS_8BIT, CHANNEL_BOARD_IDENTIFIER,
                                 CHANNEL_BOARD_IDENTIFIER_NUMBER);
  ChannelRecord->RegisterChannel(Services, BOARD_BUS, CHANNEL_SELECT_ADDRESS_8BIT, CHANNEL_AUX, CHANNEL_AUX_NUMBER);
  // Records that the channel-record PPI failed to fill hold whatever the
  // stack held: they are not handed on to be applied. The third record is
  // asked for and not used.
  Status = ChannelRecord->GetChannelRecords(&Records[0], &Records[1], &Records[2]);
  if (!EFI_ERROR(LocateFirstPpi(Services, &gChannelApplyPpiGuid, (VOID **) &ChannelApply)) && !EFI_ERROR(Status)) {
    ChannelApply->ApplyChannelRecord(Services, BOARD_BUS, CHANNEL_SELECT_ADDRESS_8BIT, CHANNEL_BOARD_IDENTIFIER,
                                     &Records[0], CHANNEL_APPLY_COUNT);
    ChannelApply->ApplyChannelRecord(Services, BOARD_BUS, CHANNEL_SELECT_ADDRESS_8BIT, CHANNEL_AUX, &Records[1],
                                     CHANNEL_APPLY_COUNT);
  }

  if (!EFI_ERROR(SelectChannel(Bus, Services, CHANNEL_DEVICE_IDENTIFIER)) &&
      !EFI_ERROR(ReadDeviceIdentifier(&Identifier))) {
    Pcd = GetPcdPpi();
    if (Pcd != NULL) {
      Pcd->Set32(PCD_DEVICE_IDENTIFIER, Identifier);
    }
  }
  SelectChannel(Bus, Services, CHANNEL_NONE);

  // The programming follows what the PCD entry holds, not what was just read.
  Pcd = GetPcdPpi();
  if (Pcd != NULL) {
    Value = Pcd->Get32(PCD_DEVICE_IDENTIFIER);
    if (Value == DEVICE_ID_SHORT_KNOWN || Value == DEVICE_ID_LONG_KNOWN) {
      for (Register = SETUP_CLEARED_REGISTER_FIRST; Register < SETUP_CLEARED_REGISTER_END; Register++) {
        Bus->WriteByte(Services, BOARD_BUS, SETUP_DEVICE_ADDRESS, Register, 0x00);
      }
      if (Value == DEVICE_ID_LONG_KNOWN) {
        Bus->WriteByte(Services, BOARD_BUS, SETUP_DEVICE_ADDRESS, SETUP_EXTRA_REGISTER, SETUP_EXTRA_VALUE);
      }
    }
  }
  return EFI_SUCCESS;
}
