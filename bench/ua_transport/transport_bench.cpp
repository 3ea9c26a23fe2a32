// The transport and the secure conversation layer, measured in one run:
//  - Connect: TCP, Hello/Acknowledge and OpenSecureChannel (None) against
//    the node-opcua server, ours beside node-opcua's own client
//    (tests/ua_server/bench_client.js) against the same server; medians.
//  - RoundTrip: one GetEndpoints request and its response on an open
//    channel, ours beside node-opcua's client; medians. Goal: ours at most
//    half of node-opcua's.
//  - Receive16MiB/None: a 16 MiB response from the fake peer on loopback,
//    received, joined and decoded; MB/s. Goal: at least 200 MB/s.
//  - Receive16MiB/Sign and /SignAndEncrypt (Basic256): the same 16 MiB
//    message's chunks (made by our own output side) through the secure
//    input stream, verified (and decrypted) and read; MB/s. No network: the
//    fake peer does not speak RSA, so these time the security work alone.
// Usage: ua_transport_bench [--runs N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_securecrypto.h"
#include "opcua_securestream.h"
#include "transport_fixture.h"

using namespace uatcp;
using Clock = std::chrono::steady_clock;

namespace {

double Ms(Clock::duration d)
{
    return std::chrono::duration<double, std::milli>(d).count();
}

// Sorts a copy; for an even count it returns the upper middle value (10 values give index 5, the
// sixth smallest), and 0 for none.
double Median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// node-opcua's client against the same server: {connect, roundTrip} ms.
bool NodeClient(const std::string& url, int runs, double* connect, double* roundTrip)
{
    // The script gets the same URL and run count and is expected to print one line.
    std::string command = NodeBinary() + " " + SourceDir() + "/tests/ua_server/bench_client.js --url " + url +
                          " --runs " + std::to_string(runs);
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr)
    {
        return false;
    }
    char line[512] = {};
    bool ok = std::fgets(line, sizeof(line), p) != nullptr;
    pclose(p);
    // True only when the first line has exactly this form, with the keys in this order and no
    // spaces; otherwise the ratios printed below are 0.
    return ok && std::sscanf(line, "{\"connect\":%lf,\"roundTrip\":%lf}", connect, roundTrip) == 2;
}

// A new Client per run, so each connect time covers TCP setup, Hello/Acknowledge and
// OpenSecureChannel, and the GetEndpoints time is taken on that fresh channel.
void Connected(int runs)
{
    NodeServer server;
    if (!server.Ready())
    {
        std::printf("Connect/RoundTrip: skipped (node-opcua not installed)\n");
        return;
    }
    std::vector<double> connect, roundTrip;
    for (int i = 0; i < runs; ++i)
    {
        Client client;
        auto t = Clock::now();
        if (client.ConnectAndWait(server.Url()) != OpcUa_Good)
        {
            std::printf("connect failed\n");
            // Any failure ends the section without printing the comparison.
            return;
        }
        connect.push_back(Ms(Clock::now() - t));
        Call call;
        t = Clock::now();
        if (client.SendGetEndpoints(call, 10000, 0, server.Url()) != OpcUa_Good || !call.Wait() ||
            call.Status() != OpcUa_Good)
        {
            std::printf("request failed\n");
            return;
        }
        roundTrip.push_back(Ms(Clock::now() - t));
        (void)client.Disconnect();
    }
    double nodeConnect = 0, nodeRoundTrip = 0;
    bool node = NodeClient(server.Url(), runs, &nodeConnect, &nodeRoundTrip);
    std::printf("Connect    ours %8.3f ms   node-opcua %8.3f ms   ratio %.2f\n", Median(connect), nodeConnect,
                node ? Median(connect) / nodeConnect : 0.0);
    std::printf("RoundTrip  ours %8.3f ms   node-opcua %8.3f ms   ratio %.2f (goal <= 0.50)\n", Median(roundTrip),
                nodeRoundTrip, node ? Median(roundTrip) / nodeRoundTrip : 0.0);
}

// 16 × 2^20 = 16,777,216 bytes.
constexpr size_t kMessage = 16u << 20;

// A GetEndpointsResponse of about 16 MiB: one endpoint with a large
// certificate field.
Bytes LargeBody()
{
    OpcUa_GetEndpointsResponse response;
    OpcUa_GetEndpointsResponse_Initialize(&response);
    OpcUa_EndpointDescription endpoint;
    OpcUa_EndpointDescription_Initialize(&endpoint);
    // A certificate 1024 bytes short of kMessage; the rest of the encoded response brings the body
    // close to 16 MiB.
    Bytes certificate(kMessage - 1024, 0x5A);
    endpoint.ServerCertificate.Length = static_cast<OpcUa_Int32>(certificate.size());
    endpoint.ServerCertificate.Data = certificate.data();
    response.NoOfEndpoints = 1;
    response.Endpoints = &endpoint;
    // response points at the locals above and is never cleared, so it is encoded here while they
    // still exist.
    return Stack::Encode(&response, &OpcUa_GetEndpointsResponse_EncodeableType);
}

