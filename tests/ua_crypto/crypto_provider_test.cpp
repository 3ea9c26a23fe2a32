// The crypto provider record: policy selection, the numbers of each policy,
// the None slots, Delete, GenerateKey, the checked front ends and the crypto
// steps of the platform start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto_fixture.h"
#include "opcua_crypto.h"
#include "opcua_p_buildinfo.h"
#include "opcua_p_openssl.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"
#include "opcua_pki.h"

using namespace crypto_test;

namespace {

// Checks that every function slot is null. exceptKeyLength skips GetAsymmetricKeyLength, which
// Delete leaves set (see the Delete test).
bool SlotsEmpty(const OpcUa_CryptoProvider& p, bool exceptKeyLength = false)
{
    return p.GenerateKey == nullptr && p.DeriveKey == nullptr && p.DeriveChannelKeysets == nullptr &&
           p.GenerateAsymmetricKeypair == nullptr && (exceptKeyLength || p.GetAsymmetricKeyLength == nullptr) &&
           p.CreateCertificate == nullptr && p.GetPrivateKeyFromFile == nullptr &&
           p.GetPublicKeyFromCertificate == nullptr && p.GetSignatureFromCertificate == nullptr &&
           p.GetCertificateThumbprint == nullptr && p.SymmetricEncrypt == nullptr && p.SymmetricDecrypt == nullptr &&
           p.AsymmetricEncrypt == nullptr && p.AsymmetricDecrypt == nullptr && p.SymmetricSign == nullptr &&
           p.SymmetricVerify == nullptr && p.AsymmetricSign == nullptr && p.AsymmetricVerify == nullptr;
}

// The common prefix of the policy URIs used in the table below.
const std::string kBase = "http://opcfoundation.org/UA/SecurityPolicy#";

} // namespace

// Only the exact URI selects a policy: a longer text that starts with a known
// one (a stronger policy's URI, or None with a suffix) must not be served by
// the weaker policy.
TEST(CryptoProviderCreate, MatchesPolicyUrisExactly)
{
    // policyId is checked only for accepted URIs; the rejected rows give 0 just to fill the field.
    struct Case
    {
        std::string uri;
        OpcUa_StatusCode status;
        OpcUa_UInt32 policyId;
    } cases[] = {
        {kBase + "None", OpcUa_Good, 0},
        {kBase + "Basic128Rsa15", OpcUa_Good, 6},
        {kBase + "Basic256", OpcUa_Good, 10},
        {kBase + "Basic256Sha256", OpcUa_BadSecurityPolicyRejected, 0},
        {kBase + "NoneAtAll", OpcUa_BadSecurityPolicyRejected, 0},
        {kBase + "Basic128Rsa15x", OpcUa_BadSecurityPolicyRejected, 0},
        {kBase + "Basic25", OpcUa_BadSecurityPolicyRejected, 0},
        {kBase + "none", OpcUa_BadSecurityPolicyRejected, 0},
        {"", OpcUa_BadSecurityPolicyRejected, 0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.uri);
        OpcUa_CryptoProvider p;
        // Because every byte starts non-null, the checks after a rejection prove that Create
        // itself cleared the URI, the record and all slots.
        std::memset(&p, 0xA5, sizeof(p)); // Create need not get an initialised record
        EXPECT_EQ(OpcUa_P_CryptoProvider_Create(c.uri.c_str(), &p), c.status);
        if (OpcUa_IsGood(c.status))
        {
            // Compared by content, so the stored URI only needs the same text as the one passed.
            EXPECT_STREQ(p.SecurityPolicyUri, c.uri.c_str());
            EXPECT_EQ(p.PolicyId, c.policyId);
            EXPECT_NE(p.GenerateKey, nullptr);
            EXPECT_NE(p.AsymmetricVerify, nullptr);
        }
        else
        {
            EXPECT_EQ(p.SecurityPolicyUri, nullptr);
            EXPECT_EQ(p.KeyLengthRecord, nullptr);
            EXPECT_TRUE(SlotsEmpty(p));
        }
        // Delete also succeeds on a record whose Create was rejected.
        EXPECT_EQ(OpcUa_P_CryptoProvider_Delete(&p), OpcUa_Good);
    }
    OpcUa_CryptoProvider p{};
    // A null URI and a null record are each refused.
    EXPECT_EQ(OpcUa_P_CryptoProvider_Create(nullptr, &p), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_None, nullptr), OpcUa_BadInvalidArgument);
}

