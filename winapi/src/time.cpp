// Clocks, FILETIME/SYSTEMTIME/DATE arithmetic, local time through the C
// library's time zone (TZ), and date/time pictures.
#include <time.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <string>

#include "internal.h"
#include "kvwin/fault.h"
#include "kvwin/oleauto.h"
#include "kvwin/text.h"
#include "kvwin/wintime.h"

namespace {

// FILETIME counts 100-nanosecond ticks, 10^7 per second.
constexpr std::int64_t kTicksPerSecond = 10000000;
constexpr std::int64_t kTicksPerDay = kTicksPerSecond * 86400;
// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kUnixEpochSeconds = 11644473600LL;

// Days from 1970-01-01 to y-m-d of the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Counts years from March so that the leap day falls at the end of a year. `era` is the 400-year
  // cycle of 146097 days, floored for negative years, and 719468 is the day number of 1970-01-01
  // counted from 0000-03-01. Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080, so
  // 4 * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil: day 0 gives 1970, 1, 1 and day -1 gives 1969, 12, 31.
void CivilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
unsigned DaysInMonth(std::int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1..12; the callers check the month before calling.
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}
// 0 = Sunday.
unsigned WeekDay(std::int64_t daysSince1970) {
  // Adding 7 before the final modulo keeps negative day counts in range: -1 gives (-1 + 7 + 4) % 7
  // = 3, a Wednesday.
  return static_cast<unsigned>(((daysSince1970 % 7) + 7 + 4) % 7);  // 1970-01-01 was a Thursday
}

// Joins the two 32-bit halves. A high word with its top bit set gives a negative count, which
// FileTimeToSystemTime and ShiftFileTime refuse.
std::int64_t ToTicks(const FILETIME& ft) {
  return static_cast<std::int64_t>((static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}
FILETIME FromTicks(std::int64_t t) {
  auto u = static_cast<std::uint64_t>(t);
  return FILETIME{static_cast<DWORD>(u & 0xFFFFFFFFu), static_cast<DWORD>(u >> 32)};
}

// SYSTEMTIME of a tick count since 1601 (t >= 0).
void TicksToSystemTime(std::int64_t t, SYSTEMTIME& st) {
  // Division truncates toward zero, hence the t >= 0 precondition. Day 0 since 1601 is day -134774
  // from 1970, so t = 0 gives Monday 1601-01-01 00:00:00.000.
  std::int64_t days = t / kTicksPerDay;
  std::int64_t rest = t % kTicksPerDay;
  std::int64_t unixDays = days - kUnixEpochSeconds / 86400;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(unixDays, y, m, d);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(m);
  st.wDay = static_cast<WORD>(d);
  st.wDayOfWeek = static_cast<WORD>(WeekDay(unixDays));
  std::int64_t ms = rest / 10000;
  st.wHour = static_cast<WORD>(ms / 3600000);
  st.wMinute = static_cast<WORD>(ms / 60000 % 60);
  st.wSecond = static_cast<WORD>(ms / 1000 % 60);
  st.wMilliseconds = static_cast<WORD>(ms % 1000);
}

// Accepts years 1601..30827 and only real calendar days, so 2023-02-29 fails. wDayOfWeek is
// ignored.
bool SystemTimeToTicks(const SYSTEMTIME& st, std::int64_t& t) {
  if (st.wYear < 1601 || st.wYear > 30827 || st.wMonth < 1 || st.wMonth > 12 || st.wDay < 1 ||
      st.wDay > DaysInMonth(st.wYear, st.wMonth) || st.wHour > 23 || st.wMinute > 59 || st.wSecond > 59 ||
      st.wMilliseconds > 999)
    return false;
  std::int64_t days = DaysFromCivil(st.wYear, st.wMonth, st.wDay) + kUnixEpochSeconds / 86400;
  t = days * kTicksPerDay +
      ((st.wHour * 3600LL + st.wMinute * 60LL + st.wSecond) * 1000LL + st.wMilliseconds) * 10000LL;
  return true;
}

// tzset rewrites the C library's zone state that localtime_r reads, so every call here takes this
// mutex.
std::mutex g_tzMutex;

// Offset of local time from UTC (seconds) at the UTC instant.
long LocalOffsetAtUtc(std::int64_t unixSeconds) {
  std::lock_guard<std::mutex> lock(g_tzMutex);
  tzset();  // follow changes of TZ made while the process runs
  time_t t = static_cast<time_t>(unixSeconds);
  struct tm tmv;
  // If the conversion fails, the offset is taken as 0, that is, UTC.
  if (!localtime_r(&t, &tmv)) return 0;
  // tm_gmtoff is in seconds east of UTC: 3600 for a zone one hour ahead.
  return tmv.tm_gmtoff;
}

// UTC seconds of a local wall-clock time (seconds since 1970 as if UTC).
std::int64_t LocalWallToUtc(std::int64_t wallSeconds) {
  // The offset is the one in effect at the result; two rounds settle it
  // (a wall time in a spring-forward gap takes the offset after the change).
  long off = LocalOffsetAtUtc(wallSeconds);
  // Trace for a zone at UTC+1 with no change near the time: off is 3600, the offset at wall - 3600
  // is also 3600, so the result is wall - 3600 after two lookups.
  long off2 = LocalOffsetAtUtc(wallSeconds - off);
  if (off2 == off) return wallSeconds - off;
  // When the first two lookups disagree near a change, a third decides. If it agrees with the
  // second, the second offset is kept; otherwise the first is.
  long off3 = LocalOffsetAtUtc(wallSeconds - off2);
  return wallSeconds - (off3 == off2 ? off2 : off);
}

using SteadyClock = std::chrono::steady_clock;
// Start of the tick clock, taken when this file's statics are initialized, so tick counts start
// near 0.
const SteadyClock::time_point g_start = SteadyClock::now();

std::uint64_t RawMillis() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - g_start).count());
}

}  // namespace

