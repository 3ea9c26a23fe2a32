// RSA key pairs, X.509 certificates and private-key files.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "opcua_p_binary.h"
#include "opcua_p_datetime.h"
#include "opcua_p_guid.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl_internal.h"

namespace {

using opcua_openssl::Certificate;
using opcua_openssl::Pkey;

// These deleters let unique_ptr free each library object on every return path, including early
// error returns.
struct FileClose { void operator()(FILE* f) const { std::fclose(f); } };
struct P12Free { void operator()(PKCS12* p) const { PKCS12_free(p); } };
struct NameFree { void operator()(X509_NAME* p) const { X509_NAME_free(p); } };
struct BnFree { void operator()(BIGNUM* p) const { BN_free(p); } };
struct ExtFree { void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); } };
using File = std::unique_ptr<FILE, FileClose>;
using P12 = std::unique_ptr<PKCS12, P12Free>;
using Name = std::unique_ptr<X509_NAME, NameFree>;
using Bn = std::unique_ptr<BIGNUM, BnFree>;
using Extension = std::unique_ptr<X509_EXTENSION, ExtFree>;

// SHA-1 digest size, used as the fixed certificate thumbprint length.
constexpr OpcUa_Int32 kSha1Length = 20;

// The PKCS#1 DER size of a key's public or private half; 0 when it cannot be
// encoded.
int PublicDerSize(EVP_PKEY* pkey)
{
    // An i2d call with a null output pointer only measures the encoding and writes nothing.
    const int size = i2d_PublicKey(pkey, nullptr);
    return size > 0 ? size : 0;
}

int PrivateDerSize(EVP_PKEY* pkey)
{
    const int size = i2d_PrivateKey(pkey, nullptr);
    return size > 0 ? size : 0;
}

// Writes exactly `size` bytes of DER into `out`.
bool WritePublicDer(EVP_PKEY* pkey, OpcUa_Byte* out, int size)
{
    // The i2d call advances the pointer it is given past the written bytes. A copy is passed so
    // that out keeps pointing at the start, and any length other than size counts as failure.
    unsigned char* p = out;
    return i2d_PublicKey(pkey, &p) == size;
}

bool WritePrivateDer(EVP_PKEY* pkey, OpcUa_Byte* out, int size)
{
    unsigned char* p = out;
    return i2d_PrivateKey(pkey, &p) == size;
}

// Reads a DER SubjectPublicKeyInfo. Null or empty input returns null without calling the library.
Pkey DecodeEcPublicKey(const OpcUa_Key& key)
{
    if (key.Key.Data == nullptr || key.Key.Length <= 0)
    {
        return nullptr;
    }
    const unsigned char* p = key.Key.Data;
    return Pkey(d2i_PUBKEY(nullptr, &p, key.Key.Length));
}

// Reads a DER EC private key. Null or empty input returns null without calling the library.
Pkey DecodeEcPrivateKey(const OpcUa_Key& key)
{
    if (key.Key.Data == nullptr || key.Key.Length <= 0)
    {
        return nullptr;
    }
    const unsigned char* p = key.Key.Data;
    return Pkey(d2i_PrivateKey(EVP_PKEY_EC, nullptr, &p, key.Key.Length));
}

// A positive 16-byte serial from a random GUID: X.509 forbids negative
// serials, so the top bit is cleared, and the next one is set so that the
// INTEGER keeps all 16 content bytes.
ASN1_INTEGER* GuidSerial()
{
    OpcUa_Guid guid;
    if (OpcUa_P_Guid_Create(&guid) == nullptr)
    {
        return nullptr;
    }
    unsigned char bytes[sizeof(guid)];
    std::memcpy(bytes, &guid, sizeof(bytes));
    // Example: a first byte of 0x9A becomes (0x9A & 0x7F) | 0x40 = 0x5A. The value is then
    // positive, and its leading byte is non-zero.
    bytes[0] = static_cast<unsigned char>((bytes[0] & 0x7F) | 0x40);
    Bn bn(BN_bin2bn(bytes, sizeof(bytes), nullptr));
    if (bn == nullptr)
    {
        return nullptr;
    }
    // The caller owns the returned integer; the intermediate BIGNUM is freed when bn leaves scope.
    return BN_to_ASN1_INTEGER(bn.get(), nullptr);
}

