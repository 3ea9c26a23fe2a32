// The symmetric and asymmetric operations of the secure policies against
// independent answers: Python's hashlib/hmac/cryptography (through
// reference_vectors.inc) and the openssl command-line tool.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_fixture.h"
#include "opcua_crypto.h"
#include "opcua_p_openssl.h"

using namespace crypto_test;

namespace {

// Each field is a hex string from reference_vectors.inc, and the digest is compared as text with
// ToHex's output, so it must be written exactly as ToHex writes it.
struct HmacVector { const char* key; const char* data; const char* digest; };
struct AesVector { const char* key; const char* iv; const char* plain; const char* cipher; };
// length is the number of output bytes requested. It is passed straight to DeriveKey and must
// equal the reported key length afterwards.
struct PSha1Vector { const char* secret; const char* seed; int length; const char* output; };
// A policy name plus the two nonces, with the expected hex of the client's and the server's three
// derived keys.
struct KeysetVector
{
    const char* policy;
    const char* clientNonce;
    const char* serverNonce;
    const char* client[3];
    const char* server[3];
};
#include "reference_vectors.inc"

// Any name other than exactly "Basic256" selects Basic128Rsa15, so a misspelt policy in the
// vectors would be checked against the 128-bit policy.
const char* UriOf(const std::string& policy)
{
    return policy == "Basic256" ? OpcUa_SecurityPolicy_Basic256 : OpcUa_SecurityPolicy_Basic128Rsa15;
}

} // namespace

// One IV buffer is reused for the length query, the encryption and both decryptions. Every call
// must therefore leave the caller's IV as it was, not store the chaining state in it.
TEST(CryptoSymmetric, AesCbcKnownAnswersBothWaysIvUnchanged)
{
    for (const AesVector& v : kAesVectors)
    {
        Bytes iv = FromHex(v.iv), plain = FromHex(v.plain), cipher = FromHex(v.cipher);
        OwnedKey key(OpcUa_Crypto_KeyType_Random, FromHex(v.key));
        // Traces the key length so that a failure names the 16- or 32-byte vector.
        SCOPED_TRACE(key.key.Key.Length);
        // The provider follows the key: 16 bytes selects Basic128Rsa15 and any other length
        // selects Basic256. The vectors may hold only 16- and 32-byte keys, because the Basic256
        // slot refuses 24 bytes (see the next test).
        Provider p(key.key.Key.Length == 16 ? OpcUa_SecurityPolicy_Basic128Rsa15 : OpcUa_SecurityPolicy_Basic256);
        const Bytes ivBefore = iv;

        // A null output makes the call a length query. CBC with whole blocks adds no padding, so
        // the reported length equals the plaintext's.
        OpcUa_UInt32 length = 0;
        ASSERT_EQ(p->SymmetricEncrypt(p.get(), plain.data(), static_cast<OpcUa_UInt32>(plain.size()), &key, iv.data(),
                                      nullptr, &length),
                  OpcUa_Good);
        EXPECT_EQ(length, plain.size());
        Bytes out(length);
        // The length reported by the query is reused as the input length of the real encryption.
        ASSERT_EQ(p->SymmetricEncrypt(p.get(), plain.data(), length, &key, iv.data(), out.data(), &length), OpcUa_Good);
        EXPECT_EQ(ToHex(out), v.cipher);

        // Decrypting into a separate buffer first, then in place, shows both ways give the same
        // plaintext.
        Bytes back(cipher.size());
        ASSERT_EQ(p->SymmetricDecrypt(p.get(), cipher.data(), static_cast<OpcUa_UInt32>(cipher.size()), &key,
                                      iv.data(), back.data(), &length),
                  OpcUa_Good);
        EXPECT_EQ(back, plain);
        // In place, as the secure stream decrypts its chunks.
        ASSERT_EQ(p->SymmetricDecrypt(p.get(), cipher.data(), static_cast<OpcUa_UInt32>(cipher.size()), &key,
                                      iv.data(), cipher.data(), &length),
                  OpcUa_Good);
        // After the in-place decryption, the ciphertext buffer itself holds the plaintext.
        EXPECT_EQ(cipher, plain);
        // Checked once at the end, after all three calls that were given the IV.
        EXPECT_EQ(iv, ivBefore);
    }
}

