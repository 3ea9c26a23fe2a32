// The secure connection against a scripted fake peer: every hostile or
// broken answer ends the connect or the request within its bound, with the
// named status, and every request is completed exactly once.
#include "transport_fixture.h"

#include "opcua_tcpstream.h"
#include "opcua_trace.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace uatcp {
namespace {

using std::chrono::milliseconds;

// The result of Last is dereferenced without a check, so an MSG chunk must already have been
// received. Each script here uses it only after ExpectMsg.
std::uint32_t LastRequest(Peer& p)
{
    return p.Last("MSG")->requestId;
}

// This builds an 8-byte header, a four-letter type word and a 32-bit size, with no body behind it.
// The rows use it to announce sizes that disagree with the stream, such as 7, which is below the
// header's own 8 bytes.
Bytes Header(const char* word, std::uint32_t size)
{
    Bytes b(word, word + 4);
    PutU32(b, size);
    return b;
}

// The body of an abort chunk holds the status first and then a reason text.
Bytes AbortBody(std::uint32_t status)
{
    Bytes b;
    PutU32(b, status);
    PutString(b, "gone");
    return b;
}

// Setting TCP_NODELAY keeps small writes from being held back by Nagle's algorithm, so slowly sent
// bytes leave one by one. The result of setsockopt is ignored and the step always returns true, so
// the script goes on.
Step NoDelay()
{
    return [](Peer& p) {
        int one = 1;
        setsockopt(p.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        return true;
    };
}

// ---- the connect ----

struct ConnectCase
{
    const char* name;
    // This builds the peer's script. It is a function so that each instance gets fresh steps.
    std::function<std::vector<Step>()> script;
    OpcUa_StatusCode expected;
    // The one event that ends the connect: event 1 (the connect failed), or
    // event 3 when the transport broke before it was connected.
    OpcUa_ConnectionEvent event = OpcUa_ConnectionEvent_Connect;
    // This is the security mode given to the client: 1 in every row except InvalidSecurityMode,
    // which uses 7.
    OpcUa_Int32 mode = 1;
};

// gtest prints a failing parameter through this, showing the row's name instead of its bytes.
void PrintTo(const ConnectCase& c, std::ostream* os)
{
    *os << c.name;
}

// The connect's bound: short only where the peer never completes the
// connect, so that the time-out is what ends it; where the peer's answer
// ends the connect, far above what that takes.
OpcUa_UInt32 BoundOf(const ConnectCase& c)
{
    // For example, NoAcknowledge expects BadTimeout and gets 1500 ms, while AckBufferSizeZero gets
    // kLongBound.
    return c.expected == OpcUa_BadTimeout ? 1500 : kLongBound;
}

class HostileConnect : public ::testing::TestWithParam<ConnectCase>
{
};

TEST_P(HostileConnect, EndsWithItsStatus)
{
    const ConnectCase& c = GetParam();
    Peer peer(c.script());
    Client client;
    Security security;
    security.mode = c.mode;
    // Connect only starts the work. The outcome arrives later as an event with its status.
    ASSERT_EQ(client.Connect(peer.Url(), security, BoundOf(c)), OpcUa_GoodCompletesAsynchronously);
    OpcUa_StatusCode status = OpcUa_Good;
    ASSERT_TRUE(client.events().Wait(c.event, &status));
    EXPECT_EQ(status, c.expected) << std::hex << status;
    // The counts are taken after Delete, so an extra event raised during teardown would also make
    // them fail.
    client.Delete();
    EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_Connect), c.event == OpcUa_ConnectionEvent_Connect ? 1u : 0u);
    EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_Disconnect), c.event == OpcUa_ConnectionEvent_Disconnect ? 1u : 0u);
}

// Rows ending with kBroken expect the disconnect event instead of the connect event.
constexpr OpcUa_ConnectionEvent kBroken = OpcUa_ConnectionEvent_Disconnect;

// This makes a script that first reads the client's Hello and then runs rest.
std::vector<Step> AfterHello(std::vector<Step> rest)
{
    return std::vector<Step>{ExpectHello()} + rest;
}

// This makes a script that reads the Hello, answers with a standard Acknowledge, and waits for the
// OPN request before running rest.
std::vector<Step> AfterOpn(std::vector<Step> rest)
{
    return std::vector<Step>{ExpectHello(), SendAck(), ExpectOpn()} + rest;
}

