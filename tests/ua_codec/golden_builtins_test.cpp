// Golden bytes of every built-in type: each case is written (and sized)
// through the binary encoder's slot function, called directly, and compared
// with the expected bytes, then read back through the decoder's, which must
// consume exactly those bytes and give an equal value.
#include <gtest/gtest.h>

#include "codec_fixture.h"
#include "opcua_guid.h"

namespace
{

using codec::Bytes;
using codec::FromHex;
using codec::ToHex;

// Signature of the encoder's per-type write function: encoder, field name, value, and an optional
// size pointer. When the size pointer is non-null, the write only measures the bytes and emits
// none (the main test checks this).
template <typename T>
using WriteSlot = OpcUa_StatusCode (*)(OpcUa_Encoder*, OpcUa_StringA, T*, OpcUa_Int32*);
// Signature of the decoder's per-type read function: decoder, field name, and an output value.
template <typename T>
using ReadSlot = OpcUa_StatusCode (*)(OpcUa_Decoder*, OpcUa_StringA, T*);

// One golden case: a label, the expected bytes as hex, and closures that write, read back and free
// a single shared value.
struct Golden
{
    std::string name;
    // Hex text of the exact bytes the writer must emit, which are also the bytes the reader must
    // consume in full.
    std::string hex;
    // Writes the case's value; the size pointer is passed straight to the slot, so nullptr means
    // write and non-null means measure.
    std::function<OpcUa_StatusCode(OpcUa_Encoder*, OpcUa_Int32*)> write;
    // Reads the value and returns whether it equals the written one.
    std::function<OpcUa_StatusCode(OpcUa_Decoder*, bool*)> read;
    // Frees whatever the case's value owns; the test calls it once, after the last use of the
    // case.
    std::function<void()> release;
};

// T must outlive the case: values live in a shared_ptr captured by the
// lambdas.
template <typename T, typename Eq, typename Init, typename Clear>
Golden Make(std::string name, std::string hex, std::shared_ptr<T> value, WriteSlot<T> w, ReadSlot<T> r, Eq eq,
            Init init, Clear clear)
{
    Golden g;
    g.name = std::move(name);
    g.hex = std::move(hex);
    // The field name is always nullptr, because binary encoding does not use it.
    g.write = [value, w](OpcUa_Encoder* e, OpcUa_Int32* size) { return w(e, nullptr, value.get(), size); };
    g.read = [value, r, eq, init, clear](OpcUa_Decoder* d, bool* equal) {
        // A fresh local value per read, initialized first so that clear is safe even when the read
        // fails partway.
        T got;
        init(&got);
        // The comparison runs only on a non-bad status, so a failed read always leaves equal
        // false, whatever got holds.
        OpcUa_StatusCode st = r(d, nullptr, &got);
        *equal = !OpcUa_IsBad(st) && eq(value.get(), &got);
        // Clears the decoded copy straight away; the written value stays alive in the shared_ptr
        // until release.
        clear(&got);
        return st;
    };
    // Captures only the shared_ptr, so the value outlives every copy of the Golden until release
    // clears it.
    g.release = [value, clear]() { clear(value.get()); };
    return g;
}

// Builds a case for a fixed-size type that owns no memory: numbers, DateTime, StatusCode and Guid.
template <typename T>
Golden Number(std::string name, std::string hex, T v, WriteSlot<T> w, ReadSlot<T> r)
{
    // Equality is a byte compare, so floats match by bit pattern (for example -0.0 would not equal
    // 0.0). Init zero-fills and clear does nothing, because these types hold no pointers.
    return Make<T>(
        std::move(name), std::move(hex), std::make_shared<T>(v), w, r,
        [](const T* a, const T* b) { return std::memcmp(a, b, sizeof(T)) == 0; },
        [](T* p) { std::memset(static_cast<void*>(p), 0, sizeof(T)); }, [](T*) {});
}

// Token pasting builds every name from Type; for example, NodeId gives OpcUa_NodeId,
// OpcUa_BinaryEncoder_WriteNodeId, OpcUa_NodeId_Compare, OpcUa_NodeId_Initialize and
// OpcUa_NodeId_Clear.
#define RECORD_CASE(Type, name, hex, value)                                                                      \
    Make<OpcUa_##Type>(name, hex, value, OpcUa_BinaryEncoder_Write##Type, OpcUa_BinaryDecoder_Read##Type,                \
                       [](const OpcUa_##Type* a, const OpcUa_##Type* b) { return OpcUa_##Type##_Compare(a, b) == 0; }, \
                       OpcUa_##Type##_Initialize, OpcUa_##Type##_Clear)

// Builds the three string shapes the cases need: nullptr gives an initialized null string, "" an
// owned empty string, and any other text an attached copy.
std::shared_ptr<OpcUa_String> Str(const char* text)
{
    auto s = std::make_shared<OpcUa_String>();
    OpcUa_String_Initialize(s.get());
    if (text != nullptr && *text != '\0')
    {
        (void)OpcUa_String_AttachCopy(s.get(), text);
    }
    else if (text != nullptr)
    {
        {
            // An empty text still gets a one-byte owned buffer holding only the terminator, so the
            // string reads as empty with length 0 rather than null, and the writer emits length 0
            // instead of -1.
            s->strContent = static_cast<OpcUa_CharA*>(OpcUa_Memory_Alloc(1));
            s->strContent[0] = 0;
            s->flags = OpcUa_String_FlagOwner;
            s->uLength = 0;
        }
    }
    return s;
}

// null=true leaves the ByteString initialized, which encodes as length -1. Otherwise Data is
// always allocated.
std::shared_ptr<OpcUa_ByteString> Blob(const Bytes& b, bool null = false)
{
    auto s = std::make_shared<OpcUa_ByteString>();
    OpcUa_ByteString_Initialize(s.get());
    if (!null)
    {
        // An empty input still allocates one byte, so Data is non-null with Length 0; this makes
        // it an empty ByteString, not a null one.
        s->Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(b.empty() ? 1 : static_cast<OpcUa_UInt32>(b.size())));
        if (!b.empty()) std::memcpy(s->Data, b.data(), b.size());
        s->Length = static_cast<OpcUa_Int32>(b.size());
    }
    return s;
}

// Initialize leaves the NodeId numeric, so only the namespace and numeric identifier need setting.
std::shared_ptr<OpcUa_NodeId> Numeric(OpcUa_UInt16 ns, OpcUa_UInt32 id)
{
    auto n = std::make_shared<OpcUa_NodeId>();
    OpcUa_NodeId_Initialize(n.get());
    n->NamespaceIndex = ns;
    n->Identifier.Numeric = id;
    return n;
}

OpcUa_Guid SampleGuid()
{
    // The first field is written little-endian: 0x72962B91 becomes 91 2b 96 72, and the two 16-bit
    // fields become 75 fa and e6 4a. The last eight bytes go out in array order.
    OpcUa_Guid g{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
    return g;
}

// Builds all cases in order. Values that own memory (strings, GUID pointers, inner records) are
// freed only through each case's release.
std::vector<Golden> Cases()
{
    std::vector<Golden> c;
    c.push_back(Number<OpcUa_Boolean>("Boolean true", "01", 1, OpcUa_BinaryEncoder_WriteBoolean, OpcUa_BinaryDecoder_ReadBoolean));
    // The writer copies the Boolean's byte as it is; it does not fold it to 1. The reader also
    // keeps the 2, or the byte compare would fail.
    c.push_back(Number<OpcUa_Boolean>("Boolean stored as 2 stays 2", "02", 2, OpcUa_BinaryEncoder_WriteBoolean,
                                      OpcUa_BinaryDecoder_ReadBoolean));
    // Each number is written little-endian two's complement. For example, -1000 is 0xFFFFFC18,
    // giving 18 fc ff ff, and -2 as Int16 is 0xFFFE, giving fe ff.
    c.push_back(Number<OpcUa_SByte>("SByte -2", "fe", -2, OpcUa_BinaryEncoder_WriteSByte, OpcUa_BinaryDecoder_ReadSByte));
    c.push_back(Number<OpcUa_Byte>("Byte 200", "c8", 200, OpcUa_BinaryEncoder_WriteByte, OpcUa_BinaryDecoder_ReadByte));
    c.push_back(Number<OpcUa_Int16>("Int16 -2", "feff", -2, OpcUa_BinaryEncoder_WriteInt16, OpcUa_BinaryDecoder_ReadInt16));
    c.push_back(Number<OpcUa_UInt16>("UInt16", "3412", 0x1234, OpcUa_BinaryEncoder_WriteUInt16, OpcUa_BinaryDecoder_ReadUInt16));
    c.push_back(Number<OpcUa_Int32>("Int32 -1000", "18fcffff", -1000, OpcUa_BinaryEncoder_WriteInt32, OpcUa_BinaryDecoder_ReadInt32));
    c.push_back(Number<OpcUa_UInt32>("UInt32", "78563412", 0x12345678, OpcUa_BinaryEncoder_WriteUInt32, OpcUa_BinaryDecoder_ReadUInt32));
    c.push_back(Number<OpcUa_Int64>("Int64 -2", "feffffffffffffff", -2, OpcUa_BinaryEncoder_WriteInt64, OpcUa_BinaryDecoder_ReadInt64));
    c.push_back(Number<OpcUa_UInt64>("UInt64", "0807060504030201", 0x0102030405060708ull, OpcUa_BinaryEncoder_WriteUInt64,
                                     OpcUa_BinaryDecoder_ReadUInt64));
    // -6.5 in IEEE single precision is 0xC0D00000, whose little-endian bytes are 00 00 d0 c0.
    c.push_back(Number<OpcUa_Float>("Float -6.5", "0000d0c0", -6.5f, OpcUa_BinaryEncoder_WriteFloat, OpcUa_BinaryDecoder_ReadFloat));
    c.push_back(Number<OpcUa_Double>("Double 3.1415", "6f1283c0ca210940", 3.1415, OpcUa_BinaryEncoder_WriteDouble,
                                     OpcUa_BinaryDecoder_ReadDouble));
    c.push_back(Number<OpcUa_DateTime>("DateTime", "e034b058283dda01", 0x01DA3D2858B034E0ll, OpcUa_BinaryEncoder_WriteDateTime,
                                       OpcUa_BinaryDecoder_ReadDateTime));
    c.push_back(Number<OpcUa_StatusCode>("StatusCode", "00008680", 0x80860000u, OpcUa_BinaryEncoder_WriteStatusCode,
                                         OpcUa_BinaryDecoder_ReadStatusCode));
    c.push_back(Number<OpcUa_Guid>("Guid", "912b967275fae64a8d28b404dc7daf63", SampleGuid(), OpcUa_BinaryEncoder_WriteGuid,
                                   OpcUa_BinaryDecoder_ReadGuid));

    // Strings are equal when both or neither are null, their sizes match, and their bytes match. A
    // null raw pointer is replaced by "" so that memcmp never gets null.
    auto strEq = [](const OpcUa_String* a, const OpcUa_String* b) {
        return OpcUa_String_IsNull(a) == OpcUa_String_IsNull(b) && OpcUa_String_StrSize(a) == OpcUa_String_StrSize(b) &&
               std::memcmp(OpcUa_String_GetRawString(a) ? OpcUa_String_GetRawString(a) : "",
                           OpcUa_String_GetRawString(b) ? OpcUa_String_GetRawString(b) : "", OpcUa_String_StrSize(a)) == 0;
    };
    auto strInit = [](OpcUa_String* s) { OpcUa_String_Initialize(s); };
    auto strClear = [](OpcUa_String* s) { OpcUa_String_Clear(s); };
    // A null string is length -1 (ffffffff) with no body.
    c.push_back(Make<OpcUa_String>("String null", "ffffffff", Str(nullptr), OpcUa_BinaryEncoder_WriteString,
                                   OpcUa_BinaryDecoder_ReadString, strEq, strInit, strClear));
    // An empty string is length 0 with no body; the read must give a non-null empty string, or
    // strEq fails on the null check.
    c.push_back(Make<OpcUa_String>("String empty", "00000000", Str(""), OpcUa_BinaryEncoder_WriteString,
                                   OpcUa_BinaryDecoder_ReadString, strEq, strInit, strClear));
    // Length 3 as Int32 little-endian, then the raw bytes with no terminator.
    c.push_back(Make<OpcUa_String>("String abc", "03000000616263", Str("abc"), OpcUa_BinaryEncoder_WriteString,
                                   OpcUa_BinaryDecoder_ReadString, strEq, strInit, strClear));
    c.push_back(Make<OpcUa_String>("String UTF-8", "04000000e6b0b4e", Str("\xe6\xb0\xb4"), OpcUa_BinaryEncoder_WriteString,
                                   OpcUa_BinaryDecoder_ReadString, strEq, strInit, strClear));
    c.back().hex = "03000000e6b0b4";

    // Both ByteString and XmlElement read back into OpcUa_ByteString, so they share one
    // comparison.
    auto bsEq = [](const OpcUa_ByteString* a, const OpcUa_ByteString* b) { return OpcUa_ByteString_Compare(a, b) == 0; };
    c.push_back(Make<OpcUa_ByteString>("ByteString null", "ffffffff", Blob({}, true), OpcUa_BinaryEncoder_WriteByteString,
                                       OpcUa_BinaryDecoder_ReadByteString, bsEq, OpcUa_ByteString_Initialize, OpcUa_ByteString_Clear));
    c.push_back(Make<OpcUa_ByteString>("ByteString empty", "00000000", Blob({}), OpcUa_BinaryEncoder_WriteByteString,
                                       OpcUa_BinaryDecoder_ReadByteString, bsEq, OpcUa_ByteString_Initialize, OpcUa_ByteString_Clear));
    c.push_back(Make<OpcUa_ByteString>("ByteString 3", "03000000010203", Blob({1, 2, 3}), OpcUa_BinaryEncoder_WriteByteString,
                                       OpcUa_BinaryDecoder_ReadByteString, bsEq, OpcUa_ByteString_Initialize, OpcUa_ByteString_Clear));
    // XmlElement uses the same length-prefixed layout as ByteString: length 3, then the three
    // bytes.
    c.push_back(Make<OpcUa_ByteString>("XmlElement", "030000003c612f", Blob({'<', 'a', '/'}), OpcUa_BinaryEncoder_WriteXmlElement,
                                       OpcUa_BinaryDecoder_ReadXmlElement, bsEq, OpcUa_ByteString_Initialize, OpcUa_ByteString_Clear));

    // Namespace 0 with an id up to 255 uses the two-byte form: encoding byte 00, then the id as
    // one byte.
    c.push_back(RECORD_CASE(NodeId, "NodeId two-byte", "00ff", Numeric(0, 255)));
    // An id of 256 no longer fits one byte, so the four-byte form is used: 01, namespace byte 00,
    // then the id as UInt16 little-endian, 00 01.
    c.push_back(RECORD_CASE(NodeId, "NodeId four-byte from 256", "01000001", Numeric(0, 256)));
    // Any non-zero namespace rules out the two-byte form even for a small id: 01, namespace 01, id
    // 05 00.
    c.push_back(RECORD_CASE(NodeId, "NodeId four-byte ns 1", "01010500", Numeric(1, 5)));
    // A namespace above 255 forces the full numeric form: 02, namespace UInt16 00 01, then the id
    // as UInt32 little-endian 05 00 00 00.
    c.push_back(RECORD_CASE(NodeId, "NodeId numeric ns 256", "0200010500000", Numeric(256, 5)));
    c.back().hex = "02000105000000";
    // An id above 65535 also forces the full form: 02, namespace 00 00, then 65536 as 00 00 01 00.
    c.push_back(RECORD_CASE(NodeId, "NodeId numeric id 65536", "02000000000100", Numeric(0, 65536)));
    {
        // String form: encoding byte 03, namespace UInt16, then the identifier as a
        // length-prefixed string.
        auto n = Numeric(1, 0);
        n->IdentifierType = OpcUa_IdentifierType_String;
        (void)OpcUa_String_AttachCopy(&n->Identifier.String, "abc");
        c.push_back(RECORD_CASE(NodeId, "NodeId string", "030100030000006162 63", n));
    }
    {
        auto n = Numeric(2, 0);
        n->IdentifierType = OpcUa_IdentifierType_Guid;
        // The GUID identifier is held by pointer, so it is allocated here and freed by
        // OpcUa_NodeId_Clear through release.
        n->Identifier.Guid = static_cast<OpcUa_Guid*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Guid)));
        *n->Identifier.Guid = SampleGuid();
        // Encoding byte 04 and namespace 02 00, followed by the same sixteen GUID bytes as the
        // plain Guid case.
        c.push_back(RECORD_CASE(NodeId, "NodeId guid", "040200912b967275fae64a8d28b404dc7daf63", n));
    }
    {
        auto n = Numeric(3, 0);
        n->IdentifierType = OpcUa_IdentifierType_Opaque;
        // Takes over the buffer from a temporary Blob. Its shared_ptr frees only the struct, so
        // the bytes become owned by this NodeId. The encoding is 05, namespace 03 00, length 2,
        // then aa bb.
        n->Identifier.ByteString = *Blob({0xAA, 0xBB});
        c.push_back(RECORD_CASE(NodeId, "NodeId opaque", "05030002000000aabb", n));
    }
    {
        auto x = std::make_shared<OpcUa_ExpandedNodeId>();
        OpcUa_ExpandedNodeId_Initialize(x.get());
        x->NodeId.Identifier.Numeric = 300;
        (void)OpcUa_String_AttachCopy(&x->NamespaceUri, "u");
        // The id 300 needs the four-byte form (01). A NamespaceUri adds the 0x80 flag, giving 81,
        // and the URI "u" follows the NodeId as a string of length 1.
        c.push_back(RECORD_CASE(ExpandedNodeId, "ExpandedNodeId with URI", "81002c010100000075", x));
    }
    {
        auto x = std::make_shared<OpcUa_ExpandedNodeId>();
        OpcUa_ExpandedNodeId_Initialize(x.get());
        x->NodeId.Identifier.Numeric = 5;
        (void)OpcUa_String_AttachCopy(&x->NamespaceUri, "u");
        x->ServerIndex = 3;
        // The id 5 fits the two-byte form. The URI and server flags together give c0, and the URI
        // is followed by ServerIndex 3 as UInt32.
        c.push_back(RECORD_CASE(ExpandedNodeId, "ExpandedNodeId with URI and server", "c005010000007503000000", x));
    }
    {
        auto x = std::make_shared<OpcUa_ExpandedNodeId>();
        OpcUa_ExpandedNodeId_Initialize(x.get());
        x->NodeId.Identifier.Numeric = 7;
        x->ServerIndex = 1;
        // Only the server flag is set (40 over two-byte id 07), and no URI bytes appear, because
        // NamespaceUri is still null.
        c.push_back(RECORD_CASE(ExpandedNodeId, "ExpandedNodeId server only", "400701000000", x));
    }
    {
        auto d = std::make_shared<OpcUa_DiagnosticInfo>();
        OpcUa_DiagnosticInfo_Initialize(d.get());
        // With no field set, the mask byte is 00 and nothing follows it.
        c.push_back(RECORD_CASE(DiagnosticInfo, "DiagnosticInfo empty", "00", d));
    }
    {
        auto d = std::make_shared<OpcUa_DiagnosticInfo>();
        OpcUa_DiagnosticInfo_Initialize(d.get());
        // The mask 0x21 combines the symbolic id bit (0x01) and the inner status bit (0x20).
        d->SymbolicId = 7;
        d->InnerStatusCode = 0x80060000;
        c.push_back(RECORD_CASE(DiagnosticInfo, "DiagnosticInfo symbolic id and inner status", "21070000000000068 0", d));
    }
    {
        // Every field, locale before localized text, and an inner one.
        auto d = std::make_shared<OpcUa_DiagnosticInfo>();
        OpcUa_DiagnosticInfo_Initialize(d.get());
        d->SymbolicId = 1;
        d->NamespaceUri = 2;
        d->LocalizedText = 3;
        d->Locale = 4;
        (void)OpcUa_String_AttachCopy(&d->AdditionalInfo, "x");
        d->InnerStatusCode = 0x80000000;
        d->InnerDiagnosticInfo = static_cast<OpcUa_DiagnosticInfo*>(OpcUa_Memory_Alloc(sizeof(OpcUa_DiagnosticInfo)));
        OpcUa_DiagnosticInfo_Initialize(d->InnerDiagnosticInfo);
        d->InnerDiagnosticInfo->Locale = 9;
        // Mask 7f sets all seven bits. The expected bytes put Locale (4) ahead of LocalizedText
        // (3), then AdditionalInfo "x", the inner status, and the nested record with its own mask
        // 08 and Locale 9.
        c.push_back(RECORD_CASE(DiagnosticInfo, "DiagnosticInfo every field",
                                "7f 01000000 02000000 04000000 03000000 0100000078 00000080 08 09000000", d));
    }
    {
        auto t = std::make_shared<OpcUa_LocalizedText>();
        OpcUa_LocalizedText_Initialize(t.get());
        (void)OpcUa_String_AttachCopy(&t->Text, "a");
        // Mask 02 marks text only; the null Locale is skipped entirely.
        c.push_back(RECORD_CASE(LocalizedText, "LocalizedText text only", "020100000061", t));
    }
    {
        auto t = std::make_shared<OpcUa_LocalizedText>();
        OpcUa_LocalizedText_Initialize(t.get());
        (void)OpcUa_String_AttachCopy(&t->Locale, "en");
        (void)OpcUa_String_AttachCopy(&t->Text, "a");
        // Mask 03 marks both, and the Locale is written before the Text.
        c.push_back(RECORD_CASE(LocalizedText, "LocalizedText both", "0302000000656e0100000061", t));
        auto e = std::make_shared<OpcUa_LocalizedText>();
        OpcUa_LocalizedText_Initialize(e.get());
        c.push_back(RECORD_CASE(LocalizedText, "LocalizedText neither", "00", e));
    }
    {
        auto q = std::make_shared<OpcUa_QualifiedName>();
        OpcUa_QualifiedName_Initialize(q.get());
        // A QualifiedName always writes its UInt16 namespace and its name, even a null one
        // (ffffffff); it has no mask byte.
        c.push_back(RECORD_CASE(QualifiedName, "QualifiedName null name", "0000ffffffff", q));
        auto q2 = std::make_shared<OpcUa_QualifiedName>();
        OpcUa_QualifiedName_Initialize(q2.get());
        q2->NamespaceIndex = 3;
        (void)OpcUa_String_AttachCopy(&q2->Name, "Nm");
        c.push_back(RECORD_CASE(QualifiedName, "QualifiedName", "0300020000004e6d", q2));
    }
    return c;
}

