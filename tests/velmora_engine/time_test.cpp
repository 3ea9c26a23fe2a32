// Time conversions: serial date numbers, date vectors, FILETIME, COM DATE,
// local-time texts and the data-log time text.
#include <gtest/gtest.h>

#include "pinned_zone.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "converter.h"
#include "data_log.h"
#include "kv_host.h"

namespace {

struct Parts {
  int year, month, day, hour, minute;
  double seconds;
};

Parts partsOf(double serial) {
  Parts p{};
  CConverter::serialToParts(serial, p.year, p.month, p.day, p.hour, p.minute, p.seconds);
  return p;
}

// The data-log writer's text of a time.
std::string logText(double serial) {
  std::string text;
  datalog::appendTime(serial, text);
  return text;
}

std::vector<double> rowOf(vkArray a) {
  std::vector<double> v(vkGetPr(a), vkGetPr(a) + vkGetNumberOfElements(a));
  vkDestroyArray(a);
  return v;
}

FILETIME fileTime(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s, WORD ms) {
  SYSTEMTIME st{y, mo, 0, d, h, mi, s, ms};
  FILETIME ft{};
  EXPECT_TRUE(SystemTimeToFileTime(&st, &ft));
  return ft;
}

TEST(SerialDate, ReferenceDays) {
  struct Case {
    double y, mo, d, h, mi, s;
    double serial;
  } cases[] = {
      {2000, 1, 1, 0, 0, 0, 730486},     {1899, 12, 30, 0, 0, 0, 693960},  {0, 1, 1, 0, 0, 0, 1},
      {2000, 3, 1, 12, 0, 0, 730546.5},  {2000, 2, 29, 0, 0, 0, 730545},   {1900, 3, 1, 0, 0, 0, 694021},
      {2000, 12, 31, 0, 0, 0, 730851},   {0, 3, 1, 0, 0, 0, 61},           {2000, 1, 1, 24, 0, 0, 730487},
      {2000, 1, 32, 0, 0, 0, 730517},    {2000, 13, 1, 0, 0, 0, 730852},   {2000, 0, 1, 0, 0, 0, 730455},
      {2000, -11, 1, 0, 0, 0, 730121},   {2000, 1, 1, 0, 0, 43200, 730486.5},
  };
  for (const auto& c : cases)
    EXPECT_EQ(CConverter::dateToSerial(c.y, c.mo, c.d, c.h, c.mi, c.s), c.serial)
        << c.y << "-" << c.mo << "-" << c.d;
  EXPECT_TRUE(std::isnan(CConverter::dateToSerial(2000, NAN, 1, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(CConverter::dateToSerial(INFINITY, 1, 1, 0, 0, 0)));
  EXPECT_TRUE(std::isnan(CConverter::dateToSerial(1e300, 1, 1, 0, 0, 0)));
}

TEST(SerialDate, SplitsReferenceNumbers) {
  struct Case {
    double serial;
    Parts parts;
  } cases[] = {
      {730851, {2000, 12, 31, 0, 0, 0}},     // first year estimate is one too high
      {730545.5, {2000, 2, 29, 12, 0, 0}},
      {730546, {2000, 3, 1, 0, 0, 0}},
      {1, {0, 1, 1, 0, 0, 0}},
      {366, {0, 12, 31, 0, 0, 0}},
      {367, {1, 1, 1, 0, 0, 0}},
      {693960.25, {1899, 12, 30, 6, 0, 0}},
      {0.75, {0, 0, 0, 18, 0, 0}},           // whole part 0: no date
      {0, {0, 0, 0, 0, 0, 0}},
      {NAN, {0, 0, 0, 0, 0, NAN}},
  };
  for (const auto& c : cases) {
    const Parts p = partsOf(c.serial);
    EXPECT_EQ(p.year, c.parts.year) << c.serial;
    EXPECT_EQ(p.month, c.parts.month) << c.serial;
    EXPECT_EQ(p.day, c.parts.day) << c.serial;
    EXPECT_EQ(p.hour, c.parts.hour) << c.serial;
    EXPECT_EQ(p.minute, c.parts.minute) << c.serial;
    if (std::isnan(c.parts.seconds))
      EXPECT_TRUE(std::isnan(p.seconds));
    else
      EXPECT_NEAR(p.seconds, c.parts.seconds, 1e-6) << c.serial;
  }
}

// Every day of the years that matter goes to its serial number and back, and
// consecutive days have consecutive numbers.
TEST(SerialDate, EveryDayRoundTrips) {
  auto check = [](int firstYear, int lastYear) {
    const int monthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    double previous = CConverter::dateToSerial(firstYear, 1, 1, 0, 0, 0) - 1;
    int failures = 0;
    for (int y = firstYear; y <= lastYear && failures < 5; ++y) {
      const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
      for (int m = 1; m <= 12; ++m) {
        const int days = monthDays[m - 1] + (m == 2 && leap ? 1 : 0);
        for (int d = 1; d <= days; ++d) {
          const double serial = CConverter::dateToSerial(y, m, d, 0, 0, 0);
          const Parts p = partsOf(serial);
          if (serial != previous + 1 || p.year != y || p.month != m || p.day != d || p.hour || p.minute ||
              p.seconds != 0) {
            ADD_FAILURE() << y << "-" << m << "-" << d << " -> " << serial << " -> " << p.year << "-" << p.month
                          << "-" << p.day;
            ++failures;
          }
          previous = serial;
        }
      }
    }
  };
  check(1899, 2100);
  // The rest of the four-digit years, which log files and COM dates reach.
  check(1, 1898);
  check(2101, 9999);
}

TEST(SerialDate, TimeOfDayIsNotRounded) {
  const double serial = CConverter::dateToSerial(2024, 2, 29, 6, 30, 15);
  const Parts p = partsOf(serial);
  EXPECT_EQ(p.hour, 6);
  EXPECT_EQ(p.minute, 30);
  EXPECT_NEAR(p.seconds, 15, 1e-4);
  EXPECT_EQ(logText(serial), "20240229T063015.000");
}

TEST(DateVector, FromSerialNumbers) {
  EXPECT_EQ(rowOf(CConverter::serialToDateVector(730546.5)), (std::vector<double>{2000, 3, 1, 12, 0, 0}));
  EXPECT_EQ(rowOf(CConverter::serialToDateVector(0.75)), (std::vector<double>{0, 0, 0, 18, 0, 0}));
  const auto v = rowOf(CConverter::serialToDateVector(CConverter::dateToSerial(1999, 12, 31, 23, 59, 59.5)));
  ASSERT_EQ(v.size(), 6u);
  EXPECT_EQ(v[0], 1999);
  EXPECT_EQ(v[1], 12);
  EXPECT_EQ(v[2], 31);
  EXPECT_EQ(v[3], 23);
  EXPECT_EQ(v[4], 59);
  EXPECT_NEAR(v[5], 59.5, 1e-4);
}

TEST(FileTime, KeepsMilliseconds) {
  const FILETIME ft = fileTime(2024, 2, 29, 6, 30, 15, 999);
  const double serial = CConverter::fileTimeToSerial(ft);
  EXPECT_EQ(serial, CConverter::dateToSerial(2024, 2, 29, 6, 30, 15.999));
  EXPECT_EQ(logText(serial), "20240229T063015.999");
  EXPECT_EQ(rowOf(CConverter::fileTimeToDateVector(ft)), (std::vector<double>{2024, 2, 29, 6, 30, 15.999}));

  const FILETIME origin = fileTime(1601, 1, 1, 0, 0, 0, 1);
  EXPECT_EQ(logText(CConverter::fileTimeToSerial(origin)), "16010101T000000.001");
}

TEST(FileTime, OutOfRangeGivesNoDate) {
  const FILETIME bad{0xFFFFFFFFu, 0xFFFFFFFFu};
  EXPECT_EQ(CConverter::fileTimeToSerial(bad), 0);
  EXPECT_EQ(rowOf(CConverter::fileTimeToDateVector(bad)), (std::vector<double>(6, 0.0)));
}

TEST(ComDate, ToSerialNumber) {
  struct Case {
    DATE date;
    double serial;
  } cases[] = {
      {0, 693960},
      {36526.5, 730486.5},
      {-1.25, 693959.25},                       // the fraction is the time of day also before the origin
      {-0.25, 693960.25},                       // (-1, 0): the origin's own day, as 0.25
      {2958465, CConverter::dateToSerial(9999, 12, 31, 0, 0, 0)},
      {-657434, CConverter::dateToSerial(100, 1, 1, 0, 0, 0)},  // before FILETIME's range
      // To the millisecond (COM's own conversion rounds to the second).
      {36526 + 0.4 / 86400, 730486 + 0.4 / 86400},
      {36526 + 0.0004 / 86400, 730486},
      {36526 + 86399.9996 / 86400, 730487},    // rounds into the next day
      {-1 - 86399.9996 / 86400, 693960},       // also before the origin
      // The last instants of the range: its last millisecond, not the next
      // midnight past it.
      {2958465 + 86399.9996 / 86400, CConverter::dateToSerial(9999, 12, 31, 23, 59, 59.999)},
      {std::nextafter(2958466.0, 0.0), CConverter::dateToSerial(9999, 12, 31, 23, 59, 59.999)},
  };
  for (const auto& c : cases) {
    double serial = -1;
    EXPECT_TRUE(CConverter::comDateToSerial(c.date, &serial)) << c.date;
    EXPECT_NEAR(serial, c.serial, 1e-9) << c.date;
  }
  // A server's date and a time stamp of the same instant give one number.
  SYSTEMTIME st{2024, 3, 5, 15, 12, 0, 0, 123};
  DATE date = 0;
  ASSERT_TRUE(SystemTimeToVariantTime(&st, &date));
  date += 0.123 / 86400;
  double fromDate = -1;
  ASSERT_TRUE(CConverter::comDateToSerial(date, &fromDate));
  EXPECT_EQ(fromDate, CConverter::fileTimeToSerial(fileTime(2024, 3, 15, 12, 0, 0, 123)));
  double serial = -1;
  EXPECT_FALSE(CConverter::comDateToSerial(2958466, &serial));
  EXPECT_FALSE(CConverter::comDateToSerial(-657435, &serial));
}

// Serial date number to COM DATE and back, on both sides of the origin: a
// DATE before 30 December 1899 counts its whole part back from the origin
// but its fraction forward from midnight (-1.25 is 29 December 1899, 06:00),
// so a plain subtraction of the origin would put such a time 2 x (1 -
// fraction) days late. The range is that of the real dates: 1 January 100,
// 00:00, to the end of 31 December 9999.
TEST(ComDate, FromSerialNumberExactlyOnBothSidesOfTheOrigin) {
  using C = CConverter;
  struct Case {
    const char* name;
    double serial;
    DATE date;
  } cases[] = {
      {"100-01-01 00:00, the first instant", C::dateToSerial(100, 1, 1, 0, 0, 0), -657434},
      {"100-01-01 06:00", C::dateToSerial(100, 1, 1, 6, 0, 0), -657434.25},
      {"1600-02-29 18:00", C::dateToSerial(1600, 2, 29, 18, 0, 0), -109512.75},
      {"1850-06-01 00:00", 675851, -18109},
      {"1850-06-01 06:00", 675851.25, -18109.25},
      {"1899-12-29 00:00", 693959, -1},
      {"1899-12-29 06:00", 693959.25, -1.25},
      {"1899-12-29 23:59:59", C::dateToSerial(1899, 12, 29, 23, 59, 59), -1 - 86399.0 / 86400},
      {"1899-12-30 00:00, the origin", 693960, 0},
      {"1899-12-30 06:00", 693960.25, 0.25},  // the origin's day is positive, not -0.25
      {"1899-12-31 18:00", 693961.75, 1.75},
      {"2000-01-01 12:00", 730486.5, 36526.5},
      {"5000-06-01 00:00", C::dateToSerial(5000, 6, 1, 0, 0, 0), 1132405},
      {"9999-12-31 00:00", C::dateToSerial(9999, 12, 31, 0, 0, 0), 2958465},
      {"9999-12-31 23:59:59, the last second", C::dateToSerial(9999, 12, 31, 23, 59, 59), 2958465 + 86399.0 / 86400},
      // A time too near midnight for an early year's DATE to hold apart
      // from the day is the next midnight, not the day before.
      {"100-01-01 within 1 us of 24:00", std::nextafter(C::dateToSerial(100, 1, 2, 0, 0, 0), 0.0), -657433},
  };
  for (const auto& c : cases) {
    DATE d = 12345;
    ASSERT_TRUE(C::serialToComDate(c.serial, &d)) << c.name;
    EXPECT_NEAR(d, c.date, 1e-9) << c.name;
    double back = -1;
    ASSERT_TRUE(C::comDateToSerial(d, &back)) << c.name;
    EXPECT_NEAR(back, c.serial, 1e-9) << c.name;
  }
  struct Refused {
    const char* name;
    double serial;
  } refused[] = {
      {"99-12-31 00:00", C::dateToSerial(99, 12, 31, 0, 0, 0)},
      {"99-12-31 21:36", 36525.9},
      {"99-12-31 23:59:59", C::dateToSerial(99, 12, 31, 23, 59, 59)},
      {"10000-01-01 00:00", C::dateToSerial(10000, 1, 1, 0, 0, 0)},
      {"serial 5", 5},
      {"serial 0", 0},
      {"serial -693959.25", -693959.25},
      {"NaN", NAN},
      {"infinity", INFINITY},
  };
  for (const auto& c : refused) {
    DATE d = 12345;
    EXPECT_FALSE(C::serialToComDate(c.serial, &d)) << c.name;
    EXPECT_EQ(d, 12345) << c.name;
  }
}

TEST(LocalTime, NowIsTheLocalClock) {
  SYSTEMTIME before{}, after{};
  GetLocalTime(&before);
  const double now = CConverter::localNowSerial();
  GetLocalTime(&after);
  auto serialOf = [](const SYSTEMTIME& st) {
    return CConverter::dateToSerial(st.wYear, st.wMonth, st.wDay, st.wHour, st.wMinute,
                                    st.wSecond + st.wMilliseconds / 1000.0);
  };
  EXPECT_LE(serialOf(before), now);
  EXPECT_LE(now, serialOf(after));
}

using kvtest::PinnedZone;

std::string narrow(const WCHAR* w) { return CConverter::toNarrow(w); }

// Local texts follow the zone's rules at the instant converted, across the
// change to daylight saving time, whatever the offset is today.
TEST(LocalTime, TextsUnderPinnedZonesAcrossADaylightSavingChange) {
  struct Case {
    const char* tz;
    FILETIME utc;
    const char* date;
    const char* time;
  } cases[] = {
      {"CET-1CEST,M3.5.0,M10.5.0/3", fileTime(2024, 3, 31, 0, 59, 59, 0), "2024-03-31", "01:59:59"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", fileTime(2024, 3, 31, 1, 0, 0, 0), "2024-03-31", "03:00:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", fileTime(2024, 7, 1, 22, 30, 0, 0), "2024-07-02", "00:30:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", fileTime(2024, 10, 27, 0, 59, 59, 0), "2024-10-27", "02:59:59"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", fileTime(2024, 10, 27, 1, 0, 0, 0), "2024-10-27", "02:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", fileTime(2024, 3, 10, 6, 59, 59, 0), "2024-03-10", "01:59:59"},
      {"EST5EDT,M3.2.0,M11.1.0", fileTime(2024, 3, 10, 7, 0, 0, 0), "2024-03-10", "03:00:00"},
      {"EST5EDT,M3.2.0,M11.1.0", fileTime(2024, 1, 1, 3, 0, 0, 0), "2023-12-31", "22:00:00"},
  };
  for (const auto& c : cases) {
    PinnedZone zone(c.tz);
    WCHAR date[32], time[32];
    EXPECT_EQ(CConverter::fileTimeToLocalTexts(c.utc, 1033, date, time, 32, 32), 9) << c.tz << " " << c.time;
    EXPECT_EQ(narrow(date), c.date) << c.tz;
    EXPECT_EQ(narrow(time), c.time) << c.tz;
  }
}

ULONGLONG ticksOf(const FILETIME& ft) { return (static_cast<ULONGLONG>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime; }

TEST(LocalTime, FileTimesTakeTheOffsetOfTheirOwnInstant) {
  PinnedZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  constexpr ULONGLONG kHour = 36000000000ULL;
  struct Case {
    FILETIME utc;
    ULONGLONG offset;
  } cases[] = {
      {fileTime(2024, 1, 15, 12, 0, 0, 250), kHour},
      {fileTime(2024, 7, 15, 12, 0, 0, 250), 2 * kHour},
      {fileTime(2024, 3, 31, 0, 59, 59, 999), kHour},
      {fileTime(2024, 3, 31, 1, 0, 0, 0), 2 * kHour},
  };
  for (auto& c : cases) {
    FILETIME utc = c.utc;
    utc.dwLowDateTime += 1234;  // below the millisecond: kept
    FILETIME local{};
    ASSERT_TRUE(CConverter::fileTimeToLocal(utc, &local));
    EXPECT_EQ(ticksOf(local) - ticksOf(utc), c.offset);
  }
  FILETIME untouched{1, 2};
  EXPECT_FALSE(CConverter::fileTimeToLocal(FILETIME{0xFFFFFFFFu, 0xFFFFFFFFu}, &untouched));
  EXPECT_EQ(untouched.dwLowDateTime, 1u);
}

TEST(LocalTime, TextsThatDoNotFitFailEmpty) {
  WCHAR date[4] = u"xxx", time[4] = u"xxx";
  EXPECT_EQ(CConverter::fileTimeToLocalTexts(fileTime(2024, 1, 1, 0, 0, 0, 0), 1033, date, time, 4, 4), 0);
  EXPECT_EQ(date[0], 0);
  EXPECT_EQ(time[0], 0);
}

// Time texts through the reader and the writer: what a text reads as, shown
// by the text the writer makes of it (nullptr: the text does not read).
TEST(LogTime, TextsThroughReaderAndWriter) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      // Written texts read back as they are.
      {"20240229T063015.250", "20240229T063015.250"},
      {"20240229T063005.001", "20240229T063005.001"},
      {"20001231T235959.999", "20001231T235959.999"},
      {"19991231T000000.000", "19991231T000000.000"},
      {"00010101T000000.500", "00010101T000000.500"},
      {"00000101T000000.000", "00000101T000000.000"},
      {"99991231T235959.999", "99991231T235959.999"},
      {"20240101T000009.007", "20240101T000009.007"},
      // Fractions of 0 to 6 digits, rounded to the millisecond.
      {"20240229T063015", "20240229T063015.000"},
      {"20240229T063015.2", "20240229T063015.200"},
      {"20240229T063015.25", "20240229T063015.250"},
      {"20240229T063015.2504", "20240229T063015.250"},
      {"20240229T063015.25060", "20240229T063015.251"},
      {"20240229T063015.250499", "20240229T063015.250"},
      // Seconds that reach the next minute, hour, day, month and year.
      {"20240229T063059.9996", "20240229T063100.000"},
      {"20240229T063059.9995", "20240229T063100.000"},
      {"20240229T063059.9994", "20240229T063059.999"},
      {"20240301T000360.000", "20240301T000400.000"},
      {"20240229T235960", "20240301T000000.000"},
      {"20230228T235959.9999", "20230301T000000.000"},
      {"20241231T235960.000", "20250101T000000.000"},
      // The day within its month's length, leap years included.
      {"20240229T120000.000", "20240229T120000.000"},
      {"20000229T120000.000", "20000229T120000.000"},
      {"00000229T120000.000", "00000229T120000.000"},
      {"20240430T120000.000", "20240430T120000.000"},
      // Extra digits, signs, blanks, exponents and other characters.
      {"20240315T1430059999", nullptr},
      {"20240315T14300599999999999999", nullptr},
      {"20240315T143005.", nullptr},
      {"20240315T143005.250x", nullptr},
      {"20240315T143005.2.5", nullptr},
      {"20240315T143005e9", nullptr},
      {"20240315T143005.0e9", nullptr},
      {"20240315T1430-5.000", nullptr},
      {"20240315T1430+5.000", nullptr},
      {"20240315T1430 5.000", nullptr},
      {"20240315T14305", nullptr},
      {"20240229T06301.5", nullptr},
      {"20240229T063015.250\n", nullptr},
      {"20240229T0630nan", nullptr},
      {"20240229T0630inf", nullptr},
      // Fields out of range, and a time that rolls past the year 9999.
      {"20240315T143061.000", nullptr},
      {"20240315T146005.000", nullptr},
      {"20240315T243005.000", nullptr},
      {"20240332T143005.000", nullptr},
      {"20241315T143005.000", nullptr},
      {"20240015T143005.000", nullptr},
      {"20240300T143005.000", nullptr},
      {"20230229T120000.000", nullptr},
      {"19000229T120000.000", nullptr},
      {"20240230T120000.000", nullptr},
      {"20240431T120000.000", nullptr},
      {"20241131T120000.000", nullptr},
      {"99991231T235960.000", nullptr},
      {"99991231T235959.9995", nullptr},
      // Not a time text at all.
      {"2024-02-29", nullptr},
      {"", nullptr},
      {"20240229", nullptr},
      {"20240229T0630", nullptr},
      {"20240229T063xx", nullptr},
      {"20240229X063015.250", nullptr},
      {"DataChange: 20240229T063015.250", nullptr},
  };
  for (const auto& c : cases) {
    const double serial = CConverter::parseLogTime(c.text);
    if (!c.written) {
      EXPECT_EQ(serial, 0) << c.text;
      continue;
    }
    EXPECT_EQ(logText(serial), c.written) << c.text;
    EXPECT_EQ(CConverter::parseLogTime(c.written), serial) << c.text;
  }
  EXPECT_EQ(CConverter::parseLogTime("20240229T063015.250"), CConverter::dateToSerial(2024, 2, 29, 6, 30, 15.25));
  EXPECT_EQ(CConverter::parseLogTime(nullptr), 0);
  // The writer rounds to the millisecond before it splits the time.
  struct Written {
    double serial;
    const char* text;
  } written[] = {
      {CConverter::dateToSerial(2024, 2, 29, 6, 30, 59.9995), "20240229T063100.000"},
      {CConverter::dateToSerial(2024, 2, 29, 6, 30, 59.9994), "20240229T063059.999"},
      {CConverter::dateToSerial(2024, 2, 29, 23, 59, 59.9996), "20240301T000000.000"},
      {CConverter::dateToSerial(2023, 12, 31, 23, 59, 59.9999), "20240101T000000.000"},
      {CConverter::dateToSerial(2024, 3, 15, 14, 30, 5.25), "20240315T143005.250"},
      {CConverter::dateToSerial(2024, 3, 15, 14, 30, 5.5), "20240315T143005.500"},
  };
  for (const auto& w : written) EXPECT_EQ(logText(w.serial), w.text) << w.text;
  // The length bounds the text: no terminator is read.
  const char unterminated[] = {'2', '0', '2', '4', '0', '2', '2', '9', 'T', '0', '6', '3', '0', '1', '5', '9'};
  EXPECT_EQ(CConverter::parseLogTime(unterminated, 15), CConverter::dateToSerial(2024, 2, 29, 6, 30, 15));
}

// Every whole minute of a leap year, as the ordinary paths make it (from the
// calendar fields of a time stamp), is written as that minute with zero
// seconds and reads back to a number that is written byte-identically.
TEST(LogTime, EveryWholeMinuteOfAYearRoundTrips) {
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  std::size_t mismatches = 0;
  for (int month = 1; month <= 12; ++month)
    for (int day = 1; day <= kDays[month - 1]; ++day)
      for (int minute = 0; minute < 24 * 60; ++minute) {
        const double serial = CConverter::dateToSerial(2024, month, day, minute / 60, minute % 60, 0);
        char expected[64];
        std::snprintf(expected, sizeof expected, "2024%02d%02dT%02d%02d00.000", month, day, minute / 60,
                      minute % 60);
        const std::string text = logText(serial);
        const double back = CConverter::parseLogTime(text.c_str());
        if (text != expected || logText(back) != text || back != serial) {
          if (++mismatches <= 5) ADD_FAILURE() << expected << " written " << text << ", rewritten " << logText(back);
        }
      }
  EXPECT_EQ(mismatches, 0u);
}

}  // namespace
