// Every structure of OpcUa_KnownTypes through the real binary encoder and
// decoder: filled with non-default values in every field (a generic filler
// walking the field tables that write_field_tables.py makes from the type
// table), sized, encoded, decoded, compared field by field, encoded again to
// the same bytes, cleared twice; also as a whole message and as the body of
// an ExtensionObject, found by its binary encoding id; and decoded from every
// prefix of its encoding, and with each of its allocations failing, which
// must fail and leave the value initialised (leaks are AddressSanitizer's to
// report). The node-opcua-made structure vectors are built as values in our
// records through the same field tables, encoded and compared with
// node-opcua's bytes, and those bytes decoded and compared with the value.
//
// With KV_UA_WRITE_MESSAGE_SEEDS set to a folder, the round trip also writes
// every request, response and ServiceFault message there, one file each: the
// ReadMessage fuzz seeds of fuzz/ua_codec/corpus/read_message.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "codec_fixture.h"
#include "opcua_p_memory.h"

namespace
{

// One kind per way a field is filled, compared and set. Filler::One, DiffOne and SetLeaf each
// switch on it. Encodeable means a nested structure with its own field table; Enumerated means a
// 32-bit value whose names come from an OpcUa_EnumeratedType list.
enum class TestKind
{
    Boolean, SByte, Byte, Int16, UInt16, Int32, UInt32, Int64, UInt64, Float, Double, String, DateTime, Guid,
    ByteString, XmlElement, NodeId, ExpandedNodeId, StatusCode, DiagnosticInfo, LocalizedText, QualifiedName,
    ExtensionObject, DataValue, Variant, Encodeable, Enumerated
};

// Describes one field of a structure record only by kind and byte offsets, so the generic code
// reaches any field through char arithmetic without knowing its C type.
struct TestField
{
    const char* name;
    TestKind kind;
    bool isArray;
    size_t offset;      // of the value, or of the element pointer
    size_t countOffset; // arrays only
    // The element stride for built-in arrays. For Encodeable arrays, Filler::Struct, DiffStruct,
    // Resolve and Build all take the stride from type->AllocationSize instead.
    size_t elementSize;
    // Used by the Encodeable kind (nested fill, compare, Initialize). The enumeration pointer
    // below is used only by the Enumerated kind, whose last listed entry Filler picks.
    const OpcUa_EncodeableType* type;
    const OpcUa_EnumeratedType* enumeration;
};

// One structure's fields in table order; the order fixes the order of Filler's seeds and the order
// in which DiffStruct reports a first difference.
struct TestStruct
{
    const OpcUa_EncodeableType* type;
    const TestField* fields;
    size_t fieldCount;
};

#include "field_tables.inc"

// The number of entries in kTestStructs. FieldTablesCoverEveryKnownTypeInOrder checks that it
// matches the null-terminated OpcUa_KnownTypes entry for entry.
constexpr size_t kStructCount = sizeof(kTestStructs) / sizeof(kTestStructs[0]);

// Returns the field table for a type. It aborts the whole run when there is none: the function
// must return a reference, and every caller goes on to use that table's offsets on raw memory.
const TestStruct& Describe(const OpcUa_EncodeableType* type)
{
    // By type id: a type table may hand out copies of the type records.
    static const std::map<OpcUa_UInt32, const TestStruct*> byType = [] {
        // Built once, on the first call; a duplicate TypeId in kTestStructs keeps the later entry.
        std::map<OpcUa_UInt32, const TestStruct*> m;
        for (const TestStruct& s : kTestStructs) m[s.type->TypeId] = &s;
        return m;
    }();
    auto it = byType.find(type->TypeId);
    if (it == byType.end())
    {
        ADD_FAILURE() << "no field table for " << type->TypeName;
        std::abort();
    }
    return *it->second;
}

// A linear search of the null-terminated OpcUa_KnownTypes by exact TypeName. It returns nullptr
// when the name is absent, and callers assert on that or pass the result on.
const OpcUa_EncodeableType* FindType(const char* name)
{
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
    {
        if (std::strcmp((*t)->TypeName, name) == 0) return *t;
    }
    return nullptr;
}

// One T from OpcUa_Memory_Alloc, left uninitialised. Every caller either runs the type's
// Initialize on it or, as Guid does, assigns every member.
template <typename T>
T* Heap()
{
    return static_cast<T*>(OpcUa_Memory_Alloc(sizeof(T)));
}

// The ASSERT returns only from Check itself, so a bad status is recorded as a fatal failure and
// the caller carries on. The tests therefore call HasFatalFailure after a fill.
void Check(OpcUa_StatusCode st)
{
    ASSERT_EQ(OpcUa_Good, st);
}

// ---------------------------------------------------------------------------
// Filler: every value it makes differs from the initial one, and the seed
// makes neighbouring fields of one kind differ from each other, so that two
// swapped fields do not compare equal.

class Filler
{
public:
    // Fills every field of a value in table order. Scalars are filled in place. Each array gets a
    // fresh zeroed block whose elements are initialised and then filled; its count and element
    // pointer are stored last. Depth grows through nested structures, arrays, variants and
    // ExtensionObject bodies, and several fillers use it to stop recursing.
    void Struct(const OpcUa_EncodeableType* type, void* value, int depth)
    {
        const TestStruct& s = Describe(type);
        for (size_t i = 0; i < s.fieldCount; ++i)
        {
            const TestField& f = s.fields[i];
            char* base = static_cast<char*>(value);
            if (!f.isArray)
            {
                One(f.kind, f.type, f.enumeration, base + f.offset, depth);
                continue;
            }
            // Deeper levels get one element, which keeps the largest
            // structures (and their every-prefix sweeps) small.
            OpcUa_Int32 count = depth < 2 ? 2 : 1;
            // Structure elements are laid out at the nested type's AllocationSize; all other
            // elements at the table's elementSize.
            size_t size = f.kind == TestKind::Encodeable ? f.type->AllocationSize : f.elementSize;
            // Zero-filled before the per-element Initialize, so kinds whose Initialize does
            // nothing (numbers, GUIDs, enumerations) start at zero, and padding compares equal
            // under IsInitial.
            auto* elements = static_cast<char*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(size * count)));
            ASSERT_NE(nullptr, elements);
            std::memset(elements, 0, size * count);
            for (OpcUa_Int32 k = 0; k < count; ++k)
            {
                Initialize(f.kind, f.type, elements + k * size);
                // Elements are filled one level deeper than their owner. With depth 0 at the top,
                // a top-level array gets 2 elements and any array inside them gets 1.
                One(f.kind, f.type, f.enumeration, elements + k * size, depth + 1);
            }
            *reinterpret_cast<OpcUa_Int32*>(base + f.countOffset) = count;
            *reinterpret_cast<void**>(base + f.offset) = elements;
        }
    }

    // Puts one element into the state its type's Clear expects. It is static so that Build can
    // prepare array blocks the same way without a Filler.
    static void Initialize(TestKind kind, const OpcUa_EncodeableType* type, void* p)
    {
        switch (kind)
        {
        case TestKind::String: OpcUa_String_Initialize(static_cast<OpcUa_String*>(p)); break;
        case TestKind::ByteString:
        case TestKind::XmlElement: OpcUa_ByteString_Initialize(static_cast<OpcUa_ByteString*>(p)); break;
        case TestKind::NodeId: OpcUa_NodeId_Initialize(static_cast<OpcUa_NodeId*>(p)); break;
        case TestKind::ExpandedNodeId: OpcUa_ExpandedNodeId_Initialize(static_cast<OpcUa_ExpandedNodeId*>(p)); break;
        case TestKind::DiagnosticInfo: OpcUa_DiagnosticInfo_Initialize(static_cast<OpcUa_DiagnosticInfo*>(p)); break;
        case TestKind::LocalizedText: OpcUa_LocalizedText_Initialize(static_cast<OpcUa_LocalizedText*>(p)); break;
        case TestKind::QualifiedName: OpcUa_QualifiedName_Initialize(static_cast<OpcUa_QualifiedName*>(p)); break;
        case TestKind::ExtensionObject: OpcUa_ExtensionObject_Initialize(static_cast<OpcUa_ExtensionObject*>(p)); break;
        case TestKind::DataValue: OpcUa_DataValue_Initialize(static_cast<OpcUa_DataValue*>(p)); break;
        case TestKind::Variant: OpcUa_Variant_Initialize(static_cast<OpcUa_Variant*>(p)); break;
        case TestKind::Encodeable: type->Initialize(p); break;
        default: break; // numbers, GUIDs and enumerations start zero-filled
        }
    }

