// The system clock as an OPC UA DateTime (signed 100 ns units since
// 1601-01-01 00:00 UTC) and DateTime text in ISO 8601 form. Stateless and
// thread-safe.
#pragma once

#include <ctime>

#include "opcua_statuscodes.h"

struct OpcUa_TimeVal
{
    OpcUa_UInt32 uintSeconds;      // since 1970-01-01 00:00 UTC
    OpcUa_UInt32 uintMicroSeconds;
};

// Bytes a DateTime text needs: 24 characters and the NUL.
inline constexpr OpcUa_UInt32 OpcUa_P_DateTime_TextSize = 25;

// The current UTC time.
OpcUa_DateTime OpcUa_P_DateTime_UtcNow();

// The current time as seconds since 1970 and microseconds (millisecond
// resolution). NULL is ignored.
OpcUa_Void OpcUa_P_DateTime_GetTimeOfDay(OpcUa_TimeVal* pValue);

// The runtime's conversion of a local calendar time to seconds since
// 1970-01-01 00:00 UTC: fields out of range are normalised and written back
// to *pTime, tm_isdst -1 lets the runtime decide on daylight saving. -1 for
// NULL or a time the runtime cannot represent.
OpcUa_Int64 OpcUa_P_DateTime_MkTime(std::tm* pTime);

// The current calendar time in whole seconds since 1970-01-01 00:00 UTC.
// (Not a source of randomness: the crypto library seeds itself from the
// system.)
OpcUa_Int64 OpcUa_P_Time();

// *pDifference = b - a in 100 ns units (set 0 first). BadInvalidArgument for
// NULL or when b is earlier than a.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_DateTime_Difference(OpcUa_DateTime a, OpcUa_DateTime b,
                                                           OpcUa_UInt64* pDifference);

// *pSeconds = b - a rounded to the nearest second, halves up (set 0 first).
// BadInvalidArgument for NULL or when b is earlier than a; BadOutOfRange
// above 0xFFFFFFFF seconds.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_DateTime_DifferenceInSeconds(OpcUa_DateTime a, OpcUa_DateTime b,
                                                                    OpcUa_UInt32* pSeconds);

// Writes "YYYY-MM-DDThh:mm:ss.mmmZ" (24 characters and a NUL) into buffer.
// 0 gives "0001-01-01T00:00:00.000Z", the all-ones value (-1)
// "9999-12-23T11:59:59.999Z". Bad (0x80000000) for a NULL buffer, a buffer
// below 25 bytes (an empty text is written when size > 0), and any other
// negative value or one whose year has five digits.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_DateTime_GetStringFromDateTime(OpcUa_DateTime value, OpcUa_StringA buffer,
                                                                      OpcUa_UInt32 size);

// Parses "YYYY-MM-DDThh:mm:ss[.fff...](Z|+hh|-hh|+hh:mm|-hh:mm)" (the T and Z
// in either case) into a UTC DateTime. The fraction is a decimal fraction of
// a second (".5" is 500 ms; digits past the third are dropped); a zone offset
// may carry minutes, and hour 24 is midnight of the next day.
// BadInvalidArgument: NULL argument. BadSyntaxError: length outside 20..50,
// separators out of place, no zone, a non-digit in the fraction or the
// offset, text after the zone. BadOutOfRange: year outside 1601..30827,
// month 1..12, day 1..31, hour 0..24, minute 0..60, second 0..60, offset
// hours outside -12..12 or offset minutes above 59. Bad (0x80000000): a
// calendar time that does not exist (minute or second 60, February 30) or a
// result before 1601 or after 30827. *pValue is written only on success.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_DateTime_GetDateTimeFromString(const OpcUa_CharA* text,
                                                                      OpcUa_DateTime* pValue);
