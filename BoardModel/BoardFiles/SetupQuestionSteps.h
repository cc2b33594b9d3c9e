// Script steps of the setup-question parties and the report of the
// host-bridge registers that BoardDxe programs at load.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

#include "BoardFiles/ScriptContext.h"

void InstallSetupQuestionServiceStep(ScriptContext &C, const ScriptStep &Step);
void InstallSetupTriggerStep(ScriptContext &C, const ScriptStep &Step);

using RegisterValues = std::vector<std::pair<uint32_t, uint32_t>>;
RegisterValues ProgrammedRegisterValues(const Board &Target);
void ReportProgrammedRegisters(const RegisterValues &Before, const Board &Target, Report &Out);
