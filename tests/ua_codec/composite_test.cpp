// Variants, DataValues, ExtensionObjects, arrays and messages: golden bytes,
// the limits, and the hostile inputs the decoder must refuse cleanly.
#include <gtest/gtest.h>
#include <malloc.h>

#include <cstdlib>
#include <string>

#include "codec_fixture.h"
#include "opcua_p_memory.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count of the bytes its allocator has handed out
// (g++ ships no header declaring it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#define KV_TEST_ASAN 1
#else
#define KV_TEST_ASAN 0
#endif

namespace
{

using codec::Bytes;
using codec::FromHex;
using codec::ToHex;

OpcUa_EncodeableType* TypeOf(const OpcUa_EncodeableType& t)
{
    return const_cast<OpcUa_EncodeableType*>(&t);
}

class Composite : public ::testing::Test
{
protected:
    codec::Context ctx;

    // Decodes as a Variant, re-encodes and returns the bytes written (empty
    // on failure); *status receives the decode status.
    Bytes VariantRoundTrip(const Bytes& in, OpcUa_StatusCode* status)
    {
        OpcUa_Variant v;
        OpcUa_Variant_Initialize(&v);
        OpcUa_UInt32 consumed = 0;
        *status = codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &v); },
                                &consumed);
        Bytes out;
        if (!OpcUa_IsBad(*status))
        {
            EXPECT_EQ(in.size(), consumed);
            OpcUa_Int32 size = -1;
            EXPECT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
                OpcUa_ReturnErrorIfBad(e->WriteVariant(e, nullptr, &v, &size));
                return e->WriteVariant(e, nullptr, &v, nullptr);
            }, &out));
            EXPECT_EQ(static_cast<OpcUa_Int32>(out.size()), size);
        }
        OpcUa_Variant_Clear(&v);
        return out;
    }

    OpcUa_StatusCode DecodeVariant(const std::string& hex, OpcUa_Variant* v)
    {
        OpcUa_Variant_Initialize(v);
        return codec::Decode(ctx.Get(), FromHex(hex), [&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, v); });
    }
};

// One encoded value of every type a Variant holds (type id, bytes).
struct TypedValue
{
    OpcUa_Byte type;
    const char* hex;
};
const TypedValue kEveryType[] = {
    {1, "01"},
    {2, "fe"},
    {3, "c8"},
    {4, "feff"},
    {5, "3412"},
    {6, "18fcffff"},
    {7, "78563412"},
    {8, "feffffffffffffff"},
    {9, "0807060504030201"},
    {10, "0000d0c0"},
    {11, "6f1283c0ca210940"},
    {12, "03000000616263"},
    {13, "e034b058283dda01"},
    {14, "912b967275fae64a8d28b404dc7daf63"},
    {15, "03000000010203"},
    {16, "030000003c612f"},
    {17, "03010003000000616263"},
    {18, "c005010000007503000000"},
    {19, "00008680"},
    {20, "0300020000004e6d"},
    {21, "0302000000656e0100000061"},
    {22, "0100e80301030000000a0b0c"},
    {23, "010605000000"},
};

TEST_F(Composite, VariantOfEveryTypeAsScalarArrayAndMatrixRoundTrips)
{
    for (const TypedValue& t : kEveryType)
    {
        SCOPED_TRACE(static_cast<int>(t.type));
        std::string one = t.hex;
        const std::string forms[] = {
            ToHex({t.type}) + one,
            ToHex({static_cast<OpcUa_Byte>(t.type | 0x80)}) + "02000000" + one + one,
            ToHex({static_cast<OpcUa_Byte>(t.type | 0xC0)}) + "02000000" + one + one + "02000000" + "01000000" +
                "02000000",
        };
        for (const std::string& form : forms)
        {
            OpcUa_StatusCode st = OpcUa_BadUnexpectedError;
            EXPECT_EQ(form, ToHex(VariantRoundTrip(FromHex(form), &st)));
            EXPECT_EQ(OpcUa_Good, st);
        }
    }
    // Arrays of Variants (type 24) exist; scalars of them do not.
    OpcUa_StatusCode st = OpcUa_BadUnexpectedError;
    EXPECT_EQ("9802000000060500000000", ToHex(VariantRoundTrip(FromHex("98 02000000 0605000000 00"), &st)));
    EXPECT_EQ(OpcUa_Good, st);
}

TEST_F(Composite, VariantGoldenBytes)
{
    Bytes out;
    OpcUa_Variant v;
    OpcUa_Variant_Initialize(&v);
    auto write = [&](OpcUa_Variant* value) {
        return codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteVariant(e, nullptr, value, nullptr); }, &out);
    };
    ASSERT_EQ(OpcUa_Good, write(&v));
    EXPECT_EQ("00", ToHex(out));
    v.Datatype = OpcUa_BuiltInType_Int32;
    v.Value.Int32 = 5;
    ASSERT_EQ(OpcUa_Good, write(&v));
    EXPECT_EQ("0605000000", ToHex(out));
    OpcUa_Int32 two[] = {1, 2};
    v.ArrayType = OpcUa_VariantArrayType_Array;
    v.Value.Array.Length = 2;
    v.Value.Array.Value.Int32Array = two;
    ASSERT_EQ(OpcUa_Good, write(&v));
    EXPECT_EQ("86020000000100000002000000", ToHex(out));
    OpcUa_Int32 six[] = {1, 2, 3, 4, 5, 6};
    OpcUa_Int32 dims[] = {2, 3};
    v.ArrayType = OpcUa_VariantArrayType_Matrix;
    v.Value.Matrix.NoOfDimensions = 2;
    v.Value.Matrix.Dimensions = dims;
    v.Value.Matrix.Value.Int32Array = six;
    ASSERT_EQ(OpcUa_Good, write(&v));
    EXPECT_EQ("c606000000010000000200000003000000040000000500000006000000020000000200000003000000", ToHex(out));
    // Matrices the decoder would refuse are not written either: no
    // dimensions, a negative one, a product beyond an array count.
    OpcUa_Int32 negative[] = {-2, -3};
    OpcUa_Int32 huge[] = {65536, 65536};
    v.Value.Matrix.Dimensions = negative;
    EXPECT_EQ(OpcUa_BadEncodingError, write(&v));
    v.Value.Matrix.Dimensions = huge;
    EXPECT_EQ(OpcUa_BadEncodingError, write(&v));
    v.Value.Matrix.NoOfDimensions = 0;
    EXPECT_EQ(OpcUa_BadEncodingError, write(&v));
    // A scalar Variant inside a Variant: the type byte, then the refusal.
    OpcUa_Variant_Initialize(&v);
    v.Datatype = OpcUa_BuiltInType_Variant;
    EXPECT_EQ(OpcUa_BadEncodingError, write(&v));
    EXPECT_EQ("18", ToHex(out));
}

