/*
 * Tests the platform socket manager through its internal API: create limits and failed
 * allocations, connecting, reading and writing, peers that close or reset, deletes from other
 * threads and from callbacks, status mapping, raw socket calls, unusual descriptor numbers and the
 * idle time-out rule. Most tests use ManagerFixture, whose manager runs its own network thread; a
 * FakeTransport records each event there and may run the test's handler, while the peer is a plain
 * blocking socket from Listener. Tests that must decide when a pass runs use the static manager
 * (null handle), which only its caller serves. Flags are read only after Settle or a Wait helper
 * has synchronised with the network thread. Leak checks compare thread and descriptor counts with
 * a baseline taken after WarmUp.
 */
#include <sys/resource.h>

#include <csignal>
#include <cerrno>
#include <atomic>
#include <memory>
#include <numeric>

#include "opcua_p_memory.h"
#include "opcua_p_utilities.h"
#include "socket_fixture.h"

using namespace uasock;

namespace {

// Deterministic bytes whose position can be told from their value, so lost or reordered data
// shows. For example, i = 2 gives 262, stored as 6; i = 256 gives 33536 ^ 1, stored as 1. The step
// of 131 alone would repeat every 256 bytes, and the xor with i >> 8 shifts each block.
std::vector<OpcUa_Byte> Pattern(size_t n)
{
    std::vector<OpcUa_Byte> data(n);
    for (size_t i = 0; i < n; ++i)
    {
        data[i] = static_cast<OpcUa_Byte>((i * 131u) ^ (i >> 8));
    }
    return data;
}

} // namespace

// ---- Creation ------------------------------------------------------------------

TEST(SocketManagerCreate, SocketCountsAndFlags)
{
    // One create call: the socket count and flags passed in, the status expected, and the record
    // count the manager must then report in Count.
    struct Case
    {
        OpcUa_UInt32 sockets;
        OpcUa_UInt32 flags;
        OpcUa_StatusCode expected;
        OpcUa_UInt32 records;
    };
    // A good create always makes one record more than asked (59 gives 60, 10 gives 11, 0 gives 1),
    // so 60 is the most: 60 is refused. The all-ones count is accepted and gives the 60-record
    // maximum, while 0xFFFFFFFE is refused. Flags 7 pass and 8 is refused.
    const Case cases[] = {
        {59, 0, OpcUa_Good, 60},
        {60, 0, OpcUa_BadInvalidArgument, 0},
        {0xFFFFFFFFu, 0, OpcUa_Good, 60},
        {0xFFFFFFFEu, 0, OpcUa_BadInvalidArgument, 0}, // n + 1 must not wrap
        {0, 0, OpcUa_Good, 1},
        {10, 7, OpcUa_Good, 11},
        {1, 8, OpcUa_BadInvalidArgument, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "n=" << c.sockets << " flags=" << c.flags);
        OpcUa_SocketManager m = nullptr;
        ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, c.sockets, c.flags), c.expected);
        if (c.expected == OpcUa_Good)
        {
            ASSERT_NE(m, nullptr);
            EXPECT_EQ(m->Count, c.records);
            OpcUa_SocketManager_Delete(&m);
        }
        // Holds on both paths: Delete nulls the handle after a good create, and a refused create
        // leaves it null.
        EXPECT_EQ(m, nullptr);
    }
}

// Fails the n-th allocation inside one create for each n from 1 to 16 and checks that every
// failure is reported and undone.
TEST(SocketManagerCreate, FailedAllocationsLeaveNothingBehind)
{
    WarmUp();
    const size_t threads = ThreadCount();
    const size_t fds = DescriptorCount();
    int succeeded = 0;
    for (OpcUa_UInt32 n = 1; n <= 16; ++n) // past the last allocation of a create
    {
        // Set back to 0 right after the create, so that only the create's own allocations are
        // counted and Delete runs normally.
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_SocketManager m = nullptr;
        OpcUa_StatusCode status = OpcUa_P_SocketManager_Create(&m, 3, 0);
        OpcUa_P_Memory_SetFailingAllocation(0);
        if (status == OpcUa_Good)
        {
            OpcUa_SocketManager_Delete(&m);
            ++succeeded;
            continue;
        }
        // Once some n let the create finish, every larger n lies past its last allocation too; a
        // failure then would mean the create does not always allocate the same way.
        EXPECT_EQ(succeeded, 0) << "a later allocation failed after an earlier one sufficed: " << n;
        EXPECT_TRUE(OpcUa_IsBad(status)) << n;
        EXPECT_EQ(m, nullptr);
    }
    EXPECT_GT(succeeded, 0);
    // A failed create must not leave a network thread or a descriptor behind, whatever step it
    // reached.
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), fds);
}

TEST(SocketRecord, AllocGivesAnInitialisedRecordOrNothing)
{
    OpcUa_P_Socket* s = OpcUa_Socket_Alloc();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->Socket, OpcUa_P_Socket_Invalid);
    EXPECT_EQ(s->Flags, OPCUA_SOCKET_FLAG_CLOSED);
    EXPECT_NE(s->Mutex, nullptr);
    OpcUa_Socket_Clear(s);
    OpcUa_P_Memory_Free(s);
    // The first allocation is the record and the second its mutex; failing either must give null.
    for (OpcUa_UInt32 n : {1u, 2u}) // the record, then its mutex (nothing may leak)
    {
        OpcUa_P_Memory_SetFailingAllocation(n);
        EXPECT_EQ(OpcUa_Socket_Alloc(), nullptr) << n;
        OpcUa_P_Memory_SetFailingAllocation(0);
    }
}

TEST(SocketManagerCreate, StaticManagerIsServedByItsCaller)
{
    Listener listener;
    // The static manager is made by passing a null handle; while it exists a second create is
    // refused.
    ASSERT_EQ(OpcUa_P_SocketManager_Create(nullptr, 2, 0), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_SocketManager_Create(nullptr, 2, 0), OpcUa_BadInvalidState);
    FakeTransport t;
    OpcUa_Socket s = nullptr;
    ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(nullptr, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &t, &s),
              OpcUa_Good);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // No thread: events arrive only while the caller serves.
    for (int i = 0; i < 50 && t.Count(OPCUA_SOCKET_CONNECT_EVENT) == 0; ++i)
    {
        ASSERT_EQ(OpcUa_P_SocketManager_Serve(nullptr, 100, OpcUa_True), OpcUa_Good);
    }
    // The test's own thread delivered the event inside Serve, as the next line checks through the
    // recorded thread id.
    EXPECT_EQ(t.Count(OPCUA_SOCKET_CONNECT_EVENT), 1u);
    EXPECT_EQ(t.Events()[0].ThreadId, OpcUa_P_Thread_GetCurrentThreadId());
    ASSERT_EQ(OpcUa_P_SocketManager_InterruptLoop(nullptr, OPCUA_SOCKET_SHUTDOWN_EVENT), OpcUa_Good);
    // The shutdown signal is already pending, so the loop returns GoodShutdownEvent at once
    // instead of waiting out its all-ones time-out.
    EXPECT_EQ(OpcUa_P_SocketManager_ServeLoop(nullptr, 0xFFFFFFFFu, nullptr, 0, nullptr), OpcUa_GoodShutdownEvent);
    OpcUa_SocketManager_Delete(nullptr);
    // Deleting the static manager closes its remaining socket and tells the transport with one
    // close event.
    EXPECT_EQ(t.Count(OPCUA_SOCKET_CLOSE_EVENT), 1u);
    close(peer);
}

