// Reads the board-identifier byte from bus 5 behind channel 0x10 and
// publishes it in PcdBoardIdentifier.
#include "BoardPei.h"

#define BOARD_ID_ATTEMPTS 10

// Bits 3..0 and 6..4 keep their place; bit 7 moves to bit 19. Sign extension
// copies bit 7 into bits 8 to 31, of which the mask keeps bit 19 alone.
STATIC UINT32 BoardIdentifierPcdValue(UINT8 Byte) { return (UINT32) (INT32) (INT8) Byte & 0x8007F; }

// Up to ten attempts, each selecting the channel again before its read. After
// ten failures the channel is left as the last select write set it: the next
// user of the channel-select device writes its own mask before any read.
EFI_STATUS EFIAPI BoardIdNotify(EFI_PEI_SERVICES **PeiServices, EFI_PEI_NOTIFY_DESCRIPTOR *NotifyDescriptor,
                                VOID *Ppi) {
  CONST EFI_PEI_SERVICES **Services = (CONST EFI_PEI_SERVICES **) PeiServices;
  BUS_ACCESS_PPI *Bus;
  PCD_PPI *Pcd;
  EFI_STATUS Status;
  UINT8 Attempts;
  UINT8 Byte;

  (VOID) NotifyDescriptor;
  (VOID) Ppi;
  Status = LocateFirstPpi(Services, &gBusAccessPpiGuid, (VOID **) &Bus);
  if (EFI_ERROR(Status)) {
    return Status;
  }
  for (Attempts = 0;;) {
    Status = SelectChannel(Bus, Services, CHANNEL_BOARD_IDENTIFIER);
    if (!EFI_ERROR(Status)) {
      Byte = 0;
      Status = Bus->ReadByte(Services, BOARD_BUS, BOARD_ID_DEVICE_ADDRESS, 0, &Byte);
      if (!EFI_ERROR(Status)) {
        break;
      }
    }
    if (++Attempts == BOARD_ID_ATTEMPTS) {
      return Status;
    }
  }
  Pcd = GetPcdPpi();
  if (Pcd != NULL) {
    Pcd->Set32(PCD_BOARD_IDENTIFIER, BoardIdentifierPcdValue(Byte));
  }
  SelectChannel(Bus, Services, CHANNEL_NONE);
  return Status;
}
