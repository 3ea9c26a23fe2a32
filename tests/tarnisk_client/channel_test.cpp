// The channel and the FindServers / GetEndpoints proxies over a fake
// connection: how each kind of completion reaches the caller, the bounded
// waits, and the argument checks that keep a request from being sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "fake_connection.h"
#include "opcua_client.h"
#include "opcua_serviceproxy.h"
#include "opcua_trace.h"

namespace {

// Every test here runs on a freshly started stack with one binary channel; Attach plugs the fake
// in as the channel's connection without going through Connect, and TearDown checks that deleting
// the channel left no channel registered.
class ChannelTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good);
        ASSERT_EQ(OpcUa_Channel_Create(&channel_, OpcUa_Channel_SerializerType_Binary), OpcUa_Good);
        // A generous bound keeps a request that is never completed from blocking a test forever;
        // AnUnansweredRequestEndsAtTheWaitBound lowers it.
        OpcUa_Channel_SetWaitBound(channel_, 60000);
        OpcUa_RequestHeader_Initialize(&header_);
        // This hint is later read back as the timeout the fake connection received, showing that
        // the header's hint is what reaches the transport.
        header_.TimeoutHint = 1234;
        OpcUa_ResponseHeader_Initialize(&responseHeader_);
        ASSERT_EQ(OpcUa_String_AttachReadOnly(&url_, "opc.tcp://fake:4840"), OpcUa_Good);
    }
    void TearDown() override
    {
        OpcUa_ResponseHeader_Clear(&responseHeader_);
        OpcUa_Channel_Delete(&channel_);
        // Counted after the delete, so a test that leaves a channel registered fails here.
        EXPECT_EQ(OpcUa_ProxyStub_GetChannelCount(), 0);
        OpcUa_Client_StopStack();
    }
    void Attach() { channel_->Connection = &fake_.record; }

    OpcUa_StatusCode GetEndpoints()
    {
        // No locales and no profile URIs; the outputs land in fixture fields so tests can check
        // whether they were written.
        return OpcUa_ServiceProxy_GetEndpoints(channel_, &header_, &url_, 0, nullptr, 0, nullptr, &responseHeader_,
                                               &count_, &endpoints_);
    }
    void FreeEndpoints()
    {
        // The endpoints_ check keeps a set count without an array from being dereferenced; with
        // the sentinel -7 the loop does not run at all.
        for (OpcUa_Int32 i = 0; i < count_ && endpoints_ != nullptr; ++i) OpcUa_EndpointDescription_Clear(&endpoints_[i]);
        OpcUa_Memory_Free(endpoints_);
        endpoints_ = nullptr;
    }

    OpcUa_Channel channel_ = nullptr;
    fake::Connection fake_;
    OpcUa_RequestHeader header_{};
    OpcUa_ResponseHeader responseHeader_{};
    OpcUa_String url_{};
    // Preset to -7 so a test can tell that the count output was never written.
    OpcUa_Int32 count_ = -7;
    OpcUa_EndpointDescription* endpoints_ = nullptr;
};

TEST_F(ChannelTest, AGetEndpointsResponseHandsOutTheEndpointsAndTheHintReachesTheConnection)
{
    Attach();
    OpcUa_GetEndpointsResponse response;
    OpcUa_GetEndpointsResponse_Initialize(&response);
    OpcUa_EndpointDescription endpoint;
    OpcUa_EndpointDescription_Initialize(&endpoint);
    endpoint.SecurityMode = 1;
    response.NoOfEndpoints = 1;
    // The response is only encoded and never cleared, so its array can point at a local endpoint.
    response.Endpoints = &endpoint;
    fake::Bytes bytes = fake::EncodeMessage(&response, OpcUa_GetEndpointsResponse_EncodeableType);
    // The completion runs inside EndSend, so it arrives before the proxy starts to wait.
    fake_.onSend = [&](fake::Connection& c) { (void)c.Complete(OpcUa_Good, &bytes); };

    ASSERT_EQ(GetEndpoints(), OpcUa_Good);
    EXPECT_EQ(count_, 1);
    ASSERT_NE(endpoints_, nullptr);
    EXPECT_EQ(endpoints_[0].SecurityMode, 1);
    EXPECT_EQ(fake_.timeout, 1234u);
    FreeEndpoints();
}

