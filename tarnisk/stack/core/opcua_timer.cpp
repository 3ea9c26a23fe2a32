/*
 * Thin forwarders: creating and deleting a timer pass every argument unchanged to the platform
 * timer functions and return the platform's status as it is.
 */
#include "opcua_timer.h"

OpcUa_StatusCode OpcUa_Timer_Create(OpcUa_Timer* phTimer, OpcUa_UInt32 msecInterval,
                                    OpcUa_Timer_Callback* fpTimerCallback, OpcUa_Timer_Callback* fpKillCallback,
                                    OpcUa_Void* pvUserData)
{
    return OpcUa_P_Timer_Create(phTimer, msecInterval, fpTimerCallback, fpKillCallback, pvUserData);
}

OpcUa_StatusCode OpcUa_Timer_Delete(OpcUa_Timer* phTimer)
{
    return OpcUa_P_Timer_Delete(phTimer);
}
