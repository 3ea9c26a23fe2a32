// SHA-1, HMAC-SHA1, the P_SHA1 derivation and the keysets of a secure
// channel.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstring>

#include "opcua_key.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl_internal.h"

namespace {

// Length of a SHA-1 digest, and so of every HMAC-SHA1 output here, of each P_SHA1 block and of
// A(i) in the derivation context.
constexpr OpcUa_Int32 kSha1Length = 20;
// Upper bound on one derived key. OpcUa_P_OpenSSL_DeriveKey sizes its stack buffer from it as 26
// blocks of 20 bytes, which is 520 bytes, and DeriveKeyset holds each of its three keys to it.
constexpr OpcUa_Int32 kMaxDerivedLength = 512;
// Nonces are 16 or 32 bytes; anything beyond this is no nonce.
constexpr OpcUa_Int32 kMaxSecretOrSeed = 0x10000;

// Computes HMAC-SHA1 into out, which must have room for 20 bytes. It returns true only when the
// library succeeded and wrote exactly 20 bytes. The key length is narrowed to int; it stays in
// range here because the derivation bounds it to 0x10000 and the signing path passes a positive
// Int32.
bool Hmac(const OpcUa_Byte* key, OpcUa_UInt32 keyLength, const OpcUa_Byte* data, std::size_t dataLength,
          OpcUa_Byte* out)
{
    unsigned int produced = 0;
    return HMAC(EVP_sha1(), key, static_cast<int>(keyLength), data, dataLength, out, &produced) != nullptr &&
           produced == static_cast<unsigned int>(kSha1Length);
}

} // namespace

// Writes the SHA-1 of length bytes into pDigest, which must hold 20 bytes; the provider is not
// read. A zero length is accepted and gives the digest of empty input.
OpcUa_StatusCode OpcUa_P_OpenSSL_Sha1_Generate(OpcUa_CryptoProvider* /*pProvider*/, const OpcUa_Byte* pData,
                                               OpcUa_UInt32 length, OpcUa_Byte* pDigest)
{
    OpcUa_ReturnErrorIfArgumentNull(pData);
    if (pDigest == nullptr)
    {
        return OpcUa_Bad;
    }
    unsigned int produced = 0;
    if (EVP_Digest(pData, length, pDigest, &produced, EVP_sha1(), nullptr) != 1 || produced != kSha1Length)
    {
        return OpcUa_Bad;
    }
    return OpcUa_Good;
}

// Signs length bytes with HMAC-SHA1 under pKey. With pSignature->Data null it only reports the 20
// bytes needed and returns Good, so a caller can size a buffer first. Otherwise the buffer must
// hold at least 20 bytes and its Length becomes 20 on success: a 32-byte buffer comes back with
// Length 20.
OpcUa_StatusCode OpcUa_P_OpenSSL_HmacSha1_Generate(OpcUa_CryptoProvider* pProvider, const OpcUa_Byte* pData,
                                                   OpcUa_Int32 length, OpcUa_Key* pKey, OpcUa_ByteString* pSignature)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    OpcUa_ReturnErrorIfArgumentNull(pKey->Key.Data);
    OpcUa_ReturnErrorIfArgumentNull(pSignature);
    OpcUa_ReturnErrorIfArgumentNull(pData);
    // Empty keys and empty or negative data lengths are refused before the size query, so even a
    // query needs valid inputs.
    if (pKey->Key.Length < 1 || length < 1)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pSignature->Data == nullptr)
    {
        pSignature->Length = kSha1Length;
        return OpcUa_Good;
    }
    if (pSignature->Length < kSha1Length)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (!Hmac(pKey->Key.Data, static_cast<OpcUa_UInt32>(pKey->Key.Length), pData, static_cast<std::size_t>(length),
              pSignature->Data))
    {
        return OpcUa_Bad;
    }
    pSignature->Length = kSha1Length;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_OpenSSL_Sha1_GenerateVariant(const OpcUa_Byte* pData, OpcUa_UInt32 length, OpcUa_Byte* pDigest)
{
    return OpcUa_P_OpenSSL_Sha1_Generate(nullptr, pData, length, pDigest);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_HmacSha1_GenerateVariant(OpcUa_CryptoProvider* pProvider, const OpcUa_Byte* pData,
                                                          OpcUa_Int32 length, OpcUa_Key* pKey,
                                                          OpcUa_ByteString* pSignature)
{
    // The provider is not needed; everything that bounds the work is still
    // checked.
    OpcUa_CryptoProvider unused{};
    // Generate does nothing with the provider except refuse null, so this zeroed local only gets
    // past that check.
    return OpcUa_P_OpenSSL_HmacSha1_Generate(pProvider != nullptr ? pProvider : &unused, pData, length, pKey,
                                             pSignature);
}

// The PRNG is seeded before every key generation. If seeding fails, its status is returned and no
// key is made.
OpcUa_StatusCode OpcUa_P_OpenSSL_GenerateRandomBytes(OpcUa_CryptoProvider* pProvider, OpcUa_Int32 keyLen,
                                                     OpcUa_Key* pKey)
{
    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_SeedPrng());
    return OpcUa_P_CryptoApi_GenerateKey(pProvider, keyLen, pKey);
}

