/*
 * Checks the platform mutex, semaphore and thread wrappers: recursion and argument checks,
 * counting limits, timeouts, and wake-ups across threads. Several threads bump one counter under a
 * shared mutex and post a semaphore when done, and the test waits for one post per thread before
 * deleting the threads and checking the count. Delete calls clear the caller's handle and accept
 * null, so they can be repeated. A thread started from a test inherits the starter's signal mask
 * with SIGINT blocked.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "opcua_p_mutex.h"
#include "opcua_p_semaphore.h"
#include "opcua_p_thread.h"
#include "signal_masks.h"

TEST(PlatformMutex, IsRecursiveAndNullIsNoMutex)
{
    OpcUa_Mutex m = nullptr;
    ASSERT_EQ(OpcUa_P_Mutex_Create(&m), OpcUa_Good);
    OpcUa_P_Mutex_Lock(m);
    // The second lock by the same thread must not deadlock, so the mutex is recursive.
    OpcUa_P_Mutex_Lock(m);
    OpcUa_P_Mutex_Unlock(m);
    OpcUa_P_Mutex_Unlock(m);
    OpcUa_P_Mutex_Delete(&m);
    EXPECT_EQ(m, nullptr);
    // After the first delete the handle is null, so this and the null calls below must do nothing.
    OpcUa_P_Mutex_Delete(&m);
    OpcUa_P_Mutex_Delete(nullptr);
    OpcUa_P_Mutex_Lock(nullptr);
    OpcUa_P_Mutex_Unlock(nullptr);
    EXPECT_EQ(OpcUa_P_Mutex_Create(nullptr), OpcUa_BadInvalidArgument);
}

namespace {

struct Shared
{
    OpcUa_Mutex mutex = nullptr;
    OpcUa_Semaphore done = nullptr;
    long counter = 0;
};

void AddMany(void* argument)
{
    auto* shared = static_cast<Shared*>(argument);
    for (int i = 0; i < 1000; ++i)
    {
        OpcUa_P_Mutex_Lock(shared->mutex);
        // Each worker locks twice, so recursion is tested under contention too.
        OpcUa_P_Mutex_Lock(shared->mutex);
        ++shared->counter;
        OpcUa_P_Mutex_Unlock(shared->mutex);
        OpcUa_P_Mutex_Unlock(shared->mutex);
    }
    EXPECT_EQ(OpcUa_P_Semaphore_Post(shared->done, 1), OpcUa_Good);
}

} // namespace

TEST(PlatformMutex, GuardsAcrossThreads)
{
    Shared shared;
    ASSERT_EQ(OpcUa_P_Mutex_Create(&shared.mutex), OpcUa_Good);
    // The maximum of 4 lets every worker post once without BadTooManyPosts.
    ASSERT_EQ(OpcUa_P_Semaphore_Create(&shared.done, 0, 4), OpcUa_Good);
    OpcUa_P_Thread* threads[4] = {};
    for (auto& t : threads)
    {
        ASSERT_EQ(OpcUa_P_Thread_Create(&t), OpcUa_Good);
        ASSERT_EQ(OpcUa_P_Thread_Start(t, AddMany, &shared), OpcUa_Good);
    }
    for (int i = 0; i < 4; ++i)
    {
        // Four waits ensure each worker has finished its loop before the count is read.
        EXPECT_EQ(OpcUa_P_Semaphore_Wait(shared.done), OpcUa_Good);
    }
    for (auto& t : threads)
    {
        OpcUa_P_Thread_Delete(&t);
        EXPECT_EQ(t, nullptr);
    }
    // Four workers times 1000 increments. A lost update would show as a smaller count.
    EXPECT_EQ(shared.counter, 4000);
    OpcUa_P_Semaphore_Delete(&shared.done);
    OpcUa_P_Mutex_Delete(&shared.mutex);
}

TEST(PlatformSemaphore, CreateArgumentsAreChecked)
{
    OpcUa_Semaphore s = reinterpret_cast<OpcUa_Semaphore>(0x1);
    // A maximum of 0, or an initial count above the maximum, is refused, and the handle is set to
    // null rather than left at the sentinel.
    EXPECT_EQ(OpcUa_P_Semaphore_Create(&s, 0, 0), OpcUa_BadInvalidArgument);
    EXPECT_EQ(s, nullptr);
    s = reinterpret_cast<OpcUa_Semaphore>(0x1);
    EXPECT_EQ(OpcUa_P_Semaphore_Create(&s, 2, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(s, nullptr);
    EXPECT_EQ(OpcUa_P_Semaphore_Create(nullptr, 0, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Semaphore_Post(nullptr, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Semaphore_Wait(nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Semaphore_TimedWait(nullptr, 0), OpcUa_BadInvalidArgument);
}

TEST(PlatformSemaphore, OverPostIsRefusedAndTimedWaitTimesOut)
{
    OpcUa_Semaphore s = nullptr;
    ASSERT_EQ(OpcUa_P_Semaphore_Create(&s, 0, 1), OpcUa_Good);
    // A timeout is a Good-class status, not a failure, so callers must compare it exactly.
    EXPECT_EQ(OpcUa_P_Semaphore_TimedWait(s, 0), OpcUa_GoodNonCriticalTimeout);
    EXPECT_EQ(OpcUa_P_Semaphore_TimedWait(s, 20), OpcUa_GoodNonCriticalTimeout);
    EXPECT_EQ(OpcUa_P_Semaphore_Post(s, 1), OpcUa_Good);
    // The count is already at its maximum of 1, so a second post is refused.
    EXPECT_EQ(OpcUa_P_Semaphore_Post(s, 1), OpcUa_BadTooManyPosts);
    EXPECT_EQ(OpcUa_P_Semaphore_Post(s, 0), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Semaphore_TimedWait(s, 0), OpcUa_Good); // the count was 1
    EXPECT_EQ(OpcUa_P_Semaphore_TimedWait(s, 0), OpcUa_GoodNonCriticalTimeout);
    OpcUa_P_Semaphore_Delete(&s);
    EXPECT_EQ(s, nullptr);
    OpcUa_P_Semaphore_Delete(&s);
}

namespace {

struct Handshake
{
    OpcUa_Semaphore go = nullptr;
    std::atomic<int> woke{0};
};

void WaitForGo(void* argument)
{
    auto* h = static_cast<Handshake*>(argument);
    // The 60 s bound keeps a lost post from hanging the test forever.
    EXPECT_EQ(OpcUa_P_Semaphore_TimedWait(h->go, 60000), OpcUa_Good);
    h->woke.fetch_add(1);
}

} // namespace

TEST(PlatformSemaphore, PostWakesATimedWaiterOnAnotherThread)
{
    Handshake h;
    ASSERT_EQ(OpcUa_P_Semaphore_Create(&h.go, 0, 1), OpcUa_Good);
    OpcUa_P_Thread* t = nullptr;
    ASSERT_EQ(OpcUa_P_Thread_Create(&t), OpcUa_Good);
    ASSERT_EQ(OpcUa_P_Thread_Start(t, WaitForGo, &h), OpcUa_Good);
    // A record already started cannot be started again.
    EXPECT_EQ(OpcUa_P_Thread_Start(t, WaitForGo, &h), OpcUa_BadInvalidState);
    EXPECT_EQ(OpcUa_P_Semaphore_Post(h.go, 1), OpcUa_Good);
    OpcUa_P_Thread_Delete(&t); // joins
    // Delete has joined the thread, so its increment is visible here.
    EXPECT_EQ(h.woke.load(), 1);
    OpcUa_P_Semaphore_Delete(&h.go);
}

TEST(PlatformThread, DeletingANeverStartedRecordDoesNotWait)
{
    OpcUa_P_Thread* t = nullptr;
    ASSERT_EQ(OpcUa_P_Thread_Create(&t), OpcUa_Good);
    OpcUa_P_Thread_Delete(&t);
    EXPECT_EQ(t, nullptr);
    OpcUa_P_Thread_Delete(&t);
    OpcUa_P_Thread_Delete(nullptr);
    EXPECT_EQ(OpcUa_P_Thread_Create(nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_P_Thread_Start(nullptr, WaitForGo, nullptr), OpcUa_BadInvalidArgument);
    // Reads the ID from the calling thread, which is not a thread record, so the call works
    // outside started threads too.
    EXPECT_NE(OpcUa_P_Thread_GetCurrentThreadId(), 0u);
}

namespace {

void ReadOwnSignalMask(void* out)
{
    *static_cast<sigset_t*>(out) = kvtest::OwnSignalMask();
}

} // namespace

TEST(PlatformThread, StartsWithSigintBlockedAndTheStartersOtherSignals)
{
    kvtest::CreatorSignalMask starter;
    sigset_t seen;
    sigemptyset(&seen);
    OpcUa_P_Thread* t = nullptr;
    ASSERT_EQ(OpcUa_P_Thread_Create(&t), OpcUa_Good);
    // The thread writes its mask into seen. The join in Delete makes that write visible before
    // seen is checked.
    ASSERT_EQ(OpcUa_P_Thread_Start(t, ReadOwnSignalMask, &seen), OpcUa_Good);
    OpcUa_P_Thread_Delete(&t); // joins
    kvtest::CreatorSignalMask::ExpectStartedWithoutSigint(seen);
}
