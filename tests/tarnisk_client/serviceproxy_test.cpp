// The generated service proxies over a fake connection: every proxy sends its
// own request type and takes its own response type, the argument checks stop
// a request before it is sent, and a fault or a foreign answer leaves the
// outputs alone.
#include <gtest/gtest.h>

#include <string>

#include "fake_connection.h"
#include "opcua_client.h"
#include "opcua_serviceproxy.h"

namespace {

// Decodes a message the channel sent; the caller deletes it with its type.
struct Decoded
{
    // Set by ReadMessage. The destructor deletes the message with this type, so an ASSERT that
    // leaves a block early does not leak it.
    OpcUa_EncodeableType* type = nullptr;
    OpcUa_Void* message = nullptr;
    ~Decoded() { OpcUa_EncodeableObject_Delete(type, &message); }
};

// Decodes bytes into out with the proxy stub's known types. When a setup step's ASSERT fails, the
// function returns with out.type still null, which callers check.
void DecodeMessage(const fake::Bytes& bytes, Decoded& out)
{
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.KnownTypes = &OpcUa_ProxyStub_g_EncodeableTypes;
    context.NamespaceUris = &OpcUa_ProxyStub_g_NamespaceUris;
    // A copy in the stack's allocator, one byte larger than the input so that empty input still
    // asks for a non-zero size. It is not freed here but handed to the readable stream with the
    // flag true.
    auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(bytes.size()) + 1));
    std::copy(bytes.begin(), bytes.end(), copy);
    OpcUa_Stream* stream = nullptr;
    OpcUa_Decoder* factory = nullptr;
    OpcUa_Decoder* decoder = nullptr;
    // Only bytes.size() is given as the stream's length, so the extra byte is never read.
    ASSERT_EQ(OpcUa_MemoryStream_CreateReadable(copy, static_cast<OpcUa_UInt32>(bytes.size()), true, &stream),
              OpcUa_Good);
    ASSERT_EQ(OpcUa_BinaryDecoder_Create(&factory), OpcUa_Good);
    ASSERT_EQ(factory->Open(factory, stream, &context, &decoder), OpcUa_Good);
    EXPECT_EQ(decoder->ReadMessage(decoder, &out.type, &out.message), OpcUa_Good);
    // Closed in reverse order of opening: the decoder, then the factory, then the stream.
    OpcUa_Decoder_Close(factory, &decoder);
    OpcUa_Decoder_Delete(&factory);
    OpcUa_MemoryStream_Delete(&stream);
}

// An empty record of a type, encoded.
fake::Bytes EmptyMessage(const OpcUa_EncodeableType& type)
{
    // Allocated with the type's own size and initializer, so one function serves every response
    // type.
    OpcUa_Void* record = OpcUa_Memory_Alloc(type.AllocationSize);
    type.Initialize(record);
    fake::Bytes bytes = fake::EncodeMessage(record, type);
    OpcUa_Memory_Free(record);
    return bytes;
}

// One row per generated proxy holds its name for the trace and the request and response types it
// must use. It also holds two callers: one synchronous, and one that starts the asynchronous form
// with a callback and its data.
struct ProxyCall
{
    const char* name;
    const OpcUa_EncodeableType* request;
    const OpcUa_EncodeableType* response;
    OpcUa_StatusCode (*call)(OpcUa_Channel);
    OpcUa_StatusCode (*begin)(OpcUa_Channel, OpcUa_Channel_PfnRequestComplete*, OpcUa_Void*);
};

// Each line of the included list expands to one initializer, with the name turned into a string
// literal.
#define PROXY_CALL(name, request, response, call, begin) {#name, &request, &response, call, begin},
const ProxyCall kCalls[] = {
#include "opcua_serviceproxy_calls.inc"
};
#undef PROXY_CALL

class ServiceProxyTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // Each test starts its own stack and channel, with a wait bound of 60000.
        ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good);
        ASSERT_EQ(OpcUa_Channel_Create(&channel_, OpcUa_Channel_SerializerType_Binary), OpcUa_Good);
        OpcUa_Channel_SetWaitBound(channel_, 60000);
        // The channel's connection is replaced by the fake, so sent bytes land in fake_.sent and
        // replies enter through fake_.Complete.
        channel_->Connection = &fake_.record;
        OpcUa_RequestHeader_Initialize(&header_);
        OpcUa_ResponseHeader_Initialize(&responseHeader_);
    }
    void TearDown() override
    {
        // The proxies can write into the response header, so it is cleared before the channel and
        // the stack are torn down.
        OpcUa_ResponseHeader_Clear(&responseHeader_);
        OpcUa_Channel_Delete(&channel_);
        OpcUa_Client_StopStack();
    }
    // The next request is answered at once with these bytes.
    void AnswerWith(const fake::Bytes& bytes)
    {
        // Copied into a member because the handler runs later, inside the proxy's send, and must
        // still find the bytes there.
        answer_ = bytes;
        // The handler completes the request while it is being sent, so a synchronous proxy gets
        // its answer without another thread.
        fake_.onSend = [this](fake::Connection& c) { (void)c.Complete(OpcUa_Good, &answer_); };
    }

    OpcUa_Channel channel_ = nullptr;
    fake::Connection fake_;
    fake::Bytes answer_;
    OpcUa_RequestHeader header_{};
    OpcUa_ResponseHeader responseHeader_{};
};

struct AsyncSeen
{
    // Starts as BadWaitingForResponse, so a callback that never ran shows in the check.
    OpcUa_StatusCode status = OpcUa_BadWaitingForResponse;
    OpcUa_UInt32 typeId = 0;
};

// Records the status and the response's type id (0 when no type came), then deletes the response,
// which nothing else in the test frees.
OpcUa_StatusCode OnResponse(OpcUa_Channel, OpcUa_Void* response, OpcUa_EncodeableType* type, OpcUa_Void* data,
                            OpcUa_StatusCode status)
{
    auto* seen = static_cast<AsyncSeen*>(data);
    seen->status = status;
    seen->typeId = type != nullptr ? type->TypeId : 0;
    OpcUa_EncodeableObject_Delete(type, &response);
    return OpcUa_Good;
}

TEST_F(ServiceProxyTest, EveryProxySendsItsRequestTypeAndTakesItsResponseType)
{
    // There are 35 proxies, each sending one synchronous and one asynchronous request: 35 × 2
    // gives the 70 requests checked at the end.
    ASSERT_EQ(std::size(kCalls), 35u);
    for (const ProxyCall& c : kCalls)
    {
        SCOPED_TRACE(c.name);
        AnswerWith(EmptyMessage(*c.response));
        EXPECT_EQ(c.call(channel_), OpcUa_Good);
        {
            Decoded sent;
            // Decoded in its own block so that the message is deleted before the asynchronous half
            // reuses the name.
            DecodeMessage(fake_.sent, sent);
            ASSERT_NE(sent.type, nullptr);
            EXPECT_EQ(sent.type->TypeId, c.request->TypeId);
        }

        // Without onSend the asynchronous request stays pending until fake_.Complete below, and
        // clearing sent leaves only this request to decode.
        fake_.onSend = nullptr;
        fake_.sent.clear();
        AsyncSeen seen;
        // The asynchronous form returns Good at once; its outcome arrives later in seen.
        ASSERT_EQ(c.begin(channel_, OnResponse, &seen), OpcUa_Good);
        {
            Decoded sent;
            DecodeMessage(fake_.sent, sent);
            ASSERT_NE(sent.type, nullptr);
            EXPECT_EQ(sent.type->TypeId, c.request->TypeId);
        }
        // The check right after Complete relies on OnResponse having run before Complete returned.
        fake::Bytes response = EmptyMessage(*c.response);
        EXPECT_EQ(fake_.Complete(OpcUa_Good, &response), OpcUa_Good);
        EXPECT_EQ(seen.status, OpcUa_Good);
        // The callback must see the response type of this proxy, not just some response.
        EXPECT_EQ(seen.typeId, c.response->TypeId);
    }
    EXPECT_EQ(fake_.requests, 70);
}

