// CConverter: time conversions between serial date numbers, date vectors,
// FILETIME, SYSTEMTIME, COM DATE and the data-log time text.
#include <charconv>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "converter.h"

namespace {

// Days before the first of each month.
constexpr double kDaysBefore[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
// Per year kind (ordinary, leap): days before each month; entry 12 is the
// length of the year.
constexpr int kCumulativeDays[2][14] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365, 0},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366, 0}};

// Years beyond this do not fit the 32-bit year of the calendar arithmetic.
constexpr double kYearLimit = 2147483647.0;
constexpr double kSerialLimit = 7.0e11;  // about 1.9e9 years

bool isLeapYear(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days from 1 January of year 0 to 31 December of year y - 1 (the splitting
// operation's own form of the sum).
double daysBeforeYear(double y) {
  return std::ceil(y * 0.25) + y * 365 - std::ceil(y * 0.01) + std::ceil(y * 0.0025);
}

vkArray dateVector(double year, double month, double day, double hour, double minute, double seconds) {
  vkArray row = vkCreateDoubleMatrix(1, 6, vkREAL);
  double* p = vkGetPr(row);
  p[0] = year;
  p[1] = month;
  p[2] = day;
  p[3] = hour;
  p[4] = minute;
  p[5] = seconds;
  return row;
}

}  // namespace

double CConverter::dateToSerial(double year, double month, double day, double hour, double minute,
                                double seconds) {
  if (!std::isfinite(year) || !std::isfinite(month) || !std::isfinite(day) || !std::isfinite(hour) ||
      !std::isfinite(minute) || !std::isfinite(seconds))
    return std::numeric_limits<double>::quiet_NaN();
  double monthIndex = std::trunc(month - 1);
  double leapMonth = month;
  if (monthIndex < 0 || monthIndex > 11) {
    // The month indexes the table: one outside 1..12 rolls into the years.
    const double years = std::floor(monthIndex / 12);
    year += years;
    monthIndex -= years * 12;
    leapMonth = monthIndex + 1;
  }
  if (std::fabs(year) > kYearLimit) return std::numeric_limits<double>::quiet_NaN();
  const double y = year;
  double days = std::ceil(y * 0.25) + y * 365 - std::ceil(y / 100) + std::ceil(y / 400) +
                kDaysBefore[static_cast<int>(monthIndex)] + day;
  if (leapMonth > 2 && isLeapYear(static_cast<int>(y))) days += 1;
  return days + (hour * 3600 + minute * 60 + seconds) / 86400;
}

namespace {

// The split of a serial date number; false when it holds no date.
bool split(double x, int& year, int& month, int& day, int& hour, int& minute, double& seconds) {
  year = month = day = hour = minute = 0;
  seconds = 0;
  if (!std::isfinite(x)) {
    seconds = std::numeric_limits<double>::quiet_NaN();
    return false;
  }
  if (std::fabs(x) > kSerialLimit) return false;
  double days;
  if (x != std::floor(x)) {
    const double t = x * 86400;
    const double m = std::floor(t / 60);
    seconds = t - m * 60;
    const double hh = std::floor(m / 60);
    minute = static_cast<int>(m - hh * 60);
    days = std::floor(hh / 24);
    hour = static_cast<int>(hh - days * 24);
  } else {
    days = x;
  }
  const double n = std::floor(days);
  if (n == 0) return false;
  double y = std::floor(n / 365.2425);
  double r = n - daysBeforeYear(y);
  if (r <= 0) {
    y -= 1;
    r = n - daysBeforeYear(y);
  }
  year = static_cast<int>(y);
  const int* row = kCumulativeDays[isLeapYear(year) ? 1 : 0];
  int k = static_cast<int>(r / 29 - 1);
  // The estimate is at most one month low for a day of the year in 1..366;
  // the bounds keep the table reads inside it whatever the input.
  if (k < 0) k = 0;
  if (k > 11) k = 11;
  if (k < 11 && r > row[k + 1]) ++k;
  month = k + 1;
  day = static_cast<int>(r - row[k]);
  return true;
}

}  // namespace

void CConverter::serialToParts(double serial, int& year, int& month, int& day, int& hour, int& minute,
                               double& seconds) {
  split(serial, year, month, day, hour, minute, seconds);
}

vkArray CConverter::serialToDateVector(double serial) {
  int year, month, day, hour, minute;
  double seconds;
  split(serial, year, month, day, hour, minute, seconds);
  return dateVector(year, month, day, hour, minute, seconds);
}

double CConverter::fileTimeToSerial(const FILETIME& ft) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return 0;
  return dateToSerial(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond + st.wMilliseconds / 1000.0);
}

