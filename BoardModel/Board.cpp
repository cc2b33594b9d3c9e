/*
 * Wires the devices to ports and memory windows, starts the DXE and PEI cores on request, and
 * resolves 32-bit addresses against the DXE pool. Port and memory accesses go through the Devices
 * bus, and some devices reach back into the board through callbacks that capture this. Dxe, Pei
 * and PeiPpis throw until the matching start call has run.
 */
#include "Board.h"

#include <algorithm>

#include "Base/BoardError.h"
#include "Pcd.h"

// Bridge refers to a device that Pci holds, so Pci must stay declared before Bridge: members are
// initialised in declaration order.
Board::Board() : Bridge(static_cast<HostBridge &>(Pci.Add({0, 0, 0}, std::make_unique<HostBridge>(Log)))) {
  Devices.MapMmio(PCIE_WINDOW_BASE, PCIE_WINDOW_SIZE, Pci, "PCI configuration window");
  Devices.MapPorts(PCI_LEGACY_ADDRESS_PORT, 8, PciPorts);
  Bridge.SetBytes(0, 0x14508086, 4);
  Devices.MapPorts(kPostCodePort, 1, PostCodes);
  Devices.MapPorts(kTrapMarkerPort, 1, PostCodes);
  Devices.MapPorts(Uart.IoBase, 8, Uart);
  Devices.MapPorts(DebugMailboxReceiver::kPort, 1, Mailbox);
  Devices.MapPorts(DebugMailboxReceiver::kProgressPort, 1, Mailbox);
  Mailbox.ReadBytes = [this](uint32_t Address, uint32_t Length) { return ReadLow32(Address, Length); };
  Cpu.OnUnansweredSimulatorRequest = [this](uint32_t) { PostCodes.TrapWillNotReturn(); };
}

DxeCore &Board::StartDxe(Platform &Target) {
  DxeState = std::make_unique<DxeCore>(Target, Log);
  DxeState->PoolFill = PoolFill;
  uint64_t PcdTable = DxePcd.Publish(Target);
  DxeState->InstallFromOutside(PCD_PROTOCOL_GUID, PcdTable, "PCD driver");
  DxePcd.DescribeValue = [this](uint64_t Value) { return DxeState->NameAddress(Value); };
  Hobs.AtDxeStart(*DxeState, Target);
  S3.AtDxeStart(*DxeState, DxePcd, Target);
  return *DxeState;
}

DxeCore &Board::Dxe() {
  if (!DxeState) throw BoardError("the DXE phase has not started");
  return *DxeState;
}

void Board::PortWriteWithRegisters(uint32_t Edx, uint32_t Eax, uint32_t Ebx) {
  // Edx and Ebx stay latched only for this write: the normal path and the catch both unlatch, as
  // WritePort may throw.
  Mailbox.Latch(Edx, Ebx);
  // EAX is the low half of an address: traced by the pool block it falls in.
  std::string Where = "an address outside the pool";
  if (DxeState) {
    for (const PoolBlock &Block : DxeState->Heap().Blocks()) {
      // The block lends its upper half: with a block at 0x7F1200001000 and Eax 0x1010, Full is
      // 0x7F1200001010. Freed blocks take part here, unlike in ReadLow32.
      uint64_t Full = (Block.Address & ~uint64_t{0xFFFFFFFF}) | Eax;
      if (Full >= Block.Address && Full < Block.Address + std::max<uint64_t>(Block.Size, 1))
        Where = DxeState->NameAddress(Full);
    }
  }
  try {
    Devices.WritePort(uint16_t(Edx), 4, Eax, Where + " edx=" + Hex(Edx) + " ebx=" + Hex(Ebx));
  } catch (...) {
    Mailbox.Unlatch();
    throw;
  }
  Mailbox.Unlatch();
}

// The firmware hands a device only the low 32 bits of an address: it is
// taken to lie in the live pool block whose low half it matches.
std::optional<std::string> Board::ReadLow32(uint32_t Address, uint32_t Length) {
  if (!DxeState) return std::nullopt;
  for (const PoolBlock &Block : DxeState->Heap().Blocks()) {
    if (Block.Freed) continue;
    uint64_t Full = (Block.Address & ~uint64_t{0xFFFFFFFF}) | Address;
    // The whole range must fit in one block; a read that runs past the end is not cut short but
    // passes on to the next block.
    if (Full >= Block.Address && Full + Length <= Block.Address + Block.Size) {
      std::string Bytes(Length, '\0');
      DxeState->Mem().Read(Full, Bytes.data(), Length);
      return Bytes;
    }
  }
  return std::nullopt;
}

PeiCore &Board::StartPei(Platform &Target) {
  PeiState = std::make_unique<PeiCore>(Target, Log, PeiConfig.PoolSize);
  PeiState->PoolFill = PoolFill;
  PeiPpiState = std::make_unique<PeiBoardPpis>(Target, *PeiState, PeiBus, Log);
  // Kept so that ReadIdtBase answers with the PEI core's value; until then it returns 0.
  IdtBase = PeiState->IdtBase();
  if (PeiConfig.PcdPpi) PeiState->InstallFromOutside(PCD_PPI_GUID, PeiPcd.Publish(Target), "PCD module");
  return *PeiState;
}

PeiCore &Board::Pei() {
  if (!PeiState) throw BoardError("the PEI phase has not started");
  return *PeiState;
}

PeiBoardPpis &Board::PeiPpis() {
  // Called for its check: PeiPpiState is null until StartPei has run.
  Pei();
  return *PeiPpiState;
}