private:
    // Incremented before every value is made, so no two values share a seed. Each Filler starts at
    // 0, so a fresh Filler over the same type always produces the same value; the sweeps below
    // rely on that to encode identical bytes.
    unsigned seed_ = 0;

    // Prefix, space, the next seed, space, then a fixed two-byte suffix whose bytes are both above
    // 0x7F, so every string carries non-ASCII bytes. For example, with seed_ at 4, Text("text")
    // gives "text 5" plus that suffix. snprintf truncates at 63 bytes.
    std::string Text(const char* prefix)
    {
        char buffer[64];
        std::snprintf(buffer, sizeof(buffer), "%s %u \xc3\xa9", prefix, ++seed_);
        return buffer;
    }

    // OpcUa_String_AttachCopy copies the text into the string, so the temporary std::string may go
    // right after.
    void SetString(OpcUa_String* s, const std::string& text)
    {
        Check(OpcUa_String_AttachCopy(s, text.c_str()));
    }

    // Length is the text size and Data is a fresh block holding exactly those bytes, with no
    // terminator. Every caller passes non-empty text.
    void SetBytes(OpcUa_ByteString* b, const std::string& text)
    {
        b->Length = static_cast<OpcUa_Int32>(text.size());
        b->Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(text.size())));
        std::memcpy(b->Data, text.data(), text.size());
    }

    // The seed picks both the namespace and the identifier form. s % 3 gives namespace 1, 2 or 300
    // (300 does not fit in a byte). s % 4 gives Numeric, String, Guid or Opaque. For example, s =
    // 4 gives namespace 1 and Numeric 70004, while s = 5 gives namespace 2 and a String built with
    // seed 6.
    void NodeId(OpcUa_NodeId* n)
    {
        unsigned s = ++seed_;
        n->NamespaceIndex = static_cast<OpcUa_UInt16>(s % 3 == 0 ? 300 : s % 3);
        switch (s % 4)
        {
        case 0:
            n->IdentifierType = OpcUa_IdentifierType_Numeric;
            // Always above 65535, so the identifier never fits in 16 bits.
            n->Identifier.Numeric = 70000 + s;
            break;
        case 1:
            n->IdentifierType = OpcUa_IdentifierType_String;
            OpcUa_String_Initialize(&n->Identifier.String);
            SetString(&n->Identifier.String, Text("node"));
            break;
        case 2:
            n->IdentifierType = OpcUa_IdentifierType_Guid;
            n->Identifier.Guid = Heap<OpcUa_Guid>();
            Guid(n->Identifier.Guid);
            break;
        default:
            n->IdentifierType = OpcUa_IdentifierType_Opaque;
            OpcUa_ByteString_Initialize(&n->Identifier.ByteString);
            SetBytes(&n->Identifier.ByteString, Text("opaque"));
            break;
        }
    }

    // Every member is derived from its own seed, so GUIDs filled in sequence differ in every part.
    // For example, s = 1 gives Data4 bytes 7 to 14.
    void Guid(OpcUa_Guid* g)
    {
        unsigned s = ++seed_;
        g->Data1 = 0x72962B91u + s;
        g->Data2 = static_cast<OpcUa_UInt16>(0xFA75 + s);
        g->Data3 = static_cast<OpcUa_UInt16>(0x4AE6 + s);
        for (int i = 0; i < 8; ++i) g->Data4[i] = static_cast<OpcUa_Byte>(s * 7 + i);
    }

    // Depth above 2 forces the scalar Double, which ends recursion through DataValues. Otherwise s
    // % 3 picks a Double, a two-element String array, or a LocalizedText held by a freshly
    // allocated pointer. For example, s = 4 gives the String array.
    void Variant(OpcUa_Variant* v, int depth)
    {
        unsigned s = ++seed_;
        switch (depth > 2 ? 0 : s % 3)
        {
        case 0:
            v->Datatype = OpcUa_BuiltInType_Double;
            v->Value.Double = 0.5 + s;
            break;
        case 1:
            v->Datatype = OpcUa_BuiltInType_String;
            v->ArrayType = OpcUa_VariantArrayType_Array;
            v->Value.Array.Length = 2;
            // The array block is allocated and typed by the stack before its two strings are
            // attached.
            Check(OpcUa_VariantArray_Allocate(OpcUa_BuiltInType_String, 2, &v->Value.Array.Value.Array));
            SetString(&v->Value.Array.Value.StringArray[0], Text("v"));
            SetString(&v->Value.Array.Value.StringArray[1], Text("w"));
            break;
        default:
            v->Datatype = OpcUa_BuiltInType_LocalizedText;
            v->Value.LocalizedText = Heap<OpcUa_LocalizedText>();
            OpcUa_LocalizedText_Initialize(v->Value.LocalizedText);
            One(TestKind::LocalizedText, nullptr, nullptr, v->Value.LocalizedText, depth + 1);
            break;
        }
    }

    // Even seeds, or depth above 2, give a Binary body under the namespace-1 type id 5000 + s. Odd
    // seeds pick a known body type by s / 2 % 3: s = 1 gives ReadValueId, s = 3 gives Argument, s
    // = 5 gives ElementOperand. That object is created into the ExtensionObject and filled one
    // level deeper.
    void ExtensionObject(OpcUa_ExtensionObject* x, int depth)
    {
        unsigned s = ++seed_;
        if (depth > 2 || s % 2 == 0)
        {
            // A body of a type this stack does not know stays bytes.
            x->TypeId.NodeId.NamespaceIndex = 1;
            x->TypeId.NodeId.Identifier.Numeric = 5000 + s;
            x->Encoding = OpcUa_ExtensionObjectEncoding_Binary;
            SetBytes(&x->Body.Binary, Text("body"));
            return;
        }
        static const char* bodies[] = {"ReadValueId", "Argument", "ElementOperand"};
        const OpcUa_EncodeableType* type = FindType(bodies[s / 2 % 3]);
        void* object = nullptr;
        // CreateExtension allocates the body object and records it and its type in x, so Clear of
        // the owner frees it.
        Check(OpcUa_EncodeableObject_CreateExtension(type, x, &object));
        Struct(type, object, depth + 1);
    }

    // The four index fields take s to s + 3, so all of them differ. From depth 0 this builds a
    // chain of three DiagnosticInfos: the inner ones at depths 1 and 2, where the chain stops.
    void DiagnosticInfo(OpcUa_DiagnosticInfo* d, int depth)
    {
        unsigned s = ++seed_;
        d->SymbolicId = static_cast<OpcUa_Int32>(s);
        d->NamespaceUri = static_cast<OpcUa_Int32>(s + 1);
        d->Locale = static_cast<OpcUa_Int32>(s + 2);
        d->LocalizedText = static_cast<OpcUa_Int32>(s + 3);
        SetString(&d->AdditionalInfo, Text("info"));
        d->InnerStatusCode = 0x80340000u + s;
        if (depth < 2)
        {
            d->InnerDiagnosticInfo = Heap<OpcUa_DiagnosticInfo>();
            OpcUa_DiagnosticInfo_Initialize(d->InnerDiagnosticInfo);
            DiagnosticInfo(d->InnerDiagnosticInfo, depth + 1);
        }
    }

    // Makes one value of the given kind from a fresh seed, chosen never to equal the zeroed or
    // initial value. For example, with seed 3, Int32 becomes -100003, SByte -4 and Byte 4.
    void One(TestKind kind, const OpcUa_EncodeableType* type, const OpcUa_EnumeratedType* enumeration, void* p,
             int depth)
    {
        unsigned s = ++seed_;
        switch (kind)
        {
        case TestKind::Boolean: *static_cast<OpcUa_Boolean*>(p) = OpcUa_True; break;
        case TestKind::SByte: *static_cast<OpcUa_SByte*>(p) = static_cast<OpcUa_SByte>(-1 - static_cast<int>(s % 100)); break;
        case TestKind::Byte: *static_cast<OpcUa_Byte*>(p) = static_cast<OpcUa_Byte>(1 + s % 200); break;
        case TestKind::Int16: *static_cast<OpcUa_Int16*>(p) = static_cast<OpcUa_Int16>(-1000 - static_cast<int>(s)); break;
        case TestKind::UInt16: *static_cast<OpcUa_UInt16*>(p) = static_cast<OpcUa_UInt16>(40000 + s); break;
        case TestKind::Int32: *static_cast<OpcUa_Int32*>(p) = -100000 - static_cast<OpcUa_Int32>(s); break;
        case TestKind::UInt32: *static_cast<OpcUa_UInt32*>(p) = 3000000000u + s; break;
        case TestKind::Int64: *static_cast<OpcUa_Int64*>(p) = -5000000000ll - s; break;
        // Above the largest Int64, so an unsigned field read as signed would show up as a
        // difference.
        case TestKind::UInt64: *static_cast<OpcUa_UInt64*>(p) = 10000000000000000000ull + s; break;
        case TestKind::Float: *static_cast<OpcUa_Float*>(p) = 1.25f + static_cast<float>(s); break;
        case TestKind::Double: *static_cast<OpcUa_Double*>(p) = -2.5 - s; break;
        case TestKind::String: SetString(static_cast<OpcUa_String*>(p), Text("text")); break;
        // A fixed timestamp base plus the seed, so DateTimes filled in sequence differ by one tick
        // each.
        case TestKind::DateTime: *static_cast<OpcUa_DateTime*>(p) = 0x01DA3D2858B034E0ll + s; break;
        case TestKind::Guid: Guid(static_cast<OpcUa_Guid*>(p)); break;
        case TestKind::ByteString: SetBytes(static_cast<OpcUa_ByteString*>(p), Text("bytes")); break;
        // Stored as bytes like a ByteString, wrapped in an element so the payload looks like XML.
        case TestKind::XmlElement: SetBytes(static_cast<OpcUa_ByteString*>(p), "<x>" + Text("xml") + "</x>"); break;
        case TestKind::NodeId: NodeId(static_cast<OpcUa_NodeId*>(p)); break;
        // The NodeId consumes seeds of its own. The even/odd choice of a namespace URI uses this
        // call's seed s, so URIs alternate across consecutive ExpandedNodeIds.
        case TestKind::ExpandedNodeId:
        {
            auto* x = static_cast<OpcUa_ExpandedNodeId*>(p);
            NodeId(&x->NodeId);
            // With a namespace URI the index does not travel: it is 0.
            if (s % 2 == 0)
            {
                x->NodeId.NamespaceIndex = 0;
                SetString(&x->NamespaceUri, Text("urn:ns"));
            }
            // At least 3, so never the initial 0.
            x->ServerIndex = 2 + s;
            break;
        }
        // A severity-Bad code plus the seed, unlike the zero initial status.
        case TestKind::StatusCode: *static_cast<OpcUa_StatusCode*>(p) = 0x80AB0000u + s; break;
        case TestKind::DiagnosticInfo: DiagnosticInfo(static_cast<OpcUa_DiagnosticInfo*>(p), depth); break;
        case TestKind::LocalizedText:
        {
            auto* t = static_cast<OpcUa_LocalizedText*>(p);
            // The locale embeds the seed in decimal; for example, seed 12 gives "en-12".
            SetString(&t->Locale, "en-" + std::to_string(s));
            SetString(&t->Text, Text("text"));
            break;
        }
        case TestKind::QualifiedName:
        {
            auto* q = static_cast<OpcUa_QualifiedName*>(p);
            // The namespace cycles through 1 to 5, never 0.
            q->NamespaceIndex = static_cast<OpcUa_UInt16>(1 + s % 5);
            SetString(&q->Name, Text("name"));
            break;
        }
        case TestKind::ExtensionObject: ExtensionObject(static_cast<OpcUa_ExtensionObject*>(p), depth); break;
        case TestKind::DataValue:
        {
            auto* d = static_cast<OpcUa_DataValue*>(p);
            // One level deeper than the DataValue, so the Double cutoff in Variant arrives one
            // level sooner.
            Variant(&d->Value, depth + 1);
            d->StatusCode = 0x40000000u + s;
            d->SourceTimestamp = 0x01DA3D2858B034E0ll + s;
            // Twice the seed, so the server timestamp differs from the source timestamp.
            d->ServerTimestamp = 0x01DA3D2858B034E0ll + 2 * s;
            d->SourcePicoseconds = static_cast<OpcUa_UInt16>(s);
            d->ServerPicoseconds = static_cast<OpcUa_UInt16>(s + 1);
            break;
        }
        case TestKind::Variant: Variant(static_cast<OpcUa_Variant*>(p), depth); break;
        case TestKind::Encodeable: Struct(type, p, depth + 1); break;
        // The entry list is terminated by an entry with a null Name. The walk stops at the last
        // named entry, which assumes the list has at least one.
        case TestKind::Enumerated:
        {
            // The last entry: never the initial 0 of any enumeration here.
            const OpcUa_EnumeratedValue* e = enumeration->Entries;
            while (e[1].Name != nullptr) ++e;
            *static_cast<OpcUa_Int32*>(p) = e->Value;
            break;
        }
        }
    }
};

