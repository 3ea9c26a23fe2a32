// The HTTPS connection against our HTTPS test peer (Node's https module with
// bodies encoded by node-opcua) on 127.0.0.1: the GetEndpoints exchange with
// its request head byte for byte, keep-alive and close, the status map,
// time-outs, the certificate event, a large request to a slow reader, a
// slowloris response, and every slot back in the pool after every failure.
#include "../ua_transport/transport_fixture.h"
#include "peer_process.h"

#include <openssl/sha.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cstdio>
#include <list>

#include "opcua_httpsconnection.h"
#include "opcua_p_memory.h"
#include "opcua_p_socket.h"
#include "opcua_httpsstream.h"
#include "opcua_trace.h"

namespace {

using uatcp::Call;

// The security policy URI passed on Connect; the GetEndpoints round trip expects it back verbatim
// in the request head's OPCUA-SecurityPolicy line.
constexpr const char* kPolicy = "http://opcfoundation.org/UA/SecurityPolicy#None";

// Turns the peer's base64 report of a request head back into raw bytes. Each character adds 6 bits
// to value, and bits starts at -8 so a byte comes out once 8 bits are pending. Example "TQ==": 'T'
// is 19 and bits becomes -2; 'Q' is 16, so value is 19*64+16 = 1232 and bits is 4, which emits
// (1232>>4)&0xFF = 77 ('M') and leaves bits at -4; '=' then stops the loop.
std::string Base64Decode(const std::string& text)
{
    std::string out;
    int value = 0;
    int bits = -8;
    for (char ch : text)
    {
        const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const char* p = strchr(table, ch);
        // Padding or any character outside the alphabet ends decoding. The explicit '\0' test is
        // needed because strchr finds the table's own terminator for '\0' and would return a
        // non-null pointer.
        if (ch == '=' || p == nullptr || ch == '\0')
        {
            break;
        }
        value = (value << 6) + static_cast<int>(p - table);
        bits += 6;
        if (bits >= 0)
        {
            // Only the top 8 pending bits are emitted; the lower bits stay in value and become the
            // start of the next byte.
            out.push_back(static_cast<char>((value >> bits) & 0xFF));
            bits -= 8;
        }
    }
    return out;
}

// Produces deterministic bytes that sender and checker can both rebuild;
// LargeResponsesByLengthAndChunked compares response bodies against it. Byte i is (i*131 + i/256)
// mod 256. For example, i=2 gives 262 mod 256 = 6, and i=256 gives 33536+1, which is 1 mod 256.
// The i>>8 term therefore keeps successive 256-byte blocks from being identical.
std::string Pattern(size_t n)
{
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i)
    {
        s[i] = static_cast<char>((i * 131 + (i >> 8)) & 0xFF);
    }
    return s;
}

// Returns the SHA-256 digest as 64 lowercase hex characters. Tests compare it as text with the
// "length hash" reply the slow reader sends.
std::string Sha256Hex(const std::string& data)
{
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    char hex[2 * SHA256_DIGEST_LENGTH + 1];
    for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i)
    {
        // Each snprintf writes two digits plus a NUL, and the next pair overwrites that NUL; the
        // last one terminates the buffer, which is sized 2*32+1.
        snprintf(hex + 2 * i, 3, "%02x", digest[i]);
    }
    return hex;
}

// The owner of a connection: its events and its certificate decisions.
struct Owner
{
    // Guards events and asked, which the transport's callback fills while the test thread waits on
    // cv.
    std::mutex m;
    std::condition_variable cv;
    // Every notification except certificate queries, in arrival order, with its status.
    std::vector<std::pair<OpcUa_ConnectionEvent, OpcUa_StatusCode>> events;
    // The status handed to each certificate query, in order; the tests compare the whole sequence.
    std::vector<OpcUa_StatusCode> asked;
    // The answer given when verification failed. The round trip test shows that the default lets
    // the handshake go on, with a second query arriving as Good.
    OpcUa_StatusCode verifyReply = OpcUa_BadContinue;

    // Certificate queries are answered on the spot and recorded only in asked, so they wake no
    // waiter. A query whose status is Good gets Good back, and any failing one gets verifyReply.
    // Every other event is appended and wakes WaitConnect and the disconnect wait in the
    // write-failure test.
    static OpcUa_StatusCode OnNotify(OpcUa_Connection*, OpcUa_Void* data, OpcUa_ConnectionEvent event,
                                     OpcUa_InputStream**, OpcUa_Void* eventData, OpcUa_StatusCode status)
    {
        auto* self = static_cast<Owner*>(data);
        std::lock_guard<std::mutex> lock(self->m);
        if (event == OpcUa_ConnectionEvent_VerifyCertificate)
        {
            self->asked.push_back(status);
            EXPECT_NE(eventData, nullptr);
            return status == OpcUa_Good ? OpcUa_Good : self->verifyReply;
        }
        self->events.emplace_back(event, status);
        self->cv.notify_all();
        return OpcUa_Good;
    }
    // Waits up to kWait for a Connect event. The predicate rescans all events because other
    // notifications also wake cv, and it reports the first Connect's status through status.
    bool WaitConnect(OpcUa_StatusCode* status)
    {
        std::unique_lock<std::mutex> lock(m);
        bool ok = cv.wait_for(lock, uatcp::kWait, [&] {
            for (auto& e : events)
            {
                if (e.first == OpcUa_ConnectionEvent_Connect)
                {
                    *status = e.second;
                    return true;
                }
            }
            return false;
        });
        return ok;
    }
};