OpcUa_StatusCode OpcUa_P_OpenSSL_HmacSha1_Sign(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData,
                                               OpcUa_UInt32 dataLen, OpcUa_Key* pKey, OpcUa_ByteString* pSignature)
{
    // Lengths above the Int32 maximum would turn negative in the cast below, so they are refused
    // here. Zero passes on, and Generate refuses it.
    if (dataLen > 0x7FFFFFFFu)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OpcUa_P_OpenSSL_HmacSha1_Generate(pProvider, pData, static_cast<OpcUa_Int32>(dataLen), pKey, pSignature);
}

// Recomputes the HMAC into a stack buffer and compares it with pSignature, which must be exactly
// 20 bytes long. The data length must lie in 1..0x7FFFFFFF. A mismatch gives BadSignatureInvalid;
// argument and HMAC failures return their own status.
OpcUa_StatusCode OpcUa_P_OpenSSL_HmacSha1_Verify(OpcUa_CryptoProvider* pProvider, OpcUa_Byte* pData,
                                                 OpcUa_UInt32 dataLen, OpcUa_Key* pKey, OpcUa_ByteString* pSignature)
{
    OpcUa_ReturnErrorIfArgumentNull(pSignature);
    OpcUa_ReturnErrorIfArgumentNull(pSignature->Data);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    OpcUa_ReturnErrorIfArgumentNull(pKey->Key.Data);
    if (pKey->Key.Length < 1 || pSignature->Length != kSha1Length || dataLen < 1 || dataLen > 0x7FFFFFFFu)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Byte computed[kSha1Length];
    OpcUa_ByteString expected = {kSha1Length, computed};
    OpcUa_ReturnErrorIfBad(
        OpcUa_P_OpenSSL_HmacSha1_Generate(pProvider, pData, static_cast<OpcUa_Int32>(dataLen), pKey, &expected));
    // Constant time: a byte-by-byte compare that stops early tells a forger
    // how many leading bytes were right.
    const bool equal = CRYPTO_memcmp(computed, pSignature->Data, kSha1Length) == 0;
    // The recomputed tag is wiped on both outcomes before the result is returned.
    OpcUa_P_Memory_Cleanse(computed, sizeof(computed));
    return equal ? OpcUa_Good : OpcUa_BadSignatureInvalid;
}

// Layout: A(i) directly followed by the seed, so that HMAC(secret, A || seed)
// reads one contiguous run; the secret after it.
struct OpcUa_P_OpenSSL_PSha1_Ctx
{
    OpcUa_UInt32 secretLength;
    OpcUa_UInt32 seedLength;
    OpcUa_Byte   A[kSha1Length];
    // Trailing array: Create allocates sizeof plus both lengths, so this runs on for seedLength +
    // secretLength bytes. A and bytes are both byte arrays and need no padding between them, which
    // NextBlock relies on when it hashes 20 + seedLength bytes starting at A.
    OpcUa_Byte   bytes[1]; // seed, then secret

    OpcUa_Byte* seed() { return bytes; }
    // The secret sits after the seed, so its position depends on seedLength. seedLength must be
    // set before the secret is copied in.
    OpcUa_Byte* secret() { return bytes + seedLength; }
};