// ---------------------------------------------------------------------------
// Comparison: "" when equal, else the path of the first difference.

std::string DiffStruct(const OpcUa_EncodeableType* type, const void* a, const void* b, const std::string& path);

// Returns "" when equal, else the path. Fixed-width kinds are compared by their exact byte width.
// Strings, byte strings, node ids, texts, names, DataValues and Variants use the stack's Compare
// functions. Encodeable values, and ExtensionObjects holding objects, recurse through DiffStruct,
// so the path reaches the innermost field that differs.
std::string DiffOne(TestKind kind, const OpcUa_EncodeableType* type, const void* a, const void* b,
                    const std::string& path)
{
    bool equal = true;
    switch (kind)
    {
    case TestKind::Boolean:
    case TestKind::SByte:
    case TestKind::Byte: equal = std::memcmp(a, b, 1) == 0; break;
    case TestKind::Int16:
    case TestKind::UInt16: equal = std::memcmp(a, b, 2) == 0; break;
    case TestKind::Int32:
    case TestKind::UInt32:
    case TestKind::StatusCode:
    case TestKind::Float:
    // A bitwise compare, so a Float 0.0 and -0.0 differ, and a NaN equals itself when its bits
    // match.
    case TestKind::Enumerated: equal = std::memcmp(a, b, 4) == 0; break;
    case TestKind::Int64:
    case TestKind::UInt64:
    case TestKind::Double:
    case TestKind::DateTime: equal = std::memcmp(a, b, 8) == 0; break;
    case TestKind::Guid: equal = std::memcmp(a, b, sizeof(OpcUa_Guid)) == 0; break;
    case TestKind::String:
        // The null check is added so that a null and an empty string are told apart, whatever
        // StrnCmp reports for them.
        equal = OpcUa_String_StrnCmp(static_cast<const OpcUa_String*>(a), static_cast<const OpcUa_String*>(b),
                                     OpcUa_String_All, OpcUa_False) == 0 &&
                OpcUa_String_IsNull(static_cast<const OpcUa_String*>(a)) ==
                    OpcUa_String_IsNull(static_cast<const OpcUa_String*>(b));
        break;
    case TestKind::ByteString:
    case TestKind::XmlElement:
        equal = OpcUa_ByteString_Compare(static_cast<const OpcUa_ByteString*>(a), static_cast<const OpcUa_ByteString*>(b)) == 0;
        break;
    case TestKind::NodeId:
        equal = OpcUa_NodeId_Compare(static_cast<const OpcUa_NodeId*>(a), static_cast<const OpcUa_NodeId*>(b)) == 0;
        break;
    case TestKind::ExpandedNodeId:
        equal = OpcUa_ExpandedNodeId_Compare(static_cast<const OpcUa_ExpandedNodeId*>(a),
                                             static_cast<const OpcUa_ExpandedNodeId*>(b)) == 0;
        break;
    case TestKind::DiagnosticInfo:
        equal = OpcUa_DiagnosticInfo_Compare(static_cast<const OpcUa_DiagnosticInfo*>(a),
                                             static_cast<const OpcUa_DiagnosticInfo*>(b)) == 0;
        break;
    case TestKind::LocalizedText:
        equal = OpcUa_LocalizedText_Compare(static_cast<const OpcUa_LocalizedText*>(a),
                                            static_cast<const OpcUa_LocalizedText*>(b)) == 0;
        break;
    case TestKind::QualifiedName:
        equal = OpcUa_QualifiedName_Compare(static_cast<const OpcUa_QualifiedName*>(a),
                                            static_cast<const OpcUa_QualifiedName*>(b)) == 0;
        break;
    case TestKind::ExtensionObject:
    {
        // Decoded bodies never compare equal through the built-in Compare;
        // their structures are compared here instead.
        const auto* x = static_cast<const OpcUa_ExtensionObject*>(a);
        const auto* y = static_cast<const OpcUa_ExtensionObject*>(b);
        // A body decoded to an object and one kept as bytes never match, whatever the bytes.
        if (x->Encoding != y->Encoding) return path + ".Encoding";
        if (x->Encoding == OpcUa_ExtensionObjectEncoding_EncodeableObject)
        {
            // A missing type on either side counts as a difference rather than being dereferenced.
            if (x->Body.EncodeableObject.Type == nullptr || y->Body.EncodeableObject.Type == nullptr ||
                x->Body.EncodeableObject.Type->TypeId != y->Body.EncodeableObject.Type->TypeId)
                return path + ".Type";
            return DiffStruct(x->Body.EncodeableObject.Type, x->Body.EncodeableObject.Object,
                              y->Body.EncodeableObject.Object, path + ".Body");
        }
        // Bodies held as bytes match when both the type id and the raw bytes match.
        equal = OpcUa_ExpandedNodeId_Compare(&x->TypeId, &y->TypeId) == 0 &&
                OpcUa_ByteString_Compare(&x->Body.Binary, &y->Body.Binary) == 0;
        break;
    }
    case TestKind::DataValue:
        equal = OpcUa_DataValue_Compare(static_cast<const OpcUa_DataValue*>(a), static_cast<const OpcUa_DataValue*>(b)) == 0;
        break;
    case TestKind::Variant:
        equal = OpcUa_Variant_Compare(static_cast<const OpcUa_Variant*>(a), static_cast<const OpcUa_Variant*>(b)) == 0;
        break;
    case TestKind::Encodeable: return DiffStruct(type, a, b, path);
    }
    return equal ? std::string() : path;
}

