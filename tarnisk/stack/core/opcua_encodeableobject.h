// Encodeable structure types: the type record that describes one structure
// type (its name, ids and five operations), the table in which the stack
// registers every type and finds it again by any of its ids, and the
// creation and deletion of instances.
#pragma once

#include "opcua_mutex.h"
#include "opcua_statuscodes.h"

struct OpcUa_Encoder;
struct OpcUa_Decoder;
struct OpcUa_ExtensionObject;

typedef OpcUa_Void (OpcUa_EncodeableObject_PfnInitialize)(OpcUa_Void* pValue);
typedef OpcUa_Void (OpcUa_EncodeableObject_PfnClear)(OpcUa_Void* pValue);
typedef OpcUa_StatusCode (OpcUa_EncodeableObject_PfnGetSize)(OpcUa_Void* pValue, OpcUa_Encoder* pEncoder,
                                                             OpcUa_Int32* pSize);
typedef OpcUa_StatusCode (OpcUa_EncodeableObject_PfnEncode)(OpcUa_Void* pValue, OpcUa_Encoder* pEncoder);
typedef OpcUa_StatusCode (OpcUa_EncodeableObject_PfnDecode)(OpcUa_Void* pValue, OpcUa_Decoder* pDecoder);

// One structure type. Constant records; the field order is fixed.
struct OpcUa_EncodeableType
{
    const OpcUa_CharA*                    TypeName;            // "EndpointDescription"
    OpcUa_UInt32                          TypeId;              // numeric data type id
    OpcUa_UInt32                          BinaryEncodingTypeId;
    OpcUa_UInt32                          XmlEncodingTypeId;   // indexed only; nothing encodes XML
    const OpcUa_CharA*                    NamespaceUri;        // NULL: namespace 0
    OpcUa_UInt32                          AllocationSize;      // bytes of one instance
    OpcUa_EncodeableObject_PfnInitialize* Initialize;          // empty state; never fails
    OpcUa_EncodeableObject_PfnClear*      Clear;               // frees, leaves initialised
    OpcUa_EncodeableObject_PfnGetSize*    GetSize;             // encoded size, nothing written
    OpcUa_EncodeableObject_PfnEncode*     Encode;
    OpcUa_EncodeableObject_PfnDecode*     Decode;
};

// Order of two types: TypeId, then the namespace URI (same pointer or both
// NULL equal; both given: exact text order; only a's given: a after b).
// NULL a: -1 when b is given, 1 when both are NULL; NULL b with a given: 1.
OpcUa_Int32 OpcUa_EncodeableType_Compare(const OpcUa_EncodeableType* a, const OpcUa_EncodeableType* b);

struct OpcUa_EncodeableTypeTableEntry
{
    OpcUa_UInt32          TypeId;        // one non-zero id of the type
    OpcUa_CharA*          NamespaceUri;  // the type's namespace URI
    OpcUa_Boolean         FreeUri;       // the entry owns NamespaceUri
    OpcUa_EncodeableType* Type;          // into the table's Entries
};

// The type table. Lookups return pointers to the table's own copies of the
// records, valid until the next AddTypes or Delete: types are compared by
// id, never by pointer. The mutex makes AddTypes and Find thread-safe.
struct OpcUa_EncodeableTypeTable
{
    OpcUa_Int32                     Count;
    OpcUa_EncodeableType*           Entries;
    OpcUa_Int32                     IndexCount;
    OpcUa_EncodeableTypeTableEntry* Index;    // sorted by id, then URI
    OpcUa_Mutex                     Mutex;
};

// The stack's type table: empty until the proxy stub's start-up fills it
// with every known type (and its last shut-down empties it again); read by
// the codec helpers OpcUa_EncodeableObject_Encode and _Decode.
extern OpcUa_EncodeableTypeTable OpcUa_ProxyStub_g_EncodeableTypes;

// An empty table with its mutex. BadInvalidArgument for NULL; the mutex
// failure (table then empty without mutex).
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableTypeTable_Create(OpcUa_EncodeableTypeTable* pTable);

// Deletes the mutex and frees the copies, the index and owned URIs; the
// table is empty afterwards. NULL is ignored. No other thread may use it.
OpcUa_Void OpcUa_EncodeableTypeTable_Delete(OpcUa_EncodeableTypeTable* pTable);

// Registers copies of the NULL-terminated array of type records and rebuilds
// the index (one entry per non-zero id). BadInvalidArgument for NULL;
// BadOutOfMemory leaves the table exactly as it was. An empty array: Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableTypeTable_AddTypes(OpcUa_EncodeableTypeTable* pTable,
                                                                  OpcUa_EncodeableType** ppTypes);

// Finds the type with the id (any of its three) in the namespace (NULL:
// namespace 0, matched exactly). *ppType set NULL first. Good with the type;
// Good with NULL for a table without types; GoodNoData with NULL when no type
// has the id. BadInvalidArgument for a NULL table or out.
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableTypeTable_Find(OpcUa_EncodeableTypeTable* pTable, OpcUa_UInt32 typeId,
                                                              const OpcUa_CharA* namespaceUri,
                                                              OpcUa_EncodeableType** ppType);

// A new instance of the type: AllocationSize bytes, initialised by the type.
// *ppObject set NULL first. BadInvalidArgument, BadOutOfMemory. Free with
// OpcUa_EncodeableObject_Delete.
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableObject_Create(const OpcUa_EncodeableType* pType,
                                                             OpcUa_Void** ppObject);

// Clears the instance through its type (when a type is given), frees it and
// sets *ppObject NULL. NULL holder or NULL instance: nothing.
OpcUa_Void OpcUa_EncodeableObject_Delete(const OpcUa_EncodeableType* pType, OpcUa_Void** ppObject);

// Initialises the extension object and makes it hold a new instance of the
// type (encoding "encodeable object"); the instance is also returned in
// *ppObject and is owned by the extension object. BadInvalidArgument,
// BadOutOfMemory (extension object left initialised, *ppObject NULL).
[[nodiscard]] OpcUa_StatusCode OpcUa_EncodeableObject_CreateExtension(const OpcUa_EncodeableType* pType,
                                                                      OpcUa_ExtensionObject* pExtension,
                                                                      OpcUa_Void** ppObject);
