// Round trip of random values of every built-in type: encode (the size
// pass agrees with the bytes written), decode, compare, encode again to the
// same bytes.
#include <gtest/gtest.h>

#include <random>

#include "codec_fixture.h"

namespace
{

using codec::Bytes;

// Wraps one seeded mt19937, so a given seed rebuilds the same values on every run and an index
// shown by SCOPED_TRACE can be reproduced. Each generator initialises its output first and then
// fills it with OpcUa_Memory_Alloc buffers. The tests release these through the matching Clear
// call.
class Random
{
public:
    explicit Random(unsigned seed) : rng_(seed) {}

    // Uniform in 0..n-1 with both ends included. Below(256) yields 0..255, one byte's range, and
    // Below(0xFFFFFFFF) yields 0..0xFFFFFFFE.
    OpcUa_UInt32 Below(OpcUa_UInt32 n) { return std::uniform_int_distribution<OpcUa_UInt32>(0, n - 1)(rng_); }
    // Below(100) gives 0..99, so Chance(15) is true for 15 of the 100 outcomes.
    bool Chance(OpcUa_UInt32 percent) { return Below(100) < percent; }
    void Fill(void* p, size_t n)
    {
        auto* b = static_cast<OpcUa_Byte*>(p);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<OpcUa_Byte>(Below(256));
    }

    // In 15 percent of calls the string stays null. Otherwise it holds 0 to 11 characters between
    // '!' and 'z' (33 up to 33 + 89), so an empty, non-null string also occurs when Below(12)
    // returns 0. The buffer has room for the terminating zero, and the owner flag marks it as the
    // string's own.
    void String(OpcUa_String* s)
    {
        OpcUa_String_Initialize(s);
        if (Chance(15)) return; // null
        OpcUa_UInt32 n = Below(12);
        auto* text = static_cast<OpcUa_CharA*>(OpcUa_Memory_Alloc(n + 1));
        for (OpcUa_UInt32 i = 0; i < n; ++i) text[i] = static_cast<OpcUa_CharA>('!' + Below(90));
        text[n] = 0;
        s->flags = OpcUa_String_FlagOwner;
        s->uLength = n;
        s->strContent = text;
    }

    void ByteString(OpcUa_ByteString* b)
    {
        OpcUa_ByteString_Initialize(b);
        if (Chance(15)) return;
        OpcUa_UInt32 n = Below(12);
        // An empty value still gets a one-byte buffer, so the zero-length case keeps a Data
        // pointer, unlike the 15 percent left as initialised.
        b->Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(n == 0 ? 1 : n));
        b->Length = static_cast<OpcUa_Int32>(n);
        Fill(b->Data, n);
    }