TEST_F(Composite, VariantRefusals)
{
    struct Case
    {
        const char* hex;
        OpcUa_StatusCode status;
    } cases[] = {
        {"18", OpcUa_BadEncodingError},                          // scalar Variant
        {"19", OpcUa_BadEncodingError},                          // scalar DiagnosticInfo
        {"1a", OpcUa_BadEncodingError},                          // no such type
        {"80", OpcUa_BadEncodingError},                          // array of type 0
        {"99 00000000", OpcUa_BadEncodingError},                 // array of DiagnosticInfo
        // matrix of 6 Int32 with dimensions [2, 2]
        {"c6 06000000 010000000200000003000000040000000500000006000000 02000000 02000000 02000000", OpcUa_BadDecodingError},
        // dimensions [-2, -3] multiply to 6 but are negative
        {"c6 06000000 010000000200000003000000040000000500000006000000 02000000 feffffff fdffffff", OpcUa_BadDecodingError},
        // no dimensions at all
        {"c6 00000000 00000000", OpcUa_BadDecodingError},
        {"c6 ffffffff ffffffff", OpcUa_BadDecodingError},
        // [65536, 65536] wraps to 0 in 32 bits
        {"c6 00000000 02000000 00000100 00000100", OpcUa_BadDecodingError},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hex);
        OpcUa_Variant v;
        EXPECT_EQ(c.status, DecodeVariant(c.hex, &v));
        OpcUa_Variant empty;
        OpcUa_Variant_Initialize(&empty);
        EXPECT_EQ(0, std::memcmp(&empty, &v, sizeof(v))) << "the Variant is left initialised";
    }
    // A matrix with a zero dimension and no elements is fine.
    OpcUa_Variant v;
    ASSERT_EQ(OpcUa_Good, DecodeVariant("c6 00000000 02000000 00000000 05000000", &v));
    EXPECT_EQ(OpcUa_VariantArrayType_Matrix, v.ArrayType);
    OpcUa_Variant_Clear(&v);
}

TEST_F(Composite, DataValueMaskBitsAndWireOrder)
{
    // Value, status, source time, source picoseconds, server time, server
    // picoseconds: the source picoseconds come before the server time.
    const std::string hex = "3f 0605000000 00008680 0100000000000000 0a00 0200000000000000 0b00";
    OpcUa_DataValue dv;
    ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(hex), [&](OpcUa_Decoder* d) {
        return d->ReadDataValue(d, nullptr, &dv);
    }));
    EXPECT_EQ(5, dv.Value.Value.Int32);
    EXPECT_EQ(0x80860000u, dv.StatusCode);
    EXPECT_EQ(1, dv.SourceTimestamp);
    EXPECT_EQ(10, dv.SourcePicoseconds);
    EXPECT_EQ(2, dv.ServerTimestamp);
    EXPECT_EQ(11, dv.ServerPicoseconds);
    Bytes out;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteDataValue(e, nullptr, &dv, nullptr); }, &out));
    EXPECT_EQ(ToHex(FromHex(hex)), ToHex(out));
    // Each bit alone writes exactly its field.
    const char* single[] = {"00", "0101 01", "02 00008680", "04 0100000000000000", "10 0a00", "08 0200000000000000", "20 0b00"};
    for (const char* h : single)
    {
        SCOPED_TRACE(h);
        OpcUa_DataValue one;
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(h), [&](OpcUa_Decoder* d) { return d->ReadDataValue(d, nullptr, &one); }));
        ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteDataValue(e, nullptr, &one, nullptr); }, &out));
        EXPECT_EQ(ToHex(FromHex(h)), ToHex(out));
        OpcUa_DataValue_Clear(&one);
    }
    OpcUa_DataValue_Clear(&dv);
}

TEST_F(Composite, ExtensionObjectKnownUnknownAndXmlBodies)
{
    // Known: a ChannelSecurityToken (binary encoding id 443) written from a
    // decoded object with a null type id.
    OpcUa_ExtensionObject eo;
    OpcUa_ExtensionObject_Initialize(&eo);
    void* object = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_EncodeableObject_CreateExtension(&OpcUa_ChannelSecurityToken_EncodeableType, &eo, &object));
    auto* token = static_cast<OpcUa_ChannelSecurityToken*>(object);
    token->ChannelId = 1;
    token->TokenId = 2;
    token->CreatedAt = 3;
    token->RevisedLifetime = 4;
    eo.BodySize = 999; // a stale cached size is never written
    const std::string known = "0100bb0101140000000100000002000000030000000000000004000000";
    Bytes out;
    OpcUa_Int32 size = -1;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteExtensionObject(e, nullptr, &eo, &size);
    }, &out));
    EXPECT_EQ(static_cast<OpcUa_Int32>(known.size() / 2), size);
    EXPECT_EQ(20, eo.BodySize);
    eo.BodySize = 3;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteExtensionObject(e, nullptr, &eo, nullptr);
    }, &out));
    EXPECT_EQ(known, ToHex(out));
    OpcUa_ExtensionObject_Clear(&eo);

    ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(known), [&](OpcUa_Decoder* d) {
        return d->ReadExtensionObject(d, nullptr, &eo);
    }));
    ASSERT_EQ(OpcUa_ExtensionObjectEncoding_EncodeableObject, eo.Encoding);
    EXPECT_EQ(443u, eo.Body.EncodeableObject.Type->BinaryEncodingTypeId);
    token = static_cast<OpcUa_ChannelSecurityToken*>(eo.Body.EncodeableObject.Object);
    EXPECT_EQ(4u, token->RevisedLifetime);
    OpcUa_ExtensionObject_Clear(&eo);

    // Kept as bytes: an unknown id, the known type's data type id (441),
    // its binary id in namespace 1, and an XML body.
    const char* asBytes[] = {"0100e80301030000000a0b0c", "0100b90101030000000a0b0c", "0101bb0101030000000a0b0c",
                             "000002030000003c612f"};
    for (const char* h : asBytes)
    {
        SCOPED_TRACE(h);
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(h), [&](OpcUa_Decoder* d) {
            return d->ReadExtensionObject(d, nullptr, &eo);
        }));
        EXPECT_NE(OpcUa_ExtensionObjectEncoding_EncodeableObject, eo.Encoding);
        EXPECT_EQ(3, eo.Body.Binary.Length);
        ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
            return e->WriteExtensionObject(e, nullptr, &eo, nullptr);
        }, &out));
        EXPECT_EQ(ToHex(FromHex(h)), ToHex(out));
        OpcUa_ExtensionObject_Clear(&eo);
    }
    // Empty: 00 00 00, size 3, body size 0.
    OpcUa_ExtensionObject_Initialize(&eo);
    eo.BodySize = 7;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteExtensionObject(e, nullptr, &eo, &size);
    }, &out));
    EXPECT_EQ(3, size);
    EXPECT_EQ(0, eo.BodySize);
}

