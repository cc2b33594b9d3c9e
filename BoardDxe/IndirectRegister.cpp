// The host bridge's indirect register space: extended index, index and data
// registers at 0xC0, 0xC4 and 0xC8 of bus 0, device 0, function 0. Every
// access writes both index registers again.
#include "BoardDxe.h"
#include "Hal.h"

#define INDIRECT_EXTENDED_INDEX (PCIE_ECAM_BASE + 0xC0)
#define INDIRECT_INDEX (PCIE_ECAM_BASE + 0xC4)
#define INDIRECT_DATA (PCIE_ECAM_BASE + 0xC8)

UINT32 IndirectRegisterRead(UINT32 Address) {
  HalMmioWrite32(INDIRECT_EXTENDED_INDEX, 0);
  HalMmioWrite32(INDIRECT_INDEX, Address);
  return HalMmioRead32(INDIRECT_DATA);
}

VOID IndirectRegisterWrite(UINT32 Address, UINT32 Value) {
  HalMmioWrite32(INDIRECT_EXTENDED_INDEX, 0);
  HalMmioWrite32(INDIRECT_INDEX, Address);
  HalMmioWrite32(INDIRECT_DATA, Value);
}
