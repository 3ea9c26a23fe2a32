/*
 * Gives the built-in value types of the stack, from byte strings and node ids through diagnostic
 * chains, extension objects, variants and data values, one shared pattern of initialise, clear,
 * compare and deep copy. Initialize puts a value into its empty state, and Clear frees what the
 * value owns and then initialises it again. Compare returns 0 for equal values and non-zero
 * otherwise, and a null pointer never equals a non-null one. CopyTo overwrites the destination
 * without freeing it first, and on failure clears the destination again so that it owns nothing.
 * Variants dispatch on their built-in type: scalars go through the union helpers, while arrays and
 * matrices are walked as element-sized blocks through the per-type helpers in the anonymous
 * namespaces.
 */
#include "opcua_builtintypes.h"

#include <cstdint>
#include <cstring>

#include "opcua_encodeableobject.h"
#include "opcua_guid.h"
#include "opcua_memory.h"

// ---- ByteString ----

OpcUa_Void OpcUa_ByteString_Initialize(OpcUa_ByteString* pValue)
{
    if (pValue != nullptr)
    {
        // A length of -1 marks the null byte string, which is different from an empty string of
        // length 0.
        pValue->Length = -1;
        pValue->Data = nullptr;
    }
}

OpcUa_Void OpcUa_ByteString_Clear(OpcUa_ByteString* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_Memory_Free(pValue->Data);
        // The string goes back to null (-1), not to empty, so a cleared value compares equal to a
        // freshly initialised one.
        pValue->Length = -1;
        pValue->Data = nullptr;
    }
}

OpcUa_Int32 OpcUa_ByteString_Compare(const OpcUa_ByteString* a, const OpcUa_ByteString* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    if (a->Length != b->Length)
    {
        // Lengths are subtracted in unsigned arithmetic and then reinterpreted. For example 5 and
        // 3 give 2, and 3 and 5 give 0xFFFFFFFE, read as -2.
        return static_cast<OpcUa_Int32>(static_cast<OpcUa_UInt32>(a->Length) - static_cast<OpcUa_UInt32>(b->Length));
    }
    if (a->Length > 0)
    {
        // Both values view the same bytes, so their contents match without a byte compare.
        if (a->Data == b->Data) return 0;
        // With equal positive lengths, a missing data pointer orders before present data.
        if (a->Data == nullptr || b->Data == nullptr) return a->Data == nullptr ? -1 : 1;
        return std::memcmp(a->Data, b->Data, static_cast<std::size_t>(a->Length));
    }
    // Equal lengths of 0 or -1 have no bytes to compare, so the two values are equal.
    return 0;
}

OpcUa_StatusCode OpcUa_ByteString_CopyTo(const OpcUa_ByteString* pSource, OpcUa_ByteString* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // Copying onto itself returns at once; going on would drop the source's own pointer below.
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    // The destination's previous Data is overwritten and not freed, so a destination that owns
    // bytes must be cleared by the caller first.
    pDestination->Length = pSource->Length;
    pDestination->Data = nullptr;
    if (pSource->Length <= 0 || pSource->Data == nullptr)
    {
        if (pSource->Length > 0)
        {
            pDestination->Length = -1; // a length without data is no value
        }
        return OpcUa_Good;
    }
    pDestination->Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(pSource->Length)));
    // On allocation failure the destination is set back to the null string, so it never keeps a
    // length without data.
    if (pDestination->Data == nullptr)
    {
        OpcUa_ByteString_Initialize(pDestination);
        return OpcUa_BadOutOfMemory;
    }
    std::memcpy(pDestination->Data, pSource->Data, static_cast<std::size_t>(pSource->Length));
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_ByteString_Concatenate(const OpcUa_ByteString* pSource, OpcUa_ByteString* pDestination,
                                              OpcUa_Int32 length)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // The destination must already hold bytes, because the result is grown with ReAlloc from its
    // current block. A null or empty destination is rejected.
    if (pSource == pDestination || pDestination->Length <= 0 || pDestination->Data == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A length of zero or less means the whole source.
    if (length <= 0)
    {
        length = pSource->Length;
    }
    // Only a prefix of the source can be appended. For example a source of 4 bytes with length 6
    // is rejected.
    if (length <= 0 || pSource->Data == nullptr || length > pSource->Length)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The sum is taken in 64 bits so that Length + length cannot wrap. For example 0x7FFFFFF0 +
    // 0x20 is over the limit and is rejected before any allocation.
    OpcUa_Int64 total = static_cast<OpcUa_Int64>(pDestination->Length) + length;
    if (total > 0x7FFFFFFF)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The source may view the destination's own bytes, which the
    // reallocation moves: read them at their new place.
    auto address = [](const OpcUa_Byte* p) { return reinterpret_cast<std::uintptr_t>(p); };
    // This unsigned subtraction wraps when the source lies below the destination, so the >= test
    // is also needed. For example a destination at 1000 of length 10 with the source at 1004 gives
    // offset 4, which is inside, and the bytes are then read from data + 4.
    std::uintptr_t offset = address(pSource->Data) - address(pDestination->Data);
    bool inside = address(pSource->Data) >= address(pDestination->Data) &&
                  offset < static_cast<std::uintptr_t>(pDestination->Length);
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_ReAlloc(pDestination->Data, static_cast<OpcUa_UInt32>(total)));
    // This function changes nothing else before this point, so on failure Data and Length stay as
    // they were.
    OpcUa_ReturnErrorIfAllocFailed(data);
    const OpcUa_Byte* source = inside ? data + offset : pSource->Data;
    // memmove is used because the source may be part of the same block it is copied into.
    std::memmove(data + pDestination->Length, source, static_cast<std::size_t>(length));
    pDestination->Data = data;
    pDestination->Length = static_cast<OpcUa_Int32>(total);
    return OpcUa_Good;
}

// ---- helpers ----