TEST_F(ManagerFixture, OneSocketManagerHasSlotOneForTheClientAndRefusesASecond)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    // The fixture's manager was created for one socket, so it has two records; the first client
    // lands in record 1.
    ASSERT_EQ(s, &manager->Sockets[1]);
    OpcUa_Socket second = nullptr;
    EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &u, &second),
              OpcUa_BadMaxConnectionsReached);
    // A refused create leaves the output handle null.
    EXPECT_EQ(second, nullptr);
}

TEST_F(ManagerFixture, ClientCreateRefusesBadArguments)
{
    OpcUa_Socket s = nullptr;
    // A null URL and a null output handle are both argument errors; a URL without "//" after the
    // scheme is a syntax error instead.
    EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, nullptr, 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &t, &s),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &t, nullptr),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, "opc.tcp:127.0.0.1:4840", 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &t, &s),
              OpcUa_BadSyntaxError);
    // An IPv6 host is no bad argument: its socket is made where the machine
    // has IPv6. Nobody listens there, so the network thread may close it on
    // the refused connect before it is deleted here (then the delete finds
    // it closed).
    const OpcUa_StatusCode v6 = OpcUa_P_SocketManager_CreateClient(
        manager, "opc.tcp://[::1]:4840", 0, nullptr, nullptr, nullptr, FakeTransport::Callback, nullptr, &t, &s);
    // Only machines with an IPv6 loopback accept the client; elsewhere the create fails with a
    // communication error.
    if (Ipv6LoopbackAvailable())
    {
        ASSERT_EQ(v6, OpcUa_Good);
        const OpcUa_StatusCode deleted = OpcUa_P_Socket_Delete(s);
        // Bad here means the network thread had already closed the socket after the refused
        // connect.
        EXPECT_TRUE(deleted == OpcUa_Good || deleted == OpcUa_Bad) << std::hex << deleted;
    }
    else
    {
        EXPECT_EQ(v6, OpcUa_BadCommunicationError);
    }
    s = nullptr;
    // A TLS socket whose own certificate cannot be decoded; nothing stays open.
    OpcUa_Byte junk[4] = {1, 2, 3, 4};
    OpcUa_ByteString certificate{4, junk};
    OpcUa_Key key{OpcUa_Crypto_KeyType_Rsa_Private, {4, junk}, nullptr};
    EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, "https://127.0.0.1:4843", 0, &certificate, &key, nullptr,
                                                 FakeTransport::Callback, nullptr, &t, &s),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(s, nullptr);
    // The record is free again after every failure.
    s = Connect(t, listener.Url());
    // The failed creates above gave record 1 back each time, so a plain connect takes it again.
    EXPECT_EQ(s, &manager->Sockets[1]);
}

// ---- Connecting ----------------------------------------------------------------

TEST_F(ManagerFixture, ConnectEventCarriesTheLocalPortOnTheNetworkThread)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    ASSERT_NE(s, nullptr);
    int peer = listener.Accept();
    ASSERT_GE(peer, 0);
    // The event comes from the network thread once the non-blocking connect completes.
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    Event e = t.Events()[0];
    sockaddr_in peerAddress{};
    socklen_t len = sizeof(peerAddress);
    getpeername(peer, reinterpret_cast<sockaddr*>(&peerAddress), &len);
    // The port passed to the callback is the client's local port, which is the remote port the
    // peer sees.
    EXPECT_EQ(e.Port, ntohs(peerAddress.sin_port));
    EXPECT_EQ(e.Tls, OpcUa_False);
    EXPECT_NE(e.ThreadId, OpcUa_P_Thread_GetCurrentThreadId());
    // The mask loses connect once the event is delivered.
    ASSERT_TRUE(Settle(manager));
    // Settle waits out the pass that delivered the connect event, after which the mask holds only
    // the connected events.
    EXPECT_EQ(FlagsOf(s) & OPCUA_SOCKET_EVENTMASK, OPCUA_SOCKET_MASK_CONNECTED);
    char text[64];
    ASSERT_EQ(OpcUa_P_Socket_GetPeerInfo(s, text, sizeof(text)), OpcUa_Good);
    EXPECT_EQ(std::string(text), "127.0.0.1:" + std::to_string(listener.Port()));
    // The peer text is far shorter than 63 bytes, so the refusal comes from the buffer size the
    // call requires, not from the text's length.
    EXPECT_EQ(OpcUa_P_Socket_GetPeerInfo(s, text, 63), OpcUa_BadInvalidArgument);
    close(peer);
}

TEST_F(ManagerFixture, RefusedConnectionRaisesExceptAndClosesTheSocket)
{
    OpcUa_Socket s = Connect(t, RefusedUrl());
    ASSERT_NE(s, nullptr);
    // A refused connect is delivered as an except event and never as a connect event.
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_EXCEPT_EVENT));
    EXPECT_EQ(t.Count(OPCUA_SOCKET_CONNECT_EVENT), 0u);
    // The manager closed it after the callback: a second close is refused
    // and the record is free for the next socket.
    ASSERT_TRUE(Settle(manager));
    // The manager closed the socket itself after the callback returned, so a delete by the owner
    // finds it closed.
    EXPECT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Bad);
    EXPECT_EQ(s->LastError, ECONNREFUSED);
    // The closed record is free again, and the next client receives the same handle.
    EXPECT_EQ(Connect(u, listener.Url()), s);
}

// ---- Reading and writing -------------------------------------------------------

TEST_F(ManagerFixture, ReadEventDeliversWhatThePeerSent)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    auto data = Pattern(64);
    ASSERT_EQ(send(peer, data.data(), data.size(), 0), 64);
    // The fixture's default handler reads everything the peer sent into Received().
    ASSERT_TRUE(t.WaitForBytes(64));
    EXPECT_EQ(t.Received(), data);
    // Drained: the next read would block (the callback may still be making
    // that read when the bytes are seen).
    EXPECT_TRUE(t.WaitForLastRead(OpcUa_BadWouldBlock));
    // The draining read got BadWouldBlock with no bytes, so nothing was left behind in the socket.
    EXPECT_EQ(t.LastCount(), 0u);
    // Answer through the socket.
    EXPECT_EQ(OpcUa_P_Socket_Write(s, data.data(), 64, OpcUa_False), 64);
    std::vector<OpcUa_Byte> back(64);
    ASSERT_TRUE(ReadExactly(peer, back.data(), back.size()));
    EXPECT_EQ(back, data);
    close(peer);
}

