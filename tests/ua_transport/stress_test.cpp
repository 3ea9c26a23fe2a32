// Token renewals at a very short interval racing requests, Disconnect and
// Delete, many times over: no deadlock, no race (ThreadSanitizer), every
// request whose EndSendRequest succeeded completed exactly once.
#include "transport_fixture.h"

#include <memory>
#include <random>

namespace uatcp {
namespace {

// Answers renewals and requests until the connection ends.
Step Serve()
{
    return [](Peer& p) {
        for (;;)
        {
            Chunk c;
            if (!p.ReadChunk(&c))
            {
                return false;
            }
            if (c.type == "OPN")
            {
                p.tokenId++;
                if (!p.Write(OpnResponse(p, c.requestId, 1)))
                {
                    return false;
                }
            }
            else if (c.type == "MSG" && c.letter == 'F')
            {
                if (!p.Write(MsgChunk(p, 'F', c.requestId, GetEndpointsResponseBody(1))))
                {
                    return false;
                }
            }
            else if (c.type == "CLO")
            {
                return false;
            }
        }
    };
}

struct RenewSeam
{
    RenewSeam() { OpcUa_SecureConnection_SetMinRenewInterval(3); }
    ~RenewSeam() { OpcUa_SecureConnection_SetMinRenewInterval(OpcUa_SecureConnection_MinRenewInterval); }
};

TEST(SecureConnectionStress, RenewalsRacingRequestsDisconnectAndDelete)
{
    RenewSeam seam;
    std::mt19937 random(12345);
    size_t renewals = 0;
    for (int i = 0; i < 30; ++i)
    {
        Peer peer({ExpectHello(), SendAck(), ExpectOpn(), SendOpn(1), Serve()});
        std::vector<std::unique_ptr<Call>> calls;
        std::vector<OpcUa_StatusCode> ends;
        {
            Client client;
            ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
            std::atomic<bool> stop{false};
            std::thread sender([&] {
                while (!stop.load())
                {
                    auto call = std::make_unique<Call>();
                    OpcUa_StatusCode status = client.SendGetEndpoints(*call, 2000);
                    ends.push_back(status);
                    if (OpcUa_IsBad(status))
                    {
                        calls.push_back(std::move(call));
                        break;
                    }
                    call->Wait(std::chrono::milliseconds(2000));
                    calls.push_back(std::move(call));
                }
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(random() % 300));
            bool disconnect = (i % 3) != 0;
            if (disconnect)
            {
                (void)client.Disconnect();
            }
            stop = true;
            sender.join();
            renewals += client.events().Count(OpcUa_ConnectionEvent_TokenRenewed);
            client.Delete();
        }
        ASSERT_EQ(ends.size(), calls.size());
        for (size_t k = 0; k < calls.size(); ++k)
        {
            EXPECT_EQ(calls[k]->Completions(), OpcUa_IsGood(ends[k]) ? 1 : 0) << "iteration " << i << " call " << k;
        }
    }
    EXPECT_GT(renewals, 0u);
}

TEST(SecureConnectionStress, DeleteWhileOpenWithRenewalsInFlight)
{
    RenewSeam seam;
    for (int i = 0; i < 30; ++i)
    {
        Peer peer({ExpectHello(), SendAck(), ExpectOpn(), SendOpn(1), Serve()});
        Client client;
        ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
        client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, static_cast<size_t>(1 + i % 3),
                                  std::chrono::milliseconds(2000));
        // The transport goes first (as the channel deletes them); the secure
        // connection learns it and its renewals stop touching it.
        client.Delete();
    }
}


// The transport is disconnected from the owner's thread while the network
// thread reads a chunk that arrives a few bytes at a time: the request ends
// once, and the read handler takes the socket handle it traces under its
// mutex (Disconnect changes it under that mutex).
TEST(TcpConnectionStress, DisconnectWhileAChunkTrickles)
{
    for (int i = 0; i < 10; ++i)
    {
        std::mutex m;
        std::condition_variable cv;
        bool trickling = false;
        Step announce = [&](Peer&) {
            std::lock_guard<std::mutex> lock(m);
            trickling = true;
            cv.notify_all();
            return true;
        };
        // The first bytes go before the announcement, so the read handler
        // has already waited for more when the disconnect comes.
        auto chunk = std::make_shared<Bytes>();
        Step head = [chunk](Peer& p) {
            *chunk = MsgChunk(p, 'F', p.Last("MSG")->requestId, GetEndpointsResponseBody(4));
            for (size_t k = 0; k < 10; ++k)
            {
                if (!p.Write(Bytes{(*chunk)[k]}) || !p.Sleep(std::chrono::milliseconds(1)))
                {
                    return false;
                }
            }
            return true;
        };
        Step tail = SendSlowly([chunk](Peer&) { return Bytes(chunk->begin() + 10, chunk->end()); },
                               std::chrono::milliseconds(1));
        Peer peer(OpenChannel() + std::vector<Step>{ExpectMsg(), head, announce, tail});
        Client client;
        ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
        Call call;
        ASSERT_EQ(client.SendGetEndpoints(call), OpcUa_Good);
        {
            std::unique_lock<std::mutex> lock(m);
            ASSERT_TRUE(cv.wait_for(lock, kWait, [&] { return trickling; }));
        }
        EXPECT_EQ(OpcUa_Connection_Disconnect(client.Tcp(), OpcUa_True), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        client.Delete();
        EXPECT_EQ(call.Completions(), 1);
    }
}

// A gate a peer's script waits at until the test opens it.
struct Gate
{
    std::mutex m;
    std::condition_variable cv;
    bool open = false;
    void Open()
    {
        std::lock_guard<std::mutex> lock(m);
        open = true;
        cv.notify_all();
    }
    bool Wait()
    {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, kWait, [&] { return open; });
    }
};

// A request whose first chunk already went out is aborted because its
// connection is gone (as the channel does after a failed write) while the
// peer closes that connection: before the close reaches the client, just
// after the peer sent it, or racing it. Whichever end sees it first, the
// owner hears event 3 exactly once and the other pending request (no
// time-out) ends with BadDisconnect at once.
TEST(SecureConnectionStress, AbortOfAUsedStreamAndThePeersCloseEndTheConnectionOnce)
{
    enum Order { AbortFirst, PeerClosed, Racing };
    for (int i = 0; i < 200; ++i)
    {
        const Order order = static_cast<Order>(i % 3);
        SCOPED_TRACE("round " + std::to_string(i) + " order " + std::to_string(order));
        Gate aborted;
        Step readFirstChunk = [](Peer& p) {
            Chunk c;
            return p.ReadChunk(&c) && c.type == "MSG" && c.letter == 'C';
        };
        Step waitForAbort = [&aborted, order](Peer&) { return order != AbortFirst || aborted.Wait(); };
        Peer peer(OpenChannel() + std::vector<Step>{ExpectMsg(), readFirstChunk, waitForAbort});
        Client client;
        ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
        Call pending;
        ASSERT_EQ(client.SendGetEndpoints(pending, 0), OpcUa_Good);

        OpcUa_Stream* stream = nullptr;
        ASSERT_EQ(OpcUa_Connection_BeginSendRequest(client.Secure(), &stream), OpcUa_Good);
        // More than one chunk: the first is sent, the rest waits. The stream
        // (and the send mutex with it) is held until the abort below; the
        // network thread's own disconnect handling waits for it.
        const Bytes body(70000, 0x5A);
        EXPECT_EQ(OpcUa_Stream_Write(stream, body.data(), static_cast<OpcUa_UInt32>(body.size())), OpcUa_Good);
        if (order == PeerClosed)
        {
            EXPECT_TRUE(peer.Finished());
        }
        EXPECT_EQ(OpcUa_Connection_AbortSendRequest(client.Secure(), OpcUa_BadDisconnect, nullptr, &stream), OpcUa_Good);
        aborted.Open();

        OpcUa_StatusCode status = OpcUa_Good;
        ASSERT_TRUE(client.events().Wait(OpcUa_ConnectionEvent_Disconnect, &status));
        EXPECT_EQ(status, OpcUa_BadDisconnect);
        ASSERT_TRUE(pending.Wait());
        EXPECT_EQ(pending.Status(), OpcUa_BadDisconnect);
        EXPECT_TRUE(peer.Finished());
        client.Delete();
        EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_Disconnect), 1u);
        EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_UnexpectedError), 0u);
        EXPECT_EQ(pending.Completions(), 1);
        if (HasFailure())
        {
            break;
        }
    }
}

