// A stand-in for the stack core as far as the generated structures need it:
// scalar typedefs, status codes, simplified built-in records whose owned
// memory comes from the heap (so that AddressSanitizer sees every leak), the
// type record and the encoder and decoder interface records with the slot
// layout of the real ones. The tests drive the generated operations through
// the fake codec of fake_codec.h over these records.
#pragma once

#include <cstdint>
#include <cstdlib>

// Scalar aliases use exact-width types, so the generated structures get the same field sizes on
// every platform. OpcUa_Boolean is a byte, not a C++ bool.
typedef void OpcUa_Void;
typedef unsigned char OpcUa_Boolean;
typedef int8_t OpcUa_SByte;
typedef uint8_t OpcUa_Byte;
typedef int16_t OpcUa_Int16;
typedef uint16_t OpcUa_UInt16;
typedef int32_t OpcUa_Int32;
typedef uint32_t OpcUa_UInt32;
typedef int64_t OpcUa_Int64;
typedef uint64_t OpcUa_UInt64;
typedef float OpcUa_Float;
typedef double OpcUa_Double;
// A status code is a plain 32-bit unsigned value; OpcUa_IsBad below reads only its top bit.
typedef uint32_t OpcUa_StatusCode;

typedef char OpcUa_CharA;
typedef char* OpcUa_StringA;

// Built-in type ids, as in the real core.
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Boolean = 1;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_SByte = 2;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Byte = 3;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Int16 = 4;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_UInt16 = 5;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Int32 = 6;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_UInt32 = 7;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Int64 = 8;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_UInt64 = 9;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Float = 10;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Double = 11;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_String = 12;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_DateTime = 13;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Guid = 14;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_ByteString = 15;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_XmlElement = 16;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_NodeId = 17;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_ExpandedNodeId = 18;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_StatusCode = 19;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_QualifiedName = 20;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_LocalizedText = 21;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_ExtensionObject = 22;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_DataValue = 23;
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Variant = 24;
// DiagnosticInfo has the highest id, 25, yet its Write and Read slots come right after StatusCode
// (19) and before LocalizedText (21) and QualifiedName (20). So the slot order does not follow
// these ids, and a slot cannot be found from an id by offset.
inline constexpr OpcUa_Byte OpcUa_BuiltInType_DiagnosticInfo = 25;

// These are the truth values of the byte-sized OpcUa_Boolean. That byte can also hold other
// non-zero values, which a comparison with OpcUa_True would not count as true.
inline constexpr OpcUa_Boolean OpcUa_False = 0;
inline constexpr OpcUa_Boolean OpcUa_True = 1;

// Good is zero, and every Bad code here has the top bit set, which is all that OpcUa_IsBad checks.
constexpr OpcUa_StatusCode OpcUa_Good = 0x00000000;
constexpr OpcUa_StatusCode OpcUa_BadInvalidArgument = 0x80AB0000;
constexpr OpcUa_StatusCode OpcUa_BadEncodingError = 0x80060000;
constexpr OpcUa_StatusCode OpcUa_BadNotSupported = 0x803D0000;

// Only the top bit decides. For example, 0x80AB0000 & 0x80000000 is non-zero, so
// BadInvalidArgument is bad, while OpcUa_Good (0) and any code below 0x80000000 are not.
inline bool OpcUa_IsBad(OpcUa_StatusCode a_uStatus)
{
    return (a_uStatus & 0x80000000u) != 0;
}

// Releases through std::free, so it pairs only with blocks from malloc, calloc or realloc, the
// same heap the Clear functions free from.
inline void OpcUa_Memory_Free(OpcUa_Void* a_pBlock)
{
    std::free(a_pBlock);
}

struct OpcUa_String
{
    OpcUa_UInt32 Flags;   // 0x100: Data is owned
    // Length is unsigned here, unlike the signed ByteString Length, so it has no -1 null marker; a
    // fresh string has Length 0.
    OpcUa_UInt32 Length;
    // OpcUa_String_Clear frees Data only while Flags has 0x100 set. With that bit cleared, the
    // string refers to memory it never frees.
    char* Data;
};

