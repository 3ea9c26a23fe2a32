// The listening side's mode that serves each accepted client on a thread of
// its own: N clients at once, each echoed on its own thread; the threads
// end with their clients (or with the network clean-up) and are joined soon
// after; a client thread that starts late; handles of closed clients; and a
// manager that must refuse a client when no thread can be had.
#include <set>

#include "opcua_p_memory.h"
#include "socket_fixture.h"

using namespace uasock;

namespace {

// A blocking loopback client of `port` whose receives give up after the
// test's bound.
int ConnectTo(OpcUa_UInt16 port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval limit{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    return fd;
}

// Echoes what each accepted client sends and closes the client's socket
// once the client has gone.
OpcUa_StatusCode Echo(OpcUa_Socket s, OpcUa_UInt32 event)
{
    if (event != OPCUA_SOCKET_READ_EVENT)
    {
        return OpcUa_Good;
    }
    OpcUa_Byte buffer[256];
    OpcUa_UInt32 n = 0;
    OpcUa_StatusCode status;
    while ((status = OpcUa_P_Socket_Read(s, buffer, sizeof(buffer), &n)) == OpcUa_Good)
    {
        EXPECT_EQ(OpcUa_P_Socket_Write(s, buffer, n, OpcUa_False), static_cast<OpcUa_Int32>(n));
    }
    if (status == OpcUa_BadDisconnect)
    {
        EXPECT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Good);
    }
    return OpcUa_Good;
}

OpcUa_UInt32 NetworkThreadOf(OpcUa_SocketManager m)
{
    return Eventually([&] {
               OpcUa_P_Mutex_Lock(m->Mutex);
               bool known = m->ThreadId != 0;
               OpcUa_P_Mutex_Unlock(m->Mutex);
               return known;
           })
               ? m->ThreadId
               : 0;
}

struct ClientThreads : ::testing::Test
{
    FakeTransport server; // outlives the manager, whose deletion calls it back
    OpcUa_SocketManager manager = nullptr;
    OpcUa_Socket listen = nullptr;
    size_t threads = 0;
    size_t fds = 0;

    void SetUp() override
    {
        WarmUp();
        threads = ThreadCount();
        fds = DescriptorCount();
        ASSERT_EQ(OpcUa_P_Socket_InitializeNetwork(), OpcUa_Good);
    }
    void Listen(OpcUa_UInt32 flags, FakeTransport& owner)
    {
        ASSERT_EQ(OpcUa_P_SocketManager_Create(&manager, 4, flags), OpcUa_Good);
        ASSERT_EQ(OpcUa_P_SocketManager_CreateServer(manager, "opc.tcp://127.0.0.1:0", nullptr, nullptr, nullptr,
                                                     FakeTransport::Callback, &owner, &listen),
                  OpcUa_Good);
    }
    void TearDown() override
    {
        OpcUa_SocketManager_HoldClientThreadStarts(OpcUa_False);
        OpcUa_SocketManager_Delete(&manager);
        EXPECT_EQ(OpcUa_P_Socket_CleanupNetwork(), OpcUa_Good);
        EXPECT_TRUE(Eventually([&] { return ThreadCount() == threads; }))
            << ThreadCount() << " threads, " << threads << " before";
        EXPECT_EQ(DescriptorCount(), fds);
    }
};

} // namespace