TEST_F(Composite, ExtensionObjectBodyIsReadWithinItsLength)
{
    // ChannelSecurityToken body (20 bytes) inside a Variant array of two
    // ExtensionObjects, so the next element shows where reading resumed.
    const std::string body = "01000000020000000300000000000000 04000000";
    auto twoObjects = [&](const std::string& length, const std::string& extra) {
        return "96 02000000 0100bb0101" + length + body + extra + "0100bb0101 14000000" + body;
    };
    OpcUa_Variant v;
    // Longer than the structure: the rest is skipped.
    ASSERT_EQ(OpcUa_Good, DecodeVariant(twoObjects("16000000", "eeee"), &v));
    EXPECT_EQ(2, v.Value.Array.Length);
    EXPECT_EQ(OpcUa_ExtensionObjectEncoding_EncodeableObject, v.Value.Array.Value.ExtensionObjectArray[1].Encoding);
    OpcUa_Variant_Clear(&v);
    struct Case
    {
        const char* length;
        OpcUa_StatusCode status;
    } cases[] = {
        {"13000000", OpcUa_BadDecodingError}, // shorter than the structure
        {"00000000", OpcUa_BadDecodingError}, // zero: nothing to read the structure from
        {"ffffffff", OpcUa_BadDecodingError}, // negative
        {"00000080", OpcUa_BadDecodingError}, // negative
        {"ffffff7f", OpcUa_BadEndOfStream},   // beyond the stream
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        EXPECT_EQ(c.status, DecodeVariant(twoObjects(c.length, ""), &v));
        EXPECT_EQ(OpcUa_BuiltInType_Null, v.Datatype);
    }
    // Encoding byte 3 is not a wire form.
    OpcUa_ExtensionObject eo;
    EXPECT_EQ(OpcUa_BadDataEncodingUnsupported, codec::Decode(ctx.Get(), FromHex("0100bb0103 14000000" + body), [&](OpcUa_Decoder* d) {
        return d->ReadExtensionObject(d, nullptr, &eo);
    }));
    EXPECT_EQ(OpcUa_ExtensionObjectEncoding_None, eo.Encoding);
}

TEST_F(Composite, NestingIsBoundedAtAFixedDepth)
{
    auto chain = [](const char* level, int n, const char* end) {
        std::string s;
        for (int i = 0; i < n; ++i) s += level;
        return s + end;
    };
    struct Case
    {
        const char* name;
        const char* level;
        const char* end;
        std::function<OpcUa_StatusCode(OpcUa_Decoder*)> read;
    };
    // All three are cleared after every case, also those a case does not read.
    OpcUa_DiagnosticInfo di;
    OpcUa_DiagnosticInfo_Initialize(&di);
    OpcUa_Variant v;
    OpcUa_Variant_Initialize(&v);
    OpcUa_DataValue dv;
    OpcUa_DataValue_Initialize(&dv);
    Case cases[] = {
        {"DiagnosticInfo", "40", "00", [&](OpcUa_Decoder* d) { return d->ReadDiagnosticInfo(d, nullptr, &di); }},
        {"Variant of Variants", "9801000000", "00", [&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &v); }},
        {"DataValue of Variants", "0117", "00", [&](OpcUa_Decoder* d) { return d->ReadDataValue(d, nullptr, &dv); }},
    };
    for (Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Depth 100 is read; one more level, or thousands, are refused.
        int perLevel = c.level == std::string("0117") ? 2 : 1; // a DataValue level is a DataValue and a Variant
        EXPECT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(chain(c.level, 100 / perLevel - 1, c.end)), c.read));
        OpcUa_DiagnosticInfo_Clear(&di);
        OpcUa_Variant_Clear(&v);
        OpcUa_DataValue_Clear(&dv);
        EXPECT_EQ(OpcUa_BadEncodingLimitsExceeded, codec::Decode(ctx.Get(), FromHex(chain(c.level, 101, c.end)), c.read));
        EXPECT_EQ(OpcUa_BadEncodingLimitsExceeded, codec::Decode(ctx.Get(), FromHex(chain(c.level, 50000, c.end)), c.read));
    }
    EXPECT_EQ(-1, di.SymbolicId);
    EXPECT_EQ(nullptr, di.InnerDiagnosticInfo);
}

TEST_F(Composite, NestingThroughStructureBodiesCountsEveryLevel)
{
    // Variant -> ExtensionObject -> LiteralOperand (binary id 597) -> its
    // Variant field -> ...: three levels per round (the Variant, the
    // ExtensionObject, the structure), each body with its exact length.
    std::function<std::string(int)> nest = [&](int rounds) -> std::string {
        if (rounds == 0) return "00";
        std::string inner = nest(rounds - 1);
        OpcUa_UInt32 n = static_cast<OpcUa_UInt32>(FromHex(inner).size());
        Bytes length(4);
        std::memcpy(length.data(), &n, 4);
        return "16 01005502 01" + ToHex(length) + inner;
    };
    OpcUa_Variant v;
    EXPECT_EQ(OpcUa_Good, DecodeVariant(nest(33), &v)); // 99 levels and the innermost Variant
    OpcUa_Variant_Clear(&v);
    EXPECT_EQ(OpcUa_BadEncodingLimitsExceeded, DecodeVariant(nest(34), &v));
    EXPECT_EQ(OpcUa_BuiltInType_Null, v.Datatype);
    EXPECT_EQ(OpcUa_BadEncodingLimitsExceeded, DecodeVariant(nest(300), &v));
}

