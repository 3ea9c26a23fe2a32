/*
 * Keeps a table of encodeable structure type records and creates and deletes instances of those
 * types. AddTypes copies the records into one array and then rebuilds a sorted index with one
 * entry per non-zero id, each pointing back into that array. Find binary-searches the index by id
 * and namespace URI. Both run under the table's mutex, so Create must come before them and Delete
 * after all use. The instance helpers allocate AllocationSize bytes and hand initialising and
 * clearing to the type's own function pointers.
 */
#include "opcua_encodeableobject.h"

#include <cstring>

#include "opcua_builtintypes.h"
#include "opcua_memory.h"
#include "opcua_utilities.h"

// A static object, so it starts zeroed; OpcUa_EncodeableTypeTable_Create must run on it before
// AddTypes or Find lock its mutex.
OpcUa_EncodeableTypeTable OpcUa_ProxyStub_g_EncodeableTypes;

namespace {

// URI order of the index: the same pointer (both NULL included) is equal;
// two texts compare exactly; a given URI orders after a missing one.
OpcUa_Int32 CompareUris(const OpcUa_CharA* a, const OpcUa_CharA* b)
{
    // The pointer test comes first, so two NULLs compare equal and strcmp only ever sees two
    // non-NULL texts.
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    return std::strcmp(a, b);
}

// Comparator for both OpcUa_QSort and OpcUa_BSearch. The id is compared before the URI, so all
// entries for one id sit next to each other in the index.
OpcUa_Int32 CompareEntries(const OpcUa_Void* pa, const OpcUa_Void* pb)
{
    const auto* a = static_cast<const OpcUa_EncodeableTypeTableEntry*>(pa);
    const auto* b = static_cast<const OpcUa_EncodeableTypeTableEntry*>(pb);
    if (a->TypeId != b->TypeId)
    {
        return a->TypeId < b->TypeId ? -1 : 1;
    }
    return CompareUris(a->NamespaceUri, b->NamespaceUri);
}

OpcUa_Int32 CountIds(const OpcUa_EncodeableType& t)
{
    // Gives 0 to 3, one for each non-zero id. It must count exactly the ids that the fill loop in
    // AddTypes writes, or the index buffer would be sized wrongly.
    return (t.TypeId != 0 ? 1 : 0) + (t.BinaryEncodingTypeId != 0 ? 1 : 0) + (t.XmlEncodingTypeId != 0 ? 1 : 0);
}

} // namespace

OpcUa_Int32 OpcUa_EncodeableType_Compare(const OpcUa_EncodeableType* a, const OpcUa_EncodeableType* b)
{
    if (a == nullptr) return b != nullptr ? -1 : 1;
    if (b == nullptr) return 1;
    if (a->TypeId != b->TypeId)
    {
        return a->TypeId < b->TypeId ? -1 : 1;
    }
    return CompareUris(a->NamespaceUri, b->NamespaceUri);
}

OpcUa_StatusCode OpcUa_EncodeableTypeTable_Create(OpcUa_EncodeableTypeTable* pTable)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    // The table is zeroed before the mutex is made, so a failing mutex leaves an empty table.
    std::memset(pTable, 0, sizeof(*pTable));
    return OpcUa_Mutex_Create(&pTable->Mutex);
}

OpcUa_Void OpcUa_EncodeableTypeTable_Delete(OpcUa_EncodeableTypeTable* pTable)
{
    if (pTable == nullptr)
    {
        return;
    }
    OpcUa_Mutex_Delete(&pTable->Mutex);
    for (OpcUa_Int32 i = 0; i < pTable->IndexCount; ++i)
    {
        // Only entries flagged as owners free their URI. AddTypes always sets the flag false, so
        // texts from records are never freed here.
        if (pTable->Index[i].FreeUri)
        {
            OpcUa_Memory_Free(pTable->Index[i].NamespaceUri);
        }
    }
    OpcUa_Memory_Free(pTable->Index);
    OpcUa_Memory_Free(pTable->Entries);
    std::memset(pTable, 0, sizeof(*pTable));
}

