// OpcUa_Connection: the one record of operations through which the client
// channel drives any transport (UA TCP, HTTPS) and the secure connection
// drives the UA TCP connection below it. Each connection kind fills the
// record in its create function; nothing is shared between the kinds but
// this record, the notification callback and the event codes.
//
// Ownership: the record and the kind's private record are allocated
// together by the create function and freed by Delete, which also sets the
// caller's pointer NULL. Streams handed out by BeginSendRequest belong to
// the caller until EndSendRequest or AbortSendRequest takes them.
//
// Threads: operations are called on the owner's threads; events 1 and 3 to 8
// arrive on the network thread of the transport's socket manager (event 3
// also on the caller's thread from Disconnect with notification, and on a
// sender's thread when a write finds the connection broken). Callbacks are
// raised with the reporting layer's own connection mutex released unless a
// kind's header says otherwise; a callback must never block waiting for
// another thread that needs the same connection.
#pragma once

#include "opcua_builtintypes.h"
#include "opcua_pkiconfiguration.h"
#include "opcua_stream.h"
#include "opcua_string.h"

// Event codes of the notification callback.
enum OpcUa_ConnectionEvent : OpcUa_UInt32
{
    OpcUa_ConnectionEvent_Invalid = 0,
    OpcUa_ConnectionEvent_Connect = 1,          // established (Good) or refused (Bad)
    OpcUa_ConnectionEvent_Reconnecting = 2,     // raised by no connection of this stack
    OpcUa_ConnectionEvent_Disconnect = 3,       // the connection is closed
    OpcUa_ConnectionEvent_Response = 4,         // final chunk of a message (stream given)
    OpcUa_ConnectionEvent_ResponsePartial = 5,  // intermediate chunk (stream given)
    OpcUa_ConnectionEvent_ResponseAbort = 6,    // the peer abandoned the message (stream given)
    OpcUa_ConnectionEvent_SendQueueEmpty = 7,   // the owner may add queued data now
    OpcUa_ConnectionEvent_UnexpectedError = 8,  // Error message or socket exception
    OpcUa_ConnectionEvent_TokenRenewed = 9,     // a renewed security token is in force
    OpcUa_ConnectionEvent_VerifyCertificate = 10 // TLS handshake certificate (HTTPS)
};

struct OpcUa_Connection;

// What the channel hands to Connect. Every pointer is borrowed: the caller
// keeps the certificates, the key and the PKI configuration alive while the
// connection lives; the secure connection copies only the policy URI.
struct OpcUa_ConnectSecurityParameters
{
    OpcUa_Void*             Reserved;            // not read
    OpcUa_ByteString*       ClientCertificate;   // DER, may be a chain
    OpcUa_ByteString*       ClientPrivateKey;    // DER RSA private key
    OpcUa_ByteString*       ServerCertificate;   // DER
    OpcUa_PkiConfiguration* PkiConfig;
    OpcUa_String*           SecurityPolicyUri;
    OpcUa_Int32             RequestedLifetime;   // ms
    OpcUa_Int32             MessageSecurityMode; // 1 None, 2 Sign, 3 SignAndEncrypt
};

// Notification callback given to Connect: (connection, callback data, event,
// for events 4 to 6 (and 3/8 where a layer passes one) the address of the
// connection's reference to the received stream, else NULL; event data (the
// certificate for event 10, else NULL); status). The owner takes a stream by
// setting the reference NULL; a stream still referenced afterwards is closed
// and deleted by the connection. The result is ignored by the UA TCP
// connection.
typedef OpcUa_StatusCode (OpcUa_Connection_PfnOnNotify)(OpcUa_Connection* pConnection, OpcUa_Void* pCallbackData,
                                                        OpcUa_ConnectionEvent eEvent, OpcUa_InputStream** ppInputStream,
                                                        OpcUa_Void* pEventData, OpcUa_StatusCode uStatus);

// Completion of one request (given to EndSendRequest): (connection, callback
// data, status, address of the reference to the response stream or NULL).
// Called exactly once for every request whose EndSendRequest returned Good;
// never for one whose EndSendRequest returned Bad. The function may take the
// stream by setting the reference NULL.
typedef OpcUa_StatusCode (OpcUa_Connection_PfnOnResponse)(OpcUa_Connection* pConnection, OpcUa_Void* pCallbackData,
                                                          OpcUa_StatusCode uStatus, OpcUa_InputStream** ppResponse);

typedef OpcUa_StatusCode (OpcUa_Connection_PfnConnect)(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                                       OpcUa_ConnectSecurityParameters* pSecurity,
                                                       OpcUa_UInt32 uTimeout,
                                                       OpcUa_Connection_PfnOnNotify* pfnCallback,
                                                       OpcUa_Void* pCallbackData);