TEST_F(Composite, LengthsAndCountsAreCheckedBeforeAllocating)
{
    struct Case
    {
        const char* name;
        const char* hex;
        OpcUa_Int32 maxString;
        OpcUa_StatusCode status;
        bool isArray;
    } cases[] = {
        {"string length -2, limit 0", "feffffff", 0, OpcUa_BadDecodingError, false},
        {"string length -2, with limit", "feffffff", 100, OpcUa_BadEncodingLimitsExceeded, false},
        {"string length min, limit 0", "00000080", 0, OpcUa_BadDecodingError, false},
        {"string length min, with limit", "00000080", 100, OpcUa_BadEncodingLimitsExceeded, false},
        {"string longer than the limit", "65000000", 100, OpcUa_BadEncodingLimitsExceeded, false},
        {"string longer than the stream", "ffffff7f6162", 0, OpcUa_BadEndOfStream, false},
        {"array count -2", "feffffff", 0, OpcUa_BadDecodingError, true},
        {"array above the max array length", "01000100", 0, OpcUa_BadEncodingLimitsExceeded, true},
        {"array count above the stream", "00000100", 0, OpcUa_BadEndOfStream, true},
    };
    // A plain stream that tells what it holds refuses as early as a memory
    // stream does.
    for (codec::StreamKind kind : {codec::StreamKind::Memory, codec::StreamKind::Telling})
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.name) + " through " + codec::StreamKindName(kind));
        codec::StreamKindScope through(kind);
        ctx.Get()->MaxStringLength = c.maxString;
        OpcUa_String s;
        OpcUa_String* array = nullptr;
        OpcUa_Int32 count = 7;
        // Any allocation now would fail with BadOutOfMemory: the refusal
        // must come first.
        OpcUa_StatusCode st = codec::Decode(ctx.Get(), FromHex(c.hex), [&](OpcUa_Decoder* d) {
            OpcUa_P_Memory_SetFailingAllocation(1, OpcUa_True);
            OpcUa_StatusCode r = c.isArray ? d->ReadStringArray(d, nullptr, &array, &count) : d->ReadString(d, nullptr, &s);
            OpcUa_P_Memory_SetFailingAllocation(0);
            return r;
        });
        EXPECT_EQ(c.status, st);
        if (c.isArray)
        {
            EXPECT_EQ(nullptr, array);
            EXPECT_EQ(0, count);
        }
        else
        {
            EXPECT_TRUE(OpcUa_String_IsNull(&s));
        }
    }
}

TEST_F(Composite, ArrayCountsAgainstTheMessageSize)
{
    ctx.Get()->MaxArrayLength = 0;
    ctx.Get()->MaxMessageSize = 1000;
    struct Case
    {
        OpcUa_Byte type;
        OpcUa_Int32 count;
        OpcUa_UInt32 width;
        bool accepted;
    } cases[] = {{6, 250, 4, true}, {6, 251, 4, false}, {3, 1000, 1, true}, {3, 1001, 1, false},
                 {11, 125, 8, true}, {11, 126, 8, false}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.type) + " x " + std::to_string(c.count));
        Bytes in = {static_cast<OpcUa_Byte>(c.type | 0x80)};
        Bytes n = FromHex("00000000");
        std::memcpy(n.data(), &c.count, 4);
        in.insert(in.end(), n.begin(), n.end());
        in.resize(in.size() + static_cast<size_t>(c.count) * c.width, 0);
        OpcUa_StatusCode st = OpcUa_BadUnexpectedError;
        VariantRoundTrip(in, &st);
        EXPECT_EQ(c.accepted ? OpcUa_Good : OpcUa_BadEncodingLimitsExceeded, st);
    }
    ctx.Get()->MaxMessageSize = 0;
    OpcUa_StatusCode st = OpcUa_BadUnexpectedError;
    VariantRoundTrip(FromHex("830100000001"), &st);
    EXPECT_EQ(OpcUa_BadEncodingLimitsExceeded, st);
    VariantRoundTrip(FromHex("8300000000"), &st);
    EXPECT_EQ(OpcUa_Good, st);
}

TEST_F(Composite, AllocationBudgetHoldsPerMessage)
{
    // 40 strings of 100 bytes: about 4 KB of allocations.
    std::string hex = "8c28000000";
    for (int i = 0; i < 40; ++i) hex += "64000000" + std::string(200, '6');
    OpcUa_Variant v;
    ctx.Get()->MaxAlloc = 2000;
    EXPECT_EQ(OpcUa_BadEncodingLimitsExceeded, DecodeVariant(hex, &v));
    EXPECT_EQ(OpcUa_BuiltInType_Null, v.Datatype);
    ctx.Get()->MaxAlloc = 100000;
    EXPECT_EQ(OpcUa_Good, DecodeVariant(hex, &v));
    OpcUa_Variant_Clear(&v);
}

TEST_F(Composite, NodeIdEncodingsSixAndAboveAreRefused)
{
    for (int form : {6, 7, 0x3F, 0x46})
    {
        SCOPED_TRACE(form);
        OpcUa_NodeId n;
        EXPECT_EQ(OpcUa_BadDecodingError, codec::Decode(ctx.Get(), Bytes{static_cast<OpcUa_Byte>(form), 0, 0, 0, 0},
                                                        [&](OpcUa_Decoder* d) { return d->ReadNodeId(d, nullptr, &n); }));
        EXPECT_TRUE(OpcUa_NodeId_IsNull(&n));
    }
}

TEST_F(Composite, BuiltInArrayWriteRules)
{
    Bytes out;
    OpcUa_Int32 values[5] = {1, 2, 3, 4, 5};
    auto write = [&](OpcUa_Int32* a, OpcUa_Int32 n, OpcUa_Int32* size) {
        return codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteInt32Array(e, nullptr, a, n, size); }, &out);
    };
    EXPECT_EQ(OpcUa_Good, write(values, -1, nullptr));
    EXPECT_EQ("ffffffff", ToHex(out));
    EXPECT_EQ(OpcUa_Good, write(nullptr, 0, nullptr));
    EXPECT_EQ("00000000", ToHex(out));
    EXPECT_EQ(OpcUa_BadInvalidArgument, write(nullptr, 3, nullptr));
    EXPECT_EQ("", ToHex(out));
    ctx.Get()->MaxArrayLength = 4;
    EXPECT_EQ(OpcUa_BadEncodingError, write(values, 5, nullptr));
    EXPECT_EQ("05000000", ToHex(out));
    OpcUa_Int32 size = 0;
    EXPECT_EQ(OpcUa_Good, write(values, 5, &size));
    EXPECT_EQ(24, size);
    ctx.Get()->MaxArrayLength = 0;
    EXPECT_EQ(OpcUa_Good, write(values, 5, nullptr));
    // Encodeable and enumerated arrays: NULL is the null array whatever the
    // count.
    EXPECT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteEncodeableArray(e, nullptr, nullptr, 3, TypeOf(OpcUa_ChannelSecurityToken_EncodeableType), nullptr);
    }, &out));
    EXPECT_EQ("ffffffff", ToHex(out));
}