TEST_F(ManagerFixture, PartialWriteRegistersForWriteUntilTheCallbackStopsAskingForMore)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));

    // More than both socket buffers hold while the peer does not read.
    const auto data = Pattern(16u << 20);
    std::atomic<size_t> sent{0};
    std::atomic<int> writeEvents{0};
    std::mutex gate;
    t.SetHandler([&](OpcUa_Socket sock, OpcUa_UInt32 event) -> OpcUa_StatusCode {
        if (event != OPCUA_SOCKET_WRITE_EVENT)
        {
            return OpcUa_Good;
        }
        std::lock_guard<std::mutex> lock(gate); // the first write's count is stored
        writeEvents.fetch_add(1);
        // Continues from the count the test or an earlier write event stored.
        size_t done = sent.load();
        OpcUa_Int32 n = OpcUa_P_Socket_Write(sock, data.data() + done, static_cast<OpcUa_UInt32>(data.size() - done),
                                             OpcUa_False);
        EXPECT_GE(n, 0);
        sent.store(done + static_cast<size_t>(n > 0 ? n : 0));
        // GoodCallAgain keeps the socket registered for write events while data remains; Good ends
        // the registration.
        return sent.load() < data.size() ? OpcUa_GoodCallAgain : OpcUa_Good;
    });
    // Holding the gate keeps a write event from using sent before the first write's count is
    // stored.
    std::unique_lock<std::mutex> held(gate);
    OpcUa_Int32 first = OpcUa_P_Socket_Write(s, data.data(), static_cast<OpcUa_UInt32>(data.size()), OpcUa_False);
    ASSERT_GT(first, 0);
    ASSERT_LT(static_cast<size_t>(first), data.size());
    sent.store(static_cast<size_t>(first));
    held.unlock();
    // The partial write registered the socket for write events, and the handler keeps that
    // registration until all data is out.
    EXPECT_NE(FlagsOf(s) & OPCUA_SOCKET_WRITE_EVENT, 0u);

    std::vector<OpcUa_Byte> got(data.size());
    // Reading everything frees buffer space, which produces the write events that send the rest.
    ASSERT_TRUE(ReadExactly(peer, got.data(), got.size()));
    EXPECT_TRUE(got == data);
    EXPECT_GE(writeEvents.load(), 1);
    // After the last write event the registration ends and read is back.
    ASSERT_TRUE(t.WaitUntil([&] { return sent.load() == data.size(); }));
    // The pass that ran the last write event must finish before the mask is checked.
    ASSERT_TRUE(Settle(manager));
    EXPECT_EQ(FlagsOf(s) & OPCUA_SOCKET_EVENTMASK, OPCUA_SOCKET_MASK_CONNECTED);
    const int eventsAfter = writeEvents.load();
    ASSERT_TRUE(Settle(manager));
    // A further pass adds no write event, so the registration really ended.
    EXPECT_EQ(writeEvents.load(), eventsAfter);
    close(peer);
}

TEST_F(ManagerFixture, WriteLeftUnfinishedDuringTheWriteEventKeepsTheRegistration)
{
    // The owner's thread writes while the network thread delivers the write
    // event and the callback, which saw nothing to send, ends the
    // registration: the owner's rest must still get a write event.
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // Shared with the handler, which may still be returning when the test ends.
    struct Gate
    {
        std::mutex mutex;
        std::condition_variable cv;
        bool inCallback = false;
        bool release = false;
    };
    // The handler keeps its own reference, so the gate outlives the test even while the callback
    // is still returning.
    auto g = std::make_shared<Gate>();
    struct Release // a failed assertion must not leave the network thread waiting
    {
        std::shared_ptr<Gate> g;
        ~Release()
        {
            std::lock_guard<std::mutex> lock(g->mutex);
            g->release = true;
            g->cv.notify_all();
        }
    } releaseAtExit{g};
    // Blocks the network thread inside the write event until the test releases it.
    t.SetHandler([g](OpcUa_Socket, OpcUa_UInt32 event) -> OpcUa_StatusCode {
        if (event == OPCUA_SOCKET_WRITE_EVENT)
        {
            std::unique_lock<std::mutex> lock(g->mutex);
            g->inCallback = true;
            g->cv.notify_all();
            g->cv.wait(lock, [&] { return g->release; });
        }
        return OpcUa_Good;
    });
    const auto data = Pattern(16u << 20);
    const OpcUa_Int32 first = OpcUa_P_Socket_Write(s, data.data(), static_cast<OpcUa_UInt32>(data.size()), OpcUa_False);
    ASSERT_GT(first, 0);
    ASSERT_LT(static_cast<size_t>(first), data.size());
    // Reading the first part makes room in the buffers, which triggers a write event.
    std::vector<OpcUa_Byte> got(static_cast<size_t>(first));
    ASSERT_TRUE(ReadExactly(peer, got.data(), got.size()));
    {
        std::unique_lock<std::mutex> lock(g->mutex);
        // Waits until the network thread is inside the write callback before the owner writes
        // again.
        ASSERT_TRUE(g->cv.wait_for(lock, kWait, [&] { return g->inCallback; }));
    }
    // This write happens while the callback, which sent nothing, is about to return Good; its
    // unsent rest must keep the write registration.
    const OpcUa_Int32 second = OpcUa_P_Socket_Write(s, data.data(), static_cast<OpcUa_UInt32>(data.size()), OpcUa_False);
    ASSERT_GE(second, 0);
    ASSERT_LT(static_cast<size_t>(second), data.size());
    {
        std::lock_guard<std::mutex> lock(g->mutex);
        g->release = true;
    }
    g->cv.notify_all();
    got.resize(static_cast<size_t>(second));
    // The second write may take nothing at all, and then there is nothing to read.
    ASSERT_TRUE(second == 0 || ReadExactly(peer, got.data(), got.size()));
    // A second write event shows the registration survived the callback's Good.
    EXPECT_TRUE(t.WaitUntil([&] { return t.CountLocked(OPCUA_SOCKET_WRITE_EVENT) >= 2; }));
    close(peer);
}

