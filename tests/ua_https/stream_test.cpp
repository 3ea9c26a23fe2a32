// The HTTPS input stream's parser fed from memory: every split point, the
// chunked framing, the limits a hostile peer meets, and the read model
// (bytes buffered by TLS are read at once, would-block returns).
#include <gtest/gtest.h>

#include "parser_fixture.h"

namespace {

using uahttps::Chunked;
using uahttps::Parse;
using uahttps::Response;
using uahttps::Result;

// Builds n bytes covering all 256 values so bodies are binary; the i >> 8 term shifts each
// 256-byte block by one, so a misplaced block shows: with seed 1, byte 0 is 7 and byte 256 is 8,
// while i * 131 alone repeats every 256.
std::string Pattern(size_t n, unsigned seed = 1)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
    {
        s[i] = static_cast<char>((i * 131 + seed * 7 + (i >> 8)) & 0xFF);
    }
    return s;
}

TEST(HttpsStreamParser, EverySplitPointGivesTheSameResponse)
{
    // The chunked message has a chunk whose data is the text "0" and a trailer header, so neither
    // may be taken for the end of the body.
    const std::vector<std::string> messages = {
        Response("hello body", "Connection: keep-alive\r\n"),
        Chunked({"abc", std::string(0x1A, 'z'), "0"}, "X-Trailer: 1\r\n"),
    };
    for (const std::string& m : messages)
    {
        const Result whole = Parse(m);
        ASSERT_EQ(whole.status, OpcUa_Good);
        // Every cut becomes two deliveries, which the fixture feeds as separate read events, so
        // the parser must resume at any byte of a head, a size line or a body.
        for (size_t cut = 1; cut < m.size(); ++cut)
        {
            SCOPED_TRACE(cut);
            Result r = Parse({m.substr(0, cut), m.substr(cut)});
            ASSERT_EQ(r.status, OpcUa_Good);
            EXPECT_EQ(r.body, whole.body);
            EXPECT_EQ(r.httpStatus, 200u);
        }
    }
    EXPECT_EQ(Parse(messages[1]).body, "abc" + std::string(0x1A, 'z') + "0");
}

TEST(HttpsStreamParser, InterimResponsesAreSkippedAndBodilessStatusesEndWithTheHead)
{
    // Interim responses come before the final one on the same connection,
    // asked for or not; the final one is the response.
    const std::string m = "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
                          Response("final body", "Connection: keep-alive\r\n");
    // Cuts inside the interim heads check that skipping them also resumes across reads; the status
    // read back is the final 200, not 100 or 103.
    for (size_t cut = 1; cut < m.size(); ++cut)
    {
        SCOPED_TRACE(cut);
        Result r = Parse({m.substr(0, cut), m.substr(cut)});
        ASSERT_EQ(r.status, OpcUa_Good);
        EXPECT_EQ(r.httpStatus, 200u);
        EXPECT_EQ(r.body, "final body");
    }
    // A protocol switch nobody asked for is final (and fails the request);
    // 204 and 304 have no body whatever their length headers say, so the
    // response ends with its head instead of waiting for the time-out.
    for (const std::string& head : {std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: h2c\r\n\r\n"),
                                    std::string("HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n"),
                                    std::string("HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n")})
    {
        SCOPED_TRACE(head);
        Result r = Parse(head);
        ASSERT_EQ(r.status, OpcUa_Good);
        // Characters 9 to 11 of "HTTP/1.1 101 ..." are the code digits, so each head is checked
        // against its own status: 101, 304 or 204.
        EXPECT_EQ(r.httpStatus, static_cast<OpcUa_UInt32>(std::stoul(head.substr(9, 3))));
        EXPECT_EQ(r.body, "");
    }
}

