// Platform memory: the one place the stack allocates from. Every block the
// stack hands around was allocated here and is freed with
// OpcUa_P_Memory_Free. All functions are thread-safe.
#pragma once

#include "opcua_statuscodes.h"

// A new uninitialised block of `size` bytes (a size of 0 still gives a
// distinct block), or NULL when the heap is exhausted or the test seam below
// makes this allocation fail. The caller owns the block.
OpcUa_Void* OpcUa_P_Memory_Alloc(OpcUa_UInt32 size);

// Resizes `block` (NULL allocates) keeping its contents up to the smaller
// size. NULL on failure; the old block then stays valid and owned by the
// caller. Counts as an allocation for the test seam. A block already freed
// is checked as OpcUa_P_Memory_Free checks one freed twice, and ends the
// process with "OpcUa_P_Memory_ReAlloc: block <address> resized after it
// was freed".
OpcUa_Void* OpcUa_P_Memory_ReAlloc(OpcUa_Void* block, OpcUa_UInt32 size);

// Frees a block of this allocator; NULL is ignored. Small blocks go to a
// per-thread cache that serves later allocations of the same thread: at most
// 1 MiB of blocks of up to 2 KiB per thread (and an index of under 16 bytes
// per block held at the peak), emptied by OpcUa_P_Memory_ReleaseCache and
// when the thread ends. A block may be freed on any thread.
// Under AddressSanitizer and in debug builds, a block freed twice (under
// AddressSanitizer kept by any thread's cache or already back in the heap;
// in a debug build kept by the calling thread's cache) ends the process at
// this call with "OpcUa_P_Memory_Free: block <address> freed twice"
// (AddressSanitizer adds the call's stack); release builds do not check.
OpcUa_Void OpcUa_P_Memory_Free(OpcUa_Void* block);

// OpcUa_P_Memory_Free of a block whose size the caller knows, without asking
// the heap for it. `size` must be the size the block was allocated (or last
// resized) with, or smaller; 0 frees it straight to the heap. Checked as
// OpcUa_P_Memory_Free, and a size beyond the block's ends the process with
// "OpcUa_P_Memory_FreeSized: <size> bytes given for a block of <usable>".
OpcUa_Void OpcUa_P_Memory_FreeSized(OpcUa_Void* block, OpcUa_UInt32 size);

// Hands the blocks the calling thread's cache keeps back to the heap (the
// platform's shut-down does, so that nothing the stack allocated stays held
// after it).
OpcUa_Void OpcUa_P_Memory_ReleaseCache();

// Usable bytes the calling thread's cache holds now (for tests and
// benchmarks that check that memory in use comes back).
OpcUa_UInt32 OpcUa_P_Memory_GetCachedBytes();

// Size-bounded copy of `count` bytes (the areas may overlap).
// BadInvalidArgument: destination or source NULL (nothing written).
// BadOutOfRange: count above destinationSize; the destination's
// destinationSize bytes are then zero-filled. Good otherwise.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Memory_MemCpy(OpcUa_Void* destination,
                                                     OpcUa_UInt32 destinationSize,
                                                     const OpcUa_Void* source,
                                                     OpcUa_UInt32 count);

// Overwrites `size` bytes with zeros in a way the compiler may not drop
// (for secret key bytes before they are freed). NULL is ignored.
OpcUa_Void OpcUa_P_Memory_Cleanse(OpcUa_Void* block, OpcUa_UInt32 size);

// Test seam: arms the allocator so that the n-th allocation from now
// (OpcUa_P_Memory_Alloc or OpcUa_P_Memory_ReAlloc, counted across all threads,
// n = 1 the very next one) fails; every later one succeeds again.
// n = 0 disarms. With `failAllFromN` set, every allocation from the n-th on
// fails until disarmed.
OpcUa_Void OpcUa_P_Memory_SetFailingAllocation(OpcUa_UInt32 n, OpcUa_Boolean failAllFromN = OpcUa_False);

// Number of allocations the calling thread has made (for tests that sweep
// the seam over every allocation of an operation run on their own thread).
// Counting costs a plain add per allocation; the seam's count across threads
// runs only while it is armed.
OpcUa_UInt64 OpcUa_P_Memory_GetAllocationCount();
