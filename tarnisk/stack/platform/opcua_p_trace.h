// Output end of the stack's trace: one line per call on standard output.
#pragma once

#include "opcua_statuscodes.h"

// Nothing to prepare; Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Trace_Initialize();
// Nothing to release.
OpcUa_Void OpcUa_P_Trace_Clear();

// Prints "|%08X| %s %s" (calling thread id, current UTC DateTime text, the
// message unchanged: it carries its own line feed) to standard output and
// flushes it. NULL is ignored. Lines of concurrent callers are whole lines
// (one stdio call each); the stack's trace front end serialises its callers.
OpcUa_Void OpcUa_P_Trace(const OpcUa_CharA* message);
