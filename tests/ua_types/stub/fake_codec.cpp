// A recording stand-in for the binary encoder and decoder. Every slot logs
// its call (slot, nested type or enumeration, field name) when called from
// the structure under test itself (nested structures run unlogged), counts
// every call at every depth, and can be told to fail at one call. Writes only
// count bytes (with the real wire sizes of the fixed-width kinds); reads fill
// every value with non-default contents on the heap, as a real decoder would.
#include "fake_codec.h"

#include <cstring>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace fake {

// The one state shared by every slot. Tests read log, logCalls, calls and bytes, and set failAt
// and goodStatus.
CodecState g_state;

void Reset()
{
    // Assigning a value-initialised CodecState returns every counter, log, injected failure and
    // status to its default in one step.
    g_state = CodecState{};
}

namespace {

// Indexed by the K template argument, so the numbers bound in MakeEncoder and MakeDecoder must
// follow this order. For example, K = 11 gives the String slots the log names "WriteString" and
// "ReadStringArray".
const char* const kKindNames[] = {"Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64", "Float", "Double", "String", "DateTime", "Guid", "ByteString", "XmlElement", "NodeId", "ExpandedNodeId", "StatusCode", "DiagnosticInfo", "LocalizedText", "QualifiedName", "ExtensionObject", "DataValue", "Variant"};

// Logs the call and tells whether it is the one that must fail.
bool Enter(const char* a_prefix, const std::string& a_slot, const char* a_detail, const char* a_field,
           OpcUa_StatusCode* a_pStatus)
{
    // Only calls made at depth 0 are logged. A structure's log therefore lists its own fields,
    // while the calls of nested structures are only counted.
    if (g_state.depth == 0)
    {
        // A slot name such as "ReadEncodeable" gets ":" and the nested type or enumeration name
        // appended when a_detail is given.
        std::string slot = std::string(a_prefix) + a_slot;
        if (a_detail != nullptr)
        {
            slot += std::string(":") + a_detail;
        }
        g_state.log.push_back({slot, a_field != nullptr ? a_field : ""});
        // The index recorded here is the call counter before this call increments it. So
        // logCalls[n] is exactly the failAt value that makes the nth logged call fail.
        g_state.logCalls.push_back(g_state.calls);
    }
    // Every call is counted, whether logged or not. The first call is index 0, so failAt = 0 fails
    // the very first call.
    const long index = g_state.calls++;
    if (index == g_state.failAt)
    {
        *a_pStatus = g_state.failStatus;
        return true;
    }
    *a_pStatus = g_state.goodStatus;
    return false;
}

OpcUa_Int32 WireSize(const OpcUa_String& a_value)
{
    // A four-byte length, followed by the characters only when there is data: "abc" gives 7 and a
    // null string gives 4.
    return 4 + static_cast<OpcUa_Int32>(a_value.Data != nullptr ? a_value.Length : 0);
}
OpcUa_Int32 WireSize(const OpcUa_ByteString& a_value)
{
    // A length of zero or less writes only the four-byte prefix. The filled two-byte ByteString
    // gives 6.
    return 4 + (a_value.Length > 0 ? a_value.Length : 0);
}
OpcUa_Int32 WireSize(const OpcUa_DateTime&) { return 8; }
OpcUa_Int32 WireSize(const OpcUa_Guid&) { return 16; }
// One byte for an empty value, nine once it carries a heap block.
OpcUa_Int32 WireSize(const OpcUa_DiagnosticInfo& a_value) { return a_value.Heap != nullptr ? 9 : 1; }
// Covers every other kind. Arithmetic kinds count their C++ size; the remaining structured kinds
// count 1 byte when empty and 9 once Fill has given them a heap block.
template <typename T>
OpcUa_Int32 WireSize(const T& a_value)
{
    if constexpr (std::is_arithmetic_v<T>)
    {
        return sizeof(T);
    }
    else
    {
        return a_value.Heap != nullptr ? 9 : 1;
    }
}

// Eight zeroed bytes that give a filled value a non-null Heap pointer for the value to own.
void* Block()
{
    return std::calloc(1, 8);
}

void Fill(OpcUa_String& a_value)
{
    // Releases whatever the string held before Data is replaced. Since calloc zeroes the four
    // bytes, a zero follows "abc".
    OpcUa_String_Clear(&a_value);
    a_value.Data = static_cast<char*>(std::calloc(1, 4));
    std::memcpy(a_value.Data, "abc", 3);
    a_value.Length = 3;
    a_value.Flags = 0x100;
}
void Fill(OpcUa_ByteString& a_value)
{
    // A two-byte zeroed payload owned by the value. This overload does not clear what the value
    // held before.
    a_value.Data = static_cast<OpcUa_Byte*>(std::calloc(1, 2));
    a_value.Length = 2;
}
void Fill(OpcUa_DateTime& a_value) { a_value.dwLowDateTime = 0x1234; a_value.dwHighDateTime = 0x01D0; }
void Fill(OpcUa_Guid& a_value) { a_value.Data1 = 0x89ABCDEF; a_value.Data4[7] = 0x5A; }
void Fill(OpcUa_DiagnosticInfo& a_value) { a_value.SymbolicId = 5; a_value.Heap = Block(); }
// Arithmetic kinds get 7; the other structured kinds get a Marker of 1 and a heap block, so no
// filled value equals its initialised form.
template <typename T>
void Fill(T& a_value)
{
    if constexpr (std::is_arithmetic_v<T>)
    {
        a_value = static_cast<T>(7);
    }
    else
    {
        a_value.Marker = 1;
        a_value.Heap = Block();
    }
}

// Null arguments are refused before Enter, so a refused call is neither logged nor counted. A
// failing call returns before any size is reported. On the GetSize path a_pSize receives this
// field's size alone.
template <int K, typename T>
OpcUa_StatusCode WriteScalar(OpcUa_Encoder* a_pEncoder, char* a_name, T* a_pValue, OpcUa_Int32* a_pSize)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder == nullptr || a_pValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Write", kKindNames[K], nullptr, a_name, &status))
    {
        return status;
    }
    const OpcUa_Int32 size = WireSize(*a_pValue);
    if (a_pSize != nullptr)
    {
        *a_pSize = size;
    }
    else
    {
        // Only the Encode path, which passes a null a_pSize, adds to the running total, so GetSize
        // leaves bytes at 0.
        g_state.bytes += size;
    }
    return status;
}

