// UA TCP framing: an input stream collects exactly one message chunk from a
// socket however the bytes arrive and recognises its type; an output stream
// collects the bytes of one chunk in a buffer, fills in the header and
// writes the chunk. Both are OpcUa_Stream records, so the UA TCP connection
// and the secure streams use them like any other stream.
//
// Wire: an 8-byte header (3 letters of message type, 1 chunk letter, UInt32
// little-endian size of the whole chunk) then the body. Hello body:
// ProtocolVersion, ReceiveBufferSize, SendBufferSize, MaxMessageSize,
// MaxChunkCount (UInt32 each), EndpointUrl (String). Acknowledge: the five
// UInt32. Error: UInt32 status, String reason. MSG/OPN/CLO chunks carry the
// secure conversation layout (opcua_securestream.h).
//
// Streams are not locked: each is used by one thread at a time.
#pragma once

#include "opcua_p_socket.h"
#include "opcua_stream.h"

// Message types of a stream.
enum OpcUa_TcpStream_MessageType : OpcUa_UInt32
{
    OpcUa_TcpStream_MessageType_Unknown = 0,
    OpcUa_TcpStream_MessageType_Hello = 2,
    OpcUa_TcpStream_MessageType_Acknowledge = 3,
    OpcUa_TcpStream_MessageType_Error = 4,
    OpcUa_TcpStream_MessageType_SecureChannel = 5 // MSG, OPN or CLO chunk
};

inline constexpr OpcUa_UInt32 OpcUa_TcpStream_HeaderLength = 8;
// Longest EndpointUrl written into a Hello.
inline constexpr OpcUa_UInt32 OpcUa_TcpStream_MaxEndpointUrlLength = 4096;

inline constexpr OpcUa_UInt32 OpcUa_TcpInputStream_SanityCheck = 0x5B5941A6;
inline constexpr OpcUa_UInt32 OpcUa_TcpOutputStream_SanityCheck = 0x5B5941A2;

// Called by an output stream whose socket write failed (the connection then
// handles the broken connection).
typedef OpcUa_Void (OpcUa_TcpStream_PfnNotifyDisconnect)(OpcUa_Void* pData);

enum OpcUa_TcpStream_ReadState : OpcUa_UInt32
{
    OpcUa_TcpStream_ReadState_New = 0,
    OpcUa_TcpStream_ReadState_Header = 1,
    OpcUa_TcpStream_ReadState_Body = 2,
    OpcUa_TcpStream_ReadState_Complete = 3
};

struct OpcUa_TcpInputStream
{
    OpcUa_UInt32                SanityCheck;
    OpcUa_TcpStream_MessageType MessageType;
    OpcUa_UInt32                MessageLength; // from the header
    OpcUa_Socket                Socket;
    OpcUa_Boolean               Closed;
    OpcUa_TcpStream_ReadState   State;
    OpcUa_UInt32                BufferSize;
    OpcUa_Buffer                Buffer;       // owns its data
    OpcUa_Boolean               IsFinal;
    OpcUa_Boolean               IsAbort;
    OpcUa_Stream                Stream;       // Stream.Handle points at this record
};

struct OpcUa_TcpOutputStream
{
    OpcUa_UInt32                         SanityCheck;
    OpcUa_TcpStream_MessageType          MessageType;
    OpcUa_Socket                         Socket;
    OpcUa_Boolean                        Closed;
    OpcUa_UInt32                         ChunkSize;
    OpcUa_Buffer                         Buffer;
    OpcUa_UInt32                         NoOfFlushes;
    OpcUa_UInt32                         MaxNoOfFlushes; // 0: no limit
    OpcUa_TcpStream_PfnNotifyDisconnect* NotifyDisconnect;
    OpcUa_Void*                          NotifyDisconnectData;
    OpcUa_Stream                         Stream;
};