TEST_F(ManagerFixture, WriteArgumentsAndClosedSockets)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    OpcUa_Byte b[4] = {1, 2, 3, 4};
    // A null socket, a null buffer, a zero length and the last flag set are each refused with -1.
    EXPECT_EQ(OpcUa_P_Socket_Write(nullptr, b, 4, OpcUa_False), -1);
    EXPECT_EQ(OpcUa_P_Socket_Write(s, nullptr, 4, OpcUa_False), -1);
    EXPECT_EQ(OpcUa_P_Socket_Write(s, b, 0, OpcUa_False), -1);
    EXPECT_EQ(OpcUa_P_Socket_Write(s, b, 4, OpcUa_True), -1);
    OpcUa_UInt32 n = 7;
    // A zero-length read is refused and still sets the count to 0.
    EXPECT_EQ(OpcUa_P_Socket_Read(s, b, 0, &n), OpcUa_BadInvalidArgument);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(OpcUa_P_Socket_Read(s, nullptr, 4, &n), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Good);
    // The first delete closes the socket; each later call on it sees a closed socket.
    EXPECT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Bad);
    EXPECT_EQ(OpcUa_P_Socket_Shutdown(s), OpcUa_Bad);
    // Writes on a closed socket return the BadDisconnect status converted to the signed result.
    EXPECT_EQ(OpcUa_P_Socket_Write(s, b, 4, OpcUa_False), static_cast<OpcUa_Int32>(OpcUa_BadDisconnect));
    EXPECT_EQ(OpcUa_P_Socket_Read(s, b, 4, &n), OpcUa_BadDisconnect);
    // On a closed socket the last-error query reports an argument error instead of mapping errno.
    EXPECT_EQ(OpcUa_P_Socket_GetLastError(s), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Socket_Delete(nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Socket_Shutdown(nullptr), OpcUa_BadInvalidArgument);
    // The peer sees the close at once, not after the manager's next pass.
    char c;
    // The delete closes the descriptor itself, so the peer reads end of stream straight away.
    EXPECT_EQ(recv(peer, &c, 1, 0), 0);
    close(peer);
}

// ---- The peer goes away --------------------------------------------------------

TEST_F(ManagerFixture, PeerCloseIsAReadThatReportsDisconnect)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    t.SetHandler([&](OpcUa_Socket sock, OpcUa_UInt32 event) -> OpcUa_StatusCode {
        if (event == OPCUA_SOCKET_READ_EVENT)
        {
            t.ReadAvailable(sock);
            // Reading past the peer's three bytes ends with BadDisconnect, which is when the
            // transport shuts its side down.
            if (t.LastRead() == OpcUa_BadDisconnect)
            {
                // As a transport does: shut down, the manager closes it.
                EXPECT_EQ(OpcUa_P_Socket_Shutdown(sock), OpcUa_Good);
            }
        }
        return OpcUa_Good;
    });
    const OpcUa_Byte last[3] = {7, 8, 9};
    // Data sent before an orderly close still arrives before the disconnect is reported.
    send(peer, last, 3, 0);
    close(peer);
    ASSERT_TRUE(t.WaitForLastRead(OpcUa_BadDisconnect));
    // The disconnect read returned no bytes; all three bytes came in earlier reads.
    EXPECT_EQ(t.LastCount(), 0u);
    EXPECT_EQ(t.Received(), std::vector<OpcUa_Byte>(last, last + 3));
    // Shut down: the next event closes it without calling back.
    ASSERT_TRUE(Settle(manager));
    // After the shutdown the manager closed the socket on its next event without calling back, and
    // no except event was raised.
    EXPECT_NE(FlagsOf(s) & OPCUA_SOCKET_FLAG_CLOSED, 0u);
    EXPECT_EQ(t.Count(OPCUA_SOCKET_EXCEPT_EVENT), 0u);
}

TEST_F(ManagerFixture, PeerResetIsAnExceptEventAndTheSocketIsClosed)
{
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // A zero linger time makes the close send a reset, which the manager reports as an except
    // event rather than a read.
    ResetAndClose(peer);
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_EXCEPT_EVENT));
    // Asked while the network thread closes the socket after the callback
    // (ThreadSanitizer sees an unguarded look at the descriptor).
    (void)OpcUa_P_Socket_GetLastError(s);
    ASSERT_TRUE(Settle(manager));
    // The error behind the except event is kept in the record after the close.
    EXPECT_EQ(s->LastError, ECONNRESET);
    EXPECT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Bad);
    EXPECT_EQ(t.Count(OPCUA_SOCKET_READ_EVENT), 0u);
}

TEST_F(ManagerFixture, WritingToAClosedPeerFailsWithoutSigpipe)
{
    // A handler that reads nothing keeps the default reads from noticing the peer's close first.
    t.SetHandler([](OpcUa_Socket, OpcUa_UInt32) { return OpcUa_Good; }); // reads nothing
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    close(peer);
    // The first write may still be taken; after the peer's reset the next
    // fail. The process survives (SIGPIPE would end it).
    const auto data = Pattern(4096);
    OpcUa_Int32 n = 0;
    // At most 1000 writes; the loop stops at the first negative result, which must come once the
    // peer has answered with a reset.
    for (int i = 0; i < 1000 && n >= 0; ++i)
    {
        n = OpcUa_P_Socket_Write(s, data.data(), 4096, OpcUa_False);
        if (n >= 0)
        {
            std::this_thread::yield();
        }
    }
    EXPECT_TRUE(n == -1 || n == static_cast<OpcUa_Int32>(OpcUa_BadDisconnect)) << n;
    // The manager may have closed the socket before a write met the broken
    // pipe: the raw write meets it for certain.
    int pair[2];
    // A socket pair whose other end is closed makes any write fail with a broken pipe, whether or
    // not the manager has already closed the socket above.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    close(pair[1]);
    errno = 0;
    EXPECT_EQ(OpcUa_P_RawSocket_Write(pair[0], data.data(), 16), -1);
    // The call returned -1 with EPIPE and the process was not ended by SIGPIPE.
    EXPECT_EQ(errno, EPIPE);
    close(pair[0]);
}

// ---- Shutting down -------------------------------------------------------------