// A positive count with no values is refused. A count of zero or less writes only the four-byte
// length, and three Int32 values give 4 + 3 × 4 = 16.
template <int K, typename T>
OpcUa_StatusCode WriteArray(OpcUa_Encoder* a_pEncoder, char* a_name, T* a_pValues, OpcUa_Int32 a_iCount,
                            OpcUa_Int32* a_pSize)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder == nullptr || (a_iCount > 0 && a_pValues == nullptr))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Write", std::string(kKindNames[K]) + "Array", nullptr, a_name, &status))
    {
        return status;
    }
    OpcUa_Int32 size = 4;
    for (OpcUa_Int32 i = 0; i < a_iCount; ++i)
    {
        size += WireSize(a_pValues[i]);
    }
    if (a_pSize != nullptr)
    {
        *a_pSize = size;
    }
    else
    {
        g_state.bytes += size;
    }
    return status;
}

// Fills the value in place with Fill's non-default contents. A failing call returns before Fill,
// leaving the value untouched.
template <int K, typename T>
OpcUa_StatusCode ReadScalar(OpcUa_Decoder* a_pDecoder, char* a_name, T* a_pValue)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder == nullptr || a_pValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Read", kKindNames[K], nullptr, a_name, &status))
    {
        return status;
    }
    Fill(*a_pValue);
    return status;
}

// On success it hands out kArrayLength filled elements in a fresh block that the caller then owns.
// The incoming pointer and count are overwritten, not freed.
template <int K, typename T>
OpcUa_StatusCode ReadArray(OpcUa_Decoder* a_pDecoder, char* a_name, T** a_ppValues, OpcUa_Int32* a_pCount)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder == nullptr || a_ppValues == nullptr || a_pCount == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Read", std::string(kKindNames[K]) + "Array", nullptr, a_name, &status))
    {
        return status;
    }
    // Zeroed by calloc before Fill, so the Clear inside the string overload of Fill starts from an
    // empty string.
    T* values = static_cast<T*>(std::calloc(kArrayLength, sizeof(T)));
    for (OpcUa_Int32 i = 0; i < kArrayLength; ++i)
    {
        Fill(values[i]);
    }
    *a_ppValues = values;
    *a_pCount = kArrayLength;
    return status;
}

