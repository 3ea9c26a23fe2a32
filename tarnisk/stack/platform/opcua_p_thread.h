// Joinable threads of the platform layer. A thread record is created, then
// started with a function and an argument; deleting a started record waits
// until its function has returned (the owner must first make it leave its
// loop, or the delete never returns).
#pragma once

#include "opcua_statuscodes.h"

typedef OpcUa_Void (OpcUa_PfnThreadMain)(OpcUa_Void* argument);

struct OpcUa_P_Thread;

// A new record that runs nothing yet. *ppThread set NULL first;
// BadInvalidArgument for NULL; BadOutOfMemory. The caller owns the record.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Thread_Create(OpcUa_P_Thread** ppThread);

// Starts a system thread that calls pfnMain(argument) once. BadInvalidArgument
// for a NULL record or function, BadInvalidState for a record already
// started, BadResourceUnavailable when the system refuses a new thread (the
// record then stays not started). Good. The thread runs with the starter's
// signal mask plus SIGINT blocked: Ctrl-C is the host's, not the stack's.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Thread_Start(OpcUa_P_Thread* pThread, OpcUa_PfnThreadMain* pfnMain,
                                                    OpcUa_Void* argument);

// Joins the thread when it was started (blocking until its function has
// returned), frees the record and sets *ppThread NULL. NULL or NULL record:
// nothing. Must not be called from the thread itself.
OpcUa_Void OpcUa_P_Thread_Delete(OpcUa_P_Thread** ppThread);

// Suspends the calling thread for at least `msec` milliseconds.
OpcUa_Void OpcUa_P_Thread_Sleep(OpcUa_UInt32 msec);

// The calling thread's 32-bit system id.
OpcUa_UInt32 OpcUa_P_Thread_GetCurrentThreadId();