namespace {

OpcUa_Int32 Difference32(OpcUa_UInt32 a, OpcUa_UInt32 b)
{
    // The 32-bit difference a - b, wrapping as the compare rules define it.
    return static_cast<OpcUa_Int32>(a - b);
}

OpcUa_Int32 CompareStrings(const OpcUa_String* a, const OpcUa_String* b)
{
    // The whole string is compared, with OpcUa_False as the last argument of StrnCmp.
    return OpcUa_String_StrnCmp(a, b, OpcUa_String_All, OpcUa_False);
}

OpcUa_Int32 CompareGuids(const OpcUa_Guid* a, const OpcUa_Guid* b)
{
    // A missing GUID reads as the null GUID.
    static const OpcUa_Guid kNull = {0, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};
    // Bytes are compared in memory order, so the result follows the struct's layout as stored.
    return std::memcmp(a != nullptr ? a : &kNull, b != nullptr ? b : &kNull, sizeof(OpcUa_Guid));
}

template <typename T>
T* AllocateInitialized(OpcUa_Void (*initialize)(T*))
{
    // On allocation failure the null is returned without running the initialiser, and callers
    // check for it.
    T* value = static_cast<T*>(OpcUa_Memory_Alloc(sizeof(T)));
    if (value != nullptr)
    {
        initialize(value);
    }
    return value;
}

OpcUa_Void* ElementAt(OpcUa_Void* array, OpcUa_UInt32 elementSize, OpcUa_Int32 i)
{
    // The offset is computed in size_t, so a large index times the element size does not wrap in
    // 32 bits. The index is expected to be non-negative.
    return static_cast<OpcUa_Byte*>(array) + static_cast<std::size_t>(elementSize) * static_cast<std::size_t>(i);
}

const OpcUa_Void* ElementAt(const OpcUa_Void* array, OpcUa_UInt32 elementSize, OpcUa_Int32 i)
{
    return static_cast<const OpcUa_Byte*>(array) + static_cast<std::size_t>(elementSize) * static_cast<std::size_t>(i);
}

// Whether a value of the type stored by value may own memory that clearing
// it frees.
bool ElementOwnsMemory(OpcUa_UInt16 type)
{
    // Guid is missing from this list because array elements of it are stored inline by value and
    // own nothing; only the scalar union holds a Guid by pointer.
    switch (type)
    {
    case OpcUa_BuiltInType_String:
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement:
    case OpcUa_BuiltInType_NodeId:
    case OpcUa_BuiltInType_ExpandedNodeId:
    case OpcUa_BuiltInType_QualifiedName:
    case OpcUa_BuiltInType_LocalizedText:
    case OpcUa_BuiltInType_ExtensionObject:
    case OpcUa_BuiltInType_DataValue:
    case OpcUa_BuiltInType_Variant:
    case OpcUa_BuiltInType_DiagnosticInfo: return true;
    default: return false;
    }
}

// Clears one element stored by value.
OpcUa_Void ClearElement(OpcUa_UInt16 type, OpcUa_Void* e)
{
    switch (type)
    {
    // Types without a case own nothing in an array and are left as they are.
    case OpcUa_BuiltInType_String: OpcUa_String_Clear(static_cast<OpcUa_String*>(e)); break;
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement: OpcUa_ByteString_Clear(static_cast<OpcUa_ByteString*>(e)); break;
    case OpcUa_BuiltInType_NodeId: OpcUa_NodeId_Clear(static_cast<OpcUa_NodeId*>(e)); break;
    case OpcUa_BuiltInType_ExpandedNodeId: OpcUa_ExpandedNodeId_Clear(static_cast<OpcUa_ExpandedNodeId*>(e)); break;
    case OpcUa_BuiltInType_QualifiedName: OpcUa_QualifiedName_Clear(static_cast<OpcUa_QualifiedName*>(e)); break;
    case OpcUa_BuiltInType_LocalizedText: OpcUa_LocalizedText_Clear(static_cast<OpcUa_LocalizedText*>(e)); break;
    case OpcUa_BuiltInType_ExtensionObject: OpcUa_ExtensionObject_Clear(static_cast<OpcUa_ExtensionObject*>(e)); break;
    case OpcUa_BuiltInType_DataValue: OpcUa_DataValue_Clear(static_cast<OpcUa_DataValue*>(e)); break;
    case OpcUa_BuiltInType_Variant: OpcUa_Variant_Clear(static_cast<OpcUa_Variant*>(e)); break;
    case OpcUa_BuiltInType_DiagnosticInfo: OpcUa_DiagnosticInfo_Clear(static_cast<OpcUa_DiagnosticInfo*>(e)); break;
    default: break;
    }
}

// Deep copy of one element stored by value into a zero-filled element.
OpcUa_StatusCode CopyElement(OpcUa_UInt16 type, const OpcUa_Void* s, OpcUa_Void* d)
{
    switch (type)
    {
    case OpcUa_BuiltInType_String:
        // Only String is initialised here. The other copy functions set up their own destination
        // before copying.
        OpcUa_String_Initialize(static_cast<OpcUa_String*>(d));
        return OpcUa_String_StrnCpy(static_cast<OpcUa_String*>(d), static_cast<const OpcUa_String*>(s),
                                    OpcUa_String_All);
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement:
        return OpcUa_ByteString_CopyTo(static_cast<const OpcUa_ByteString*>(s), static_cast<OpcUa_ByteString*>(d));
    case OpcUa_BuiltInType_NodeId:
        return OpcUa_NodeId_CopyTo(static_cast<const OpcUa_NodeId*>(s), static_cast<OpcUa_NodeId*>(d));
    case OpcUa_BuiltInType_ExpandedNodeId:
        return OpcUa_ExpandedNodeId_CopyTo(static_cast<const OpcUa_ExpandedNodeId*>(s),
                                           static_cast<OpcUa_ExpandedNodeId*>(d));
    case OpcUa_BuiltInType_QualifiedName:
        return OpcUa_QualifiedName_CopyTo(static_cast<const OpcUa_QualifiedName*>(s),
                                          static_cast<OpcUa_QualifiedName*>(d));
    case OpcUa_BuiltInType_LocalizedText:
        return OpcUa_LocalizedText_CopyTo(static_cast<const OpcUa_LocalizedText*>(s),
                                          static_cast<OpcUa_LocalizedText*>(d));
    case OpcUa_BuiltInType_ExtensionObject:
        return OpcUa_ExtensionObject_CopyTo(static_cast<const OpcUa_ExtensionObject*>(s),
                                            static_cast<OpcUa_ExtensionObject*>(d));
    case OpcUa_BuiltInType_DataValue:
        return OpcUa_DataValue_CopyTo(static_cast<const OpcUa_DataValue*>(s), static_cast<OpcUa_DataValue*>(d));
    case OpcUa_BuiltInType_Variant:
        return OpcUa_Variant_CopyTo(static_cast<const OpcUa_Variant*>(s), static_cast<OpcUa_Variant*>(d));
    case OpcUa_BuiltInType_DiagnosticInfo:
        return OpcUa_DiagnosticInfo_CopyTo(static_cast<const OpcUa_DiagnosticInfo*>(s),
                                           static_cast<OpcUa_DiagnosticInfo*>(d));
    default:
    {
        // Plain value types are copied bitwise. An unknown type has size 0 and copies nothing, but
        // still reports Good.
        OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
        if (size > 0)
        {
            std::memcpy(d, s, size);
        }
        return OpcUa_Good;
    }
    }
}

template <typename T>
OpcUa_Int32 SignedDifference(const OpcUa_Void* a, const OpcUa_Void* b)
{
    // Both values are widened to 32 bits before subtracting, so the difference cannot wrap. For
    // example UInt16 65535 against 0 gives 65535, and Int16 -32768 against 32767 gives -65535.
    return static_cast<OpcUa_Int32>(*static_cast<const T*>(a)) - static_cast<OpcUa_Int32>(*static_cast<const T*>(b));
}

template <typename T>
OpcUa_Int32 FloatOrder(const OpcUa_Void* a, const OpcUa_Void* b)
{
    T x = *static_cast<const T*>(a);
    T y = *static_cast<const T*>(b);
    // When either value is NaN, both comparisons are false and the result is 0.
    return x > y ? 1 : (x < y ? -1 : 0);
}

// Compares two elements stored by value.
OpcUa_Int32 CompareElement(OpcUa_UInt16 type, const OpcUa_Void* a, const OpcUa_Void* b)
{
    switch (type)
    {
    case OpcUa_BuiltInType_Boolean:
    // Booleans are compared as their byte values.
    case OpcUa_BuiltInType_Byte: return SignedDifference<OpcUa_Byte>(a, b);
    case OpcUa_BuiltInType_SByte: return SignedDifference<OpcUa_SByte>(a, b);
    case OpcUa_BuiltInType_Int16: return SignedDifference<OpcUa_Int16>(a, b);
    case OpcUa_BuiltInType_UInt16: return SignedDifference<OpcUa_UInt16>(a, b);
    case OpcUa_BuiltInType_Int32:
    case OpcUa_BuiltInType_UInt32:
    case OpcUa_BuiltInType_StatusCode:
        // Signed and unsigned 32-bit values share the wrapping difference. For example 1 against 3
        // gives -2.
        return Difference32(*static_cast<const OpcUa_UInt32*>(a), *static_cast<const OpcUa_UInt32*>(b));
    case OpcUa_BuiltInType_Int64:
    case OpcUa_BuiltInType_UInt64:
    // 64-bit values and DateTimes are compared as 8 raw bytes with memcmp, so the result is 0
    // exactly when the values are equal.
    case OpcUa_BuiltInType_DateTime: return std::memcmp(a, b, 8);
    case OpcUa_BuiltInType_Float: return FloatOrder<OpcUa_Float>(a, b);
    case OpcUa_BuiltInType_Double: return FloatOrder<OpcUa_Double>(a, b);
    case OpcUa_BuiltInType_String:
        return CompareStrings(static_cast<const OpcUa_String*>(a), static_cast<const OpcUa_String*>(b));
    case OpcUa_BuiltInType_Guid: return std::memcmp(a, b, sizeof(OpcUa_Guid));
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement:
        return OpcUa_ByteString_Compare(static_cast<const OpcUa_ByteString*>(a), static_cast<const OpcUa_ByteString*>(b));
    case OpcUa_BuiltInType_NodeId:
        return OpcUa_NodeId_Compare(static_cast<const OpcUa_NodeId*>(a), static_cast<const OpcUa_NodeId*>(b));
    case OpcUa_BuiltInType_ExpandedNodeId:
        return OpcUa_ExpandedNodeId_Compare(static_cast<const OpcUa_ExpandedNodeId*>(a),
                                            static_cast<const OpcUa_ExpandedNodeId*>(b));
    case OpcUa_BuiltInType_QualifiedName:
        return OpcUa_QualifiedName_Compare(static_cast<const OpcUa_QualifiedName*>(a),
                                           static_cast<const OpcUa_QualifiedName*>(b));
    case OpcUa_BuiltInType_LocalizedText:
        return OpcUa_LocalizedText_Compare(static_cast<const OpcUa_LocalizedText*>(a),
                                           static_cast<const OpcUa_LocalizedText*>(b));
    case OpcUa_BuiltInType_ExtensionObject:
        return OpcUa_ExtensionObject_Compare(static_cast<const OpcUa_ExtensionObject*>(a),
                                             static_cast<const OpcUa_ExtensionObject*>(b));
    case OpcUa_BuiltInType_DataValue:
        return OpcUa_DataValue_Compare(static_cast<const OpcUa_DataValue*>(a), static_cast<const OpcUa_DataValue*>(b));
    case OpcUa_BuiltInType_Variant:
        return OpcUa_Variant_Compare(static_cast<const OpcUa_Variant*>(a), static_cast<const OpcUa_Variant*>(b));
    case OpcUa_BuiltInType_DiagnosticInfo:
        return OpcUa_DiagnosticInfo_Compare(static_cast<const OpcUa_DiagnosticInfo*>(a),
                                            static_cast<const OpcUa_DiagnosticInfo*>(b));
    // Types without a case, unknown ones included, always compare equal.
    default: return 0;
    }
}

} // namespace

