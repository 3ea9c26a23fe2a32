// Golden bytes of the generated structures through the real encoder and
// decoder, for the encodings the structure rule itself pins down: empty
// arrays of structures against empty arrays of built-ins, null arrays,
// enumeration values outside their lists, headers as the whole of a message
// body, fixed-width structures, the body size of an ExtensionObject computed
// while it is written, and a ServiceFault read as the header of any response.
// (The node-opcua-made vectors are decoded and written back byte for byte by
// tests/ua_codec; every type's full round trip is codec_roundtrip_test.cpp.)
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_fixture.h"

namespace
{

using codec::Bytes;
using codec::FromHex;
using codec::ToHex;

const std::string kNullNodeId = "0000";
const std::string kNoTime = "0000000000000000";
const std::string kZero = "00000000";
const std::string kNull = "ffffffff";                 // a null string, byte string or array
const std::string kNoExtension = kNullNodeId + "00";   // an empty ExtensionObject
const std::string kNoDiagnostics = "00";

// An initialised RequestHeader and ResponseHeader.
const std::string kRequestHeader = kNullNodeId + kNoTime + kZero + kZero + kNull + kZero + kNoExtension;
const std::string kResponseHeader = kNoTime + kZero + kZero + kNoDiagnostics + kZero + kNoExtension;

class Golden : public ::testing::Test
{
protected:
    codec::Context ctx;

    template <typename T>
    std::string Encode(const OpcUa_EncodeableType& type, T* value, OpcUa_Int32* size = nullptr)
    {
        Bytes out;
        OpcUa_Int32 sized = -1;
        EXPECT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
            OpcUa_ReturnErrorIfBad(type.GetSize(value, e, &sized));
            return type.Encode(value, e);
        }, &out));
        EXPECT_EQ(static_cast<size_t>(sized), out.size()) << type.TypeName;
        if (size != nullptr) *size = sized;
        return ToHex(out);
    }

    template <typename T>
    OpcUa_StatusCode Decode(const OpcUa_EncodeableType& type, const std::string& hex, T* value)
    {
        OpcUa_UInt32 consumed = 0;
        Bytes in = FromHex(hex);
        OpcUa_StatusCode st = codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) { return type.Decode(value, d); },
                                            &consumed);
        EXPECT_EQ(in.size(), consumed) << type.TypeName;
        return st;
    }

    // Encodes an initialised value of the type.
    template <typename T>
    std::string Initialised(const OpcUa_EncodeableType& type)
    {
        T value;
        type.Initialize(&value);
        std::string hex = Encode(type, &value);
        type.Clear(&value);
        return hex;
    }
};

TEST_F(Golden, InitialisedHeadersAndTheMessagesThatAreNothingElse)
{
    EXPECT_EQ(29u * 2, kRequestHeader.size());
    EXPECT_EQ(kRequestHeader, Initialised<OpcUa_RequestHeader>(OpcUa_RequestHeader_EncodeableType));
    EXPECT_EQ(kResponseHeader, Initialised<OpcUa_ResponseHeader>(OpcUa_ResponseHeader_EncodeableType));
    // A CloseSecureChannelRequest encodes exactly as its RequestHeader; an
    // UnregisterNodesResponse, a RegisterServerResponse and a ServiceFault
    // exactly as their ResponseHeader.
    EXPECT_EQ(kRequestHeader,
              Initialised<OpcUa_CloseSecureChannelRequest>(OpcUa_CloseSecureChannelRequest_EncodeableType));
    EXPECT_EQ(kResponseHeader,
              Initialised<OpcUa_UnregisterNodesResponse>(OpcUa_UnregisterNodesResponse_EncodeableType));
    EXPECT_EQ(kResponseHeader,
              Initialised<OpcUa_RegisterServerResponse>(OpcUa_RegisterServerResponse_EncodeableType));
    EXPECT_EQ(kResponseHeader, Initialised<OpcUa_ServiceFault>(OpcUa_ServiceFault_EncodeableType));
}

