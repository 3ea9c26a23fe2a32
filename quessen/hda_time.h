// Time conversions of the HDA plug-in: serial date numbers of the host
// (days from 1 January of year 0, the fraction the time of day) to and from
// the UTC FILETIMEs of OPC HDA and the COM DATEs of values. Stateless, safe
// from any thread; local time follows the process time zone (TZ).
#pragma once

#include <string>

#include "kvwin/win32.h"

namespace quessen {

// Serial date number of 30 December 1899, the origin of the COM DATE.
inline constexpr double kComDateOrigin = 693960.0;

// Serial date number of a calendar date; fields roll over arithmetically.
// NaN when a field is not finite.
double dateToSerial(double year, double month, double day, double hour, double minute, double seconds);

// The local-time serial date number of a UTC FILETIME, to the millisecond.
// NaN when the FILETIME is outside the system's range.
double utcFileTimeToLocalSerial(const FILETIME& utc);

// The UTC FILETIME of a local-time serial date number. The time of day is
// rounded to the nearest millisecond, so a serial number for 06:30:15 gives
// exactly 06:30:15.000 (not 06:30:14.999). Returns false
// (and leaves *utc untouched) for a number that is not finite or names no
// date a FILETIME can hold.
[[nodiscard]] bool serialToUtcFileTime(double localSerial, FILETIME* utc);

// The serial date number of a COM DATE, exactly: DATE + 693960 for
// non-negative dates; for negative ones the whole part counts days back
// and the fraction is still the time of day (-1.25 is 29 December 1899,
// 06:00).
double comDateToSerial(DATE date);

// "yyyy/mm/dd hh:mm:ss" of a UTC FILETIME in local time (milliseconds
// dropped); "Not supported" for a null pointer, "" when it does not convert.
std::string localTimeText(const FILETIME* utc);

}  // namespace quessen
