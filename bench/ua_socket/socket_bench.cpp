// Socket manager against plain blocking sockets, on loopback, in one run:
//  - Echo64/Manager: a 64-byte message written through OpcUa_P_Socket_Write,
//    echoed by a peer thread, and read back by the manager's network thread
//    in its read-event callback, which hands the completion to the caller
//    (the round trip a request/response exchange pays).
//  - Echo64/Blocking: the same 64-byte round trip with send and recv on a
//    blocking socket (the floor set by the system's loopback).
//  - Transfer1MB/Manager: 1 MiB written through the manager (partial writes
//    continued from write events) to a peer that answers one byte once it
//    has all of it; bytes per second.
//  - Transfer1MB/Blocking: the same transfer with a blocking send.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua_p_socket.h"

namespace {

// One transfer, 2^20 = 1,048,576 bytes; a sink peer also sends one acknowledgement byte per this
// many bytes received.
constexpr size_t kTransfer = 1u << 20;

// Loops until all n bytes are sent; false on an error or a zero-byte send. MSG_NOSIGNAL keeps a
// closed peer from raising SIGPIPE.
bool SendAll(int fd, const void* data, size_t n)
{
    const char* p = static_cast<const char*>(data);
    while (n > 0)
    {
        ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
        if (w <= 0)
        {
            return false;
        }
        p += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

// Loops until n bytes arrive; false on an error or end of stream (recv returning 0), so a closed
// peer ends the benchmark instead of blocking it forever.
bool RecvAll(int fd, void* data, size_t n)
{
    char* p = static_cast<char*>(data);
    while (n > 0)
    {
        ssize_t r = recv(fd, p, n, 0);
        if (r <= 0)
        {
            return false;
        }
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

// A peer on 127.0.0.1 serving one connection at a time on its own thread:
// echo mode returns every byte, sink mode answers one byte per kTransfer
// bytes received.
class Peer
{
public:
    // sin_port stays 0 from the zero initialisation, so bind takes a free port, and getsockname
    // reads it back into port_.
    explicit Peer(bool echo) : echo_(echo)
    {
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a));
        listen(listen_, 8);
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Serve(); });
    }
    // Shutting down the listening socket makes the blocked accept fail, so Serve returns and join
    // completes. A connection still open keeps Serve in its receive loop until the client closes,
    // and each benchmark declares its Peer first so the client goes away before this runs.
    ~Peer()
    {
        shutdown(listen_, SHUT_RDWR);
        close(listen_);
        thread_.join();
    }
    // The opc.tcp address passed to the socket manager's CreateClient.
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    OpcUa_UInt16 Port() const { return port_; }

private:
    void Serve()
    {
        // 64 KiB receive buffer; echo mode sends back exactly the bytes each recv returned.
        std::vector<char> buffer(1 << 16);
        for (;;)
        {
            int c = accept(listen_, nullptr, nullptr);
            if (c < 0)
            {
                return;
            }
            int one = 1;
            // With Nagle's algorithm off, each small echo goes out at once instead of waiting to
            // be combined.
            setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
            size_t counted = 0;
            for (;;)
            {
                ssize_t r = recv(c, buffer.data(), buffer.size(), 0);
                if (r <= 0)
                {
                    break;
                }
                if (echo_)
                {
                    if (!SendAll(c, buffer.data(), static_cast<size_t>(r)))
                    {
                        break;
                    }
                    continue;
                }
                // Sink mode counts across recv calls and keeps what lies past each 1 MiB mark:
                // 1,048,676 bytes counted gives one ack and leaves 100.
                counted += static_cast<size_t>(r);
                if (counted >= kTransfer)
                {
                    counted -= kTransfer;
                    char ack = 1;
                    if (!SendAll(c, &ack, 1))
                    {
                        break;
                    }
                }
            }
            close(c);
        }
    }

    bool echo_;
    int listen_ = -1;
    OpcUa_UInt16 port_ = 0;
    std::thread thread_;
};

// A blocking client socket with Nagle's algorithm off; -1 if connect fails.
int ConnectBlocking(OpcUa_UInt16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        close(fd);
        return -1;
    }
    return fd;
}

