// CHANNEL_APPLY_PPI: hands a channel record of the channel-record PPI back
// to the platform for one channel of a channel-select device.
#pragma once
#include "Ppi/ChannelRecord.h"

typedef EFI_STATUS(EFIAPI *CHANNEL_APPLY_RECORD)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 SelectAddress,
                                                 UINT8 ChannelMask, CHANNEL_RECORD *Record, UINT32 Count);

typedef struct {
  CHANNEL_APPLY_RECORD ApplyChannelRecord;
} CHANNEL_APPLY_PPI;

enum CHANNEL_APPLY_PPI_SLOT { ChannelApplyRecord, ChannelApplySlotCount };
static_assert(sizeof(CHANNEL_APPLY_PPI) == ChannelApplySlotCount * sizeof(VOID *), "one slot");
