// The secure connection against the node-opcua server: Hello/Acknowledge
// with the server's real answer, OpenSecureChannel, GetEndpoints through
// BeginSendRequest/EndSendRequest, CloseSecureChannel, a request of several
// chunks, token renewals, and the secured policies.
#include "transport_fixture.h"

#include "opcua_configuration.h"

#include <cstdlib>
#include <fstream>

namespace uatcp {
namespace {

// Reads the transport's Handle as an OpcUa_TcpConnection so the tests can look at the sizes the
// TCP layer settled on after Hello/Acknowledge. It relies on the Client's transport connection
// being the TCP one.
OpcUa_TcpConnection* Tcp(Client& client)
{
    return static_cast<OpcUa_TcpConnection*>(client.Tcp()->Handle);
}

TEST(NodeOpcua, NoneRoadHelloOpenRequestClose)
{
    NodeServer server;
    // When the node-opcua server could not be started, the test returns here and passes without
    // checking anything. Every test below keeps the same guard.
    if (!server.Ready())
    {
        return;
    }
    Client client;
    // ConnectAndWait returns the status of the whole connect, so Good means Hello/Acknowledge and
    // OpenSecureChannel have both finished before the sizes are read.
    ASSERT_EQ(client.ConnectAndWait(server.Url()), OpcUa_Good);
    // The server's Acknowledge is adopted.
    EXPECT_EQ(Tcp(client)->ReceiveBufferSize, 65536u);
    EXPECT_EQ(Tcp(client)->SendBufferSize, 65536u);
    EXPECT_EQ(Tcp(client)->MaxMessageSize, 16777216u);
    EXPECT_EQ(Tcp(client)->MaxChunkCount, 256u);
    OpcUa_UInt32 channelId = 0;
    // The channel id comes from the server's OpenSecureChannel response, so a nonzero value shows
    // it was taken over from that answer.
    ASSERT_EQ(OpcUa_SecureConnection_GetChannelId(client.Secure(), &channelId), OpcUa_Good);
    EXPECT_NE(channelId, 0u);

    Call call;
    // The third argument is the padding added to the request. Zero keeps this GetEndpoints request
    // small.
    ASSERT_EQ(client.SendGetEndpoints(call, kLongBound, 0, server.Url()), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    EXPECT_EQ(call.ResponseTypeId(), OpcUa_GetEndpointsResponse_EncodeableType.TypeId);
    EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
    // A positive count shows the response body was decoded, not only its header.
    EXPECT_GT(call.Endpoints(), 0);

    EXPECT_EQ(client.Disconnect(), OpcUa_Good);
    OpcUa_StatusCode status = OpcUa_Bad;
    // Disconnect only starts the close. The Disconnect event carries the final status, and waiting
    // for it keeps the client from being deleted mid-close.
    ASSERT_TRUE(client.events().Wait(OpcUa_ConnectionEvent_Disconnect, &status));
    EXPECT_EQ(status, OpcUa_Good);
    // Delete runs before the count is read, so a completion delivered during teardown would be
    // counted. Exactly one shows the finished call was not completed a second time.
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
    // 150 KiB of padding against the 65536-byte buffers from the Acknowledge makes the request at
    // least three chunks (153600 / 65536 is about 2.3), which the server must reassemble.
    ASSERT_EQ(client.SendGetEndpoints(call, kLongBound, 150 * 1024, server.Url()), OpcUa_Good);
    ASSERT_TRUE(call.Wait());
    EXPECT_EQ(call.Status(), OpcUa_Good);
    EXPECT_EQ(call.ResponseTypeId(), OpcUa_GetEndpointsResponse_EncodeableType.TypeId);
    EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
    // And the channel goes on working.
    Call next;
    // A small request after the large one checks that sequence numbers and request state stayed in
    // step after the chunked exchange.
    ASSERT_EQ(client.SendGetEndpoints(next, kLongBound, 0, server.Url()), OpcUa_Good);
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
    // A requested lifetime of 3000 ms makes renewals come within seconds, so two of them can be
    // awaited here.
    security.lifetime = 3000;
    ASSERT_EQ(client.ConnectAndWait(server.Url(), security), OpcUa_Good);
    // An ASSERT inside the lambda leaves only the lambda on failure. The test then goes on, and
    // the later checks still report.
    auto request = [&] {
        Call call;
        ASSERT_EQ(client.SendGetEndpoints(call, kLongBound, 0, server.Url()), OpcUa_Good);
        ASSERT_TRUE(call.Wait());
        EXPECT_EQ(call.Status(), OpcUa_Good);
        EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
    };
    request();
    // WaitCount waits until the total number of TokenRenewed events reaches the given count. The
    // second wait therefore needs a further renewal, not the first one again.
    ASSERT_TRUE(client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, 1));
    request();
    ASSERT_TRUE(client.events().WaitCount(OpcUa_ConnectionEvent_TokenRenewed, 2));
    request();
    OpcUa_UInt32 tokenId = 0;
    ASSERT_EQ(OpcUa_SecureConnection_GetCurrentTokenId(client.Secure(), &tokenId), OpcUa_Good);
    // Only a lower bound is checked: the server picks the token ids, and more renewals may have
    // happened by the time the id is read.
    EXPECT_GE(tokenId, 2u);
    // The renewals must have happened on the live connection without it dropping.
    EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_Disconnect), 0u);
}