TEST_F(Composite, EncodeableAndEnumeratedArrays)
{
    OpcUa_EnumeratedType* en = const_cast<OpcUa_EnumeratedType*>(&OpcUa_ApplicationType_EnumeratedType);
    OpcUa_EncodeableType* type = TypeOf(OpcUa_ChannelSecurityToken_EncodeableType);
    struct Case
    {
        const char* hex;
        OpcUa_StatusCode status;
        OpcUa_Int32 count;
    } cases[] = {{"ffffffff", OpcUa_Good, 0}, {"00000000", OpcUa_Good, 0}, {"feffffff", OpcUa_BadDecodingError, 0}};
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hex);
        void* objects = reinterpret_cast<void*>(1);
        OpcUa_Int32* ints = reinterpret_cast<OpcUa_Int32*>(1);
        OpcUa_Int32 n = 9;
        EXPECT_EQ(c.status, codec::Decode(ctx.Get(), FromHex(c.hex), [&](OpcUa_Decoder* d) {
            return d->ReadEncodeableArray(d, nullptr, type, &objects, &n);
        }));
        EXPECT_EQ(nullptr, objects);
        EXPECT_EQ(c.count, n);
        n = 9;
        EXPECT_EQ(c.status, codec::Decode(ctx.Get(), FromHex(c.hex), [&](OpcUa_Decoder* d) {
            return d->ReadEnumeratedArray(d, nullptr, en, &ints, &n);
        }));
        EXPECT_EQ(nullptr, ints);
        EXPECT_EQ(c.count, n);
    }
}

TEST_F(Composite, EnumeratedArrayCountThatWouldWrapItsByteCountIsRefused)
{
    // 2^30 + 1 values are 4 GiB + 4 bytes: a 32-bit product wraps to 4, and
    // the count would go out with a single value behind it.
    OpcUa_EnumeratedType* en = const_cast<OpcUa_EnumeratedType*>(&OpcUa_ApplicationType_EnumeratedType);
    OpcUa_Int32 one[1] = {2};
    Bytes out;
    EXPECT_EQ(OpcUa_BadEncodingError, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteEnumeratedArray(e, nullptr, one, 0x40000001, en, nullptr);
    }, &out));
}

TEST_F(Composite, MessagesAndTheirRefusals)
{
    // A FindServersRequest starts with 01 00 a6 01.
    OpcUa_FindServersRequest request;
    OpcUa_FindServersRequest_Initialize(&request);
    Bytes out;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteMessage(e, &request, TypeOf(OpcUa_FindServersRequest_EncodeableType));
    }, &out));
    EXPECT_EQ("0100a601", ToHex(Bytes(out.begin(), out.begin() + 4)));
    OpcUa_EncodeableType* found = nullptr;
    void* message = nullptr;
    ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), out, [&](OpcUa_Decoder* d) { return d->ReadMessage(d, &found, &message); }));
    ASSERT_NE(nullptr, found);
    EXPECT_EQ(422u, found->BinaryEncodingTypeId);
    OpcUa_EncodeableObject_Delete(found, &message);

    struct Case
    {
        const char* hex;
        OpcUa_StatusCode status;
    } cases[] = {
        {"03000001000000 61", OpcUa_BadNotSupported}, // a string id
        {"01010000", OpcUa_BadNotSupported},          // namespace 1
        {"0100393000", OpcUa_BadNotFound},            // unknown numeric id
        {"0100a6", OpcUa_BadEndOfStream},             // cut inside the id
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hex);
        found = TypeOf(OpcUa_FindServersResponse_EncodeableType);
        message = reinterpret_cast<void*>(1);
        EXPECT_EQ(c.status, codec::Decode(ctx.Get(), FromHex(c.hex), [&](OpcUa_Decoder* d) {
            return d->ReadMessage(d, &found, &message);
        }));
        EXPECT_EQ(nullptr, found);
        EXPECT_EQ(nullptr, message);
    }
    // A type with a namespace URI is not written as a message.
    OpcUa_EncodeableType foreign = OpcUa_FindServersRequest_EncodeableType;
    foreign.NamespaceUri = "urn:test:ns1";
    EXPECT_EQ(OpcUa_BadNotSupported, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return e->WriteMessage(e, &request, &foreign);
    }, &out));
    EXPECT_TRUE(out.empty());
}

