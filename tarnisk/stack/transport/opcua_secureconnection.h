// The secure connection: UA secure conversation over a UA TCP connection,
// presented to the client channel as an OpcUa_Connection.
//
// When the transport reports that it is connected, the secure connection
// sends an OpenSecureChannel request, installs the token of the response in
// its secure channel, derives the key sets and reports event 1 (Good). From
// then on it renews the token on a timer (event 9 when a renewed token is in
// force), sends the owner's requests as secure messages, routes responses to
// their completion functions, and on Disconnect sends CloseSecureChannel.
//
// Bounds: the connect (Hello/Acknowledge and the issuing OpenSecureChannel)
// is held to the 32-bit value given to Connect, in ms (0 or 0xFFFFFFFF:
// OpcUa_SecureConnection_DefaultConnectTimeout); a request waits at most its
// time-out (0 and 0xFFFFFFFF: none), checked by a watchdog every
// OpcUa_SecureConnection_WatchdogInterval ms; a renewal waits at most half
// the requested lifetime (the connect bound when that is 0).
//
// Events to the owner: 1 once per Connect (Good, or the failure: refused
// Acknowledge, transport lost or failing, ServiceFault, wrong certificate,
// time-out); 9 after each renewal; 3 when an open channel ends (Good from
// Disconnect, otherwise the status that ended it); 8 for an Error message or
// socket exception while open. A received chunk that breaks the protocol
// (sequence number gap, foreign channel id, unknown token, failed security
// check, too many chunks, interleaved messages) ends the connection: every
// pending request is completed with that status and event 3 carries it.
//
// Ownership with the channel: BeginSendRequest hands out an output stream
// and keeps the send mutex for the caller's thread until EndSendRequest or
// AbortSendRequest. EndSendRequest always consumes the stream and releases
// the send mutex (given a valid connection and stream): Good means the
// completion function will be called exactly once; Bad means it never will
// (do not call AbortSendRequest then).
//
// Locks, in this order: SendMutex, the channel's WriteMutex, StateMutex, the
// channel's Mutex, the pending-request list's mutex. Timers are created and
// deleted with none of them held. Completion functions and owner callbacks
// are called with no lock of this connection held, except that completions
// of a Delete run under the send and state mutexes; they must not block on
// another thread that needs this connection.
#pragma once

#include "opcua_connection.h"
#include "opcua_decoder.h"
#include "opcua_encoder.h"
#include "opcua_list.h"
#include "opcua_pki.h"
#include "opcua_securechannel.h"
#include "opcua_stringtable.h"
#include "opcua_timer.h"

inline constexpr OpcUa_UInt32 OpcUa_SecureConnection_SanityCheck = 0x02348936;
inline constexpr OpcUa_UInt32 OpcUa_SecureConnection_WatchdogInterval = 1000;
inline constexpr OpcUa_UInt32 OpcUa_SecureConnection_DefaultConnectTimeout = 30000;
// Shortest interval of the renew timer (a revised lifetime of 0 is refused,
// a tiny one renews this often).
inline constexpr OpcUa_UInt32 OpcUa_SecureConnection_MinRenewInterval = 1000;
// Test seam: lowers (or restores) the shortest renew interval for
// connections opened afterwards, so renewals can be raced in a short run.
OpcUa_Void OpcUa_SecureConnection_SetMinRenewInterval(OpcUa_UInt32 msec);

enum OpcUa_SecureConnectionState : OpcUa_UInt32
{
    OpcUa_SecureConnectionState_Connecting = 1,    // transport connecting
    OpcUa_SecureConnectionState_Opening = 2,       // OpenSecureChannel sent
    OpcUa_SecureConnectionState_Open = 3,
    OpcUa_SecureConnectionState_Closing = 5,
    OpcUa_SecureConnectionState_Disconnected = 6,
    OpcUa_SecureConnectionState_ConnectFailed = 10
};

enum OpcUa_PendingRequestType : OpcUa_UInt32
{
    OpcUa_PendingRequestType_OpenSecureChannel = 1,
    OpcUa_PendingRequestType_Service = 3
};

struct OpcUa_SecureConnection_PendingRequest
{
    OpcUa_Connection*               Connection;
    OpcUa_Connection_PfnOnResponse* Callback;
    OpcUa_Void*                     CallbackData;
    OpcUa_UInt32                    Active;
    OpcUa_PendingRequestType        RequestType;
    OpcUa_UInt32                    RequestId;
    OpcUa_UInt32                    StartTick;
    OpcUa_UInt32                    Timeout;
};

struct OpcUa_SecureConnection
{
    OpcUa_UInt32                  SanityCheck;
    OpcUa_Mutex                   StateMutex;
    OpcUa_Mutex                   SendMutex;
    OpcUa_Boolean                 RenewInProgress;
    OpcUa_Boolean                 RenewDelayed;
    OpcUa_Connection*             TransportConnection;
    OpcUa_Connection_PfnOnNotify* Callback;
    OpcUa_Void*                   CallbackData;
    OpcUa_SecureConnectionState   State;
    OpcUa_Encoder*                Encoder;
    OpcUa_Decoder*                Decoder;
    OpcUa_StringTable*            NamespaceTable;
    OpcUa_EncodeableTypeTable*    TypeTable;
    OpcUa_SecureChannel*          SecureChannel;
    OpcUa_ByteString*             ClientCertificate;
    OpcUa_ByteString              ClientCertificateChainFirst; // borrows the caller's bytes
    OpcUa_UInt32                  ClientCertificateChainLength;
    OpcUa_ByteString*             ClientCertificateChain;      // from the PKI provider (array owned)
    OpcUa_Key*                    ClientPrivateKey;            // record owned, bytes borrowed
    OpcUa_ByteString*             ServerCertificate;
    OpcUa_PkiConfiguration*       PkiConfig;                   // the caller's; must outlive the connection
    OpcUa_PKIProvider*            PkiProvider;                 // made by Connect from PkiConfig (owned)
    OpcUa_UInt32                  NextRequestId;
    OpcUa_List*                   PendingRequests;
    OpcUa_Timer                   WatchdogTimer;
    OpcUa_UInt32                  SecurityMode;
    OpcUa_String*                 SecurityPolicyUri;
    OpcUa_UInt32                  RequestedLifetime;
    OpcUa_Timer                   RenewTimer;
    OpcUa_UInt32                  RenewInterval;
    OpcUa_UInt32                  MaxChunkCount;
    OpcUa_UInt32                  ConnectTimeout;
    OpcUa_UInt32                  ConnectStartTick;
    OpcUa_Connection*             Connection;                  // the record wrapping this one
};

