/*
 * Checks the platform date-time and URL helpers by running them on known inputs and comparing the
 * text, ticks, status codes and outputs they give back. Date-times are 100 ns ticks counted from
 * 1601, shown as 24-character UTC texts with milliseconds. Text and Parse wrap the two
 * conversions, so the round trip and the parsing cases can be checked through the text. ParseUrl
 * starts from sentinel outputs, so each case shows whether the parser wrote, kept or cleared them.
 * It also frees the host string the parser allocates.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "opcua_p_datetime.h"
#include "opcua_p_memory.h"
#include "opcua_p_url.h"

namespace {

// Returns the 24-character text, or "status N" when the conversion fails, so one string comparison
// covers both outcomes.
std::string Text(OpcUa_DateTime value)
{
    // The zeroed buffer has one byte more than the size passed, so the text stays terminated
    // whatever is written.
    char buf[26] = {};
    OpcUa_StatusCode s = OpcUa_P_DateTime_GetStringFromDateTime(value, buf, 25);
    return s == OpcUa_Good ? std::string(buf) : "status " + std::to_string(s);
}

OpcUa_StatusCode Parse(const char* text, OpcUa_DateTime* value)
{
    return OpcUa_P_DateTime_GetDateTimeFromString(text, value);
}

} // namespace

TEST(PlatformDateTime, TextOfFixedAndOrdinaryValues)
{
    // Zero is a fixed text in year 1, while tick 1 already falls in 1601.
    EXPECT_EQ(Text(0), "0001-01-01T00:00:00.000Z");
    EXPECT_EQ(Text(-1), "9999-12-23T11:59:59.999Z");
    EXPECT_EQ(Text(130000000000000000LL), "2012-12-14T23:06:40.000Z");
    EXPECT_EQ(Text(1), "1601-01-01T00:00:00.000Z");
    // A negative value other than -1 cannot be shown and fails.
    EXPECT_EQ(Text(-2), "status " + std::to_string(OpcUa_Bad));
    EXPECT_EQ(Text(INT64_MAX), "status " + std::to_string(OpcUa_Bad)); // a five-digit year does not fit
    char small[24] = "xx";
    // A buffer one byte short is refused, and its first byte is cleared rather than left holding
    // "xx".
    EXPECT_EQ(OpcUa_P_DateTime_GetStringFromDateTime(0, small, 24), OpcUa_Bad);
    EXPECT_EQ(small[0], '\0');
}

TEST(PlatformDateTime, TextRoundTrips)
{
    // Each value is a whole number of milliseconds (a multiple of 10000 ticks), because the text
    // keeps only milliseconds and could not give back finer ticks.
    for (OpcUa_DateTime v : {130000000000000000LL, 130567891234560000LL, 72057594037920000LL, 10000LL})
    {
        OpcUa_DateTime back = 0;
        ASSERT_EQ(Parse(Text(v).c_str(), &back), OpcUa_Good) << Text(v);
        EXPECT_EQ(back, v) << Text(v);
    }
}

// The text given is local time, and subtracting the offset gives UTC. For example, 12:00+05:30
// gives 06:30, and 23:30-02 on 31 December carries into 01:30 on the next year's first day.
TEST(PlatformDateTime, ParsingZonesFractionsAndCarries)
{
    struct Case { const char* in; const char* out; };
    const Case cases[] = {
        {"2014-09-15T14:59:48.123Z", "2014-09-15T14:59:48.123Z"},
        {"2014-09-15t14:59:48.123z", "2014-09-15T14:59:48.123Z"},
        {"2014-09-15T14:59:48.5Z", "2014-09-15T14:59:48.500Z"},       // a decimal fraction
        {"2014-09-15T14:59:48.1234567Z", "2014-09-15T14:59:48.123Z"},
        {"2014-12-31T23:30:00-02", "2015-01-01T01:30:00.000Z"},
        {"2014-03-01T01:00:00+02", "2014-02-28T23:00:00.000Z"},
        {"2012-03-01T01:00:00+02", "2012-02-29T23:00:00.000Z"},
        {"2014-03-30T01:00:00+02", "2014-03-29T23:00:00.000Z"},
        {"2014-09-15T24:00:00Z", "2014-09-16T00:00:00.000Z"},
        {"2014-09-15T12:00:00+05:30", "2014-09-15T06:30:00.000Z"},    // minutes of the offset count
        {"2014-09-15T12:00:00.250-03:45", "2014-09-15T15:45:00.250Z"},
    };
    for (const Case& c : cases)
    {
        OpcUa_DateTime v = 0;
        ASSERT_EQ(Parse(c.in, &v), OpcUa_Good) << c.in;
        EXPECT_EQ(Text(v), c.out) << c.in;
    }
}

// Field ranges that fail on their own (month 13, hour 25, offset +13) give BadOutOfRange.
// Impossible dates such as 30 February, and minute or second 60, give plain Bad.
TEST(PlatformDateTime, ParsingFailures)
{
    struct Case { const char* in; OpcUa_StatusCode status; };
    const Case cases[] = {
        {"2014-09-15T14:59:48.123", OpcUa_BadSyntaxError},    // fraction, no zone
        {"2014-09-15T14:59:4", OpcUa_BadSyntaxError},         // 18 characters
        {"2014-09-15T14:59:48", OpcUa_BadSyntaxError},        // 19 characters
        {"2014-09-15T14:59:48.123456789012345678901234567890Z", OpcUa_BadSyntaxError}, // 51
        {"2014/09-15T14:59:48Z", OpcUa_BadSyntaxError},
        {"2014-09-15T14:59:48.1x3Z", OpcUa_BadSyntaxError},
        {"2014-09-15T14:59:48Zjunk", OpcUa_BadSyntaxError},
        {"2014-09-15T14:59:48+5", OpcUa_BadSyntaxError},
        {"2014-09-15T14:59:48+13", OpcUa_BadOutOfRange},
        {"2014-09-15T14:59:48+05:60", OpcUa_BadOutOfRange},
        {"1600-01-01T00:00:00Z", OpcUa_BadOutOfRange},
        {"2014-13-01T00:00:00Z", OpcUa_BadOutOfRange},
        {"2014-09-15T25:00:00Z", OpcUa_BadOutOfRange},
        {"2014-02-30T00:00:00Z", OpcUa_Bad},
        {"2014-04-31T00:00:00Z", OpcUa_Bad},
        {"2014-09-15T14:60:00Z", OpcUa_Bad},
        {"2014-09-15T14:59:60Z", OpcUa_Bad},
        {"1601-01-01T00:00:00+01", OpcUa_Bad},                // before 1601 in UTC
    };
    for (const Case& c : cases)
    {
        // A sentinel of 77 shows that a failed parse leaves the output untouched.
        OpcUa_DateTime v = 77;
        EXPECT_EQ(Parse(c.in, &v), c.status) << c.in;
        EXPECT_EQ(v, 77) << c.in;
    }
    OpcUa_DateTime v = 0;
    EXPECT_EQ(Parse(nullptr, &v), OpcUa_BadInvalidArgument);
}

// Both clocks are read before and after the call, turned into 100 ns ticks since 1601, and must
// bracket the value UtcNow returns.
TEST(PlatformDateTime, UtcNowFollowsTheSystemClock)
{
    using namespace std::chrono;
    const OpcUa_Int64 epochOffset = 116444736000000000LL; // 1601 to 1970 in 100 ns
    OpcUa_Int64 before = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + epochOffset;
    OpcUa_DateTime now = OpcUa_P_DateTime_UtcNow();
    OpcUa_Int64 after = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count() / 100 + epochOffset;
    EXPECT_GE(now, before);
    EXPECT_LE(now, after);
    // OpcUa_P_Time counts whole seconds since 1970, so it is checked against the same ticks with
    // the offset removed and divided by ten million.
    const OpcUa_Int64 seconds = OpcUa_P_Time();
    EXPECT_GE(seconds, (before - epochOffset) / 10000000);
    EXPECT_LE(seconds, (OpcUa_P_DateTime_UtcNow() - epochOffset) / 10000000);
}

TEST(PlatformDateTime, MkTimeOfLocalCalendarTimes)
{
    // Local calendar time back to seconds, in whatever zone the test runs.
    const std::time_t t = 1418598400; // 2014-12-15 (mid-winter: no DST change near it)
    // localtime_r gives the calendar fields in the zone of the running process, which MkTime must
    // turn back into t.
    std::tm local{};
    ASSERT_NE(localtime_r(&t, &local), nullptr);
    std::tm copy = local;
    EXPECT_EQ(OpcUa_P_DateTime_MkTime(&copy), t);
    // Fields out of range are normalised and written back: day 32 of
    // December is the first of January.
    copy = local;
    copy.tm_mday = 32;
    // Day 32 lies 32 - tm_mday days after t. With tm_mday 15, that is 17 days, or 1468800 seconds.
    EXPECT_EQ(OpcUa_P_DateTime_MkTime(&copy), t + (32 - local.tm_mday) * 86400);
    EXPECT_EQ(copy.tm_mon, 0);
    EXPECT_EQ(copy.tm_mday, 1);
    EXPECT_EQ(copy.tm_year, local.tm_year + 1);
    EXPECT_EQ(OpcUa_P_DateTime_MkTime(nullptr), -1);
}

// Differences must be non-negative. A reversed pair gives BadInvalidArgument and a zeroed output.
TEST(PlatformDateTime, Differences)
{
    OpcUa_UInt32 seconds = 99;
    // 14999999 ticks is 1.4999999 s and comes out as 1, while 15000000 (1.5 s) comes out as 2: the
    // seconds are rounded to the nearest, with halves going up.
    EXPECT_EQ(OpcUa_P_DateTime_DifferenceInSeconds(0, 14999999, &seconds), OpcUa_Good);
    EXPECT_EQ(seconds, 1u);
    EXPECT_EQ(OpcUa_P_DateTime_DifferenceInSeconds(0, 15000000, &seconds), OpcUa_Good);
    EXPECT_EQ(seconds, 2u);
    EXPECT_EQ(OpcUa_P_DateTime_DifferenceInSeconds(15000000, 0, &seconds), OpcUa_BadInvalidArgument);
    EXPECT_EQ(seconds, 0u);
    // INT64_MAX ticks is far more seconds than an OpcUa_UInt32 can hold, so it is refused.
    EXPECT_EQ(OpcUa_P_DateTime_DifferenceInSeconds(0, INT64_MAX, &seconds), OpcUa_BadOutOfRange);
    EXPECT_EQ(OpcUa_P_DateTime_DifferenceInSeconds(0, 1, nullptr), OpcUa_BadInvalidArgument);
    OpcUa_UInt64 ticks = 5;
    EXPECT_EQ(OpcUa_P_DateTime_Difference(10, 25, &ticks), OpcUa_Good);
    EXPECT_EQ(ticks, 15u);
    EXPECT_EQ(OpcUa_P_DateTime_Difference(25, 10, &ticks), OpcUa_BadInvalidArgument);
    EXPECT_EQ(ticks, 0u);
}

namespace {

// Holds what one ParseUrl call produced. host holds "<null>" when the parser left the pointer
// null.
struct UrlResult
{
    OpcUa_StatusCode status;
    std::string host;
    OpcUa_UInt16 port;
    OpcUa_Byte tls;
};

UrlResult ParseUrl(const char* url)
{
    // Sentinels: each case expects the host to be replaced or set to null, and the port to be 7
    // when parsing fails.
    OpcUa_StringA host = reinterpret_cast<OpcUa_StringA>(0x1);
    OpcUa_UInt16 port = 7;
    OpcUa_Byte tls = 9;
    UrlResult r{OpcUa_P_ParseUrl(url, &host, &port, &tls), "", port, tls};
    if (host != nullptr)
    {
        r.host = host;
        // The parser allocated the host with the platform allocator, so it is freed the same way
        // after being copied.
        OpcUa_P_Memory_Free(host);
    }
    else
    {
        r.host = "<null>";
    }
    return r;
}

} // namespace

// Without a port, opc.tcp defaults to 4840, http to 80 and https to 443. Only https sets tls to 1.
TEST(PlatformUrl, SchemesPortsAndHosts)
{
    struct Case { const char* url; OpcUa_StatusCode status; const char* host; OpcUa_UInt16 port; OpcUa_Byte tls; };
    const Case cases[] = {
        {"opc.tcp://127.0.0.1:4841/path", OpcUa_Good, "127.0.0.1", 4841, 0},
        {"opc.tcp://127.0.0.1", OpcUa_Good, "127.0.0.1", 4840, 0},
        {"opc.tcp://127.0.0.1/UA/Server", OpcUa_Good, "127.0.0.1", 4840, 0},
        {"https://127.0.0.1/", OpcUa_Good, "127.0.0.1", 443, 1},
        {"http://127.0.0.1", OpcUa_Good, "127.0.0.1", 80, 0},
        {"opc.tcp://localhost:4840", OpcUa_Good, "127.0.0.1", 4840, 0},
        {"opc.tcp://127.0.0.1:65535", OpcUa_Good, "127.0.0.1", 65535, 0},
        {"opc.tcp://127.0.0.1:0", OpcUa_Good, "127.0.0.1", 0, 0},
        // The whole port is read, leading zeros and all.
        {"opc.tcp://127.0.0.1:0004840", OpcUa_Good, "127.0.0.1", 4840, 0},
        {"opc.tcp://127.0.0.1:000000000065535/x", OpcUa_Good, "127.0.0.1", 65535, 0},
        {"opc.tcp://[::1]:4843/path", OpcUa_Good, "::1", 4843, 0},
        {"opc.tcp://[::1]", OpcUa_Good, "::1", 4840, 0},
        {"https://[0:0:0:0:0:0:0:1]/", OpcUa_Good, "::1", 443, 1},
        // Schemes in any case.
        {"OPC.TCP://127.0.0.1", OpcUa_Good, "127.0.0.1", 4840, 0},
        {"HTTPS://127.0.0.1", OpcUa_Good, "127.0.0.1", 443, 1},
        {"Http://127.0.0.1", OpcUa_Good, "127.0.0.1", 80, 0},
    };
    for (const Case& c : cases)
    {
        UrlResult r = ParseUrl(c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.host, c.host) << c.url;
        EXPECT_EQ(r.port, c.port) << c.url;
        EXPECT_EQ(r.tls, c.tls) << c.url;
    }
}

// Each failure sets the host to null and leaves the port at the sentinel 7.
TEST(PlatformUrl, FailuresLeaveNoHost)
{
    struct Case { const char* url; OpcUa_StatusCode status; };
    const Case cases[] = {
        {"ftp://127.0.0.1", OpcUa_BadInvalidArgument},
        {"opc.tcp:127.0.0.1:4840", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:65536", OpcUa_BadOutOfRange},   // refused, not wrapped to 0
        {"opc.tcp://127.0.0.1:4840000", OpcUa_BadOutOfRange},
        {"opc.tcp://127.0.0.1:00000000000000000000065536", OpcUa_BadOutOfRange},
        {"opc.tcp://127.0.0.1:99999999999999999999999999", OpcUa_BadOutOfRange},
        // A port that is not all digits, or empty, is malformed.
        {"opc.tcp://127.0.0.1:", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:/x", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:abc", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:4840x", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:12ab/x", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:+4840", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:-1", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1: 4840", OpcUa_BadSyntaxError},
        {"opc.tcp://127.0.0.1:4840:4841", OpcUa_BadSyntaxError},
        {"opc.tcp://[::1]:", OpcUa_BadSyntaxError},
        {"opc.tcp://[::1/x", OpcUa_BadSyntaxError},
        {"opc.tcp://[::1]x", OpcUa_BadSyntaxError},
        {"opc.tcp://[not-an-address]", OpcUa_BadHostUnknown},
        {"opc.tcp://:4840", OpcUa_BadHostUnknown},
        // The host is judged before the scheme and the port.
        {"ftp://[not-an-address]", OpcUa_BadHostUnknown},
        {"ftp://:21", OpcUa_BadHostUnknown},
        {"opc.tcp://:65536", OpcUa_BadHostUnknown},
        {"opc.tcp://[::1]:65536", OpcUa_BadOutOfRange},
    };
    for (const Case& c : cases)
    {
        UrlResult r = ParseUrl(c.url);
        EXPECT_EQ(r.status, c.status) << c.url;
        EXPECT_EQ(r.host, "<null>") << c.url;
        EXPECT_EQ(r.port, 7) << c.url;
    }
    OpcUa_StringA host = nullptr;
    OpcUa_UInt16 port = 0;
    EXPECT_EQ(OpcUa_P_ParseUrl(nullptr, &host, &port, nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_ParseUrl("opc.tcp://127.0.0.1", nullptr, &port, nullptr), OpcUa_BadInvalidArgument);
    // The next allocation, the host copy, fails. The call must then report BadOutOfMemory with no
    // host.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_P_ParseUrl("opc.tcp://127.0.0.1", &host, &port, nullptr), OpcUa_BadOutOfMemory);
    EXPECT_EQ(host, nullptr);
    // Turns the failure seam off so that later tests allocate normally.
    OpcUa_P_Memory_SetFailingAllocation(0);
}
