// The crypto provider: for one OPC UA security policy, its key lengths and
// algorithm numbers and a table of 18 cryptographic operations. The stack
// never calls the crypto library itself; it reads a provider's numbers and
// calls its slots. Also the None policy's slot functions (all refuse) and the
// random source behind the secure policies' GenerateKey slot.
//
// Ownership: the holder of a provider record allocates it (usually on the
// stack or inside its connection); Create fills it and owns the URI copy and
// the key-length record until Delete. Keys and byte strings passed to the
// slots stay owned by the caller; a slot that fills one writes into the
// caller's buffer only after checking that it is long enough.
//
// Length queries: every slot that fills a key or byte string accepts one
// whose Data is NULL; it then stores only the needed length and returns Good.
// The caller allocates that many bytes and calls again.
//
// Thread-safety: a record is filled once and afterwards only read, so several
// threads may call its slots at once. Create and Delete of one record run on
// one thread while nobody uses it.
#pragma once

#include <openssl/types.h>

#include "opcua_statuscodes.h"

// SecurityPolicy URIs of the three known policies (matched exactly).
inline constexpr const OpcUa_CharA* OpcUa_SecurityPolicy_None = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const OpcUa_CharA* OpcUa_SecurityPolicy_Basic128Rsa15 =
    "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
inline constexpr const OpcUa_CharA* OpcUa_SecurityPolicy_Basic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";

// Algorithm numbers as the secure stream reads them from the provider.
// AsymmetricEncryptionAlgorithm: none (blocks of 1 byte, no signature), RSA
// with PKCS#1 v1.5 padding (plain block = key bytes - 11) or RSA-OAEP (plain
// block = key bytes - 42); cipher blocks and signatures are key bytes long.
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_AsymmetricEncryption_None = 0;
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_AsymmetricEncryption_RsaPkcs1 = 3;
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_AsymmetricEncryption_RsaOaep = 4;
// SymmetricSignatureAlgorithm: none (0 bytes), HMAC-SHA1 (20 bytes), a
// 32-byte signature (no policy of this system sets it).
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_SymmetricSignature_None = 0;
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_SymmetricSignature_HmacSha1 = 8;
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_SymmetricSignature_HmacSha256 = 9;
// SymmetricEncryptionAlgorithm: AES-128-CBC and AES-256-CBC, both with
// 16-byte blocks; any other value means no encryption (blocks of 1 byte).
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_SymmetricEncryption_Aes128Cbc = 1;
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_SymmetricEncryption_Aes256Cbc = 2;

// Key type of an EC key (accepted by CreateCertificate only).
inline constexpr OpcUa_UInt32 OpcUa_Crypto_KeyType_Ec = 408;

// Hash argument of CreateCertificate: SHA-1.
inline constexpr OpcUa_UInt32 OpcUa_P_Crypto_SignatureHash_Sha1 = 160;

// One entry of a certificate's subject name: a short or long object name of
// the crypto library (such as "CN" or "organizationName") and its value.
struct OpcUa_Crypto_NameEntry
{
    const OpcUa_CharA* key;
    const OpcUa_CharA* value;
};

// One X.509 v3 extension: the crypto library's numeric object id and its
// value in the library's extension configuration syntax (for example
// "critical,CA:FALSE").
struct OpcUa_Crypto_Extension
{
    OpcUa_Int32        key;
    const OpcUa_CharA* value;
};

struct OpcUa_CryptoProvider;
struct OpcUa_SecurityKeyset; // opcua_key.h