struct OpcUa_ByteString
{
    OpcUa_Int32 Length;   // -1: null
    // OpcUa_ByteString_Clear frees Data whatever Length holds, so Data must always be null or a C
    // heap block.
    OpcUa_Byte* Data;
};
// XmlElement shares the byte string layout, which is why the XmlElement slots take
// OpcUa_ByteString pointers and no XmlElement Initialize or Clear is declared.
typedef OpcUa_ByteString OpcUa_XmlElement;

// Holds the 64-bit time split into low and high 32-bit halves. It owns no memory, so no Initialize
// or Clear is declared for it.
struct OpcUa_DateTime
{
    OpcUa_UInt32 dwLowDateTime;
    OpcUa_UInt32 dwHighDateTime;
};

// A plain value with no owned memory, so like DateTime it has no Initialize or Clear here. Data4
// is a fixed 8-byte array inside the record.
struct OpcUa_Guid
{
    OpcUa_UInt32 Data1;
    OpcUa_UInt16 Data2;
    OpcUa_UInt16 Data3;
    OpcUa_Byte Data4[8];
};

// The remaining built-ins: a marker that is non-zero once filled, and one
// owned heap block.
struct OpcUa_NodeId { OpcUa_UInt32 Marker; void* Heap; };
// Has the same layout as NodeId, so the shared templates in stub_core.cpp initialize and clear it
// alike.
struct OpcUa_ExpandedNodeId { OpcUa_UInt32 Marker; void* Heap; };
// Of the records in this group, only this one has its own Initialize, since zeroing alone would
// leave SymbolicId at 0.
struct OpcUa_DiagnosticInfo { OpcUa_Int32 SymbolicId; void* Heap; };   // SymbolicId -1 initially
struct OpcUa_LocalizedText { OpcUa_UInt32 Marker; void* Heap; };
struct OpcUa_QualifiedName { OpcUa_UInt32 Marker; void* Heap; };
struct OpcUa_ExtensionObject { OpcUa_UInt32 Marker; void* Heap; };
struct OpcUa_DataValue { OpcUa_UInt32 Marker; void* Heap; };
struct OpcUa_Variant { OpcUa_UInt32 Marker; void* Heap; };

// Each Initialize ignores a null pointer and puts the record in its fresh state. Each Clear frees
// what the record owns and then initializes it again, so a cleared record is ready for reuse.
void OpcUa_String_Initialize(OpcUa_String* a_pValue);
void OpcUa_String_Clear(OpcUa_String* a_pValue);
void OpcUa_ByteString_Initialize(OpcUa_ByteString* a_pValue);
void OpcUa_ByteString_Clear(OpcUa_ByteString* a_pValue);
void OpcUa_NodeId_Initialize(OpcUa_NodeId* a_pValue);
void OpcUa_NodeId_Clear(OpcUa_NodeId* a_pValue);
void OpcUa_ExpandedNodeId_Initialize(OpcUa_ExpandedNodeId* a_pValue);
void OpcUa_ExpandedNodeId_Clear(OpcUa_ExpandedNodeId* a_pValue);
void OpcUa_DiagnosticInfo_Initialize(OpcUa_DiagnosticInfo* a_pValue);
void OpcUa_DiagnosticInfo_Clear(OpcUa_DiagnosticInfo* a_pValue);
void OpcUa_LocalizedText_Initialize(OpcUa_LocalizedText* a_pValue);
void OpcUa_LocalizedText_Clear(OpcUa_LocalizedText* a_pValue);
void OpcUa_QualifiedName_Initialize(OpcUa_QualifiedName* a_pValue);
void OpcUa_QualifiedName_Clear(OpcUa_QualifiedName* a_pValue);
void OpcUa_ExtensionObject_Initialize(OpcUa_ExtensionObject* a_pValue);
void OpcUa_ExtensionObject_Clear(OpcUa_ExtensionObject* a_pValue);
void OpcUa_DataValue_Initialize(OpcUa_DataValue* a_pValue);
void OpcUa_DataValue_Clear(OpcUa_DataValue* a_pValue);
void OpcUa_Variant_Initialize(OpcUa_Variant* a_pValue);
void OpcUa_Variant_Clear(OpcUa_Variant* a_pValue);

