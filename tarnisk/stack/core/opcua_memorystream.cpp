/*
 * Implements an in-memory stream over an OpcUa_Buffer. Each create function pairs a heap
 * OpcUa_MemoryStream (buffer, user data, closed flag) with a heap OpcUa_Stream whose function
 * slots point back into this file. Input streams get Read and GetRemaining; output streams get
 * Write and Flush. Every entry point finds its record through Handle. A writer goes through Write
 * calls, then Close (which flushes), then GetData or DetachData, and Delete frees the buffer and
 * both records.
 */
#include "opcua_memorystream.h"

#include <cstring>

#include "opcua_memory.h"
#include "opcua_trace.h"

namespace {

// The memory stream behind a record, when the record is one and its slot
// `slot` holds `self`.
template <typename Slot>
OpcUa_MemoryStream* Handle(OpcUa_Stream* pStream, Slot* slot, Slot* self)
{
    // The slot test ties the record to this implementation and to one direction. An output
    // record's Read slot is NULL, not OpcUa_MemoryStream_Read, so Read on it gets NULL here and
    // fails the caller's argument check.
    if (pStream == nullptr || pStream->Handle == nullptr || slot != self)
    {
        return nullptr;
    }
    auto* ms = static_cast<OpcUa_MemoryStream*>(pStream->Handle);
    // The sanity value must match too, so a handle not set up by NewStream is refused.
    return ms->SanityCheck == OpcUa_MemoryStream_SanityCheck ? ms : nullptr;
}

OpcUa_StatusCode NewStream(OpcUa_UInt32 type, OpcUa_Buffer* buffer, OpcUa_Stream** ppStream)
{
    auto* ms = static_cast<OpcUa_MemoryStream*>(OpcUa_Memory_Alloc(sizeof(OpcUa_MemoryStream)));
    auto* stream = static_cast<OpcUa_Stream*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Stream)));
    // Both records are allocated before the check, so failure of either one frees the other.
    if (ms == nullptr || stream == nullptr)
    {
        OpcUa_Memory_Free(ms);
        OpcUa_Memory_Free(stream);
        return OpcUa_BadOutOfMemory;
    }
    ms->SanityCheck = OpcUa_MemoryStream_SanityCheck;
    ms->pBuffer = buffer;
    ms->pUserData = nullptr;
    ms->Closed = OpcUa_False;
    // Zeroing leaves the slots of the other direction NULL, which Handle's slot test relies on.
    std::memset(stream, 0, sizeof(*stream));
    stream->Type = type;
    stream->Handle = ms;
    stream->GetPosition = OpcUa_MemoryStream_GetPosition;
    stream->SetPosition = OpcUa_MemoryStream_SetPosition;
    stream->GetChunkLength = OpcUa_MemoryStream_GetChunkLength;
    stream->DetachBuffer = OpcUa_MemoryStream_DetachBuffer;
    stream->AttachBuffer = OpcUa_MemoryStream_AttachBuffer;
    stream->Close = OpcUa_MemoryStream_Close;
    stream->Delete = OpcUa_MemoryStream_Delete;
    stream->CanSeek = OpcUa_True;
    if (type == OpcUa_StreamType_Input)
    {
        stream->Read = OpcUa_MemoryStream_Read;
        stream->GetRemaining = OpcUa_MemoryStream_GetRemaining;
    }
    else
    {
        stream->Write = OpcUa_MemoryStream_Write;
        stream->Flush = OpcUa_MemoryStream_Flush;
    }
    *ppStream = stream;
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_MemoryStream_CreateReadable(OpcUa_Byte* data, OpcUa_UInt32 length, OpcUa_Boolean freeData,
                                                   OpcUa_Stream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    OpcUa_Buffer* buffer = nullptr;
    // The same length is passed for all three sizes of the readable buffer.
    OpcUa_StatusCode status = OpcUa_Buffer_Create(data, length, length, length, freeData, &buffer);
    if (OpcUa_IsGood(status))
    {
        status = NewStream(OpcUa_StreamType_Input, buffer, ppStream);
        if (OpcUa_IsBad(status))
        {
            OpcUa_Buffer_Delete(&buffer); // frees the data when they were handed over
        }
    }
    else if (freeData)
    {
        // When the buffer cannot be created but ownership of the data was handed over, the data
        // are freed here, so the caller never has to.
        OpcUa_Memory_Free(data);
    }
    return status;
}

