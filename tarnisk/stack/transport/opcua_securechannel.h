// The secure channel: the security state of one secure connection. It keeps
// the server-assigned channel id, the current and the previous security
// token with the key sets and crypto provider of each, the certificates of
// both ends, the message security mode, the sequence numbers of both
// directions, the count of output streams under way, the queue of output
// buffers the transport has not taken yet and the message whose final chunk
// has not arrived. The secure connection creates it with its first
// OpenSecureChannel request and installs a token on every response; the
// secure streams take key sets, sequence numbers and the write lock from it.
//
// Locks: Mutex guards every field below the two mutexes; WriteMutex is held
// by a secure output stream from its first flush to its last and by the
// secure connection while it hands queued buffers to the transport.
// WriteMutex is taken before Mutex. GetSecuritySet and GetCurrentSecuritySet
// return Good with Mutex held; the caller releases it by calling
// ReleaseSecuritySet exactly once (a failed GetSecuritySet holds nothing).
// LockWriteMutex returns with WriteMutex held until UnlockWriteMutex.
// Everything else takes Mutex for the call only.
#pragma once

#include "opcua_connection.h"
#include "opcua_key.h"
#include "opcua_mutex.h"
#include "opcua_types.h"

struct OpcUa_CryptoProvider;

enum OpcUa_SecureChannelState : OpcUa_UInt32
{
    OpcUa_SecureChannelState_Opening = 0,
    OpcUa_SecureChannelState_Open = 1,
    OpcUa_SecureChannelState_Closed = 2
};

enum OpcUa_MessageSecurityModeValue : OpcUa_UInt32
{
    OpcUa_SecurityMode_Invalid = 0,
    OpcUa_SecurityMode_None = 1,
    OpcUa_SecurityMode_Sign = 2,
    OpcUa_SecurityMode_SignAndEncrypt = 3
};

// Highest sequence number used before the counter wraps to 1; a receiver
// accepts a number below 1024 after it.
inline constexpr OpcUa_UInt32 OpcUa_SecureChannel_MaxSequenceNumber = 4294966271u;
inline constexpr OpcUa_UInt32 OpcUa_SecureChannel_WrappedSequenceLimit = 1024u;

struct OpcUa_SecureChannel;

typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnOpen)(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                                       OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                                       OpcUa_ByteString* pClientCertificate,
                                                       OpcUa_ByteString* pServerCertificate,
                                                       OpcUa_SecurityKeyset* pReceivingKeyset,
                                                       OpcUa_SecurityKeyset* pSendingKeyset,
                                                       OpcUa_CryptoProvider* pProvider);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnClose)(OpcUa_SecureChannel* pChannel);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnGenerateSecurityToken)(OpcUa_SecureChannel* pChannel,
                                                                        OpcUa_UInt32 requestedLifetime,
                                                                        OpcUa_ChannelSecurityToken** ppToken);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnRenewSecurityToken)(OpcUa_SecureChannel* pChannel,
                                                                     OpcUa_ChannelSecurityToken* pToken,
                                                                     OpcUa_UInt32 requestedLifetime,
                                                                     OpcUa_ChannelSecurityToken** ppToken);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnGetSecuritySet)(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 tokenId,
                                                                 OpcUa_SecurityKeyset** ppReceivingKeyset,
                                                                 OpcUa_SecurityKeyset** ppSendingKeyset,
                                                                 OpcUa_CryptoProvider** ppProvider);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnGetCurrentSecuritySet)(OpcUa_SecureChannel* pChannel,
                                                                        OpcUa_UInt32* pTokenId,
                                                                        OpcUa_SecurityKeyset** ppReceivingKeyset,
                                                                        OpcUa_SecurityKeyset** ppSendingKeyset,
                                                                        OpcUa_CryptoProvider** ppProvider);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnReleaseSecuritySet)(OpcUa_SecureChannel* pChannel,
                                                                     OpcUa_UInt32 tokenId);
typedef OpcUa_UInt32 (OpcUa_SecureChannel_PfnGetSequenceNumber)(OpcUa_SecureChannel* pChannel);
typedef OpcUa_Boolean (OpcUa_SecureChannel_PfnIsOpen)(OpcUa_SecureChannel* pChannel);
typedef OpcUa_StatusCode (OpcUa_SecureChannel_PfnLockWriteMutex)(OpcUa_SecureChannel* pChannel);

