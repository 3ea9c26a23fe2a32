/*
 * Sets up and tears down crypto key records, the three-key keysets built from them, and tagged
 * byte strings. Key clearing follows the key type: either a library handle goes to its callback,
 * or the raw key bytes are wiped and freed. In both cases the type is then reset to invalid.
 */
#include "opcua_key.h"

#include "opcua_builtintypes.h"
#include "opcua_p_memory.h"

OpcUa_Void OpcUa_Key_Initialize(OpcUa_Key* pKey)
{
    if (pKey != nullptr)
    {
        pKey->Type = OpcUa_Crypto_KeyType_Invalid;
        OpcUa_ByteString_Initialize(&pKey->Key);
        pKey->fpClearHandle = nullptr;
    }
}

OpcUa_Void OpcUa_Key_Clear(OpcUa_Key* pKey)
{
    if (pKey == nullptr)
    {
        return;
    }
    // For handle types Key.Data holds a library handle, not owned bytes, so it is neither wiped
    // nor freed here. Without a callback the handle is only forgotten.
    if (pKey->Type >= OpcUa_Crypto_KeyType_Handle)
    {
        if (pKey->fpClearHandle != nullptr)
        {
            (void)pKey->fpClearHandle(pKey);
        }
        pKey->Key.Data = nullptr;
        // Length -1 with Data NULL marks the byte string as null once the handle is gone.
        pKey->Key.Length = -1;
    }
    else
    {
        // A zero or negative length skips the wipe, which also keeps the UInt32 cast from turning
        // a negative length into a huge size.
        if (pKey->Key.Data != nullptr && pKey->Key.Length > 0)
        {
            // Secret bytes must not linger in freed memory.
            OpcUa_P_Memory_Cleanse(pKey->Key.Data, static_cast<OpcUa_UInt32>(pKey->Key.Length));
        }
        OpcUa_ByteString_Clear(&pKey->Key);
    }
    // fpClearHandle is left as it is; only the type goes back to invalid.
    pKey->Type = OpcUa_Crypto_KeyType_Invalid;
}

OpcUa_Void OpcUa_SecurityKeyset_Initialize(OpcUa_SecurityKeyset* pKeyset)
{
    if (pKeyset != nullptr)
    {
        OpcUa_Key_Initialize(&pKeyset->SigningKey);
        OpcUa_Key_Initialize(&pKeyset->EncryptionKey);
        OpcUa_Key_Initialize(&pKeyset->InitializationVector);
    }
}

OpcUa_Void OpcUa_SecurityKeyset_Clear(OpcUa_SecurityKeyset* pKeyset)
{
    if (pKeyset != nullptr)
    {
        // Each key is cleared by its own type, so handle keys and byte keys can sit in one keyset.
        OpcUa_Key_Clear(&pKeyset->SigningKey);
        OpcUa_Key_Clear(&pKeyset->EncryptionKey);
        OpcUa_Key_Clear(&pKeyset->InitializationVector);
    }
}

OpcUa_Void OpcUa_TaggedByteString_Initialize(OpcUa_TaggedByteString* pValue)
{
    if (pValue != nullptr)
    {
        pValue->Tag = 0;
        OpcUa_ByteString_Initialize(&pValue->Data);
    }
}

OpcUa_Void OpcUa_TaggedByteString_Clear(OpcUa_TaggedByteString* pValue)
{
    if (pValue != nullptr)
    {
        OpcUa_ByteString_Clear(&pValue->Data);
        pValue->Tag = 0;
    }
}