const ConnectCase kConnectCases[] = {
    {"AckReceiveSizeAboveHello", [] { return AfterHello({Send([](Peer&) { return Acknowledge(131072, 65536); }), Hold()}); }, OpcUa_BadConnectionRejected},
    {"AckSendSizeAboveHello", [] { return AfterHello({Send([](Peer&) { return Acknowledge(65536, 131072); }), Hold()}); }, OpcUa_BadConnectionRejected},
    {"AckBufferSizeZero", [] { return AfterHello({Send([](Peer&) { return Acknowledge(0, 65536); }), Hold()}); }, OpcUa_BadConnectionRejected},
    {"AckBufferSizeSixteen", [] { return AfterHello({Send([](Peer&) { return Acknowledge(65536, 16); }), Hold()}); }, OpcUa_BadConnectionRejected},
    {"NoAcknowledge", [] { return AfterHello({Hold()}); }, OpcUa_BadTimeout},
    {"OneBytePerSecondNeverEnding", [] { return AfterHello({SendSlowly([](Peer&) { Bytes b = Acknowledge(65536, 65536); b.pop_back(); return b; }, milliseconds(1000)), Hold()}); }, OpcUa_BadTimeout},
    {"AckChunkSizeOneMiB", [] { return AfterHello({Send([](Peer&) { return Header("ACKF", 0x00100000); }), Hold()}); }, OpcUa_BadDisconnect, kBroken},
    {"AckChunkSizeAllOnes", [] { return AfterHello({Send([](Peer&) { return Header("ACKF", 0xFFFFFFFF); }), Hold()}); }, OpcUa_BadDisconnect, kBroken},
    {"AckChunkSizeSeven", [] { return AfterHello({Send([](Peer&) { return Header("ACKF", 7); }), Hold()}); }, OpcUa_BadDisconnect, kBroken},
    {"FirstByteX", [] { return AfterHello({Send([](Peer&) { return Header("XCKF", 28); }), Hold()}); }, OpcUa_BadDisconnect, kBroken},
    {"HelloTypeWordBroken", [] { return AfterHello({Send([](Peer&) { return Header("HELx", 28); }), Hold()}); }, OpcUa_BadDisconnect, kBroken},
    {"ErrorInsteadOfAck", [] { return AfterHello({Send([](Peer&) { return ErrorMessage(OpcUa_BadTcpMessageTooLarge, "no"); }), Hold()}); }, OpcUa_BadTcpMessageTooLarge},
    {"ClosedAfterHello", [] { return AfterHello({}); }, OpcUa_BadDisconnect, kBroken},
    {"InvalidSecurityMode", [] { return AfterHello({SendAck(), Hold()}); }, OpcUa_BadInvalidArgument, OpcUa_ConnectionEvent_Connect, 7},
    {"NoOpnResponse", [] { return AfterOpn({Hold()}); }, OpcUa_BadTimeout},
    {"OpnInTwoChunks", [] { return AfterOpn({Send([](Peer& p) { return OpnResponse(p, p.Last("OPN")->requestId, 600000, 'C'); }), Send([](Peer& p) { return OpnResponse(p, p.Last("OPN")->requestId, 600000, 'F'); }), Hold()}); }, OpcUa_BadNotSupported},
    {"OpnOfWrongType", [] { return AfterOpn({Send([](Peer& p) {
        // This builds an OPN chunk whose security header and sequence fields look normal but whose
        // body is a GetEndpoints response. The client must end the connect with
        // BadUnknownResponse.
        Bytes body = GetEndpointsResponseBody(0);
        Bytes rest;
        PutU32(rest, p.channelId);
        PutString(rest, kPolicyNone);
        PutU32(rest, 0xFFFFFFFF);
        PutU32(rest, 0xFFFFFFFF);
        PutU32(rest, p.NextSequence());
        PutU32(rest, p.Last("OPN")->requestId);
        rest.insert(rest.end(), body.begin(), body.end());
        return Message("OPN", 'F', rest); }), Hold()}); }, OpcUa_BadUnknownResponse},
    {"OpnServiceFault", [] { return AfterOpn({Send([](Peer& p) { return ServiceFaultOpn(p, p.Last("OPN")->requestId, OpcUa_BadSecurityPolicyRejected); }), Hold()}); }, OpcUa_BadSecurityPolicyRejected},
    {"OpnServiceFaultGood", [] { return AfterOpn({Send([](Peer& p) { return ServiceFaultOpn(p, p.Last("OPN")->requestId, OpcUa_Good); }), Hold()}); }, OpcUa_BadUnexpectedError},
    {"RevisedLifetimeZero", [] { return AfterOpn({SendOpn(0), Hold()}); }, OpcUa_BadDecodingError},
    {"OpnTokenOfAnotherChannel", [] { return AfterOpn({Send([](Peer& p) { return OpnResponse(p, p.Last("OPN")->requestId, 600000, 'F', 99); }), Hold()}); }, OpcUa_BadSecureChannelIdInvalid},
    {"OpnForeignRequestIdEndsTheConnect", [] { return AfterOpn({Send([](Peer& p) { return OpnResponse(p, p.Last("OPN")->requestId + 7, 600000); }), Hold()}); }, OpcUa_BadUnknownResponse},
};

