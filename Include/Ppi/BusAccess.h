// BUS_ACCESS_PPI: byte access to the devices on the board's serial buses,
// provided by the platform. Addresses are 7-bit device addresses.
#pragma once
#include "Guid/BoardGuids.h"
#include "Pi/PiPeiServices.h"

typedef EFI_STATUS(EFIAPI *BUS_ACCESS_WRITE_BYTE)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Address,
                                                  UINT8 Register, UINT8 Data);
typedef EFI_STATUS(EFIAPI *BUS_ACCESS_READ_BYTE)(CONST EFI_PEI_SERVICES **PeiServices, UINT8 Bus, UINT8 Address,
                                                 UINT8 Register, UINT8 *Data);

typedef struct {
  VOID *Slot0; // a platform operation that the board code does not use
  BUS_ACCESS_WRITE_BYTE WriteByte;
  BUS_ACCESS_READ_BYTE ReadByte;
} BUS_ACCESS_PPI;

enum BUS_ACCESS_PPI_SLOT { BusAccessSlot0, BusAccessWriteByte, BusAccessReadByte, BusAccessSlotCount };
static_assert(sizeof(BUS_ACCESS_PPI) == BusAccessSlotCount * sizeof(VOID *), "three slots");
static_assert(__builtin_offsetof(BUS_ACCESS_PPI, ReadByte) == BusAccessReadByte * sizeof(VOID *), "ReadByte slot");
