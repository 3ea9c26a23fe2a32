// The memory stream: an input or output OpcUa_Stream over one OpcUa_Buffer.
// Open after create; Close (for an output stream, its last flush) closes it.
// When closed, Read, Write, Flush, SetPosition and Close fail with
// BadInvalidState, GetPosition still works and the data of an output stream
// become available through GetData and DetachData. Delete ends it in any
// state. Not locked: one thread uses a stream at a time.
#pragma once

#include "opcua_stream.h"

inline constexpr OpcUa_UInt32 OpcUa_MemoryStream_SanityCheck = 0x25B49A0E;

// The stream's Handle.
struct OpcUa_MemoryStream
{
    OpcUa_UInt32  SanityCheck;
    OpcUa_Buffer* pBuffer;
    OpcUa_Void*   pUserData; // the caller's; the stream never uses or frees it
    OpcUa_Boolean Closed;
};

// An input stream over `length` bytes of the caller's `data` (chunk length =
// length). With `freeData` the stream owns the data and frees them when it
// is deleted (also when this call fails); otherwise they stay the caller's
// and must outlive the stream. *ppStream set NULL first. BadInvalidArgument,
// BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_CreateReadable(OpcUa_Byte* data, OpcUa_UInt32 length,
                                                                 OpcUa_Boolean freeData, OpcUa_Stream** ppStream);

// An output stream over a new zero-filled buffer of blockSize bytes that
// grows by blockSize up to maxSize (0: unlimited; also the chunk length).
// *ppStream set NULL first. BadInvalidArgument, BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_CreateWriteable(OpcUa_UInt32 blockSize, OpcUa_UInt32 maxSize,
                                                                  OpcUa_Stream** ppStream);

// Slot functions (also callable directly; each checks the stream record).
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_Read(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                                                       OpcUa_Stream_PfnOnReadyToRead* callback,
                                                       OpcUa_Void* callbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_Write(OpcUa_Stream* pStream, const OpcUa_Byte* buffer,
                                                        OpcUa_UInt32 count);
// Nothing leaves the stream: an output stream keeps its data in its buffer.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_Flush(OpcUa_Stream* pStream, OpcUa_Boolean lastCall);
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_Close(OpcUa_Stream* pStream);
OpcUa_Void OpcUa_MemoryStream_Delete(OpcUa_Stream** ppStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position);
// The buffer's maximum size.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
// Input streams: the bytes between the position and the end of data.
// BadInvalidState when closed.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining);
// Frees the stream's current data and takes over the caller's buffer record
// (data, positions, sizes, ownership); the caller's record is then emptied
// without freeing. The caller's buffer must be valid.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer);
// Hands the stream's buffer record to the caller (who must hold nothing in
// *pBuffer) and empties the stream's record: later buffer operations of the
// stream fail with BadInvalidArgument. *pMoreData (optional) false.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer,
                                                               OpcUa_Boolean* pMoreData);

// After Close of an output stream: its data (still owned by the stream) and
// length. BadInvalidState before close; BadInvalidArgument for another
// stream or a NULL argument.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_GetData(OpcUa_Stream* pStream, OpcUa_Byte** pData,
                                                          OpcUa_UInt32* pLength);
// As GetData, then the data leave the stream: the caller owns them (free
// with OpcUa_Memory_Free) and the stream's buffer is cleared.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_DetachData(OpcUa_Stream* pStream, OpcUa_Byte** pData,
                                                             OpcUa_UInt32* pLength);

// A pointer-sized value the stream keeps for its user (NULL from create), in
// any state of the stream. BadInvalidArgument for another stream or a NULL
// out-argument.
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_SetUserData(OpcUa_Stream* pStream, OpcUa_Void* pUserData);
[[nodiscard]] OpcUa_StatusCode OpcUa_MemoryStream_GetUserData(OpcUa_Stream* pStream, OpcUa_Void** ppUserData);
