/*
 * Wraps POSIX threads in heap records that start idle, run one function once, and are joined and
 * freed on delete. The new thread is handed the record itself and reads the function and argument
 * from it, so the record must outlive the thread, which is why Delete joins before it frees. Sleep
 * and the thread id are thin calls on nanosleep and gettid.
 */
#include "opcua_p_thread.h"

#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <ctime>

#include "opcua_p_memory.h"

struct OpcUa_P_Thread
{
    pthread_t            handle;
    // Set only after pthread_create has succeeded; it alone decides whether Delete joins handle.
    OpcUa_Boolean        started;
    OpcUa_PfnThreadMain* pfnMain;
    OpcUa_Void*          argument;
};

namespace {

void* StartRoutine(void* record)
{
    auto* thread = static_cast<OpcUa_P_Thread*>(record);
    thread->pfnMain(thread->argument);
    return nullptr;
}

// Creates the thread with SIGINT blocked in the creator's mask, which the
// new thread inherits from its first instruction on, and restores the
// creator's mask after: the user's Ctrl-C then goes to the host's thread,
// never to one of the stack's.
int CreateWithoutSigint(pthread_t* handle, OpcUa_P_Thread* record)
{
    sigset_t sigint;
    sigset_t saved;
    sigemptyset(&sigint);
    sigaddset(&sigint, SIGINT);
    pthread_sigmask(SIG_BLOCK, &sigint, &saved);
    const int result = pthread_create(handle, nullptr, StartRoutine, record);
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return result;
}

} // namespace

OpcUa_StatusCode OpcUa_P_Thread_Create(OpcUa_P_Thread** ppThread)
{
    OpcUa_ReturnErrorIfArgumentNull(ppThread);
    *ppThread = nullptr;
    auto* thread = static_cast<OpcUa_P_Thread*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_P_Thread)));
    OpcUa_ReturnErrorIfAllocFailed(thread);
    thread->handle = pthread_t{};
    thread->started = OpcUa_False;
    thread->pfnMain = nullptr;
    thread->argument = nullptr;
    *ppThread = thread;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_Thread_Start(OpcUa_P_Thread* pThread, OpcUa_PfnThreadMain* pfnMain, OpcUa_Void* argument)
{
    OpcUa_ReturnErrorIfArgumentNull(pThread);
    OpcUa_ReturnErrorIfArgumentNull(pfnMain);
    // A second start is refused: it would overwrite handle and leave the first thread unjoined.
    if (pThread->started)
    {
        return OpcUa_BadInvalidState;
    }
    pThread->pfnMain = pfnMain;
    pThread->argument = argument;
    if (CreateWithoutSigint(&pThread->handle, pThread) != 0)
    {
        // Cleared again so a failed start leaves the record as Create made it, with started still
        // false so Delete does not join an invalid handle.
        pThread->pfnMain = nullptr;
        pThread->argument = nullptr;
        return OpcUa_BadResourceUnavailable;
    }
    pThread->started = OpcUa_True;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Thread_Delete(OpcUa_P_Thread** ppThread)
{
    if (ppThread == nullptr || *ppThread == nullptr)
    {
        return;
    }
    if ((*ppThread)->started)
    {
        pthread_join((*ppThread)->handle, nullptr);
    }
    OpcUa_P_Memory_Free(*ppThread);
    *ppThread = nullptr;
}

OpcUa_Void OpcUa_P_Thread_Sleep(OpcUa_UInt32 msec)
{
    // 1500 ms gives 1 s and 500000000 ns; when a signal interrupts, nanosleep stores the unslept
    // rest in remaining and the loop sleeps only that.
    timespec remaining{static_cast<time_t>(msec / 1000), static_cast<long>(msec % 1000) * 1000000L};
    while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR)
    {
    }
}

OpcUa_UInt32 OpcUa_P_Thread_GetCurrentThreadId()
{
    return static_cast<OpcUa_UInt32>(syscall(SYS_gettid));
}