// A non-zero serialNumber is used as given. 0 selects a random serial built from a new GUID.
OpcUa_StatusCode SetSerial(X509* certificate, OpcUa_UInt32 serialNumber)
{
    if (serialNumber != 0)
    {
        return ASN1_INTEGER_set(X509_get_serialNumber(certificate), serialNumber) == 1 ? OpcUa_Good : OpcUa_Bad;
    }
    ASN1_INTEGER* serial = GuidSerial();
    if (serial == nullptr)
    {
        return OpcUa_Bad;
    }
    const int ok = X509_set_serialNumber(certificate, serial);
    // The setter copies the integer, so the local one is freed on both outcomes.
    ASN1_INTEGER_free(serial);
    return ok == 1 ? OpcUa_Good : OpcUa_Bad;
}

// Each entry is added as one name component, in array order. A null key or value, or a field name
// the library does not recognise, fails the whole name. Because the same name is set as subject
// and issuer, every certificate built here names itself as issuer.
OpcUa_StatusCode SetName(X509* certificate, const OpcUa_Crypto_NameEntry* entries, OpcUa_UInt32 count)
{
    Name name(X509_NAME_new());
    if (name == nullptr)
    {
        return OpcUa_Bad;
    }
    for (OpcUa_UInt32 i = 0; i < count; ++i)
    {
        if (entries[i].key == nullptr || entries[i].value == nullptr ||
            X509_NAME_add_entry_by_txt(name.get(), entries[i].key, MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(entries[i].value), -1, -1, 0) != 1)
        {
            return OpcUa_Bad;
        }
    }
    // Both setters copy the name, so the local name object is freed when it goes out of scope.
    if (X509_set_subject_name(certificate, name.get()) != 1 || X509_set_issuer_name(certificate, name.get()) != 1)
    {
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

// Validity from now (or validFrom when later; with startInPast also when
// earlier) to validTo.
OpcUa_StatusCode SetValidity(X509* certificate, OpcUa_DateTime validFrom, OpcUa_DateTime validTo, bool startInPast)
{
    // All offsets are relative to now. Example: a validFrom one hour ahead gives fromSeconds =
    // 3600. A validFrom one hour back gives 0, or -3600 when startInPast is set.
    const OpcUa_DateTime now = OpcUa_P_DateTime_UtcNow();
    long fromSeconds = 0;
    OpcUa_UInt32 seconds = 0;
    if (now < validFrom)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_P_DateTime_DifferenceInSeconds(now, validFrom, &seconds));
        fromSeconds = static_cast<long>(seconds);
    }
    else if (startInPast)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_P_DateTime_DifferenceInSeconds(validFrom, now, &seconds));
        fromSeconds = -static_cast<long>(seconds);
    }
    OpcUa_UInt32 toSeconds = 0;
    // notAfter becomes now plus the number of seconds until validTo.
    OpcUa_ReturnErrorIfBad(OpcUa_P_DateTime_DifferenceInSeconds(now, validTo, &toSeconds));
    if (X509_gmtime_adj(X509_getm_notBefore(certificate), fromSeconds) == nullptr ||
        X509_gmtime_adj(X509_getm_notAfter(certificate), static_cast<long>(toSeconds)) == nullptr)
    {
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode BuildCertificate(X509* certificate, OpcUa_UInt32 serialNumber, OpcUa_DateTime validFrom,
                                  OpcUa_DateTime validTo, const OpcUa_Crypto_NameEntry* pNameEntries,
                                  OpcUa_UInt32 nameEntriesCount, EVP_PKEY* publicKey,
                                  OpcUa_Crypto_Extension* pExtensions, OpcUa_UInt32 extensionsCount,
                                  OpcUa_UInt32 signatureHashAlgorithm, EVP_PKEY* privateKey, bool variant)
{
    // The version field is zero-based, so 2 marks an X.509 v3 certificate, the version that
    // carries the extensions added below.
    if (X509_set_version(certificate, 2) != 1)
    {
        return OpcUa_Bad;
    }
    OpcUa_ReturnErrorIfBad(SetSerial(certificate, serialNumber));
    if (X509_set_pubkey(certificate, publicKey) != 1)
    {
        return OpcUa_Bad;
    }
    OpcUa_ReturnErrorIfBad(SetName(certificate, pNameEntries, nameEntriesCount));
    OpcUa_ReturnErrorIfBad(SetValidity(certificate, validFrom, validTo, variant));

    // The context names this certificate as both subject and issuer, so extensions that refer to
    // the issuer resolve against its own key and name.
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, certificate, certificate, nullptr, nullptr, 0);
    for (OpcUa_UInt32 i = 0; i < extensionsCount; ++i)
    {
        const OpcUa_StatusCode added = variant
                                           ? OpcUa_P_OpenSSL_X509_AddNidExtensionVariant(certificate, &pExtensions[i], &ctx)
                                           : OpcUa_P_OpenSSL_X509_AddNidExtension(certificate, &pExtensions[i], &ctx);
        if (OpcUa_IsBad(added))
        {
            return OpcUa_Bad;
        }
    }
    // Only SHA-1 is accepted. Any other hash is refused after all fields are filled but before
    // signing, and the caller then frees the unsigned certificate.
    if (signatureHashAlgorithm != OpcUa_P_Crypto_SignatureHash_Sha1)
    {
        return OpcUa_BadNotSupported;
    }
    // The plain path checks the fresh signature against the signing key before accepting it; the
    // variant path skips that check.
    if (X509_sign(certificate, privateKey, EVP_sha1()) <= 0 || (!variant && X509_verify(certificate, privateKey) <= 0))
    {
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

// Opens the file read-only in binary mode; the returned owner closes the file when it goes out of
// scope.
File OpenForReading(const OpcUa_CharA* path)
{
    return File(std::fopen(path, "rb"));
}

} // namespace

// Accepts only 1024 or 2048 bits. If either Data pointer is null, the call is a size query: no key
// is generated, and only the missing buffers get a length. Otherwise a fresh key is encoded as
// PKCS#1 DER into both buffers.
OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_GenerateKeys(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 bits,
                                                  OpcUa_Key* pPublicKey, OpcUa_Key* pPrivateKey)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pPublicKey);
    OpcUa_ReturnErrorIfArgumentNull(pPrivateKey);
    if (bits != 1024 && bits != 2048)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pPublicKey->Key.Data == nullptr || pPrivateKey->Key.Data == nullptr)
    {
        if (pPublicKey->Key.Data == nullptr)
        {
            pPublicKey->Key.Length = static_cast<OpcUa_Int32>(bits);
        }
        if (pPrivateKey->Key.Data == nullptr)
        {
            pPrivateKey->Key.Length = static_cast<OpcUa_Int32>(bits);
        }
        return OpcUa_Good;
    }
    Pkey pkey(EVP_RSA_gen(bits));
    if (pkey == nullptr)
    {
        return OpcUa_Bad;
    }
    const int publicSize = PublicDerSize(pkey.get());
    const int privateSize = PrivateDerSize(pkey.get());
    if (publicSize == 0 || privateSize == 0)
    {
        return OpcUa_Bad;
    }
    // Both buffers are measured before either is written.
    if (pPublicKey->Key.Length < publicSize || pPrivateKey->Key.Length < privateSize)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (!WritePublicDer(pkey.get(), pPublicKey->Key.Data, publicSize) ||
        !WritePrivateDer(pkey.get(), pPrivateKey->Key.Data, privateSize))
    {
        return OpcUa_Bad;
    }
    // Lengths and types are updated only after both writes have succeeded.
    pPublicKey->Key.Length = publicSize;
    pPrivateKey->Key.Length = privateSize;
    pPublicKey->Type = OpcUa_Crypto_KeyType_Rsa_Public;
    pPrivateKey->Type = OpcUa_Crypto_KeyType_Rsa_Public;
    return OpcUa_Good;
}