// The checks on a few shapes: a record by value, a scalar and an array in
// (Browse), six outputs (Publish), two arrays in and four out
// (SetTriggering), a ByteString and a Double (CreateSession).
TEST_F(ServiceProxyTest, ArgumentChecksStopTheRequestBeforeItIsSent)
{
    // These arguments are all usable; each case below nulls exactly one of them, or gives a count
    // with a null array.
    OpcUa_ViewDescription view{};
    OpcUa_BrowseDescription node{};
    OpcUa_Int32 n1 = 0, n2 = 0, n3 = 0, n4 = 0;
    OpcUa_BrowseResult* results = nullptr;
    OpcUa_DiagnosticInfo* diags = nullptr;
    OpcUa_UInt32 u = 0;
    OpcUa_UInt32* seq = nullptr;
    OpcUa_Boolean more = false;
    OpcUa_NotificationMessage message{};
    OpcUa_StatusCode* codes = nullptr;
    OpcUa_StatusCode* codes2 = nullptr;
    OpcUa_DiagnosticInfo* diags2 = nullptr;
    OpcUa_UInt32 links[1] = {5};
    OpcUa_ApplicationDescription app{};
    OpcUa_String text{};
    OpcUa_ByteString bytes{};
    OpcUa_NodeId id{};
    OpcUa_Double d = 0;
    OpcUa_EndpointDescription* endpoints = nullptr;
    OpcUa_SignedSoftwareCertificate* certs = nullptr;
    OpcUa_SignatureData signature{};
    OpcUa_RequestHeader* h = &header_;
    OpcUa_ResponseHeader* r = &responseHeader_;

    struct Case
    {
        const char* what;
        std::function<OpcUa_StatusCode()> call;
    } cases[] = {
        {"Browse: null view", [&] { return OpcUa_ServiceProxy_Browse(channel_, h, nullptr, 0, 0, nullptr, r, &n1, &results, &n2, &diags); }},
        {"Browse: null request header", [&] { return OpcUa_ServiceProxy_Browse(channel_, nullptr, &view, 0, 0, nullptr, r, &n1, &results, &n2, &diags); }},
        {"Browse: one node, null array", [&] { return OpcUa_ServiceProxy_Browse(channel_, h, &view, 0, 1, nullptr, r, &n1, &results, &n2, &diags); }},
        {"Browse: null response header", [&] { return OpcUa_ServiceProxy_Browse(channel_, h, &view, 0, 1, &node, nullptr, &n1, &results, &n2, &diags); }},
        {"Browse: null result count", [&] { return OpcUa_ServiceProxy_Browse(channel_, h, &view, 0, 1, &node, r, nullptr, &results, &n2, &diags); }},
        {"Browse: null diagnostics", [&] { return OpcUa_ServiceProxy_Browse(channel_, h, &view, 0, 1, &node, r, &n1, &results, &n2, nullptr); }},
        {"BeginBrowse: null view", [&] { return OpcUa_ServiceProxy_BeginBrowse(channel_, h, nullptr, 0, 0, nullptr, OnResponse, nullptr); }},
        {"Publish: null subscription id", [&] { return OpcUa_ServiceProxy_Publish(channel_, h, 0, nullptr, r, nullptr, &n1, &seq, &more, &message, &n2, &codes, &n3, &diags); }},
        {"Publish: null sequence numbers", [&] { return OpcUa_ServiceProxy_Publish(channel_, h, 0, nullptr, r, &u, &n1, nullptr, &more, &message, &n2, &codes, &n3, &diags); }},
        {"Publish: null more-notifications", [&] { return OpcUa_ServiceProxy_Publish(channel_, h, 0, nullptr, r, &u, &n1, &seq, nullptr, &message, &n2, &codes, &n3, &diags); }},
        {"Publish: null message", [&] { return OpcUa_ServiceProxy_Publish(channel_, h, 0, nullptr, r, &u, &n1, &seq, &more, nullptr, &n2, &codes, &n3, &diags); }},
        {"Publish: null result count", [&] { return OpcUa_ServiceProxy_Publish(channel_, h, 0, nullptr, r, &u, &n1, &seq, &more, &message, nullptr, &codes, &n3, &diags); }},
        {"Publish: null diagnostics", [&] { return OpcUa_ServiceProxy_Publish(channel_, h, 0, nullptr, r, &u, &n1, &seq, &more, &message, &n2, &codes, &n3, nullptr); }},
        {"SetTriggering: links to add null", [&] { return OpcUa_ServiceProxy_SetTriggering(channel_, h, 1, 2, 1, nullptr, 0, nullptr, r, &n1, &codes, &n2, &diags, &n3, &codes2, &n4, &diags2); }},
        {"SetTriggering: links to remove null", [&] { return OpcUa_ServiceProxy_SetTriggering(channel_, h, 1, 2, 1, links, 3, nullptr, r, &n1, &codes, &n2, &diags, &n3, &codes2, &n4, &diags2); }},
        {"SetTriggering: null remove results", [&] { return OpcUa_ServiceProxy_SetTriggering(channel_, h, 1, 2, 1, links, 1, links, r, &n1, &codes, &n2, &diags, &n3, nullptr, &n4, &diags2); }},
        {"SetTriggering: null last count", [&] { return OpcUa_ServiceProxy_SetTriggering(channel_, h, 1, 2, 1, links, 1, links, r, &n1, &codes, &n2, &diags, &n3, &codes2, nullptr, &diags2); }},
        {"CreateSession: null nonce", [&] { return OpcUa_ServiceProxy_CreateSession(channel_, h, &app, &text, &text, &text, nullptr, &bytes, 1.5, 0, r, &id, &id, &d, &bytes, &bytes, &n1, &endpoints, &n2, &certs, &signature, &u); }},
        {"CreateSession: null revised timeout", [&] { return OpcUa_ServiceProxy_CreateSession(channel_, h, &app, &text, &text, &text, &bytes, &bytes, 1.5, 0, r, &id, &id, nullptr, &bytes, &bytes, &n1, &endpoints, &n2, &certs, &signature, &u); }},
        {"BeginCreateSession: null certificate", [&] { return OpcUa_ServiceProxy_BeginCreateSession(channel_, h, &app, &text, &text, &text, &bytes, nullptr, 1.5, 0, OnResponse, nullptr); }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.call(), OpcUa_BadInvalidArgument);
    }
    // None of the refused calls reached the connection, and no output array was allocated.
    EXPECT_EQ(fake_.requests, 0);
    EXPECT_EQ(results, nullptr);
    EXPECT_EQ(seq, nullptr);

    // Empty arrays without pointers and values of any size pass.
    AnswerWith(EmptyMessage(OpcUa_SetTriggeringResponse_EncodeableType));
    // A subscription id of 0xFFFFFFFF and zero-length arrays with null pointers are accepted,
    // where the case with count 3 and a null array was refused. Exactly one request goes out.
    EXPECT_EQ(OpcUa_ServiceProxy_SetTriggering(channel_, h, 0xFFFFFFFF, 0, 0, nullptr, 0, nullptr, r, &n1, &codes,
                                               &n2, &diags, &n3, &codes2, &n4, &diags2),
              OpcUa_Good);
    EXPECT_EQ(fake_.requests, 1);
}