// ---- NodeId ----

OpcUa_Void OpcUa_NodeId_Initialize(OpcUa_NodeId* pValue)
{
    if (pValue != nullptr)
    {
        // Zeroing gives namespace 0, identifier type 0 and an all-zero identifier union.
        std::memset(pValue, 0, sizeof(*pValue));
    }
}

OpcUa_Void OpcUa_NodeId_Clear(OpcUa_NodeId* pValue)
{
    if (pValue == nullptr)
    {
        return;
    }
    // Only string, Guid and opaque identifiers own memory. The Guid is held by pointer and is
    // freed itself, not cleared.
    switch (pValue->IdentifierType)
    {
    case OpcUa_IdentifierType_String: OpcUa_String_Clear(&pValue->Identifier.String); break;
    case OpcUa_IdentifierType_Guid: OpcUa_Memory_Free(pValue->Identifier.Guid); break;
    case OpcUa_IdentifierType_Opaque: OpcUa_ByteString_Clear(&pValue->Identifier.ByteString); break;
    default: break;
    }
    OpcUa_NodeId_Initialize(pValue);
}

OpcUa_Int32 OpcUa_NodeId_Compare(const OpcUa_NodeId* a, const OpcUa_NodeId* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    // Values are ordered by identifier type, then by namespace, then by identifier.
    if (a->IdentifierType != b->IdentifierType) return a->IdentifierType - b->IdentifierType;
    if (a->NamespaceIndex != b->NamespaceIndex) return a->NamespaceIndex - b->NamespaceIndex;
    switch (a->IdentifierType)
    {
    case OpcUa_IdentifierType_Numeric: return Difference32(a->Identifier.Numeric, b->Identifier.Numeric);
    case OpcUa_IdentifierType_String: return CompareStrings(&a->Identifier.String, &b->Identifier.String);
    case OpcUa_IdentifierType_Guid: return CompareGuids(a->Identifier.Guid, b->Identifier.Guid);
    case OpcUa_IdentifierType_Opaque:
        return OpcUa_ByteString_Compare(&a->Identifier.ByteString, &b->Identifier.ByteString);
    // An unknown identifier type returns 1, so two such ids are unequal unless they are the same
    // pointer.
    default: return 1;
    }
}

OpcUa_StatusCode OpcUa_NodeId_CopyTo(const OpcUa_NodeId* pSource, OpcUa_NodeId* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_NodeId_Initialize(pDestination);
    OpcUa_StatusCode status = OpcUa_Good;
    // The identifier type is set before the copy, so the Clear on failure knows which union member
    // may hold partial allocations.
    pDestination->IdentifierType = pSource->IdentifierType;
    pDestination->NamespaceIndex = pSource->NamespaceIndex;
    switch (pSource->IdentifierType)
    {
    case OpcUa_IdentifierType_Numeric:
        pDestination->Identifier.Numeric = pSource->Identifier.Numeric;
        break;
    case OpcUa_IdentifierType_String:
        OpcUa_String_Initialize(&pDestination->Identifier.String);
        status = OpcUa_String_StrnCpy(&pDestination->Identifier.String, &pSource->Identifier.String, OpcUa_String_All);
        break;
    case OpcUa_IdentifierType_Guid:
        // A null Guid in the source stays null in the copy, with Good.
        pDestination->Identifier.Guid = nullptr;
        if (pSource->Identifier.Guid != nullptr)
        {
            status = OpcUa_Guid_Copy(pSource->Identifier.Guid, &pDestination->Identifier.Guid);
        }
        break;
    case OpcUa_IdentifierType_Opaque:
        status = OpcUa_ByteString_CopyTo(&pSource->Identifier.ByteString, &pDestination->Identifier.ByteString);
        break;
    default:
        // An unknown identifier type cannot be copied, and the destination is cleared again.
        status = OpcUa_BadInvalidArgument;
        break;
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_NodeId_Clear(pDestination);
    }
    return status;
}

OpcUa_Boolean OpcUa_NodeId_IsNull(const OpcUa_NodeId* pValue)
{
    if (pValue == nullptr) return OpcUa_True;
    // Any non-zero namespace makes the id non-null, whatever its identifier.
    if (pValue->NamespaceIndex != 0) return OpcUa_False;
    switch (pValue->IdentifierType)
    {
    case OpcUa_IdentifierType_Numeric: return pValue->Identifier.Numeric == 0;
    case OpcUa_IdentifierType_String:
        return OpcUa_String_IsNull(&pValue->Identifier.String) || OpcUa_String_StrLen(&pValue->Identifier.String) == 0;
    case OpcUa_IdentifierType_Guid: return OpcUa_Guid_IsNull(pValue->Identifier.Guid);
    // Both an opaque id of length 0 and the null byte string (-1) count as null.
    case OpcUa_IdentifierType_Opaque: return pValue->Identifier.ByteString.Length <= 0;
    // An unknown identifier type counts as null.
    default: return OpcUa_True;
    }
}

// ---- ExpandedNodeId ----

OpcUa_Void OpcUa_ExpandedNodeId_Initialize(OpcUa_ExpandedNodeId* pValue)
{
    if (pValue != nullptr)
    {
        // Zeroing first sets ServerIndex to 0. The members are then given their own empty states.
        std::memset(pValue, 0, sizeof(*pValue));
        OpcUa_NodeId_Initialize(&pValue->NodeId);
        OpcUa_String_Initialize(&pValue->NamespaceUri);
    }
}

