// Checked front ends over the crypto provider record
// (opcua_p_cryptofactory.h), for code above the platform layer.
//
// Every call-through takes the provider first and its slot's arguments
// after it: BadInvalidArgument for a NULL provider, BadNotSupported when the
// provider's slot is empty, otherwise the slot's own status. Arguments taken
// by value (byte strings, keys) reach the slot as a copy of the record; the
// slot keeps no pointer into it beyond the call. Ownership and buffer rules
// are the slot's (opcua_p_cryptofactory.h, opcua_p_openssl.h). Thread-safety
// as for the provider: any number of concurrent calls on a filled record.
#pragma once

#include "opcua_key.h"
#include "opcua_p_cryptofactory.h"

// Forward to OpcUa_P_CryptoProvider_Create / _Delete unchanged.
[[nodiscard]] OpcUa_StatusCode OpcUa_CryptoProvider_Create(const OpcUa_CharA* securityPolicyUri,
                                                           OpcUa_CryptoProvider* pProvider);
[[nodiscard]] OpcUa_StatusCode OpcUa_CryptoProvider_Delete(OpcUa_CryptoProvider* pProvider);

[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GenerateKey(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen,
                                                        OpcUa_Key* pKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_DeriveKey(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                                      OpcUa_ByteString seed, OpcUa_Int32 keyLen, OpcUa_Key* pKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_DeriveChannelKeysets(OpcUa_CryptoProvider* pProvider,
                                                                 OpcUa_ByteString clientNonce,
                                                                 OpcUa_ByteString serverNonce, OpcUa_Int32 keySize,
                                                                 OpcUa_SecurityKeyset* pClientKeyset,
                                                                 OpcUa_SecurityKeyset* pServerKeyset);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GenerateAsymmetricKeypair(OpcUa_CryptoProvider* pProvider,
                                                                      OpcUa_UInt32 type, OpcUa_UInt32 bits,
                                                                      OpcUa_Key* pPublicKey, OpcUa_Key* pPrivateKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GetAsymmetricKeyLength(OpcUa_CryptoProvider* pProvider,
                                                                   OpcUa_Key publicKey, OpcUa_UInt32* pBits);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_CreateCertificate(
    OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 serialNumber, OpcUa_DateTime validFrom, OpcUa_DateTime validTo,
    OpcUa_Crypto_NameEntry* pNameEntries, OpcUa_UInt32 nameEntriesCount, OpcUa_Key subjectPublicKey,
    OpcUa_Crypto_Extension* pExtensions, OpcUa_UInt32 extensionsCount, OpcUa_UInt32 signatureHashAlgorithm,
    X509* pIssuerCertificate, OpcUa_Key issuerPrivateKey, X509** ppCertificate);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GetPrivateKeyFromFile(OpcUa_CryptoProvider* pProvider,
                                                                  const OpcUa_CharA* privateKeyFile,
                                                                  const OpcUa_CharA* password,
                                                                  OpcUa_Key* pPrivateKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GetPublicKeyFromCertificate(OpcUa_CryptoProvider* pProvider,
                                                                        OpcUa_ByteString* pCertificate,
                                                                        const OpcUa_CharA* password,
                                                                        OpcUa_Key* pPublicKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GetSignatureFromCertificate(OpcUa_CryptoProvider* pProvider,
                                                                        OpcUa_ByteString* pCertificate,
                                                                        OpcUa_Key* pSignature);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GetCertificateThumbprint(OpcUa_CryptoProvider* pProvider,
                                                                     OpcUa_ByteString* pCertificate,
                                                                     OpcUa_ByteString* pThumbprint);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_SymmetricEncrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                             OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                             OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_SymmetricDecrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                             OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Byte* pIV,
                                                             OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_AsymmetricEncrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                              OpcUa_UInt32 inputLen, OpcUa_Key* pKey,
                                                              OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_AsymmetricDecrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                              OpcUa_UInt32 inputLen, OpcUa_Key* pKey,
                                                              OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_SymmetricSign(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData,
                                                          OpcUa_UInt32 dataLen, OpcUa_Key* pKey,
                                                          OpcUa_ByteString* pSignature);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_SymmetricVerify(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData,
                                                            OpcUa_UInt32 dataLen, OpcUa_Key* pKey,
                                                            OpcUa_ByteString* pSignature);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_AsymmetricSign(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString data,
                                                           OpcUa_Key* pKey, OpcUa_ByteString* pSignature);
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_AsymmetricVerify(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString data,
                                                             OpcUa_Key* pKey, OpcUa_ByteString* pSignature);

// The key length in bits of a DER certificate's public key under the policy
// of the URI: a provider is created for the URI, asked for the public key
// (length query, then into a new buffer) and its length, and deleted.
// BadInvalidArgument for a NULL argument; BadOutOfMemory; else the first
// failing step's status.
[[nodiscard]] OpcUa_StatusCode OpcUa_Crypto_GetCertificateKeyLength(const OpcUa_CharA* securityPolicyUri,
                                                                    OpcUa_ByteString* pCertificate,
                                                                    OpcUa_UInt32* pBits);