// Each completion that brings no usable GetEndpointsResponse, and what the
// caller sees: the outputs stay as they were unless a fault header arrives.
TEST_F(ChannelTest, CompletionsWithoutTheExpectedResponse)
{
    OpcUa_ServiceFault fault;
    OpcUa_ServiceFault_Initialize(&fault);
    fault.ResponseHeader.ServiceResult = OpcUa_BadNotImplemented;
    OpcUa_FindServersResponse foreign;
    OpcUa_FindServersResponse_Initialize(&foreign);
    const fake::Bytes faultBytes = fake::EncodeMessage(&fault, OpcUa_ServiceFault_EncodeableType);
    const fake::Bytes foreignBytes = fake::EncodeMessage(&foreign, OpcUa_FindServersResponse_EncodeableType);
    const fake::Bytes garbage = {0x01, 0x00, 0xFF, 0xFF};

    // completion is the status handed to the connection callback, response the optional encoded
    // body, expected the proxy's return value, and serviceResult what the response header must
    // hold afterwards.
    struct Case
    {
        const char* name;
        OpcUa_StatusCode completion;
        const fake::Bytes* response;
        OpcUa_StatusCode expected;
        OpcUa_StatusCode serviceResult;
    } cases[] = {
        {"good without a stream", OpcUa_Good, nullptr, OpcUa_BadUnknownResponse, OpcUa_Good},
        {"uncertain without a stream", OpcUa_Uncertain, nullptr, OpcUa_BadUnknownResponse, OpcUa_Good},
        {"waiting-for-response status", OpcUa_BadWaitingForResponse, nullptr, OpcUa_BadWaitingForResponse, OpcUa_Good},
        {"transport failure", OpcUa_BadDisconnect, nullptr, OpcUa_BadDisconnect, OpcUa_Good},
        {"service fault", OpcUa_Good, &faultBytes, OpcUa_Good, OpcUa_BadNotImplemented},
        {"response of another service", OpcUa_Good, &foreignBytes, OpcUa_BadUnknownResponse, OpcUa_Good},
        {"undecodable body", OpcUa_Good, &garbage, OpcUa_BadNotFound, OpcUa_Good},
    };
    Attach();
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Each case starts from the sentinel and a cleared header, so a fault header from an
        // earlier case cannot satisfy a later check.
        count_ = -7;
        OpcUa_ResponseHeader_Clear(&responseHeader_);
        // Capturing c by reference works because onSend runs inside GetEndpoints, while c is still
        // alive.
        fake_.onSend = [&](fake::Connection& f) { (void)f.Complete(c.completion, c.response); };
        OpcUa_StatusCode status = GetEndpoints();
        // For the undecodable body the exact code is left open; only its being Bad is required.
        if (c.expected == OpcUa_BadNotFound)
            EXPECT_TRUE(OpcUa_IsBad(status)) << std::hex << status;
        else
            EXPECT_EQ(status, c.expected) << std::hex << status;
        // Only the service-fault case writes the header (BadNotImplemented), while the call itself
        // returns Good.
        EXPECT_EQ(responseHeader_.ServiceResult, c.serviceResult);
        EXPECT_EQ(count_, -7);
        EXPECT_EQ(endpoints_, nullptr);
    }
}

// A peer that never answers: the wait ends at the channel's bound, and the
// completion that comes later (at the latest when the connection goes)
// frees the abandoned state.
TEST_F(ChannelTest, AnUnansweredRequestEndsAtTheWaitBound)
{
    Attach();
    OpcUa_Channel_SetWaitBound(channel_, 50);
    EXPECT_EQ(GetEndpoints(), OpcUa_BadTimeout);
    EXPECT_EQ(count_, -7);
    // After the timeout the request is still pending: the fake still holds the channel's callback,
    // which the late completion below then calls.
    ASSERT_NE(fake_.callback, nullptr);
    // The late answer from another thread finds the abandoned state.
    std::thread late([&] { (void)fake_.Complete(OpcUa_Good, nullptr); });
    late.join();

    // A second unanswered request is completed by the connection's delete.
    EXPECT_EQ(GetEndpoints(), OpcUa_BadTimeout);
}

