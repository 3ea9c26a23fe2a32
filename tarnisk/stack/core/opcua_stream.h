// OpcUa_Stream: the record of operations through which the encoder and the
// decoder read and write bytes, filled by each stream kind's create function
// (the memory stream here, the transport and secure streams elsewhere). One
// record type serves both directions: an input stream fills Read, an output
// stream Write and Flush, and the other slots stay NULL.
//
// Every slot function a stream kind provides first checks that the record's
// Handle carries the kind's check value and that the record's slot holds
// that very function, else it returns BadInvalidArgument. A stream is used by
// one thread at a time; owners of shared streams lock around them.
#pragma once

#include "opcua_buffer.h"
#include "opcua_statuscodes.h"

inline constexpr OpcUa_UInt32 OpcUa_StreamType_Input = 1;
inline constexpr OpcUa_UInt32 OpcUa_StreamType_Output = 2;

struct OpcUa_Stream;
typedef OpcUa_Stream OpcUa_InputStream;
typedef OpcUa_Stream OpcUa_OutputStream;

// Called by a stream that could not deliver at once when data have arrived.
typedef OpcUa_StatusCode (OpcUa_Stream_PfnOnReadyToRead)(OpcUa_Stream* pStream, OpcUa_Void* pCallbackData,
                                                         OpcUa_StatusCode status);

typedef OpcUa_StatusCode (OpcUa_Stream_PfnGetPosition)(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnSetPosition)(OpcUa_Stream* pStream, OpcUa_UInt32 position);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnGetChunkLength)(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnDetachBuffer)(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer,
                                                        OpcUa_Boolean* pMoreData);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnAttachBuffer)(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnClose)(OpcUa_Stream* pStream);
typedef OpcUa_Void (OpcUa_Stream_PfnDelete)(OpcUa_Stream** ppStream);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnRead)(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                                                OpcUa_Stream_PfnOnReadyToRead* callback, OpcUa_Void* callbackData);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnWrite)(OpcUa_Stream* pStream, const OpcUa_Byte* buffer, OpcUa_UInt32 count);
typedef OpcUa_StatusCode (OpcUa_Stream_PfnFlush)(OpcUa_Stream* pStream, OpcUa_Boolean lastCall);
// How many bytes Read can still deliver before the message ends. Filled only
// by input streams that know it for certain (a memory stream, the secure
// input stream from the sum of its chunk bodies); the decoder refuses a
// declared length or count that cannot fit before it allocates for it. On
// Good *pRemaining holds the figure; on failure it is untouched.
typedef OpcUa_StatusCode (OpcUa_Stream_PfnGetRemaining)(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining);

struct OpcUa_Stream
{
    OpcUa_UInt32                    Type;          // OpcUa_StreamType_Input or _Output
    OpcUa_Handle                    Handle;        // the kind's record; first field its check value
    OpcUa_Stream_PfnGetPosition*    GetPosition;
    OpcUa_Stream_PfnSetPosition*    SetPosition;
    OpcUa_Stream_PfnGetChunkLength* GetChunkLength;
    OpcUa_Stream_PfnDetachBuffer*   DetachBuffer;
    OpcUa_Stream_PfnAttachBuffer*   AttachBuffer;
    OpcUa_Stream_PfnClose*          Close;
    OpcUa_Stream_PfnDelete*         Delete;
    OpcUa_Boolean                   CanSeek;       // true in memory streams
    OpcUa_Stream_PfnRead*           Read;          // input streams
    OpcUa_Boolean                   NonBlocking;   // input streams; false in every one
    OpcUa_Stream_PfnWrite*          Write;         // output streams
    OpcUa_Stream_PfnFlush*          Flush;         // output streams
    OpcUa_Stream_PfnGetRemaining*   GetRemaining;  // input streams that know it; else NULL
};

// Checked calls: BadInvalidArgument for a NULL stream, an empty slot or a
// missing out argument where noted; otherwise the slot's result.
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_Read(OpcUa_Stream* pStream, OpcUa_Byte* buffer, OpcUa_UInt32* pCount,
                                                 OpcUa_Stream_PfnOnReadyToRead* callback, OpcUa_Void* callbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_Write(OpcUa_Stream* pStream, const OpcUa_Byte* buffer, OpcUa_UInt32 count);
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_Flush(OpcUa_Stream* pStream, OpcUa_Boolean lastCall);
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_Close(OpcUa_Stream* pStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position);
// Also BadInvalidArgument for a NULL pLength.
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
// Also BadInvalidArgument for a NULL pRemaining. BadNotSupported (and
// *pRemaining untouched) when the stream cannot tell: the caller then keeps
// its allocation budget as the only bound.
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining);
// Also BadInvalidArgument for a NULL buffer.
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer);
[[nodiscard]] OpcUa_StatusCode OpcUa_Stream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer,
                                                         OpcUa_Boolean* pMoreData);
// Calls the stream's Delete with the pointer; NULL pointer, NULL stream or an
// empty slot: nothing.
OpcUa_Void OpcUa_Stream_Delete(OpcUa_Stream** ppStream);
