// The HTTP message pieces: header, status and request lines, collections.
#include <gtest/gtest.h>

#include <string>

#include "opcua_httpsmessage.h"

namespace {

// Copies an OpcUa_String into std::string using the raw pointer and StrSize for the length; a
// string with no raw buffer becomes empty, so a null string and an empty one compare alike here.
std::string Text(const OpcUa_String& s)
{
    const char* raw = OpcUa_String_GetRawString(&s);
    return raw == nullptr ? std::string() : std::string(raw, OpcUa_String_StrSize(&s));
}

// One header line with its expected result; a null name marks a line that must be refused, and
// then the parse must hand back no header at all.
struct HeaderCase
{
    const char* line;
    OpcUa_StatusCode status;
    const char* name;
    const char* value;
};

TEST(HttpsHeader, ParsesNameAndValueAndRefusesMalformedLines)
{
    // Blanks and tabs after the colon are dropped but trailing ones kept ("trailing  " keeps both
    // spaces), the split is at the first colon only ("A: b: c" gives value "b: c"), and an empty
    // name or a missing colon is refused.
    const HeaderCase cases[] = {
        {"Content-Type:application/octet-stream", OpcUa_Good, "Content-Type", "application/octet-stream"},
        {"Content-Type: \tapplication/octet-stream", OpcUa_Good, "Content-Type", "application/octet-stream"},
        {"X: trailing  ", OpcUa_Good, "X", "trailing  "},
        {"Empty:", OpcUa_Good, "Empty", ""},
        {"A: b: c", OpcUa_Good, "A", "b: c"},
        {":x", OpcUa_BadInvalidArgument, nullptr, nullptr},
        {"no colon here", OpcUa_BadInvalidArgument, nullptr, nullptr},
    };
    for (const HeaderCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        OpcUa_HttpsHeader* h = nullptr;
        EXPECT_EQ(OpcUa_HttpsHeader_Parse(c.line, static_cast<OpcUa_UInt32>(strlen(c.line)), &h), c.status);
        if (c.name != nullptr)
        {
            ASSERT_NE(h, nullptr);
            EXPECT_EQ(Text(h->Name), c.name);
            EXPECT_EQ(Text(h->Value), c.value);
        }
        else
        {
            EXPECT_EQ(h, nullptr);
        }
        OpcUa_HttpsHeader_Delete(&h);
    }
    OpcUa_HttpsHeader* h = nullptr;
    EXPECT_EQ(OpcUa_HttpsHeader_Parse("", 0, &h), OpcUa_BadInvalidArgument);
}

TEST(HttpsHeader, ParsedHeaderOwnsItsText)
{
    std::string line = "Connection: close";
    OpcUa_HttpsHeader* h = nullptr;
    ASSERT_EQ(OpcUa_HttpsHeader_Parse(line.data(), static_cast<OpcUa_UInt32>(line.size()), &h), OpcUa_Good);
    // Overwriting the source buffer after the parse shows that name and value live in the header's
    // own storage, not as views into the line.
    line.assign(line.size(), 'x'); // the line's buffer is reused
    EXPECT_EQ(Text(h->Name), "Connection");
    EXPECT_EQ(Text(h->Value), "close");
    OpcUa_HttpsHeader_Delete(&h);
}

// Expected result of one status line; code is checked on every case, so refused lines must leave
// StatusCode at 0, and reason only when not null.
struct StatusCase
{
    const char* line;
    OpcUa_StatusCode status;
    OpcUa_UInt32 code;
    const char* reason;
};

TEST(HttpsStatusLine, AcceptsThreeDigitCodesOnly)
{
    // The code must be exactly three digits other than 000 and the version HTTP/1.0 or HTTP/1.1; a
    // space must follow the code even with an empty reason: "HTTP/1.1 200 " parses, "HTTP/1.1 200"
    // does not.
    const StatusCase cases[] = {
        {"HTTP/1.1 200 OK", OpcUa_Good, 200, "OK"},
        {"HTTP/1.1 200 ", OpcUa_Good, 200, ""},
        {"HTTP/1.0 404 Not Found", OpcUa_Good, 404, "Not Found"},
        {"HTTP/1.1 200", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/1.1 20 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/1.1 2000 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/1.1 1x3 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/1.1 -12 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/1.1 000 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/2.0 200 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {"HTTP/1 200 OK", OpcUa_BadInvalidArgument, 0, nullptr},
        {" 200 OK", OpcUa_BadInvalidArgument, 0, nullptr},
    };
    for (const StatusCase& c : cases)
    {
        SCOPED_TRACE(c.line);
        OpcUa_HttpsStatusLine line;
        EXPECT_EQ(OpcUa_HttpsStatusLine_Parse(c.line, static_cast<OpcUa_UInt32>(strlen(c.line)), &line), c.status);
        EXPECT_EQ(line.StatusCode, c.code);
        if (c.reason != nullptr)
        {
            EXPECT_EQ(Text(line.Reason), c.reason);
        }
        OpcUa_HttpsStatusLine_Clear(&line);
    }
}

TEST(HttpsStatusLine, SerializesVersionThreeDigitsAndReason)
{
    // Serialization pads the code to three digits (7 becomes "007"), writes an unset reason as
    // nothing after the space, and ends the line with CRLF.
    struct Case
    {
        OpcUa_UInt32 code;
        const char* reason;
        const char* expected;
    } cases[] = {{200, "OK", "HTTP/1.1 200 OK\r\n"}, {7, nullptr, "HTTP/1.1 007 \r\n"}};
    for (const Case& c : cases)
    {
        OpcUa_HttpsStatusLine line;
        // Initialize supplies the version, which the expected text shows as HTTP/1.1 without the
        // test setting it.
        OpcUa_HttpsStatusLine_Initialize(&line);
        line.StatusCode = c.code;
        if (c.reason != nullptr)
        {
            ASSERT_EQ(OpcUa_String_AttachCopy(&line.Reason, c.reason), OpcUa_Good);
        }
        OpcUa_Buffer buffer;
        ASSERT_EQ(OpcUa_Buffer_Initialize(&buffer, nullptr, 0, 64, 0, OpcUa_True), OpcUa_Good);
        ASSERT_EQ(OpcUa_HttpsStatusLine_Serialize(&line, &buffer), OpcUa_Good);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data), buffer.EndOfData), c.expected);
        OpcUa_Buffer_Clear(&buffer);
        OpcUa_HttpsStatusLine_Clear(&line);
    }
}

