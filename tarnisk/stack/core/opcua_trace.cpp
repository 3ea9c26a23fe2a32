/*
 * One mutex and one line buffer are shared by all callers. Initialize creates the mutex once, and
 * Trace and both setters do nothing until it exists. Each print checks the filter, formats and
 * outputs while holding the mutex, so messages never interleave and a level change never lands
 * partway through a check.
 */
#include "opcua_trace.h"

#include <cstdarg>

#include "opcua_configuration.h"
#include "opcua_mutex.h"
#include "opcua_p_string.h"
#include "opcua_p_trace.h"

namespace {

// Guarded by g_traceMutex once it exists. The mutex handle itself is written
// only by Initialize and Clear, which run while no other thread traces.
OpcUa_Mutex g_traceMutex = nullptr;
// Holds one byte beyond the longest message, so the terminator written after formatting always
// fits: 199 characters plus the NUL fill 200 bytes.
OpcUa_CharA g_line[OpcUa_Trace_MaxMessageLength + 1];

} // namespace

OpcUa_StatusCode OpcUa_Trace_Initialize()
{
    // A second Initialize keeps the existing mutex and only starts the platform output again.
    if (g_traceMutex == nullptr)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_Mutex_Create(&g_traceMutex));
    }
    return OpcUa_P_Trace_Initialize();
}

OpcUa_Void OpcUa_Trace_Clear()
{
    OpcUa_Mutex_Delete(&g_traceMutex);
    OpcUa_P_Trace_Clear();
}

OpcUa_Boolean OpcUa_Trace(OpcUa_UInt32 level, const OpcUa_CharA* format, ...)
{
    if (g_traceMutex == nullptr || format == nullptr)
    {
        return OpcUa_False;
    }
    OpcUa_Mutex_Lock(g_traceMutex);
    // The filter is read under the mutex because the setters write these configuration fields
    // under it. Warning (0x10) against a mask of 0x30 shares a bit and prints; against 0x07 it
    // returns false.
    if (!OpcUa_ProxyStubConfiguration.TraceEnabled || (level & OpcUa_ProxyStubConfiguration.TraceLevel) == 0)
    {
        OpcUa_Mutex_Unlock(g_traceMutex);
        return OpcUa_False;
    }
    va_list args;
    va_start(args, format);
    (void)OpcUa_P_String_vsnprintf(g_line, OpcUa_Trace_MaxMessageLength, format, args);
    va_end(args);
    g_line[OpcUa_Trace_MaxMessageLength] = '\0'; // a cut message has no NUL of its own
    OpcUa_P_Trace(g_line);
    OpcUa_Mutex_Unlock(g_traceMutex);
    return OpcUa_True;
}

OpcUa_Void OpcUa_Trace_SetTraceLevel(OpcUa_UInt32 level)
{
    if (g_traceMutex == nullptr)
    {
        return;
    }
    OpcUa_Mutex_Lock(g_traceMutex);
    OpcUa_ProxyStubConfiguration.TraceLevel = level;
    OpcUa_Mutex_Unlock(g_traceMutex);
}

OpcUa_Void OpcUa_Trace_SetTraceOutput(OpcUa_Boolean enabled)
{
    if (g_traceMutex == nullptr)
    {
        return;
    }
    OpcUa_Mutex_Lock(g_traceMutex);
    OpcUa_ProxyStubConfiguration.TraceEnabled = enabled;
    OpcUa_Mutex_Unlock(g_traceMutex);
}
