/*
 * Holds the state of one secure channel: its current and previous security tokens, the keysets and
 * crypto provider bound to each, certificates, send and receive sequence numbers and a pending
 * input stream. OpcUa_TcpSecureChannel_Create fills a zeroed record and wires the
 * OpcUa_SecureChannel_* wrappers to the TCP functions through function pointers. Open installs the
 * first token, Renew shifts current to previous and installs a new one, and Clear or Delete frees
 * everything the channel holds. Two mutexes are used: Mutex guards state and keyset lookups, and
 * WriteMutex only serialises writers. A successful keyset lookup returns with Mutex still held, so
 * every GetSecuritySet or GetCurrentSecuritySet that succeeds must be paired with
 * ReleaseSecuritySet.
 */
#include "opcua_securechannel.h"

#include <cstring>

#include "opcua_datetime.h"
#include "opcua_memory.h"
#include "opcua_securecrypto.h"
#include "opcua_trace.h"

namespace
{

// Clearing first means a null source, a zero or negative length, or null data all leave the target
// empty and still return Good; otherwise the target owns a fresh copy.
OpcUa_StatusCode CopyCertificate(OpcUa_ByteString* pTarget, const OpcUa_ByteString* pSource)
{
    OpcUa_ByteString_Clear(pTarget);
    if (pSource == nullptr || pSource->Length <= 0 || pSource->Data == nullptr)
    {
        return OpcUa_Good;
    }
    pTarget->Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(static_cast<OpcUa_UInt32>(pSource->Length)));
    OpcUa_ReturnErrorIfAllocFailed(pTarget->Data);
    std::memcpy(pTarget->Data, pSource->Data, static_cast<size_t>(pSource->Length));
    pTarget->Length = pSource->Length;
    return OpcUa_Good;
}

// Picks the keysets of a token id: the current token unless the channel is still opening,
// otherwise the previous token if one exists (id 0 means none). The mutex is taken here and, on
// success, is left locked so the returned pointers stay valid until ReleaseSecurityKeyset unlocks
// it; only the unknown-token path unlocks before returning.
OpcUa_StatusCode GetSecurityKeyset(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 tokenId,
                                   OpcUa_SecurityKeyset** ppReceivingKeyset, OpcUa_SecurityKeyset** ppSendingKeyset,
                                   OpcUa_CryptoProvider** ppProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_Mutex_Lock(pChannel->Mutex);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "GetSecurityKeyset: Keysets for token id %u at channel %i requested.\n", tokenId,
                static_cast<int>(pChannel->SecureChannelId));
    OpcUa_SecurityKeyset* receiving = nullptr;
    OpcUa_SecurityKeyset* sending = nullptr;
    OpcUa_CryptoProvider* provider = nullptr;
    // While Opening, even a matching current id is refused here and can only match the previous
    // token.
    if (pChannel->State != OpcUa_SecureChannelState_Opening && tokenId == pChannel->CurrentToken.TokenId)
    {
        receiving = pChannel->ReceivingKeyset;
        sending = pChannel->SendingKeyset;
        provider = pChannel->CryptoProvider;
    }
    else if (pChannel->PreviousToken.TokenId != 0 && tokenId == pChannel->PreviousToken.TokenId)
    {
        receiving = pChannel->PreviousReceivingKeyset;
        sending = pChannel->PreviousSendingKeyset;
        provider = pChannel->PreviousCryptoProvider;
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "GetSecurityKeyset: Token id %u at secure channel %u invalid!\n", tokenId,
                    pChannel->SecureChannelId);
        OpcUa_Mutex_Unlock(pChannel->Mutex);
        return OpcUa_BadSecureChannelTokenUnknown;
    }
    if (ppReceivingKeyset != nullptr) *ppReceivingKeyset = receiving;
    if (ppSendingKeyset != nullptr) *ppSendingKeyset = sending;
    if (ppProvider != nullptr) *ppProvider = provider;
    return OpcUa_Good;
}

