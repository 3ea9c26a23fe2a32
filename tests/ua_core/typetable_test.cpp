/*
 * Tests the encodeable type table, finding a type by its type, binary or XML id plus an exact
 * namespace URI, and checks that a failed add leaves the table unchanged. It also covers type
 * comparison, creating and deleting encodeable objects, the namespace string table, message
 * context limits and configuration defaults. Memory failures are injected with
 * OpcUa_P_Memory_SetFailingAllocation and switched off again with 0 before checking. The fixture
 * creates a fresh table per test and disarms failure injection before deleting it.
 */
#include <gtest/gtest.h>

#include <vector>

#include "opcua_configuration.h"
#include "opcua_encodeableobject.h"
#include "opcua_messagecontext.h"
#include "opcua_p_memory.h"
#include "opcua_stringtable.h"
#include "ua_test_types.h"

namespace {

struct TypeTable : ::testing::Test
{
    OpcUa_EncodeableTypeTable table{};
    // Holds the type structures that pointers refers to; it must not grow once the pointers have
    // been taken.
    std::vector<OpcUa_EncodeableType> types;
    // A null-terminated list of pointers into types, in the form AddTypes takes.
    std::vector<OpcUa_EncodeableType*> pointers;

    void SetUp() override { ASSERT_EQ(OpcUa_EncodeableTypeTable_Create(&table), OpcUa_Good); }
    void TearDown() override
    {
        // Failure injection is disarmed first so Delete and later tests do not hit it.
        OpcUa_P_Memory_SetFailingAllocation(0);
        OpcUa_EncodeableTypeTable_Delete(&table);
    }

    // n types with ids base+3i, base+3i+1, base+3i+2 (in shuffled order).
    OpcUa_EncodeableType** Make(int n, OpcUa_UInt32 base)
    {
        types.clear();
        pointers.clear();
        // Built from i = n-1 down to 0, so ids arrive in descending order.
        for (int i = n - 1; i >= 0; --i)
        {
            OpcUa_UInt32 id = base + 3u * static_cast<OpcUa_UInt32>(i);
            // With base 1000 and i = 2, the ids are 1006, 1007 and 1008.
            types.push_back(MakeTestType("T", id, id + 1, id + 2));
        }
        // Pointers are taken only after all push_backs, so no reallocation can invalidate them.
        for (auto& t : types) pointers.push_back(&t);
        pointers.push_back(nullptr);
        // Valid until the next Make, which clears both vectors.
        return pointers.data();
    }
};

} // namespace

TEST_F(TypeTable, EveryIdFindsTheSameCopy)
{
    ASSERT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, Make(209, 1000)), OpcUa_Good);
    EXPECT_EQ(table.Count, 209);
    // 209 × 3 = 627: one index entry per non-zero id.
    EXPECT_EQ(table.IndexCount, 627);
    for (OpcUa_UInt32 i = 0; i < 209; ++i)
    {
        OpcUa_UInt32 id = 1000 + 3 * i;
        OpcUa_EncodeableType* byType = nullptr;
        OpcUa_EncodeableType* byBinary = nullptr;
        OpcUa_EncodeableType* byXml = nullptr;
        ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, id, nullptr, &byType), OpcUa_Good);
        ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, id + 1, nullptr, &byBinary), OpcUa_Good);
        ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, id + 2, nullptr, &byXml), OpcUa_Good);
        ASSERT_NE(byType, nullptr);
        EXPECT_EQ(byType, byBinary);
        EXPECT_EQ(byType, byXml);
        EXPECT_EQ(byType->TypeId, id);
    }
    // A non-null sentinel shows Find writes null when it misses.
    OpcUa_EncodeableType* found = reinterpret_cast<OpcUa_EncodeableType*>(0x1);
    // 999 lies just below the lowest id, 1000.
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 999, nullptr, &found), OpcUa_GoodNoData);
    EXPECT_EQ(found, nullptr);
    // These types carry no URI, so asking with one finds nothing.
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 1000, "urn:other", &found), OpcUa_GoodNoData);
}

