// Two figures beside the discovery command's benchmark (compare_discovery.py):
//
//   raw <url> <n>    the floor the server allows: a minimal UA TCP client on
//                    blocking sockets (HEL, OPN with security None, one MSG
//                    carrying GetEndpoints, CLO), fresh connection per call,
//                    the messages prepared once. Prints the mean per call.
//   startstop <n>    what our command spends on starting and stopping the
//                    platform and the stack around the exchange (timer
//                    thread, network module, type table): one
//                    OpcUa_Client_StartStack and OpcUa_Client_StopStack.
//   road <url> <n>   our whole road without the host: OpcUa_Client_GetEndpointList.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "opcua_client.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Appends v least significant byte first, the byte order of the UA binary encoding; 65536 becomes
// 00 00 01 00.
void U32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Writes a UA String as an Int32 length followed by the bytes with no terminator; "abc" becomes 03
// 00 00 00 61 62 63.
void Str(Bytes& b, const std::string& s)
{
    U32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}
// A length of -1 marks a null String or ByteString, which is distinct from an empty one of length
// 0.
void Null(Bytes& b) { U32(b, 0xFFFFFFFFu); }
// Writes a numeric node id in the compact form: a byte of 1, namespace 0, then the 16-bit id low
// byte first.
void TypeId(Bytes& b, std::uint16_t id)
{
    b.push_back(1);
    b.push_back(0);
    b.push_back(static_cast<std::uint8_t>(id));
    b.push_back(static_cast<std::uint8_t>(id >> 8));
}
// The fields follow the request header's encoding order, and every value is fixed so the messages
// can be prepared once.
void RequestHeader(Bytes& b)
{
    b.insert(b.end(), {0, 0});  // no authentication token
    for (int i = 0; i < 8; ++i) b.push_back(0);  // timestamp
    U32(b, 1);                  // handle
    U32(b, 0);                  // diagnostics
    Null(b);                    // audit entry
    U32(b, 10000);              // timeout hint
    // These three zeros are an empty additional header, the same three bytes the response walk
    // below skips.
    b.insert(b.end(), {0, 0, 0});
}
// The 8-byte header is the four characters from type, the fourth being the chunk flag F for final,
// then the total size including the header itself; a 100-byte payload gets size 108.
Bytes Frame(const char* type, const Bytes& payload)
{
    Bytes b(type, type + 4);
    U32(b, static_cast<std::uint32_t>(payload.size() + 8));
    b.insert(b.end(), payload.begin(), payload.end());
    return b;
}