// Walks the fields in table order and returns the first difference. For arrays the counts are
// compared first, so the element loop reads only n elements from each side, and a count of -1 or 0
// compares no elements. For example, a difference in the second element of field F under root T
// reads "T.F[1]".
std::string DiffStruct(const OpcUa_EncodeableType* type, const void* a, const void* b, const std::string& path)
{
    const TestStruct& s = Describe(type);
    const char* x = static_cast<const char*>(a);
    const char* y = static_cast<const char*>(b);
    for (size_t i = 0; i < s.fieldCount; ++i)
    {
        const TestField& f = s.fields[i];
        std::string at = path + "." + f.name;
        if (!f.isArray)
        {
            std::string d = DiffOne(f.kind, f.type, x + f.offset, y + f.offset, at);
            if (!d.empty()) return d;
            continue;
        }
        OpcUa_Int32 n = *reinterpret_cast<const OpcUa_Int32*>(x + f.countOffset);
        // The path is suffixed " (count)" so a length mismatch reads apart from an element
        // mismatch.
        if (n != *reinterpret_cast<const OpcUa_Int32*>(y + f.countOffset)) return at + " (count)";
        const char* ea = *reinterpret_cast<char* const*>(x + f.offset);
        const char* eb = *reinterpret_cast<char* const*>(y + f.offset);
        // The same stride rule as Filler::Struct.
        size_t size = f.kind == TestKind::Encodeable ? f.type->AllocationSize : f.elementSize;
        for (OpcUa_Int32 k = 0; k < n; ++k)
        {
            std::string d = DiffOne(f.kind, f.type, ea + k * size, eb + k * size, at + "[" + std::to_string(k) + "]");
            if (!d.empty()) return d;
        }
    }
    return std::string();
}

// ---------------------------------------------------------------------------
// The node-opcua-made structure vectors as values built in our records
// (write_vector_values.py).

struct VectorStep
{
    // Dot-separated field names, each optionally followed by [index], as Resolve parses them. A
    // steps array ends with an entry whose path is null.
    const char* path;
    const char* what; // "count" or "value"
    // Their meaning depends on the field kind in SetLeaf. For a NodeId, a is a form letter
    // followed by the namespace and b is the identifier. For a LocalizedText they are locale and
    // text; for a QualifiedName, namespace and name. Most other kinds read only a.
    const char* a;
    const char* b;
};

// The type is a TypeName looked up by FindType; hex is the exact expected encoding; steps build
// the value field by field.
struct ValueVector
{
    const char* type;
    const char* hex;
    const VectorStep* steps;
};

#include "vector_values.inc"

// The field at `path` below a value of `type`: its description and address
// (of the array field itself for a path without a final index).
bool Resolve(const OpcUa_EncodeableType* type, void* value, const std::string& path, const TestField** field,
             char** at)
{
    // Resolves one segment per pass. The name is matched in the current type's table (the last
    // match wins). An index is checked against the array's count, and p moves to that element. On
    // the last segment the field and address are returned. Otherwise the walk descends, which only
    // a structure field allows. It returns false for an unknown name, an out-of-range index, or a
    // path through a non-structure.
    char* base = static_cast<char*>(value);
    size_t start = 0;
    while (true)
    {
        size_t dot = path.find('.', start);
        std::string segment = path.substr(start, dot == std::string::npos ? std::string::npos : dot - start);
        long index = -1;
        size_t bracket = segment.find('[');
        if (bracket != std::string::npos)
        {
            // strtol stops at the closing bracket; for example, "Nodes[3]" yields index 3 and
            // segment "Nodes".
            index = std::strtol(segment.c_str() + bracket + 1, nullptr, 10);
            segment.resize(bracket);
        }
        const TestStruct& s = Describe(type);
        const TestField* f = nullptr;
        for (size_t i = 0; i < s.fieldCount; ++i)
        {
            if (segment == s.fields[i].name) f = &s.fields[i];
        }
        if (f == nullptr) return false;
        char* p = base + f->offset;
        if (index >= 0)
        {
            size_t size = f->kind == TestKind::Encodeable ? f->type->AllocationSize : f->elementSize;
            // Any index is rejected while the count is 0 or -1, so a count step must precede
            // element steps.
            if (index >= *reinterpret_cast<OpcUa_Int32*>(base + f->countOffset)) return false;
            // The slot at the field offset holds the element pointer; it is followed, then
            // advanced by index strides.
            p = *reinterpret_cast<char**>(p) + index * size;
        }
        if (dot == std::string::npos)
        {
            *field = f;
            *at = p;
            return true;
        }
        // Only structures have named fields below them.
        if (f->kind != TestKind::Encodeable) return false;
        type = f->type;
        base = p;
        start = dot + 1;
    }
}