    void NodeId(OpcUa_NodeId* n)
    {
        OpcUa_NodeId_Initialize(n);
        // Half the ids use namespace 0. The rest cast 0..69999 to 16 bits, so values above 65535
        // wrap; 65540 becomes 4.
        n->NamespaceIndex = Chance(50) ? 0 : static_cast<OpcUa_UInt16>(Below(70000));
        // Four identifier kinds, equally likely. Case 0 keeps the IdentifierType that Initialize
        // left and only sets the number.
        switch (Below(4))
        {
        // Half the numeric ids are below 300, so both small and full-width identifiers occur.
        case 0: n->Identifier.Numeric = Chance(50) ? Below(300) : Below(0xFFFFFFFF); break;
        case 1: n->IdentifierType = OpcUa_IdentifierType_String; String(&n->Identifier.String); break;
        case 2:
            n->IdentifierType = OpcUa_IdentifierType_Guid;
            // A GUID identifier lives behind a pointer, so it gets its own block of random bytes.
            n->Identifier.Guid = static_cast<OpcUa_Guid*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Guid)));
            Fill(n->Identifier.Guid, sizeof(OpcUa_Guid));
            break;
        default: n->IdentifierType = OpcUa_IdentifierType_Opaque; ByteString(&n->Identifier.ByteString); break;
        }
    }

    void ExpandedNodeId(OpcUa_ExpandedNodeId* x)
    {
        OpcUa_ExpandedNodeId_Initialize(x);
        NodeId(&x->NodeId);
        // Runs after NodeId, so the forced index below overrides the random one.
        if (Chance(30))
        {
            OpcUa_String_Clear(&x->NamespaceUri);
            (void)OpcUa_String_AttachCopy(&x->NamespaceUri, "urn:x");
            x->NodeId.NamespaceIndex = 0; // written as 0 beside a URI
        }
        // Below(1000) can also return 0, so a nonzero server index appears in at most 30 percent
        // of values.
        x->ServerIndex = Chance(30) ? Below(1000) : 0;
    }

    // The four index fields and the inner status code are each set in half the calls; otherwise
    // they keep their initialised value, so any mix of present fields gets encoded. The inner
    // chain grows with a 40 percent chance per level and stops at depth 4, so it holds at most
    // five records.
    void DiagnosticInfo(OpcUa_DiagnosticInfo* d, int depth)
    {
        OpcUa_DiagnosticInfo_Initialize(d);
        if (Chance(50)) d->SymbolicId = static_cast<OpcUa_Int32>(Below(100));
        if (Chance(50)) d->NamespaceUri = static_cast<OpcUa_Int32>(Below(100));
        if (Chance(50)) d->Locale = static_cast<OpcUa_Int32>(Below(100));
        if (Chance(50)) d->LocalizedText = static_cast<OpcUa_Int32>(Below(100));
        String(&d->AdditionalInfo);
        if (Chance(50)) d->InnerStatusCode = Below(0xFFFFFFFF);
        if (depth < 4 && Chance(40))
        {
            // The block comes back uninitialised; the recursive call initialises it before filling
            // it.
            d->InnerDiagnosticInfo = static_cast<OpcUa_DiagnosticInfo*>(OpcUa_Memory_Alloc(sizeof(OpcUa_DiagnosticInfo)));
            DiagnosticInfo(d->InnerDiagnosticInfo, depth + 1);
        }
    }

    // One value of type 1..24 into an element slot (arrays) or a scalar.
    void Element(OpcUa_Byte type, void* e, int depth)
    {
        switch (type)
        {
        // Built from an integer divided by 7, the value is always a finite number; 10 / 7.0f is
        // about 1.4286. Random bytes could instead form a NaN or an infinity.
        case OpcUa_BuiltInType_Float: *static_cast<OpcUa_Float*>(e) = static_cast<OpcUa_Float>(Below(1 << 20)) / 7.0f; return;
        // The same holds for Double: 0..0xFFFFFFFE divided by 3.
        case OpcUa_BuiltInType_Double: *static_cast<OpcUa_Double*>(e) = static_cast<OpcUa_Double>(Below(0xFFFFFFFF)) / 3.0; return;
        case OpcUa_BuiltInType_String: String(static_cast<OpcUa_String*>(e)); return;
        case OpcUa_BuiltInType_ByteString:
        case OpcUa_BuiltInType_XmlElement: ByteString(static_cast<OpcUa_ByteString*>(e)); return;
        case OpcUa_BuiltInType_NodeId: NodeId(static_cast<OpcUa_NodeId*>(e)); return;
        case OpcUa_BuiltInType_ExpandedNodeId: ExpandedNodeId(static_cast<OpcUa_ExpandedNodeId*>(e)); return;
        case OpcUa_BuiltInType_QualifiedName:
        {
            auto* q = static_cast<OpcUa_QualifiedName*>(e);
            OpcUa_QualifiedName_Initialize(q);
            q->NamespaceIndex = static_cast<OpcUa_UInt16>(Below(65536));
            String(&q->Name);
            return;
        }
        case OpcUa_BuiltInType_LocalizedText:
        {
            auto* t = static_cast<OpcUa_LocalizedText*>(e);
            // There is no Initialize call here; String initialises each member before filling it.
            String(&t->Locale);
            String(&t->Text);
            return;
        }
        case OpcUa_BuiltInType_ExtensionObject:
        {
            // Bodies kept as bytes: type ids outside namespace 0.
            auto* x = static_cast<OpcUa_ExtensionObject*>(e);
            OpcUa_ExtensionObject_Initialize(x);
            x->TypeId.NodeId.NamespaceIndex = static_cast<OpcUa_UInt16>(1 + Below(5));
            x->TypeId.NodeId.Identifier.Numeric = Below(100000);
            // Below(3) picks one of the first three encoding values. Any value other than None
            // gets a random byte body through Body.Binary; None leaves the body empty.
            x->Encoding = static_cast<OpcUa_Int32>(Below(3));
            if (x->Encoding != OpcUa_ExtensionObjectEncoding_None)
            {
                ByteString(&x->Body.Binary);
            }
            return;
        }
        case OpcUa_BuiltInType_DataValue:
        {
            auto* dv = static_cast<OpcUa_DataValue*>(e);
            OpcUa_DataValue_Initialize(dv);
            // The nested Variant is made only below depth 4, which bounds the recursion through
            // DataValues.
            if (depth < 4 && Chance(60)) Variant(&dv->Value, depth + 1);
            if (Chance(50)) dv->StatusCode = Below(0xFFFFFFFF);
            // Each timestamp is eight random bytes, so any 64-bit value, negative ones included,
            // gets encoded.
            if (Chance(50)) Fill(&dv->SourceTimestamp, 8);
            if (Chance(50)) dv->SourcePicoseconds = static_cast<OpcUa_UInt16>(Below(10000));
            if (Chance(50)) Fill(&dv->ServerTimestamp, 8);
            if (Chance(50)) dv->ServerPicoseconds = static_cast<OpcUa_UInt16>(Below(10000));
            return;
        }
        case OpcUa_BuiltInType_Variant: Variant(static_cast<OpcUa_Variant*>(e), depth + 1); return;
        // The remaining types are fixed-size values stored inline, so GetElementSize random bytes
        // fill them.
        default: Fill(e, OpcUa_BuiltInType_GetElementSize(type)); return;
        }
    }

    // shape 0..5 (60 percent) gives a scalar, 6..8 a one-dimensional array and 9 a matrix. From
    // depth 3 on every value is a scalar, which ends the nesting.
    void Variant(OpcUa_Variant* v, int depth)
    {
        OpcUa_Variant_Initialize(v);
        OpcUa_UInt32 shape = Below(10);
        if (shape < 6 || depth >= 3)
        {
            // Scalars never reach type 24, so no scalar Variant is ever put inside a Variant. Type
            // 0 is the null Variant and returns without a value.
            OpcUa_Byte type = static_cast<OpcUa_Byte>(Below(24)); // 0..23
            // At depth 3 a DataValue could still nest a Variant, so Int32 takes its place.
            if (depth >= 3 && (type == OpcUa_BuiltInType_DataValue)) type = OpcUa_BuiltInType_Int32;
            v->Datatype = type;
            if (type == OpcUa_BuiltInType_Null) return;
            OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
            // These scalar types are held through a pointer in the value union, so each needs a
            // zeroed block of its own.
            bool pointer = type == OpcUa_BuiltInType_Guid || type == OpcUa_BuiltInType_NodeId ||
                           type == OpcUa_BuiltInType_ExpandedNodeId || type == OpcUa_BuiltInType_QualifiedName ||
                           type == OpcUa_BuiltInType_LocalizedText || type == OpcUa_BuiltInType_ExtensionObject ||
                           type == OpcUa_BuiltInType_DataValue;
            if (pointer)
            {
                void* block = OpcUa_Memory_Alloc(size);
                std::memset(block, 0, size);
                Element(type, block, depth);
                // The pointer members of the union share one storage slot, so storing the block
                // through Value.Guid sets the pointer for whichever of these types was chosen.
                v->Value.Guid = static_cast<OpcUa_Guid*>(block);
            }
            else
            {
                Element(type, &v->Value, depth);
            }
            return;
        }
        // Array element types range over 1..24, so arrays of Variants do occur, while null
        // elements never do.
        OpcUa_Byte type = static_cast<OpcUa_Byte>(1 + Below(24)); // 1..24
        OpcUa_Int32 count = static_cast<OpcUa_Int32>(Below(5));
        OpcUa_Int32 dims[3] = {count, 1, 1};
        OpcUa_Int32 noOfDims = 0;
        // A matrix has 1 to 3 dimensions of 0..2 each, and its count is their product. For
        // example, dims {2, 0} give 0 elements and {2, 2, 1} give 4. Slots beyond noOfDims keep
        // their starting values.
        if (shape == 9)
        {
            noOfDims = static_cast<OpcUa_Int32>(1 + Below(3));
            count = 1;
            for (OpcUa_Int32 i = 0; i < noOfDims; ++i)
            {
                dims[i] = static_cast<OpcUa_Int32>(Below(3));
                count *= dims[i];
            }
        }
        void* elements = nullptr;
        // A zero count allocates nothing and leaves the element pointer null.
        if (count > 0)
        {
            OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
            elements = OpcUa_Memory_Alloc(size * static_cast<OpcUa_UInt32>(count));
            // Elements are zeroed first because some kinds, such as LocalizedText, are filled
            // member by member without an Initialize of the whole record.
            std::memset(elements, 0, size * static_cast<size_t>(count));
            for (OpcUa_Int32 i = 0; i < count; ++i)
            {
                Element(type, static_cast<OpcUa_Byte*>(elements) + size * static_cast<size_t>(i), depth);
            }
        }
        v->Datatype = type;
        if (noOfDims == 0)
        {
            v->ArrayType = OpcUa_VariantArrayType_Array;
            v->Value.Array.Length = count;
            v->Value.Array.Value.Array = elements;
            return;
        }
        v->ArrayType = OpcUa_VariantArrayType_Matrix;
        v->Value.Matrix.NoOfDimensions = noOfDims;
        // All three dimension slots (12 bytes) are copied whatever noOfDims is; only the first
        // noOfDims slots describe the matrix.
        v->Value.Matrix.Dimensions = static_cast<OpcUa_Int32*>(OpcUa_Memory_Alloc(sizeof(dims)));
        std::memcpy(v->Value.Matrix.Dimensions, dims, sizeof(dims));
        v->Value.Matrix.Value.Array = elements;
    }

