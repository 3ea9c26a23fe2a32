// Several threads on one provider record, one decoded-key cache and one
// certificate store at once (also run under ThreadSanitizer).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <atomic>
#include <thread>
#include <vector>

#include "crypto_fixture.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"

using namespace crypto_test;

namespace {

// Four threads run twenty rounds each, so every thread works through all ten keys twice while the
// others are doing the same.
constexpr int kThreads = 4;
constexpr int kRounds = 20;

// Returns the DER form of the key: the private form feeds signing and decryption, the public form
// verification and encryption. i2d_* allocates the buffer itself because *der starts null, so it
// is released with OPENSSL_free once copied into the vector.
Bytes Encode(EVP_PKEY* pkey, bool privateKey)
{
    unsigned char* der = nullptr;
    const int n = privateKey ? i2d_PrivateKey(pkey, &der) : i2d_PublicKey(pkey, &der);
    Bytes b(der, der + n);
    OPENSSL_free(der);
    return b;
}

} // namespace

TEST(CryptoThreaded, SlotsAndKeyCacheFromSeveralThreads)
{
    Provider p(OpcUa_SecurityPolicy_Basic256);
    // More distinct keys than the cache holds, so threads also evict.
    std::vector<Bytes> privateKeys, publicKeys;
    for (int i = 0; i < 10; ++i)
    {
        // A 1024-bit modulus makes every signature and ciphertext exactly 128 bytes, which is the
        // size of the signature, cipher and plain buffers below.
        EVP_PKEY* pkey = EVP_RSA_gen(1024);
        privateKeys.push_back(Encode(pkey, true));
        publicKeys.push_back(Encode(pkey, false));
        EVP_PKEY_free(pkey);
    }
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        // t is captured by value because the loop variable keeps changing; the provider, the key
        // lists and the failure counter are shared by reference.
        threads.emplace_back([&, t] {
            // All buffers are local to the thread, so the only state the threads share is the
            // provider and whatever the provider caches per key.
            Bytes data = Pattern(300, t), signature(128), cipher(128), plain(128);
            Bytes aesKey = Pattern(32, t), iv = Pattern(16, 1), chunk = Pattern(1024, t), out(1024);
            for (int round = 0; round < kRounds; ++round)
            {
                // The key index moves with both thread and round, e.g. t = 3, round = 9 gives 12 %
                // 10 = 2. Threads in the same round use different keys, and each thread cycles
                // through all ten.
                const std::size_t k = static_cast<std::size_t>(t + round) % privateKeys.size();
                OpcUa_Key priv{OpcUa_Crypto_KeyType_Rsa_Private,
                               {static_cast<OpcUa_Int32>(privateKeys[k].size()), privateKeys[k].data()}, nullptr};
                OpcUa_Key pub{OpcUa_Crypto_KeyType_Rsa_Public,
                              {static_cast<OpcUa_Int32>(publicKeys[k].size()), publicKeys[k].data()}, nullptr};
                OpcUa_ByteString sig{128, signature.data()};
                // n is in/out: encryption reads it as the 128-byte capacity and writes the
                // ciphertext length, then decryption overwrites it with the plaintext length,
                // which must come back as 50.
                OpcUa_UInt32 n = 128;
                OpcUa_Key aes{OpcUa_Crypto_KeyType_Random, {32, aesKey.data()}, nullptr};
                OpcUa_UInt32 outLength = 0;
                // The && chain stops at the first failing step, so a round counts as one failure
                // however many steps would fail. Signature and ciphertext made with one half of
                // key k must be accepted by the other half. The symmetric step encrypts 1024
                // bytes, a multiple of the 16-byte AES block.
                const bool ok =
                    p->AsymmetricSign(p.get(), View(data), &priv, &sig) == OpcUa_Good &&
                    p->AsymmetricVerify(p.get(), View(data), &pub, &sig) == OpcUa_Good &&
                    p->AsymmetricEncrypt(p.get(), data.data(), 50, &pub, cipher.data(), &n) == OpcUa_Good &&
                    p->AsymmetricDecrypt(p.get(), cipher.data(), 128, &priv, plain.data(), &n) == OpcUa_Good &&
                    n == 50 && std::equal(plain.begin(), plain.begin() + 50, data.begin()) &&
                    p->SymmetricEncrypt(p.get(), chunk.data(), 1024, &aes, iv.data(), out.data(), &outLength) ==
                        OpcUa_Good;
                if (!ok)
                {
                    // Failures go into one atomic counter that is checked only after every thread
                    // has joined.
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    OpcUa_P_OpenSSL_Cleanup(); // empties the cache once nobody uses it
}

TEST(CryptoThreaded, ValidationsAgainstOneStore)
{
    TempDir dir;
    ASSERT_TRUE(OpenSsl("req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=Threads -keyout " + (dir / "k.pem") +
                        " -outform DER -out " + (dir / "self.der")));
    Bytes self = ReadFile(dir / "self.der");
    ASSERT_TRUE(OpenSsl("req -x509 -newkey rsa:1024 -nodes -days 2 -subj /CN=Other -keyout " + (dir / "o.pem") +
                        " -outform DER -out " + (dir / "other.bin")));
    Bytes other = ReadFile(dir / "other.bin");
    OpcUa_PkiConfiguration config{};
    config.strPkiType = const_cast<char*>("OpenSSL");
    std::string trusted = dir.path();
    config.strTrustedCertificateListLocation = trusted.data();
    OpcUa_PKIProvider provider;
    ASSERT_EQ(OpcUa_P_PKIProvider_Create(&config, &provider), OpcUa_Good);
    OpcUa_Void* store = nullptr;
    ASSERT_EQ(provider.OpenCertificateStore(&provider, &store), OpcUa_Good);

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
    {
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round)
            {
                Bytes a = self, b = other;
                OpcUa_ByteString sa = View(a), sb = View(b);
                OpcUa_Int32 code = 0;
                if (provider.ValidateCertificate(&provider, &sa, store, &code) != OpcUa_Good ||
                    provider.ValidateCertificate(&provider, &sb, store, &code) != OpcUa_BadCertificateUntrusted)
                {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& t : threads)
    {
        t.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(provider.CloseCertificateStore(&provider, &store), OpcUa_Good);
}