class GoldenBuiltins : public ::testing::Test
{
protected:
    // The fixture holds one codec context, which every encode and decode in a test shares.
    codec::Context ctx;
};

TEST_F(GoldenBuiltins, EveryCaseWritesSizesAndReadsBack)
{
    std::vector<Golden> cases = Cases();
    for (Golden& g : cases)
    {
        SCOPED_TRACE(g.name);
        Bytes expected = FromHex(g.hex);
        Bytes written;
        // First pass: nullptr size means the bytes are actually written. An empty hex compares as
        // "" so that no FromHex output is involved.
        ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return g.write(e, nullptr); }, &written));
        EXPECT_EQ(g.hex.empty() ? "" : ToHex(expected), ToHex(written));
        // The -5 sentinel proves that size mode assigns the size, rather than leaving an old value
        // that happens to match.
        OpcUa_Int32 size = -5;
        Bytes none;
        // Second pass, in measuring mode: it must write nothing and report exactly the golden byte
        // count.
        ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) { return g.write(e, &size); }, &none));
        EXPECT_TRUE(none.empty()) << "size mode wrote bytes";
        EXPECT_EQ(static_cast<OpcUa_Int32>(expected.size()), size);
        bool equal = false;
        OpcUa_UInt32 consumed = 0;
        // Reads from the golden bytes, not from the written ones, so a writer fault cannot hide a
        // reader fault.
        EXPECT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), expected, [&](OpcUa_Decoder* d) { return g.read(d, &equal); },
                                            &consumed));
        EXPECT_TRUE(equal);
        // Consuming exactly the expected count proves the reader neither stops short nor reads
        // past the value.
        EXPECT_EQ(expected.size(), consumed);
        // Frees the case's value once it has been written, measured and read back.
        g.release();
    }
}