OpcUa_StatusCode OpcUa_MemoryStream_CreateWriteable(OpcUa_UInt32 blockSize, OpcUa_UInt32 maxSize,
                                                    OpcUa_Stream** ppStream)
{
    OpcUa_ReturnErrorIfArgumentNull(ppStream);
    *ppStream = nullptr;
    OpcUa_Byte* data = nullptr;
    // A zero blockSize starts the stream with no block at all; otherwise the block is zero-filled.
    if (blockSize > 0)
    {
        data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(blockSize));
        OpcUa_ReturnErrorIfAllocFailed(data);
        std::memset(data, 0, blockSize);
    }
    OpcUa_Buffer* buffer = nullptr;
    // The writeable buffer starts with 0 bytes of data and owns its block (FreeData true).
    OpcUa_StatusCode status = OpcUa_Buffer_Create(data, 0, blockSize, maxSize, OpcUa_True, &buffer);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Memory_Free(data);
        return status;
    }
    status = NewStream(OpcUa_StreamType_Output, buffer, ppStream);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Buffer_Delete(&buffer);
    }
    return status;
}

OpcUa_StatusCode OpcUa_MemoryStream_Read(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                                         OpcUa_Stream_PfnOnReadyToRead* /*callback*/, OpcUa_Void* /*callbackData*/)
{
    // Passing the record's own Read slot lets Handle confirm this is an input memory stream.
    OpcUa_MemoryStream* ms = Handle(pStream, pStream ? pStream->Read : nullptr, OpcUa_MemoryStream_Read);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    // A closed stream refuses reads, while GetPosition and GetChunkLength still answer after
    // Close.
    if (ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    return OpcUa_Buffer_Read(ms->pBuffer, buffer, pCount);
}

OpcUa_StatusCode OpcUa_MemoryStream_Write(OpcUa_Stream* pStream, const OpcUa_Byte* buffer, OpcUa_UInt32 count)
{
    OpcUa_MemoryStream* ms = Handle(pStream, pStream ? pStream->Write : nullptr, OpcUa_MemoryStream_Write);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    if (ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    return OpcUa_Buffer_Write(ms->pBuffer, buffer, count);
}

OpcUa_StatusCode OpcUa_MemoryStream_Flush(OpcUa_Stream* pStream, OpcUa_Boolean /*lastCall*/)
{
    OpcUa_MemoryStream* ms = Handle(pStream, pStream ? pStream->Flush : nullptr, OpcUa_MemoryStream_Flush);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    if (ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    // When nothing has been written, Flush succeeds without touching the buffer.
    if (OpcUa_Buffer_IsEmpty(ms->pBuffer))
    {
        return OpcUa_Good;
    }
    // GetData is called with both outputs NULL; its status is what Flush returns, and a bad status
    // is traced.
    OpcUa_StatusCode status = OpcUa_Buffer_GetData(ms->pBuffer, nullptr, nullptr);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_MemoryStream_Flush: FAILED with 0x%X\n", status);
    }
    return status;
}

OpcUa_StatusCode OpcUa_MemoryStream_Close(OpcUa_Stream* pStream)
{
    OpcUa_MemoryStream* ms = Handle(pStream, pStream ? pStream->Close : nullptr, OpcUa_MemoryStream_Close);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    // A second Close gives BadInvalidState.
    if (ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    // Only output streams flush. Closed is set even when the flush fails, so either way the stream
    // takes no more writes.
    if (pStream->Type == OpcUa_StreamType_Output)
    {
        status = OpcUa_MemoryStream_Flush(pStream, OpcUa_True);
    }
    ms->Closed = OpcUa_True;
    return status;
}

OpcUa_Void OpcUa_MemoryStream_Delete(OpcUa_Stream** ppStream)
{
    if (ppStream == nullptr)
    {
        return;
    }
    // The records are freed only when Handle accepts them; otherwise nothing happens and *ppStream
    // is left as it was.
    OpcUa_MemoryStream* ms = Handle(*ppStream, *ppStream ? (*ppStream)->Delete : nullptr, OpcUa_MemoryStream_Delete);
    if (ms == nullptr)
    {
        return;
    }
    OpcUa_Buffer_Delete(&ms->pBuffer);
    // The sanity value is cleared before freeing, so it does not remain in the released memory.
    ms->SanityCheck = 0;
    OpcUa_Memory_Free(ms);
    OpcUa_Memory_Free(*ppStream);
    *ppStream = nullptr;
}

OpcUa_StatusCode OpcUa_MemoryStream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition)
{
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->GetPosition : nullptr, OpcUa_MemoryStream_GetPosition);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    return OpcUa_Buffer_GetPosition(ms->pBuffer, pPosition);
}

OpcUa_StatusCode OpcUa_MemoryStream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position)
{
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->SetPosition : nullptr, OpcUa_MemoryStream_SetPosition);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    if (ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    return OpcUa_Buffer_SetPosition(ms->pBuffer, position);
}