// The outer call is logged first; depth then rises, so the nested structure's own calls are
// counted but not logged. a_pSize chooses between the nested GetSize and Encode.
OpcUa_StatusCode WriteEncodeable(OpcUa_Encoder* a_pEncoder, char* a_name, OpcUa_Void* a_pValue,
                                 OpcUa_EncodeableType* a_pType, OpcUa_Int32* a_pSize)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder == nullptr || a_pValue == nullptr || a_pType == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Write", "Encodeable", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    ++g_state.depth;
    const OpcUa_StatusCode nested = a_pSize != nullptr ? a_pType->GetSize(a_pValue, a_pEncoder, a_pSize)
                                                       : a_pType->Encode(a_pValue, a_pEncoder);
    --g_state.depth;
    // A bad nested status wins. Otherwise the status from Enter is returned, which is goodStatus
    // after a successful call.
    return OpcUa_IsBad(nested) ? nested : status;
}

OpcUa_StatusCode WriteEncodeableArray(OpcUa_Encoder* a_pEncoder, char* a_name, OpcUa_Void* a_pValues,
                                      OpcUa_Int32 a_iCount, OpcUa_EncodeableType* a_pType, OpcUa_Int32* a_pSize)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder == nullptr || a_pType == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Write", "EncodeableArray", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    // Four bytes for the length plus each element's GetSize, with elements AllocationSize bytes
    // apart. A null block counts as empty.
    OpcUa_Int32 total = 4;
    ++g_state.depth;
    for (OpcUa_Int32 i = 0; a_pValues != nullptr && i < a_iCount; ++i)
    {
        OpcUa_Void* element = static_cast<OpcUa_Byte*>(a_pValues) + static_cast<size_t>(i) * a_pType->AllocationSize;
        OpcUa_Int32 size = 0;
        // GetSize runs even on the Encode path, so element encoders are never called and the total
        // goes into bytes in one step.
        const OpcUa_StatusCode nested = a_pType->GetSize(element, a_pEncoder, &size);
        if (OpcUa_IsBad(nested))
        {
            // Depth goes back down before the early return; otherwise later top-level calls would
            // go unlogged.
            --g_state.depth;
            return nested;
        }
        total += size;
    }
    --g_state.depth;
    if (a_pSize != nullptr)
    {
        *a_pSize = total;
    }
    else
    {
        g_state.bytes += total;
    }
    return status;
}

OpcUa_StatusCode WriteEnumerated(OpcUa_Encoder* a_pEncoder, char* a_name, OpcUa_Int32* a_pValue,
                                 OpcUa_EnumeratedType* a_pType, OpcUa_Int32* a_pSize)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder == nullptr || a_pValue == nullptr || a_pType == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Write", "Enumerated", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    // An enumeration value always takes four bytes on the wire.
    if (a_pSize != nullptr)
    {
        *a_pSize = 4;
    }
    else
    {
        g_state.bytes += 4;
    }
    return status;
}

OpcUa_StatusCode WriteEnumeratedArray(OpcUa_Encoder* a_pEncoder, char* a_name, OpcUa_Int32* a_pValues,
                                      OpcUa_Int32 a_iCount, OpcUa_EnumeratedType* a_pType, OpcUa_Int32* a_pSize)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pEncoder == nullptr || a_pType == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Write", "EnumeratedArray", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    // Four bytes for the length plus four per value: three values give 16, and an empty or null
    // array gives 4.
    const OpcUa_Int32 size = 4 + (a_pValues != nullptr && a_iCount > 0 ? 4 * a_iCount : 0);
    if (a_pSize != nullptr)
    {
        *a_pSize = size;
    }
    else
    {
        g_state.bytes += size;
    }
    return status;
}

// Decodes the nested structure in place one depth down, so its fields are counted but not logged.
// A bad nested status takes precedence over Enter's status.
OpcUa_StatusCode ReadEncodeable(OpcUa_Decoder* a_pDecoder, char* a_name, OpcUa_EncodeableType* a_pType,
                                OpcUa_Void* a_pValue)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder == nullptr || a_pType == nullptr || a_pValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Read", "Encodeable", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    ++g_state.depth;
    const OpcUa_StatusCode nested = a_pType->Decode(a_pValue, a_pDecoder);
    --g_state.depth;
    return OpcUa_IsBad(nested) ? nested : status;
}

