// The secure connection against the node-opcua server: Hello/Acknowledge
// with the server's real answer, OpenSecureChannel, GetEndpoints through
// BeginSendRequest/EndSendRequest, CloseSecureChannel, a request of several
// chunks, token renewals, and the secured policies.
#include "transport_fixture.h"

#include "opcua_configuration.h"

namespace uatcp {
namespace {

OpcUa_TcpConnection* Tcp(Client& client)
{
    return static_cast<OpcUa_TcpConnection*>(client.Tcp()->Handle);
}

TEST(NodeOpcua, NoneRoadHelloOpenRequestClose)
{
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    Client client;
    ASSERT_EQ(client.ConnectAndWait(server.Url()), OpcUa_Good);
    // The server's Acknowledge is adopted.
    EXPECT_EQ(Tcp(client)->ReceiveBufferSize, 65536u);
    EXPECT_EQ(Tcp(client)->SendBufferSize, 65536u);
    EXPECT_EQ(Tcp(client)->MaxMessageSize, 16777216u);
    EXPECT_EQ(Tcp(client)->MaxChunkCount, 256u);
    OpcUa_UInt32 channelId = 0;
    ASSERT_EQ(OpcUa_SecureConnection_GetChannelId(client.Secure(), &channelId), OpcUa_Good);
    EXPECT_NE(channelId, 0u);

    Call call;
    ASSERT_EQ(client.SendGetEndpoints(call, 10000, 0, server.Url()), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    EXPECT_EQ(call.ResponseTypeId(), OpcUa_GetEndpointsResponse_EncodeableType.TypeId);
    EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
    EXPECT_GT(call.Endpoints(), 0);

    EXPECT_EQ(client.Disconnect(), OpcUa_Good);
    OpcUa_StatusCode status = OpcUa_Bad;
    ASSERT_TRUE(client.events().Wait(OpcUa_ConnectionEvent_Disconnect, &status));
    EXPECT_EQ(status, OpcUa_Good);
    client.Delete();
    EXPECT_EQ(call.Completions(), 1);
}

TEST(NodeOpcua, RequestOfSeveralChunksIsAccepted)
{
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    Client client;
    ASSERT_EQ(client.ConnectAndWait(server.Url()), OpcUa_Good);
    Call call;
    ASSERT_EQ(client.SendGetEndpoints(call, 10000, 150 * 1024, server.Url()), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    EXPECT_EQ(call.ResponseTypeId(), OpcUa_GetEndpointsResponse_EncodeableType.TypeId);
    EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
    // And the channel goes on working.
    Call next;
    ASSERT_EQ(client.SendGetEndpoints(next, 10000, 0, server.Url()), OpcUa_Good);
    ASSERT_TRUE(next.Wait());
    EXPECT_EQ(next.Status(), OpcUa_Good);
}

TEST(NodeOpcua, TwoRenewalsWithRequestsBeforeBetweenAndAfter)
{
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    Client client;
    Security security;
    security.lifetime = 3000;
    ASSERT_EQ(client.ConnectAndWait(server.Url(), security), OpcUa_Good);
    auto request = [&] {
        Call call;
        ASSERT_EQ(client.SendGetEndpoints(call, 10000, 0, server.Url()), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.Status(), OpcUa_Good);
        EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
    };
    request();
    ASSERT_TRUE(client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, 1, std::chrono::seconds(15)));
    request();
    ASSERT_TRUE(client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, 2, std::chrono::seconds(15)));
    request();
    OpcUa_UInt32 tokenId = 0;
    ASSERT_EQ(OpcUa_SecureConnection_GetCurrentTokenId(client.Secure(), &tokenId), OpcUa_Good);
    EXPECT_GE(tokenId, 2u);
    EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_Disconnect), 0u);
}

} // namespace
} // namespace uatcp
