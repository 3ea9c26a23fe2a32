// The stack core's network front ends over loopback (IPv4 and IPv6): a
// server on a manager with its own thread, a client on the static manager served by the test's
// thread one pass at a time, an exchange both ways, a signalled wake-up, a
// shutdown the server sees, and nothing left behind.
#include "opcua_socket.h"
#include "socket_fixture.h"

using namespace uasock;

namespace {

// What one side read through the front end, and the status of its last read.
struct Inbox
{
    std::mutex mutex;
    std::string text;
    OpcUa_StatusCode last = OpcUa_Good;

    void Drain(OpcUa_Socket s)
    {
        OpcUa_Byte buffer[256];
        OpcUa_StatusCode status;
        do
        {
            OpcUa_UInt32 n = 0;
            status = OpcUa_Socket_Read(s, buffer, sizeof(buffer), &n);
            std::lock_guard<std::mutex> lock(mutex);
            text.append(reinterpret_cast<const char*>(buffer), n);
            last = status;
        } while (status == OpcUa_Good);
    }
    std::string Text()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }
    OpcUa_StatusCode Last()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }
};

// Serves the static manager one pass at a time until `done` holds.
template <typename Pred>
bool ServeStaticUntil(Pred done)
{
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    while (!done())
    {
        if (std::chrono::steady_clock::now() > deadline ||
            OpcUa_SocketManager_ServeLoop(nullptr, 100, nullptr, OPCUA_SOCKET_SHUTDOWN_EVENT, nullptr) != OpcUa_Good)
        {
            return false;
        }
    }
    return true;
}

} // namespace

TEST(NetworkFrontEnds, LoopbackExchangeShutdownAndDelete)
{
    WarmUp();
    const size_t threads = ThreadCount();
    const size_t fds = DescriptorCount();
    // The listen socket serves both families; the client connects by the
    // family of the URL's host.
    for (const char* host : {"127.0.0.1", "[::1]"})
    {
        if (host[0] == '[' && !Ipv6LoopbackAvailable())
        {
            continue;
        }
        SCOPED_TRACE(host);
        FakeTransport server, client;
        Inbox serverIn, clientIn;
        std::atomic<OpcUa_Socket> accepted{nullptr};
        server.SetHandler([&](OpcUa_Socket s, OpcUa_UInt32 event) {
            if (event == OPCUA_SOCKET_ACCEPT_EVENT)
            {
                accepted = s;
            }
            else if (event == OPCUA_SOCKET_READ_EVENT)
            {
                serverIn.Drain(s);
                if (serverIn.Text() == "ping")
                {
                    EXPECT_EQ(OpcUa_Socket_Write(s, reinterpret_cast<const OpcUa_Byte*>("pong"), 4, OpcUa_False), 4);
                }
            }
            return OpcUa_Good;
        });
        client.SetHandler([&](OpcUa_Socket s, OpcUa_UInt32 event) {
            if (event == OPCUA_SOCKET_READ_EVENT)
            {
                clientIn.Drain(s);
            }
            return OpcUa_Good;
        });

        OpcUa_SocketManager serverManager = nullptr;
        ASSERT_EQ(OpcUa_SocketManager_Create(&serverManager, 2, 0), OpcUa_Good);
        ASSERT_EQ(OpcUa_SocketManager_Create(nullptr, 1, 0), OpcUa_Good); // the static manager, no thread
        EXPECT_EQ(ThreadCount(), threads + 1);

        OpcUa_Socket listen = nullptr;
        ASSERT_EQ(OpcUa_SocketManager_CreateServer(serverManager, "opc.tcp://127.0.0.1:0", nullptr, nullptr, nullptr,
                                                   FakeTransport::Callback, &server, &listen),
                  OpcUa_Good);
        const std::string url = std::string("opc.tcp://") + host + ":" + std::to_string(listen->Port);
        OpcUa_Socket s = nullptr;
        ASSERT_EQ(OpcUa_SocketManager_CreateClient(nullptr, url.c_str(), 0, nullptr, nullptr, nullptr,
                                                   FakeTransport::Callback, nullptr, &client, &s),
                  OpcUa_Good);
        ASSERT_TRUE(ServeStaticUntil([&] { return client.Count(OPCUA_SOCKET_CONNECT_EVENT) == 1; }));
        ASSERT_TRUE(server.WaitForEvent(OPCUA_SOCKET_ACCEPT_EVENT));

        EXPECT_EQ(OpcUa_Socket_Write(s, reinterpret_cast<const OpcUa_Byte*>("ping"), 4, OpcUa_False), 4);
        ASSERT_TRUE(ServeStaticUntil([&] { return clientIn.Text() == "pong"; }));
        EXPECT_EQ(serverIn.Text(), "ping");

        // A signal wakes the server's wait: a further pass begins.
        ASSERT_TRUE(Settle(serverManager));
        const OpcUa_UInt64 passes = PassesOf(serverManager);
        EXPECT_EQ(OpcUa_SocketManager_SignalEvent(serverManager, OPCUA_SOCKET_NEED_BUFFER), OpcUa_Good);
        EXPECT_TRUE(Eventually([&] { return PassesOf(serverManager) > passes; }));

        // The client shuts its side down: the server reads the end.
        EXPECT_EQ(OpcUa_Socket_Shutdown(s), OpcUa_Good);
        EXPECT_TRUE(server.WaitUntil([&] { return serverIn.Last() == OpcUa_BadDisconnect; }));

        // The shutdown signal ends the static manager's serving.
        EXPECT_EQ(OpcUa_SocketManager_SignalEvent(nullptr, OPCUA_SOCKET_SHUTDOWN_EVENT), OpcUa_Good);
        EXPECT_EQ(OpcUa_SocketManager_ServeLoop(nullptr, 100, nullptr, 0, nullptr), OpcUa_GoodShutdownEvent);

        OpcUa_SocketManager_Delete(&serverManager);
        OpcUa_SocketManager_Delete(nullptr);
        EXPECT_EQ(serverManager, nullptr);
        EXPECT_EQ(client.Count(OPCUA_SOCKET_CLOSE_EVENT), 0u); // shut down: no further events
        EXPECT_EQ(ThreadCount(), threads);
        EXPECT_EQ(DescriptorCount(), fds);
    }
}