TEST(HttpsStreamParser, VersionAndConnectionHeaderDecideWhetherTheConnectionStays)
{
    struct Case
    {
        const char* head;
        bool keep;
    };
    // HTTP/1.1 keeps the connection unless Connection lists close, HTTP/1.0 closes unless it lists
    // keep-alive; the value is matched as a case-insensitive token list, so "Upgrade , close"
    // closes while "closed" is not the token and keeps.
    const Case cases[] = {
        {"HTTP/1.1 200 OK\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n", true},
        {"HTTP/1.1 200 OK\r\nConnection: CLOSE\r\n", false},
        {"HTTP/1.1 200 OK\r\nconnection: Upgrade , close\r\n", false},
        {"HTTP/1.1 200 OK\r\nConnection: closed\r\n", true},
        {"HTTP/1.0 200 OK\r\n", false},
        {"HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\n", true},
        {"HTTP/1.0 200 OK\r\nConnection: close\r\n", false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.head);
        uahttps::Source source;
        // A one-byte body makes each message complete within a single delivery, so one read event
        // ends it.
        source.deliveries = {std::string(c.head) + "Content-Length: 1\r\n\r\nx"};
        OpcUa_InputStream* stream = nullptr;
        ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
        OpcUa_Boolean keep = OpcUa_False;
        // Before a message has been parsed the answer is unknown, and the call refuses with
        // BadInvalidState instead of giving a default.
        EXPECT_EQ(OpcUa_HttpsStream_KeepsConnection(stream, &keep), OpcUa_BadInvalidState);
        ASSERT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_Good);
        ASSERT_EQ(OpcUa_HttpsStream_KeepsConnection(stream, &keep), OpcUa_Good);
        EXPECT_EQ(keep != OpcUa_False, c.keep);
        OpcUa_Stream_Delete(&stream);
    }
}

TEST(HttpsStreamParser, ChunkSizesAreHexValuesAndOnlyZeroEnds)
{
    // "0A" and "0400" are sizes 10 and 1024, not the last chunk.
    const std::string ten(10, 'a');
    const std::string kilo = Pattern(1024);
    // Sizes are hexadecimal with optional leading zeros and a chunk extension after ';' that is
    // skipped; only a value of zero, here written "000", ends the body.
    std::string m = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n0A\r\n" + ten + "\r\n0400;ext=1\r\n" +
                    kilo + "\r\n000\r\n\r\n";
    Result r = Parse(m);
    ASSERT_EQ(r.status, OpcUa_Good);
    EXPECT_EQ(r.body, ten + kilo);
}

TEST(HttpsStreamParser, ChunkEndingExactlyAtAReceiveBufferBoundary)
{
    const std::string head = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // The first chunk's data ends at byte 65536 of the message, its "\r\n"
    // starts the second receive buffer; a second pattern straddles.
    const size_t first = 65536 - head.size() - 6; // "FFxx\r\n" size line is 6 bytes
    // head is 47 bytes (17 + 28 + 2), so first is 65536 - 47 - 6 = 65483, written FFCB followed by
    // CRLF; the assertion below guards the six-byte width this relies on.
    char line[16];
    snprintf(line, sizeof(line), "%zX\r\n", first);
    ASSERT_EQ(strlen(line), 6u);
    const std::string a = Pattern(first, 1);
    // At 70000 bytes the second chunk is longer than one receive buffer, so its data must straddle
    // a boundary.
    const std::string b = Pattern(70000, 2);
    std::string m = head + line + a + "\r\n";
    snprintf(line, sizeof(line), "%zX\r\n", b.size());
    m += line + b + "\r\n0\r\n\r\n";
    ASSERT_EQ(head.size() + 6 + first, 65536u);
    // 65536 splits just before the first chunk's CRLF, 65537 between its CR and LF, 65538 just
    // after; 4096 is an unrelated early split.
    for (size_t split : {size_t{65536}, size_t{65537}, size_t{65538}, size_t{4096}})
    {
        SCOPED_TRACE(split);
        Result r = Parse({m.substr(0, split), m.substr(split)});
        ASSERT_EQ(r.status, OpcUa_Good);
        EXPECT_TRUE(r.body == a + b);
    }
}

