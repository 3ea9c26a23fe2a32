// Time conversions of the HDA plug-in (see hda_time.h).
#include "hda_time.h"

#include <cmath>
#include <cstdio>
#include <limits>

namespace quessen {

namespace {

// Days before the first of each month in an ordinary year.
constexpr double kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// One row for ordinary years and one for leap years. The 13th entry lets splitDay read row[k + 1]
// even for December.
constexpr int kCumulativeDays[2][13] = {{0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
                                        {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};
// Serial numbers beyond this name years no SYSTEMTIME holds.
constexpr double kSerialLimit = 4.0e6;
// 24 × 3600 × 1000 = 86,400,000 ms.
constexpr long long kMsPerDay = 86400000;

// Uses the Gregorian rule: 1900 is not a leap year, 2000 is.
bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Counts the days in years 0 to y−1, with year 0 counted as a leap year. For example, y = 1 gives
// 366, and y = 2000 gives 730485.
double daysBeforeYear(double y) {
  return std::ceil(y * 0.25) + y * 365 - std::ceil(y * 0.01) + std::ceil(y * 0.0025);
}

// Year, month and day of a whole serial day number (>= 1).
void splitDay(double n, int& year, int& month, int& day) {
  double y = std::floor(n / 365.2425);
  double r = n - daysBeforeYear(y);
  // The quotient can land on the next year and leave r at 0. For example, n = 730485 (31 Dec 1999)
  // gives y = 2000 and r = 0, so it steps back to 1999 with r = 365.
  if (r <= 0) {
    y -= 1;
    r = n - daysBeforeYear(y);
  }
  year = static_cast<int>(y);
  const int* row = kCumulativeDays[isLeapYear(year) ? 1 : 0];
  // r/29 − 1 never overshoots, and one step up corrects it. For example, r = 60 in an ordinary
  // year gives k = 1, then 60 > 59 makes k = 2, so the date is 1 March.
  int k = static_cast<int>(r / 29 - 1);
  if (k < 0) k = 0;
  if (k > 11) k = 11;
  if (k < 11 && r > row[k + 1]) ++k;
  month = k + 1;
  day = static_cast<int>(r - row[k]);
}

}  // namespace

double dateToSerial(double year, double month, double day, double hour, double minute, double seconds) {
  if (!std::isfinite(year) || !std::isfinite(month) || !std::isfinite(day) || !std::isfinite(hour) ||
      !std::isfinite(minute) || !std::isfinite(seconds))
    return std::numeric_limits<double>::quiet_NaN();
  // Months outside 1–12 carry into the year. Month 14 becomes February of the next year, and month
  // 0 becomes December of the year before.
  double monthIndex = std::trunc(month - 1);
  double leapMonth = month;
  if (monthIndex < 0 || monthIndex > 11) {
    const double years = std::floor(monthIndex / 12);
    year += years;
    monthIndex -= years * 12;
    leapMonth = monthIndex + 1;
  }
  // Non-finite inputs and years beyond the int range give NaN, so the int cast in isLeapYear stays
  // defined.
  if (std::fabs(year) > 2147483647.0) return std::numeric_limits<double>::quiet_NaN();
  const double y = year;
  // Uses the same day count as daysBeforeYear plus the day, so 1 Jan 2000 gives 730485 + 0 + 1 =
  // 730486. splitDay reads that value back the same way.
  double days = std::ceil(y * 0.25) + y * 365 - std::ceil(y / 100) + std::ceil(y / 400) +
                kDaysBefore[static_cast<int>(monthIndex)] + day;
  if (leapMonth > 2 && isLeapYear(static_cast<int>(y))) days += 1;
  return days + (hour * 3600 + minute * 60 + seconds) / 86400;
}

// Converts UTC to the current time zone's local time, keeping milliseconds in the fraction. It
// returns NaN if either conversion fails.
double utcFileTimeToLocalSerial(const FILETIME& utc) {
  SYSTEMTIME st{}, local{};
  if (!FileTimeToSystemTime(&utc, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &local))
    return std::numeric_limits<double>::quiet_NaN();
  return dateToSerial(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute,
                      local.wSecond + local.wMilliseconds / 1000.0);
}

bool serialToUtcFileTime(double localSerial, FILETIME* utc) {
  if (!utc || !std::isfinite(localSerial) || localSerial < 1 || localSerial > kSerialLimit) return false;
  // The time of day in whole milliseconds, rounded: a serial number near
  // 7e5 days carries its fraction only to about 10 microseconds, so
  // truncating would turn 06:30:15 into 06:30:14.999. FILETIMEs made here
  // keep milliseconds, as SYSTEMTIME does.
  double whole = std::floor(localSerial);
  long long ms = std::llround((localSerial - whole) * static_cast<double>(kMsPerDay));
  // Rounding can reach a whole day, for example a fraction of 0.9999999999. It then becomes
  // 00:00:00.000 of the next day.
  if (ms >= kMsPerDay) {
    whole += 1;
    ms -= kMsPerDay;
  }
  int year, month, day;
  splitDay(whole, year, month, day);
  // Years outside 1601–30827 cannot be turned into a FILETIME, so they return false.
  if (year < 1601 || year > 30827) return false;
  const long long seconds = ms / 1000;
  SYSTEMTIME st{};
  st.wYear = static_cast<WORD>(year);
  st.wMonth = static_cast<WORD>(month);
  st.wDay = static_cast<WORD>(day);
  st.wHour = static_cast<WORD>(seconds / 3600);
  st.wMinute = static_cast<WORD>(seconds / 60 % 60);
  st.wSecond = static_cast<WORD>(seconds % 60);
  st.wMilliseconds = static_cast<WORD>(ms % 1000);
  FILETIME local{};
  SYSTEMTIME normal{}, utcTime{};
  FILETIME result{};
  // The round trip through FILETIME gives back a SYSTEMTIME with every field filled in by the
  // system, including wDayOfWeek, which st leaves at 0. Only after that is the local time turned
  // into UTC.
  if (!SystemTimeToFileTime(&st, &local) || !FileTimeToSystemTime(&local, &normal) ||
      !TzSpecificLocalTimeToSystemTime(nullptr, &normal, &utcTime) || !SystemTimeToFileTime(&utcTime, &result))
    return false;
  *utc = result;
  return true;
}

// A negative COM date keeps its whole days below the origin, while its fraction is still a
// positive time of day. For example, −1.25 gives kComDateOrigin − 1 + 0.25.
double comDateToSerial(DATE date) {
  if (!std::isfinite(date)) return std::numeric_limits<double>::quiet_NaN();
  if (date >= 0) return kComDateOrigin + date;
  const double days = std::trunc(date);
  return kComDateOrigin + days + (days - date);
}

// Returns "Not supported" for a null time and an empty text when conversion fails. Milliseconds
// are dropped.
std::string localTimeText(const FILETIME* utc) {
  if (!utc) return "Not supported";
  SYSTEMTIME st{}, local{};
  if (!FileTimeToSystemTime(utc, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &local)) return "";
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d", local.wYear, local.wMonth, local.wDay,
                local.wHour, local.wMinute, local.wSecond);
  return text;
}

}  // namespace quessen
