// The OPC UA built-in types that are records: byte strings, node ids,
// qualified names, localized texts, diagnostic infos, extension objects,
// variants and data values, each with initialise, clear, compare and deep
// copy. Strings are opcua_string.h; DateTime and OpcUa_Guid opcua_p_types.h
// with their services in opcua_datetime.h and opcua_guid.h.
//
// Rules for every type here:
//  - Initialize never fails and never allocates; NULL is ignored.
//  - Clear frees everything the record owns and leaves it reusable; NULL is
//    ignored.
//  - Compare returns 0 for equal, and 0 for the same pointer (NULL with NULL
//    included); a NULL on one side gives 1.
//  - CopyTo(source, destination) is deep. The destination must own nothing
//    (initialised, cleared or fresh memory): it is overwritten, not freed. On
//    any failure the destination is left cleared and the failure returned.
// Records are used by one thread at a time.
#pragma once

#include "opcua_p_types.h"
#include "opcua_statuscodes.h"
#include "opcua_string.h"

// ---- ByteString (length -1 null, 0 empty; Data owned) ----
OpcUa_Void OpcUa_ByteString_Initialize(OpcUa_ByteString* pValue);
OpcUa_Void OpcUa_ByteString_Clear(OpcUa_ByteString* pValue);
// Lengths differ: their difference; equal positive lengths: memcmp order;
// otherwise 0 (two null byte strings are equal; empty vs null differ).
OpcUa_Int32 OpcUa_ByteString_Compare(const OpcUa_ByteString* a, const OpcUa_ByteString* b);
// BadInvalidArgument for NULL; BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_ByteString_CopyTo(const OpcUa_ByteString* pSource,
                                                       OpcUa_ByteString* pDestination);
// Appends the first `length` bytes of the source (length <= 0: all of it) to
// the destination. BadInvalidArgument: a NULL argument, source and
// destination the same record, a destination that is null or empty, a source
// with nothing to append, a length above the source's length, or a result
// longer than 2^31 - 1 bytes. BadOutOfMemory. The destination is unchanged on
// failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_ByteString_Concatenate(const OpcUa_ByteString* pSource,
                                                            OpcUa_ByteString* pDestination, OpcUa_Int32 length);

struct OpcUa_EncodeableType;

// ---- Built-in type ids (the OPC UA numbering; the Variant type byte) ----
inline constexpr OpcUa_Byte OpcUa_BuiltInType_Null = 0;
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
inline constexpr OpcUa_Byte OpcUa_BuiltInType_DiagnosticInfo = 25;

typedef OpcUa_ByteString OpcUa_XmlElement;

// ---- NodeId ----
inline constexpr OpcUa_UInt16 OpcUa_IdentifierType_Numeric = 0;
inline constexpr OpcUa_UInt16 OpcUa_IdentifierType_String = 1;
inline constexpr OpcUa_UInt16 OpcUa_IdentifierType_Guid = 2;
inline constexpr OpcUa_UInt16 OpcUa_IdentifierType_Opaque = 3;

struct OpcUa_NodeId
{
    OpcUa_UInt16 IdentifierType;
    OpcUa_UInt16 NamespaceIndex;
    union
    {
        OpcUa_UInt32     Numeric;
        OpcUa_String     String;
        OpcUa_Guid*      Guid;       // owned; NULL allowed
        OpcUa_ByteString ByteString; // opaque
    } Identifier;
};

OpcUa_Void OpcUa_NodeId_Initialize(OpcUa_NodeId* pValue);
OpcUa_Void OpcUa_NodeId_Clear(OpcUa_NodeId* pValue);
// Identifier type, namespace, then the identifier (numbers by difference,
// strings case-sensitively, GUIDs bytewise, opaque ids as byte strings); an
// unknown identifier type gives 1.
OpcUa_Int32 OpcUa_NodeId_Compare(const OpcUa_NodeId* a, const OpcUa_NodeId* b);
// BadInvalidArgument also for an unknown identifier type.
[[nodiscard]] OpcUa_StatusCode OpcUa_NodeId_CopyTo(const OpcUa_NodeId* pSource, OpcUa_NodeId* pDestination);
// True for NULL, and in namespace 0 for numeric 0, an empty or null string, a
// NULL or all-zero GUID, an empty opaque id and an unknown identifier type.
OpcUa_Boolean OpcUa_NodeId_IsNull(const OpcUa_NodeId* pValue);

// ---- ExpandedNodeId ----
struct OpcUa_ExpandedNodeId
{
    OpcUa_NodeId NodeId;
    OpcUa_String NamespaceUri;
    OpcUa_UInt32 ServerIndex;
};

