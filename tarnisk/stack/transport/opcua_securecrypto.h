// The secure conversation layer's view of a crypto provider: sizes of the
// policy's blocks and signatures, and the cryptographic steps the secure
// streams and the secure connection take. Each function reads the provider
// record of the platform layer and calls its slots; no other file of the
// transport touches the record, so the secure streams compile against this
// interface only.
//
// Buffers are the caller's; a function that fills one checks its room
// first. Keys are borrowed. Status codes: the provider's, BadNotSupported
// for an algorithm number this layer does not know, BadSecurityPolicyRejected
// for a policy the platform does not offer.
#pragma once

#include "opcua_key.h"
#include "opcua_string.h"

struct OpcUa_CryptoProvider;

// A heap provider for the policy URI; *ppProvider NULL on failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_CreateProvider(const OpcUa_String* pPolicyUri,
                                                                 OpcUa_CryptoProvider** ppProvider);
// Releases and frees; NULL ignored.
OpcUa_Void OpcUa_SecureCrypto_DeleteProvider(OpcUa_CryptoProvider** ppProvider);

// Plain and cipher block of the symmetric cipher (16, or 1 without one).
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GetSymmetricBlockSizes(OpcUa_CryptoProvider* pProvider,
                                                                         OpcUa_UInt32* pPlain, OpcUa_UInt32* pCipher);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GetSymmetricSignatureSize(OpcUa_CryptoProvider* pProvider,
                                                                            OpcUa_UInt32* pSize);
// The public key of a DER certificate into *pKey (initialised by the caller;
// cleared with OpcUa_Key_Clear).
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GetPublicKey(OpcUa_CryptoProvider* pProvider,
                                                               OpcUa_ByteString* pCertificate, OpcUa_Key* pKey);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GetAsymmetricBlockSizes(OpcUa_CryptoProvider* pProvider,
                                                                          OpcUa_Key* pPublicKey, OpcUa_UInt32* pPlain,
                                                                          OpcUa_UInt32* pCipher);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GetAsymmetricSignatureSize(OpcUa_CryptoProvider* pProvider,
                                                                             OpcUa_Key* pPublicKey, OpcUa_UInt32* pSize);

// Signature of `length` bytes into `signature` (exactly `signatureSize`
// bytes, else BadInternalError).
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_Sign(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric,
                                                       OpcUa_Byte* data, OpcUa_UInt32 length, OpcUa_Key* pKey,
                                                       OpcUa_Byte* signature, OpcUa_UInt32 signatureSize);
// The provider's status: BadSignatureInvalid when the signature does not
// match, any other failure of the primitive as it came.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_Verify(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric,
                                                         OpcUa_Byte* data, OpcUa_UInt32 length, OpcUa_Key* pKey,
                                                         OpcUa_Byte* signature, OpcUa_UInt32 signatureSize);
// Encrypts or decrypts `length` bytes of `data` into `output` of `room`
// bytes (never in place); *pOutLength the bytes written. BadEncodingLimitsExceeded
// when the result would not fit.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_Encrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric,
                                                          OpcUa_Byte* data, OpcUa_UInt32 length, OpcUa_Key* pKey,
                                                          OpcUa_Key* pIV, OpcUa_Byte* output, OpcUa_UInt32 room,
                                                          OpcUa_UInt32* pOutLength);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_Decrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Boolean symmetric,
                                                          OpcUa_Byte* data, OpcUa_UInt32 length, OpcUa_Key* pKey,
                                                          OpcUa_Key* pIV, OpcUa_Byte* output, OpcUa_UInt32 room,
                                                          OpcUa_UInt32* pOutLength);
// SHA-1 thumbprint of a DER certificate into a new owned byte string.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GetThumbprint(OpcUa_CryptoProvider* pProvider,
                                                                OpcUa_ByteString* pCertificate,
                                                                OpcUa_ByteString* pThumbprint);
// A random nonce of the policy's length into a new owned byte string.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_GenerateNonce(OpcUa_CryptoProvider* pProvider,
                                                                OpcUa_ByteString* pNonce);
// Fills the six keys of both sets (which hold no data yet).
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureCrypto_DeriveKeysets(OpcUa_CryptoProvider* pProvider,
                                                                OpcUa_ByteString clientNonce,
                                                                OpcUa_ByteString serverNonce,
                                                                OpcUa_SecurityKeyset* pClient,
                                                                OpcUa_SecurityKeyset* pServer);