TEST_F(Composite, SlotChecksOfFactoriesAndRecords)
{
    OpcUa_Decoder* factory = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_Create(&factory));
    OpcUa_Int32 i = 0;
    EXPECT_EQ(OpcUa_BadInvalidState, factory->ReadInt32(factory, nullptr, &i));
    // A refused ReadMessage leaves both outputs NULL, even when it fails its
    // opening checks with an expected type and a stale object pointer given.
    OpcUa_EncodeableType* type = TypeOf(OpcUa_FindServersResponse_EncodeableType);
    void* message = reinterpret_cast<void*>(1);
    EXPECT_EQ(OpcUa_BadInvalidState, factory->ReadMessage(factory, &type, &message));
    EXPECT_EQ(nullptr, type);
    EXPECT_EQ(nullptr, message);
    OpcUa_Stream* stream = nullptr;
    OpcUa_Byte data[4] = {0x01, 0x00, 0xa6, 0x01};
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateReadable(data, 4, OpcUa_False, &stream));
    OpcUa_Decoder* d = nullptr;
    ASSERT_EQ(OpcUa_Good, factory->Open(factory, stream, ctx.Get(), &d));
    OpcUa_Decoder* again = nullptr;
    EXPECT_EQ(OpcUa_BadInvalidState, d->Open(d, stream, ctx.Get(), &again));
    // A record whose slot holds another function is refused, ReadMessage
    // included.
    auto saved = d->ReadMessage;
    d->ReadMessage = nullptr;
    EXPECT_EQ(OpcUa_BadInvalidArgument, saved(d, &type, &message));
    d->ReadMessage = saved;
    OpcUa_UInt32 check = *static_cast<OpcUa_UInt32*>(d->Handle);
    *static_cast<OpcUa_UInt32*>(d->Handle) = 0;
    type = TypeOf(OpcUa_FindServersResponse_EncodeableType);
    message = reinterpret_cast<void*>(1);
    EXPECT_EQ(OpcUa_BadInvalidArgument, d->ReadMessage(d, &type, &message));
    EXPECT_EQ(nullptr, type);
    EXPECT_EQ(nullptr, message);
    *static_cast<OpcUa_UInt32*>(d->Handle) = check;
    OpcUa_Decoder_Close(factory, &d);
    EXPECT_EQ(nullptr, d);
    OpcUa_Decoder_Delete(&factory);
    OpcUa_Decoder_Delete(&factory);
    OpcUa_Stream_Delete(&stream);

    OpcUa_Encoder* enc = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_Create(&enc));
    OpcUa_Int32 size = 0;
    EXPECT_EQ(OpcUa_BadInvalidState, enc->WriteInt32(enc, nullptr, &i, &size));
    OpcUa_Encoder_Close(nullptr, nullptr);
    OpcUa_Encoder_Delete(&enc);
    OpcUa_Encoder_Delete(nullptr);
}

// Close frees opened codecs only: a factory handed to its own Close stays
// whole (its state and mutex) and opens and reads as before.
TEST_F(Composite, CloseRefusesTheFactoryItself)
{
    OpcUa_Byte data[4] = {0x2a, 0, 0, 0};
    OpcUa_Stream* stream = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateReadable(data, 4, OpcUa_False, &stream));
    OpcUa_Decoder* dFactory = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_Create(&dFactory));
    OpcUa_Decoder* dSame = dFactory;
    EXPECT_EQ(OpcUa_BadInvalidArgument, OpcUa_BinaryDecoder_Close(dFactory, &dSame));
    EXPECT_EQ(dFactory, dSame);
    OpcUa_Decoder_Close(dFactory, &dSame);
    EXPECT_EQ(dFactory, dSame);
    OpcUa_Decoder* d = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_Open(dFactory, stream, ctx.Get(), &d));
    OpcUa_Int32 v = 0;
    EXPECT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_ReadInt32(d, nullptr, &v));
    EXPECT_EQ(42, v);
    EXPECT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_Close(dFactory, &d));
    EXPECT_EQ(nullptr, d);
    OpcUa_Decoder_Delete(&dFactory);
    OpcUa_Stream_Delete(&stream);

    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateWriteable(16, 0, &stream));
    OpcUa_Encoder* eFactory = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_Create(&eFactory));
    OpcUa_Encoder* eSame = eFactory;
    EXPECT_EQ(OpcUa_BadInvalidArgument, OpcUa_BinaryEncoder_Close(eFactory, &eSame));
    EXPECT_EQ(eFactory, eSame);
    OpcUa_Encoder_Close(eFactory, &eSame);
    EXPECT_EQ(eFactory, eSame);
    OpcUa_Encoder* e = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_Open(eFactory, stream, ctx.Get(), &e));
    EXPECT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_WriteInt32(e, nullptr, &v, nullptr));
    EXPECT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_Close(eFactory, &e));
    EXPECT_EQ(nullptr, e);
    OpcUa_Encoder_Delete(&eFactory);
    OpcUa_Stream_Delete(&stream);
}

// The exported Delete called on another codec's record (its handle some
// state of that codec's own) leaves the record and its state alone; through
// a slot that could not happen, since a record holds its own Delete.
TEST_F(Composite, DeleteLeavesARecordOfAnotherKindAlone)
{
    struct Foreign
    {
        OpcUa_UInt32 value;
    };
    auto* state = static_cast<Foreign*>(OpcUa_Memory_Alloc(sizeof(Foreign)));
    ASSERT_NE(nullptr, state);
    state->value = 7;
    OpcUa_Decoder decoder{};
    decoder.Handle = state;
    OpcUa_Decoder* d = &decoder;
    OpcUa_BinaryDecoder_Delete(&d);
    EXPECT_EQ(&decoder, d);
    OpcUa_Encoder encoder{};
    encoder.Handle = state;
    OpcUa_Encoder* e = &encoder;
    OpcUa_BinaryEncoder_Delete(&e);
    EXPECT_EQ(&encoder, e);
    EXPECT_EQ(7u, state->value); // still the caller's
    OpcUa_Memory_Free(state);
    // A record without state is no codec's either.
    decoder.Handle = nullptr;
    OpcUa_BinaryDecoder_Delete(&d);
    EXPECT_EQ(&decoder, d);
    encoder.Handle = nullptr;
    OpcUa_BinaryEncoder_Delete(&e);
    EXPECT_EQ(&encoder, e);
}

// A slot of one's own in a factory: the opened codecs carry no fast walk,
// and structures read and write their fields through the replaced slot.
OpcUa_Stream* g_replacedSlotStream = nullptr;

OpcUa_StatusCode ReadUInt32PlusThousand(OpcUa_Decoder*, OpcUa_StringA, OpcUa_UInt32* v)
{
    OpcUa_StatusCode st = OpcUa_UInt32_BinaryDecode(v, g_replacedSlotStream);
    *v += 1000;
    return st;
}

OpcUa_StatusCode WriteUInt32PlusThousand(OpcUa_Encoder*, OpcUa_StringA, OpcUa_UInt32* v, OpcUa_Int32* size)
{
    if (size != nullptr)
    {
        *size = 4;
        return OpcUa_Good;
    }
    return OpcUa_UInt32_BinaryEncode(*v + 1000, g_replacedSlotStream);
}

