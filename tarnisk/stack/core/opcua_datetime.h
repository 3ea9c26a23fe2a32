// DateTime services of the stack core over the platform clock. DateTime is
// the signed count of 100 ns intervals since 1601-01-01 00:00 UTC
// (opcua_p_types.h); 0 is the null time. Stateless and thread-safe.
#pragma once

#include "opcua_p_datetime.h"
#include "opcua_statuscodes.h"

// The current UTC time.
OpcUa_DateTime OpcUa_DateTime_UtcNow();

// Writes the 24-character ISO 8601 text (see OpcUa_P_DateTime_GetStringFromDateTime).
// BadInvalidArgument unless the buffer is given and at least 25 bytes long;
// otherwise the platform's status.
[[nodiscard]] OpcUa_StatusCode OpcUa_DateTime_GetStringFromDateTime(OpcUa_DateTime value, OpcUa_CharA* buffer,
                                                                    OpcUa_UInt32 length);

// Parses an ISO 8601 text (see OpcUa_P_DateTime_GetDateTimeFromString).
// BadInvalidArgument for a NULL argument.
[[nodiscard]] OpcUa_StatusCode OpcUa_DateTime_GetDateTimeFromString(const OpcUa_CharA* text, OpcUa_DateTime* pValue);

// Seconds since 1970 and microseconds. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_DateTime_GetTimeOfDay(OpcUa_TimeVal* pValue);