typedef OpcUa_StatusCode (OpcUa_Connection_PfnDisconnect)(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify);
typedef OpcUa_StatusCode (OpcUa_Connection_PfnBeginSendRequest)(OpcUa_Connection* pConnection,
                                                                OpcUa_OutputStream** ppOutputStream);
typedef OpcUa_StatusCode (OpcUa_Connection_PfnEndSendRequest)(OpcUa_Connection* pConnection,
                                                              OpcUa_OutputStream** ppOutputStream,
                                                              OpcUa_UInt32 uTimeout,
                                                              OpcUa_Connection_PfnOnResponse* pfnCallback,
                                                              OpcUa_Void* pCallbackData);
typedef OpcUa_StatusCode (OpcUa_Connection_PfnAbortSendRequest)(OpcUa_Connection* pConnection,
                                                                OpcUa_StatusCode uStatus, OpcUa_String* sReason,
                                                                OpcUa_OutputStream** ppOutputStream);
typedef OpcUa_StatusCode (OpcUa_Connection_PfnGetReceiveBufferSize)(OpcUa_Connection* pConnection,
                                                                    OpcUa_UInt32* pBufferSize);
typedef OpcUa_Void (OpcUa_Connection_PfnDelete)(OpcUa_Connection** ppConnection);

// Queue node: a buffer that owns its data (the bytes from Position to
// EndOfData are still to be sent) followed by the next node.
struct OpcUa_BufferList
{
    OpcUa_Buffer      Buffer;
    OpcUa_BufferList* pNext;
};

typedef OpcUa_StatusCode (OpcUa_Connection_PfnAddToSendQueue)(OpcUa_Connection* pConnection,
                                                              OpcUa_BufferList* pBufferList, OpcUa_UInt32 uFlags);

struct OpcUa_Connection
{
    OpcUa_Handle                              Handle;     // the kind's private record
    OpcUa_Void*                               Reserved1;  // NULL
    OpcUa_Void*                               Reserved2;  // NULL
    OpcUa_Connection_PfnConnect*              Connect;
    OpcUa_Connection_PfnDisconnect*           Disconnect;
    OpcUa_Connection_PfnBeginSendRequest*     BeginSendRequest;
    OpcUa_Connection_PfnEndSendRequest*       EndSendRequest;
    OpcUa_Connection_PfnAbortSendRequest*     AbortSendRequest;
    OpcUa_Connection_PfnGetReceiveBufferSize* GetReceiveBufferSize;
    OpcUa_Connection_PfnDelete*               Delete;
    OpcUa_Connection_PfnAddToSendQueue*       AddToSendQueue;
};

// Dispatch functions: BadInvalidArgument for a NULL record or an empty slot
// (nothing is called), else the slot's result.
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_Connect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                                        OpcUa_ConnectSecurityParameters* pSecurity,
                                                        OpcUa_UInt32 uTimeout,
                                                        OpcUa_Connection_PfnOnNotify* pfnCallback,
                                                        OpcUa_Void* pCallbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_Disconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify);
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_BeginSendRequest(OpcUa_Connection* pConnection,
                                                                 OpcUa_OutputStream** ppOutputStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_EndSendRequest(OpcUa_Connection* pConnection,
                                                               OpcUa_OutputStream** ppOutputStream,
                                                               OpcUa_UInt32 uTimeout,
                                                               OpcUa_Connection_PfnOnResponse* pfnCallback,
                                                               OpcUa_Void* pCallbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_AbortSendRequest(OpcUa_Connection* pConnection,
                                                                 OpcUa_StatusCode uStatus, OpcUa_String* sReason,
                                                                 OpcUa_OutputStream** ppOutputStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_GetReceiveBufferSize(OpcUa_Connection* pConnection,
                                                                     OpcUa_UInt32* pBufferSize);
[[nodiscard]] OpcUa_StatusCode OpcUa_Connection_AddToSendQueue(OpcUa_Connection* pConnection,
                                                               OpcUa_BufferList* pBufferList, OpcUa_UInt32 uFlags);
// NULL reference, NULL record or empty slot: nothing.
OpcUa_Void OpcUa_Connection_Delete(OpcUa_Connection** ppConnection);

// Frees every node of a chain (and the data the buffers own). NULL: nothing.
OpcUa_Void OpcUa_BufferList_Delete(OpcUa_BufferList** ppList);

// Trace helpers of the transports' socket callbacks: the name of a socket
// event code ("ERROR DEFAULT!" for an unknown one), and the low 32 bits of a
// handle for the traces that print handles as numbers.
const OpcUa_CharA* OpcUa_Connection_SocketEventName(OpcUa_UInt32 uEvent);
OpcUa_UInt32 OpcUa_Connection_TraceHandle(const OpcUa_Void* pHandle);
