// CHANNEL_RECORD_PPI: the platform's register of bus channels behind a
// channel-select device, and the opaque records that describe them.
#pragma once
#include "Guid/BoardGuids.h"
#include "Pi/PiPeiServices.h"

// Contents belong to the platform; the board code only passes records on.
typedef struct {
  UINT8 Opaque[36];
} CHANNEL_RECORD;
static_assert(sizeof(CHANNEL_RECORD) == 36, "a channel record is 36 bytes");

typedef EFI_STATUS(EFIAPI *CHANNEL_RECORD_GET_RECORDS)(CHANNEL_RECORD *RecordA, CHANNEL_RECORD *RecordB,
                                                       CHANNEL_RECORD *RecordC);
// SelectAddress is the channel-select device's address in 8-bit form.
typedef EFI_STATUS(EFIAPI *CHANNEL_RECORD_REGISTER_CHANNEL)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus,
                                                            UINT8 SelectAddress, UINT8 ChannelMask, UINT32 Number);

typedef struct {
  CHANNEL_RECORD_GET_RECORDS GetChannelRecords;
  CHANNEL_RECORD_REGISTER_CHANNEL RegisterChannel;
} CHANNEL_RECORD_PPI;

enum CHANNEL_RECORD_PPI_SLOT { ChannelRecordGetRecords, ChannelRecordRegisterChannel, ChannelRecordSlotCount };
static_assert(sizeof(CHANNEL_RECORD_PPI) == ChannelRecordSlotCount * sizeof(VOID *), "two slots");
