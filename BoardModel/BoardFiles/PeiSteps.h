// The PEI phase of a boot: the script steps that run in it (their names start
// with "pei-"), the dispatch of BoardPei's entry point, and the report of
// what BoardPei left behind.
#pragma once
#include <string>

#include "BoardFiles/ScriptContext.h"

inline bool IsPeiStep(const std::string &Name) { return Name.rfind("pei-", 0) == 0; }
inline constexpr const char *kDispatchBoardPeiStep = "pei-dispatch-board-pei";

// The PEI dispatcher calls BoardPei's entry point.
void DispatchBoardPei(ScriptContext &C, const ScriptStep &Step);
// Platform modules install their PPIs (the notifications run at once).
void InstallBusAccessPpi(ScriptContext &C, const ScriptStep &Step);
void InstallChannelRecordPpi(ScriptContext &C, const ScriptStep &Step);
void InstallChannelApplyPpi(ScriptContext &C, const ScriptStep &Step);
// Another PEI module locates BOARD_HOOK_PPI and asks its two operations.
void PeiConsumerCallsBoardHook(ScriptContext &C, const ScriptStep &Step);

// Adds the BoardPei facts at the end of the PEI phase.
void ReportPeiPhase(ScriptContext &C);