// Slot types, in the record's order. Every slot receives the provider first.
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGenerateKey)(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen,
                                                       OpcUa_Key* pKey);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnDeriveKey)(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                                     OpcUa_ByteString seed, OpcUa_Int32 keyLen, OpcUa_Key* pKey);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnDeriveChannelKeysets)(OpcUa_CryptoProvider* pProvider,
                                                                OpcUa_ByteString clientNonce,
                                                                OpcUa_ByteString serverNonce, OpcUa_Int32 keySize,
                                                                OpcUa_SecurityKeyset* pClientKeyset,
                                                                OpcUa_SecurityKeyset* pServerKeyset);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGenerateAsymmetricKeypair)(OpcUa_CryptoProvider* pProvider,
                                                                     OpcUa_UInt32 type, OpcUa_UInt32 bits,
                                                                     OpcUa_Key* pPublicKey, OpcUa_Key* pPrivateKey);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGetAsymmetricKeyLength)(OpcUa_CryptoProvider* pProvider,
                                                                  OpcUa_Key publicKey, OpcUa_UInt32* pBits);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnCreateCertificate)(
    OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 serialNumber, OpcUa_DateTime validFrom, OpcUa_DateTime validTo,
    OpcUa_Crypto_NameEntry* pNameEntries, OpcUa_UInt32 nameEntriesCount, OpcUa_Key subjectPublicKey,
    OpcUa_Crypto_Extension* pExtensions, OpcUa_UInt32 extensionsCount, OpcUa_UInt32 signatureHashAlgorithm,
    X509* pIssuerCertificate, OpcUa_Key issuerPrivateKey, X509** ppCertificate);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGetPrivateKeyFromFile)(OpcUa_CryptoProvider* pProvider,
                                                                 const OpcUa_CharA* privateKeyFile,
                                                                 const OpcUa_CharA* password,
                                                                 OpcUa_Key* pPrivateKey);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGetPublicKeyFromCertificate)(OpcUa_CryptoProvider* pProvider,
                                                                       OpcUa_ByteString* pCertificate,
                                                                       const OpcUa_CharA* password,
                                                                       OpcUa_Key* pPublicKey);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGetSignatureFromCertificate)(OpcUa_CryptoProvider* pProvider,
                                                                       OpcUa_ByteString* pCertificate,
                                                                       OpcUa_Key* pSignature);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnGetCertificateThumbprint)(OpcUa_CryptoProvider* pProvider,
                                                                    OpcUa_ByteString* pCertificate,
                                                                    OpcUa_ByteString* pThumbprint);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnSymmetricCrypt)(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                          OpcUa_UInt32 inputLen, OpcUa_Key* pKey,
                                                          OpcUa_Byte* pIV, OpcUa_Byte* pOutput,
                                                          OpcUa_UInt32* pOutputLen);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnAsymmetricCrypt)(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                           OpcUa_UInt32 inputLen, OpcUa_Key* pKey,
                                                           OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnSymmetricSign)(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData,
                                                         OpcUa_UInt32 dataLen, OpcUa_Key* pKey,
                                                         OpcUa_ByteString* pSignature);
typedef OpcUa_StatusCode (OpcUa_Crypto_PfnAsymmetricSign)(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString data,
                                                          OpcUa_Key* pKey, OpcUa_ByteString* pSignature);

struct OpcUa_CryptoProvider
{
    OpcUa_StringA SecurityPolicyUri;       // owned copy of the URI given to Create
    OpcUa_UInt32* KeyLengthRecord;         // owned, 8 words (5 used); NULL for None
    OpcUa_UInt32  SymmetricKeyLength;      // bytes; also the derived IV length
    OpcUa_UInt32  MinimumAsymmetricKeyLength;
    OpcUa_UInt32  MaximumAsymmetricKeyLength;
    OpcUa_UInt32  EncryptionKeyLength;
    OpcUa_UInt32  SigningKeyLength;
    OpcUa_UInt32  SymmetricSignatureLength;
    OpcUa_UInt32  PolicyId;
    OpcUa_UInt32  AsymmetricEncryptionAlgorithm;
    OpcUa_UInt32  SymmetricSignatureAlgorithm;
    OpcUa_UInt32  SymmetricEncryptionAlgorithm;

    OpcUa_Crypto_PfnGenerateKey*                 GenerateKey;
    OpcUa_Crypto_PfnDeriveKey*                   DeriveKey;
    OpcUa_Crypto_PfnDeriveChannelKeysets*        DeriveChannelKeysets;
    OpcUa_Crypto_PfnGenerateAsymmetricKeypair*   GenerateAsymmetricKeypair;
    OpcUa_Crypto_PfnGetAsymmetricKeyLength*      GetAsymmetricKeyLength;
    OpcUa_Crypto_PfnCreateCertificate*           CreateCertificate;
    OpcUa_Crypto_PfnGetPrivateKeyFromFile*       GetPrivateKeyFromFile;
    OpcUa_Crypto_PfnGetPublicKeyFromCertificate* GetPublicKeyFromCertificate;
    OpcUa_Crypto_PfnGetSignatureFromCertificate* GetSignatureFromCertificate;
    OpcUa_Crypto_PfnGetCertificateThumbprint*    GetCertificateThumbprint;
    OpcUa_Crypto_PfnSymmetricCrypt*              SymmetricEncrypt;
    OpcUa_Crypto_PfnSymmetricCrypt*              SymmetricDecrypt;
    OpcUa_Crypto_PfnAsymmetricCrypt*             AsymmetricEncrypt;
    OpcUa_Crypto_PfnAsymmetricCrypt*             AsymmetricDecrypt;
    OpcUa_Crypto_PfnSymmetricSign*               SymmetricSign;
    OpcUa_Crypto_PfnSymmetricSign*               SymmetricVerify;
    OpcUa_Crypto_PfnAsymmetricSign*              AsymmetricSign;
    OpcUa_Crypto_PfnAsymmetricSign*              AsymmetricVerify;
};

