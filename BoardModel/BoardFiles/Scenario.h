// Drives a board through a boot: the modules' entry points, then the board
// file's script of platform events, and writes what it saw into a report.
// The host build and the emulator both run boots through here.
#pragma once
#include <string>

#include "BoardFiles/ScriptContext.h"

// Runs the PEI phase (when a PEI entry is given), the DXE entry point and the
// script; returns the report.
Report Boot(Board &Target, const BoardFile &File, BootTarget Modules);
// The same, adding to Out as the boot goes, so that a boot that throws leaves
// the report of what happened before.
void Boot(Board &Target, const BoardFile &File, BootTarget Modules, Report &Out);

bool IsKnownScriptStep(const std::string &Name);
// Refuses script steps whose arguments the board could not carry out (a
// BoardError naming the line), once the board's sections are applied.
void CheckScript(const BoardFile &File, const Board &Target);
std::string KnownScriptSteps();
