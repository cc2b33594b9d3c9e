// The channel-select device on bus 5, shared by both notifications.
#include "BoardPei.h"

PEI_CALL EFI_STATUS SelectChannel(BUS_ACCESS_PPI *Bus, CONST EFI_PEI_SERVICES **PeiServices, UINT8 Mask) {
  return Bus->WriteByte(PeiServices, BOARD_BUS, CHANNEL_SELECT_ADDRESS, CHANNEL_SELECT_REGISTER, Mask);
}
