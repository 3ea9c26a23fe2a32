/*
 * A byte string is empty when its length is -1 and Data is NULL, which both Initialize and Clear
 * produce. Copy allocates only for a positive length. The key functions build on these: they keep
 * handle-type keys from being freed as memory and zero byte keys before they are released.
 */
#include "opcua_p_binary.h"

#include <cstring>

#include "opcua_p_memory.h"

OpcUa_Void OpcUa_P_ByteString_Initialize(OpcUa_ByteString* pValue)
{
    if (pValue != nullptr)
    {
        pValue->Length = -1;
        pValue->Data = nullptr;
    }
}

OpcUa_Void OpcUa_P_ByteString_Clear(OpcUa_ByteString* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_P_Memory_Free(pValue->Data);
        pValue->Length = -1;
        pValue->Data = nullptr;
    }
}

OpcUa_StatusCode OpcUa_P_ByteString_Copy(const OpcUa_ByteString* pSource, OpcUa_ByteString* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // The length is copied even when no bytes are: a source of length 0 gives length 0 with Data
    // NULL, and one of -1 gives -1.
    pDestination->Length = pSource->Length;
    pDestination->Data = nullptr;
    if (pSource->Data != nullptr && pSource->Length > 0)
    {
        pDestination->Data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(pSource->Length)));
        if (pDestination->Data == nullptr)
        {
            pDestination->Length = -1;
            return OpcUa_BadOutOfMemory;
        }
        std::memcpy(pDestination->Data, pSource->Data, static_cast<std::size_t>(pSource->Length));
    }
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Key_Clear(OpcUa_Key* pKey)
{
    if (pKey == nullptr)
    {
        return;
    }
    if (pKey->Type >= OpcUa_Crypto_KeyType_Handle)
    {
        if (pKey->fpClearHandle != nullptr)
        {
            (void)pKey->fpClearHandle(pKey);
        }
        // Forgetting the handle here stops the byte-string clear below from freeing it as memory.
        pKey->Key.Data = nullptr;
    }
    else if (pKey->Key.Data != nullptr && pKey->Key.Length > 0)
    {
        OpcUa_P_Memory_Cleanse(pKey->Key.Data, static_cast<OpcUa_UInt32>(pKey->Key.Length));
    }
    OpcUa_P_ByteString_Clear(&pKey->Key);
    pKey->Type = OpcUa_Crypto_KeyType_Invalid;
}

OpcUa_StatusCode OpcUa_P_Key_Copy(const OpcUa_Key* pSource, OpcUa_Key* pDestination)
{
    OpcUa_ReturnErrorIfArgumentNull(pSource);
    OpcUa_ReturnErrorIfArgumentNull(pDestination);
    // The handle type itself passes this check; only types above it are refused.
    if (pSource->Type > OpcUa_Crypto_KeyType_Handle)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The copy never inherits the source's callback, so clearing the copy does not call it.
    pDestination->fpClearHandle = nullptr;
    pDestination->Type = pSource->Type;
    return OpcUa_P_ByteString_Copy(&pSource->Key, &pDestination->Key);
}
