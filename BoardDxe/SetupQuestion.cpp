// Setup-question notification and host-bridge register programming.
#include "BoardDxe.h"

VOID RegisterSetupQuestionNotify(VOID) {}

VOID ProgramIndirectRegisters(VOID) {}
