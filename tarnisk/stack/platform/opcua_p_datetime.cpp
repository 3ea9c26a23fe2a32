/*
 * Converts between the system clock, OPC UA DateTime ticks and ISO 8601 text, keeping no state.
 * DaysFromCivil and CivilFromDays map proleptic Gregorian dates to days since 1970, and
 * kDaysFrom1601To1970 shifts those days to the 1601 epoch. Formatting splits ticks into a day
 * number and a time of day. Parsing checks fixed separator positions, reads the fraction and zone,
 * then checks the calendar and the final range.
 */
#include "opcua_p_datetime.h"

#include <cstdio>
#include <cstring>
#include <ctime>

namespace {

constexpr OpcUa_Int64 kTicksPerSecond = 10000000;
constexpr OpcUa_Int64 kTicksPerDay = kTicksPerSecond * 86400;
// Days from 1601-01-01 to 1970-01-01.
constexpr OpcUa_Int64 kDaysFrom1601To1970 = 134774;

// Days since 1970-01-01 of a proleptic Gregorian date (month 1..12).
constexpr OpcUa_Int64 DaysFromCivil(OpcUa_Int64 y, unsigned m, unsigned d)
{
    // Counts years from March, so January and February belong to the previous year and a leap day
    // falls at the year's end. Trace for 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe 135080,
    // and 4*146097 + 135080 - 719468 = 0.
    y -= m <= 2 ? 1 : 0;
    // Floor division, so that negative years still fall into the right 400-year era.
    const OpcUa_Int64 era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Day of the year counted from March 1: March gives 0 and January (m + 9 = 10) gives 306.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<OpcUa_Int64>(doe) - 719468;
}

void CivilFromDays(OpcUa_Int64 z, OpcUa_Int64* y, unsigned* m, unsigned* d)
{
    // Moves day 0 from 1970-01-01 to 0000-03-01, the start of an era.
    z += 719468;
    const OpcUa_Int64 era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Year of the era, 0..399, after removing the leap days that the 4-, 100- and 400-year rules
    // add.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // Month counted from March (0..11); the next lines map it back to 1..12 and move January and
    // February into the following year.
    const unsigned mp = (5 * doy + 2) / 153;
    *d = doy - (153 * mp + 2) / 5 + 1;
    *m = mp < 10 ? mp + 3 : mp - 9;
    *y = static_cast<OpcUa_Int64>(yoe) + era * 400 + (*m <= 2 ? 1 : 0);
}

bool IsLeapYear(OpcUa_Int64 y)
{
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

unsigned DaysInMonth(OpcUa_Int64 y, unsigned m)
{
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && IsLeapYear(y) ? 29 : kDays[m - 1];
}

bool IsDigit(char c)
{
    return c >= '0' && c <= '9';
}

// The leading decimal digits of text[from, from + length) as a number; 0
// when there are none.
int ReadField(const char* text, std::size_t from, std::size_t length)
{
    int value = 0;
    for (std::size_t i = from; i < from + length && IsDigit(text[i]); ++i)
    {
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Years 1601 to 30827 are what the calendar conversions accept.
constexpr OpcUa_Int64 kMaxDateTime = (DaysFromCivil(30828, 1, 1) + kDaysFrom1601To1970) * kTicksPerDay - 1;

} // namespace

OpcUa_DateTime OpcUa_P_DateTime_UtcNow()
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Adds the 134774 days between the two epochs as seconds before scaling to ticks; tv_nsec
    // 123456789 adds 1234567 ticks.
    return (static_cast<OpcUa_Int64>(ts.tv_sec) + kDaysFrom1601To1970 * 86400) * kTicksPerSecond + ts.tv_nsec / 100;
}

OpcUa_Void OpcUa_P_DateTime_GetTimeOfDay(OpcUa_TimeVal* pValue)
{
    if (pValue == nullptr)
    {
        return;
    }
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    pValue->uintSeconds = static_cast<OpcUa_UInt32>(ts.tv_sec);
    // Truncated to whole milliseconds: tv_nsec 123456789 gives 123 and then 123000.
    pValue->uintMicroSeconds = static_cast<OpcUa_UInt32>(ts.tv_nsec / 1000000) * 1000;
}

OpcUa_Int64 OpcUa_P_DateTime_MkTime(std::tm* pTime)
{
    if (pTime == nullptr)
    {
        return -1;
    }
    return static_cast<OpcUa_Int64>(std::mktime(pTime));
}

OpcUa_Int64 OpcUa_P_Time()
{
    return static_cast<OpcUa_Int64>(std::time(nullptr));
}

OpcUa_StatusCode OpcUa_P_DateTime_Difference(OpcUa_DateTime a, OpcUa_DateTime b, OpcUa_UInt64* pDifference)
{
    OpcUa_ReturnErrorIfArgumentNull(pDifference);
    *pDifference = 0;
    // Compared as unsigned values, so a negative DateTime counts as later than any non-negative
    // one.
    if (static_cast<OpcUa_UInt64>(b) < static_cast<OpcUa_UInt64>(a))
    {
        return OpcUa_BadInvalidArgument;
    }
    *pDifference = static_cast<OpcUa_UInt64>(b) - static_cast<OpcUa_UInt64>(a);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_DateTime_DifferenceInSeconds(OpcUa_DateTime a, OpcUa_DateTime b, OpcUa_UInt32* pSeconds)
{
    OpcUa_ReturnErrorIfArgumentNull(pSeconds);
    *pSeconds = 0;
    if (static_cast<OpcUa_UInt64>(b) < static_cast<OpcUa_UInt64>(a))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt64 difference = static_cast<OpcUa_UInt64>(b) - static_cast<OpcUa_UInt64>(a);
    // Rounds halves up: 15000000 ticks are 1 s plus a remainder of 5000000, which is at least
    // 5000000, so the result is 2.
    OpcUa_UInt64 seconds = difference / kTicksPerSecond + (difference % kTicksPerSecond >= kTicksPerSecond / 2 ? 1 : 0);
    if (seconds > 0xFFFFFFFFu)
    {
        return OpcUa_BadOutOfRange;
    }
    *pSeconds = static_cast<OpcUa_UInt32>(seconds);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_DateTime_GetStringFromDateTime(OpcUa_DateTime value, OpcUa_StringA buffer,
                                                        OpcUa_UInt32 size)
{
    if (buffer == nullptr)
    {
        return OpcUa_Bad;
    }
    if (size < OpcUa_P_DateTime_TextSize)
    {
        // With size 0 no byte of the buffer may be written.
        if (size > 0)
        {
            buffer[0] = '\0';
        }
        return OpcUa_Bad;
    }
    const char* fixed = nullptr;
    if (value == 0)
    {
        fixed = "0001-01-01T00:00:00.000Z";
    }
    else if (value == -1)
    {
        fixed = "9999-12-23T11:59:59.999Z";
    }
    if (fixed != nullptr)
    {
        // Copies all 25 bytes, the NUL included.
        std::memcpy(buffer, fixed, OpcUa_P_DateTime_TextSize);
        return OpcUa_Good;
    }
    if (value < 0 || value > kMaxDateTime)
    {
        buffer[0] = '\0';
        return OpcUa_Bad;
    }
    // The value is not negative here, so the division floors. 134774 days of ticks give day 0,
    // which is 1970-01-01.
    OpcUa_Int64 days = value / kTicksPerDay - kDaysFrom1601To1970;
    OpcUa_Int64 rest = value % kTicksPerDay;
    OpcUa_Int64 year = 0;
    unsigned month = 0;
    unsigned day = 0;
    CivilFromDays(days, &year, &month, &day);
    int hour = static_cast<int>(rest / (kTicksPerSecond * 3600));
    int minute = static_cast<int>(rest / (kTicksPerSecond * 60) % 60);
    int second = static_cast<int>(rest / kTicksPerSecond % 60);
    // 10000 ticks make one millisecond.
    int millisecond = static_cast<int>(rest / 10000 % 1000);
    int n = std::snprintf(buffer, size, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(year), month, day,
                          hour, minute, second, millisecond);
    // Years 10000 through 30827 pass the range check but print five digits, so n is 25 and the
    // text is refused.
    if (n != 24)
    {
        buffer[0] = '\0';
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_DateTime_GetDateTimeFromString(const OpcUa_CharA* text, OpcUa_DateTime* pValue)
{
    OpcUa_ReturnErrorIfArgumentNull(text);
    OpcUa_ReturnErrorIfArgumentNull(pValue);
    std::size_t length = std::strlen(text);
    // 20 is the shortest accepted form, "YYYY-MM-DDThh:mm:ssZ".
    if (length < 20 || length > 50)
    {
        return OpcUa_BadSyntaxError;
    }
    if (text[4] != '-' || text[7] != '-' || (text[10] != 'T' && text[10] != 't') || text[13] != ':' ||
        text[16] != ':')
    {
        return OpcUa_BadSyntaxError;
    }
    // ReadField stops at the first non-digit, so a field such as "1x" reads as 1 instead of
    // failing here.
    int year = ReadField(text, 0, 4);
    int month = ReadField(text, 5, 2);
    int day = ReadField(text, 8, 2);
    int hour = ReadField(text, 11, 2);
    int minute = ReadField(text, 14, 2);
    int second = ReadField(text, 17, 2);
    // Hour 24, minute 60 and second 60 pass this check; the calendar check below refuses minute
    // and second 60 with Bad.
    if (year < 1601 || year > 30827 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 24 ||
        minute < 0 || minute > 60 || second < 0 || second > 60)
    {
        return OpcUa_BadOutOfRange;
    }

    // Fraction: decimal digits after the point, a fraction of a second.
    std::size_t pos = 19;
    OpcUa_Int64 fractionTicks = 0;
    if (text[pos] == '.')
    {
        ++pos;
        // The first fraction digit is worth 1000000 ticks (0.1 s). ".25" gives 2*1000000 +
        // 5*100000 = 2500000 ticks, which is 250 ms. After three digits the scale is 1000, so
        // later digits are consumed but add nothing.
        OpcUa_Int64 scale = kTicksPerSecond / 10;
        while (IsDigit(text[pos]))
        {
            // Milliseconds resolution: digits past the third are dropped.
            if (scale >= 10000)
            {
                fractionTicks += (text[pos] - '0') * scale;
                scale /= 10;
            }
            ++pos;
        }
    }

    // Zone: Z, or a signed offset of hours with optional minutes.
    int offsetMinutes = 0;
    char zone = text[pos];
    if (zone == 'Z' || zone == 'z')
    {
        ++pos;
    }
    else if (zone == '+' || zone == '-')
    {
        // The short-circuit stops at the NUL, so the text is never read past its end.
        if (!IsDigit(text[pos + 1]) || !IsDigit(text[pos + 2]))
        {
            return OpcUa_BadSyntaxError;
        }
        int hours = ReadField(text, pos + 1, 2);
        int minutes = 0;
        pos += 3;
        if (text[pos] == ':')
        {
            if (!IsDigit(text[pos + 1]) || !IsDigit(text[pos + 2]))
            {
                return OpcUa_BadSyntaxError;
            }
            minutes = ReadField(text, pos + 1, 2);
            pos += 3;
        }
        if (hours > 12 || minutes > 59)
        {
            return OpcUa_BadOutOfRange;
        }
        // The offset is subtracted from the local time: 12:00+02:00 becomes 10:00 UTC.
        offsetMinutes = (hours * 60 + minutes) * (zone == '-' ? -1 : 1);
    }
    else
    {
        return OpcUa_BadSyntaxError; // no zone where it belongs
    }
    // Anything after the zone makes the whole text invalid.
    if (pos != length)
    {
        return OpcUa_BadSyntaxError;
    }

    // Calendar checks: hour 24 carries into the next day; minute or second
    // 60 and days past the month's end do not exist.
    if (minute == 60 || second == 60 || day > static_cast<int>(DaysInMonth(year, static_cast<unsigned>(month))))
    {
        return OpcUa_Bad;
    }
    OpcUa_Int64 days = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
                       kDaysFrom1601To1970;
    OpcUa_Int64 value = days * kTicksPerDay + (static_cast<OpcUa_Int64>(hour) * 3600 + minute * 60 + second -
                                               static_cast<OpcUa_Int64>(offsetMinutes) * 60) * kTicksPerSecond +
                        fractionTicks;
    // Checked after the offset, so 1601-01-01T00:00:00+01:00 comes out negative and is refused.
    if (value < 0 || value > kMaxDateTime)
    {
        return OpcUa_Bad;
    }
    *pValue = value;
    return OpcUa_Good;
}