OpcUa_StatusCode OpcUa_MemoryStream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength)
{
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->GetChunkLength : nullptr, OpcUa_MemoryStream_GetChunkLength);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    OpcUa_ReturnErrorIfArgumentNull(pLength);
    // The chunk length reported is the buffer's maximum size.
    if (ms->pBuffer == nullptr || ms->pBuffer->SanityCheck != OpcUa_Buffer_SanityCheck)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pLength = ms->pBuffer->MaxSize;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining)
{
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->GetRemaining : nullptr, OpcUa_MemoryStream_GetRemaining);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    OpcUa_ReturnErrorIfArgumentNull(pRemaining);
    const OpcUa_Buffer* b = ms->pBuffer;
    // A position past EndOfData is refused, so the subtraction below never wraps; for example,
    // EndOfData 10 and Position 4 give 6.
    if (b == nullptr || b->SanityCheck != OpcUa_Buffer_SanityCheck || b->Position > b->EndOfData)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    *pRemaining = b->EndOfData - b->Position;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer)
{
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->AttachBuffer : nullptr, OpcUa_MemoryStream_AttachBuffer);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    if (pBuffer == nullptr || pBuffer->SanityCheck != OpcUa_Buffer_SanityCheck || ms->pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The stream keeps its own OpcUa_Buffer record and copies the incoming fields into it, so
    // ms->pBuffer stays the same pointer.
    OpcUa_Buffer_Clear(ms->pBuffer);
    *ms->pBuffer = *pBuffer;
    std::memset(pBuffer, 0, sizeof(*pBuffer)); // the data now belong to the stream
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer,
                                                 OpcUa_Boolean* pMoreData)
{
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->DetachBuffer : nullptr, OpcUa_MemoryStream_DetachBuffer);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    if (ms->pBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A memory stream has a single buffer, so "more data" is always false.
    if (pMoreData != nullptr)
    {
        *pMoreData = OpcUa_False;
    }
    *pBuffer = *ms->pBuffer;
    // The stream's buffer record is left all zeros, SanityCheck included. GetChunkLength and
    // GetRemaining then fail until AttachBuffer fills it again.
    std::memset(ms->pBuffer, 0, sizeof(*ms->pBuffer));
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_GetData(OpcUa_Stream* pStream, OpcUa_Byte** pData, OpcUa_UInt32* pLength)
{
    // Only output streams hand out data, and only after Close.
    if (pStream == nullptr || pData == nullptr || pLength == nullptr || pStream->Type != OpcUa_StreamType_Output)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The Write slot identifies an output memory stream.
    OpcUa_MemoryStream* ms = Handle(pStream, pStream->Write, OpcUa_MemoryStream_Write);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    if (!ms->Closed)
    {
        return OpcUa_BadInvalidState;
    }
    return OpcUa_Buffer_GetData(ms->pBuffer, pData, pLength);
}

OpcUa_StatusCode OpcUa_MemoryStream_DetachData(OpcUa_Stream* pStream, OpcUa_Byte** pData, OpcUa_UInt32* pLength)
{
    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 length = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_MemoryStream_GetData(pStream, &data, &length));
    // GetData has already validated the record, so the handle is used directly.
    auto* ms = static_cast<OpcUa_MemoryStream*>(pStream->Handle);
    // FreeData false means the buffer borrowed its bytes, so the caller gets a heap copy of length
    // bytes instead.
    if (!ms->pBuffer->FreeData && data != nullptr)
    {
        // Borrowed data cannot change owner: hand over a copy.
        auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(length));
        OpcUa_ReturnErrorIfAllocFailed(copy);
        if (length > 0)
        {
            std::memcpy(copy, data, length);
        }
        data = copy;
    }
    // Clearing FreeData before OpcUa_Buffer_Clear keeps the bytes now returned to the caller from
    // being freed.
    ms->pBuffer->FreeData = OpcUa_False; // the data leave the buffer
    OpcUa_Buffer_Clear(ms->pBuffer);
    *pData = data;
    *pLength = length;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_SetUserData(OpcUa_Stream* pStream, OpcUa_Void* pUserData)
{
    // User data exists on both directions, so the GetPosition slot, which both kinds of record
    // have, is the one checked.
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->GetPosition : nullptr, OpcUa_MemoryStream_GetPosition);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    ms->pUserData = pUserData;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_MemoryStream_GetUserData(OpcUa_Stream* pStream, OpcUa_Void** ppUserData)
{
    OpcUa_ReturnErrorIfArgumentNull(ppUserData);
    OpcUa_MemoryStream* ms =
        Handle(pStream, pStream ? pStream->GetPosition : nullptr, OpcUa_MemoryStream_GetPosition);
    OpcUa_ReturnErrorIfArgumentNull(ms);
    *ppUserData = ms->pUserData;
    return OpcUa_Good;
}