TEST(HttpsStreamParser, ContentLengthBodiesAcrossBuffers)
{
    const std::string body = Pattern(300000);
    const std::string m = Response(body);
    std::vector<std::string> pieces;
    // Pieces of 7777 bytes share no boundary with 65536-byte receive buffers, so body bytes are
    // kept across many partial reads; the final piece is the shorter remainder.
    for (size_t i = 0; i < m.size(); i += 7777)
    {
        pieces.push_back(m.substr(i, 7777));
    }
    Result r = Parse(pieces);
    ASSERT_EQ(r.status, OpcUa_Good);
    EXPECT_TRUE(r.body == body);
}

struct LimitCase
{
    const char* name;
    std::string message;
    OpcUa_StatusCode status;
};

std::string Headers(int n)
{
    std::string s;
    for (int i = 0; i < n; ++i)
    {
        s += "X-H" + std::to_string(i) + ": v\r\n";
    }
    return s;
}

TEST(HttpsStreamParser, LimitsAndMalformedInput)
{
    // The message cap is 100 receive buffers of 65536 bytes, 6553600 bytes in all, head included.
    const OpcUa_UInt32 cap = 100 * 65536;
    const std::string capHead = "HTTP/1.1 200 OK\r\nContent-Length: ";
    // Builds a message of exactly total bytes: the length is printed as seven zero-padded digits,
    // so the head is always 44 bytes and the body total - 44; for the cap that is 6553556.
    auto exact = [&](size_t total) {
        std::string probe = capHead + "0000000\r\n\r\n";
        size_t body = total - probe.size();
        char len[16];
        snprintf(len, sizeof(len), "%07zu", body);
        return capHead + len + "\r\n\r\n" + std::string(body, 'b');
    };
    // 1021 characters plus ": v" make a 1024-character header line; dropping one character gives
    // the 1023 that still parses.
    const std::string longName(1024 - 3, 'n');
    // A Content-Length above the cap is refused from the head alone, while going past the cap as
    // bytes arrive gives BadRequestTooLarge; "HTTP/1.1 200 " is 13 characters, so the status case
    // is a 1024-character line; 20 headers pass and 21 fail; "header beyond 1024" has lines that
    // pass 1024 bytes only together.
    const std::vector<LimitCase> cases = {
        {"whole cap", exact(cap), OpcUa_Good},
        {"cap + 1", exact(cap + 1), OpcUa_BadRequestTooLarge},
        {"length above the cap", "HTTP/1.1 200 OK\r\nContent-Length: 6553601\r\n\r\n", OpcUa_BadRequestHeaderInvalid},
        {"chunked cap + 1", Chunked({std::string(cap, 'c')}), OpcUa_BadRequestTooLarge},
        {"1023-char line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + longName.substr(1) + ": v\r\n\r\n", OpcUa_Good},
        {"1024-char line", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n" + longName + ": v\r\n\r\n",
         OpcUa_BadDecodingError},
        {"1024-char status", "HTTP/1.1 200 " + std::string(1024 - 13, 'r') + "\r\n", OpcUa_BadDecodingError},
        {"20 headers", "HTTP/1.1 200 OK\r\n" + Headers(19) + "Content-Length: 0\r\n\r\n", OpcUa_Good},
        {"21 headers", "HTTP/1.1 200 OK\r\n" + Headers(20) + "Content-Length: 0\r\n\r\n",
         OpcUa_BadEncodingLimitsExceeded},
        {"header beyond 1024", "HTTP/1.1 200 OK\r\n" + std::string("A: ") + std::string(1000, 'a') +
                                   "\r\nB: b\r\nContent-Length: 0\r\n\r\n",
         OpcUa_BadEncodingLimitsExceeded},
        {"both lengths", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\n\r\n",
         OpcUa_BadRequestHeaderInvalid},
        {"length twice", "HTTP/1.1 200 OK\r\nContent-Length: 1\r\ncontent-length: 1\r\n\r\nx",
         OpcUa_BadRequestHeaderInvalid},
        {"neither length", "HTTP/1.1 200 OK\r\n\r\n", OpcUa_BadSyntaxError},
        {"204 without length", "HTTP/1.1 204 No Content\r\n\r\n", OpcUa_Good},
        {"length 0", "HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", OpcUa_Good},
        {"length -1", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", OpcUa_BadRequestHeaderInvalid},
        {"length +5", "HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\nxxxxx", OpcUa_BadRequestHeaderInvalid},
        {"length overflow", "HTTP/1.1 200 OK\r\nContent-Length: 4294967297\r\n\r\nx", OpcUa_BadRequestHeaderInvalid},
        {"length text", "HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n", OpcUa_BadRequestHeaderInvalid},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", OpcUa_BadSyntaxError},
        {"chunk size not hex", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", OpcUa_BadRequestHeaderInvalid},
        {"chunk size empty", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n\r\n", OpcUa_BadRequestHeaderInvalid},
        {"chunk size huge", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nFFFFFFFFF\r\n",
         OpcUa_BadRequestHeaderInvalid},
        {"chunk without crlf", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabcd\r\n0\r\n\r\n",
         OpcUa_BadRequestHeaderInvalid},
        {"bare lf", "HTTP/1.1 200 OK\nContent-Length: 0\n\n", OpcUa_BadDecodingError},
        {"bad status", "HTTP/1.1 2x0 OK\r\nContent-Length: 0\r\n\r\n", OpcUa_BadInvalidArgument},
        {"header without colon", "HTTP/1.1 200 OK\r\nbroken\r\nContent-Length: 0\r\n\r\n", OpcUa_BadInvalidArgument},
    };
    // Length values must be plain decimal digits: a sign, 4294967297 (2^32 + 1) or trailing
    // letters are invalid headers, while an empty value, like no length at all, is a syntax error;
    // a 204 needs no length. Chunk sizes must be hex and fit, and chunk data must end exactly at
    // its size.
    for (const LimitCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Parse(c.message).status, c.status);
    }
}

// A header line is judged the same wherever the reads split it, also
// between its "\r" and its "\n": 1,023 characters are read, 1,024 and more
// refused.
TEST(HttpsStreamParser, LongHeaderLinesWhateverTheReadBoundaries)
{
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n";
    for (size_t length : {1023u, 1024u, 1025u})
    {
        // length - 3 name characters plus ": v" give a line of exactly length characters, CRLF not
        // counted.
        const std::string line = std::string(length - 3, 'n') + ": v";
        const std::string m = head + line + "\r\n\r\n";
        // The limit counts the line without its CRLF: 1023 passes, 1024 and 1025 fail with
        // BadDecodingError.
        const OpcUa_StatusCode expected = length < 1024 ? OpcUa_Good : OpcUa_BadDecodingError;
        ASSERT_EQ(Parse(m).status, expected) << length;
        // Every boundary from inside the line to just past its "\r\n".
        for (size_t cut = head.size() + 1; cut <= head.size() + line.size() + 2; ++cut)
        {
            // Cuts run from one byte into the line to just past its CRLF; the cut at line end + 1
            // falls between CR and LF.
            ASSERT_EQ(Parse({m.substr(0, cut), m.substr(cut)}).status, expected) << length << " cut at " << cut;
        }
    }
}

TEST(HttpsStreamParser, ContentLengthPastTheCapIsRefusedOnArrival)
{
    // The length is within the cap, but the head pushes the message one
    // byte past 100 receive buffers.
    const OpcUa_UInt32 cap = 100 * 65536;
    // 6553600 equals the cap rather than exceeding it, so the head is accepted; head plus body
    // then exceed 100 buffers and the refusal comes as the body arrives.
    std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 6553600\r\n\r\n";
    std::string m = head + std::string(cap, 'b');
    EXPECT_EQ(Parse(m).status, OpcUa_BadRequestTooLarge);
}

TEST(HttpsStreamParser, IncompleteMessageWaitsAndTruncatedReadIsShort)
{
    // The head of Response("abcdef") is 78 bytes, so 50 bytes stop inside it; Parse reports the
    // last GoodCallAgain, the stream still waiting for more.
    EXPECT_EQ(Parse(Response("abcdef").substr(0, 50)).status, OpcUa_GoodCallAgain);

    uahttps::Source source;
    source.deliveries = {Response("abcdef")};
    OpcUa_InputStream* stream = nullptr;
    ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_Good);
    OpcUa_Byte buffer[16];
    OpcUa_UInt32 count = 4;
    ASSERT_EQ(OpcUa_Stream_Read(stream, buffer, &count, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "abcd");
    count = 16;
    // Asking for 16 with 2 left returns BadEndOfStream yet delivers those 2 bytes and sets count
    // to them.
    EXPECT_EQ(OpcUa_Stream_Read(stream, buffer, &count, nullptr, nullptr), OpcUa_BadEndOfStream);
    EXPECT_EQ(count, 2u);
    // Position 1 is relative to the body, since reading on gives "bc", the body's second and third
    // bytes.
    EXPECT_EQ(OpcUa_Stream_SetPosition(stream, 1), OpcUa_Good);
    count = 2;
    ASSERT_EQ(OpcUa_Stream_Read(stream, buffer, &count, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "bc");
    OpcUa_Stream_Delete(&stream);

    // A chunked body: reading on into its last chunk is a syntax error.
    uahttps::Source chunked;
    chunked.deliveries = {Chunked({"abc", "def"})};
    ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &chunked), OpcUa_Good);
    count = 16;
    // Both chunks' data, 6 bytes, come back with count set, and reading beyond them is reported as
    // BadSyntaxError instead of BadEndOfStream.
    EXPECT_EQ(OpcUa_Stream_Read(stream, buffer, &count, nullptr, nullptr), OpcUa_BadSyntaxError);
    EXPECT_EQ(count, 6u);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "abcdef");
    OpcUa_Stream_Delete(&stream);
}

TEST(HttpsStreamParser, WouldBlockReturnsAndBufferedBytesAreReadAtOnce)
{
    const std::string m = Response(Pattern(5000));
    // A peer that sent part of the message and pauses: one receive, then
    // back to the socket manager (no second receive in the same event).
    {
        uahttps::Source source;
        // Only 100 of the message's bytes arrive; after that Receive returns BadWouldBlock.
        source.deliveries = {m.substr(0, 100)};
        OpcUa_InputStream* stream = nullptr;
        ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
        EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_GoodCallAgain);
        // Receive answered Good with no bytes pending, so the stream made one receive in this
        // event and returned instead of asking again.
        EXPECT_EQ(source.calls, 1);
        EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_GoodCallAgain);
        // The next event receives once, gets BadWouldBlock, and still reports GoodCallAgain
        // because the message is incomplete.
        EXPECT_EQ(source.calls, 2);
        OpcUa_Stream_Delete(&stream);
    }
    // Bytes the TLS layer already holds are read in the same event, in
    // small receives.
    {
        uahttps::Source source;
        // Receive now answers GoodCallAgain while the delivery has bytes left, so one event keeps
        // receiving until the whole 5000-byte response is complete and returns Good.
        source.pending = true;
        source.deliveries = {m};
        OpcUa_InputStream* stream = nullptr;
        ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
        EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_Good);
        OpcUa_Stream_Delete(&stream);
    }
}