// Connects a created transport to the URL and waits for event 1; its
// status (Bad when Connect refused or no event came).
OpcUa_StatusCode ConnectAndWait(OpcUa_Connection* c, const std::string& url, Owner& owner)
{
    // The URL is copied into an OpcUa_String, while the policy string is only attached read-only
    // to the constant kPolicy.
    OpcUa_String sUrl;
    OpcUa_String_Initialize(&sUrl);
    (void)OpcUa_String_AttachCopy(&sUrl, url.c_str());
    OpcUa_String policy;
    OpcUa_String_Initialize(&policy);
    (void)OpcUa_String_AttachReadOnly(&policy, kPolicy);
    OpcUa_ConnectSecurityParameters security{};
    security.SecurityPolicyUri = &policy;
    security.MessageSecurityMode = 1;
    // Connect is expected to answer GoodCompletesAsynchronously; the real outcome arrives later as
    // a Connect event through OnNotify.
    OpcUa_StatusCode status = c->Connect(c, &sUrl, &security, 0, Owner::OnNotify, &owner);
    OpcUa_String_Clear(&sUrl);
    EXPECT_EQ(status, OpcUa_GoodCompletesAsynchronously);
    if (status != OpcUa_GoodCompletesAsynchronously)
    {
        return OpcUa_Bad;
    }
    // Preset to Bad so that a wait that times out without a Connect event returns Bad, not a stale
    // Good.
    status = OpcUa_Bad;
    EXPECT_TRUE(owner.WaitConnect(&status));
    return status;
}

// A completion that keeps the response body.
struct BodyCall
{
    std::mutex m;
    std::condition_variable cv;
    int completions = 0;
    OpcUa_StatusCode status = OpcUa_Good;
    std::string body;
    std::chrono::steady_clock::time_point at;

    // Reads the whole body with a single Stream_Read sized by GetBodyLength, outside the lock. It
    // then records the result under the lock. completions is counted rather than set, so that a
    // second completion shows up in tests that expect exactly 1. The time stamp at lets the
    // time-out test measure up to the callback itself, not up to when Wait returns.
    static OpcUa_StatusCode OnResponse(OpcUa_Connection*, OpcUa_Void* data, OpcUa_StatusCode status,
                                       OpcUa_InputStream** ppStream)
    {
        auto* self = static_cast<BodyCall*>(data);
        std::string body;
        if (ppStream != nullptr && *ppStream != nullptr)
        {
            OpcUa_UInt32 length = 0;
            EXPECT_EQ(OpcUa_HttpsStream_GetBodyLength(*ppStream, &length), OpcUa_Good);
            body.resize(length);
            OpcUa_UInt32 count = length;
            EXPECT_EQ(OpcUa_Stream_Read(*ppStream, reinterpret_cast<OpcUa_Byte*>(body.data()), &count, nullptr, nullptr),
                      OpcUa_Good);
        }
        std::lock_guard<std::mutex> lock(self->m);
        ++self->completions;
        self->status = status;
        self->body = body;
        self->at = std::chrono::steady_clock::now();
        self->cv.notify_all();
        return OpcUa_Good;
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, uatcp::kWait, [&] { return completions > 0; });
    }
};

