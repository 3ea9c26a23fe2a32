/*
 * Runs the core's shared pieces from several threads at once: a list locked with its own
 * Enter/Leave calls, the trace writer, and the platform allocator's block cache. The list and
 * trace tests start kThreads workers through OpcUa_P_Thread and read results only after every
 * thread handle has been deleted. The memory test uses std::thread and joins all makers before any
 * user runs, so every block exists before another thread frees it.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "opcua_configuration.h"
#include "opcua_list.h"
#include "opcua_p_memory.h"
#include "opcua_p_thread.h"
#include "opcua_trace.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 200;

// State shared by all list workers; only the list pointer is ever written.
struct ListWork
{
    OpcUa_List* list = nullptr;
    // The ints are never set: only their addresses go into the list, giving each thread and round
    // a distinct element.
    int values[kThreads][kRounds];
};

// Each thread adds its values and removes them again, walking the shared
// cursor inside one Enter/Leave pair per operation.
void ListWorker(void* argument)
{
    // The argument pairs the shared work with this thread's row index into values.
    auto* work = static_cast<std::pair<ListWork*, int>*>(argument);
    ListWork* w = work->first;
    int* mine = w->values[work->second];
    for (int i = 0; i < kRounds; ++i)
    {
        // Every append takes the list lock, so four threads appending at once cannot break the
        // links.
        OpcUa_List_Enter(w->list);
        EXPECT_EQ(OpcUa_List_AddElementToEnd(w->list, &mine[i]), OpcUa_Good);
        OpcUa_List_Leave(w->list);
    }
    for (int i = 0; i < kRounds; ++i)
    {
        OpcUa_List_Enter(w->list);
        // The cursor belongs to the list, not the thread, and another thread may have left it
        // anywhere, so it is reset under the same lock as the walk.
        EXPECT_EQ(OpcUa_List_ResetCurrent(w->list), OpcUa_Good);
        for (void* p = OpcUa_List_GetCurrentElement(w->list); p != nullptr; p = OpcUa_List_GetNextElement(w->list))
        {
            // Matching by address finds only this thread's element for round i, whatever the other
            // threads have added.
            if (p == &mine[i])
            {
                // The cursor is not used after deleting, so the walk stops here.
                OpcUa_List_DeleteCurrentElement(w->list);
                break;
            }
        }
        OpcUa_List_Leave(w->list);
    }
}

void TraceWorker(void* argument)
{
    int id = *static_cast<int*>(argument);
    // 50 lines per thread, so 4 threads give the 200 lines counted by the test.
    for (int i = 0; i < 50; ++i)
    {
        EXPECT_TRUE(OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_TraceWorker: thread %d line %d\n", id, i));
    }
}

} // namespace

TEST(ThreadedList, SharedListUnderEnterAndLeave)
{
    ListWork work;
    ASSERT_EQ(OpcUa_List_Create(&work.list), OpcUa_Good);
    // The arguments live in the test's frame, and each thread gets a pointer to its own slot.
    std::pair<ListWork*, int> arguments[kThreads];
    OpcUa_P_Thread* threads[kThreads] = {};
    for (int t = 0; t < kThreads; ++t)
    {
        arguments[t] = {&work, t};
        ASSERT_EQ(OpcUa_P_Thread_Create(&threads[t]), OpcUa_Good);
        ASSERT_EQ(OpcUa_P_Thread_Start(threads[t], ListWorker, &arguments[t]), OpcUa_Good);
    }
    for (auto& t : threads)
    {
        OpcUa_P_Thread_Delete(&t);
    }
    // Seeded with 99 so a call that never writes count fails the zero check.
    OpcUa_UInt32 count = 99;
    ASSERT_EQ(OpcUa_List_GetNumberOfElements(work.list, &count), OpcUa_Good);
    // Each thread removes all 200 of its elements, so 800 appends net to an empty list.
    EXPECT_EQ(count, 0u);
    OpcUa_List_Delete(&work.list);
}

TEST(ThreadedTrace, ConcurrentLinesNeverInterleave)
{
    ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    // Info must be in the mask, or the workers' lines would be filtered out.
    OpcUa_Trace_SetTraceLevel(OpcUa_TraceLevel_Info);
    ::testing::internal::CaptureStdout();
    int ids[kThreads];
    OpcUa_P_Thread* threads[kThreads] = {};
    for (int t = 0; t < kThreads; ++t)
    {
        ids[t] = t;
        ASSERT_EQ(OpcUa_P_Thread_Create(&threads[t]), OpcUa_Good);
        ASSERT_EQ(OpcUa_P_Thread_Start(threads[t], TraceWorker, &ids[t]), OpcUa_Good);
    }
    for (auto& t : threads)
    {
        OpcUa_P_Thread_Delete(&t);
    }
    std::string out = ::testing::internal::GetCapturedStdout();
    // Trace state and global configuration are reset before the assertions, so a failing ASSERT
    // cannot leave them set for later tests.
    OpcUa_Trace_Clear();
    OpcUa_StackConfiguration_ResetGlobal();
    int lines = 0;
    std::string::size_type start = 0;
    while (start < out.size())
    {
        std::string::size_type end = out.find('\n', start);
        // Every line must end in a newline; a trailing partial line fails here.
        ASSERT_NE(end, std::string::npos);
        std::string line = out.substr(start, end - start);
        // rfind('|', 0) is 0 only when the line starts with the trace prefix; two writes mixed
        // into one line would break this or the marker check.
        EXPECT_EQ(line.rfind('|', 0), 0u) << line;
        EXPECT_NE(line.find(" OpcUa_TraceWorker: thread "), std::string::npos) << line;
        ++lines;
        start = end + 1;
    }
    EXPECT_EQ(lines, kThreads * 50);
}

// Blocks allocated on one thread and freed on another go to the freeing
// thread's cache and serve its own allocations; each thread's cache is its
// own, and a thread that ends hands its blocks back (the leak checker of the
// sanitizer build reports any block left in an ended thread's cache).
TEST(ThreadedMemory, BlocksFreedOnOtherThreadsServeThemAndComeBackWhenTheyEnd)
{
    constexpr int kBlocks = 3000;
    std::vector<std::vector<char*>> made(kThreads, std::vector<char*>(kBlocks));
    // Sizes cycle through 1..300: i = 299 gives 300, i = 300 gives 1.
    auto sizeOf = [](int i) { return static_cast<OpcUa_UInt32>(i % 300 + 1); };
    std::vector<std::thread> makers;
    for (int t = 0; t < kThreads; ++t)
    {
        makers.emplace_back([&, t] {
            for (int i = 0; i < kBlocks; ++i)
            {
                made[t][i] = static_cast<char*>(OpcUa_P_Memory_Alloc(sizeOf(i)));
                ASSERT_NE(made[t][i], nullptr);
                // Each maker fills its blocks with its own index t, checked later by another
                // thread.
                std::memset(made[t][i], t, sizeOf(i));
            }
        });
    }
    for (auto& m : makers)
    {
        m.join();
    }
    std::vector<std::thread> users;
    for (int t = 0; t < kThreads; ++t)
    {
        users.emplace_back([&, t] {
            // Thread t frees thread (t + 1) % 4's blocks, e.g. thread 3 frees thread 0's.
            const std::vector<char*>& theirs = made[(t + 1) % kThreads];
            for (int i = 0; i < kBlocks; ++i)
            {
                // The last byte still holds the maker's fill, so the block was not reused before
                // this free.
                ASSERT_EQ(theirs[i][sizeOf(i) - 1], static_cast<char>((t + 1) % kThreads));
                // Even indices take the sized free, odd ones the plain free, so both paths handle
                // foreign blocks.
                if (i % 2 == 0)
                {
                    OpcUa_P_Memory_FreeSized(theirs[i], sizeOf(i));
                }
                else
                {
                    OpcUa_P_Memory_Free(theirs[i]);
                }
            }
            // Two rounds of allocating and freeing on this thread draw on the blocks it just
            // freed.
            for (int round = 0; round < 2; ++round)
            {
                std::vector<char*> mine(kBlocks);
                for (int i = 0; i < kBlocks; ++i)
                {
                    mine[i] = static_cast<char*>(OpcUa_P_Memory_Alloc(sizeOf(i)));
                    ASSERT_NE(mine[i], nullptr);
                    std::memset(mine[i], 'a' + t, sizeOf(i));
                }
                for (int i = 0; i < kBlocks; ++i)
                {
                    ASSERT_EQ(mine[i][0], 'a' + t);
                    OpcUa_P_Memory_FreeSized(mine[i], sizeOf(i));
                }
            }
            // Read while the worker still runs: the count must be non-zero and at most 1 MiB
            // (1048576 bytes).
            EXPECT_GT(OpcUa_P_Memory_GetCachedBytes(), 0u);
            EXPECT_LE(OpcUa_P_Memory_GetCachedBytes(), 1024u * 1024);
        });
    }
    for (auto& u : users)
    {
        u.join();
    }
}
