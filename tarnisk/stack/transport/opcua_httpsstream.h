// The HTTPS message stream: one HTTP/1.1 message as a stream of the stack.
//
// An output stream collects a request (or response) line, its headers and a
// body written by the binary encoder, and sends the whole message over its
// socket when it is closed: with "Content-Length" when the body fits one
// body buffer (262144 bytes), chunked otherwise. What the socket does not
// take stays in the stream's buffers; the owner takes them with DetachBuffer
// and sends them on write events.
//
// An input stream is fed from its socket on every read event
// (OpcUa_HttpsStream_DataReady): it parses the start line, the headers and
// the body (by Content-Length or chunked) within fixed limits, keeps the raw
// bytes where they landed in its receive buffers and hands the body to the
// decoder through Read once the message is complete.
//
// Limits of an input stream (hostile peers meet them, never memory):
// start and header lines below 1024 characters (BadDecodingError); no
// header line starting beyond byte 1024 and at most 20 headers
// (BadEncodingLimitsExceeded); at most 100 receive buffers of 65536 bytes
// for the whole message (BadRequestTooLarge); Content-Length and chunk sizes
// strict decimal and hexadecimal numbers not above that cap
// (BadRequestHeaderInvalid).
//
// Threads: a stream is used by one thread at a time and takes no locks.
// Ownership: the creator owns a stream and deletes it with
// OpcUa_Stream_Delete; a DetachBuffer hands the buffer's data to the caller.
#pragma once

#include "opcua_httpsmessage.h"
#include "opcua_p_socket.h"
#include "opcua_stream.h"

inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MessageType_Request = 2;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MessageType_Response = 3;

// Parse states of an input stream.
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ParseState_New = 0;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ParseState_StartLine = 1;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ParseState_Headers = 2;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ParseState_HeadersComplete = 3;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ParseState_Body = 4;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ParseState_Complete = 5;

// Request methods of an input request stream.
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_Method_Unknown = 0;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_Method_Get = 1;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_Method_Head = 2;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_Method_Post = 3;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_Method_Options = 4;

// Room kept in front of every body buffer for the header block or a
// chunk-size line; a longer header block (up to the maximum below) makes the
// first body buffer be rebuilt with room for it when the stream is flushed.
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_HeaderBufferSize = 350;
// Largest header block of an output stream: any request URI and host that a
// 4096-byte URL can carry, with the fixed headers and a long policy URI.
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MaxHeaderBufferSize = 16384;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_BodyBufferSize = 262144;
// Bytes of a body buffer: the room in front, the body, and 7 bytes behind
// for the end of the last chunk. AttachBuffer takes only a buffer of at
// least this size whose end of data lies within the body part (body bytes
// start at OpcUa_HttpsStream_HeaderBufferSize); it replaces the current body
// buffer (the stream then owns its data), leaves body buffer 0 positioned
// at its end, and on refusal (BadInvalidArgument) changes nothing. Input
// streams refuse it with BadNotSupported.
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_BodyBufferAllocation = OpcUa_HttpsStream_HeaderBufferSize + OpcUa_HttpsStream_BodyBufferSize + 7;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MaxBodyBuffers = 200;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_ReceiveBufferSize = 65536;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MaxReceiveBuffers = 100;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MaxLineLength = 1024;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MaxHeaderBlock = 1024;
inline constexpr OpcUa_UInt32 OpcUa_HttpsStream_MaxHeaders = 20;

// Called with its data when a write to the socket fails (response streams).
typedef OpcUa_Void (OpcUa_HttpsStream_PfnDisconnect)(OpcUa_Void* pCallbackData);

// An output stream of message type request or response (else
// BadInvalidArgument) with an empty header buffer and the start line's
// version "HTTP/1.1" (a response's status 200); the header text is not
// used. BadOutOfMemory. *ppStream NULL on failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_CreateOutput(OpcUa_Socket hSocket, OpcUa_UInt32 uMessageType,
                                                              const OpcUa_CharA* sHeaders,
                                                              OpcUa_HttpsStream_PfnDisconnect* pfnDisconnect,
                                                              OpcUa_OutputStream** ppStream);
// The request URI of a request stream (output, or a parsed input request):
// an owned copy, or with bCopy false a view of the stream's text (valid
// while the stream lives). BadInvalidArgument for other streams.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetRequestUri(OpcUa_Stream* pStream, OpcUa_Boolean bCopy,
                                                               OpcUa_String* pUri);
