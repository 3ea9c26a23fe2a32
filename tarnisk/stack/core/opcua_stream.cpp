/*
 * Dispatches the generic stream operations to the function slots of an OpcUa_Stream record, so
 * callers need not know which kind of stream they hold. Each front end checks the record and its
 * slot, then calls the slot with the stream first and the caller's arguments after. The checks
 * differ by operation: an empty slot gives BadInvalidArgument for most of them, BadNotSupported
 * for GetRemaining, and Delete just returns.
 */
#include "opcua_stream.h"

OpcUa_StatusCode OpcUa_Stream_Read(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                                   OpcUa_Stream_PfnOnReadyToRead* callback, OpcUa_Void* callbackData)
{
    // Only the stream and its slot are checked; buffer, pCount and the callback reach the slot as
    // given, so any checks on them are the slot's.
    if (pStream == nullptr || pStream->Read == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->Read(pStream, buffer, pCount, callback, callbackData);
}

OpcUa_StatusCode OpcUa_Stream_Write(OpcUa_Stream* pStream, const OpcUa_Byte* buffer, OpcUa_UInt32 count)
{
    if (pStream == nullptr || pStream->Write == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->Write(pStream, buffer, count);
}

OpcUa_StatusCode OpcUa_Stream_Flush(OpcUa_Stream* pStream, OpcUa_Boolean lastCall)
{
    if (pStream == nullptr || pStream->Flush == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->Flush(pStream, lastCall);
}

OpcUa_StatusCode OpcUa_Stream_Close(OpcUa_Stream* pStream)
{
    if (pStream == nullptr || pStream->Close == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->Close(pStream);
}

OpcUa_StatusCode OpcUa_Stream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition)
{
    if (pStream == nullptr || pStream->GetPosition == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->GetPosition(pStream, pPosition);
}

OpcUa_StatusCode OpcUa_Stream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position)
{
    if (pStream == nullptr || pStream->SetPosition == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->SetPosition(pStream, position);
}

OpcUa_StatusCode OpcUa_Stream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength)
{
    // Here the out-argument is checked as well, before the slot, so a NULL pLength never reaches
    // the slot.
    if (pStream == nullptr || pLength == nullptr || pStream->GetChunkLength == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->GetChunkLength(pStream, pLength);
}

OpcUa_StatusCode OpcUa_Stream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining)
{
    if (pStream == nullptr || pRemaining == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // This check comes after the argument checks, so a NULL pRemaining on a stream without the
    // slot yields BadInvalidArgument, not BadNotSupported.
    if (pStream->GetRemaining == nullptr)
    {
        return OpcUa_BadNotSupported;
    }
    return pStream->GetRemaining(pStream, pRemaining);
}

OpcUa_StatusCode OpcUa_Stream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer)
{
    // Both the stream and the buffer record must be non-NULL; pMoreData in DetachBuffer below is
    // not checked and goes to the slot as given.
    if (pStream == nullptr || pBuffer == nullptr || pStream->AttachBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->AttachBuffer(pStream, pBuffer);
}

OpcUa_StatusCode OpcUa_Stream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer, OpcUa_Boolean* pMoreData)
{
    if (pStream == nullptr || pBuffer == nullptr || pStream->DetachBuffer == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pStream->DetachBuffer(pStream, pBuffer, pMoreData);
}

OpcUa_Void OpcUa_Stream_Delete(OpcUa_Stream** ppStream)
{
    // Each failed check returns silently and leaves *ppStream as it was; the slot receives
    // ppStream itself rather than the stream.
    if (ppStream == nullptr || *ppStream == nullptr || (*ppStream)->Delete == nullptr)
    {
        return;
    }
    (*ppStream)->Delete(ppStream);
}
