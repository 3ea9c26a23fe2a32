#include "opcua_p_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

// AddressSanitizer: g++ defines __SANITIZE_ADDRESS__, clang answers
// __has_feature(address_sanitizer).
#if defined(__SANITIZE_ADDRESS__)
#define KV_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_ASAN 1
#endif
#endif
#ifndef KV_ASAN
#define KV_ASAN 0
#endif
#if KV_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// The failure seam counts allocations across all threads only while it is
// armed: the locked add of a shared counter would otherwise cost every
// allocation of every decode. Each thread counts its own allocations with a
// plain add (OpcUa_P_Memory_GetAllocationCount).
// Allocation number (1-based, among those counted while armed) that fails
// next; 0 when the seam is disarmed.
std::atomic<OpcUa_UInt64> g_failAt{0};
std::atomic<bool> g_failAll{false};
std::atomic<OpcUa_UInt64> g_armedAllocations{0};
thread_local OpcUa_UInt64 t_allocations = 0;

// Counts one allocation and tells whether the seam makes it fail.
bool NextAllocationFails()
{
    ++t_allocations;
    OpcUa_UInt64 failAt = g_failAt.load(std::memory_order_relaxed);
    if (failAt == 0)
    {
        return false;
    }
    OpcUa_UInt64 number = g_armedAllocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (g_failAll.load(std::memory_order_relaxed))
    {
        return number >= failAt;
    }
    return number == failAt;
}

// A small per-thread cache of freed blocks in front of malloc. A decoded
// message is hundreds of small blocks (one per string) freed together; that
// many exceeds malloc's own per-thread cache, and the frees and allocations
// beyond it cost several times the rest of the decoding. The blocks kept are
// ordinary malloc blocks (so any block may still be freed with free() and
// this function may free any malloc block); they are sorted by their usable
// size, so a block handed out again is exactly what malloc would return for
// the request. Bounded per size and per thread; emptied when the thread
// ends. Under AddressSanitizer a kept block is poisoned (all but its link to
// the next one), so a use after free is still reported.
constexpr size_t kCacheLargest = 2048;                 // usable bytes
constexpr size_t kCacheClasses = kCacheLargest / 16 + 1;
constexpr OpcUa_UInt32 kCachePerClass = 256;
constexpr size_t kCacheBytes = 256 * 1024;             // per thread

struct CachedBlock
{
    CachedBlock* next;
};

struct BlockCache
{
    CachedBlock* head[kCacheClasses] = {};
    OpcUa_UInt32 count[kCacheClasses] = {};
    size_t bytes = 0;
    bool alive = true;

    ~BlockCache()
    {
        alive = false;
        for (CachedBlock*& h : head)
        {
            while (h != nullptr)
            {
                Unpoison(h, malloc_usable_size(h));
                CachedBlock* next = h->next;
                std::free(h);
                h = next;
            }
        }
    }

    // The link to the next kept block stays unpoisoned: the leak checker
    // does not read poisoned memory, and would report every block behind the
    // first one of a size as leaked while the thread runs.
    static void Poison(void* block, size_t usable)
    {
#if KV_ASAN
        ASAN_POISON_MEMORY_REGION(static_cast<char*>(block) + sizeof(CachedBlock), usable - sizeof(CachedBlock));
#else
        (void)block;
        (void)usable;
#endif
    }

    static void Unpoison(void* block, size_t usable)
    {
#if KV_ASAN
        ASAN_UNPOISON_MEMORY_REGION(block, usable);
#else
        (void)block;
        (void)usable;
#endif
    }
};

thread_local BlockCache t_cache;

// The usable size malloc gives a request of `size` bytes (size > 0). Under
// AddressSanitizer the usable size is the requested size, so only a block of
// exactly the requested size is reused there and overflows stay exact.
size_t UsableFor(size_t size)
{
    if (KV_ASAN)
    {
        return size;
    }
    size_t chunk = (size + sizeof(size_t) + 15) & ~static_cast<size_t>(15);
    return (chunk < 32 ? 32 : chunk) - sizeof(size_t);
}

void* TakeCached(size_t size)
{
    if (size > kCacheLargest - sizeof(size_t))
    {
        return nullptr;
    }
    BlockCache& c = t_cache;
    size_t usable = UsableFor(size);
    if ((usable - 8) % 16 != 0)
    {
        return nullptr;
    }
    size_t k = usable / 16;
    CachedBlock* b = c.head[k];
    if (b == nullptr)
    {
        return nullptr;
    }
    BlockCache::Unpoison(b, usable);
    c.head[k] = b->next;
    --c.count[k];
    c.bytes -= usable;
    return b;
}

bool KeepCached(void* block)
{
    BlockCache& c = t_cache;
    size_t usable = malloc_usable_size(block);
    if (!c.alive || usable > kCacheLargest || usable < sizeof(CachedBlock) || (usable - 8) % 16 != 0 ||
        c.bytes + usable > kCacheBytes)
    {
        return false;
    }
    size_t k = usable / 16;
    if (c.count[k] >= kCachePerClass)
    {
        return false;
    }
    auto* b = static_cast<CachedBlock*>(block);
    b->next = c.head[k];
    c.head[k] = b;
    ++c.count[k];
    c.bytes += usable;
    BlockCache::Poison(b, usable);
    return true;
}

} // namespace

OpcUa_Void* OpcUa_P_Memory_Alloc(OpcUa_UInt32 size)
{
    if (NextAllocationFails())
    {
        return nullptr;
    }
    // malloc(0) may answer NULL, which would read as a failure.
    size_t n = size == 0 ? 1 : size;
    if (void* cached = TakeCached(n))
    {
        return cached;
    }
    return std::malloc(n);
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
    if (block != nullptr && !KeepCached(block))
    {
        std::free(block);
    }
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
    g_failAt.store(g_armedAllocations.load(std::memory_order_relaxed) + n, std::memory_order_relaxed);
}

OpcUa_UInt64 OpcUa_P_Memory_GetAllocationCount()
{
    return t_allocations;
}
