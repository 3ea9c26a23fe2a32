// The generated structures and their operations, driven through a recording
// codec: every type of OpcUa_KnownTypes against the table it was generated
// from (field order, names, slots, nested records), the failure rules at
// every codec call, and the sizes of the fixed-width structures.
#include "fake_codec.h"
#include "opcua_types.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;

// One row of the expectations table, compared against the type record at the same index of
// OpcUa_KnownTypes. writes and reads hold the (slot, field name) pairs the fake logs for the
// structure's own fields, in order; the inner calls of nested structures are not listed.
struct ExpectedType
{
    const char* name;
    OpcUa_UInt32 typeId;
    OpcUa_UInt32 binaryId;
    OpcUa_UInt32 xmlId;
    size_t size;
    Calls writes;
    Calls reads;
};

#include "expectations.inc"

// Number of rows in the expectations array. The later tests index OpcUa_KnownTypes with it, so
// they rely on the first test proving that both lists have the same length.
constexpr size_t kTypeCount = sizeof(kExpectedTypes) / sizeof(kExpectedTypes[0]);

// One heap object of a type, created from its record as the type table does.
class Object
{
public:
    // calloc zeroes the block before Initialize runs, so any byte that Initialize does not write
    // starts at zero in every Object of the type. That is what lets IsInitial compare whole images
    // byte for byte.
    explicit Object(const OpcUa_EncodeableType* a_pType)
        : m_type(a_pType), m_value(std::calloc(1, a_pType->AllocationSize))
    {
        m_type->Initialize(m_value);
    }
    // Clear runs before free so that anything a decode put on the heap is released with the
    // object.
    ~Object()
    {
        m_type->Clear(m_value);
        std::free(m_value);
    }
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;

    void* get() const { return m_value; }

    // The bytes of a freshly initialised value of the type.
    static std::vector<unsigned char> InitialImage(const OpcUa_EncodeableType* a_pType)
    {
        // Builds and destroys a second object on each call, so the reference image always comes
        // from a value that no codec call has touched.
        Object fresh(a_pType);
        const auto* bytes = static_cast<const unsigned char*>(fresh.get());
        return std::vector<unsigned char>(bytes, bytes + a_pType->AllocationSize);
    }

    // True when every byte, padding included, matches a fresh value. A Clear that skips one field,
    // or leaves a stale pointer or count behind, makes this false.
    bool IsInitial() const
    {
        return std::memcmp(m_value, InitialImage(m_type).data(), m_type->AllocationSize) == 0;
    }

private:
    const OpcUa_EncodeableType* m_type;
    void* m_value;
};

class GeneratedTypes : public ::testing::Test
{
protected:
    // The fake's state is global, so each test starts from a reset log, call counter and failure
    // setting, with encoder and decoder rebuilt as the fake's function tables.
    void SetUp() override
    {
        fake::Reset();
        encoder = fake::MakeEncoder();
        decoder = fake::MakeDecoder();
    }

    OpcUa_Encoder encoder{};
    OpcUa_Decoder decoder{};
};

// Linear search of the null-terminated type list by TypeName. It returns nullptr when no type has
// that name.
const OpcUa_EncodeableType* Find(const char* a_name)
{
    for (size_t i = 0; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        if (std::strcmp(OpcUa_KnownTypes[i]->TypeName, a_name) == 0)
        {
            return OpcUa_KnownTypes[i];
        }
    }
    return nullptr;
}

// Decodes a fresh object through the fake, which fills every field.
void Fill(Object& a_object, const OpcUa_EncodeableType* a_pType, OpcUa_Decoder* a_pDecoder)
{
    // Clear runs first so that a value already holding decoded data releases it before the decode
    // overwrites every field. The ASSERT below returns from Fill only, not from the calling test.
    a_pType->Clear(a_object.get());
    ASSERT_EQ(a_pType->Decode(a_object.get(), a_pDecoder), OpcUa_Good) << a_pType->TypeName;
}