void ReceiveNone(int runs)
{
    const Bytes body = LargeBody();
    // Body bytes per chunk; a body near 16 MiB splits into about 257 pieces of up to 65,512 bytes.
    const size_t room = 65536 - 24;
    // The peer's whole script is fixed before it starts: opening the channel, then one expected
    // request and one chunked answer for each run.
    std::vector<Step> script = OpenChannel();
    for (int i = 0; i < runs; ++i)
    {
        script.push_back(ExpectMsg());
        script.push_back(Send([&body, room](Peer& p) {
            Bytes all;
            // Sized for the body, 24 more bytes per chunk and 64 spare.
            all.reserve(body.size() + body.size() / room * 24 + 64);
            // The id of the request just received, so each answer goes to the call that is
            // waiting.
            std::uint32_t rid = p.Last("MSG")->requestId;
            for (size_t at = 0; at < body.size(); at += room)
            {
                size_t n = std::min(room, body.size() - at);
                Bytes piece(body.begin() + static_cast<long>(at), body.begin() + static_cast<long>(at + n));
                // 'C' on every chunk except the one that reaches the end of the body, which gets
                // 'F'.
                Bytes chunk = MsgChunk(p, at + n < body.size() ? 'C' : 'F', rid, piece);
                all.insert(all.end(), chunk.begin(), chunk.end());
            }
            return all;
        }));
    }
    // Keeps the peer up for one second after the last answer.
    script.push_back(Hold(std::chrono::milliseconds(1000)));
    Peer peer(script);
    Client client;
    if (client.ConnectAndWait(peer.Url()) != OpcUa_Good)
    {
        std::printf("fake peer connect failed\n");
        return;
    }
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i)
    {
        Call call;
        auto t = Clock::now();
        if (client.SendGetEndpoints(call, 60000) != OpcUa_Good || !call.Wait(std::chrono::seconds(60)) ||
            call.Status() != OpcUa_Good || call.Endpoints() != 1)
        {
            std::printf("16 MiB response failed\n");
            return;
        }
        // Decimal MB/s: 16.78 MB received in 80 ms gives about 210 MB/s.
        rates.push_back(body.size() / 1e6 / (Ms(Clock::now() - t) / 1000));
    }
    std::printf("Receive16MiB/None            %8.1f MB/s (goal >= 200)\n", Median(rates));
}

// The security work of receiving 16 MiB: chunks made by our output side,
// verified and decrypted by the input side, read out.
struct Capture
{
    // The output stream handed to the secure layer; Handle points back at this Capture, which
    // therefore must not be moved after construction.
    OpcUa_Stream stream{};
    OpcUa_Buffer buffer{};
    std::vector<Bytes> chunks;
    static Capture* Of(OpcUa_Stream* s) { return static_cast<Capture*>(s->Handle); }
    Capture()
    {
        stream.Type = OpcUa_StreamType_Output;
        stream.Handle = this;
        stream.GetChunkLength = [](OpcUa_Stream*, OpcUa_UInt32* n) {
            *n = 65536;
            return OpcUa_Good;
        };
        // AttachBuffer takes the caller's buffer and zeroes the caller's copy; DetachBuffer hands
        // it back and zeroes the Capture's, so only one side holds it at a time.
        stream.AttachBuffer = [](OpcUa_Stream* s, OpcUa_Buffer* b) {
            Of(s)->buffer = *b;
            std::memset(b, 0, sizeof(*b));
            return OpcUa_Good;
        };
        stream.DetachBuffer = [](OpcUa_Stream* s, OpcUa_Buffer* b, OpcUa_Boolean*) {
            *b = Of(s)->buffer;
            std::memset(&Of(s)->buffer, 0, sizeof(OpcUa_Buffer));
            return OpcUa_Good;
        };
        stream.Flush = [](OpcUa_Stream* s, OpcUa_Boolean) {
            Capture* c = Of(s);
            // Each flush stores the bytes up to EndOfData as one chunk.
            c->chunks.emplace_back(c->buffer.Data, c->buffer.Data + c->buffer.EndOfData);
            return OpcUa_Good;
        };
        // Delete only clears the caller's pointer, because the Capture lives on the caller's
        // stack.
        stream.Delete = [](OpcUa_Stream** pp) { *pp = nullptr; };
    }
};