// The string is cleared first, so an earlier value is released and steps can overwrite. A null
// text leaves the string as OpcUa_String_Clear leaves it.
void SetText(OpcUa_String* s, const char* text)
{
    OpcUa_String_Clear(s);
    if (text != nullptr) Check(OpcUa_String_AttachCopy(s, text));
}

// Parses the step's decimal or hex text into the leaf. Signed and unsigned kinds of one width
// share one store of that width, because truncating the parsed value gives the same bits. For
// example, "-1" for an Int16 stores 0xFFFF.
void SetLeaf(TestKind kind, char* p, const char* a, const char* b)
{
    switch (kind)
    {
    case TestKind::Boolean:
    case TestKind::SByte:
    case TestKind::Byte: *reinterpret_cast<OpcUa_Byte*>(p) = static_cast<OpcUa_Byte>(std::strtoll(a, nullptr, 10)); break;
    case TestKind::Int16:
    case TestKind::UInt16: *reinterpret_cast<OpcUa_UInt16*>(p) = static_cast<OpcUa_UInt16>(std::strtoll(a, nullptr, 10)); break;
    case TestKind::Int32:
    case TestKind::UInt32:
    case TestKind::StatusCode:
    case TestKind::Enumerated:
        *reinterpret_cast<OpcUa_UInt32*>(p) = static_cast<OpcUa_UInt32>(std::strtoll(a, nullptr, 10));
        break;
    case TestKind::Int64:
    case TestKind::DateTime: *reinterpret_cast<OpcUa_Int64*>(p) = std::strtoll(a, nullptr, 10); break;
    case TestKind::UInt64: *reinterpret_cast<OpcUa_UInt64*>(p) = std::strtoull(a, nullptr, 10); break;
    case TestKind::Float: *reinterpret_cast<OpcUa_Float*>(p) = std::strtof(a, nullptr); break;
    case TestKind::Double: *reinterpret_cast<OpcUa_Double*>(p) = std::strtod(a, nullptr); break;
    case TestKind::String: SetText(reinterpret_cast<OpcUa_String*>(p), a); break;
    case TestKind::ByteString:
    {
        auto* bs = reinterpret_cast<OpcUa_ByteString*>(p);
        OpcUa_ByteString_Clear(bs);
        // The length is set to -1 before anything is read, so a null a leaves a null byte string.
        bs->Length = -1;
        if (a == nullptr) break;
        codec::Bytes bytes = codec::FromHex(a);
        // An empty byte string holds a block all the same: without one it
        // is written as a null byte string.
        bs->Length = static_cast<OpcUa_Int32>(bytes.size());
        // One byte more than needed, so an empty hex string still gets a non-null block of nonzero
        // size.
        bs->Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(bytes.size() + 1)));
        if (!bytes.empty()) std::memcpy(bs->Data, bytes.data(), bytes.size());
        break;
    }
    case TestKind::NodeId:
    {
        auto* n = reinterpret_cast<OpcUa_NodeId*>(p);
        OpcUa_NodeId_Clear(n);
        // The first character selects the form and the digits after it give the namespace. For
        // example, a = "i2", b = "85" gives namespace 2 with numeric identifier 85.
        n->NamespaceIndex = static_cast<OpcUa_UInt16>(std::strtol(a + 1, nullptr, 10));
        if (a[0] == 'i')
        {
            n->Identifier.Numeric = static_cast<OpcUa_UInt32>(std::strtoull(b, nullptr, 10));
        }
        else
        {
            // Any first character other than 'i' gives a String identifier taken from b.
            n->IdentifierType = OpcUa_IdentifierType_String;
            OpcUa_String_Initialize(&n->Identifier.String);
            SetText(&n->Identifier.String, b);
        }
        break;
    }
    case TestKind::LocalizedText:
        SetText(&reinterpret_cast<OpcUa_LocalizedText*>(p)->Locale, a);
        SetText(&reinterpret_cast<OpcUa_LocalizedText*>(p)->Text, b);
        break;
    case TestKind::QualifiedName:
        // The namespace comes from a and the name from b.
        reinterpret_cast<OpcUa_QualifiedName*>(p)->NamespaceIndex = static_cast<OpcUa_UInt16>(std::strtol(a, nullptr, 10));
        SetText(&reinterpret_cast<OpcUa_QualifiedName*>(p)->Name, b);
        break;
    // Kinds without a notation fail the test rather than being left silently unset.
    default: ADD_FAILURE() << "no notation for this kind"; break;
    }
}

// Applies the steps in order. A value step resolves to a leaf and sets it. A count step resolves
// to the array field itself (no final index) and installs a fresh block of initialised elements or
// the null form. A count must therefore come before any step indexing that array, since Resolve
// checks indices against the stored count.
void Build(const OpcUa_EncodeableType* type, void* value, const VectorStep* steps)
{
    for (const VectorStep* step = steps; step->path != nullptr; ++step)
    {
        const TestField* f = nullptr;
        char* p = nullptr;
        ASSERT_TRUE(Resolve(type, value, step->path, &f, &p)) << step->path;
        if (std::strcmp(step->what, "value") == 0)
        {
            SetLeaf(f->kind, p, step->a, step->b);
            continue;
        }
        // An array: a null one is (NULL, -1) for built-ins as the decoder
        // keeps it, (NULL, 0) for structures and enumerations.
        OpcUa_Int32 count = static_cast<OpcUa_Int32>(std::strtol(step->a, nullptr, 10));
        // p is the element-pointer slot, so subtracting the field offset gives back the owning
        // structure, where the count lives.
        char* base = p - f->offset;
        auto* n = reinterpret_cast<OpcUa_Int32*>(base + f->countOffset);
        // A count of 0, or a null count, leaves the element pointer as it was and writes only the
        // count.
        if (count <= 0)
        {
            *n = count < 0 && f->kind != TestKind::Encodeable && f->kind != TestKind::Enumerated ? -1 : 0;
            continue;
        }
        size_t size = f->kind == TestKind::Encodeable ? f->type->AllocationSize : f->elementSize;
        // Zeroed and initialised exactly as Filler::Struct prepares its arrays, then filled by the
        // later value steps.
        auto* elements = static_cast<char*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(size * count)));
        ASSERT_NE(nullptr, elements);
        std::memset(elements, 0, size * count);
        for (OpcUa_Int32 k = 0; k < count; ++k) Filler::Initialize(f->kind, f->type, elements + k * size);
        *reinterpret_cast<char**>(p) = elements;
        *n = count;
    }
}

// ---------------------------------------------------------------------------

// One value of a type in zero-filled heap memory, initialised by the type.
class Value
{
public:
    // The storage is a zero-filled vector of AllocationSize bytes, so padding is zero and two
    // initialised values compare equal bytewise.
    explicit Value(const OpcUa_EncodeableType* type) : type_(type), bytes_(type->AllocationSize, 0)
    {
        type_->Initialize(get());
    }
    // Clearing on destruction releases everything a fill, a decode or Build attached to the value.
    ~Value() { type_->Clear(get()); }
    // A copy would duplicate the element pointers, and both copies' destructors would Clear the
    // same blocks.
    Value(const Value&) = delete;
    Value& operator=(const Value&) = delete;
    void* get() { return bytes_.data(); }
    // Compares the bytes with a freshly initialised value of the same type. This holds only if
    // Clear, or a failed decode, leaves exactly the state Initialize makes, pointers and zeros
    // included.
    bool IsInitial()
    {
        Value fresh(type_);
        return std::memcmp(fresh.get(), get(), bytes_.size()) == 0;
    }

private:
    const OpcUa_EncodeableType* type_;
    std::vector<unsigned char> bytes_;
};

