// The client side of the UA TCP transport: one socket served by a socket
// manager (and network thread) of its own; Hello/Acknowledge to agree buffer
// sizes and limits; every received chunk handed to the owner through the
// notification callback (opcua_connection.h); data the socket does not take
// at once kept in a send queue that the network thread drains.
//
// Events to the owner: 1 after the Acknowledge (Good, or the refusal),
// 3 on Disconnect with notification (Good) and on a broken connection
// (BadDisconnect), 4/5/6 for final/intermediate/abort chunks (stream given),
// 7 when the send queue has drained, 8 for a received Error message (its
// status) and a socket exception (BadCommunicationError), and 3 with
// BadDisconnect from Delete while still connecting or connected (so the
// owner stops using it). The connection's mutex is never held while the
// owner is called.
//
// Acknowledge checks: ReceiveBufferSize and SendBufferSize above the Hello's
// values or below OpcUa_TcpConnection_MinBufferSize are refused with
// BadConnectionRejected (event 1 with that status). MaxMessageSize and
// MaxChunkCount are adopted when not above our own (MaxChunkCount also when
// ours is 0).
#pragma once

#include "opcua_connection.h"
#include "opcua_mutex.h"
#include "opcua_p_socket.h"

inline constexpr OpcUa_UInt32 OpcUa_TcpConnection_SanityCheck = 0x4FCC07CB;
// Smallest buffer size the peer may acknowledge.
inline constexpr OpcUa_UInt32 OpcUa_TcpConnection_MinBufferSize = 8192;

enum OpcUa_TcpConnectionState : OpcUa_UInt32
{
    OpcUa_TcpConnectionState_Connecting = 1,
    OpcUa_TcpConnectionState_Connected = 2,
    OpcUa_TcpConnectionState_Disconnected = 3,
    OpcUa_TcpConnectionState_Error = 4
};

struct OpcUa_TcpInputStream;

struct OpcUa_TcpConnection
{
    OpcUa_UInt32                  SanityCheck;
    OpcUa_TcpConnectionState      ConnectionState;
    OpcUa_Socket                  Socket;
    OpcUa_Connection_PfnOnNotify* NotifyCallback;
    OpcUa_Void*                   CallbackData;
    OpcUa_Mutex                   ReadMutex;          // state, socket, current input stream
    OpcUa_InputStream*            IncomingStream;
    OpcUa_UInt32                  ReceiveBufferSize;
    OpcUa_UInt32                  SendBufferSize;
    OpcUa_UInt32                  MaxMessageSize;
    OpcUa_UInt32                  MaxChunkCount;
    OpcUa_UInt32                  CurrentChunk;       // chunks of the message now arriving
    OpcUa_String                  sURL;
    OpcUa_SocketManager           SocketManager;
    OpcUa_UInt32                  uProtocolVersion;
    OpcUa_BufferList*             pSendQueue;         // network thread only
    OpcUa_Connection*             Connection;         // the record that wraps this one
};

// Creates the connection with its socket manager (one socket). NULL
// reference BadInvalidArgument; BadOutOfMemory; the manager's failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_Create(OpcUa_Connection** ppConnection);

// Slot functions (see opcua_connection.h for the arguments).
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_Connect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                                           OpcUa_ConnectSecurityParameters* pSecurity,
                                                           OpcUa_UInt32 uTimeout,
                                                           OpcUa_Connection_PfnOnNotify* pfnCallback,
                                                           OpcUa_Void* pCallbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_Disconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_BeginSendRequest(OpcUa_Connection* pConnection,
                                                                    OpcUa_OutputStream** ppOutputStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_EndSendRequest(OpcUa_Connection* pConnection,
                                                                  OpcUa_OutputStream** ppOutputStream,
                                                                  OpcUa_UInt32 uTimeout,
                                                                  OpcUa_Connection_PfnOnResponse* pfnCallback,
                                                                  OpcUa_Void* pCallbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_AbortSendRequest(OpcUa_Connection* pConnection,
                                                                    OpcUa_StatusCode uStatus, OpcUa_String* sReason,
                                                                    OpcUa_OutputStream** ppOutputStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_GetReceiveBufferSize(OpcUa_Connection* pConnection,
                                                                        OpcUa_UInt32* pBufferSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_AddToSendQueue(OpcUa_Connection* pConnection,
                                                                  OpcUa_BufferList* pBufferList, OpcUa_UInt32 uFlags);
OpcUa_Void OpcUa_TcpConnection_Delete(OpcUa_Connection** ppConnection);

// The socket event callback.
OpcUa_StatusCode OpcUa_TcpConnection_SocketCallback(OpcUa_Socket hSocket, OpcUa_UInt32 uEvent, OpcUa_Void* pData,
                                                    OpcUa_UInt16 nPort, OpcUa_Boolean bTls);

// The disconnect notice of this connection's output streams: the connection
// is handled as broken (state 3, event 3 with BadDisconnect).
OpcUa_Void OpcUa_TcpConnection_ConnectionDisconnectCB(OpcUa_Void* pConnection);

// A TCP input stream on the connection's socket with the receive buffer
// size now in force, made the chunk being received (the connection deletes
// it with itself); *ppStream shows it. BadInvalidState while a chunk is
// already being received; BadInvalidArgument; the stream's failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_CreateInputStream(OpcUa_Connection* pConnection,
                                                                     OpcUa_InputStream** ppStream);
// The socket broke: the connection is handled as broken (state 3, event 3
// with BadDisconnect, once). Good; BadInvalidArgument.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpConnection_DisconnectEventHandler(OpcUa_Connection* pConnection,
                                                                          OpcUa_Socket hSocket);
