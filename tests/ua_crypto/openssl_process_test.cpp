// The platform's OpenSSL start-up and clean-up seen by the rest of the
// process: a binary of its own, so that nothing has used the library before
// the test starts the platform (as in a host whose first command is ours).
// After every clean-up the library must be as the process found it: the
// host, another plug-in or the next command fetches its algorithms as
// before.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "opcua_p_openssl.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"

namespace {

// Whether a digest and a cipher of the default provider can be fetched.
bool FetchesAlgorithms()
{
    EVP_MD* sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EVP_CIPHER* aes = EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr);
    const bool found = sha256 != nullptr && aes != nullptr;
    EVP_MD_free(sha256);
    EVP_CIPHER_free(aes);
    return found;
}

void Start()
{
    ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good);
}

void Clean()
{
    OpcUa_P_Timer_Cleanup();
    ASSERT_EQ(OpcUa_P_Clean(), OpcUa_Good);
}

// The first start and clean-up come before anything else in the process
// fetches an algorithm; later cycles also use the library in between.
TEST(OpenSslInTheProcess, AlgorithmsAreFoundAfterEveryCleanUp)
{
    Start();
    Clean();
    ASSERT_TRUE(FetchesAlgorithms()) << "after the first clean-up";
    for (int cycle = 0; cycle < 3; ++cycle)
    {
        SCOPED_TRACE(cycle);
        Start();
        EXPECT_TRUE(FetchesAlgorithms()) << "while started";
        Clean();
        EXPECT_TRUE(FetchesAlgorithms()) << "after clean-up";
    }
}

// The TLS data slot is the process's one: OpenSSL never recycles a freed
// slot index, so one per start would grow every later TLS connection's data
// without bound. A slot allocated by someone else before and after 100
// cycles shows that the cycles allocated none.
TEST(OpenSslInTheProcess, TlsDataSlotIsAllocatedOncePerProcess)
{
    Start();
    const OpcUa_Int32 slot = OpcUa_P_OpenSSL_GetSocketIndex();
    Clean();
    ASSERT_GE(slot, 0);
    const int before = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    for (int cycle = 0; cycle < 100; ++cycle)
    {
        Start();
        ASSERT_EQ(OpcUa_P_OpenSSL_GetSocketIndex(), slot) << "cycle " << cycle;
        Clean();
        ASSERT_EQ(OpcUa_P_OpenSSL_GetSocketIndex(), -1) << "cycle " << cycle;
    }
    const int after = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(after, before + 1);
}

} // namespace