// The peer is started once for the whole suite. If the node-opcua-types module is absent,
// SetUpTestSuite returns early with peer_ still null, and SetUp then skips every test, or fails it
// when CI is set. port_ is parsed from the line the peer prints after its "LISTEN " prefix.
class HttpsConnectionTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        const std::string modules = uahttps::SourceDir() + "/../ua_server/node_modules/node-opcua-types";
        if (access(modules.c_str(), F_OK) != 0)
        {
            return;
        }
        dir_ = new uahttps::TempDir();
        cert_ = new uahttps::Certificate(
            uahttps::MakeCertificate(dir_->Path(), "peer", "localhost", "DNS:localhost,IP:127.0.0.1"));
        peer_ = new uahttps::PeerProcess(
            {uahttps::SourceDir() + "/../ua_server/node", uahttps::SourceDir() + "/https_peer.js", cert_->certPem,
             cert_->keyPem},
            "LISTEN ");
        port_ = std::atoi(peer_->Line().c_str());
    }
    static void TearDownTestSuite()
    {
        delete peer_;
        delete cert_;
        delete dir_;
        peer_ = nullptr;
    }
    void SetUp() override
    {
        if (peer_ == nullptr || port_ <= 0)
        {
            if (getenv("CI") != nullptr)
            {
                FAIL() << "node-opcua is not installed (scripts/deps.sh)";
            }
            GTEST_SKIP() << "node-opcua is not installed (scripts/deps.sh)";
        }
    }
    // Deletes every transport Open created, including earlier ones a test replaced by reassigning
    // c, since all of them stay listed in connections_.
    void TearDown() override
    {
        for (OpcUa_Connection*& c : connections_)
        {
            OpcUa_Connection_Delete(&c);
        }
    }

    // The host is always localhost, so both the SNI name and the Host header carry it, matching
    // the certificate.
    static std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(port_) + path; }

    // A connected transport (event 1 Good).
    OpcUa_Connection* Open(const std::string& url, Owner& owner, OpcUa_StatusCode expected = OpcUa_Good)
    {
        OpcUa_Connection* c = nullptr;
        EXPECT_EQ(OpcUa_HttpsConnection_Create(&c), OpcUa_Good);
        connections_.push_back(c);
        EXPECT_EQ(ConnectAndWait(c, url, owner), expected);
        return c;
    }

    // The encoded request is written in one Stream_Write. A Bad status from BeginSendRequest or
    // Stream_Write is returned before EndSendRequest is reached. The same timeout is used both as
    // the TimeoutHint and as the transport's own time-out. The round trip test repeats this exact
    // encoding to compute Content-Length.
    static OpcUa_StatusCode SendGetEndpoints(OpcUa_Connection* c, Call& call, OpcUa_UInt32 timeout = uatcp::kLongBound)
    {
        OpcUa_GetEndpointsRequest request;
        OpcUa_GetEndpointsRequest_Initialize(&request);
        request.RequestHeader.RequestHandle = 7;
        request.RequestHeader.TimeoutHint = timeout;
        (void)OpcUa_String_AttachReadOnly(&request.EndpointUrl, "https://localhost/");
        uatcp::Bytes bytes = uatcp::Stack::Encode(&request, &OpcUa_GetEndpointsRequest_EncodeableType);
        OpcUa_Stream* stream = nullptr;
        OpcUa_ReturnErrorIfBad(OpcUa_Connection_BeginSendRequest(c, &stream));
        OpcUa_ReturnErrorIfBad(OpcUa_Stream_Write(stream, bytes.data(), static_cast<OpcUa_UInt32>(bytes.size())));
        return OpcUa_Connection_EndSendRequest(c, &stream, timeout, Call::OnResponse, &call);
    }

    // Like SendGetEndpoints, but it sends arbitrary bytes and completes into a BodyCall, so the
    // response body can be compared as a whole.
    static OpcUa_StatusCode SendBytes(OpcUa_Connection* c, BodyCall& call, const std::string& bytes,
                                      OpcUa_UInt32 timeout = uatcp::kLongBound)
    {
        OpcUa_Stream* stream = nullptr;
        OpcUa_ReturnErrorIfBad(OpcUa_Connection_BeginSendRequest(c, &stream));
        OpcUa_ReturnErrorIfBad(OpcUa_Stream_Write(stream, reinterpret_cast<const OpcUa_Byte*>(bytes.data()),
                                                  static_cast<OpcUa_UInt32>(bytes.size())));
        return OpcUa_Connection_EndSendRequest(c, &stream, timeout, BodyCall::OnResponse, &call);
    }

    // Reads every slot's state through GetRequestState, one entry per slot up to
    // OpcUa_HttpsConnection_MaxRequests; the tests compare the result with ten-entry vectors.
    static std::vector<OpcUa_UInt32> States(OpcUa_Connection* c)
    {
        std::vector<OpcUa_UInt32> states;
        for (OpcUa_UInt32 i = 0; i < OpcUa_HttpsConnection_MaxRequests; ++i)
        {
            OpcUa_UInt32 state = 0;
            EXPECT_EQ(OpcUa_HttpsConnection_GetRequestState(c, i, &state), OpcUa_Good);
            states.push_back(state);
        }
        return states;
    }
    // Every slot free, or idle with its keep-alive connection.
    static bool PoolBack(OpcUa_Connection* c)
    {
        for (OpcUa_UInt32 s : States(c))
        {
            if (s != OpcUa_HttpsConnectionRequest_Free && s != OpcUa_HttpsConnectionRequest_Idle)
            {
                return false;
            }
        }
        return true;
    }
    // Polls a slot's state (it changes on the network thread).
    static bool WaitState(OpcUa_Connection* c, OpcUa_UInt32 index, OpcUa_UInt32 state)
    {
        const auto deadline = std::chrono::steady_clock::now() + uatcp::kWait;
        while (States(c)[index] != state)
        {
            if (std::chrono::steady_clock::now() > deadline)
            {
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // A std::list, because Owner holds a mutex and the transports keep a pointer to it:
    // emplace_back on a list never moves earlier owners, while a vector could relocate them.
    std::list<Owner> owners_;
    std::vector<OpcUa_Connection*> connections_;
    static uahttps::TempDir* dir_;
    static uahttps::Certificate* cert_;
    static uahttps::PeerProcess* peer_;
    static int port_;
};

uahttps::TempDir* HttpsConnectionTest::dir_ = nullptr;
uahttps::Certificate* HttpsConnectionTest::cert_ = nullptr;
uahttps::PeerProcess* HttpsConnectionTest::peer_ = nullptr;
int HttpsConnectionTest::port_ = 0;

TEST_F(HttpsConnectionTest, GetEndpointsRoundTripWithTheExactRequestHead)
{
    // The owner lives in owners_ so that it outlives the transport, which TearDown deletes only
    // after the test body has returned.
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url(""), owner);
    EXPECT_EQ(peer_->ReadLineWith("CONN "), "localhost"); // SNI
    // The self-signed certificate fails verification; the owner accepts it
    // and is asked once more after the handshake.
    EXPECT_EQ(owner.asked, (std::vector<OpcUa_StatusCode>{OpcUa_BadCertificateInvalid, OpcUa_Good}));
    Call call;
    ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    EXPECT_EQ(call.ResponseTypeId(), OpcUa_GetEndpointsResponse_EncodeableType.TypeId);
    EXPECT_EQ(call.Endpoints(), 2);
    EXPECT_EQ(call.Completions(), 1);

    // The same request is encoded again here only to learn its length for the expected
    // Content-Length header.
    OpcUa_GetEndpointsRequest request;
    OpcUa_GetEndpointsRequest_Initialize(&request);
    request.RequestHeader.RequestHandle = 7;
    request.RequestHeader.TimeoutHint = uatcp::kLongBound;
    (void)OpcUa_String_AttachReadOnly(&request.EndpointUrl, "https://localhost/");
    const size_t length = uatcp::Stack::Encode(&request, &OpcUa_GetEndpointsRequest_EncodeableType).size();
    // The head is checked byte for byte, so header order, spelling and CRLFs all matter; the Host
    // header keeps the port from the URL.
    const std::string expected = "POST / HTTP/1.1\r\n"
                                 "User-Agent: OPC-UA-HTTPS-API/0.1\r\n"
                                 "Connection: keep-alive\r\n"
                                 "Content-Type: application/octet-stream\r\n"
                                 "Host: localhost:" + std::to_string(port_) + "\r\n"
                                 "OPCUA-SecurityPolicy: " + kPolicy + "\r\n"
                                 "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    // The peer reports each head on a line starting with "HEAD ", base64 encoded so that the CRLFs
    // survive a line-based channel.
    EXPECT_EQ(Base64Decode(peer_->ReadLineWith("HEAD ")), expected);
}

TEST_F(HttpsConnectionTest, KeepAliveReusesTheSocketAndCloseOpensANewOne)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/ua"), owner);
    // Every pass must leave the same slot states, which shows that the three requests reused one
    // connection instead of taking new slots.
    for (int i = 0; i < 3; ++i)
    {
        Call call;
        ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.Endpoints(), 2);
        // One connection serves every request.
        EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>{3, 6, 6, 6, 6, 6, 6, 6, 6, 6}));
    }

    Owner& closing = owners_.emplace_back();
    // On /close each response ends the connection, so slot 0 returns to Free and the second
    // request must open a fresh connection.
    c = Open(Url("/close"), closing);
    for (int i = 0; i < 2; ++i)
    {
        Call call;
        ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.Endpoints(), 2);
        EXPECT_TRUE(WaitState(c, 0, OpcUa_HttpsConnectionRequest_Free)); // "CLOSE": slot freed
    }
}