TEST_F(GeneratedTypes, KnownTypesHoldEveryTableEntryInOrder)
{
    std::set<OpcUa_UInt32> ids;
    size_t i = 0;
    for (; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        // Stops before kExpectedTypes is read past its end if the type list holds more types than
        // the table.
        ASSERT_LT(i, kTypeCount);
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        const ExpectedType& expected = kExpectedTypes[i];
        EXPECT_STREQ(type->TypeName, expected.name);
        EXPECT_EQ(type->TypeId, expected.typeId) << expected.name;
        EXPECT_EQ(type->BinaryEncodingTypeId, expected.binaryId) << expected.name;
        EXPECT_EQ(type->XmlEncodingTypeId, expected.xmlId) << expected.name;
        EXPECT_EQ(type->AllocationSize, expected.size) << expected.name;
        EXPECT_EQ(type->NamespaceUri, nullptr) << expected.name;
        ASSERT_TRUE(type->Initialize && type->Clear && type->GetSize && type->Encode && type->Decode);
        // All three ids of every type go into one set. With 209 types, 627 distinct entries mean
        // that no id repeats, either within a type or across types.
        ids.insert({type->TypeId, type->BinaryEncodingTypeId, type->XmlEncodingTypeId});
    }
    EXPECT_EQ(i, kTypeCount);
    EXPECT_EQ(i, 209u);
    EXPECT_EQ(ids.size(), 3 * kTypeCount);
}

TEST_F(GeneratedTypes, EveryTypeVisitsItsFieldsInTableOrder)
{
    for (size_t i = 0; i < kTypeCount; ++i)
    {
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        const ExpectedType& expected = kExpectedTypes[i];
        Object value(type);

        // The reset before each step makes the log hold only the calls of that step.
        fake::Reset();
        Fill(value, type, &decoder);
        EXPECT_EQ(fake::g_state.log, expected.reads) << expected.name;

        fake::Reset();
        // Starts at -7 so that a GetSize which never writes its result fails the byte comparison
        // below.
        OpcUa_Int32 size = -7;
        ASSERT_EQ(type->GetSize(value.get(), &encoder, &size), OpcUa_Good) << expected.name;
        EXPECT_EQ(fake::g_state.log, expected.writes) << expected.name;

        fake::Reset();
        ASSERT_EQ(type->Encode(value.get(), &encoder), OpcUa_Good) << expected.name;
        EXPECT_EQ(fake::g_state.log, expected.writes) << expected.name;
        // GetSize reports each call's size through its pointer, while Encode adds the sizes to
        // bytes. Equality therefore shows that both paths visit the same fields with the same wire
        // sizes.
        EXPECT_EQ(fake::g_state.bytes, size) << expected.name;
    }
}

TEST_F(GeneratedTypes, ClearReturnsEveryTypeToItsInitialStateAndMayRepeat)
{
    for (size_t i = 0; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        Object value(type);
        EXPECT_TRUE(value.IsInitial());
        Fill(value, type, &decoder);
        // The fake fills every field with non-default contents, so a decoded value must differ
        // from the initial image.
        EXPECT_FALSE(value.IsInitial()) << type->TypeName;
        type->Clear(value.get());
        EXPECT_TRUE(value.IsInitial()) << type->TypeName;
        // A second Clear on an already cleared value must be harmless and leave the value initial.
        type->Clear(value.get());
        EXPECT_TRUE(value.IsInitial()) << type->TypeName;
        // Both entry points must accept a null value without touching memory.
        type->Initialize(nullptr);
        type->Clear(nullptr);
    }
}

// A decode that fails at any codec call, nested ones included, returns that
// call's status and leaves the value initialised; AddressSanitizer reports
// anything the partial decode leaked.
TEST_F(GeneratedTypes, DecodeFailingAtEveryCallLeavesTheValueInitialised)
{
    for (size_t i = 0; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        // The first pass runs a full decode and counts every codec call, nested ones included.
        // That count gives the range of call indices to fail at.
        long total = 0;
        {
            // This inner block destroys the filled object before the failure runs begin.
            Object value(type);
            fake::Reset();
            Fill(value, type, &decoder);
            total = fake::g_state.calls;
        }
        for (long failAt = 0; failAt < total; ++failAt)
        {
            // Each run uses a fresh object, so the check sees only what the failing decode left
            // behind.
            Object value(type);
            fake::Reset();
            fake::g_state.failAt = failAt;
            EXPECT_EQ(type->Decode(value.get(), &decoder), 0x80070000u) << type->TypeName << " call " << failAt;
            EXPECT_TRUE(value.IsInitial()) << type->TypeName << " call " << failAt;
        }
    }
}