OpcUa_Void OpcUa_ExpandedNodeId_Clear(OpcUa_ExpandedNodeId* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_NodeId_Clear(&pValue->NodeId);
        OpcUa_String_Clear(&pValue->NamespaceUri);
        OpcUa_ExpandedNodeId_Initialize(pValue);
    }
}

OpcUa_Int32 OpcUa_ExpandedNodeId_Compare(const OpcUa_ExpandedNodeId* a, const OpcUa_ExpandedNodeId* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    // Ids are ordered by server index, then by namespace URI, then by node id.
    if (a->ServerIndex != b->ServerIndex) return Difference32(a->ServerIndex, b->ServerIndex);
    OpcUa_Int32 r = CompareStrings(&a->NamespaceUri, &b->NamespaceUri);
    return r != 0 ? r : OpcUa_NodeId_Compare(&a->NodeId, &b->NodeId);
}

OpcUa_StatusCode OpcUa_ExpandedNodeId_CopyTo(const OpcUa_ExpandedNodeId* pSource, OpcUa_ExpandedNodeId* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_ExpandedNodeId_Initialize(pDestination);
    pDestination->ServerIndex = pSource->ServerIndex;
    // NamespaceUri was put into its empty state by the Initialize above, which StrnCpy relies on.
    OpcUa_StatusCode status = OpcUa_String_StrnCpy(&pDestination->NamespaceUri, &pSource->NamespaceUri, OpcUa_String_All);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_NodeId_CopyTo(&pSource->NodeId, &pDestination->NodeId);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_ExpandedNodeId_Clear(pDestination);
    }
    return status;
}

OpcUa_Boolean OpcUa_ExpandedNodeId_IsNull(const OpcUa_ExpandedNodeId* pValue)
{
    if (pValue == nullptr) return OpcUa_True;
    // A non-empty namespace URI makes the id non-null. ServerIndex takes no part in this test.
    if (!OpcUa_String_IsNull(&pValue->NamespaceUri) && OpcUa_String_StrLen(&pValue->NamespaceUri) > 0)
    {
        return OpcUa_False;
    }
    return OpcUa_NodeId_IsNull(&pValue->NodeId);
}

// ---- QualifiedName ----

OpcUa_Void OpcUa_QualifiedName_Initialize(OpcUa_QualifiedName* pValue)
{
    if (pValue != nullptr)
    {
        pValue->NamespaceIndex = 0;
        OpcUa_String_Initialize(&pValue->Name);
    }
}

OpcUa_Void OpcUa_QualifiedName_Clear(OpcUa_QualifiedName* pValue)
{
    if (pValue != nullptr)
    {
        pValue->NamespaceIndex = 0;
        OpcUa_String_Clear(&pValue->Name);
    }
}

OpcUa_Int32 OpcUa_QualifiedName_Compare(const OpcUa_QualifiedName* a, const OpcUa_QualifiedName* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    OpcUa_Int32 r = CompareStrings(&a->Name, &b->Name);
    // Names are compared before namespace indices, unlike NodeId, which compares namespaces first.
    return r != 0 ? r : a->NamespaceIndex - b->NamespaceIndex;
}

OpcUa_StatusCode OpcUa_QualifiedName_CopyTo(const OpcUa_QualifiedName* pSource, OpcUa_QualifiedName* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_QualifiedName_Initialize(pDestination);
    OpcUa_StatusCode status = OpcUa_String_StrnCpy(&pDestination->Name, &pSource->Name, OpcUa_String_All);
    if (OpcUa_IsBad(status))
    {
        OpcUa_QualifiedName_Clear(pDestination);
        return status;
    }
    // The index is set only after the name copied, so on failure the destination keeps index 0.
    pDestination->NamespaceIndex = pSource->NamespaceIndex;
    return OpcUa_Good;
}

// ---- LocalizedText ----

OpcUa_Void OpcUa_LocalizedText_Initialize(OpcUa_LocalizedText* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_String_Initialize(&pValue->Locale);
        OpcUa_String_Initialize(&pValue->Text);
    }
}

OpcUa_Void OpcUa_LocalizedText_Clear(OpcUa_LocalizedText* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_String_Clear(&pValue->Locale);
        OpcUa_String_Clear(&pValue->Text);
    }
}

OpcUa_Int32 OpcUa_LocalizedText_Compare(const OpcUa_LocalizedText* a, const OpcUa_LocalizedText* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    // The locale decides first, and the text only when the locales are equal.
    OpcUa_Int32 r = CompareStrings(&a->Locale, &b->Locale);
    return r != 0 ? r : CompareStrings(&a->Text, &b->Text);
}

OpcUa_StatusCode OpcUa_LocalizedText_CopyTo(const OpcUa_LocalizedText* pSource, OpcUa_LocalizedText* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_LocalizedText_Initialize(pDestination);
    OpcUa_StatusCode status = OpcUa_String_StrnCpy(&pDestination->Locale, &pSource->Locale, OpcUa_String_All);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_String_StrnCpy(&pDestination->Text, &pSource->Text, OpcUa_String_All);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_LocalizedText_Clear(pDestination);
    }
    return status;
}

// ---- DiagnosticInfo ----

OpcUa_Void OpcUa_DiagnosticInfo_Initialize(OpcUa_DiagnosticInfo* pValue)
{
    if (pValue != nullptr)
    {
        std::memset(pValue, 0, sizeof(*pValue));
        // Index fields start at -1 rather than 0, which Compare and CopyTo then treat like any
        // other value.
        pValue->SymbolicId = -1;
        pValue->NamespaceUri = -1;
        pValue->Locale = -1;
        pValue->LocalizedText = -1;
        OpcUa_String_Initialize(&pValue->AdditionalInfo);
    }
}

OpcUa_Void OpcUa_DiagnosticInfo_Clear(OpcUa_DiagnosticInfo* pValue)
{
    if (pValue == nullptr)
    {
        return;
    }
    // The inner chain is freed in a loop: a long chain must not exhaust the
    // call stack.
    OpcUa_DiagnosticInfo* inner = pValue->InnerDiagnosticInfo;
    while (inner != nullptr)
    {
        OpcUa_DiagnosticInfo* next = inner->InnerDiagnosticInfo;
        OpcUa_String_Clear(&inner->AdditionalInfo);
        OpcUa_Memory_Free(inner);
        inner = next;
    }
    // The head record itself belongs to the caller, so only its string is freed, and it is then
    // reinitialised.
    OpcUa_String_Clear(&pValue->AdditionalInfo);
    OpcUa_DiagnosticInfo_Initialize(pValue);
}

OpcUa_Int32 OpcUa_DiagnosticInfo_Compare(const OpcUa_DiagnosticInfo* a, const OpcUa_DiagnosticInfo* b)
{
    while (true)
    {
        // This test also ends the walk: when both chains run out together, they are equal.
        if (a == b) return 0;
        // When one chain is longer than the other, the result is 1.
        if (a == nullptr || b == nullptr) return 1;
        if (a->SymbolicId != b->SymbolicId) return Difference32(a->SymbolicId, b->SymbolicId);
        if (a->NamespaceUri != b->NamespaceUri) return Difference32(a->NamespaceUri, b->NamespaceUri);
        if (a->Locale != b->Locale) return Difference32(a->Locale, b->Locale);
        if (a->LocalizedText != b->LocalizedText) return Difference32(a->LocalizedText, b->LocalizedText);
        OpcUa_Int32 r = CompareStrings(&a->AdditionalInfo, &b->AdditionalInfo);
        if (r != 0) return r;
        if (a->InnerStatusCode != b->InnerStatusCode) return Difference32(a->InnerStatusCode, b->InnerStatusCode);
        a = a->InnerDiagnosticInfo;
        b = b->InnerDiagnosticInfo;
    }
}