OpcUa_Void OpcUa_ExpandedNodeId_Initialize(OpcUa_ExpandedNodeId* pValue);
OpcUa_Void OpcUa_ExpandedNodeId_Clear(OpcUa_ExpandedNodeId* pValue);
OpcUa_Int32 OpcUa_ExpandedNodeId_Compare(const OpcUa_ExpandedNodeId* a, const OpcUa_ExpandedNodeId* b);
[[nodiscard]] OpcUa_StatusCode OpcUa_ExpandedNodeId_CopyTo(const OpcUa_ExpandedNodeId* pSource,
                                                           OpcUa_ExpandedNodeId* pDestination);
// True for NULL; with a namespace URI of characters false, else the node id
// decides (the server index is not considered).
OpcUa_Boolean OpcUa_ExpandedNodeId_IsNull(const OpcUa_ExpandedNodeId* pValue);

// ---- QualifiedName ----
struct OpcUa_QualifiedName
{
    OpcUa_UInt16 NamespaceIndex;
    OpcUa_String Name;
};

OpcUa_Void OpcUa_QualifiedName_Initialize(OpcUa_QualifiedName* pValue);
OpcUa_Void OpcUa_QualifiedName_Clear(OpcUa_QualifiedName* pValue);
OpcUa_Int32 OpcUa_QualifiedName_Compare(const OpcUa_QualifiedName* a, const OpcUa_QualifiedName* b);
[[nodiscard]] OpcUa_StatusCode OpcUa_QualifiedName_CopyTo(const OpcUa_QualifiedName* pSource,
                                                          OpcUa_QualifiedName* pDestination);

// ---- LocalizedText ----
struct OpcUa_LocalizedText
{
    OpcUa_String Locale;
    OpcUa_String Text;
};

OpcUa_Void OpcUa_LocalizedText_Initialize(OpcUa_LocalizedText* pValue);
OpcUa_Void OpcUa_LocalizedText_Clear(OpcUa_LocalizedText* pValue);
OpcUa_Int32 OpcUa_LocalizedText_Compare(const OpcUa_LocalizedText* a, const OpcUa_LocalizedText* b);
[[nodiscard]] OpcUa_StatusCode OpcUa_LocalizedText_CopyTo(const OpcUa_LocalizedText* pSource,
                                                          OpcUa_LocalizedText* pDestination);

// ---- DiagnosticInfo ----
struct OpcUa_DiagnosticInfo
{
    OpcUa_Int32           SymbolicId;        // indexes into the string table, -1 absent
    OpcUa_Int32           NamespaceUri;
    OpcUa_Int32           Locale;
    OpcUa_Int32           LocalizedText;
    OpcUa_String          AdditionalInfo;
    OpcUa_StatusCode      InnerStatusCode;
    OpcUa_DiagnosticInfo* InnerDiagnosticInfo; // owned; NULL absent
};

// All zero with the four indexes -1.
OpcUa_Void OpcUa_DiagnosticInfo_Initialize(OpcUa_DiagnosticInfo* pValue);
// Frees the additional info and the inner chain; the record is then as
// initialised (indexes -1), so it encodes as an absent diagnostic info.
OpcUa_Void OpcUa_DiagnosticInfo_Clear(OpcUa_DiagnosticInfo* pValue);
OpcUa_Int32 OpcUa_DiagnosticInfo_Compare(const OpcUa_DiagnosticInfo* a, const OpcUa_DiagnosticInfo* b);
[[nodiscard]] OpcUa_StatusCode OpcUa_DiagnosticInfo_CopyTo(const OpcUa_DiagnosticInfo* pSource,
                                                           OpcUa_DiagnosticInfo* pDestination);

// ---- ExtensionObject ----
inline constexpr OpcUa_Int32 OpcUa_ExtensionObjectEncoding_None = 0;
inline constexpr OpcUa_Int32 OpcUa_ExtensionObjectEncoding_Binary = 1;
inline constexpr OpcUa_Int32 OpcUa_ExtensionObjectEncoding_Xml = 2;
inline constexpr OpcUa_Int32 OpcUa_ExtensionObjectEncoding_EncodeableObject = 3;

struct OpcUa_ExtensionObject
{
    OpcUa_ExpandedNodeId TypeId;
    OpcUa_Int32          Encoding;
    union
    {
        OpcUa_ByteString Binary; // encoding 1
        OpcUa_XmlElement Xml;    // encoding 2
        struct
        {
            OpcUa_Void*           Object; // owned, an instance of Type
            OpcUa_EncodeableType* Type;
        } EncodeableObject;      // encoding 3
    } Body;
    OpcUa_Int32 BodySize;
};