// Each instance is named after its row, for example
// Table/HostileConnect.EndsWithItsStatus/NoAcknowledge.
INSTANTIATE_TEST_SUITE_P(Table, HostileConnect, ::testing::ValuesIn(kConnectCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileConnectPlain, NothingListeningFailsAtOnce)
{
    // Refused at once, not ended by the connect's bound.
    Client client;
    // A refusal may come back synchronously from Connect or later as the connect event. Both paths
    // must end Bad, and not with BadTimeout.
    OpcUa_StatusCode status = client.Connect(RefusedUrl(), Security(), kLongBound);
    if (!OpcUa_IsBad(status))
    {
        ASSERT_TRUE(client.events().Wait(OpcUa_ConnectionEvent_Connect, &status));
    }
    EXPECT_TRUE(OpcUa_IsBad(status)) << std::hex << status;
    EXPECT_NE(status, OpcUa_BadTimeout);
}

// ---- a request on an open channel ----

struct RequestCase
{
    const char* name;
    // These steps run once the peer has read the client's request.
    std::function<std::vector<Step>()> answer; // after the request has been read
    OpcUa_StatusCode expected;
    // A reset reaches us as a read error or as a socket exception.
    OpcUa_StatusCode alternative = 0xFFFFFFFF;
};

void PrintTo(const RequestCase& c, std::ostream* os)
{
    *os << c.name;
}

class HostileResponse : public ::testing::TestWithParam<RequestCase>
{
};

TEST_P(HostileResponse, EndsTheRequestOnceWithItsStatus)
{
    const RequestCase& c = GetParam();
    // The script opens the channel, reads the request, and then plays the row's answer.
    Peer peer(OpenChannel() + std::vector<Step>{ExpectMsg()} + c.answer());
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    Call call;
    // Short only where the answer never completes the request.
    ASSERT_EQ(client.SendGetEndpoints(call, c.expected == OpcUa_BadTimeout ? 1500 : kLongBound), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    // The second status exists for resets, which the row's comment allows to arrive either way.
    EXPECT_TRUE(call.Status() == c.expected || call.Status() == c.alternative) << std::hex << call.Status();
    client.Delete();
    // This is checked after Delete. A second completion triggered by teardown would be caught
    // here.
    EXPECT_EQ(call.Completions(), 1);
}

// This sends the bytes built by make, then holds the connection.
std::vector<Step> Answer(std::function<Bytes(Peer&)> make)
{
    return {Send(std::move(make)), Hold()};
}

// This is a well-formed final MSG chunk answering the last request with a one-endpoint
// GetEndpoints response.
Bytes Response(Peer& p)
{
    return MsgChunk(p, 'F', LastRequest(p), GetEndpointsResponseBody(1));
}

const RequestCase kRequestCases[] = {
    {"ChunkSizeOneMiB", [] { return Answer([](Peer&) { return Header("MSGF", 0x00100000); }); }, OpcUa_BadDisconnect},
    {"ChunkSizeAllOnes", [] { return Answer([](Peer&) { return Header("MSGF", 0xFFFFFFFF); }); }, OpcUa_BadDisconnect},
    {"ChunkSizeSeven", [] { return Answer([](Peer&) { return Header("MSGF", 7); }); }, OpcUa_BadDisconnect},
    {"FirstByteX", [] { return Answer([](Peer&) { return Header("XSGF", 24); }); }, OpcUa_BadDisconnect},
    {"ChunkLetterZ", [] { return Answer([](Peer& p) { Bytes b = Response(p); b[3] = 'Z'; return b; }); }, OpcUa_BadDisconnect},
    {"UnknownRequestIdTimesOut", [] { return Answer([](Peer& p) { return MsgChunk(p, 'F', LastRequest(p) + 100, GetEndpointsResponseBody(1)); }); }, OpcUa_BadTimeout},
    {"UnknownTokenId", [] { return Answer([](Peer& p) { return MsgChunk(p, 'F', LastRequest(p), GetEndpointsResponseBody(1), p.NextSequence(), p.channelId, 99); }); }, OpcUa_BadSecureChannelTokenUnknown},
    {"ForeignChannelId", [] { return Answer([](Peer& p) { return MsgChunk(p, 'F', LastRequest(p), GetEndpointsResponseBody(1), p.NextSequence(), p.channelId + 1, p.tokenId); }); }, OpcUa_BadSecureChannelIdInvalid},
    {"SequenceNumberJumps", [] { return Answer([](Peer& p) { return MsgChunk(p, 'F', LastRequest(p), GetEndpointsResponseBody(1), p.NextSequence() + 5, p.channelId, p.tokenId); }); }, OpcUa_BadSequenceNumberInvalid},
    {"SequenceNumberRepeats", [] { return Answer([](Peer& p) { return MsgChunk(p, 'F', LastRequest(p), GetEndpointsResponseBody(1), p.NextSequence() - 1, p.channelId, p.tokenId); }); }, OpcUa_BadSequenceNumberInvalid},
    {"TooManyChunks", [] { return Answer([](Peer& p) {
        // This sends 258 intermediate chunks and one final chunk, 259 chunks for one response,
        // each carrying 16 zero bytes. The client must stop with BadEncodingLimitsExceeded.
        Bytes all;
        Bytes piece(16, 0);
        for (int i = 0; i < 258; ++i)
        {
            Bytes c = MsgChunk(p, 'C', LastRequest(p), piece);
            all.insert(all.end(), c.begin(), c.end());
        }
        Bytes f = MsgChunk(p, 'F', LastRequest(p), piece);
        all.insert(all.end(), f.begin(), f.end());
        return all; }); }, OpcUa_BadEncodingLimitsExceeded},
    {"AbortCarryingGood", [] { return Answer([](Peer& p) { return MsgChunk(p, 'A', LastRequest(p), AbortBody(OpcUa_Good)); }); }, OpcUa_BadUnexpectedError},
    {"AbortWithoutMessage", [] { return Answer([](Peer& p) { return MsgChunk(p, 'A', LastRequest(p), AbortBody(OpcUa_BadRequestTooLarge)); }); }, OpcUa_BadRequestTooLarge},
    {"AbortAfterAChunk", [] { return Answer([](Peer& p) {
        // One intermediate chunk of the response arrives before the abort. The abort's status, not
        // a decoding error, must end the request.
        Bytes all = MsgChunk(p, 'C', LastRequest(p), Bytes(40, 1));
        Bytes a = MsgChunk(p, 'A', LastRequest(p), AbortBody(OpcUa_BadOutOfMemory));
        all.insert(all.end(), a.begin(), a.end());
        return all; }); }, OpcUa_BadOutOfMemory},
    {"ErrorWhileOpen", [] { return Answer([](Peer&) { return ErrorMessage(OpcUa_BadSecureChannelClosed, "bye"); }); }, OpcUa_BadSecureChannelClosed},
    {"ResetMidChunk", [] { return std::vector<Step>{Send([](Peer& p) { Bytes b = Response(p); b.resize(b.size() / 2); return b; }), Delay(milliseconds(100)), Reset()}; }, OpcUa_BadDisconnect, OpcUa_BadCommunicationError},
    {"FinMidChunk", [] { return std::vector<Step>{Send([](Peer& p) { Bytes b = Response(p); b.resize(b.size() / 2); return b; }), HalfClose(), Hold()}; }, OpcUa_BadDisconnect},
    {"OpnAnswerCarryingTheRequestId", [] { return std::vector<Step>{Send([](Peer& p) { return OpnResponse(p, LastRequest(p), 600000); }), Send(Response), Hold()}; }, OpcUa_Good},
    {"EveryByteApart", [] { return std::vector<Step>{NoDelay(), SendSlowly(Response, milliseconds(1)), Hold()}; }, OpcUa_Good},
};

INSTANTIATE_TEST_SUITE_P(Table, HostileResponse, ::testing::ValuesIn(kRequestCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every message of the connect and the request arrives one byte per millisecond. The read handler
// must keep partial chunks across many read events.
TEST(HostilePeer, EveryMessageDeliveredOneByteAtATimeCompletes)
{
    std::vector<Step> script = {NoDelay(),
                                ExpectHello(),
                                SendSlowly([](Peer&) { return Acknowledge(65536, 65536); }, milliseconds(1)),
                                ExpectOpn(),
                                SendSlowly([](Peer& p) { return OpnResponse(p, p.Last("OPN")->requestId, 600000); }, milliseconds(1)),
                                ExpectMsg(),
                                SendSlowly(Response, milliseconds(1)),
                                Hold()};
    Peer peer(script);
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    Call call;
    ASSERT_EQ(client.SendGetEndpoints(call), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    // The one endpoint in the response body must be decoded whole from the byte-by-byte stream.
    EXPECT_EQ(call.Endpoints(), 1);
}

// After the channel opened (with `open`), both requests are read and
// answered by the chunks of `answer`(peer, id of the second request).
std::vector<Step> AnswerTwo(std::vector<Step> open, std::function<std::vector<Bytes>(Peer&, std::uint32_t)> answer)
{
    // Both requests are read before anything is sent. The answer's chunks are then joined and
    // written in one piece.
    return open + std::vector<Step>{ExpectMsg(), ExpectMsg(),
                                    Send([answer](Peer& p) {
                                        Bytes all;
                                        // The back of Received() is the second request read, so
                                        // its id is what answer gets as the second request's id.
                                        for (const Bytes& b : answer(p, p.Received().back().requestId))
                                        {
                                            all.insert(all.end(), b.begin(), b.end());
                                        }
                                        return all;
                                    }),
                                    Hold()};
}

// Connects and sends two requests; both must end.
void SendTwo(Peer& peer, Client& client, Call& first, Call& second)
{
    // An ASSERT in this void helper returns only from the helper. The caller's later checks still
    // run, but fail on unfinished calls.
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    ASSERT_EQ(client.SendGetEndpoints(first), OpcUa_Good);
    ASSERT_EQ(client.SendGetEndpoints(second), OpcUa_Good);
    ASSERT_TRUE(first.Wait());
    ASSERT_TRUE(second.Wait());
}

TEST(HostilePeer, InterleavedResponsesEndBothRequests)
{
    // The intermediate chunk uses second - 1 as the first request's id. The final chunk for the
    // second request follows before the first is finished. Both requests must end with
    // BadRequestHeaderInvalid.
    Peer peer(AnswerTwo(OpenChannel(), [](Peer& p, std::uint32_t second) {
        return std::vector<Bytes>{MsgChunk(p, 'C', second - 1, Bytes(40, 1)),
                                  MsgChunk(p, 'F', second, GetEndpointsResponseBody(1))};
    }));
    Client client;
    Call first, second;
    SendTwo(peer, client, first, second);
    EXPECT_EQ(first.Status(), OpcUa_BadRequestHeaderInvalid);
    EXPECT_EQ(second.Status(), OpcUa_BadRequestHeaderInvalid);
    client.Delete();
    EXPECT_EQ(first.Completions(), 1);
    EXPECT_EQ(second.Completions(), 1);
}

TEST(HostilePeer, LateResponseTimesOutAndIsDropped)
{
    // The peer answers the first request only once the client has given it
    // up, however slowly the time-out comes.
    std::atomic<bool> timedOut{false};
    // This step polls every 10 ms until the test sets timedOut. If Sleep fails, it returns false
    // and the script ends.
    Step afterTheTimeOut = [&timedOut](Peer& p) {
        while (!timedOut)
        {
            if (!p.Sleep(milliseconds(10)))
            {
                return false;
            }
        }
        return true;
    };
    std::vector<Step> script = OpenChannel() + std::vector<Step>{
        ExpectMsg(), afterTheTimeOut, Send(Response),
        ExpectMsg(), Send(Response), Hold()};
    Peer peer(script);
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    Call late;
    // The 1000 ms bound ends this request with BadTimeout while the peer is still holding its
    // answer.
    ASSERT_EQ(client.SendGetEndpoints(late, 1000), OpcUa_Good);
    ASSERT_TRUE(late.Wait());
    // This is set only after late has completed, so the peer's answer is sent after the time-out.
    timedOut = true;
    EXPECT_EQ(late.Status(), OpcUa_BadTimeout);
    // The late answer arrives and is dropped; the channel goes on.
    Call next;
    ASSERT_EQ(client.SendGetEndpoints(next), OpcUa_Good);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Status(), OpcUa_Good);
    client.Delete();
    EXPECT_EQ(late.Completions(), 1);
    EXPECT_EQ(next.Completions(), 1);
}

// At the flow level every socket event is traced with its name, and a
// chunk that arrives in pieces with the read handler's wait for more.
TEST(HostilePeer, SocketEventsAndReadWaitsAreTraced)
{
    // When KV_UA_TRACE is set, the test neither initializes nor clears the trace; it only changes
    // the level and sets it back to 0.
    const bool own = std::getenv("KV_UA_TRACE") == nullptr;
    if (own)
    {
        ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    }
    // At debug level, the connection's flow-level lines are printed to stdout, where CaptureStdout
    // collects them.
    OpcUa_Trace_SetTraceLevel(OpcUa_TraceLevel_Debug);
    ::testing::internal::CaptureStdout();
    {
        // Peer and client live only inside this block, so everything they trace, teardown
        // included, is captured before GetCapturedStdout.
        Peer peer(OpenChannel() + std::vector<Step>{ExpectMsg(), NoDelay(), SendSlowly(Response, milliseconds(1)),
                                                    Hold()});
        Client client;
        EXPECT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
        Call call;
        EXPECT_EQ(client.SendGetEndpoints(call), OpcUa_Good);
        EXPECT_TRUE(call.Wait());
        client.Delete();
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    OpcUa_Trace_SetTraceLevel(0);
    if (own)
    {
        OpcUa_Trace_Clear();
    }
    // Each fragment must appear somewhere in the output. Their order is not checked.
    for (const char* text : {" * OpcUa_TcpConnection_SocketCallback: Socket(", "Event(OPCUA_SOCKET_CONNECT_EVENT)\n",
                             "Event(OPCUA_SOCKET_READ_EVENT)\n",
                             " * OpcUa_TcpConnection_SocketCallback: Event Handler returned.\n",
                             "OpcUa_TcpConnection_ReadEventHandler: CallAgain result for stream "})
    {
        EXPECT_NE(out.find(text), std::string::npos) << text;
    }
}

// ---- trace texts of the secure connection ----

// An OPN response that carries the server's certificate but no receiver
// thumbprint (policy Basic128Rsa15, channel 7).
Bytes OpnWithoutThumbprint(Peer& p, const Bytes& certificate)
{
    Bytes rest;
    PutU32(rest, p.channelId);
    PutString(rest, kPolicyBasic128Rsa15);
    PutString(rest, std::string(certificate.begin(), certificate.end()));
    PutU32(rest, 0xFFFFFFFF);
    PutU32(rest, p.NextSequence());
    PutU32(rest, 1);
    Bytes body = GetEndpointsResponseBody(0);
    rest.insert(rest.end(), body.begin(), body.end());
    return Message("OPN", 'F', rest);
}

struct TraceCase
{
    const char* name;
    // Drives a client until the texts are traced; calls `await` (which
    // waits for them) while the client still lives.
    std::function<void(const std::function<void()>& await)> run;
    // Each of these texts must show up in the trace while the client is alive.
    std::vector<std::string> texts;
};

void PrintTo(const TraceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SecureConnectionTrace : public ::testing::TestWithParam<TraceCase>
{
};

// Each text is traced as given, whichever function of the secure
// connection prints it.
TEST_P(SecureConnectionTrace, PrintsTheText)
{
    const TraceCase& t = GetParam();
    std::vector<bool> seen;
    {
        TraceCapture trace(0x3F);
        // await waits for the texts one by one and records one result per text. It must be called
        // while the driven client still exists.
        t.run([&] {
            for (const std::string& text : t.texts)
            {
                seen.push_back(trace.WaitFor(text));
            }
        });
    }
    // If run returned before calling await, for example because an ASSERT in the lambda failed,
    // seen is short and this check fails.
    ASSERT_EQ(seen.size(), t.texts.size());
    for (size_t i = 0; i < t.texts.size(); ++i)
    {
        EXPECT_TRUE(seen[i]) << t.texts[i];
    }
}

const TraceCase kTraceCases[] = {
    {"ChannelOpened",
     [](const std::function<void()>& await) {
         Peer peer(OpenChannel());
         Client client;
         EXPECT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
         await();
     },
     {"ProcessOpenSecureChannelResponse: SID 7, SURI \"http://opcfoundation.org/UA/SecurityPolicy#None\"\n"}},
    {"OpnAnswersAnotherRequest",
     [](const std::function<void()>& await) {
         Peer peer(AfterOpn({Send([](Peer& p) { return OpnResponse(p, p.Last("OPN")->requestId + 100, 600000); }),
                             Hold()}));
         Client client;
         EXPECT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_BadUnknownResponse);
         await();
     },
     {"ProcessOpenSecureChannelResponse: Unknown response with id ",
      "OpcUa_SecureConnection_OnNotify: Connect event: Notifying owner! 0x80090000\n"}},
    {"SenderCertificateWithoutThumbprint",
     [](const std::function<void()>& await) {
         // The credentials are made in a fresh directory under /tmp, which is removed as soon as
         // both sets exist.
         char dir[] = "/tmp/kv-ua-trace-XXXXXX";
         ASSERT_NE(mkdtemp(dir), nullptr);
         const std::string root = dir;
         ASSERT_EQ(std::system(("mkdir -p '" + root + "/c' '" + root + "/s'").c_str()), 0);
         const Credentials own = MakeClientCredentials(root + "/c");
         const Credentials server = MakeClientCredentials(root + "/s");
         (void)std::system(("rm -rf '" + root + "'").c_str());
         ASSERT_FALSE(own.certificate.empty());
         ASSERT_FALSE(server.certificate.empty());
         const Bytes certificate = server.certificate;
         Peer peer(AfterOpn({Send([certificate](Peer& p) { return OpnWithoutThumbprint(p, certificate); }),
                             Hold()}));
         Client client;
         // The peer's OPN carries the server certificate but no receiver thumbprint. The connect
         // must end with BadCertificateInvalid.
         EXPECT_EQ(client.ConnectAndWait(peer.Url(), SecuredWith(kPolicyBasic128Rsa15, 2, own, certificate)),
                   OpcUa_BadCertificateInvalid);
         await();
     },
     {"ProcessOpenSecureChannelResponse: Invalid sender and/or receiver certificates specified!\n"}},
    {"RenewalCannotBeSent",
     [](const std::function<void()>& await) {
         // A lifetime of 8 s renews after 6 s; by then the transport is
         // gone without the secure connection having been told (the test
         // ends it at once, so the 6 s leave room for a loaded machine).
         Peer peer({ExpectHello(), SendAck(), ExpectOpn(), SendOpn(8000), Hold()});
         Client client;
         ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
         // The TCP connection is disconnected directly, beneath the secure connection, so the
         // renewal timer later finds no transport.
         EXPECT_EQ(OpcUa_Connection_Disconnect(client.Tcp(), OpcUa_False), OpcUa_Good);
         await();
     },
     {"OpcUa_SecureConnection_RenewTimerCallback: Could not send OpenSecureChannel request to renew the secure "
      "channel token! 0x80AE0000\n"}},
};

INSTANTIATE_TEST_SUITE_P(Table, SecureConnectionTrace, ::testing::ValuesIn(kTraceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Sizes of texts are counted in bytes: a URL of multi-byte characters is
// sent whole in the Hello when its bytes fit the EndpointUrl bound, and
// refused when they do not (however few characters it has).
TEST(HostilePeer, MultiByteUrlIsMeasuredInBytes)
{
    Peer peer(OpenChannel());
    // These are three bytes that form one character.
    std::string euro = "\xE2\x82\xAC";
    std::string fits = peer.Url() + "/";
    // The URL grows in three-byte steps while another step still fits. Its byte length therefore
    // ends at most at OpcUa_TcpStream_MaxEndpointUrlLength and at least two bytes below it.
    while (fits.size() + euro.size() <= OpcUa_TcpStream_MaxEndpointUrlLength)
    {
        fits += euro;
    }
    Client client;
    ASSERT_EQ(client.ConnectAndWait(fits), OpcUa_Good);
    ASSERT_TRUE(peer.Finished());
    const Chunk* hello = peer.Last("HEL");
    ASSERT_NE(hello, nullptr);
    ASSERT_GE(hello->raw.size(), 32u);
    const Bytes& h = hello->raw;
    // The URL's length is a little-endian 32-bit value in bytes 28 to 31 of the Hello, with the
    // URL bytes following from byte 32. The length must equal fits.size(), a count of bytes.
    const std::uint32_t length = h[28] | (h[29] << 8) | (h[30] << 16) | (static_cast<std::uint32_t>(h[31]) << 24);
    EXPECT_EQ(length, fits.size());
    EXPECT_EQ(std::string(h.begin() + 32, h.end()), fits);

    // 2000 characters, 6000 bytes: too long for the Hello.
    std::string tooLong = "opc.tcp://127.0.0.1:4840/";
    for (int i = 0; i < 2000; ++i)
    {
        tooLong += euro;
    }
    Client refused;
    // The refusal comes back from Connect itself, before any socket is opened.
    EXPECT_EQ(refused.Connect(tooLong), OpcUa_BadInvalidArgument);
}

// A message cut off by the transport's chunk limit ends the request it
// answers with the transport's status; the other pending request ends with
// BadDisconnect, and the connection with event 3 and the status.
TEST(HostilePeer, MessageEndingBadEndsItsRequestWithItsStatusAndTheOthersDisconnected)
{
    // Two chunks at most per message.
    std::vector<Step> open = {ExpectHello(), Send([](Peer&) { return Acknowledge(65536, 65536, 16777216, 2); }),
                              ExpectOpn(), SendOpn()};
    // The second request gets two intermediate chunks and no final one. With a limit of two chunks
    // per message, the message can never end.
    Peer peer(AnswerTwo(open, [](Peer& p, std::uint32_t second) {
        return std::vector<Bytes>{MsgChunk(p, 'C', second, Bytes(40, 1)), MsgChunk(p, 'C', second, Bytes(40, 2))};
    }));
    Client client;
    Call first, second;
    SendTwo(peer, client, first, second);
    // The request being answered gets the transport's status, while the other pending request gets
    // BadDisconnect.
    EXPECT_EQ(second.Status(), OpcUa_BadTcpMessageTooLarge);
    EXPECT_EQ(first.Status(), OpcUa_BadDisconnect);
    OpcUa_StatusCode status = OpcUa_Good;
    ASSERT_TRUE(client.events().Wait(OpcUa_ConnectionEvent_Disconnect, &status));
    EXPECT_EQ(status, OpcUa_BadTcpMessageTooLarge);
    client.Delete();
    EXPECT_EQ(first.Completions(), 1);
    EXPECT_EQ(second.Completions(), 1);
}

// Sending needs a secure channel: none before the first connect; and a
// request abandoned after its first chunks because the connection is gone
// leaves the connection closed.
TEST(HostilePeer, SendingWithoutAChannelAndAfterALostConnection)
{
    Peer peer(OpenChannel() + std::vector<Step>{Hold()});
    Client client;
    OpcUa_Stream* stream = nullptr;
    // Before the first connect there is no secure channel, so the request is refused and stream
    // stays null.
    EXPECT_EQ(OpcUa_Connection_BeginSendRequest(client.Secure(), &stream), OpcUa_BadInvalidArgument);
    EXPECT_EQ(stream, nullptr);
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    ASSERT_EQ(OpcUa_Connection_BeginSendRequest(client.Secure(), &stream), OpcUa_Good);
    const Bytes body(100000, 7); // more than one chunk: the first ones go out
    ASSERT_EQ(OpcUa_Stream_Write(stream, body.data(), static_cast<OpcUa_UInt32>(body.size())), OpcUa_Good);
    // Abort takes the stream and nulls the caller's pointer.
    EXPECT_EQ(OpcUa_Connection_AbortSendRequest(client.Secure(), OpcUa_BadDisconnect, nullptr, &stream), OpcUa_Good);
    EXPECT_EQ(stream, nullptr);
    // After the abort, the connection counts as closed, so the next request is refused with
    // BadInvalidState.
    EXPECT_EQ(OpcUa_Connection_BeginSendRequest(client.Secure(), &stream), OpcUa_BadInvalidState);
    client.Delete();
}

// The peer ends the connection (reset, or an orderly close) while a large
// request is still being written: no SIGPIPE, and the request ends once.
class PeerEndsWhileWeWrite : public ::testing::TestWithParam<bool>
{
};

TEST_P(PeerEndsWhileWeWrite, EndsTheRequestOnce)
{
    const bool reset = GetParam();
    std::vector<Step> script = OpenChannel() + std::vector<Step>{
        [](Peer& p) {
            // Read a little of the large request, then go.
            std::uint8_t some[4096];
            // MSG_WAITALL blocks until all 4096 bytes arrive or the socket fails. The step
            // continues only if something was read.
            return recv(p.Fd(), some, sizeof(some), MSG_WAITALL) > 0;
        },
        reset ? Reset() : Step([](Peer& p) {
            // The step returns false after shutting both directions down, so the script ends with
            // an orderly close.
            shutdown(p.Fd(), SHUT_RDWR);
            return false;
        })};
    Peer peer(script);
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    Call call;
    // 12 << 20 is 12582912 bytes, large enough that the peer leaves while the request is still
    // being written.
    OpcUa_StatusCode status = client.SendGetEndpoints(call, kLongBound, 12 << 20);
    if (OpcUa_IsGood(status))
    {
        ASSERT_TRUE(call.Wait());
        EXPECT_TRUE(OpcUa_IsBad(call.Status())) << std::hex << call.Status();
    }
    client.Delete();
    // If SendGetEndpoints failed at once, the call was never started and must not complete.
    // Otherwise it must complete exactly once.
    EXPECT_EQ(call.Completions(), OpcUa_IsGood(status) ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(ResetOrClose, PeerEndsWhileWeWrite, ::testing::Values(true, false),
                         [](const auto& info) { return std::string(info.param ? "Reset" : "Close"); });

TEST(HostilePeer, TinyRevisedLifetimeRenewsAtMostOncePerSecond)
{
    std::vector<std::chrono::steady_clock::time_point> renewals;
    // A revised lifetime of 1 ms would call for renewals almost at once. The checks below hold
    // them to about one per second.
    std::vector<Step> script = {ExpectHello(), SendAck(), ExpectOpn(), SendOpn(1)};
    for (int i = 0; i < 3; ++i)
    {
        // Each of the three steps reads one renewal OPN, records when it arrived, moves to a new
        // token id, and answers with a lifetime of 1 again.
        script.push_back([&renewals](Peer& p) {
            Chunk c;
            if (!p.ReadChunk(&c) || c.type != "OPN")
            {
                return false;
            }
            renewals.push_back(std::chrono::steady_clock::now());
            p.tokenId++;
            return p.Write(OpnResponse(p, c.requestId, 1));
        });
    }
    script.push_back(Hold(milliseconds(500)));
    Peer peer(script);
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    // All three renewals must be reported as TokenRenewed events before the peer's script is
    // checked.
    ASSERT_TRUE(client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, 3));
    ASSERT_TRUE(peer.Finished());
    ASSERT_EQ(renewals.size(), 3u);
    for (size_t i = 1; i < renewals.size(); ++i)
    {
        // A 900 ms floor between renewals leaves slack below the one-second spacing on a loaded
        // machine.
        EXPECT_GE(renewals[i] - renewals[i - 1], milliseconds(900));
    }
}

} // namespace
} // namespace uatcp