// Fills *pProvider for the policy whose URI equals securityPolicyUri exactly
// (the record is zeroed first; it need not be initialised).
// Basic128Rsa15: key lengths 16 / 128 / 512 / 16 / 16, signature 20,
// PolicyId 6, algorithms 3 / 8 / 1. Basic256: 32 / 128 / 512 / 32 / 24,
// signature 20, PolicyId 10, algorithms 4 / 8 / 2. None: all numbers 0, no
// key-length record, the None slots.
// BadInvalidArgument: a NULL argument (nothing written).
// BadSecurityPolicyRejected: any other URI, a longer or shorter text than a
// known one included. BadOutOfMemory. After any failure the record holds no
// memory and its slots are empty.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_CryptoProvider_Create(const OpcUa_CharA* securityPolicyUri,
                                                             OpcUa_CryptoProvider* pProvider);

// Frees the URI copy and the key-length record (both NULL afterwards) and
// empties every slot but GetAsymmetricKeyLength; the numbers stay. Good, also
// when called again. BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_CryptoProvider_Delete(OpcUa_CryptoProvider* pProvider);

// The random source. Initialize (at platform start-up) checks that the crypto
// library's generator is seeded: Good, else Bad. Clean (at platform
// shut-down) releases it: Good, Bad when it was not acquired.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_CryptoApi_Initialize();
[[nodiscard]] OpcUa_StatusCode OpcUa_P_CryptoApi_Clean();

// GenerateKey slot of both secure policies: random key material. keyLen below 0 asks for the policy's default (word 0
// of the key-length record: 16 or 32); otherwise it must lie in 1..1024.
// Sets the key's length and type 1; with Key.Data NULL that is all (a length
// query). Otherwise Key.Length on entry is the buffer's capacity; at least
// keyLen bytes are filled from the cryptographically strong generator.
// BadInvalidArgument: NULL provider or key, keyLen 0 or above 1024, a default
// asked of a provider without key-length record, a buffer shorter than keyLen
// (left untouched). Bad: the generator failed.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_CryptoApi_GenerateKey(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen,
                                                             OpcUa_Key* pKey);

// The None policy's slots: they touch no argument and return BadNotSupported.
OpcUa_Crypto_PfnGenerateKey                 OpcUa_P_NoneCrypto_GenerateKey;
OpcUa_Crypto_PfnDeriveKey                   OpcUa_P_NoneCrypto_DeriveKey;
OpcUa_Crypto_PfnDeriveChannelKeysets        OpcUa_P_NoneCrypto_DeriveChannelKeysets;
OpcUa_Crypto_PfnGenerateAsymmetricKeypair   OpcUa_P_NoneCrypto_GenerateAsymmetricKeypair;
OpcUa_Crypto_PfnGetAsymmetricKeyLength      OpcUa_P_NoneCrypto_GetAsymmetricKeyLength;
OpcUa_Crypto_PfnCreateCertificate           OpcUa_P_NoneCrypto_CreateCertificate;
OpcUa_Crypto_PfnGetPrivateKeyFromFile       OpcUa_P_NoneCrypto_GetPrivateKeyFromFile;
OpcUa_Crypto_PfnGetPublicKeyFromCertificate OpcUa_P_NoneCrypto_GetPublicKeyFromCertificate;
OpcUa_Crypto_PfnGetSignatureFromCertificate OpcUa_P_NoneCrypto_GetSignatureFromCertificate;
OpcUa_Crypto_PfnGetCertificateThumbprint    OpcUa_P_NoneCrypto_GetCertificateThumbprint;
OpcUa_Crypto_PfnSymmetricCrypt              OpcUa_P_NoneCrypto_SymmetricEncrypt;
OpcUa_Crypto_PfnSymmetricCrypt              OpcUa_P_NoneCrypto_SymmetricDecrypt;
OpcUa_Crypto_PfnAsymmetricCrypt             OpcUa_P_NoneCrypto_AsymmetricEncrypt;
OpcUa_Crypto_PfnAsymmetricCrypt             OpcUa_P_NoneCrypto_AsymmetricDecrypt;
OpcUa_Crypto_PfnSymmetricSign               OpcUa_P_NoneCrypto_SymmetricSign;
OpcUa_Crypto_PfnSymmetricSign               OpcUa_P_NoneCrypto_SymmetricVerify;
OpcUa_Crypto_PfnAsymmetricSign              OpcUa_P_NoneCrypto_AsymmetricSign;
OpcUa_Crypto_PfnAsymmetricSign              OpcUa_P_NoneCrypto_AsymmetricVerify;
// Placed in no slot; BadNotSupported.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_NoneCrypto_Unused();