TEST_F(ChannelTest, ACompletionFromTheNetworkThreadWakesTheWaiter)
{
    Attach();
    // Declared outside the lambda so the thread outlives onSend and can be joined after the wait.
    std::thread network;
    fake_.onSend = [&](fake::Connection& c) {
        // The completion comes from a thread other than the waiting one; its status,
        // BadConnectionClosed, is what the proxy returns.
        network = std::thread([&c] { (void)c.Complete(OpcUa_BadConnectionClosed, nullptr); });
    };
    EXPECT_EQ(GetEndpoints(), OpcUa_BadConnectionClosed);
    network.join();
}

TEST_F(ChannelTest, AFailedDisconnectLeavesNoCallbackBehind)
{
    Attach();
    fake_.disconnectResult = OpcUa_BadInvalidState;
    EXPECT_EQ(OpcUa_Channel_Disconnect(channel_), OpcUa_BadInvalidState);
    // The channel drops its notify callback even though the connection's disconnect failed.
    EXPECT_EQ(channel_->NotifyCallback, nullptr);
    // A later event of the connection reaches nobody (and no freed state).
    EXPECT_EQ(OpcUa_Channel_OnNotify(&fake_.record, channel_, OpcUa_ConnectionEvent_Disconnect, nullptr, nullptr,
                                     OpcUa_Good),
              OpcUa_Good);
}

TEST_F(ChannelTest, RequestsOnAChannelThatNeverConnected)
{
    // Without Attach the channel has no connection, so both a request and a disconnect report
    // BadServerNotConnected.
    EXPECT_EQ(GetEndpoints(), OpcUa_BadServerNotConnected);
    EXPECT_EQ(OpcUa_Channel_Disconnect(channel_), OpcUa_BadServerNotConnected);
}

// The checks of the proxies come before anything is sent.
TEST_F(ChannelTest, ProxyArgumentChecks)
{
    Attach();
    OpcUa_String locale{};
    OpcUa_Int32 n = -7;
    OpcUa_EndpointDescription* e = nullptr;
    OpcUa_ApplicationDescription* s = nullptr;
    // Each call breaks one rule: null request header, null URL, a locale count without a locale
    // array, a profile count without a profile array, null response header, null count output,
    // null servers output, and for BeginFindServers a null URL and a null callback.
    EXPECT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, nullptr, &url_, 0, nullptr, 0, nullptr, &responseHeader_, &n, &e),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, &header_, nullptr, 0, nullptr, 0, nullptr, &responseHeader_, &n, &e),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, &header_, &url_, 1, nullptr, 0, nullptr, &responseHeader_, &n, &e),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, &header_, &url_, 1, &locale, 2, nullptr, &responseHeader_, &n, &e),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, &header_, &url_, 0, nullptr, 0, nullptr, nullptr, &n, &e),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_GetEndpoints(channel_, &header_, &url_, 0, nullptr, 0, nullptr, &responseHeader_, nullptr, &e),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_FindServers(channel_, &header_, &url_, 0, nullptr, 0, nullptr, &responseHeader_, &n, nullptr),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_ServiceProxy_BeginFindServers(channel_, &header_, nullptr, 0, nullptr, 0, nullptr, nullptr, nullptr),
              OpcUa_BadInvalidArgument);
    // The fake counted no request and the count kept its sentinel, so every refusal happened
    // before anything was sent.
    EXPECT_EQ(fake_.requests, 0);
    EXPECT_EQ(n, -7);

    // A negative count with a null array passes the checks and is sent.
    fake_.onSend = [](fake::Connection& c) { (void)c.Complete(OpcUa_BadDisconnect, nullptr); };
    EXPECT_EQ(OpcUa_ServiceProxy_FindServers(channel_, &header_, &url_, -1, nullptr, 0, nullptr, &responseHeader_, &n, &s),
              OpcUa_BadDisconnect);
    EXPECT_EQ(fake_.requests, 1);
}

// Starts at BadWaitingForResponse so the test can tell that the callback has not run yet.
struct AsyncResult
{
    OpcUa_StatusCode status = OpcUa_BadWaitingForResponse;
    OpcUa_UInt32 typeId = 0;
};

// Records the completion status and the response's type id, then releases the decoded response
// itself through that type.
OpcUa_StatusCode OnAsyncResponse(OpcUa_Channel, OpcUa_Void* response, OpcUa_EncodeableType* type, OpcUa_Void* data,
                                 OpcUa_StatusCode status)
{
    auto* result = static_cast<AsyncResult*>(data);
    result->status = status;
    result->typeId = type != nullptr ? type->TypeId : 0;
    OpcUa_EncodeableObject_Delete(type, &response);
    return OpcUa_Good;
}

