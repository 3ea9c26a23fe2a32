/*
 * Checked front ends over the crypto provider's function slots. Each OpcUa_Crypto_ wrapper hands
 * CallSlot the provider, a pointer to one slot member and its own arguments in slot order.
 * CallSlot rejects a NULL provider, returns BadNotSupported for an empty slot and otherwise calls
 * the slot with the provider first. Create and Delete skip CallSlot and go straight to the
 * platform. OpcUa_Crypto_GetCertificateKeyLength chains these calls on a provider it creates and
 * deletes itself, so its caller needs no provider of its own.
 */
#include "opcua_crypto.h"

#include "opcua_p_memory.h"

namespace {

// The one checked call: NULL provider, empty slot, else the slot itself.
template <typename Slot, typename... Args>
OpcUa_StatusCode CallSlot(OpcUa_CryptoProvider* pProvider, Slot* OpcUa_CryptoProvider::*slot, Args... args)
{
    // A NULL provider returns here with BadInvalidArgument, before any slot is read.
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    // Slot is deduced from the member pointer as that slot's function type, so this reads the
    // function pointer stored in this provider's own record; different providers can fill their
    // slots differently.
    Slot* function = pProvider->*slot;
    // An empty slot means this provider lacks the operation, and the caller gets BadNotSupported
    // instead of a call through NULL.
    if (function == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    // The provider goes first so the slot can reach its own state. The remaining arguments follow
    // by position, each taken by value into CallSlot, and the slot's status is returned unchanged.
    return function(pProvider, args...);
}

} // namespace

// There is no NULL check here: the arguments reach the platform create as given, and every wrapper
// below needs the record this call fills.
OpcUa_StatusCode OpcUa_CryptoProvider_Create(const OpcUa_CharA* securityPolicyUri, OpcUa_CryptoProvider* pProvider)
{
    return OpcUa_P_CryptoProvider_Create(securityPolicyUri, pProvider);
}

OpcUa_StatusCode OpcUa_CryptoProvider_Delete(OpcUa_CryptoProvider* pProvider)
{
    return OpcUa_P_CryptoProvider_Delete(pProvider);
}

OpcUa_StatusCode OpcUa_Crypto_GenerateKey(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen, OpcUa_Key* pKey)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GenerateKey, keyLen, pKey);
}

OpcUa_StatusCode OpcUa_Crypto_DeriveKey(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                        OpcUa_ByteString seed, OpcUa_Int32 keyLen, OpcUa_Key* pKey)
{
    // secret and seed are OpcUa_ByteString records passed by value, so the slot gets a copy of
    // each record but not of the bytes it points to.
    return CallSlot(pProvider, &OpcUa_CryptoProvider::DeriveKey, secret, seed, keyLen, pKey);
}

OpcUa_StatusCode OpcUa_Crypto_DeriveChannelKeysets(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString clientNonce,
                                                   OpcUa_ByteString serverNonce, OpcUa_Int32 keySize,
                                                   OpcUa_SecurityKeyset* pClientKeyset,
                                                   OpcUa_SecurityKeyset* pServerKeyset)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::DeriveChannelKeysets, clientNonce, serverNonce, keySize,
                    pClientKeyset, pServerKeyset);
}

OpcUa_StatusCode OpcUa_Crypto_GenerateAsymmetricKeypair(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 type,
                                                        OpcUa_UInt32 bits, OpcUa_Key* pPublicKey,
                                                        OpcUa_Key* pPrivateKey)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GenerateAsymmetricKeypair, type, bits, pPublicKey, pPrivateKey);
}

OpcUa_StatusCode OpcUa_Crypto_GetAsymmetricKeyLength(OpcUa_CryptoProvider* pProvider, OpcUa_Key publicKey,
                                                     OpcUa_UInt32* pBits)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GetAsymmetricKeyLength, publicKey, pBits);
}

OpcUa_StatusCode OpcUa_Crypto_CreateCertificate(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 serialNumber,
                                                OpcUa_DateTime validFrom, OpcUa_DateTime validTo,
                                                OpcUa_Crypto_NameEntry* pNameEntries, OpcUa_UInt32 nameEntriesCount,
                                                OpcUa_Key subjectPublicKey, OpcUa_Crypto_Extension* pExtensions,
                                                OpcUa_UInt32 extensionsCount, OpcUa_UInt32 signatureHashAlgorithm,
                                                X509* pIssuerCertificate, OpcUa_Key issuerPrivateKey,
                                                X509** ppCertificate)
{
    // Arguments reach the slot purely by position, so this order must match the slot's parameter
    // order. Swapping two arguments of the same type, such as validFrom and validTo or the two
    // counts, would still compile.
    return CallSlot(pProvider, &OpcUa_CryptoProvider::CreateCertificate, serialNumber, validFrom, validTo,
                    pNameEntries, nameEntriesCount, subjectPublicKey, pExtensions, extensionsCount,
                    signatureHashAlgorithm, pIssuerCertificate, issuerPrivateKey, ppCertificate);
}

OpcUa_StatusCode OpcUa_Crypto_GetPrivateKeyFromFile(OpcUa_CryptoProvider* pProvider,
                                                    const OpcUa_CharA* privateKeyFile, const OpcUa_CharA* password,
                                                    OpcUa_Key* pPrivateKey)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GetPrivateKeyFromFile, privateKeyFile, password, pPrivateKey);
}

