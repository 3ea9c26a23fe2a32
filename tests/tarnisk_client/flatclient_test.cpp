// The flat client over a fake connection: NodeIds through their flat form
// and back, the flat browse's filtering, and a failed open that leaves
// nothing behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fake_connection.h"
#include "opcua_flatclient.h"
#include "opcua_guid.h"

namespace {

// The session's channel is wired to the fake connection directly, without Open; TearDown clears
// any authentication token the calls stored before deleting the channel.
class FlatClientTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good);
        ASSERT_EQ(OpcUa_Channel_Create(&session_.Context.Channel, OpcUa_Channel_SerializerType_Binary), OpcUa_Good);
        OpcUa_Channel_SetWaitBound(session_.Context.Channel, 60000);
        session_.Context.Channel->Connection = &fake_.record;
    }
    void TearDown() override
    {
        OpcUa_NodeId_Clear(&session_.AuthenticationToken);
        OpcUa_Channel_Delete(&session_.Context.Channel);
        OpcUa_Client_StopStack();
    }
    // The bytes are kept in answer_ because Complete takes a pointer to them; every request sent
    // afterwards is answered inline with this same response until the next AnswerWith.
    void AnswerWith(fake::Bytes bytes)
    {
        answer_ = std::move(bytes);
        fake_.onSend = [this](fake::Connection& c) { (void)c.Complete(OpcUa_Good, &answer_); };
    }

    OpcUa_Client_Session session_{};
    fake::Connection fake_;
    fake::Bytes answer_;
};

TEST(FlatNode, NodeIdsComeBackUnchanged)
{
    OpcUa_Guid guid{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 0xFF}};
    // These bytes contain zeros, so their length cannot be found from a terminator and has to
    // travel in IdLength.
    OpcUa_Byte opaque[] = {0x41, 0x00, 0x42, 0x00, 0x00, 0x7F};
    std::vector<OpcUa_NodeId> ids(5);
    for (auto& id : ids) OpcUa_NodeId_Initialize(&id);
    ids[0].NamespaceIndex = 0;
    ids[0].Identifier.Numeric = 2259;
    ids[1].NamespaceIndex = 3;
    ids[1].IdentifierType = OpcUa_IdentifierType_String;
    ASSERT_EQ(OpcUa_String_AttachCopy(&ids[1].Identifier.String, "Kit.Setpoint"), OpcUa_Good);
    // 65535 is the largest namespace index a NodeId holds, and it must survive the round trip.
    ids[2].NamespaceIndex = 65535;
    ids[2].IdentifierType = OpcUa_IdentifierType_Guid;
    ids[2].Identifier.Guid = static_cast<OpcUa_Guid*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Guid)));
    *ids[2].Identifier.Guid = guid;
    ids[3].NamespaceIndex = 1;
    ids[3].IdentifierType = OpcUa_IdentifierType_Opaque;
    ids[3].Identifier.ByteString.Length = sizeof(opaque);
    ids[3].Identifier.ByteString.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(sizeof(opaque)));
    std::memcpy(ids[3].Identifier.ByteString.Data, opaque, sizeof(opaque));
    ids[4].NamespaceIndex = 2;
    // The fifth id has no bytes, so the length checks below skip it.
    ids[4].IdentifierType = OpcUa_IdentifierType_Opaque;  // empty opaque id

    for (const OpcUa_NodeId& id : ids)
    {
        SCOPED_TRACE(id.IdentifierType);
        OpcUa_Client_FlatNode flat;
        // Each id goes to its flat form and back, and the result must compare equal to the
        // original.
        ASSERT_EQ(OpcUa_Client_NodeIdToFlat(&id, &flat), OpcUa_Good);
        EXPECT_EQ(flat.IdType, id.IdentifierType);
        EXPECT_EQ(flat.NodeClass, 1);
        OpcUa_NodeId back;
        ASSERT_EQ(OpcUa_Client_FlatToNodeId(&flat, &back), OpcUa_Good);
        EXPECT_EQ(OpcUa_NodeId_Compare(&id, &back), 0);
        if (id.IdentifierType == OpcUa_IdentifierType_Guid)
        {
            // The guid prints as upper-case hex in braces, with its 8-byte array split into 2 and
            // 6 bytes.
            EXPECT_STREQ(flat.IdText, "{12345678-9ABC-DEF0-0102-0304050607FF}");
        }
        if (id.IdentifierType == OpcUa_IdentifierType_Opaque && id.Identifier.ByteString.Length > 0)
        {
            // IdLength carries the 6 bytes, and IdText still has a terminator right after them.
            EXPECT_EQ(flat.IdLength, 6);
            EXPECT_EQ(flat.IdText[6], '\0');
            EXPECT_EQ(back.Identifier.ByteString.Length, 6);
        }
        OpcUa_NodeId_Clear(&back);
        OpcUa_Client_FlatNode_Clear(&flat);
    }
    for (auto& id : ids) OpcUa_NodeId_Clear(&id);
}