TEST(HttpsStreamParser, RequestsOfTheServerSide)
{
    EXPECT_EQ(Parse({"POST /ua HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"}, OpcUa_HttpsStream_MessageType_Request).status,
              OpcUa_Good);
    // GET is refused with BadHttpMethodNotAllowed; a POST without any length is a syntax error,
    // since only bodiless response statuses may omit it.
    EXPECT_EQ(Parse({"GET / HTTP/1.1\r\n\r\n"}, OpcUa_HttpsStream_MessageType_Request).status,
              OpcUa_BadHttpMethodNotAllowed);
    EXPECT_EQ(Parse({"POST / HTTP/1.1\r\n\r\n"}, OpcUa_HttpsStream_MessageType_Request).status, OpcUa_BadSyntaxError);

    // The request URI of a parsed request, as a copy or a view.
    uahttps::Source source;
    source.deliveries = {"POST /ua/x HTTP/1.1\r\nContent-Length: 1\r\n\r\nz"};
    OpcUa_InputStream* input = nullptr;
    ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Request, &input), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsStream_DataReadyFrom(input, uahttps::Source::Receive, &source), OpcUa_Good);
    // Both copy settings give the same text; the string is cleared after each.
    for (OpcUa_Boolean copy : {OpcUa_True, OpcUa_False})
    {
        OpcUa_String uri;
        OpcUa_String_Initialize(&uri);
        ASSERT_EQ(OpcUa_HttpsStream_GetRequestUri(input, copy, &uri), OpcUa_Good);
        EXPECT_STREQ(OpcUa_String_GetRawString(&uri), "/ua/x");
        OpcUa_String_Clear(&uri);
    }
    OpcUa_Stream_Delete(&input);
}