// Whole blocks only: an input that is not a multiple of 16 would make the
// cipher write past an output of the input's length.
TEST(CryptoSymmetric, AesRefusesPartialBlocksAndWrongKeys)
{
    // One provider per policy; each is paired below with keys of the right and of the wrong size.
    Provider b128(OpcUa_SecurityPolicy_Basic128Rsa15);
    Provider b256(OpcUa_SecurityPolicy_Basic256);
    OwnedKey k16(OpcUa_Crypto_KeyType_Random, Pattern(16, 1));
    OwnedKey k24(OpcUa_Crypto_KeyType_Random, Pattern(24, 1));
    OwnedKey k32(OpcUa_Crypto_KeyType_Random, Pattern(32, 1));
    // The 64-byte input is larger than any length tried, so even the 33-byte case reads only
    // inside it.
    Bytes iv = Pattern(16, 5), in = Pattern(64, 9);
    // Lengths that are zero or not a multiple of 16 are refused with BadInvalidArgument in both
    // directions. A key of the wrong size gives BadInvalidArgument only when encrypting on
    // Basic128Rsa15; decrypting, and every Basic256 mismatch, gives plain Bad.
    struct Case
    {
        OpcUa_CryptoProvider* p;
        bool encrypt;
        OpcUa_Key* key;
        OpcUa_UInt32 length;
        OpcUa_StatusCode status;
    } cases[] = {
        {b128.get(), true, &k16, 17, OpcUa_BadInvalidArgument},
        {b128.get(), false, &k16, 15, OpcUa_BadInvalidArgument},
        {b256.get(), true, &k32, 33, OpcUa_BadInvalidArgument},
        {b256.get(), false, &k32, 0, OpcUa_BadInvalidArgument},
        {b128.get(), true, &k32, 16, OpcUa_BadInvalidArgument},
        {b128.get(), false, &k32, 16, OpcUa_Bad},
        {b256.get(), true, &k16, 16, OpcUa_Bad},
        {b256.get(), false, &k16, 16, OpcUa_Bad},
        {b128.get(), true, &k24, 16, OpcUa_BadInvalidArgument},
        {b128.get(), false, &k24, 16, OpcUa_Bad},
        {b256.get(), true, &k24, 16, OpcUa_Bad},
        {b256.get(), false, &k24, 16, OpcUa_Bad},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        // The 80-byte output is filled with 0xEE so that any byte a refused call writes shows up
        // as a difference at the next check.
        Bytes out(80, 0xEE);
        OpcUa_UInt32 outLength = 0;
        // Both slots have the same signature, so one pointer chosen by the flag serves either
        // direction.
        auto slot = c.encrypt ? c.p->SymmetricEncrypt : c.p->SymmetricDecrypt;
        EXPECT_EQ(slot(c.p, in.data(), c.length, c.key, iv.data(), out.data(), &outLength), c.status);
        EXPECT_EQ(out, Bytes(80, 0xEE));
    }
    // Null IV, null length pointer and null provider are each refused. The input doubles as the
    // output here, so these calls must not write before checking.
    OpcUa_UInt32 outLength = 0;
    EXPECT_EQ(b128->SymmetricEncrypt(b128.get(), in.data(), 16, &k16, nullptr, in.data(), &outLength),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(b128->SymmetricDecrypt(b128.get(), in.data(), 16, &k16, iv.data(), in.data(), nullptr),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(b128->SymmetricEncrypt(nullptr, in.data(), 16, &k16, iv.data(), in.data(), &outLength),
              OpcUa_BadInvalidArgument);
}

// The primitive under the slots takes every AES key size: the CBC-AES192
// example of NIST SP 800-38A (F.2.3, the first two blocks) both ways; a key
// of another length selects no cipher.
TEST(CryptoSymmetric, AesPrimitiveTakes192BitKeys)
{
    // Calling the OpenSSL primitive directly bypasses the slot's per-policy key check. That is why
    // a 24-byte key is accepted here on a Basic256 provider.
    Provider p(OpcUa_SecurityPolicy_Basic256);
    OwnedKey key(OpcUa_Crypto_KeyType_Random, FromHex("8e73b0f7da0e6452c810f32b809079e562f8ead2522c6b7b"));
    Bytes iv = FromHex("000102030405060708090a0b0c0d0e0f");
    Bytes plain = FromHex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
    const std::string cipher = "4f021db243bc633d7178183a9fa071e8b4d9ada9ad7dedf4e5e738763f69145a";
    Bytes out(plain.size());
    OpcUa_UInt32 length = 0;
    // The 32 input bytes are two AES blocks, matching the 64 hex characters of the expected
    // ciphertext.
    ASSERT_EQ(OpcUa_P_OpenSSL_AesCbc_Encrypt(p.get(), plain.data(), 32, &key, iv.data(), out.data(), &length),
              OpcUa_Good);
    EXPECT_EQ(ToHex(out), cipher);
    Bytes back(out.size());
    ASSERT_EQ(OpcUa_P_OpenSSL_AesCbc_Decrypt(p.get(), out.data(), 32, &key, iv.data(), back.data(), &length),
              OpcUa_Good);
    EXPECT_EQ(back, plain);
    // A 20-byte key matches none of 16, 24 or 32, so no cipher is chosen and the call returns
    // plain Bad.
    OwnedKey k20(OpcUa_Crypto_KeyType_Random, Pattern(20, 1));
    EXPECT_EQ(OpcUa_P_OpenSSL_AesCbc_Encrypt(p.get(), plain.data(), 32, &k20, iv.data(), out.data(), &length),
              OpcUa_Bad);
}

TEST(CryptoSymmetric, Sha1AndHmacKnownAnswers)
{
    Provider p(OpcUa_SecurityPolicy_Basic256);
    // Twenty bytes, the size of a SHA-1 digest.
    OpcUa_Byte digest[20];
    const char abc[] = "abc";
    ASSERT_EQ(OpcUa_P_OpenSSL_Sha1_Generate(p.get(), reinterpret_cast<const OpcUa_Byte*>(abc), 3, digest), OpcUa_Good);
    EXPECT_EQ(ToHex(digest, 20), "a9993e364706816aba3e25717850c26c9cd0d89d");
    // Null data is refused with BadInvalidArgument, but a null digest pointer returns plain Bad.
    // The two checks give different codes.
    EXPECT_EQ(OpcUa_P_OpenSSL_Sha1_Generate(p.get(), nullptr, 3, digest), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_OpenSSL_Sha1_Generate(p.get(), digest, 3, nullptr), OpcUa_Bad);

    for (const HmacVector& v : kHmacVectors)
    {
        OwnedKey key(OpcUa_Crypto_KeyType_Random, FromHex(v.key));
        Bytes data = FromHex(v.data);
        // Length -1 with null Data makes the first SymmetricSign a length query. It reports the
        // 20-byte HMAC-SHA1 size.
        OpcUa_ByteString signature{-1, nullptr};
        ASSERT_EQ(p->SymmetricSign(p.get(), data.data(), static_cast<OpcUa_UInt32>(data.size()), &key, &signature),
                  OpcUa_Good);
        EXPECT_EQ(signature.Length, 20);
        Bytes mac(20);
        // Only Data is pointed at the buffer. Length keeps the 20 that the query wrote.
        signature.Data = mac.data();
        ASSERT_EQ(p->SymmetricSign(p.get(), data.data(), static_cast<OpcUa_UInt32>(data.size()), &key, &signature),
                  OpcUa_Good);
        EXPECT_EQ(ToHex(mac), v.digest);
        // The signature struct now holds the MAC just computed, so verification must succeed.
        EXPECT_EQ(p->SymmetricVerify(p.get(), data.data(), static_cast<OpcUa_UInt32>(data.size()), &key, &signature),
                  OpcUa_Good);
        // Every single flipped bit is caught.
        for (std::size_t bit = 0; bit < 160; bit += 37)
        {
            // Tests bits 0, 37, 74, 111 and 148, one in each fifth of the MAC. For bit 37 that is
            // byte 4, mask 0x20.
            mac[bit / 8] ^= static_cast<OpcUa_Byte>(1u << (bit % 8));
            EXPECT_EQ(p->SymmetricVerify(p.get(), data.data(), static_cast<OpcUa_UInt32>(data.size()), &key,
                                         &signature),
                      OpcUa_BadSignatureInvalid);
            // Flips the bit back so the next iteration starts from the valid MAC.
            mac[bit / 8] ^= static_cast<OpcUa_Byte>(1u << (bit % 8));
        }
    }
}

TEST(CryptoSymmetric, HmacArgumentChecks)
{
    Provider p(OpcUa_SecurityPolicy_Basic128Rsa15);
    OwnedKey key(OpcUa_Crypto_KeyType_Random, Pattern(16, 1));
    Bytes data = Pattern(40, 3), sig(20);
    // The signature is one byte short of the 20 that HMAC-SHA1 needs.
    OpcUa_ByteString short19{19, sig.data()};
    // A 19-byte signature is refused before any HMAC is computed.
    EXPECT_EQ(p->SymmetricVerify(p.get(), data.data(), 40, &key, &short19), OpcUa_BadInvalidArgument);
    // A 19-byte buffer cannot receive a signature.
    EXPECT_EQ(p->SymmetricSign(p.get(), data.data(), 40, &key, &short19), OpcUa_BadInvalidArgument);
    OpcUa_ByteString sig20{20, sig.data()};
    // Zero data length is refused for both signing and verifying, even with a valid buffer and
    // key.
    EXPECT_EQ(p->SymmetricSign(p.get(), data.data(), 0, &key, &sig20), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->SymmetricVerify(p.get(), data.data(), 0, &key, &sig20), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->SymmetricSign(p.get(), nullptr, 40, &key, &sig20), OpcUa_BadInvalidArgument);
    // An initialised key carries no bytes (its length is -1, as the None test checks), and
    // verification refuses it.
    OpcUa_Key emptyKey;
    OpcUa_Key_Initialize(&emptyKey);
    EXPECT_EQ(p->SymmetricVerify(p.get(), data.data(), 40, &emptyKey, &sig20), OpcUa_BadInvalidArgument);
}

TEST(CryptoDerive, PSha1KnownAnswersAndPrefixProperty)
{
    Provider p(OpcUa_SecurityPolicy_Basic256);
    for (const PSha1Vector& v : kPSha1Vectors)
    {
        SCOPED_TRACE(v.length);
        Bytes secret = FromHex(v.secret), seed = FromHex(v.seed);
        // reserve gives the vector a buffer even when the hex string is empty, so View passes a
        // non-null pointer. A null secret is refused (see the length-rules test).
        secret.reserve(1); // an empty secret still has a buffer
        seed.reserve(1);
        // A default OwnedKey has no buffer, so this first DeriveKey only reports the length.
        OwnedKey key;
        ASSERT_EQ(p->DeriveKey(p.get(), View(secret), View(seed), v.length, &key), OpcUa_Good);
        EXPECT_EQ(key.key.Key.Length, v.length);
        // With a buffer of the requested size, the same call now writes the derived bytes.
        key.Allocate(v.length);
        ASSERT_EQ(p->DeriveKey(p.get(), View(secret), View(seed), v.length, &key), OpcUa_Good);
        EXPECT_EQ(ToHex(key.bytes()), v.output);
        EXPECT_EQ(key.key.Type, OpcUa_Crypto_KeyType_Random);
    }
    // The first n bytes of a longer derivation are the derivation of n bytes.
    Bytes secret = Pattern(32, 4), seed = Pattern(32, 8);
    // 512 is the largest length DeriveKey accepts (513 is refused in the next test).
    OwnedKey long512, short7;
    long512.Allocate(512);
    short7.Allocate(7);
    ASSERT_EQ(p->DeriveKey(p.get(), View(secret), View(seed), 512, &long512), OpcUa_Good);
    ASSERT_EQ(p->DeriveKey(p.get(), View(secret), View(seed), 7, &short7), OpcUa_Good);
    // Compares only the first 7 of the 512 bytes with the 7-byte derivation.
    EXPECT_EQ(Bytes(long512.key.Key.Data, long512.key.Key.Data + 7), short7.bytes());
}

TEST(CryptoDerive, DeriveKeyLengthRules)
{
    Provider b256(OpcUa_SecurityPolicy_Basic256);
    Provider none(OpcUa_SecurityPolicy_None);
    Bytes secret = Pattern(16, 4), seed = Pattern(16, 8);
    // -1 asks for the policy's default: 32 on Basic256, its symmetric key length. Lengths 1 to 512
    // are taken as given. 0 and 513 are refused, and the key keeps length -1, which is what
    // reported -1 checks.
    struct Case { OpcUa_Int32 length; OpcUa_StatusCode status; OpcUa_Int32 reported; } cases[] = {
        {-1, OpcUa_Good, 32}, {512, OpcUa_Good, 512}, {513, OpcUa_BadInvalidArgument, -1},
        {0, OpcUa_BadInvalidArgument, -1},
    };
    for (const Case& c : cases)
    {
        OwnedKey key;
        // Each key here has no buffer, so every case is a length query.
        EXPECT_EQ(OpcUa_P_OpenSSL_DeriveKey(b256.get(), View(secret), View(seed), c.length, &key), c.status);
        EXPECT_EQ(key.key.Key.Length, c.reported);
    }
    OwnedKey key;
    // The None policy has no default length, so -1 is refused there.
    EXPECT_EQ(OpcUa_P_OpenSSL_DeriveKey(none.get(), View(secret), View(seed), -1, &key), OpcUa_BadInvalidArgument);
    // A buffer shorter than the length asked for is refused untouched.
    key.Set(OpcUa_Crypto_KeyType_Random, Bytes(8, 0x5A));
    // The 8-byte buffer is one byte short of the 9 asked for.
    EXPECT_EQ(OpcUa_P_OpenSSL_DeriveKey(b256.get(), View(secret), View(seed), 9, &key), OpcUa_BadInvalidArgument);
    EXPECT_EQ(key.bytes(), Bytes(8, 0x5A));
    OpcUa_ByteString nothing{-1, nullptr};
    // Length -1 with null Data stands for an absent secret and is refused.
    EXPECT_EQ(OpcUa_P_OpenSSL_DeriveKey(b256.get(), nothing, View(seed), 8, &key), OpcUa_BadInvalidArgument);
    // A derivation context that cannot be made (its allocation fails).
    key.Set(OpcUa_Crypto_KeyType_Random, Bytes(8, 0x5A));
    // The first allocation inside the derivation fails. The refusal comes back as
    // BadInvalidArgument, not BadOutOfMemory, and the key bytes stay as they were.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_P_OpenSSL_DeriveKey(b256.get(), View(secret), View(seed), 8, &key), OpcUa_BadInvalidArgument);
    // Switches the failure injection off before the checks, so no later allocation fails too.
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(key.bytes(), Bytes(8, 0x5A));
}

// Both policies' channel keysets, in the order signing, encryption, IV,
// against the Python reference, through the length query and the derive.
TEST(CryptoDerive, ChannelKeysetsOfBothPolicies)
{
    // Each vector is derived twice: first to learn the six key lengths, then into buffers of those
    // sizes.
    for (const KeysetVector& v : kKeysetVectors)
    {
        SCOPED_TRACE(v.policy);
        Provider p(UriOf(v.policy));
        Bytes client = FromHex(v.clientNonce), server = FromHex(v.serverNonce);
        // Initialised keysets have no buffers, so the first derivation fills in only each key's
        // length.
        OpcUa_SecurityKeyset keysets[2];
        OpcUa_SecurityKeyset_Initialize(&keysets[0]);
        OpcUa_SecurityKeyset_Initialize(&keysets[1]);
        ASSERT_EQ(OpcUa_Crypto_DeriveChannelKeysets(p.get(), View(client), View(server), -1, &keysets[0],
                                                    &keysets[1]),
                  OpcUa_Good);
        for (OpcUa_SecurityKeyset& ks : keysets)
        {
            for (OpcUa_Key* k : {&ks.SigningKey, &ks.EncryptionKey, &ks.InitializationVector})
            {
                // The buffers come from OpcUa_P_Memory_Alloc, so the OpcUa_SecurityKeyset_Clear at
                // the end of the loop can release them.
                k->Key.Data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(k->Key.Length)));
                k->Type = OpcUa_Crypto_KeyType_Random;
            }
        }
        ASSERT_EQ(OpcUa_Crypto_DeriveChannelKeysets(p.get(), View(client), View(server), -1, &keysets[0],
                                                    &keysets[1]),
                  OpcUa_Good);
        // keysets[0] was passed in the client's position and keysets[1] in the server's, so side 0
        // is checked against the client strings.
        const char* const* expected[2] = {v.client, v.server};
        for (int side = 0; side < 2; ++side)
        {
            OpcUa_SecurityKeyset& ks = keysets[side];
            EXPECT_EQ(ToHex(ks.SigningKey.Key.Data, static_cast<std::size_t>(ks.SigningKey.Key.Length)),
                      expected[side][0]);
            EXPECT_EQ(ToHex(ks.EncryptionKey.Key.Data, static_cast<std::size_t>(ks.EncryptionKey.Key.Length)),
                      expected[side][1]);
            EXPECT_EQ(ToHex(ks.InitializationVector.Key.Data,
                            static_cast<std::size_t>(ks.InitializationVector.Key.Length)),
                      expected[side][2]);
            OpcUa_SecurityKeyset_Clear(&ks);
        }
    }
}