// Returns the previous token's set while CurrentTokenActive is false, which Renew sets and Open
// clears. Like GetSecurityKeyset it returns with the mutex held; the caller must follow with
// ReleaseSecurityKeyset.
OpcUa_StatusCode GetCurrentSecuritySet(OpcUa_SecureChannel* pChannel, OpcUa_UInt32* pTokenId,
                                       OpcUa_SecurityKeyset** ppReceivingKeyset, OpcUa_SecurityKeyset** ppSendingKeyset,
                                       OpcUa_CryptoProvider** ppProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_Mutex_Lock(pChannel->Mutex);
    if (pChannel->CurrentTokenActive)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "GetCurrentSecuritySet: Current Keysets requested. Returned token id is %u\n",
                    pChannel->CurrentToken.TokenId);
        if (pTokenId != nullptr) *pTokenId = pChannel->CurrentToken.TokenId;
        if (ppReceivingKeyset != nullptr) *ppReceivingKeyset = pChannel->ReceivingKeyset;
        if (ppSendingKeyset != nullptr) *ppSendingKeyset = pChannel->SendingKeyset;
        if (ppProvider != nullptr) *ppProvider = pChannel->CryptoProvider;
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "GetCurrentSecuritySet: Current Keysets requested. Inactive. Returned token id is %u\n",
                    pChannel->PreviousToken.TokenId);
        if (pTokenId != nullptr) *pTokenId = pChannel->PreviousToken.TokenId;
        if (ppReceivingKeyset != nullptr) *ppReceivingKeyset = pChannel->PreviousReceivingKeyset;
        if (ppSendingKeyset != nullptr) *ppSendingKeyset = pChannel->PreviousSendingKeyset;
        if (ppProvider != nullptr) *ppProvider = pChannel->PreviousCryptoProvider;
    }
    return OpcUa_Good;
}

// Only unlocks the mutex taken by a successful lookup; the token id is used for tracing alone.
// Calling it without a preceding successful lookup unlocks a mutex this thread does not hold.
OpcUa_StatusCode ReleaseSecurityKeyset(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 tokenId)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "ReleaseSecurityKeyset: Keyset for token %u released.\n", tokenId);
    OpcUa_Mutex_Unlock(pChannel->Mutex);
    return OpcUa_Good;
}

// Allocates a token owned by the caller, stamps it with the channel's next token id and the
// current UTC time, and clamps the lifetime. The id counter moves only after the allocation
// succeeds, so an out-of-memory failure consumes no id.
OpcUa_StatusCode MakeToken(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 channelId, OpcUa_UInt32 lifetime,
                           OpcUa_ChannelSecurityToken** ppToken, const char* traceText)
{
    OpcUa_MutexHolder lock(pChannel->Mutex);
    *ppToken = nullptr;
    auto* token = static_cast<OpcUa_ChannelSecurityToken*>(OpcUa_Memory_Alloc(sizeof(OpcUa_ChannelSecurityToken)));
    if (token == nullptr)
    {
        return OpcUa_BadOutOfMemory;
    }
    OpcUa_ChannelSecurityToken_Initialize(token);
    token->ChannelId = channelId;
    token->TokenId = pChannel->NextTokenId;
    token->CreatedAt = OpcUa_DateTime_UtcNow();
    OpcUa_Trace(OpcUa_TraceLevel_Info, traceText, token->ChannelId, token->TokenId);
    (void)OpcUa_TcpSecureChannel_ClampLifetime(lifetime, &token->RevisedLifetime);
    pChannel->NextTokenId++;
    *ppToken = token;
    return OpcUa_Good;
}

// Every provider record the channel frees goes through here.
void DeleteProviderRecord(OpcUa_CryptoProvider** ppProvider)
{
    OpcUa_SecureCrypto_DeleteProvider(ppProvider);
}

} // namespace

// Accepts a null pointer or an already-null keyset and nulls the caller's pointer, so deleting
// twice does nothing.
OpcUa_Void OpcUa_SecurityKeyset_Delete(OpcUa_SecurityKeyset** ppKeyset)
{
    if (ppKeyset == nullptr || *ppKeyset == nullptr)
    {
        return;
    }
    OpcUa_SecurityKeyset_Clear(*ppKeyset);
    OpcUa_Memory_Free(*ppKeyset);
    *ppKeyset = nullptr;
}

