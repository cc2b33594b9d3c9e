#pragma once

struct ScriptContext;
// Adds the POST codes, the serial console text and the mailbox signals of a
// finished boot to the report.
void ReportDebugOutput(ScriptContext &Context);