void ReceiveSecured(OpcUa_UInt32 mode, const char* name, int runs)
{
    OpcUa_SecureChannel* channel = nullptr;
    OpcUa_Connection transport{};
    OpcUa_CryptoProvider* provider = nullptr;
    OpcUa_SecurityKeyset* sending = nullptr;
    OpcUa_SecurityKeyset* receiving = nullptr;
    OpcUa_String uri;
    OpcUa_String_Initialize(&uri);
    (void)OpcUa_String_AttachReadOnly(&uri, kPolicyBasic256);
    // One fixed 32-byte nonce serves as both nonces, so every run derives the same keys.
    Bytes nonce(32, 0x42);
    OpcUa_ByteString n{32, nonce.data()};
    if (OpcUa_TcpSecureChannel_Create(&channel) != OpcUa_Good ||
        OpcUa_SecureCrypto_CreateProvider(&uri, &provider) != OpcUa_Good ||
        OpcUa_SecureConnection_DeriveKeySets(mode, provider, n, n, &sending, &receiving) != OpcUa_Good)
    {
        std::printf("%s: setup failed\n", name);
        return;
    }
    OpcUa_ChannelSecurityToken token;
    OpcUa_ChannelSecurityToken_Initialize(&token);
    token.ChannelId = 1;
    token.TokenId = 1;
    (void)channel->Open(channel, &transport, token, mode, nullptr, nullptr, receiving, sending, provider);
    // The chunks are made once, before any timing; only the input side is measured.
    const Bytes body = LargeBody();
    Capture capture;
    OpcUa_Stream* out = nullptr;
    (void)OpcUa_SecureStream_CreateOutput(&capture.stream, OpcUa_SecureStream_MessageType_Message, 1, channel, &out);
    (void)OpcUa_Stream_Write(out, body.data(), static_cast<OpcUa_UInt32>(body.size()));
    (void)OpcUa_Stream_Close(out);
    OpcUa_Stream_Delete(&out);
    std::vector<double> rates;
    Bytes read(body.size());
    for (int i = 0; i < runs; ++i)
    {
        // Timed: creating the input stream, a fresh copy of every chunk, appending, rewinding and
        // the full read.
        auto t = Clock::now();
        OpcUa_Stream* input = nullptr;
        (void)OpcUa_SecureStream_CreateInput(provider, mode, 300, &input);
        for (const Bytes& c : capture.chunks)
        {
            // Each chunk is copied into memory from OpcUa_Memory_Alloc, so that copying counts in
            // the measured time.
            auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(c.size())));
            std::memcpy(data, c.data(), c.size());
            OpcUa_Stream* t2 = nullptr;
            (void)OpcUa_MemoryStream_CreateReadable(data, static_cast<OpcUa_UInt32>(c.size()), OpcUa_True, &t2);
            (void)OpcUa_Stream_SetPosition(t2, 16);
            if (OpcUa_SecureStream_AppendInput(&t2, input, &sending->SigningKey, &sending->EncryptionKey,
                                               &sending->InitializationVector, provider) != OpcUa_Good)
            {
                std::printf("%s: append failed\n", name);
                return;
            }
            OpcUa_Stream_Delete(&t2);
        }
        (void)OpcUa_SecureStream_Rewind(input);
        // read is as large as the body, so count limits the read to the original body length.
        OpcUa_UInt32 count = static_cast<OpcUa_UInt32>(read.size());
        (void)OpcUa_Stream_Read(input, read.data(), &count, nullptr, nullptr);
        OpcUa_Stream_Delete(&input);
        rates.push_back(body.size() / 1e6 / (Ms(Clock::now() - t) / 1000));
    }
    std::printf("Receive16MiB/%-16s%8.1f MB/s (security work only)\n", name, Median(rates));
    (void)OpcUa_TcpSecureChannel_Delete(&channel);
}

} // namespace

int main(int argc, char** argv)
{
    // 10 runs by default; "--runs N" anywhere sets it, a trailing "--runs" with no value is
    // ignored, and values below 1 become 1.
    int runs = 10;
    for (int i = 1; i + 1 < argc; ++i)
    {
        if (std::strcmp(argv[i], "--runs") == 0)
        {
            runs = std::max(1, std::atoi(argv[i + 1]));
        }
    }
    // The stack must be started before any Client, peer or secure channel is made.
    if (!Stack::Start())
    {
        std::fprintf(stderr, "stack start failed\n");
        return 1;
    }
    Connected(runs);
    // The 16 MiB cases run at most 5 times each.
    ReceiveNone(std::min(runs, 5));
    ReceiveSecured(2, "Sign", std::min(runs, 5));
    ReceiveSecured(3, "SignAndEncrypt", std::min(runs, 5));
    Stack::Stop();
    return 0;
}
