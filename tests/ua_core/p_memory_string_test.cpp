#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "opcua_p_memory.h"
#include "opcua_p_string.h"
#include "opcua_p_utilities.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#define KV_TEST_LSAN 1
#define KV_TEST_ASAN 1
#else
#define KV_TEST_LSAN 0
#define KV_TEST_ASAN 0
#endif

TEST(PlatformMemory, MemCpyRefusesOverlongCountAndZeroFills)
{
    char dst[8];
    std::memset(dst, 'x', sizeof dst);
    EXPECT_EQ(OpcUa_P_Memory_MemCpy(dst, 4, "abcdefgh", 5), OpcUa_BadOutOfRange);
    EXPECT_EQ(std::string(dst, 4), std::string(4, '\0'));
    EXPECT_EQ(dst[4], 'x');
    EXPECT_EQ(OpcUa_P_Memory_MemCpy(nullptr, 4, "a", 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Memory_MemCpy(dst, 4, nullptr, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Memory_MemCpy(dst, 4, "abcd", 4), OpcUa_Good);
    EXPECT_EQ(std::string(dst, 4), "abcd");
}

#if KV_TEST_LSAN
namespace {

[[gnu::noinline]] void FillCacheOfOneSize()
{
    void* volatile blocks[4] = {};
    for (int i = 0; i < 4; ++i)
    {
        blocks[i] = OpcUa_P_Memory_Alloc(200);
    }
    for (int i = 0; i < 4; ++i)
    {
        OpcUa_P_Memory_Free(blocks[i]);
        blocks[i] = nullptr;
    }
}

} // namespace
#endif

// Freed blocks kept by the per-thread cache must stay visible to the leak
// checker while the thread runs (fuzzers check for leaks after every input),
// or every block the cache keeps is reported as leaked.
TEST(PlatformMemory, CachedBlocksStayVisibleToTheLeakChecker)
{
#if KV_TEST_LSAN
    // Allocated and freed in a frame of its own, so that no pointer to the
    // blocks is left but the cache's.
    FillCacheOfOneSize();
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
#else
    GTEST_SKIP() << "needs the leak checker";
#endif
}

// A block freed with its size goes to the cache class of that size: a block
// handed out again for the same size must hold all of it (AddressSanitizer
// reports a block smaller than asked for), around the class edges, and a
// block freed with a smaller size than it has serves that smaller size.
TEST(PlatformMemory, SizedFreeHandsOutBlocksThatHoldTheirSize)
{
    struct Case
    {
        OpcUa_UInt32 allocated, freedAs, next;
    };
    const Case cases[] = {
        {1, 1, 1},       {8, 8, 24},      {24, 24, 24},    {25, 25, 40},     {40, 40, 40},
        {41, 41, 56},    {100, 100, 100}, {2040, 2040, 2040}, {2048, 2048, 2048}, {2049, 2049, 2049},
        {5000, 5000, 5000}, {100, 40, 40}, {0, 0, 1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.allocated << " freed as " << c.freedAs << ", then " << c.next);
        void* block = OpcUa_P_Memory_Alloc(c.allocated);
        ASSERT_NE(block, nullptr);
        std::memset(block, 0x5A, c.allocated);
        OpcUa_P_Memory_FreeSized(block, c.freedAs);
        void* again = OpcUa_P_Memory_Alloc(c.next);
        ASSERT_NE(again, nullptr);
        std::memset(again, 0xA5, c.next);
        OpcUa_P_Memory_Free(again);
    }
    OpcUa_P_Memory_FreeSized(nullptr, 8);
}

// The cache keeps at most 1 MiB per thread, however much is freed, serves
// the next allocations of that size from itself, and hands everything back
// on request (on a thread of its own, so that its cache starts empty).
TEST(PlatformMemory, CacheStaysWithinItsBoundAndHandsItsBlocksBack)
{
    std::thread([] {
        constexpr int kBlocks = 40000; // 40,000 x 40 bytes: beyond the bound
        std::vector<void*> blocks(kBlocks);
        for (void*& b : blocks)
        {
            b = OpcUa_P_Memory_Alloc(40);
            ASSERT_NE(b, nullptr);
        }
        for (void* b : blocks)
        {
            OpcUa_P_Memory_FreeSized(b, 40);
        }
        OpcUa_UInt32 held = OpcUa_P_Memory_GetCachedBytes();
        EXPECT_GT(held, 512u * 1024);
        EXPECT_LE(held, 1024u * 1024);
        void* reused = OpcUa_P_Memory_Alloc(40);
        EXPECT_EQ(OpcUa_P_Memory_GetCachedBytes(), held - 40);
        OpcUa_P_Memory_Free(reused);
        EXPECT_EQ(OpcUa_P_Memory_GetCachedBytes(), held);
        OpcUa_P_Memory_ReleaseCache();
        EXPECT_EQ(OpcUa_P_Memory_GetCachedBytes(), 0u);
    }).join();
}

// A block freed twice, resized after it was freed, or freed with a size
// beyond its own, would sit in the cache twice (or in the cache and the heap
// at once) or serve requests it cannot hold, out of the sanitizer's and the
// heap's sight. Under AddressSanitizer and in debug builds the faulty
// call itself ends the process with a clear message; release builds keep
// the cache's speed and do not check.
TEST(PlatformMemoryDeathTest, FreedBlocksAndMissizedFreesAreReportedAtTheCall)
{
#if !KV_TEST_ASAN && defined(NDEBUG)
    GTEST_SKIP() << "release builds do not check frees";
#else
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case
    {
        const char* name;
        void (*faultyFrees)();
        const char* report;
    };
    const Case cases[] = {
        {"Free twice",
         [] {
             void* b = OpcUa_P_Memory_Alloc(40);
             OpcUa_P_Memory_Free(b);
             OpcUa_P_Memory_Free(b);
         },
         "OpcUa_P_Memory_Free: block 0x[0-9a-f]+ freed twice"},
        {"sized free twice",
         [] {
             void* b = OpcUa_P_Memory_Alloc(40);
             OpcUa_P_Memory_FreeSized(b, 40);
             OpcUa_P_Memory_FreeSized(b, 40);
         },
         "OpcUa_P_Memory_FreeSized: block 0x[0-9a-f]+ freed twice"},
        {"sized free of a block in the cache",
         [] {
             void* b = OpcUa_P_Memory_Alloc(24);
             OpcUa_P_Memory_Free(b);
             OpcUa_P_Memory_FreeSized(b, 24);
         },
         "OpcUa_P_Memory_FreeSized: block 0x[0-9a-f]+ freed twice"},
        {"sized free beyond the block",
         [] { OpcUa_P_Memory_FreeSized(OpcUa_P_Memory_Alloc(24), 40); },
         "OpcUa_P_Memory_FreeSized: 40 bytes given for a block of 24"},
        {"ReAlloc of a block in the cache",
         [] {
             void* b = OpcUa_P_Memory_Alloc(40);
             OpcUa_P_Memory_Free(b);
             OpcUa_P_Memory_Free(OpcUa_P_Memory_ReAlloc(b, 400));
         },
         "OpcUa_P_Memory_ReAlloc: block 0x[0-9a-f]+ resized after it was freed"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EXPECT_DEATH(c.faultyFrees(), c.report);
    }
#endif
}

// A debug build marks the blocks its cache keeps; a live block whose first
// word holds what the mark of its address would be (here the mark itself,
// read back while the block was kept) is still freed as a live block.
TEST(PlatformMemory, LiveBlockHoldingTheCacheMarkIsNotTakenForAFreedOne)
{
#if KV_TEST_ASAN || defined(NDEBUG)
    GTEST_SKIP() << "the mark is a debug build's check without AddressSanitizer";
#else
    void* block = OpcUa_P_Memory_Alloc(40);
    OpcUa_P_Memory_Free(block);
    ASSERT_GT(OpcUa_P_Memory_GetCachedBytes(), 0u);
    std::uintptr_t mark = 0;
    std::memcpy(&mark, block, sizeof mark);
    void* live = OpcUa_P_Memory_Alloc(40);
    ASSERT_EQ(live, block);
    std::memcpy(live, &mark, sizeof mark);
    OpcUa_P_Memory_Free(live);
    EXPECT_EQ(OpcUa_P_Memory_Alloc(40), block);
    OpcUa_P_Memory_Free(block);
#endif
}

TEST(PlatformMemory, FailureSeamFailsExactlyTheNthAllocation)
{
    OpcUa_P_Memory_SetFailingAllocation(2);
    void* first = OpcUa_P_Memory_Alloc(8);
    void* second = OpcUa_P_Memory_Alloc(8);
    void* third = OpcUa_P_Memory_Alloc(8);
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(second, nullptr);
    EXPECT_NE(third, nullptr);
    OpcUa_P_Memory_SetFailingAllocation(1);
    EXPECT_EQ(OpcUa_P_Memory_ReAlloc(first, 64), nullptr); // old block stays valid
    static_cast<char*>(first)[7] = 1;
    OpcUa_P_Memory_SetFailingAllocation(1, OpcUa_True);
    EXPECT_EQ(OpcUa_P_Memory_Alloc(1), nullptr);
    EXPECT_EQ(OpcUa_P_Memory_Alloc(1), nullptr);
    OpcUa_P_Memory_SetFailingAllocation(0);
    void* fourth = OpcUa_P_Memory_Alloc(0);
    EXPECT_NE(fourth, nullptr);
    OpcUa_P_Memory_Free(first);
    OpcUa_P_Memory_Free(third);
    OpcUa_P_Memory_Free(fourth);
    OpcUa_P_Memory_Free(nullptr);
}

TEST(PlatformString, StrnCpySizeCountsCharactersWithoutTheNul)
{
    char buf[25];
    const std::string t24(24, 'a');
    EXPECT_EQ(OpcUa_P_String_StrnCpy(buf, 24, t24.c_str(), 100), OpcUa_Good);
    EXPECT_EQ(std::string(buf), t24);
    const std::string t25(25, 'b');
    EXPECT_EQ(OpcUa_P_String_StrnCpy(buf, 24, t25.c_str(), 100), OpcUa_Bad);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(OpcUa_P_String_StrnCpy(buf, 24, t25.c_str(), 3), OpcUa_Good); // count bounds the copy
    EXPECT_STREQ(buf, "bbb");
    EXPECT_EQ(OpcUa_P_String_StrnCpy(nullptr, 24, "a", 1), OpcUa_Bad);
}

TEST(PlatformString, StrnCatSizeIsTheWholeCapacityAndRefusalLeavesTextAlone)
{
    char buf[24] = "";
    const std::string t23(23, 'c');
    EXPECT_EQ(OpcUa_P_String_StrnCat(buf, 24, t23.c_str(), 100), OpcUa_Good);
    EXPECT_EQ(std::string(buf), t23);
    EXPECT_EQ(OpcUa_P_String_StrnCat(buf, 24, "d", 1), OpcUa_Bad);
    EXPECT_EQ(std::string(buf), t23);
    char small[4] = "ab";
    EXPECT_EQ(OpcUa_P_String_StrnCat(small, 4, "xyz", 1), OpcUa_Good);
    EXPECT_STREQ(small, "abx");
    char unterminated[3] = {'a', 'b', 'c'};
    EXPECT_EQ(OpcUa_P_String_StrnCat(unterminated, 3, "x", 1), OpcUa_Bad);
}

TEST(PlatformString, CompareAndLength)
{
    EXPECT_EQ(OpcUa_P_String_StrLen("abc"), 3u);
    EXPECT_EQ(OpcUa_P_String_StrLen(nullptr), 0u);
    EXPECT_LT(OpcUa_P_String_StrnCmp("abc", "abd", 3), 0);
    EXPECT_EQ(OpcUa_P_String_StrnCmp("abc", "abd", 2), 0);
    EXPECT_EQ(OpcUa_P_String_StrniCmp("ABC", "abc", 3), 0);
}

TEST(PlatformString, VsnprintfReportsCutTexts)
{
    char buf[8];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(OpcUa_P_String_snprintf(buf, 8, "%d", 1234), 4);
    EXPECT_STREQ(buf, "1234");
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(OpcUa_P_String_snprintf(buf, 5, "%s", "abcdefgh"), -1);
    EXPECT_EQ(std::string(buf, 6), "abcdez"); // five characters, nothing past them
    EXPECT_EQ(OpcUa_P_String_snprintf(buf, 3, "%s", "abc"), 3); // exactly fits, no NUL
    EXPECT_EQ(OpcUa_P_String_snprintf(nullptr, 3, "x"), -1);
}

TEST(PlatformString, Utf8ToUtf16)
{
    EXPECT_EQ(OpcUa_P_String_Utf8ToUtf16(""), nullptr);
    EXPECT_EQ(OpcUa_P_String_Utf8ToUtf16(nullptr), nullptr);
    OpcUa_UInt16* w = OpcUa_P_String_Utf8ToUtf16("A\xC3\xA9\xF0\x9F\x98\x80");
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w[0], 0x41);
    EXPECT_EQ(w[1], 0xE9);
    EXPECT_EQ(w[2], 0xD83D);
    EXPECT_EQ(w[3], 0xDE00);
    EXPECT_EQ(w[4], 0);
    OpcUa_P_Memory_Free(w);
    for (const char* bad : {"\xC3", "\x80", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80", "a\xE2\x82"})
    {
        SCOPED_TRACE(bad);
        EXPECT_EQ(OpcUa_P_String_Utf8ToUtf16(bad), nullptr);
    }
}

namespace {
OpcUa_Int32 CompareInts(const void* a, const void* b)
{
    int x = *static_cast<const int*>(a);
    int y = *static_cast<const int*>(b);
    return (x > y) - (x < y);
}
} // namespace

TEST(PlatformUtilities, SortSearchTickAndAtoI)
{
    int values[] = {5, 3, 9, 1};
    OpcUa_P_QSort(values, 4, sizeof(int), CompareInts);
    EXPECT_EQ(values[0], 1);
    EXPECT_EQ(values[3], 9);
    int key = 5;
    EXPECT_EQ(OpcUa_P_BSearch(&key, values, 4, sizeof(int), CompareInts), &values[2]);
    key = 4;
    EXPECT_EQ(OpcUa_P_BSearch(&key, values, 4, sizeof(int), CompareInts), nullptr);
    OpcUa_UInt32 t1 = OpcUa_P_GetTickCount();
    OpcUa_UInt32 t2 = OpcUa_P_GetTickCount();
    EXPECT_LT(t2 - t1, 1000u);
    EXPECT_EQ(OpcUa_P_AtoI("4841/x"), 4841);
    EXPECT_EQ(OpcUa_P_AtoI("12ab"), 12);
    EXPECT_EQ(OpcUa_P_AtoI(""), 0);
    EXPECT_EQ(OpcUa_P_AtoI(nullptr), 0);
}