TEST_F(TypeTable, EmptyTableFindsNothingWithGood)
{
    OpcUa_EncodeableType* found = reinterpret_cast<OpcUa_EncodeableType*>(0x1);
    // An empty table answers Good, not GoodNoData, though it also returns null.
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 1, nullptr, &found), OpcUa_Good);
    EXPECT_EQ(found, nullptr);
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(nullptr, 1, nullptr, &found), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 1, nullptr, nullptr), OpcUa_BadInvalidArgument);
    // A list holding only the terminator adds nothing and succeeds.
    OpcUa_EncodeableType* none[] = {nullptr};
    EXPECT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, none), OpcUa_Good);
    EXPECT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, nullptr), OpcUa_BadInvalidArgument);
}

TEST_F(TypeTable, NamespaceUrisMatchExactly)
{
    // A and B share type id 50 and differ only in their URIs.
    OpcUa_EncodeableType a = MakeTestType("A", 50, 51, 0, "urn:abc");
    OpcUa_EncodeableType b = MakeTestType("B", 50, 52, 0, "urn:a");
    OpcUa_EncodeableType* list[] = {&a, &b, nullptr};
    ASSERT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, list), OpcUa_Good);
    // Two entries per type: 50 and 51 for A, 50 and 52 for B.
    EXPECT_EQ(table.IndexCount, 4); // a zero id is not indexed
    OpcUa_EncodeableType* found = nullptr;
    // "urn:a" finds B even though it is a prefix of A's URI.
    ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 50, "urn:a", &found), OpcUa_Good);
    EXPECT_STREQ(found->TypeName, "B");
    ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 50, "urn:abc", &found), OpcUa_Good);
    EXPECT_STREQ(found->TypeName, "A");
    // A prefix of "urn:abc" matches neither type.
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 50, "urn:ab", &found), OpcUa_GoodNoData);
    // Without a URI, neither URI-bearing type matches.
    EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 50, nullptr, &found), OpcUa_GoodNoData);
}

TEST_F(TypeTable, FailedAddLeavesTheTableIntact)
{
    ASSERT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, Make(3, 100)), OpcUa_Good);
    std::vector<OpcUa_EncodeableType> firstTypes = types;
    for (OpcUa_UInt32 n = 1; n <= 2; ++n) // the items, then the index
    {
        // The nth allocation fails: n = 1 the first, n = 2 the second.
        OpcUa_P_Memory_SetFailingAllocation(n);
        EXPECT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, Make(2, 500)), OpcUa_BadOutOfMemory);
        // Disarmed before checking, so only AddTypes meets the failure.
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(table.Count, 3);
        // Still 3 types and 3 × 3 = 9 index entries.
        EXPECT_EQ(table.IndexCount, 9);
        OpcUa_EncodeableType* found = nullptr;
        // 101 is the binary id of the type with id 100 (base 100, i = 0).
        ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 101, nullptr, &found), OpcUa_Good);
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->TypeId, 100u);
        EXPECT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 500, nullptr, &found), OpcUa_GoodNoData);
    }
    // The same add succeeds once nothing fails, giving 3 + 2 = 5 types.
    ASSERT_EQ(OpcUa_EncodeableTypeTable_AddTypes(&table, Make(2, 500)), OpcUa_Good);
    EXPECT_EQ(table.Count, 5);
    OpcUa_EncodeableType* found = nullptr;
    // Make(2, 500) cleared and refilled the fixture's types vector, yet XML id 102 still finds
    // type 100.
    ASSERT_EQ(OpcUa_EncodeableTypeTable_Find(&table, 102, nullptr, &found), OpcUa_Good);
    EXPECT_EQ(found->TypeId, 100u);
}

TEST(EncodeableType, CompareByIdAndUri)
{
    OpcUa_EncodeableType a = MakeTestType("A", 10, 11, 12);
    OpcUa_EncodeableType copy = a;
    OpcUa_EncodeableType b = MakeTestType("B", 20, 21, 22);
    OpcUa_EncodeableType uri = MakeTestType("U", 10, 11, 12, "urn:x");
    EXPECT_EQ(OpcUa_EncodeableType_Compare(&a, &copy), 0);
    EXPECT_LT(OpcUa_EncodeableType_Compare(&a, &b), 0);
    // A type with a URI compares after the same ids without one.
    EXPECT_GT(OpcUa_EncodeableType_Compare(&uri, &a), 0);
    // Null handling is not symmetric: null first gives -1, while both null or null second give 1.
    EXPECT_EQ(OpcUa_EncodeableType_Compare(nullptr, &a), -1);
    EXPECT_EQ(OpcUa_EncodeableType_Compare(nullptr, nullptr), 1);
    EXPECT_EQ(OpcUa_EncodeableType_Compare(&a, nullptr), 1);
    // Whole URIs are compared: a prefix is another namespace.
    OpcUa_EncodeableType longer = MakeTestType("L", 10, 11, 12, "urn:x:y");
    EXPECT_NE(OpcUa_EncodeableType_Compare(&uri, &longer), 0);
    EXPECT_NE(OpcUa_EncodeableType_Compare(&longer, &uri), 0);
}