// Only the key-pair type is accepted, and the pair it produces is always RSA.
OpcUa_StatusCode OpcUa_P_OpenSSL_GenerateAsymmetricKeypair(OpcUa_CryptoProvider* pProvider, OpcUa_UInt32 type,
                                                           OpcUa_UInt32 bits, OpcUa_Key* pPublicKey,
                                                           OpcUa_Key* pPrivateKey)
{
    if (type != OpcUa_Crypto_KeyType_KeyPair)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_P_OpenSSL_Rsa_GenerateKeys(pProvider, bits, pPublicKey, pPrivateKey);
}

// After the null checks, *pBits is 0xFFFFFFFF on each failure and holds the modulus size in bits
// on success, for example 2048.
OpcUa_StatusCode OpcUa_P_OpenSSL_GetAsymmetricKeyLength(OpcUa_CryptoProvider* /*pProvider*/, OpcUa_Key publicKey,
                                                        OpcUa_UInt32* pBits)
{
    OpcUa_ReturnErrorIfArgumentNull(publicKey.Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(pBits);
    *pBits = 0;
    if (publicKey.Type != OpcUa_Crypto_KeyType_Rsa_Public)
    {
        *pBits = 0xFFFFFFFFu;
        return OpcUa_BadInvalidArgument;
    }
    Pkey pkey = opcua_openssl::DecodeRsaPublicKey(publicKey);
    if (pkey == nullptr)
    {
        *pBits = 0xFFFFFFFFu;
        return OpcUa_BadUnexpectedError;
    }
    *pBits = static_cast<OpcUa_UInt32>(EVP_PKEY_get_bits(pkey.get()));
    return OpcUa_Good;
}

// Builds one extension from a NID and its text value within the given context; a zero NID or a
// null value is refused. X509_add_ext appends a copy at the end, so the built extension is freed
// here on every path.
OpcUa_StatusCode OpcUa_P_OpenSSL_X509_AddNidExtension(X509* pCertificate, OpcUa_Crypto_Extension* pExtension,
                                                      X509V3_CTX* pCtx)
{
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pExtension);
    OpcUa_ReturnErrorIfArgumentNull(pCtx);
    if (pExtension->key == 0 || pExtension->value == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    Extension extension(X509V3_EXT_conf_nid(nullptr, pCtx, pExtension->key, pExtension->value));
    if (extension == nullptr || X509_add_ext(pCertificate, extension.get(), -1) != 1)
    {
        ERR_clear_error();
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

// Each argument points at two 32-bit words, high word first. Example: {1, 0} against {0,
// 0xFFFFFFFF} gives 0x100000000 > 0xFFFFFFFF, so the result is 1. Identical pointers compare equal
// without being read.
OpcUa_Int32 OpcUa_P_CompareUInt64(const OpcUa_UInt32* pFirst, const OpcUa_UInt32* pSecond)
{
    if (pFirst == pSecond)
    {
        return 0;
    }
    const OpcUa_UInt64 a = (static_cast<OpcUa_UInt64>(pFirst[0]) << 32) | pFirst[1];
    const OpcUa_UInt64 b = (static_cast<OpcUa_UInt64>(pSecond[0]) << 32) | pSecond[1];
    return a == b ? 0 : (a < b ? -1 : 1);
}

namespace {

// Both keys must share one type, RSA or EC. The subject's public key goes into the certificate,
// and the issuer's private key signs it. *ppCertificate receives the certificate only on success;
// on failure it stays null and the half-built certificate is freed.
OpcUa_StatusCode CreateCertificate(OpcUa_UInt32 serialNumber, OpcUa_DateTime validFrom, OpcUa_DateTime validTo,
                                   OpcUa_Crypto_NameEntry* pNameEntries, OpcUa_UInt32 nameEntriesCount,
                                   const OpcUa_Key& subjectPublicKey, OpcUa_Crypto_Extension* pExtensions,
                                   OpcUa_UInt32 extensionsCount, OpcUa_UInt32 signatureHashAlgorithm,
                                   const OpcUa_Key& issuerPrivateKey, X509** ppCertificate, bool variant)
{
    OpcUa_ReturnErrorIfArgumentNull(pNameEntries);
    OpcUa_ReturnErrorIfArgumentNull(pExtensions);
    OpcUa_ReturnErrorIfArgumentNull(issuerPrivateKey.Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(ppCertificate);
    *ppCertificate = nullptr;
    if (subjectPublicKey.Type != issuerPrivateKey.Type)
    {
        return OpcUa_BadInvalidArgument;
    }
    Pkey publicKey;
    Pkey privateKey;
    if (subjectPublicKey.Type == OpcUa_Crypto_KeyType_Rsa_Public)
    {
        publicKey = opcua_openssl::DecodeRsaPublicKey(subjectPublicKey);
        privateKey = opcua_openssl::DecodeRsaPrivateKey(issuerPrivateKey);
    }
    else if (subjectPublicKey.Type == OpcUa_Crypto_KeyType_Ec)
    {
        publicKey = DecodeEcPublicKey(subjectPublicKey);
        privateKey = DecodeEcPrivateKey(issuerPrivateKey);
    }
    else
    {
        return OpcUa_BadInvalidArgument;
    }
    if (publicKey == nullptr || privateKey == nullptr)
    {
        ERR_clear_error();
        return OpcUa_BadInvalidArgument;
    }
    Certificate certificate(X509_new());
    if (certificate == nullptr)
    {
        return OpcUa_Bad;
    }
    const OpcUa_StatusCode status =
        BuildCertificate(certificate.get(), serialNumber, validFrom, validTo, pNameEntries, nameEntriesCount,
                         publicKey.get(), pExtensions, extensionsCount, signatureHashAlgorithm, privateKey.get(),
                         variant);
    // Clears whatever the build steps left in the error queue, on success as well as failure.
    ERR_clear_error();
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    *ppCertificate = certificate.release();
    return OpcUa_Good;
}

} // namespace

// Builds with startInPast off and a post-signing verify. The certificate names itself as issuer.
OpcUa_StatusCode OpcUa_P_OpenSSL_X509_CreateCertificate(
    OpcUa_CryptoProvider* /*pProvider*/, OpcUa_UInt32 serialNumber, OpcUa_DateTime validFrom,
    OpcUa_DateTime validTo, OpcUa_Crypto_NameEntry* pNameEntries, OpcUa_UInt32 nameEntriesCount,
    OpcUa_Key subjectPublicKey, OpcUa_Crypto_Extension* pExtensions, OpcUa_UInt32 extensionsCount,
    OpcUa_UInt32 signatureHashAlgorithm, X509* /*pIssuerCertificate*/, OpcUa_Key issuerPrivateKey,
    X509** ppCertificate)
{
    return CreateCertificate(serialNumber, validFrom, validTo, pNameEntries, nameEntriesCount, subjectPublicKey,
                             pExtensions, extensionsCount, signatureHashAlgorithm, issuerPrivateKey, ppCertificate,
                             false);
}

// Differs from the plain creation by letting notBefore lie in the past and by skipping the verify
// after signing.
OpcUa_StatusCode OpcUa_P_OpenSSL_X509_CreateCertificateVariant(
    OpcUa_CryptoProvider* /*pProvider*/, OpcUa_UInt32 serialNumber, OpcUa_DateTime validFrom,
    OpcUa_DateTime validTo, OpcUa_Crypto_NameEntry* pNameEntries, OpcUa_UInt32 nameEntriesCount,
    OpcUa_Key subjectPublicKey, OpcUa_Crypto_Extension* pExtensions, OpcUa_UInt32 extensionsCount,
    OpcUa_UInt32 signatureHashAlgorithm, X509* /*pIssuerCertificate*/, OpcUa_Key issuerPrivateKey,
    X509** ppCertificate)
{
    return CreateCertificate(serialNumber, validFrom, validTo, pNameEntries, nameEntriesCount, subjectPublicKey,
                             pExtensions, extensionsCount, signatureHashAlgorithm, issuerPrivateKey, ppCertificate,
                             true);
}

// BuildCertificate calls this on the variant path; it adds the extension exactly as the plain
// adder does.
OpcUa_StatusCode OpcUa_P_OpenSSL_X509_AddNidExtensionVariant(X509* pCertificate, OpcUa_Crypto_Extension* pExtension,
                                                             X509V3_CTX* pCtx)
{
    return OpcUa_P_OpenSSL_X509_AddNidExtension(pCertificate, pExtension, pCtx);
}

// fileFormat 1 reads DER, 2 reads PEM and 3 reads PKCS#12. The certificate is re-encoded as DER
// into a buffer allocated here, and the caller takes ownership. Length -1 and Data null mark the
// output as empty on every failure.
OpcUa_StatusCode OpcUa_P_OpenSSL_LoadCertificateFile(const OpcUa_CharA* path, OpcUa_Int32 fileFormat,
                                                     const OpcUa_CharA* password, OpcUa_ByteString* pCertificate)
{
    OpcUa_ReturnErrorIfArgumentNull(path);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    pCertificate->Length = -1;
    pCertificate->Data = nullptr;
    if (path[0] == '\0')
    {
        return OpcUa_BadInvalidArgument;
    }
    if (fileFormat < 1 || fileFormat > 3)
    {
        return OpcUa_BadNotSupported;
    }
    File file = OpenForReading(path);
    if (file == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    Certificate certificate;
    if (fileFormat == 1)
    {
        certificate.reset(d2i_X509_fp(file.get(), nullptr));
    }
    else if (fileFormat == 2)
    {
        // An empty string is passed as callback data, so a protected PEM fails instead of
        // prompting on a terminal.
        certificate.reset(PEM_read_X509(file.get(), nullptr, nullptr, const_cast<char*>("")));
    }
    else
    {
        // Any private key parsed alongside the certificate is freed at once; only the certificate
        // is kept.
        P12 p12(d2i_PKCS12_fp(file.get(), nullptr));
        X509* raw = nullptr;
        EVP_PKEY* key = nullptr;
        if (p12 != nullptr && PKCS12_parse(p12.get(), password, &key, &raw, nullptr) == 1)
        {
            certificate.reset(raw);
        }
        else
        {
            X509_free(raw);
        }
        EVP_PKEY_free(key);
    }
    ERR_clear_error();
    // The encoding is measured first, a buffer of exactly that size is allocated, and then the
    // certificate is written; a length mismatch on the second pass frees the buffer.
    const int size = certificate != nullptr ? i2d_X509(certificate.get(), nullptr) : 0;
    if (size <= 0)
    {
        return OpcUa_Bad;
    }
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(size)));
    OpcUa_ReturnErrorIfAllocFailed(data);
    unsigned char* p = data;
    if (i2d_X509(certificate.get(), &p) != size)
    {
        OpcUa_P_Memory_Free(data);
        return OpcUa_Bad;
    }
    pCertificate->Data = data;
    pCertificate->Length = size;
    return OpcUa_Good;
}

// Opening with "w" truncates any existing file before the PEM write. Success needs both the write
// and the close, since buffered data is flushed on close.
OpcUa_StatusCode OpcUa_P_OpenSSL_SaveCertificateFile(OpcUa_Void* /*pUnused*/, const OpcUa_CharA* path,
                                                     X509* pCertificate)
{
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(path);
    if (path[0] == '\0')
    {
        return OpcUa_BadInvalidArgument;
    }
    FILE* file = std::fopen(path, "w");
    if (file == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    const int written = PEM_write_X509(file, pCertificate);
    const bool closed = std::fclose(file) == 0;
    ERR_clear_error();
    return written == 1 && closed ? OpcUa_Good : OpcUa_Bad;
}

// A null Key.Data asks only for the size. Otherwise the public key is written as PKCS#1 DER, and
// the key's type is set.
OpcUa_StatusCode OpcUa_P_OpenSSL_GetPublicKeyFromCertificate(OpcUa_CryptoProvider* pProvider,
                                                             OpcUa_ByteString* pCertificate,
                                                             const OpcUa_CharA* /*password*/, OpcUa_Key* pPublicKey)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate->Data);
    OpcUa_ReturnErrorIfArgumentNull(pPublicKey);
    Certificate certificate = opcua_openssl::DecodeCertificate(pCertificate->Data, pCertificate->Length);
    // The key pointer is borrowed from the certificate, so it is never freed here and is used only
    // while certificate is alive.
    EVP_PKEY* pkey = certificate != nullptr ? X509_get0_pubkey(certificate.get()) : nullptr;
    const int size = pkey != nullptr ? PublicDerSize(pkey) : 0;
    ERR_clear_error();
    if (size <= 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pPublicKey->Key.Data == nullptr)
    {
        pPublicKey->Key.Length = size;
        return OpcUa_Good;
    }
    if (pPublicKey->Key.Length < size || !WritePublicDer(pkey, pPublicKey->Key.Data, size))
    {
        return OpcUa_BadInvalidArgument;
    }
    pPublicKey->Key.Length = size;
    pPublicKey->Type = OpcUa_Crypto_KeyType_Rsa_Public;
    return OpcUa_Good;
}

// Reads PKCS#12 only and accepts only RSA keys, reporting BadNotSupported for any other kind. A
// null Key.Data asks only for the DER size.
OpcUa_StatusCode OpcUa_P_OpenSSL_GetPrivateKeyFromFile(OpcUa_CryptoProvider* pProvider,
                                                       const OpcUa_CharA* privateKeyFile,
                                                       const OpcUa_CharA* password, OpcUa_Key* pPrivateKey)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(privateKeyFile);
    OpcUa_ReturnErrorIfArgumentNull(pPrivateKey);
    File file = OpenForReading(privateKeyFile);
    if (file == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    P12 p12(d2i_PKCS12_fp(file.get(), nullptr));
    // The file is closed as soon as its bytes are parsed, since nothing below reads it.
    file.reset();
    if (p12 == nullptr)
    {
        ERR_clear_error();
        return OpcUa_Bad;
    }
    EVP_PKEY* rawKey = nullptr;
    const int parsed = PKCS12_parse(p12.get(), password, &rawKey, nullptr, nullptr);
    Pkey pkey(rawKey);
    ERR_clear_error();
    if (parsed != 1 || pkey == nullptr)
    {
        return OpcUa_Bad;
    }
    if (EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
    {
        return OpcUa_BadNotSupported;
    }
    const int size = PrivateDerSize(pkey.get());
    if (size <= 0)
    {
        return OpcUa_Bad;
    }
    if (pPrivateKey->Key.Data == nullptr)
    {
        pPrivateKey->Key.Length = size;
        return OpcUa_Good;
    }
    if (pPrivateKey->Key.Length < size)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (!WritePrivateDer(pkey.get(), pPrivateKey->Key.Data, size))
    {
        return OpcUa_Bad;
    }
    pPrivateKey->Key.Length = size;
    pPrivateKey->Type = OpcUa_Crypto_KeyType_Rsa_Private;
    return OpcUa_Good;
}

namespace {

// The clear-handle callback of a signature record: its Type is an algorithm
// id, which every key clear takes for a handle kind, while its bytes are the
// record's own, so they are freed here.
OpcUa_StatusCode ClearSignatureBytes(OpcUa_Key* pKey)
{
    if (pKey != nullptr)
    {
        OpcUa_P_ByteString_Clear(&pKey->Key);
    }
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_P_OpenSSL_GetSignatureFromCertificate(OpcUa_CryptoProvider* pProvider,
                                                             OpcUa_ByteString* pCertificate, OpcUa_Key* pSignature)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pSignature);
    Certificate certificate = opcua_openssl::DecodeCertificate(pCertificate->Data, pCertificate->Length);
    if (certificate == nullptr)
    {
        ERR_clear_error();
        return OpcUa_Bad;
    }
    const ASN1_BIT_STRING* signature = nullptr;
    // The bit string is owned by the certificate and is copied out before the certificate is freed
    // on return.
    X509_get0_signature(&signature, nullptr, certificate.get());
    if (signature == nullptr || signature->length < 0)
    {
        return OpcUa_Bad;
    }
    // A null Key.Data asks only for the size of the signature bytes.
    if (pSignature->Key.Data == nullptr)
    {
        pSignature->Key.Length = signature->length;
        return OpcUa_Good;
    }
    if (pSignature->Key.Length < signature->length)
    {
        return OpcUa_BadInvalidArgument;
    }
    const int nid = X509_get_signature_nid(certificate.get());
    if (nid == NID_undef)
    {
        return OpcUa_Bad;
    }
    std::memcpy(pSignature->Key.Data, signature->data, static_cast<std::size_t>(signature->length));
    pSignature->Key.Length = signature->length;
    // Type carries the signature algorithm's NID, not a key type, and the clear callback set next
    // frees only the copied bytes.
    pSignature->Type = static_cast<OpcUa_UInt32>(nid);
    pSignature->fpClearHandle = ClearSignatureBytes;
    return OpcUa_Good;
}

// The thumbprint is the SHA-1 of the certificate bytes exactly as given, with no re-encoding. A
// null pThumbprint->Data asks only for the 20-byte size, before the certificate is examined.
OpcUa_StatusCode OpcUa_P_OpenSSL_GetCertificateThumbprint(OpcUa_CryptoProvider* pProvider,
                                                          OpcUa_ByteString* pCertificate,
                                                          OpcUa_ByteString* pThumbprint)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pCertificate);
    OpcUa_ReturnErrorIfArgumentNull(pThumbprint);
    if (pThumbprint->Data == nullptr)
    {
        pThumbprint->Length = kSha1Length;
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfArgumentNull(pCertificate->Data);
    if (pThumbprint->Length < kSha1Length || pCertificate->Length < 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_Sha1_Generate(pProvider, pCertificate->Data,
                                                         static_cast<OpcUa_UInt32>(pCertificate->Length),
                                                         pThumbprint->Data));
    pThumbprint->Length = kSha1Length;
    return OpcUa_Good;
}

// fileFormat 2 reads PEM and 3 reads PKCS#12; 0 is an invalid argument, and any other value is not
// supported. Only RSA keys are accepted. The result is a freshly allocated PKCS#1 DER buffer owned
// by the caller.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_LoadPrivateKeyFromFile(const OpcUa_CharA* privateKeyFile, OpcUa_Int32 fileFormat,
                                                            const OpcUa_CharA* password,
                                                            OpcUa_ByteString* pPrivateKey)
{
    OpcUa_ReturnErrorIfArgumentNull(privateKeyFile);
    OpcUa_ReturnErrorIfArgumentNull(pPrivateKey);
    if (fileFormat == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    pPrivateKey->Length = -1;
    pPrivateKey->Data = nullptr;
    File file = OpenForReading(privateKeyFile);
    if (file == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    Pkey pkey;
    if (fileFormat == 2)
    {
        // The password is handed over as the callback's data, so a key file
        // that wants one never prompts on a terminal.
        pkey.reset(PEM_read_PrivateKey(file.get(), nullptr, nullptr,
                                       const_cast<char*>(password != nullptr ? password : "")));
        if (pkey == nullptr)
        {
            ERR_clear_error();
            return OpcUa_Bad;
        }
    }
    else if (fileFormat == 3)
    {
        P12 p12(d2i_PKCS12_fp(file.get(), nullptr));
        EVP_PKEY* rawKey = nullptr;
        // On a failed parse, any key already handed out is freed. A file that is not PKCS#12 and a
        // parse failure inside PKCS12_parse both report BadEncodingError.
        if (p12 == nullptr || PKCS12_parse(p12.get(), password, &rawKey, nullptr, nullptr) != 1)
        {
            EVP_PKEY_free(rawKey);
            ERR_clear_error();
            return OpcUa_BadEncodingError;
        }
        pkey.reset(rawKey);
    }
    else
    {
        return OpcUa_BadNotSupported;
    }
    file.reset();
    if (pkey == nullptr || EVP_PKEY_get_base_id(pkey.get()) != EVP_PKEY_RSA)
    {
        return OpcUa_Bad;
    }
    const int size = PrivateDerSize(pkey.get());
    if (size <= 0)
    {
        return OpcUa_Bad;
    }
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(size)));
    OpcUa_ReturnErrorIfAllocFailed(data);
    if (!WritePrivateDer(pkey.get(), data, size))
    {
        // The buffer may hold partial key bytes, so it is wiped before it is freed.
        OpcUa_P_Memory_Cleanse(data, static_cast<OpcUa_UInt32>(size));
        OpcUa_P_Memory_Free(data);
        return OpcUa_Bad;
    }
    pPrivateKey->Data = data;
    pPrivateKey->Length = size;
    return OpcUa_Good;
}

// Only fileFormat 2, PEM, is written. The caller's bytes must decode as an RSA private key.
OpcUa_StatusCode OpcUa_P_OpenSSL_PKI_SavePrivateKeyToFile(const OpcUa_CharA* privateKeyFile, OpcUa_Int32 fileFormat,
                                                          const OpcUa_CharA* password, OpcUa_ByteString* pPrivateKey)
{
    OpcUa_ReturnErrorIfArgumentNull(privateKeyFile);
    OpcUa_ReturnErrorIfArgumentNull(pPrivateKey);
    if (fileFormat == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Format and key are checked before the file is opened: opening
    // truncates it, and a refused save must not destroy an existing key.
    if (fileFormat != 2)
    {
        return OpcUa_BadNotSupported;
    }
    // The ByteString is wrapped in a key record only for decoding. The record borrows the caller's
    // bytes and is not cleared here.
    OpcUa_Key key;
    key.Type = OpcUa_Crypto_KeyType_Rsa_Private;
    key.Key = *pPrivateKey;
    key.fpClearHandle = nullptr;
    Pkey pkey = opcua_openssl::DecodeRsaPrivateKey(key);
    if (pkey == nullptr)
    {
        ERR_clear_error();
        return OpcUa_BadUnexpectedError;
    }
    // The key is written to a new file beside the target (created 0600:
    // readable by its owner only) and renamed over it once complete, so a
    // failed write never destroys the key already there.
    std::string temporary = std::string(privateKeyFile) + ".XXXXXX";
    // mkstemp replaces the six X characters in place and creates the file exclusively, so it never
    // opens a file that already exists.
    const int fd = ::mkstemp(temporary.data());
    if (fd < 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    (void)::fchmod(fd, 0600);
    // From here file owns the descriptor. When fdopen fails, this path closes the descriptor
    // itself and removes the empty temporary file.
    File file(::fdopen(fd, "wb"));
    if (file == nullptr)
    {
        ::close(fd);
        ::unlink(temporary.c_str());
        return OpcUa_BadInvalidArgument;
    }
    int written = 0;
    if (password != nullptr && password[0] != '\0')
    {
        // With a password, the key is written as encrypted PKCS#8 under AES-256-CBC, with the
        // password passed as callback data. Without one, it is written unencrypted in the
        // traditional PKCS#1 form.
        written = PEM_write_PKCS8PrivateKey(file.get(), pkey.get(), EVP_aes_256_cbc(), nullptr, 0, nullptr,
                                            const_cast<char*>(password));
    }
    else
    {
        // BIO_NOCLOSE leaves the FILE with its owner, so freeing the BIO does not close it.
        BIO* bio = BIO_new_fp(file.get(), BIO_NOCLOSE);
        written = bio != nullptr ? PEM_write_bio_PrivateKey_traditional(bio, pkey.get(), nullptr, nullptr, 0, nullptr,
                                                                        nullptr)
                                 : 0;
        BIO_free(bio);
    }
    // The file is released and closed by hand so that the result of the close, which reports a
    // failed flush, is checked before the rename.
    const bool closed = std::fclose(file.release()) == 0;
    ERR_clear_error();
    // The rename replaces the target in one step. On any failure the temporary file is removed,
    // and the key file already at the path is left as it was.
    if (written != 1 || !closed || ::rename(temporary.c_str(), privateKeyFile) != 0)
    {
        ::unlink(temporary.c_str());
        return OpcUa_BadUnexpectedError;
    }
    return OpcUa_Good;
}
