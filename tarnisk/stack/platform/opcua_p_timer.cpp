#include "opcua_p_timer.h"

#include <atomic>

#include "opcua_p_mutex.h"
#include "opcua_p_semaphore.h"
#include "opcua_p_thread.h"
#include "opcua_p_utilities.h"

struct OpcUa_P_Timer
{
    OpcUa_Boolean           InUse;
    OpcUa_UInt32            Interval;
    OpcUa_P_Timer_Callback* TimerCallback;
    OpcUa_P_Timer_Callback* KillCallback;
    OpcUa_Void*             UserData;
    OpcUa_UInt32            LastFired;
    OpcUa_UInt32            NextDue;
};

namespace {

// The table and the count are guarded by g_mutex (once it exists). The
// handles below are written only by Initialize and Cleanup, which the stack
// start-up and shut-down call on one thread while no timer callback runs.
OpcUa_P_Timer g_timers[OpcUa_P_Timer_MaxTimers];
OpcUa_UInt32 g_inUse = 0;
OpcUa_Mutex g_mutex = nullptr;
OpcUa_Semaphore g_wake = nullptr;
OpcUa_Semaphore g_threadEnded = nullptr;
OpcUa_P_Thread* g_thread = nullptr;
bool g_started = false;
std::atomic<bool> g_stop{false};
std::atomic<bool> g_threadRunning{false};

// One pass over the table; returns how long to sleep (at most 200 ms), 0
// only when no timer is in use.
OpcUa_UInt32 ProcessTimers()
{
    OpcUa_UInt32 start = OpcUa_P_GetTickCount();
    OpcUa_UInt32 nearest = 0;
    bool any = false;
    OpcUa_P_Mutex_Lock(g_mutex);
    for (OpcUa_UInt32 i = 0; i < OpcUa_P_Timer_MaxTimers; ++i)
    {
        OpcUa_P_Timer* t = &g_timers[i];
        if (!t->InUse)
        {
            continue;
        }
        OpcUa_UInt32 now = OpcUa_P_GetTickCount();
        OpcUa_UInt32 elapsed = OpcUa_P_Timer_TickDifference(t->LastFired, now);
        if (elapsed >= t->Interval)
        {
            // The schedule is set before the callback, which may delete this
            // timer or create another in its slot.
            t->LastFired = now;
            t->NextDue = now + t->Interval;
            if (t->TimerCallback != nullptr)
            {
                (void)t->TimerCallback(t->UserData, t, elapsed);
            }
        }
        if (!t->InUse)
        {
            continue;
        }
        any = true;
        OpcUa_UInt32 remaining = OpcUa_P_Timer_TickDifference(start, t->NextDue);
        if (nearest == 0 || remaining < nearest)
        {
            nearest = remaining;
        }
    }
    OpcUa_P_Mutex_Unlock(g_mutex);
    if (!any)
    {
        return 0;
    }
    if (nearest == 0)
    {
        nearest = 1;
    }
    return nearest < OpcUa_P_Timer_MaxSleep ? nearest : OpcUa_P_Timer_MaxSleep;
}

OpcUa_Void TimerThread(OpcUa_Void*)
{
    while (!g_stop.load())
    {
        OpcUa_UInt32 ms = ProcessTimers();
        if (g_stop.load())
        {
            break;
        }
        // Waiting on the wake semaphore rather than sleeping lets the
        // clean-up end the thread at once.
        if (ms != 0)
        {
            (void)OpcUa_P_Semaphore_TimedWait(g_wake, ms);
        }
        else
        {
            (void)OpcUa_P_Semaphore_Wait(g_wake);
        }
    }
    (void)OpcUa_P_Semaphore_Post(g_threadEnded, 1);
}

} // namespace