// The binary encoding id of a type as a namespace-0 NodeId in its shortest
// form (four bytes up to 65535, else seven).
codec::Bytes BinaryEncodingId(const OpcUa_EncodeableType* type)
{
    OpcUa_UInt32 id = type->BinaryEncodingTypeId;
    // Four-byte form: 0x01, namespace byte 0, then the id in little-endian order. For example, id
    // 724 (0x02D4) gives 01 00 d4 02.
    if (id <= 0xFFFF) return {0x01, 0x00, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8)};
    // Numeric form: 0x02, a two-byte namespace 0, then four little-endian id bytes.
    return {0x02, 0x00, 0x00, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
            static_cast<std::uint8_t>(id >> 16), static_cast<std::uint8_t>(id >> 24)};
}

// Writes only when the environment variable names a folder and the type is a request, a response
// or ServiceFault. The tail must be strictly shorter than the name, so a type named just "Request"
// is skipped. Each file is message_<TypeName>, truncated on every run.
void WriteSeed(const OpcUa_EncodeableType* type, const codec::Bytes& message)
{
    const char* dir = std::getenv("KV_UA_WRITE_MESSAGE_SEEDS");
    std::string name = type->TypeName;
    auto endsWith = [&](const std::string& tail) {
        return name.size() > tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
    };
    if (dir == nullptr || !(endsWith("Request") || endsWith("Response") || name == "ServiceFault")) return;
    std::string path = std::string(dir) + "/message_" + name;
    std::FILE* f = std::fopen(path.c_str(), "wb");
    // The assert leaves WriteSeed alone, and the round trip goes on without that seed.
    ASSERT_NE(nullptr, f) << path;
    EXPECT_EQ(message.size(), std::fwrite(message.data(), 1, message.size(), f));
    std::fclose(f);
}

class KnownTypesThroughTheCodec : public ::testing::Test
{
protected:
    // The codec context whose encoders and decoders, and whose NamespaceUris, every helper below
    // uses.
    codec::Context ctx;
    codec::Bytes scratch_; // what a sizing run writes (nothing)

    // The stack's type table, as the proxy stub's start-up fills it: the
    // encodeable-object helpers read it.
    void SetUp() override
    {
        // Fills the global table that the encodeable-object helpers and ExtensionObject bodies are
        // looked up in. TearDown deletes it, so each test builds its own.
        ASSERT_EQ(OpcUa_Good, OpcUa_EncodeableTypeTable_Create(&OpcUa_ProxyStub_g_EncodeableTypes));
        ASSERT_EQ(OpcUa_Good, OpcUa_EncodeableTypeTable_AddTypes(&OpcUa_ProxyStub_g_EncodeableTypes,
                                                                 const_cast<OpcUa_EncodeableType**>(OpcUa_KnownTypes)));
    }
    void TearDown() override { OpcUa_EncodeableTypeTable_Delete(&OpcUa_ProxyStub_g_EncodeableTypes); }

    // OpcUa_EncodeableObject_Encode into a memory stream.
    OpcUa_StatusCode HelperEncode(const OpcUa_EncodeableType* type, void* value, codec::Bytes* out)
    {
        // The output is emptied first, so a failure leaves it empty rather than stale.
        out->clear();
        OpcUa_Stream* stream = nullptr;
        // A growable memory stream starting at 4096 bytes.
        OpcUa_StatusCode st = OpcUa_MemoryStream_CreateWriteable(4096, 0, &stream);
        if (OpcUa_IsBad(st)) return st;
        st = OpcUa_EncodeableObject_Encode(const_cast<OpcUa_EncodeableType*>(type), value, ctx.Get()->NamespaceUris,
                                           stream);
        OpcUa_Byte* data = nullptr;
        OpcUa_UInt32 length = 0;
        // Bytes are copied only when both closing the stream and reading its data succeed. The
        // status returned is the encode's, not the close's.
        if (!OpcUa_IsBad(OpcUa_Stream_Close(stream)) && !OpcUa_IsBad(OpcUa_MemoryStream_GetData(stream, &data, &length)) &&
            data != nullptr)
        {
            out->assign(data, data + length);
        }
        // The stream is deleted on every path after it was created, so a failed encode does not
        // keep it.
        OpcUa_Stream_Delete(&stream);
        return st;
    }

    // OpcUa_EncodeableObject_Decode from a memory stream over `in`.
    OpcUa_StatusCode HelperDecode(const OpcUa_EncodeableType* type, const codec::Bytes& in, void* value)
    {
        // Gives the stream a non-null buffer when the input is empty, since in.data() may then be
        // null.
        OpcUa_Byte none = 0;
        OpcUa_Stream* stream = nullptr;
        OpcUa_StatusCode st = OpcUa_MemoryStream_CreateReadable(in.empty() ? &none : const_cast<OpcUa_Byte*>(in.data()),
                                                                static_cast<OpcUa_UInt32>(in.size()), OpcUa_False, &stream);
        if (OpcUa_IsBad(st)) return st;
        st = OpcUa_EncodeableObject_Decode(const_cast<OpcUa_EncodeableType*>(type), stream, ctx.Get()->NamespaceUris,
                                           value);
        OpcUa_Stream_Delete(&stream);
        return st;
    }

    // When a size is asked for, GetSize runs on the same encoder before Encode. The callers then
    // compare it with the number of bytes written.
    OpcUa_StatusCode EncodeValue(const OpcUa_EncodeableType* type, void* value, codec::Bytes* out,
                                 OpcUa_Int32* size = nullptr)
    {
        return codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
            if (size != nullptr)
            {
                OpcUa_ReturnErrorIfBad(type->GetSize(value, e, size));
            }
            return type->Encode(value, e);
        }, out);
    }

    OpcUa_StatusCode DecodeValue(const OpcUa_EncodeableType* type, const codec::Bytes& in, void* value,
                                 OpcUa_UInt32* consumed = nullptr)
    {
        // consumed reports how many bytes the decode took, letting callers check that nothing was
        // left over.
        return codec::Decode(ctx.Get(), in, [&](OpcUa_Decoder* d) { return type->Decode(value, d); }, consumed);
    }
};

TEST_F(KnownTypesThroughTheCodec, FieldTablesCoverEveryKnownTypeInOrder)
{
    // The tables must be in the same order as OpcUa_KnownTypes, entry for entry; a mismatch is
    // reported by index.
    size_t i = 0;
    for (; OpcUa_KnownTypes[i] != nullptr; ++i)
    {
        ASSERT_LT(i, kStructCount);
        EXPECT_EQ(kTestStructs[i].type, OpcUa_KnownTypes[i]) << i;
    }
    EXPECT_EQ(kStructCount, i);
    // Pins the number of known types, so adding or dropping one fails here until the field tables
    // follow.
    EXPECT_EQ(209u, i);
}