TEST_F(GeneratedTypes, SizeAndEncodeStopAtTheFailingField)
{
    for (size_t i = 0; i < kTypeCount; ++i)
    {
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        // One logged top-level write per field of the structure.
        const size_t fields = kExpectedTypes[i].writes.size();
        Object value(type);
        Fill(value, type, &decoder);
        OpcUa_Int32 ignored = 0;
        fake::Reset();
        ASSERT_EQ(type->GetSize(value.get(), &encoder, &ignored), OpcUa_Good);
        // The call index of each top-level field's write. Failing at that index makes that field's
        // own slot fail, rather than a call inside a nested structure. For example, if the first
        // field is a nested structure of two scalars, the second field's index is 3.
        const std::vector<long> fieldCalls = fake::g_state.logCalls;
        ASSERT_EQ(fieldCalls.size(), fields);
        for (size_t field = 0; field < fields; ++field)
        {
            const long failAt = fieldCalls[field];
            fake::Reset();
            fake::g_state.failAt = failAt;
            OpcUa_Int32 size = 0;
            EXPECT_EQ(type->GetSize(value.get(), &encoder, &size), 0x80070000u);
            // A failed GetSize must report -1 rather than a partial sum.
            EXPECT_EQ(size, -1) << type->TypeName << " field " << field;

            fake::Reset();
            fake::g_state.failAt = failAt;
            EXPECT_EQ(type->Encode(value.get(), &encoder), 0x80070000u);
            // The log holds only top-level calls, so field + 1 entries mean the encode stopped
            // right at the failing field.
            EXPECT_EQ(fake::g_state.log.size(), field + 1) << type->TypeName << ": fields after the failure written";
        }
    }
}

TEST_F(GeneratedTypes, NullArgumentsAreRefusedBeforeAnythingIsTouched)
{
    for (size_t i = 0; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        Object value(type);
        // 42 is a marker: the refused calls must leave the output untouched.
        OpcUa_Int32 size = 42;
        EXPECT_EQ(type->GetSize(nullptr, &encoder, &size), OpcUa_BadInvalidArgument);
        EXPECT_EQ(type->GetSize(value.get(), nullptr, &size), OpcUa_BadInvalidArgument);
        EXPECT_EQ(type->GetSize(value.get(), &encoder, nullptr), OpcUa_BadInvalidArgument);
        EXPECT_EQ(size, 42);
        EXPECT_EQ(type->Encode(nullptr, &encoder), OpcUa_BadInvalidArgument);
        EXPECT_EQ(type->Encode(value.get(), nullptr), OpcUa_BadInvalidArgument);
        EXPECT_EQ(type->Decode(nullptr, &decoder), OpcUa_BadInvalidArgument);
        EXPECT_EQ(type->Decode(value.get(), nullptr), OpcUa_BadInvalidArgument);
        // g_state is reset only in SetUp, so the count is cumulative. A count of 0 on every
        // iteration shows that no refused call of any type reached the fake.
        EXPECT_EQ(fake::g_state.calls, 0);
    }
}

TEST_F(GeneratedTypes, InformationalBitsOfTheLastFieldAreCleared)
{
    for (size_t i = 0; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        const OpcUa_EncodeableType* type = OpcUa_KnownTypes[i];
        Object value(type);
        // From here on, every successful fake call returns this non-zero good status instead of
        // OpcUa_Good, and each operation must still report exactly OpcUa_Good. Nothing in the loop
        // resets it, so it holds for every later type.
        fake::g_state.goodStatus = 0x00000401;
        EXPECT_EQ(type->Decode(value.get(), &decoder), OpcUa_Good) << type->TypeName;
        OpcUa_Int32 size = 0;
        EXPECT_EQ(type->GetSize(value.get(), &encoder, &size), OpcUa_Good) << type->TypeName;
        EXPECT_EQ(type->Encode(value.get(), &encoder), OpcUa_Good) << type->TypeName;
    }
}

