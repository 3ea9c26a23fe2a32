/*
 * Builds and tears down the platform's crypto provider records. Create zeroes the record, stores
 * an owned copy of the policy URI and, by exact match, fills it for None or for one of two secure
 * policies. For None every slot is a stub returning BadNotSupported and every number stays zero.
 * For a secure policy the numbers come from a constant PolicyNumbers, and the slots come from a
 * shared fill plus the policy's own encryption and asymmetric signing slots. Delete frees both
 * heap members. Initialize and Clean bracket the random source that GenerateKey draws from.
 */
#include "opcua_p_cryptofactory.h"

#include <openssl/rand.h>

#include <atomic>
#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_string.h"

namespace {

// Words of the key-length record: room for eight, five used.
constexpr OpcUa_UInt32 kKeyLengthWords = 8;

// Holds the numbers of one security policy, in the order SetNumbers copies them. The first five
// also go into the key-length record; the rest fill only the provider's own fields.
struct PolicyNumbers
{
    OpcUa_UInt32 symmetricKeyLength;
    OpcUa_UInt32 minimumAsymmetricKeyLength;
    OpcUa_UInt32 maximumAsymmetricKeyLength;
    OpcUa_UInt32 encryptionKeyLength;
    OpcUa_UInt32 signingKeyLength;
    OpcUa_UInt32 symmetricSignatureLength;
    OpcUa_UInt32 policyId;
    OpcUa_UInt32 asymmetricEncryptionAlgorithm;
    OpcUa_UInt32 symmetricSignatureAlgorithm;
    OpcUa_UInt32 symmetricEncryptionAlgorithm;
};

// Basic128Rsa15 uses 16-byte symmetric, encryption and signing keys with RSA PKCS#1 v1.5 and
// AES-128-CBC. Its asymmetric key lengths are bounded by 128 and 512, and its HMAC-SHA1 signature
// is 20 bytes.
constexpr PolicyNumbers kBasic128Rsa15 = {16, 128, 512, 16, 16, 20, 6, OpcUa_P_Crypto_AsymmetricEncryption_RsaPkcs1,
                                          OpcUa_P_Crypto_SymmetricSignature_HmacSha1,
                                          OpcUa_P_Crypto_SymmetricEncryption_Aes128Cbc};
// Basic256 differs in its 32-byte symmetric and encryption keys, 24-byte signing key, RSA-OAEP and
// AES-256-CBC. The asymmetric bounds and the signature length are the same.
constexpr PolicyNumbers kBasic256 = {32, 128, 512, 32, 24, 20, 10, OpcUa_P_Crypto_AsymmetricEncryption_RsaOaep,
                                     OpcUa_P_Crypto_SymmetricSignature_HmacSha1,
                                     OpcUa_P_Crypto_SymmetricEncryption_Aes256Cbc};

// The random source is "acquired" between platform start-up and shut-down.
std::atomic<bool> g_randomAcquired{false};

// Sets eighteen slots, each to a stub that returns BadNotSupported.
void FillNone(OpcUa_CryptoProvider* p)
{
    p->GenerateKey = OpcUa_P_NoneCrypto_GenerateKey;
    p->DeriveKey = OpcUa_P_NoneCrypto_DeriveKey;
    p->DeriveChannelKeysets = OpcUa_P_NoneCrypto_DeriveChannelKeysets;
    p->GenerateAsymmetricKeypair = OpcUa_P_NoneCrypto_GenerateAsymmetricKeypair;
    p->GetAsymmetricKeyLength = OpcUa_P_NoneCrypto_GetAsymmetricKeyLength;
    p->CreateCertificate = OpcUa_P_NoneCrypto_CreateCertificate;
    p->GetPrivateKeyFromFile = OpcUa_P_NoneCrypto_GetPrivateKeyFromFile;
    p->GetPublicKeyFromCertificate = OpcUa_P_NoneCrypto_GetPublicKeyFromCertificate;
    p->GetSignatureFromCertificate = OpcUa_P_NoneCrypto_GetSignatureFromCertificate;
    p->GetCertificateThumbprint = OpcUa_P_NoneCrypto_GetCertificateThumbprint;
    p->SymmetricEncrypt = OpcUa_P_NoneCrypto_SymmetricEncrypt;
    p->SymmetricDecrypt = OpcUa_P_NoneCrypto_SymmetricDecrypt;
    p->AsymmetricEncrypt = OpcUa_P_NoneCrypto_AsymmetricEncrypt;
    p->AsymmetricDecrypt = OpcUa_P_NoneCrypto_AsymmetricDecrypt;
    p->SymmetricSign = OpcUa_P_NoneCrypto_SymmetricSign;
    p->SymmetricVerify = OpcUa_P_NoneCrypto_SymmetricVerify;
    p->AsymmetricSign = OpcUa_P_NoneCrypto_AsymmetricSign;
    p->AsymmetricVerify = OpcUa_P_NoneCrypto_AsymmetricVerify;
}

// The slots both secure policies share.
void FillSecureCommon(OpcUa_CryptoProvider* p)
{
    // GenerateKey is the only slot here not taken from the OpenSSL wrappers; it is this file's own
    // generator.
    p->GenerateKey = OpcUa_P_CryptoApi_GenerateKey;
    p->DeriveKey = OpcUa_P_OpenSSL_DeriveKey;
    p->DeriveChannelKeysets = OpcUa_P_OpenSSL_DeriveChannelKeysets;
    p->GenerateAsymmetricKeypair = OpcUa_P_OpenSSL_GenerateAsymmetricKeypair;
    p->GetAsymmetricKeyLength = OpcUa_P_OpenSSL_GetAsymmetricKeyLength;
    p->CreateCertificate = OpcUa_P_OpenSSL_X509_CreateCertificate;
    p->GetPrivateKeyFromFile = OpcUa_P_OpenSSL_GetPrivateKeyFromFile;
    p->GetPublicKeyFromCertificate = OpcUa_P_OpenSSL_GetPublicKeyFromCertificate;
    p->GetSignatureFromCertificate = OpcUa_P_OpenSSL_GetSignatureFromCertificate;
    p->GetCertificateThumbprint = OpcUa_P_OpenSSL_GetCertificateThumbprint;
    // Both secure policies sign symmetrically with HMAC-SHA1, which matches the 20-byte signature
    // length in their numbers.
    p->SymmetricSign = OpcUa_P_OpenSSL_HmacSha1_Sign;
    p->SymmetricVerify = OpcUa_P_OpenSSL_HmacSha1_Verify;
}

// Takes the shared slots first, then sets the six that differ: AES-128-CBC, RSA PKCS#1, and this
// policy's asymmetric sign and verify.
void FillBasic128Rsa15(OpcUa_CryptoProvider* p)
{
    FillSecureCommon(p);
    p->SymmetricEncrypt = OpcUa_P_OpenSSL_Aes128Cbc_Encrypt;
    p->SymmetricDecrypt = OpcUa_P_OpenSSL_Aes128Cbc_Decrypt;
    p->AsymmetricEncrypt = OpcUa_P_OpenSSL_RsaPkcs1_Encrypt;
    p->AsymmetricDecrypt = OpcUa_P_OpenSSL_RsaPkcs1_Decrypt;
    p->AsymmetricSign = OpcUa_P_OpenSSL_Basic128Rsa15_AsymmetricSign;
    p->AsymmetricVerify = OpcUa_P_OpenSSL_Basic128Rsa15_AsymmetricVerify;
}

void FillBasic256(OpcUa_CryptoProvider* p)
{
    FillSecureCommon(p);
    p->SymmetricEncrypt = OpcUa_P_OpenSSL_Aes256Cbc_Encrypt;
    p->SymmetricDecrypt = OpcUa_P_OpenSSL_Aes256Cbc_Decrypt;
    p->AsymmetricEncrypt = OpcUa_P_OpenSSL_RsaOaep_Encrypt;
    p->AsymmetricDecrypt = OpcUa_P_OpenSSL_RsaOaep_Decrypt;
    p->AsymmetricSign = OpcUa_P_OpenSSL_Basic256_AsymmetricSign;
    p->AsymmetricVerify = OpcUa_P_OpenSSL_Basic256_AsymmetricVerify;
}

// Allocates the key-length record and copies the numbers. An allocation failure returns before any
// number is written, and Create then undoes the URI copy.
OpcUa_StatusCode SetNumbers(OpcUa_CryptoProvider* p, const PolicyNumbers& n)
{
    p->KeyLengthRecord = static_cast<OpcUa_UInt32*>(OpcUa_P_Memory_Alloc(kKeyLengthWords * sizeof(OpcUa_UInt32)));
    OpcUa_ReturnErrorIfAllocFailed(p->KeyLengthRecord);
    // Zeroing first leaves words 5 to 7 at 0, since only words 0 to 4 are assigned. For Basic256
    // the record reads 32, 128, 512, 32, 24, 0, 0, 0.
    std::memset(p->KeyLengthRecord, 0, kKeyLengthWords * sizeof(OpcUa_UInt32));
    p->KeyLengthRecord[0] = n.symmetricKeyLength;
    p->KeyLengthRecord[1] = n.minimumAsymmetricKeyLength;
    p->KeyLengthRecord[2] = n.maximumAsymmetricKeyLength;
    p->KeyLengthRecord[3] = n.encryptionKeyLength;
    p->KeyLengthRecord[4] = n.signingKeyLength;
    p->SymmetricKeyLength = n.symmetricKeyLength;
    p->MinimumAsymmetricKeyLength = n.minimumAsymmetricKeyLength;
    p->MaximumAsymmetricKeyLength = n.maximumAsymmetricKeyLength;
    p->EncryptionKeyLength = n.encryptionKeyLength;
    p->SigningKeyLength = n.signingKeyLength;
    p->SymmetricSignatureLength = n.symmetricSignatureLength;
    p->PolicyId = n.policyId;
    p->AsymmetricEncryptionAlgorithm = n.asymmetricEncryptionAlgorithm;
    p->SymmetricSignatureAlgorithm = n.symmetricSignatureAlgorithm;
    p->SymmetricEncryptionAlgorithm = n.symmetricEncryptionAlgorithm;
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_P_CryptoProvider_Create(const OpcUa_CharA* securityPolicyUri, OpcUa_CryptoProvider* pProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(securityPolicyUri);
    // Zeroing first starts every slot and number at 0. None relies on this for its numbers, and
    // the failure path below relies on KeyLengthRecord being NULL when SetNumbers never allocated
    // it.
    std::memset(pProvider, 0, sizeof(*pProvider));

    // The record keeps its own NUL-terminated copy of the URI, so the caller's text need not
    // outlive it. If this allocation fails, the record stays all zero.
    const OpcUa_UInt32 length = OpcUa_P_String_StrLen(securityPolicyUri);
    pProvider->SecurityPolicyUri = static_cast<OpcUa_StringA>(OpcUa_P_Memory_Alloc(length + 1));
    OpcUa_ReturnErrorIfAllocFailed(pProvider->SecurityPolicyUri);
    std::memcpy(pProvider->SecurityPolicyUri, securityPolicyUri, length);
    pProvider->SecurityPolicyUri[length] = '\0';

    // Exact comparison: a URI that merely begins with a known one (such as
    // "...#Basic256Sha256") must not select a weaker policy.
    OpcUa_StatusCode status = OpcUa_Good;
    if (std::strcmp(securityPolicyUri, OpcUa_SecurityPolicy_None) == 0)
    {
        // For None, no key-length record is allocated and every number stays 0.
        FillNone(pProvider);
        return OpcUa_Good;
    }
    if (std::strcmp(securityPolicyUri, OpcUa_SecurityPolicy_Basic128Rsa15) == 0)
    {
        status = SetNumbers(pProvider, kBasic128Rsa15);
        if (OpcUa_IsGood(status))
        {
            FillBasic128Rsa15(pProvider);
        }
    }
    else if (std::strcmp(securityPolicyUri, OpcUa_SecurityPolicy_Basic256) == 0)
    {
        status = SetNumbers(pProvider, kBasic256);
        if (OpcUa_IsGood(status))
        {
            FillBasic256(pProvider);
        }
    }
    else
    {
        status = OpcUa_BadSecurityPolicyRejected;
    }

    // Any failure, including an unknown URI after its copy was made, frees both heap members and
    // leaves the record all zero.
    if (OpcUa_IsBad(status))
    {
        OpcUa_P_Memory_Free(pProvider->KeyLengthRecord);
        OpcUa_P_Memory_Free(pProvider->SecurityPolicyUri);
        std::memset(pProvider, 0, sizeof(*pProvider));
    }
    return status;
}

// Frees the URI copy and the key-length record and sets both to NULL, so a second Delete passes
// only NULL pointers to the free.
OpcUa_StatusCode OpcUa_P_CryptoProvider_Delete(OpcUa_CryptoProvider* pProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_P_Memory_Free(pProvider->SecurityPolicyUri);
    pProvider->SecurityPolicyUri = nullptr;
    OpcUa_P_Memory_Free(pProvider->KeyLengthRecord);
    pProvider->KeyLengthRecord = nullptr;

    // GetAsymmetricKeyLength and the numbers stay: the secure stream may still
    // size blocks from them after its provider has been deleted.
    pProvider->GenerateKey = nullptr;
    pProvider->DeriveKey = nullptr;
    pProvider->DeriveChannelKeysets = nullptr;
    pProvider->GenerateAsymmetricKeypair = nullptr;
    pProvider->CreateCertificate = nullptr;
    pProvider->GetPrivateKeyFromFile = nullptr;
    pProvider->GetPublicKeyFromCertificate = nullptr;
    pProvider->GetSignatureFromCertificate = nullptr;
    pProvider->GetCertificateThumbprint = nullptr;
    pProvider->SymmetricEncrypt = nullptr;
    pProvider->SymmetricDecrypt = nullptr;
    pProvider->AsymmetricEncrypt = nullptr;
    pProvider->AsymmetricDecrypt = nullptr;
    pProvider->SymmetricSign = nullptr;
    pProvider->SymmetricVerify = nullptr;
    pProvider->AsymmetricSign = nullptr;
    pProvider->AsymmetricVerify = nullptr;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_CryptoApi_Initialize()
{
    // The library's generator seeds itself from the operating system; a
    // generator that cannot be seeded is a start-up failure, not a loop.
    if (RAND_status() != 1)
    {
        return OpcUa_Bad;
    }
    // The flag is set only on success, so Clean after a failed Initialize reports Bad.
    g_randomAcquired = true;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_CryptoApi_Clean()
{
    // The exchange reads and resets the flag in one step. The first Clean after an Initialize
    // returns Good; any further one returns Bad until the next Initialize.
    return g_randomAcquired.exchange(false) ? OpcUa_Good : OpcUa_Bad;
}

OpcUa_StatusCode OpcUa_P_CryptoApi_GenerateKey(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen, OpcUa_Key* pKey)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    // A negative length takes word 0 of the record: 16 for Basic128Rsa15 and 32 for Basic256. A
    // None provider has no record, so the NULL check refuses it.
    if (keyLen < 0)
    {
        OpcUa_ReturnErrorIfArgumentNull(pProvider->KeyLengthRecord);
        keyLen = static_cast<OpcUa_Int32>(pProvider->KeyLengthRecord[0]);
    }
    // Lengths from 1 to 1024 are accepted. Zero is refused, so a record whose word 0 is 0 cannot
    // produce an empty key.
    if (keyLen < 1 || keyLen > 1024)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Without a buffer, the call only reports the length it would generate and marks the key
    // random, so a caller can size a buffer before calling again.
    if (pKey->Key.Data == nullptr)
    {
        pKey->Key.Length = keyLen;
        pKey->Type = OpcUa_Crypto_KeyType_Random;
        return OpcUa_Good;
    }
    // The buffer's length is its capacity: a shorter one is refused before
    // anything is written.
    if (pKey->Key.Length < keyLen)
    {
        return OpcUa_BadInvalidArgument;
    }
    // On a generator failure the key's length and type stay as they were, because both are written
    // only after the bytes are.
    if (RAND_bytes(pKey->Key.Data, keyLen) != 1)
    {
        return OpcUa_Bad;
    }
    // A larger buffer shrinks to the generated count: a capacity of 64 with keyLen 32 leaves
    // Length at 32.
    pKey->Key.Length = keyLen;
    pKey->Type = OpcUa_Crypto_KeyType_Random;
    return OpcUa_Good;
}

// Defines a function with the given name and parameter types that ignores its unnamed arguments
// and returns BadNotSupported. The parameter list must match the slot's type, or the assignment in
// FillNone does not compile.
#define NONE_SLOT(name, ...)                   \
    OpcUa_StatusCode name(__VA_ARGS__)         \
    {                                          \
        return OpcUa_BadNotSupported;          \
    }

// Each slot that FillNone sets has its stub here, with that slot's parameter list.
NONE_SLOT(OpcUa_P_NoneCrypto_GenerateKey, OpcUa_CryptoProvider*, OpcUa_Int32, OpcUa_Key*)
NONE_SLOT(OpcUa_P_NoneCrypto_DeriveKey, OpcUa_CryptoProvider*, OpcUa_ByteString, OpcUa_ByteString, OpcUa_Int32,
          OpcUa_Key*)
NONE_SLOT(OpcUa_P_NoneCrypto_DeriveChannelKeysets, OpcUa_CryptoProvider*, OpcUa_ByteString, OpcUa_ByteString,
          OpcUa_Int32, OpcUa_SecurityKeyset*, OpcUa_SecurityKeyset*)
NONE_SLOT(OpcUa_P_NoneCrypto_GenerateAsymmetricKeypair, OpcUa_CryptoProvider*, OpcUa_UInt32, OpcUa_UInt32,
          OpcUa_Key*, OpcUa_Key*)
NONE_SLOT(OpcUa_P_NoneCrypto_GetAsymmetricKeyLength, OpcUa_CryptoProvider*, OpcUa_Key, OpcUa_UInt32*)
NONE_SLOT(OpcUa_P_NoneCrypto_CreateCertificate, OpcUa_CryptoProvider*, OpcUa_UInt32, OpcUa_DateTime, OpcUa_DateTime,
          OpcUa_Crypto_NameEntry*, OpcUa_UInt32, OpcUa_Key, OpcUa_Crypto_Extension*, OpcUa_UInt32, OpcUa_UInt32,
          X509*, OpcUa_Key, X509**)
NONE_SLOT(OpcUa_P_NoneCrypto_GetPrivateKeyFromFile, OpcUa_CryptoProvider*, const OpcUa_CharA*, const OpcUa_CharA*,
          OpcUa_Key*)
NONE_SLOT(OpcUa_P_NoneCrypto_GetPublicKeyFromCertificate, OpcUa_CryptoProvider*, OpcUa_ByteString*,
          const OpcUa_CharA*, OpcUa_Key*)
NONE_SLOT(OpcUa_P_NoneCrypto_GetSignatureFromCertificate, OpcUa_CryptoProvider*, OpcUa_ByteString*, OpcUa_Key*)
NONE_SLOT(OpcUa_P_NoneCrypto_GetCertificateThumbprint, OpcUa_CryptoProvider*, OpcUa_ByteString*, OpcUa_ByteString*)
NONE_SLOT(OpcUa_P_NoneCrypto_SymmetricEncrypt, OpcUa_CryptoProvider*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
          OpcUa_Byte*, OpcUa_Byte*, OpcUa_UInt32*)
NONE_SLOT(OpcUa_P_NoneCrypto_SymmetricDecrypt, OpcUa_CryptoProvider*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
          OpcUa_Byte*, OpcUa_Byte*, OpcUa_UInt32*)
NONE_SLOT(OpcUa_P_NoneCrypto_AsymmetricEncrypt, OpcUa_CryptoProvider*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
          OpcUa_Byte*, OpcUa_UInt32*)
NONE_SLOT(OpcUa_P_NoneCrypto_AsymmetricDecrypt, OpcUa_CryptoProvider*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
          OpcUa_Byte*, OpcUa_UInt32*)
NONE_SLOT(OpcUa_P_NoneCrypto_SymmetricSign, OpcUa_CryptoProvider*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
          OpcUa_ByteString*)
NONE_SLOT(OpcUa_P_NoneCrypto_SymmetricVerify, OpcUa_CryptoProvider*, OpcUa_Byte*, OpcUa_UInt32, OpcUa_Key*,
          OpcUa_ByteString*)
NONE_SLOT(OpcUa_P_NoneCrypto_AsymmetricSign, OpcUa_CryptoProvider*, OpcUa_ByteString, OpcUa_Key*, OpcUa_ByteString*)
NONE_SLOT(OpcUa_P_NoneCrypto_AsymmetricVerify, OpcUa_CryptoProvider*, OpcUa_ByteString, OpcUa_Key*,
          OpcUa_ByteString*)
NONE_SLOT(OpcUa_P_NoneCrypto_Unused)

#undef NONE_SLOT
