// RSA encryption in blocks and RSA-SHA1 signatures over the EVP interface.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_openssl_internal.h"
#include "opcua_p_trace.h"

namespace {

// Written to the caller's length by the two public crypt entry points whenever they fail, so a
// failed call never leaves behind a size that looks usable.
constexpr OpcUa_UInt32 kFailedLength = 0xFFFFFFFFu;
// Size in bytes of a SHA-1 digest; Sign and Verify hash into a stack buffer of exactly this size
// before signing or checking.
constexpr OpcUa_Int32 kSha1Length = 20;
// Largest modulus the policies allow (4096 bits), for the scratch block.
constexpr OpcUa_UInt32 kMaxModulusBytes = 512;

// The largest plain block of one m-byte cipher block; 0 for an unknown
// padding.
OpcUa_UInt32 LargestPlainBlock(OpcUa_Int16 padding, OpcUa_UInt32 m)
{
    // PKCS#1 v1.5 padding takes at least 11 bytes of each block, and OAEP with SHA-1 takes 2 * 20
    // + 2 = 42. For a 2048-bit key, m = 256 gives 245 and 214. A modulus no larger than the
    // overhead yields 0, which the callers refuse.
    switch (padding)
    {
    case RSA_PKCS1_PADDING:
        return m > 11 ? m - 11 : 0;
    case RSA_PKCS1_OAEP_PADDING:
        return m > 42 ? m - 42 : 0;
    case RSA_NO_PADDING:
        return m;
    default:
        return 0;
    }
}

// Accepts the same three paddings that LargestPlainBlock knows, so a value that passes here always
// has a defined block size.
bool KnownPadding(OpcUa_Int16 padding)
{
    return padding == RSA_PKCS1_PADDING || padding == RSA_PKCS1_OAEP_PADDING || padding == RSA_NO_PADDING;
}

// Builds a fresh context for one direction. Any failed step returns null, which the callers turn
// into OpcUa_Bad, and the PkeyCtx owner frees the half-set context on each of those early returns.
opcua_openssl::PkeyCtx MakeCryptContext(EVP_PKEY* pkey, OpcUa_Int16 padding, bool encrypt)
{
    opcua_openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
    if (ctx == nullptr)
    {
        return nullptr;
    }
    const int init = encrypt ? EVP_PKEY_encrypt_init(ctx.get()) : EVP_PKEY_decrypt_init(ctx.get());
    if (init != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), padding) != 1)
    {
        return nullptr;
    }
    // For OAEP, both the label hash and the MGF1 hash are set to SHA-1 explicitly. This keeps the
    // scheme in line with the 42-byte overhead that LargestPlainBlock assumes.
    if (padding == RSA_PKCS1_OAEP_PADDING &&
        (EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha1()) != 1 ||
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha1()) != 1))
    {
        return nullptr;
    }
    return ctx;
}

// Formats only the oldest entry of the error queue into a bounded buffer and traces it between
// markers. Later entries stay queued.
void TraceSignFailure()
{
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof(text));
    OpcUa_P_Trace("*** RSA_Private_Sign: ");
    OpcUa_P_Trace(text);
    OpcUa_P_Trace(" ***\n");
}

