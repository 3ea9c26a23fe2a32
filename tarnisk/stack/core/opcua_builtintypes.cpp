#include "opcua_builtintypes.h"

#include <cstring>

#include "opcua_memory.h"

// ---- ByteString ----

OpcUa_Void OpcUa_ByteString_Initialize(OpcUa_ByteString* pValue)
{
    if (pValue != nullptr)
    {
        pValue->Length = -1;
        pValue->Data = nullptr;
    }
}

OpcUa_Void OpcUa_ByteString_Clear(OpcUa_ByteString* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_Memory_Free(pValue->Data);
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
        return static_cast<OpcUa_Int32>(static_cast<OpcUa_UInt32>(a->Length) - static_cast<OpcUa_UInt32>(b->Length));
    }
    if (a->Length > 0)
    {
        if (a->Data == b->Data) return 0;
        if (a->Data == nullptr || b->Data == nullptr) return a->Data == nullptr ? -1 : 1;
        return std::memcmp(a->Data, b->Data, static_cast<std::size_t>(a->Length));
    }
    return 0;
}

OpcUa_StatusCode OpcUa_ByteString_CopyTo(const OpcUa_ByteString* pSource, OpcUa_ByteString* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    if (pSource == pDestination)
    {
        return OpcUa_Good;
    }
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
    if (pSource == pDestination || pDestination->Length <= 0 || pDestination->Data == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (length <= 0)
    {
        length = pSource->Length;
    }
    if (length <= 0 || pSource->Data == nullptr || length > pSource->Length)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Int64 total = static_cast<OpcUa_Int64>(pDestination->Length) + length;
    if (total > 0x7FFFFFFF)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_ReAlloc(pDestination->Data, static_cast<OpcUa_UInt32>(total)));
    OpcUa_ReturnErrorIfAllocFailed(data);
    std::memcpy(data + pDestination->Length, pSource->Data, static_cast<std::size_t>(length));
    pDestination->Data = data;
    pDestination->Length = static_cast<OpcUa_Int32>(total);
    return OpcUa_Good;
}