// Declared ahead because the type record and the slots refer to them only by pointer.
// OpcUa_EnumeratedType is never defined here, so it can only be passed along.
struct OpcUa_Encoder;
struct OpcUa_Decoder;
struct OpcUa_EnumeratedType;

// The per-type record through which generic code handles a structure it knows only as an
// OpcUa_Void pointer. Its Initialize, Clear, GetSize, Encode and Decode entries all take the value
// untyped.
struct OpcUa_EncodeableType
{
    const OpcUa_CharA* TypeName;
    OpcUa_UInt32 TypeId;
    OpcUa_UInt32 BinaryEncodingTypeId;
    OpcUa_UInt32 XmlEncodingTypeId;
    const OpcUa_CharA* NamespaceUri;
    OpcUa_UInt32 AllocationSize;
    void (*Initialize)(OpcUa_Void* a_pValue);
    void (*Clear)(OpcUa_Void* a_pValue);
    // GetSize stores the size through a_pSize and returns a status, so a caller checks the status
    // before using the size.
    OpcUa_StatusCode (*GetSize)(OpcUa_Void* a_pValue, OpcUa_Encoder* a_pEncoder, OpcUa_Int32* a_pSize);
    OpcUa_StatusCode (*Encode)(OpcUa_Void* a_pValue, OpcUa_Encoder* a_pEncoder);
    OpcUa_StatusCode (*Decode)(OpcUa_Void* a_pValue, OpcUa_Decoder* a_pDecoder);
};

