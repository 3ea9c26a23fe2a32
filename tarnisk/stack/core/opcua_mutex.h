// Mutex and semaphore front ends of the stack core: each forwards to the
// platform function of the same name (opcua_p_mutex.h, opcua_p_semaphore.h)
// and has its contract.
#pragma once

#include "opcua_p_mutex.h"
#include "opcua_p_semaphore.h"

[[nodiscard]] OpcUa_StatusCode OpcUa_Mutex_Create(OpcUa_Mutex* phMutex);
OpcUa_Void OpcUa_Mutex_Delete(OpcUa_Mutex* phMutex);
OpcUa_Void OpcUa_Mutex_Lock(OpcUa_Mutex hMutex);
OpcUa_Void OpcUa_Mutex_Unlock(OpcUa_Mutex hMutex);

[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_Create(OpcUa_Semaphore* phSemaphore, OpcUa_UInt32 initialCount,
                                                      OpcUa_UInt32 maximumCount);
OpcUa_Void OpcUa_Semaphore_Delete(OpcUa_Semaphore* phSemaphore);
[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_Wait(OpcUa_Semaphore hSemaphore);
[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_TimedWait(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 msecTimeout);
[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_Post(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 count);