private:
    std::mt19937 rng_;
};

// Whether a Variant holds an ExtensionObject anywhere (their compare looks
// at the cached body size, which only the encoder sets).
bool HoldsExtensionObject(const OpcUa_Variant* v)
{
    if (v->Datatype == OpcUa_BuiltInType_ExtensionObject) return true;
    if (v->Datatype == OpcUa_BuiltInType_DataValue)
    {
        // A scalar DataValue is searched through its own Variant. Arrays of DataValues count as
        // holding one without a look inside.
        if (v->ArrayType == OpcUa_VariantArrayType_Scalar) return HoldsExtensionObject(&v->Value.DataValue->Value);
        return true;
    }
    if (v->Datatype == OpcUa_BuiltInType_Variant)
    {
        // Random makes Variant-typed values only as arrays or matrices, since scalar types stop at
        // 23. The elements are therefore walked one by one, recursing into each.
        const OpcUa_Variant* a = v->ArrayType == OpcUa_VariantArrayType_Array ? v->Value.Array.Value.VariantArray
                                                                               : v->Value.Matrix.Value.VariantArray;
        OpcUa_Int32 n = v->ArrayType == OpcUa_VariantArrayType_Array ? v->Value.Array.Length
                                                                      : OpcUa_VariantMatrix_GetElementCount(&v->Value.Matrix);
        for (OpcUa_Int32 i = 0; i < n; ++i)
            if (HoldsExtensionObject(&a[i])) return true;
    }
    return false;
}

