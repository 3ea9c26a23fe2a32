// The one rule by which every encodeable structure is initialised, cleared,
// sized, encoded and decoded. The generated code (generate_types.py) describes
// each structure by a table of its fields; the per-type operations
// (OpcUa_<Type>_Initialize ... _Decode) hand that table to these functions.
#pragma once

#include <atomic>

#include "opcua_types_deps.h"

// Field kinds: the 25 built-in types in the order of the encoder and decoder
// slots, then a nested structure and an enumeration.
enum OpcUa_FieldKind : OpcUa_Byte
{
    OpcUa_FieldKind_Boolean = 0,
    OpcUa_FieldKind_SByte,
    OpcUa_FieldKind_Byte,
    OpcUa_FieldKind_Int16,
    OpcUa_FieldKind_UInt16,
    OpcUa_FieldKind_Int32,
    OpcUa_FieldKind_UInt32,
    OpcUa_FieldKind_Int64,
    OpcUa_FieldKind_UInt64,
    OpcUa_FieldKind_Float,
    OpcUa_FieldKind_Double,
    OpcUa_FieldKind_String,
    OpcUa_FieldKind_DateTime,
    OpcUa_FieldKind_Guid,
    OpcUa_FieldKind_ByteString,
    OpcUa_FieldKind_XmlElement,
    OpcUa_FieldKind_NodeId,
    OpcUa_FieldKind_ExpandedNodeId,
    OpcUa_FieldKind_StatusCode,
    OpcUa_FieldKind_DiagnosticInfo,
    OpcUa_FieldKind_LocalizedText,
    OpcUa_FieldKind_QualifiedName,
    OpcUa_FieldKind_ExtensionObject,
    OpcUa_FieldKind_DataValue,
    OpcUa_FieldKind_Variant,
    OpcUa_FieldKind_Encodeable,
    OpcUa_FieldKind_Enumerated
};

// One field of a structure. An array field is an Int32 count at CountOffset
// followed by a pointer to the elements at Offset.
struct OpcUa_FieldInfo
{
    const char* Name;                        // passed to the codec
    OpcUa_FieldKind Kind;
    OpcUa_Boolean IsArray;
    OpcUa_UInt32 Offset;                     // of the value, or of the element pointer
    OpcUa_UInt32 CountOffset;                // of the element count (arrays only)
    const OpcUa_EncodeableType* Type;        // nested structure's record (Encodeable only)
    const OpcUa_EnumeratedType* Enumeration; // enumeration's record (Enumerated only)
};

struct OpcUa_StructInfo
{
    const OpcUa_FieldInfo* Fields;           // in memory and wire order
    OpcUa_UInt32 FieldCount;
    // Optional (all three set or none): the structure's size and a buffer of
    // that size where Initialize keeps the initial state once made, so that
    // later ones copy it in one piece. ImageState: 0 not made, 1 being made,
    // 2 ready.
    OpcUa_UInt32 Size;
    OpcUa_Byte* Image;
    std::atomic<OpcUa_Byte>* ImageState;
};

// Puts every field of the structure at a_pValue into its initial state
// (numbers 0, built-ins through their Initialize, nested structures through
// theirs, arrays count 0 and pointer NULL). Allocates nothing; NULL ignored.
void OpcUa_TypeRule_Initialize(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue);

// Frees what the fields own (array elements while the index is below the
// count and the pointer is set, then the block) and leaves the structure as
// Initialize does, so it may be cleared again or reused. NULL ignored.
void OpcUa_TypeRule_Clear(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue);

// Stores in *a_pSize the number of bytes Encode would write, by calling every
// field's encoder slot in size mode. NULL value, encoder or size: 0x80AB0000
// and *a_pSize untouched. A Bad status of a field is returned unchanged with
// *a_pSize -1; a total above the Int32 range gives 0x80060000 with -1.
// Otherwise the last field's status with its low 16 bits cleared.
OpcUa_StatusCode OpcUa_TypeRule_GetSize(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                        OpcUa_Encoder* a_pEncoder, OpcUa_Int32* a_pSize);