// The read handler traces each response and what its Connection header
// says; only "close" ends the connection (HTTP/1.1 keeps it otherwise).
TEST_F(HttpsConnectionTest, ConnectionHeaderOfAResponseIsTraced)
{
    if (std::getenv("KV_UA_TRACE") == nullptr)
    {
        ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    }
    const char* keepAlive = "OpcUa_HttpsConnection_ProcessResponse: Connection keep-alive!\n";
    const char* unexpected = "OpcUa_HttpsConnection_ProcessResponse: Connection header with unexpected value!\n";
    const char* close = "OpcUa_HttpsConnection_ProcessResponse: Connection close!\n";
    struct Case
    {
        const char* value;
        const char* trace;
        OpcUa_UInt32 state;
    };
    // The header value is compared without regard to case ("KEEP-Alive" counts as keep-alive). An
    // unknown value such as "TE" keeps the connection but is traced as unexpected, and only
    // "Close" frees the slot.
    const Case cases[] = {
        {"keep-alive", keepAlive, OpcUa_HttpsConnectionRequest_Idle},
        {"KEEP-Alive", keepAlive, OpcUa_HttpsConnectionRequest_Idle},
        {"TE", unexpected, OpcUa_HttpsConnectionRequest_Idle},
        {"Close", close, OpcUa_HttpsConnectionRequest_Free},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.value);
        Owner& owner = owners_.emplace_back();
        OpcUa_Connection* c = Open(Url(std::string("/connection/") + k.value), owner);
        Call call;
        // The debug level and the stdout capture span only this case's request. The ASSERTs come
        // after the capture has ended and the level is reset, because a failed ASSERT returns at
        // once and would otherwise leave stdout captured.
        OpcUa_Trace_SetTraceLevel(OpcUa_TraceLevel_Debug);
        ::testing::internal::CaptureStdout();
        const OpcUa_StatusCode sent = SendGetEndpoints(c, call);
        const bool done = sent == OpcUa_Good && call.Wait();
        const bool settled = done && WaitState(c, 0, k.state);
        const std::string out = ::testing::internal::GetCapturedStdout();
        OpcUa_Trace_SetTraceLevel(0);
        ASSERT_EQ(sent, OpcUa_Good);
        ASSERT_TRUE(done);
        EXPECT_TRUE(settled);
        EXPECT_EQ(call.Status(), OpcUa_Good);
        EXPECT_NE(out.find("OpcUa_HttpsConnection_ReadEventHandler: MessageType RESPONSE\n"), std::string::npos);
        // Each of the three trace texts must appear exactly when it is this case's expected one,
        // and never otherwise.
        for (const char* text : {keepAlive, unexpected, close})
        {
            EXPECT_EQ(out.find(text) != std::string::npos, text == k.trace) << text;
        }
    }
}

