// Memory front end of the stack core: every allocation of the core goes
// through these, which forward to the platform allocator (opcua_p_memory.h).
// Thread-safe.
#pragma once

#include "opcua_statuscodes.h"

// New uninitialised block or NULL. The caller owns it.
OpcUa_Void* OpcUa_Memory_Alloc(OpcUa_UInt32 size);
// Resized block or NULL (the old block then stays valid and owned).
OpcUa_Void* OpcUa_Memory_ReAlloc(OpcUa_Void* block, OpcUa_UInt32 size);
// Frees; NULL is ignored.
OpcUa_Void OpcUa_Memory_Free(OpcUa_Void* block);
// Frees a block allocated with `size` bytes (or more) without asking the
// heap for its size; NULL is ignored.
OpcUa_Void OpcUa_Memory_FreeSized(OpcUa_Void* block, OpcUa_UInt32 size);
// Bounded copy: BadInvalidArgument for a NULL pointer, BadOutOfRange when
// count exceeds destinationSize (the destination is then zero-filled), Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_Memory_MemCpy(OpcUa_Void* destination, OpcUa_UInt32 destinationSize,
                                                   const OpcUa_Void* source, OpcUa_UInt32 count);
