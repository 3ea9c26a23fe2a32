// Trace texts of the transports, each captured at its level from the
// stack's trace output while the path that prints it is driven: the secure
// connection's CloseSecureChannel stream (its count among the channel's
// active output streams, also when it cannot begin), the HTTPS connection's
// slot choice, send queue and write handler against a scripted peer on
// loopback, and the HTTPS stream's chunked parsing and reading fed from
// memory.
#include "../ua_transport/transport_fixture.h"
#include "parser_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <regex>

#include "opcua_httpsconnection.h"
#include "opcua_httpsstream.h"
#include "opcua_p_memory.h"
#include "opcua_trace.h"

namespace {

constexpr const char* kPolicy = "http://opcfoundation.org/UA/SecurityPolicy#None";

// A trace text as the stack prints it: each conversion of the format
// stands for any value of its kind, everything else is literal.
std::regex TextPattern(const std::string& format)
{
    std::string re;
    for (size_t i = 0; i < format.size(); ++i)
    {
        const char ch = format[i];
        if (ch == '%' && i + 1 < format.size())
        {
            size_t j = i + 1;
            while (j < format.size() && std::isdigit(static_cast<unsigned char>(format[j])))
            {
                ++j;
            }
            switch (format[j])
            {
            case 'u':
            case 'd':
            case 'i':
                re += "-?[0-9]+";
                break;
            case 'X':
                re += "[0-9A-F]+";
                break;
            case 'x':
                re += "[0-9a-f]+";
                break;
            case 'p':
                re += "(0x[0-9a-f]+|\\(nil\\))";
                break;
            default:
                re += "%";
                break;
            }
            i = j;
            continue;
        }
        if (std::strchr("\\^$.|?*+()[]{}", ch) != nullptr)
        {
            re += '\\';
        }
        re += ch;
    }
    return std::regex(re);
}

// ---- Secure connection over a scripted UA TCP peer ----

// An open channel (id 7 from the peer) closed by Disconnect: the CLO stream
// counts as the one active output stream and ends with the count at 0.
void CloseOpenChannel()
{
    uatcp::Peer peer(uatcp::OpenChannel() + std::vector<uatcp::Step>{uatcp::Hold()});
    uatcp::Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    EXPECT_EQ(client.Disconnect(), OpcUa_Good);
}

// The same close when the transport cannot give the CLO stream (its first
// allocation fails): the count goes back to 0 and Disconnect reports it.
void CloseOpenChannelWithoutMemory()
{
    uatcp::Peer peer(uatcp::OpenChannel() + std::vector<uatcp::Step>{uatcp::Hold()});
    uatcp::Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    // The connection is idle: no other thread allocates meanwhile.
    OpcUa_P_Memory_SetFailingAllocation(1);
    const OpcUa_StatusCode status = client.Disconnect();
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(status, OpcUa_BadOutOfMemory);
}

// ---- HTTPS connection over a scripted HTTP peer ----

int PortOf(const uatcp::Peer& peer)
{
    const std::string url = peer.Url();
    return std::atoi(url.substr(url.rfind(':') + 1).c_str());
}

// One response's completion.
struct Completion
{
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    OpcUa_StatusCode status = OpcUa_Good;

    static OpcUa_StatusCode OnResponse(OpcUa_Connection*, OpcUa_Void* data, OpcUa_StatusCode status,
                                       OpcUa_InputStream**)
    {
        auto* self = static_cast<Completion*>(data);
        std::lock_guard<std::mutex> lock(self->m);
        self->done = true;
        self->status = status;
        self->cv.notify_all();
        return OpcUa_Good;
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, uatcp::kWait, [&] { return done; });
    }
};