OpcUa_StatusCode OpcUa_EncodeableTypeTable_AddTypes(OpcUa_EncodeableTypeTable* pTable, OpcUa_EncodeableType** ppTypes)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    OpcUa_ReturnErrorIfArgumentNull(ppTypes);
    OpcUa_Int64 added = 0;
    // Counts records up to the NULL terminator, without the terminator itself.
    while (ppTypes[added] != nullptr)
    {
        ++added;
    }
    if (added == 0)
    {
        return OpcUa_Good;
    }
    OpcUa_Mutex_Lock(pTable->Mutex);
    // The sums are done in 64 bits so they cannot wrap before the checks. Count is stored as Int32
    // and OpcUa_Memory_Alloc takes a UInt32 size, which sets both limits.
    OpcUa_Int64 count = pTable->Count + added;
    OpcUa_Int64 itemBytes = count * static_cast<OpcUa_Int64>(sizeof(OpcUa_EncodeableType));
    if (count > 0x7FFFFFFF || itemBytes > 0xFFFFFFFF)
    {
        OpcUa_Mutex_Unlock(pTable->Mutex);
        return OpcUa_BadOutOfMemory;
    }
    // The index is sized for all records, old and new, because it is rebuilt in full.
    OpcUa_Int64 indexCount = 0;
    for (OpcUa_Int64 i = 0; i < pTable->Count; ++i)
    {
        indexCount += CountIds(pTable->Entries[i]);
    }
    for (OpcUa_Int64 i = 0; i < added; ++i)
    {
        indexCount += CountIds(*ppTypes[i]);
    }
    OpcUa_Int64 indexBytes = indexCount * static_cast<OpcUa_Int64>(sizeof(OpcUa_EncodeableTypeTableEntry));
    if (indexBytes > 0xFFFFFFFF)
    {
        OpcUa_Mutex_Unlock(pTable->Mutex);
        return OpcUa_BadOutOfMemory;
    }
    // New arrays first, so a failure leaves the old items and index intact
    // and consistent with each other.
    auto* items = static_cast<OpcUa_EncodeableType*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(itemBytes)));
    auto* index = static_cast<OpcUa_EncodeableTypeTableEntry*>(
        OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(indexBytes)));
    // If either allocation fails, both are released and the table is left untouched.
    if (items == nullptr || index == nullptr)
    {
        OpcUa_Memory_Free(items);
        OpcUa_Memory_Free(index);
        OpcUa_Mutex_Unlock(pTable->Mutex);
        return OpcUa_BadOutOfMemory;
    }
    if (pTable->Count > 0)
    {
        std::memcpy(items, pTable->Entries, static_cast<std::size_t>(pTable->Count) * sizeof(OpcUa_EncodeableType));
    }
    // Records are copied by value, so the table does not keep the caller's record pointers.
    // TypeName and NamespaceUri still point at the caller's texts.
    for (OpcUa_Int64 i = 0; i < added; ++i)
    {
        items[pTable->Count + i] = *ppTypes[i];
    }
    // Every entry is rebuilt because Type must point into the new items array, and the old array
    // is freed below. Example: a record with TypeId 5, BinaryEncodingTypeId 6 and
    // XmlEncodingTypeId 0 gives two entries, (5, uri) and (6, uri), both pointing at the same
    // copy.
    OpcUa_Int64 n = 0;
    for (OpcUa_Int64 i = 0; i < count; ++i)
    {
        const OpcUa_UInt32 ids[] = {items[i].TypeId, items[i].BinaryEncodingTypeId, items[i].XmlEncodingTypeId};
        for (OpcUa_UInt32 id : ids)
        {
            if (id != 0)
            {
                index[n].TypeId = id;
                index[n].NamespaceUri = const_cast<OpcUa_CharA*>(items[i].NamespaceUri);
                index[n].FreeUri = OpcUa_False;
                index[n].Type = &items[i];
                ++n;
            }
        }
    }
    if (n > 0)
    {
        (void)OpcUa_QSort(index, static_cast<OpcUa_UInt32>(n), sizeof(OpcUa_EncodeableTypeTableEntry), CompareEntries);
    }
    // The entries of this system never own their URI (FreeUri false), so the
    // old index is freed without its texts.
    OpcUa_Memory_Free(pTable->Entries);
    OpcUa_Memory_Free(pTable->Index);
    // The new arrays are put in place only after everything has succeeded. Pointers returned by
    // earlier Finds now refer to freed memory.
    pTable->Entries = items;
    pTable->Count = static_cast<OpcUa_Int32>(count);
    pTable->Index = index;
    pTable->IndexCount = static_cast<OpcUa_Int32>(n);
    OpcUa_Mutex_Unlock(pTable->Mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_EncodeableTypeTable_Find(OpcUa_EncodeableTypeTable* pTable, OpcUa_UInt32 typeId,
                                                const OpcUa_CharA* namespaceUri, OpcUa_EncodeableType** ppType)
{
    OpcUa_ReturnErrorIfArgumentNull(pTable);
    OpcUa_ReturnErrorIfArgumentNull(ppType);
    *ppType = nullptr;
    OpcUa_Mutex_Lock(pTable->Mutex);
    OpcUa_StatusCode status = OpcUa_Good;
    // With no types, no search is made and the result is Good with NULL.
    if (pTable->Count > 0)
    {
        // CompareEntries reads only TypeId and NamespaceUri, so the other key fields are filler. A
        // NULL namespaceUri matches only entries whose URI is NULL.
        OpcUa_EncodeableTypeTableEntry key{typeId, const_cast<OpcUa_CharA*>(namespaceUri), OpcUa_False, nullptr};
        auto* found = static_cast<OpcUa_EncodeableTypeTableEntry*>(
            OpcUa_BSearch(&key, pTable->Index, static_cast<OpcUa_UInt32>(pTable->IndexCount),
                          sizeof(OpcUa_EncodeableTypeTableEntry), CompareEntries));
        if (found != nullptr)
        {
            *ppType = found->Type;
        }
        else
        {
            // Good with a NULL type would be ambiguous, so a miss in a non-empty table is reported
            // as GoodNoData.
            status = OpcUa_GoodNoData;
        }
    }
    OpcUa_Mutex_Unlock(pTable->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_EncodeableObject_Create(const OpcUa_EncodeableType* pType, OpcUa_Void** ppObject)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(ppObject);
    *ppObject = nullptr;
    OpcUa_Void* object = OpcUa_Memory_Alloc(pType->AllocationSize);
    OpcUa_ReturnErrorIfAllocFailed(object);
    if (pType->Initialize != nullptr)
    {
        pType->Initialize(object);
    }
    else
    {
        // Without an Initialize function, a zero-filled block is the instance's empty state.
        std::memset(object, 0, pType->AllocationSize);
    }
    *ppObject = object;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_EncodeableObject_Delete(const OpcUa_EncodeableType* pType, OpcUa_Void** ppObject)
{
    if (ppObject == nullptr || *ppObject == nullptr)
    {
        return;
    }
    // Without a type or a Clear function, only the block is freed, and any memory the instance
    // owns is not released.
    if (pType != nullptr && pType->Clear != nullptr)
    {
        pType->Clear(*ppObject);
    }
    OpcUa_Memory_Free(*ppObject);
    *ppObject = nullptr;
}

OpcUa_StatusCode OpcUa_EncodeableObject_CreateExtension(const OpcUa_EncodeableType* pType,
                                                        OpcUa_ExtensionObject* pExtension, OpcUa_Void** ppObject)
{
    OpcUa_ReturnErrorIfArgumentNull(pType);
    OpcUa_ReturnErrorIfArgumentNull(pExtension);
    OpcUa_ReturnErrorIfArgumentNull(ppObject);
    // The extension object is initialised first, so it stays in its empty state when creating the
    // instance fails.
    OpcUa_ExtensionObject_Initialize(pExtension);
    OpcUa_ReturnErrorIfBad(OpcUa_EncodeableObject_Create(pType, ppObject));
    pExtension->Encoding = OpcUa_ExtensionObjectEncoding_EncodeableObject;
    // The extension object holds the same pointer that is returned in *ppObject.
    pExtension->Body.EncodeableObject.Object = *ppObject;
    pExtension->Body.EncodeableObject.Type = const_cast<OpcUa_EncodeableType*>(pType);
    return OpcUa_Good;
}