OpcUa_StatusCode OpcUa_DiagnosticInfo_CopyTo(const OpcUa_DiagnosticInfo* pSource, OpcUa_DiagnosticInfo* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_DiagnosticInfo_Initialize(pDestination);
    const OpcUa_DiagnosticInfo* s = pSource;
    OpcUa_DiagnosticInfo* d = pDestination;
    OpcUa_StatusCode status = OpcUa_Good;
    while (true)
    {
        d->SymbolicId = s->SymbolicId;
        d->NamespaceUri = s->NamespaceUri;
        d->Locale = s->Locale;
        d->LocalizedText = s->LocalizedText;
        status = OpcUa_String_StrnCpy(&d->AdditionalInfo, &s->AdditionalInfo, OpcUa_String_All);
        if (OpcUa_IsBad(status))
        {
            break;
        }
        d->InnerStatusCode = s->InnerStatusCode;
        if (s->InnerDiagnosticInfo == nullptr)
        {
            break;
        }
        // Each new node is linked into the chain before it is filled, so the Clear on failure
        // below reaches and frees every node allocated so far.
        d->InnerDiagnosticInfo = AllocateInitialized<OpcUa_DiagnosticInfo>(OpcUa_DiagnosticInfo_Initialize);
        if (d->InnerDiagnosticInfo == nullptr)
        {
            status = OpcUa_BadOutOfMemory;
            break;
        }
        s = s->InnerDiagnosticInfo;
        d = d->InnerDiagnosticInfo;
    }
    if (OpcUa_IsBad(status))
    {
        // The head is cleared again, which frees the whole partial chain and the head's string.
        OpcUa_DiagnosticInfo_Clear(pDestination);
    }
    return status;
}

// ---- ExtensionObject ----

OpcUa_Void OpcUa_ExtensionObject_Initialize(OpcUa_ExtensionObject* pValue)
{
    if (pValue != nullptr)
    {
        std::memset(pValue, 0, sizeof(*pValue));
        OpcUa_ExpandedNodeId_Initialize(&pValue->TypeId);
    }
}

OpcUa_Void OpcUa_ExtensionObject_Clear(OpcUa_ExtensionObject* pValue)
{
    if (pValue == nullptr)
    {
        return;
    }
    // The type id is cleared whatever the encoding, because it is owned in every case.
    OpcUa_ExpandedNodeId_Clear(&pValue->TypeId);
    switch (pValue->Encoding)
    {
    case OpcUa_ExtensionObjectEncoding_Binary:
    case OpcUa_ExtensionObjectEncoding_Xml:
        // Binary and XML bodies share the Body.Binary byte string.
        OpcUa_ByteString_Clear(&pValue->Body.Binary);
        break;
    case OpcUa_ExtensionObjectEncoding_EncodeableObject:
        // A decoded body is deleted through its recorded type.
        OpcUa_EncodeableObject_Delete(pValue->Body.EncodeableObject.Type, &pValue->Body.EncodeableObject.Object);
        break;
    default:
        break;
    }
    OpcUa_ExtensionObject_Initialize(pValue);
}

OpcUa_StatusCode OpcUa_ExtensionObject_Create(OpcUa_ExtensionObject** ppValue)
{
    OpcUa_ReturnErrorIfArgumentNull(ppValue);
    *ppValue = AllocateInitialized<OpcUa_ExtensionObject>(OpcUa_ExtensionObject_Initialize);
    OpcUa_ReturnErrorIfAllocFailed(*ppValue);
    return OpcUa_Good;
}

OpcUa_Void OpcUa_ExtensionObject_Delete(OpcUa_ExtensionObject** ppValue)
{
    if (ppValue == nullptr || *ppValue == nullptr)
    {
        return;
    }
    OpcUa_ExtensionObject_Clear(*ppValue);
    OpcUa_Memory_Free(*ppValue);
    *ppValue = nullptr;
}

OpcUa_Int32 OpcUa_ExtensionObject_Compare(const OpcUa_ExtensionObject* a, const OpcUa_ExtensionObject* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    OpcUa_Int32 r = OpcUa_ExpandedNodeId_Compare(&a->TypeId, &b->TypeId);
    if (r != 0) return r;
    if (a->Encoding != b->Encoding) return Difference32(a->Encoding, b->Encoding);
    // Objects are ordered by type id, encoding and recorded body size, and only then by their
    // bodies.
    if (a->BodySize != b->BodySize) return Difference32(a->BodySize, b->BodySize);
    switch (a->Encoding)
    {
    case OpcUa_ExtensionObjectEncoding_None: return 0;
    case OpcUa_ExtensionObjectEncoding_Binary:
    case OpcUa_ExtensionObjectEncoding_Xml: return OpcUa_ByteString_Compare(&a->Body.Binary, &b->Body.Binary);
    // Decoded-object bodies and unknown encodings compare as 1, so two such objects are unequal
    // unless they are the same pointer.
    default: return 1;
    }
}

OpcUa_StatusCode OpcUa_ExtensionObject_CopyTo(const OpcUa_ExtensionObject* pSource, OpcUa_ExtensionObject* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_ExtensionObject_Initialize(pDestination);
    OpcUa_StatusCode status = OpcUa_ExpandedNodeId_CopyTo(&pSource->TypeId, &pDestination->TypeId);
    if (OpcUa_IsGood(status))
    {
        // The encoding is set before the body copy, so that a failure is seen by the handling
        // below.
        pDestination->Encoding = pSource->Encoding;
        pDestination->BodySize = pSource->BodySize;
        switch (pSource->Encoding)
        {
        case OpcUa_ExtensionObjectEncoding_None:
            break;
        case OpcUa_ExtensionObjectEncoding_Binary:
        case OpcUa_ExtensionObjectEncoding_Xml:
            OpcUa_ByteString_Initialize(&pDestination->Body.Binary);
            status = OpcUa_ByteString_CopyTo(&pSource->Body.Binary, &pDestination->Body.Binary);
            break;
        case OpcUa_ExtensionObjectEncoding_EncodeableObject:
            status = OpcUa_BadNotSupported; // a decoded object has no generic deep copy
            break;
        default:
            status = OpcUa_BadInvalidArgument;
            break;
        }
    }
    if (OpcUa_IsBad(status))
    {
        // The body was not taken over: nothing but the type id is owned.
        pDestination->Encoding = OpcUa_ExtensionObjectEncoding_None;
        OpcUa_ExtensionObject_Clear(pDestination);
    }
    return status;
}

// ---- Helpers by built-in type ----