// Builds the P_SHA1 state for one secret and seed, with A(1) = HMAC(secret, seed) already
// computed. It returns null on bad arguments, lengths above 0x10000, allocation failure or HMAC
// failure. That bound keeps the size sum far below 32-bit overflow. The result is released with
// OpcUa_P_OpenSSL_PSha1_Delete.
OpcUa_P_OpenSSL_PSha1_Ctx* OpcUa_P_OpenSSL_PSha1_Create(const OpcUa_Byte* pSecret, OpcUa_UInt32 secretLen,
                                                        const OpcUa_Byte* pSeed, OpcUa_UInt32 seedLen)
{
    if ((pSecret == nullptr && secretLen > 0) || (pSeed == nullptr && seedLen > 0) ||
        secretLen > static_cast<OpcUa_UInt32>(kMaxSecretOrSeed) || seedLen > static_cast<OpcUa_UInt32>(kMaxSecretOrSeed))
    {
        return nullptr;
    }
    // sizeof already counts the one-byte tail, so the block has one spare byte. For example, a
    // 32-byte secret and a 32-byte seed add 64 bytes.
    const OpcUa_UInt32 size = static_cast<OpcUa_UInt32>(sizeof(OpcUa_P_OpenSSL_PSha1_Ctx)) + secretLen + seedLen;
    auto* ctx = static_cast<OpcUa_P_OpenSSL_PSha1_Ctx*>(OpcUa_P_Memory_Alloc(size));
    if (ctx == nullptr)
    {
        return nullptr;
    }
    // Both lengths are stored before copying because secret() reads seedLength to find its place.
    ctx->secretLength = secretLen;
    ctx->seedLength = seedLen;
    if (seedLen > 0)
    {
        std::memcpy(ctx->seed(), pSeed, seedLen);
    }
    if (secretLen > 0)
    {
        std::memcpy(ctx->secret(), pSecret, secretLen);
    }
    if (!Hmac(ctx->secret(), secretLen, ctx->seed(), seedLen, ctx->A))
    {
        // Delete wipes the secret and seed copied in so far before freeing.
        OpcUa_P_OpenSSL_PSha1_Delete(ctx);
        return nullptr;
    }
    return ctx;
}

// Writes the next 20-byte block into pBlock as HMAC(secret, A(i) || seed), then advances A to
// A(i+1) = HMAC(secret, A(i)). The block must be computed before A is overwritten; doing the steps
// the other way round would skip A(i). If the second HMAC fails, the block is already written but
// A is not advanced.
OpcUa_StatusCode OpcUa_P_OpenSSL_PSha1_NextBlock(OpcUa_P_OpenSSL_PSha1_Ctx* pCtx, OpcUa_Byte* pBlock)
{
    OpcUa_ReturnErrorIfArgumentNull(pCtx);
    if (pBlock == nullptr)
    {
        return OpcUa_Bad;
    }
    if (!Hmac(pCtx->secret(), pCtx->secretLength, pCtx->A, kSha1Length + pCtx->seedLength, pBlock))
    {
        return OpcUa_Bad;
    }
    OpcUa_Byte next[kSha1Length];
    // A separate buffer keeps the output from overwriting A while this same call is still reading
    // it.
    if (!Hmac(pCtx->secret(), pCtx->secretLength, pCtx->A, kSha1Length, next))
    {
        return OpcUa_Bad;
    }
    std::memcpy(pCtx->A, next, kSha1Length);
    OpcUa_P_Memory_Cleanse(next, sizeof(next));
    return OpcUa_Good;
}

// Ignores null. Otherwise it wipes the whole allocation, including the secret, the seed and the
// current A, using the lengths stored in the context, then frees it.
OpcUa_Void OpcUa_P_OpenSSL_PSha1_Delete(OpcUa_P_OpenSSL_PSha1_Ctx* pCtx)
{
    if (pCtx == nullptr)
    {
        return;
    }
    OpcUa_P_Memory_Cleanse(pCtx, static_cast<OpcUa_UInt32>(sizeof(OpcUa_P_OpenSSL_PSha1_Ctx)) + pCtx->secretLength +
                                     pCtx->seedLength);
    OpcUa_P_Memory_Free(pCtx);
}

