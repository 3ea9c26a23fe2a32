// The channel over its HTTPS transport against our HTTPS test peer
// (tests/ua_https/https_peer.js, bodies encoded by node-opcua) on loopback:
// for each HTTPS transport profile a connect that shows the server's
// certificate to the caller, a GetEndpoints through the service proxy and a
// disconnect; and a certificate the caller refuses fails the connect.
#include "../ua_https/peer_process.h"

#include <condition_variable>
#include <mutex>

#include "opcua_client.h"
#include "opcua_datetime.h"
#include "opcua_memory.h"
#include "opcua_serviceproxy.h"

namespace {

// What the caller's state callback saw. The peer's self-signed certificate
// fails the library's check (no trust list is given): the caller is asked
// with that failure and accepts with BadContinue (or refuses with its
// verifyReply), then is shown the accepted certificate with Good.
struct Events
{
    // Taken by the callback around each write, and by the tests before they read either vector.
    std::mutex m;
    // Holds one copy of the certificate bytes for each verify event that carried them. The tests
    // compare each copy with the peer's DER encoding.
    std::vector<std::vector<unsigned char>> certificates;
    // Every event the callback received, in arrival order, verify events included.
    std::vector<OpcUa_Channel_Event> events;
    // Returned when the library's own check failed. The default BadContinue accepts the
    // certificate, and a Bad code such as BadCertificateUntrusted refuses it.
    OpcUa_StatusCode verifyReply = OpcUa_BadContinue;

    // Records every event, copies the certificate out of a verify event's block and chooses the
    // answer from the library's status. Events other than verification are answered Good without
    // the block being read.
    static OpcUa_StatusCode OnState(OpcUa_Channel, OpcUa_Void* data, OpcUa_Channel_Event event,
                                    OpcUa_StatusCode status, OpcUa_Channel_SecurityTokenBlock* block)
    {
        auto* self = static_cast<Events*>(data);
        std::lock_guard<std::mutex> lock(self->m);
        self->events.push_back(event);
        if (event != OpcUa_Channel_Event_VerifyServerCertificate) return OpcUa_Good;
        EXPECT_NE(block, nullptr);
        // Only a block with TokenType 2 and a non-empty certificate is copied. A verify event
        // without one adds nothing and can leave certificates empty.
        if (block != nullptr && block->TokenType == 2 && block->ServerCertificate.Length > 0)
            self->certificates.emplace_back(block->ServerCertificate.Data,
                                            block->ServerCertificate.Data + block->ServerCertificate.Length);
        // A Good status is passed on as Good and a Bad one gets verifyReply. So the same callback
        // both answers the failed check and acknowledges the later showing.
        return OpcUa_IsGood(status) ? OpcUa_Good : self->verifyReply;
    }
};

// Parameterized by the transport profile name. The peer process, its certificate and its port are
// static and shared by every test of the suite.
class HttpsChannelTest : public ::testing::TestWithParam<const char*>
{
protected:
    static void SetUpTestSuite()
    {
        const std::string modules = uahttps::SourceDir() + "/../ua_server/node_modules/node-opcua-types";
        // Without the node-opcua types the peer is never started, so peer_ stays null and SetUp
        // skips or fails each test.
        if (access(modules.c_str(), F_OK) != 0) return;
        dir_ = new uahttps::TempDir();
        cert_ = new uahttps::Certificate(
            uahttps::MakeCertificate(dir_->Path(), "peer", "localhost", "DNS:localhost,IP:127.0.0.1"));
        peer_ = new uahttps::PeerProcess(
            {uahttps::SourceDir() + "/../ua_server/node", uahttps::SourceDir() + "/https_peer.js", cert_->certPem,
             cert_->keyPem},
            "LISTEN ");
        // The port is parsed from the peer's reported line with atoi. Text that is not a number
        // gives 0, which SetUp treats like a missing peer.
        port_ = std::atoi(peer_->Line().c_str());
    }
    static void TearDownTestSuite()
    {
        delete peer_;
        delete cert_;
        delete dir_;
        peer_ = nullptr;
    }
    void SetUp() override
    {
        // Mirrors the condition under which SetUpTestSuite gave up, so TearDown can use the same
        // test to decide whether the stack was started.
        if (peer_ == nullptr || port_ <= 0)
        {
            // FAIL returns from SetUp, so under CI the skip below is not reached and the missing
            // peer counts as a failure.
            if (getenv("CI") != nullptr) FAIL() << "node-opcua is not installed (scripts/deps.sh)";
            GTEST_SKIP() << "node-opcua is not installed (scripts/deps.sh)";
        }
        ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good);
        ASSERT_EQ(OpcUa_Channel_Create(&channel_, OpcUa_Channel_SerializerType_Binary), OpcUa_Good);
        OpcUa_Channel_SetWaitBound(channel_, 120000);
        ASSERT_EQ(OpcUa_String_AttachReadOnly(&policy_, OpcUa_SecurityPolicy_None), OpcUa_Good);
    }
    void TearDown() override
    {
        if (channel_ != nullptr) OpcUa_Channel_Delete(&channel_);
        if (peer_ != nullptr && port_ > 0) OpcUa_Client_StopStack();
    }