vkArray CConverter::fileTimeToDateVector(const FILETIME& ft) {
  SYSTEMTIME st{};
  if (!FileTimeToSystemTime(&ft, &st)) return dateVector(0, 0, 0, 0, 0, 0);
  return dateVector(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond + st.wMilliseconds / 1000.0);
}

double CConverter::localNowSerial() {
  SYSTEMTIME st{};
  GetLocalTime(&st);
  return dateToSerial(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute, st.wSecond + st.wMilliseconds / 1000.0);
}

bool CConverter::fileTimeToLocal(const FILETIME& utc, FILETIME* local) {
  if (!local) return false;
  SYSTEMTIME st{}, lst{};
  FILETIME result{};
  // The zone's rules for the instant itself, so a winter time stamp read in
  // summer (or the other way round) gets the offset it was taken with.
  if (!FileTimeToSystemTime(&utc, &st) || !SystemTimeToTzSpecificLocalTime(nullptr, &st, &lst) ||
      !SystemTimeToFileTime(&lst, &result))
    return false;
  // SYSTEMTIME holds milliseconds; keep the 100 ns ticks below them.
  const ULONGLONG ticks = (static_cast<ULONGLONG>(utc.dwHighDateTime) << 32) | utc.dwLowDateTime;
  const ULONGLONG localTicks =
      ((static_cast<ULONGLONG>(result.dwHighDateTime) << 32) | result.dwLowDateTime) + ticks % 10000;
  local->dwLowDateTime = static_cast<DWORD>(localTicks);
  local->dwHighDateTime = static_cast<DWORD>(localTicks >> 32);
  return true;
}

int CConverter::fileTimeToLocalTexts(const FILETIME& utc, LCID lcid, WCHAR* dateText, WCHAR* timeText,
                                     int dateCapacity, int timeCapacity) {
  if (dateText && dateCapacity > 0) dateText[0] = 0;
  if (timeText && timeCapacity > 0) timeText[0] = 0;
  FILETIME local{};
  SYSTEMTIME st{};
  if (!fileTimeToLocal(utc, &local) || !FileTimeToSystemTime(&local, &st)) return 0;
  if (dateText && dateCapacity > 0 &&
      GetDateFormatW(lcid, 0, &st, u"yyyy'-'MM'-'dd", dateText, dateCapacity) == 0)
    dateText[0] = 0;
  if (!timeText || timeCapacity <= 0) return 0;
  const int written = GetTimeFormatW(lcid, 0, &st, u"HH':'mm':'ss", timeText, timeCapacity);
  if (written == 0) timeText[0] = 0;
  return written;
}

double CConverter::parseLogTime(const char* text) {
  return text ? parseLogTime(text, std::strlen(text)) : 0;
}

