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

// Scoped holder of a mutex: locks it when made and unlocks it when it goes
// out of scope. The mutex must outlive the holder. Not copyable.
class OpcUa_MutexHolder
{
 public:
    explicit OpcUa_MutexHolder(OpcUa_Mutex hMutex) : mutex_(hMutex) { OpcUa_Mutex_Lock(mutex_); }
    ~OpcUa_MutexHolder() { OpcUa_Mutex_Unlock(mutex_); }
    OpcUa_MutexHolder(const OpcUa_MutexHolder&) = delete;
    OpcUa_MutexHolder& operator=(const OpcUa_MutexHolder&) = delete;

 private:
    OpcUa_Mutex mutex_;
};

[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_Create(OpcUa_Semaphore* phSemaphore, OpcUa_UInt32 initialCount,
                                                      OpcUa_UInt32 maximumCount);
OpcUa_Void OpcUa_Semaphore_Delete(OpcUa_Semaphore* phSemaphore);
[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_Wait(OpcUa_Semaphore hSemaphore);
[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_TimedWait(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 msecTimeout);
[[nodiscard]] OpcUa_StatusCode OpcUa_Semaphore_Post(OpcUa_Semaphore hSemaphore, OpcUa_UInt32 count);