// The socket layer's entry points refuse calls without their slot; a slot
// whose socket is reported broken returns to the pool, and the next
// request opens a new connection.
TEST_F(HttpsConnectionTest, BrokenSlotConnectionsReturnToThePool)
{
    // The socket-layer entry points are called directly with a null slot; each must refuse the
    // call instead of touching state.
    EXPECT_EQ(OpcUa_HttpsConnection_SocketCallback(nullptr, OPCUA_SOCKET_READ_EVENT, nullptr, 0, OpcUa_True),
              OpcUa_BadInvalidArgument);
    OpcUa_ByteString certificate{};
    EXPECT_EQ(OpcUa_HttpsConnection_CertificateCallback(nullptr, nullptr, &certificate, OpcUa_BadCertificateInvalid),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_HttpsConnection_DisconnectEventHandler(nullptr, nullptr), OpcUa_BadInvalidArgument);

    // The trace is started before any network thread runs (and stays for
    // the process, silent at level 0).
    if (std::getenv("KV_UA_TRACE") == nullptr)
    {
        ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    }
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/ua"), owner);
    OpcUa_Void* slot = nullptr;
    // Fetches slot 0's request handle, which the callbacks below take as their argument.
    ASSERT_EQ(OpcUa_HttpsConnection_GetRequest(c, 0, &slot), OpcUa_Good);
    // A real slot with a null certificate is refused as well.
    EXPECT_EQ(OpcUa_HttpsConnection_CertificateCallback(nullptr, slot, nullptr, OpcUa_BadCertificateInvalid),
              OpcUa_BadInvalidArgument);
    // The flow trace names the socket events and the disconnect handling.
    OpcUa_Trace_SetTraceLevel(OpcUa_TraceLevel_Debug);
    ::testing::internal::CaptureStdout();
    // Pass 0 reports the break through DisconnectEventHandler and pass 1 through
    // ConnectionDisconnectCB. Each must free slot 0 immediately, and the following request must
    // succeed on a new connection.
    for (int how = 0; how < 2; ++how)
    {
        SCOPED_TRACE(how);
        // Slot 0 is accepted either Idle or Free, because before a break it may or may not still
        // hold its connection.
        ASSERT_TRUE(WaitState(c, 0, OpcUa_HttpsConnectionRequest_Idle) ||
                    WaitState(c, 0, OpcUa_HttpsConnectionRequest_Free));
        if (how == 0)
        {
            EXPECT_EQ(OpcUa_HttpsConnection_DisconnectEventHandler(slot, nullptr), OpcUa_Good);
        }
        else
        {
            OpcUa_HttpsConnection_ConnectionDisconnectCB(slot);
        }
        EXPECT_EQ(States(c)[0], OpcUa_HttpsConnectionRequest_Free);
        Call call;
        EXPECT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
        EXPECT_TRUE(call.Wait());
        EXPECT_EQ(call.Status(), OpcUa_Good);
    }
    const std::string out = ::testing::internal::GetCapturedStdout();
    OpcUa_Trace_SetTraceLevel(0);
    // Fragments from both the socket callback and the two disconnect paths must show up in the
    // captured trace.
    for (const char* text : {" * OpcUa_HttpsConnection_SocketCallback: Socket(0x", "Event(OPCUA_SOCKET_CONNECT_EVENT)\n",
                             "OpcUa_HttpsConnection_HandleDisconnect: request 0x",
                             "OpcUa_HttpsConnection_ConnectionDisconnectCB: Connection of request "})
    {
        EXPECT_NE(out.find(text), std::string::npos) << text;
    }
}

TEST_F(HttpsConnectionTest, IdleConnectionClosedByTheServerReconnects)
{
    Owner& owner = owners_.emplace_back();
    // On /idleclose the server closes the connection after answering, so slot 0 goes back to Free
    // and each request reconnects.
    OpcUa_Connection* c = Open(Url("/idleclose"), owner);
    for (int i = 0; i < 2; ++i)
    {
        Call call;
        ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.Status(), OpcUa_Good);
        EXPECT_EQ(call.Endpoints(), 2);
        EXPECT_TRUE(WaitState(c, 0, OpcUa_HttpsConnectionRequest_Free));
    }
}

TEST_F(HttpsConnectionTest, InterimResponseIsSkippedAndAnHttp10AnswerEndsItsConnection)
{
    // "100 Continue" nobody asked for, then the answer: the answer counts
    // and the connection stays for the next request.
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/continue"), owner);
    {
        Call call;
        ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.Status(), OpcUa_Good);
        EXPECT_EQ(call.Endpoints(), 2);
        EXPECT_EQ(States(c)[0], OpcUa_HttpsConnectionRequest_Idle);
    }
    // An HTTP/1.0 answer without keep-alive ends its connection even while
    // the server leaves it open: the next request must not go on it.
    Owner& old = owners_.emplace_back();
    c = Open(Url("/http10"), old);
    Call call;
    ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    EXPECT_EQ(call.Endpoints(), 2);
    EXPECT_TRUE(WaitState(c, 0, OpcUa_HttpsConnectionRequest_Free));
}