// Follows a two-call protocol. When pOutput is null, only the needed size is stored in
// *pOutputLen. Otherwise the input is cut into plain blocks, and each one is encrypted into
// exactly one m-byte cipher block, laid end to end in pOutput.
OpcUa_StatusCode PublicEncrypt(OpcUa_Byte* pInput, OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Int16 padding,
                               OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    if (inputLen < 1 || pKey->Type != OpcUa_Crypto_KeyType_Rsa_Public)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::Pkey pkey = opcua_openssl::DecodeRsaPublicKey(*pKey);
    if (pkey == nullptr)
    {
        return OpcUa_BadUnexpectedError;
    }
    if (!KnownPadding(padding))
    {
        return OpcUa_BadNotSupported;
    }
    const OpcUa_UInt32 m = static_cast<OpcUa_UInt32>(EVP_PKEY_get_size(pkey.get()));
    const OpcUa_UInt32 plainBlock = LargestPlainBlock(padding, m);
    if (plainBlock == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Rounds up in 64 bits. Example: m = 256 with PKCS#1 padding (plainBlock 245) and inputLen 500
    // gives blocks = 3 and needed = 768; the last block carries 10 bytes.
    const OpcUa_UInt64 blocks = (static_cast<OpcUa_UInt64>(inputLen) + plainBlock - 1) / plainBlock;
    const OpcUa_UInt64 needed = blocks * m;
    // Keeps the total within a positive 32-bit value, so the casts to OpcUa_UInt32 below cannot
    // wrap.
    if (needed > 0x7FFFFFFFu)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pOutput == nullptr)
    {
        *pOutputLen = static_cast<OpcUa_UInt32>(needed);
        return OpcUa_Good;
    }
    if (*pOutputLen < needed)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::PkeyCtx ctx = MakeCryptContext(pkey.get(), padding, true);
    if (ctx == nullptr)
    {
        return OpcUa_Bad;
    }
    for (OpcUa_UInt64 i = 0; i < blocks; ++i)
    {
        const OpcUa_UInt64 offset = i * plainBlock;
        // Each block is a full plain block except the last, which takes whatever remains of the
        // input.
        const std::size_t length = static_cast<std::size_t>(
            inputLen - offset < plainBlock ? inputLen - offset : plainBlock);
        // written must come back as exactly m. That way each cipher block fills its whole slot,
        // and the next block's offset stays at i * m.
        std::size_t written = m;
        if (EVP_PKEY_encrypt(ctx.get(), pOutput + i * m, &written, pInput + offset, length) != 1 || written != m)
        {
            return OpcUa_Bad;
        }
    }
    *pOutputLen = static_cast<OpcUa_UInt32>(needed);
    return OpcUa_Good;
}

// The input must be whole m-byte cipher blocks. The size query returns blocks * plainBlock, the
// most the padding can yield, while the real call reports the bytes actually produced, which may
// be fewer.
OpcUa_StatusCode PrivateDecrypt(OpcUa_Byte* pInput, OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Int16 padding,
                                OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    if (pKey->Type != OpcUa_Crypto_KeyType_Rsa_Private)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::Pkey pkey = opcua_openssl::DecodeRsaPrivateKey(*pKey);
    if (pkey == nullptr)
    {
        return OpcUa_BadUnexpectedError;
    }
    const OpcUa_UInt32 m = static_cast<OpcUa_UInt32>(EVP_PKEY_get_size(pkey.get()));
    // The upper bound guarantees that every decrypted block fits the fixed scratch buffer below.
    if (m == 0 || m > kMaxModulusBytes || inputLen == 0 || inputLen % m != 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (!KnownPadding(padding))
    {
        return OpcUa_BadNotSupported;
    }
    const OpcUa_UInt32 blocks = inputLen / m;
    const OpcUa_UInt32 plainBlock = LargestPlainBlock(padding, m);
    if (pOutput == nullptr)
    {
        *pOutputLen = blocks * plainBlock;
        return OpcUa_Good;
    }
    const OpcUa_UInt32 capacity = *pOutputLen;
    opcua_openssl::PkeyCtx ctx = MakeCryptContext(pkey.get(), padding, false);
    if (ctx == nullptr)
    {
        return OpcUa_Bad;
    }
    // Each block is decrypted into a scratch block of m bytes and copied only
    // when it fits what remains of the caller's buffer: the library may use
    // up to m bytes of output, more than the plain block it returns.
    OpcUa_Byte scratch[kMaxModulusBytes];
    OpcUa_UInt32 produced = 0;
    OpcUa_StatusCode status = OpcUa_Good;
    // The loop stops at the first failure, but control still reaches the cleanse and the
    // error-queue clear after it.
    for (OpcUa_UInt32 i = 0; i < blocks && OpcUa_IsGood(status); ++i)
    {
        std::size_t plain = m;
        if (EVP_PKEY_decrypt(ctx.get(), scratch, &plain, pInput + static_cast<std::size_t>(i) * m, m) != 1)
        {
            status = OpcUa_Bad;
        }
        else if (plain > capacity - produced)
        {
            // Reached when the caller's remaining space cannot hold this block. produced never
            // exceeds capacity, so the subtraction in the test cannot wrap.
            status = OpcUa_BadInvalidArgument;
        }
        else
        {
            std::memcpy(pOutput + produced, scratch, plain);
            produced += static_cast<OpcUa_UInt32>(plain);
        }
    }
    // The scratch block held plaintext, so it is wiped whatever the outcome.
    OpcUa_P_Memory_Cleanse(scratch, sizeof(scratch));
    // Decrypt failures, such as bad padding, leave entries in the thread's error queue. Clearing
    // the queue keeps them from surfacing in later, unrelated error reports.
    ERR_clear_error();
    // On failure *pOutputLen is not touched here; the public wrapper then overwrites it with
    // kFailedLength.
    if (OpcUa_IsGood(status))
    {
        *pOutputLen = produced;
    }
    return status;
}

} // namespace

