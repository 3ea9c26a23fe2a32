// Timer front end of the stack core: forwards to the platform timers
// (opcua_p_timer.h), whose contract applies.
#pragma once

#include "opcua_p_timer.h"

typedef OpcUa_P_Timer_Callback OpcUa_Timer_Callback;

[[nodiscard]] OpcUa_StatusCode OpcUa_Timer_Create(OpcUa_Timer* phTimer, OpcUa_UInt32 msecInterval,
                                                  OpcUa_Timer_Callback* fpTimerCallback,
                                                  OpcUa_Timer_Callback* fpKillCallback, OpcUa_Void* pvUserData);
[[nodiscard]] OpcUa_StatusCode OpcUa_Timer_Delete(OpcUa_Timer* phTimer);