OpcUa_Void OpcUa_ExtensionObject_Initialize(OpcUa_ExtensionObject* pValue);
// Encoding 3: the object is deleted through its type.
OpcUa_Void OpcUa_ExtensionObject_Clear(OpcUa_ExtensionObject* pValue);
// A new initialised heap extension object. BadInvalidArgument, BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_ExtensionObject_Create(OpcUa_ExtensionObject** ppValue);
// Clears and frees a heap extension object and sets the holder NULL; NULL
// holder or record: nothing.
OpcUa_Void OpcUa_ExtensionObject_Delete(OpcUa_ExtensionObject** ppValue);
// Type ids, encoding, body size, then the byte-string bodies; two decoded
// objects (encoding 3) never compare equal (1).
OpcUa_Int32 OpcUa_ExtensionObject_Compare(const OpcUa_ExtensionObject* a, const OpcUa_ExtensionObject* b);
// BadNotSupported for a decoded object (encoding 3), BadInvalidArgument for
// an unknown encoding; the destination is then cleared.
[[nodiscard]] OpcUa_StatusCode OpcUa_ExtensionObject_CopyTo(const OpcUa_ExtensionObject* pSource,
                                                            OpcUa_ExtensionObject* pDestination);

// ---- Variant and DataValue ----
struct OpcUa_DataValue;
struct OpcUa_Variant;

inline constexpr OpcUa_Byte OpcUa_VariantArrayType_Scalar = 0;
inline constexpr OpcUa_Byte OpcUa_VariantArrayType_Array = 1;
inline constexpr OpcUa_Byte OpcUa_VariantArrayType_Matrix = 2;

// Elements of an array, stored by value (a Guid array holds 16-byte GUIDs,
// a Variant array whole Variant records, and so on).
union OpcUa_VariantArrayUnion
{
    OpcUa_Void*            Array;
    OpcUa_Boolean*         BooleanArray;
    OpcUa_SByte*           SByteArray;
    OpcUa_Byte*            ByteArray;
    OpcUa_Int16*           Int16Array;
    OpcUa_UInt16*          UInt16Array;
    OpcUa_Int32*           Int32Array;
    OpcUa_UInt32*          UInt32Array;
    OpcUa_Int64*           Int64Array;
    OpcUa_UInt64*          UInt64Array;
    OpcUa_Float*           FloatArray;
    OpcUa_Double*          DoubleArray;
    OpcUa_String*          StringArray;
    OpcUa_DateTime*        DateTimeArray;
    OpcUa_Guid*            GuidArray;
    OpcUa_ByteString*      ByteStringArray;
    OpcUa_XmlElement*      XmlElementArray;
    OpcUa_NodeId*          NodeIdArray;
    OpcUa_ExpandedNodeId*  ExpandedNodeIdArray;
    OpcUa_StatusCode*      StatusCodeArray;
    OpcUa_QualifiedName*   QualifiedNameArray;
    OpcUa_LocalizedText*   LocalizedTextArray;
    OpcUa_ExtensionObject* ExtensionObjectArray;
    OpcUa_DataValue*       DataValueArray;
    OpcUa_Variant*         VariantArray;
};

struct OpcUa_VariantArrayValue
{
    OpcUa_Int32             Length;
    OpcUa_VariantArrayUnion Value;   // owned
};

struct OpcUa_VariantMatrixValue
{
    OpcUa_Int32             NoOfDimensions;
    OpcUa_Int32*            Dimensions; // owned
    OpcUa_VariantArrayUnion Value;      // owned; product of the dimensions elements
};

// A scalar value: numbers by value, strings and byte strings embedded, the
// other records through an owned heap pointer.
union OpcUa_VariantUnion
{
    OpcUa_Boolean            Boolean;
    OpcUa_SByte              SByte;
    OpcUa_Byte               Byte;
    OpcUa_Int16              Int16;
    OpcUa_UInt16             UInt16;
    OpcUa_Int32              Int32;
    OpcUa_UInt32             UInt32;
    OpcUa_Int64              Int64;
    OpcUa_UInt64             UInt64;
    OpcUa_Float              Float;
    OpcUa_Double             Double;
    OpcUa_DateTime           DateTime;
    OpcUa_String             String;
    OpcUa_Guid*              Guid;
    OpcUa_ByteString         ByteString;
    OpcUa_XmlElement         XmlElement;
    OpcUa_NodeId*            NodeId;
    OpcUa_ExpandedNodeId*    ExpandedNodeId;
    OpcUa_StatusCode         StatusCode;
    OpcUa_QualifiedName*     QualifiedName;
    OpcUa_LocalizedText*     LocalizedText;
    OpcUa_ExtensionObject*   ExtensionObject;
    OpcUa_DataValue*         DataValue;
    OpcUa_VariantArrayValue  Array;
    OpcUa_VariantMatrixValue Matrix;
};

