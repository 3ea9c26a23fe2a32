// The client channel: the client's handle on one server endpoint. It picks
// and creates the transport from the URL and the transport profile (UA TCP
// with the secure connection over it; HTTPS), owns the binary encoder and
// decoder and the namespace table of its messages, connects and disconnects
// synchronously or asynchronously, sends service requests and hands decoded
// responses back, and turns its connection's events into the few events of
// OpcUa_Channel_Event for the application.
//
// Every synchronous wait (connect, request, disconnect) is bounded by the
// channel's wait bound besides the caller's own time-out, so a peer that
// accepts and never answers cannot hold the calling thread for ever. A wait
// that gives up hands its call state to the completion that may still come,
// which then frees it.
//
// Threads: synchronous calls block the calling thread; connection events and
// responses arrive on the transport's network thread. The channel mutex
// guards the record; it is held only in scoped blocks and released before
// every call into a connection (creating one included) and before every
// application callback. Lock order: channel mutex, then a call state's
// mutex, then the connection's own locks.
//
// A response completes its call state under the state's mutex; an
// asynchronous request's callback then runs after that mutex is released.
// The order is safe because such a state has a single user by then: the
// connection calls the completion exactly once, no thread waits on an
// asynchronous state, and only a synchronous wait may abandon one. Nothing
// can change or free the state between the release and the callback, and
// the completion deletes it once the callback has returned.
#pragma once

#include "opcua_asynccallstate.h"
#include "opcua_connection.h"
#include "opcua_decoder.h"
#include "opcua_encoder.h"
#include "opcua_p_cryptofactory.h"
#include "opcua_pkiconfiguration.h"
#include "opcua_stringtable.h"
#include "opcua_types.h"

inline constexpr OpcUa_Int32 OpcUa_Channel_SerializerType_Binary = 1;

inline constexpr const OpcUa_CharA* OpcUa_TransportProfile_UaTcp =
    "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";
inline constexpr const OpcUa_CharA* OpcUa_TransportProfile_HttpsBinary =
    "http://opcfoundation.org/UA-Profile/Transport/https-uabinary";
inline constexpr const OpcUa_CharA* OpcUa_TransportProfile_HttpsSoapBinary =
    "http://opcfoundation.org/UA-Profile/Transport/https-uasoapxml-uabinary";

// Default bound of every synchronous wait of a channel, in ms.
inline constexpr OpcUa_UInt32 OpcUa_Channel_DefaultWaitBound = 30000;

enum OpcUa_Channel_Event : OpcUa_Int32
{
    OpcUa_Channel_Event_Connected = 1,
    OpcUa_Channel_Event_Disconnected = 2,
    OpcUa_Channel_Event_SecurityTokenRenewed = 3,
    OpcUa_Channel_Event_VerifyServerCertificate = 4,
};

// The security token of the current connection: type 0 none, 1 the secure
// connection's current token, 2 a server certificate (HTTPS).
struct OpcUa_Channel_SecurityTokenBlock
{
    OpcUa_Int32 TokenType;
    OpcUa_ChannelSecurityToken* SecureChannelToken;  // type 1: a copy of the secure connection's token
    OpcUa_ByteString ServerCertificate;               // type 2: borrowed from the event
};

// State callback: (channel, callback data, event, status, token block or
// NULL) -> status.
typedef OpcUa_StatusCode (OpcUa_Channel_PfnConnectionStateChanged)(OpcUa_Channel hChannel, OpcUa_Void* pCallbackData,
                                                                    OpcUa_Channel_Event eEvent,
                                                                    OpcUa_StatusCode uStatus,
                                                                    OpcUa_Channel_SecurityTokenBlock* pSecurityToken);

struct OpcUa_Channel_Record
{
    OpcUa_String                             Url;
    OpcUa_UInt32                             NetworkTimeout;
    OpcUa_Connection*                        TransportConnection;  // UA TCP under the secure connection
    OpcUa_Connection*                        Connection;           // what the channel drives
    OpcUa_Encoder*                           Encoder;
    OpcUa_Decoder*                           Decoder;
    OpcUa_Mutex                              Mutex;
    OpcUa_StringTable                        NamespaceUris;
    OpcUa_Channel_PfnConnectionStateChanged* NotifyCallback;
    OpcUa_Void*                              NotifyCallbackData;
    OpcUa_Channel_SecurityTokenBlock         SecurityToken;
    OpcUa_ChannelSecurityToken               Token;               // the token of the last connect, copied
    OpcUa_Channel_PfnConnectionStateChanged* ConnectCallback;
    OpcUa_Void*                              ConnectCallbackData;
    OpcUa_UInt32                             WaitBound;           // ms; bounds every synchronous wait
    OpcUa_AsyncCallState*                    ConnectState;        // the synchronous connect under way
    OpcUa_AsyncCallState*                    DisconnectState;     // the synchronous disconnect under way
};

// Creates a channel with the binary encoding (serializer type 1, else
// BadNotSupported) and counts it in the proxy stub. *phChannel is set NULL
// first. BadInvalidArgument, BadOutOfMemory; on failure nothing is left.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_Create(OpcUa_Channel* phChannel, OpcUa_Int32 eSerializerType);

// Clears and frees the channel (its connections first) and sets *phChannel
// NULL. NULL or *phChannel NULL: nothing.
OpcUa_Void OpcUa_Channel_Delete(OpcUa_Channel* phChannel);

// Frees what the channel holds; the record stays allocated.
OpcUa_Void OpcUa_Channel_Clear(OpcUa_Channel hChannel);

// Sets the bound of every synchronous wait (ms; 0 keeps the default).
OpcUa_Void OpcUa_Channel_SetWaitBound(OpcUa_Channel hChannel, OpcUa_UInt32 msecBound);