// The request carries the caller's fields as given: the header whole, values,
// a record copied bitwise and the arrays' elements.
TEST_F(ServiceProxyTest, TheRequestCarriesTheArgumentsAsGiven)
{
    // The TimeoutHint reaches the fake connection as its timeout, 4321.
    header_.TimeoutHint = 4321;
    header_.RequestHandle = 77;
    OpcUa_ViewDescription view;
    OpcUa_ViewDescription_Initialize(&view);
    view.ViewVersion = 9;
    OpcUa_BrowseDescription nodes[2];
    OpcUa_BrowseDescription_Initialize(&nodes[0]);
    OpcUa_BrowseDescription_Initialize(&nodes[1]);
    // Distinct values in the second node show that all of the array's elements arrive in order,
    // not only the first.
    nodes[1].NodeId.Identifier.Numeric = 85;
    nodes[1].NodeClassMask = 3;
    AnswerWith(EmptyMessage(OpcUa_BrowseResponse_EncodeableType));
    OpcUa_Int32 n = -1, nd = -1;
    OpcUa_BrowseResult* results = nullptr;
    OpcUa_DiagnosticInfo* diags = nullptr;
    ASSERT_EQ(OpcUa_ServiceProxy_Browse(channel_, &header_, &view, 25, 2, nodes, &responseHeader_, &n, &results, &nd,
                                        &diags),
              OpcUa_Good);
    // An empty Browse response gives 0 results.
    EXPECT_EQ(n, 0);
    EXPECT_EQ(fake_.timeout, 4321u);
    Decoded sent;
    DecodeMessage(fake_.sent, sent);
    ASSERT_NE(sent.type, nullptr);
    ASSERT_EQ(sent.type->TypeId, OpcUa_BrowseRequest_EncodeableType.TypeId);
    // The checks read the caller's fields back from the message as the decoder rebuilt it from the
    // sent bytes.
    auto* request = static_cast<OpcUa_BrowseRequest*>(sent.message);
    EXPECT_EQ(request->RequestHeader.RequestHandle, 77u);
    EXPECT_EQ(request->View.ViewVersion, 9u);
    EXPECT_EQ(request->RequestedMaxReferencesPerNode, 25u);
    ASSERT_EQ(request->NoOfNodesToBrowse, 2);
    EXPECT_EQ(request->NodesToBrowse[1].NodeId.Identifier.Numeric, 85u);
    EXPECT_EQ(request->NodesToBrowse[1].NodeClassMask, 3u);
}