struct OpcUa_Variant
{
    OpcUa_Byte         Datatype;   // built-in type id 0..24
    OpcUa_Byte         ArrayType;  // scalar, array or matrix
    OpcUa_UInt16       Reserved;
    OpcUa_VariantUnion Value;
};

struct OpcUa_DataValue
{
    OpcUa_Variant    Value;
    OpcUa_StatusCode StatusCode;
    OpcUa_DateTime   SourceTimestamp;
    OpcUa_DateTime   ServerTimestamp;
    OpcUa_UInt16     SourcePicoseconds;
    OpcUa_UInt16     ServerPicoseconds;
};

OpcUa_Void OpcUa_Variant_Initialize(OpcUa_Variant* pValue);
// Frees the value by type and array type, then zeroes the whole record. An
// unknown array type frees nothing.
OpcUa_Void OpcUa_Variant_Clear(OpcUa_Variant* pValue);
// Type, array type, then the value; arrays by count then element by element;
// matrices by element count then elements (dimensions are not compared).
OpcUa_Int32 OpcUa_Variant_Compare(const OpcUa_Variant* a, const OpcUa_Variant* b);
[[nodiscard]] OpcUa_StatusCode OpcUa_Variant_CopyTo(const OpcUa_Variant* pSource, OpcUa_Variant* pDestination);

OpcUa_Void OpcUa_DataValue_Initialize(OpcUa_DataValue* pValue);
OpcUa_Void OpcUa_DataValue_Clear(OpcUa_DataValue* pValue);
// Status code, server timestamp, server picoseconds, source timestamp,
// source picoseconds (each bytewise in memory order), then the value.
OpcUa_Int32 OpcUa_DataValue_Compare(const OpcUa_DataValue* a, const OpcUa_DataValue* b);
[[nodiscard]] OpcUa_StatusCode OpcUa_DataValue_CopyTo(const OpcUa_DataValue* pSource, OpcUa_DataValue* pDestination);

// ---- Helpers by built-in type id ----
// In-memory size of one array element of the type (1..25), 0 for others.
OpcUa_UInt32 OpcUa_BuiltInType_GetElementSize(OpcUa_UInt16 type);
// Frees a scalar value of the type.
OpcUa_Void OpcUa_VariantUnion_Clear(OpcUa_UInt16 type, OpcUa_VariantUnion* pValue);
// Clears `count` elements in place and frees the array. NULL array: nothing.
OpcUa_Void OpcUa_VariantArray_Clear(OpcUa_UInt16 type, OpcUa_Int32 count, OpcUa_Void* pArray);
// *ppArray = count zero-filled elements (NULL for count 0). BadInvalidArgument
// for a type outside 1..24, a negative count or a NULL out; BadOutOfMemory
// also when the size overflows.
[[nodiscard]] OpcUa_StatusCode OpcUa_VariantArray_Allocate(OpcUa_UInt16 type, OpcUa_Int32 count,
                                                           OpcUa_Void** ppArray);
// Deep copy of a scalar (the destination owns nothing yet).
[[nodiscard]] OpcUa_StatusCode OpcUa_VariantUnion_CopyTo(OpcUa_UInt16 type, const OpcUa_VariantUnion* pSource,
                                                         OpcUa_VariantUnion* pDestination);
// Deep copy of `count` elements into an allocated, zero-filled array; the
// first failure is returned (earlier elements stay for the caller to clear).
[[nodiscard]] OpcUa_StatusCode OpcUa_VariantArray_CopyTo(OpcUa_UInt16 type, OpcUa_Int32 count,
                                                         const OpcUa_Void* pSource, OpcUa_Void* pDestination);
OpcUa_Int32 OpcUa_VariantUnion_Compare(OpcUa_UInt16 type, const OpcUa_VariantUnion* a, const OpcUa_VariantUnion* b);
OpcUa_Int32 OpcUa_VariantArray_Compare(OpcUa_UInt16 type, OpcUa_Int32 count, const OpcUa_Void* a,
                                       const OpcUa_Void* b);
// Product of the dimension lengths; 0 for NULL, no dimensions, no list, a
// negative length or a product above 2^31 - 1.
OpcUa_Int32 OpcUa_VariantMatrix_GetElementCount(const OpcUa_VariantMatrixValue* pMatrix);