// pOutput may be null for the size query. Every null check runs before the key is decoded, and any
// bad status from the worker sets *pOutputLen to kFailedLength.
OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_PublicEncrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                   OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Int16 padding,
                                                   OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    OpcUa_ReturnErrorIfArgumentNull(pKey->Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(pOutputLen);
    OpcUa_ReturnErrorIfArgumentNull(pInput);
    const OpcUa_StatusCode status = PublicEncrypt(pInput, inputLen, pKey, padding, pOutput, pOutputLen);
    if (OpcUa_IsBad(status))
    {
        *pOutputLen = kFailedLength;
    }
    return status;
}

// Same contract as the encrypt wrapper, for the private-key direction. The input must be non-null
// even for a size query.
OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_PrivateDecrypt(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pInput,
                                                    OpcUa_UInt32 inputLen, OpcUa_Key* pKey, OpcUa_Int16 padding,
                                                    OpcUa_Byte* pOutput, OpcUa_UInt32* pOutputLen)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pInput);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    OpcUa_ReturnErrorIfArgumentNull(pKey->Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(pOutputLen);
    const OpcUa_StatusCode status = PrivateDecrypt(pInput, inputLen, pKey, padding, pOutput, pOutputLen);
    if (OpcUa_IsBad(status))
    {
        *pOutputLen = kFailedLength;
    }
    return status;
}

// Signs a digest the caller already computed, using PKCS#1 v1.5 padding with SHA-1 as the declared
// hash, whatever padding value is passed. A null pSignature->Data asks only for the signature
// size, which is the modulus size m.
OpcUa_StatusCode RSA_Private_Sign(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString* pDigest,
                                  OpcUa_Key* pPrivateKey, OpcUa_Int16 /*padding*/, OpcUa_ByteString* pSignature)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pPrivateKey);
    OpcUa_ReturnErrorIfArgumentNull(pSignature);
    OpcUa_ReturnErrorIfArgumentNull(pDigest);
    OpcUa_ReturnErrorIfArgumentNull(pDigest->Data);
    OpcUa_ReturnErrorIfArgumentNull(pPrivateKey->Key.Data);
    if (pPrivateKey->Type != OpcUa_Crypto_KeyType_Rsa_Private || pDigest->Length <= 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::Pkey pkey = opcua_openssl::DecodeRsaPrivateKey(*pPrivateKey);
    if (pkey == nullptr)
    {
        TraceSignFailure();
        return OpcUa_BadUnexpectedError;
    }
    const int m = EVP_PKEY_get_size(pkey.get());
    if (pSignature->Data == nullptr)
    {
        pSignature->Length = m;
        return OpcUa_Good;
    }
    if (pSignature->Length < m)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    // length starts as the caller's capacity, which was checked to be at least m, and is replaced
    // by the number of bytes the library actually wrote.
    std::size_t length = static_cast<std::size_t>(pSignature->Length);
    if (ctx == nullptr || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) != 1 ||
        EVP_PKEY_sign(ctx.get(), pSignature->Data, &length, pDigest->Data,
                      static_cast<std::size_t>(pDigest->Length)) != 1)
    {
        TraceSignFailure();
        return OpcUa_BadUnexpectedError;
    }
    pSignature->Length = static_cast<OpcUa_Int32>(length);
    return OpcUa_Good;
}

