/*
 * Core-layer wrappers for mutexes and semaphores: every function passes its arguments straight to
 * the OpcUa_P_ platform function of the same shape and returns that result unchanged, adding no
 * checks of its own. Create and Delete take the handle's address, while Lock, Unlock, Wait,
 * TimedWait and Post take the handle itself.
 */
#include "opcua_mutex.h"

OpcUa_StatusCode OpcUa_Mutex_Create(OpcUa_Mutex* phMutex) { return OpcUa_P_Mutex_Create(phMutex); }
OpcUa_Void OpcUa_Mutex_Delete(OpcUa_Mutex* phMutex) { OpcUa_P_Mutex_Delete(phMutex); }
OpcUa_Void OpcUa_Mutex_Lock(OpcUa_Mutex hMutex) { OpcUa_P_Mutex_Lock(hMutex); }
OpcUa_Void OpcUa_Mutex_Unlock(OpcUa_Mutex hMutex) { OpcUa_P_Mutex_Unlock(hMutex); }

OpcUa_StatusCode OpcUa_Semaphore_Create(OpcUa_Semaphore* phSemaphore, OpcUa_UInt32 initialCount,
                                        OpcUa_UInt32 maximumCount)
{
    return OpcUa_P_Semaphore_Create(phSemaphore, initialCount, maximumCount);
}
OpcUa_Void OpcUa_Semaphore_Delete(OpcUa_Semaphore* phSemaphore) { OpcUa_P_Semaphore_Delete(phSemaphore); }
OpcUa_StatusCode OpcUa_Semaphore_Wait(OpcUa_Semaphore hSemaphore) { return OpcUa_P_Semaphore_Wait(hSemaphore); }
OpcUa_StatusCode OpcUa_Semaphore_TimedWait(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 msecTimeout)
{
    return OpcUa_P_Semaphore_TimedWait(hSemaphore, msecTimeout);
}
OpcUa_StatusCode OpcUa_Semaphore_Post(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 count)
{
    return OpcUa_P_Semaphore_Post(hSemaphore, count);
}
