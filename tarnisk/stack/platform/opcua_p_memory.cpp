#include "opcua_p_memory.h"

#include <malloc.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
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
#include <sanitizer/common_interface_defs.h>
#endif

// Frees are checked under AddressSanitizer (cached blocks are poisoned) and
// in debug builds (cached blocks carry a mark); release builds keep the
// cache's speed and check nothing.
#if KV_ASAN || !defined(NDEBUG)
#define KV_CHECK_FREES 1
#else
#define KV_CHECK_FREES 0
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

// A per-thread cache of freed small blocks in front of malloc. A decoded
// message is up to tens of thousands of small blocks (one per string) freed
// together by its clear; handed to malloc, those frees and the allocations
// of the next message cost more than the decoding itself (malloc's own
// per-thread cache keeps a handful per size, and its fast bins are merged
// and split again whenever a large block such as the element array is
// freed). The blocks kept are ordinary malloc blocks, so any block may still
// be freed with free() and this allocator may free any malloc block. Each
// size class is a stack of block pointers: taking a block reads only the
// stack, not the (cold) block, and under AddressSanitizer a kept block is
// poisoned whole, so a use after free is still reported, while the stacks
// keep the blocks visible to the leak checker.
//
// Bounds: blocks of at most kCacheLargest usable bytes, at most kCacheBytes
// usable bytes kept per thread, plus the stacks (8 bytes a slot; a size's
// slots number at most 64 or twice the most blocks it held at once); emptied
// by OpcUa_P_Memory_ReleaseCache and when the thread ends.
constexpr size_t kCacheLargest = 2048;     // usable bytes
constexpr size_t kCacheClasses = kCacheLargest / 16 + 1;
constexpr size_t kCacheBytes = 1024 * 1024; // per thread

struct SizeClass
{
    void** slots;
    OpcUa_UInt32 count;
    OpcUa_UInt32 capacity;
};

enum class CacheState : unsigned char
{
    Unused, // nothing kept yet: the thread-end hook is not registered
    Live,
    Ended   // the thread's hook has run: frees go straight to malloc
};

// Trivially constructed and destroyed, so that reaching it is a plain
// thread-local access; CacheOwner below empties it when the thread ends.
struct BlockCache
{
    SizeClass cls[kCacheClasses];
    size_t bytes;
    CacheState state;
};

thread_local BlockCache t_cache;

// The usable size of every block of class k (usable / 16 == k).
constexpr size_t ClassUsable(size_t k)
{
    return k * 16 + 8;
}

#if KV_CHECK_FREES && !KV_ASAN
// The mark a debug build leaves in the first word of each block it keeps:
// the block's own address scrambled, which live data next to never holds.
// The cache clears it when it hands the block out or back to the heap.
constexpr std::uintptr_t kCachedMark = 0x5EC0DEDB10C4F4EEu;

std::uintptr_t MarkOf(const void* block)
{
    return reinterpret_cast<std::uintptr_t>(block) ^ kCachedMark;
}

// Whether the calling thread's cache keeps `block`. Asked only when the
// block carries the mark, so that a live block whose data happens to equal
// it is never taken for a freed one.
bool KeptHere(const void* block)
{
    const BlockCache& c = t_cache;
    for (size_t k = 0; k < kCacheClasses; ++k)
    {
        const SizeClass& sc = c.cls[k];
        for (OpcUa_UInt32 i = 0; i < sc.count; ++i)
        {
            if (sc.slots[i] == block)
            {
                return true;
            }
        }
    }
    return false;
}
#endif

// Called when the cache keeps a block and when it hands one out again.
void MarkCached(void* block, size_t usable)
{
#if KV_ASAN
    ASAN_POISON_MEMORY_REGION(block, usable);
#elif KV_CHECK_FREES
    (void)usable;
    *static_cast<std::uintptr_t*>(block) = MarkOf(block);
#else
    (void)block;
    (void)usable;
#endif
}

void UnmarkCached(void* block, size_t usable)
{
#if KV_ASAN
    ASAN_UNPOISON_MEMORY_REGION(block, usable);
#elif KV_CHECK_FREES
    (void)usable;
    *static_cast<std::uintptr_t*>(block) = 0;
#else
    (void)block;
    (void)usable;
#endif
}