// An HTTPS transport connected to the peer over plain HTTP; deleted at the
// end of the scope.
class HttpClient
{
public:
    explicit HttpClient(const uatcp::Peer& peer)
    {
        EXPECT_EQ(OpcUa_HttpsConnection_Create(&connection_), OpcUa_Good);
        OpcUa_String url;
        OpcUa_String_Initialize(&url);
        (void)OpcUa_String_AttachCopy(&url, ("http://127.0.0.1:" + std::to_string(PortOf(peer)) + "/").c_str());
        OpcUa_String policy;
        OpcUa_String_Initialize(&policy);
        (void)OpcUa_String_AttachReadOnly(&policy, kPolicy);
        OpcUa_ConnectSecurityParameters security{};
        security.SecurityPolicyUri = &policy;
        security.MessageSecurityMode = 1;
        EXPECT_EQ(connection_->Connect(connection_, &url, &security, 0, OnNotify, this),
                  OpcUa_GoodCompletesAsynchronously);
        OpcUa_String_Clear(&url);
        std::unique_lock<std::mutex> lock(m_);
        EXPECT_TRUE(cv_.wait_for(lock, uatcp::kWait, [&] { return connected_; }));
        EXPECT_EQ(connectStatus_, OpcUa_Good);
    }
    ~HttpClient() { OpcUa_Connection_Delete(&connection_); }
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;
    OpcUa_Connection* Get() { return connection_; }

private:
    static OpcUa_StatusCode OnNotify(OpcUa_Connection*, OpcUa_Void* data, OpcUa_ConnectionEvent event,
                                     OpcUa_InputStream**, OpcUa_Void*, OpcUa_StatusCode status)
    {
        auto* self = static_cast<HttpClient*>(data);
        std::lock_guard<std::mutex> lock(self->m_);
        if (event == OpcUa_ConnectionEvent_Connect && !self->connected_)
        {
            self->connected_ = true;
            self->connectStatus_ = status;
            self->cv_.notify_all();
        }
        return OpcUa_Good;
    }
    OpcUa_Connection* connection_ = nullptr;
    std::mutex m_;
    std::condition_variable cv_;
    bool connected_ = false;
    OpcUa_StatusCode connectStatus_ = OpcUa_Bad;
};

// The first request reuses the idle connection of Connect; a second one at
// the same time needs a new connection, and its EndSendRequest waits for it.
void RequestsOnIdleAndFreeSlots()
{
    uatcp::Peer peer({uatcp::Hold()});
    HttpClient client(peer);
    OpcUa_Connection* c = client.Get();
    OpcUa_Stream* reusing = nullptr;
    OpcUa_Stream* fresh = nullptr;
    ASSERT_EQ(OpcUa_Connection_BeginSendRequest(c, &reusing), OpcUa_Good);
    ASSERT_EQ(OpcUa_Connection_BeginSendRequest(c, &fresh), OpcUa_Good);
    const OpcUa_Byte body[] = {1, 2, 3};
    ASSERT_EQ(OpcUa_Stream_Write(fresh, body, sizeof(body)), OpcUa_Good);
    Completion call;
    EXPECT_EQ(OpcUa_Connection_EndSendRequest(c, &fresh, uatcp::kLongBound, Completion::OnResponse, &call), OpcUa_Good);
    EXPECT_EQ(OpcUa_Connection_AbortSendRequest(c, OpcUa_Bad, nullptr, &reusing), OpcUa_Good);
}

// Reads a chunked request to its end ("0" chunk), whatever its size,
// through a small receive buffer: no write of the client's can take a whole
// body buffer at once. Not smaller: with less, the loopback window opens
// only on the sender's 200 ms window probes, and the request takes seconds.
uatcp::Step ReadChunkedRequest()
{
    return [](uatcp::Peer& p) {
        const int small = 16384;
        EXPECT_EQ(setsockopt(p.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof(small)), 0);
        const std::string end = "\r\n0\r\n\r\n";
        std::string tail;
        char buffer[65536];
        for (;;)
        {
            const ssize_t n = read(p.Fd(), buffer, sizeof(buffer));
            if (n <= 0)
            {
                return false;
            }
            tail.append(buffer, static_cast<size_t>(n));
            if (tail.size() >= end.size() && tail.compare(tail.size() - end.size(), end.size(), end) == 0)
            {
                return true;
            }
            if (tail.size() > end.size())
            {
                tail.erase(0, tail.size() - end.size());
            }
        }
    };
}

