/*
 * Keeps a byte stream in one record: the data pointer, the allocated size, how far valid data
 * reaches, a shared read/write position, a growth step and an optional size cap. Initialize or
 * Create sets up the record and stamps it with the check value. Read, Write, Skip and the position
 * and end setters accept only stamped records, and they all move the same Position, so reading
 * right after writing starts at the end of what was written unless SetPosition moves back first.
 * Write is the only call that allocates, and once it has done so the buffer owns the data. Clear
 * zeroes the stamp, and most later calls then fail.
 */
#include "opcua_buffer.h"

#include <cstring>

#include "opcua_memory.h"

namespace {

// Only a record whose stamp Initialize set counts as valid. A record zeroed by Clear, or never
// initialised, fails here, so the accessors reject it before they touch Data.
bool IsValid(const OpcUa_Buffer* b)
{
    return b != nullptr && b->SanityCheck == OpcUa_Buffer_SanityCheck;
}

} // namespace

OpcUa_StatusCode OpcUa_Buffer_Initialize(OpcUa_Buffer* pBuffer, OpcUa_Byte* data, OpcUa_UInt32 endOfData,
                                         OpcUa_UInt32 size, OpcUa_UInt32 maxSize, OpcUa_Boolean freeData)
{
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    // Zeroing first gives Position 0 and a null Data, so an early return below leaves nothing
    // dangling.
    std::memset(pBuffer, 0, sizeof(*pBuffer));
    pBuffer->SanityCheck = OpcUa_Buffer_SanityCheck;
    // Without data there is nothing allocated, but `size` still sets the growth step. For example
    // data NULL and size 256 give Size 0 and BlockSize 256, so the first write of 10 bytes
    // allocates 256.
    pBuffer->Size = data != nullptr ? size : 0;
    pBuffer->EndOfData = endOfData;
    // A zero block size would divide by zero in Write's block count, so it is raised to 1.
    pBuffer->BlockSize = size != 0 ? size : 1;
    pBuffer->MaxSize = maxSize;
    // This check runs against the adjusted Size. With data NULL any endOfData above 0 is rejected,
    // even when size is large.
    if (endOfData > pBuffer->Size)
    {
        pBuffer->EndOfData = 0;
        return OpcUa_BadInvalidArgument;
    }
    pBuffer->Data = data;
    pBuffer->FreeData = freeData;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_Create(OpcUa_Byte* data, OpcUa_UInt32 endOfData, OpcUa_UInt32 size, OpcUa_UInt32 maxSize,
                                     OpcUa_Boolean freeData, OpcUa_Buffer** ppBuffer)
{
    OpcUa_ReturnErrorIfArgumentNull(ppBuffer);
    *ppBuffer = nullptr;
    auto* buffer = static_cast<OpcUa_Buffer*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Buffer)));
    OpcUa_ReturnErrorIfAllocFailed(buffer);
    OpcUa_StatusCode status = OpcUa_Buffer_Initialize(buffer, data, endOfData, size, maxSize, freeData);
    if (OpcUa_IsBad(status))
    {
        // A failed buffer holds nothing of the caller's: free it rather than
        // hand back a record the caller might not delete.
        OpcUa_Memory_Free(buffer);
        return status;
    }
    *ppBuffer = buffer;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_Buffer_Delete(OpcUa_Buffer** ppBuffer)
{
    if (ppBuffer == nullptr || *ppBuffer == nullptr)
    {
        return;
    }
    OpcUa_Buffer_Clear(*ppBuffer);
    OpcUa_Memory_Free(*ppBuffer);
    *ppBuffer = nullptr;
}

OpcUa_Void OpcUa_Buffer_Clear(OpcUa_Buffer* pBuffer)
{
    if (pBuffer == nullptr)
    {
        return;
    }
    // Borrowed data (FreeData false) is left to its owner. Only a block this buffer allocated or
    // was handed with ownership is freed.
    if (pBuffer->FreeData)
    {
        OpcUa_Memory_Free(pBuffer->Data);
    }
    // Zeroing the stamp as well makes the calls that check it return BadInvalidArgument
    // afterwards, until Initialize runs again.
    std::memset(pBuffer, 0, sizeof(*pBuffer));
}