OpcUa_StatusCode ReadEncodeableArray(OpcUa_Decoder* a_pDecoder, char* a_name, OpcUa_EncodeableType* a_pType,
                                     OpcUa_Void** a_ppValues, OpcUa_Int32* a_pCount)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder == nullptr || a_pType == nullptr || a_ppValues == nullptr || a_pCount == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Read", "EncodeableArray", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    // As the real decoder does: every element initialised before any is
    // read, and on a failure every element cleared and the block freed.
    OpcUa_Byte* block = static_cast<OpcUa_Byte*>(std::calloc(kArrayLength, a_pType->AllocationSize));
    for (OpcUa_Int32 i = 0; i < kArrayLength; ++i)
    {
        a_pType->Initialize(block + static_cast<size_t>(i) * a_pType->AllocationSize);
    }
    // Depth rises only around the element decodes, so their calls are counted but not logged.
    ++g_state.depth;
    for (OpcUa_Int32 i = 0; i < kArrayLength; ++i)
    {
        const OpcUa_StatusCode nested = a_pType->Decode(block + static_cast<size_t>(i) * a_pType->AllocationSize,
                                                        a_pDecoder);
        if (OpcUa_IsBad(nested))
        {
            --g_state.depth;
            for (OpcUa_Int32 j = 0; j < kArrayLength; ++j)
            {
                a_pType->Clear(block + static_cast<size_t>(j) * a_pType->AllocationSize);
            }
            std::free(block);
            return nested;
        }
    }
    // On success the caller owns the block and its kArrayLength decoded elements; on failure,
    // nothing is handed out.
    --g_state.depth;
    *a_ppValues = block;
    *a_pCount = kArrayLength;
    return status;
}

OpcUa_StatusCode ReadEnumerated(OpcUa_Decoder* a_pDecoder, char* a_name, OpcUa_EnumeratedType* a_pType,
                                OpcUa_Int32* a_pValue)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder == nullptr || a_pType == nullptr || a_pValue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Read", "Enumerated", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    *a_pValue = 9;   // listed by no enumeration: values pass unchecked
    return status;
}

OpcUa_StatusCode ReadEnumeratedArray(OpcUa_Decoder* a_pDecoder, char* a_name, OpcUa_EnumeratedType* a_pType,
                                     OpcUa_Int32** a_ppValues, OpcUa_Int32* a_pCount)
{
    OpcUa_StatusCode status = OpcUa_Good;
    if (a_pDecoder == nullptr || a_pType == nullptr || a_ppValues == nullptr || a_pCount == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (Enter("Read", "EnumeratedArray", a_pType->TypeName, a_name, &status))
    {
        return status;
    }
    OpcUa_Int32* values = static_cast<OpcUa_Int32*>(std::calloc(kArrayLength, sizeof(OpcUa_Int32)));
    for (OpcUa_Int32 i = 0; i < kArrayLength; ++i)
    {
        // Element i holds 2 + i, with no check against the enumeration's entries.
        values[i] = 2 + i;
    }
    *a_ppValues = values;
    *a_pCount = kArrayLength;
    return status;
}

} // namespace

