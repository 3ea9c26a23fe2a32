/*
 * A counting semaphore built on a pthread mutex and condition variable. The mutex guards count;
 * waiters sleep on the condition until count is above 0, then take one unit, and Post raises count
 * and wakes them. The condition runs on the monotonic clock, so timed waits don't shift when
 * wall-clock time is changed. A handle comes from Create, is used by Wait, TimedWait and Post, and
 * is released by Delete.
 */
#include "opcua_p_semaphore.h"

#include <pthread.h>
#include <cerrno>
#include <ctime>

#include "opcua_p_memory.h"

// count stays between 0 and maximum: Create checks this at the start, and Post refuses any rise
// past maximum.
struct OpcUa_P_SemaphoreRecord
{
    pthread_mutex_t mutex;
    pthread_cond_t  signal;
    OpcUa_UInt32    count;
    OpcUa_UInt32    maximum;
};

OpcUa_StatusCode OpcUa_P_Semaphore_Create(OpcUa_Semaphore* phSemaphore, OpcUa_UInt32 initialCount,
                                          OpcUa_UInt32 maximumCount)
{
    OpcUa_ReturnErrorIfArgumentNull(phSemaphore);
    *phSemaphore = nullptr;
    if (maximumCount == 0 || maximumCount < initialCount)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* s = static_cast<OpcUa_P_SemaphoreRecord*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_P_SemaphoreRecord)));
    OpcUa_ReturnErrorIfAllocFailed(s);
    pthread_condattr_t attributes;
    if (pthread_condattr_init(&attributes) != 0)
    {
        OpcUa_P_Memory_Free(s);
        return OpcUa_BadInternalError;
    }
    // The monotonic clock set here must match the clock_gettime in TimedWait; if they differ,
    // deadlines would be read against the wrong clock.
    bool madeCond = pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC) == 0 &&
                    pthread_cond_init(&s->signal, &attributes) == 0;
    pthread_condattr_destroy(&attributes);
    if (!madeCond)
    {
        OpcUa_P_Memory_Free(s);
        return OpcUa_BadInternalError;
    }
    if (pthread_mutex_init(&s->mutex, nullptr) != 0)
    {
        pthread_cond_destroy(&s->signal);
        OpcUa_P_Memory_Free(s);
        return OpcUa_BadInternalError;
    }
    s->count = initialCount;
    s->maximum = maximumCount;
    *phSemaphore = s;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Semaphore_Delete(OpcUa_Semaphore* phSemaphore)
{
    if (phSemaphore == nullptr || *phSemaphore == nullptr)
    {
        return;
    }
    pthread_cond_destroy(&(*phSemaphore)->signal);
    pthread_mutex_destroy(&(*phSemaphore)->mutex);
    OpcUa_P_Memory_Free(*phSemaphore);
    *phSemaphore = nullptr;
}

OpcUa_StatusCode OpcUa_P_Semaphore_Wait(OpcUa_Semaphore hSemaphore)
{
    OpcUa_ReturnErrorIfArgumentNull(hSemaphore);
    pthread_mutex_lock(&hSemaphore->mutex);
    // Rechecks after every wakeup, since wakeups can be spurious and a broadcast may wake more
    // waiters than there are units.
    while (hSemaphore->count == 0)
    {
        pthread_cond_wait(&hSemaphore->signal, &hSemaphore->mutex);
    }
    --hSemaphore->count;
    pthread_mutex_unlock(&hSemaphore->mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_Semaphore_TimedWait(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 msecTimeout)
{
    OpcUa_ReturnErrorIfArgumentNull(hSemaphore);
    if (msecTimeout == OPCUA_P_SEMAPHORE_INFINITE)
    {
        return OpcUa_P_Semaphore_Wait(hSemaphore);
    }
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Example: 2500 ms with now at 10 s and 700,000,000 ns gives 12 s and 1,200,000,000 ns. The
    // carry below turns that into 13 s and 200,000,000 ns.
    deadline.tv_sec += msecTimeout / 1000;
    deadline.tv_nsec += static_cast<long>(msecTimeout % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L)
    {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    pthread_mutex_lock(&hSemaphore->mutex);
    while (hSemaphore->count == 0)
    {
        int rc = pthread_cond_timedwait(&hSemaphore->signal, &hSemaphore->mutex, &deadline);
        // An error that arrives just as a post raised the count is not treated as a timeout: the
        // loop sees count above 0 and takes the unit. With 0 ms the deadline has already passed,
        // so count is tested once.
        if (rc != 0 && hSemaphore->count == 0)
        {
            status = rc == ETIMEDOUT ? OpcUa_GoodNonCriticalTimeout : OpcUa_BadInternalError;
            break;
        }
    }
    if (status == OpcUa_Good)
    {
        --hSemaphore->count;
    }
    pthread_mutex_unlock(&hSemaphore->mutex);
    return status;
}

OpcUa_StatusCode OpcUa_P_Semaphore_Post(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 count)
{
    OpcUa_ReturnErrorIfArgumentNull(hSemaphore);
    if (count == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    pthread_mutex_lock(&hSemaphore->mutex);
    // Written as a subtraction so that count plus the posted amount can't wrap; since count never
    // exceeds maximum, the subtraction can't underflow. Example: maximum 5, count 3, post 3: 3 > 2
    // gives BadTooManyPosts.
    if (count > hSemaphore->maximum - hSemaphore->count)
    {
        status = OpcUa_BadTooManyPosts;
    }
    else
    {
        hSemaphore->count += count;
        // Broadcast because one post of several units may satisfy several waiters; each waiter
        // rechecks count, so surplus wakers go back to sleep.
        pthread_cond_broadcast(&hSemaphore->signal);
    }
    pthread_mutex_unlock(&hSemaphore->mutex);
    return status;
}
