// FILETIME, SYSTEMTIME, local time under pinned time zones, the tick, date
// and time pictures, and Windows paths.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string>

#include "kvwin/fault.h"
#include "pinned_zone.h"
#include "kvwin/win32.h"

namespace {

using Zone = kvtest::PinnedZone;

// POSIX TZ rule: one hour east of UTC (the sign is inverted), with summer time from the last
// Sunday of March at the default 02:00 until the last Sunday of October at 03:00 local time.
constexpr const char* kCet = "CET-1CEST,M3.5.0,M10.5.0/3";
// Five hours west of UTC, with summer time from the second Sunday of March to the first Sunday of
// November, both at 02:00 local time.
constexpr const char* kUsEast = "EST5EDT,M3.2.0,M11.1.0";

// Builds a FILETIME from calendar fields. The day-of-week slot, third in SYSTEMTIME's field order,
// is left 0 because the conversion does not need it. EXPECT_TRUE records a refused date as a
// failure without stopping the test, so the caller still gets a value.
FILETIME Ft(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms = 0) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, ms};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

SYSTEMTIME St(const FILETIME& ft) {
  SYSTEMTIME st{};
  EXPECT_TRUE(FileTimeToSystemTime(&ft, &st));
  return st;
}

// Fixed-width text lets whole SYSTEMTIMEs be compared as strings, for example 15 s 999 ms printed
// as "15.999".
std::string Text(const SYSTEMTIME& st) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04u-%02u-%02u %02u:%02u:%02u.%03u", st.wYear, st.wMonth, st.wDay, st.wHour,
                st.wMinute, st.wSecond, st.wMilliseconds);
  return buf;
}

// FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC. Joining the two 32-bit halves
// gives one count that can be compared and subtracted.
ULONGLONG Ticks(const FILETIME& ft) { return (ULONGLONG(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(FileTime, SystemTimeRoundTrip) {
  FILETIME y2k = Ft(2000, 1, 1, 0, 0, 0);
  EXPECT_EQ(Ticks(y2k), 125911584000000000ull);
  FILETIME leap = Ft(2024, 2, 29, 6, 30, 15, 999);
  SYSTEMTIME st = St(leap);
  EXPECT_EQ(Text(st), "2024-02-29 06:30:15.999");
  EXPECT_EQ(st.wDayOfWeek, 4);  // Thursday
  FILETIME origin{0, 0};
  EXPECT_EQ(Text(St(origin)), "1601-01-01 00:00:00.000");
  // Each entry is rejected for one field: 29 February in a non-leap year, a year before the
  // FILETIME origin, month 13, hour 24, minute 60 and 1000 milliseconds.
  const SYSTEMTIME bad[] = {{2023, 2, 0, 29, 0, 0, 0, 0}, {1600, 12, 0, 31, 0, 0, 0, 0}, {2023, 13, 0, 1, 0, 0, 0, 0},
                            {2023, 1, 0, 1, 24, 0, 0, 0},  {2023, 1, 0, 1, 0, 60, 0, 0},   {2023, 1, 0, 1, 0, 0, 0, 1000}};
  for (const auto& b : bad) {
    FILETIME ft;
    EXPECT_FALSE(SystemTimeToFileTime(&b, &ft)) << Text(b);
  }
  // Only the high half is set, to its top bit, which puts the count beyond the signed 64-bit
  // range, so the conversion refuses it.
  FILETIME huge{0, 0x80000000u};
  SYSTEMTIME out;
  EXPECT_FALSE(FileTimeToSystemTime(&huge, &out));
  EXPECT_EQ(CompareFileTime(&y2k, &leap), -1);
}

TEST(LocalTime, AcrossDaylightSavingChanges) {
  Zone zone(kCet);
  struct Case {
    FILETIME utc;
    const char* local;
  };
  // CET is UTC+1 in winter and UTC+2 in summer. On 31 March the clocks jump at 01:00 UTC from
  // 02:00 to 03:00, so local 02:xx never occurs. On 27 October they fall back at 01:00 UTC from
  // 03:00 to 02:00, so both 00:30 and 01:30 UTC read 02:30.
  const Case cases[] = {
      {Ft(2024, 1, 15, 12, 0, 0), "2024-01-15 13:00:00.000"},
      {Ft(2024, 7, 15, 12, 0, 0), "2024-07-15 14:00:00.000"},
      {Ft(2024, 3, 31, 0, 59, 59, 500), "2024-03-31 01:59:59.500"},  // last second of winter time
      {Ft(2024, 3, 31, 1, 0, 0), "2024-03-31 03:00:00.000"},          // first of summer time
      {Ft(2024, 10, 27, 0, 30, 0), "2024-10-27 02:30:00.000"},        // 02:30 summer time
      {Ft(2024, 10, 27, 1, 30, 0), "2024-10-27 02:30:00.000"},        // 02:30 again, winter time
  };
  for (const auto& c : cases) {
    FILETIME local, back;
    ASSERT_TRUE(FileTimeToLocalFileTime(&c.utc, &local));
    EXPECT_EQ(Text(St(local)), c.local);
    ASSERT_TRUE(LocalFileTimeToFileTime(&local, &back));
    // The same instant also goes through the SYSTEMTIME pair of calls with a null zone, meaning
    // the process zone. Both directions must agree with the FILETIME pair.
    SYSTEMTIME utcSt = St(c.utc), localSt = St(local), viaTz;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utcSt, &viaTz));
    EXPECT_EQ(Text(viaTz), c.local);
    SYSTEMTIME backSt;
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(nullptr, &localSt, &backSt));
    EXPECT_EQ(Text(backSt), Text(St(back)));
    // An ambiguous local time goes back to one of its two instants; every
    // other one exactly.
    if (std::string(c.local) != "2024-10-27 02:30:00.000") {
      EXPECT_EQ(Ticks(back), Ticks(c.utc)) << c.local;
    } else {
      EXPECT_TRUE(Ticks(back) == Ticks(Ft(2024, 10, 27, 0, 30, 0)) || Ticks(back) == Ticks(Ft(2024, 10, 27, 1, 30, 0)));
    }
  }
}

