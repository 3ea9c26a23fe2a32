/*
 * Checks the core library's built-in value types: deep copy, compare, clear, null tests and the
 * Variant array helpers. The helpers build values that own heap memory wherever a type allows,
 * such as strings, byte strings, pointer-held scalars and nested records. Because of that, ASan
 * and LeakSanitizer can catch a copy that shares a buffer with its source or a clear that leaks.
 * The allocation-failure tests arm OpcUa_P_Memory_SetFailingAllocation with an index and step it
 * from 1 until the operation succeeds. The fixture's TearDown disarms it, so a test that stops
 * early or ends armed can't disturb the next one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "opcua_builtintypes.h"
#include "opcua_guid.h"
#include "opcua_memory.h"
#include "opcua_p_memory.h"
#include "ua_test_types.h"

namespace {

// Initialises the string and then attaches a copy of the text, so the returned string owns its
// buffer apart from the literal.
OpcUa_String OwnedString(const char* text)
{
    OpcUa_String s;
    OpcUa_String_Initialize(&s);
    EXPECT_EQ(OpcUa_String_AttachCopy(&s, text), OpcUa_Good);
    return s;
}

OpcUa_ByteString OwnedBytes(const char* bytes)
{
    OpcUa_ByteString b;
    // The length comes from strlen, so the bytes stop at the first zero; "\x01\x02" gives 2 bytes
    // and "<x/>" gives 4.
    b.Length = static_cast<OpcUa_Int32>(std::strlen(bytes));
    b.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(b.Length)));
    std::memcpy(b.Data, bytes, static_cast<size_t>(b.Length));
    return b;
}

// Allocates the record uninitialised and runs the given initialiser on it. A capture-less lambda
// returning void can stand in for it, as the Guid cases do.
template <typename T>
T* New(OpcUa_Void (*initialize)(T*))
{
    T* p = static_cast<T*>(OpcUa_Memory_Alloc(sizeof(T)));
    initialize(p);
    return p;
}

void FillNodeId(OpcUa_NodeId* id, int variant)
{
    OpcUa_NodeId_Initialize(id);
    id->NamespaceIndex = 2;
    // The namespace is always 2 and variant % 4 picks the kind: 0 numeric, 1 string, 2 GUID, 3
    // opaque. Equal variants give equal ids except the GUID kind, which is created afresh on each
    // call.
    switch (variant % 4)
    {
    case 0: id->IdentifierType = OpcUa_IdentifierType_Numeric; id->Identifier.Numeric = 4711; break;
    case 1: id->IdentifierType = OpcUa_IdentifierType_String; id->Identifier.String = OwnedString("Demo.Node"); break;
    case 2:
        id->IdentifierType = OpcUa_IdentifierType_Guid;
        id->Identifier.Guid = New<OpcUa_Guid>([](OpcUa_Guid* g) { (void)OpcUa_Guid_Create(g); });
        break;
    default: id->IdentifierType = OpcUa_IdentifierType_Opaque; id->Identifier.ByteString = OwnedBytes("\x01\x02"); break;
    }
}

void FillDataValue(OpcUa_DataValue* dv)
{
    OpcUa_DataValue_Initialize(dv);
    // Fixed values in every field set here, so two calls give records that compare equal field by
    // field.
    dv->StatusCode = OpcUa_Uncertain;
    dv->SourceTimestamp = 130000000000000000LL;
    dv->ServerPicoseconds = 7;
    dv->Value.Datatype = OpcUa_BuiltInType_String;
    dv->Value.Value.String = OwnedString("inner");
}

// Fills one element of the type (stored by value) with a value that owns
// heap memory wherever the type can.
void FillElement(OpcUa_UInt16 type, void* e, int variant)
{
    switch (type)
    {
    // A nonzero variant gives "two", so element 1 of a string array reads "two" and elements 0 and
    // 2 read "one".
    case OpcUa_BuiltInType_String: *static_cast<OpcUa_String*>(e) = OwnedString(variant ? "two" : "one"); break;
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement: *static_cast<OpcUa_ByteString*>(e) = OwnedBytes("<x/>"); break;
    case OpcUa_BuiltInType_Guid: (void)OpcUa_Guid_Create(static_cast<OpcUa_Guid*>(e)); break;
    case OpcUa_BuiltInType_NodeId: FillNodeId(static_cast<OpcUa_NodeId*>(e), variant); break;
    case OpcUa_BuiltInType_ExpandedNodeId:
    {
        auto* x = static_cast<OpcUa_ExpandedNodeId*>(e);
        OpcUa_ExpandedNodeId_Initialize(x);
        // The node id uses variant + 1, so ExpandedNodeId elements take a different identifier
        // kind from NodeId elements at the same index.
        FillNodeId(&x->NodeId, variant + 1);
        x->NamespaceUri = OwnedString("urn:test");
        x->ServerIndex = 3;
        break;
    }
    case OpcUa_BuiltInType_QualifiedName:
    {
        auto* q = static_cast<OpcUa_QualifiedName*>(e);
        q->NamespaceIndex = 1;
        q->Name = OwnedString("Name");
        break;
    }
    case OpcUa_BuiltInType_LocalizedText:
    {
        auto* l = static_cast<OpcUa_LocalizedText*>(e);
        l->Locale = OwnedString("en");
        l->Text = OwnedString("Text");
        break;
    }
    case OpcUa_BuiltInType_ExtensionObject:
    {
        auto* x = static_cast<OpcUa_ExtensionObject*>(e);
        OpcUa_ExtensionObject_Initialize(x);
        x->TypeId.NodeId.Identifier.Numeric = 299;
        x->Encoding = OpcUa_ExtensionObjectEncoding_Binary;
        x->Body.Binary = OwnedBytes("body");
        // BodySize matches the four bytes of "body".
        x->BodySize = 4;
        break;
    }
    case OpcUa_BuiltInType_DataValue: FillDataValue(static_cast<OpcUa_DataValue*>(e)); break;
    case OpcUa_BuiltInType_Variant:
    {
        auto* v = static_cast<OpcUa_Variant*>(e);
        OpcUa_Variant_Initialize(v);
        v->Datatype = OpcUa_BuiltInType_LocalizedText;
        // A Variant element holds a LocalizedText through a pointer, built by the same helper one
        // level down.
        v->Value.LocalizedText = New<OpcUa_LocalizedText>(OpcUa_LocalizedText_Initialize);
        FillElement(OpcUa_BuiltInType_LocalizedText, v->Value.LocalizedText, variant);
        break;
    }
    default:
        // Fixed-size types get every byte set to 0x5A plus the variant, e.g. 0x5A, 0x5B and 0x5C
        // for array elements 0, 1 and 2.
        std::memset(e, 0x5A + variant, OpcUa_BuiltInType_GetElementSize(type));
        break;
    }
}

// A scalar Variant of the type.
OpcUa_Variant MakeScalar(OpcUa_Byte type)
{
    OpcUa_Variant v;
    OpcUa_Variant_Initialize(&v);
    v.Datatype = type;
    switch (type)
    {
    // Types held through a pointer in the value union get a heap record of their own, so the
    // Variant's clear must free both the record and what it owns.
    case OpcUa_BuiltInType_Guid:
        // Set to the null GUID first; FillElement then creates a GUID in place.
        v.Value.Guid = New<OpcUa_Guid>([](OpcUa_Guid* g) { *g = OpcUa_Guid_Null; });
        FillElement(type, v.Value.Guid, 0);
        break;
    case OpcUa_BuiltInType_NodeId:
        v.Value.NodeId = New<OpcUa_NodeId>(OpcUa_NodeId_Initialize);
        // Variant 1 makes the NodeId a string identifier, so the scalar owns a heap string.
        FillElement(type, v.Value.NodeId, 1);
        break;
    case OpcUa_BuiltInType_ExpandedNodeId:
        v.Value.ExpandedNodeId = New<OpcUa_ExpandedNodeId>(OpcUa_ExpandedNodeId_Initialize);
        FillElement(type, v.Value.ExpandedNodeId, 0);
        break;
    case OpcUa_BuiltInType_QualifiedName:
        v.Value.QualifiedName = New<OpcUa_QualifiedName>(OpcUa_QualifiedName_Initialize);
        FillElement(type, v.Value.QualifiedName, 0);
        break;
    case OpcUa_BuiltInType_LocalizedText:
        v.Value.LocalizedText = New<OpcUa_LocalizedText>(OpcUa_LocalizedText_Initialize);
        FillElement(type, v.Value.LocalizedText, 0);
        break;
    case OpcUa_BuiltInType_ExtensionObject:
        v.Value.ExtensionObject = New<OpcUa_ExtensionObject>(OpcUa_ExtensionObject_Initialize);
        FillElement(type, v.Value.ExtensionObject, 0);
        break;
    case OpcUa_BuiltInType_DataValue:
        v.Value.DataValue = New<OpcUa_DataValue>(OpcUa_DataValue_Initialize);
        FillElement(type, v.Value.DataValue, 0);
        break;
    default:
        // Inline types are written straight into the value union.
        FillElement(type, &v.Value, 0);
        break;
    }
    return v;
}

OpcUa_Variant MakeArray(OpcUa_Byte type, OpcUa_Int32 count)
{
    OpcUa_Variant v;
    OpcUa_Variant_Initialize(&v);
    v.Datatype = type;
    v.ArrayType = OpcUa_VariantArrayType_Array;
    v.Value.Array.Length = count;
    // Allocates count elements of the type's element size; element i is filled with variant i.
    EXPECT_EQ(OpcUa_VariantArray_Allocate(type, count, &v.Value.Array.Value.Array), OpcUa_Good);
    OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
    for (int i = 0; i < count; ++i)
    {
        FillElement(type, static_cast<OpcUa_Byte*>(v.Value.Array.Value.Array) + size * static_cast<unsigned>(i), i);
    }
    return v;
}

OpcUa_Variant MakeMatrix(OpcUa_Byte type, std::vector<OpcUa_Int32> dims)
{
    OpcUa_Variant v;
    OpcUa_Variant_Initialize(&v);
    v.Datatype = type;
    v.ArrayType = OpcUa_VariantArrayType_Matrix;
    v.Value.Matrix.NoOfDimensions = static_cast<OpcUa_Int32>(dims.size());
    // Four bytes per dimension, the size of OpcUa_Int32. The element count is derived from these
    // dimensions, and every element is filled with variant 0.
    v.Value.Matrix.Dimensions = static_cast<OpcUa_Int32*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(dims.size() * 4)));
    std::memcpy(v.Value.Matrix.Dimensions, dims.data(), dims.size() * 4);
    OpcUa_Int32 count = OpcUa_VariantMatrix_GetElementCount(&v.Value.Matrix);
    EXPECT_EQ(OpcUa_VariantArray_Allocate(type, count, &v.Value.Matrix.Value.Array), OpcUa_Good);
    OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
    for (int i = 0; i < count; ++i)
    {
        FillElement(type, static_cast<OpcUa_Byte*>(v.Value.Matrix.Value.Array) + size * static_cast<unsigned>(i), 0);
    }
    return v;
}

// Byte-by-byte test that a record was left fully zeroed, as the tests expect after a clear or a
// failed copy.
bool AllZero(const void* p, size_t n)
{
    const auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i)
    {
        if (b[i] != 0) return false;
    }
    return true;
}

struct BuiltInTypes : ::testing::Test
{
    // Disarms allocation failure after every test, including ones that end with it armed, such as
    // ExtensionObjectWithDecodedObjectCannotBeCopied.
    void TearDown() override { OpcUa_P_Memory_SetFailingAllocation(0); }
};

} // namespace

// Every Variant type as scalar and array: the copy is deep (it survives the
// source's clear; ASan reports shared buffers) and compares equal; clear
// zeroes the record.
TEST_F(BuiltInTypes, EveryVariantTypeCopiesDeeplyAndComparesEqual)
{
    for (OpcUa_Byte type = OpcUa_BuiltInType_Boolean; type <= OpcUa_BuiltInType_Variant; ++type)
    {
        for (bool array : {false, true})
        {
            if (!array && type == OpcUa_BuiltInType_Variant)
            {
                continue; // no scalar Variant inside a Variant
            }
            SCOPED_TRACE(::testing::Message() << "type " << int(type) << (array ? " array" : " scalar"));
            // source and reference are built the same way, so the copy can later be compared with
            // a value that never shared memory with it.
            OpcUa_Variant source = array ? MakeArray(type, 3) : MakeScalar(type);
            OpcUa_Variant reference = array ? MakeArray(type, 3) : MakeScalar(type);
            OpcUa_Variant copy;
            ASSERT_EQ(OpcUa_Variant_CopyTo(&source, &copy), OpcUa_Good);
            EXPECT_EQ(OpcUa_Variant_Compare(&source, &copy), 0);
            OpcUa_Variant_Clear(&source);
            // After clear, the source record must be all zero bytes.
            EXPECT_TRUE(AllZero(&source, sizeof source));
            // Arrays of NodeId and ExpandedNodeId contain a GUID identifier: NodeId element 2 uses
            // variant 2, and ExpandedNodeId element 1 uses variant 1 + 1. A Guid is random itself,
            // so these three types are not compared with the reference.
            if (type != OpcUa_BuiltInType_Guid && type != OpcUa_BuiltInType_NodeId && type != OpcUa_BuiltInType_ExpandedNodeId)
            {
                EXPECT_EQ(OpcUa_Variant_Compare(&copy, &reference), 0); // random GUIDs differ between builds
            }
            OpcUa_Variant_Clear(&copy);
            OpcUa_Variant_Clear(&reference);
        }
    }
}

TEST_F(BuiltInTypes, VariantCopyFailsCleanlyAtEveryAllocation)
{
    // Five array types that allocate per element, so the copy makes many allocations that can fail
    // one by one.
    for (OpcUa_Byte type : {OpcUa_BuiltInType_String, OpcUa_BuiltInType_ExpandedNodeId, OpcUa_BuiltInType_DataValue,
                            OpcUa_BuiltInType_Variant, OpcUa_BuiltInType_ExtensionObject})
    {
        OpcUa_Variant source = MakeArray(type, 3);
        // Fails allocation n for n = 1, 2, ... until the copy succeeds; the first success means
        // every earlier index has failed once.
        for (OpcUa_UInt32 n = 1;; ++n)
        {
            OpcUa_Variant copy;
            OpcUa_P_Memory_SetFailingAllocation(n);
            OpcUa_StatusCode status = OpcUa_Variant_CopyTo(&source, &copy);
            OpcUa_P_Memory_SetFailingAllocation(0);
            if (status == OpcUa_Good)
            {
                EXPECT_EQ(OpcUa_Variant_Compare(&source, &copy), 0);
                OpcUa_Variant_Clear(&copy);
                break;
            }
            ASSERT_EQ(status, OpcUa_BadOutOfMemory) << "type " << int(type) << " allocation " << n;
            // A failed copy must leave the destination all zero.
            EXPECT_TRUE(AllZero(&copy, sizeof copy)); // cleared, nothing leaked (LeakSanitizer)
            // Stops the loop if the copy needs 200 or more allocations.
            ASSERT_LT(n, 200u);
        }
        OpcUa_Variant_Clear(&source);
    }
}

TEST_F(BuiltInTypes, StringArrayCopyOwnsIndependentStrings)
{
    OpcUa_Variant source = MakeArray(OpcUa_BuiltInType_String, 3);
    OpcUa_Variant copy;
    ASSERT_EQ(OpcUa_Variant_CopyTo(&source, &copy), OpcUa_Good);
    for (int i = 0; i < 3; ++i)
    {
        // Each copied element must point to a buffer of its own and hold the owner flag.
        EXPECT_NE(copy.Value.Array.Value.StringArray[i].strContent, source.Value.Array.Value.StringArray[i].strContent);
        EXPECT_EQ(copy.Value.Array.Value.StringArray[i].flags, OpcUa_String_FlagOwner);
    }
    OpcUa_Variant_Clear(&copy);
    // Element 1 was made with variant 1, so it still reads "two" after the copy is cleared,
    // showing the source kept its own strings.
    EXPECT_STREQ(OpcUa_String_GetRawString(&source.Value.Array.Value.StringArray[1]), "two");
    OpcUa_Variant_Clear(&source);
}

TEST_F(BuiltInTypes, MatrixElementCountAndCompare)
{
    OpcUa_Variant a = MakeMatrix(OpcUa_BuiltInType_Int32, {2, 3});
    OpcUa_Variant b = MakeMatrix(OpcUa_BuiltInType_Int32, {3, 2});
    OpcUa_Variant c = MakeMatrix(OpcUa_BuiltInType_Int32, {2, 2});
    // 2 × 3 gives 6.
    EXPECT_EQ(OpcUa_VariantMatrix_GetElementCount(&a.Value.Matrix), 6);
    // a and b hold six Int32 elements of identical 0x5A bytes, so they compare equal.
    EXPECT_EQ(OpcUa_Variant_Compare(&a, &b), 0); // dimensions are not compared
    // c holds 4 elements against a's 6, so the compare differs.
    EXPECT_NE(OpcUa_Variant_Compare(&a, &c), 0);
    OpcUa_Variant copy;
    ASSERT_EQ(OpcUa_Variant_CopyTo(&a, &copy), OpcUa_Good);
    EXPECT_EQ(copy.Value.Matrix.NoOfDimensions, 2);
    EXPECT_EQ(copy.Value.Matrix.Dimensions[1], 3);
    OpcUa_Variant_Clear(&copy);
    OpcUa_Variant_Clear(&a);
    OpcUa_Variant_Clear(&b);
    OpcUa_Variant_Clear(&c);

    OpcUa_VariantMatrixValue m{};
    // A zeroed matrix, a null pointer and a negative dimension each count as 0 elements.
    EXPECT_EQ(OpcUa_VariantMatrix_GetElementCount(&m), 0);
    EXPECT_EQ(OpcUa_VariantMatrix_GetElementCount(nullptr), 0);
    OpcUa_Int32 negative[] = {2, -3};
    m = OpcUa_VariantMatrixValue{2, negative, {}};
    EXPECT_EQ(OpcUa_VariantMatrix_GetElementCount(&m), 0);
    // 65536 × 65536 is 2^32, beyond the Int32 range, and the count is expected to come back as 0.
    OpcUa_Int32 huge[] = {65536, 65536};
    m = OpcUa_VariantMatrixValue{2, huge, {}};
    EXPECT_EQ(OpcUa_VariantMatrix_GetElementCount(&m), 0);

    OpcUa_Variant strings = MakeMatrix(OpcUa_BuiltInType_String, {2, 2});
    OpcUa_Variant_Clear(&strings); // LeakSanitizer checks every element was freed
}

TEST_F(BuiltInTypes, VariantArrayAllocateChecksTypeAndCount)
{
    // Starts as a non-null pointer so the test can see the failed calls set it to null.
    void* array = reinterpret_cast<void*>(0x1);
    // Types 0 and 25 lie outside 1..24, and a negative count is refused the same way.
    EXPECT_EQ(OpcUa_VariantArray_Allocate(0, 3, &array), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_VariantArray_Allocate(25, 3, &array), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_VariantArray_Allocate(OpcUa_BuiltInType_Int32, -1, &array), OpcUa_BadInvalidArgument);
    // 0x7FFFFFFF Variant elements can't be allocated, and the call reports out of memory.
    EXPECT_EQ(OpcUa_VariantArray_Allocate(OpcUa_BuiltInType_Variant, 0x7FFFFFFF, &array), OpcUa_BadOutOfMemory);
    EXPECT_EQ(array, nullptr);
    // A zero count succeeds and yields a null array.
    ASSERT_EQ(OpcUa_VariantArray_Allocate(OpcUa_BuiltInType_Int32, 0, &array), OpcUa_Good);
    EXPECT_EQ(array, nullptr);
}

TEST_F(BuiltInTypes, DataValueCompareSeesEveryField)
{
    OpcUa_DataValue a;
    OpcUa_DataValue b;
    FillDataValue(&a);
    FillDataValue(&b);
    EXPECT_EQ(OpcUa_DataValue_Compare(&a, &b), 0);
    // Each change touches one field and is undone before the next, so each inequality rests on
    // that single field.
    b.ServerPicoseconds = 8;
    EXPECT_NE(OpcUa_DataValue_Compare(&a, &b), 0);
    b.ServerPicoseconds = a.ServerPicoseconds;
    b.SourceTimestamp += 1;
    EXPECT_NE(OpcUa_DataValue_Compare(&a, &b), 0);
    OpcUa_DataValue copy;
    ASSERT_EQ(OpcUa_DataValue_CopyTo(&a, &copy), OpcUa_Good);
    EXPECT_EQ(OpcUa_DataValue_Compare(&a, &copy), 0);
    OpcUa_DataValue_Clear(&copy);
    OpcUa_DataValue_Clear(&a);
    OpcUa_DataValue_Clear(&b);
    // A cleared DataValue must be all zero bytes.
    EXPECT_TRUE(AllZero(&a, sizeof a));
}

TEST_F(BuiltInTypes, ExtensionObjectWithDecodedObjectCannotBeCopied)
{
    OpcUa_EncodeableType type = MakeTestType("TestRecord", 9001, 9002, 9003);
    OpcUa_ExtensionObject source;
    void* object = nullptr;
    // The extension holds the object as an EncodeableObject body that the test gives a heap
    // string, so the clear further down has to delete the object through its type.
    ASSERT_EQ(OpcUa_EncodeableObject_CreateExtension(&type, &source, &object), OpcUa_Good);
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(source.Encoding, OpcUa_ExtensionObjectEncoding_EncodeableObject);
    EXPECT_EQ(source.Body.EncodeableObject.Object, object);
    ASSERT_EQ(OpcUa_String_AttachCopy(&static_cast<TestRecord*>(object)->Name, "owned by the body"), OpcUa_Good);
    source.TypeId.NamespaceUri = OwnedString("urn:type");

    OpcUa_ExtensionObject copy;
    // Copying an EncodeableObject body is refused, and the destination is expected to have the
    // None encoding and a null type URI.
    EXPECT_EQ(OpcUa_ExtensionObject_CopyTo(&source, &copy), OpcUa_BadNotSupported);
    EXPECT_EQ(copy.Encoding, OpcUa_ExtensionObjectEncoding_None);
    EXPECT_TRUE(OpcUa_String_IsNull(&copy.TypeId.NamespaceUri));
    EXPECT_EQ(OpcUa_ExtensionObject_Compare(&source, &source), 0);
    OpcUa_ExtensionObject_Clear(&source); // deletes the object through its type (LeakSanitizer)
    EXPECT_EQ(source.Encoding, OpcUa_ExtensionObjectEncoding_None);

    OpcUa_ExtensionObject* heap = nullptr;
    ASSERT_EQ(OpcUa_ExtensionObject_Create(&heap), OpcUa_Good);
    // Encoding value 7 is not a known encoding, and the copy refuses it as an invalid argument.
    heap->Encoding = 7;
    EXPECT_EQ(OpcUa_ExtensionObject_CopyTo(heap, &copy), OpcUa_BadInvalidArgument);
    OpcUa_ExtensionObject_Delete(&heap);
    EXPECT_EQ(heap, nullptr);
    // Delete has set the pointer to null, so this second call is made with a null record.
    OpcUa_ExtensionObject_Delete(&heap);

    // The very first allocation fails. The test expects a null object and the None encoding, and
    // then ends still armed; TearDown disarms it.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_EncodeableObject_CreateExtension(&type, &source, &object), OpcUa_BadOutOfMemory);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(source.Encoding, OpcUa_ExtensionObjectEncoding_None);
}

TEST_F(BuiltInTypes, DiagnosticInfoChainsClearAndCopyCompletely)
{
    OpcUa_DiagnosticInfo d;
    OpcUa_DiagnosticInfo_Initialize(&d);
    // Initialize marks the index fields absent with -1.
    EXPECT_EQ(d.SymbolicId, -1);
    EXPECT_EQ(d.LocalizedText, -1);
    OpcUa_DiagnosticInfo* level = &d;
    // Builds a chain of three records, each with an owned text and an inner status; only the first
    // two get an inner record.
    for (int i = 0; i < 3; ++i)
    {
        level->SymbolicId = i;
        level->AdditionalInfo = OwnedString("info");
        level->InnerStatusCode = OpcUa_BadTimeout;
        if (i < 2)
        {
            level->InnerDiagnosticInfo = New<OpcUa_DiagnosticInfo>(OpcUa_DiagnosticInfo_Initialize);
            level = level->InnerDiagnosticInfo;
        }
    }
    OpcUa_DiagnosticInfo copy;
    ASSERT_EQ(OpcUa_DiagnosticInfo_CopyTo(&d, &copy), OpcUa_Good);
    EXPECT_EQ(OpcUa_DiagnosticInfo_Compare(&d, &copy), 0);
    ASSERT_NE(copy.InnerDiagnosticInfo, nullptr);
    ASSERT_NE(copy.InnerDiagnosticInfo->InnerDiagnosticInfo, nullptr);
    EXPECT_EQ(copy.InnerDiagnosticInfo->InnerDiagnosticInfo->SymbolicId, 2);
    // Changing the deepest record alone must make the chains differ, showing the compare walks the
    // whole chain.
    copy.InnerDiagnosticInfo->InnerDiagnosticInfo->SymbolicId = 5;
    EXPECT_NE(OpcUa_DiagnosticInfo_Compare(&d, &copy), 0);

    for (OpcUa_UInt32 n = 1;; ++n) // every allocation of the copy
    {
        OpcUa_DiagnosticInfo failed;
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_StatusCode status = OpcUa_DiagnosticInfo_CopyTo(&d, &failed);
        OpcUa_P_Memory_SetFailingAllocation(0);
        if (status == OpcUa_Good)
        {
            EXPECT_EQ(n, 6u); // three texts and two inner records: five allocations
            OpcUa_DiagnosticInfo_Clear(&failed);
            break;
        }
        EXPECT_EQ(status, OpcUa_BadOutOfMemory) << n;
        // A failed copy must not leave an inner record behind.
        EXPECT_EQ(failed.InnerDiagnosticInfo, nullptr);
    }

    OpcUa_DiagnosticInfo_Clear(&copy);
    OpcUa_DiagnosticInfo_Clear(&d);
    // A cleared record reads as absent, as an initialised one does.
    EXPECT_EQ(d.SymbolicId, -1);
    EXPECT_EQ(d.NamespaceUri, -1);
    EXPECT_EQ(d.Locale, -1);
    EXPECT_EQ(d.LocalizedText, -1);
    EXPECT_EQ(d.InnerDiagnosticInfo, nullptr);
}

TEST_F(BuiltInTypes, NodeIdNullCompareAndCopy)
{
    OpcUa_NodeId id;
    OpcUa_NodeId_Initialize(&id);
    EXPECT_TRUE(OpcUa_NodeId_IsNull(&id));
    EXPECT_TRUE(OpcUa_NodeId_IsNull(nullptr));
    id.NamespaceIndex = 1;
    // A nonzero namespace makes the id non-null even with numeric 0.
    EXPECT_FALSE(OpcUa_NodeId_IsNull(&id)); // namespace 1, numeric 0
    id.NamespaceIndex = 0;
    id.IdentifierType = OpcUa_IdentifierType_String;
    ASSERT_EQ(OpcUa_String_AttachCopy(&id.Identifier.String, ""), OpcUa_Good);
    EXPECT_TRUE(OpcUa_NodeId_IsNull(&id)); // an empty string identifier
    // Frees the empty string before the identifier type changes to Guid.
    OpcUa_NodeId_Clear(&id);
    id.IdentifierType = OpcUa_IdentifierType_Guid;
    EXPECT_TRUE(OpcUa_NodeId_IsNull(&id)); // a NULL GUID

    OpcUa_NodeId a;
    OpcUa_NodeId b;
    FillNodeId(&a, 1);
    FillNodeId(&b, 1);
    EXPECT_EQ(OpcUa_NodeId_Compare(&a, &b), 0);
    EXPECT_FALSE(OpcUa_NodeId_IsNull(&a));
    OpcUa_NodeId_Clear(&b);
    FillNodeId(&b, 0);
    EXPECT_NE(OpcUa_NodeId_Compare(&a, &b), 0);
    OpcUa_NodeId_Clear(&b);
    // With an unknown identifier type the copy is refused and the destination is expected to read
    // as null.
    a.IdentifierType = 9; // unknown: nothing to copy
    OpcUa_NodeId c;
    EXPECT_EQ(OpcUa_NodeId_CopyTo(&a, &c), OpcUa_BadInvalidArgument);
    EXPECT_TRUE(OpcUa_NodeId_IsNull(&c));
    // Set back to String so the clear frees a's string identifier, built by FillNodeId variant 1.
    a.IdentifierType = OpcUa_IdentifierType_String;
    OpcUa_NodeId_Clear(&a);

    OpcUa_ExpandedNodeId x;
    OpcUa_ExpandedNodeId_Initialize(&x);
    x.ServerIndex = 5;
    // A server index alone leaves the id null, while a namespace URI makes it non-null.
    EXPECT_TRUE(OpcUa_ExpandedNodeId_IsNull(&x)); // the server index is not considered
    x.NamespaceUri = OwnedString("urn:x");
    EXPECT_FALSE(OpcUa_ExpandedNodeId_IsNull(&x));
    OpcUa_ExpandedNodeId_Clear(&x);
}

TEST_F(BuiltInTypes, CompareOfNullAndSamePointer)
{
    OpcUa_LocalizedText t;
    OpcUa_LocalizedText_Initialize(&t);
    EXPECT_EQ(OpcUa_LocalizedText_Compare(&t, &t), 0);
    // A present value compares greater than a null one, and two nulls compare equal.
    EXPECT_EQ(OpcUa_LocalizedText_Compare(&t, nullptr), 1);
    EXPECT_EQ(OpcUa_QualifiedName_Compare(nullptr, nullptr), 0);
    EXPECT_EQ(OpcUa_Variant_Compare(nullptr, nullptr), 0);
    EXPECT_EQ(OpcUa_DataValue_Compare(nullptr, nullptr), 0);
    OpcUa_Variant nanA = MakeScalar(OpcUa_BuiltInType_Double);
    OpcUa_Variant nanB = MakeScalar(OpcUa_BuiltInType_Double);
    nanA.Value.Double = 1.0;
    nanB.Value.Double = 2.0;
    // Double values are ordered: 1.0 against 2.0 is negative, and the reverse is positive.
    EXPECT_LT(OpcUa_Variant_Compare(&nanA, &nanB), 0);
    EXPECT_GT(OpcUa_Variant_Compare(&nanB, &nanA), 0);
}