// Output streams made without a start line serialized yet: the start line
// record by message type, the request URI of requests only.
TEST(HttpsOutputStream, BareOutputStreamsAndTheirStartLines)
{
    OpcUa_OutputStream* stream = nullptr;
    // Message type 7 is neither request nor response: refused, and the out pointer stays null.
    EXPECT_EQ(OpcUa_HttpsStream_CreateOutput(nullptr, 7, nullptr, nullptr, &stream), OpcUa_BadInvalidArgument);
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(OpcUa_HttpsStream_CreateOutput(nullptr, OpcUa_HttpsStream_MessageType_Response, nullptr, nullptr, &stream),
              OpcUa_Good);
    OpcUa_Void* line = nullptr;
    // GetStartLine yields a void pointer whose record type follows the message type: a status line
    // for responses, preset to 200 and HTTP/1.1, a request line for requests.
    ASSERT_EQ(OpcUa_HttpsStream_GetStartLine(stream, &line), OpcUa_Good);
    EXPECT_EQ(static_cast<OpcUa_HttpsStatusLine*>(line)->StatusCode, 200u);
    EXPECT_STREQ(OpcUa_String_GetRawString(&static_cast<OpcUa_HttpsStatusLine*>(line)->Version), "HTTP/1.1");
    OpcUa_String uri;
    OpcUa_String_Initialize(&uri);
    // Responses have no request URI, so asking for one is refused.
    EXPECT_EQ(OpcUa_HttpsStream_GetRequestUri(stream, OpcUa_True, &uri), OpcUa_BadInvalidArgument);
    OpcUa_Stream_Delete(&stream);

    ASSERT_EQ(OpcUa_HttpsStream_CreateRequest(nullptr, "POST", "/p", nullptr, nullptr, &stream), OpcUa_Good);
    ASSERT_EQ(OpcUa_HttpsStream_GetStartLine(stream, &line), OpcUa_Good);
    EXPECT_STREQ(OpcUa_String_GetRawString(&static_cast<OpcUa_HttpsRequestLine*>(line)->Method), "POST");
    ASSERT_EQ(OpcUa_HttpsStream_GetRequestUri(stream, OpcUa_False, &uri), OpcUa_Good);
    EXPECT_STREQ(OpcUa_String_GetRawString(&uri), "/p");
    OpcUa_String_Clear(&uri);
    OpcUa_Stream_Delete(&stream);
}

} // namespace