struct OpcUa_SecureChannel
{
    OpcUa_Handle                                  Handle; // non-NULL while live
    OpcUa_UInt32                                  SecureChannelId;
    OpcUa_SecureChannel_PfnOpen*                  Open;
    OpcUa_SecureChannel_PfnOpen*                  Renew;
    OpcUa_SecureChannel_PfnClose*                 Close;
    OpcUa_SecureChannel_PfnGenerateSecurityToken* GenerateSecurityToken;
    OpcUa_SecureChannel_PfnRenewSecurityToken*    RenewSecurityToken;
    OpcUa_SecureChannel_PfnGetSecuritySet*        GetSecuritySet;
    OpcUa_SecureChannel_PfnGetCurrentSecuritySet* GetCurrentSecuritySet;
    OpcUa_SecureChannel_PfnReleaseSecuritySet*    ReleaseSecuritySet;
    OpcUa_SecureChannel_PfnGetSequenceNumber*     GetNextSequenceNumber;
    OpcUa_SecureChannel_PfnIsOpen*                IsOpen;
    OpcUa_SecureChannel_PfnLockWriteMutex*        LockWriteMutex;
    OpcUa_SecureChannel_PfnLockWriteMutex*        UnlockWriteMutex;
    OpcUa_Mutex                                   Mutex;
    OpcUa_Mutex                                   WriteMutex;
    OpcUa_Connection*                             TransportConnection;
    OpcUa_Stream*                                 PendingInputStream;
    OpcUa_UInt32                                  SequenceNumber;          // last handed out; 50 at creation
    OpcUa_UInt32                                  ActiveOutputStreams;
    OpcUa_SecureChannelState                      State;
    OpcUa_UInt32                                  SecurityMode;
    OpcUa_ByteString                              ClientCertificate;
    OpcUa_ByteString                              ServerCertificate;
    OpcUa_Boolean                                 CurrentTokenActive;
    OpcUa_UInt32                                  NextTokenId;
    OpcUa_CryptoProvider*                         CryptoProvider;
    OpcUa_SecurityKeyset*                         ReceivingKeyset;
    OpcUa_SecurityKeyset*                         SendingKeyset;
    OpcUa_ChannelSecurityToken                    CurrentToken;
    OpcUa_CryptoProvider*                         PreviousCryptoProvider;
    OpcUa_SecurityKeyset*                         PreviousReceivingKeyset;
    OpcUa_SecurityKeyset*                         PreviousSendingKeyset;
    OpcUa_ChannelSecurityToken                    PreviousToken;
    OpcUa_Boolean                                 OutputPending;
    OpcUa_BufferList*                             OutputQueue;
    // Receiving side: the last sequence number received (valid once
    // ReceivedAny is set).
    OpcUa_Boolean                                 ReceivedAny;
    OpcUa_UInt32                                  LastReceivedSequenceNumber;
};

// A new channel (id 0, next token id 1, sequence number 50, mode None).
// BadOutOfMemory, the mutex failure; *ppChannel NULL on failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpSecureChannel_Create(OpcUa_SecureChannel** ppChannel);
// Clear, free, NULL. A NULL reference: Good.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Delete(OpcUa_SecureChannel** ppChannel);
// Frees everything the channel owns (certificates, key sets, providers,
// pending input stream, output queue, mutexes). BadInvalidArgument for NULL
// or a cleared record.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Clear(OpcUa_SecureChannel* pChannel);

// Slot functions.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Open(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                             OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                             OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                             OpcUa_SecurityKeyset* pReceivingKeyset,
                                             OpcUa_SecurityKeyset* pSendingKeyset, OpcUa_CryptoProvider* pProvider);
OpcUa_StatusCode OpcUa_TcpSecureChannel_Renew(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                              OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                              OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                              OpcUa_SecurityKeyset* pReceivingKeyset,
                                              OpcUa_SecurityKeyset* pSendingKeyset, OpcUa_CryptoProvider* pProvider);
OpcUa_StatusCode OpcUa_TcpSecureChannel_Close(OpcUa_SecureChannel* pChannel);
OpcUa_StatusCode OpcUa_TcpSecureChannel_GenerateSecurityToken(OpcUa_SecureChannel* pChannel,
                                                              OpcUa_UInt32 requestedLifetime,
                                                              OpcUa_ChannelSecurityToken** ppToken);