TEST(SocketManagerShutdown, DeleteFromAnotherThreadWakesTheWaitAtOnce)
{
    // Each wait lasts up to 1000 ms: twenty deletes that waited them out
    // would take about 20 s; woken, they take a fraction of the bound even
    // on a slow, loaded machine.
    const auto start = std::chrono::steady_clock::now();
    // Settle makes sure the thread is already waiting in its pass before another thread deletes
    // the manager.
    for (int i = 0; i < 20; ++i)
    {
        OpcUa_SocketManager m = nullptr;
        ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 1, 0), OpcUa_Good);
        ASSERT_TRUE(Settle(m));
        std::thread deleter([&] { OpcUa_SocketManager_Delete(&m); });
        deleter.join();
        EXPECT_EQ(m, nullptr);
    }
    // Twenty deletes that each waited out a full second would need about 20 s; the bound of 10 s
    // shows the delete woke the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(SocketManagerShutdown, DeleteDeliversCloseAfterTheThreadEndedAndLeaksNothing)
{
    Listener listener;
    WarmUp();
    const size_t threads = ThreadCount();
    const size_t fds = DescriptorCount();
    {
        OpcUa_SocketManager m = nullptr;
        ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 3, 0), OpcUa_Good);
        EXPECT_EQ(ThreadCount(), threads + 1);
        FakeTransport t[3];
        std::vector<int> peers;
        for (auto& transport : t)
        {
            OpcUa_Socket s = nullptr;
            ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                         FakeTransport::Callback, nullptr, &transport, &s),
                      OpcUa_Good);
            peers.push_back(listener.Accept());
            ASSERT_TRUE(transport.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
            OpcUa_Byte b = 1;
            // One byte per socket, which the peer must receive before the end of stream.
            EXPECT_EQ(OpcUa_P_Socket_Write(s, &b, 1, OpcUa_False), 1);
        }
        // The first event of each transport was delivered on the network thread; its id is kept to
        // compare the close events with.
        const OpcUa_UInt32 networkThread = t[0].Events()[0].ThreadId;
        // Ends the network thread first and then closes each socket, so each close event comes
        // from this thread.
        OpcUa_SocketManager_Delete(&m);
        for (auto& transport : t)
        {
            auto events = transport.Events();
            ASSERT_FALSE(events.empty());
            EXPECT_EQ(events.back().Code, OPCUA_SOCKET_CLOSE_EVENT);
            EXPECT_NE(events.back().ThreadId, networkThread);
        }
        for (int p : peers)
        {
            char c[2];
            // MSG_WAITALL asks for two bytes but gets only one, because the delete's close ends
            // the stream after the written byte.
            EXPECT_EQ(recv(p, c, 2, MSG_WAITALL), 1); // the byte, then the end
            close(p);
        }
    }
    // Back to the baseline: the network thread has ended and every socket descriptor is closed.
    EXPECT_EQ(ThreadCount(), threads);
    EXPECT_EQ(DescriptorCount(), fds);
}

TEST(SocketManagerShutdown, SocketCreatedByACloseEventDuringDeleteIsRefused)
{
    // A close callback that reconnects at once must not leave a socket in
    // a record the delete has already passed.
    Listener listener;
    WarmUp();
    const size_t fds = DescriptorCount();
    {
        OpcUa_SocketManager m = nullptr;
        ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 2, 0), OpcUa_Good);
        FakeTransport first, second;
        OpcUa_Socket a = nullptr;
        OpcUa_Socket b = nullptr;
        ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                     FakeTransport::Callback, nullptr, &first, &a),
                  OpcUa_Good);
        ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                     FakeTransport::Callback, nullptr, &second, &b),
                  OpcUa_Good);
        const int peerA = listener.Accept();
        const int peerB = listener.Accept();
        // Frees the lower record, so a reconnect from the close callback would find a free record
        // that the delete has already passed.
        ASSERT_EQ(OpcUa_P_Socket_Delete(a), OpcUa_Good); // the lower record is free again
        std::atomic<OpcUa_StatusCode> reconnect{OpcUa_Good};
        second.SetHandler([&](OpcUa_Socket, OpcUa_UInt32 event) -> OpcUa_StatusCode {
            if (event == OPCUA_SOCKET_CLOSE_EVENT)
            {
                OpcUa_Socket again = nullptr;
                // Runs while the manager is being deleted, where any create must be refused.
                reconnect.store(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr,
                                                                   nullptr, FakeTransport::Callback, nullptr,
                                                                   &first, &again));
            }
            return OpcUa_Good;
        });
        OpcUa_SocketManager_Delete(&m);
        EXPECT_EQ(second.Count(OPCUA_SOCKET_CLOSE_EVENT), 1u);
        // The create was refused with BadInvalidState, so no socket was left in a record after the
        // delete passed it.
        EXPECT_EQ(reconnect.load(), OpcUa_BadInvalidState);
        close(peerA);
        close(peerB);
    }
    EXPECT_EQ(DescriptorCount(), fds);
}

TEST_F(ManagerFixture, InterruptSignalsAreClearedOnceSeen)
{
    // A signal with no bits is refused; two bits at once are accepted.
    ASSERT_EQ(OpcUa_P_SocketManager_InterruptLoop(manager, 0), OpcUa_BadInternalError);
    ASSERT_EQ(OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_NEED_BUFFER | OPCUA_SOCKET_FREE_BUFFER),
              OpcUa_Good);
    // Seen by the loop: the bits are gone and the wake-up is drained, so the
    // loop waits again instead of spinning.
    const auto deadline = std::chrono::steady_clock::now() + kWait;
    bool idle = false;
    while (!idle && std::chrono::steady_clock::now() < deadline)
    {
        // Reads the pending bits and the signal descriptor under the manager mutex, so the check
        // does not interleave with the loop's own update.
        OpcUa_P_Mutex_Lock(manager->Mutex);
        pollfd p{manager->SignalFd, POLLIN, 0};
        // Idle means the loop cleared the bits and drained the wake-up descriptor; a readable
        // descriptor would wake each wait at once.
        idle = manager->PendingSignals == 0 && poll(&p, 1, 0) == 0;
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        std::this_thread::yield();
    }
    EXPECT_TRUE(idle);
}

// ---- Callbacks that change the manager -----------------------------------------