TEST(LocalTime, SecondZone) {
  Zone zone(kUsEast);
  // EST is UTC-5 and EDT is UTC-4, so noon UTC reads 07:00 in January and 08:00 in July.
  FILETIME winter = Ft(2024, 1, 15, 12, 0, 0), summer = Ft(2024, 7, 15, 12, 0, 0), local;
  ASSERT_TRUE(FileTimeToLocalFileTime(&winter, &local));
  EXPECT_EQ(Text(St(local)), "2024-01-15 07:00:00.000");
  ASSERT_TRUE(FileTimeToLocalFileTime(&summer, &local));
  EXPECT_EQ(Text(St(local)), "2024-07-15 08:00:00.000");
  FILETIME change = Ft(2024, 3, 10, 7, 0, 0);  // 02:00 EST becomes 03:00 EDT
  ASSERT_TRUE(FileTimeToLocalFileTime(&change, &local));
  EXPECT_EQ(Text(St(local)), "2024-03-10 03:00:00.000");
  // Local "now" agrees with UTC "now" through the zone.
  SYSTEMTIME utcNow, localNow, converted;
  // UTC is read before local time, so b is at or after a and the unsigned difference cannot wrap.
  // 10,000,000 ticks make one second, so the bound below is one minute.
  GetSystemTime(&utcNow);
  GetLocalTime(&localNow);
  ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &utcNow, &converted));
  FILETIME a, b;
  SystemTimeToFileTime(&converted, &a);
  SystemTimeToFileTime(&localNow, &b);
  EXPECT_LT(Ticks(b) - Ticks(a), 10000000ull * 60);  // same minute give or take
}

TEST(LocalTime, ExplicitZoneRulesMatchTheProcessZone) {
  Zone zone(kCet);
  // Bias is the number of minutes added to local time to get UTC, so -60 means UTC+1; the daylight
  // bias is added on top, giving UTC+2 in summer. A zero wYear turns each date into a yearly rule,
  // in which wDay 5 means the last such weekday of the month.
  TIME_ZONE_INFORMATION tz{};
  tz.Bias = -60;
  tz.StandardBias = 0;
  tz.DaylightBias = -60;
  tz.StandardDate = SYSTEMTIME{0, 10, 0, 5, 3, 0, 0, 0};  // last Sunday of October, 03:00
  tz.DaylightDate = SYSTEMTIME{0, 3, 0, 5, 2, 0, 0, 0};   // last Sunday of March, 02:00
  for (FILETIME utc : {Ft(2024, 1, 1, 0, 0, 0), Ft(2024, 3, 31, 0, 59, 59), Ft(2024, 3, 31, 1, 0, 0),
                       Ft(2024, 10, 27, 0, 59, 59), Ft(2024, 10, 27, 1, 0, 0), Ft(2023, 6, 1, 12, 0, 0)}) {
    SYSTEMTIME u = St(utc), viaRules, viaProcess, back;
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(&tz, &u, &viaRules));
    ASSERT_TRUE(SystemTimeToTzSpecificLocalTime(nullptr, &u, &viaProcess));
    EXPECT_EQ(Text(viaRules), Text(viaProcess));
    ASSERT_TRUE(TzSpecificLocalTimeToSystemTime(&tz, &viaRules, &back));
    // The first 13 characters are the date and hour. Local 02:xx on 27 October occurs twice, so
    // its reverse conversion may land on either instant and is not checked.
    if (Text(viaRules).substr(0, 13) != "2024-10-27 02") {
      EXPECT_EQ(Text(back), Text(u));
    }
  }
  // Rules out of range are refused, not evaluated.
  SYSTEMTIME u = St(Ft(2024, 1, 1, 0, 0, 0)), out;
  // Each rule breaks one range: month 13, occurrence 0 (1 to 5 allowed), weekday 9 (0 to 6
  // allowed) and hour 24.
  for (auto bad : {SYSTEMTIME{0, 13, 0, 5, 2, 0, 0, 0}, SYSTEMTIME{0, 3, 0, 0, 2, 0, 0, 0},
                   SYSTEMTIME{0, 3, 9, 5, 2, 0, 0, 0}, SYSTEMTIME{0, 3, 0, 5, 24, 0, 0, 0}}) {
    TIME_ZONE_INFORMATION broken = tz;
    broken.DaylightDate = bad;
    // Cleared first so that the error code checked below is the one this call sets.
    SetLastError(0);
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(&broken, &u, &out));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(TzSpecificLocalTimeToSystemTime(&broken, &u, &out));
  }
}

