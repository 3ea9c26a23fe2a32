// Crypto provider slots beside raw OpenSSL EVP calls, in one run. Each pair
// does the same work; the ratio is slot time / raw time.
//  - Aes128Encrypt8K / Aes256Decrypt8K: one 8 KiB chunk (a typical UA chunk)
//    through SymmetricEncrypt / SymmetricDecrypt; raw: a cipher context made
//    once and re-initialised with key and IV per chunk.
//  - HmacSha1Sign8K: SymmetricSign over 8 KiB; raw: HMAC() one-shot.
//  - PSha1Derive88: DeriveKey of 88 bytes (the Basic256 keyset); raw: the
//    same P_SHA1 loop written directly over HMAC().
//  - RsaSign2048 / RsaDecrypt2048: AsymmetricSign (SHA-1 + PKCS#1 v1.5) and
//    AsymmetricDecrypt (OAEP, one block) with a 2048-bit key given as DER
//    bytes, as the secure channel hands it over; raw: EVP_PKEY_sign /
//    EVP_PKEY_decrypt with a key decoded once. The difference is the cost of
//    decoding the DER key on every call.
//  - RsaKeyDecode2048: d2i_PrivateKey alone, for reference.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rsa.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <vector>

#include "opcua_key.h"
#include "opcua_p_cryptofactory.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"

namespace {

using Clock = std::chrono::steady_clock;

// Nanoseconds per call, running `body` for about `seconds`.
double Measure(const std::function<void()>& body, double seconds = 0.4)
{
    // Three warm-up calls come first, so one-time setup such as lazy initialisation or first
    // allocations falls outside the timing.
    for (int i = 0; i < 3; ++i)
    {
        body();
    }
    std::size_t calls = 0;
    const auto start = Clock::now();
    auto now = start;
    do
    {
        // The clock is read only once per 8 calls to keep its own cost small. The do-loop always
        // runs at least once, so calls is never 0. For example, 0.4 s over 4,000 calls gives
        // 100,000 ns.
        for (int i = 0; i < 8; ++i)
        {
            body();
        }
        calls += 8;
        now = Clock::now();
    } while (std::chrono::duration<double>(now - start).count() < seconds);
    return std::chrono::duration<double, std::nano>(now - start).count() / static_cast<double>(calls);
}

void Report(const char* name, double slot, double raw)
{
    // The columns are slot time, raw time and their ratio; a ratio above 1 means the slot is
    // slower.
    std::printf("%-18s %12.0f %12.0f %8.2f\n", name, slot, raw, slot / raw);
}

// Only the first failing step is printed. Later failures stay silent, but main still returns 1.
bool g_failed = false;

void Check(bool ok, const char* what)
{
    if (!ok && !g_failed)
    {
        std::fprintf(stderr, "benchmark step failed: %s\n", what);
        g_failed = true;
    }
}

// The key points into the caller's vector rather than owning the bytes, so the vector must outlive
// the key and must not reallocate.
OpcUa_Key MakeKey(OpcUa_UInt32 type, std::vector<OpcUa_Byte>& bytes)
{
    OpcUa_Key k;
    OpcUa_Key_Initialize(&k);
    k.Type = type;
    k.Key.Length = static_cast<OpcUa_Int32>(bytes.size());
    k.Key.Data = bytes.data();
    return k;
}

void Symmetric(const char* name, const char* uri, int keyLength, bool encrypt)
{
    OpcUa_CryptoProvider p;
    Check(OpcUa_P_CryptoProvider_Create(uri, &p) == OpcUa_Good, "create");
    // Both paths get the same key (bytes of 7), IV (9) and input (1). 8192 is a whole number of
    // 16-byte AES blocks, which lets padding stay off.
    std::vector<OpcUa_Byte> keyBytes(static_cast<std::size_t>(keyLength), 7), iv(16, 9), in(8192, 1), out(8192);
    OpcUa_Key key = MakeKey(OpcUa_Crypto_KeyType_Random, keyBytes);
    // The slot is chosen once, outside the timed body.
    auto slot = encrypt ? p.SymmetricEncrypt : p.SymmetricDecrypt;
    const double slotNs = Measure([&] {
        OpcUa_UInt32 n = 0;
        Check(slot(&p, in.data(), 8192, &key, iv.data(), out.data(), &n) == OpcUa_Good, name);
    });
    // A 16-byte key selects AES-128-CBC and any other length selects AES-256-CBC, matching the
    // policies main passes.
    const EVP_CIPHER* cipher = keyLength == 16 ? EVP_aes_128_cbc() : EVP_aes_256_cbc();
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    const double rawNs = Measure([&] {
        int n = 0, tail = 0;
        // The context is re-initialised with key and IV for every chunk, and padding is disabled,
        // so Final adds no bytes for whole blocks.
        EVP_CipherInit_ex(ctx, cipher, nullptr, keyBytes.data(), iv.data(), encrypt ? 1 : 0);
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        EVP_CipherUpdate(ctx, out.data(), &n, in.data(), 8192);
        EVP_CipherFinal_ex(ctx, out.data() + n, &tail);
    });
    EVP_CIPHER_CTX_free(ctx);
    Report(name, slotNs, rawNs);
    (void)OpcUa_P_CryptoProvider_Delete(&p);
}

void Hmac()
{
    OpcUa_CryptoProvider p;
    Check(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &p) == OpcUa_Good, "create");
    // The 24-byte key and a 20-byte MAC, which is the size of a SHA-1 digest.
    std::vector<OpcUa_Byte> keyBytes(24, 7), in(8192, 1), mac(20);
    OpcUa_Key key = MakeKey(OpcUa_Crypto_KeyType_Random, keyBytes);
    const double slotNs = Measure([&] {
        // The signature ByteString is rebuilt on each call with length 20 over the same buffer.
        OpcUa_ByteString sig{20, mac.data()};
        Check(p.SymmetricSign(&p, in.data(), 8192, &key, &sig) == OpcUa_Good, "hmac");
    });
    const double rawNs = Measure([&] {
        unsigned int n = 0;
        HMAC(EVP_sha1(), keyBytes.data(), 24, in.data(), 8192, mac.data(), &n);
    });
    Report("HmacSha1Sign8K", slotNs, rawNs);
    (void)OpcUa_P_CryptoProvider_Delete(&p);
}

