// Test doubles for the socket manager: a loopback peer made of plain
// blocking sockets, and a fake transport whose event callback records every
// event and can run a test's own reaction on the network thread.
#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua_p_socket_internal.h"
#include "opcua_p_thread.h"

namespace uasock {

inline constexpr auto kWait = std::chrono::seconds(60);

// A listening socket on 127.0.0.1 with an ephemeral port.
class Listener
{
public:
    Listener()
    {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
        EXPECT_EQ(listen(fd_, 128), 0);
        socklen_t len = sizeof(a);
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(fd_); }
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    OpcUa_UInt16 Port() const { return port_; }

    // The next connection (blocking socket whose receives give up after
    // the test's wait, so a fault fails the test instead of hanging it), or
    // -1 after the wait.
    int Accept()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) != 1)
        {
            return -1;
        }
        int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        timeval limit{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
        return fd;
    }

private:
    int fd_ = -1;
    OpcUa_UInt16 port_ = 0;
};

// A loopback URL on which nobody listens.
inline std::string RefusedUrl()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return "opc.tcp://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
}

// Whether this machine has an IPv6 loopback to listen and connect on.
inline bool Ipv6LoopbackAvailable()
{
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
    {
        return false;
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    const bool available = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
    close(fd);
    return available;
}

// Closes a peer socket with a reset instead of an orderly end.
inline void ResetAndClose(int fd)
{
    linger l{1, 0};
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd);
}

// Reads exactly n bytes from a blocking socket; false at end or error.
inline bool ReadExactly(int fd, void* buffer, size_t n)
{
    auto* p = static_cast<char*>(buffer);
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

inline size_t CountEntries(const char* dir)
{
    size_t n = 0;
    if (DIR* d = opendir(dir))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] != '.')
            {
                ++n;
            }
        }
        closedir(d);
    }
    return n;
}
// The threads of the process that still run: a thread that has been joined
// can stay listed for a moment while the kernel finishes its exit, but by
// then it has let go of the process's memory, and its statm reads all zero.
inline size_t ThreadCount()
{
    size_t n = 0;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (dirent* e = readdir(d))
        {
            if (e->d_name[0] == '.')
            {
                continue;
            }
            const std::string statm = std::string("/proc/self/task/") + e->d_name + "/statm";
            unsigned long pages = 0;
            if (FILE* f = std::fopen(statm.c_str(), "r"))
            {
                if (std::fscanf(f, "%lu", &pages) != 1)
                {
                    pages = 0;
                }
                std::fclose(f);
            }
            n += pages != 0 ? 1 : 0;
        }
        closedir(d);
    }
    return n;
}
inline size_t DescriptorCount() { return CountEntries("/proc/self/fd"); }

struct Event
{
    OpcUa_UInt32 Code;
    OpcUa_UInt16 Port;
    OpcUa_Boolean Tls;
    OpcUa_UInt32 ThreadId;
};

// One fake transport connection: its callback data.
class FakeTransport
{
public:
    using Handler = std::function<OpcUa_StatusCode(OpcUa_Socket, OpcUa_UInt32)>;