// Once the key decodes, every check or library failure reports BadSignatureInvalid rather than a
// general error. The error queue is cleared so that a rejected signature leaves nothing queued
// behind it.
OpcUa_StatusCode OpcUa_P_OpenSSL_Rsa_PublicVerify(OpcUa_CryptoProvider* /*pProvider*/, OpcUa_ByteString* pDigest,
                                                  OpcUa_Key* pPublicKey, OpcUa_Int16 /*padding*/,
                                                  OpcUa_ByteString* pSignature)
{
    OpcUa_ReturnErrorIfArgumentNull(pDigest);
    OpcUa_ReturnErrorIfArgumentNull(pDigest->Data);
    OpcUa_ReturnErrorIfArgumentNull(pPublicKey);
    OpcUa_ReturnErrorIfArgumentNull(pPublicKey->Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(pSignature);
    if (pPublicKey->Type != OpcUa_Crypto_KeyType_Rsa_Public)
    {
        return OpcUa_BadInvalidArgument;
    }
    opcua_openssl::Pkey pkey = opcua_openssl::DecodeRsaPublicKey(*pPublicKey);
    if (pkey == nullptr)
    {
        return OpcUa_BadUnexpectedError;
    }
    const int m = EVP_PKEY_get_size(pkey.get());
    if (pSignature->Data == nullptr || pSignature->Length <= 0 || m <= 0 || pSignature->Length % m != 0 ||
        pDigest->Length < 0)
    {
        return OpcUa_BadSignatureInvalid;
    }
    opcua_openssl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    const bool ok = ctx != nullptr && EVP_PKEY_verify_init(ctx.get()) == 1 &&
                    EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
                    EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha1()) == 1 &&
                    EVP_PKEY_verify(ctx.get(), pSignature->Data, static_cast<std::size_t>(pSignature->Length),
                                    pDigest->Data, static_cast<std::size_t>(pDigest->Length)) == 1;
    ERR_clear_error();
    return ok ? OpcUa_Good : OpcUa_BadSignatureInvalid;
}