OpcUa_UInt32 OpcUa_BuiltInType_GetElementSize(OpcUa_UInt16 type)
{
    switch (type)
    {
    case OpcUa_BuiltInType_Boolean: return sizeof(OpcUa_Boolean);
    case OpcUa_BuiltInType_SByte: return sizeof(OpcUa_SByte);
    case OpcUa_BuiltInType_Byte: return sizeof(OpcUa_Byte);
    case OpcUa_BuiltInType_Int16: return sizeof(OpcUa_Int16);
    case OpcUa_BuiltInType_UInt16: return sizeof(OpcUa_UInt16);
    case OpcUa_BuiltInType_Int32: return sizeof(OpcUa_Int32);
    case OpcUa_BuiltInType_UInt32: return sizeof(OpcUa_UInt32);
    case OpcUa_BuiltInType_Int64: return sizeof(OpcUa_Int64);
    case OpcUa_BuiltInType_UInt64: return sizeof(OpcUa_UInt64);
    case OpcUa_BuiltInType_Float: return sizeof(OpcUa_Float);
    case OpcUa_BuiltInType_Double: return sizeof(OpcUa_Double);
    case OpcUa_BuiltInType_String: return sizeof(OpcUa_String);
    case OpcUa_BuiltInType_DateTime: return sizeof(OpcUa_DateTime);
    case OpcUa_BuiltInType_Guid: return sizeof(OpcUa_Guid);
    case OpcUa_BuiltInType_ByteString: return sizeof(OpcUa_ByteString);
    case OpcUa_BuiltInType_XmlElement: return sizeof(OpcUa_XmlElement);
    case OpcUa_BuiltInType_NodeId: return sizeof(OpcUa_NodeId);
    case OpcUa_BuiltInType_ExpandedNodeId: return sizeof(OpcUa_ExpandedNodeId);
    case OpcUa_BuiltInType_StatusCode: return sizeof(OpcUa_StatusCode);
    case OpcUa_BuiltInType_QualifiedName: return sizeof(OpcUa_QualifiedName);
    case OpcUa_BuiltInType_LocalizedText: return sizeof(OpcUa_LocalizedText);
    case OpcUa_BuiltInType_ExtensionObject: return sizeof(OpcUa_ExtensionObject);
    case OpcUa_BuiltInType_DataValue: return sizeof(OpcUa_DataValue);
    case OpcUa_BuiltInType_Variant: return sizeof(OpcUa_Variant);
    case OpcUa_BuiltInType_DiagnosticInfo: return sizeof(OpcUa_DiagnosticInfo);
    // Callers read 0 as an unknown type and skip the per-element work.
    default: return 0;
    }
}

OpcUa_Void OpcUa_VariantUnion_Clear(OpcUa_UInt16 type, OpcUa_VariantUnion* pValue)
{
    if (pValue == nullptr)
    {
        return;
    }
    switch (type)
    {
    case OpcUa_BuiltInType_String: OpcUa_String_Clear(&pValue->String); break;
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement: OpcUa_ByteString_Clear(&pValue->ByteString); break;
    // A Guid scalar is held by pointer, unlike a Guid in an array.
    case OpcUa_BuiltInType_Guid: OpcUa_Memory_Free(pValue->Guid); pValue->Guid = nullptr; break;
    case OpcUa_BuiltInType_NodeId:
        // The structured scalars live in their own heap blocks: each is cleared, then freed, and
        // its pointer set to null so that a second Clear does nothing.
        OpcUa_NodeId_Clear(pValue->NodeId);
        OpcUa_Memory_Free(pValue->NodeId);
        pValue->NodeId = nullptr;
        break;
    case OpcUa_BuiltInType_ExpandedNodeId:
        OpcUa_ExpandedNodeId_Clear(pValue->ExpandedNodeId);
        OpcUa_Memory_Free(pValue->ExpandedNodeId);
        pValue->ExpandedNodeId = nullptr;
        break;
    case OpcUa_BuiltInType_QualifiedName:
        OpcUa_QualifiedName_Clear(pValue->QualifiedName);
        OpcUa_Memory_Free(pValue->QualifiedName);
        pValue->QualifiedName = nullptr;
        break;
    case OpcUa_BuiltInType_LocalizedText:
        OpcUa_LocalizedText_Clear(pValue->LocalizedText);
        OpcUa_Memory_Free(pValue->LocalizedText);
        pValue->LocalizedText = nullptr;
        break;
    case OpcUa_BuiltInType_DataValue:
        OpcUa_DataValue_Clear(pValue->DataValue);
        OpcUa_Memory_Free(pValue->DataValue);
        pValue->DataValue = nullptr;
        break;
    // Delete already frees the object and sets the pointer to null.
    case OpcUa_BuiltInType_ExtensionObject: OpcUa_ExtensionObject_Delete(&pValue->ExtensionObject); break;
    // Scalars of plain value types own nothing, so they need no clearing here.
    default: break;
    }
}

OpcUa_Void OpcUa_VariantArray_Clear(OpcUa_UInt16 type, OpcUa_Int32 count, OpcUa_Void* pArray)
{
    if (pArray == nullptr)
    {
        return;
    }
    // Numbers, GUIDs, DateTimes and StatusCodes own nothing: a block of
    // them (a Double[65536], say) is only freed, not walked.
    // Last element first: the allocator's per-thread cache hands blocks out
    // in the reverse order of their frees, so the next array decoded gets
    // its elements' blocks in the same order as this one had them.
    OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
    // The loop runs not at all when the type owns nothing or is unknown, or when count is zero or
    // less. The block itself is still freed.
    for (OpcUa_Int32 i = count - 1; size > 0 && ElementOwnsMemory(type) && i >= 0; --i)
    {
        ClearElement(type, ElementAt(pArray, size, i));
    }
    OpcUa_Memory_Free(pArray);
}

OpcUa_StatusCode OpcUa_VariantArray_Allocate(OpcUa_UInt16 type, OpcUa_Int32 count, OpcUa_Void** ppArray)
{
    OpcUa_ReturnErrorIfArgumentNull(ppArray);
    *ppArray = nullptr;
    // Types outside the Boolean..Variant range, and negative counts, are rejected. *ppArray has
    // already been set to null by then.
    if (type < OpcUa_BuiltInType_Boolean || type > OpcUa_BuiltInType_Variant || count < 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (count == 0)
    {
        // An empty array is no allocation: the result is a null pointer with Good.
        return OpcUa_Good;
    }
    // The product is taken in 64 bits. For example an element of 16 bytes times 0x10000000
    // elements passes 4 GiB and fails before Alloc is called.
    OpcUa_UInt64 bytes = static_cast<OpcUa_UInt64>(OpcUa_BuiltInType_GetElementSize(type)) * static_cast<OpcUa_UInt64>(count);
    if (bytes > 0xFFFFFFFFu)
    {
        return OpcUa_BadOutOfMemory;
    }
    *ppArray = OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(bytes));
    OpcUa_ReturnErrorIfAllocFailed(*ppArray);
    // Zero-filling gives CopyElement the zero-filled element it expects, and lets a Clear after a
    // partial copy meet only zero elements.
    std::memset(*ppArray, 0, static_cast<std::size_t>(bytes));
    return OpcUa_Good;
}