TEST(EncodeableObject, CreateAndDelete)
{
    OpcUa_EncodeableType type = MakeTestType("TestRecord", 1, 2, 3);
    // The sentinel shows a failed Create still writes null.
    void* object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(OpcUa_EncodeableObject_Create(nullptr, &object), OpcUa_BadInvalidArgument);
    ASSERT_EQ(OpcUa_EncodeableObject_Create(&type, &object), OpcUa_Good);
    auto* record = static_cast<TestRecord*>(object);
    // A null Name shows the type's initialize function ran on the new object.
    EXPECT_TRUE(OpcUa_String_IsNull(&record->Name));
    // A heap copy in Name must be freed by the type's clear function during Delete.
    ASSERT_EQ(OpcUa_String_AttachCopy(&record->Name, "freed by the type's clear"), OpcUa_Good);
    OpcUa_EncodeableObject_Delete(&type, &object);
    EXPECT_EQ(object, nullptr);
    // Deleting again through a nulled pointer, or through a null address, must not crash.
    OpcUa_EncodeableObject_Delete(&type, &object);
    OpcUa_EncodeableObject_Delete(&type, nullptr);
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_EncodeableObject_Create(&type, &object), OpcUa_BadOutOfMemory);
    EXPECT_EQ(object, nullptr);
    OpcUa_P_Memory_SetFailingAllocation(0);
}

TEST(StringTable, AddFindAndGet)
{
    OpcUa_StringTable t;
    OpcUa_StringTable_Initialize(&t);
    // The third URI is a prefix of the second.
    const char* uris[] = {"http://opcfoundation.org/UA/", "urn:abcdef", "urn:abc", nullptr};
    ASSERT_EQ(OpcUa_StringTable_AddStrings(&t, uris, OpcUa_False), OpcUa_Good);
    EXPECT_EQ(t.Count, 3u);
    // Without copying, the entry points straight at the caller's characters.
    EXPECT_EQ(t.Values[0].strContent, uris[0]); // attached read-only
    OpcUa_UInt32 index = 0;
    ASSERT_EQ(OpcUa_StringTable_Find(&t, OpcUa_String_FromCString("urn:abc"), &index), OpcUa_Good);
    EXPECT_EQ(index, 2u); // not the entry it is a prefix of
    EXPECT_EQ(OpcUa_StringTable_Find(&t, OpcUa_String_FromCString("urn:ab"), &index), OpcUa_BadNotFound);
    // A miss sets index to 0xFFFFFFFF.
    EXPECT_EQ(index, 0xFFFFFFFFu);

    OpcUa_String entry;
    ASSERT_EQ(OpcUa_StringTable_Get(&t, 1, &entry), OpcUa_Good);
    EXPECT_STREQ(OpcUa_String_GetRawString(&entry), "urn:abcdef");
    // Get returns a view that does not own its characters.
    EXPECT_EQ(entry.flags & OpcUa_String_FlagOwner, 0u);
    // Both -1 and 3 (one past the last entry) are out of range.
    EXPECT_EQ(OpcUa_StringTable_Get(&t, -1, &entry), OpcUa_GoodNoData);
    EXPECT_TRUE(OpcUa_String_IsNull(&entry));
    EXPECT_EQ(OpcUa_StringTable_Get(&t, 3, &entry), OpcUa_GoodNoData);
    EXPECT_TRUE(OpcUa_String_IsNull(&entry));

    const char* more[] = {"urn:copied", nullptr};
    ASSERT_EQ(OpcUa_StringTable_AddStrings(&t, more, OpcUa_True), OpcUa_Good);
    // Copying sets exactly the owner flag.
    EXPECT_EQ(t.Values[3].flags, OpcUa_String_FlagOwner);
    OpcUa_String extra[2];
    OpcUa_String_Initialize(&extra[0]);
    OpcUa_String_Initialize(&extra[1]);
    ASSERT_EQ(OpcUa_String_AttachReadOnly(&extra[0], "urn:e0"), OpcUa_Good);
    ASSERT_EQ(OpcUa_String_AttachReadOnly(&extra[1], "urn:e1"), OpcUa_Good);
    ASSERT_EQ(OpcUa_StringTable_AddStringTable(&t, extra, 2), OpcUa_Good);
    // 3 + 1 + 2 = 6 entries.
    EXPECT_EQ(t.Count, 6u);
    // AddStringTable copies even read-only strings, so the content pointer differs.
    EXPECT_NE(t.Values[5].strContent, extra[1].strContent);
    // A null array with count 0 adds nothing and succeeds.
    EXPECT_EQ(OpcUa_StringTable_AddStringTable(&t, nullptr, 0), OpcUa_Good);

    // The first allocation is made to fail during the copying add.
    OpcUa_P_Memory_SetFailingAllocation(1, OpcUa_True);
    const char* failing[] = {"urn:f", nullptr};
    OpcUa_StatusCode status = OpcUa_StringTable_AddStrings(&t, failing, OpcUa_True);
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(status, OpcUa_BadOutOfMemory);
    // The failed add leaves the count at 6.
    EXPECT_EQ(t.Count, 6u);
    EXPECT_EQ(OpcUa_StringTable_AddStrings(nullptr, failing, OpcUa_True), OpcUa_BadInvalidArgument);
    OpcUa_StringTable_Clear(&t);
    EXPECT_EQ(t.Count, 0u);
    // Clear frees the value array and leaves the table empty.
    EXPECT_EQ(t.Values, nullptr);
}