// Publish answered with data, with a fault, and with another service's
// response: only the first writes the outputs.
TEST_F(ServiceProxyTest, PublishOutputsFaultAndForeignAnswer)
{
    OpcUa_UInt32 available[] = {4, 5};
    OpcUa_PublishResponse published;
    OpcUa_PublishResponse_Initialize(&published);
    // Distinct values in the header, the id and the message let each output be traced to this
    // response.
    published.ResponseHeader.RequestHandle = 3;
    published.SubscriptionId = 12;
    published.NoOfAvailableSequenceNumbers = 2;
    // The record borrows a local array and is only passed to EncodeMessage, never cleared, so the
    // array is not freed.
    published.AvailableSequenceNumbers = available;
    published.MoreNotifications = true;
    published.NotificationMessage.SequenceNumber = 5;
    OpcUa_ServiceFault fault;
    OpcUa_ServiceFault_Initialize(&fault);
    fault.ResponseHeader.ServiceResult = OpcUa_BadTooManyPosts;

    OpcUa_UInt32 subscription = 99;
    // Sentinel values that no answer would write, so an untouched output is visible.
    OpcUa_Int32 nSeq = -7, nResults = -7, nDiags = -7;
    OpcUa_UInt32* seq = nullptr;
    OpcUa_Boolean more = false;
    OpcUa_NotificationMessage message;
    OpcUa_NotificationMessage_Initialize(&message);
    OpcUa_StatusCode* results = nullptr;
    OpcUa_DiagnosticInfo* diags = nullptr;
    auto publish = [&] {
        return OpcUa_ServiceProxy_Publish(channel_, &header_, 0, nullptr, &responseHeader_, &subscription, &nSeq, &seq,
                                          &more, &message, &nResults, &results, &nDiags, &diags);
    };

    AnswerWith(fake::EncodeMessage(&fault, OpcUa_ServiceFault_EncodeableType));
    // A ServiceFault still returns Good: its result goes to the response header, and the outputs
    // keep their sentinels.
    EXPECT_EQ(publish(), OpcUa_Good);
    EXPECT_EQ(responseHeader_.ServiceResult, OpcUa_BadTooManyPosts);
    EXPECT_EQ(subscription, 99u);
    EXPECT_EQ(nSeq, -7);

    // Cleared before the next call, since the fault's header was written into it.
    OpcUa_ResponseHeader_Clear(&responseHeader_);
    AnswerWith(EmptyMessage(OpcUa_RepublishResponse_EncodeableType));
    // A Republish response to a Publish request is refused as BadUnknownResponse, and the outputs
    // stay as they were.
    EXPECT_EQ(publish(), OpcUa_BadUnknownResponse);
    EXPECT_EQ(subscription, 99u);
    EXPECT_EQ(nSeq, -7);

    AnswerWith(fake::EncodeMessage(&published, OpcUa_PublishResponse_EncodeableType));
    // Only the matching response writes every output, from the subscription id to the notification
    // message.
    EXPECT_EQ(publish(), OpcUa_Good);
    EXPECT_EQ(responseHeader_.RequestHandle, 3u);
    EXPECT_EQ(subscription, 12u);
    ASSERT_EQ(nSeq, 2);
    EXPECT_EQ(seq[1], 5u);
    EXPECT_TRUE(more);
    EXPECT_EQ(message.SequenceNumber, 5u);
    // The arrays were allocated by the stack for the caller, so they are freed with its allocator
    // and the message is cleared.
    OpcUa_Memory_Free(seq);
    OpcUa_Memory_Free(results);
    OpcUa_Memory_Free(diags);
    OpcUa_NotificationMessage_Clear(&message);
}

}  // namespace