// The client side through the manager: counts bytes arriving on read events
// and continues an unfinished write on write events.
struct ManagedClient
{
    // Guards every field below; both the manager's callback thread and the benchmark thread take
    // it.
    std::mutex mutex;
    std::condition_variable cv;
    bool connected = false;
    // Running total of bytes read, never reset, so waiters compare it against cumulative targets.
    size_t received = 0;
    const OpcUa_Byte* pending = nullptr; // rest of a write, owned by the caller
    // Bytes at pending not yet sent; each Write replaces both fields, so only one write may be
    // outstanding.
    size_t pendingLength = 0;
    OpcUa_Socket socket = nullptr;

    // data is the ManagedClient registered at CreateClient; the read branch is where echoes and
    // acks are counted.
    static OpcUa_StatusCode Callback(OpcUa_Socket s, OpcUa_UInt32 event, OpcUa_Void* data, OpcUa_UInt16,
                                     OpcUa_Boolean)
    {
        auto* self = static_cast<ManagedClient*>(data);
        if (event == OPCUA_SOCKET_READ_EVENT)
        {
            OpcUa_Byte buffer[65536];
            size_t got = 0;
            OpcUa_UInt32 n = 0;
            // Drains the socket until a read returns anything other than Good, then adds the sum
            // in one locked update.
            while (OpcUa_P_Socket_Read(s, buffer, sizeof(buffer), &n) == OpcUa_Good)
            {
                got += n;
            }
            std::lock_guard<std::mutex> lock(self->mutex);
            self->received += got;
            self->cv.notify_all();
            return OpcUa_Good;
        }
        if (event == OPCUA_SOCKET_CONNECT_EVENT)
        {
            std::lock_guard<std::mutex> lock(self->mutex);
            self->connected = true;
            self->cv.notify_all();
            return OpcUa_Good;
        }
        if (event == OPCUA_SOCKET_WRITE_EVENT)
        {
            // Writing under the mutex keeps Write on the benchmark thread from replacing pending
            // while this loop uses it.
            std::lock_guard<std::mutex> lock(self->mutex);
            while (self->pendingLength > 0)
            {
                OpcUa_Int32 w = OpcUa_P_Socket_Write(s, self->pending, static_cast<OpcUa_UInt32>(self->pendingLength),
                                                     OpcUa_False);
                if (w <= 0)
                {
                    // A zero-byte write returns OpcUa_GoodCallAgain and a negative one returns
                    // Good; pending is left unchanged in both cases.
                    return w == 0 ? OpcUa_GoodCallAgain : OpcUa_Good;
                }
                self->pending += w;
                self->pendingLength -= static_cast<size_t>(w);
            }
            return OpcUa_Good;
        }
        return OpcUa_Good;
    }

    // Writes all of it, the rest from write events.
    void Write(const OpcUa_Byte* data, size_t length)
    {
        std::lock_guard<std::mutex> lock(mutex);
        OpcUa_Int32 w = OpcUa_P_Socket_Write(socket, data, static_cast<OpcUa_UInt32>(length), OpcUa_False);
        // A failed or zero first write counts as nothing done. Example: 1,048,576 asked, 200,000
        // written leaves 848,576 pending from offset 200,000 for write events.
        size_t done = w > 0 ? static_cast<size_t>(w) : 0;
        pending = data + done;
        pendingLength = length - done;
    }

    bool WaitReceived(size_t total)
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Waits up to 30 seconds; false if received has not reached total by then.
        return cv.wait_for(lock, std::chrono::seconds(30), [&] { return received >= total; });
    }
};

// A manager with one client connected to `peer`.
struct ManagedConnection
{
    OpcUa_SocketManager manager = nullptr;
    ManagedClient client;