// An empty array of structures (pointer NULL) is written as a null array,
// an empty array of built-ins with its count as it stands.
TEST_F(Golden, EmptyArraysOfStructuresAreNullAndOfBuiltInsKeepTheirCount)
{
    const std::string view = kNullNodeId + kNoTime + kZero;
    EXPECT_EQ(kRequestHeader + view + kZero + kNull, Initialised<OpcUa_BrowseRequest>(OpcUa_BrowseRequest_EncodeableType));
    EXPECT_EQ(kRequestHeader + kZero,
              Initialised<OpcUa_RegisterNodesRequest>(OpcUa_RegisterNodesRequest_EncodeableType));
    EXPECT_EQ(kRequestHeader + kZero + kZero + kNull,
              Initialised<OpcUa_CreateMonitoredItemsRequest>(OpcUa_CreateMonitoredItemsRequest_EncodeableType));
    EXPECT_EQ(kRequestHeader + kZero + kZero + kZero,
              Initialised<OpcUa_SetMonitoringModeRequest>(OpcUa_SetMonitoringModeRequest_EncodeableType));
}

// ArrayTestType initialised: 24 built-in array counts of 0, then -1 for its
// enumeration array: 100 bytes, which decode back to the initialised value.
// Null arrays that arrive: a built-in one is kept as count -1 and written as
// -1 again; the enumeration array is held as count 0 and still written -1.
TEST_F(Golden, ArrayTestTypeInitialisedAndWithNullArrays)
{
    std::string zeros;
    for (int i = 0; i < 24; ++i) zeros += kZero;
    OpcUa_Int32 size = 0;
    // Zero-filled first, so that the layouts compare bytewise.
    OpcUa_ArrayTestType value;
    OpcUa_ArrayTestType decoded;
    std::memset(static_cast<void*>(&value), 0, sizeof(value));
    std::memset(static_cast<void*>(&decoded), 0, sizeof(decoded));
    OpcUa_ArrayTestType_Initialize(&value);
    EXPECT_EQ(zeros + kNull, Encode(OpcUa_ArrayTestType_EncodeableType, &value, &size));
    EXPECT_EQ(100, size);

    ASSERT_EQ(OpcUa_Good, Decode(OpcUa_ArrayTestType_EncodeableType, zeros + kNull, &decoded));
    EXPECT_EQ(0, std::memcmp(&value, &decoded, sizeof(value)));

    std::string nulls;
    for (int i = 0; i < 25; ++i) nulls += kNull;
    ASSERT_EQ(OpcUa_Good, Decode(OpcUa_ArrayTestType_EncodeableType, nulls, &decoded));
    EXPECT_EQ(-1, decoded.NoOfBooleans);
    EXPECT_EQ(nullptr, decoded.Booleans);
    EXPECT_EQ(-1, decoded.NoOfVariants);
    EXPECT_EQ(0, decoded.NoOfEnumeratedValues);
    EXPECT_EQ(nullptr, decoded.EnumeratedValues);
    EXPECT_EQ(nulls, Encode(OpcUa_ArrayTestType_EncodeableType, &decoded));
    OpcUa_ArrayTestType_Clear(&decoded);
    EXPECT_EQ(0, std::memcmp(&value, &decoded, sizeof(value)));
}

