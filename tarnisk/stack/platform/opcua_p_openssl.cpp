// OpenSSL start-up and shut-down, the lock table kept for the callback
// contract, and the key decoding shared by the operations.
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <climits>
#include <cstring>
#include <mutex>
#include <vector>

#include "opcua_p_buildinfo.h"
#include "opcua_p_memory.h"
#include "opcua_p_mutex.h"
#include "opcua_p_openssl_internal.h"
#include "opcua_p_thread.h"
#include "opcua_trace.h"

namespace {

// OpenSSL 3 does its own locking and asks for no lock table; one lock is kept
// so that the locking callback keeps its contract (and stays testable).
constexpr OpcUa_Int32 kLibraryLockCount = 1;

OpcUa_Int32 g_lockCount = 0;
OpcUa_Mutex* g_lockTable = nullptr;
OpcUa_Int32 g_socketIndex = -1; // the process's slot while started, else -1
OSSL_PROVIDER* g_legacyProvider = nullptr;

} // namespace

OpcUa_StatusCode OpcUa_P_OpenSSL_Initialize()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    g_lockCount = kLibraryLockCount;
    if (g_lockTable == nullptr)
    {
        g_lockTable = static_cast<OpcUa_Mutex*>(
            OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(g_lockCount) * sizeof(OpcUa_Mutex)));
        if (g_lockTable == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_P_OpenSSL_Initialize: Could not allocate memory for %u requested OpenSSL mutexes!\n",
                        static_cast<unsigned>(g_lockCount));
            return OpcUa_BadOutOfMemory;
        }
        std::memset(g_lockTable, 0, static_cast<std::size_t>(g_lockCount) * sizeof(OpcUa_Mutex));
        for (OpcUa_Int32 i = 0; i < g_lockCount; ++i)
        {
            const OpcUa_StatusCode status = OpcUa_P_Mutex_Create(&g_lockTable[i]);
            if (OpcUa_IsBad(status))
            {
                OpcUa_Trace(OpcUa_TraceLevel_Error,
                            "OpcUa_P_OpenSSL_Initialize: Could not initialize all %u requested OpenSSL mutexes!\n",
                            static_cast<unsigned>(g_lockCount));
                return status;
            }
        }
    }

    // "legacy" (older PKCS#12 files: RC2, 3DES) joins whatever the process
    // has, keeping OpenSSL's own loading of "default" on first use: loading
    // "default" here would switch that off for the whole process, and
    // unloading it at clean-up would leave the host and every later user
    // without algorithms. A system without "legacy" works for all else.
    if (g_legacyProvider == nullptr)
    {
        g_legacyProvider = OSSL_PROVIDER_try_load(nullptr, "legacy", 1);
        ERR_clear_error();
    }

    OpcUa_ReturnErrorIfBad(OpcUa_P_OpenSSL_SeedPrng());

    (void)OpcUa_P_AppendBuildInfo(nullptr, OpenSSL_version(OPENSSL_VERSION));
    (void)OpcUa_P_AppendBuildInfo("OpenSSL ", OpenSSL_version(OPENSSL_BUILT_ON));
    (void)OpcUa_P_AppendBuildInfo("OpenSSL ", OpenSSL_version(OPENSSL_PLATFORM));
    (void)OpcUa_P_AppendBuildInfo("OpenSSL built for ", OpenSSL_version(OPENSSL_DIR));
    (void)OpcUa_P_AppendBuildInfo("OpenSSL built with ", OpenSSL_version(OPENSSL_ENGINES_DIR));

    g_socketIndex = opcua_openssl::SocketDataIndex();
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_OpenSSL_Cleanup()
{
    ERR_clear_error();
    opcua_openssl::ClearKeyCache();
    // The data slot stays the process's (see SocketDataIndex).
    g_socketIndex = -1;
    if (g_lockTable != nullptr)
    {
        for (OpcUa_Int32 i = 0; i < g_lockCount; ++i)
        {
            OpcUa_P_Mutex_Delete(&g_lockTable[i]);
        }
        OpcUa_P_Memory_Free(g_lockTable);
        g_lockTable = nullptr;
    }
    if (g_legacyProvider != nullptr)
    {
        (void)OSSL_PROVIDER_unload(g_legacyProvider);
        g_legacyProvider = nullptr;
    }
}

OpcUa_Void OpcUa_P_OpenSSL_LockCallback(OpcUa_Int32 mode, OpcUa_Int32 number, const OpcUa_CharA* file,
                                        OpcUa_Int32 line)
{
    if (number < 0 || number >= g_lockCount || g_lockTable == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error,
                    "OpcUa_P_OpenSSL_LockCallback: requested lock number (%i) is out of range! (File: %s, Line: %i)",
                    number, file != nullptr ? file : "", line);
        return;
    }
    if ((mode & 1) != 0)
    {
        OpcUa_P_Mutex_Lock(g_lockTable[number]);
    }
    else
    {
        OpcUa_P_Mutex_Unlock(g_lockTable[number]);
    }
}

OpcUa_UInt32 OpcUa_P_OpenSSL_ThreadIdCallback()
{
    return OpcUa_P_Thread_GetCurrentThreadId();
}

OpcUa_Int32 OpcUa_P_OpenSSL_GetLockCount()
{
    return g_lockCount;
}