// One secured configuration. name gives the test its suffix, policy is the security policy URI,
// and mode is 2 for Sign or 3 for SignAndEncrypt, as the table below names them.
struct Secured
{
    const char* name;
    const char* policy;
    OpcUa_Int32 mode;
};

// Lets gtest print a parameter by its name in failure messages instead of as raw bytes.
void PrintTo(const Secured& s, std::ostream* os)
{
    *os << s.name;
}

class NodeOpcuaSecured : public ::testing::TestWithParam<Secured>
{
};

// OPN and MSG of every secured policy and mode, with responses and requests
// of several chunks (8 KiB buffers make the GetEndpoints answer span chunks).
TEST_P(NodeOpcuaSecured, OpenRequestsOfSeveralChunksAndClose)
{
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    Credentials credentials = MakeClientCredentials(server.PkiDir());
    ASSERT_FALSE(credentials.certificate.empty());
    // The default chunk size is a process-wide setting. The old value is kept here and put back
    // after the inner block has destroyed the client.
    OpcUa_Int32 chunk = OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize;
    OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize = 8192;
    {
        Client client;
        Security security = SecuredWith(GetParam().policy, GetParam().mode, credentials, server.Certificate());
        EXPECT_EQ(client.ConnectAndWait(server.Url(), security), OpcUa_Good);
        // With zero padding the request is small and the response spreads over several 8 KiB
        // chunks. 40 KiB of padding makes the request itself at least five chunks.
        for (size_t padding : {size_t(0), size_t(40 * 1024)})
        {
            Call call;
            ASSERT_EQ(client.SendGetEndpoints(call, kLongBound, padding, server.Url()), OpcUa_Good);
            ASSERT_TRUE(call.Wait());
            // The status is streamed in hex so a failure shows the status code in its usual form.
            EXPECT_EQ(call.Status(), OpcUa_Good) << std::hex << call.Status();
            EXPECT_EQ(call.ServiceResult(), OpcUa_Good);
            // The padded request asks for a profile nobody offers.
            EXPECT_EQ(call.Endpoints() > 0, padding == 0);
        }
        EXPECT_EQ(client.Disconnect(), OpcUa_Good);
    }
    OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize = chunk;
}

// Each policy runs once with mode 2 and once with mode 3, and the names become the test names.
const Secured kSecured[] = {
    {"Basic128Rsa15Sign", kPolicyBasic128Rsa15, 2},
    {"Basic128Rsa15SignAndEncrypt", kPolicyBasic128Rsa15, 3},
    {"Basic256Sign", kPolicyBasic256, 2},
    {"Basic256SignAndEncrypt", kPolicyBasic256, 3},
};

// Builds each instance's name from Secured::name, so a failure names the policy and mode.
INSTANTIATE_TEST_SUITE_P(Policies, NodeOpcuaSecured, ::testing::ValuesIn(kSecured),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NodeOpcua, ServerOfferingOnlyNoneRefusesBasic256)
{
    // Per the test's name, the server started with these two "None" arguments offers only security
    // None, so a Basic256 SignAndEncrypt connect must fail.
    NodeServer server("None", "None");
    if (!server.Ready())
    {
        return;
    }
    Credentials credentials = MakeClientCredentials(server.PkiDir());
    Client client;
    OpcUa_StatusCode status =
        client.ConnectAndWait(server.Url(), SecuredWith(kPolicyBasic256, 3, credentials, server.Certificate()));
    // Only that the status is bad is checked; the exact code is not pinned.
    EXPECT_TRUE(OpcUa_IsBad(status)) << std::hex << status;
}