namespace {

template <typename T>
OpcUa_StatusCode CopyPointed(const T* source, T** destination, OpcUa_Void (*initialize)(T*), OpcUa_Void (*clear)(T*),
                             OpcUa_StatusCode (*copy)(const T*, T*))
{
    *destination = nullptr;
    // A null source gives a null copy with Good.
    if (source == nullptr)
    {
        return OpcUa_Good;
    }
    T* value = AllocateInitialized<T>(initialize);
    OpcUa_ReturnErrorIfAllocFailed(value);
    OpcUa_StatusCode status = copy(source, value);
    if (OpcUa_IsBad(status))
    {
        // A failed copy is cleared and freed here, so the destination pointer never points at half
        // a value.
        clear(value);
        OpcUa_Memory_Free(value);
        return status;
    }
    *destination = value;
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_VariantUnion_CopyTo(OpcUa_UInt16 type, const OpcUa_VariantUnion* pSource,
                                           OpcUa_VariantUnion* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // Unlike the typed CopyTo functions, this union copy has no self-copy test.
    switch (type)
    {
    case OpcUa_BuiltInType_String:
        OpcUa_String_Initialize(&pDestination->String);
        return OpcUa_String_StrnCpy(&pDestination->String, &pSource->String, OpcUa_String_All);
    case OpcUa_BuiltInType_Guid:
        pDestination->Guid = nullptr;
        return pSource->Guid == nullptr ? OpcUa_Good : OpcUa_Guid_Copy(pSource->Guid, &pDestination->Guid);
    case OpcUa_BuiltInType_ByteString:
    case OpcUa_BuiltInType_XmlElement:
        return OpcUa_ByteString_CopyTo(&pSource->ByteString, &pDestination->ByteString);
    case OpcUa_BuiltInType_NodeId:
        return CopyPointed(pSource->NodeId, &pDestination->NodeId, OpcUa_NodeId_Initialize, OpcUa_NodeId_Clear,
                           OpcUa_NodeId_CopyTo);
    case OpcUa_BuiltInType_ExpandedNodeId:
        return CopyPointed(pSource->ExpandedNodeId, &pDestination->ExpandedNodeId, OpcUa_ExpandedNodeId_Initialize,
                           OpcUa_ExpandedNodeId_Clear, OpcUa_ExpandedNodeId_CopyTo);
    case OpcUa_BuiltInType_QualifiedName:
        return CopyPointed(pSource->QualifiedName, &pDestination->QualifiedName, OpcUa_QualifiedName_Initialize,
                           OpcUa_QualifiedName_Clear, OpcUa_QualifiedName_CopyTo);
    case OpcUa_BuiltInType_LocalizedText:
        return CopyPointed(pSource->LocalizedText, &pDestination->LocalizedText, OpcUa_LocalizedText_Initialize,
                           OpcUa_LocalizedText_Clear, OpcUa_LocalizedText_CopyTo);
    case OpcUa_BuiltInType_ExtensionObject:
        return CopyPointed(pSource->ExtensionObject, &pDestination->ExtensionObject, OpcUa_ExtensionObject_Initialize,
                           OpcUa_ExtensionObject_Clear, OpcUa_ExtensionObject_CopyTo);
    case OpcUa_BuiltInType_DataValue:
        return CopyPointed(pSource->DataValue, &pDestination->DataValue, OpcUa_DataValue_Initialize,
                           OpcUa_DataValue_Clear, OpcUa_DataValue_CopyTo);
    case OpcUa_BuiltInType_Boolean:
    case OpcUa_BuiltInType_SByte:
    case OpcUa_BuiltInType_Byte:
    case OpcUa_BuiltInType_Int16:
    case OpcUa_BuiltInType_UInt16:
    case OpcUa_BuiltInType_Int32:
    case OpcUa_BuiltInType_UInt32:
    case OpcUa_BuiltInType_Int64:
    case OpcUa_BuiltInType_UInt64:
    case OpcUa_BuiltInType_Float:
    case OpcUa_BuiltInType_Double:
    case OpcUa_BuiltInType_DateTime:
    case OpcUa_BuiltInType_StatusCode:
        // The number is copied from the start of the union, the same address from which its own
        // union member is read.
        std::memcpy(pDestination, pSource, OpcUa_BuiltInType_GetElementSize(type));
        return OpcUa_Good;
    default:
        // Variant, DiagnosticInfo and unknown types copy nothing yet still report Good.
        return OpcUa_Good;
    }
}

OpcUa_StatusCode OpcUa_VariantArray_CopyTo(OpcUa_UInt16 type, OpcUa_Int32 count, const OpcUa_Void* pSource,
                                           OpcUa_Void* pDestination)
{
    // A count of zero or less needs no arrays, so null pointers are accepted in that case.
    if (count <= 0)
    {
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
    for (OpcUa_Int32 i = 0; size > 0 && i < count; ++i)
    {
        // The copy stops at the first failure. Elements copied before it stay in the destination,
        // and the caller frees them, as Variant_CopyTo does through Variant_Clear.
        OpcUa_ReturnErrorIfBad(CopyElement(type, ElementAt(pSource, size, i), ElementAt(pDestination, size, i)));
    }
    return OpcUa_Good;
}

OpcUa_Int32 OpcUa_VariantUnion_Compare(OpcUa_UInt16 type, const OpcUa_VariantUnion* a, const OpcUa_VariantUnion* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    switch (type)
    {
    // Scalars held by pointer are compared through their pointees, so two null pointers compare
    // equal and one null pointer compares as 1.
    case OpcUa_BuiltInType_Guid: return CompareGuids(a->Guid, b->Guid);
    case OpcUa_BuiltInType_NodeId: return OpcUa_NodeId_Compare(a->NodeId, b->NodeId);
    case OpcUa_BuiltInType_ExpandedNodeId: return OpcUa_ExpandedNodeId_Compare(a->ExpandedNodeId, b->ExpandedNodeId);
    case OpcUa_BuiltInType_QualifiedName: return OpcUa_QualifiedName_Compare(a->QualifiedName, b->QualifiedName);
    case OpcUa_BuiltInType_LocalizedText: return OpcUa_LocalizedText_Compare(a->LocalizedText, b->LocalizedText);
    case OpcUa_BuiltInType_ExtensionObject:
        return OpcUa_ExtensionObject_Compare(a->ExtensionObject, b->ExtensionObject);
    case OpcUa_BuiltInType_DataValue: return OpcUa_DataValue_Compare(a->DataValue, b->DataValue);
    case OpcUa_BuiltInType_Variant:
    case OpcUa_BuiltInType_DiagnosticInfo: return 0; // no scalar of these in a Variant
    // The remaining scalars sit at the start of the union, so the union's address serves as the
    // element address.
    default: return CompareElement(type, a, b);
    }
}

OpcUa_Int32 OpcUa_VariantArray_Compare(OpcUa_UInt16 type, OpcUa_Int32 count, const OpcUa_Void* a, const OpcUa_Void* b)
{
    // Arrays with no elements are equal, even when only one of the pointers is null.
    if (a == b || count <= 0) return 0;
    if (a == nullptr || b == nullptr) return 1;
    OpcUa_UInt32 size = OpcUa_BuiltInType_GetElementSize(type);
    // The result is the first non-zero element result. Lengths are compared by the caller
    // beforehand.
    for (OpcUa_Int32 i = 0; size > 0 && i < count; ++i)
    {
        OpcUa_Int32 r = CompareElement(type, ElementAt(a, size, i), ElementAt(b, size, i));
        if (r != 0)
        {
            return r;
        }
    }
    return 0;
}

OpcUa_Int32 OpcUa_VariantMatrix_GetElementCount(const OpcUa_VariantMatrixValue* pMatrix)
{
    if (pMatrix == nullptr || pMatrix->NoOfDimensions <= 0 || pMatrix->Dimensions == nullptr)
    {
        return 0;
    }
    // The running product is kept in 64 bits and checked after each factor. For example dimensions
    // {2, 3, 4} give 24, and {65536, 65536} pass 0x7FFFFFFF and give 0.
    OpcUa_Int64 count = 1;
    for (OpcUa_Int32 i = 0; i < pMatrix->NoOfDimensions; ++i)
    {
        OpcUa_Int32 length = pMatrix->Dimensions[i];
        if (length < 0)
        {
            // A negative dimension makes the whole matrix count as empty, just as a zero dimension
            // does through the product.
            return 0;
        }
        count *= length;
        if (count > 0x7FFFFFFF)
        {
            return 0;
        }
    }
    return static_cast<OpcUa_Int32>(count);
}

// ---- Variant ----

OpcUa_Void OpcUa_Variant_Initialize(OpcUa_Variant* pValue)
{
    if (pValue != nullptr)
    {
        // Zeroing gives a scalar of built-in type 0, which owns nothing.
        std::memset(pValue, 0, sizeof(*pValue));
    }
}

OpcUa_Void OpcUa_Variant_Clear(OpcUa_Variant* pValue)
{
    if (pValue == nullptr)
    {
        return;
    }
    switch (pValue->ArrayType)
    {
    case OpcUa_VariantArrayType_Scalar:
        OpcUa_VariantUnion_Clear(pValue->Datatype, &pValue->Value);
        break;
    case OpcUa_VariantArrayType_Array:
        OpcUa_VariantArray_Clear(pValue->Datatype, pValue->Value.Array.Length, pValue->Value.Array.Value.Array);
        break;
    case OpcUa_VariantArrayType_Matrix:
        // The element count is taken from Dimensions before this call frees them, and both Clear
        // and Compare derive it the same way.
        OpcUa_VariantArray_Clear(pValue->Datatype, OpcUa_VariantMatrix_GetElementCount(&pValue->Value.Matrix),
                                 pValue->Value.Matrix.Value.Array);
        OpcUa_Memory_Free(pValue->Value.Matrix.Dimensions);
        break;
    default:
        break;
    }
    // The whole record is zeroed afterwards, so pointers freed above cannot be freed again.
    std::memset(pValue, 0, sizeof(*pValue));
}

OpcUa_Int32 OpcUa_Variant_Compare(const OpcUa_Variant* a, const OpcUa_Variant* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    // Variants are ordered by built-in type, then by array kind, then by value.
    if (a->Datatype != b->Datatype) return a->Datatype - b->Datatype;
    if (a->ArrayType != b->ArrayType) return a->ArrayType - b->ArrayType;
    switch (a->ArrayType)
    {
    case OpcUa_VariantArrayType_Scalar: return OpcUa_VariantUnion_Compare(a->Datatype, &a->Value, &b->Value);
    case OpcUa_VariantArrayType_Array:
        if (a->Value.Array.Length != b->Value.Array.Length)
        {
            return Difference32(a->Value.Array.Length, b->Value.Array.Length);
        }
        return OpcUa_VariantArray_Compare(a->Datatype, a->Value.Array.Length, a->Value.Array.Value.Array,
                                          b->Value.Array.Value.Array);
    case OpcUa_VariantArrayType_Matrix:
    {
        OpcUa_Int32 count = OpcUa_VariantMatrix_GetElementCount(&a->Value.Matrix);
        // Only total element counts are compared here. For example a 2x3 and a 3x2 matrix both
        // count 6 and go on to element comparison.
        if (count != OpcUa_VariantMatrix_GetElementCount(&b->Value.Matrix))
        {
            return 1;
        }
        return OpcUa_VariantArray_Compare(a->Datatype, count, a->Value.Matrix.Value.Array, b->Value.Matrix.Value.Array);
    }
    default: return 0;
    }
}

OpcUa_StatusCode OpcUa_Variant_CopyTo(const OpcUa_Variant* pSource, OpcUa_Variant* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_Variant_Initialize(pDestination);
    pDestination->Datatype = pSource->Datatype;
    pDestination->ArrayType = pSource->ArrayType;
    OpcUa_StatusCode status = OpcUa_Good;
    switch (pSource->ArrayType)
    {
    case OpcUa_VariantArrayType_Scalar:
        status = OpcUa_VariantUnion_CopyTo(pSource->Datatype, &pSource->Value, &pDestination->Value);
        break;
    case OpcUa_VariantArrayType_Array:
    {
        OpcUa_Int32 length = pSource->Value.Array.Length;
        pDestination->Value.Array.Length = length;
        // With a positive length but no source elements, the length is copied and the array
        // pointer stays null.
        if (length > 0 && pSource->Value.Array.Value.Array != nullptr)
        {
            status = OpcUa_VariantArray_Allocate(pSource->Datatype, length, &pDestination->Value.Array.Value.Array);
            if (OpcUa_IsGood(status))
            {
                status = OpcUa_VariantArray_CopyTo(pSource->Datatype, length, pSource->Value.Array.Value.Array,
                                                   pDestination->Value.Array.Value.Array);
            }
        }
        break;
    }
    case OpcUa_VariantArrayType_Matrix:
    {
        const OpcUa_VariantMatrixValue& s = pSource->Value.Matrix;
        OpcUa_VariantMatrixValue& d = pDestination->Value.Matrix;
        if (s.NoOfDimensions > 0 && s.Dimensions != nullptr)
        {
            // Dimensions are copied first, so the Clear on failure below frees them.
            // NoOfDimensions is set only after a complete copy.
            OpcUa_UInt64 bytes = static_cast<OpcUa_UInt64>(s.NoOfDimensions) * sizeof(OpcUa_Int32);
            d.Dimensions = bytes > 0xFFFFFFFFu ? nullptr
                                               : static_cast<OpcUa_Int32*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(bytes)));
            if (d.Dimensions == nullptr)
            {
                status = OpcUa_BadOutOfMemory;
                break;
            }
            std::memcpy(d.Dimensions, s.Dimensions, static_cast<std::size_t>(bytes));
            d.NoOfDimensions = s.NoOfDimensions;
        }
        // The count is derived from the source's dimensions, which the destination now holds too,
        // so a later Clear walks the same number of elements.
        OpcUa_Int32 count = OpcUa_VariantMatrix_GetElementCount(&s);
        if (count > 0 && s.Value.Array != nullptr)
        {
            status = OpcUa_VariantArray_Allocate(pSource->Datatype, count, &d.Value.Array);
            if (OpcUa_IsGood(status))
            {
                status = OpcUa_VariantArray_CopyTo(pSource->Datatype, count, s.Value.Array, d.Value.Array);
            }
        }
        break;
    }
    default:
        // An unknown array kind is rejected, and the destination is cleared again.
        status = OpcUa_BadInvalidArgument;
        break;
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Variant_Clear(pDestination);
    }
    return status;
}

// ---- DataValue ----

OpcUa_Void OpcUa_DataValue_Initialize(OpcUa_DataValue* pValue)
{
    if (pValue != nullptr)
    {
        std::memset(pValue, 0, sizeof(*pValue));
    }
}

OpcUa_Void OpcUa_DataValue_Clear(OpcUa_DataValue* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_Variant_Clear(&pValue->Value);
        // Zeroing after the variant clear resets the status code and timestamps as well.
        std::memset(pValue, 0, sizeof(*pValue));
    }
}