TEST(FlatNode, HandBuiltNodesAndBadOnes)
{
    OpcUa_Client_FlatNode flat{};
    OpcUa_NodeId id;
    char text[] = "Setpoint";
    // IdType 1 yields a string identifier, as the raw-string check below shows.
    flat.IdType = 1;
    flat.NamespaceIndex = 1;
    flat.IdText = text;  // IdLength 0: up to the terminator
    ASSERT_EQ(OpcUa_Client_FlatToNodeId(&flat, &id), OpcUa_Good);
    EXPECT_STREQ(OpcUa_String_GetRawString(&id.Identifier.String), "Setpoint");
    OpcUa_NodeId_Clear(&id);

    // Text that does not parse as a guid is refused.
    char guid[] = "{not-a-guid}";
    flat.IdType = 2;
    flat.IdText = guid;
    EXPECT_EQ(OpcUa_Client_FlatToNodeId(&flat, &id), OpcUa_BadInvalidArgument);
    // An IdType outside the identifier types is refused.
    flat.IdType = 7;
    EXPECT_EQ(OpcUa_Client_FlatToNodeId(&flat, &id), OpcUa_BadInvalidArgument);
    flat.IdType = 0;
    // The flat field is wider than a NodeId's 16-bit namespace index, so 0x10000, one past 65535,
    // must be refused.
    flat.NamespaceIndex = 0x10000;
    EXPECT_EQ(OpcUa_Client_FlatToNodeId(&flat, &id), OpcUa_BadInvalidArgument);
}

// Builds one browse reference from a numeric reference type and target; the display name only
// borrows name, and these references are never cleared.
OpcUa_ReferenceDescription Reference(OpcUa_UInt32 referenceType, OpcUa_UInt32 target, const char* name,
                                     OpcUa_Int32 nodeClass)
{
    OpcUa_ReferenceDescription r;
    OpcUa_ReferenceDescription_Initialize(&r);
    r.ReferenceTypeId.Identifier.Numeric = referenceType;
    r.NodeId.NodeId.Identifier.Numeric = target;
    (void)OpcUa_String_AttachReadOnly(&r.DisplayName.Text, name);
    r.NodeClass = nodeClass;
    return r;
}

TEST_F(FlatClientTest, BrowseFlatDropsNotifierAndEventSourceReferences)
{
    // Two references point at the same target 2253, under types 35 and 48; only the references of
    // types 35 and 47 survive, so the result is filtered by reference type, not merged by target.
    OpcUa_ReferenceDescription refs[] = {Reference(35, 2253, "Server", 1), Reference(48, 2253, "Server", 1),
                                         Reference(36, 5001, "Area", 1), Reference(47, 6001, "Level", 2)};
    OpcUa_BrowseResult result;
    OpcUa_BrowseResult_Initialize(&result);
    result.NoOfReferences = 4;
    result.References = refs;
    OpcUa_BrowseResponse response;
    OpcUa_BrowseResponse_Initialize(&response);
    response.NoOfResults = 1;
    response.Results = &result;
    AnswerWith(fake::EncodeMessage(&response, OpcUa_BrowseResponse_EncodeableType));

    OpcUa_Client_FlatNode objects{};
    // The zero-initialised flat node names numeric node 85 in namespace 0 as the browse start.
    objects.Numeric = 85;
    OpcUa_Int32 n = 0;
    OpcUa_Client_FlatNode* nodes = nullptr;
    ASSERT_EQ(OpcUa_Client_BrowseFlat(1000, &session_, &objects, &n, &nodes), OpcUa_Good);
    // Of the four references two remain, in their original order.
    ASSERT_EQ(n, 2);
    EXPECT_STREQ(nodes[0].DisplayName, "Server");
    EXPECT_EQ(nodes[0].Numeric, 2253u);
    EXPECT_EQ(nodes[0].NodeClass, 1);
    EXPECT_STREQ(nodes[1].DisplayName, "Level");
    EXPECT_EQ(nodes[1].NodeClass, 2);
    OpcUa_Client_FreeFlatNodes(nodes, n);

    // A Bad browse result: its status, no nodes.
    result.StatusCode = OpcUa_BadHostUnknown;
    AnswerWith(fake::EncodeMessage(&response, OpcUa_BrowseResponse_EncodeableType));
    // Preset to -1 to show that BrowseFlat writes 0 on failure; nodes still holds the pointer
    // freed above, so the null check shows it was overwritten as well.
    n = -1;
    EXPECT_EQ(OpcUa_Client_BrowseFlat(1000, &session_, &objects, &n, &nodes), OpcUa_BadHostUnknown);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(nodes, nullptr);
}