bool SendAll(int fd, const Bytes& b)
{
    std::size_t done = 0;
    while (done < b.size())
    {
        // send may take fewer bytes than offered, so it loops. MSG_NOSIGNAL makes a closed peer
        // return an error instead of raising SIGPIPE and killing the benchmark.
        ssize_t n = send(fd, b.data() + done, b.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}
bool RecvAll(int fd, std::uint8_t* p, std::size_t n)
{
    while (n > 0)
    {
        ssize_t r = recv(fd, p, n, 0);
        // A return of 0 means the peer closed the connection, and it is treated as a failure just
        // like an error.
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}
// One message chunk: its type and the bytes after the 8-byte header.
bool ReadChunk(int fd, char type[4], Bytes& body)
{
    std::uint8_t h[8];
    if (!RecvAll(fd, h, 8)) return false;
    std::memcpy(type, h, 4);
    std::uint32_t size;
    std::memcpy(&size, h + 4, 4);
    // A size below 8 cannot even hold the header. Sizes above 16 MiB are refused so a garbled
    // length never drives the resize below.
    if (size < 8 || size > (1u << 24)) return false;
    body.resize(size - 8);
    return RecvAll(fd, body.data(), body.size());
}
std::uint32_t Get32(const Bytes& b, std::size_t at)
{
    std::uint32_t v;
    std::memcpy(&v, b.data() + at, 4);
    return v;
}
std::size_t SkipString(const Bytes& b, std::size_t at)
{
    std::int32_t n = static_cast<std::int32_t>(Get32(b, at));
    // A null length (-1) or 0 skips only the 4-byte prefix.
    return at + 4 + (n > 0 ? static_cast<std::size_t>(n) : 0);
}

// One complete call on a fresh connection. Each step is chained through ok, so once a step fails
// the later sends and reads are skipped, yet the socket is still closed.
bool RawExchange(const sockaddr_in& addr, const std::string& url)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    // Without TCP_NODELAY, Nagle's algorithm could hold back these small messages while waiting
    // for an ACK, adding delay to every exchange.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    bool ok = connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
    char type[4];
    Bytes body;

    // Hello fields: protocol version 0, receive and send buffer sizes of 65536, message size and
    // chunk count 0, then the endpoint URL. Only the first three letters of the reply's type are
    // checked.
    Bytes hel;
    U32(hel, 0);
    U32(hel, 65536);
    U32(hel, 65536);
    U32(hel, 0);
    U32(hel, 0);
    Str(hel, url);
    ok = ok && SendAll(fd, Frame("HELF", hel)) && ReadChunk(fd, type, body) && std::memcmp(type, "ACK", 3) == 0;

    Bytes opn;
    // Channel id 0 asks for a new channel. It is followed by the None policy URI, a null
    // certificate, a null thumbprint, then sequence number 1 and request id 1.
    U32(opn, 0);
    Str(opn, "http://opcfoundation.org/UA/SecurityPolicy#None");
    Null(opn);
    Null(opn);
    U32(opn, 1);
    U32(opn, 1);
    TypeId(opn, 446);
    RequestHeader(opn);
    U32(opn, 0);        // protocol version
    U32(opn, 0);        // issue
    U32(opn, 1);        // mode None
    U32(opn, 1);        // one-byte nonce
    opn.push_back(0);
    // The requested lifetime in milliseconds, one hour.
    U32(opn, 3600000);
    ok = ok && SendAll(fd, Frame("OPNF", opn)) && ReadChunk(fd, type, body) && std::memcmp(type, "OPN", 3) == 0;
    std::uint32_t channel = 0, token = 0;
    if (ok)
    {
        // The walk assumes the layout of a reply with no security. Offset 4 follows the channel
        // id, and the string table count may be -1, which skips nothing.
        channel = Get32(body, 0);
        std::size_t at = SkipString(body, 4);        // policy
        at = SkipString(body, at);                   // sender certificate
        at = SkipString(body, at);                   // thumbprint
        at += 8 + 4;                                 // sequence header, type id
        at += 8 + 4 + 4;                             // timestamp, handle, result
        at += 1;                                     // diagnostics mask (none)
        std::int32_t strings = static_cast<std::int32_t>(Get32(body, at));
        at += 4;
        for (std::int32_t i = 0; i < strings; ++i) at = SkipString(body, at);
        at += 3 + 4;                                 // additional header, protocol version
        // At this point the security token begins with its channel id, so the token id sits 4
        // bytes further on.
        token = Get32(body, at + 4);
    }

    Bytes msg;
    U32(msg, channel);
    U32(msg, token);
    // Sequence number and request id 2, carrying the URL, null locale ids and null profile URIs.
    U32(msg, 2);
    U32(msg, 2);
    TypeId(msg, 428);
    RequestHeader(msg);
    Str(msg, url);
    Null(msg);
    Null(msg);
    ok = ok && SendAll(fd, Frame("MSGF", msg));
    // Intermediate chunks are read and discarded until one carries the F flag. Any chunk that is
    // not MSG, such as an error message, ends the call as failed.
    while (ok)
    {
        ok = ReadChunk(fd, type, body) && std::memcmp(type, "MSG", 3) == 0;
        if (ok && type[3] == 'F') break;
    }

    // The close request uses sequence number and request id 3. No reply is awaited, and the socket
    // closes right after it is sent.
    Bytes clo;
    U32(clo, channel);
    U32(clo, token);
    U32(clo, 3);
    U32(clo, 3);
    TypeId(clo, 452);
    RequestHeader(clo);
    ok = ok && SendAll(fd, Frame("CLOF", clo));
    close(fd);
    return ok;
}

// Mean microseconds per call, computed as total elapsed time over n. The first failing call exits
// with status 1, so a broken run never prints a figure.
double MeanMicros(int n, bool (*once)(void*), void* arg)
{
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < n; ++i)
        if (!once(arg))
        {
            std::fprintf(stderr, "call %d failed\n", i);
            std::exit(1);
        }
    auto end = std::chrono::steady_clock::now();
    return std::chrono::duration<double, std::micro>(end - start).count() / n;
}

// Passed as void* because MeanMicros takes a plain function pointer, which only captureless
// lambdas convert to.
struct Target
{
    sockaddr_in addr;
    std::string url;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
    {
        std::fprintf(stderr, "usage: %s raw|road <url> <n> | startstop <n>\n", argv[0]);
        return 2;
    }
    std::string mode = argv[1];
    if (mode == "startstop")
    {
        int n = std::atoi(argv[2]);
        double us = MeanMicros(n, [](void*) {
            bool ok = OpcUa_Client_StartStack() == OpcUa_Good;
            OpcUa_Client_StopStack();
            return ok;
        }, nullptr);
        std::printf("%.1f\n", us);
        return 0;
    }
    Target t{};
    t.url = argv[2];
    // n defaults to 100 calls when omitted.
    int n = argc > 3 ? std::atoi(argv[3]) : 100;
    if (mode == "road")
    {
        double us = MeanMicros(n, [](void* p) {
            auto* target = static_cast<Target*>(p);
            OpcUa_Client_EndpointRecord* records = nullptr;
            OpcUa_UInt64 count = 0;
            bool ok = OpcUa_Client_GetEndpointList(target->url.c_str(), "en-US", &records, &count) == OpcUa_Good;
            // The list is freed even after a failed call, using whatever count was returned.
            OpcUa_Client_FreeEndpointList(records, count);
            return ok;
        }, &t);
        std::printf("%.1f\n", us);
        return 0;
    }
    std::size_t colon = t.url.rfind(':');
    t.addr.sin_family = AF_INET;
    t.addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(t.url.c_str() + colon + 1)));
    inet_pton(AF_INET, "127.0.0.1", &t.addr.sin_addr);
    double us = MeanMicros(n, [](void* p) {
        auto* target = static_cast<Target*>(p);
        return RawExchange(target->addr, target->url);
    }, &t);
    std::printf("%.1f\n", us);
    return 0;
}