OpcUa_StatusCode OpcUa_P_Timer_Initialize()
{
    if (g_started)
    {
        return OpcUa_BadInvalidState;
    }
    g_started = true;
    g_stop.store(false);
    OpcUa_ReturnErrorIfBad(OpcUa_P_Mutex_Create(&g_mutex));
    OpcUa_ReturnErrorIfBad(OpcUa_P_Semaphore_Create(&g_threadEnded, 0, 1));
    OpcUa_ReturnErrorIfBad(OpcUa_P_Semaphore_Create(&g_wake, 0, 1));
    OpcUa_ReturnErrorIfBad(OpcUa_P_Thread_Create(&g_thread));
    OpcUa_ReturnErrorIfBad(OpcUa_P_Thread_Start(g_thread, TimerThread, nullptr));
    g_threadRunning.store(true);
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Timer_Cleanup()
{
    if (!g_started)
    {
        return;
    }
    g_stop.store(true);
    if (g_threadRunning.load())
    {
        (void)OpcUa_P_Semaphore_Post(g_wake, 1); // a refused second post is fine
        (void)OpcUa_P_Semaphore_Wait(g_threadEnded);
        g_threadRunning.store(false);
    }
    OpcUa_P_Thread_Delete(&g_thread); // joins a started thread
    OpcUa_P_Mutex_Delete(&g_mutex);
    for (OpcUa_UInt32 i = 0; i < OpcUa_P_Timer_MaxTimers; ++i)
    {
        if (g_timers[i].InUse)
        {
            OpcUa_Timer timer = &g_timers[i];
            (void)OpcUa_P_Timer_Delete(&timer);
        }
    }
    OpcUa_P_Semaphore_Delete(&g_wake);
    OpcUa_P_Semaphore_Delete(&g_threadEnded);
    g_started = false;
}

OpcUa_StatusCode OpcUa_P_Timer_Create(OpcUa_Timer* phTimer, OpcUa_UInt32 msecInterval,
                                      OpcUa_P_Timer_Callback* fpTimerCallback, OpcUa_P_Timer_Callback* fpKillCallback,
                                      OpcUa_Void* pvUserData)
{
    OpcUa_ReturnErrorIfArgumentNull(phTimer);
    *phTimer = nullptr;
    if (msecInterval == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (!g_started || g_stop.load())
    {
        // No thread would ever fire it; during the clean-up (a kill callback)
        // it would outlive the module and fire with stale data after the
        // next start.
        return OpcUa_BadInvalidState;
    }
    OpcUa_P_Mutex_Lock(g_mutex);
    OpcUa_P_Timer* slot = nullptr;
    for (OpcUa_UInt32 i = 0; i < OpcUa_P_Timer_MaxTimers && slot == nullptr; ++i)
    {
        if (!g_timers[i].InUse)
        {
            slot = &g_timers[i];
        }
    }
    if (slot == nullptr)
    {
        OpcUa_P_Mutex_Unlock(g_mutex);
        return OpcUa_BadResourceUnavailable;
    }
    slot->Interval = msecInterval;
    slot->TimerCallback = fpTimerCallback;
    slot->KillCallback = fpKillCallback;
    slot->UserData = pvUserData;
    slot->LastFired = OpcUa_P_GetTickCount();
    slot->NextDue = slot->LastFired + msecInterval;
    slot->InUse = OpcUa_True;
    if (g_inUse++ == 0 && g_wake != nullptr)
    {
        (void)OpcUa_P_Semaphore_Post(g_wake, 1); // wake the thread blocked without timers
    }
    *phTimer = slot;
    OpcUa_P_Mutex_Unlock(g_mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_Timer_Delete(OpcUa_Timer* phTimer)
{
    OpcUa_ReturnErrorIfArgumentNull(phTimer);
    OpcUa_Timer timer = *phTimer;
    OpcUa_ReturnErrorIfArgumentNull(timer);
    if (timer < &g_timers[0] || timer >= &g_timers[OpcUa_P_Timer_MaxTimers])
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_P_Mutex_Lock(g_mutex);
    // Read under the lock, after the timer thread's last firing.
    const OpcUa_UInt32 now = OpcUa_P_GetTickCount();
    if (!timer->InUse)
    {
        OpcUa_P_Mutex_Unlock(g_mutex);
        return OpcUa_BadInvalidArgument;
    }
    // Free the slot before the kill callback, which may create a timer (and
    // be given this very slot). Decided and kept this way: the callback's
    // data and elapsed time are copied out first, and the handle it is given
    // names a slot that is already free.
    timer->InUse = OpcUa_False;
    --g_inUse;
    OpcUa_P_Timer_Callback* kill = timer->KillCallback;
    OpcUa_Void* userData = timer->UserData;
    OpcUa_UInt32 elapsed = OpcUa_P_Timer_TickDifference(timer->LastFired, now);
    timer->TimerCallback = nullptr;
    timer->KillCallback = nullptr;
    timer->UserData = nullptr;
    *phTimer = nullptr;
    if (kill != nullptr)
    {
        (void)kill(userData, timer, elapsed);
    }
    OpcUa_P_Mutex_Unlock(g_mutex);
    return OpcUa_Good;
}