TEST_F(Composite, AReplacedSlotTurnsTheFastWalkOffAndIsUsed)
{
    OpcUa_ReadValueId value;
    OpcUa_ReadValueId_Initialize(&value);
    value.AttributeId = 13;
    OpcUa_EncodeableType* type = TypeOf(OpcUa_ReadValueId_EncodeableType);

    OpcUa_Encoder* encoders = nullptr;
    OpcUa_Stream* out = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryEncoder_Create(&encoders));
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateWriteable(64, 0, &out));
    encoders->WriteUInt32 = WriteUInt32PlusThousand;
    g_replacedSlotStream = out;
    OpcUa_Encoder* e = nullptr;
    ASSERT_EQ(OpcUa_Good, encoders->Open(encoders, out, ctx.Get(), &e));
    EXPECT_EQ(nullptr, e->WriteFields);
    OpcUa_Int32 size = 0;
    EXPECT_EQ(OpcUa_Good, type->GetSize(&value, e, &size));
    EXPECT_EQ(OpcUa_Good, type->Encode(&value, e));
    OpcUa_Encoder_Close(encoders, &e);
    OpcUa_Encoder_Delete(&encoders);
    ASSERT_EQ(OpcUa_Good, OpcUa_Stream_Close(out));
    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 length = 0;
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_GetData(out, &data, &length));
    Bytes written(data, data + length);
    OpcUa_Stream_Delete(&out);
    // NodeId i=0, AttributeId 1013, null IndexRange, QualifiedName 0:null.
    EXPECT_EQ("0000f5030000ffffffff0000ffffffff", ToHex(written));
    EXPECT_EQ(static_cast<OpcUa_Int32>(written.size()), size);

    OpcUa_Decoder* decoders = nullptr;
    OpcUa_Stream* in = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_Create(&decoders));
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateReadable(written.data(), static_cast<OpcUa_UInt32>(written.size()),
                                                            OpcUa_False, &in));
    decoders->ReadUInt32 = ReadUInt32PlusThousand;
    g_replacedSlotStream = in;
    OpcUa_Decoder* d = nullptr;
    ASSERT_EQ(OpcUa_Good, decoders->Open(decoders, in, ctx.Get(), &d));
    EXPECT_EQ(nullptr, d->DecodeFields);
    OpcUa_ReadValueId back;
    EXPECT_EQ(OpcUa_Good, type->Decode(&back, d));
    EXPECT_EQ(2013u, back.AttributeId);
    OpcUa_ReadValueId_Clear(&back);
    OpcUa_Decoder_Close(decoders, &d);
    OpcUa_Decoder_Delete(&decoders);
    OpcUa_Stream_Delete(&in);
    g_replacedSlotStream = nullptr;
    OpcUa_ReadValueId_Clear(&value);
}

#if !KV_TEST_ASAN
// glibc keeps up to seven freed blocks of each small size in a cache per
// thread, and mallinfo2 counts them as in use. Eight blocks of every cached
// size taken and freed again leave that cache full, so that it holds the
// same bytes at every count.
void FillGlibcThreadCache()
{
    constexpr size_t kSizes = 64;  // requests of 24, 40, ... 1032 bytes
    constexpr size_t kPerSize = 8; // one more than the cache holds
    void* blocks[kSizes * kPerSize];
    for (size_t i = 0; i < kSizes * kPerSize; ++i)
    {
        blocks[i] = std::malloc(24 + 16 * (i / kPerSize));
    }
    // The blocks escape, so the compiler cannot drop the pairs.
    __asm__ __volatile__("" : : "r"(blocks) : "memory");
    for (void* block : blocks)
    {
        std::free(block);
    }
}
#endif

// Heap bytes in use once the calling thread's allocator caches are handed
// back or filled.
size_t HeapInUse()
{
    OpcUa_P_Memory_ReleaseCache();
#if KV_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    FillGlibcThreadCache();
    return mallinfo2().uordblks;
#endif
}

// A large String array is decoded into one block per string, a second
// decode reuses the blocks the first one's clear gave back (each must hold
// its whole string), the allocator cache stays within its bound, and once it
// is handed back the heap holds what it held before.
TEST_F(Composite, StringArrayBlocksComeBackAfterDecodeAndClear)
{
    constexpr OpcUa_Int32 kCount = 20000;
    Bytes in = {0x8C};
    // Little-endian byte by byte (GCC 12 warns falsely on inserting the value's own bytes).
    auto put32 = [&](OpcUa_Int32 v) {
        for (int i = 0; i < 4; ++i) in.push_back(static_cast<OpcUa_Byte>(static_cast<OpcUa_UInt32>(v) >> (8 * i)));
    };
    auto text = [](OpcUa_Int32 i) { return std::string(static_cast<size_t>(i % 97), static_cast<char>('a' + i % 26)); };
    put32(kCount);
    for (OpcUa_Int32 i = 0; i < kCount; ++i)
    {
        std::string t = text(kCount - 1 - i); // lengths fall, so blocks change size between the two decodes
        put32(static_cast<OpcUa_Int32>(t.size()));
        in.insert(in.end(), t.begin(), t.end());
    }
    // Whatever the first decode sets up once (the context's tables) counts
    // as held before.
    OpcUa_Variant first;
    OpcUa_Variant_Initialize(&first);
    ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex("8c0100000000000000"), [&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &first); }));
    OpcUa_Variant_Clear(&first);
    const size_t before = HeapInUse();
    for (int pass = 0; pass < 2; ++pass)
    {
        OpcUa_Variant v;
        OpcUa_Variant_Initialize(&v);
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &v); }));
        ASSERT_EQ(kCount, v.Value.Array.Length);
        for (OpcUa_Int32 i = 0; i < kCount; ++i)
        {
            const OpcUa_String& s = v.Value.Array.Value.StringArray[i];
            ASSERT_EQ(text(kCount - 1 - i), std::string(s.strContent, s.uLength)) << "pass " << pass << ", string " << i;
            ASSERT_EQ('\0', s.strContent[s.uLength]);
        }
        OpcUa_Variant_Clear(&v);
        EXPECT_LE(OpcUa_P_Memory_GetCachedBytes(), 1024u * 1024) << "pass " << pass;
    }
    EXPECT_GT(OpcUa_P_Memory_GetCachedBytes(), 0u);
    EXPECT_EQ(before, HeapInUse());
}