TEST(CryptoProviderCreate, PolicyNumbers)
{
    struct Case
    {
        const char* uri;
        // In order: symmetric key length, minimum and maximum asymmetric key length, encryption
        // key length, signing key length, symmetric signature length, PolicyId, and the asymmetric
        // encryption, symmetric signature and symmetric encryption algorithms.
        OpcUa_UInt32 values[10]; // the numeric fields in record order
        bool keyLengthRecord;
    } cases[] = {
        {OpcUa_SecurityPolicy_Basic128Rsa15, {16, 128, 512, 16, 16, 20, 6, 3, 8, 1}, true},
        {OpcUa_SecurityPolicy_Basic256, {32, 128, 512, 32, 24, 20, 10, 4, 8, 2}, true},
        {OpcUa_SecurityPolicy_None, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.uri);
        Provider p(c.uri);
        const OpcUa_UInt32 actual[10] = {p->SymmetricKeyLength,          p->MinimumAsymmetricKeyLength,
                                         p->MaximumAsymmetricKeyLength,  p->EncryptionKeyLength,
                                         p->SigningKeyLength,            p->SymmetricSignatureLength,
                                         p->PolicyId,                    p->AsymmetricEncryptionAlgorithm,
                                         p->SymmetricSignatureAlgorithm, p->SymmetricEncryptionAlgorithm};
        for (int i = 0; i < 10; ++i)
        {
            EXPECT_EQ(actual[i], c.values[i]) << "field " << i;
        }
        // Only the two secure policies have a key length record; None has none.
        ASSERT_EQ(p->KeyLengthRecord != nullptr, c.keyLengthRecord);
        if (c.keyLengthRecord)
        {
            // The record's first five words repeat the first five numeric fields. For Basic256
            // these are 32, 128, 512, 32 and 24.
            for (int i = 0; i < 5; ++i)
            {
                EXPECT_EQ(p->KeyLengthRecord[i], c.values[i]) << "word " << i;
            }
        }
    }
}

TEST(CryptoProviderCreate, AllocationFailuresLeaveAnEmptyRecord)
{
    // Fails the first and then the second allocation of Create. Both must give BadOutOfMemory.
    for (OpcUa_UInt32 n = 1; n <= 2; ++n)
    {
        // The record is left uninitialised, so the checks show that a failing Create writes every
        // field they look at.
        OpcUa_CryptoProvider p;
        OpcUa_P_Memory_SetFailingAllocation(n);
        const OpcUa_StatusCode status = OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &p);
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(status, OpcUa_BadOutOfMemory) << n;
        EXPECT_EQ(p.SecurityPolicyUri, nullptr);
        EXPECT_EQ(p.KeyLengthRecord, nullptr);
        EXPECT_TRUE(SlotsEmpty(p));
    }
}