TEST_F(ManagerFixture, SocketDeletedInItsOwnCallbackCanBeReplacedAtOnce)
{
    std::atomic<OpcUa_Socket> replacement{nullptr};
    first.SetHandler([&](OpcUa_Socket sock, OpcUa_UInt32 event) -> OpcUa_StatusCode {
        if (event == OPCUA_SOCKET_READ_EVENT)
        {
            // Deleting its own socket inside the callback frees the record at once, so a create
            // from the same callback can take it.
            EXPECT_EQ(OpcUa_P_Socket_Delete(sock), OpcUa_Good);
            OpcUa_Socket s = nullptr;
            EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, listener.Url().c_str(), 0, nullptr, nullptr,
                                                         nullptr, FakeTransport::Callback, nullptr, &second, &s),
                      OpcUa_Good);
            replacement.store(s);
        }
        return OpcUa_Good;
    });
    OpcUa_Socket s = Connect(first, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(first.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    OpcUa_Byte b = 5;
    send(peer, &b, 1, 0);
    int peer2 = listener.Accept();
    ASSERT_GE(peer2, 0);
    // The replacement connects with the second transport as its data, and its events go there.
    ASSERT_TRUE(second.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // The new socket took the same record; the old owner hears nothing more.
    EXPECT_EQ(replacement.load(), s);
    send(peer2, &b, 1, 0);
    ASSERT_TRUE(second.WaitForBytes(1));
    EXPECT_EQ(first.Count(OPCUA_SOCKET_READ_EVENT), 1u);
    // The old owner saw only its connect and the one read; nothing reaches it after the delete.
    EXPECT_EQ(first.Events().size(), 2u);
    close(peer);
    close(peer2);
}

TEST_F(ManagerFixture, SocketWithoutCallbackIsClosedAtItsFirstRead)
{
    OpcUa_Socket s = nullptr;
    // No callback and no data: with nobody to deliver to, the manager closes the socket at its
    // first read event.
    ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(manager, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr, nullptr, &s),
              OpcUa_Good);
    int peer = listener.Accept();
    OpcUa_Byte b = 1;
    send(peer, &b, 1, 0);
    char c;
    // Blocks until the manager's close reaches the peer, which then reads end of stream.
    EXPECT_EQ(recv(peer, &c, 1, 0), 0); // closed by the manager
    EXPECT_NE(FlagsOf(s) & OPCUA_SOCKET_FLAG_CLOSED, 0u);
    close(peer);
}

TEST(SocketManagerMany, FiftyNineSocketsOnOneManager)
{
    Listener listener;
    OpcUa_SocketManager m = nullptr;
    // 59 sockets are the most a manager takes, filling 60 records.
    ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 59, 0), OpcUa_Good);
    std::vector<FakeTransport> t(59);
    std::vector<OpcUa_Socket> sockets(59);
    std::vector<int> peers;
    for (size_t i = 0; i < t.size(); ++i)
    {
        ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                     FakeTransport::Callback, nullptr, &t[i], &sockets[i]),
                  OpcUa_Good);
        peers.push_back(listener.Accept());
        ASSERT_GE(peers.back(), 0);
    }
    OpcUa_Socket extra = nullptr;
    FakeTransport u;
    // With all 59 clients open, one more is refused.
    EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &u, &extra),
              OpcUa_BadMaxConnectionsReached);
    // Every socket echoes its index; peers are matched by the local port.
    for (size_t i = 0; i < t.size(); ++i)
    {
        ASSERT_TRUE(t[i].WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
        OpcUa_Byte b = static_cast<OpcUa_Byte>(i);
        // Socket i sends byte i; each peer answers on its own connection, so the order of peers
        // need not match the order of sockets.
        ASSERT_EQ(OpcUa_P_Socket_Write(sockets[i], &b, 1, OpcUa_False), 1);
    }
    for (int p : peers)
    {
        OpcUa_Byte b = 0;
        ASSERT_TRUE(ReadExactly(p, &b, 1));
        // The answer is the byte plus 100: socket 5 expects 105, and 58 + 100 still fits in a
        // byte.
        OpcUa_Byte answer = static_cast<OpcUa_Byte>(b + 100);
        send(p, &answer, 1, 0);
    }
    for (size_t i = 0; i < t.size(); ++i)
    {
        ASSERT_TRUE(t[i].WaitForBytes(1));
        EXPECT_EQ(t[i].Received()[0], static_cast<OpcUa_Byte>(i + 100));
    }
    // Deleting the manager while the 59 sockets are open closes them all before the peers are
    // closed.
    OpcUa_SocketManager_Delete(&m);
    for (int p : peers)
    {
        close(p);
    }
}

TEST_F(ManagerFixture, WritesRacingAResetKeepOneLockOrder)
{
    // A writer thread holds the socket while the network thread closes it
    // after the peer's reset; ThreadSanitizer reports any inverted order.
    t.SetHandler([&](OpcUa_Socket sock, OpcUa_UInt32 event) -> OpcUa_StatusCode {
        if (event == OPCUA_SOCKET_READ_EVENT)
        {
            // Reads on each read event and deletes the socket once the read reports a disconnect;
            // the handler always returns GoodCallAgain.
            t.ReadAvailable(sock);
            if (t.LastRead() == OpcUa_BadDisconnect)
            {
                (void)OpcUa_P_Socket_Delete(sock);
            }
        }
        return OpcUa_GoodCallAgain;
    });
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    std::atomic<bool> stop{false};
    // Writes 64 KiB at a time until a write fails or the test stops it, so a write is in progress
    // while the reset arrives.
    std::thread writer([&] {
        const auto data = Pattern(1 << 16);
        while (!stop.load())
        {
            if (OpcUa_P_Socket_Write(s, data.data(), static_cast<OpcUa_UInt32>(data.size()), OpcUa_False) < 0)
            {
                break;
            }
            std::this_thread::yield();
        }
    });
    // A zero linger time makes the close send a reset.
    ResetAndClose(peer);
    // Whoever sees the reset first takes its error: the network thread (an
    // except event) or the writer (after which the next read reports it).
    EXPECT_TRUE(t.WaitUntil([&] { return t.CountLocked(OPCUA_SOCKET_EXCEPT_EVENT) > 0 ||
                                         t.LastReadLocked() == OpcUa_BadDisconnect; }));
    // The writer is stopped and joined before the flags are checked, so no write is running then.
    stop.store(true);
    writer.join();
    EXPECT_TRUE(Settle(manager));
    // Whichever thread met the reset first, the socket ends closed.
    EXPECT_NE(FlagsOf(s) & OPCUA_SOCKET_FLAG_CLOSED, 0u);
}

// ---- Status mapping ------------------------------------------------------------

TEST(SocketStatus, SystemErrorsMapToTheirCodes)
{
    struct Case
    {
        int error;
        OpcUa_StatusCode status;
    };
    // Would-block errors, including a connect in progress, map to BadWouldBlock; reset, abort and
    // broken pipe map to BadDisconnect; the other listed errors map to BadCommunicationError.
    const Case cases[] = {
        {0, OpcUa_Good},
        {EAGAIN, OpcUa_BadWouldBlock},
        {EWOULDBLOCK, OpcUa_BadWouldBlock},
        {EINPROGRESS, OpcUa_BadWouldBlock},
        {ECONNRESET, OpcUa_BadDisconnect},
        {ECONNABORTED, OpcUa_BadDisconnect},
        {EPIPE, OpcUa_BadDisconnect},
        {ENOTCONN, OpcUa_BadCommunicationError},
        {EBADF, OpcUa_BadCommunicationError},
        {ETIMEDOUT, OpcUa_BadCommunicationError},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(OpcUa_P_RawSocket_MapError(c.error), c.status) << c.error;
    }
}

TEST_F(ManagerFixture, LastErrorOfTheThreadAsStatus)
{
    t.SetHandler([](OpcUa_Socket, OpcUa_UInt32) { return OpcUa_Good; });
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // ENOBUFS is not among the cases above and still maps to BadCommunicationError.
    const std::pair<int, OpcUa_StatusCode> cases[] = {
        {0, OpcUa_Good},
        {EWOULDBLOCK, OpcUa_BadWouldBlock},
        {ECONNRESET, OpcUa_BadDisconnect},
        {ENOBUFS, OpcUa_BadCommunicationError},
    };
    for (const auto& c : cases)
    {
        // The query maps the calling thread's errno, so setting errno just before the call decides
        // its result.
        errno = c.first;
        EXPECT_EQ(OpcUa_P_Socket_GetLastError(s), c.second) << c.first;
    }
    EXPECT_EQ(OpcUa_P_Socket_GetLastError(nullptr), OpcUa_BadInvalidArgument);
    OpcUa_Byte b[8];
    OpcUa_UInt32 n = 0;
    // The peer has sent nothing, so a read on the connected non-blocking socket would block.
    EXPECT_EQ(OpcUa_P_Socket_Read(s, b, sizeof(b), &n), OpcUa_BadWouldBlock);
    close(peer);
}