TEST(MessageContext, LimitsComeFromTheConfiguration)
{
    // Only the array limit is changed; the others keep their defaults.
    OpcUa_ProxyStubConfiguration.iSerializer_MaxArrayLength = 12;
    OpcUa_MessageContext c;
    OpcUa_MessageContext_Initialize(&c);
    EXPECT_EQ(c.MaxArrayLength, 12);
    EXPECT_EQ(c.MaxStringLength, OpcUa_Default_Serializer_MaxStringLength);
    EXPECT_EQ(c.MaxMessageSize, OpcUa_Default_Serializer_MaxMessageSize);
    EXPECT_EQ(c.KnownTypes, nullptr);
    OpcUa_MessageContext_Clear(&c);
    // Clear zeroes the limits.
    EXPECT_EQ(c.MaxArrayLength, 0);
    OpcUa_MessageContext_Initialize(nullptr);
    // The global configuration is reset so the limit of 12 does not reach other tests.
    OpcUa_StackConfiguration_ResetGlobal();
}

TEST(StackConfiguration, MinusOneTakesTheDefaultOtherValuesStay)
{
    OpcUa_StackConfiguration c{};
    c.TraceEnabled = OpcUa_True;
    // -1 asks for the default: here 16777216 (16 MiB).
    c.iSerializer_MaxAlloc = -1;
    // 0 is kept as given, not replaced by a default.
    c.iSerializer_MaxStringLength = 0;
    c.iSerializer_MaxByteStringLength = -1;
    c.iSerializer_MaxArrayLength = -1;
    c.iSerializer_MaxMessageSize = 1234;
    // An unsigned all-ones timeout is kept and not read as -1.
    c.uSecureListener_ThreadPool_Timeout = 0xFFFFFFFFu;
    c.iTcpTransport_MaxChunkCount = -1;
    c.iTcpConnection_DefaultChunkSize = -1;
    OpcUa_StackConfiguration_ApplyDefaults(&c);
    EXPECT_EQ(c.iSerializer_MaxAlloc, 16777216);
    EXPECT_EQ(c.iSerializer_MaxStringLength, 0);
    EXPECT_EQ(c.iSerializer_MaxByteStringLength, 16777216);
    EXPECT_EQ(c.iSerializer_MaxArrayLength, 65536);
    EXPECT_EQ(c.iSerializer_MaxMessageSize, 1234);
    EXPECT_EQ(c.uSecureListener_ThreadPool_Timeout, 0xFFFFFFFFu);
    // The default for a chunk count of -1 is 0.
    EXPECT_EQ(c.iTcpTransport_MaxChunkCount, 0);
    EXPECT_EQ(c.iTcpConnection_DefaultChunkSize, 65536);
    // A null configuration is accepted without effect.
    OpcUa_StackConfiguration_ApplyDefaults(nullptr);
}