// The record is zeroed first so all keysets, providers, the pending stream and the output queue
// start null; only the fields below get other values.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Create(OpcUa_SecureChannel** ppChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(ppChannel);
    *ppChannel = nullptr;
    auto* channel = static_cast<OpcUa_SecureChannel*>(OpcUa_Memory_Alloc(sizeof(OpcUa_SecureChannel)));
    OpcUa_ReturnErrorIfAllocFailed(channel);
    std::memset(channel, 0, sizeof(*channel));
    channel->Handle = OpcUa_Memory_Alloc(8);
    if (channel->Handle == nullptr)
    {
        OpcUa_Memory_Free(channel);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(channel->Handle, 0, 8);
    channel->SecureChannelId = 0;
    channel->NextTokenId = 1;
    // GetNextSequenceNumber increments before returning, so the first number sent is 51.
    channel->SequenceNumber = 50;
    channel->SecurityMode = OpcUa_SecurityMode_None;
    channel->State = OpcUa_SecureChannelState_Opening;
    OpcUa_ByteString_Initialize(&channel->ClientCertificate);
    OpcUa_ByteString_Initialize(&channel->ServerCertificate);
    OpcUa_ChannelSecurityToken_Initialize(&channel->CurrentToken);
    OpcUa_ChannelSecurityToken_Initialize(&channel->PreviousToken);
    channel->Open = OpcUa_TcpSecureChannel_Open;
    channel->Renew = OpcUa_TcpSecureChannel_Renew;
    channel->Close = OpcUa_TcpSecureChannel_Close;
    channel->GenerateSecurityToken = OpcUa_TcpSecureChannel_GenerateSecurityToken;
    channel->RenewSecurityToken = OpcUa_TcpSecureChannel_RenewSecurityToken;
    channel->GetSecuritySet = GetSecurityKeyset;
    channel->GetCurrentSecuritySet = GetCurrentSecuritySet;
    channel->ReleaseSecuritySet = ReleaseSecurityKeyset;
    channel->GetNextSequenceNumber = OpcUa_TcpSecureChannel_GetNextSequenceNumber;
    channel->IsOpen = OpcUa_TcpSecureChannel_IsOpen;
    channel->LockWriteMutex = OpcUa_TcpSecureChannel_LockWriteMutex;
    channel->UnlockWriteMutex = OpcUa_TcpSecureChannel_UnlockWriteMutex;
    // WriteMutex is created only after Mutex succeeds.
    OpcUa_StatusCode status = OpcUa_Mutex_Create(&channel->Mutex);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_Mutex_Create(&channel->WriteMutex);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Mutex_Delete(&channel->Mutex);
        OpcUa_Memory_Free(channel->Handle);
        OpcUa_Memory_Free(channel);
        return status;
    }
    *ppChannel = channel;
    return OpcUa_Good;
}