// Ends the process at a free or resize of a block that is not in use: under
// AddressSanitizer one a cache keeps or the heap already has back (its
// memory is poisoned either way), in a debug build one the calling thread's
// cache keeps (marked, and found in the cache). Freed, such a block would
// otherwise sit in the cache twice; resized, the heap would take it back
// while the cache still keeps it; either way it would be handed out twice.
// `misuse` ends the report ("freed twice").
void CheckNotFreed([[maybe_unused]] const char* function, [[maybe_unused]] void* block,
                   [[maybe_unused]] const char* misuse = "freed twice")
{
#if KV_CHECK_FREES
#if KV_ASAN
    const bool freed = __asan_address_is_poisoned(block) != 0;
#else
    const bool freed = *static_cast<const std::uintptr_t*>(block) == MarkOf(block) && KeptHere(block);
#endif
    if (freed)
    {
        std::fprintf(stderr, "%s: block %p %s\n", function, block, misuse);
#if KV_ASAN
        __sanitizer_print_stack_trace();
#endif
        std::abort();
    }
#endif
}

void ReleaseAll(BlockCache& c)
{
    for (size_t k = 0; k < kCacheClasses; ++k)
    {
        SizeClass& sc = c.cls[k];
        for (OpcUa_UInt32 i = 0; i < sc.count; ++i)
        {
            UnmarkCached(sc.slots[i], ClassUsable(k));
            std::free(sc.slots[i]);
        }
        std::free(static_cast<void*>(sc.slots));
        sc = SizeClass{};
    }
    c.bytes = 0;
}

struct CacheOwner
{
    void Arm() {}
    ~CacheOwner()
    {
        ReleaseAll(t_cache);
        t_cache.state = CacheState::Ended;
    }
};

thread_local CacheOwner t_owner;

// How the heap sizes its blocks, found once by asking it about a few
// requests: glibc's rule (16-byte steps of at least 24 usable bytes), the
// exact requested size (the sanitizers' heaps), or another rule, under which
// a freed block's size is always asked for.
enum class SizeRule
{
    Glibc,
    Exact,
    Other
};

size_t GlibcUsable(size_t size)
{
    size_t chunk = (size + sizeof(size_t) + 15) & ~static_cast<size_t>(15);
    return (chunk < 32 ? 32 : chunk) - sizeof(size_t);
}

[[gnu::noinline, gnu::cold]] SizeRule DetectSizeRule()
{
    bool glibc = true;
    bool exact = true;
    for (size_t size : {1, 8, 24, 25, 100, 1000, 2040})
    {
        void* p = std::malloc(size);
        if (p == nullptr)
        {
            return SizeRule::Other;
        }
        size_t usable = malloc_usable_size(p);
        std::free(p);
        glibc = glibc && usable == GlibcUsable(size);
        exact = exact && usable == size;
    }
    return glibc ? SizeRule::Glibc : exact ? SizeRule::Exact : SizeRule::Other;
}

// 0 until the rule is known, then the rule + 1. Threads that find it at the
// same time find the same rule.
std::atomic<unsigned char> g_sizeRule{0};

inline SizeRule HeapSizeRule()
{
    unsigned char r = g_sizeRule.load(std::memory_order_relaxed);
    if (r == 0)
    {
        r = static_cast<unsigned char>(static_cast<unsigned char>(DetectSizeRule()) + 1);
        g_sizeRule.store(r, std::memory_order_relaxed);
    }
    return static_cast<SizeRule>(r - 1);
}

// The usable size the heap gives a request of `size` bytes (size > 0), as far
// as the cache relies on it: a block kept in the class of that size has at
// least that many usable bytes. Under the exact rule only a block of exactly
// the requested size is reused, so sanitizers still see overflows exactly.
size_t UsableFor(size_t size)
{
    return HeapSizeRule() == SizeRule::Exact ? size : GlibcUsable(size);
}

// The class of blocks of `usable` bytes, or 0 when such blocks are not kept.
size_t ClassOf(size_t usable)
{
    if (usable > kCacheLargest || usable < ClassUsable(1) || (usable - 8) % 16 != 0)
    {
        return 0;
    }
    return usable / 16;
}