// The token handed out is a copy: a renewal installs a new current token
// without changing what an earlier caller holds.
TEST(SecureConnectionStress, SecurityTokenIsACopyThatRenewalsLeaveAlone)
{
    RenewSeam seam;
    Peer peer({ExpectHello(), SendAck(), ExpectOpn(), SendOpn(1), Serve()});
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    OpcUa_ChannelSecurityToken first{};
    ASSERT_EQ(OpcUa_SecureConnection_GetSecurityToken(client.Secure(), &first), OpcUa_Good);
    ASSERT_TRUE(client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, 2));
    OpcUa_ChannelSecurityToken now{};
    ASSERT_EQ(OpcUa_SecureConnection_GetSecurityToken(client.Secure(), &now), OpcUa_Good);
    EXPECT_EQ(first.TokenId, 1u);
    EXPECT_GT(now.TokenId, first.TokenId);
    EXPECT_EQ(now.ChannelId, first.ChannelId);
    EXPECT_EQ(OpcUa_SecureConnection_GetSecurityToken(client.Secure(), nullptr), OpcUa_BadInvalidArgument);
    client.Delete();
}

// The owner deletes the transport before the secure connection above it.
// A transport that never connected (or was ended by someone else) tells
// the secure connection nothing, so its delete must not reach for it.
TEST(SecureConnectionStress, TransportDeletedFirstWhileTheSecureConnectionStillHoldsIt)
{
    {
        Client unused;
    }
    Peer peer(OpenChannel() + std::vector<Step>{Hold()});
    Client client;
    ASSERT_EQ(client.ConnectAndWait(peer.Url()), OpcUa_Good);
    EXPECT_EQ(OpcUa_Connection_Disconnect(client.Tcp(), OpcUa_False), OpcUa_Good);
    client.Delete();
}

} // namespace
} // namespace uatcp