    // client is registered by address as the callback data, so a ManagedConnection must stay where
    // it was built.
    explicit ManagedConnection(const Peer& peer)
    {
        if (OpcUa_P_SocketManager_Create(&manager, 1, 0) != OpcUa_Good ||
            OpcUa_P_SocketManager_CreateClient(manager, peer.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                               ManagedClient::Callback, nullptr, &client, &client.socket) != OpcUa_Good)
        {
            // On failure connected stays false, and Ready reports that to the benchmark.
            return;
        }
        std::unique_lock<std::mutex> lock(client.mutex);
        // Up to 10 seconds for the connect event.
        client.cv.wait_for(lock, std::chrono::seconds(10), [&] { return client.connected; });
    }
    ~ManagedConnection() { OpcUa_SocketManager_Delete(&manager); }
    bool Ready()
    {
        std::lock_guard<std::mutex> lock(client.mutex);
        return client.connected;
    }
};

void Echo64_Manager(benchmark::State& state)
{
    Peer peer(true);
    ManagedConnection connection(peer);
    if (!connection.Ready())
    {
        state.SkipWithError("no connection");
        return;
    }
    OpcUa_Byte message[64];
    std::memset(message, 0x5A, sizeof(message));
    size_t expected = 0;
    for (auto _ : state)
    {
        connection.client.Write(message, sizeof(message));
        // The target grows by 64 each iteration because received is cumulative.
        expected += sizeof(message);
        if (!connection.client.WaitReceived(expected))
        {
            state.SkipWithError("echo lost");
            break;
        }
    }
}
// The round trip finishes on the manager's and the peer's threads, so wall-clock time is what gets
// reported, not the main thread's CPU time.
BENCHMARK(Echo64_Manager)->Name("Echo64/Manager")->UseRealTime();

void Echo64_Blocking(benchmark::State& state)
{
    Peer peer(true);
    int fd = ConnectBlocking(peer.Port());
    char message[64];
    std::memset(message, 0x5A, sizeof(message));
    char back[64];
    for (auto _ : state)
    {
        if (!SendAll(fd, message, sizeof(message)) || !RecvAll(fd, back, sizeof(back)))
        {
            state.SkipWithError("echo lost");
            break;
        }
    }
    close(fd);
}
BENCHMARK(Echo64_Blocking)->Name("Echo64/Blocking")->UseRealTime();

void Transfer1MB_Manager(benchmark::State& state)
{
    Peer peer(false);
    ManagedConnection connection(peer);
    if (!connection.Ready())
    {
        state.SkipWithError("no connection");
        return;
    }
    std::vector<OpcUa_Byte> data(kTransfer, 0xA5);
    size_t acks = 0;
    for (auto _ : state)
    {
        connection.client.Write(data.data(), data.size());
        // Each MiB is answered with one byte, so the n-th iteration waits for n bytes in total.
        if (!connection.client.WaitReceived(++acks))
        {
            state.SkipWithError("transfer lost");
            break;
        }
    }
    // Counts the 1 MiB sent per iteration, so the report is send throughput in bytes per second.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
}
BENCHMARK(Transfer1MB_Manager)->Name("Transfer1MB/Manager")->UseRealTime();

void Transfer1MB_Blocking(benchmark::State& state)
{
    Peer peer(false);
    int fd = ConnectBlocking(peer.Port());
    std::vector<char> data(kTransfer, static_cast<char>(0xA5));
    for (auto _ : state)
    {
        char ack = 0;
        // The ack arrives only once the peer has counted the whole MiB, so each iteration covers
        // the full delivery.
        if (!SendAll(fd, data.data(), data.size()) || !RecvAll(fd, &ack, 1))
        {
            state.SkipWithError("transfer lost");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfer));
    close(fd);
}
BENCHMARK(Transfer1MB_Blocking)->Name("Transfer1MB/Blocking")->UseRealTime();

} // namespace

BENCHMARK_MAIN();
