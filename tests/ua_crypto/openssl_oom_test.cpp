// Allocation failure inside the crypto library at every allocation index of
// key generation and store open: the library's
// allocator is routed through a counting seam (set before the library
// allocates anything), and each operation must fail cleanly (a Bad status,
// outputs as documented, nothing leaked) or succeed.
#include <gtest/gtest.h>

#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "crypto_fixture.h"
#include "opcua_p_datetime.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"

using namespace crypto_test;

namespace {

std::atomic<long> g_countdown{0}; // > 0: allocations left before the failing one
std::atomic<bool> g_failed{false};

bool FailNow()
{
    long left = g_countdown.load();
    while (left > 0)
    {
        if (g_countdown.compare_exchange_weak(left, left - 1))
        {
            if (left == 1)
            {
                g_failed = true;
                return true;
            }
            return false;
        }
    }
    return false;
}

void* Malloc(std::size_t n, const char*, int)
{
    return FailNow() ? nullptr : std::malloc(n);
}

void* Realloc(void* p, std::size_t n, const char*, int)
{
    return FailNow() ? nullptr : std::realloc(p, n);
}

void Free(void* p, const char*, int)
{
    std::free(p);
}

const bool g_hooked = CRYPTO_set_mem_functions(Malloc, Realloc, Free) == 1;

// Runs `operation` with the library's n-th allocation failing, for n = 1, 2,
// ... until one run needs fewer allocations than n (then all have been
// tried). `operation` returns whether its outcome was sound.
template <typename Operation>
void SweepLibraryAllocations(Operation operation, long limit)
{
    ASSERT_TRUE(g_hooked);
    for (long n = 1; n <= limit; ++n)
    {
        g_failed = false;
        g_countdown = n;
        const bool sound = operation();
        const bool failedOne = g_failed.load();
        g_countdown = 0;
        ASSERT_TRUE(sound) << "allocation " << n;
        if (!failedOne)
        {
            return; // the operation made fewer than n allocations
        }
    }
}

} // namespace

TEST(OpenSslAllocationFailure, KeyGenerationAndStoreOpen)
{
    Provider p(OpcUa_SecurityPolicy_Basic256);
    // The library's one-time initialisations fail for good when their
    // allocation fails, so they are done before the sweeps.
    ASSERT_EQ(OpcUa_P_OpenSSL_Initialize(), OpcUa_Good);
    {
        OwnedKey warmPub, warmPriv;
        warmPub.Allocate(1024);
        warmPriv.Allocate(1024);
        ASSERT_EQ(OpcUa_P_OpenSSL_Rsa_GenerateKeys(p.get(), 1024, &warmPub, &warmPriv), OpcUa_Good);
    }
    // Key generation: the prime search draws a varying number of
    // allocations; the sweep covers the first 400.
    SweepLibraryAllocations(
        [&] {
            OwnedKey pub, priv;
            pub.Allocate(1024);
            priv.Allocate(1024);
            const OpcUa_StatusCode status = OpcUa_P_OpenSSL_Rsa_GenerateKeys(p.get(), 1024, &pub, &priv);
            return status == OpcUa_Good || status == OpcUa_Bad;
        },
        400);

    // Certificate creation is not swept: OpenSSL 3.0's signing frees a
    // pointer into a block when one of its own allocations fails
    // (ASN1_item_sign_ctx), a fault of the library, not of this code. Its
    // certificate serves the store below.
    OwnedKey pub, priv;
    pub.Allocate(1024);
    priv.Allocate(1024);
    ASSERT_EQ(OpcUa_P_OpenSSL_Rsa_GenerateKeys(p.get(), 1024, &pub, &priv), OpcUa_Good);
    OpcUa_Crypto_NameEntry names[] = {{"CN", "oom"}};
    OpcUa_Crypto_Extension extensions[] = {{NID_basic_constraints, "critical,CA:FALSE"}};
    X509* certificate = nullptr;
    const OpcUa_DateTime now = OpcUa_P_DateTime_UtcNow();
    ASSERT_EQ(p->CreateCertificate(p.get(), 0, now, now + 864000000000LL, names, 1, pub.key, extensions, 1, 160,
                                   nullptr, priv.key, &certificate),
              OpcUa_Good);
    unsigned char* out = nullptr;
    const int n = i2d_X509(certificate, &out);
    ASSERT_GT(n, 0);
    Bytes der(out, out + n);
    OPENSSL_free(out);
    X509_free(certificate);

    // Store open over a trusted directory with that certificate.
    TempDir dir;
    WriteFile(dir / "c.der", der);
    OpcUa_PkiConfiguration config{};
    config.strPkiType = const_cast<char*>("OpenSSL");
    std::string trusted = dir.path();
    config.strTrustedCertificateListLocation = trusted.data();
    OpcUa_PKIProvider provider;
    ASSERT_EQ(OpcUa_P_PKIProvider_Create(&config, &provider), OpcUa_Good);
    OpcUa_Void* warmStore = nullptr;
    ASSERT_EQ(provider.OpenCertificateStore(&provider, &warmStore), OpcUa_Good);
    ASSERT_EQ(provider.CloseCertificateStore(&provider, &warmStore), OpcUa_Good);
    SweepLibraryAllocations(
        [&] {
            OpcUa_Void* store = reinterpret_cast<OpcUa_Void*>(1);
            const OpcUa_StatusCode status = provider.OpenCertificateStore(&provider, &store);
            if (OpcUa_IsGood(status))
            {
                return provider.CloseCertificateStore(&provider, &store) == OpcUa_Good;
            }
            return store == nullptr;
        },
        5000);
    OpcUa_P_OpenSSL_Cleanup();
}