// Truncated to 32 bits, so it wraps about every 49.7 days, then shifted by TickShift with unsigned
// wrap-around. GetTickCount64 uses neither the truncation nor the shift.
DWORD timeGetTime() { return static_cast<DWORD>(RawMillis()) + kvwin::detail::TickShift(); }
DWORD GetTickCount() { return timeGetTime(); }
ULONGLONG GetTickCount64() { return RawMillis(); }

namespace kvwin::fault {
// Chooses the shift so that timeGetTime returns `value` now. Value 0xFFFF0000 with 1000 ms elapsed
// stores 0xFFFEFC18, and the count then wraps past 0xFFFFFFFF after about 65.5 s.
void SetTickBase(DWORD value) { detail::SetTickShift(value - static_cast<DWORD>(RawMillis())); }
}  // namespace kvwin::fault

void GetSystemTimeAsFileTime(LPFILETIME ft) {
  // A non-negative frozen value is used as the tick count itself; a negative one selects the real
  // clock.
  if (const long long frozen = kvwin::detail::FrozenSystemTime(); frozen >= 0) {
    *ft = FromTicks(frozen);
    return;
  }
  struct timespec ts;
  // Whole seconds move to the 1601 epoch and nanoseconds become 100 ns ticks, dropping the
  // remainder.
  clock_gettime(CLOCK_REALTIME, &ts);
  *ft = FromTicks((static_cast<std::int64_t>(ts.tv_sec) + kUnixEpochSeconds) * kTicksPerSecond + ts.tv_nsec / 100);
}

void GetSystemTime(LPSYSTEMTIME st) {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  TicksToSystemTime(ToTicks(ft), *st);
}

void GetLocalTime(LPSYSTEMTIME st) {
  FILETIME ft, local;
  GetSystemTimeAsFileTime(&ft);
  FileTimeToLocalFileTime(&ft, &local);
  TicksToSystemTime(ToTicks(local), *st);
}

