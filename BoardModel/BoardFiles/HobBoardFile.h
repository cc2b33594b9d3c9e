// The board-file sections of the heap buffers PEI hands over: hob-list (the
// HOB list in the configuration table) and heap-list-owner (another driver's
// heap list, published before BoardDxe loads).
#pragma once
#include "BoardFiles/BoardFileReader.h"

void ApplyHobListSection(const BoardFileReader &Reader, const YAML::Node &Section, Board &Target);
void ApplyHeapListOwnerSection(const BoardFileReader &Reader, const YAML::Node &Section, Board &Target);
