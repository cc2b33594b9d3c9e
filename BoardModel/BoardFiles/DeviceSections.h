// The board-file sections of the processor and the UART.
#pragma once
#include "BoardFiles/BoardFileReader.h"

// processor: CPUID behaviour, time-stamp counter step and start, MSRs and the
// debug and control registers at power-on.
void ApplyProcessorSection(const BoardFileReader &Reader, const YAML::Node &Section, Board &Target);
// uart: transmit model, line status timing and an optional memory-mapped base.
void ApplyUartSection(const BoardFileReader &Reader, const YAML::Node &Section, Board &Target);