// Every slot of the None policy refuses, whatever it is given.
TEST(CryptoProviderNone, EverySlotIsNotSupported)
{
    Provider none(OpcUa_SecurityPolicy_None);
    OpcUa_CryptoProvider* p = none.get();
    OpcUa_Key key;
    OpcUa_Key_Initialize(&key);
    OpcUa_ByteString bs{-1, nullptr};
    OpcUa_Byte byte = 0;
    OpcUa_UInt32 u = 0;
    OpcUa_SecurityKeyset ks;
    X509* certificate = nullptr;
    // Each slot is called once, in record order. The index printed on a failure follows this
    // order.
    const OpcUa_StatusCode results[] = {
        p->GenerateKey(p, -1, &key),
        p->GenerateKey(p, 16, &key),
        p->DeriveKey(p, bs, bs, 16, &key),
        p->DeriveChannelKeysets(p, bs, bs, -1, &ks, &ks),
        p->GenerateAsymmetricKeypair(p, 19, 2048, &key, &key),
        p->GetAsymmetricKeyLength(p, key, &u),
        p->CreateCertificate(p, 0, 0, 0, nullptr, 0, key, nullptr, 0, 160, nullptr, key, &certificate),
        p->GetPrivateKeyFromFile(p, "x", "y", &key),
        p->GetPublicKeyFromCertificate(p, &bs, nullptr, &key),
        p->GetSignatureFromCertificate(p, &bs, &key),
        p->GetCertificateThumbprint(p, &bs, &bs),
        p->SymmetricEncrypt(p, &byte, 1, &key, &byte, &byte, &u),
        p->SymmetricDecrypt(p, &byte, 1, &key, &byte, &byte, &u),
        p->AsymmetricEncrypt(p, &byte, 1, &key, &byte, &u),
        p->AsymmetricDecrypt(p, &byte, 1, &key, &byte, &u),
        p->SymmetricSign(p, &byte, 1, &key, &bs),
        p->SymmetricVerify(p, &byte, 1, &key, &bs),
        p->AsymmetricSign(p, bs, &key, &bs),
        p->AsymmetricVerify(p, bs, &key, &bs),
        OpcUa_P_NoneCrypto_Unused(),
    };
    for (std::size_t i = 0; i < std::size(results); ++i)
    {
        EXPECT_EQ(results[i], OpcUa_BadNotSupported) << "call " << i;
    }
    // After every call the key keeps the -1 length set by initialisation, u stays 0 and no
    // certificate was made, so no slot wrote an output.
    EXPECT_EQ(key.Key.Length, -1); // nothing touched
    EXPECT_EQ(u, 0u);
    EXPECT_EQ(certificate, nullptr);
}

TEST(CryptoProviderDelete, KeepsKeyLengthSlotAndNumbersAndMayRepeat)
{
    OpcUa_CryptoProvider p;
    ASSERT_EQ(OpcUa_P_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &p), OpcUa_Good);
    // Delete clears the URI, the record and all slots except GetAsymmetricKeyLength, which keeps
    // pointing at the OpenSSL function. The numeric fields stay, as the 32 checked below shows.
    EXPECT_EQ(OpcUa_P_CryptoProvider_Delete(&p), OpcUa_Good);
    EXPECT_EQ(p.SecurityPolicyUri, nullptr);
    EXPECT_EQ(p.KeyLengthRecord, nullptr);
    EXPECT_TRUE(SlotsEmpty(p, true));
    EXPECT_EQ(p.GetAsymmetricKeyLength, OpcUa_P_OpenSSL_GetAsymmetricKeyLength);
    EXPECT_EQ(p.SymmetricKeyLength, 32u);
    // A second Delete of the same record still succeeds; only a null record is refused.
    EXPECT_EQ(OpcUa_P_CryptoProvider_Delete(&p), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_CryptoProvider_Delete(nullptr), OpcUa_BadInvalidArgument);
}