// Enumeration values are neither checked when written nor when read.
TEST_F(Golden, EnumerationValuesOutsideTheirListsPassBothWays)
{
    {
        // BrowseDescription: NodeId, BrowseDirection (Int32), ReferenceTypeId,
        // IncludeSubtypes (one byte), NodeClassMask, ResultMask; no gaps.
        OpcUa_BrowseDescription d;
        OpcUa_BrowseDescription_Initialize(&d);
        d.NodeId.Identifier.Numeric = 85;
        d.BrowseDirection = 7;
        d.ReferenceTypeId.Identifier.Numeric = 33;
        d.IncludeSubtypes = OpcUa_True;
        d.NodeClassMask = 0x11;
        d.ResultMask = 63;
        const std::string hex = "0055" "07000000" "0021" "01" "11000000" "3f000000";
        EXPECT_EQ(hex, Encode(OpcUa_BrowseDescription_EncodeableType, &d));
        OpcUa_BrowseDescription back;
        ASSERT_EQ(OpcUa_Good, Decode(OpcUa_BrowseDescription_EncodeableType, hex, &back));
        EXPECT_EQ(7, back.BrowseDirection);
        OpcUa_BrowseDescription_Clear(&back);
    }
    {
        OpcUa_ApplicationDescription a;
        OpcUa_ApplicationDescription_Initialize(&a);
        a.ApplicationType = 9;
        const std::string hex = kNull + kNull + "00" + "09000000" + kNull + kNull + kZero;
        EXPECT_EQ(hex, Encode(OpcUa_ApplicationDescription_EncodeableType, &a));
        OpcUa_ApplicationDescription back;
        ASSERT_EQ(OpcUa_Good, Decode(OpcUa_ApplicationDescription_EncodeableType, hex, &back));
        EXPECT_EQ(9, back.ApplicationType);
        OpcUa_ApplicationDescription_Clear(&back);
    }
    {
        OpcUa_OpenSecureChannelRequest r;
        OpcUa_OpenSecureChannelRequest_Initialize(&r);
        r.RequestType = OpcUa_SecurityTokenRequestType_Renew;
        r.SecurityMode = OpcUa_MessageSecurityMode_None;
        EXPECT_EQ(kRequestHeader + kZero + "01000000" "01000000" + kNull + kZero,
                  Encode(OpcUa_OpenSecureChannelRequest_EncodeableType, &r));
        r.RequestType = 2;
        EXPECT_EQ(kRequestHeader + kZero + "02000000" "01000000" + kNull + kZero,
                  Encode(OpcUa_OpenSecureChannelRequest_EncodeableType, &r));
    }
    {
        OpcUa_UserTokenPolicy p;
        OpcUa_UserTokenPolicy_Initialize(&p);
        p.TokenType = 4;
        const std::string hex = kNull + "04000000" + kNull + kNull + kNull;
        EXPECT_EQ(hex, Encode(OpcUa_UserTokenPolicy_EncodeableType, &p));
        OpcUa_UserTokenPolicy back;
        ASSERT_EQ(OpcUa_Good, Decode(OpcUa_UserTokenPolicy_EncodeableType, hex, &back));
        EXPECT_EQ(4, back.TokenType);
        OpcUa_UserTokenPolicy_Clear(&back);
    }
    {
        // An enumeration array element that EnumeratedTestType does not list.
        std::string hex;
        for (int i = 0; i < 24; ++i) hex += kZero;
        hex += "02000000" "02000000" "05000000";
        OpcUa_ArrayTestType back;
        ASSERT_EQ(OpcUa_Good, Decode(OpcUa_ArrayTestType_EncodeableType, hex, &back));
        ASSERT_EQ(2, back.NoOfEnumeratedValues);
        EXPECT_EQ(2, back.EnumeratedValues[0]);
        EXPECT_EQ(OpcUa_EnumeratedTestType_Green, back.EnumeratedValues[1]);
        EXPECT_EQ(hex, Encode(OpcUa_ArrayTestType_EncodeableType, &back));
        OpcUa_ArrayTestType_Clear(&back);
    }
}

TEST_F(Golden, FixedWidthStructures)
{
    OpcUa_ChannelSecurityToken t;
    OpcUa_ChannelSecurityToken_Initialize(&t);
    t.ChannelId = 1;
    t.TokenId = 2;
    t.CreatedAt = 0x01DA3D2858B034E0ll;
    t.RevisedLifetime = 600000;
    OpcUa_Int32 size = 0;
    EXPECT_EQ("01000000" "02000000" "e034b058283dda01" "c0270900", Encode(OpcUa_ChannelSecurityToken_EncodeableType, &t, &size));
    EXPECT_EQ(20, size);

    OpcUa_AggregateConfiguration a;
    OpcUa_AggregateConfiguration_Initialize(&a);
    a.UseServerCapabilitiesDefaults = OpcUa_True;
    a.PercentDataBad = 100;
    EXPECT_EQ("0100" "64" "00" "00", Encode(OpcUa_AggregateConfiguration_EncodeableType, &a, &size));
    EXPECT_EQ(5, size);

    // EndpointDescription: SecurityLevel 255 is one byte at the very end;
    // a null ServerCertificate stays null.
    OpcUa_EndpointDescription e;
    OpcUa_EndpointDescription_Initialize(&e);
    e.SecurityLevel = 255;
    const std::string application = kNull + kNull + "00" + kZero + kNull + kNull + kZero;
    const std::string hex = kNull + application + kNull + kZero + kNull + kNull + kNull + "ff";
    EXPECT_EQ(hex, Encode(OpcUa_EndpointDescription_EncodeableType, &e));
    OpcUa_EndpointDescription back;
    ASSERT_EQ(OpcUa_Good, Decode(OpcUa_EndpointDescription_EncodeableType, hex, &back));
    EXPECT_EQ(255, back.SecurityLevel);
    EXPECT_EQ(-1, back.ServerCertificate.Length);
    EXPECT_EQ(hex, Encode(OpcUa_EndpointDescription_EncodeableType, &back));
    OpcUa_EndpointDescription_Clear(&back);
}