// An input stream of one chunk of at most `bufferSize` bytes on `socket`.
// Its buffer is allocated at the first DataReady with room for the header and
// grown to the size the header declares, never zeroed (readers stop at the
// end of data). *ppStream NULL first. BadInvalidArgument, BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_CreateInput(OpcUa_Socket socket, OpcUa_UInt32 bufferSize,
                                                           OpcUa_InputStream** ppStream);

// An output stream. Type SecureChannel: the record only; the secure stream
// attaches its chunk buffers. Types Unknown/Hello/Acknowledge/Error: chunkSize
// bytes follow the record (or `pData` when given) and types 2 to 4 write
// their header ("HELF", "ACKF", "ERRF" and a size placeholder). Any other
// type BadInvalidArgument. BadOutOfMemory.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_CreateOutput(OpcUa_Socket socket, OpcUa_TcpStream_MessageType eType,
                                                            OpcUa_Byte** ppData, OpcUa_UInt32 chunkSize,
                                                            OpcUa_TcpStream_PfnNotifyDisconnect* pfnDisconnect,
                                                            OpcUa_Void* pDisconnectData,
                                                            OpcUa_UInt32 maxChunkCount,
                                                            OpcUa_OutputStream** ppStream);

// Where an input stream's bytes come from: reads at most `count` bytes into
// `target`, *pRead the bytes read; Good, BadWouldBlock when nothing is there
// now, or a Bad status of the source (as OpcUa_P_Socket_Read).
typedef OpcUa_StatusCode (OpcUa_TcpStream_PfnReadSource)(OpcUa_Void* pSource, OpcUa_Byte* target,
                                                         OpcUa_UInt32 count, OpcUa_UInt32* pRead);

// Reads what the socket offers into the chunk. GoodCallAgain: incomplete
// (the stream keeps what it has). Good: one chunk complete, position 8.
// BadRequestTooLarge: the chunk does not fit the buffer; BadDecodingError /
// BadEncodingError / BadInvalidArgument: a malformed header; the socket's
// Bad status (BadDisconnect for a closed peer).
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_DataReady(OpcUa_InputStream* pStream);
// DataReady over another source of bytes (the fuzz targets feed it
// arbitrary input this way).
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_DataReadyFrom(OpcUa_InputStream* pStream,
                                                             OpcUa_TcpStream_PfnReadSource* pfnRead,
                                                             OpcUa_Void* pSource);

// Recognises the header of what has arrived (GoodCallAgain while fewer than
// 8 bytes are there).
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_CheckHeaderType(OpcUa_TcpInputStream* pStream);

// Slot functions.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_Read(OpcUa_InputStream* pStream, OpcUa_Byte* pTarget,
                                                    OpcUa_UInt32* pCount, OpcUa_Stream_PfnOnReadyToRead* pfnCallback,
                                                    OpcUa_Void* pCallbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_Write(OpcUa_OutputStream* pStream, const OpcUa_Byte* pBuffer,
                                                     OpcUa_UInt32 count);
// Sends the chunk. Partial write: BadWouldBlock with the buffer's Position
// at the bytes written and EndOfData at the chunk's end. Socket error: the
// disconnect notice is called and BadDisconnect returned.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_Flush(OpcUa_OutputStream* pStream, OpcUa_Boolean lastCall);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_Close(OpcUa_Stream* pStream);
OpcUa_Void OpcUa_TcpStream_Delete(OpcUa_Stream** ppStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_GetPosition(OpcUa_Stream* pStream, OpcUa_UInt32* pPosition);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_SetPosition(OpcUa_Stream* pStream, OpcUa_UInt32 position);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_GetChunkLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_DetachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer,
                                                            OpcUa_Boolean* pMoreData);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_AttachBuffer(OpcUa_Stream* pStream, OpcUa_Buffer* pBuffer);
// Input streams: the bytes of the chunk after the position.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpStream_GetRemaining(OpcUa_Stream* pStream, OpcUa_UInt32* pRemaining);

// The input record of a stream made by OpcUa_TcpStream_CreateInput, else
// NULL.
OpcUa_TcpInputStream* OpcUa_TcpStream_GetInput(OpcUa_Stream* pStream);