TEST_F(HttpsConnectionTest, EleventhConcurrentRequestFindsNoSlot)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/ua"), owner);
    // Ten streams begun and never ended hold all ten slots at once, so an eleventh Begin finds
    // none free.
    std::vector<OpcUa_Stream*> streams(10, nullptr);
    for (OpcUa_Stream*& s : streams)
    {
        ASSERT_EQ(OpcUa_Connection_BeginSendRequest(c, &s), OpcUa_Good);
    }
    OpcUa_Stream* eleventh = nullptr;
    EXPECT_EQ(OpcUa_Connection_BeginSendRequest(c, &eleventh), OpcUa_BadResourceUnavailable);
    for (OpcUa_Stream*& s : streams)
    {
        // Aborting must release the slot and null the caller's stream pointer.
        EXPECT_EQ(OpcUa_Connection_AbortSendRequest(c, OpcUa_Bad, nullptr, &s), OpcUa_Good);
        EXPECT_EQ(s, nullptr);
    }
    // The same slot pattern that the keep-alive test sees after completed requests, so aborted
    // requests leave nothing behind.
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>{3, 6, 6, 6, 6, 6, 6, 6, 6, 6}));
}

TEST_F(HttpsConnectionTest, HttpStatusesAndContentTypesMapToStatusCodes)
{
    struct Case
    {
        std::string path;
        OpcUa_StatusCode status;
    } cases[] = {
        {"/status/404", OpcUa_BadNotFound},
        {"/status/413", OpcUa_BadRequestTooLarge},
        {"/status/418", OpcUa_Bad},
        {"/status/500", OpcUa_BadInternalError},
        {"/status/501", OpcUa_BadNotImplemented},
        {"/status/504", OpcUa_BadTimeout},
        {"/status/503", OpcUa_BadCommunicationError},
        {"/ctype/application%2Foctet-stream%3B%20x%3Dy", OpcUa_BadEncodingError},
        {"/ctype/text%2Fplain", OpcUa_BadEncodingError},
        {"/ctype/application%2Fopcua%2Buabinary", OpcUa_Good},
        {"/ctype/Application%2FOctet-Stream", OpcUa_Good},
        {"/split", OpcUa_Good},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.path);
        Owner& owner = owners_.emplace_back();
        OpcUa_Connection* c = Open(Url(k.path), owner);
        BodyCall call;
        ASSERT_EQ(SendBytes(c, call, "request"), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.status, k.status);
        EXPECT_EQ(call.completions, 1);
        EXPECT_TRUE(PoolBack(c));
    }
}

TEST_F(HttpsConnectionTest, TimeOutCompletesWithinAWatchdogPeriodAndFreesTheSlot)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/silent"), owner);
    BodyCall call;
    const auto start = std::chrono::steady_clock::now();
    // A 1500 ms time-out on a peer that never answers. elapsed is measured up to the callback's
    // own time stamp.
    ASSERT_EQ(SendBytes(c, call, "request", 1500), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(call.at - start).count();
    EXPECT_EQ(call.status, OpcUa_BadTimeout);
    EXPECT_GE(elapsed, 1500);
    // A watchdog pass late on a loaded machine is no fault; one that never
    // ends the request is.
    EXPECT_LE(elapsed, 1500 + 15000);
    // After a time-out every slot is Free, including slot 0, so the silent connection is not kept
    // for reuse.
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>(10, OpcUa_HttpsConnectionRequest_Free)));
}

TEST_F(HttpsConnectionTest, ConnectionLostAfterTheRequestCompletesItAtOnce)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/drop"), owner);
    BodyCall call;
    ASSERT_EQ(SendBytes(c, call, "request"), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.status, OpcUa_BadDisconnect); // not left to the time-out
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>(10, OpcUa_HttpsConnectionRequest_Free)));
}

TEST_F(HttpsConnectionTest, TheOwnerDecidesOnAnUntrustedServerCertificate)
{
    Owner& refusing = owners_.emplace_back();
    refusing.verifyReply = OpcUa_BadCertificateUntrusted;
    // When the owner refuses, the handshake ends after the first query, so the owner is asked only
    // once and no Good query follows.
    OpcUa_Connection* c = Open(Url("/ua"), refusing, OpcUa_BadCommunicationError);
    EXPECT_EQ(refusing.asked, (std::vector<OpcUa_StatusCode>{OpcUa_BadCertificateInvalid}));
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>(10, OpcUa_HttpsConnectionRequest_Free)));
    // A request on the refused transport opens its own connection, and is
    // refused the same way: completed with the error, slot back.
    Call call;
    ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_BadCommunicationError);
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>(10, OpcUa_HttpsConnectionRequest_Free)));
}

TEST_F(HttpsConnectionTest, LargeRequestToASlowReaderArrivesWhole)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/slowread"), owner);
    // 4 MiB plus 17 bytes, so the size is no multiple of any power-of-two buffer. The slow reader
    // answers with the received length and SHA-256, which must match what was sent.
    const std::string data = Pattern(4 * 1024 * 1024 + 17);
    BodyCall call;
    ASSERT_EQ(SendBytes(c, call, data), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.status, OpcUa_Good);
    EXPECT_EQ(call.body, std::to_string(data.size()) + " " + Sha256Hex(data));
}