TEST(CryptoProviderGenerateKey, LengthsDefaultsAndRandomBytes)
{
    Provider b128(OpcUa_SecurityPolicy_Basic128Rsa15);
    Provider b256(OpcUa_SecurityPolicy_Basic256);
    struct Case
    {
        OpcUa_CryptoProvider* provider;
        OpcUa_Int32 length;
        OpcUa_StatusCode status;
        OpcUa_Int32 reported;
    } cases[] = {
        {b128.get(), -1, OpcUa_Good, 16}, {b256.get(), -1, OpcUa_Good, 32},  {b256.get(), 1, OpcUa_Good, 1},
        {b256.get(), 1024, OpcUa_Good, 1024}, {b256.get(), 1025, OpcUa_BadInvalidArgument, -1},
        {b256.get(), 0, OpcUa_BadInvalidArgument, -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.length);
        OwnedKey query; // Data NULL: only length and type
        EXPECT_EQ(OpcUa_P_CryptoApi_GenerateKey(c.provider, c.length, &query), c.status);
        EXPECT_EQ(query.key.Key.Length, c.reported);
        EXPECT_EQ(query.key.Key.Data, nullptr);
        if (OpcUa_IsBad(c.status))
        {
            continue;
        }
        EXPECT_EQ(query.key.Type, OpcUa_Crypto_KeyType_Random);
        OwnedKey a, b;
        a.Allocate(c.reported);
        b.Allocate(c.reported);
        // Both buffers start as zeros. If a call wrote nothing they would be equal, and the
        // inequality check below would fail.
        std::memset(a.key.Key.Data, 0, static_cast<std::size_t>(c.reported));
        std::memset(b.key.Key.Data, 0, static_cast<std::size_t>(c.reported));
        ASSERT_EQ(OpcUa_P_CryptoApi_GenerateKey(c.provider, c.length, &a), OpcUa_Good);
        ASSERT_EQ(OpcUa_P_CryptoApi_GenerateKey(c.provider, c.length, &b), OpcUa_Good);
        // One random byte matches another about once in 256 tries, so only keys of 16 bytes or
        // more are compared.
        if (c.reported >= 16)
        {
            EXPECT_NE(a.bytes(), b.bytes());
        }
    }
    // A buffer shorter than the requested length is refused, untouched, with
    // its length kept (the default length included).
    for (OpcUa_Int32 length : {32, -1})
    {
        SCOPED_TRACE(length);
        OwnedKey shortKey;
        shortKey.Allocate(16);
        std::memset(shortKey.key.Key.Data, 0x5A, 16);
        EXPECT_EQ(OpcUa_P_CryptoApi_GenerateKey(b256.get(), length, &shortKey), OpcUa_BadInvalidArgument);
        EXPECT_EQ(shortKey.key.Key.Length, 16);
        EXPECT_EQ(shortKey.bytes(), Bytes(16, 0x5A));
        // The OpenSSL primitive under the slot refuses the short buffer in the same way.
        EXPECT_EQ(OpcUa_P_OpenSSL_GenerateRandomBytes(b256.get(), length, &shortKey), OpcUa_BadInvalidArgument);
        EXPECT_EQ(shortKey.bytes(), Bytes(16, 0x5A));
    }
    Provider none(OpcUa_SecurityPolicy_None);
    OwnedKey k;
    // Through this front end the None policy's -1 gives BadInvalidArgument, because it has no
    // default length.
    EXPECT_EQ(OpcUa_P_CryptoApi_GenerateKey(none.get(), -1, &k), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_CryptoApi_GenerateKey(nullptr, 16, &k), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_CryptoApi_GenerateKey(b128.get(), 16, nullptr), OpcUa_BadInvalidArgument);
}

// Every call-through refuses a NULL provider and reports an empty slot,
// including the three that once called their slot unchecked.
TEST(CryptoFrontEnds, NullProviderAndEmptySlots)
{
    OpcUa_CryptoProvider empty;
    // An all-zero record has every slot null, so each call-through must report BadNotSupported
    // instead of calling through.
    std::memset(&empty, 0, sizeof(empty));
    OpcUa_Key key;
    OpcUa_Key_Initialize(&key);
    OpcUa_ByteString bs{-1, nullptr};
    OpcUa_Byte byte = 0;
    OpcUa_UInt32 u = 0;
    OpcUa_SecurityKeyset ks;
    OpcUa_SecurityKeyset_Initialize(&ks);
    X509* certificate = nullptr;
    // The first pass uses a null provider and expects BadInvalidArgument; the second uses the
    // empty record and expects BadNotSupported.
    for (OpcUa_CryptoProvider* p : {static_cast<OpcUa_CryptoProvider*>(nullptr), &empty})
    {
        const OpcUa_StatusCode expected = p == nullptr ? OpcUa_BadInvalidArgument : OpcUa_BadNotSupported;
        const OpcUa_StatusCode results[] = {
            OpcUa_Crypto_GenerateKey(p, 16, &key),
            OpcUa_Crypto_DeriveKey(p, bs, bs, 16, &key),
            OpcUa_Crypto_DeriveChannelKeysets(p, bs, bs, -1, &ks, &ks),
            OpcUa_Crypto_GenerateAsymmetricKeypair(p, 19, 2048, &key, &key),
            OpcUa_Crypto_GetAsymmetricKeyLength(p, key, &u),
            OpcUa_Crypto_CreateCertificate(p, 0, 0, 0, nullptr, 0, key, nullptr, 0, 160, nullptr, key, &certificate),
            OpcUa_Crypto_GetPrivateKeyFromFile(p, "x", "y", &key),
            OpcUa_Crypto_GetPublicKeyFromCertificate(p, &bs, nullptr, &key),
            OpcUa_Crypto_GetSignatureFromCertificate(p, &bs, &key),
            OpcUa_Crypto_GetCertificateThumbprint(p, &bs, &bs),
            OpcUa_Crypto_SymmetricEncrypt(p, &byte, 1, &key, &byte, &byte, &u),
            OpcUa_Crypto_SymmetricDecrypt(p, &byte, 1, &key, &byte, &byte, &u),
            OpcUa_Crypto_AsymmetricEncrypt(p, &byte, 1, &key, &byte, &u),
            OpcUa_Crypto_AsymmetricDecrypt(p, &byte, 1, &key, &byte, &u),
            OpcUa_Crypto_SymmetricSign(p, &byte, 1, &key, &bs),
            OpcUa_Crypto_SymmetricVerify(p, &byte, 1, &key, &bs),
            OpcUa_Crypto_AsymmetricSign(p, bs, &key, &bs),
            OpcUa_Crypto_AsymmetricVerify(p, bs, &key, &bs),
        };
        for (std::size_t i = 0; i < std::size(results); ++i)
        {
            EXPECT_EQ(results[i], expected) << "call-through " << i;
        }
    }
    EXPECT_EQ(OpcUa_CryptoProvider_Delete(nullptr), OpcUa_BadInvalidArgument);
    OpcUa_CryptoProvider p;
    // The front-end Create, GenerateKey and Delete work on a real Basic256 record; a -1 nonce gets
    // that policy's 32-byte default.
    EXPECT_EQ(OpcUa_CryptoProvider_Create(OpcUa_SecurityPolicy_Basic256, &p), OpcUa_Good);
    OwnedKey nonce;
    EXPECT_EQ(OpcUa_Crypto_GenerateKey(&p, -1, &nonce), OpcUa_Good);
    EXPECT_EQ(nonce.key.Key.Length, 32);
    EXPECT_EQ(OpcUa_CryptoProvider_Delete(&p), OpcUa_Good);
}