// Derives keyLen bytes of P_SHA1(secret, seed) into pKey. A negative keyLen takes the first entry
// of the provider's KeyLengthRecord, and the result must lie in 1..512. With pKey->Key.Data null
// only Length is set, as a size query. Otherwise the buffer must hold keyLen bytes, and on success
// it gets Length keyLen and the random key type.
OpcUa_StatusCode OpcUa_P_OpenSSL_DeriveKey(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                           OpcUa_ByteString seed, OpcUa_Int32 keyLen, OpcUa_Key* pKey)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(secret.Data);
    OpcUa_ReturnErrorIfArgumentNull(seed.Data);
    OpcUa_ReturnErrorIfArgumentNull(pKey);
    if (secret.Length < 0 || seed.Length < 0 || secret.Length > kMaxSecretOrSeed || seed.Length > kMaxSecretOrSeed)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (keyLen < 0)
    {
        OpcUa_ReturnErrorIfArgumentNull(pProvider->KeyLengthRecord);
        keyLen = static_cast<OpcUa_Int32>(pProvider->KeyLengthRecord[0]);
    }
    if (keyLen < 1 || keyLen > kMaxDerivedLength)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pKey->Key.Data == nullptr)
    {
        pKey->Key.Length = keyLen;
        return OpcUa_Good;
    }
    if (pKey->Key.Length < keyLen)
    {
        return OpcUa_BadInvalidArgument;
    }

    // Rounds up to whole blocks. keyLen 52 gives (52 + 19) / 20 = 3 blocks, or 60 bytes, and only
    // the first 52 are copied out.
    const OpcUa_Int32 blocks = (keyLen + kSha1Length - 1) / kSha1Length;
    // Sized for the largest keyLen: 512 rounds up to 26 blocks, or 520 bytes.
    OpcUa_Byte output[((kMaxDerivedLength + kSha1Length - 1) / kSha1Length) * kSha1Length];
    OpcUa_P_OpenSSL_PSha1_Ctx* ctx = OpcUa_P_OpenSSL_PSha1_Create(
        secret.Data, static_cast<OpcUa_UInt32>(secret.Length), seed.Data, static_cast<OpcUa_UInt32>(seed.Length));
    if (ctx == nullptr)
    {
        // Create also returns null for allocation or HMAC failure, not only for bad lengths, and
        // all of these come back as BadInvalidArgument.
        return OpcUa_BadInvalidArgument; // no derivation without its context
    }
    OpcUa_StatusCode status = OpcUa_Good;
    // Stops at the first failing block. pKey is then left untouched.
    for (OpcUa_Int32 i = 0; i < blocks && OpcUa_IsGood(status); ++i)
    {
        status = OpcUa_P_OpenSSL_PSha1_NextBlock(ctx, output + i * kSha1Length);
    }
    OpcUa_P_OpenSSL_PSha1_Delete(ctx);
    if (OpcUa_IsGood(status))
    {
        std::memcpy(pKey->Key.Data, output, static_cast<std::size_t>(keyLen));
        pKey->Key.Length = keyLen;
        pKey->Type = OpcUa_Crypto_KeyType_Random;
    }
    // The derived bytes on the stack are wiped on success and on failure.
    OpcUa_P_Memory_Cleanse(output, sizeof(output));
    return status;
}