OpcUa_StatusCode OpcUa_TcpSecureChannel_RenewSecurityToken(OpcUa_SecureChannel* pChannel,
                                                           OpcUa_ChannelSecurityToken* pToken,
                                                           OpcUa_UInt32 requestedLifetime,
                                                           OpcUa_ChannelSecurityToken** ppToken);
// The next sequence number to send (0 for NULL); after
// OpcUa_SecureChannel_MaxSequenceNumber it wraps to 1.
OpcUa_UInt32 OpcUa_TcpSecureChannel_GetNextSequenceNumber(OpcUa_SecureChannel* pChannel);
OpcUa_Boolean OpcUa_TcpSecureChannel_IsOpen(OpcUa_SecureChannel* pChannel);
OpcUa_StatusCode OpcUa_TcpSecureChannel_LockWriteMutex(OpcUa_SecureChannel* pChannel);
OpcUa_StatusCode OpcUa_TcpSecureChannel_UnlockWriteMutex(OpcUa_SecureChannel* pChannel);

// Checks a received sequence number: the first one is taken as it is, every
// later one must be the last + 1 (or, after a number at or above
// OpcUa_SecureChannel_MaxSequenceNumber, one below 1024).
// BadSequenceNumberInvalid otherwise. Under Mutex.
[[nodiscard]] OpcUa_StatusCode OpcUa_TcpSecureChannel_CheckSequenceNumber(OpcUa_SecureChannel* pChannel,
                                                                          OpcUa_UInt32 sequenceNumber);

OpcUa_StatusCode OpcUa_TcpSecureChannel_SetPendingInputStream(OpcUa_SecureChannel* pChannel, OpcUa_Stream* pStream);
OpcUa_StatusCode OpcUa_TcpSecureChannel_GetPendingInputStream(OpcUa_SecureChannel* pChannel, OpcUa_Stream** ppStream);
// 600000 <= lifetime <= 3600000.
OpcUa_StatusCode OpcUa_TcpSecureChannel_ClampLifetime(OpcUa_UInt32 requested, OpcUa_UInt32* pRevised);

// Dispatch functions of the channel record: BadInvalidArgument for a NULL
// record (and, for RenewSecurityToken, a NULL token), else the slot's result.
OpcUa_StatusCode OpcUa_SecureChannel_Open(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                          OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                          OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                          OpcUa_SecurityKeyset* pReceivingKeyset, OpcUa_SecurityKeyset* pSendingKeyset,
                                          OpcUa_CryptoProvider* pProvider);
OpcUa_StatusCode OpcUa_SecureChannel_Renew(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                           OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                           OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                           OpcUa_SecurityKeyset* pReceivingKeyset, OpcUa_SecurityKeyset* pSendingKeyset,
                                           OpcUa_CryptoProvider* pProvider);
OpcUa_StatusCode OpcUa_SecureChannel_Close(OpcUa_SecureChannel* pChannel);
OpcUa_StatusCode OpcUa_SecureChannel_GenerateSecurityToken(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 lifetime,
                                                           OpcUa_ChannelSecurityToken** ppToken);
OpcUa_StatusCode OpcUa_SecureChannel_RenewSecurityToken(OpcUa_SecureChannel* pChannel,
                                                        OpcUa_ChannelSecurityToken* pToken, OpcUa_UInt32 lifetime,
                                                        OpcUa_ChannelSecurityToken** ppToken);

// Derives the two key sets of a token from the nonces (modes Sign and
// SignAndEncrypt through the provider; mode None: placeholder sets of three
// one-byte keys of types 2, 2, 1). The caller owns both sets.
[[nodiscard]] OpcUa_StatusCode OpcUa_SecureConnection_DeriveKeySets(OpcUa_UInt32 securityMode,
                                                                    OpcUa_CryptoProvider* pProvider,
                                                                    OpcUa_ByteString clientNonce,
                                                                    OpcUa_ByteString serverNonce,
                                                                    OpcUa_SecurityKeyset** ppSendingKeyset,
                                                                    OpcUa_SecurityKeyset** ppReceivingKeyset);
// Clears and frees a heap key set; NULL ignored.
OpcUa_Void OpcUa_SecurityKeyset_Delete(OpcUa_SecurityKeyset** ppKeyset);