TEST(Tick, WrapsAndIntervalsStayRight) {
  // Puts the millisecond counter 256 ms short of the 32-bit wrap, so waiting 300 ms must cross it.
  kvwin::fault::SetTickBase(0xFFFFFF00u);
  DWORD t0 = timeGetTime();
  ASSERT_GE(t0, 0xFFFFFF00u);
  DWORD t1 = t0;
  // The cast keeps the difference modulo 2^32, so it grows steadily across the wrap instead of
  // jumping.
  while (static_cast<DWORD>(t1 - t0) < 300) {
    Sleep(1);
    t1 = timeGetTime();
  }
  EXPECT_LT(t1, t0);  // the counter wrapped...
  DWORD elapsed = t1 - t0;
  EXPECT_GE(elapsed, 300u);  // ...and the DWORD difference is the interval
  // A difference taken wrongly across the wrap would come out near 2^32, far above this bound.
  EXPECT_LT(elapsed, 60000u);
  kvwin::fault::Reset();
}

TEST(Pictures, DateAndTimeFormats) {
  SYSTEMTIME st{2024, 2, 0, 29, 6, 30, 15, 250};
  WCHAR buf[64];
  // The count includes the terminating NUL, so ten characters plus one give 11. Text inside quotes
  // is copied literally.
  ASSERT_EQ(GetDateFormatW(1033, 0, &st, u"yyyy'-'MM'-'dd", buf, 64), 11);
  EXPECT_EQ(std::u16string(buf), u"2024-02-29");
  ASSERT_EQ(GetTimeFormatW(1033, 0, &st, u"HH':'mm':'ss", buf, 64), 9);
  EXPECT_EQ(std::u16string(buf), u"06:30:15");
  // A null picture uses the locale's short date format.
  ASSERT_GT(GetDateFormatW(1033, 0, &st, nullptr, buf, 64), 0);
  EXPECT_EQ(std::u16string(buf), u"2/29/2024");
  // Inside quotes, two apostrophes produce one.
  ASSERT_GT(GetDateFormatW(1033, 0, &st, u"dddd d MMMM yy 'o''clock'", buf, 64), 0);
  EXPECT_EQ(std::u16string(buf), u"Thursday 29 February 24 o'clock");
  SYSTEMTIME pm{2024, 2, 0, 29, 18, 5, 9, 0};
  ASSERT_GT(GetTimeFormatW(1033, 0, &pm, nullptr, buf, 64), 0);
  EXPECT_EQ(std::u16string(buf), u"6:05:09 PM");
  // With no buffer, the call returns the size it would need.
  EXPECT_EQ(GetDateFormatW(1033, 0, &st, u"yyyy'-'MM'-'dd", nullptr, 0), 11);
  // Ten units leave no room for the NUL, so the call fails.
  EXPECT_EQ(GetDateFormatW(1033, 0, &st, u"yyyy'-'MM'-'dd", buf, 10), 0);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  SYSTEMTIME bad{2024, 2, 0, 30, 0, 0, 0, 0};
  EXPECT_EQ(GetDateFormatW(1033, 0, &bad, nullptr, buf, 64), 0);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
}

TEST(Files, WindowsPathsUnderTheBuiltSystemRoot) {
  // KV_WINROOT gives the system root as a Windows path, and the backslash-separated names below
  // are appended to it.
  std::string root = KV_WINROOT;
  struct _stat64 st;
  ASSERT_EQ(_stat64((root + "\\system32\\opcenum.exe").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFREG);
  EXPECT_EQ(_stat64((root + "\\System32\\OPCENUM.EXE").c_str(), &st), 0);  // names ignore case
  // A drive letter in front still reaches the same directory.
  EXPECT_EQ(_stat64(("C:" + root + "\\system32").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & _S_IFMT, _S_IFDIR);
  // Cleared so that ENOENT is known to come from this call.
  errno = 0;
  EXPECT_EQ(_stat64((root + "\\system32\\missing.exe").c_str(), &st), -1);
  EXPECT_EQ(errno, ENOENT);
  // The drive letter is dropped and the backslashes become slashes.
  EXPECT_EQ(kvwin::MapWindowsPath("D:\\a\\b"), "/a/b");
}

}  // namespace