TEST_F(ChannelTest, AnAsynchronousRequestHandsTheFaultToItsCallback)
{
    Attach();
    OpcUa_ServiceFault fault;
    OpcUa_ServiceFault_Initialize(&fault);
    fault.ResponseHeader.ServiceResult = OpcUa_BadTimeout;
    fake::Bytes bytes = fake::EncodeMessage(&fault, OpcUa_ServiceFault_EncodeableType);
    AsyncResult result;
    ASSERT_EQ(OpcUa_ServiceProxy_BeginGetEndpoints(channel_, &header_, &url_, 0, nullptr, 0, nullptr, OnAsyncResponse,
                                                   &result),
              OpcUa_Good);
    // BeginGetEndpoints returns Good without completing, because onSend is empty and nothing has
    // answered yet.
    EXPECT_EQ(result.status, OpcUa_BadWaitingForResponse);
    // Completing inline runs OnAsyncResponse before Complete returns, so the result is set by the
    // next line.
    EXPECT_EQ(fake_.Complete(OpcUa_Good, &bytes), OpcUa_Good);
    EXPECT_EQ(result.status, OpcUa_Good);
    // The fault reaches the callback as a ServiceFault object with status Good, not as a failed
    // status.
    EXPECT_EQ(result.typeId, OpcUa_ServiceFault_EncodeableType.TypeId);
}

TEST_F(ChannelTest, ConnectRefusesWhatNoTransportFits)
{
    OpcUa_Channel_SecurityTokenBlock* token = nullptr;
    OpcUa_String policy{};
    ASSERT_EQ(OpcUa_String_AttachReadOnly(&policy, OpcUa_SecurityPolicy_None), OpcUa_Good);
    // Only URL, transport profile and mode vary between calls; the six nullptr arguments stay null
    // throughout.
    auto connect = [&](const char* url, const char* profile, OpcUa_Int32 mode) {
        return OpcUa_Channel_Connect(channel_, url, profile, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                     &policy, 3600000, mode, &token, 0xFFFFFFFFu);
    };
    EXPECT_EQ(connect("ftp://127.0.0.1:4840", OpcUa_TransportProfile_UaTcp, 1), OpcUa_BadNotSupported);
    EXPECT_EQ(connect("opc.tc", OpcUa_TransportProfile_UaTcp, 1), OpcUa_BadNotSupported);
    // The scheme in any case reaches the UA TCP checks (here the missing
    // certificates), not the refusal of an unknown scheme.
    EXPECT_EQ(connect("OPC.TCP://127.0.0.1:4840", OpcUa_TransportProfile_UaTcp, 2), OpcUa_BadInvalidArgument);
    // Upper-case HTTPS is still refused under the UA TCP profile, and an opc.tcp URL is refused
    // under the HTTPS binary profile.
    EXPECT_EQ(connect("HTTPS://127.0.0.1:4840", OpcUa_TransportProfile_UaTcp, 1), OpcUa_BadNotSupported);
    EXPECT_EQ(connect("opc.tcp://127.0.0.1:4840", OpcUa_TransportProfile_HttpsBinary, 1), OpcUa_BadNotSupported);
    EXPECT_EQ(connect("http://127.0.0.1:4840", OpcUa_TransportProfile_UaTcp, 1), OpcUa_BadNotSupported);
    EXPECT_EQ(connect("", OpcUa_TransportProfile_UaTcp, 1), OpcUa_BadNotSupported);
    EXPECT_EQ(connect("opc.tcp://127.0.0.1:4840", OpcUa_TransportProfile_UaTcp, 2), OpcUa_BadInvalidArgument);
    // None of the refused connects produced a token or left a connection on the channel.
    EXPECT_EQ(token, nullptr);
    EXPECT_EQ(channel_->Connection, nullptr);
    // The asynchronous connect, given a callback but the same null arguments, is refused with
    // BadInvalidArgument too.
    EXPECT_EQ(OpcUa_Channel_BeginConnect(channel_, "opc.tcp://127.0.0.1:4840", OpcUa_TransportProfile_UaTcp, nullptr,
                                         nullptr, nullptr, nullptr, &policy, 3600000, 1, 0,
                                         [](OpcUa_Channel, OpcUa_Void*, OpcUa_Channel_Event, OpcUa_StatusCode,
                                            OpcUa_Channel_SecurityTokenBlock*) -> OpcUa_StatusCode { return 0; },
                                         nullptr),
              OpcUa_BadInvalidArgument);
}

}  // namespace