// For each known type: fill, check each field differs from its initial value, size and encode,
// decode and compare, re-encode to identical bytes, then go as a message, as an ExtensionObject
// body and through the stack's helpers. A one-byte-short cut must fail, and Clear twice must leave
// the initial state.
TEST_F(KnownTypesThroughTheCodec, EveryTypeFilledRoundTripsAndClearsTwice)
{
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
    {
        const OpcUa_EncodeableType* type = *t;
        const TestStruct& s = Describe(type);
        SCOPED_TRACE(type->TypeName);
        Value filled(type);
        Filler().Struct(type, filled.get(), 0);
        // Check and the asserts inside Filler return only from themselves, so a failed fill is
        // caught here before anything encodes a half-built value.
        if (HasFatalFailure()) return;

        // Every field differs from its initial value.
        {
            Value initial(type);
            for (size_t i = 0; i < s.fieldCount; ++i)
            {
                const TestField& f = s.fields[i];
                const char* x = static_cast<const char*>(filled.get());
                const char* y = static_cast<const char*>(initial.get());
                // An array counts as set when its count is positive; any other field, when DiffOne
                // finds it unequal to a fresh value's.
                bool differs = f.isArray ? *reinterpret_cast<const OpcUa_Int32*>(x + f.countOffset) > 0
                                         : !DiffOne(f.kind, f.type, x + f.offset, y + f.offset, f.name).empty();
                EXPECT_TRUE(differs) << "field " << f.name << " left at its initial value";
            }
        }

        codec::Bytes bytes;
        OpcUa_Int32 size = -1;
        ASSERT_EQ(OpcUa_Good, EncodeValue(type, filled.get(), &bytes, &size));
        // The size from GetSize must equal the bytes Encode wrote.
        ASSERT_EQ(static_cast<size_t>(size), bytes.size());

        Value decoded(type);
        OpcUa_UInt32 consumed = 0;
        ASSERT_EQ(OpcUa_Good, DecodeValue(type, bytes, decoded.get(), &consumed));
        EXPECT_EQ(bytes.size(), consumed);
        EXPECT_EQ("", DiffStruct(type, filled.get(), decoded.get(), type->TypeName));

        codec::Bytes again;
        OpcUa_Int32 againSize = -1;
        ASSERT_EQ(OpcUa_Good, EncodeValue(type, decoded.get(), &again, &againSize));
        EXPECT_EQ(size, againSize);
        // The decoded value must re-encode to identical bytes, not just compare equal field by
        // field.
        EXPECT_EQ(codec::ToHex(bytes), codec::ToHex(again));

        // As a whole message: the binary encoding id, then the body.
        codec::Bytes message;
        ASSERT_EQ(OpcUa_Good, codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
            // WriteMessage writes the binary encoding id and then the body. The check below
            // rebuilds exactly that from BinaryEncodingId and the plain encoding.
            return e->WriteMessage(e, filled.get(), const_cast<OpcUa_EncodeableType*>(type));
        }, &message));
        EXPECT_EQ(codec::ToHex(BinaryEncodingId(type)) + codec::ToHex(bytes), codec::ToHex(message));
        WriteSeed(type, message);
        OpcUa_EncodeableType* found = nullptr;
        void* object = nullptr;
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), message, [&](OpcUa_Decoder* d) {
            // ReadMessage looks the type up from the encoding id and allocates the object. The
            // object is freed right after with OpcUa_EncodeableObject_Delete.
            return d->ReadMessage(d, &found, &object);
        }));
        ASSERT_NE(nullptr, found);
        EXPECT_EQ(type->TypeId, found->TypeId);
        EXPECT_EQ("", DiffStruct(type, filled.get(), object, type->TypeName));
        OpcUa_EncodeableObject_Delete(found, &object);

        // As the body of an ExtensionObject: found by its binary encoding id.
        codec::Bytes extension = BinaryEncodingId(type);
        // Encoding byte 1 (a binary body), then the body length as four little-endian bytes. For
        // example, a 20-byte body is preceded by 01 14 00 00 00.
        extension.push_back(1);
        for (int i = 0; i < 4; ++i) extension.push_back(static_cast<std::uint8_t>(bytes.size() >> (8 * i)));
        extension.insert(extension.end(), bytes.begin(), bytes.end());
        OpcUa_ExtensionObject x;
        ASSERT_EQ(OpcUa_Good, codec::Decode(ctx.Get(), extension, [&](OpcUa_Decoder* d) {
            return d->ReadExtensionObject(d, nullptr, &x);
        }));
        ASSERT_EQ(OpcUa_ExtensionObjectEncoding_EncodeableObject, x.Encoding);
        ASSERT_NE(nullptr, x.Body.EncodeableObject.Type);
        EXPECT_EQ(type->TypeId, x.Body.EncodeableObject.Type->TypeId);
        EXPECT_EQ("", DiffStruct(type, filled.get(), x.Body.EncodeableObject.Object, type->TypeName));
        OpcUa_ExtensionObject_Clear(&x);

        // Through the encodeable-object helpers: the same bytes, the same
        // value back (ExtensionObjects inside found in the stack's table),
        // and a cut encoding leaves the value initialised.
        codec::Bytes viaHelper;
        ASSERT_EQ(OpcUa_Good, HelperEncode(type, filled.get(), &viaHelper));
        EXPECT_EQ(codec::ToHex(bytes), codec::ToHex(viaHelper));
        Value helperDecoded(type);
        ASSERT_EQ(OpcUa_Good, HelperDecode(type, bytes, helperDecoded.get()));
        EXPECT_EQ("", DiffStruct(type, filled.get(), helperDecoded.get(), type->TypeName));
        // An empty encoding has no shorter prefix to cut.
        if (!bytes.empty())
        {
            Value cut(type);
            // Dropping the last byte must stop with BadEndOfStream and leave the value
            // initialised, which IsInitial checks bytewise.
            EXPECT_EQ(OpcUa_BadEndOfStream,
                      HelperDecode(type, codec::Bytes(bytes.begin(), bytes.end() - 1), cut.get()));
            EXPECT_TRUE(cut.IsInitial());
        }

        // A second Clear on a cleared value must change nothing, so double clearing is tested on
        // both the decoded and the filled value.
        type->Clear(decoded.get());
        EXPECT_TRUE(decoded.IsInitial());
        type->Clear(decoded.get());
        EXPECT_TRUE(decoded.IsInitial());
        type->Clear(filled.get());
        type->Clear(filled.get());
        EXPECT_TRUE(filled.IsInitial());
    }
}

// The node-opcua-made vectors: the value built in our records encodes to
// node-opcua's bytes, and those bytes decode to the value.
TEST_F(KnownTypesThroughTheCodec, NodeOpcuaVectorsAreEncodedAndDecodedFieldByField)
{
    // Guards against an empty or truncated vector list passing by doing nothing.
    ASSERT_GE(std::size(kValueVectors), 40u);
    for (const ValueVector& v : kValueVectors)
    {
        const OpcUa_EncodeableType* type = FindType(v.type);
        ASSERT_NE(nullptr, type) << v.type;
        SCOPED_TRACE(v.type);
        Value built(type);
        // Asserts inside Build return only from Build, hence the HasFatalFailure check.
        Build(type, built.get(), v.steps);
        if (HasFatalFailure()) return;
        codec::Bytes bytes;
        OpcUa_Int32 size = -1;
        ASSERT_EQ(OpcUa_Good, EncodeValue(type, built.get(), &bytes, &size));
        // The value built from steps must encode to exactly the stored hex, and that hex must
        // decode back to the same value.
        EXPECT_EQ(v.hex, codec::ToHex(bytes));
        EXPECT_EQ(static_cast<size_t>(size), bytes.size());

        Value decoded(type);
        ASSERT_EQ(OpcUa_Good, DecodeValue(type, codec::FromHex(v.hex), decoded.get()));
        EXPECT_EQ("", DiffStruct(type, built.get(), decoded.get(), type->TypeName));
    }
}

// An allocation that fails anywhere in a decode (array blocks, strings,
// nested objects of ExtensionObjects, inner DiagnosticInfos) ends it with
// BadOutOfMemory and the value initialised; nothing allocated before stays.
TEST_F(KnownTypesThroughTheCodec, AllocationFailureAtEveryIndexOfEveryTypeFailsCleanly)
{
    // The total number of allocations swept across all types, checked at the end.
    OpcUa_UInt64 swept = 0;
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
    {
        const OpcUa_EncodeableType* type = *t;
        SCOPED_TRACE(type->TypeName);
        codec::Bytes bytes;
        {
            Value filled(type);
            Filler().Struct(type, filled.get(), 0);
            if (HasFatalFailure()) return;
            ASSERT_EQ(OpcUa_Good, EncodeValue(type, filled.get(), &bytes));
        }
        bool done = false;
        // Each pass arms a failure at allocation n for one decode of the same bytes. The failure
        // is armed inside the lambda, so only type->Decode's allocations count, and disarmed right
        // after, so teardown and Clear allocate normally. For example, a decode making 3
        // allocations fails at n = 1, 2 and 3, succeeds at n = 4, and adds 3 to swept.
        for (OpcUa_UInt32 n = 1; !done; ++n)
        {
            // Bounds the sweep, so a decode that never stops allocating fails instead of looping
            // forever.
            ASSERT_LT(n, 100000u);
            Value value(type);
            OpcUa_StatusCode st = codec::Decode(ctx.Get(), bytes, [&](OpcUa_Decoder* d) {
                OpcUa_P_Memory_SetFailingAllocation(n);
                OpcUa_StatusCode r = type->Decode(value.get(), d);
                OpcUa_P_Memory_SetFailingAllocation(0);
                return r;
            });
            if (OpcUa_IsBad(st))
            {
                // The only acceptable failure is BadOutOfMemory, and the value must be back to its
                // initial state.
                ASSERT_EQ(OpcUa_BadOutOfMemory, st) << "failing allocation " << n;
                ASSERT_TRUE(value.IsInitial()) << "failing allocation " << n;
            }
            else
            {
                done = true; // fewer than n allocations: each has failed once
                swept += n - 1;
            }
        }
    }
    // Confirms the sweep ran through many allocations rather than passing with none.
    EXPECT_GT(swept, 1000u); // the fills allocate throughout
}

