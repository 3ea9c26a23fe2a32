// Time: FILETIME (100 ns units since 1 January 1601 UTC), SYSTEMTIME, the
// millisecond tick, local time and its date/time texts.
//
// Local time follows the process time zone (the TZ environment variable, as
// the C library reads it), so tests can pin it. Local conversions use the
// offset in effect at the instant converted (also across a change to or from
// daylight saving time).
#pragma once

#include "kvwin/base.h"

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};
using LPFILETIME = FILETIME*;
using PFILETIME = FILETIME*;

struct SYSTEMTIME {
  WORD wYear;
  WORD wMonth;      // 1..12
  WORD wDayOfWeek;  // 0 = Sunday
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
};
using LPSYSTEMTIME = SYSTEMTIME*;
using PSYSTEMTIME = SYSTEMTIME*;

struct TIME_ZONE_INFORMATION {
  LONG Bias;  // minutes, UTC = local + Bias
  WCHAR StandardName[32];
  SYSTEMTIME StandardDate;  // wMonth 0: no daylight saving time
  LONG StandardBias;
  WCHAR DaylightName[32];
  SYSTEMTIME DaylightDate;
  LONG DaylightBias;
};
using LPTIME_ZONE_INFORMATION = TIME_ZONE_INFORMATION*;

// Milliseconds since an arbitrary start, as 32 bits that wrap after about
// 49.7 days: compute intervals as DWORD differences.
DWORD timeGetTime();
DWORD GetTickCount();
ULONGLONG GetTickCount64();

void GetSystemTime(LPSYSTEMTIME st);  // UTC now
void GetLocalTime(LPSYSTEMTIME st);
void GetSystemTimeAsFileTime(LPFILETIME ft);

// FALSE (ERROR_INVALID_PARAMETER) for a FILETIME above 0x7FFFFFFFFFFFFFFF.
// Fills wDayOfWeek.
BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st);
// FALSE (ERROR_INVALID_PARAMETER) for fields out of range: year 1601..30827,
// month 1..12, day within the month, hour < 24, minute and second < 60,
// milliseconds < 1000. wDayOfWeek is ignored.
BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft);
BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local);
BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc);
// With a null zone: the process time zone. With a zone: its biases and
// yearly rules (day-of-week form: wDay is the week 1..5, 5 the last).
// FALSE (ERROR_INVALID_PARAMETER) for a zone whose rules are out of range.
BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, LPSYSTEMTIME local);
BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local, LPSYSTEMTIME utc);
// 64-bit compare: -1, 0, 1.
LONG CompareFileTime(const FILETIME* a, const FILETIME* b);

inline constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
inline constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
inline constexpr LCID LOCALE_NEUTRAL = 0x0000;
inline constexpr DWORD DATE_SHORTDATE = 0x1;
inline constexpr DWORD DATE_LONGDATE = 0x2;
inline constexpr DWORD TIME_NOSECONDS = 0x2;
inline constexpr DWORD TIME_FORCE24HOURFORMAT = 0x8;

// Formats a date with a picture (d, dd, ddd, dddd, M, MM, MMM, MMMM, y, yy,
// yyyy, and text in single quotes, '' for a quote) or, with a null picture,
// the locale's short date. English names for every locale. A null time
// means now (local). Returns the characters written including the
// terminator; with cch 0 the size needed. 0 with ERROR_INSUFFICIENT_BUFFER
// when buf is too small, ERROR_INVALID_PARAMETER for a bad date.
int GetDateFormatW(LCID lcid, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buf, int cch);
// Pictures h, hh (12-hour), H, HH, m, mm, s, ss, t, tt (AM/PM) and quotes.
int GetTimeFormatW(LCID lcid, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buf, int cch);