namespace {

// Response callback for the raw send; the test never completes that request, so this only has to
// exist.
OpcUa_StatusCode IgnoreResponse(OpcUa_Connection*, OpcUa_Void*, OpcUa_StatusCode, OpcUa_InputStream**)
{
    return OpcUa_Good;
}

TEST_F(ChannelTest, RawBytesGoOutAsOneRequest)
{
    OpcUa_Byte bytes[] = {1, 2, 3, 4};
    OpcUa_ByteString body{4, bytes};
    // Before Attach there is no connection, so the buffer is refused.
    EXPECT_EQ(OpcUa_Channel_BeginSendBuffer(channel_, &body, 100, IgnoreResponse, nullptr), OpcUa_BadServerNotConnected);
    Attach();
    ASSERT_EQ(OpcUa_Channel_BeginSendBuffer(channel_, &body, 100, IgnoreResponse, nullptr), OpcUa_Good);
    // The body goes out byte for byte with nothing added, and the timeout reaches the connection
    // unchanged.
    EXPECT_EQ(fake_.sent, fake::Bytes(bytes, bytes + 4));
    EXPECT_EQ(fake_.timeout, 100u);
    // Dropping the stored callback leaves the fake's Delete no pending request to complete at
    // teardown.
    fake_.callback = nullptr;
}

}  // namespace

namespace {

// What the trace printed while `fn` ran (the trace writes to standard
// output, here redirected into a file).
template <typename Fn>
std::string TraceOf(Fn fn)
{
    // Flushing first keeps output buffered before the redirect out of the captured file.
    std::fflush(stdout);
    char path[] = "/tmp/kv_channel_trace_XXXXXX";
    int file = mkstemp(path);
    int saved = dup(1);
    dup2(file, 1);
    // The trace level is raised only while fn runs and set back to 0 afterwards.
    OpcUa_Trace_SetTraceLevel(0x3F);
    fn();
    OpcUa_Trace_SetTraceLevel(0);
    // A second flush pushes trace text still sitting in stdout's buffer into the file before the
    // redirect ends.
    std::fflush(stdout);
    dup2(saved, 1);
    close(saved);
    std::string text;
    char chunk[4096];
    // After the writes the file offset sits at the end, so it is rewound before reading.
    lseek(file, 0, SEEK_SET);
    for (ssize_t n; (n = read(file, chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
    close(file);
    unlink(path);
    return text;
}

// Without an application callback each event says why nobody was told.
TEST_F(ChannelTest, EventsWithoutACallbackTraceWhyNobodyIsTold)
{
    struct Case
    {
        OpcUa_ConnectionEvent event;
        const char* trace;
    };
    const Case cases[] = {
        {OpcUa_ConnectionEvent_Connect, "OpcUa_Channel_OnNotify: Can not notify application!\n"},
        {OpcUa_ConnectionEvent_Disconnect, "OpcUa_Channel_OnNotify: Can not notify application: CB (nil)!\n"},
        {OpcUa_ConnectionEvent_UnexpectedError,
         "OpcUa_Channel_OnNotify: Cannot inform client application about error 0x80AD0000\n"},
        {OpcUa_ConnectionEvent_TokenRenewed, "OpcUa_Channel_OnNotify: Can not notify application: CB (nil)!\n"},
        {OpcUa_ConnectionEvent_VerifyCertificate, "OpcUa_Channel_OnNotify: Can not notify application!\n"},
    };
    for (const Case& c : cases)
    {
        // Preset to Bad so that a Good afterwards shows OnNotify itself returned Good for every
        // event.
        OpcUa_StatusCode result = OpcUa_Bad;
        std::string trace = TraceOf(
            [&] { result = OpcUa_Channel_OnNotify(nullptr, channel_, c.event, nullptr, nullptr, OpcUa_BadDisconnect); });
        EXPECT_EQ(result, OpcUa_Good) << c.event;
        // The expected line only has to appear somewhere in the captured text.
        EXPECT_NE(trace.find(c.trace), std::string::npos) << c.event << ": " << trace;
    }
}

}  // namespace