TEST(HttpsRequestLine, ParsesAndRefuses)
{
    OpcUa_HttpsRequestLine line;
    const char* good = "POST /ua HTTP/1.1";
    // A request line is method, URI and version split at single spaces; serializing reproduces it
    // with CRLF appended.
    ASSERT_EQ(OpcUa_HttpsRequestLine_Parse(good, static_cast<OpcUa_UInt32>(strlen(good)), &line), OpcUa_Good);
    EXPECT_EQ(Text(line.Method), "POST");
    EXPECT_EQ(Text(line.RequestUri), "/ua");
    OpcUa_Buffer buffer;
    ASSERT_EQ(OpcUa_Buffer_Initialize(&buffer, nullptr, 0, 64, 0, OpcUa_True), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsRequestLine_Serialize(&line, &buffer), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data), buffer.EndOfData), "POST /ua HTTP/1.1\r\n");
    OpcUa_Buffer_Clear(&buffer);
    OpcUa_HttpsRequestLine_Clear(&line);
    // Unlike the status line, HTTP/1.0 is refused here; a doubled space (empty URI), a leading
    // space (empty method) and missing parts fail too.
    for (const char* bad : {"POST /ua HTTP/1.0", "POST  HTTP/1.1", " /ua HTTP/1.1", "POST /ua", "POST"})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(OpcUa_HttpsRequestLine_Parse(bad, static_cast<OpcUa_UInt32>(strlen(bad)), &line),
                  OpcUa_BadInvalidArgument);
        OpcUa_HttpsRequestLine_Clear(&line);
    }
}

TEST(HttpsHeaderCollection, FindsNamesIgnoringCaseAndSetsValues)
{
    const char* text = "content-type: application/octet-stream\r\nConnection: close\r\nX: 1\r\n";
    OpcUa_HttpsHeaderCollection* c = nullptr;
    // Parses header lines without the blank line that ends a head; every line, the last included,
    // must end in CRLF.
    ASSERT_EQ(OpcUa_HttpsHeaderCollection_Parse(text, static_cast<OpcUa_UInt32>(strlen(text)), &c), OpcUa_Good);
    OpcUa_String value;
    OpcUa_String_Initialize(&value);
    // Lookup ignores case: "Content-Type" finds "content-type" and "CONNECTION" finds
    // "Connection", with either value of the boolean argument.
    EXPECT_EQ(OpcUa_HttpsHeaderCollection_GetValue(c, "Content-Type", OpcUa_True, &value), OpcUa_Good);
    EXPECT_EQ(Text(value), "application/octet-stream");
    EXPECT_EQ(OpcUa_HttpsHeaderCollection_GetValue(c, "CONNECTION", OpcUa_False, &value), OpcUa_Good);
    EXPECT_EQ(Text(value), "close");
    // A missing name gives GoodNoData, not a Bad code, and the value from the previous lookup does
    // not survive: value is null afterwards.
    EXPECT_EQ(OpcUa_HttpsHeaderCollection_GetValue(c, "Missing", OpcUa_True, &value), OpcUa_GoodNoData);
    EXPECT_TRUE(OpcUa_String_IsNull(&value));
    // "x" matches the existing "X" and replaces its value in place, keeping the stored spelling;
    // "New" matches nothing and is appended at the end.
    ASSERT_EQ(OpcUa_HttpsHeaderCollection_SetValue(c, "x", "2"), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsHeaderCollection_SetValue(c, "New", "3"), OpcUa_Good);
    OpcUa_Buffer buffer;
    ASSERT_EQ(OpcUa_Buffer_Initialize(&buffer, nullptr, 0, 256, 0, OpcUa_True), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsHeaderCollection_Serialize(c, &buffer), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer.Data), buffer.EndOfData),
              "content-type: application/octet-stream\r\nConnection: close\r\nX: 2\r\nNew: 3\r\n\r\n");
    OpcUa_Buffer_Clear(&buffer);
    OpcUa_String_Clear(&value);
    OpcUa_HttpsHeaderCollection_Delete(&c);
    EXPECT_EQ(c, nullptr);

    // Refused: a last line without CRLF, text including the terminating blank line, and a line
    // without a colon; each leaves the output pointer null.
    for (const char* bad : {"A: 1\r\nB: 2", "A: 1\r\n\r\n", "nocolon\r\n"})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(OpcUa_HttpsHeaderCollection_Parse(bad, static_cast<OpcUa_UInt32>(strlen(bad)), &c),
                  OpcUa_BadInvalidArgument);
        EXPECT_EQ(c, nullptr);
    }
}

} // namespace