    // Reaction to an event on the network thread; its result is returned to
    // the manager. Without one, read events read everything available into
    // Received() and the other events return Good.
    void SetHandler(Handler handler)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        handler_ = std::move(handler);
    }

    static OpcUa_StatusCode Callback(OpcUa_Socket s, OpcUa_UInt32 event, OpcUa_Void* data, OpcUa_UInt16 port,
                                     OpcUa_Boolean tls)
    {
        auto* self = static_cast<FakeTransport*>(data);
        Handler handler;
        {
            std::lock_guard<std::mutex> lock(self->mutex_);
            self->events_.push_back(Event{event, port, tls, OpcUa_P_Thread_GetCurrentThreadId()});
            handler = self->handler_;
        }
        OpcUa_StatusCode result = OpcUa_Good;
        if (handler)
        {
            result = handler(s, event);
        }
        else if (event == OPCUA_SOCKET_READ_EVENT)
        {
            self->ReadAvailable(s);
        }
        self->cv_.notify_all();
        return result;
    }

    // Reads until the socket has nothing more; keeps the last status.
    void ReadAvailable(OpcUa_Socket s)
    {
        OpcUa_Byte buffer[65536];
        for (;;)
        {
            OpcUa_UInt32 n = 0;
            OpcUa_StatusCode status = OpcUa_P_Socket_Read(s, buffer, sizeof(buffer), &n);
            std::lock_guard<std::mutex> lock(mutex_);
            lastRead_ = status;
            lastCount_ = n;
            received_.insert(received_.end(), buffer, buffer + n);
            if (status != OpcUa_Good)
            {
                break;
            }
        }
    }

    // Waits until `pred` (called under the lock) holds.
    template <typename Pred>
    bool WaitUntil(Pred pred)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, kWait, [&] { return pred(); });
    }
    bool WaitForEvent(OpcUa_UInt32 code)
    {
        return WaitUntil([&] { return CountLocked(code) > 0; });
    }
    bool WaitForBytes(size_t n)
    {
        return WaitUntil([&] { return received_.size() >= n; });
    }
    bool WaitForLastRead(OpcUa_StatusCode status)
    {
        return WaitUntil([&] { return lastRead_ == status; });
    }

    size_t Count(OpcUa_UInt32 code)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return CountLocked(code);
    }
    std::vector<Event> Events()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return events_;
    }
    std::vector<OpcUa_Byte> Received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    OpcUa_StatusCode LastRead()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastRead_;
    }
    OpcUa_UInt32 LastCount()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return lastCount_;
    }

    // For WaitUntil predicates, which run under the lock.
    OpcUa_StatusCode LastReadLocked() const { return lastRead_; }
    size_t CountLocked(OpcUa_UInt32 code) const
    {
        size_t n = 0;
        for (const Event& e : events_)
        {
            n += e.Code == code ? 1 : 0;
        }
        return n;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Handler handler_;
    std::vector<Event> events_;
    std::vector<OpcUa_Byte> received_;
    OpcUa_StatusCode lastRead_ = OpcUa_Good;
    OpcUa_UInt32 lastCount_ = 0;
};

// Waits (yielding) until `done` holds; false after the test's bound.
template <typename Pred>
bool Eventually(Pred done)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        std::this_thread::yield();
    }
    return true;
}

// Runs one manager first: sanitizer runtimes start helper threads of their
// own with the first thread, which must not count as leaked.
inline void WarmUp()
{
    OpcUa_SocketManager m = nullptr;
    ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 1, 0), OpcUa_Good);
    OpcUa_SocketManager_Delete(&m);
}

// The record's flag word, read under the manager mutex.
inline OpcUa_UInt32 FlagsOf(OpcUa_Socket s)
{
    OpcUa_P_Mutex_Lock(s->Manager->Mutex);
    OpcUa_UInt32 flags = s->Flags;
    OpcUa_P_Mutex_Unlock(s->Manager->Mutex);
    return flags;
}

inline OpcUa_UInt64 PassesOf(OpcUa_SocketManager m)
{
    OpcUa_P_Mutex_Lock(m->Mutex);
    OpcUa_UInt64 passes = m->Passes;
    OpcUa_P_Mutex_Unlock(m->Mutex);
    return passes;
}

// Waits until the pass the manager is in now has ended (every event it was
// delivering is handled and the masks updated): wakes the wait and yields
// until a later pass has begun.
inline bool Settle(OpcUa_SocketManager m)
{
    const OpcUa_UInt64 target = PassesOf(m) + 1;
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (PassesOf(m) < target)
    {
        if (std::chrono::steady_clock::now() > deadline)
        {
            return false;
        }
        (void)OpcUa_P_SocketManager_InterruptLoop(m, OPCUA_SOCKET_NEED_BUFFER);
        std::this_thread::yield();
    }
    return true;
}

// A heap manager for the test's duration.
struct ManagerFixture : ::testing::Test
{
    // The transports outlive the manager, whose deletion calls them back.
    FakeTransport t, u, first, second;
    OpcUa_SocketManager manager = nullptr;
    std::atomic<OpcUa_Socket> s_{nullptr}; // a socket its own callback uses
    Listener listener;

    void SetUp() override { ASSERT_EQ(OpcUa_P_SocketManager_Create(&manager, 1, 0), OpcUa_Good); }
    void TearDown() override { OpcUa_SocketManager_Delete(&manager); }

    OpcUa_Socket Connect(FakeTransport& t, const std::string& url, OpcUa_SocketManager m = nullptr)
    {
        OpcUa_Socket s = nullptr;
        EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(m != nullptr ? m : manager, url.c_str(), 0, nullptr, nullptr,
                                                     nullptr, FakeTransport::Callback, nullptr, &t, &s),
                  OpcUa_Good);
        return s;
    }
};

} // namespace uasock
