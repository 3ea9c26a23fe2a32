/*
 * Creates, waits on, signals and deletes the state that carries one operation's outcome from the
 * thread that starts it to the thread that completes it. Create zero-fills the record and builds
 * its mutex and a semaphore that starts at 0 with a maximum of 1. SignalCompletion sets Status and
 * Completed under the mutex and posts once. WaitForCompletion rechecks Completed under the mutex
 * around each timed semaphore wait, so a post that lands before the wait starts still ends it.
 */
#include "opcua_asynccallstate.h"

#include "opcua_memory.h"
#include "opcua_trace.h"
#include "opcua_utilities.h"

OpcUa_StatusCode OpcUa_AsyncCallState_Create(OpcUa_Channel hChannel, OpcUa_Void* pRequestData,
                                             OpcUa_Void* pRequestTypeData, OpcUa_AsyncCallState** ppState)
{
    OpcUa_ReturnErrorIfArgumentNull(ppState);
    *ppState = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(hChannel);

    auto* state = static_cast<OpcUa_AsyncCallState*>(OpcUa_Memory_Alloc(sizeof(OpcUa_AsyncCallState)));
    OpcUa_ReturnErrorIfAllocFailed(state);
    *state = OpcUa_AsyncCallState{};
    state->Channel = hChannel;
    state->CreatorData1 = pRequestData;
    state->CreatorData2 = pRequestTypeData;
    state->Status = OpcUa_BadWaitingForResponse;

    OpcUa_StatusCode status = OpcUa_Mutex_Create(&state->Mutex);
    if (OpcUa_IsNotBad(status)) status = OpcUa_Semaphore_Create(&state->WaitSemaphore, 0, 1);
    if (OpcUa_IsBad(status))
    {
        OpcUa_AsyncCallState_Delete(&state);
        return status;
    }
    *ppState = state;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_AsyncCallState_Delete(OpcUa_AsyncCallState** ppState)
{
    if (ppState == nullptr || *ppState == nullptr) return;
    OpcUa_AsyncCallState* state = *ppState;
    *ppState = nullptr;
    if (state->Mutex != nullptr) OpcUa_Mutex_Delete(&state->Mutex);
    if (state->WaitSemaphore != nullptr) OpcUa_Semaphore_Delete(&state->WaitSemaphore);
    OpcUa_Memory_Free(state);
}

OpcUa_StatusCode OpcUa_AsyncCallState_WaitForCompletion(OpcUa_AsyncCallState* pState, OpcUa_UInt32 msecTimeout)
{
    OpcUa_ReturnErrorIfArgumentNull(pState);

    OpcUa_UInt32 elapsed = 0;
    for (;;)
    {
        // Timeouts of 0 and 0xFFFFFFFF both wait without a limit. Any other timeout waits only for
        // what is left, e.g. 3000 ms with 1200 already spent waits 1800.
        OpcUa_UInt32 remaining = 0xFFFFFFFFu;
        {
            OpcUa_MutexHolder lock(pState->Mutex);
            // Completion is checked before the deadline, so a result that arrived just as the time
            // ran out still wins over BadTimeout.
            if (pState->Completed) return OpcUa_StatusCode_Success(pState->Status);
            if (msecTimeout != 0 && msecTimeout != 0xFFFFFFFFu)
            {
                if (elapsed >= msecTimeout)
                {
                    pState->Status = OpcUa_BadOperationAbandoned;
                    return OpcUa_BadTimeout;
                }
                remaining = msecTimeout - elapsed;
            }
        }
        // The signaller takes the mutex: the wait runs without it.
        OpcUa_UInt32 start = OpcUa_GetTickCount();
        OpcUa_StatusCode wait = OpcUa_Semaphore_TimedWait(pState->WaitSemaphore, remaining);
        if (OpcUa_IsBad(wait))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_AsyncCallState_WaitForCompletion: OPCUA_P_SEMAPHORE_TIMEDWAIT returned error 0x%08X!\n",
                        wait);
            return OpcUa_StatusCode_Success(wait);
        }
        // Unsigned difference: a tick count that wrapped still adds the time
        // that passed.
        elapsed += OpcUa_GetTickCount() - start;
    }
}

OpcUa_StatusCode OpcUa_AsyncCallState_SignalCompletion(OpcUa_AsyncCallState* pState, OpcUa_StatusCode uStatus)
{
    OpcUa_ReturnErrorIfArgumentNull(pState);
    OpcUa_MutexHolder lock(pState->Mutex);
    pState->Status = uStatus;
    // Status is stored before the duplicate check, so a later signal overwrites the first one's
    // status but never wakes the waiter again.
    if (pState->Completed) return OpcUa_BadTooManyPosts;
    pState->Completed = true;
    OpcUa_StatusCode status = OpcUa_Semaphore_Post(pState->WaitSemaphore, 1);
    return OpcUa_IsBad(status) ? status : OpcUa_StatusCode_Success(status);
}