TEST(PkiFrontEnds, NullProviderAndEmptySlots)
{
    OpcUa_PKIProvider empty;
    std::memset(&empty, 0, sizeof(empty));
    OpcUa_ByteString bs{-1, nullptr};
    OpcUa_Int32 code = 0;
    OpcUa_Void* store = nullptr;
    // Null provider first, then an all-zero record, with the same expectations as the crypto
    // call-throughs.
    for (OpcUa_PKIProvider* p : {static_cast<OpcUa_PKIProvider*>(nullptr), &empty})
    {
        const OpcUa_StatusCode expected = p == nullptr ? OpcUa_BadInvalidArgument : OpcUa_BadNotSupported;
        const OpcUa_StatusCode results[] = {
            OpcUa_PKI_ValidateCertificate(p, &bs, store, &code),
            OpcUa_PKI_OpenCertificateStore(p, &store),
            OpcUa_PKI_SaveCertificate(p, &bs, store, nullptr),
            OpcUa_PKI_LoadCertificate(p, nullptr, store, &bs),
            OpcUa_PKI_CloseCertificateStore(p, &store),
            OpcUa_PKI_LoadPrivateKeyFromFile(p, "x", 2, nullptr, &bs),
            OpcUa_PKI_SavePrivateKeyToFile(p, "x", 2, nullptr, &bs),
        };
        for (std::size_t i = 0; i < std::size(results); ++i)
        {
            EXPECT_EQ(results[i], expected) << "call-through " << i;
        }
    }
    // One empty slot is reported even when its neighbours are filled.
    OpcUa_PkiConfiguration config{};
    // Only the PKI type is set; the rest of the configuration stays zeroed.
    config.strPkiType = const_cast<char*>("OpenSSL");
    OpcUa_PKIProvider p;
    ASSERT_EQ(OpcUa_PKIProvider_Create(&config, &p), OpcUa_Good);
    // Removing one slot after a successful Create leaves all its other slots filled.
    p.LoadCertificate = nullptr;
    EXPECT_EQ(OpcUa_PKI_LoadCertificate(&p, const_cast<char*>("x"), nullptr, &bs), OpcUa_BadNotSupported);
    EXPECT_EQ(OpcUa_PKIProvider_Delete(&p), OpcUa_Good);
}

