// The asynchronous call state: carries one outstanding operation of a
// channel (a connect, a disconnect or a service request) from the thread that
// starts it to the thread that completes it. For synchronous operations the
// starting thread waits on it until a network thread signals the result; for
// an asynchronous request it carries the application's callback.
//
// Completion is a flag of its own, never a status value: a completion may
// carry any status (BadWaitingForResponse included, which a server can send
// in an Error message) and still ends the wait.
//
// Threads: one waiter and any number of signallers. The mutex is recursive:
// the channel's response callback holds it while it signals.
#pragma once

#include "opcua_encodeableobject.h"
#include "opcua_mutex.h"

struct OpcUa_Channel_Record;
typedef OpcUa_Channel_Record* OpcUa_Channel;

// Service callback of an asynchronous request: (channel, response record or
// NULL, response type or NULL, callback data, status) -> status. The
// callback owns the response and releases it through the given type.
typedef OpcUa_StatusCode (OpcUa_Channel_PfnRequestComplete)(OpcUa_Channel hChannel, OpcUa_Void* pResponse,
                                                            OpcUa_EncodeableType* pResponseType,
                                                            OpcUa_Void* pCallbackData, OpcUa_StatusCode uStatus);

struct OpcUa_AsyncCallState
{
    OpcUa_Channel                     Channel;
    OpcUa_Void*                       CreatorData1;  // stored, not read
    OpcUa_Void*                       CreatorData2;  // stored, not read
    OpcUa_Void*                       Response;      // decoded response, or the token block of a connect
    OpcUa_EncodeableType*             ResponseType;
    OpcUa_StatusCode                  Status;        // BadWaitingForResponse until signalled
    OpcUa_Boolean                     Completed;     // set once by the first signal
    OpcUa_Boolean                     Abandoned;     // the waiter gave up; the completer frees the state
    OpcUa_Mutex                       Mutex;         // guards every field above
    OpcUa_Semaphore                   WaitSemaphore; // initial 0, maximum 1
    OpcUa_Channel_PfnRequestComplete* Callback;      // asynchronous requests only
    OpcUa_Void*                       CallbackData;
};

// A new pending state for the channel. *ppState is set NULL first.
// BadInvalidArgument: NULL channel or ppState; BadOutOfMemory or the mutex's
// or semaphore's failure, with nothing left behind.
[[nodiscard]] OpcUa_StatusCode OpcUa_AsyncCallState_Create(OpcUa_Channel hChannel, OpcUa_Void* pRequestData,
                                                           OpcUa_Void* pRequestTypeData,
                                                           OpcUa_AsyncCallState** ppState);

// Deletes the mutex and the semaphore, frees the record and sets *ppState
// NULL. The response is not released. NULL or *ppState NULL: nothing. No
// other thread may still use the state.
OpcUa_Void OpcUa_AsyncCallState_Delete(OpcUa_AsyncCallState** ppState);

// Waits until the state is signalled or `msecTimeout` ms have passed (0: no
// limit; 0xFFFFFFFF: the platform's infinite wait). Returns the signalled
// status with its flag bits cleared, BadTimeout when the time ran out (Status
// then holds BadOperationAbandoned), or the semaphore's Bad failure.
// BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_AsyncCallState_WaitForCompletion(OpcUa_AsyncCallState* pState,
                                                                      OpcUa_UInt32 msecTimeout);

// Stores the status, marks the state completed and wakes the waiter. Only the
// first signal wakes; a later one stores its status and reports the post's
// failure (BadTooManyPosts). BadInvalidArgument for NULL; else the post's
// result with its flag bits cleared.
[[nodiscard]] OpcUa_StatusCode OpcUa_AsyncCallState_SignalCompletion(OpcUa_AsyncCallState* pState,
                                                                     OpcUa_StatusCode uStatus);
