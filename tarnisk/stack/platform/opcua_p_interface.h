// The platform layer's contract: everything the stack core, the transports
// and the client call of the operating system goes through the functions
// declared by the headers included here, each of which states for every
// function what it does, what holds on success and on failure (out
// parameters included), who owns each buffer and how it may be used from
// several threads.
//
// Rules common to the whole layer:
//  - Status-returning functions report Good (possibly a Good-severity signal
//    such as GoodNonCriticalTimeout) or a Bad code of opcua_statuscodes.def;
//    a missing required argument is BadInvalidArgument, a failed allocation
//    BadOutOfMemory. No function throws or ends the process on bad input.
//  - Memory handed out by the layer comes from OpcUa_P_Memory_Alloc and is
//    freed by the caller with OpcUa_P_Memory_Free, unless stated otherwise.
//  - Out parameters are set to NULL or 0 first where a function says so;
//    otherwise they are written only on success.
//  - Handles (mutex, semaphore, thread) are opaque and owned by their
//    creator, who deletes them.
#pragma once

#include "opcua_p_types.h"
#include "opcua_statuscodes.h"
#include "opcua_p_memory.h"
#include "opcua_p_string.h"
#include "opcua_p_utilities.h"
#include "opcua_p_mutex.h"
#include "opcua_p_semaphore.h"
#include "opcua_p_thread.h"
#include "opcua_p_timer.h"
#include "opcua_p_datetime.h"
#include "opcua_p_guid.h"
#include "opcua_p_url.h"
#include "opcua_p_trace.h"
#include "opcua_p_binary.h"
#include "opcua_p_buildinfo.h"
#include "opcua_p_startup.h"
#include "opcua_p_socket.h"
#include "opcua_p_cryptofactory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_pki.h"