TEST(NodeOpcua, WrongServerCertificateIsRefused)
{
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    Credentials credentials = MakeClientCredentials(server.PkiDir());
    Client client;
    Security security;
    security.policy = kPolicyBasic256;
    security.mode = 3;
    security.clientCertificate = credentials.certificate;
    // The client certificate and key are made in the server's PKI folder. Only the expected server
    // certificate is changed below.
    security.clientKey = credentials.privateKey;
    // A certificate of the server's own key pair that is not the one the
    // server sends: the server can read our request, but its answer's sender
    // certificate is not the one we trust.
    std::string dir = server.PkiDir();
    std::string command = "cd '" + dir + "' && openssl req -x509 -new -key server/own/private/private_key.pem"
                          " -sha256 -days 2 -subj /CN=not-the-server -outform DER -out other.der >/dev/null 2>&1";
    // openssl must exit with 0, else other.der would be missing when it is read below.
    ASSERT_EQ(std::system(command.c_str()), 0);
    security.serverCertificate = ReadBytes(dir + "/other.der");
    // The connect must end with exactly BadCertificateInvalid, not just any bad status.
    EXPECT_EQ(client.ConnectAndWait(server.Url(), security), OpcUa_BadCertificateInvalid);
}

// The connect's PKI configuration: a Sign or SignAndEncrypt channel opens
// only when the trust list made here holds the server's certificate (else
// the PKI's refusal ends the connect), a missing or unknown configuration
// is refused before anything is sent, and security None opens with an
// OpenSSL configuration whose trust list does not exist.
TEST(NodeOpcua, PkiConfigurationOfTheConnect)
{
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    const std::string dir = server.PkiDir();
    Credentials credentials = MakeClientCredentials(dir);
    ASSERT_FALSE(credentials.certificate.empty());
    // trusted gets a copy of the server certificate below, while untrusted stays empty. The same
    // server is then accepted by one trust list and refused by the other.
    const std::string trusted = dir + "/trusted";
    const std::string untrusted = dir + "/untrusted";
    ASSERT_EQ(std::system(("mkdir -p '" + trusted + "' '" + untrusted + "'").c_str()), 0);
    {
        std::ofstream out(trusted + "/server.der", std::ios::binary);
        out.write(reinterpret_cast<const char*>(server.Certificate().data()),
                  static_cast<std::streamsize>(server.Certificate().size()));
    }
    // One connect case. pki says whether a PKI configuration is given at all, type names its kind,
    // and trustedDir names its trust list folder.
    struct Case
    {
        const char* name;
        OpcUa_Int32 mode;
        bool pki;
        const char* type;
        std::string trustedDir;
        OpcUa_StatusCode connect; // the result of Connect
        OpcUa_StatusCode event;   // the status of event 1 when Connect went on
    } cases[] = {
        {"SignTrusted", 2, true, "OpenSSL", trusted, OpcUa_GoodCompletesAsynchronously, OpcUa_Good},
        {"SignAndEncryptTrusted", 3, true, "OpenSSL", trusted, OpcUa_GoodCompletesAsynchronously, OpcUa_Good},
        {"SignUntrusted", 2, true, "OpenSSL", untrusted, OpcUa_GoodCompletesAsynchronously,
         OpcUa_BadCertificateUntrusted},
        {"SignAndEncryptUntrusted", 3, true, "OpenSSL", untrusted, OpcUa_GoodCompletesAsynchronously,
         OpcUa_BadCertificateUntrusted},
        {"NoConfiguration", 3, false, "None", "", OpcUa_BadInvalidArgument, 0},
        {"UnknownKind", 3, true, "WIN32", trusted, OpcUa_BadNotSupported, 0},
        {"NoneWithoutTrustListFolder", 1, true, "OpenSSL", dir + "/no/such/folder/", OpcUa_GoodCompletesAsynchronously,
         OpcUa_Good},
    };
    for (const Case& c : cases)
    {
        // Adds the case name to every failure inside this iteration.
        SCOPED_TRACE(c.name);
        Client client;
        Security security;
        security.mode = c.mode;
        // Mode 1 is None: policy, certificates and key stay unset, so only the PKI settings differ
        // from a plain connect.
        if (c.mode != 1)
        {
            security.policy = kPolicyBasic256;
            security.clientCertificate = credentials.certificate;
            security.clientKey = credentials.privateKey;
            security.serverCertificate = server.Certificate();
        }
        security.pki = c.pki;
        security.pkiType = c.type;
        security.trustedDir = c.trustedDir;
        // Connect itself reports refusals found before anything is sent.
        // GoodCompletesAsynchronously means the outcome arrives later as the Connect event.
        ASSERT_EQ(client.Connect(server.Url(), security), c.connect);
        if (c.connect != OpcUa_GoodCompletesAsynchronously)
        {
            // A connect refused up front must not also raise a Connect event.
            EXPECT_EQ(client.events().Count(OpcUa_ConnectionEvent_Connect), 0u);
            continue;
        }
        OpcUa_StatusCode status = OpcUa_Bad;
        ASSERT_TRUE(client.events().Wait(OpcUa_ConnectionEvent_Connect, &status));
        EXPECT_EQ(status, c.event) << std::hex << status;
        // Only channels that opened are used for a request and closed. Failed ones are left to the
        // Client going out of scope.
        if (OpcUa_IsGood(status))
        {
            Call call;
            ASSERT_EQ(client.SendGetEndpoints(call, kLongBound, 0, server.Url()), OpcUa_Good);
            ASSERT_TRUE(call.Wait());
            EXPECT_EQ(call.Status(), OpcUa_Good);
            EXPECT_EQ(client.Disconnect(), OpcUa_Good);
        }
    }
}