// All six arguments are required (BadInvalidArgument). The encoder,
// decoder, namespace table and type table are borrowed and must outlive the
// connection; the transport is driven through its record, never deleted.
// BadOutOfMemory; the mutex, list or timer failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_Create(OpcUa_Connection* pTransport, OpcUa_Encoder* pEncoder,
                                                             OpcUa_Decoder* pDecoder, OpcUa_StringTable* pNamespaceTable,
                                                             OpcUa_EncodeableTypeTable* pTypeTable,
                                                             OpcUa_Connection** ppConnection);

// Slot functions (see opcua_connection.h). Connect returns the transport's
// GoodCompletesAsynchronously; the outcome arrives as event 1.
//
// Connect makes a PKI provider from the parameters' PKI configuration (a
// missing configuration: BadInvalidArgument; an unknown provider name:
// BadNotSupported; the connection then stays failed) and keeps it until the
// next Connect or Delete: the configuration must outlive the connection.
// The provider splits the client's and the server's certificate chains (a
// kind that cannot split leaves a chain whole). In Sign and SignAndEncrypt
// the server's certificate must be the configured one and is validated
// against the provider's trust list, whose refusal ends the connect (event
// 1 with the PKI's status); a provider kind without a store ("None") does
// not validate. Security None reads no certificate, so a configured trust
// list need not exist. A security mode other than None, Sign or
// SignAndEncrypt fails the connect through event 1 with BadInvalidArgument.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_Connect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                                              OpcUa_ConnectSecurityParameters* pSecurity,
                                                              OpcUa_UInt32 uTimeout,
                                                              OpcUa_Connection_PfnOnNotify* pfnCallback,
                                                              OpcUa_Void* pCallbackData);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_Disconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_BeginSendRequest(OpcUa_Connection* pConnection,
                                                                       OpcUa_OutputStream** ppOutputStream);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_EndSendRequest(OpcUa_Connection* pConnection,
                                                                     OpcUa_OutputStream** ppOutputStream,
                                                                     OpcUa_UInt32 uTimeout,
                                                                     OpcUa_Connection_PfnOnResponse* pfnCallback,
                                                                     OpcUa_Void* pCallbackData);
// AbortSendRequest releases the stream and the send mutex. For a stream
// that has sent chunks, a status saying the connection is gone
// (BadCommunicationError, BadDisconnect, BadConnectionClosed) ends an open
// connection as a broken transport does: every pending request completed
// with BadDisconnect and event 3 with the status, raised once whether this
// call or the network thread sees the end first. Another status sends an
// abort chunk; its failure is the result.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_AbortSendRequest(OpcUa_Connection* pConnection,
                                                                       OpcUa_StatusCode uStatus, OpcUa_String* sReason,
                                                                       OpcUa_OutputStream** ppOutputStream);
// Completes every pending request with BadDisconnect (then any left with
// BadOperationAbandoned) and frees everything. Delete the transport first:
// its network thread may call this connection until it is gone. (A
// transport deleted while connected tells this connection so, which then
// ends as on a broken connection and never touches the transport again.)
// Delete itself does not call the transport, which may be gone already.
OpcUa_Void OpcUa_SecureConnection_Delete(OpcUa_Connection** ppConnection);

// The channel id / current token id; BadInvalidArgument without a channel.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_GetChannelId(OpcUa_Connection* pConnection,
                                                                   OpcUa_UInt32* pChannelId);
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_GetCurrentTokenId(OpcUa_Connection* pConnection,
                                                                        OpcUa_UInt32* pTokenId);
// A copy of the channel's current token, taken under the channel's mutex
// (a renewal replaces the token at any time on the network thread);
// BadInvalidArgument without a channel or out record.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_GetSecurityToken(OpcUa_Connection* pConnection,
                                                                       OpcUa_ChannelSecurityToken* pToken);

// A transport's response callback: the stream is processed as the final
// chunk of a message, as a response event of the transport would be. The
// UA TCP transport delivers chunks through its events and never calls it.
// BadInvalidArgument; the processing's failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_TransportResponseCallback(OpcUa_Connection* pConnection,
                                                                                OpcUa_Void* pData,
                                                                                OpcUa_StatusCode uStatus,
                                                                                OpcUa_InputStream** ppStream);

// The notification callback given to the transport.
OpcUa_StatusCode OpcUa_SecureConnection_OnNotify(OpcUa_Connection* pTransport, OpcUa_Void* pCallbackData,
                                                 OpcUa_ConnectionEvent eEvent, OpcUa_InputStream** ppInputStream,
                                                 OpcUa_Void* pEventData, OpcUa_StatusCode uStatus);
