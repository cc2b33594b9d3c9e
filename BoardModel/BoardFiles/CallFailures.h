// The board-file section that makes chosen calls of the firmware fail:
//   call-failures: [{service: pei.LocatePpi, call: N, mode: error|warning|absent,
//                    status: EFI_NOT_FOUND|NUMBER}, ...]
// The service is a slot name as CallFaults counts it ("bs.CloseEvent",
// "pei.AllocatePool", "dxe-pcd.Get64", "bus.ReadByte", "smm.Communicate",
// ...); call counts from 1 from the start of the boot (1 when omitted); mode
// follows the status (error or warning) when omitted, error without either;
// status defaults to the service's usual one for the mode.
#pragma once
#include <string>

#include "BoardFiles/BoardFileReader.h"

void ApplyCallFailuresSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target);
// Arms one item of such a list for Service (the item's own service key is
// not read).
void ArmCallFailure(const BoardFileReader &R, const YAML::Node &Item, const std::string &Service, Board &Target);
// dxe-failures: {pool: [N, ...], services: [{service, status, call}, ...]}:
// allocations (counted from BoardDxe's load) and boot services that fail.
void ApplyDxeFailuresSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target);