TEST_F(FlatClientTest, PublishAcknowledgesWhatTheLastOneMadeAvailable)
{
    OpcUa_UInt32 available[] = {7, 8};
    OpcUa_PublishResponse response;
    OpcUa_PublishResponse_Initialize(&response);
    response.SubscriptionId = 41;
    response.NoOfAvailableSequenceNumbers = 2;
    response.AvailableSequenceNumbers = available;
    AnswerWith(fake::EncodeMessage(&response, OpcUa_PublishResponse_EncodeableType));
    // The subscription id and available sequence numbers of this response are stored in the
    // session for the next publish to acknowledge.
    ASSERT_EQ(OpcUa_Client_Publish(1000, &session_, nullptr), OpcUa_Good);
    EXPECT_EQ(session_.AcknowledgeSubscriptionId, 41u);
    ASSERT_EQ(session_.NoOfAvailableSequenceNumbers, 2);

    // The second answer makes nothing available, so the session's list is emptied after the second
    // request has already gone out acknowledging 7 and 8.
    response.NoOfAvailableSequenceNumbers = 0;
    response.AvailableSequenceNumbers = nullptr;
    AnswerWith(fake::EncodeMessage(&response, OpcUa_PublishResponse_EncodeableType));
    ASSERT_EQ(OpcUa_Client_Publish(1000, &session_, nullptr), OpcUa_Good);
    EXPECT_EQ(session_.NoOfAvailableSequenceNumbers, 0);
    EXPECT_EQ(session_.AvailableSequenceNumbers, nullptr);

    // The second request acknowledged 7 and 8 of subscription 41.
    fake::Bytes sent = fake_.sent;
    // fake_.sent holds only the last request, the second publish, which is decoded back into a
    // PublishRequest here.
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.KnownTypes = &OpcUa_ProxyStub_g_EncodeableTypes;
    context.NamespaceUris = &OpcUa_ProxyStub_g_NamespaceUris;
    // The readable stream is built over its own allocated copy of the sent bytes.
    auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(sent.size())));
    std::copy(sent.begin(), sent.end(), copy);
    OpcUa_Stream* stream = nullptr;
    ASSERT_EQ(OpcUa_MemoryStream_CreateReadable(copy, static_cast<OpcUa_UInt32>(sent.size()), true, &stream),
              OpcUa_Good);
    OpcUa_Decoder* factory = nullptr;
    OpcUa_Decoder* decoder = nullptr;
    ASSERT_EQ(OpcUa_BinaryDecoder_Create(&factory), OpcUa_Good);
    ASSERT_EQ(factory->Open(factory, stream, &context, &decoder), OpcUa_Good);
    OpcUa_EncodeableType* type = nullptr;
    OpcUa_Void* message = nullptr;
    ASSERT_EQ(decoder->ReadMessage(decoder, &type, &message), OpcUa_Good);
    auto* request = static_cast<OpcUa_PublishRequest*>(message);
    ASSERT_EQ(request->NoOfSubscriptionAcknowledgements, 2);
    EXPECT_EQ(request->SubscriptionAcknowledgements[0].SubscriptionId, 41u);
    // Each available number becomes one acknowledgement of subscription 41, in order, so the
    // second carries 8.
    EXPECT_EQ(request->SubscriptionAcknowledgements[1].SequenceNumber, 8u);
    OpcUa_EncodeableObject_Delete(type, &message);
    OpcUa_Decoder_Close(factory, &decoder);
    OpcUa_Decoder_Delete(&factory);
    OpcUa_MemoryStream_Delete(&stream);
}

// A server that is not there: Open reports the connect failure and stops at
// once (nothing activated on a torn-down stack), and a new start works.
TEST(FlatClientOpen, AFailedOpenReturnsAtOnceAndLeavesNothing)
{
    OpcUa_Client_SetWaitBound(120000);
    OpcUa_Client_Session session;
    OpcUa_StatusCode status =
        OpcUa_Client_Open("opc.tcp://127.0.0.1:1", "en", "s", "app", "urn:app", 0, &session);
    EXPECT_TRUE(OpcUa_IsBad(status));
    // A Bad status other than BadInvalidArgument shows the arguments were accepted and the failure
    // came later.
    EXPECT_NE(status, OpcUa_BadInvalidArgument);
    // session was left uninitialised, so a null channel here means Open wrote it on the failure
    // path.
    EXPECT_EQ(session.Context.Channel, nullptr);
    EXPECT_EQ(OpcUa_ProxyStub_GetChannelCount(), 0);
    // Starting and stopping the stack again shows the failed Open left it in a state that accepts
    // a new start.
    ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good);
    OpcUa_Client_StopStack();
    // The bound goes back to 0 so later tests do not inherit the 120000 set above.
    OpcUa_Client_SetWaitBound(0);
}

}  // namespace