double CConverter::parseLogTime(const char* text, std::size_t length) {
  if (!text) return 0;
  // Exactly the writer's layout: yyyymmddTHHMMss, then the end or "." and at
  // least one digit. Every field is range-checked, so no text reads as a
  // time the writer would print differently (seconds 60 stay readable: they
  // roll into the next minute, as older writers printed some whole minutes).
  auto field = [&](std::size_t from, std::size_t n, int lo, int hi, int* value) {
    if (length < from + n) return false;
    int v = 0;
    for (std::size_t i = from; i < from + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
      v = v * 10 + (text[i] - '0');
    }
    *value = v;
    return v >= lo && v <= hi;
  };
  int year, month, day, hour, minute, whole;
  if (!field(0, 4, 0, 9999, &year) || !field(4, 2, 1, 12, &month) || !field(6, 2, 1, 31, &day) || length < 9 ||
      text[8] != 'T' || !field(9, 2, 0, 23, &hour) || !field(11, 2, 0, 59, &minute) ||
      !field(13, 2, 0, 60, &whole))
    return 0;
  // The day within its month's length: 30 February is no date the writer
  // writes, and would otherwise read as a day of March.
  const int* days = kCumulativeDays[isLeapYear(year) ? 1 : 0];
  if (day > days[month] - days[month - 1]) return 0;
  double millis = 0;
  if (length > 15) {
    if (text[15] != '.' || length == 16) return 0;
    for (std::size_t i = 16; i < length; ++i)
      if (text[i] < '0' || text[i] > '9') return 0;
    double fraction = 0;
    std::from_chars(text + 15, text + length, fraction);  // ".ddd" is digits only: it parses
    millis = std::round(fraction * 1000);
  }
  const double serial = dateToSerial(year, month, day, hour, minute, whole + millis / 1000);
  // A time the fields roll past the last four-digit year cannot be written
  // back in this form.
  static const double kEnd = dateToSerial(10000, 1, 1, 0, 0, 0);
  return serial > 0 && serial < kEnd ? serial : 0;
}

bool CConverter::comDateToSerial(DATE date, double* serial) {
  if (!std::isfinite(date)) return false;
  // The day from the whole part, the time of day from the fraction (which
  // counts forward from midnight on both sides of the origin), to the
  // millisecond: VariantTimeToSystemTime rounds to the second.
  double day = std::trunc(date);
  auto ms = static_cast<long long>(std::round(std::fabs(date - day) * 86400000.0));
  if (ms >= 86400000) {
    // The next midnight; but the last instants of 31 December 9999 (DATE
    // 2958465), whose next midnight is past the range, read as that day's
    // last millisecond, so that every DATE in range has its number.
    if (day >= 2958465) {
      ms = 86399999;
    } else {
      ms -= 86400000;
      day += 1;
    }
  }
  SYSTEMTIME st{};
  if (!VariantTimeToSystemTime(day, &st)) return false;
  // Straight from the calendar fields, as a FILETIME of the same instant
  // would give, and also right for the years 100..1600 that FILETIME cannot
  // hold.
  *serial = dateToSerial(st.wYear, st.wMonth, st.wDay, static_cast<double>(ms / 3600000),
                         static_cast<double>(ms / 60000 % 60), static_cast<double>(ms % 60000) / 1000.0);
  return true;
}

bool CConverter::serialToComDate(double serial, DATE* date) {
  if (!std::isfinite(serial)) return false;
  // Day and time of day apart (both exact): a DATE before the origin counts
  // its whole part back from the origin but its fraction forward from
  // midnight of that day, so -1.25 is 29 December 1899, 06:00. The canonical
  // form is written, whole part and fraction of one sign; a time on the
  // origin's day itself is positive.
  const double day = std::floor(serial);
  const double time = serial - day;
  const double days = day - kComDateOrigin;
  DATE d = days + time;
  if (days < 0) {
    d = days - time;
    // A time so near midnight that the DATE cannot hold it apart from the
    // day (far before the origin a DATE holds fewer digits of the fraction
    // than the serial number) rounds onto the whole day before; it is the
    // next midnight.
    if (d <= days - 1) d = days + 1;
  }
  // Checked on the DATE: with the day and the time kept apart its range is
  // exactly 1 January 100, 00:00, to the end of 31 December 9999.
  DATE checked;
  if (FAILED(VarDateFromR8(d, &checked))) return false;
  *date = checked;
  return true;
}