TEST(PlatformCryptoStartup, BuildInfoRandomSourceAndLocks)
{
    // The build info before any start-up is the fixed part. Each start appends to it, and
    // shut-down returns it to exactly this.
    const std::string constant = OpcUa_P_GetBuildInfo();
    for (int cycle = 0; cycle < 2; ++cycle)
    {
        // Two full start-up and shut-down cycles show that a restart repeats cleanly.
        ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good);
        // Five version lines per start, not more after a second cycle.
        const std::string info = OpcUa_P_GetBuildInfo();
        ASSERT_EQ(info.compare(0, constant.size(), constant), 0);
        // Only the text after the fixed part is counted. Five backslashes per start means a second
        // cycle must not keep the first cycle's lines.
        EXPECT_EQ(std::count(info.begin() + static_cast<long>(constant.size()), info.end(), '\\'), 5);
        EXPECT_NE(info.find("OpenSSL built for "), std::string::npos);
        // The socket index is valid while started and back to -1 after shut-down.
        EXPECT_GE(OpcUa_P_OpenSSL_GetSocketIndex(), 0);

        // The lock table: recursive locks, a number outside it ignored.
        ASSERT_GE(OpcUa_P_OpenSSL_GetLockCount(), 1);
        // Lock 0 is taken twice and released twice on one thread. This only works because the
        // locks are recursive.
        OpcUa_P_OpenSSL_LockCallback(1, 0, __FILE__, __LINE__);
        OpcUa_P_OpenSSL_LockCallback(1, 0, __FILE__, __LINE__);
        OpcUa_P_OpenSSL_LockCallback(0, 0, __FILE__, __LINE__);
        OpcUa_P_OpenSSL_LockCallback(0, 0, __FILE__, __LINE__);
        // A lock number equal to the count lies one past the table, and -1 lies before it. Both
        // calls are ignored.
        OpcUa_P_OpenSSL_LockCallback(1, OpcUa_P_OpenSSL_GetLockCount(), __FILE__, __LINE__);
        OpcUa_P_OpenSSL_LockCallback(1, -1, nullptr, 0);
        EXPECT_NE(OpcUa_P_OpenSSL_ThreadIdCallback(), 0u);

        // The timers are stopped before the platform is cleaned up.
        OpcUa_P_Timer_Cleanup();
        EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good);
        EXPECT_EQ(OpcUa_P_GetBuildInfo(), constant);
        EXPECT_EQ(OpcUa_P_OpenSSL_GetSocketIndex(), -1);
    }
    // Outside start-up and shut-down the random source is not held.
    EXPECT_EQ(OpcUa_P_CryptoApi_Clean(), OpcUa_Bad);
    EXPECT_EQ(OpcUa_P_CryptoApi_Initialize(), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_CryptoApi_Clean(), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_OpenSSL_SeedPrng(), OpcUa_Good);
    // A clean-up without a start is harmless.
    OpcUa_P_OpenSSL_Cleanup();
}

// Allocation failure at every allocation of the start-up: a Bad status, and
// the usual shut-down frees whatever was made.
TEST(PlatformCryptoStartup, AllocationFailureAtEveryIndex)
{
    // Counts the allocations of one successful start-up, so that the loop can fail each of them in
    // turn.
    const OpcUa_UInt64 before = OpcUa_P_Memory_GetAllocationCount();
    ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good);
    const OpcUa_UInt64 count = OpcUa_P_Memory_GetAllocationCount() - before;
    OpcUa_P_Timer_Cleanup();
    EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good);
    // This relies on every start-up making the same allocations in the same order, so that index n
    // hits the same allocation each cycle.
    for (OpcUa_UInt32 n = 1; n <= count; ++n)
    {
        OpcUa_P_Memory_SetFailingAllocation(n);
        const OpcUa_StatusCode status = OpcUa_P_Initialize();
        OpcUa_P_Memory_SetFailingAllocation(0);
        // A lost version line is no failure; a lost table or timer is.
        EXPECT_TRUE(status == OpcUa_Good || status == OpcUa_BadOutOfMemory) << n << ": " << std::hex << status;
        // The timers are stopped and the platform cleaned even after a failed start, so whatever
        // the start made is freed.
        OpcUa_P_Timer_Cleanup();
        EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good);
    }
}