class RoundTrip : public ::testing::Test
{
protected:
    codec::Context ctx;

    // slot points to a function-pointer member of OpcUa_Encoder, so one helper serves both
    // WriteVariant and WriteDiagnosticInfo. The first call, given &size, is the size pass; the
    // second, given nullptr, writes the bytes. size starts at -1, so a size pass that never stores
    // a value fails the check below.
    template <typename T>
    Bytes Write(T* value, OpcUa_StatusCode (*OpcUa_Encoder::*slot)(OpcUa_Encoder*, OpcUa_StringA, T*, OpcUa_Int32*))
    {
        Bytes out;
        OpcUa_Int32 size = -1;
        EXPECT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
            // A failing size pass returns its status at once, so nothing is written and the
            // expectation on Encode reports it.
            OpcUa_ReturnErrorIfBad((e->*slot)(e, nullptr, value, &size));
            return (e->*slot)(e, nullptr, value, nullptr);
        }, &out));
        EXPECT_EQ(static_cast<OpcUa_Int32>(out.size()), size);
        return out;
    }
};

TEST_F(RoundTrip, RandomVariantsOfEveryType)
{
    // A fixed seed keeps the 3000 values the same on every run.
    Random r(20261212);
    int compared = 0;
    for (int i = 0; i < 3000; ++i)
    {
        SCOPED_TRACE(i);
        OpcUa_Variant v;
        r.Variant(&v, 0);
        Bytes first = Write(&v, &OpcUa_Encoder::WriteVariant);
        OpcUa_Variant back;
        OpcUa_UInt32 consumed = 0;
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), first, [&](OpcUa_Decoder* d) { return d->ReadVariant(d, nullptr, &back); },
                                            &consumed));
        // Decoding must consume exactly the bytes that were written.
        EXPECT_EQ(first.size(), consumed);
        if (!HoldsExtensionObject(&v))
        {
            EXPECT_EQ(0, OpcUa_Variant_Compare(&v, &back)) << codec::ToHex(first);
            ++compared;
        }
        // Encoding the decoded value again must give the same bytes. This still checks the values
        // that skipped the structural compare.
        EXPECT_EQ(codec::ToHex(first), codec::ToHex(Write(&back, &OpcUa_Encoder::WriteVariant)));
        OpcUa_Variant_Clear(&v);
        OpcUa_Variant_Clear(&back);
    }
    // Skipping ExtensionObject values must still leave more than half of the 3000 compared.
    EXPECT_GT(compared, 1500);
}

TEST_F(RoundTrip, RandomDiagnosticInfos)
{
    // Seed 7 and 500 chains, each decoded and compared with the generated one.
    Random r(7);
    for (int i = 0; i < 500; ++i)
    {
        OpcUa_DiagnosticInfo d;
        r.DiagnosticInfo(&d, 0);
        Bytes first = Write(&d, &OpcUa_Encoder::WriteDiagnosticInfo);
        OpcUa_DiagnosticInfo back;
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), first, [&](OpcUa_Decoder* dec) {
            return dec->ReadDiagnosticInfo(dec, nullptr, &back);
        }));
        EXPECT_EQ(0, OpcUa_DiagnosticInfo_Compare(&d, &back));
        OpcUa_DiagnosticInfo_Clear(&d);
        OpcUa_DiagnosticInfo_Clear(&back);
    }
}

} // namespace
