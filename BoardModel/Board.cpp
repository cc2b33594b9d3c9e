#include "Board.h"

#include "BoardError.h"
#include "Pcd.h"

Board::Board() : Bridge(static_cast<HostBridge &>(Pci.Add({0, 0, 0}, std::make_unique<HostBridge>(Log)))) {
  Devices.MapMmio(PCIE_WINDOW_BASE, PCIE_WINDOW_SIZE, Pci, "PCI configuration window");
  Devices.MapPorts(PCI_LEGACY_ADDRESS_PORT, 8, PciPorts);
  Bridge.SetBytes(0, 0x14508086, 4);
  Devices.MapPorts(kPostCodePort, 1, PostCodes);
  Devices.MapPorts(kTrapMarkerPort, 1, PostCodes);
  Cpu.OnUnansweredSimulatorRequest = [this](uint32_t) { PostCodes.TrapWillNotReturn(); };
}

DxeCore &Board::StartDxe(Platform &Target) {
  DxeState = std::make_unique<DxeCore>(Target, Log);
  uint64_t PcdTable = DxePcd.Publish(Target);
  DxeState->InstallFromOutside(PCD_PROTOCOL_GUID, PcdTable, "PCD driver");
  return *DxeState;
}

DxeCore &Board::Dxe() {
  if (!DxeState) throw BoardError("the DXE phase has not started");
  return *DxeState;
}