// Writes every field through its encoder slot. NULL value or encoder:
// 0x80AB0000. The first Bad status is returned unchanged and the fields after
// it are not written; otherwise the last status with its low 16 bits cleared.
OpcUa_StatusCode OpcUa_TypeRule_Encode(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                       OpcUa_Encoder* a_pEncoder);

// Initialises the structure (without clearing it first: it must own nothing)
// and reads every field through its decoder slot. NULL value or decoder:
// 0x80AB0000, structure untouched. On the first Bad status the structure is
// cleared back to its initial state and the status returned unchanged;
// otherwise the last status with its low 16 bits cleared.
OpcUa_StatusCode OpcUa_TypeRule_Decode(const OpcUa_StructInfo* a_pInfo, OpcUa_Void* a_pValue,
                                       OpcUa_Decoder* a_pDecoder);

// What the rule and the codecs know of each field kind, in one table indexed
// by the kind: the rule initialises, clears, sizes, encodes and decodes
// fields through it, and the codecs' own field walks take the built-in type
// and the wire width of a kind from it.
struct OpcUa_FieldKindInfo
{
    OpcUa_Byte   BuiltInType; // the built-in type's id (1..25); 0 for Encodeable and Enumerated
    OpcUa_UInt32 ElementSize; // bytes of one value in memory; 0 for Encodeable (the type's AllocationSize)
    OpcUa_UInt32 WireWidth;   // bytes of one value on the wire for fixed-width kinds; 0 for the others
    // Puts one value into its initial state / frees what it owns and leaves
    // it initial.
    void (*Initialize)(const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pElement);
    void (*Clear)(const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pElement);
    // The field through the codec's slot of its kind: the value at a_pPlace,
    // or for arrays the element pointer at a_pPlace and its count.
    OpcUa_StatusCode (*Read)(OpcUa_Decoder* a_pDecoder, const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pPlace);
    OpcUa_StatusCode (*ReadArray)(OpcUa_Decoder* a_pDecoder, const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pPlace,
                                  OpcUa_Int32* a_pCount);
    OpcUa_StatusCode (*Write)(OpcUa_Encoder* a_pEncoder, const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pPlace,
                              OpcUa_Int32* a_pSize);
    OpcUa_StatusCode (*WriteArray)(OpcUa_Encoder* a_pEncoder, const OpcUa_FieldInfo* a_pField, OpcUa_Void* a_pPlace,
                                   OpcUa_Int32 a_iCount, OpcUa_Int32* a_pSize);
};

inline constexpr OpcUa_UInt32 OpcUa_FieldKind_Count = OpcUa_FieldKind_Enumerated + 1;
extern const OpcUa_FieldKindInfo OpcUa_FieldKinds[OpcUa_FieldKind_Count];

// The entry of a kind; NULL for a value outside the enumeration.
inline const OpcUa_FieldKindInfo* OpcUa_FieldKind_Info(OpcUa_UInt32 a_uKind)
{
    return a_uKind < OpcUa_FieldKind_Count ? &OpcUa_FieldKinds[a_uKind] : nullptr;
}

// The wire width of a fixed-width built-in type id, from the table; 0 for
// the others and for ids outside 1..25.
OpcUa_UInt32 OpcUa_BuiltInType_WireWidth(OpcUa_UInt32 a_uType);

// The fast walks. An opened codec may carry a walk of its own over the
// fields of a structure (OpcUa_Decoder::DecodeFields,
// OpcUa_Encoder::WriteFields), set when it is opened and only when every
// slot of its record is the codec's own; the rule then takes it in place of
// the slots, and it must give exactly what the walk through the slots gives:
// the same status, the same bytes read or written (for GetSize the same
// size), before the rule's own final handling (Decode clears on a Bad
// status; all clear the low 16 bits of a good one).
