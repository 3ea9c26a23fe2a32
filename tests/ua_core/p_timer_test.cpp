/*
 * Exercises the platform timer module, which keeps a fixed table of OpcUa_P_Timer_MaxTimers slots
 * and a background thread that fires them. Timers are created and deleted through both the
 * OpcUa_Timer and the OpcUa_P_Timer entry points. The Timers fixture wraps each test in Initialize
 * and Cleanup, while the TimerModule tests run that lifecycle themselves to check a double start,
 * the cleanup order and a failed start-up. Callbacks get a Probe through their user pointer: the
 * fire callback counts and posts a semaphore the test thread waits on, and the kill callback
 * records its thread and an order list. Other callbacks delete their own timer or create one while
 * being killed, to test re-entry.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "opcua_p_memory.h"
#include "opcua_p_semaphore.h"
#include "opcua_p_thread.h"
#include "opcua_p_timer.h"
#include "opcua_timer.h"

namespace {

// Runs the timer module for one test.
struct Timers : ::testing::Test
{
    // ASSERT in SetUp stops the test body from running if the module cannot start; TearDown still
    // runs.
    void SetUp() override { ASSERT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_Good); }
    // Cleanup also deletes any timers a test left live, so the next test starts with every slot
    // free.
    void TearDown() override { OpcUa_P_Timer_Cleanup(); }
};

// What a callback reports back, waited on with a semaphore.
struct Probe
{
    // Counting semaphore that starts at 0 and can reach 1000, so firings that happen before the
    // test waits are kept and not lost.
    OpcUa_Semaphore fired = nullptr;
    // The counters and thread id are atomics because the timer thread writes them while the test
    // thread reads them.
    std::atomic<int> fires{0};
    std::atomic<int> kills{0};
    std::atomic<OpcUa_UInt32> killThread{0};
    // DeleteSelf compares the callback's timer argument against this handle, then deletes through
    // it so the nulling can be checked.
    OpcUa_Timer self = nullptr; // for a timer that deletes itself
    // Optional list shared by several probes; OnKill appends id to it so a test can check the
    // order of kills.
    std::vector<int>* order = nullptr;
    int id = 0;

    // EXPECT rather than ASSERT because GoogleTest's ASSERT macros cannot be used in a
    // constructor.
    Probe() { EXPECT_EQ(OpcUa_P_Semaphore_Create(&fired, 0, 1000), OpcUa_Good); }
    ~Probe() { OpcUa_P_Semaphore_Delete(&fired); }
    // The 60-second bound makes a timer that never fires fail the test instead of hanging it.
    bool WaitFired() { return OpcUa_P_Semaphore_TimedWait(fired, 60000) == OpcUa_Good; }
};

OpcUa_StatusCode OnFire(OpcUa_Void* data, OpcUa_Timer, OpcUa_UInt32)
{
    auto* p = static_cast<Probe*>(data);
    // The count is raised before the post, so a waiter woken by the post already sees the new
    // count.
    p->fires.fetch_add(1);
    (void)OpcUa_P_Semaphore_Post(p->fired, 1);
    return OpcUa_Good;
}

OpcUa_StatusCode OnKill(OpcUa_Void* data, OpcUa_Timer, OpcUa_UInt32)
{
    auto* p = static_cast<Probe*>(data);
    p->kills.fetch_add(1);
    // Lets a test compare the thread that ran the kill callback against the thread that deleted
    // the timer.
    p->killThread.store(OpcUa_P_Thread_GetCurrentThreadId());
    if (p->order != nullptr)
    {
        p->order->push_back(p->id);
    }
    return OpcUa_Good;
}

// Fire callback that deletes its own timer from inside the firing, then expects the stored handle
// to have been set to null.
OpcUa_StatusCode DeleteSelf(OpcUa_Void* data, OpcUa_Timer timer, OpcUa_UInt32)
{
    auto* p = static_cast<Probe*>(data);
    EXPECT_EQ(timer, p->self);
    EXPECT_EQ(OpcUa_P_Timer_Delete(&p->self), OpcUa_Good);
    EXPECT_EQ(p->self, nullptr);
    p->fires.fetch_add(1);
    (void)OpcUa_P_Semaphore_Post(p->fired, 1);
    return OpcUa_Good;
}

} // namespace

TEST(TimerTicks, DifferenceWrapsModulo32Bits)
{
    // Crossing the 32-bit wrap: 16 ticks from 0xFFFFFFF0 up to 2^32, plus 16 more after it, gives
    // 32 rather than a huge or negative value.
    EXPECT_EQ(OpcUa_P_Timer_TickDifference(0xFFFFFFF0u, 0x00000010u), 32u);
    EXPECT_EQ(OpcUa_P_Timer_TickDifference(100u, 150u), 50u);
}

TEST_F(Timers, FirstTimerWakesTheThreadAndFiresRepeatedly)
{
    Probe p;
    OpcUa_Timer t = nullptr;
    // The first timer in an empty table must wake the thread. Three separate waits show that the
    // timer is re-armed after each firing.
    ASSERT_EQ(OpcUa_Timer_Create(&t, 10, OnFire, OnKill, &p), OpcUa_Good);
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE(p.WaitFired()) << "firing " << i;
    }
    // Delete runs the kill callback exactly once, on the deleting thread and not on the timer
    // thread, and sets the handle to null.
    ASSERT_EQ(OpcUa_Timer_Delete(&t), OpcUa_Good);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(p.kills.load(), 1);
    EXPECT_EQ(p.killThread.load(), OpcUa_P_Thread_GetCurrentThreadId());
    EXPECT_EQ(OpcUa_Timer_Delete(&t), OpcUa_BadInvalidArgument); // deleting twice
}

TEST_F(Timers, ATimerMayDeleteItselfFromItsCallback)
{
    Probe p;
    // Create writes the handle into p.self, and DeleteSelf later deletes the timer through that
    // same field.
    ASSERT_EQ(OpcUa_P_Timer_Create(&p.self, 5, DeleteSelf, OnKill, &p), OpcUa_Good);
    ASSERT_TRUE(p.WaitFired());
    // No further firing: the slot is free and a new timer may take it.
    Probe q;
    OpcUa_Timer t = nullptr;
    // A null kill callback is accepted.
    ASSERT_EQ(OpcUa_P_Timer_Create(&t, 5, OnFire, nullptr, &q), OpcUa_Good);
    ASSERT_TRUE(q.WaitFired());
    ASSERT_EQ(OpcUa_P_Timer_Delete(&t), OpcUa_Good);
    // After q has fired, p still shows one firing and one kill, so the self-delete stopped further
    // firings and ran the kill callback once.
    EXPECT_EQ(p.fires.load(), 1);
    EXPECT_EQ(p.kills.load(), 1);
}

TEST_F(Timers, TableHoldsOneHundredAndReusesTheLowestFreeSlot)
{
    // The non-null starting value shows that a refused Create sets its output to null; a period of
    // 0 is refused.
    OpcUa_Timer t = reinterpret_cast<OpcUa_Timer>(0x1);
    EXPECT_EQ(OpcUa_P_Timer_Create(&t, 0, nullptr, nullptr, nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(t, nullptr);
    EXPECT_EQ(OpcUa_P_Timer_Create(nullptr, 10, nullptr, nullptr, nullptr), OpcUa_BadInvalidArgument);

    std::vector<OpcUa_Timer> timers(OpcUa_P_Timer_MaxTimers);
    for (auto& timer : timers)
    {
        // The long period keeps these timers from firing during the test, and null callbacks are
        // allowed.
        ASSERT_EQ(OpcUa_P_Timer_Create(&timer, 60000, nullptr, nullptr, nullptr), OpcUa_Good);
    }
    OpcUa_Timer extra = nullptr;
    // With every slot taken, Create reports BadResourceUnavailable rather than growing the table.
    EXPECT_EQ(OpcUa_P_Timer_Create(&extra, 60000, nullptr, nullptr, nullptr), OpcUa_BadResourceUnavailable);
    OpcUa_Timer freed = timers[37];
    ASSERT_EQ(OpcUa_P_Timer_Delete(&timers[37]), OpcUa_Good);
    // Only slot 37 is free, so the new timer must take it, and its handle equals the freed one.
    ASSERT_EQ(OpcUa_P_Timer_Create(&extra, 60000, nullptr, nullptr, nullptr), OpcUa_Good);
    EXPECT_EQ(extra, freed);
    // The handle goes back into the vector so the loop below deletes each timer exactly once.
    timers[37] = extra;
    for (auto& timer : timers)
    {
        ASSERT_EQ(OpcUa_P_Timer_Delete(&timer), OpcUa_Good);
    }
    // The address of a local variable is not a table slot, so Delete refuses it.
    OpcUa_Timer foreign = reinterpret_cast<OpcUa_Timer>(&extra);
    EXPECT_EQ(OpcUa_P_Timer_Delete(&foreign), OpcUa_BadInvalidArgument);
}

TEST(TimerModule, CleanupDeletesLiveTimersInSlotOrderAfterTheThreadEnded)
{
    // No fixture here, because this test starts the module itself; a second Initialize while it
    // runs gives BadInvalidState.
    ASSERT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_Good);
    EXPECT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_BadInvalidState);
    std::vector<int> order;
    Probe a;
    Probe b;
    a.order = &order;
    a.id = 1;
    b.order = &order;
    b.id = 2;
    OpcUa_Timer ta = nullptr;
    OpcUa_Timer tb = nullptr;
    ASSERT_EQ(OpcUa_P_Timer_Create(&ta, 60000, OnFire, OnKill, &a), OpcUa_Good);
    ASSERT_EQ(OpcUa_P_Timer_Create(&tb, 60000, OnFire, OnKill, &b), OpcUa_Good);
    // Cleanup kills the live timers in slot order, a before b since a was created first into the
    // lower slot, on the calling thread after the timer thread has ended.
    OpcUa_P_Timer_Cleanup();
    EXPECT_EQ(order, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.killThread.load(), OpcUa_P_Thread_GetCurrentThreadId());
    OpcUa_P_Timer_Cleanup(); // stopped: nothing to do
    OpcUa_Timer t = nullptr;
    // After Cleanup the module is stopped, and Create refuses rather than starting it again.
    EXPECT_EQ(OpcUa_P_Timer_Create(&t, 10, nullptr, nullptr, nullptr), OpcUa_BadInvalidState);
}

TEST(TimerModule, CleanupAfterAFailedStartDoesNotHang)
{
    // The start-up allocates the mutex, two semaphores and the thread record,
    // in this order: fail each in turn.
    for (OpcUa_UInt32 n = 1; n <= 4; ++n)
    {
        // Fails the n-th allocation, then disarms at once so Cleanup and later tests allocate
        // normally; n from 1 to 4 covers each allocation named above.
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_StatusCode status = OpcUa_P_Timer_Initialize();
        OpcUa_P_Memory_SetFailingAllocation(0);
        EXPECT_EQ(status, OpcUa_BadOutOfMemory) << n;
        // Cleanup after a partial start must free whatever was allocated and return without
        // waiting on a thread that never started.
        OpcUa_P_Timer_Cleanup();
    }
    ASSERT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_Good); // and the module starts again
    OpcUa_P_Timer_Cleanup();
}

namespace {

// A kill callback that tries to create a timer again.
OpcUa_StatusCode Rearm(OpcUa_Void* data, OpcUa_Timer, OpcUa_UInt32)
{
    auto* status = static_cast<OpcUa_StatusCode*>(data);
    OpcUa_Timer again = nullptr;
    *status = OpcUa_P_Timer_Create(&again, 60000, nullptr, Rearm, data);
    return OpcUa_Good;
}

} // namespace

TEST(TimerModule, NoTimerIsCreatedOnceCleanupHasBegun)
{
    ASSERT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_Good);
    OpcUa_StatusCode rearmed = OpcUa_Good;
    OpcUa_Timer t = nullptr;
    ASSERT_EQ(OpcUa_P_Timer_Create(&t, 60000, nullptr, Rearm, &rearmed), OpcUa_Good);
    OpcUa_P_Timer_Cleanup();
    // The kill callback's Create ran during Cleanup and was refused.
    EXPECT_EQ(rearmed, OpcUa_BadInvalidState);

    // Nothing survived into the next start: all one hundred slots are free.
    ASSERT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_Good);
    std::vector<OpcUa_Timer> timers(OpcUa_P_Timer_MaxTimers);
    for (auto& timer : timers)
    {
        // Every one of the MaxTimers creations succeeding shows that no timer from the Rearm
        // attempt still holds a slot.
        EXPECT_EQ(OpcUa_P_Timer_Create(&timer, 60000, nullptr, nullptr, nullptr), OpcUa_Good);
    }
    OpcUa_P_Timer_Cleanup();
}

namespace {

// A kill callback that creates a timer in its place.
OpcUa_StatusCode Replace(OpcUa_Void* data, OpcUa_Timer, OpcUa_UInt32)
{
    // The kill callback's Create writes into the test's replacement handle.
    return OpcUa_P_Timer_Create(static_cast<OpcUa_Timer*>(data), 60000, nullptr, nullptr, nullptr);
}

} // namespace

TEST(TimerModule, KillCallbackGetsTheSlotItsTimerFreed)
{
    ASSERT_EQ(OpcUa_P_Timer_Initialize(), OpcUa_Good);
    OpcUa_Timer replacement = nullptr;
    OpcUa_Timer t = nullptr;
    ASSERT_EQ(OpcUa_P_Timer_Create(&t, 60000, nullptr, Replace, &replacement), OpcUa_Good);
    const OpcUa_Timer original = t;
    EXPECT_EQ(OpcUa_P_Timer_Delete(&t), OpcUa_Good);
    EXPECT_EQ(t, nullptr);
    // This only holds if Delete frees the slot before it calls the kill callback; otherwise the
    // new timer would take the next slot.
    EXPECT_EQ(replacement, original); // the lowest free slot is the one just freed
    EXPECT_EQ(OpcUa_P_Timer_Delete(&replacement), OpcUa_Good);
    OpcUa_P_Timer_Cleanup();
}
