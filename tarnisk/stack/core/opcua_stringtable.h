// The namespace table: an ordered list of namespace URIs whose position is
// the namespace index. Not locked: a table is used by one thread at a time
// (the global one is filled at start-up and read afterwards).
#pragma once

#include "opcua_statuscodes.h"
#include "opcua_string.h"

struct OpcUa_StringTable
{
    OpcUa_UInt32  Count;
    OpcUa_UInt32  Length;   // capacity
    OpcUa_String* Values;
};

// All zero. NULL is ignored.
OpcUa_Void OpcUa_StringTable_Initialize(OpcUa_StringTable* pTable);
// Clears every string, frees the array, all zero. NULL is ignored.
OpcUa_Void OpcUa_StringTable_Clear(OpcUa_StringTable* pTable);

// Makes room for at least `count` more entries (new entries initialised).
// BadInvalidArgument; BadOutOfMemory (table unchanged).
[[nodiscard]] OpcUa_StatusCode OpcUa_StringTable_EnsureCapacity(OpcUa_StringTable* pTable, OpcUa_UInt32 count);

// Appends each text of the NULL-terminated array: an owned copy with `copy`,
// else attached read-only (the texts must then outlive the table).
// BadInvalidArgument; BadOutOfMemory (the table keeps its earlier entries).
[[nodiscard]] OpcUa_StatusCode OpcUa_StringTable_AddStrings(OpcUa_StringTable* pTable, const OpcUa_CharA** ppTexts,
                                                            OpcUa_Boolean copy);

// Appends owned copies of `count` strings; no array or count 0: Good.
// BadInvalidArgument; BadOutOfMemory (the table keeps its earlier entries).
[[nodiscard]] OpcUa_StatusCode OpcUa_StringTable_AddStringTable(OpcUa_StringTable* pTable,
                                                                const OpcUa_String* pStrings, OpcUa_UInt32 count);

// Index of the first entry equal to the string (exact, case-sensitive).
// None: *pIndex = 0xFFFFFFFF and BadNotFound. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_StringTable_Find(const OpcUa_StringTable* pTable, const OpcUa_String* pString,
                                                      OpcUa_UInt32* pIndex);

// *pString (initialised first) becomes a read-only view of the entry at
// `index`; the table must outlive it. GoodNoData for an index below 0 or not
// below Count. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_StringTable_Get(const OpcUa_StringTable* pTable, OpcUa_Int32 index,
                                                     OpcUa_String* pString);
