/*
 * Checks the lifetimes of keys, keysets, PKI configurations and tagged byte strings, then the
 * platform layer: byte-string and key copies, the build-info text, and repeated start and clean
 * cycles. ClearHandle is installed as a key's fpClearHandle; it counts its calls in g_handleClears
 * and drops the key pointer, so a test can see whether Clear called it and how often. KeyWithBytes
 * builds keys whose bytes come from OpcUa_Memory_Alloc, so the leak checker can confirm that
 * clearing released them. Allocation failures are forced with OpcUa_P_Memory_SetFailingAllocation
 * and switched off again with 0.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "opcua_key.h"
#include "opcua_memory.h"
#include "opcua_p_binary.h"
#include "opcua_p_buildinfo.h"
#include "opcua_p_memory.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"
#include "opcua_pkiconfiguration.h"

namespace {

// Reset to 0 before a Clear so the count reflects that one call.
int g_handleClears = 0;

// Frees nothing, because in these tests handle keys point at stack ints; nulling Data lets the
// test check that the callback ran.
OpcUa_StatusCode ClearHandle(OpcUa_Key* key)
{
    ++g_handleClears;
    key->Key.Data = nullptr;
    return OpcUa_Good;
}

// Sets the type directly and copies the bytes without the terminator; "secret" gives Length 6.
OpcUa_Key KeyWithBytes(OpcUa_UInt32 type, const char* bytes)
{
    OpcUa_Key k;
    OpcUa_Key_Initialize(&k);
    k.Type = type;
    k.Key.Length = static_cast<OpcUa_Int32>(std::strlen(bytes));
    k.Key.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(k.Key.Length)));
    std::memcpy(k.Key.Data, bytes, static_cast<size_t>(k.Key.Length));
    return k;
}

} // namespace

TEST(Keys, ClearFreesBytesAndReleasesHandles)
{
    OpcUa_Key k = KeyWithBytes(OpcUa_Crypto_KeyType_Rsa_Private, "secret");
    // A byte key returns to its initialised state: Length -1, Data null, Type 0.
    OpcUa_Key_Clear(&k);
    EXPECT_EQ(k.Key.Length, -1);
    EXPECT_EQ(k.Key.Data, nullptr);
    EXPECT_EQ(k.Type, 0u);

    int handle = 0;
    OpcUa_Key h;
    OpcUa_Key_Initialize(&h);
    h.Type = OpcUa_Crypto_KeyType_Handle;
    // Data points at a stack int, so Clear must pass it to the callback rather than free it.
    h.Key.Data = reinterpret_cast<OpcUa_Byte*>(&handle); // not ours to free (ASan)
    h.Key.Length = 0;
    h.fpClearHandle = ClearHandle;
    g_handleClears = 0;
    OpcUa_Key_Clear(&h);
    EXPECT_EQ(g_handleClears, 1);
    EXPECT_EQ(h.Key.Data, nullptr);
    EXPECT_EQ(h.Key.Length, -1);
    EXPECT_EQ(h.Type, 0u);
    // Clear resets type and data but leaves the callback installed.
    EXPECT_EQ(h.fpClearHandle, ClearHandle);

    h.Type = 21;
    h.fpClearHandle = nullptr;
    h.Key.Data = reinterpret_cast<OpcUa_Byte*>(&handle);
    OpcUa_Key_Clear(&h); // no callback: only forgotten
    EXPECT_EQ(h.Key.Data, nullptr);
    OpcUa_Key_Clear(nullptr);

    // Only two of the keys carry bytes, so Clear must also accept a key that is still in its
    // initialised state.
    OpcUa_SecurityKeyset set;
    OpcUa_SecurityKeyset_Initialize(&set);
    set.SigningKey = KeyWithBytes(OpcUa_Crypto_KeyType_Random, "sign");
    set.InitializationVector = KeyWithBytes(OpcUa_Crypto_KeyType_Random, "iv");
    OpcUa_SecurityKeyset_Clear(&set); // LeakSanitizer checks all three
    EXPECT_EQ(set.SigningKey.Key.Length, -1);
    OpcUa_SecurityKeyset_Clear(nullptr);
}

TEST(Keys, PkiConfigurationOwnsItsTexts)
{
    OpcUa_PkiConfiguration c;
    ASSERT_EQ(OpcUa_PkiConfiguration_Initialize(&c), OpcUa_Good);
    EXPECT_EQ(OpcUa_PkiConfiguration_Clear(&c), OpcUa_Good); // all NULL: frees nothing
    // Eight bytes hold "OpenSSL" plus its terminator; Clear must free them and null the field.
    c.strPkiType = static_cast<OpcUa_StringA>(OpcUa_Memory_Alloc(8));
    std::strcpy(c.strPkiType, "OpenSSL");
    ASSERT_EQ(OpcUa_PkiConfiguration_Clear(&c), OpcUa_Good);
    EXPECT_EQ(c.strPkiType, nullptr);
    EXPECT_EQ(OpcUa_PkiConfiguration_Initialize(nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_PkiConfiguration_Clear(nullptr), OpcUa_BadInvalidArgument);
    // Delete takes the address of the pointer so it can free the record and null the caller's
    // pointer; a second Delete on that null pointer is rejected.
    auto* heap = static_cast<OpcUa_PkiConfiguration*>(OpcUa_Memory_Alloc(sizeof(OpcUa_PkiConfiguration)));
    ASSERT_EQ(OpcUa_PkiConfiguration_Initialize(heap), OpcUa_Good);
    ASSERT_EQ(OpcUa_PkiConfiguration_Delete(&heap), OpcUa_Good);
    EXPECT_EQ(heap, nullptr);
    EXPECT_EQ(OpcUa_PkiConfiguration_Delete(&heap), OpcUa_BadInvalidArgument);
}

TEST(Keys, TaggedByteStringAndTheConfigurationHolder)
{
    OpcUa_TaggedByteString t;
    // Filling the record with 0xAB shows that Initialize sets each checked field itself instead of
    // relying on zeroed memory.
    std::memset(&t, 0xAB, sizeof t);
    OpcUa_TaggedByteString_Initialize(&t);
    EXPECT_EQ(t.Tag, 0u);
    EXPECT_EQ(t.Data.Length, -1);
    EXPECT_EQ(t.Data.Data, nullptr);
    t.Tag = 7;
    t.Data.Length = 4;
    t.Data.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(4));
    std::memcpy(t.Data.Data, "cert", 4);
    // The leak checker sees whether the bytes went.
    OpcUa_TaggedByteString_Clear(&t);
    // After Clear the record is in its initialised state again, so clearing it a second time has
    // nothing to free.
    EXPECT_EQ(t.Tag, 0u);
    EXPECT_EQ(t.Data.Length, -1);
    EXPECT_EQ(t.Data.Data, nullptr);
    OpcUa_TaggedByteString_Clear(&t); // a cleared record clears again
    OpcUa_TaggedByteString_Clear(nullptr);

    OpcUa_PkiConfigurationHolder holder;
    // The same garbage fill shows that Initialize also resets the embedded Configuration.
    std::memset(&holder, 0xAB, sizeof holder);
    ASSERT_EQ(OpcUa_PkiConfigurationHolder_Initialize(&holder), OpcUa_Good);
    EXPECT_EQ(holder.Configuration.strPkiType, nullptr);
    EXPECT_EQ(holder.Configuration.strRevokedIssuerCertificateListLocation, nullptr);
    EXPECT_EQ(holder.Configuration.uFlags, 0u);
    EXPECT_EQ(OpcUa_PkiConfigurationHolder_Initialize(nullptr), OpcUa_BadInvalidArgument);
}

TEST(PlatformBinary, ByteStringAndKeyCopies)
{
    // Empty {0, nullptr} and null {-1, nullptr} are different values; a copy keeps whichever the
    // source was.
    OpcUa_ByteString empty{0, nullptr};
    OpcUa_ByteString nullBytes{-1, nullptr};
    OpcUa_ByteString out;
    ASSERT_EQ(OpcUa_P_ByteString_Copy(&empty, &out), OpcUa_Good);
    EXPECT_EQ(out.Length, 0);
    EXPECT_EQ(out.Data, nullptr);
    ASSERT_EQ(OpcUa_P_ByteString_Copy(&nullBytes, &out), OpcUa_Good);
    EXPECT_EQ(out.Length, -1);
    EXPECT_EQ(OpcUa_P_ByteString_Copy(nullptr, &out), OpcUa_BadInvalidArgument);

    // Type 20 with real bytes: the copy gets fresh memory and the type, and its fpClearHandle is
    // reset to null rather than kept.
    OpcUa_Key source = KeyWithBytes(20, "handle-ish bytes");
    OpcUa_Key copy;
    OpcUa_Key_Initialize(&copy);
    copy.fpClearHandle = ClearHandle;
    ASSERT_EQ(OpcUa_P_Key_Copy(&source, &copy), OpcUa_Good); // type 20 accepted
    EXPECT_EQ(copy.Type, 20u);
    EXPECT_EQ(copy.fpClearHandle, nullptr);
    EXPECT_NE(copy.Key.Data, source.Key.Data);
    OpcUa_P_ByteString_Clear(&copy.Key);
    // Type 21 is refused, and the copy is left with null data.
    source.Type = 21;
    EXPECT_EQ(OpcUa_P_Key_Copy(&source, &copy), OpcUa_BadInvalidArgument);
    EXPECT_EQ(copy.Key.Data, nullptr);
    source.Type = OpcUa_Crypto_KeyType_Random;
    // A Random key whose buffer cannot be allocated gives BadOutOfMemory and leaves the copy's
    // Length at -1.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_P_Key_Copy(&source, &copy), OpcUa_BadOutOfMemory);
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(copy.Key.Length, -1);
    OpcUa_P_Key_Clear(&source);
    EXPECT_EQ(source.Type, 0u);
    EXPECT_EQ(source.Key.Length, -1);

    int handle = 0;
    OpcUa_Key h;
    OpcUa_Key_Initialize(&h);
    h.Type = 25;
    h.Key.Data = reinterpret_cast<OpcUa_Byte*>(&handle);
    // The nonzero Length still must not lead Clear to free the stack int.
    h.Key.Length = 4;
    OpcUa_P_Key_Clear(&h); // a handle is never freed as memory (ASan)
    EXPECT_EQ(h.Key.Data, nullptr);
    OpcUa_ByteString b;
    OpcUa_P_ByteString_Initialize(&b);
    EXPECT_EQ(b.Length, -1);
    OpcUa_P_ByteString_Clear(&b);
}

TEST(PlatformBuildInfo, AppendAndReset)
{
    // Saved as the baseline that appends build on and that Clean restores.
    const std::string constant = OpcUa_P_GetBuildInfo();
    // A null second part is rejected and leaves the text unchanged.
    EXPECT_EQ(OpcUa_P_AppendBuildInfo("x", nullptr), nullptr);
    EXPECT_EQ(OpcUa_P_GetBuildInfo(), constant);
    // Each append adds a backslash, then the optional first part, then the second part: "\OpenSSL
    // 3.0" and then "\OpenSSL built for linux".
    ASSERT_NE(OpcUa_P_AppendBuildInfo(nullptr, "OpenSSL 3.0"), nullptr);
    ASSERT_NE(OpcUa_P_AppendBuildInfo("OpenSSL built for ", "linux"), nullptr);
    EXPECT_EQ(std::string(OpcUa_P_GetBuildInfo()), constant + "\\OpenSSL 3.0\\OpenSSL built for linux");
    // A failed allocation returns null and keeps the text built so far.
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_P_AppendBuildInfo(nullptr, "lost"), nullptr);
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(std::string(OpcUa_P_GetBuildInfo()), constant + "\\OpenSSL 3.0\\OpenSSL built for linux");
    // Clean drops the appended parts, and the text returns to the baseline.
    EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_GetBuildInfo(), constant);
    EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good); // without a start: nothing to free
    EXPECT_NE(std::string(OpcUa_P_GetConfigString()).find("MaxSocketsPerList:60"), std::string::npos);
}

TEST(PlatformStartup, StartCleanAndStartAgain)
{
    // Two rounds show that the platform starts again after Clean.
    for (int cycle = 0; cycle < 2; ++cycle)
    {
        ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good);
        OpcUa_Timer t = nullptr;
        // Creating a timer checks that Initialize left the timer layer ready for use.
        ASSERT_EQ(OpcUa_P_Timer_Create(&t, 1000, nullptr, nullptr, nullptr), OpcUa_Good);
        OpcUa_P_Timer_Cleanup(); // the stack's shut-down stops the timers
        EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good);
    }
    OpcUa_P_Memory_SetFailingAllocation(1);
    // Initialize fails on its first allocation; Timer_Cleanup and Clean must still succeed
    // afterwards.
    EXPECT_EQ(OpcUa_P_Initialize(), OpcUa_BadOutOfMemory);
    OpcUa_P_Memory_SetFailingAllocation(0);
    OpcUa_P_Timer_Cleanup();
    EXPECT_EQ(OpcUa_P_Clean(), OpcUa_Good);
}