// The slots that structures use, in the order of the real record; the
// factory slots (Open .. PopNamespace) and the message slot are placeholders.
struct OpcUa_Encoder
{
    // Handle, EncoderType and the untyped factory placeholders are kept so that every later slot
    // sits at the same offset. Adding, removing or moving any member shifts all the slots after
    // it.
    OpcUa_Void* Handle;
    OpcUa_Int32 EncoderType;
    OpcUa_Void* Open;
    OpcUa_Void* Close;
    OpcUa_Void* Delete;
    OpcUa_Void* PushNamespace;
    OpcUa_Void* PopNamespace;
    // Each scalar write slot takes the encoder, the field name, a pointer to the value and a
    // trailing OpcUa_Int32 pointer. The field name is a non-const char*, so in C++ a string
    // literal needs a cast.
    OpcUa_StatusCode (*WriteBoolean)(OpcUa_Encoder*, char*, OpcUa_Boolean*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteSByte)(OpcUa_Encoder*, char*, OpcUa_SByte*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteByte)(OpcUa_Encoder*, char*, OpcUa_Byte*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteInt16)(OpcUa_Encoder*, char*, OpcUa_Int16*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteUInt16)(OpcUa_Encoder*, char*, OpcUa_UInt16*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteInt32)(OpcUa_Encoder*, char*, OpcUa_Int32*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteUInt32)(OpcUa_Encoder*, char*, OpcUa_UInt32*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteInt64)(OpcUa_Encoder*, char*, OpcUa_Int64*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteUInt64)(OpcUa_Encoder*, char*, OpcUa_UInt64*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteFloat)(OpcUa_Encoder*, char*, OpcUa_Float*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDouble)(OpcUa_Encoder*, char*, OpcUa_Double*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteString)(OpcUa_Encoder*, char*, OpcUa_String*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDateTime)(OpcUa_Encoder*, char*, OpcUa_DateTime*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteGuid)(OpcUa_Encoder*, char*, OpcUa_Guid*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteByteString)(OpcUa_Encoder*, char*, OpcUa_ByteString*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteXmlElement)(OpcUa_Encoder*, char*, OpcUa_ByteString*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteNodeId)(OpcUa_Encoder*, char*, OpcUa_NodeId*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteExpandedNodeId)(OpcUa_Encoder*, char*, OpcUa_ExpandedNodeId*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteStatusCode)(OpcUa_Encoder*, char*, OpcUa_StatusCode*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDiagnosticInfo)(OpcUa_Encoder*, char*, OpcUa_DiagnosticInfo*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteLocalizedText)(OpcUa_Encoder*, char*, OpcUa_LocalizedText*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteQualifiedName)(OpcUa_Encoder*, char*, OpcUa_QualifiedName*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteExtensionObject)(OpcUa_Encoder*, char*, OpcUa_ExtensionObject*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDataValue)(OpcUa_Encoder*, char*, OpcUa_DataValue*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteVariant)(OpcUa_Encoder*, char*, OpcUa_Variant*, OpcUa_Int32*);
    // WriteEncodeable passes the value before its type record, the reverse of ReadEncodeable.
    // WriteEnumerated takes the value as an OpcUa_Int32 pointer together with an enumerated type
    // record.
    OpcUa_StatusCode (*WriteEncodeable)(OpcUa_Encoder*, char*, OpcUa_Void*, OpcUa_EncodeableType*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteEnumerated)(OpcUa_Encoder*, char*, OpcUa_Int32*, OpcUa_EnumeratedType*, OpcUa_Int32*);
    // Each array write slot takes a pointer to the first element and the element count by value,
    // before the trailing OpcUa_Int32 pointer. Only WriteEncodeableArray takes its elements
    // untyped.
    OpcUa_StatusCode (*WriteBooleanArray)(OpcUa_Encoder*, char*, OpcUa_Boolean*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteSByteArray)(OpcUa_Encoder*, char*, OpcUa_SByte*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteByteArray)(OpcUa_Encoder*, char*, OpcUa_Byte*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteInt16Array)(OpcUa_Encoder*, char*, OpcUa_Int16*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteUInt16Array)(OpcUa_Encoder*, char*, OpcUa_UInt16*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteInt32Array)(OpcUa_Encoder*, char*, OpcUa_Int32*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteUInt32Array)(OpcUa_Encoder*, char*, OpcUa_UInt32*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteInt64Array)(OpcUa_Encoder*, char*, OpcUa_Int64*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteUInt64Array)(OpcUa_Encoder*, char*, OpcUa_UInt64*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteFloatArray)(OpcUa_Encoder*, char*, OpcUa_Float*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDoubleArray)(OpcUa_Encoder*, char*, OpcUa_Double*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteStringArray)(OpcUa_Encoder*, char*, OpcUa_String*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDateTimeArray)(OpcUa_Encoder*, char*, OpcUa_DateTime*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteGuidArray)(OpcUa_Encoder*, char*, OpcUa_Guid*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteByteStringArray)(OpcUa_Encoder*, char*, OpcUa_ByteString*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteXmlElementArray)(OpcUa_Encoder*, char*, OpcUa_ByteString*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteNodeIdArray)(OpcUa_Encoder*, char*, OpcUa_NodeId*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteExpandedNodeIdArray)(OpcUa_Encoder*, char*, OpcUa_ExpandedNodeId*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteStatusCodeArray)(OpcUa_Encoder*, char*, OpcUa_StatusCode*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDiagnosticInfoArray)(OpcUa_Encoder*, char*, OpcUa_DiagnosticInfo*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteLocalizedTextArray)(OpcUa_Encoder*, char*, OpcUa_LocalizedText*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteQualifiedNameArray)(OpcUa_Encoder*, char*, OpcUa_QualifiedName*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteExtensionObjectArray)(OpcUa_Encoder*, char*, OpcUa_ExtensionObject*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteDataValueArray)(OpcUa_Encoder*, char*, OpcUa_DataValue*, OpcUa_Int32, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteVariantArray)(OpcUa_Encoder*, char*, OpcUa_Variant*, OpcUa_Int32, OpcUa_Int32*);
    // The order here is value, count, then type record, whereas ReadEncodeableArray takes the type
    // record first and returns the array and count through out-parameters.
    OpcUa_StatusCode (*WriteEncodeableArray)(OpcUa_Encoder*, char*, OpcUa_Void*, OpcUa_Int32, OpcUa_EncodeableType*, OpcUa_Int32*);
    OpcUa_StatusCode (*WriteEnumeratedArray)(OpcUa_Encoder*, char*, OpcUa_Int32*, OpcUa_Int32, OpcUa_EnumeratedType*, OpcUa_Int32*);
    // This placeholder is kept so that WriteFields, the last slot, keeps its offset.
    OpcUa_Void* WriteMessage;
    // The elaborated struct OpcUa_StructInfo names an incomplete type, so this header needs no
    // definition of it. WriteFields receives the whole structure description and a pointer to the
    // structure in one call.
    OpcUa_StatusCode (*WriteFields)(OpcUa_Encoder*, const struct OpcUa_StructInfo*, OpcUa_Void*, OpcUa_Int32*);
};

