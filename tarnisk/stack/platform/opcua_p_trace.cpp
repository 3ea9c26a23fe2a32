/*
 * Writes trace messages to standard output, prefixed with the thread id and UTC time; setting up
 * and clearing do nothing.
 */
#include "opcua_p_trace.h"

#include <cstdio>

#include "opcua_p_datetime.h"
#include "opcua_p_thread.h"

OpcUa_StatusCode OpcUa_P_Trace_Initialize()
{
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Trace_Clear()
{
}

OpcUa_Void OpcUa_P_Trace(const OpcUa_CharA* message)
{
    if (message == nullptr)
    {
        return;
    }
    // Zeroed, with only 25 bytes offered, so the last byte stays NUL.
    char time[26] = {};
    (void)OpcUa_P_DateTime_GetStringFromDateTime(OpcUa_P_DateTime_UtcNow(), time, 25);
    std::printf("|%08X| %s %s", OpcUa_P_Thread_GetCurrentThreadId(), time, message);
    std::fflush(stdout);
}