// The fast walks an opened codec carries (DecodeFields, WriteFields) against
// the walk through the slots, for every known type filled: the same size and
// the same bytes, also for a value the encoder refuses (the bytes written up
// to the refusal); and for the whole encoding and each
// of its prefixes, on memory, plain and telling streams, the same status and
// the same bytes consumed. A decode cut short anywhere (inside nested
// structures, arrays, variants, extension object bodies) is the end of the
// stream and leaves the value as Initialize leaves it, whatever the partial
// decode allocated freed (AddressSanitizer); the whole decodes to a value
// that encodes to the same bytes.
TEST_F(KnownTypesThroughTheCodec, EveryPrefixOfEveryTypeThroughBothWalksOnEveryStream)
{
    // The number of short prefixes checked, recorded as a test property at the end.
    size_t prefixes = 0;
    for (const OpcUa_EncodeableType* const* t = OpcUa_KnownTypes; *t != nullptr; ++t)
    {
        const OpcUa_EncodeableType* type = *t;
        const TestStruct& info = Describe(type);
        SCOPED_TRACE(type->TypeName);
        codec::Bytes bytes;
        {
            Value filled(type);
            Filler().Struct(type, filled.get(), 0);
            if (HasFatalFailure()) return;
            ASSERT_EQ(OpcUa_Good, EncodeValue(type, filled.get(), &bytes));

            // Sizes: as filled, then with the first array's count out of range.
            auto size = [&](bool fast, OpcUa_Int32* out) {
                // The sizing run goes into scratch_. The fast walk keeps the encoder's
                // WriteFields; the slot walk sets it to nullptr.
                return codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
                    EXPECT_NE(nullptr, e->WriteFields);
                    if (!fast) e->WriteFields = nullptr;
                    return type->GetSize(filled.get(), e, out);
                }, &scratch_);
            };
            // The same fast or slot choice, for an encode into out.
            auto write = [&](bool fast, codec::Bytes* out) {
                return codec::Encode(ctx.Get(), [&](OpcUa_Encoder* e) {
                    if (!fast) e->WriteFields = nullptr;
                    return type->Encode(filled.get(), e);
                }, out);
            };
            // -2 is neither a size nor the -1 of a null value, so an output the walks never write
            // would show.
            OpcUa_Int32 fastSize = -2;
            OpcUa_Int32 slotSize = -2;
            EXPECT_EQ(OpcUa_Good, size(true, &fastSize));
            EXPECT_EQ(OpcUa_Good, size(false, &slotSize));
            EXPECT_EQ(static_cast<OpcUa_Int32>(bytes.size()), fastSize);
            EXPECT_EQ(slotSize, fastSize);
            codec::Bytes fastBytes;
            codec::Bytes slotBytes;
            EXPECT_EQ(OpcUa_Good, write(false, &slotBytes));
            EXPECT_EQ(codec::ToHex(bytes), codec::ToHex(slotBytes));
            // Only the first array field is tested. Its count is set to -2, which is neither a
            // length nor the null -1. Both walks must refuse it with the same status, the same
            // size output and the same partial bytes.
            for (size_t i = 0; i < info.fieldCount; ++i)
            {
                if (!info.fields[i].isArray) continue;
                auto* count = reinterpret_cast<OpcUa_Int32*>(static_cast<char*>(filled.get()) + info.fields[i].countOffset);
                const OpcUa_Int32 kept = *count;
                *count = -2;
                OpcUa_StatusCode fastStatus = size(true, &fastSize);
                OpcUa_StatusCode slotStatus = size(false, &slotSize);
                OpcUa_StatusCode fastWritten = write(true, &fastBytes);
                OpcUa_StatusCode slotWritten = write(false, &slotBytes);
                *count = kept;
                EXPECT_TRUE(OpcUa_IsBad(fastStatus)) << info.fields[i].name;
                EXPECT_EQ(slotStatus, fastStatus) << info.fields[i].name;
                EXPECT_EQ(slotSize, fastSize) << info.fields[i].name;
                EXPECT_TRUE(OpcUa_IsBad(fastWritten)) << info.fields[i].name;
                EXPECT_EQ(slotWritten, fastWritten) << info.fields[i].name;
                EXPECT_EQ(codec::ToHex(slotBytes), codec::ToHex(fastBytes)) << info.fields[i].name;
                break;
            }
        }
        // The decodes are repeated over each kind of stream, held for the duration of this
        // iteration.
        for (codec::StreamKind kind : {codec::StreamKind::Memory, codec::StreamKind::Plain, codec::StreamKind::Telling})
        {
            codec::StreamKindScope through(kind);
            // Every prefix length from 0 through the whole encoding, decoded by both walks. That
            // makes two decodes per length for each of the three stream kinds.
            for (size_t n = 0; n <= bytes.size(); ++n)
            {
                const std::string where = std::string("prefix of ") + std::to_string(n) + " of " +
                                          std::to_string(bytes.size()) + " bytes through " +
                                          codec::StreamKindName(kind);
                codec::Bytes prefix(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
                Value fast(type);
                Value slots(type);
                OpcUa_UInt32 fastConsumed = 0;
                OpcUa_UInt32 slotsConsumed = 0;
                OpcUa_StatusCode fastStatus = codec::Decode(ctx.Get(), prefix, [&](OpcUa_Decoder* d) {
                    EXPECT_NE(nullptr, d->DecodeFields);
                    return type->Decode(fast.get(), d);
                }, &fastConsumed);
                OpcUa_StatusCode slotsStatus = codec::Decode(ctx.Get(), prefix, [&](OpcUa_Decoder* d) {
                    // Clearing DecodeFields makes this decode take the slot walk.
                    d->DecodeFields = nullptr;
                    return type->Decode(slots.get(), d);
                }, &slotsConsumed);
                // Both walks must agree on status and on bytes consumed at every length; the first
                // disagreement stops the type.
                ASSERT_EQ(slotsStatus, fastStatus) << where;
                ASSERT_EQ(slotsConsumed, fastConsumed) << where;
                // Every short prefix must end with BadEndOfStream and leave both values
                // initialised.
                if (n < bytes.size())
                {
                    ASSERT_EQ(OpcUa_BadEndOfStream, fastStatus) << where;
                    ASSERT_TRUE(fast.IsInitial()) << where;
                    ASSERT_TRUE(slots.IsInitial()) << where;
                    ++prefixes;
                    continue;
                }
                ASSERT_EQ(OpcUa_Good, fastStatus) << where;
                codec::Bytes fromFast;
                codec::Bytes fromSlots;
                ASSERT_EQ(OpcUa_Good, EncodeValue(type, fast.get(), &fromFast));
                ASSERT_EQ(OpcUa_Good, EncodeValue(type, slots.get(), &fromSlots));
                // The whole encoding, decoded by either walk, must re-encode to identical bytes.
                EXPECT_EQ(codec::ToHex(bytes), codec::ToHex(fromFast)) << where;
                EXPECT_EQ(codec::ToHex(bytes), codec::ToHex(fromSlots)) << where;
            }
        }
    }
    // RecordProperty takes an int here, so the count is narrowed.
    RecordProperty("prefixes", static_cast<int>(prefixes));
}

} // namespace