// A DataChangeFilter in a MonitoringParameters' Filter with a body size of 0
// gets its size, 16, while it is sized or written.
TEST_F(Golden, ExtensionObjectBodySizeIsComputedWhenWritten)
{
    OpcUa_MonitoringParameters p;
    OpcUa_MonitoringParameters_Initialize(&p);
    void* object = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_EncodeableObject_CreateExtension(&OpcUa_DataChangeFilter_EncodeableType, &p.Filter, &object));
    auto* filter = static_cast<OpcUa_DataChangeFilter*>(object);
    filter->Trigger = OpcUa_DataChangeTrigger_StatusValueTimestamp;
    filter->DeadbandType = 1;
    filter->DeadbandValue = 0.5;
    p.Filter.BodySize = 0;
    const std::string id = "01" "00" "d402"; // DataChangeFilter: binary encoding id 724
    const std::string hex = kZero + "0000000000000000" + id + "01" "10000000" "02000000" "01000000" "000000000000e03f" +
                            kZero + "00";
    EXPECT_EQ(hex, Encode(OpcUa_MonitoringParameters_EncodeableType, &p));
    EXPECT_EQ(16, p.Filter.BodySize);

    OpcUa_MonitoringParameters back;
    ASSERT_EQ(OpcUa_Good, Decode(OpcUa_MonitoringParameters_EncodeableType, hex, &back));
    ASSERT_EQ(OpcUa_ExtensionObjectEncoding_EncodeableObject, back.Filter.Encoding);
    EXPECT_EQ(OpcUa_DataChangeFilter_EncodeableType.TypeId, back.Filter.Body.EncodeableObject.Type->TypeId);
    EXPECT_EQ(0.5, static_cast<OpcUa_DataChangeFilter*>(back.Filter.Body.EncodeableObject.Object)->DeadbandValue);
    OpcUa_MonitoringParameters_Clear(&back);
    OpcUa_MonitoringParameters_Clear(&p);

    // Clear of a DataChangeFilter does what its Initialize does.
    OpcUa_DataChangeFilter f;
    OpcUa_DataChangeFilter_Initialize(&f);
    f.Trigger = 2;
    f.DeadbandType = 1;
    f.DeadbandValue = 0.5;
    OpcUa_DataChangeFilter_Clear(&f);
    OpcUa_DataChangeFilter fresh;
    OpcUa_DataChangeFilter_Initialize(&fresh);
    EXPECT_EQ(0, std::memcmp(&fresh, &f, sizeof(f)));
}

// A ServiceFault read from a body holding a ResponseHeader with a Bad
// ServiceResult reads, at its start, as that ResponseHeader: its bytes copied
// into the header of any response give that header.
TEST_F(Golden, ServiceFaultReadsAsTheHeaderOfAnyResponse)
{
    const std::string hex = "e034b058283dda01" "09000000" "00003480" "00" "02000000" "05000000" "6669727374" "00000000" +
                            kNoExtension;
    OpcUa_ServiceFault fault;
    ASSERT_EQ(OpcUa_Good, Decode(OpcUa_ServiceFault_EncodeableType, hex, &fault));
    OpcUa_ReadResponse response;
    OpcUa_ReadResponse_Initialize(&response);
    std::memcpy(static_cast<void*>(&response.ResponseHeader), &fault, sizeof(OpcUa_ResponseHeader));
    EXPECT_EQ(0x80340000u, response.ResponseHeader.ServiceResult);
    EXPECT_EQ(9u, response.ResponseHeader.RequestHandle);
    ASSERT_EQ(2, response.ResponseHeader.NoOfStringTable);
    EXPECT_STREQ("first", OpcUa_String_GetRawString(&response.ResponseHeader.StringTable[0]));
    // The response now owns what the fault held.
    EXPECT_EQ(hex, Encode(OpcUa_ResponseHeader_EncodeableType, &response.ResponseHeader));
    OpcUa_ReadResponse_Clear(&response);
}

} // namespace