namespace {

// The session-level discovery calls on a connected channel: the request
// carries the URL bytes (not a terminated text), one locale and the
// TimeoutHint 0xFFFFFFFF; a Bad service result with an array hands out
// nothing.
TEST_F(ServiceProxyTest, SessionLevelDiscoveryCallsCarryTheUrlBytesAndHandOutNothingOnFailure)
{
    const char url[] = "opc.tcp://h:1/pathXXXX";  // the bytes after "path" are not the URL's
    const OpcUa_Int32 urlLength = 17;
    // There are four rounds: GetEndpoints and FindServers, each answered once with Good and once
    // with BadInternalError, and each response carries a one-element array.
    for (bool endpoints : {true, false})
    {
        for (OpcUa_StatusCode result : {OpcUa_Good, OpcUa_BadInternalError})
        {
            OpcUa_GetEndpointsResponse getEndpoints;
            OpcUa_FindServersResponse findServers;
            OpcUa_GetEndpointsResponse_Initialize(&getEndpoints);
            OpcUa_FindServersResponse_Initialize(&findServers);
            OpcUa_EndpointDescription endpoint;
            OpcUa_EndpointDescription_Initialize(&endpoint);
            OpcUa_ApplicationDescription server;
            OpcUa_ApplicationDescription_Initialize(&server);
            getEndpoints.ResponseHeader.ServiceResult = result;
            getEndpoints.NoOfEndpoints = 1;
            // The responses borrow local elements; they are only encoded, never cleared.
            getEndpoints.Endpoints = &endpoint;
            findServers.ResponseHeader.ServiceResult = result;
            findServers.NoOfServers = 1;
            findServers.Servers = &server;
            AnswerWith(endpoints ? fake::EncodeMessage(&getEndpoints, OpcUa_GetEndpointsResponse_EncodeableType)
                                 : fake::EncodeMessage(&findServers, OpcUa_FindServersResponse_EncodeableType));

            OpcUa_Int32 count = -1;
            // The array starts non-null and the count starts at -1, so the failure path is seen to
            // reset both, to null and 0.
            OpcUa_Void* array = reinterpret_cast<OpcUa_Void*>(1);
            OpcUa_StatusCode status =
                endpoints ? OpcUa_Client_GetEndpoints("de-DE", channel_, url, urlLength, &count,
                                                      reinterpret_cast<OpcUa_EndpointDescription**>(&array))
                          : OpcUa_Client_FindServers("de-DE", channel_, url, urlLength, &count,
                                                     reinterpret_cast<OpcUa_ApplicationDescription**>(&array));
            // The service result of the response becomes the call's status.
            EXPECT_EQ(status, result) << endpoints;
            if (result == OpcUa_Good)
            {
                ASSERT_EQ(count, 1);
                // On Good the single element is cleared before the array is freed with the stack's
                // allocator.
                if (endpoints)
                    OpcUa_EndpointDescription_Clear(static_cast<OpcUa_EndpointDescription*>(array));
                else
                    OpcUa_ApplicationDescription_Clear(static_cast<OpcUa_ApplicationDescription*>(array));
                OpcUa_Memory_Free(array);
            }
            else
            {
                // A Bad service result hands out nothing, even though the response carried an
                // element.
                EXPECT_EQ(count, 0);
                EXPECT_EQ(array, nullptr);
            }

            Decoded sent;
            DecodeMessage(fake_.sent, sent);
            ASSERT_NE(sent.type, nullptr);
            // GetEndpoints and FindServers requests begin alike.
            auto* request = static_cast<OpcUa_GetEndpointsRequest*>(sent.message);
            EXPECT_EQ(sent.type->TypeId, endpoints ? OpcUa_GetEndpointsRequest_EncodeableType.TypeId
                                                   : OpcUa_FindServersRequest_EncodeableType.TypeId);
            EXPECT_EQ(request->RequestHeader.TimeoutHint, 0xFFFFFFFFu);
            // Only the first 17 bytes of url were sent, with no terminator taken from the caller's
            // buffer.
            EXPECT_STREQ(OpcUa_String_GetRawString(&request->EndpointUrl), "opc.tcp://h:1/pat");
            ASSERT_EQ(request->NoOfLocaleIds, 1);
            EXPECT_STREQ(OpcUa_String_GetRawString(&request->LocaleIds[0]), "de-DE");
        }
    }
    OpcUa_Int32 count = 0;
    OpcUa_EndpointDescription* none = nullptr;
    // A negative URL length is refused, as is a null channel on the next line.
    EXPECT_EQ(OpcUa_Client_GetEndpoints("en", channel_, "x", -1, &count, &none), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_Client_GetEndpoints("en", nullptr, "x", 1, &count, &none), OpcUa_BadInvalidArgument);
}

}  // namespace