TEST(CryptoDerive, ChannelKeysetArguments)
{
    Provider p(OpcUa_SecurityPolicy_Basic128Rsa15);
    Bytes nonce = Pattern(16, 3);
    OpcUa_ByteString none{-1, nullptr};
    OpcUa_SecurityKeyset a, b;
    OpcUa_SecurityKeyset_Initialize(&a);
    OpcUa_SecurityKeyset_Initialize(&b);
    // Key lengths 0 and 17 are refused, while 16 is accepted on Basic128Rsa15.
    EXPECT_EQ(p->DeriveChannelKeysets(p.get(), View(nonce), View(nonce), 0, &a, &b), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->DeriveChannelKeysets(p.get(), View(nonce), View(nonce), 17, &a, &b), OpcUa_BadInvalidArgument);
    // A null client nonce and a null second keyset are each refused.
    EXPECT_EQ(p->DeriveChannelKeysets(p.get(), none, View(nonce), -1, &a, &b), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->DeriveChannelKeysets(p.get(), View(nonce), View(nonce), -1, &a, nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(p->DeriveChannelKeysets(p.get(), View(nonce), View(nonce), 16, &a, &b), OpcUa_Good);
    // The keysets have no buffers, so the successful call is a length query. It reports the
    // policy's 16-byte signing key.
    EXPECT_EQ(a.SigningKey.Key.Length, 16);
}

// The caller owns its key buffers: a failing derivation wipes them but frees
// nothing, so the caller's own clear afterwards is the only free (AddressSanitizer
// reports a double free or a leak otherwise).
TEST(CryptoDerive, FailedKeysetDerivationLeavesBuffersToTheCaller)
{
    Provider p(OpcUa_SecurityPolicy_Basic256);
    Bytes client = Pattern(32, 1), server = Pattern(32, 2);
    // n chooses which allocation inside the derivation fails, from the first to the fourth. A
    // failure that comes too late may let the derivation succeed.
    for (OpcUa_UInt32 n = 1; n <= 4; ++n)
    {
        OpcUa_SecurityKeyset ks;
        OpcUa_SecurityKeyset_Initialize(&ks);
        for (OpcUa_Key* k : {&ks.SigningKey, &ks.EncryptionKey, &ks.InitializationVector})
        {
            k->Type = OpcUa_Crypto_KeyType_Random;
            k->Key.Length = 24;
            k->Key.Data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(24));
            // 0x77 marks the caller's bytes, so a wipe to zero is visible.
            std::memset(k->Key.Data, 0x77, 24);
        }
        // The pointers are kept so the checks can prove that the derivation neither freed nor
        // replaced any buffer.
        OpcUa_Byte* const buffers[3] = {ks.SigningKey.Key.Data, ks.EncryptionKey.Key.Data,
                                        ks.InitializationVector.Key.Data};
        OpcUa_P_Memory_SetFailingAllocation(n);
        // The server nonce is passed first and the client nonce second.
        const OpcUa_StatusCode status = OpcUa_P_OpenSSL_DeriveKeyset(p.get(), View(server), View(client), &ks);
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(ks.SigningKey.Key.Data, buffers[0]);
        EXPECT_EQ(ks.EncryptionKey.Key.Data, buffers[1]);
        EXPECT_EQ(ks.InitializationVector.Key.Data, buffers[2]);
        EXPECT_EQ(ks.SigningKey.Key.Length, 24);
        if (OpcUa_IsBad(status))
        {
            // The derived bytes' buffer, or the derivation's context.
            EXPECT_TRUE(status == OpcUa_BadOutOfMemory || status == OpcUa_BadInvalidArgument) << std::hex << status;
            // Forty-eight hex zeros: all 24 bytes of the signing key were wiped.
            EXPECT_EQ(ToHex(ks.SigningKey.Key.Data, 24), std::string(48, '0'));
        }
        // This clear frees the three buffers allocated above, whatever the status was.
        OpcUa_SecurityKeyset_Clear(&ks);
    }
}