void PSha1()
{
    OpcUa_CryptoProvider p;
    Check(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &p) == OpcUa_Good, "create");
    std::vector<OpcUa_Byte> secret(32, 3), seed(32, 4), out(88);
    OpcUa_ByteString s{32, secret.data()}, d{32, seed.data()};
    const double slotNs = Measure([&] {
        OpcUa_Key key;
        OpcUa_Key_Initialize(&key);
        key.Key.Length = 88;
        key.Key.Data = out.data();
        Check(p.DeriveKey(&p, s, d, 88, &key) == OpcUa_Good, "derive");
    });
    // P_SHA1: A(1) = HMAC(secret, seed), each round emits HMAC(secret, A(i) || seed), then A(i+1)
    // = HMAC(secret, A(i)). 88 bytes take five rounds: four full 20-byte blocks (80 bytes), then 8
    // bytes from the fifth.
    const double rawNs = Measure([&] {
        unsigned char a[20], block[20], buffer[20 + 32];
        unsigned int n = 0;
        HMAC(EVP_sha1(), secret.data(), 32, seed.data(), 32, a, &n);
        for (std::size_t done = 0; done < 88; done += 20)
        {
            std::memcpy(buffer, a, 20);
            std::memcpy(buffer + 20, seed.data(), 32);
            HMAC(EVP_sha1(), secret.data(), 32, buffer, sizeof(buffer), block, &n);
            std::memcpy(out.data() + done, block, done + 20 <= 88 ? 20 : 88 - done);
            HMAC(EVP_sha1(), secret.data(), 32, a, 20, a, &n);
        }
    });
    Report("PSha1Derive88", slotNs, rawNs);
    (void)OpcUa_P_CryptoProvider_Delete(&p);
}