OpcUa_StatusCode OpcUa_Crypto_GetPublicKeyFromCertificate(OpcUa_CryptoProvider* pProvider,
                                                          OpcUa_ByteString* pCertificate, const OpcUa_CharA* password,
                                                          OpcUa_Key* pPublicKey)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GetPublicKeyFromCertificate, pCertificate, password,
                    pPublicKey);
}

OpcUa_StatusCode OpcUa_Crypto_GetSignatureFromCertificate(OpcUa_CryptoProvider* pProvider,
                                                          OpcUa_ByteString* pCertificate, OpcUa_Key* pSignature)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GetSignatureFromCertificate, pCertificate, pSignature);
}

OpcUa_StatusCode OpcUa_Crypto_GetCertificateThumbprint(OpcUa_CryptoProvider* pProvider,
                                                       OpcUa_ByteString* pCertificate, OpcUa_ByteString* pThumbprint)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::GetCertificateThumbprint, pCertificate, pThumbprint);
}

OpcUa_StatusCode OpcUa_Crypto_SymmetricEncrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                               OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                               OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::SymmetricEncrypt, pInput, inputLen, pKey, pIV, pOutput,
                    pOutputLen);
}

OpcUa_StatusCode OpcUa_Crypto_SymmetricDecrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                               OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                               OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::SymmetricDecrypt, pInput, inputLen, pKey, pIV, pOutput,
                    pOutputLen);
}

OpcUa_StatusCode OpcUa_Crypto_AsymmetricEncrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pOutput,
                                                OpcUa_UInt32* pOutputLen)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::AsymmetricEncrypt, pInput, inputLen, pKey, pOutput,
                    pOutputLen);
}

OpcUa_StatusCode OpcUa_Crypto_AsymmetricDecrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pOutput,
                                                OpcUa_UInt32* pOutputLen)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::AsymmetricDecrypt, pInput, inputLen, pKey, pOutput,
                    pOutputLen);
}

OpcUa_StatusCode OpcUa_Crypto_SymmetricSign(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData, OpcUa_UInt32 dataLen,
                                            OpcUa_Key* pKey, OpcUa_ByteString* pSignature)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::SymmetricSign, pData, dataLen, pKey, pSignature);
}

OpcUa_StatusCode OpcUa_Crypto_SymmetricVerify(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData,
                                              OpcUa_UInt32 dataLen, OpcUa_Key* pKey, OpcUa_ByteString* pSignature)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::SymmetricVerify, pData, dataLen, pKey, pSignature);
}

OpcUa_StatusCode OpcUa_Crypto_AsymmetricSign(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString data, OpcUa_Key* pKey,
                                             OpcUa_ByteString* pSignature)
{
    // Unlike SymmetricSign's pointer and length pair, the data here is a byte-string record passed
    // by value.
    return CallSlot(pProvider, &OpcUa_CryptoProvider::AsymmetricSign, data, pKey, pSignature);
}

OpcUa_StatusCode OpcUa_Crypto_AsymmetricVerify(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString data,
                                               OpcUa_Key* pKey, OpcUa_ByteString* pSignature)
{
    return CallSlot(pProvider, &OpcUa_CryptoProvider::AsymmetricVerify, data, pKey, pSignature);
}

OpcUa_StatusCode OpcUa_Crypto_GetCertificateKeyLength(const OpcUa_CharA* securityPolicyUri,
                                                      OpcUa_ByteString* pCertificate, OpcUa_UInt32* pBits)
{
    // All three arguments are checked before any provider exists, so these early returns leave
    // nothing to release.
    OpcUa_ReturnErrorIfArgumentNull(securityPolicyUri);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pBits);
    OpcUa_CryptoProvider provider;
    // A failed Create returns its status at once. The cleanup below is reached only after a
    // successful Create.
    OpcUa_ReturnErrorIfBad(OpcUa_CryptoProvider_Create(securityPolicyUri, &provider));
    OpcUa_Key key;
    // With the key initialised, the first call below is a length query: it reports the public
    // key's size in key.Key.Length, and the second call then fills a new buffer.
    OpcUa_Key_Initialize(&key);
    OpcUa_StatusCode status = OpcUa_Crypto_GetPublicKeyFromCertificate(&provider, pCertificate, nullptr, &key);
    if (OpcUa_IsGood(status))
    {
        // The reported length sizes the buffer; a Length of 294, say, allocates 294 bytes for the
        // second call to fill.
        key.Key.Data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(key.Key.Length)));
        // A failed allocation becomes BadOutOfMemory and skips the second call. Because status is
        // then no longer Good, the length step below is skipped as well.
        status = key.Key.Data == nullptr ? OpcUa_BadOutOfMemory
                                         : OpcUa_Crypto_GetPublicKeyFromCertificate(&provider, pCertificate, nullptr,
                                                                                    &key);
    }
    if (OpcUa_IsGood(status))
    {
        // Only a key whose bytes were filled is measured, and the bit count is written straight to
        // the caller's pBits.
        status = OpcUa_Crypto_GetAsymmetricKeyLength(&provider, key, pBits);
    }
    // This is reached on every path after a successful Create, whatever the status, so the key and
    // the temporary provider are released even after a failure.
    OpcUa_Key_Clear(&key);
    (void)OpcUa_CryptoProvider_Delete(&provider);
    // The Delete status is discarded, so this is the first failing step's status, or the length
    // query's Good.
    return status;
}