OpcUa_StatusCode OpcUa_P_OpenSSL_SeedPrng()
{
    // The generator seeds itself from the operating system's source; it is
    // asked once, never fed from a predictable one.
    return RAND_status() == 1 ? OpcUa_Good : OpcUa_Bad;
}

OpcUa_Int32 OpcUa_P_OpenSSL_GetSocketIndex()
{
    return g_socketIndex;
}

namespace opcua_openssl {

namespace {

bool HasBytes(const OpcUa_Key& key)
{
    return key.Key.Data != nullptr && key.Key.Length > 0;
}

// Decoded RSA keys, keyed by their DER bytes and kind. Decoding a 2048-bit
// private key and preparing it for its first operation costs about as much
// as the operation itself, and the secure channel signs and decrypts with the
// same key bytes on every call. A few keys suffice (one channel uses one
// private and a couple of public keys). Entries hold a reference of their
// own and a copy of the bytes, wiped when dropped.
constexpr std::size_t kCacheEntries = 8;

struct CacheEntry
{
    std::vector<OpcUa_Byte> der;
    bool privateKey = false;
    EVP_PKEY* pkey = nullptr;
    OpcUa_UInt64 lastUse = 0;
};

std::mutex g_cacheMutex;
CacheEntry g_cache[kCacheEntries];
OpcUa_UInt64 g_cacheTick = 0;

void Drop(CacheEntry& entry)
{
    if (!entry.der.empty())
    {
        OpcUa_P_Memory_Cleanse(entry.der.data(), static_cast<OpcUa_UInt32>(entry.der.size()));
    }
    entry.der.clear();
    EVP_PKEY_free(entry.pkey);
    entry.pkey = nullptr;
    entry.lastUse = 0;
}

Pkey FromCache(const OpcUa_Key& key, bool privateKey)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (CacheEntry& entry : g_cache)
    {
        if (entry.pkey != nullptr && entry.privateKey == privateKey &&
            entry.der.size() == static_cast<std::size_t>(key.Key.Length) &&
            std::memcmp(entry.der.data(), key.Key.Data, entry.der.size()) == 0 && EVP_PKEY_up_ref(entry.pkey) == 1)
        {
            entry.lastUse = ++g_cacheTick;
            return Pkey(entry.pkey);
        }
    }
    return nullptr;
}

void ToCache(const OpcUa_Key& key, bool privateKey, EVP_PKEY* pkey)
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    CacheEntry* victim = &g_cache[0];
    for (CacheEntry& entry : g_cache)
    {
        if (entry.pkey == nullptr)
        {
            victim = &entry;
            break;
        }
        if (entry.lastUse < victim->lastUse)
        {
            victim = &entry;
        }
    }
    if (EVP_PKEY_up_ref(pkey) != 1)
    {
        return;
    }
    Drop(*victim);
    victim->der.assign(key.Key.Data, key.Key.Data + key.Key.Length);
    victim->privateKey = privateKey;
    victim->pkey = pkey;
    victim->lastUse = ++g_cacheTick;
}

Pkey Decode(const OpcUa_Key& key, bool privateKey)
{
    if (!HasBytes(key))
    {
        return nullptr;
    }
    Pkey cached = FromCache(key, privateKey);
    if (cached != nullptr)
    {
        return cached;
    }
    const unsigned char* p = key.Key.Data;
    Pkey pkey(privateKey ? d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, key.Key.Length)
                         : d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, key.Key.Length));
    // The whole buffer must be the key: trailing bytes mean a malformed one.
    if (pkey == nullptr || p != key.Key.Data + key.Key.Length)
    {
        ERR_clear_error();
        return nullptr;
    }
    ToCache(key, privateKey, pkey.get());
    return pkey;
}

} // namespace

Pkey DecodeRsaPublicKey(const OpcUa_Key& key)
{
    return Decode(key, false);
}

Pkey DecodeRsaPrivateKey(const OpcUa_Key& key)
{
    return Decode(key, true);
}

Certificate DecodeCertificate(const OpcUa_Byte* data, OpcUa_Int32 length, OpcUa_Int32* pConsumed)
{
    if (pConsumed != nullptr)
    {
        *pConsumed = 0;
    }
    if (data == nullptr || length <= 0)
    {
        return nullptr;
    }
    const unsigned char* p = data;
    Certificate certificate(d2i_X509(nullptr, &p, length));
    if (certificate != nullptr && pConsumed != nullptr)
    {
        *pConsumed = static_cast<OpcUa_Int32>(p - data);
    }
    return certificate;
}

void ReleaseKey(EVP_PKEY* pkey)
{
    if (pkey != nullptr)
    {
        std::lock_guard<std::mutex> lock(g_cacheMutex);
        EVP_PKEY_free(pkey);
    }
}

int SocketDataIndex()
{
    // OpenSSL never recycles a freed slot index, and every connection carries
    // data for each index ever allocated: one slot for the process's life.
    static const int index =
        SSL_get_ex_new_index(0, const_cast<char*>("socket index"), nullptr, nullptr, nullptr);
    return index;
}

void ClearKeyCache()
{
    std::lock_guard<std::mutex> lock(g_cacheMutex);
    for (CacheEntry& entry : g_cache)
    {
        Drop(entry);
    }
}

} // namespace opcua_openssl
