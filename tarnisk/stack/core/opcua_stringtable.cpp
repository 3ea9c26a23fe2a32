/*
 * Keeps a growable array of OpcUa_String records in which Length counts the initialised slots and
 * Count the used ones. Every add first calls EnsureCapacity, which reallocates to exactly Count +
 * needed slots and initialises the new ones. The add then fills slots from Count upward and
 * advances Count only once all succeed. Find compares whole strings in order, and Get returns a
 * non-owning view, so the table must outlive what Get hands out. Clear releases each slot's owned
 * text and then the array.
 */
#include "opcua_stringtable.h"

#include <cstring>

#include "opcua_memory.h"

OpcUa_Void OpcUa_StringTable_Initialize(OpcUa_StringTable* pTable)
{
    if (pTable != nullptr)
    {
        std::memset(pTable, 0, sizeof(*pTable));
    }
}

OpcUa_Void OpcUa_StringTable_Clear(OpcUa_StringTable* pTable)
{
    if (pTable == nullptr)
    {
        return;
    }
    // Every slot up to Length is cleared, including spare ones; those are initialised and hold no
    // data.
    for (OpcUa_UInt32 i = 0; i < pTable->Length; ++i)
    {
        OpcUa_String_Clear(&pTable->Values[i]);
    }
    OpcUa_Memory_Free(pTable->Values);
    std::memset(pTable, 0, sizeof(*pTable));
}

OpcUa_StatusCode OpcUa_StringTable_EnsureCapacity(OpcUa_StringTable* pTable, OpcUa_UInt32 count)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    // Count never exceeds Length, so this unsigned subtraction cannot wrap.
    if (pTable->Length - pTable->Count >= count)
    {
        return OpcUa_Good;
    }
    // The array grows to exactly Count + count slots, computed in 64 bits. For example, Count 3,
    // Length 4 and count 5 give 8 slots.
    OpcUa_UInt64 capacity = static_cast<OpcUa_UInt64>(pTable->Count) + count;
    OpcUa_UInt64 bytes = capacity * sizeof(OpcUa_String);
    if (bytes > 0xFFFFFFFFu)
    {
        return OpcUa_BadOutOfMemory;
    }
    auto* values = static_cast<OpcUa_String*>(OpcUa_Memory_ReAlloc(pTable->Values, static_cast<OpcUa_UInt32>(bytes)));
    OpcUa_ReturnErrorIfAllocFailed(values);
    // Only the new slots from the old Length up are initialised; existing records come across with
    // the reallocation.
    for (OpcUa_UInt64 i = pTable->Length; i < capacity; ++i)
    {
        OpcUa_String_Initialize(&values[i]);
    }
    pTable->Values = values;
    pTable->Length = static_cast<OpcUa_UInt32>(capacity);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_StringTable_AddStrings(OpcUa_StringTable* pTable, const OpcUa_CharA** ppTexts,
                                              OpcUa_Boolean copy)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    OpcUa_ReturnErrorIfArgumentNull(ppTexts);
    OpcUa_UInt32 n = 0;
    // The text list ends at the first NULL entry; with no entries, n is 0 and nothing is added.
    while (ppTexts[n] != nullptr)
    {
        ++n;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_StringTable_EnsureCapacity(pTable, n));
    for (OpcUa_UInt32 i = 0; i < n; ++i)
    {
        OpcUa_String* entry = &pTable->Values[pTable->Count + i];
        OpcUa_StatusCode status = copy ? OpcUa_String_AttachCopy(entry, ppTexts[i])
                                       : OpcUa_String_AttachReadOnly(entry, ppTexts[i]);
        if (OpcUa_IsBad(status))
        {
            // On failure every slot from Count on is cleared. This undoes the entries attached so
            // far and leaves Count unchanged.
            for (OpcUa_UInt32 j = pTable->Count; j < pTable->Length; ++j)
            {
                OpcUa_String_Clear(&pTable->Values[j]);
            }
            return status;
        }
    }
    pTable->Count += n;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_StringTable_AddStringTable(OpcUa_StringTable* pTable, const OpcUa_String* pStrings,
                                                  OpcUa_UInt32 count)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    if (pStrings == nullptr || count == 0)
    {
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_StringTable_EnsureCapacity(pTable, count));
    for (OpcUa_UInt32 i = 0; i < count; ++i)
    {
        // Each entry becomes an owned copy, so the table no longer depends on pStrings afterwards.
        // A null input record leaves its slot initialised.
        OpcUa_StatusCode status = OpcUa_String_StrnCpy(&pTable->Values[pTable->Count + i], &pStrings[i],
                                                       OpcUa_String_All);
        if (OpcUa_IsBad(status))
        {
            for (OpcUa_UInt32 j = pTable->Count; j < pTable->Length; ++j)
            {
                OpcUa_String_Clear(&pTable->Values[j]);
            }
            return status;
        }
    }
    pTable->Count += count;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_StringTable_Find(const OpcUa_StringTable* pTable, const OpcUa_String* pString,
                                        OpcUa_UInt32* pIndex)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    OpcUa_ReturnErrorIfArgumentNull(pString);
    OpcUa_ReturnErrorIfArgumentNull(pIndex);
    for (OpcUa_UInt32 i = 0; i < pTable->Count; ++i)
    {
        // Unbounded compare: equal length and equal bytes, never a prefix.
        if (OpcUa_String_StrnCmp(&pTable->Values[i], pString, OpcUa_String_All, OpcUa_False) == 0)
        {
            *pIndex = i;
            return OpcUa_Good;
        }
    }
    *pIndex = 0xFFFFFFFFu;
    return OpcUa_BadNotFound;
}

OpcUa_StatusCode OpcUa_StringTable_Get(const OpcUa_StringTable* pTable, OpcUa_Int32 index, OpcUa_String* pString)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    OpcUa_ReturnErrorIfArgumentNull(pString);
    // The output is initialised before the range check, so an out-of-range index returns
    // GoodNoData with a record holding no data.
    OpcUa_String_Initialize(pString);
    if (index < 0 || static_cast<OpcUa_UInt32>(index) >= pTable->Count)
    {
        return OpcUa_GoodNoData;
    }
    // The result borrows the table's text with the owner flag clear. Clearing it frees nothing,
    // and it stays valid only while the table entry is unchanged.
    return OpcUa_String_ShallowCopy(pString, &pTable->Values[index]);
}
