// Recursive mutex of the platform layer. The thread that holds a mutex may
// lock it again and must unlock it as often. A NULL handle stands for no
// mutex at all: locking and unlocking it do nothing (the timer clean-up
// relies on this after it has deleted its mutex). Not fair.
#pragma once

#include "opcua_statuscodes.h"

struct OpcUa_P_MutexRecord;
typedef OpcUa_P_MutexRecord* OpcUa_Mutex;

// Creates a new unlocked recursive mutex into *phMutex (a value already
// there is overwritten, not deleted). BadInvalidArgument for a NULL
// phMutex; BadOutOfMemory or BadInternalError when the mutex cannot be
// made, *phMutex then unchanged. The caller owns the mutex and deletes it.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Mutex_Create(OpcUa_Mutex* phMutex);

// Destroys and frees the mutex in *phMutex and sets *phMutex NULL. NULL
// phMutex or NULL handle: nothing. The mutex must not be held.
OpcUa_Void OpcUa_P_Mutex_Delete(OpcUa_Mutex* phMutex);

// Enters the mutex, blocking while another thread holds it. NULL: nothing.
OpcUa_Void OpcUa_P_Mutex_Lock(OpcUa_Mutex hMutex);

// Leaves the mutex once; only its holder may call. NULL: nothing.
OpcUa_Void OpcUa_P_Mutex_Unlock(OpcUa_Mutex hMutex);
