// The secure layer's crypto steps over the platform's crypto provider
// record, through the checked front ends of opcua_crypto.h.
#include "opcua_securecrypto.h"

#include <cstring>

#include "opcua_builtintypes.h"
#include "opcua_crypto.h"
#include "opcua_memory.h"

namespace
{

// Turns the asymmetric key length reported in bits into bytes for the size queries below. Only
// lengths from 8 to 16384 bits are accepted; anything else is treated as an invalid certificate.
// Example: a 2048-bit key gives 256 bytes.
OpcUa_StatusCode KeyBytes(OpcUa_CryptoProvider* pProvider, OpcUa_Key* pPublicKey, OpcUa_UInt32* pBytes)
{
    if (pProvider == nullptr || pPublicKey == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 bits = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_Crypto_GetAsymmetricKeyLength(pProvider, *pPublicKey, &bits));
    if (bits < 8 || bits > 16384)
    {
        return OpcUa_BadCertificateInvalid;
    }
    *pBytes = bits / 8;
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_SecureCrypto_CreateProvider(const OpcUa_String* pPolicyUri, OpcUa_CryptoProvider** ppProvider)
{
    if (pPolicyUri == nullptr || ppProvider == nullptr || OpcUa_String_GetRawString(pPolicyUri) == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppProvider = nullptr;
    auto* provider = static_cast<OpcUa_CryptoProvider*>(OpcUa_Memory_Alloc(sizeof(OpcUa_CryptoProvider)));
    OpcUa_ReturnErrorIfAllocFailed(provider);
    // The record is zeroed before the create call so that every field the create call does not set
    // starts at zero.
    std::memset(provider, 0, sizeof(*provider));
    OpcUa_StatusCode status = OpcUa_CryptoProvider_Create(OpcUa_String_GetRawString(pPolicyUri), provider);
    // On failure the record is freed here and *ppProvider stays null, so the caller has nothing to
    // delete.
    if (OpcUa_IsBad(status))
    {
        OpcUa_Memory_Free(provider);
        return status;
    }
    *ppProvider = provider;
    return OpcUa_Good;
}

// Accepts a null pointer or an empty slot and does nothing. The slot is nulled afterwards, so a
// second call returns at once. The status of the provider's own delete is ignored.
OpcUa_Void OpcUa_SecureCrypto_DeleteProvider(OpcUa_CryptoProvider** ppProvider)
{
    if (ppProvider == nullptr || *ppProvider == nullptr)
    {
        return;
    }
    (void)OpcUa_CryptoProvider_Delete(*ppProvider);
    OpcUa_Memory_Free(*ppProvider);
    *ppProvider = nullptr;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetSymmetricBlockSizes(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32* pPlain,
                                                           OpcUa_UInt32* pCipher)
{
    // Any algorithm other than the two AES CBC modes, and a null provider, yields a block size of
    // 1, which means no padding to a block boundary. The AES modes yield 16 for both the plain and
    // the cipher block.
    OpcUa_UInt32 block = 1;
    if (pProvider != nullptr && (pProvider->SymmetricEncryptionAlgorithm == OpcUa_P_Crypto_SymmetricEncryption_Aes128Cbc ||
                                 pProvider->SymmetricEncryptionAlgorithm == OpcUa_P_Crypto_SymmetricEncryption_Aes256Cbc))
    {
        block = 16;
    }
    *pPlain = block;
    *pCipher = block;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetSymmetricSignatureSize(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32* pSize)
{
    // A null provider is handled as algorithm 0 rather than rejected. HmacSha1 gives a 20-byte
    // signature and HmacSha256 a 32-byte one. Any other algorithm is BadNotSupported.
    OpcUa_UInt32 algorithm = pProvider != nullptr ? pProvider->SymmetricSignatureAlgorithm : 0;
    switch (algorithm)
    {
    case OpcUa_P_Crypto_SymmetricSignature_None: *pSize = 0; return OpcUa_Good;
    case OpcUa_P_Crypto_SymmetricSignature_HmacSha1: *pSize = 20; return OpcUa_Good;
    case OpcUa_P_Crypto_SymmetricSignature_HmacSha256: *pSize = 32; return OpcUa_Good;
    default: return OpcUa_BadNotSupported;
    }
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetPublicKey(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString* pCertificate,
                                                 OpcUa_Key* pKey)
{
    if (pProvider == nullptr || pCertificate == nullptr || pKey == nullptr || pCertificate->Length <= 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Two-call pattern: the first call, made with Data null, only reports the key length. The
    // bytes are then allocated and the second call fills them.
    OpcUa_Key_Clear(pKey);
    pKey->Key.Data = nullptr;
    pKey->Key.Length = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_Crypto_GetPublicKeyFromCertificate(pProvider, pCertificate, nullptr, pKey));
    // An empty key from a certificate that parsed is reported as an invalid certificate rather
    // than passed on.
    if (pKey->Key.Length <= 0)
    {
        return OpcUa_BadCertificateInvalid;
    }
    pKey->Key.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(pKey->Key.Length)));
    OpcUa_ReturnErrorIfAllocFailed(pKey->Key.Data);
    OpcUa_StatusCode status = OpcUa_Crypto_GetPublicKeyFromCertificate(pProvider, pCertificate, nullptr, pKey);
    // A failed second call releases the allocated bytes through OpcUa_Key_Clear, so the caller
    // never receives a half-filled key.
    if (OpcUa_IsBad(status))
    {
        pKey->Type = OpcUa_Crypto_KeyType_Rsa_Public;
        OpcUa_Key_Clear(pKey);
    }
    return status;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetAsymmetricBlockSizes(OpcUa_CryptoProvider* pProvider, OpcUa_Key* pPublicKey,
                                                            OpcUa_UInt32* pPlain, OpcUa_UInt32* pCipher)
{
    if (pProvider == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // With no asymmetric encryption, sizes of 1 let callers do the same block arithmetic as in the
    // encrypted case without special-casing.
    if (pProvider->AsymmetricEncryptionAlgorithm == OpcUa_P_Crypto_AsymmetricEncryption_None)
    {
        *pPlain = 1;
        *pCipher = 1;
        return OpcUa_Good;
    }
    // The overhead is the number of bytes the padding takes in each RSA block. The plain block is
    // the key size minus that overhead, and the cipher block is the full key size. Example: a
    // 2048-bit key with RsaOaep gives cipher 256 and plain 256 - 42 = 214; with RsaPkcs1 the plain
    // block is 245.
    OpcUa_UInt32 overhead = 0;
    switch (pProvider->AsymmetricEncryptionAlgorithm)
    {
    case OpcUa_P_Crypto_AsymmetricEncryption_RsaPkcs1: overhead = 11; break;
    case OpcUa_P_Crypto_AsymmetricEncryption_RsaOaep: overhead = 42; break;
    default: return OpcUa_BadNotSupported;
    }
    OpcUa_UInt32 bytes = 0;
    OpcUa_ReturnErrorIfBad(KeyBytes(pProvider, pPublicKey, &bytes));
    // A key too small to hold the padding would leave no room for data, so it is refused as an
    // invalid certificate.
    if (bytes <= overhead)
    {
        return OpcUa_BadCertificateInvalid;
    }
    *pCipher = bytes;
    *pPlain = bytes - overhead;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetAsymmetricSignatureSize(OpcUa_CryptoProvider* pProvider, OpcUa_Key* pPublicKey,
                                                               OpcUa_UInt32* pSize)
{
    if (pProvider == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    switch (pProvider->AsymmetricEncryptionAlgorithm)
    {
    case OpcUa_P_Crypto_AsymmetricEncryption_None: *pSize = 0; return OpcUa_Good;
    case OpcUa_P_Crypto_AsymmetricEncryption_RsaPkcs1:
    // An RSA signature is as long as the key in bytes, so the size comes from KeyBytes.
    case OpcUa_P_Crypto_AsymmetricEncryption_RsaOaep: return KeyBytes(pProvider, pPublicKey, pSize);
    default: return OpcUa_BadNotSupported;
    }
}

OpcUa_StatusCode OpcUa_SecureCrypto_Sign(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric, OpcUa_Byte* data,
                                         OpcUa_UInt32 length, OpcUa_Key* pKey, OpcUa_Byte* signature,
                                         OpcUa_UInt32 signatureSize)
{
    if (pProvider == nullptr || data == nullptr || pKey == nullptr || signature == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The signature buffer is the caller's. sig only wraps it, with its length set to the room
    // available.
    OpcUa_ByteString sig{static_cast<OpcUa_Int32>(signatureSize), signature};
    OpcUa_StatusCode status;
    if (symmetric)
    {
        status = OpcUa_Crypto_SymmetricSign(pProvider, data, length, pKey, &sig);
    }
    else
    {
        OpcUa_ByteString bytes{static_cast<OpcUa_Int32>(length), data};
        status = OpcUa_Crypto_AsymmetricSign(pProvider, bytes, pKey, &sig);
    }
    // The caller sized the buffer from the signature-size queries above. A signature of any other
    // length would break the chunk layout built on that size, so it is turned into
    // BadInternalError.
    if (OpcUa_IsGood(status) && sig.Length != static_cast<OpcUa_Int32>(signatureSize))
    {
        status = OpcUa_BadInternalError;
    }
    return status;
}

OpcUa_StatusCode OpcUa_SecureCrypto_Verify(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric, OpcUa_Byte* data,
                                           OpcUa_UInt32 length, OpcUa_Key* pKey, OpcUa_Byte* signature,
                                           OpcUa_UInt32 signatureSize)
{
    // Unlike Sign, an empty input is refused here.
    if (pProvider == nullptr || data == nullptr || pKey == nullptr || signature == nullptr || length == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_ByteString sig{static_cast<OpcUa_Int32>(signatureSize), signature};
    OpcUa_StatusCode status;
    if (symmetric)
    {
        status = OpcUa_Crypto_SymmetricVerify(pProvider, data, length, pKey, &sig);
    }
    else
    {
        OpcUa_ByteString bytes{static_cast<OpcUa_Int32>(length), data};
        status = OpcUa_Crypto_AsymmetricVerify(pProvider, bytes, pKey, &sig);
    }
    return status;
}

OpcUa_StatusCode OpcUa_SecureCrypto_Encrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric, OpcUa_Byte* data,
                                            OpcUa_UInt32 length, OpcUa_Key* pKey, OpcUa_Key* pIV, OpcUa_Byte* output,
                                            OpcUa_UInt32 room, OpcUa_UInt32* pOutLength)
{
    if (pProvider == nullptr || data == nullptr || pKey == nullptr || output == nullptr || pOutLength == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (symmetric)
    {
        // The symmetric path reads the IV straight from Data, so at least 16 bytes are required.
        // Output of the same length as the input must fit in room.
        if (pIV == nullptr || pIV->Key.Data == nullptr || pIV->Key.Length < 16)
        {
            return OpcUa_BadInvalidArgument;
        }
        if (length > room)
        {
            return OpcUa_BadEncodingLimitsExceeded;
        }
        *pOutLength = 0;
        return OpcUa_Crypto_SymmetricEncrypt(pProvider, data, length, pKey, pIV->Key.Data, output, pOutLength);
    }
    OpcUa_UInt32 needed = 0;
    // The first asymmetric call passes a null output only to learn the cipher length needed. It is
    // checked against room before anything is written.
    OpcUa_ReturnErrorIfBad(OpcUa_Crypto_AsymmetricEncrypt(pProvider, data, length, pKey, nullptr, &needed));
    if (needed > room)
    {
        return OpcUa_BadEncodingLimitsExceeded;
    }
    *pOutLength = room;
    return OpcUa_Crypto_AsymmetricEncrypt(pProvider, data, length, pKey, output, pOutLength);
}

OpcUa_StatusCode OpcUa_SecureCrypto_Decrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric, OpcUa_Byte* data,
                                            OpcUa_UInt32 length, OpcUa_Key* pKey, OpcUa_Key* pIV, OpcUa_Byte* output,
                                            OpcUa_UInt32 room, OpcUa_UInt32* pOutLength)
{
    if (pProvider == nullptr || data == nullptr || pKey == nullptr || output == nullptr || pOutLength == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // An empty cipher text is reported as a failed security check rather than as a bad argument,
    // because it comes from received data.
    if (length == 0)
    {
        return OpcUa_BadSecurityChecksFailed;
    }
    if (symmetric)
    {
        if (pIV == nullptr || pIV->Key.Data == nullptr || pIV->Key.Length < 16)
        {
            return OpcUa_BadInvalidArgument;
        }
        // Symmetric cipher text must be whole 16-byte blocks and fit in room. Example: 48 bytes
        // pass, 50 bytes fail.
        if (length % 16 != 0 || length > room)
        {
            return OpcUa_BadSecurityChecksFailed;
        }
        *pOutLength = 0;
        return OpcUa_Crypto_SymmetricDecrypt(pProvider, data, length, pKey, pIV->Key.Data, output, pOutLength);
    }
    *pOutLength = room;
    OpcUa_StatusCode status = OpcUa_Crypto_AsymmetricDecrypt(pProvider, data, length, pKey, output, pOutLength);
    // Any asymmetric decryption failure is reported as BadSecurityChecksFailed, so the caller sees
    // one status whatever the provider's reason.
    return OpcUa_IsBad(status) ? OpcUa_BadSecurityChecksFailed : status;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GetThumbprint(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString* pCertificate,
                                                  OpcUa_ByteString* pThumbprint)
{
    if (pProvider == nullptr || pCertificate == nullptr || pThumbprint == nullptr || pCertificate->Length <= 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The caller's earlier thumbprint is cleared first. On any failure below, *pThumbprint stays
    // empty, because it is assigned only at the end.
    OpcUa_ByteString_Clear(pThumbprint);
    OpcUa_ByteString query{0, nullptr};
    OpcUa_ReturnErrorIfBad(OpcUa_Crypto_GetCertificateThumbprint(pProvider, pCertificate, &query));
    // The first call only sizes the thumbprint. A size of zero gives the plain Bad status.
    if (query.Length <= 0)
    {
        return OpcUa_Bad;
    }
    OpcUa_ByteString out{query.Length, static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(query.Length)))};
    OpcUa_ReturnErrorIfAllocFailed(out.Data);
    OpcUa_StatusCode status = OpcUa_Crypto_GetCertificateThumbprint(pProvider, pCertificate, &out);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Memory_Free(out.Data);
        return status;
    }
    *pThumbprint = out;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureCrypto_GenerateNonce(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString* pNonce)
{
    if (pProvider == nullptr || pNonce == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The nonce is produced as a generated key by the same sizing call, allocation and filling
    // call. Its bytes are then handed over to the caller.
    OpcUa_Key key;
    OpcUa_Key_Initialize(&key);
    key.Key.Data = nullptr;
    key.Key.Length = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_Crypto_GenerateKey(pProvider, -1, &key));
    if (key.Key.Length <= 0)
    {
        return OpcUa_Bad;
    }
    key.Key.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(key.Key.Length)));
    OpcUa_ReturnErrorIfAllocFailed(key.Key.Data);
    OpcUa_StatusCode status = OpcUa_Crypto_GenerateKey(pProvider, -1, &key);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Key_Clear(&key);
        return status;
    }
    // The caller's previous nonce is released only once the new one exists. pNonce then takes
    // ownership of the key's bytes, and the local key is not cleared afterwards.
    OpcUa_ByteString_Clear(pNonce);
    *pNonce = key.Key;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureCrypto_DeriveKeysets(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString clientNonce,
                                                  OpcUa_ByteString serverNonce, OpcUa_SecurityKeyset* pClient,
                                                  OpcUa_SecurityKeyset* pServer)
{
    if (pProvider == nullptr || pClient == nullptr || pServer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The six keys of both keysets go through the same two calls. The first derivation fills in
    // only the lengths.
    OpcUa_Key* keys[6] = {&pClient->SigningKey, &pClient->EncryptionKey, &pClient->InitializationVector,
                          &pServer->SigningKey, &pServer->EncryptionKey, &pServer->InitializationVector};
    for (OpcUa_Key* k : keys)
    {
        k->Key.Data = nullptr;
        k->Key.Length = 0;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_Crypto_DeriveChannelKeysets(pProvider, clientNonce, serverNonce, -1, pClient, pServer));
    for (OpcUa_Key* k : keys)
    {
        // Every one of the six keys must have a length. A zero length from the provider ends the
        // derivation with BadInternalError.
        if (k->Key.Length <= 0)
        {
            return OpcUa_BadInternalError;
        }
        k->Key.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(k->Key.Length)));
        OpcUa_ReturnErrorIfAllocFailed(k->Key.Data);
    }
    // The second derivation writes into the buffers allocated above. Its status is the result.
    return OpcUa_Crypto_DeriveChannelKeysets(pProvider, clientNonce, serverNonce, -1, pClient, pServer);
}