TEST_F(GeneratedTypes, FixedWidthStructuresHaveTheirWireSizes)
{
    // Sizes come from the fake's wire sizes of initialised values. ChannelSecurityToken is 3 × 4 +
    // 8 = 20 and EndpointConfiguration is 8 × 4 + 1 = 33. Each empty array counts 4 bytes for its
    // length, so CallMethodResult is 4 + 3 × 4 = 16.
    const std::pair<const char*, OpcUa_Int32> cases[] = {
        {"ChannelSecurityToken", 20},           // three UInt32 and a DateTime
        {"TimeZoneDataType", 3},                // Int16 and Boolean
        {"EndpointConfiguration", 33},          // eight Int32 and a Boolean
        {"AggregateConfiguration", 5},          // five one-byte fields
        {"ReadRawModifiedDetails", 22},
        {"SubscriptionAcknowledgement", 8},
        {"ElementOperand", 4},
        {"DataChangeFilter", 16},               // Int32 trigger, UInt32, Double
        {"ServiceCounterDataType", 8},
        {"ServerDiagnosticsSummaryDataType", 48},
        {"CallMethodResult", 16},               // initialised: a status and three empty arrays
        {"NotificationMessage", 16},            // initialised: UInt32, DateTime, empty array
    };
    for (const auto& [name, expected] : cases)
    {
        // Looked up by name, so this list does not depend on table order.
        const OpcUa_EncodeableType* type = Find(name);
        ASSERT_NE(type, nullptr) << name;
        Object value(type);
        OpcUa_Int32 size = -1;
        ASSERT_EQ(type->GetSize(value.get(), &encoder, &size), OpcUa_Good) << name;
        EXPECT_EQ(size, expected) << name;
    }
}

TEST_F(GeneratedTypes, ClearOfArraysWithoutElementsOnlyResetsTheCount)
{
    // Built on the stack with the type's own functions rather than through Object.
    OpcUa_Node node;
    OpcUa_Node_Initialize(&node);
    node.NoOfReferences = 3;   // count without a block: nothing to clear
    OpcUa_Node_Clear(&node);
    EXPECT_EQ(node.NoOfReferences, 0);
    EXPECT_EQ(node.References, nullptr);

    OpcUa_ResponseHeader header;
    OpcUa_ResponseHeader_Initialize(&header);
    header.NoOfStringTable = -1;   // a null array as the decoder keeps it
    // Clear must treat both a positive count with a null block and a count of -1 as nothing to
    // free, and must leave the count at 0.
    OpcUa_ResponseHeader_Clear(&header);
    EXPECT_EQ(header.NoOfStringTable, 0);
}

TEST_F(GeneratedTypes, EnumerationRecordsListTheirEntriesInOrder)
{
    // Entries are read up to the first one with a null Name. The list must hold exactly these nine
    // name-value pairs, in this order.
    const OpcUa_EnumeratedValue* entries = OpcUa_NodeClass_EnumeratedType.Entries;
    const std::pair<const char*, OpcUa_Int32> expected[] = {
        {"Unspecified", 0}, {"Object", 1}, {"Variable", 2}, {"Method", 4}, {"ObjectType", 8},
        {"VariableType", 16}, {"ReferenceType", 32}, {"DataType", 64}, {"View", 128}};
    size_t n = 0;
    for (; entries[n].Name != nullptr; ++n)
    {
        // Stops before expected is read past its end when the record lists too many entries.
        ASSERT_LT(n, std::size(expected));
        EXPECT_STREQ(entries[n].Name, expected[n].first);
        EXPECT_EQ(entries[n].Value, expected[n].second);
    }
    EXPECT_EQ(n, std::size(expected));
    EXPECT_STREQ(OpcUa_NodeClass_EnumeratedType.TypeName, "NodeClass");
    EXPECT_EQ(OpcUa_EnumeratedTestType_Green, 5);
}

// ServiceFault and every response start with the same ResponseHeader, so a
// caller may read the header out of whichever of them arrives.
static_assert(sizeof(OpcUa_ServiceFault) == sizeof(OpcUa_ResponseHeader));

} // namespace