// Each slot is bound to a template instance whose K selects its log name from kKindNames.
// XmlElement reuses the ByteString type with its own K of 15. Any slot not assigned stays null
// from the value-initialised e.
OpcUa_Encoder MakeEncoder()
{
    OpcUa_Encoder e{};
    e.WriteBoolean = WriteScalar<0, OpcUa_Boolean>;
    e.WriteBooleanArray = WriteArray<0, OpcUa_Boolean>;
    e.WriteSByte = WriteScalar<1, OpcUa_SByte>;
    e.WriteSByteArray = WriteArray<1, OpcUa_SByte>;
    e.WriteByte = WriteScalar<2, OpcUa_Byte>;
    e.WriteByteArray = WriteArray<2, OpcUa_Byte>;
    e.WriteInt16 = WriteScalar<3, OpcUa_Int16>;
    e.WriteInt16Array = WriteArray<3, OpcUa_Int16>;
    e.WriteUInt16 = WriteScalar<4, OpcUa_UInt16>;
    e.WriteUInt16Array = WriteArray<4, OpcUa_UInt16>;
    e.WriteInt32 = WriteScalar<5, OpcUa_Int32>;
    e.WriteInt32Array = WriteArray<5, OpcUa_Int32>;
    e.WriteUInt32 = WriteScalar<6, OpcUa_UInt32>;
    e.WriteUInt32Array = WriteArray<6, OpcUa_UInt32>;
    e.WriteInt64 = WriteScalar<7, OpcUa_Int64>;
    e.WriteInt64Array = WriteArray<7, OpcUa_Int64>;
    e.WriteUInt64 = WriteScalar<8, OpcUa_UInt64>;
    e.WriteUInt64Array = WriteArray<8, OpcUa_UInt64>;
    e.WriteFloat = WriteScalar<9, OpcUa_Float>;
    e.WriteFloatArray = WriteArray<9, OpcUa_Float>;
    e.WriteDouble = WriteScalar<10, OpcUa_Double>;
    e.WriteDoubleArray = WriteArray<10, OpcUa_Double>;
    e.WriteString = WriteScalar<11, OpcUa_String>;
    e.WriteStringArray = WriteArray<11, OpcUa_String>;
    e.WriteDateTime = WriteScalar<12, OpcUa_DateTime>;
    e.WriteDateTimeArray = WriteArray<12, OpcUa_DateTime>;
    e.WriteGuid = WriteScalar<13, OpcUa_Guid>;
    e.WriteGuidArray = WriteArray<13, OpcUa_Guid>;
    e.WriteByteString = WriteScalar<14, OpcUa_ByteString>;
    e.WriteByteStringArray = WriteArray<14, OpcUa_ByteString>;
    e.WriteXmlElement = WriteScalar<15, OpcUa_ByteString>;
    e.WriteXmlElementArray = WriteArray<15, OpcUa_ByteString>;
    e.WriteNodeId = WriteScalar<16, OpcUa_NodeId>;
    e.WriteNodeIdArray = WriteArray<16, OpcUa_NodeId>;
    e.WriteExpandedNodeId = WriteScalar<17, OpcUa_ExpandedNodeId>;
    e.WriteExpandedNodeIdArray = WriteArray<17, OpcUa_ExpandedNodeId>;
    e.WriteStatusCode = WriteScalar<18, OpcUa_StatusCode>;
    e.WriteStatusCodeArray = WriteArray<18, OpcUa_StatusCode>;
    e.WriteDiagnosticInfo = WriteScalar<19, OpcUa_DiagnosticInfo>;
    e.WriteDiagnosticInfoArray = WriteArray<19, OpcUa_DiagnosticInfo>;
    e.WriteLocalizedText = WriteScalar<20, OpcUa_LocalizedText>;
    e.WriteLocalizedTextArray = WriteArray<20, OpcUa_LocalizedText>;
    e.WriteQualifiedName = WriteScalar<21, OpcUa_QualifiedName>;
    e.WriteQualifiedNameArray = WriteArray<21, OpcUa_QualifiedName>;
    e.WriteExtensionObject = WriteScalar<22, OpcUa_ExtensionObject>;
    e.WriteExtensionObjectArray = WriteArray<22, OpcUa_ExtensionObject>;
    e.WriteDataValue = WriteScalar<23, OpcUa_DataValue>;
    e.WriteDataValueArray = WriteArray<23, OpcUa_DataValue>;
    e.WriteVariant = WriteScalar<24, OpcUa_Variant>;
    e.WriteVariantArray = WriteArray<24, OpcUa_Variant>;
    e.WriteEncodeable = WriteEncodeable;
    e.WriteEnumerated = WriteEnumerated;
    e.WriteEncodeableArray = WriteEncodeableArray;
    e.WriteEnumeratedArray = WriteEnumeratedArray;
    return e;
}