// A request of three body buffers on a socket that takes a few KiB at a
// time: the first flush leaves most of it queued (set, then appended), and
// the write handler sends the queue piece by piece until the peer has it
// all and answers.
void RequestQueuedOnASmallSocketBuffer()
{
    uatcp::Peer peer({ReadChunkedRequest(), uatcp::Send([](uatcp::Peer&) {
                          const std::string r = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                                                "Content-Length: 2\r\n\r\nok";
                          return uatcp::Bytes(r.begin(), r.end());
                      }),
                      uatcp::Hold()});
    HttpClient client(peer);
    OpcUa_Connection* c = client.Get();
    const int fd = uatcp::SocketTo(PortOf(peer));
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small)), 0);
    const std::vector<OpcUa_Byte> body(3 * OpcUa_HttpsStream_BodyBufferSize, 'x');
    OpcUa_Stream* stream = nullptr;
    ASSERT_EQ(OpcUa_Connection_BeginSendRequest(c, &stream), OpcUa_Good);
    ASSERT_EQ(OpcUa_Stream_Write(stream, body.data(), static_cast<OpcUa_UInt32>(body.size())), OpcUa_Good);
    Completion call;
    ASSERT_EQ(OpcUa_Connection_EndSendRequest(c, &stream, uatcp::kLongBound, Completion::OnResponse, &call), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.status, OpcUa_Good);
}

// ---- HTTPS stream fed from memory ----

// A chunked response arriving in three pieces: inside the first chunk,
// inside the second chunk's size line, and the rest. Read then takes both
// chunks' data at once and reading on past the last chunk fails.
void ChunkedResponseInPieces()
{
    uahttps::Source source;
    source.deliveries = {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123", "456789\r\n1",
                         "0\r\nabcdefghijklmnop\r\n0\r\n\r\n"};
    OpcUa_InputStream* stream = nullptr;
    ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
    EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_GoodCallAgain);
    EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_GoodCallAgain);
    EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_Good);
    std::string body(26, '\0');
    OpcUa_UInt32 count = 26;
    EXPECT_EQ(OpcUa_Stream_Read(stream, reinterpret_cast<OpcUa_Byte*>(body.data()), &count, nullptr, nullptr),
              OpcUa_Good);
    EXPECT_EQ(body, "0123456789abcdefghijklmnop");
    OpcUa_Byte more = 0;
    count = 1;
    EXPECT_EQ(OpcUa_Stream_Read(stream, &more, &count, nullptr, nullptr), OpcUa_BadSyntaxError);
    OpcUa_Stream_Delete(&stream);
}

// A Content-Length body of two receive buffers, delivered the way TLS
// delivers what it holds decrypted (more bytes available at once), read in
// one call across the buffers, and read on past its end.
void LongResponseFromTls()
{
    const std::string body(70000, 'b');
    uahttps::Source source;
    source.deliveries = {uahttps::Response(body)};
    source.pending = true;
    OpcUa_InputStream* stream = nullptr;
    ASSERT_EQ(OpcUa_HttpsStream_CreateInput(nullptr, OpcUa_HttpsStream_MessageType_Response, &stream), OpcUa_Good);
    EXPECT_EQ(OpcUa_HttpsStream_DataReadyFrom(stream, uahttps::Source::Receive, &source), OpcUa_Good);
    std::string read(body.size(), '\0');
    OpcUa_UInt32 count = static_cast<OpcUa_UInt32>(read.size());
    EXPECT_EQ(OpcUa_Stream_Read(stream, reinterpret_cast<OpcUa_Byte*>(read.data()), &count, nullptr, nullptr),
              OpcUa_Good);
    EXPECT_TRUE(read == body);
    OpcUa_Byte more = 0;
    count = 1;
    EXPECT_EQ(OpcUa_Stream_Read(stream, &more, &count, nullptr, nullptr), OpcUa_BadEndOfStream);
    EXPECT_EQ(count, 0u);
    OpcUa_Stream_Delete(&stream);
}

struct Row
{
    const char* name;
    OpcUa_UInt32 level; // the one level the texts are printed at
    void (*drive)();
    std::vector<std::string> texts;
};

void PrintTo(const Row& row, std::ostream* os)
{
    *os << row.name;
}

class TransportTrace : public ::testing::TestWithParam<Row>
{
};

