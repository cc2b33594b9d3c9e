// The board-file sections of the PEI phase:
//   pei:   {pool-size: BYTES, pcd-ppi: true|false}
//   bus-5: {devices: {ADDRESS: {REGISTER: VALUE, ...}, ...},
//           faults: [{access: read|write, device: ADDRESS, register: R, value: V,
//                     skip: N, count: N, status: EFI_DEVICE_ERROR|NUMBER}, ...]}
#pragma once
#include "BoardFiles/BoardFileReader.h"

void ApplyPeiSection(const BoardFileReader &R, const YAML::Node &Node, Board &Target);
void ApplyBus5Section(const BoardFileReader &R, const YAML::Node &Node, Board &Target);