void* TakeCached(size_t size)
{
    if (size > kCacheLargest)
    {
        return nullptr;
    }
    size_t k = ClassOf(UsableFor(size));
    BlockCache& c = t_cache;
    SizeClass& sc = c.cls[k];
    if (k == 0 || sc.count == 0)
    {
        return nullptr;
    }
    void* b = sc.slots[--sc.count];
    c.bytes -= ClassUsable(k);
    UnmarkCached(b, ClassUsable(k));
    return b;
}

// Room for one more block in sc (of blocks of `usable` bytes); false when the
// stack cannot grow.
bool MakeRoom(SizeClass& sc, size_t usable)
{
    if (sc.count < sc.capacity)
    {
        return true;
    }
    size_t most = kCacheBytes / usable;
    size_t grown = sc.capacity == 0 ? 64 : static_cast<size_t>(sc.capacity) * 2;
    grown = grown < most ? grown : most;
    if (grown <= sc.count)
    {
        return false;
    }
    void* slots = std::realloc(static_cast<void*>(sc.slots), grown * sizeof(void*));
    if (slots == nullptr)
    {
        return false;
    }
    sc.slots = static_cast<void**>(slots);
    sc.capacity = static_cast<OpcUa_UInt32>(grown);
    return true;
}

// Keeps a block whose usable size is at least `usable`; false when the cache
// does not take it (the caller frees it then).
bool KeepCached(void* block, size_t usable)
{
    size_t k = ClassOf(usable);
    BlockCache& c = t_cache;
    if (k == 0 || c.bytes + ClassUsable(k) > kCacheBytes)
    {
        return false;
    }
    if (c.state != CacheState::Live)
    {
        if (c.state == CacheState::Ended)
        {
            return false;
        }
        t_owner.Arm(); // registers the thread-end hook
        c.state = CacheState::Live;
    }
    SizeClass& sc = c.cls[k];
    if (!MakeRoom(sc, ClassUsable(k)))
    {
        return false;
    }
    sc.slots[sc.count++] = block;
    c.bytes += ClassUsable(k);
    MarkCached(block, ClassUsable(k));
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
    if (block != nullptr)
    {
        CheckNotFreed(__func__, block, "resized after it was freed");
    }
    if (NextAllocationFails())
    {
        return nullptr;
    }
    return std::realloc(block, size == 0 ? 1 : size);
}

OpcUa_Void OpcUa_P_Memory_Free(OpcUa_Void* block)
{
    if (block == nullptr)
    {
        return;
    }
    CheckNotFreed(__func__, block);
    if (!KeepCached(block, malloc_usable_size(block)))
    {
        std::free(block);
    }
}

OpcUa_Void OpcUa_P_Memory_FreeSized(OpcUa_Void* block, OpcUa_UInt32 size)
{
    if (block == nullptr)
    {
        return;
    }
#if KV_CHECK_FREES
    CheckNotFreed(__func__, block);
    // A size beyond the block's would hand it out later for requests it
    // cannot hold (and unpoison past its end): stop at the faulty caller.
    if (size > malloc_usable_size(block))
    {
        std::fprintf(stderr, "%s: %u bytes given for a block of %zu\n", __func__, size, malloc_usable_size(block));
#if KV_ASAN
        __sanitizer_print_stack_trace();
#endif
        std::abort();
    }
#endif
    // Under a known rule a block of `size` bytes has at least UsableFor(size)
    // usable bytes (a cached block handed out for that size exactly that
    // many); under another the heap is asked.
    if (HeapSizeRule() == SizeRule::Other)
    {
        OpcUa_P_Memory_Free(block);
        return;
    }
    if (size == 0 || size > kCacheLargest || !KeepCached(block, UsableFor(size)))
    {
        std::free(block);
    }
}

OpcUa_Void OpcUa_P_Memory_ReleaseCache()
{
    ReleaseAll(t_cache);
}

OpcUa_UInt32 OpcUa_P_Memory_GetCachedBytes()
{
    return static_cast<OpcUa_UInt32>(t_cache.bytes);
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