// Each path prints its texts at the row's level: the capture lets that
// level through and no other.
TEST_P(TransportTrace, PathPrintsItsTextsAtItsLevel)
{
    const Row& row = GetParam();
    std::string text;
    {
        uatcp::TraceCapture trace(row.level);
        row.drive();
        // The capture reads the output on a thread of its own.
        for (const std::string& t : row.texts)
        {
            const std::regex pattern = TextPattern(t);
            (void)trace.WaitUntil([&](const std::string& captured) { return std::regex_search(captured, pattern); });
        }
        text = trace.Text();
    }
    for (const std::string& t : row.texts)
    {
        EXPECT_TRUE(std::regex_search(text, TextPattern(t))) << "missing: " << t;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TransportTrace,
    ::testing::Values(
        Row{"CloseStreamCounted", OpcUa_TraceLevel_Debug, CloseOpenChannel,
            {"OpcUa_SecureConnection_BeginSendCloseSecureChannelRequest: 1 streams now active at channel 7\n",
             "OpcUa_SecureConnection_EndSendRequest: 0 stream remaining at channel 7!\n"}},
        Row{"CloseStreamNotBegun", OpcUa_TraceLevel_Error, CloseOpenChannelWithoutMemory,
            {"OpcUa_SecureConnection_BeginSendRequest: 0 streams remaining at channel 7.\n"}},
        Row{"SlotReusedOrNew", OpcUa_TraceLevel_Debug, RequestsOnIdleAndFreeSlots,
            {"OpcUa_HttpsConnection_BeginSendRequest: Reusing existent connection 0x%p for request 0x%p!\n",
             "OpcUa_HttpsConnection_BeginSendRequest: New transport connection required for request 0x%08X!\n",
             "OpcUa_HttpsConnection_EndSendRequest: waiting for connection 0x%p.\n"}},
        Row{"SendQueueAndPartialWrites", OpcUa_TraceLevel_Debug, RequestQueuedOnASmallSocketBuffer,
            {"OpcUa_HttpsStream_SendChunk: Sending block of %d bytes!\n",
             "OpcUa_HttpsConnectionRequest_AddToSendQueue: Set buffer list of request 0x%08X connection 0x%08X to 0x%08X.\n",
             "OpcUa_HttpsConnectionRequest_AddToSendQueue: Append buffer list 0x%08X to request 0x%08X connection 0x%08X.\n",
             "OpcUa_HttpsConnection_WriteEventHandler: data partially sent (%i bytes)!\n"}},
        Row{"ChunkedBodyArrivesAndIsRead", OpcUa_TraceLevel_Debug, ChunkedResponseInPieces,
            {"OpcUa_HttpsStream_DataReady: 7 body bytes in buffer.\n",
             "OpcUa_HttpsStream_ReadChunkLength: chunk length is 10.\n",
             "OpcUa_HttpsStream_DataReady: Chunk of size 10 (+2 delimiter) bytes, 4 bytes received. (8 bytes remaining)\n",
             "OpcUa_HttpsStream_DataReady: Chunk of size 10 (+2 delimiter) bytes complete.\n",
             "OpcUa_HttpsStream_ReadChunkLength: Chunk size line not complete!\n",
             "OpcUa_HttpsStream_ReadChunkLength: chunk length is 16.\n",
             "OpcUa_HttpsStream_ReadChunkLength: zero chunk detected.\n",
             "OpcUa_HttpsStream_Read: end of chunk reached: 26 requested, 10 available in chunk; need to skip)!\n"}},
        Row{"BufferedBytesAndReadAcrossBuffers", OpcUa_TraceLevel_Debug, LongResponseFromTls,
            {"OpcUa_HttpsStream_DataReady: Received 65536 of 65536 requested bytes. More bytes available.\n",
             "OpcUa_HttpsStream_Read: end of buffer reached: 70000 requested, %u available in buffer; need to skip)!\n",
             "OpcUa_HttpsStream_Read: Buffer skip to index 1 of 2!\n"}},
        Row{"ReadPastTheBody", OpcUa_TraceLevel_Warning, LongResponseFromTls,
            {"OpcUa_HttpsStream_Read: End of Stream reached! Buffer 1 of 2!\n"}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

} // namespace