// Frees what the channel owns but not the record itself. The Handle check makes a second Clear
// return BadInvalidArgument without touching anything, which lets Delete run after an explicit
// Clear.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Clear(OpcUa_SecureChannel* pChannel)
{
    if (pChannel == nullptr || pChannel->Handle == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Memory_Free(pChannel->Handle);
    pChannel->Handle = nullptr;
    OpcUa_ByteString_Clear(&pChannel->ClientCertificate);
    OpcUa_ByteString_Clear(&pChannel->ServerCertificate);
    OpcUa_SecurityKeyset_Delete(&pChannel->ReceivingKeyset);
    OpcUa_SecurityKeyset_Delete(&pChannel->SendingKeyset);
    OpcUa_SecurityKeyset_Delete(&pChannel->PreviousReceivingKeyset);
    OpcUa_SecurityKeyset_Delete(&pChannel->PreviousSendingKeyset);
    // Current and previous may share one provider record; nulling the previous pointer first keeps
    // the shared record from being deleted twice.
    if (pChannel->PreviousCryptoProvider == pChannel->CryptoProvider)
    {
        pChannel->PreviousCryptoProvider = nullptr;
    }
    DeleteProviderRecord(&pChannel->CryptoProvider);
    DeleteProviderRecord(&pChannel->PreviousCryptoProvider);
    // The channel owns whatever stream was last set with SetPendingInputStream: it is closed and
    // then deleted here.
    if (pChannel->PendingInputStream != nullptr)
    {
        (void)OpcUa_Stream_Close(pChannel->PendingInputStream);
        OpcUa_Stream_Delete(&pChannel->PendingInputStream);
    }
    OpcUa_BufferList_Delete(&pChannel->OutputQueue);
    OpcUa_Mutex_Delete(&pChannel->Mutex);
    OpcUa_Mutex_Delete(&pChannel->WriteMutex);
    return OpcUa_Good;
}

// Null or already-deleted channels return Good; the Clear status is ignored.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Delete(OpcUa_SecureChannel** ppChannel)
{
    if (ppChannel == nullptr || *ppChannel == nullptr)
    {
        return OpcUa_Good;
    }
    (void)OpcUa_TcpSecureChannel_Clear(*ppChannel);
    OpcUa_Memory_Free(*ppChannel);
    *ppChannel = nullptr;
    return OpcUa_Good;
}

// Takes ownership of the keysets and the provider, which Clear later deletes. State and token are
// set before the certificates are copied, so a failed copy still leaves the channel marked Open
// with the new token, while the keysets and provider are not installed.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Open(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                             OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                             OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                             OpcUa_SecurityKeyset* pReceivingKeyset,
                                             OpcUa_SecurityKeyset* pSendingKeyset, OpcUa_CryptoProvider* pProvider)
{
    // Policy None runs without a provider record.
    if (pChannel == nullptr || pTransport == nullptr ||
        (pProvider == nullptr && securityMode != OpcUa_SecurityMode_None))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_MutexHolder lock(pChannel->Mutex);
    pChannel->CurrentTokenActive = OpcUa_True;
    pChannel->SecureChannelId = token.ChannelId;
    pChannel->CurrentToken = token;
    pChannel->State = OpcUa_SecureChannelState_Open;
    pChannel->TransportConnection = pTransport;
    pChannel->SecurityMode = securityMode;
    OpcUa_StatusCode status = CopyCertificate(&pChannel->ClientCertificate, pClientCertificate);
    if (OpcUa_IsGood(status))
    {
        status = CopyCertificate(&pChannel->ServerCertificate, pServerCertificate);
    }
    if (OpcUa_IsGood(status))
    {
        pChannel->ReceivingKeyset = pReceivingKeyset;
        pChannel->SendingKeyset = pSendingKeyset;
        // Reopening with the same provider record keeps it alive; a different old record is
        // deleted before being replaced.
        if (pChannel->CryptoProvider != pProvider)
        {
            DeleteProviderRecord(&pChannel->CryptoProvider);
        }
        pChannel->CryptoProvider = pProvider;
    }
    return status;
}

// Moves the current token, keysets and provider to the previous slot and installs the new ones,
// leaving CurrentTokenActive false so GetCurrentSecuritySet still hands out the previous set.
// Lookups by the old token id keep working through GetSecurityKeyset until the next Renew.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Renew(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                              OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                              OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                              OpcUa_SecurityKeyset* pReceivingKeyset,
                                              OpcUa_SecurityKeyset* pSendingKeyset, OpcUa_CryptoProvider* pProvider)
{
    if (pChannel == nullptr || pTransport == nullptr ||
        (pProvider == nullptr && securityMode != OpcUa_SecurityMode_None))
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_MutexHolder lock(pChannel->Mutex);
    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_TcpSecureChannel_Renew: New token id for channel %u is %u\n",
                pChannel->SecureChannelId, token.TokenId);
    pChannel->SecureChannelId = token.ChannelId;
    pChannel->CurrentTokenActive = OpcUa_False;
    pChannel->PreviousToken = pChannel->CurrentToken;
    pChannel->CurrentToken = token;
    pChannel->State = OpcUa_SecureChannelState_Open;
    pChannel->TransportConnection = pTransport;
    pChannel->SecurityMode = securityMode;
    OpcUa_StatusCode status = CopyCertificate(&pChannel->ClientCertificate, pClientCertificate);
    if (OpcUa_IsGood(status))
    {
        status = CopyCertificate(&pChannel->ServerCertificate, pServerCertificate);
    }
    if (OpcUa_IsGood(status))
    {
        // Keysets of the token before last are freed here; the ones just moved to the previous
        // slot stay owned.
        OpcUa_SecurityKeyset_Delete(&pChannel->PreviousReceivingKeyset);
        OpcUa_SecurityKeyset_Delete(&pChannel->PreviousSendingKeyset);
        pChannel->PreviousReceivingKeyset = pChannel->ReceivingKeyset;
        pChannel->PreviousSendingKeyset = pChannel->SendingKeyset;
        // The old previous provider is freed only if neither the current nor the incoming provider
        // is the same record. Example: current A, previous B, renew with C frees B and leaves
        // previous A, current C; renew with B instead keeps B as current.
        if (pChannel->PreviousCryptoProvider != pChannel->CryptoProvider &&
            pChannel->PreviousCryptoProvider != pProvider)
        {
            DeleteProviderRecord(&pChannel->PreviousCryptoProvider);
        }
        pChannel->PreviousCryptoProvider = pChannel->CryptoProvider;
        pChannel->ReceivingKeyset = pReceivingKeyset;
        pChannel->SendingKeyset = pSendingKeyset;
        pChannel->CryptoProvider = pProvider;
    }
    return status;
}