TEST_F(Composite, ParseExtensionLeavesNothingBehindOnFailure)
{
    OpcUa_ExtensionObject eo;
    OpcUa_ExtensionObject_Initialize(&eo);
    eo.Encoding = OpcUa_ExtensionObjectEncoding_Binary;
    Bytes body = FromHex("0100000002000000");
    eo.Body.Binary.Length = static_cast<OpcUa_Int32>(body.size());
    eo.Body.Binary.Data = body.data();
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(OpcUa_BadEndOfStream, OpcUa_EncodeableObject_ParseExtension(&eo, ctx.Get(), TypeOf(OpcUa_ChannelSecurityToken_EncodeableType), &object));
    EXPECT_EQ(nullptr, object);
    body = FromHex("0100000002000000030000000000000004000000");
    eo.Body.Binary.Length = static_cast<OpcUa_Int32>(body.size());
    eo.Body.Binary.Data = body.data();
    ASSERT_EQ(OpcUa_Good, OpcUa_EncodeableObject_ParseExtension(&eo, ctx.Get(), TypeOf(OpcUa_ChannelSecurityToken_EncodeableType), &object));
    EXPECT_EQ(4u, static_cast<OpcUa_ChannelSecurityToken*>(object)->RevisedLifetime);
    OpcUa_EncodeableObject_Delete(&OpcUa_ChannelSecurityToken_EncodeableType, &object);
}

} // namespace

namespace
{

class Namespaces : public ::testing::Test
{
protected:
    codec::Context ctx;
};

TEST_F(Namespaces, UrisWriteTheirIndexAndMatchExactly)
{
    // An ExpandedNodeId with a URI writes its namespace index as 0.
    OpcUa_ExpandedNodeId x;
    OpcUa_ExpandedNodeId_Initialize(&x);
    x.NodeId.NamespaceIndex = 2;
    x.NodeId.Identifier.Numeric = 5;
    ASSERT_EQ(OpcUa_Good, OpcUa_String_AttachCopy(&x.NamespaceUri, "u"));
    codec::Bytes out;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteExpandedNodeId(e, nullptr, &x, nullptr); }, &out));
    EXPECT_EQ("810005000100000075", codec::ToHex(out));
    OpcUa_String_Clear(&x.NamespaceUri);

    // An ExtensionObject's type id URI becomes its index in the table; a
    // prefix of a URI in the table is not that URI.
    OpcUa_ExtensionObject eo;
    OpcUa_ExtensionObject_Initialize(&eo);
    eo.TypeId.NodeId.Identifier.Numeric = 7;
    ASSERT_EQ(OpcUa_Good, OpcUa_String_AttachCopy(&eo.TypeId.NamespaceUri, "urn:test:ns1"));
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteExtensionObject(e, nullptr, &eo, nullptr); }, &out));
    EXPECT_EQ("01010700" "00", codec::ToHex(out));
    OpcUa_String_Clear(&eo.TypeId.NamespaceUri);
    ASSERT_EQ(OpcUa_Good, OpcUa_String_AttachCopy(&eo.TypeId.NamespaceUri, "urn:test:ns"));
    EXPECT_EQ(OpcUa_BadNotFound, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return e->WriteExtensionObject(e, nullptr, &eo, nullptr); }, &out));
    EXPECT_TRUE(out.empty());
    OpcUa_ExtensionObject_Clear(&eo);
}

} // namespace

namespace
{

// The type an ExtensionObject announces: only by the binary encoding id, in
// namespace 0 or in the namespace of the type's URI.
TEST_F(Namespaces, ExtensionObjectTypesAreFoundByBinaryIdInTheirNamespace)
{
    OpcUa_EncodeableType inNs1 = OpcUa_ChannelSecurityToken_EncodeableType;
    inNs1.TypeName = "TokenInNs1";
    inNs1.TypeId = 9001;
    inNs1.BinaryEncodingTypeId = 9002;
    inNs1.XmlEncodingTypeId = 9003;
    inNs1.NamespaceUri = "urn:test:ns1";
    OpcUa_EncodeableType* add[] = {&inNs1, nullptr};
    ASSERT_EQ(OpcUa_Good, OpcUa_EncodeableTypeTable_AddTypes(ctx.Types(), add));

    struct Case
    {
        OpcUa_UInt16 ns;
        OpcUa_UInt32 id;
        const char* found; // type name, or NULL
    } cases[] = {
        {0, 443, "ChannelSecurityToken"}, {0, 441, nullptr}, {1, 443, nullptr}, {1, 9002, "TokenInNs1"},
        {1, 9001, nullptr},               {1, 9003, nullptr}, {0, 9002, nullptr}, {2, 9002, nullptr},
        {7, 9002, nullptr},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::to_string(c.ns) + ":" + std::to_string(c.id));
        OpcUa_NodeId id;
        OpcUa_NodeId_Initialize(&id);
        id.NamespaceIndex = c.ns;
        id.Identifier.Numeric = c.id;
        OpcUa_EncodeableType* type = TypeOf(inNs1);
        ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_FindEncodeableType(ctx.Get(), &id, &type));
        EXPECT_STREQ(c.found, type != nullptr ? type->TypeName : nullptr);
    }
    OpcUa_NodeId text;
    OpcUa_NodeId_Initialize(&text);
    text.IdentifierType = OpcUa_IdentifierType_String;
    ASSERT_EQ(OpcUa_Good, OpcUa_String_AttachReadOnly(&text.Identifier.String, "443"));
    OpcUa_EncodeableType* type = nullptr;
    ASSERT_EQ(OpcUa_Good, OpcUa_BinaryDecoder_FindEncodeableType(ctx.Get(), &text, &type));
    EXPECT_EQ(nullptr, type);

    // Decoded as that type from namespace 1, and written back as read.
    const std::string hex = "0101 2a23 01 14000000 01000000020000000300000000000000 04000000";
    OpcUa_ExtensionObject eo;
    ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex(hex), [&](OpcUa_Decoder* d) {
        return OpcUa_BinaryDecoder_ReadExtensionObject(d, nullptr, &eo);
    }));
    ASSERT_EQ(OpcUa_ExtensionObjectEncoding_EncodeableObject, eo.Encoding);
    EXPECT_STREQ("TokenInNs1", eo.Body.EncodeableObject.Type->TypeName);
    EXPECT_EQ(4u, static_cast<OpcUa_ChannelSecurityToken*>(eo.Body.EncodeableObject.Object)->RevisedLifetime);
    Bytes out;
    ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
        return OpcUa_BinaryEncoder_WriteExtensionObject(e, nullptr, &eo, nullptr);
    }, &out));
    EXPECT_EQ(ToHex(FromHex(hex)), ToHex(out));
    OpcUa_ExtensionObject_Clear(&eo);
}

} // namespace