// Synchronous connect: returns once the connection reported Connected
// (Good) or failed (its status), or BadTimeout after min(network time-out,
// wait bound), the connection then disconnected. *ppSecurityToken receives
// the channel's token block (NULL on failure). Channel, URL and
// ppSecurityToken are required (BadInvalidArgument).
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_Connect(
    OpcUa_Channel hChannel, const OpcUa_CharA* sUrl, const OpcUa_CharA* sTransportProfileUri,
    OpcUa_Channel_PfnConnectionStateChanged* pfCallback, OpcUa_Void* pCallbackData,
    OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pClientPrivateKey, OpcUa_ByteString* pServerCertificate,
    OpcUa_PkiConfiguration* pPkiConfig, OpcUa_String* pRequestedSecurityPolicyUri, OpcUa_Int32 nRequestedLifetime,
    OpcUa_Int32 eMessageSecurityMode, OpcUa_Channel_SecurityTokenBlock** ppSecurityToken,
    OpcUa_UInt32 nNetworkTimeout);

// Asynchronous connect: builds a new transport for the URL (deleting the old
// ones) and starts connecting; the outcome reaches pfCallback. Channel and
// callback are required and a network time-out of 0 is refused
// (BadInvalidArgument). The scheme, compared ignoring case, picks the
// transport: "opc.tcp:" with the UA TCP profile takes UA TCP with the secure
// connection over it; "http" (also "https:") with an HTTPS profile takes the
// HTTPS connection (the SOAP/XML profile is carried as UA binary). Any other
// pairing: BadNotSupported. A secure mode over UA TCP without both
// certificates and the key: BadInvalidArgument.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_BeginConnect(
    OpcUa_Channel hChannel, const OpcUa_CharA* sUrl, const OpcUa_CharA* sTransportProfileUri,
    OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pClientPrivateKey, OpcUa_ByteString* pServerCertificate,
    OpcUa_PkiConfiguration* pPkiConfig, OpcUa_String* pRequestedSecurityPolicyUri, OpcUa_Int32 nRequestedLifetime,
    OpcUa_Int32 eMessageSecurityMode, OpcUa_UInt32 nNetworkTimeout,
    OpcUa_Channel_PfnConnectionStateChanged* pfCallback, OpcUa_Void* pCallbackData);

// Synchronous disconnect, bounded by the wait bound: the disconnect's status
// (BadTimeout when the bound passed). BadInvalidArgument for NULL;
// BadServerNotConnected without a connection.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_Disconnect(OpcUa_Channel hChannel);

// Asynchronous disconnect; the Disconnected event reaches pfCallback.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_BeginDisconnect(OpcUa_Channel hChannel,
                                                             OpcUa_Channel_PfnConnectionStateChanged* pfCallback,
                                                             OpcUa_Void* pCallbackData);

// Synchronous request. The time-out is the request header's TimeoutHint (the
// transport enforces it), and the wait is bounded by the wait bound. Good
// hands out the decoded response and its type (the caller owns it); a
// completion without a decoded response is BadUnknownResponse; a Bad status
// leaves both NULL. BadServerNotConnected without a connection.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_InvokeService(OpcUa_Channel hChannel, const OpcUa_CharA* sName,
                                                           OpcUa_Void* pRequest, OpcUa_EncodeableType* pRequestType,
                                                           OpcUa_Void** ppResponse,
                                                           OpcUa_EncodeableType** ppResponseType);

// Asynchronous request: encoded and handed to the connection before it
// returns (the request may go at once); the callback runs on the network
// thread and owns the response it is given.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_BeginInvokeService(OpcUa_Channel hChannel, const OpcUa_CharA* sName,
                                                                OpcUa_Void* pRequest,
                                                                OpcUa_EncodeableType* pRequestType,
                                                                OpcUa_Channel_PfnRequestComplete* pCallback,
                                                                OpcUa_Void* pCallbackData);

// Sends the bytes as one request through the connection (begin, write, end
// with the time-out, callback and data); the stream is closed and deleted
// in every case. BadServerNotConnected without a connection.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_BeginSendBuffer(OpcUa_Channel hChannel, const OpcUa_ByteString* pBody,
                                                             OpcUa_UInt32 uTimeout,
                                                             OpcUa_Connection_PfnOnResponse* pfCallback,
                                                             OpcUa_Void* pCallbackData);

// Replaces the channel's namespace table by the NULL-terminated list (copied
// when bMakeCopy). BadInvalidArgument for NULL.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_ReplaceNamespaceTable(OpcUa_Channel hChannel,
                                                                   const OpcUa_CharA** ppNamespaceUris,
                                                                   OpcUa_Boolean bMakeCopy);

// Clears the string and makes it an owned copy of the text.
[[nodiscard]] OpcUa_StatusCode OpcUa_Channel_ReplaceString(OpcUa_String* pString, const OpcUa_CharA* sText);

// Callbacks handed to the connection and to the call states (exposed for
// tests that drive a channel over a fake connection).
OpcUa_StatusCode OpcUa_Channel_OnNotify(OpcUa_Connection* pConnection, OpcUa_Void* pCallbackData,
                                        OpcUa_ConnectionEvent eEvent, OpcUa_InputStream** ppInputStream,
                                        OpcUa_Void* pEventData, OpcUa_StatusCode uStatus);
OpcUa_StatusCode OpcUa_Channel_ResponseAvailable(OpcUa_Connection* pConnection, OpcUa_Void* pCallbackData,
                                                 OpcUa_StatusCode uStatus, OpcUa_InputStream** ppResponse);
