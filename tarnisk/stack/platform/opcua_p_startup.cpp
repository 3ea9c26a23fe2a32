#include "opcua_p_startup.h"

#include "opcua_p_buildinfo.h"
#include "opcua_p_timer.h"

OpcUa_StatusCode OpcUa_P_Initialize()
{
    OpcUa_ReturnErrorIfBad(OpcUa_P_Timer_Initialize());
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_Clean()
{
    OpcUa_P_ResetBuildInfo();
    return OpcUa_Good;
}