// Only marks the channel Closed; keysets, tokens and the stream stay until Clear.
OpcUa_StatusCode OpcUa_TcpSecureChannel_Close(OpcUa_SecureChannel* pChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_MutexHolder lock(pChannel->Mutex);
    pChannel->State = OpcUa_SecureChannelState_Closed;
    return OpcUa_Good;
}

// A channel already cleared (Handle null) is refused. The token uses the channel's own id.
OpcUa_StatusCode OpcUa_TcpSecureChannel_GenerateSecurityToken(OpcUa_SecureChannel* pChannel,
                                                              OpcUa_UInt32 requestedLifetime,
                                                              OpcUa_ChannelSecurityToken** ppToken)
{
    if (pChannel == nullptr || pChannel->Handle == nullptr || ppToken == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return MakeToken(pChannel, pChannel->SecureChannelId, requestedLifetime, ppToken,
                     "OpcUa_TcpSecureChannel_GenerateSecurityToken: TOKEN ID is %u-%u\n");
}

// Unlike GenerateSecurityToken, the new token takes its channel id from the given token.
OpcUa_StatusCode OpcUa_TcpSecureChannel_RenewSecurityToken(OpcUa_SecureChannel* pChannel,
                                                           OpcUa_ChannelSecurityToken* pToken,
                                                           OpcUa_UInt32 requestedLifetime,
                                                           OpcUa_ChannelSecurityToken** ppToken)
{
    if (pChannel == nullptr || pToken == nullptr || ppToken == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return MakeToken(pChannel, pToken->ChannelId, requestedLifetime, ppToken,
                     "OpcUa_TcpSecureChannel_RenewSecurityToken: TOKEN ID is %u-%u\n");
}

// A null channel returns 0, which this function never returns otherwise: numbers run upward from
// 51 and wrap back to 1 once they reach OpcUa_SecureChannel_MaxSequenceNumber.
OpcUa_UInt32 OpcUa_TcpSecureChannel_GetNextSequenceNumber(OpcUa_SecureChannel* pChannel)
{
    if (pChannel == nullptr)
    {
        return 0;
    }
    OpcUa_MutexHolder lock(pChannel->Mutex);
    if (pChannel->SequenceNumber >= OpcUa_SecureChannel_MaxSequenceNumber)
    {
        pChannel->SequenceNumber = 1;
    }
    else
    {
        pChannel->SequenceNumber++;
    }
    return pChannel->SequenceNumber;
}

// The first number received is accepted whatever it is. After that a number must be exactly one
// more than the last, or, once the last has reached OpcUa_SecureChannel_MaxSequenceNumber, any
// number below OpcUa_SecureChannel_WrappedSequenceLimit. Example: after 41, 42 is accepted and 43
// returns BadSequenceNumberInvalid. A refused number does not replace the last one.
OpcUa_StatusCode OpcUa_TcpSecureChannel_CheckSequenceNumber(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 sequenceNumber)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_MutexHolder lock(pChannel->Mutex);
    OpcUa_StatusCode status = OpcUa_Good;
    if (pChannel->ReceivedAny)
    {
        OpcUa_UInt32 last = pChannel->LastReceivedSequenceNumber;
        // The 0xFFFFFFFF check keeps last + 1 from overflowing to 0 and matching.
        bool next = last != 0xFFFFFFFFu && sequenceNumber == last + 1;
        bool wrapped = last >= OpcUa_SecureChannel_MaxSequenceNumber &&
                       sequenceNumber < OpcUa_SecureChannel_WrappedSequenceLimit;
        if (!next && !wrapped)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_TcpSecureChannel_CheckSequenceNumber: received %u after %u at channel %u!\n",
                        sequenceNumber, last, pChannel->SecureChannelId);
            status = OpcUa_BadSequenceNumberInvalid;
        }
    }
    if (OpcUa_IsGood(status))
    {
        pChannel->ReceivedAny = OpcUa_True;
        pChannel->LastReceivedSequenceNumber = sequenceNumber;
    }
    return status;
}