TEST(RawSocket, ShutdownConnectAndCreateMapping)
{
    OpcUa_RawSocket s = OpcUa_P_Socket_Invalid;
    OpcUa_Boolean v6 = OpcUa_False;
    // Creates an unconnected socket; the last argument is both input and output, as the later
    // create that sets it first shows.
    ASSERT_EQ(OpcUa_P_RawSocket_Create(&s, OpcUa_True, OpcUa_True, &v6), OpcUa_Good);
    // Shutting down a socket that never connected is reported as an invalid state, not an argument
    // error.
    EXPECT_EQ(OpcUa_P_RawSocket_Shutdown(s, SHUT_RDWR), OpcUa_BadInvalidState); // not connected
    EXPECT_EQ(OpcUa_P_RawSocket_Connect(s, 4840, "opc.example"), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_RawSocket_Connect(OpcUa_P_Socket_Invalid, 4840, "127.0.0.1"), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_RawSocket_Close(s), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_RawSocket_Shutdown(-1, SHUT_RDWR), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_RawSocket_Create(nullptr, 0, 0, &v6), OpcUa_BadInvalidArgument);
    // "localhost" connects to 127.0.0.1; a non-blocking connect is pending.
    Listener listener;
    ASSERT_EQ(OpcUa_P_RawSocket_Create(&s, OpcUa_True, OpcUa_False, &v6), OpcUa_Good);
    ASSERT_EQ(OpcUa_P_RawSocket_SetBlockMode(s, OpcUa_False), OpcUa_Good);
    OpcUa_StatusCode c = OpcUa_P_RawSocket_Connect(s, listener.Port(), "localhost");
    // A non-blocking connect on loopback may complete at once or still be pending.
    EXPECT_TRUE(c == OpcUa_BadWouldBlock || c == OpcUa_Good);
    int peer = listener.Accept();
    EXPECT_GE(peer, 0);
    close(peer);
    EXPECT_EQ(OpcUa_P_RawSocket_Close(s), OpcUa_Good);
    // Dual stack where the system has it.
    v6 = OpcUa_True;
    // Asks for IPv6 through the in-out flag; the create succeeds whether or not the system has it.
    ASSERT_EQ(OpcUa_P_RawSocket_Create(&s, OpcUa_False, OpcUa_False, &v6), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_RawSocket_Close(s), OpcUa_Good);
}

TEST(SocketManagerDescriptors, DescriptorZeroIsAValidSocket)
{
    Listener listener;
    OpcUa_SocketManager m = nullptr;
    ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 1, 0), OpcUa_Good);
    int savedStdin = dup(0);
    ASSERT_GE(savedStdin, 0);
    // With descriptor 0 free, the client's socket is the lowest free descriptor and receives 0.
    close(0);
    FakeTransport t;
    OpcUa_Socket s = nullptr;
    OpcUa_StatusCode status = OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr,
                                                                 nullptr, FakeTransport::Callback, nullptr, &t, &s);
    // Read before the assertion so that the descriptor number is known even if the create failed.
    const int fd = s != nullptr ? s->Socket : -2;
    ASSERT_EQ(status, OpcUa_Good);
    EXPECT_EQ(fd, 0);
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    OpcUa_Byte b = 42;
    send(peer, &b, 1, 0);
    // A socket on descriptor 0 is still served: its read event arrives and the byte is read.
    ASSERT_TRUE(t.WaitForBytes(1));
    errno = 0;
    EXPECT_EQ(OpcUa_P_Socket_GetLastError(s), OpcUa_Good);
    OpcUa_SocketManager_Delete(&m);
    close(peer);
    // Gives the process its saved standard input back on descriptor 0.
    dup2(savedStdin, 0);
    close(savedStdin);
}

TEST(SocketManagerDescriptors, DescriptorsAbove1023AreServed)
{
    // Push the next descriptor past 1023, where a select set would overrun.
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlimit saved = limit;
    // Raises the soft limit to 1100 where the hard limit allows it: room for fillers up to 1030
    // plus the test's own descriptors.
    if (limit.rlim_cur < 1100)
    {
        limit.rlim_cur = limit.rlim_max < 1100 ? limit.rlim_max : 1100;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    if (limit.rlim_cur < 1100)
    {
        GTEST_SKIP() << "descriptor limit below 1100";
    }
    Listener listener;
    OpcUa_SocketManager m = nullptr;
    // Created before the fillers, so its own descriptors stay low.
    ASSERT_EQ(OpcUa_P_SocketManager_Create(&m, 1, 0), OpcUa_Good);
    std::vector<int> filler;
    // Fills every free descriptor below 1030, so the client's socket must receive a higher number.
    for (int fd = dup(1); fd >= 0 && fd < 1030; fd = dup(1))
    {
        filler.push_back(fd);
    }
    FakeTransport t;
    OpcUa_Socket s = nullptr;
    ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(m, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, nullptr, &t, &s),
              OpcUa_Good);
    // The fillers are closed once the socket exists; its descriptor number stays high.
    for (int fd : filler)
    {
        close(fd);
    }
    // At 1024 or more a select set would overrun, so the read below shows the manager serves such
    // a socket.
    EXPECT_GE(s->Socket, 1024);
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    OpcUa_Byte b = 9;
    send(peer, &b, 1, 0);
    EXPECT_TRUE(t.WaitForBytes(1));
    OpcUa_SocketManager_Delete(&m);
    close(peer);
    // Puts back the original descriptor limit.
    setrlimit(RLIMIT_NOFILE, &saved);
}

TEST_F(ManagerFixture, DeletingTheManagerFromItsOwnCallbackIsRefused)
{
    // It would wait for its own thread; the call returns and the manager
    // keeps serving.
    t.SetHandler([&](OpcUa_Socket, OpcUa_UInt32 event) -> OpcUa_StatusCode {
        if (event == OPCUA_SOCKET_CONNECT_EVENT)
        {
            // Deleting through a copy leaves the fixture's handle untouched, so TearDown still
            // deletes the manager.
            OpcUa_SocketManager copy = manager;
            OpcUa_SocketManager_Delete(&copy);
            // The refused delete leaves the handle as it was.
            EXPECT_EQ(copy, manager);
        }
        else if (event == OPCUA_SOCKET_READ_EVENT)
        {
            // s_ is stored only after Connect returns, but the read event comes later, after the
            // peer has sent.
            t.ReadAvailable(s_);
        }
        return OpcUa_Good;
    });
    s_ = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    OpcUa_Byte b = 3;
    send(peer, &b, 1, 0);
    // The byte is still delivered after the refused delete, so the manager kept serving.
    EXPECT_TRUE(t.WaitForBytes(1));
    close(peer);
}

