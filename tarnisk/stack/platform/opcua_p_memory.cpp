#include "opcua_p_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {

// Allocation number (1-based) that fails next; 0 when the seam is disarmed.
std::atomic<OpcUa_UInt64> g_failAt{0};
std::atomic<bool> g_failAll{false};
std::atomic<OpcUa_UInt64> g_allocations{0};

// Counts one allocation and tells whether the seam makes it fail.
bool NextAllocationFails()
{
    OpcUa_UInt64 number = g_allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    OpcUa_UInt64 failAt = g_failAt.load(std::memory_order_relaxed);
    if (failAt == 0)
    {
        return false;
    }
    if (g_failAll.load(std::memory_order_relaxed))
    {
        return number >= failAt;
    }
    return number == failAt;
}

} // namespace

OpcUa_Void* OpcUa_P_Memory_Alloc(OpcUa_UInt32 size)
{
    if (NextAllocationFails())
    {
        return nullptr;
    }
    // malloc(0) may answer NULL, which would read as a failure.
    return std::malloc(size == 0 ? 1 : size);
}

OpcUa_Void* OpcUa_P_Memory_ReAlloc(OpcUa_Void* block, OpcUa_UInt32 size)
{
    if (NextAllocationFails())
    {
        return nullptr;
    }
    return std::realloc(block, size == 0 ? 1 : size);
}

OpcUa_Void OpcUa_P_Memory_Free(OpcUa_Void* block)
{
    std::free(block);
}

OpcUa_StatusCode OpcUa_P_Memory_MemCpy(OpcUa_Void* destination, OpcUa_UInt32 destinationSize,
                                       const OpcUa_Void* source, OpcUa_UInt32 count)
{
    if (destination == nullptr || source == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (count > destinationSize)
    {
        std::memset(destination, 0, destinationSize);
        return OpcUa_BadOutOfRange;
    }
    if (count > 0)
    {
        std::memmove(destination, source, count);
    }
    return OpcUa_Good;
}

OpcUa_Void OpcUa_P_Memory_Cleanse(OpcUa_Void* block, OpcUa_UInt32 size)
{
    if (block != nullptr && size > 0)
    {
        explicit_bzero(block, size);
    }
}

OpcUa_Void OpcUa_P_Memory_SetFailingAllocation(OpcUa_UInt32 n, OpcUa_Boolean failAllFromN)
{
    if (n == 0)
    {
        g_failAt.store(0, std::memory_order_relaxed);
        g_failAll.store(false, std::memory_order_relaxed);
        return;
    }
    g_failAll.store(failAllFromN != OpcUa_False, std::memory_order_relaxed);
    g_failAt.store(g_allocations.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

OpcUa_UInt64 OpcUa_P_Memory_GetAllocationCount()
{
    return g_allocations.load(std::memory_order_relaxed);
}
