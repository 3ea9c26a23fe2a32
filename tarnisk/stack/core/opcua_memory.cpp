/*
 * Forwards each allocation, free and bounded copy call unchanged to its platform memory function,
 * so all memory traffic of the core passes through one place.
 */
#include "opcua_memory.h"

#include "opcua_p_memory.h"

OpcUa_Void* OpcUa_Memory_Alloc(OpcUa_UInt32 size)
{
    return OpcUa_P_Memory_Alloc(size);
}

OpcUa_Void* OpcUa_Memory_ReAlloc(OpcUa_Void* block, OpcUa_UInt32 size)
{
    return OpcUa_P_Memory_ReAlloc(block, size);
}

OpcUa_Void OpcUa_Memory_Free(OpcUa_Void* block)
{
    OpcUa_P_Memory_Free(block);
}

OpcUa_Void OpcUa_Memory_FreeSized(OpcUa_Void* block, OpcUa_UInt32 size)
{
    OpcUa_P_Memory_FreeSized(block, size);
}

OpcUa_StatusCode OpcUa_Memory_MemCpy(OpcUa_Void* destination, OpcUa_UInt32 destinationSize, const OpcUa_Void* source,
                                     OpcUa_UInt32 count)
{
    return OpcUa_P_Memory_MemCpy(destination, destinationSize, source, count);
}