BOOL FileTimeToSystemTime(const FILETIME* ft, LPSYSTEMTIME st) {
  // A high word with its top bit set would be a negative tick count, so it is refused.
  if (!ft || !st || (ft->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  TicksToSystemTime(ToTicks(*ft), *st);
  return TRUE;
}

BOOL SystemTimeToFileTime(const SYSTEMTIME* st, LPFILETIME ft) {
  std::int64_t t;
  if (!st || !ft || !SystemTimeToTicks(*st, t)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *ft = FromTicks(t);
  return TRUE;
}

namespace {

// Moves a file time by `shift(seconds)` seconds, seconds counted from 1970;
// a time past the FILETIME range, or one moved below zero, is refused.
template <class Shift>
BOOL ShiftFileTime(const FILETIME* in, LPFILETIME out, Shift shift) {
  // Negative tick counts are refused here as in FileTimeToSystemTime.
  if (!in || !out || (in->dwHighDateTime & 0x80000000u)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t t = ToTicks(*in);
  // The shift gets the input's whole seconds since 1970 and returns the seconds to add; sub-second
  // ticks are kept. An offset of 3600 adds 36,000,000,000 ticks.
  std::int64_t r = t + static_cast<std::int64_t>(shift(t / kTicksPerSecond - kUnixEpochSeconds)) * kTicksPerSecond;
  if (r < 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  *out = FromTicks(r);
  return TRUE;
}

}  // namespace

BOOL FileTimeToLocalFileTime(const FILETIME* utc, LPFILETIME local) {
  // Local time is UTC plus the offset in force at that UTC instant.
  return ShiftFileTime(utc, local, [](std::int64_t seconds) { return LocalOffsetAtUtc(seconds); });
}

BOOL LocalFileTimeToFileTime(const FILETIME* local, LPFILETIME utc) {
  // LocalWallToUtc(wall) - wall is the negated offset, for example -3600 for UTC+1.
  return ShiftFileTime(local, utc, [](std::int64_t wall) { return LocalWallToUtc(wall) - wall; });
}

namespace {

// Start of a yearly zone rule as local ticks in the given year.
std::int64_t RuleTicks(const SYSTEMTIME& rule, std::int64_t year) {
  unsigned m = rule.wMonth;
  unsigned day;
  // wYear 0 selects the day-of-week form: wDay is the week (1..5, with 5 meaning the last) and
  // wDayOfWeek the weekday. For the second Sunday of March 2024, March 1 is a Friday (5), so day =
  // 1 + (0 + 7 - 5) % 7 + 7 = 10. Week 5 gives 31 there, which is stepped back by 7 only while it
  // lies past the month's end.
  if (rule.wYear == 0) {
    unsigned first = WeekDay(DaysFromCivil(year, m, 1));
    day = 1 + (rule.wDayOfWeek + 7 - first) % 7 + (rule.wDay - 1u) * 7;
    while (day > DaysInMonth(year, m)) day -= 7;
  } else {
    // Otherwise wDay is the day of the month, and the rule's own year is not used.
    day = rule.wDay;
  }
  std::int64_t days = DaysFromCivil(year, m, day) + kUnixEpochSeconds / 86400;
  return days * kTicksPerDay + (rule.wHour * 3600LL + rule.wMinute * 60LL + rule.wSecond) * kTicksPerSecond;
}

// Whether a yearly rule can be evaluated: a month, a day (week 1..5 and a
// weekday in the day-of-week form) and a time of day.
bool ValidRule(const SYSTEMTIME& r) {
  if (r.wMonth < 1 || r.wMonth > 12 || r.wHour > 23 || r.wMinute > 59 || r.wSecond > 59) return false;
  if (r.wYear == 0) return r.wDay >= 1 && r.wDay <= 5 && r.wDayOfWeek <= 6;
  return r.wDay >= 1 && r.wDay <= 31;
}

// A zone without daylight saving time, or one whose two rules are valid.
bool ValidZone(const TIME_ZONE_INFORMATION& tz) {
  if (tz.StandardDate.wMonth == 0 || tz.DaylightDate.wMonth == 0) return true;
  return ValidRule(tz.StandardDate) && ValidRule(tz.DaylightDate);
}

// Bias (minutes, UTC = local + bias) of the zone at a UTC instant. The
// zone's rules are valid (ValidZone).
LONG ZoneBiasAtUtc(const TIME_ZONE_INFORMATION& tz, std::int64_t utcTicks) {
  // A zone without daylight rules always uses Bias + StandardBias.
  if (tz.StandardDate.wMonth == 0 || tz.DaylightDate.wMonth == 0) return tz.Bias + tz.StandardBias;
  SYSTEMTIME st;
  TicksToSystemTime(utcTicks, st);
  // Rule times are local: the daylight start is read in standard time and the standard start in
  // daylight time, so each gets the bias in force before it. With Bias 300, StandardBias 0,
  // DaylightBias -60 and both rules at 02:00, daylight starts at 07:00 UTC and ends at 06:00 UTC.
  std::int64_t dstStart = RuleTicks(tz.DaylightDate, st.wYear) +
                          static_cast<std::int64_t>(tz.Bias + tz.StandardBias) * 60 * kTicksPerSecond;
  std::int64_t dstEnd = RuleTicks(tz.StandardDate, st.wYear) +
                        static_cast<std::int64_t>(tz.Bias + tz.DaylightBias) * 60 * kTicksPerSecond;
  // If daylight time starts later in the year than it ends, the daylight period wraps across the
  // new year and covers everything outside [dstEnd, dstStart).
  bool dst = dstStart < dstEnd ? (utcTicks >= dstStart && utcTicks < dstEnd)
                               : !(utcTicks >= dstEnd && utcTicks < dstStart);
  return tz.Bias + (dst ? tz.DaylightBias : tz.StandardBias);
}

}  // namespace

BOOL SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* utc, LPSYSTEMTIME local) {
  FILETIME ft, lft;
  // Invalid or out-of-range input fails through SystemTimeToFileTime, which sets the error.
  if (!utc || !local || !SystemTimeToFileTime(utc, &ft)) return FALSE;
  // A null zone uses the process's TZ through the C library.
  if (!tz) {
    if (!FileTimeToLocalFileTime(&ft, &lft)) return FALSE;
    return FileTimeToSystemTime(&lft, local);
  }
  if (!ValidZone(*tz)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t t = ToTicks(ft);
  // Since UTC = local + bias, local = UTC - bias; a bias of 300 turns 12:00 UTC into 07:00.
  std::int64_t r = t - static_cast<std::int64_t>(ZoneBiasAtUtc(*tz, t)) * 60 * kTicksPerSecond;
  if (r < 0) return FALSE;
  TicksToSystemTime(r, *local);
  return TRUE;
}

BOOL TzSpecificLocalTimeToSystemTime(const TIME_ZONE_INFORMATION* tz, const SYSTEMTIME* local, LPSYSTEMTIME utc) {
  FILETIME lft, ft;
  if (!local || !utc || !SystemTimeToFileTime(local, &lft)) return FALSE;
  if (!tz) {
    if (!LocalFileTimeToFileTime(&lft, &ft)) return FALSE;
    return FileTimeToSystemTime(&ft, utc);
  }
  if (!ValidZone(*tz)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::int64_t t = ToTicks(lft);
  // Try standard time first, then daylight time: the one whose bias holds at
  // the resulting instant is the answer.
  std::int64_t asStd = t + static_cast<std::int64_t>(tz->Bias + tz->StandardBias) * 60 * kTicksPerSecond;
  std::int64_t asDst = t + static_cast<std::int64_t>(tz->Bias + tz->DaylightBias) * 60 * kTicksPerSecond;
  // If the standard reading lands in standard time it wins, so a local time repeated when clocks
  // go back is read as standard time. Otherwise the daylight reading is used, which also covers
  // local times skipped when clocks go forward.
  std::int64_t r = ZoneBiasAtUtc(*tz, asStd) == tz->Bias + tz->StandardBias ? asStd : asDst;
  if (r < 0) return FALSE;
  TicksToSystemTime(r, *utc);
  return TRUE;
}

LONG CompareFileTime(const FILETIME* a, const FILETIME* b) {
  // Compared as unsigned, so values with the top bit set sort above all others.
  auto x = static_cast<std::uint64_t>(ToTicks(*a)), y = static_cast<std::uint64_t>(ToTicks(*b));
  return x < y ? -1 : x > y ? 1 : 0;
}

// ---------------------------------------------------------------------------
// OLE Automation dates

namespace {
constexpr double kDateMin = -657435.0;  // exclusive: 1 January 100 is -657434
constexpr double kDateMax = 2958466.0;  // exclusive: 31 December 9999 ends here
// Day 0 of DATE, 1899-12-30, as days from 1970, which is -25569.
const std::int64_t kDateOriginDays = DaysFromCivil(1899, 12, 30);
}  // namespace

HRESULT VarDateFromR8(double in, DATE* out) {
  if (!out) return E_INVALIDARG;
  // The negated test also rejects NaN, since every comparison with NaN is false.
  if (!(in > kDateMin && in < kDateMax)) return DISP_E_OVERFLOW;
  *out = in;
  return S_OK;
}

INT VariantTimeToSystemTime(DOUBLE vtime, SYSTEMTIME* st) {
  if (!st || !(vtime > kDateMin && vtime < kDateMax)) return FALSE;
  // The whole part is the day, and the fraction's magnitude is the time on that day for either
  // sign, so -1.25 is 1899-12-29 06:00:00.
  double whole = std::trunc(vtime);
  double frac = std::fabs(vtime - whole);
  auto day = static_cast<std::int64_t>(whole);
  // Rounded to the nearest second. A time that rounds up to 86400 moves to 00:00 of the next day,
  // and milliseconds are always 0.
  auto secs = static_cast<std::int64_t>(std::floor(frac * 86400.0 + 0.5));
  if (secs >= 86400) {
    secs -= 86400;
    ++day;
  }
  std::int64_t unixDays = kDateOriginDays + day;
  std::int64_t y;
  unsigned m, d;
  CivilFromDays(unixDays, y, m, d);
  // Rounding at the top of the range can reach 10000-01-01, which is refused.
  if (y > 9999) return FALSE;
  st->wYear = static_cast<WORD>(y);
  st->wMonth = static_cast<WORD>(m);
  st->wDay = static_cast<WORD>(d);
  st->wDayOfWeek = static_cast<WORD>(WeekDay(unixDays));
  st->wHour = static_cast<WORD>(secs / 3600);
  st->wMinute = static_cast<WORD>(secs / 60 % 60);
  st->wSecond = static_cast<WORD>(secs % 60);
  st->wMilliseconds = 0;
  return TRUE;
}

INT SystemTimeToVariantTime(const SYSTEMTIME* st, DOUBLE* vtime) {
  // Accepts years 100..9999 only; milliseconds are ignored.
  if (!st || !vtime || st->wYear < 100 || st->wYear > 9999 || st->wMonth < 1 || st->wMonth > 12 || st->wDay < 1 ||
      st->wDay > DaysInMonth(st->wYear, st->wMonth) || st->wHour > 23 || st->wMinute > 59 || st->wSecond > 59)
    return FALSE;
  double day = static_cast<double>(DaysFromCivil(st->wYear, st->wMonth, st->wDay) - kDateOriginDays);
  double time = (st->wHour * 3600.0 + st->wMinute * 60.0 + st->wSecond) / 86400.0;
  *vtime = day >= 0 ? day + time : day - time;
  return TRUE;
}

// ---------------------------------------------------------------------------
// Date and time pictures

namespace {

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Left-pads with zeros to at least `width`. Longer numbers are kept whole, so Pad(2024, 2) is
// "2024".
std::string Pad(unsigned v, int width) {
  std::string s = std::to_string(v);
  while (static_cast<int>(s.size()) < width) s.insert(s.begin(), '0');
  return s;
}

// Expands a picture; `isDate` selects which letters are fields. Returns
// false for an unterminated quote.
std::string Expand(const std::u16string& pic, const SYSTEMTIME& st, bool isDate) {
  std::string out;
  std::size_t i = 0;
  while (i < pic.size()) {
    char16_t c = pic[i];
    // Text between single quotes is copied as is, and a doubled quote inside gives one quote. A
    // quote left open copies the rest of the picture.
    if (c == u'\'') {
      ++i;
      while (i < pic.size()) {
        if (pic[i] == u'\'') {
          if (i + 1 < pic.size() && pic[i + 1] == u'\'') {
            out += '\'';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        out += kvwin::detail::ToUtf8(std::u16string(1, pic[i]));
        ++i;
      }
      continue;
    }
    // A field's form depends on the length of its run of one letter, so "MMM" is one run of 3.
    std::size_t n = 1;
    while (i + n < pic.size() && pic[i + n] == c) ++n;
    bool field = isDate ? (c == u'd' || c == u'M' || c == u'y' || c == u'g')
                        : (c == u'h' || c == u'H' || c == u'm' || c == u's' || c == u't');
    // Letters that are not fields for this kind of picture, and all other characters, are copied
    // as is, so 'h' in a date picture stays 'h'.
    if (!field) {
      out += kvwin::detail::ToUtf8(pic.substr(i, n));
      i += n;
      continue;
    }
    switch (c) {
      case u'd':
        // d and dd give the day number, ddd the first three letters of the weekday, and four or
        // more the full name. The modulo keeps the table index in range.
        out += n == 1 ? Pad(st.wDay, 1) : n == 2 ? Pad(st.wDay, 2)
                                     : n == 3   ? std::string(kDays[st.wDayOfWeek % 7]).substr(0, 3)
                                                : kDays[st.wDayOfWeek % 7];
        break;
      case u'M':
        // The month index is wMonth - 1, taken through (wMonth + 11) % 12, so January maps to 0.
        out += n == 1 ? Pad(st.wMonth, 1) : n == 2 ? Pad(st.wMonth, 2)
                                       : n == 3   ? std::string(kMonths[(st.wMonth + 11) % 12]).substr(0, 3)
                                                  : kMonths[(st.wMonth + 11) % 12];
        break;
      case u'y':
        // One or two y's give the year modulo 100, so 2005 gives "5" and "05". Three or more give
        // the whole year padded to 4 digits.
        out += n <= 2 ? Pad(st.wYear % 100, static_cast<int>(n)) : Pad(st.wYear, 4);
        break;
      case u'g':
        out += "A.D.";
        break;
      case u'h': {
        // Hours 0 and 12 both show as 12: 00:30 gives "12" and 13:00 gives "1".
        unsigned h = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
        out += Pad(h, n >= 2 ? 2 : 1);
        break;
      }
      case u'H':
        out += Pad(st.wHour, n >= 2 ? 2 : 1);
        break;
      case u'm':
        out += Pad(st.wMinute, n >= 2 ? 2 : 1);
        break;
      case u's':
        out += Pad(st.wSecond, n >= 2 ? 2 : 1);
        break;
      case u't':
        // One t gives A or P; two or more give AM or PM.
        out += n == 1 ? (st.wHour < 12 ? "A" : "P") : (st.wHour < 12 ? "AM" : "PM");
        break;
      default:
        break;
    }
    i += n;
  }
  return out;
}

// With cch 0, returns the length needed in UTF-16 units including the terminator and writes
// nothing, so "3/5/2024" needs 9. Otherwise a null or short buffer fails with
// ERROR_INSUFFICIENT_BUFFER, and success returns the same count.
int Deliver(const std::string& text, LPWSTR buf, int cch) {
  std::u16string w = kvwin::detail::ToU16(text);
  int need = static_cast<int>(w.size()) + 1;
  if (cch == 0) return need;
  if (!buf || cch < need) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(buf, w.c_str(), need * sizeof(WCHAR));
  return need;
}

// The year is not checked here.
bool ValidDate(const SYSTEMTIME& st) {
  return st.wMonth >= 1 && st.wMonth <= 12 && st.wDay >= 1 && st.wDay <= DaysInMonth(st.wYear, st.wMonth);
}
bool ValidTime(const SYSTEMTIME& st) {
  return st.wHour < 24 && st.wMinute < 60 && st.wSecond < 60 && st.wMilliseconds < 1000;
}

}  // namespace

// The locale is ignored. Without a date, the current local date is used.
int GetDateFormatW(LCID, DWORD flags, const SYSTEMTIME* date, LPCWSTR format, LPWSTR buf, int cch) {
  SYSTEMTIME st;
  if (date) {
    st = *date;
  } else {
    GetLocalTime(&st);
  }
  // A picture and flags together are refused.
  if (cch < 0 || !ValidDate(st) || (format && flags)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // The day of the week follows the date, whatever the caller put there.
  st.wDayOfWeek = static_cast<WORD>(WeekDay(DaysFromCivil(st.wYear, st.wMonth, st.wDay)));
  // Default pictures: 2024-03-05 gives "3/5/2024", or "Tuesday, March 5, 2024" with DATE_LONGDATE.
  std::u16string pic = format ? std::u16string(format)
                              : (flags & DATE_LONGDATE) ? std::u16string(u"dddd, MMMM d, yyyy")
                                                        : std::u16string(u"M/d/yyyy");
  return Deliver(Expand(pic, st, true), buf, cch);
}

// Flags choose the picture only when no format is given, and unlike GetDateFormatW they are not
// checked against a format.
int GetTimeFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buf, int cch) {
  SYSTEMTIME st;
  if (time) {
    st = *time;
  } else {
    GetLocalTime(&st);
  }
  if (cch < 0 || !ValidTime(st)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // 13:05:09 gives "1:05:09 PM" by default and "13:05:09" with TIME_FORCE24HOURFORMAT.
  // TIME_NOSECONDS drops the ":09".
  std::u16string pic = format ? std::u16string(format)
                              : (flags & TIME_FORCE24HOURFORMAT)
                                    ? std::u16string((flags & TIME_NOSECONDS) ? u"HH:mm" : u"HH:mm:ss")
                                    : std::u16string((flags & TIME_NOSECONDS) ? u"h:mm tt" : u"h:mm:ss tt");
  return Deliver(Expand(pic, st, false), buf, cch);
}