// Output streams: the start line record (OpcUa_HttpsRequestLine of a
// request, OpcUa_HttpsStatusLine of a response), owned by the stream.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetStartLine(OpcUa_Stream* pStream, OpcUa_Void** ppStartLine);

// A request stream: the request line "METHOD URI HTTP/1.1" and `sHeaders`
// (whole header lines, each ending "\r\n"; may be NULL) in its header
// buffer. The socket may be NULL and set later. BadInvalidArgument for a
// missing method, URI or out; BadEndOfStream when the lines overflow
// OpcUa_HttpsStream_MaxHeaderBufferSize; BadOutOfMemory. *ppStream NULL on
// failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_CreateRequest(OpcUa_Socket hSocket, const OpcUa_CharA* sMethod,
                                                               const OpcUa_CharA* sRequestUri,
                                                               const OpcUa_CharA* sHeaders,
                                                               OpcUa_HttpsStream_PfnDisconnect* pfnDisconnect,
                                                               OpcUa_OutputStream** ppStream);

// A response stream with status 100..999 (else BadInvalidArgument) and a
// copy of `sReason`; otherwise as CreateRequest.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_CreateResponse(OpcUa_Socket hSocket, OpcUa_UInt32 uStatus,
                                                                const OpcUa_CharA* sReason,
                                                                const OpcUa_CharA* sHeaders,
                                                                OpcUa_Void* pDisconnectData,
                                                                OpcUa_HttpsStream_PfnDisconnect* pfnDisconnect,
                                                                OpcUa_OutputStream** ppStream);

// An input stream for a message of type request or response
// (else BadInvalidArgument) read from `hSocket`.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_CreateInput(OpcUa_Socket hSocket, OpcUa_UInt32 uMessageType,
                                                             OpcUa_InputStream** ppStream);

// Reads what the socket has and parses it. GoodCallAgain while the message
// is incomplete (also when the socket would block: the caller waits for the
// next read event), Good once it is complete, a Bad status when the message
// or the connection failed (the stream is then useless).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_DataReady(OpcUa_InputStream* pStream);

// The byte source of DataReady: reads at most `nSize` bytes into `pBuffer`
// and sets *pnRead; Good (more may follow on the next event), GoodCallAgain
// (more bytes are already buffered: read again now), BadWouldBlock (nothing
// now), or a failure. The default reads the stream's socket.
typedef OpcUa_StatusCode (OpcUa_HttpsStream_PfnReceive)(OpcUa_Void* pContext, OpcUa_Byte* pBuffer,
                                                         OpcUa_UInt32 nSize, OpcUa_UInt32* pnRead);

// DataReady over another byte source (tests and fuzzing).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_DataReadyFrom(OpcUa_InputStream* pStream,
                                                               OpcUa_HttpsStream_PfnReceive* pfnReceive,
                                                               OpcUa_Void* pContext);

// Accessors. BadInvalidArgument for a stream of another kind.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetMessageType(OpcUa_Stream* pStream, OpcUa_UInt32* pType);
// The HTTP status of a parsed response (input) or of a response stream.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetStatusCode(OpcUa_Stream* pStream, OpcUa_UInt32* pStatus);
// Input streams: the method of a parsed request, kept once known.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_ParseMethod(OpcUa_Stream* pStream, OpcUa_UInt32* pMethod);
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetParseState(OpcUa_Stream* pStream, OpcUa_UInt32* pState);
// Input streams: the value of a received header (names compared ignoring
// case), a copy or a view; GoodNoData with *pValue empty when absent.
// Output streams: BadNotSupported.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetHeader(OpcUa_Stream* pStream, const OpcUa_CharA* sName,
                                                           OpcUa_Boolean bCopy, OpcUa_String* pValue);
// Output streams: appends "name: value\r\n" to the header buffer
// (BadEndOfStream when it overflows). Input streams: sets the value in the
// received headers.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_SetHeader(OpcUa_Stream* pStream, const OpcUa_CharA* sName,
                                                           const OpcUa_CharA* sValue);
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_SetSocket(OpcUa_Stream* pStream, OpcUa_Socket hSocket);
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetSocket(OpcUa_Stream* pStream, OpcUa_Socket* phSocket);
// Input streams of a complete response: whether the connection may carry
// the next message. HTTP/1.1 keeps it unless the Connection header lists
// "close"; HTTP/1.0 keeps it only when the header lists "keep-alive".
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_KeepsConnection(OpcUa_Stream* pStream, OpcUa_Boolean* pKeep);
// Body bytes the input stream holds once complete.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsStream_GetBodyLength(OpcUa_Stream* pStream, OpcUa_UInt32* pLength);