// True only in state Open; Opening and Closed both give false.
OpcUa_Boolean OpcUa_TcpSecureChannel_IsOpen(OpcUa_SecureChannel* pChannel)
{
    if (pChannel == nullptr)
    {
        return OpcUa_False;
    }
    OpcUa_MutexHolder lock(pChannel->Mutex);
    return pChannel->State == OpcUa_SecureChannelState_Open;
}

// Separate from Mutex so a writer holding it does not block keyset lookups or state changes.
OpcUa_StatusCode OpcUa_TcpSecureChannel_LockWriteMutex(OpcUa_SecureChannel* pChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_Mutex_Lock(pChannel->WriteMutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpSecureChannel_UnlockWriteMutex(OpcUa_SecureChannel* pChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_Mutex_Unlock(pChannel->WriteMutex);
    return OpcUa_Good;
}

// Takes no lock and replaces the pointer without closing the stream it held.
OpcUa_StatusCode OpcUa_TcpSecureChannel_SetPendingInputStream(OpcUa_SecureChannel* pChannel, OpcUa_Stream* pStream)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    pChannel->PendingInputStream = pStream;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpSecureChannel_GetPendingInputStream(OpcUa_SecureChannel* pChannel, OpcUa_Stream** ppStream)
{
    if (pChannel == nullptr || ppStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppStream = pChannel->PendingInputStream;
    return OpcUa_Good;
}

// Any requested value is forced into 600000..3600000 inclusive.
OpcUa_StatusCode OpcUa_TcpSecureChannel_ClampLifetime(OpcUa_UInt32 requested, OpcUa_UInt32* pRevised)
{
    OpcUa_ReturnErrorIfArgumentNull(pRevised);
    *pRevised = requested < 600000u ? 600000u : (requested > 3600000u ? 3600000u : requested);
    return OpcUa_Good;
}

// The OpcUa_SecureChannel_* functions dispatch through the pointers set in Create, so they reach
// the TCP implementations above.
OpcUa_StatusCode OpcUa_SecureChannel_Open(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                          OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                          OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                          OpcUa_SecurityKeyset* pReceivingKeyset, OpcUa_SecurityKeyset* pSendingKeyset,
                                          OpcUa_CryptoProvider* pProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    return pChannel->Open(pChannel, pTransport, token, securityMode, pClientCertificate, pServerCertificate,
                          pReceivingKeyset, pSendingKeyset, pProvider);
}

OpcUa_StatusCode OpcUa_SecureChannel_Renew(OpcUa_SecureChannel* pChannel, OpcUa_Connection* pTransport,
                                           OpcUa_ChannelSecurityToken token, OpcUa_UInt32 securityMode,
                                           OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pServerCertificate,
                                           OpcUa_SecurityKeyset* pReceivingKeyset, OpcUa_SecurityKeyset* pSendingKeyset,
                                           OpcUa_CryptoProvider* pProvider)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    return pChannel->Renew(pChannel, pTransport, token, securityMode, pClientCertificate, pServerCertificate,
                           pReceivingKeyset, pSendingKeyset, pProvider);
}

OpcUa_StatusCode OpcUa_SecureChannel_Close(OpcUa_SecureChannel* pChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    return pChannel->Close(pChannel);
}

OpcUa_StatusCode OpcUa_SecureChannel_GenerateSecurityToken(OpcUa_SecureChannel* pChannel, OpcUa_UInt32 lifetime,
                                                           OpcUa_ChannelSecurityToken** ppToken)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    return pChannel->GenerateSecurityToken(pChannel, lifetime, ppToken);
}

OpcUa_StatusCode OpcUa_SecureChannel_RenewSecurityToken(OpcUa_SecureChannel* pChannel,
                                                        OpcUa_ChannelSecurityToken* pToken, OpcUa_UInt32 lifetime,
                                                        OpcUa_ChannelSecurityToken** ppToken)
{
    OpcUa_ReturnErrorIfArgumentNull(pChannel);
    OpcUa_ReturnErrorIfArgumentNull(pToken);
    return pChannel->RenewSecurityToken(pChannel, pToken, lifetime, ppToken);
}

// Derives both keysets for a new token: the client keyset is returned as sending and the server
// keyset as receiving. Modes other than Sign and SignAndEncrypt get one-byte zero keys instead of
// derived ones, and pProvider is then not used. The caller owns both keysets on success; on
// failure both are freed and the outputs stay null.
OpcUa_StatusCode OpcUa_SecureConnection_DeriveKeySets(OpcUa_UInt32 securityMode, OpcUa_CryptoProvider* pProvider,
                                                      OpcUa_ByteString clientNonce, OpcUa_ByteString serverNonce,
                                                      OpcUa_SecurityKeyset** ppSendingKeyset,
                                                      OpcUa_SecurityKeyset** ppReceivingKeyset)
{
    if (ppSendingKeyset == nullptr || ppReceivingKeyset == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppSendingKeyset = nullptr;
    *ppReceivingKeyset = nullptr;
    auto* client = static_cast<OpcUa_SecurityKeyset*>(OpcUa_Memory_Alloc(sizeof(OpcUa_SecurityKeyset)));
    auto* server = static_cast<OpcUa_SecurityKeyset*>(OpcUa_Memory_Alloc(sizeof(OpcUa_SecurityKeyset)));
    if (client == nullptr || server == nullptr)
    {
        OpcUa_Memory_Free(client);
        OpcUa_Memory_Free(server);
        return OpcUa_BadOutOfMemory;
    }
    OpcUa_SecurityKeyset_Initialize(client);
    OpcUa_SecurityKeyset_Initialize(server);
    OpcUa_StatusCode status = OpcUa_Good;
    if (securityMode == OpcUa_SecurityMode_Sign || securityMode == OpcUa_SecurityMode_SignAndEncrypt)
    {
        status = OpcUa_SecureCrypto_DeriveKeysets(pProvider, clientNonce, serverNonce, client, server);
    }
    else
    {
        // Placeholders: policy None signs and encrypts nothing.
        OpcUa_SecurityKeyset* sets[2] = {client, server};
        for (OpcUa_SecurityKeyset* set : sets)
        {
            OpcUa_Key* keys[3] = {&set->SigningKey, &set->EncryptionKey, &set->InitializationVector};
            OpcUa_UInt32 types[3] = {2, 2, 1};
            // The status check in the loop condition also stops the second keyset from allocating
            // after the first failed.
            for (int i = 0; i < 3 && OpcUa_IsGood(status); ++i)
            {
                keys[i]->Type = types[i];
                keys[i]->Key.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(1));
                if (keys[i]->Key.Data == nullptr)
                {
                    status = OpcUa_BadOutOfMemory;
                    break;
                }
                keys[i]->Key.Data[0] = 0;
                keys[i]->Key.Length = 1;
            }
        }
    }
    if (OpcUa_IsBad(status))
    {
        // Delete clears whatever keys were already allocated, so a partly filled keyset is freed
        // fully.
        OpcUa_SecurityKeyset_Delete(&client);
        OpcUa_SecurityKeyset_Delete(&server);
        return status;
    }
    *ppSendingKeyset = client;
    *ppReceivingKeyset = server;
    return OpcUa_Good;
}
