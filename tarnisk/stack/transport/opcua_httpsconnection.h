// The HTTPS connection: the transport for "http" and "https" server URLs.
// Each OPC UA request travels as the body of one HTTP/1.1 POST and the body
// of the response is handed back; there is no secure conversation above it.
//
// The transport keeps a pool of ten request slots. A slot owns at most one
// socket (one HTTP connection, TLS for "https:"), carries one request at a
// time and keeps its socket open between requests while the server allows
// (keep-alive). Slot states: 6 free, 1 reserved (a socket is needed),
// 2 connecting for a request, 3 connected and idle, 4 request being built
// on an idle socket, 5 request sent and its response awaited.
//
// Every failure returns its slot to the pool: a request whose connection
// breaks, times out or cannot be sent is completed at once with the error
// and its slot becomes free; an idle connection the server closes is
// dropped and the next request opens a new one.
//
// Threads: the owner's thread calls the operations; socket events, the
// certificate check and response processing run on the transport's network
// thread, the watchdog (every 1000 ms) on the platform timer thread. One
// recursive mutex guards the slots; it is released around every owner
// callback (notify and response), so callbacks may call the connection
// again. The certificate event (10) arrives on the network thread while the
// socket manager's mutex is held: its handler must decide without waiting
// for other threads.
#pragma once

#include "opcua_connection.h"
#include "opcua_p_socket.h"

inline constexpr OpcUa_UInt32 OpcUa_HttpsConnection_MaxRequests = 10;

// Slot states.
inline constexpr OpcUa_UInt32 OpcUa_HttpsConnectionRequest_Reserved = 1;
inline constexpr OpcUa_UInt32 OpcUa_HttpsConnectionRequest_Connecting = 2;
inline constexpr OpcUa_UInt32 OpcUa_HttpsConnectionRequest_Idle = 3;
inline constexpr OpcUa_UInt32 OpcUa_HttpsConnectionRequest_Building = 4;
inline constexpr OpcUa_UInt32 OpcUa_HttpsConnectionRequest_Waiting = 5;
inline constexpr OpcUa_UInt32 OpcUa_HttpsConnectionRequest_Free = 6;

// Creates the transport, its socket manager (10 sockets, one network
// thread) and its watchdog, and fills *ppConnection with its operations:
//  - Connect(url, security, -, notify, data): keeps the PKI configuration
//    and the security policy URI (copied), opens the first connection;
//    GoodCompletesAsynchronously, then event 1 with the outcome.
//    BadNotFound when no slot is free; BadSyntaxError for a URL without
//    "//" or host.
//  - BeginSendRequest: a request stream on an idle connection (else a free
//    slot); BadResourceUnavailable when all ten are busy; BadInvalidArgument
//    without a security policy (after Disconnect, until Connect).
//  - EndSendRequest(stream, timeout ms (0 or 0xFFFFFFFF: none), callback,
//    data): sends the request (or opens its connection first) and takes the
//    stream in every case (*ppOutputStream NULL). Good: the callback is
//    called exactly once, with the response stream (Good), the HTTP error
//    mapped to a status, BadTimeout, or the connection's failure. Bad: the
//    callback is never called.
//  - AbortSendRequest: drops a begun request; its slot becomes free.
//  - Disconnect(notify): closes every connection (pending requests then
//    fail at once) and raises event 3 when asked.
//  - GetReceiveBufferSize: 0xFFFFFFFF. AddToSendQueue: BadNotSupported.
//  - Delete: completes pending requests with BadDisconnect, releases
//    everything.
// BadOutOfMemory or the failure of a part, with everything undone.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsConnection_Create(OpcUa_Connection** ppConnection);

// The HTTP status of a response as a status code (200 Good; 404
// BadNotFound; 413 BadRequestTooLarge; 500 BadInternalError; 501
// BadNotImplemented; 504 BadTimeout; the other client and server errors
// listed for HTTP BadCommunicationError; anything else Bad).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsConnection_MapHttpStatus(OpcUa_UInt32 uHttpStatus);

// The URL's host (with port) and path ("/" when none) into owned strings.
// BadSyntaxError for a URL without "//" or with an empty host (outputs
// cleared).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsConnection_ParseUrl(const OpcUa_String* sUrl, OpcUa_String* sHost,
                                                              OpcUa_String* sPath);

// Test view of a slot's state (OpcUa_HttpsConnectionRequest_*).
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsConnection_GetRequestState(OpcUa_Connection* pConnection,
                                                                     OpcUa_UInt32 uIndex, OpcUa_UInt32* pState);

// The socket event callback of every slot socket (data: the slot). Serves
// read, write, exception and connect events of a slot that is in use and
// ignores the rest; the socket manager uses the result of a write event
// only (GoodCallAgain keeps the write registration). BadInvalidArgument
// without data.
OpcUa_StatusCode OpcUa_HttpsConnection_SocketCallback(OpcUa_Socket hSocket, OpcUa_UInt32 uEvent, OpcUa_Void* pData,
                                                      OpcUa_UInt16 nPort, OpcUa_Boolean bTls);
// The certificate callback of the TLS sockets (data: the slot): the owner
// decides through event 10 (Good without an owner callback).
// BadInvalidArgument without data or certificate.
OpcUa_StatusCode OpcUa_HttpsConnection_CertificateCallback(OpcUa_Socket hSocket, OpcUa_Void* pData,
                                                           OpcUa_ByteString* pCertificate,
                                                           OpcUa_StatusCode uVerification);
// A slot's connection reported broken (BadConnectionClosed) or its socket
// disconnected (BadDisconnect): the slot's request ends with that status,
// a request still being built waits for a new connection. NULL: nothing
// (BadInvalidArgument from the handler).
OpcUa_Void OpcUa_HttpsConnection_ConnectionDisconnectCB(OpcUa_Void* pRequest);
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsConnection_DisconnectEventHandler(OpcUa_Void* pRequest,
                                                                            OpcUa_Socket hSocket);
// The slot record of index uIndex (the data of its callbacks), for tests.
[[nodiscard]] OpcUa_StatusCode OpcUa_HttpsConnection_GetRequest(OpcUa_Connection* pConnection, OpcUa_UInt32 uIndex,
                                                                OpcUa_Void** ppRequest);
