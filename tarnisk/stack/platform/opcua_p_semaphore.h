// Counting semaphore with a maximum count. Thread-safe; timed waits run
// against a monotonic clock.
#pragma once

#include "opcua_statuscodes.h"

struct OpcUa_P_SemaphoreRecord;
typedef OpcUa_P_SemaphoreRecord* OpcUa_Semaphore;

// Creates a semaphore holding `initialCount` with ceiling `maximumCount`.
// *phSemaphore is set NULL first. BadInvalidArgument: NULL phSemaphore,
// maximum 0 or maximum below initial. BadOutOfMemory / BadInternalError when
// it cannot be made. The caller owns the semaphore.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Semaphore_Create(OpcUa_Semaphore* phSemaphore, OpcUa_UInt32 initialCount,
                                                        OpcUa_UInt32 maximumCount);

// Destroys the semaphore and sets *phSemaphore NULL; NULL or NULL handle:
// nothing. No thread may wait on it any more.
OpcUa_Void OpcUa_P_Semaphore_Delete(OpcUa_Semaphore* phSemaphore);

// Waits without limit until the count is above 0, then lowers it by one.
// BadInvalidArgument for NULL; Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Semaphore_Wait(OpcUa_Semaphore hSemaphore);

// As Wait, giving up after `msecTimeout` ms: GoodNonCriticalTimeout (Good
// severity) when the time ran out, the count unchanged. 0 ms tests once;
// OPCUA_P_SEMAPHORE_INFINITE waits without end, as Wait.
inline constexpr OpcUa_UInt32 OPCUA_P_SEMAPHORE_INFINITE = 0xFFFFFFFFu;
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Semaphore_TimedWait(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 msecTimeout);

// Raises the count by `count` and wakes waiters. BadInvalidArgument for NULL
// or count 0; BadTooManyPosts when the count would pass the maximum (the
// count is then unchanged). Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Semaphore_Post(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 count);
