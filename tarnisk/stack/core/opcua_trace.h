// The stack's trace: one function through which every part of the stack
// reports progress and failures. A message prints when its level mask shares
// a bit with TraceLevel of OpcUa_ProxyStubConfiguration and TraceEnabled is
// set; it then goes to the platform trace output as one line (the message
// carries its own line feed and begins with the sending function's name).
// Thread-safe: the trace mutex serialises the filter, the one shared 200-byte
// line buffer and the output. The output must not trace.
#pragma once

#include "opcua_statuscodes.h"

inline constexpr OpcUa_UInt32 OpcUa_TraceLevel_System = 0x01;  // system errors that are no failures
inline constexpr OpcUa_UInt32 OpcUa_TraceLevel_Debug = 0x02;   // step-by-step progress
inline constexpr OpcUa_UInt32 OpcUa_TraceLevel_Info = 0x04;    // notable decisions, start-up notes
inline constexpr OpcUa_UInt32 OpcUa_TraceLevel_Warning = 0x10; // unexpected but survivable
inline constexpr OpcUa_UInt32 OpcUa_TraceLevel_Error = 0x20;   // failed operations, refused input

// Longest message printed: the rest of a longer one is cut.
inline constexpr OpcUa_UInt32 OpcUa_Trace_MaxMessageLength = 199;

// Creates the trace mutex (its failure is returned), then starts the platform
// output. Called once by the stack start-up before any other thread traces.
[[nodiscard]] OpcUa_StatusCode OpcUa_Trace_Initialize();

// Deletes the trace mutex and stops the platform output; tracing then prints
// nothing. Called by the stack shut-down when no other thread traces.
OpcUa_Void OpcUa_Trace_Clear();

// Formats and prints one message; true when it was printed. False (nothing
// printed) before OpcUa_Trace_Initialize, after OpcUa_Trace_Clear, with the
// trace switched off or a level sharing no bit with the mask.
OpcUa_Boolean OpcUa_Trace(OpcUa_UInt32 level, const OpcUa_CharA* format, ...) __attribute__((format(printf, 2, 3)));

// Under the trace mutex, set the level mask / the switch of the
// configuration; nothing while the trace is not initialised.
OpcUa_Void OpcUa_Trace_SetTraceLevel(OpcUa_UInt32 level);
OpcUa_Void OpcUa_Trace_SetTraceOutput(OpcUa_Boolean enabled);