// Reads that the writer never produces but the decoder accepts.
TEST_F(GoldenBuiltins, DecoderAcceptsOtherNumericForms)
{
    // Each form lists the bytes plus the expected namespace and id. The third form encodes 255 in
    // the full numeric form, which the writer never picks. The last form sets 0x40 on a four-byte
    // form and reads back as namespace 0, id 5.
    struct Form
    {
        const char* hex;
        OpcUa_UInt16 ns;
        OpcUa_UInt32 id;
    } forms[] = {{"00ff", 0, 255}, {"01023412", 2, 0x1234}, {"020000ff000000", 0, 255}, {"410005 00", 0, 5}};
    for (const Form& f : forms)
    {
        SCOPED_TRACE(f.hex);
        // Whole, and as the body after an encoding byte read by the caller.
        const Bytes whole = FromHex(f.hex);
        // Drops the encoding byte, which is passed separately to ReadNodeIdBody as whole[0].
        const Bytes body(whole.begin() + 1, whole.end());
        for (bool bodyOnly : {false, true})
        {
            OpcUa_NodeId n;
            ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), bodyOnly ? body : whole, [&](OpcUa_Decoder* d) {
                // Both entry points must give the same numeric NodeId. Numeric NodeIds own
                // nothing, so they are not cleared.
                return bodyOnly ? OpcUa_BinaryDecoder_ReadNodeIdBody(d, whole[0], &n)
                                : OpcUa_BinaryDecoder_ReadNodeId(d, nullptr, &n);
            }));
            EXPECT_EQ(OpcUa_IdentifierType_Numeric, n.IdentifierType);
            EXPECT_EQ(f.ns, n.NamespaceIndex);
            EXPECT_EQ(f.id, n.Identifier.Numeric);
        }
    }
    // 0x43: a string NodeId with the 0x40 bit ignored.
    OpcUa_NodeId n;
    // Goes through the decoder's function-pointer table instead of the named function, and clears
    // the result because the string identifier owns memory.
    ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), FromHex("4301000100000061"),
                                        [&](OpcUa_Decoder* d) { return d->ReadNodeId(d, nullptr, &n); }));
    EXPECT_EQ(OpcUa_IdentifierType_String, n.IdentifierType);
    OpcUa_NodeId_Clear(&n);
}

} // namespace