TEST_F(ClientThreads, EachClientIsServedOnItsOwnThreadUntilItGoes)
{
    server.SetHandler(Echo);
    Listen(OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT, server);
    const OpcUa_UInt32 networkThread = NetworkThreadOf(manager);
    // More clients than the listen manager has records: each lives on a
    // manager of its own.
    constexpr int N = 6;
    int peers[N];
    for (int& p : peers)
    {
        p = ConnectTo(listen->Port);
    }
    for (int i = 0; i < N; ++i)
    {
        const std::string text = "client " + std::to_string(i);
        ASSERT_EQ(send(peers[i], text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
        std::string echo(text.size(), '\0');
        ASSERT_TRUE(ReadExactly(peers[i], echo.data(), echo.size())) << i;
        EXPECT_EQ(echo, text);
    }
    ASSERT_TRUE(Eventually([] { return OpcUa_SocketManager_GetClientThreadCount() == N; }));
    EXPECT_EQ(ThreadCount(), threads + 1 + N);
    std::set<OpcUa_UInt32> servedOn;
    for (const Event& e : server.Events())
    {
        if (e.Code == OPCUA_SOCKET_ACCEPT_EVENT)
        {
            EXPECT_EQ(e.Port, listen->Port);
            servedOn.insert(e.ThreadId);
        }
    }
    EXPECT_EQ(servedOn.size(), static_cast<size_t>(N));
    EXPECT_EQ(servedOn.count(networkThread), 0u);

    // Clients that go take their threads with them: joined while the
    // listen side runs, with no further client to accept.
    for (int i = 1; i < N; ++i)
    {
        close(peers[i]);
    }
    EXPECT_TRUE(Eventually([] { return OpcUa_SocketManager_GetClientThreadCount() == 1; }));
    EXPECT_EQ(server.Count(OPCUA_SOCKET_CLOSE_EVENT), 0u); // closed by their owner, not by the stack

    // The last one is still connected when the network is cleaned up: its
    // thread is told to shut down, its owner hears the close, the client
    // sees the end.
    OpcUa_SocketManager_Delete(&manager);
    EXPECT_EQ(server.Count(OPCUA_SOCKET_CLOSE_EVENT), 1u); // the listen socket's
    EXPECT_EQ(OpcUa_SocketManager_GetClientThreadCount(), 1u);
    EXPECT_EQ(OpcUa_P_Socket_CleanupNetwork(), OpcUa_Good);
    EXPECT_EQ(OpcUa_SocketManager_GetClientThreadCount(), 0u);
    EXPECT_EQ(server.Count(OPCUA_SOCKET_CLOSE_EVENT), 2u);
    char c;
    EXPECT_EQ(recv(peers[0], &c, 1, 0), 0);
    close(peers[0]);
    ASSERT_EQ(OpcUa_P_Socket_InitializeNetwork(), OpcUa_Good); // for TearDown
}

TEST_F(ClientThreads, NoThreadToBeHadRefusesOrServesInline)
{
    struct Case
    {
        OpcUa_UInt32 flags;
        bool refused;
    };
    const Case cases[] = {
        {OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT | OPCUA_SOCKET_REJECT_ON_NO_THREAD, true},
        {OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT, false},
    };
    FakeTransport owners[std::size(cases)];
    for (size_t i = 0; i < std::size(cases); ++i)
    {
        const Case& c = cases[i];
        FakeTransport& server = owners[i];
        SCOPED_TRACE(testing::Message() << "flags " << c.flags);
        Listen(c.flags, server);
        const OpcUa_UInt32 networkThread = NetworkThreadOf(manager);
        // Every allocation of the stack fails: no client thread can be made.
        OpcUa_P_Memory_SetFailingAllocation(1, OpcUa_True);
        int peer = ConnectTo(listen->Port);
        if (c.refused)
        {
            char byte;
            EXPECT_EQ(recv(peer, &byte, 1, 0), 0); // accepted and closed at once
        }
        else
        {
            EXPECT_TRUE(server.WaitForEvent(OPCUA_SOCKET_ACCEPT_EVENT));
        }
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(OpcUa_SocketManager_GetClientThreadCount(), 0u);
        std::vector<Event> events = server.Events();
        if (c.refused)
        {
            EXPECT_TRUE(events.empty());
        }
        else
        {
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0].ThreadId, networkThread);
        }
        close(peer);
        OpcUa_SocketManager_Delete(&manager);
    }
}

// The owner of an accepted client keeps its handle after closing it: a
// write and a second close through it answer Bad, also once the client's
// thread has ended, as they do for a client served by the listen manager.
TEST_F(ClientThreads, ClosedClientHandleAnswersBadInBothModes)
{
    for (const OpcUa_UInt32 flags : {0u, OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT})
    {
        SCOPED_TRACE(testing::Message() << "flags " << flags);
        FakeTransport owner;
        std::atomic<OpcUa_Socket> accepted{nullptr};
        owner.SetHandler([&](OpcUa_Socket s, OpcUa_UInt32 event) {
            if (event == OPCUA_SOCKET_ACCEPT_EVENT)
            {
                accepted = s;
            }
            return OpcUa_Good;
        });
        Listen(flags, owner);
        int peer = ConnectTo(listen->Port);
        ASSERT_TRUE(owner.WaitForEvent(OPCUA_SOCKET_ACCEPT_EVENT));
        OpcUa_Socket handle = accepted;
        ASSERT_NE(handle, nullptr);
        EXPECT_EQ(OpcUa_P_Socket_Delete(handle), OpcUa_Good);
        EXPECT_TRUE(Eventually([] { return OpcUa_SocketManager_GetClientThreadCount() == 0; }));
        char c;
        EXPECT_EQ(recv(peer, &c, 1, 0), 0);
        const OpcUa_Byte byte = 'x';
        EXPECT_EQ(OpcUa_P_Socket_Write(handle, &byte, 1, OpcUa_False), static_cast<OpcUa_Int32>(OpcUa_BadDisconnect));
        EXPECT_EQ(OpcUa_P_Socket_Delete(handle), OpcUa_Bad);
        close(peer);
        OpcUa_SocketManager_Delete(&manager);
    }
}

// A client thread that the system starts only after the listen side has
// accepted its client and been deleted still serves that client: the
// network thread neither waits for it nor leaves it anything of the listen
// side to touch.
TEST_F(ClientThreads, ClientThreadStartingLateServesItsClientAfterTheListenSideIsGone)
{
    server.SetHandler(Echo);
    Listen(OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT, server);
    OpcUa_SocketManager_HoldClientThreadStarts(OpcUa_True);
    int peer = ConnectTo(listen->Port);
    ASSERT_TRUE(Eventually([] { return OpcUa_SocketManager_GetHeldClientThreadCount() == 1; }));
    OpcUa_SocketManager_Delete(&manager);
    OpcUa_SocketManager_HoldClientThreadStarts(OpcUa_False);
    ASSERT_TRUE(server.WaitForEvent(OPCUA_SOCKET_ACCEPT_EVENT));
    const std::string text = "late";
    ASSERT_EQ(send(peer, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
    std::string echo(text.size(), '\0');
    ASSERT_TRUE(ReadExactly(peer, echo.data(), echo.size()));
    EXPECT_EQ(echo, text);
    close(peer); // its thread ends with it, and the clean-up (TearDown) joins it
}