void Rsa()
{
    OpcUa_CryptoProvider p;
    Check(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &p) == OpcUa_Good, "create");
    // One fresh 2048-bit key is made. The slot receives its DER bytes, while the raw path uses the
    // decoded pkey directly.
    EVP_PKEY* pkey = EVP_RSA_gen(2048);
    unsigned char* der = nullptr;
    const int privLength = i2d_PrivateKey(pkey, &der);
    std::vector<OpcUa_Byte> privBytes(der, der + privLength);
    OPENSSL_free(der);
    // der is reset so that i2d_PublicKey allocates a new buffer instead of writing after the
    // private key's.
    der = nullptr;
    const int pubLength = i2d_PublicKey(pkey, &der);
    std::vector<OpcUa_Byte> pubBytes(der, der + pubLength);
    OPENSSL_free(der);
    OpcUa_Key priv = MakeKey(OpcUa_Crypto_KeyType_Rsa_Private, privBytes);
    OpcUa_Key pub = MakeKey(OpcUa_Crypto_KeyType_Rsa_Public, pubBytes);

    // 256 bytes is the size of a 2048-bit modulus. The digest holds one 20-byte SHA-1 hash.
    std::vector<OpcUa_Byte> data(1024, 5), signature(256), digest(20);
    OpcUa_ByteString dataBs{1024, data.data()};
    const double signSlot = Measure([&] {
        OpcUa_ByteString sig{256, signature.data()};
        Check(p.AsymmetricSign(&p, dataBs, &priv, &sig) == OpcUa_Good, "sign");
    });
    const double signRaw = Measure([&] {
        unsigned int n = 0;
        EVP_Digest(data.data(), 1024, digest.data(), &n, EVP_sha1(), nullptr);
        // A context is made and freed per call, so the raw figure also pays that setup, like the
        // slot, after hashing the data itself.
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        std::size_t length = 256;
        EVP_PKEY_sign_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
        EVP_PKEY_sign(ctx, signature.data(), &length, digest.data(), 20);
        EVP_PKEY_CTX_free(ctx);
    });
    Report("RsaSign2048", signSlot, signRaw);

    // The ciphertext is produced once by the slot with the public key, and both decrypts read that
    // same block. 100 bytes fit in one OAEP-SHA1 block of a 2048-bit key.
    std::vector<OpcUa_Byte> plain(100, 6), cipher(256), back(256);
    OpcUa_UInt32 n = 256;
    Check(p.AsymmetricEncrypt(&p, plain.data(), 100, &pub, cipher.data(), &n) == OpcUa_Good, "encrypt");
    const double decryptSlot = Measure([&] {
        OpcUa_UInt32 length = 256;
        Check(p.AsymmetricDecrypt(&p, cipher.data(), 256, &priv, back.data(), &length) == OpcUa_Good, "decrypt");
    });
    const double decryptRaw = Measure([&] {
        EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
        std::size_t length = 256;
        EVP_PKEY_decrypt_init(ctx);
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING);
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1());
        EVP_PKEY_decrypt(ctx, back.data(), &length, cipher.data(), 256);
        EVP_PKEY_CTX_free(ctx);
    });
    Report("RsaDecrypt2048", decryptSlot, decryptRaw);

    const double decode = Measure([&] {
        // d2i_PrivateKey advances q, so a fresh pointer is taken for every call.
        const unsigned char* q = privBytes.data();
        EVP_PKEY_free(d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &q, privLength));
    });
    std::printf("%-18s %12.0f %12s %8s\n", "RsaKeyDecode2048", decode, "-", "-");
    EVP_PKEY_free(pkey);
    (void)OpcUa_P_CryptoProvider_Delete(&p);
}

} // namespace

int main()
{
    std::printf("%-18s %12s %12s %8s\n", "case", "slot ns", "raw EVP ns", "ratio");
    Symmetric("Aes128Encrypt8K", OpcUa_SecurityPolicy_Basic128Rsa15, 16, true);
    Symmetric("Aes256Decrypt8K", OpcUa_SecurityPolicy_Basic256, 32, false);
    Hmac();
    PSha1();
    Rsa();
    // The exit status is 1 if any Check failed.
    return g_failed ? 1 : 0;
}