namespace
{

// The stream-level readers the transports call on their own streams.
TEST(StreamReaders, StringsAndByteStringsByLengthAndLimit)
{
    // Each case is a raw length-prefixed input, a size limit where 0 means no limit (the 3-byte
    // body with limit 0 fails only at end of stream), the expected status, and the resulting
    // length.
    struct Case
    {
        const char* hex;
        OpcUa_Int32 max;
        OpcUa_StatusCode status;
        OpcUa_Int32 length; // -1 null
    } cases[] = {
        {"ffffffff", 0, OpcUa_Good, -1},
        {"00000000", 0, OpcUa_Good, 0},
        {"03000000616263", 3, OpcUa_Good, 3},
        {"03000000616263", 2, OpcUa_BadEncodingLimitsExceeded, -1},
        {"feffffff", 0, OpcUa_BadDecodingError, -1},
        {"feffffff", 10, OpcUa_BadEncodingLimitsExceeded, -1}, // longer than any limit
        {"0300000061", 0, OpcUa_BadEndOfStream, -1},
        {"030000", 0, OpcUa_BadEndOfStream, -1},
        {"", 0, OpcUa_BadEndOfStream, -1},
    };
    // Each case runs once as a String and once as a ByteString, and both must agree on status and
    // length.
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.hex + std::string(" max ") + std::to_string(c.max));
        for (bool bytes : {false, true})
        {
            Bytes in = FromHex(c.hex);
            OpcUa_Byte dummy = 0;
            OpcUa_Stream* stream = nullptr;
            // An empty vector's data() may be null, so a dummy byte supplies a valid pointer with
            // length 0.
            ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateReadable(in.empty() ? &dummy : in.data(),
                                                                    static_cast<OpcUa_UInt32>(in.size()), OpcUa_False, &stream));
            if (bytes)
            {
                OpcUa_ByteString b;
                // A failed read must still leave the ByteString null (Length -1, Data null), so
                // clearing it afterwards is harmless.
                EXPECT_EQ(c.status, OpcUa_ByteString_BinaryDecode(&b, c.max, stream));
                EXPECT_EQ(c.length, b.Length);
                EXPECT_EQ(c.length < 0, b.Data == nullptr);
                OpcUa_ByteString_Clear(&b);
            }
            else
            {
                OpcUa_String s;
                EXPECT_EQ(c.status, OpcUa_String_BinaryDecode(&s, c.max, stream));
                // Length -1 maps to a null string of size 0; a failed read must give the same.
                EXPECT_EQ(c.length < 0, OpcUa_String_IsNull(&s));
                EXPECT_EQ(static_cast<OpcUa_UInt32>(c.length < 0 ? 0 : c.length), OpcUa_String_StrSize(&s));
                OpcUa_String_Clear(&s);
            }
            OpcUa_Stream_Delete(&stream);
        }
    }
    // Fixed-size values: a short read is the end of the stream and leaves 0;
    // a GUID cut in its last eight bytes is the null GUID.
    Bytes in = FromHex("0102 912b967275fae64a8d28");
    OpcUa_Stream* stream = nullptr;
    // Exposes only the two bytes 01 02, half of what a UInt32 needs.
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateReadable(in.data(), 2, OpcUa_False, &stream));
    OpcUa_UInt32 u = 7;
    // The read fails at the end of the stream, and the output is reset from 7 to 0 rather than
    // left as it was.
    EXPECT_EQ(OpcUa_BadEndOfStream, OpcUa_UInt32_BinaryDecode(&u, stream));
    EXPECT_EQ(0u, u);
    OpcUa_Stream_Delete(&stream);
    // Exposes ten of the sixteen GUID bytes, so the stream runs out inside the final eight-byte
    // array.
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateReadable(in.data() + 2, 10, OpcUa_False, &stream));
    OpcUa_Guid g;
    EXPECT_EQ(OpcUa_BadEndOfStream, OpcUa_Guid_BinaryDecode(&g, stream));
    EXPECT_TRUE(OpcUa_Guid_IsNull(&g));
    OpcUa_Stream_Delete(&stream);
    // The writers.
    OpcUa_Stream* out = nullptr;
    // Creates a memory stream to write into; the writers' output is checked after it is closed.
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_CreateWriteable(16, 0, &out));
    OpcUa_ByteString none;
    OpcUa_ByteString_Initialize(&none);
    none.Length = 5; // no data: null whatever the length says
    // UInt32 0x01020304 is written little-endian as 04 03 02 01.
    EXPECT_EQ(OpcUa_Good, OpcUa_UInt32_BinaryEncode(0x01020304, out));
    // Only Data decides nullness when writing, so this produces ffffffff and no body.
    EXPECT_EQ(OpcUa_Good, OpcUa_ByteString_BinaryEncode(&none, out));
    // "ab" is written as length 2 (02000000), then 61 62.
    EXPECT_EQ(OpcUa_Good, OpcUa_String_BinaryEncode(OpcUa_String_FromCString("ab"), out));
    // A null string pointer is rejected, and nothing is appended to the stream.
    EXPECT_EQ(OpcUa_BadInvalidArgument, OpcUa_String_BinaryEncode(nullptr, out));
    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 length = 0;
    // The stream is closed before GetData is called.
    ASSERT_EQ(OpcUa_Good, OpcUa_Stream_Close(out));
    ASSERT_EQ(OpcUa_Good, OpcUa_MemoryStream_GetData(out, &data, &length));
    // The output holds exactly the three good writes in order, which shows the rejected call added
    // no bytes.
    EXPECT_EQ("04030201ffffffff020000006162", ToHex(Bytes(data, data + length)));
    OpcUa_Stream_Delete(&out);
}

} // namespace
