// The board: every device and core service that the firmware meets, and the
// trace of what it did. The host build, the emulator and the command line
// all drive this one model.
#pragma once
#include <memory>
#include <optional>

#include "Base/Bus.h"
#include "Base/CallFaults.h"
#include "Base/PcdDatabase.h"
#include "Base/Trace.h"
#include "Devices/DebugMailboxReceiver.h"
#include "Devices/DeviceBus.h"
#include "Devices/PostCodePorts.h"
#include "Devices/Processor.h"
#include "Devices/Uart16550.h"
#include "Dxe/DxeCore.h"
#include "Hal/Hosted/HostedHardware.h"
#include "Parties/HeapHobs.h"
#include "Parties/S3Platform.h"
#include "Parties/SetupQuestionService.h"
#include "Pci/HostBridge.h"
#include "Pci/PciConfigSpace.h"
#include "Pci/PciLegacyPorts.h"
#include "Pei/PeiBoardPpis.h"
#include "Pei/PeiCore.h"

class Board final : public HostedHardware {
public:
  Board();
  Board(const Board &) = delete;
  Board &operator=(const Board &) = delete;

  Trace Log;
  // Every service call the firmware makes is counted here; any can be made to fail.
  CallFaults Faults{Log};
  Bus Devices{Log};
  PciConfigSpace Pci;
  PciLegacyPorts PciPorts{Pci};
  HostBridge &Bridge;
  Processor Cpu{Log};
  PostCodePorts PostCodes;
  PcdDatabase DxePcd{"DXE", Log};
  PcdDatabase PeiPcd{"PEI", Log};
  SetupQuestionService SetupQuestions{Log};
  Uart16550 Uart;
  DebugMailboxReceiver Mailbox{Cpu, Log};
  HeapHobs Hobs;
  S3Platform S3{Log};
  // What fills pool memory when the DXE and PEI cores and the SMM buffer
  // provider hand it out, and the emulator's stack before every run of the
  // images: memory is never handed out clean.
  uint8_t PoolFill = 0x5A;

  // Brings up the DXE core on the platform that runs BoardDxe, with the PCD
  // protocol installed, as the DXE dispatcher would find it.
  DxeCore &StartDxe(Platform &Target);
  DxeCore &Dxe();
  bool DxeStarted() const { return DxeState != nullptr; }

  // The PEI phase: bus 5 behind the bus-access PPI, the PEI core's settings,
  // and the core brought up on the platform that runs BoardPei with the PCD
  // PPI installed (unless the settings leave it out).
  DeviceBus PeiBus{Log};
  PeiSettings PeiConfig;
  PeiCore &StartPei(Platform &Target);
  PeiCore &Pei();
  PeiBoardPpis &PeiPpis();
  bool PeiStarted() const { return PeiState != nullptr; }

  // HostedHardware: what the facade of the host build (and the emulator's
  // instruction hooks) reach.
  uint64_t PortRead(uint16_t Port, unsigned Size) override { return Devices.ReadPort(Port, Size); }
  void PortWrite(uint16_t Port, unsigned Size, uint64_t Value) override { Devices.WritePort(Port, Size, Value); }
  void PortWriteWithRegisters(uint32_t Edx, uint32_t Eax, uint32_t Ebx) override;
  uint64_t MemoryRead(uint64_t Address, unsigned Size) override { return Devices.ReadMemory(Address, Size); }
  void MemoryWrite(uint64_t Address, unsigned Size, uint64_t Value) override {
    Devices.WriteMemory(Address, Size, Value);
  }
  uint64_t ReadMsr(uint32_t Index) override { return Cpu.ReadMsr(Index); }
  void WriteMsr(uint32_t Index, uint64_t Value) override { Cpu.WriteMsr(Index, Value); }
  uint64_t ReadRegister(ProcessorRegister Register) override { return Cpu.ReadRegister(Register); }
  void WriteRegister(ProcessorRegister Register, uint64_t Value) override { Cpu.WriteRegister(Register, Value); }
  uint64_t ReadTsc() override { return Cpu.ReadTsc(); }
  void Pause() override { Cpu.Pause(); }
  void Cpuid(CpuidRegisters &Registers) override { Cpu.Cpuid(Registers); }
  uint64_t ReadIdtBase() override { return IdtBase; }

  uint64_t IdtBase = 0;
  // Length bytes at the pool address whose low 32 bits are Address.
  std::optional<std::string> ReadLow32(uint32_t Address, uint32_t Length);

private:
  std::unique_ptr<DxeCore> DxeState;
  std::unique_ptr<PeiCore> PeiState;
  std::unique_ptr<PeiBoardPpis> PeiPpiState;
};