    // Connects with the caller's Events as the callback's data and the None policy, and on success
    // checks the token block the connect hands back. The status is returned for the test to
    // assert.
    OpcUa_StatusCode Connect(const std::string& url, const char* profile, Events& events)
    {
        OpcUa_Channel_SecurityTokenBlock* token = nullptr;
        OpcUa_StatusCode status =
            OpcUa_Channel_Connect(channel_, url.c_str(), profile, Events::OnState, &events, nullptr, nullptr, nullptr,
                                  nullptr, &policy_, 3600000, 1, &token, 120000);
        if (OpcUa_IsGood(status))
        {
            EXPECT_NE(token, nullptr);
            if (token != nullptr)
            {
                EXPECT_EQ(token->TokenType, 0);  // no secure channel over HTTPS
            }
        }
        return status;
    }

    static std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(port_) + path; }

    static uahttps::TempDir* dir_;
    static uahttps::Certificate* cert_;
    static uahttps::PeerProcess* peer_;
    static int port_;
    OpcUa_Channel channel_ = nullptr;
    OpcUa_String policy_{};
};

uahttps::TempDir* HttpsChannelTest::dir_ = nullptr;
uahttps::Certificate* HttpsChannelTest::cert_ = nullptr;
uahttps::PeerProcess* HttpsChannelTest::peer_ = nullptr;
int HttpsChannelTest::port_ = 0;

TEST_P(HttpsChannelTest, ConnectGetEndpointsAndDisconnect)
{
    Events events;
    ASSERT_EQ(Connect(Url("/ua"), GetParam(), events), OpcUa_Good);
    {
        std::lock_guard<std::mutex> lock(events.m);
        // Both calls of the callback, the failed check and the showing of the accepted
        // certificate, must carry the peer's certificate and nothing else.
        ASSERT_FALSE(events.certificates.empty());
        for (const auto& certificate : events.certificates) EXPECT_EQ(certificate, cert_->der);
    }

    OpcUa_RequestHeader header;
    OpcUa_RequestHeader_Initialize(&header);
    header.Timestamp = OpcUa_DateTime_UtcNow();
    header.TimeoutHint = 120000;
    // Kept as a named local for the whole test because endpointUrl, attached to it, is sent again
    // after the disconnect.
    const std::string url = Url("/ua");
    OpcUa_String endpointUrl{};
    ASSERT_EQ(OpcUa_String_AttachReadOnly(&endpointUrl, url.c_str()), OpcUa_Good);
    OpcUa_ResponseHeader response;
    OpcUa_ResponseHeader_Initialize(&response);
    OpcUa_Int32 count = 0;
    OpcUa_EndpointDescription* endpoints = nullptr;
    ASSERT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, &header, &endpointUrl, 0, nullptr, 0, nullptr, &response,
                                              &count, &endpoints),
              OpcUa_Good);
    EXPECT_EQ(response.ServiceResult, OpcUa_Good);
    // The peer offers two endpoints whose SecurityLevel equals their index, 0 and 1.
    ASSERT_EQ(count, 2);
    for (OpcUa_Int32 i = 0; i < count; ++i)
    {
        EXPECT_STREQ(OpcUa_String_GetRawString(&endpoints[i].Server.ApplicationName.Text), "HTTPS peer");
        EXPECT_EQ(endpoints[i].SecurityLevel, i);
        OpcUa_EndpointDescription_Clear(&endpoints[i]);
    }
    OpcUa_Memory_Free(endpoints);
    OpcUa_ResponseHeader_Clear(&response);

    EXPECT_EQ(OpcUa_Channel_Disconnect(channel_), OpcUa_Good);
    // After the disconnect a request fails and nothing more reaches the caller.
    OpcUa_ResponseHeader_Initialize(&response);
    EXPECT_TRUE(OpcUa_IsBad(OpcUa_ServiceProxy_GetEndpoints(channel_, &header, &endpointUrl, 0, nullptr, 0, nullptr,
                                                            &response, &count, &endpoints)));
    OpcUa_ResponseHeader_Clear(&response);
    std::lock_guard<std::mutex> lock(events.m);
    // Only verify events may appear, so neither GetEndpoints nor the disconnect reached the
    // callback.
    for (OpcUa_Channel_Event event : events.events) EXPECT_EQ(event, OpcUa_Channel_Event_VerifyServerCertificate);
}

INSTANTIATE_TEST_SUITE_P(Profiles, HttpsChannelTest,
                         ::testing::Values(OpcUa_TransportProfile_HttpsBinary, OpcUa_TransportProfile_HttpsSoapBinary),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return info.index == 0 ? std::string("Binary") : std::string("SoapXmlBinary");
                         });

TEST_P(HttpsChannelTest, ACertificateTheCallerRefusesFailsTheConnect)
{
    Events events;
    // A Bad reply to the failed check must make the connect itself return Bad.
    events.verifyReply = OpcUa_BadCertificateUntrusted;
    OpcUa_StatusCode status = Connect(Url("/ua"), GetParam(), events);
    EXPECT_TRUE(OpcUa_IsBad(status)) << std::hex << status;
    std::lock_guard<std::mutex> lock(events.m);
    // Exactly one certificate is recorded: the refused one, with no second showing after the
    // refusal.
    ASSERT_EQ(events.certificates.size(), 1u);
    EXPECT_EQ(events.certificates[0], cert_->der);
}

}  // namespace