// Fills the signing key, encryption key and IV of a keyset from one P_SHA1 stream. If any of the
// three lacks a buffer, each missing one only gets its length from the provider (the IV takes
// SymmetricKeyLength), and the call returns Good without deriving. With all three buffers present,
// the three Lengths are summed, that many bytes are derived, and the stream is split in the order
// signing, encryption, IV.
OpcUa_StatusCode OpcUa_P_OpenSSL_DeriveKeyset(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString secret,
                                              OpcUa_ByteString seed, OpcUa_SecurityKeyset* pKeyset)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(pKeyset);
    OpcUa_Key* keys[3] = {&pKeyset->SigningKey, &pKeyset->EncryptionKey, &pKeyset->InitializationVector};
    const OpcUa_UInt32 lengths[3] = {pProvider->SigningKeyLength, pProvider->EncryptionKeyLength,
                                     pProvider->SymmetricKeyLength};
    bool query = false;
    for (int i = 0; i < 3; ++i)
    {
        if (keys[i]->Key.Data == nullptr)
        {
            keys[i]->Key.Length = static_cast<OpcUa_Int32>(lengths[i]);
            query = true;
        }
    }
    if (query)
    {
        return OpcUa_Good;
    }

    // Each length must be 0..512 here, but their sum must still pass the provider's DeriveKey.
    // With OpcUa_P_OpenSSL_DeriveKey, a total of zero or above 512 is refused. Example: 20 + 16 +
    // 16 gives total 52.
    OpcUa_Int32 total = 0;
    for (OpcUa_Key* key : keys)
    {
        if (key->Key.Length < 0 || key->Key.Length > kMaxDerivedLength)
        {
            return OpcUa_BadInvalidArgument;
        }
        total += key->Key.Length;
    }
    if (pProvider->DeriveKey == nullptr)
    {
        return OpcUa_BadNotSupported;
    }

    // With OpcUa_P_OpenSSL_DeriveKey, a key whose Data is null only gets its Length set. That
    // length sizes the allocation below, and the second call derives into it.
    OpcUa_Key derived;
    OpcUa_Key_Initialize(&derived);
    OpcUa_StatusCode status = pProvider->DeriveKey(pProvider, secret, seed, total, &derived);
    if (OpcUa_IsGood(status) && derived.Key.Length <= 0)
    {
        status = OpcUa_BadUnexpectedError;
    }
    if (OpcUa_IsGood(status))
    {
        derived.Key.Data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(derived.Key.Length)));
        status = derived.Key.Data == nullptr ? OpcUa_BadOutOfMemory
                                             : pProvider->DeriveKey(pProvider, secret, seed, total, &derived);
    }
    // The length must equal total exactly, so the split below never reads past the derived bytes.
    if (OpcUa_IsGood(status) && derived.Key.Length != total)
    {
        status = OpcUa_BadUnexpectedError;
    }
    if (OpcUa_IsGood(status))
    {
        OpcUa_Int32 offset = 0;
        for (OpcUa_Key* key : keys)
        {
            // Offsets run along the stream. With lengths 20, 16 and 16, the encryption key takes
            // bytes 20..35 and the IV bytes 36..51.
            std::memcpy(key->Key.Data, derived.Key.Data + offset, static_cast<std::size_t>(key->Key.Length));
            offset += key->Key.Length;
        }
    }
    else
    {
        // The caller owns its key buffers: a failed derivation wipes what
        // they held but leaves them allocated for the caller's own clear.
        for (OpcUa_Key* key : keys)
        {
            if (key->Key.Length > 0)
            {
                OpcUa_P_Memory_Cleanse(key->Key.Data, static_cast<OpcUa_UInt32>(key->Key.Length));
            }
        }
    }
    // The temporary key is cleared on every path, after its bytes have been copied or discarded.
    OpcUa_Key_Clear(&derived);
    return status;
}

// Derives both directions of a channel. The client keyset uses serverNonce as the secret and
// clientNonce as the seed; the server keyset swaps them, so the same two nonces give each side
// different keys. If the client derivation fails, the call returns before the server keyset is
// touched.
OpcUa_StatusCode OpcUa_P_OpenSSL_DeriveChannelKeysets(OpcUa_CryptoProvider* pProvider, OpcUa_ByteString clientNonce,
                                                      OpcUa_ByteString serverNonce, OpcUa_Int32 keySize,
                                                      OpcUa_SecurityKeyset* pClientKeyset,
                                                      OpcUa_SecurityKeyset* pServerKeyset)
{
    OpcUa_ReturnErrorIfArgumentNull(pProvider);
    OpcUa_ReturnErrorIfArgumentNull(clientNonce.Data);
    OpcUa_ReturnErrorIfArgumentNull(serverNonce.Data);
    OpcUa_ReturnErrorIfArgumentNull(pClientKeyset);
    OpcUa_ReturnErrorIfArgumentNull(pServerKeyset);
    // A zero size, or one larger than the provider's symmetric key length, is refused before any
    // derivation.
    if (keySize == 0 || keySize > static_cast<OpcUa_Int32>(pProvider->SymmetricKeyLength))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_DeriveKeyset(pProvider, serverNonce, clientNonce, pClientKeyset));
    return OpcUa_P_OpenSSL_DeriveKeyset(pProvider, clientNonce, serverNonce, pServerKeyset);
}