// URLs far longer than the room a request keeps for its header block: a
// GetEndpoints exchange and a body above one body buffer (sent chunked,
// whose header block is longer still) both arrive whole.
TEST_F(HttpsConnectionTest, LongUrlsCarryRequestsOfEverySize)
{
    const std::string data = Pattern(262144 + 5000);
    for (size_t length : {size_t{200}, size_t{4000}})
    {
        SCOPED_TRACE(length);
        for (const char* what : {"/ua/", "/slowread/"})
        {
            std::string url = Url(what);
            // The URL is padded with 'x' up to exactly 200 or 4000 characters; the path part then
            // grows accordingly, while host and port stay the same.
            url += std::string(length - url.size(), 'x');
            ASSERT_EQ(url.size(), length);
            Owner& owner = owners_.emplace_back();
            OpcUa_Connection* c = Open(url, owner);
            if (std::string(what) == "/ua/")
            {
                Call call;
                ASSERT_EQ(SendGetEndpoints(c, call), OpcUa_Good);
                ASSERT_TRUE(call.Wait());
                EXPECT_EQ(call.Status(), OpcUa_Good);
                EXPECT_EQ(call.Endpoints(), 2);
                continue;
            }
            BodyCall call;
            ASSERT_EQ(SendBytes(c, call, data), OpcUa_Good);
            ASSERT_TRUE(call.Wait());
            EXPECT_EQ(call.status, OpcUa_Good);
            EXPECT_EQ(call.body, std::to_string(data.size()) + " " + Sha256Hex(data));
        }
    }
}

// Bytes queued for a peer that reads nothing can no longer be written (our
// side of the connection is shut for writing under the transport): the
// whole transport disconnects, the request ends with BadDisconnect and the
// owner gets event 3.
TEST(HttpsConnectionWrite, AFailedWriteOfQueuedBytesDisconnectsTheTransport)
{
    uatcp::Peer peer({uatcp::Hold()});
    const std::string opc = peer.Url();
    // The port is the number after the last ':' in the peer's URL, reused here for an http URL to
    // the same listener.
    const int port = std::atoi(opc.substr(opc.rfind(':') + 1).c_str());
    const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/stall";
    OpcUa_Connection* c = nullptr;
    ASSERT_EQ(OpcUa_HttpsConnection_Create(&c), OpcUa_Good);
    Owner owner;
    ASSERT_EQ(ConnectAndWait(c, url, owner), OpcUa_Good);

    // Far more than the socket buffers take: the rest waits in the queue.
    const std::string data = Pattern(16 * 1024 * 1024);
    BodyCall call;
    OpcUa_Stream* stream = nullptr;
    ASSERT_EQ(OpcUa_Connection_BeginSendRequest(c, &stream), OpcUa_Good);
    ASSERT_EQ(OpcUa_Stream_Write(stream, reinterpret_cast<const OpcUa_Byte*>(data.data()),
                                 static_cast<OpcUa_UInt32>(data.size())),
              OpcUa_Good);
    ASSERT_EQ(OpcUa_Connection_EndSendRequest(c, &stream, uatcp::kLongBound, BodyCall::OnResponse, &call), OpcUa_Good);
    const int fd = uatcp::SocketTo(port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(shutdown(fd, SHUT_WR), 0);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.status, OpcUa_BadDisconnect);
    {
        std::unique_lock<std::mutex> lock(owner.m);
        ASSERT_TRUE(owner.cv.wait_for(lock, uatcp::kWait, [&] {
            for (auto& e : owner.events)
            {
                if (e.first == OpcUa_ConnectionEvent_Disconnect)
                {
                    return true;
                }
            }
            return false;
        }));
    }
    // The transport is deleted only after both the completion and the Disconnect event;
    // completions must still be 1 afterwards, so Delete does not complete the request a second
    // time.
    OpcUa_Connection_Delete(&c);
    EXPECT_EQ(call.completions, 1);
}

TEST_F(HttpsConnectionTest, EarlyErrorBeforeTheRequestIsSentEndsThatConnection)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/early413"), owner);
    BodyCall call;
    // 8 MiB, so the peer's early 413 arrives while most of the body is still unsent.
    ASSERT_EQ(SendBytes(c, call, Pattern(8 * 1024 * 1024)), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.status, OpcUa_BadRequestTooLarge);
    EXPECT_EQ(call.completions, 1);
    // Freed when the answer came before the request was out (the usual
    // case); kept when the peer had already taken it all.
    EXPECT_TRUE(PoolBack(c));
    // The next request is answered on its own, not behind the rest of the
    // first.
    BodyCall next;
    ASSERT_EQ(SendBytes(c, next, "small"), OpcUa_Good);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.status, OpcUa_BadRequestTooLarge);
}

TEST_F(HttpsConnectionTest, LargeResponsesByLengthAndChunked)
{
    // The response size is the number after the last '/'. EXPECT_TRUE with == is used so that a
    // mismatch does not print megabytes of body.
    for (const std::string path : {"/body/262144", "/body/3000000", "/chunked/2000000"})
    {
        SCOPED_TRACE(path);
        Owner& owner = owners_.emplace_back();
        OpcUa_Connection* c = Open(Url(path), owner);
        BodyCall call;
        ASSERT_EQ(SendBytes(c, call, "request"), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.status, OpcUa_Good);
        EXPECT_TRUE(call.body == Pattern(std::stoul(path.substr(path.rfind('/') + 1))));
    }
}

TEST_F(HttpsConnectionTest, SlowlorisResponseLeavesTheNetworkThreadIdleUntilTheTimeOut)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/slowloris"), owner);
    // getrusage covers the whole process, so the user plus system time spent between the two
    // samples bounds what the network thread burned while the peer dribbled its response.
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    BodyCall call;
    ASSERT_EQ(SendBytes(c, call, "request", 3000), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    // Converts a timeval to microseconds; for example, 2 s and 500 us gives 2000500.
    auto micros = [](const timeval& t) { return t.tv_sec * 1000000L + t.tv_usec; };
    const long cpu = micros(after.ru_utime) - micros(before.ru_utime) + micros(after.ru_stime) - micros(before.ru_stime);
    EXPECT_EQ(call.status, OpcUa_BadTimeout);
    // About 15 one-byte reads in 3 s: far below a spinning thread's 3 s.
    EXPECT_LT(cpu, 600000) << "CPU time " << cpu << " us";
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>(10, OpcUa_HttpsConnectionRequest_Free)));
}

