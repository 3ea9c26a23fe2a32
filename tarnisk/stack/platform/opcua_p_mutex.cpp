/*
 * Wraps a pthread recursive mutex in a record allocated by the platform allocator. Create sets the
 * attributes to recursive, initialises the mutex and hands the record out; Delete destroys and
 * frees it; Lock and Unlock pass through, and all three ignore a null handle.
 */
#include "opcua_p_mutex.h"

#include <pthread.h>

#include "opcua_p_memory.h"

struct OpcUa_P_MutexRecord
{
    pthread_mutex_t mutex;
};

OpcUa_StatusCode OpcUa_P_Mutex_Create(OpcUa_Mutex* phMutex)
{
    OpcUa_ReturnErrorIfArgumentNull(phMutex);
    auto* record = static_cast<OpcUa_P_MutexRecord*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_P_MutexRecord)));
    OpcUa_ReturnErrorIfAllocFailed(record);
    pthread_mutexattr_t attributes;
    bool made = pthread_mutexattr_init(&attributes) == 0;
    if (made)
    {
        // The attributes are destroyed right after use whether or not init succeeded; an
        // initialised mutex keeps its recursive type without them.
        made = pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE) == 0 &&
               pthread_mutex_init(&record->mutex, &attributes) == 0;
        pthread_mutexattr_destroy(&attributes);
    }
    if (!made)
    {
        // On any failure the record is freed and *phMutex stays unchanged.
        OpcUa_P_Memory_Free(record);
        return OpcUa_BadInternalError;
    }
    *phMutex = record;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Mutex_Delete(OpcUa_Mutex* phMutex)
{
    if (phMutex == nullptr || *phMutex == nullptr)
    {
        return;
    }
    // The mutex lives inside the record, so it is destroyed before the record is freed.
    pthread_mutex_destroy(&(*phMutex)->mutex);
    OpcUa_P_Memory_Free(*phMutex);
    *phMutex = nullptr;
}

OpcUa_Void OpcUa_P_Mutex_Lock(OpcUa_Mutex hMutex)
{
    if (hMutex != nullptr)
    {
        pthread_mutex_lock(&hMutex->mutex);
    }
}

OpcUa_Void OpcUa_P_Mutex_Unlock(OpcUa_Mutex hMutex)
{
    if (hMutex != nullptr)
    {
        pthread_mutex_unlock(&hMutex->mutex);
    }
}