// Mirrors the encoder: the same leading members and placeholders, then read slots in the same type
// order, so the two records line up slot for slot.
struct OpcUa_Decoder
{
    OpcUa_Void* Handle;
    OpcUa_Int32 DecoderType;
    OpcUa_Void* Open;
    OpcUa_Void* Close;
    OpcUa_Void* Delete;
    OpcUa_Void* PushNamespace;
    OpcUa_Void* PopNamespace;
    // Each scalar read slot takes the decoder, the field name and a pointer to the value to fill.
    // Unlike the write slots, it has no trailing size parameter.
    OpcUa_StatusCode (*ReadBoolean)(OpcUa_Decoder*, char*, OpcUa_Boolean*);
    OpcUa_StatusCode (*ReadSByte)(OpcUa_Decoder*, char*, OpcUa_SByte*);
    OpcUa_StatusCode (*ReadByte)(OpcUa_Decoder*, char*, OpcUa_Byte*);
    OpcUa_StatusCode (*ReadInt16)(OpcUa_Decoder*, char*, OpcUa_Int16*);
    OpcUa_StatusCode (*ReadUInt16)(OpcUa_Decoder*, char*, OpcUa_UInt16*);
    OpcUa_StatusCode (*ReadInt32)(OpcUa_Decoder*, char*, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadUInt32)(OpcUa_Decoder*, char*, OpcUa_UInt32*);
    OpcUa_StatusCode (*ReadInt64)(OpcUa_Decoder*, char*, OpcUa_Int64*);
    OpcUa_StatusCode (*ReadUInt64)(OpcUa_Decoder*, char*, OpcUa_UInt64*);
    OpcUa_StatusCode (*ReadFloat)(OpcUa_Decoder*, char*, OpcUa_Float*);
    OpcUa_StatusCode (*ReadDouble)(OpcUa_Decoder*, char*, OpcUa_Double*);
    OpcUa_StatusCode (*ReadString)(OpcUa_Decoder*, char*, OpcUa_String*);
    OpcUa_StatusCode (*ReadDateTime)(OpcUa_Decoder*, char*, OpcUa_DateTime*);
    OpcUa_StatusCode (*ReadGuid)(OpcUa_Decoder*, char*, OpcUa_Guid*);
    OpcUa_StatusCode (*ReadByteString)(OpcUa_Decoder*, char*, OpcUa_ByteString*);
    OpcUa_StatusCode (*ReadXmlElement)(OpcUa_Decoder*, char*, OpcUa_ByteString*);
    OpcUa_StatusCode (*ReadNodeId)(OpcUa_Decoder*, char*, OpcUa_NodeId*);
    OpcUa_StatusCode (*ReadExpandedNodeId)(OpcUa_Decoder*, char*, OpcUa_ExpandedNodeId*);
    OpcUa_StatusCode (*ReadStatusCode)(OpcUa_Decoder*, char*, OpcUa_StatusCode*);
    OpcUa_StatusCode (*ReadDiagnosticInfo)(OpcUa_Decoder*, char*, OpcUa_DiagnosticInfo*);
    OpcUa_StatusCode (*ReadLocalizedText)(OpcUa_Decoder*, char*, OpcUa_LocalizedText*);
    OpcUa_StatusCode (*ReadQualifiedName)(OpcUa_Decoder*, char*, OpcUa_QualifiedName*);
    OpcUa_StatusCode (*ReadExtensionObject)(OpcUa_Decoder*, char*, OpcUa_ExtensionObject*);
    OpcUa_StatusCode (*ReadDataValue)(OpcUa_Decoder*, char*, OpcUa_DataValue*);
    OpcUa_StatusCode (*ReadVariant)(OpcUa_Decoder*, char*, OpcUa_Variant*);
    // Here the type record comes before the value pointer, the reverse of WriteEncodeable.
    // ReadEnumerated likewise takes the type record before its OpcUa_Int32 pointer.
    OpcUa_StatusCode (*ReadEncodeable)(OpcUa_Decoder*, char*, OpcUa_EncodeableType*, OpcUa_Void*);
    OpcUa_StatusCode (*ReadEnumerated)(OpcUa_Decoder*, char*, OpcUa_EnumeratedType*, OpcUa_Int32*);
    // Each array read slot receives a pointer to the caller's array pointer and a pointer to its
    // count, and stores the array and its number of elements through them.
    OpcUa_StatusCode (*ReadBooleanArray)(OpcUa_Decoder*, char*, OpcUa_Boolean**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadSByteArray)(OpcUa_Decoder*, char*, OpcUa_SByte**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadByteArray)(OpcUa_Decoder*, char*, OpcUa_Byte**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadInt16Array)(OpcUa_Decoder*, char*, OpcUa_Int16**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadUInt16Array)(OpcUa_Decoder*, char*, OpcUa_UInt16**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadInt32Array)(OpcUa_Decoder*, char*, OpcUa_Int32**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadUInt32Array)(OpcUa_Decoder*, char*, OpcUa_UInt32**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadInt64Array)(OpcUa_Decoder*, char*, OpcUa_Int64**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadUInt64Array)(OpcUa_Decoder*, char*, OpcUa_UInt64**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadFloatArray)(OpcUa_Decoder*, char*, OpcUa_Float**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadDoubleArray)(OpcUa_Decoder*, char*, OpcUa_Double**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadStringArray)(OpcUa_Decoder*, char*, OpcUa_String**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadDateTimeArray)(OpcUa_Decoder*, char*, OpcUa_DateTime**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadGuidArray)(OpcUa_Decoder*, char*, OpcUa_Guid**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadByteStringArray)(OpcUa_Decoder*, char*, OpcUa_ByteString**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadXmlElementArray)(OpcUa_Decoder*, char*, OpcUa_ByteString**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadNodeIdArray)(OpcUa_Decoder*, char*, OpcUa_NodeId**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadExpandedNodeIdArray)(OpcUa_Decoder*, char*, OpcUa_ExpandedNodeId**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadStatusCodeArray)(OpcUa_Decoder*, char*, OpcUa_StatusCode**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadDiagnosticInfoArray)(OpcUa_Decoder*, char*, OpcUa_DiagnosticInfo**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadLocalizedTextArray)(OpcUa_Decoder*, char*, OpcUa_LocalizedText**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadQualifiedNameArray)(OpcUa_Decoder*, char*, OpcUa_QualifiedName**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadExtensionObjectArray)(OpcUa_Decoder*, char*, OpcUa_ExtensionObject**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadDataValueArray)(OpcUa_Decoder*, char*, OpcUa_DataValue**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadVariantArray)(OpcUa_Decoder*, char*, OpcUa_Variant**, OpcUa_Int32*);
    // Takes the type record first, then the untyped array and count out-parameters.
    OpcUa_StatusCode (*ReadEncodeableArray)(OpcUa_Decoder*, char*, OpcUa_EncodeableType*, OpcUa_Void**, OpcUa_Int32*);
    OpcUa_StatusCode (*ReadEnumeratedArray)(OpcUa_Decoder*, char*, OpcUa_EnumeratedType*, OpcUa_Int32**, OpcUa_Int32*);
    // This placeholder keeps DecodeFields, the last slot, at its offset.
    OpcUa_Void* ReadMessage;
    // Counterpart of WriteFields: it takes the structure description and the structure to fill,
    // with no size parameter.
    OpcUa_StatusCode (*DecodeFields)(OpcUa_Decoder*, const struct OpcUa_StructInfo*, OpcUa_Void*);
};