TEST_F(HttpsConnectionTest, DisconnectAndDeleteCompleteWhatIsPending)
{
    Owner& owner = owners_.emplace_back();
    OpcUa_Connection* c = Open(Url("/silent"), owner);
    BodyCall first;
    // Disconnect with a request still pending must complete it with BadDisconnect and free every
    // slot.
    ASSERT_EQ(SendBytes(c, first, "request", 0), OpcUa_Good);
    EXPECT_EQ(OpcUa_Connection_Disconnect(c, OpcUa_True), OpcUa_Good);
    ASSERT_TRUE(first.Wait());
    EXPECT_EQ(first.status, OpcUa_BadDisconnect);
    EXPECT_EQ(States(c), (std::vector<OpcUa_UInt32>(10, OpcUa_HttpsConnectionRequest_Free)));
    // Without a security policy no request can be built.
    OpcUa_Stream* stream = nullptr;
    EXPECT_EQ(OpcUa_Connection_BeginSendRequest(c, &stream), OpcUa_BadInvalidArgument);

    Owner& second = owners_.emplace_back();
    c = Open(Url("/silent"), second);
    BodyCall pending;
    ASSERT_EQ(SendBytes(c, pending, "request", 0), OpcUa_Good);
    OpcUa_Stream* unsent = nullptr;
    // A second stream is left begun but never ended, so Delete must release both it and the
    // pending request.
    ASSERT_EQ(OpcUa_Connection_BeginSendRequest(c, &unsent), OpcUa_Good); // released by Delete
    // Deleting through connections_.back() nulls the stored pointer, so TearDown does not delete
    // this transport a second time.
    OpcUa_Connection_Delete(&connections_.back());
    EXPECT_EQ(connections_.back(), nullptr);
    ASSERT_TRUE(pending.Wait());
    EXPECT_EQ(pending.status, OpcUa_BadDisconnect);
}

// A Create that fails at any allocation returns its status and no record,
// and leaves the process-wide socket manager alone (a null manager handle
// names that one, so deleting the manager it never made would destroy it).
TEST(HttpsConnectionCreate, EveryAllocationFailureLeavesTheProcessWideManagerAlone)
{
    // Creates the process-wide manager (null handle) first, so that any manager a failing Create
    // touches is this one, and its survival can be checked after each attempt.
    ASSERT_EQ(OpcUa_P_SocketManager_Create(nullptr, 1, 0), OpcUa_Good);
    bool created = false;
    // n makes the n-th allocation fail, starting at the first. The loop ends at the first n large
    // enough for Create to succeed, or after 199 tries.
    for (OpcUa_UInt32 n = 1; n < 200 && !created; ++n)
    {
        SCOPED_TRACE(n);
        OpcUa_Connection* c = nullptr;
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_StatusCode status = OpcUa_HttpsConnection_Create(&c);
        // Allocation failures are switched off again before any assertion, so the checks and
        // Delete run normally.
        OpcUa_P_Memory_SetFailingAllocation(0);
        created = OpcUa_IsGood(status);
        if (!created)
        {
            EXPECT_EQ(c, nullptr);
        }
        // The transport is deleted after every attempt, including the one that succeeds.
        OpcUa_Connection_Delete(&c);
        // Still there: a second process-wide manager is refused.
        ASSERT_EQ(OpcUa_P_SocketManager_Create(nullptr, 1, 0), OpcUa_BadInvalidState);
    }
    EXPECT_TRUE(created);
    // Removes the process-wide manager created at the start, so later tests start without it.
    OpcUa_SocketManager_Delete(nullptr);
}

TEST(HttpsConnectionUrl, HostKeepsItsPortAndThePathDefaultsToSlash)
{
    struct Case
    {
        const char* url;
        OpcUa_StatusCode status;
        const char* host;
        const char* path;
    } cases[] = {
        {"https://localhost:4843", OpcUa_Good, "localhost:4843", "/"},
        {"https://h:1/a/b?c", OpcUa_Good, "h:1", "/a/b?c"},
        {"http://h", OpcUa_Good, "h", "/"},
        {"https:///x", OpcUa_BadSyntaxError, nullptr, nullptr},
        {"https:h", OpcUa_BadSyntaxError, nullptr, nullptr},
    };
    for (const Case& k : cases)
    {
        SCOPED_TRACE(k.url);
        OpcUa_String url, host, path;
        OpcUa_String_Initialize(&url);
        OpcUa_String_Initialize(&host);
        OpcUa_String_Initialize(&path);
        (void)OpcUa_String_AttachReadOnly(&url, k.url);
        EXPECT_EQ(OpcUa_HttpsConnection_ParseUrl(&url, &host, &path), k.status);
        if (k.host != nullptr)
        {
            EXPECT_STREQ(OpcUa_String_GetRawString(&host), k.host);
            EXPECT_STREQ(OpcUa_String_GetRawString(&path), k.path);
        }
        OpcUa_String_Clear(&host);
        OpcUa_String_Clear(&path);
    }
}

} // namespace