namespace {

// Reorders the arguments from the policy-level form, with padding last, into the order the public
// entry point takes.
OpcUa_StatusCode Encrypt(OpcUa_CryptoProvider* p, OpcUa_Byte* in, OpcUa_UInt32 n, OpcUa_Key* k, OpcUa_Byte* out,
                         OpcUa_UInt32* outLen, OpcUa_Int16 padding)
{
    return OpcUa_P_OpenSSL_Rsa_PublicEncrypt(p, in, n, k, padding, out, outLen);
}

OpcUa_StatusCode Decrypt(OpcUa_CryptoProvider* p, OpcUa_Byte* in, OpcUa_UInt32 n, OpcUa_Key* k, OpcUa_Byte* out,
                         OpcUa_UInt32* outLen, OpcUa_Int16 padding)
{
    return OpcUa_P_OpenSSL_Rsa_PrivateDecrypt(p, in, n, k, padding, out, outLen);
}

// SHA-1 of the data into a 20-byte digest; data without bytes is refused.
OpcUa_StatusCode Digest(OpcUa_CryptoProvider* p, const OpcUa_ByteString& data, OpcUa_Byte* digest)
{
    if (data.Data == nullptr || data.Length <= 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_P_OpenSSL_Sha1_Generate(p, data.Data, static_cast<OpcUa_UInt32>(data.Length), digest);
}

// Hashes the whole message with SHA-1 first and signs the 20-byte digest, so callers pass the data
// itself, not a digest. An empty message is refused in Digest.
OpcUa_StatusCode Sign(OpcUa_CryptoProvider* p, OpcUa_ByteString data, OpcUa_Key* k, OpcUa_ByteString* sig,
                      OpcUa_Int16 padding)
{
    OpcUa_Byte digest[kSha1Length];
    OpcUa_ReturnErrorIfBad(Digest(p, data, digest));
    OpcUa_ByteString d = {kSha1Length, digest};
    return RSA_Private_Sign(p, &d, k, padding, sig);
}

// Mirrors Sign: the SHA-1 digest of the data, not the data itself, is checked against the
// signature. sig is checked before any hashing work is done.
OpcUa_StatusCode Verify(OpcUa_CryptoProvider* p, OpcUa_ByteString data, OpcUa_Key* k, OpcUa_ByteString* sig,
                        OpcUa_Int16 padding)
{
    OpcUa_ReturnErrorIfArgumentNull(sig);
    OpcUa_Byte digest[kSha1Length];
    OpcUa_ReturnErrorIfBad(Digest(p, data, digest));
    OpcUa_ByteString d = {kSha1Length, digest};
    return OpcUa_P_OpenSSL_Rsa_PublicVerify(p, &d, k, padding, sig);
}

} // namespace

// Each policy entry point fixes the padding: PKCS#1 v1.5 for the Pkcs1 names and OAEP with SHA-1
// for the Oaep names.
OpcUa_StatusCode OpcUa_P_OpenSSL_RsaPkcs1_Encrypt(OpcUa_CryptoProvider* p, OpcUa_Byte* in, OpcUa_UInt32 n,
                                                  OpcUa_Key* k, OpcUa_Byte* out, OpcUa_UInt32* outLen)
{
    return Encrypt(p, in, n, k, out, outLen, RSA_PKCS1_PADDING);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_RsaPkcs1_Decrypt(OpcUa_CryptoProvider* p, OpcUa_Byte* in, OpcUa_UInt32 n,
                                                  OpcUa_Key* k, OpcUa_Byte* out, OpcUa_UInt32* outLen)
{
    return Decrypt(p, in, n, k, out, outLen, RSA_PKCS1_PADDING);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_RsaOaep_Encrypt(OpcUa_CryptoProvider* p, OpcUa_Byte* in, OpcUa_UInt32 n,
                                                 OpcUa_Key* k, OpcUa_Byte* out, OpcUa_UInt32* outLen)
{
    return Encrypt(p, in, n, k, out, outLen, RSA_PKCS1_OAEP_PADDING);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_RsaOaep_Decrypt(OpcUa_CryptoProvider* p, OpcUa_Byte* in, OpcUa_UInt32 n,
                                                 OpcUa_Key* k, OpcUa_Byte* out, OpcUa_UInt32* outLen)
{
    return Decrypt(p, in, n, k, out, outLen, RSA_PKCS1_OAEP_PADDING);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_Basic128Rsa15_AsymmetricSign(OpcUa_CryptoProvider* p, OpcUa_ByteString data,
                                                              OpcUa_Key* k, OpcUa_ByteString* sig)
{
    return Sign(p, data, k, sig, RSA_PKCS1_PADDING);
}

// The OAEP value passed here never reaches the signature scheme, because RSA_Private_Sign always
// uses PKCS#1 v1.5 with SHA-1.
OpcUa_StatusCode OpcUa_P_OpenSSL_Basic256_AsymmetricSign(OpcUa_CryptoProvider* p, OpcUa_ByteString data,
                                                         OpcUa_Key* k, OpcUa_ByteString* sig)
{
    return Sign(p, data, k, sig, RSA_PKCS1_OAEP_PADDING);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_Basic128Rsa15_AsymmetricVerify(OpcUa_CryptoProvider* p, OpcUa_ByteString data,
                                                                OpcUa_Key* k, OpcUa_ByteString* sig)
{
    OpcUa_ReturnErrorIfArgumentNull(p);
    return Verify(p, data, k, sig, RSA_PKCS1_PADDING);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_Basic256_AsymmetricVerify(OpcUa_CryptoProvider* p, OpcUa_ByteString data,
                                                           OpcUa_Key* k, OpcUa_ByteString* sig)
{
    // As with signing, the padding value does not change the scheme;
    // OpcUa_P_OpenSSL_Rsa_PublicVerify always checks PKCS#1 v1.5 with SHA-1.
    return Verify(p, data, k, sig, RSA_PKCS1_OAEP_PADDING);
}