// Mirrors MakeEncoder slot for slot, with the same K for each kind, so the read and write logs of
// a field name the same kind.
OpcUa_Decoder MakeDecoder()
{
    OpcUa_Decoder d{};
    d.ReadBoolean = ReadScalar<0, OpcUa_Boolean>;
    d.ReadBooleanArray = ReadArray<0, OpcUa_Boolean>;
    d.ReadSByte = ReadScalar<1, OpcUa_SByte>;
    d.ReadSByteArray = ReadArray<1, OpcUa_SByte>;
    d.ReadByte = ReadScalar<2, OpcUa_Byte>;
    d.ReadByteArray = ReadArray<2, OpcUa_Byte>;
    d.ReadInt16 = ReadScalar<3, OpcUa_Int16>;
    d.ReadInt16Array = ReadArray<3, OpcUa_Int16>;
    d.ReadUInt16 = ReadScalar<4, OpcUa_UInt16>;
    d.ReadUInt16Array = ReadArray<4, OpcUa_UInt16>;
    d.ReadInt32 = ReadScalar<5, OpcUa_Int32>;
    d.ReadInt32Array = ReadArray<5, OpcUa_Int32>;
    d.ReadUInt32 = ReadScalar<6, OpcUa_UInt32>;
    d.ReadUInt32Array = ReadArray<6, OpcUa_UInt32>;
    d.ReadInt64 = ReadScalar<7, OpcUa_Int64>;
    d.ReadInt64Array = ReadArray<7, OpcUa_Int64>;
    d.ReadUInt64 = ReadScalar<8, OpcUa_UInt64>;
    d.ReadUInt64Array = ReadArray<8, OpcUa_UInt64>;
    d.ReadFloat = ReadScalar<9, OpcUa_Float>;
    d.ReadFloatArray = ReadArray<9, OpcUa_Float>;
    d.ReadDouble = ReadScalar<10, OpcUa_Double>;
    d.ReadDoubleArray = ReadArray<10, OpcUa_Double>;
    d.ReadString = ReadScalar<11, OpcUa_String>;
    d.ReadStringArray = ReadArray<11, OpcUa_String>;
    d.ReadDateTime = ReadScalar<12, OpcUa_DateTime>;
    d.ReadDateTimeArray = ReadArray<12, OpcUa_DateTime>;
    d.ReadGuid = ReadScalar<13, OpcUa_Guid>;
    d.ReadGuidArray = ReadArray<13, OpcUa_Guid>;
    d.ReadByteString = ReadScalar<14, OpcUa_ByteString>;
    d.ReadByteStringArray = ReadArray<14, OpcUa_ByteString>;
    d.ReadXmlElement = ReadScalar<15, OpcUa_ByteString>;
    d.ReadXmlElementArray = ReadArray<15, OpcUa_ByteString>;
    d.ReadNodeId = ReadScalar<16, OpcUa_NodeId>;
    d.ReadNodeIdArray = ReadArray<16, OpcUa_NodeId>;
    d.ReadExpandedNodeId = ReadScalar<17, OpcUa_ExpandedNodeId>;
    d.ReadExpandedNodeIdArray = ReadArray<17, OpcUa_ExpandedNodeId>;
    d.ReadStatusCode = ReadScalar<18, OpcUa_StatusCode>;
    d.ReadStatusCodeArray = ReadArray<18, OpcUa_StatusCode>;
    d.ReadDiagnosticInfo = ReadScalar<19, OpcUa_DiagnosticInfo>;
    d.ReadDiagnosticInfoArray = ReadArray<19, OpcUa_DiagnosticInfo>;
    d.ReadLocalizedText = ReadScalar<20, OpcUa_LocalizedText>;
    d.ReadLocalizedTextArray = ReadArray<20, OpcUa_LocalizedText>;
    d.ReadQualifiedName = ReadScalar<21, OpcUa_QualifiedName>;
    d.ReadQualifiedNameArray = ReadArray<21, OpcUa_QualifiedName>;
    d.ReadExtensionObject = ReadScalar<22, OpcUa_ExtensionObject>;
    d.ReadExtensionObjectArray = ReadArray<22, OpcUa_ExtensionObject>;
    d.ReadDataValue = ReadScalar<23, OpcUa_DataValue>;
    d.ReadDataValueArray = ReadArray<23, OpcUa_DataValue>;
    d.ReadVariant = ReadScalar<24, OpcUa_Variant>;
    d.ReadVariantArray = ReadArray<24, OpcUa_Variant>;
    d.ReadEncodeable = ReadEncodeable;
    d.ReadEnumerated = ReadEnumerated;
    d.ReadEncodeableArray = ReadEncodeableArray;
    d.ReadEnumeratedArray = ReadEnumeratedArray;
    return d;
}

} // namespace fake