OpcUa_StatusCode OpcUa_Buffer_Read(OpcUa_Buffer* pBuffer, OpcUa_Byte* destination, OpcUa_UInt32* pCount)
{
    if (!IsValid(pBuffer) || destination == nullptr || pCount == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (*pCount == 0)
    {
        return OpcUa_Good;
    }
    // Position never passes EndOfData, so equality means nothing is left to read. This test also
    // keeps the subtraction below from wrapping.
    if (pBuffer->Position >= pBuffer->EndOfData)
    {
        *pCount = 0;
        return OpcUa_BadEndOfStream;
    }
    OpcUa_UInt32 available = pBuffer->EndOfData - pBuffer->Position;
    // The read is clamped to what remains. For example, 10 requested with 4 left copies 4 and
    // reports 4 through *pCount.
    OpcUa_UInt32 n = *pCount < available ? *pCount : available;
    // The destination's capacity is passed as *pCount, which is at least n. If the copy fails, the
    // position and *pCount are left as they were.
    OpcUa_ReturnErrorIfBad(OpcUa_Memory_MemCpy(destination, *pCount, pBuffer->Data + pBuffer->Position, n));
    pBuffer->Position += n;
    *pCount = n;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_Write(OpcUa_Buffer* pBuffer, const OpcUa_Byte* source, OpcUa_UInt32 count)
{
    if (!IsValid(pBuffer) || source == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (count == 0)
    {
        return OpcUa_Good;
    }
    // Room is measured from the position, not from EndOfData, so writing after SetPosition
    // overwrites existing bytes before the buffer grows.
    OpcUa_UInt32 room = pBuffer->Size - pBuffer->Position;
    if (room < count)
    {
        OpcUa_UInt64 size = pBuffer->Size;
        // The cap is checked against Size + count rather than Position + count, and in 64 bits so
        // the sum cannot wrap.
        if (pBuffer->MaxSize != 0 && size + count > pBuffer->MaxSize)
        {
            return OpcUa_BadEndOfStream;
        }
        // This is a ceiling division over the missing bytes. For example Size 100, Position 90,
        // count 30 and BlockSize 16 give room 10, 20 missing, blocks (20-1)/16+1 = 2 and newSize
        // 132. A MaxSize of 130 clamps that to 130, which still fits position 90 plus 30.
        OpcUa_UInt64 blocks = (static_cast<OpcUa_UInt64>(count - room) - 1) / pBuffer->BlockSize + 1;
        OpcUa_UInt64 newSize = size + blocks * pBuffer->BlockSize;
        if (pBuffer->MaxSize != 0 && newSize > pBuffer->MaxSize)
        {
            newSize = pBuffer->MaxSize; // still holds position + count: size + count <= MaxSize
        }
        // Size is a 32-bit field, so growth that only fits in 64 bits is refused and nothing is
        // written.
        if (newSize > 0xFFFFFFFFu)
        {
            return OpcUa_BadEndOfStream;
        }
        // Owned data is resized in place of the old block. Borrowed data gets a fresh block (a
        // NULL old pointer), so the caller's memory is never reallocated or freed.
        auto* data = static_cast<OpcUa_Byte*>(OpcUa_Memory_ReAlloc(pBuffer->FreeData ? pBuffer->Data : nullptr,
                                                                   static_cast<OpcUa_UInt32>(newSize)));
        OpcUa_ReturnErrorIfAllocFailed(data);
        // The borrowed block itself stays the caller's. Only its valid bytes, up to EndOfData, are
        // carried over, and bytes beyond that are not.
        if (!pBuffer->FreeData && pBuffer->Data != nullptr && pBuffer->EndOfData > 0)
        {
            // Borrowed data is copied into the new owned block, never resized.
            std::memcpy(data, pBuffer->Data, pBuffer->EndOfData);
        }
        pBuffer->Data = data;
        pBuffer->FreeData = OpcUa_True;
        pBuffer->Size = static_cast<OpcUa_UInt32>(newSize);
        room = pBuffer->Size - pBuffer->Position;
    }
    OpcUa_ReturnErrorIfBad(OpcUa_Memory_MemCpy(pBuffer->Data + pBuffer->Position, room, source, count));
    pBuffer->Position += count;
    // Overwriting inside the existing data leaves EndOfData alone. Only a write that ends past it
    // extends the valid data.
    if (pBuffer->Position > pBuffer->EndOfData)
    {
        pBuffer->EndOfData = pBuffer->Position;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_GetPosition(OpcUa_Buffer* pBuffer, OpcUa_UInt32* pPosition)
{
    if (!IsValid(pBuffer) || pPosition == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pPosition = pBuffer->Position;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_SetPosition(OpcUa_Buffer* pBuffer, OpcUa_UInt32 position)
{
    if (!IsValid(pBuffer))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (position == 0xFFFFFFFFu)
    {
        position = pBuffer->EndOfData;
    }
    if (position > pBuffer->EndOfData)
    {
        return OpcUa_BadEndOfStream;
    }
    pBuffer->Position = position;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_GetData(OpcUa_Buffer* pBuffer, OpcUa_Byte** pData, OpcUa_UInt32* pEndOfData)
{
    if (!IsValid(pBuffer))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (pData != nullptr)
    {
        *pData = pBuffer->Data;
    }
    if (pEndOfData != nullptr)
    {
        *pEndOfData = pBuffer->EndOfData;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_Skip(OpcUa_Buffer* pBuffer, OpcUa_UInt32 count)
{
    if (!IsValid(pBuffer))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (count == 0)
    {
        return OpcUa_Good;
    }
    // The first test covers an exhausted buffer and also guards the subtraction. A skip longer
    // than what remains moves nothing.
    if (pBuffer->Position >= pBuffer->EndOfData || pBuffer->EndOfData - pBuffer->Position < count)
    {
        return OpcUa_BadEndOfStream;
    }
    pBuffer->Position += count;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_Buffer_SetEmpty(OpcUa_Buffer* pBuffer)
{
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    // Data, Size and ownership are kept, so the allocated block is reused by the next writes
    // instead of being freed.
    pBuffer->EndOfData = 0;
    pBuffer->Position = 0;
    return OpcUa_Good;
}

OpcUa_Boolean OpcUa_Buffer_IsEmpty(const OpcUa_Buffer* pBuffer)
{
    return pBuffer == nullptr || pBuffer->EndOfData == 0;
}

OpcUa_StatusCode OpcUa_Buffer_SetEndOfData(OpcUa_Buffer* pBuffer, OpcUa_UInt32 end)
{
    if (!IsValid(pBuffer))
    {
        return OpcUa_BadInvalidArgument;
    }
    if (end > pBuffer->Size)
    {
        return OpcUa_BadEndOfStream;
    }
    pBuffer->EndOfData = end;
    if (pBuffer->Position > end)
    {
        pBuffer->Position = end; // reads and skips must not pass the new end
    }
    return OpcUa_Good;
}