OpcUa_Int32 OpcUa_DataValue_Compare(const OpcUa_DataValue* a, const OpcUa_DataValue* b)
{
    if (a == b) return 0;
    if (a == nullptr || b == nullptr) return 1;
    if (a->StatusCode != b->StatusCode) return Difference32(a->StatusCode, b->StatusCode);
    // Timestamps and picoseconds are compared as raw bytes, server values before source values,
    // and the variant comes last.
    OpcUa_Int32 r = std::memcmp(&a->ServerTimestamp, &b->ServerTimestamp, sizeof(OpcUa_DateTime));
    if (r == 0) r = std::memcmp(&a->ServerPicoseconds, &b->ServerPicoseconds, sizeof(OpcUa_UInt16));
    if (r == 0) r = std::memcmp(&a->SourceTimestamp, &b->SourceTimestamp, sizeof(OpcUa_DateTime));
    if (r == 0) r = std::memcmp(&a->SourcePicoseconds, &b->SourcePicoseconds, sizeof(OpcUa_UInt16));
    return r != 0 ? r : OpcUa_Variant_Compare(&a->Value, &b->Value);
}

OpcUa_StatusCode OpcUa_DataValue_CopyTo(const OpcUa_DataValue* pSource, OpcUa_DataValue* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
    OpcUa_DataValue_Initialize(pDestination);
    pDestination->StatusCode = pSource->StatusCode;
    pDestination->SourceTimestamp = pSource->SourceTimestamp;
    pDestination->ServerTimestamp = pSource->ServerTimestamp;
    pDestination->SourcePicoseconds = pSource->SourcePicoseconds;
    pDestination->ServerPicoseconds = pSource->ServerPicoseconds;
    // Only the variant owns memory, so it is the one step that can fail. The plain fields copied
    // above are zeroed again by the Clear on failure.
    OpcUa_StatusCode status = OpcUa_Variant_CopyTo(&pSource->Value, &pDestination->Value);
    if (OpcUa_IsBad(status))
    {
        OpcUa_DataValue_Clear(pDestination);
    }
    return status;
}