TEST_F(ManagerFixture, IdleSocketGetsTimeoutEventsAndStaysOpen)
{
    // No socket of the stack sets an idle time-out; the manager still keeps
    // the rule for records that have one.
    OpcUa_Socket s = Connect(t, listener.Url());
    int peer = listener.Accept();
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // Both fields are changed under the manager mutex, which the network thread holds while it
    // applies the idle rule.
    OpcUa_P_Mutex_Lock(manager->Mutex);
    s->IdleTimeout = 1;
    // A time-out of 1 second and activity 2 seconds ago make the socket idle at the next check.
    s->LastActivity = OpcUa_P_GetTickCount() / 1000 - 2;
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    (void)OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_NEED_BUFFER);
    ASSERT_TRUE(t.WaitForEvent(OPCUA_SOCKET_TIMEOUT_EVENT));
    // A time-out event leaves the socket open.
    EXPECT_EQ(FlagsOf(s) & OPCUA_SOCKET_FLAG_CLOSED, 0u);
    close(peer);
}

// Two connected sockets, A before B, on the static manager, which only its
// caller serves: a pass runs exactly when the test asks for it.
class IdleRuleFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Three sockets, of which the two clients take the first free records in order, A before
        // B.
        ASSERT_EQ(OpcUa_P_SocketManager_Create(nullptr, 3, 0), OpcUa_Good);
        ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(nullptr, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                     FakeTransport::Callback, nullptr, &a, &sa),
                  OpcUa_Good);
        peerA = listener.Accept();
        ASSERT_EQ(OpcUa_P_SocketManager_CreateClient(nullptr, listener.Url().c_str(), 0, nullptr, nullptr, nullptr,
                                                     FakeTransport::Callback, nullptr, &b, &sb),
                  OpcUa_Good);
        peerB = listener.Accept();
        ASSERT_GE(peerA, 0);
        ASSERT_GE(peerB, 0);
        // Serves passes until both connect events have arrived, and the assertions below check
        // each came once.
        ServeUntil([&] { return a.Count(OPCUA_SOCKET_CONNECT_EVENT) > 0 && b.Count(OPCUA_SOCKET_CONNECT_EVENT) > 0; });
        ASSERT_EQ(a.Count(OPCUA_SOCKET_CONNECT_EVENT), 1u);
        ASSERT_EQ(b.Count(OPCUA_SOCKET_CONNECT_EVENT), 1u);
    }

    void TearDown() override
    {
        // Deleting the static manager closes both clients before their peers are closed.
        OpcUa_SocketManager_Delete(nullptr);
        for (int peer : {peerA, peerB})
        {
            // A test that reset a peer sets it to -1, so it is not closed twice.
            if (peer >= 0)
            {
                close(peer);
            }
        }
    }

    // Serves single passes until `done` holds (or a bound of passes).
    template <typename Pred>
    void ServeUntil(Pred done)
    {
        // At most 100 passes of up to 100 ms each bound a test whose condition never holds.
        for (int i = 0; i < 100 && !done(); ++i)
        {
            // Each call runs one pass on this thread, so events are delivered only here.
            ASSERT_EQ(OpcUa_P_SocketManager_Serve(nullptr, 100, OpcUa_True), OpcUa_Good);
        }
    }

    // Waits in a callback until the second of the tick has changed, then
    // writes B, so that B's activity is stamped with a later second than
    // any time read before the callback.
    void WriteBInTheNextSecond()
    {
        // The second is tick milliseconds divided by 1000, as the idle rule uses it.
        const OpcUa_UInt32 second = OpcUa_P_GetTickCount() / 1000;
        // Waits until the next second begins, so B's write is stamped later than any time read
        // before the callback.
        EXPECT_TRUE(Eventually([&] { return OpcUa_P_GetTickCount() / 1000 != second; }));
        EXPECT_EQ(OpcUa_P_Socket_Write(sb, reinterpret_cast<const OpcUa_Byte*>("x"), 1, OpcUa_False), 1);
    }

    Listener listener;
    FakeTransport a;
    FakeTransport b;
    OpcUa_Socket sa = nullptr;
    OpcUa_Socket sb = nullptr;
    int peerA = -1;
    int peerB = -1;
};

// The idle rule runs after a pass's except events, whose callbacks run
// without the manager's lock: another socket written meanwhile is stamped
// with a later second than a time read before them, and the difference must
// not wrap to a time-out of a socket that has just been active.
TEST_F(IdleRuleFixture, ActivityStampedDuringTheExceptEventsIsNoIdleTimeOut)
{
    // A time-out of 1000 seconds: B can time out only if its idle time is computed far too large.
    sb->IdleTimeout = 1000;
    a.SetHandler([&](OpcUa_Socket, OpcUa_UInt32 event) {
        if (event == OPCUA_SOCKET_EXCEPT_EVENT)
        {
            // A's except callback runs without the manager lock, so B's activity is stamped during
            // it.
            WriteBInTheNextSecond();
        }
        return OpcUa_Good;
    });
    // The reset makes A's next pass deliver an except event.
    ResetAndClose(peerA);
    // Already closed by ResetAndClose, so TearDown skips it.
    peerA = -1;
    ServeUntil([&] { return a.Count(OPCUA_SOCKET_EXCEPT_EVENT) > 0; });
    ASSERT_EQ(a.Count(OPCUA_SOCKET_EXCEPT_EVENT), 1u);
    // If the rule used a time read before the callback, say 100, with B stamped 101, then in
    // unsigned arithmetic 100 - 101 would wrap to the largest value, far above 1000, and B would
    // time out.
    EXPECT_EQ(b.Count(OPCUA_SOCKET_TIMEOUT_EVENT), 0u);
}

// The same within the idle rule: A's time-out callback runs without the
// lock too, and B, after A in the records, is judged after it.
TEST_F(IdleRuleFixture, ActivityStampedDuringAnEarlierTimeOutIsNoIdleTimeOut)
{
    // The static manager has no thread, so fields set here are seen by the next pass this thread
    // runs.
    sb->IdleTimeout = 1000;
    bool first = true;
    a.SetHandler([&](OpcUa_Socket, OpcUa_UInt32 event) {
        // Only A's first time-out writes B, so the wait for the next second happens once.
        if (event == OPCUA_SOCKET_TIMEOUT_EVENT && first)
        {
            first = false;
            WriteBInTheNextSecond();
        }
        return OpcUa_Good;
    });
    sa->IdleTimeout = 1;
    // Makes A idle at the first check; A comes before B in the records, so its callback runs
    // before B is judged.
    sa->LastActivity = OpcUa_P_GetTickCount() / 1000 - 2;
    ServeUntil([&] { return a.Count(OPCUA_SOCKET_TIMEOUT_EVENT) > 0; });
    ASSERT_EQ(a.Count(OPCUA_SOCKET_TIMEOUT_EVENT), 1u);
    // B, stamped during A's callback, is judged after it and must not be taken for idle.
    EXPECT_EQ(b.Count(OPCUA_SOCKET_TIMEOUT_EVENT), 0u);
}