// Writes the fuzz seeds of fuzz/ua_transport: what node-opcua sends in a
// None exchange (Acknowledge, OpenSecureChannel response, GetEndpoints
// responses in one chunk and in several). Runs only when
// KV_UA_WRITE_TRANSPORT_SEEDS names the corpus folder.
TEST(NodeOpcua, RecordExchangeAsFuzzSeeds)
{
    const char* out = std::getenv("KV_UA_WRITE_TRANSPORT_SEEDS");
    if (out == nullptr)
    {
        // GTEST_SKIP returns from the test, so nothing below runs without the variable.
        GTEST_SKIP() << "KV_UA_WRITE_TRANSPORT_SEEDS not set";
    }
    NodeServer server;
    if (!server.Ready())
    {
        return;
    }
    // The port is the text after the last colon of the server URL; a URL ending in ":4840" gives
    // 4840. The proxy is built on that port.
    int port = std::stoi(server.Url().substr(server.Url().rfind(':') + 1));
    // 65536 keeps the GetEndpoints response in one chunk and 8192 splits it, giving the two seeds
    // described above.
    for (OpcUa_Int32 chunk : {65536, 8192})
    {
        OpcUa_Int32 saved = OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize;
        OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize = chunk;
        Bytes recorded;
        {
            // The client talks to the proxy, which records what the server sends back. The
            // GetEndpoints request still names the server's own URL.
            RecordingProxy proxy(port);
            Client client;
            ASSERT_EQ(client.ConnectAndWait(proxy.Url()), OpcUa_Good);
            Call call;
            ASSERT_EQ(client.SendGetEndpoints(call, kLongBound, 0, server.Url()), OpcUa_Good);
            ASSERT_TRUE(call.Wait());
            ASSERT_EQ(call.Status(), OpcUa_Good);
            // The recording is read while the client and proxy are still alive, after the response
            // has arrived.
            recorded = proxy.FromServer();
            client.Delete();
        }
        // Restored before the next pass sets its own chunk size.
        OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize = saved;
        // For example "node_none_8192" for the chunked pass.
        std::string name = "node_none_" + std::to_string(chunk);
        // secure_input_none gets the server's bytes as they came. tcp_framing gets the same bytes
        // behind one leading byte.
        std::ofstream secure(std::string(out) + "/secure_input_none/" + name, std::ios::binary);
        secure.write(reinterpret_cast<const char*>(recorded.data()), static_cast<std::streamsize>(recorded.size()));
        // The framing target's first byte picks the piece size: 64 here.
        Bytes framed = {0x3F};
        framed.insert(framed.end(), recorded.begin(), recorded.end());
        std::ofstream framing(std::string(out) + "/tcp_framing/" + name, std::ios::binary);
        framing.write(reinterpret_cast<const char*>(framed.data()), static_cast<std::streamsize>(framed.size()));
    }
}

} // namespace
} // namespace uatcp
