/*
 * Thin front ends over the platform date-time functions, each checking its arguments before the
 * platform call.
 */
#include "opcua_datetime.h"

OpcUa_DateTime OpcUa_DateTime_UtcNow()
{
    return OpcUa_P_DateTime_UtcNow();
}

OpcUa_StatusCode OpcUa_DateTime_GetStringFromDateTime(OpcUa_DateTime value, OpcUa_CharA* buffer, OpcUa_UInt32 length)
{
    // A NULL or too-short buffer is refused before the platform writes its fixed-size text into
    // it.
    if (buffer == nullptr || length < OpcUa_P_DateTime_TextSize)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_P_DateTime_GetStringFromDateTime(value, buffer, length);
}

OpcUa_StatusCode OpcUa_DateTime_GetDateTimeFromString(const OpcUa_CharA* text, OpcUa_DateTime* pValue)
{
    OpcUa_ReturnErrorIfArgumentNull(text);
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    return OpcUa_P_DateTime_GetDateTimeFromString(text, pValue);
}

OpcUa_StatusCode OpcUa_DateTime_GetTimeOfDay(OpcUa_TimeVal* pValue)
{
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    // The platform call returns no status, so a non-NULL pointer always gives Good.
    OpcUa_P_DateTime_GetTimeOfDay(pValue);
    return OpcUa_Good;
}
