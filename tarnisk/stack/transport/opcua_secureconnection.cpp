/*
 * The client end of a secure connection that sits on a transport connection. Once the transport
 * connects, it sends an OpenSecureChannel request and installs the token of the reply in the
 * secure channel. It renews that token on a timer, wraps each service request in a secure output
 * stream and routes response chunks back to the pending request that awaits them. All state lives
 * in the OpcUa_SecureConnection record behind the connection's Handle: a state kept under
 * StateMutex, a SendMutex that a sender holds from BeginSendRequest to End/AbortSendRequest, and a
 * list of pending requests under the list's own lock. The transport reports through OnNotify, the
 * watchdog timer expires requests and bounds the connect, and the owner hears the results through
 * its notify callback. Locks nest SendMutex, then StateMutex, then the channel's Mutex, and timers
 * are deleted with none of them held.
 */
#include "opcua_secureconnection.h"

#include <atomic>
#include <cstring>
#include <vector>

#include "opcua_configuration.h"
#include "opcua_datetime.h"
#include "opcua_memory.h"
#include "opcua_messagecontext.h"
#include "opcua_securecrypto.h"
#include "opcua_securestream.h"
#include "opcua_tcpstream.h"
#include "opcua_trace.h"
#include "opcua_utilities.h"

namespace
{

// Lower bound for the renew interval that ArmRenewTimer computes. It is atomic because
// SetMinRenewInterval may store it on one thread while a network thread loads it.
std::atomic<OpcUa_UInt32> g_minRenewInterval{OpcUa_SecureConnection_MinRenewInterval};

typedef OpcUa_SecureConnection_PendingRequest PendingRequest;

// Maps the public connection to its secure record. It returns NULL when the connection or its
// Handle is NULL, or when SanityCheck does not match. Delete zeroes SanityCheck before its
// teardown, so a completion that runs during that teardown gets NULL and touches nothing.
OpcUa_SecureConnection* GetSecure(OpcUa_Connection* pConnection)
{
    if (pConnection == nullptr || pConnection->Handle == nullptr)
    {
        return nullptr;
    }
    auto* sc = static_cast<OpcUa_SecureConnection*>(pConnection->Handle);
    return sc->SanityCheck == OpcUa_SecureConnection_SanityCheck ? sc : nullptr;
}

// The callback and its data are copied under StateMutex and called after the lock is released. The
// owner's handler may therefore call back into this connection, which takes StateMutex, without
// blocking on its own notification. The callback's result is ignored, and its fifth argument is
// always NULL.
void Notify(OpcUa_SecureConnection* sc, OpcUa_ConnectionEvent event, OpcUa_InputStream** ppStream,
            OpcUa_StatusCode status)
{
    OpcUa_Connection_PfnOnNotify* callback = nullptr;
    OpcUa_Void* data = nullptr;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        callback = sc->Callback;
        data = sc->CallbackData;
    }
    if (callback != nullptr)
    {
        (void)callback(sc->Connection, data, event, ppStream, nullptr, status);
    }
}

// ---- pending requests ----

OpcUa_StatusCode AddPendingRequest(OpcUa_SecureConnection* sc, OpcUa_UInt32 requestId, OpcUa_UInt32 timeout,
                                   OpcUa_PendingRequestType type, OpcUa_Connection_PfnOnResponse* callback,
                                   OpcUa_Void* data)
{
    // The record is zeroed, so every field not set below starts as 0.
    auto* request = static_cast<PendingRequest*>(OpcUa_Memory_Alloc(sizeof(PendingRequest)));
    OpcUa_ReturnErrorIfAllocFailed(request);
    std::memset(request, 0, sizeof(*request));
    request->Connection = sc->Connection;
    request->Callback = callback;
    request->CallbackData = data;
    request->Active = 1;
    request->RequestType = type;
    request->RequestId = requestId;
    // StartTick and Timeout feed WatchdogTimerCallback. It expires the request once now -
    // StartTick >= Timeout, and it never expires a request whose Timeout is 0 or 0xFFFFFFFF.
    request->StartTick = OpcUa_GetTickCount();
    request->Timeout = timeout;
    OpcUa_List_Enter(sc->PendingRequests);
    if (timeout == 0xFFFFFFFFu)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_SecureConnection_AddPendingRequest: Added request with Id %u and no timeout\n", requestId);
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_SecureConnection_AddPendingRequest: Added request with Id %u and timeout %u msec\n",
                    requestId, timeout);
    }
    OpcUa_StatusCode status = OpcUa_List_AddElement(sc->PendingRequests, request);
    OpcUa_List_Leave(sc->PendingRequests);
    // On failure only the record is freed. CallbackData stays with the caller, who still owns it;
    // BeginOpenSecureChannel frees its request object in that case.
    if (OpcUa_IsBad(status))
    {
        OpcUa_Memory_Free(request);
    }
    return status;
}

// Unlinks the first request with this id and type; NULL when none.
PendingRequest* RemovePendingRequest(OpcUa_SecureConnection* sc, OpcUa_UInt32 requestId, OpcUa_PendingRequestType type)
{
    PendingRequest* found = nullptr;
    OpcUa_List_Enter(sc->PendingRequests);
    (void)OpcUa_List_ResetCurrent(sc->PendingRequests);
    // The thread that unlinks a record owns it and alone completes or frees it. A response, a
    // cancellation and a watchdog time-out therefore never complete the same request twice. Only
    // the first match is taken: a later record with the same id and type stays listed.
    for (auto* r = static_cast<PendingRequest*>(OpcUa_List_GetCurrentElement(sc->PendingRequests)); r != nullptr;
         r = static_cast<PendingRequest*>(OpcUa_List_GetNextElement(sc->PendingRequests)))
    {
        if (r->RequestId == requestId && r->RequestType == type)
        {
            OpcUa_List_DeleteCurrentElement(sc->PendingRequests);
            found = r;
            break;
        }
    }
    OpcUa_List_Leave(sc->PendingRequests);
    return found;
}

// Calls the request's completion function and frees the record; a request
// without one is traced with `noCallbackTrace` (the caller's own text).
void Complete(PendingRequest* request, OpcUa_StatusCode status, OpcUa_InputStream** ppStream,
              const char* noCallbackTrace = "WARNING: Callback is NULL!\n")
{
    // The callback gets the stream by reference and may take it. The record is freed in both
    // branches, but its CallbackData is not: freeing that is the completion function's job, as
    // OpenSecureChannelRequestDone frees its request.
    if (request->Callback != nullptr)
    {
        (void)request->Callback(request->Connection, request->CallbackData, status, ppStream);
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "%s", noCallbackTrace);
    }
    OpcUa_Memory_Free(request);
}

// Unlinks every request (under the list mutex), then completes each with
// the status with the list mutex released, so a completion may use the
// connection.
void CancelOpenRequests(OpcUa_SecureConnection* sc, OpcUa_StatusCode status)
{
    std::vector<PendingRequest*> all;
    OpcUa_List_Enter(sc->PendingRequests);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_CancelOpenRequests: Canceling %u open requests.\n",
                sc->PendingRequests->uintNbElements);
    // The list is drained from the front until it is empty. A request that another thread adds
    // after the lock is released is not cancelled by this call.
    while (void* r = OpcUa_List_RemoveFirstElement(sc->PendingRequests))
    {
        all.push_back(static_cast<PendingRequest*>(r));
    }
    OpcUa_List_Leave(sc->PendingRequests);
    for (PendingRequest* r : all)
    {
        Complete(r, status, nullptr);
    }
}

// Clears and frees an OpenSecureChannel request and sets the caller's pointer to NULL. A NULL
// *ppRequest is a no-op, so the failure paths can call it on a request that was already handed
// off.
void FreeOpenSecureChannelRequest(OpcUa_OpenSecureChannelRequest** ppRequest)
{
    if (*ppRequest != nullptr)
    {
        OpcUa_OpenSecureChannelRequest_Clear(*ppRequest);
        OpcUa_Memory_Free(*ppRequest);
        *ppRequest = nullptr;
    }
}

// The channel record is shared by the network thread (a renewal installs a
// new token, id and provider), the renew timer and senders: its fields are
// read and written under the channel's mutex only, never as bare reads.
OpcUa_UInt32 ChannelIdOf(OpcUa_SecureChannel* channel)
{
    OpcUa_MutexHolder channelLock(channel->Mutex);
    OpcUa_UInt32 id = channel->SecureChannelId;
    return id;
}

// The same as ChannelIdOf, but for the crypto provider of the current token.
// BeginOpenSecureChannel installs that provider on each Issue.
OpcUa_CryptoProvider* ProviderOf(OpcUa_SecureChannel* channel)
{
    OpcUa_MutexHolder channelLock(channel->Mutex);
    OpcUa_CryptoProvider* provider = channel->CryptoProvider;
    return provider;
}

// Deletes a timer and sets the handle to NULL; a NULL handle is ignored. Callers take the handle
// out of the record under StateMutex first and call this with no lock held.
void DeleteTimer(OpcUa_Timer* pTimer)
{
    if (*pTimer != nullptr)
    {
        (void)OpcUa_Timer_Delete(pTimer);
        *pTimer = nullptr;
    }
}

// Ends our use of the transport: it is disconnected (without notice) and
// forgotten, under the send mutex, so a renewal or a send in progress on
// another thread finishes with it first. The pointer is read under the send
// mutex by senders and under the state mutex by the network thread; it is
// changed under both. The transport itself belongs to the
// channel, which deletes it.
void ReleaseTransport(OpcUa_SecureConnection* sc)
{
    OpcUa_MutexHolder sendLock(sc->SendMutex);
    OpcUa_Connection* transport = nullptr;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        transport = sc->TransportConnection;
        sc->TransportConnection = nullptr;
    }
    if (transport != nullptr)
    {
        (void)OpcUa_Connection_Disconnect(transport, OpcUa_False);
    }
}

// The partial message is detached from the channel before it is deleted, so the channel never
// points at a freed stream.
void DropPendingInput(OpcUa_SecureConnection* sc)
{
    if (sc->SecureChannel != nullptr && sc->SecureChannel->PendingInputStream != nullptr)
    {
        OpcUa_Stream* stream = sc->SecureChannel->PendingInputStream;
        (void)OpcUa_TcpSecureChannel_SetPendingInputStream(sc->SecureChannel, nullptr);
        OpcUa_Stream_Delete(&stream);
    }
}

// A connect that cannot complete: state 10, transport dropped, pending
// requests completed, and the one event 1 of this connect with the status.
// Does nothing unless the connection is still connecting or opening.
//
// Neither this nor CloseWithError deletes the renew timer: they run on
// threads that may hold the send mutex (a sender whose write found the
// socket broken), and the timer's callback waits for that mutex while the
// timer thread holds the timer table. The timer finds the state changed and
// does nothing until Disconnect or Delete removes it with no lock held.
void FailConnect(OpcUa_SecureConnection* sc, OpcUa_StatusCode status)
{
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        if (sc->State != OpcUa_SecureConnectionState_Connecting && sc->State != OpcUa_SecureConnectionState_Opening)
        {
            return;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_OnNotify: Connect event: Notifying owner! 0x%08X\n",
                    status);
        // Moving to ConnectFailed under the lock is the claim on this failure. A second report of
        // the same failure, such as the watchdog after a transport error, finds the state changed
        // and returns, so the owner hears the connect result once.
        sc->State = OpcUa_SecureConnectionState_ConnectFailed;
    }
    // The transport is released before the requests are completed and the owner is told. Any
    // completion that tries to send then finds no transport, instead of one that is being torn
    // down.
    ReleaseTransport(sc);
    CancelOpenRequests(sc, status);
    Notify(sc, OpcUa_ConnectionEvent_Connect, nullptr, status);
}

// Takes the end of an open (or closing) channel for the caller: state 6,
// under the state mutex. True for the one caller that made the change,
// which must then call FinishClose; false when the channel was not open.
bool ClaimClose(OpcUa_SecureConnection* sc, OpcUa_StatusCode status)
{
    OpcUa_MutexHolder stateLock(sc->StateMutex);
    if (sc->State != OpcUa_SecureConnectionState_Open && sc->State != OpcUa_SecureConnectionState_Closing)
    {
        return false;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_SecureConnection_CloseWithError: closing with 0x%08X\n", status);
    // Both Open and Closing go straight to Disconnected. A Disconnect that had moved the state to
    // Closing is overtaken here, and its own later store of Disconnected changes nothing.
    sc->State = OpcUa_SecureConnectionState_Disconnected;
    return true;
}

// The rest of a claimed close: transport dropped, every pending request
// completed with `others` (the status itself unless given), the event with
// the status.
void FinishClose(OpcUa_SecureConnection* sc, OpcUa_StatusCode status, OpcUa_ConnectionEvent event,
                 OpcUa_StatusCode others = 0)
{
    // Example: AbortSendRequest passes its uStatus with others set to BadDisconnect, so the event
    // carries the real cause and every waiting request gets BadDisconnect. Because 0 means "not
    // given", a Good status can never be chosen for the requests.
    ReleaseTransport(sc);
    CancelOpenRequests(sc, others != 0 ? others : status);
    Notify(sc, event, nullptr, status);
}

// An open channel that must end because of `status`: ClaimClose, then
// FinishClose. During the connect this is FailConnect.
void CloseWithError(OpcUa_SecureConnection* sc, OpcUa_StatusCode status, OpcUa_ConnectionEvent event,
                    OpcUa_StatusCode others = 0)
{
    // The state is only sampled here. FailConnect and ClaimClose each check it again under their
    // own lock, so a change in between is caught by whichever one runs.
    bool connecting = false;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        connecting = sc->State == OpcUa_SecureConnectionState_Connecting ||
                     sc->State == OpcUa_SecureConnectionState_Opening;
    }
    if (connecting)
    {
        // FailConnect takes the state mutex itself and notifies.
        FailConnect(sc, status);
        return;
    }
    if (ClaimClose(sc, status))
    {
        FinishClose(sc, status, event, others);
    }
}

// The transport ended while it was still connecting: state 6 and event 3
// with the transport's status (the owner's connect ends with it).
void EndConnecting(OpcUa_SecureConnection* sc, OpcUa_StatusCode status)
{
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        if (sc->State != OpcUa_SecureConnectionState_Connecting)
        {
            return;
        }
        // There is no CancelOpenRequests here. Service requests need the state Open, and the
        // OpenSecureChannel request is added only after the state moves to Opening, so nothing of
        // this connect is pending yet.
        sc->State = OpcUa_SecureConnectionState_Disconnected;
    }
    ReleaseTransport(sc);
    Notify(sc, OpcUa_ConnectionEvent_Disconnect, nullptr, status);
}

// A message whose last chunk came with a Bad status (the transport's chunk
// limit): the request it answers gets that status, every other pending one
// BadDisconnect, and the connection ends with event 3 and the status.
void AbortResponseAndClose(OpcUa_SecureConnection* sc, OpcUa_StatusCode status)
{
    OpcUa_Trace(OpcUa_TraceLevel_Warning,
                "OpcUa_SecureConnection_AbortResponseAndClose: Clearing current input stream. 0x%08X\n", status);
    PendingRequest* current = nullptr;
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    if (channel != nullptr && channel->PendingInputStream != nullptr)
    {
        // The request id comes from the earlier chunks of the partial message. The request is
        // unlinked now, before CloseWithError cancels the list, so that it alone receives the
        // chunk's status.
        const OpcUa_UInt32 requestId = OpcUa_SecureStream_Get(channel->PendingInputStream)->RequestId;
        current = RemovePendingRequest(sc, requestId, OpcUa_PendingRequestType_Service);
        if (current == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_SecureConnection_AbortResponseAndClose: Unknown response with id %u\n", requestId);
        }
    }
    // The partial message is dropped only after its RequestId has been read from it.
    DropPendingInput(sc);
    if (current != nullptr)
    {
        Complete(current, status, nullptr, "OpcUa_SecureConnection_AbortResponseAndClose: Callback is NULL!\n");
    }
    // The other pending requests get BadDisconnect, while the event carries the chunk's status.
    CloseWithError(sc, status, OpcUa_ConnectionEvent_Disconnect, OpcUa_BadDisconnect);
}

// The completion of a pending OpenSecureChannel record. A reply that arrives is handled by
// ProcessOpenSecureChannelResponse, which frees the record without calling this. This function
// therefore runs when the record is cancelled or times out. It always frees the request object
// that it owns as its data.
OpcUa_StatusCode OpenSecureChannelRequestDone(OpcUa_Connection* pConnection, OpcUa_Void* pData,
                                              OpcUa_StatusCode status, OpcUa_InputStream**)
{
    auto* request = static_cast<OpcUa_OpenSecureChannelRequest*>(pData);
    // The request type is read before the request is freed.
    bool renew = request != nullptr && request->RequestType == OpcUa_SecurityTokenRequestType_Renew;
    FreeOpenSecureChannelRequest(&request);
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    // With a Good status or a connection being deleted, nothing else is done.
    if (sc == nullptr || !OpcUa_IsBad(status))
    {
        return OpcUa_Good;
    }
    // A failed renewal clears RenewInProgress and ends the open channel. A failed Issue ends the
    // connect. Both do nothing when a Disconnect has already moved the state to Disconnected, so
    // the owner then hears only that Disconnect.
    if (renew)
    {
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            sc->RenewInProgress = OpcUa_False;
        }
        CloseWithError(sc, status, OpcUa_ConnectionEvent_Disconnect);
    }
    else
    {
        FailConnect(sc, status);
    }
    return OpcUa_Good;
}

// Unsigned subtraction survives a wrap of the tick counter. Example: start 0xFFFFFFF0 and now 0x10
// give 0x20 = 32 ms.
OpcUa_UInt32 ElapsedSince(OpcUa_UInt32 start)
{
    return OpcUa_GetTickCount() - start;
}

// ---- OpenSecureChannel ----

// ---- PKI ----

// Frees the PKI provider and the client chain it split.
void DropPkiProvider(OpcUa_SecureConnection* sc)
{
    // ClientCertificateChain is the array that SplitChain produced from the client certificate;
    // only the array is freed. ClientCertificateChainFirst is reset to an empty string.
    OpcUa_Memory_Free(sc->ClientCertificateChain);
    sc->ClientCertificateChain = nullptr;
    sc->ClientCertificateChainLength = 0;
    OpcUa_ByteString_Initialize(&sc->ClientCertificateChainFirst);
    if (sc->PkiProvider != nullptr)
    {
        (void)OpcUa_PKIProvider_Delete(sc->PkiProvider);
        OpcUa_Memory_Free(sc->PkiProvider);
        sc->PkiProvider = nullptr;
    }
}

// A new provider from `config` (replacing the old one); the configuration's
// failure (none given, an unknown kind) is returned.
OpcUa_StatusCode MakePkiProvider(OpcUa_SecureConnection* sc, OpcUa_PkiConfiguration* config)
{
    // The old provider is dropped first, so a failure leaves the connection with no provider at
    // all, not with the previous one.
    DropPkiProvider(sc);
    auto* provider = static_cast<OpcUa_PKIProvider*>(OpcUa_Memory_Alloc(sizeof(OpcUa_PKIProvider)));
    OpcUa_ReturnErrorIfAllocFailed(provider);
    std::memset(provider, 0, sizeof(*provider));
    OpcUa_StatusCode status = OpcUa_PKIProvider_Create(config, provider);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Memory_Free(provider);
        return status;
    }
    sc->PkiProvider = provider;
    return OpcUa_Good;
}

// Splits a DER chain with the provider: *pFirst is its first certificate
// (the whole chain when the provider's kind cannot split), *ppArray the
// pieces (pointing into the chain; the caller frees the array).
OpcUa_StatusCode SplitChain(OpcUa_PKIProvider* provider, OpcUa_ByteString* chain, OpcUa_ByteString* pFirst,
                            OpcUa_UInt32* pCount, OpcUa_ByteString** ppArray)
{
    *pFirst = *chain;
    *pCount = 0;
    *ppArray = nullptr;
    // A provider that cannot split leaves *pFirst as the whole chain with a count of 0.
    if (provider == nullptr || provider->SplitCertificateChain == nullptr)
    {
        return OpcUa_Good;
    }
    OpcUa_StatusCode status = provider->SplitCertificateChain(chain, pCount, ppArray);
    // A provider that reports BadNotSupported is treated like one that has no split function.
    if (status == OpcUa_BadNotSupported)
    {
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(status);
    // *pFirst becomes the first piece only when the split produced at least one piece.
    if (*pCount > 0 && *ppArray != nullptr)
    {
        *pFirst = (*ppArray)[0];
    }
    return OpcUa_Good;
}

// The server's certificate chain against the provider's trust list; a kind
// without a certificate store validates nothing.
OpcUa_StatusCode ValidateServerCertificate(OpcUa_PKIProvider* provider, OpcUa_ByteString* chain)
{
    // Without the store and validate hooks, no validation happens and the result is Good.
    if (provider == nullptr || provider->OpenCertificateStore == nullptr || provider->ValidateCertificate == nullptr)
    {
        return OpcUa_Good;
    }
    OpcUa_Void* store = nullptr;
    OpcUa_StatusCode status = provider->OpenCertificateStore(provider, &store);
    if (status == OpcUa_BadNotSupported)
    {
        return OpcUa_Good;
    }
    OpcUa_ReturnErrorIfBad(status);
    // The validation code is not used; only the returned status decides.
    OpcUa_Int32 code = 0;
    status = provider->ValidateCertificate(provider, chain, store, &code);
    // The store is closed whether or not validation succeeded, before the status is returned.
    if (provider->CloseCertificateStore != nullptr)
    {
        (void)provider->CloseCertificateStore(provider, &store);
    }
    return status;
}

// Declared ahead because BeginOpenSecureChannel sends through it.
void FinishTransportStream(OpcUa_SecureConnection* sc, OpcUa_Stream* secure, OpcUa_UInt32 timeout);

// Builds and sends one OpenSecureChannel request: Issue on a connecting connection, Renew on an
// open one. It registers the request as a pending record whose data is the request object, so the
// reply or its failure can reach the nonce. It takes SendMutex itself for the whole build and
// send. RenewTimerCallback and EndSendRequest therefore release theirs before they call it. On an
// Issue failure the state is already Opening, and the caller ends the connect with FailConnect.
OpcUa_StatusCode BeginOpenSecureChannel(OpcUa_SecureConnection* sc, OpcUa_Int32 requestType)
{
    auto* request =
        static_cast<OpcUa_OpenSecureChannelRequest*>(OpcUa_Memory_Alloc(sizeof(OpcUa_OpenSecureChannelRequest)));
    OpcUa_ReturnErrorIfAllocFailed(request);
    OpcUa_OpenSecureChannelRequest_Initialize(request);
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = sc->NamespaceTable;
    context.KnownTypes = sc->TypeTable;
    OpcUa_ByteString thumbprint;
    OpcUa_ByteString_Initialize(&thumbprint);
    OpcUa_Stream* transportStream = nullptr;
    OpcUa_Stream* stream = nullptr;
    // 0xFFFFFFFF means no time-out for the pending record, unless a branch below sets one.
    OpcUa_UInt32 timeout = 0xFFFFFFFFu;
    OpcUa_UInt32 requestId = 0;
    bool added = false;

    OpcUa_MutexHolder sendLock(sc->SendMutex);
    OpcUa_StatusCode status = OpcUa_Good;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        if (requestType == OpcUa_SecurityTokenRequestType_Issue)
        {
            if (sc->State != OpcUa_SecureConnectionState_Connecting)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Info, "BeginOpenSecureChannel: Invalid State!\n");
                status = OpcUa_BadInvalidState;
            }
            else
            {
                // Issue moves the state to Opening, which is the state
                // ProcessOpenSecureChannelResponse expects for the first token.
                sc->State = OpcUa_SecureConnectionState_Opening;
                OpcUa_UInt32 elapsed = ElapsedSince(sc->ConnectStartTick);
                // The time-out is whatever remains of the connect budget. Example: ConnectTimeout
                // 5000 ms with 1200 ms elapsed gives 3800 ms. A budget already spent gives 1 ms,
                // so the watchdog expires the request on its next pass instead of never.
                timeout = elapsed < sc->ConnectTimeout ? sc->ConnectTimeout - elapsed : 1;
                // The channel record is created once and then reused for every later connect of
                // this connection.
                if (sc->SecureChannel == nullptr)
                {
                    status = OpcUa_TcpSecureChannel_Create(&sc->SecureChannel);
                }
                OpcUa_CryptoProvider* provider = nullptr;
                if (OpcUa_IsGood(status))
                {
                    // Each connect gets a fresh crypto provider for the configured policy URI.
                    status = OpcUa_SecureCrypto_CreateProvider(sc->SecurityPolicyUri, &provider);
                }
                if (OpcUa_IsGood(status))
                {
                    OpcUa_MutexHolder channelLock(sc->SecureChannel->Mutex);
                    sc->SecureChannel->CryptoProvider = provider;
                    // The channel id is reset to 0; DecodeResponse accepts the id that the
                    // server's token brings.
                    sc->SecureChannel->SecureChannelId = 0;
                    sc->SecureChannel->SecurityMode = sc->SecurityMode;
                    sc->SecureChannel->TransportConnection = sc->Connection;
                }
            }
        }
        else if (requestType == OpcUa_SecurityTokenRequestType_Renew)
        {
            if (sc->State != OpcUa_SecureConnectionState_Open)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Info, "BeginOpenSecureChannel: Invalid State!\n");
                status = OpcUa_BadInvalidState;
            }
            else
            {
                // A renewal waits half the requested lifetime for its reply. Example: 600000 ms
                // gives 300000 ms. A requested lifetime of 0 or 1 falls back to ConnectTimeout.
                timeout = sc->RequestedLifetime / 2;
                if (timeout == 0)
                {
                    timeout = sc->ConnectTimeout;
                }
            }
        }
        else
        {
            status = OpcUa_BadInvalidArgument;
        }
    }

    OpcUa_SecureChannel* channel = sc->SecureChannel;
    // The provider is read only when the state check passed, because a failed check leaves no
    // channel to ask.
    OpcUa_CryptoProvider* provider = OpcUa_IsGood(status) ? ProviderOf(channel) : nullptr;
    // Any mode other than None counts as secured, including values outside the enumeration. The
    // check that follows rejects those, for example the value 0 (Invalid) or 7.
    const bool secured = sc->SecurityMode != OpcUa_SecurityMode_None;
    if (OpcUa_IsGood(status) && (sc->SecurityMode < OpcUa_SecurityMode_None ||
                                 sc->SecurityMode > OpcUa_SecurityMode_SignAndEncrypt))
    {
        status = OpcUa_BadInvalidArgument; // no nonce for an unknown mode; nothing is sent
    }
    if (OpcUa_IsGood(status) && secured)
    {
        // A secured connection needs the server certificate, the client certificate and the client
        // private key. The server certificate's thumbprint tells the server which of its keys the
        // message is encrypted for.
        if (sc->ServerCertificate == nullptr || sc->ServerCertificate->Length <= 0 || sc->ClientPrivateKey == nullptr ||
            sc->ClientCertificate == nullptr || sc->ClientCertificate->Length <= 0)
        {
            status = OpcUa_BadInvalidArgument;
        }
        else
        {
            status = OpcUa_SecureCrypto_GetThumbprint(provider, sc->ServerCertificate, &thumbprint);
            // A thumbprint that is computed but empty is treated as a failure.
            if (OpcUa_IsGood(status) && thumbprint.Length <= 0)
            {
                status = OpcUa_Bad;
            }
        }
    }
    if (OpcUa_IsGood(status))
    {
        // A transport that a close has already released gives BadConnectionClosed.
        status = sc->TransportConnection != nullptr
                     ? OpcUa_Connection_BeginSendRequest(sc->TransportConnection, &transportStream)
                     : OpcUa_BadConnectionClosed;
    }
    if (OpcUa_IsGood(status))
    {
        // The request id is used up even when the send fails later. NextRequestId only advances
        // with SendMutex held (here, in BeginSendRequest and in the CloseSecureChannel send), so
        // each id is unique until the counter wraps.
        requestId = sc->NextRequestId++;
        // Both Sign and SignAndEncrypt write the OpenSecureChannel chunk as SignAndEncrypt. Only
        // None writes it unsecured.
        status = OpcUa_SecureStream_CreateOpenSecureChannelOutput(
            transportStream, channel, requestId, sc->SecurityPolicyUri,
            secured ? OpcUa_SecurityMode_SignAndEncrypt : OpcUa_SecurityMode_None, provider,
            &sc->ClientCertificateChainFirst, sc->ClientCertificate, sc->ClientPrivateKey, sc->ServerCertificate,
            &thumbprint, &stream);
        transportStream = nullptr; // the secure stream owns it, also on failure
    }
    if (OpcUa_IsGood(status))
    {
        if (secured)
        {
            status = OpcUa_SecureCrypto_GenerateNonce(provider, &request->ClientNonce);
        }
        else
        {
            // Mode None sends a one-byte nonce of zero. DeriveKeySets builds placeholder key sets
            // for None without using it.
            request->ClientNonce.Data = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(1));
            if (request->ClientNonce.Data == nullptr)
            {
                status = OpcUa_BadOutOfMemory;
            }
            else
            {
                request->ClientNonce.Data[0] = 0;
                request->ClientNonce.Length = 1;
            }
        }
    }
    if (OpcUa_IsGood(status))
    {
        request->RequestHeader.Timestamp = OpcUa_DateTime_UtcNow();
        request->ClientProtocolVersion = 0;
        request->RequestType = requestType;
        request->SecurityMode = static_cast<OpcUa_Int32>(sc->SecurityMode);
        // The server may revise this lifetime; RaiseOpened arms the renew timer from the revised
        // value, not from this one.
        request->RequestedLifetime = sc->RequestedLifetime;
        OpcUa_Encoder* encoder = nullptr;
        status = sc->Encoder->Open(sc->Encoder, stream, &context, &encoder);
        if (OpcUa_IsGood(status))
        {
            status = encoder->WriteMessage(encoder, request,
                                           const_cast<OpcUa_EncodeableType*>(&OpcUa_OpenSecureChannelRequest_EncodeableType));
            OpcUa_Encoder_Close(sc->Encoder, &encoder);
        }
    }
    if (OpcUa_IsGood(status))
    {
        // The record is added before the stream is closed and sent, so a reply that arrives at
        // once on the network thread finds its record. From here the request object belongs to the
        // record and to its completion.
        status = AddPendingRequest(sc, requestId, timeout, OpcUa_PendingRequestType_OpenSecureChannel,
                                   OpenSecureChannelRequestDone, request);
        added = OpcUa_IsGood(status);
    }
    if (OpcUa_IsGood(status))
    {
        // Closing the stream writes its last chunk.
        status = OpcUa_Stream_Close(stream);
    }
    if (OpcUa_IsGood(status))
    {
        FinishTransportStream(sc, stream, timeout);
    }
    // The secure stream is deleted on every path, sent or not.
    OpcUa_Stream_Delete(&stream);
    OpcUa_ByteString_Clear(&thumbprint);
    OpcUa_MessageContext_Clear(&context);
    if (OpcUa_IsBad(status))
    {
        if (added)
        {
            // Ours to free unless a cancellation completed it meanwhile (its
            // completion then freed the request object).
            PendingRequest* mine = RemovePendingRequest(sc, requestId, OpcUa_PendingRequestType_OpenSecureChannel);
            // A NULL result means a cancellation or a time-out has already completed the record,
            // and OpenSecureChannelRequestDone freed the request object. Setting request to NULL
            // keeps the final free from freeing it a second time.
            if (mine != nullptr)
            {
                OpcUa_Memory_Free(mine);
                FreeOpenSecureChannelRequest(&request);
            }
            request = nullptr;
        }
        // When the record was never added, the request object is still this function's, and it is
        // freed here.
        FreeOpenSecureChannelRequest(&request);
    }
    return status;
}

// Re-arms the renew timer when its interval changes; no lock held.
void ArmRenewTimer(OpcUa_SecureConnection* sc, OpcUa_UInt32 revisedLifetime);

// Decodes one message from the stream. On success the caller owns *ppResponse. A ServiceFault
// turns into its ServiceResult, forced to Bad when the server put Good there; any other type gives
// BadUnknownResponse. In both of those cases the decoded message is freed here.
OpcUa_StatusCode ReadOpenSecureChannelResponse(OpcUa_SecureConnection* sc, OpcUa_Stream* stream,
                                               OpcUa_OpenSecureChannelResponse** ppResponse)
{
    *ppResponse = nullptr;
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = sc->NamespaceTable;
    context.KnownTypes = sc->TypeTable;
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_StatusCode status = sc->Decoder->Open(sc->Decoder, stream, &context, &decoder);
    OpcUa_EncodeableType* type = nullptr;
    OpcUa_Void* message = nullptr;
    if (OpcUa_IsGood(status))
    {
        status = decoder->ReadMessage(decoder, &type, &message);
        OpcUa_Decoder_Close(sc->Decoder, &decoder);
    }
    OpcUa_MessageContext_Clear(&context);
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    if (message == nullptr || type == nullptr)
    {
        // A decoder that reports Good but yields no message or type is refused as well.
        return OpcUa_BadUnexpectedError;
    }
    if (type->TypeId == OpcUa_OpenSecureChannelResponse_EncodeableType.TypeId)
    {
        *ppResponse = static_cast<OpcUa_OpenSecureChannelResponse*>(message);
        return OpcUa_Good;
    }
    if (type->TypeId == OpcUa_ServiceFault_EncodeableType.TypeId)
    {
        status = static_cast<OpcUa_ServiceFault*>(message)->ResponseHeader.ServiceResult;
        if (!OpcUa_IsBad(status))
        {
            status = OpcUa_BadUnexpectedError;
        }
    }
    else
    {
        status = OpcUa_BadUnknownResponse;
    }
    type->Clear(message);
    OpcUa_Memory_Free(message);
    return status;
}

// What one OpenSecureChannel response carries through its processing;
// everything in it is released by ReleaseOpnResponse.
struct OpnResponse
{
    // Channel and Provider are borrowed from the connection. Everything else in the struct is
    // released by ReleaseOpnResponse.
    OpcUa_SecureChannel*             Channel = nullptr;
    OpcUa_CryptoProvider*            Provider = nullptr;
    bool                             Secured = false;
    OpcUa_UInt32                     ChannelId = 0;          // from the security header
    OpcUa_String                     Policy{};
    OpcUa_ByteString                 Sender{};               // the sender's chain as received
    OpcUa_ByteString                 Thumbprint{};
    // A view into Sender or into an entry of SenderChain, so it is never cleared on its own.
    OpcUa_ByteString                 SenderCertificate{};    // its first certificate (secured modes)
    OpcUa_ByteString*                SenderChain = nullptr;  // the split chain (array owned)
    OpcUa_UInt32                     SenderChainLength = 0;
    OpcUa_UInt32                     ResponseMode = OpcUa_SecurityMode_None;
    OpcUa_Stream*                    Input = nullptr;
    // The record unlinked from the pending list. It is freed without calling its callback, because
    // this response is the request's outcome.
    PendingRequest*                  Pending = nullptr;
    OpcUa_OpenSecureChannelRequest*  Request = nullptr;
    OpcUa_OpenSecureChannelResponse* Response = nullptr;
    OpcUa_SecurityKeyset*            Sending = nullptr;
    OpcUa_SecurityKeyset*            Receiving = nullptr;
    bool                             Renew = false;
};

// Frees what the response's processing made or took.
void ReleaseOpnResponse(OpnResponse* r)
{
    // Sending and Receiving are NULL once InstallToken has handed them to the channel, so only key
    // sets that were never installed are deleted here.
    if (r->Response != nullptr)
    {
        OpcUa_OpenSecureChannelResponse_Clear(r->Response);
        OpcUa_Memory_Free(r->Response);
    }
    OpcUa_SecurityKeyset_Delete(&r->Sending);
    OpcUa_SecurityKeyset_Delete(&r->Receiving);
    FreeOpenSecureChannelRequest(&r->Request);
    OpcUa_Memory_Free(r->Pending);
    r->Pending = nullptr;
    OpcUa_Stream_Delete(&r->Input);
    OpcUa_String_Clear(&r->Policy);
    OpcUa_Memory_Free(r->SenderChain);
    OpcUa_ByteString_Clear(&r->Sender);
    OpcUa_ByteString_Clear(&r->Thumbprint);
}

// Reads the OPN security header; in Sign and SignAndEncrypt the sender's
// certificate must be the configured server certificate and pass the PKI.
// The trust-list check comes on top of the comparison on purpose: a
// configured certificate that the trust list no longer accepts (removed,
// revoked, expired) ends the connect.
OpcUa_StatusCode ReadSenderSecurity(OpcUa_SecureConnection* sc, OpcUa_InputStream* stream, OpnResponse* r)
{
    // Reads the channel id, policy URI, sender certificate chain and receiver thumbprint from the
    // chunk's asymmetric security header.
    OpcUa_ReturnErrorIfBad(
        OpcUa_SecureStream_DecodeAsymmetricSecurityHeader(stream, &r->ChannelId, &r->Policy, &r->Sender, &r->Thumbprint));
    // In mode None the certificates are not checked.
    if (!r->Secured)
    {
        return OpcUa_Good;
    }
    // When the chain is empty, SenderCertificate stays empty and the comparison below refuses it
    // with BadCertificateInvalid.
    if (r->Sender.Length > 0)
    {
        OpcUa_ReturnErrorIfBad(
            SplitChain(sc->PkiProvider, &r->Sender, &r->SenderCertificate, &r->SenderChainLength, &r->SenderChain));
    }
    const OpcUa_ByteString& first = r->SenderCertificate;
    // Only the first certificate of the chain is compared byte for byte with the configured one.
    // An empty or NULL configured certificate never matches.
    if (sc->ServerCertificate == nullptr || first.Length != sc->ServerCertificate->Length || first.Length <= 0 ||
        std::memcmp(first.Data, sc->ServerCertificate->Data, static_cast<size_t>(first.Length)) != 0)
    {
        return OpcUa_BadCertificateInvalid;
    }
    // The whole received chain is validated, not just its first certificate.
    return ValidateServerCertificate(sc->PkiProvider, &r->Sender);
}

// The response's own security (sender certificate and thumbprint both or
// neither) must match our mode and be for the policy we asked for.
OpcUa_StatusCode CheckResponseSecurity(OpcUa_SecureConnection* sc, OpnResponse* r)
{
    const int n = static_cast<int>(OpcUa_String_StrSize(&r->Policy));
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "ProcessOpenSecureChannelResponse: SID %u, SURI \"%*.*s\"\n", r->ChannelId, n,
                n, r->Policy.strContent != nullptr ? r->Policy.strContent : "");
    // A sender certificate counts only in a secured mode. Under None, a thumbprint without a
    // sender is ignored and the response keeps mode None.
    const bool hasSender = r->Secured && r->SenderCertificate.Length > 0;
    const bool hasThumb = r->Thumbprint.Length > 0;
    // Both present selects SignAndEncrypt for reading the chunk, which matches how
    // BeginOpenSecureChannel wrote the request.
    if (hasSender && hasThumb)
    {
        r->ResponseMode = OpcUa_SecurityMode_SignAndEncrypt;
    }
    else if (hasSender || (r->Secured && hasThumb))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info,
                    "ProcessOpenSecureChannelResponse: Invalid sender and/or receiver certificates specified!\n");
        return OpcUa_BadCertificateInvalid;
    }
    // A secured connection accepts only a response that carries both the sender certificate and
    // the thumbprint.
    if (r->Secured && r->ResponseMode != OpcUa_SecurityMode_SignAndEncrypt)
    {
        return OpcUa_BadSecurityChecksFailed;
    }
    // The response's policy must equal the URI this connection sent.
    if (OpcUa_String_StrnCmp(&r->Policy, sc->SecurityPolicyUri, OpcUa_String_All, OpcUa_False) != 0)
    {
        return OpcUa_BadSecurityChecksFailed;
    }
    return OpcUa_Good;
}

// Takes the chunk into an OPN input stream (checked, decrypted, in
// sequence); a response in several chunks is refused.
OpcUa_StatusCode ReadResponseChunk(OpcUa_SecureConnection* sc, OpcUa_InputStream** ppStream, OpcUa_Boolean final,
                                   OpnResponse* r)
{
    // A partial message that is still waiting on the channel means an OpenSecureChannel chunk
    // arrived in the middle of another message. That partial message is dropped and the response
    // is refused.
    if (r->Channel->PendingInputStream != nullptr)
    {
        DropPendingInput(sc);
        return OpcUa_BadNotSupported;
    }
    // The input stream gets the mode chosen by CheckResponseSecurity, our key and chain for
    // decryption, the server certificate for the signature and the chunk limit set at connect.
    OpcUa_ReturnErrorIfBad(OpcUa_SecureStream_CreateOpenSecureChannelInput(
        r->Provider, r->ResponseMode, &sc->ClientCertificateChainFirst, sc->ClientPrivateKey, &r->SenderCertificate,
        &r->Thumbprint, sc->MaxChunkCount, &r->Input));
    OpcUa_ReturnErrorIfBad(OpcUa_SecureStream_AppendInput(ppStream, r->Input, nullptr, nullptr, nullptr, r->Provider));
    // The first message received on the channel seeds the receive counter, and each later one must
    // follow it.
    OpcUa_ReturnErrorIfBad(
        OpcUa_TcpSecureChannel_CheckSequenceNumber(r->Channel, OpcUa_SecureStream_Get(r->Input)->LastSequenceNumber));
    // A non-final chunk is read and checked but then refused: the response must fit in a single
    // chunk.
    return final ? OpcUa_Good : OpcUa_BadNotSupported;
}

// Takes our pending OpenSecureChannel request that the response answers;
// BadUnknownResponse when it answers none.
OpcUa_StatusCode TakeAnsweredRequest(OpcUa_SecureConnection* sc, OpnResponse* r)
{
    // The match is by id and by the OpenSecureChannel type, so a service request that has the same
    // id cannot be taken here.
    const OpcUa_UInt32 requestId = OpcUa_SecureStream_Get(r->Input)->RequestId;
    r->Pending = RemovePendingRequest(sc, requestId, OpcUa_PendingRequestType_OpenSecureChannel);
    if (r->Pending == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "ProcessOpenSecureChannelResponse: Unknown response with id %u\n",
                    requestId);
        return OpcUa_BadUnknownResponse;
    }
    // The data is the request object that BeginOpenSecureChannel stored. Whether this is a renewal
    // is therefore read from the request we sent, not from the response.
    r->Request = static_cast<OpcUa_OpenSecureChannelRequest*>(r->Pending->CallbackData);
    if (r->Request == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    r->Renew = r->Request->RequestType == OpcUa_SecurityTokenRequestType_Renew;
    return OpcUa_Good;
}

// Decodes the response and checks its token: for this channel (and, when
// renewing, the channel we have) and with a lifetime.
OpcUa_StatusCode DecodeResponse(OpcUa_SecureConnection* sc, OpnResponse* r)
{
    (void)OpcUa_SecureStream_Rewind(r->Input);
    // The stream is rewound to the start of the body before decoding.
    OpcUa_ReturnErrorIfBad(ReadOpenSecureChannelResponse(sc, r->Input, &r->Response));
    const OpcUa_ChannelSecurityToken& token = r->Response->SecurityToken;
    // Example: a header for channel 7 with a token for channel 7 passes. A token for channel 0
    // fails. A renewal of channel 7 that is answered for channel 8 fails.
    if (token.ChannelId != r->ChannelId || token.ChannelId == 0 ||
        (r->Renew && token.ChannelId != ChannelIdOf(r->Channel)))
    {
        return OpcUa_BadSecureChannelIdInvalid;
    }
    if (token.RevisedLifetime == 0)
    {
        return OpcUa_BadDecodingError; // a token that expires at once cannot be used or renewed
    }
    return OpcUa_Good;
}

// Derives the key sets and installs the token in the channel: the first
// one opens it, a renewal's becomes the current one.
OpcUa_StatusCode InstallToken(OpcUa_SecureConnection* sc, OpnResponse* r)
{
    // Keys come from our nonce in the stored request and the server nonce in the response, in the
    // mode that the request carried.
    OpcUa_ReturnErrorIfBad(OpcUa_SecureConnection_DeriveKeySets(static_cast<OpcUa_UInt32>(r->Request->SecurityMode),
                                                                r->Provider, r->Request->ClientNonce,
                                                                r->Response->ServerNonce, &r->Sending, &r->Receiving));
    OpcUa_SecureChannel* channel = r->Channel;
    // The first token goes through the Open slot and a renewal's through Renew. Both slots take
    // the receiving set before the sending set.
    OpcUa_StatusCode status =
        r->Renew ? channel->Renew(channel, sc->Connection, r->Response->SecurityToken, sc->SecurityMode,
                                  &sc->ClientCertificateChainFirst, &r->SenderCertificate, r->Receiving, r->Sending,
                                  r->Provider)
                 : channel->Open(channel, sc->Connection, r->Response->SecurityToken, sc->SecurityMode,
                                 &sc->ClientCertificateChainFirst, &r->SenderCertificate, r->Receiving, r->Sending,
                                 r->Provider);
    OpcUa_ReturnErrorIfBad(status);
    r->Sending = nullptr; // the channel's now
    r->Receiving = nullptr;
    if (r->Renew)
    {
        OpcUa_MutexHolder channelLock(channel->Mutex);
        channel->CurrentTokenActive = OpcUa_True;
    }
    return OpcUa_Good;
}

// The channel is open (or renewed): state 3, the renew timer armed, and
// event 1 or 9 to the owner, unless the connection changed meanwhile.
void RaiseOpened(OpcUa_SecureConnection* sc, const OpnResponse* r)
{
    // A renewal clears RenewInProgress whatever the state. TokenRenewed is raised only while the
    // state is still Open, so a Disconnect under way suppresses it. For the first token, the move
    // from Opening to Open under the lock is the claim that raises Connect once.
    bool raise = false;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        if (r->Renew)
        {
            sc->RenewInProgress = OpcUa_False;
            raise = sc->State == OpcUa_SecureConnectionState_Open;
        }
        else if (sc->State == OpcUa_SecureConnectionState_Opening)
        {
            sc->State = OpcUa_SecureConnectionState_Open;
            raise = true;
        }
    }
    if (raise)
    {
        // Example: a revised lifetime of 600000 ms arms the timer at 450000 ms, or at the
        // configured minimum when that is larger.
        ArmRenewTimer(sc, r->Response->SecurityToken.RevisedLifetime);
        Notify(sc, r->Renew ? OpcUa_ConnectionEvent_TokenRenewed : OpcUa_ConnectionEvent_Connect, nullptr, OpcUa_Good);
    }
}

// A failed response: a stray one on an open channel is dropped; otherwise
// the connect fails (event 1) or the open channel closes (event 3).
void FailOpenResponse(OpcUa_SecureConnection* sc, OpcUa_StatusCode status, bool renew, bool matched,
                      OpcUa_SecureConnectionState stateOnEntry)
{
    // matched is false when no pending record was taken. Example: on an Open channel, a reply for
    // a request that has already timed out and been completed finds nothing, and the channel is
    // kept.
    if (status == OpcUa_BadUnknownResponse && !matched && stateOnEntry != OpcUa_SecureConnectionState_Opening)
    {
        // While the channel opens an unknown id can only be a wrong answer
        // to our request, which ends the connect at once.
        return;
    }
    // A failed Issue ends the connect only while the state is still Opening. Otherwise the call
    // falls through to CloseWithError, which does nothing unless the state is Open or Closing.
    if (!renew)
    {
        bool opening = false;
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            opening = sc->State == OpcUa_SecureConnectionState_Opening;
        }
        if (opening)
        {
            FailConnect(sc, status);
            return;
        }
    }
    // A failed renewal ends the open channel with a Disconnect event.
    CloseWithError(sc, status, OpcUa_ConnectionEvent_Disconnect);
}

// Processes one OpenSecureChannel response chunk: the issuing one opens the
// channel, a renewal's installs the new token; any failure ends the connect
// or the channel (see FailOpenResponse).
OpcUa_StatusCode ProcessOpenSecureChannelResponse(OpcUa_SecureConnection* sc, OpcUa_InputStream** ppStream,
                                                  OpcUa_Boolean final)
{
    OpcUa_SecureConnectionState state{};
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        state = sc->State;
    }
    OpnResponse r;
    r.Channel = sc->SecureChannel;
    // Outside Opening and Open, or with no channel, the chunk is refused without ending anything.
    if ((state != OpcUa_SecureConnectionState_Opening && state != OpcUa_SecureConnectionState_Open) ||
        r.Channel == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "ProcessOpenSecureChannelResponse: Invalid State!\n");
        return OpcUa_BadInvalidState;
    }
    r.Provider = ProviderOf(r.Channel);
    r.Secured = sc->SecurityMode != OpcUa_SecurityMode_None;
    // Initialized so that ReleaseOpnResponse can clear these on every path, including early
    // failures.
    OpcUa_String_Initialize(&r.Policy);
    OpcUa_ByteString_Initialize(&r.Sender);
    OpcUa_ByteString_Initialize(&r.Thumbprint);
    OpcUa_ByteString_Initialize(&r.SenderCertificate);

    // Each step runs only if every earlier one was Good. The security header comes before the
    // body, the answered request is taken before decoding so the renewal flag is known, and the
    // token is installed only after its id and lifetime have passed.
    OpcUa_StatusCode status = ReadSenderSecurity(sc, *ppStream, &r);
    if (OpcUa_IsGood(status)) status = CheckResponseSecurity(sc, &r);
    if (OpcUa_IsGood(status)) status = ReadResponseChunk(sc, ppStream, final, &r);
    if (OpcUa_IsGood(status)) status = TakeAnsweredRequest(sc, &r);
    if (OpcUa_IsGood(status)) status = DecodeResponse(sc, &r);
    if (OpcUa_IsGood(status)) status = InstallToken(sc, &r);
    if (OpcUa_IsGood(status))
    {
        RaiseOpened(sc, &r);
    }
    // Read before ReleaseOpnResponse, which frees Pending and sets it to NULL.
    const bool matched = r.Pending != nullptr;
    ReleaseOpnResponse(&r);
    if (OpcUa_IsBad(status))
    {
        // r.Renew is still valid after the release, because it is a plain flag.
        FailOpenResponse(sc, status, r.Renew, matched, state);
    }
    return status;
}

// Runs on the timer thread at every renew interval and starts at most one renewal at a time. It
// always returns Good; a failure only clears RenewInProgress, so the next tick tries again.
OpcUa_StatusCode RenewTimerCallback(OpcUa_Void* pData, OpcUa_Timer, OpcUa_UInt32 elapsed)
{
    auto* sc = static_cast<OpcUa_SecureConnection*>(pData);
    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_RenewTimerCallback\n");
    bool send = false;
    {
        OpcUa_MutexHolder sendLock(sc->SendMutex);
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            OpcUa_UInt32 channelId = 0;
            // The channel id is read only for the traces.
            if (sc->SecureChannel != nullptr)
            {
                OpcUa_MutexHolder channelLock(sc->SecureChannel->Mutex);
                channelId = sc->SecureChannel->SecureChannelId;
            }
            // In any state but Open the tick does nothing. The timer stays armed until Disconnect
            // or Delete removes it.
            if (sc->State != OpcUa_SecureConnectionState_Open)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Warning,
                            "OpcUa_SecureConnection_RenewTimerCallback: Secure connection with channel %u in invalid state (%u) for renew!\n",
                            channelId, static_cast<OpcUa_UInt32>(sc->State));
            }
            else if (sc->RenewInProgress)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Info,
                            "OpcUa_SecureConnection_RenewTimerCallback: Renew secure channel token of channel %u already under way! (%u msec)!\n",
                            channelId, elapsed);
            }
            else
            {
                OpcUa_Trace(OpcUa_TraceLevel_Info,
                            "OpcUa_SecureConnection_RenewTimerCallback: Starting renew secure channel token of channel %u after %u msec!\n",
                            channelId, elapsed);
                // The flag is set under StateMutex before the send, so a tick that comes before
                // the reply starts nothing.
                sc->RenewInProgress = OpcUa_True;
                OpcUa_UInt32 active = 0;
                {
                    OpcUa_MutexHolder channelLock(sc->SecureChannel->Mutex);
                    active = sc->SecureChannel->ActiveOutputStreams;
                }
                // With output streams active, the renewal is left to EndSendRequest, which sends
                // it once the sender finishes and RenewDelayed is found set.
                if (active != 0)
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Info,
                                "OpcUa_SecureConnection_RenewTimerCallback: Channel %u busy, delaying renew message!\n", channelId);
                    sc->RenewDelayed = OpcUa_True;
                }
                else
                {
                    send = true;
                }
            }
        }
    }
    // The send happens after both locks are released, because BeginOpenSecureChannel takes
    // SendMutex itself.
    if (send)
    {
        OpcUa_StatusCode status = BeginOpenSecureChannel(sc, OpcUa_SecurityTokenRequestType_Renew);
        if (OpcUa_IsBad(status))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_SecureConnection_RenewTimerCallback: Could not send OpenSecureChannel request to renew the secure channel token! 0x%08X\n",
                        status);
            {
                OpcUa_MutexHolder stateLock(sc->StateMutex);
                sc->RenewInProgress = OpcUa_False;
            }
        }
    }
    return OpcUa_Good;
}

void ArmRenewTimer(OpcUa_SecureConnection* sc, OpcUa_UInt32 revisedLifetime)
{
    // Computed in 64 bits so that a lifetime near 0xFFFFFFFF does not overflow when multiplied by
    // 3. The result, at most three quarters of that, fits back into 32 bits.
    OpcUa_UInt64 interval = static_cast<OpcUa_UInt64>(revisedLifetime) * 3 / 4;
    const OpcUa_UInt32 minimum = g_minRenewInterval.load();
    if (interval < minimum)
    {
        interval = minimum;
    }
    OpcUa_Timer old{};
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        // A timer that already runs at the same interval is kept. This is the usual case for a
        // renewal whose revised lifetime does not change.
        if (sc->RenewTimer != nullptr && sc->RenewInterval == interval)
        {
            return;
        }
        // RenewInterval is recorded now. If the timer cannot be created, RenewTimer stays NULL, so
        // the next call creates one even with the same interval.
        old = sc->RenewTimer;
        sc->RenewTimer = nullptr;
        sc->RenewInterval = static_cast<OpcUa_UInt32>(interval);
    }
    // The old timer is deleted with no lock held, because its callback takes SendMutex and
    // StateMutex.
    DeleteTimer(&old);
    OpcUa_Timer timer = nullptr;
    if (OpcUa_IsBad(OpcUa_Timer_Create(&timer, static_cast<OpcUa_UInt32>(interval), RenewTimerCallback, nullptr, sc)))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_ArmRenewTimer: could not create the renew timer!\n");
        return;
    }
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        // The new timer is kept only if the state is still Open and no other call has installed a
        // timer meanwhile. Example: a Disconnect between the two locks leaves the state not Open,
        // and the new timer is deleted.
        bool keep = sc->State == OpcUa_SecureConnectionState_Open && sc->RenewTimer == nullptr;
        if (keep)
        {
            sc->RenewTimer = timer;
            timer = nullptr;
        }
    }
    DeleteTimer(&timer);
}

// ---- service responses ----

OpcUa_StatusCode AppendChunk(OpcUa_SecureConnection* sc, OpcUa_InputStream** ppStream, OpcUa_UInt32 tokenId,
                             OpcUa_Stream** ppSecure)
{
    // Adds one MSG chunk to the secure input stream *ppSecure, creating that stream on the first
    // chunk, and checks the chunk's sequence number.
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    OpcUa_SecurityKeyset* receiving = nullptr;
    OpcUa_CryptoProvider* provider = nullptr;
    // A Good return holds the channel Mutex until ReleaseSecuritySet. A failure holds nothing and
    // returns at once.
    OpcUa_ReturnErrorIfBad(channel->GetSecuritySet(channel, tokenId, &receiving, nullptr, &provider));
    OpcUa_StatusCode status = OpcUa_Good;
    if (*ppSecure == nullptr)
    {
        // The first chunk of a message creates the stream, using the channel's mode and the chunk
        // limit that was computed at connect.
        status = OpcUa_SecureStream_CreateInput(provider, channel->SecurityMode, sc->MaxChunkCount, ppSecure);
    }
    if (OpcUa_IsGood(status))
    {
        // The chunk is verified and decrypted with the symmetric keys of the token that its header
        // names.
        status = OpcUa_SecureStream_AppendInput(ppStream, *ppSecure, &receiving->SigningKey, &receiving->EncryptionKey,
                                                &receiving->InitializationVector, provider);
    }
    (void)channel->ReleaseSecuritySet(channel, tokenId);
    if (OpcUa_IsGood(status))
    {
        // Called after the security set is released, because CheckSequenceNumber takes the channel
        // Mutex itself.
        status = OpcUa_TcpSecureChannel_CheckSequenceNumber(channel, OpcUa_SecureStream_Get(*ppSecure)->LastSequenceNumber);
    }
    return status;
}

OpcUa_StatusCode ProcessSessionCallResponse(OpcUa_SecureConnection* sc, OpcUa_InputStream** ppStream,
                                            OpcUa_StatusCode eventStatus, OpcUa_Boolean final)
{
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    OpcUa_UInt32 channelId = 0, tokenId = 0;
    OpcUa_StatusCode status = OpcUa_SecureStream_DecodeSymmetricSecurityHeader(*ppStream, &channelId, &tokenId);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "ProcessSessionCallResponse: Received chunk with SID %u, TID %u\n", channelId,
                tokenId);
    // The partial message is taken off the channel and owned here. It goes back only if this chunk
    // is not the last one.
    OpcUa_Stream* stream = channel->PendingInputStream;
    (void)OpcUa_TcpSecureChannel_SetPendingInputStream(channel, nullptr);
    if (OpcUa_IsGood(status) && channelId != ChannelIdOf(channel))
    {
        status = OpcUa_BadSecureChannelIdInvalid;
    }
    if (OpcUa_IsGood(status))
    {
        status = AppendChunk(sc, ppStream, tokenId, &stream);
    }
    // Any failure, including an unreadable header, drops the partial message and ends the channel,
    // which completes every pending request.
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error,
                    "OpcUa_SecureConnection_ProcessSessionCallResponse: Could not append chunk! (0x%08X)\n", status);
        OpcUa_Stream_Delete(&stream);
        CloseWithError(sc, status, OpcUa_ConnectionEvent_Disconnect);
        return status;
    }
    OpcUa_SecureStream* ss = OpcUa_SecureStream_Get(stream);
    ss->SecureChannelId = channelId;
    if (!final)
    {
        (void)OpcUa_TcpSecureChannel_SetPendingInputStream(channel, stream);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_ProcessSessionCallResponse: Waiting for more chunks!\n");
        return OpcUa_Good;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                "OpcUa_SecureConnection_ProcessSessionCallResponse: All %u chunks received; start processing!\n",
                ss->nBuffers);
    (void)OpcUa_SecureStream_Rewind(stream);
    // The request id comes from the secure stream. A reply whose id matches no pending request is
    // dropped, but the channel stays open.
    PendingRequest* request = RemovePendingRequest(sc, ss->RequestId, OpcUa_PendingRequestType_Service);
    if (request == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_ProcessSessionCallResponse: Unknown response with id %u\n",
                    ss->RequestId);
        OpcUa_Stream_Delete(&stream);
        return OpcUa_BadUnknownResponse;
    }
    // The completion gets the transport's status and the stream by reference. Whatever it leaves
    // in stream is deleted afterwards.
    Complete(request, eventStatus, &stream);
    OpcUa_Stream_Delete(&stream);
    return OpcUa_Good;
}

// Handles an abort chunk, in which the server gives up on a response. Its body starts with a
// UInt32 status that fails the request it names.
OpcUa_StatusCode AbortResponse(OpcUa_SecureConnection* sc, OpcUa_InputStream** ppStream)
{
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    OpcUa_SecureStream_InputType type;
    OpcUa_StatusCode status = OpcUa_SecureStream_CheckInputHeaderType(*ppStream, &type);
    OpcUa_UInt32 channelId = 0, tokenId = 0;
    if (OpcUa_IsGood(status))
    {
        status = type == OpcUa_SecureStream_InputType_Message
                     ? OpcUa_SecureStream_DecodeSymmetricSecurityHeader(*ppStream, &channelId, &tokenId)
                     : OpcUa_BadTcpMessageTypeInvalid;
    }
    if (OpcUa_IsGood(status) && (channel == nullptr || channelId != ChannelIdOf(channel)))
    {
        status = OpcUa_BadSecureChannelIdInvalid;
    }
    // Any partial message is discarded whatever happens next. Its request id is kept to be
    // compared with the abort, where 0 means none was started.
    OpcUa_Stream* started = channel != nullptr ? channel->PendingInputStream : nullptr;
    if (channel != nullptr)
    {
        (void)OpcUa_TcpSecureChannel_SetPendingInputStream(channel, nullptr);
    }
    OpcUa_UInt32 startedId = started != nullptr ? OpcUa_SecureStream_Get(started)->RequestId : 0;
    OpcUa_Stream_Delete(&started);
    OpcUa_Stream* stream = nullptr;
    if (OpcUa_IsGood(status))
    {
        // The abort chunk is read as a fresh single-chunk stream with the keys of its token.
        status = AppendChunk(sc, ppStream, tokenId, &stream);
    }
    OpcUa_UInt32 abortStatus = OpcUa_Good;
    OpcUa_UInt32 requestId = 0;
    if (OpcUa_IsGood(status))
    {
        requestId = OpcUa_SecureStream_Get(stream)->RequestId;
        // Example: a partial response to request 5 followed by an abort for request 6 gives
        // BadRequestHeaderInvalid, and the channel ends.
        if (startedId != 0 && startedId != requestId)
        {
            status = OpcUa_BadRequestHeaderInvalid;
        }
    }
    if (OpcUa_IsGood(status))
    {
        (void)OpcUa_SecureStream_Rewind(stream);
        // The status is the first field of the body.
        status = OpcUa_UInt32_BinaryDecode(&abortStatus, stream);
    }
    OpcUa_Stream_Delete(&stream);
    // Any failure up to this point ends the channel.
    if (OpcUa_IsBad(status))
    {
        CloseWithError(sc, status, OpcUa_ConnectionEvent_Disconnect);
        return status;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_AbortResponse: SID %u, TID %u, Status 0x%08X\n", channelId,
                tokenId, abortStatus);
    // An abort is a failure whatever status it carries.
    if (!OpcUa_IsBad(abortStatus))
    {
        abortStatus = OpcUa_BadUnexpectedError;
    }
    // An abort for an id that is not pending is traced, and the channel stays open.
    PendingRequest* request = RemovePendingRequest(sc, requestId, OpcUa_PendingRequestType_Service);
    if (request == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_AbortResponse: Unknown response with id %u\n",
                    requestId);
        return OpcUa_BadUnknownResponse;
    }
    Complete(request, abortStatus, nullptr, "OpcUa_SecureConnection_AbortResponse: Callback is NULL!\n");
    return OpcUa_Good;
}

// Routes one received chunk by its message type. status is the transport's status for the chunk,
// and final tells whether it completes a message.
OpcUa_StatusCode ProcessResponse(OpcUa_SecureConnection* sc, OpcUa_InputStream** ppStream, OpcUa_StatusCode status,
                                 OpcUa_Boolean final)
{
    if (ppStream == nullptr || *ppStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream_InputType type;
    // A chunk whose type cannot be read ends the channel with BadTcpMessageTypeInvalid, and the
    // header check's own status is returned.
    OpcUa_StatusCode result = OpcUa_SecureStream_CheckInputHeaderType(*ppStream, &type);
    if (OpcUa_IsBad(result))
    {
        CloseWithError(sc, OpcUa_BadTcpMessageTypeInvalid, OpcUa_ConnectionEvent_Disconnect);
        return result;
    }
    if (type == OpcUa_SecureStream_InputType_OpenSecureChannel)
    {
        // OpenSecureChannel chunks go to their handler in any state, because that handler checks
        // the state itself.
        return ProcessOpenSecureChannelResponse(sc, ppStream, final);
    }
    OpcUa_SecureConnectionState state{};
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        state = sc->State;
    }
    if (type != OpcUa_SecureStream_InputType_Message || sc->SecureChannel == nullptr ||
        (state != OpcUa_SecureConnectionState_Open && state != OpcUa_SecureConnectionState_Closing))
    {
        // A message before the channel is open, or a CLO from the server.
        CloseWithError(sc, OpcUa_BadTcpMessageTypeInvalid, OpcUa_ConnectionEvent_Disconnect);
        return OpcUa_Bad;
    }
    return ProcessSessionCallResponse(sc, ppStream, status, final);
}

// Runs every OpcUa_SecureConnection_WatchdogInterval from Create to Delete. It expires timed-out
// requests and ends a connect that has run past ConnectTimeout.
OpcUa_StatusCode WatchdogTimerCallback(OpcUa_Void* pData, OpcUa_Timer, OpcUa_UInt32)
{
    auto* sc = static_cast<OpcUa_SecureConnection*>(pData);
    std::vector<PendingRequest*> expired;
    OpcUa_List_Enter(sc->PendingRequests);
    // Read inside the list's lock: a request added while this thread waited
    // for it started after a tick read before, and the difference would wrap
    // to a time-out at once.
    const OpcUa_UInt32 now = OpcUa_GetTickCount();
    (void)OpcUa_List_ResetCurrent(sc->PendingRequests);
    auto* r = static_cast<PendingRequest*>(OpcUa_List_GetCurrentElement(sc->PendingRequests));
    while (r != nullptr)
    {
        // Example: StartTick 1000 and Timeout 5000 expire the request at a tick of 6000 or later,
        // even if the counter wraps in between.
        OpcUa_UInt32 elapsed = now - r->StartTick;
        if (r->Timeout != 0 && r->Timeout != 0xFFFFFFFFu && elapsed >= r->Timeout)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_WatchdogTimerCallback: Request %u timed out after %u msecs!\n",
                        r->RequestId, elapsed);
            OpcUa_List_DeleteCurrentElement(sc->PendingRequests);
            expired.push_back(r);
            r = static_cast<PendingRequest*>(OpcUa_List_GetCurrentElement(sc->PendingRequests));
        }
        else
        {
            r = static_cast<PendingRequest*>(OpcUa_List_GetNextElement(sc->PendingRequests));
        }
    }
    OpcUa_List_Leave(sc->PendingRequests);
    for (PendingRequest* e : expired)
    {
        // Expired requests are completed outside the list lock with BadTimeout. For an
        // OpenSecureChannel record this runs OpenSecureChannelRequestDone, which ends the connect
        // or the open channel.
        Complete(e, OpcUa_BadTimeout, nullptr);
    }
    // The transport's own connect (Hello/Acknowledge) has no deadline of its
    // own: bound it here.
    bool late = false;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        // The issuing OpenSecureChannel has its own time-out; this also covers
        // it should its pending record be gone.
        late = (sc->State == OpcUa_SecureConnectionState_Connecting ||
                sc->State == OpcUa_SecureConnectionState_Opening) &&
               ElapsedSince(sc->ConnectStartTick) >= sc->ConnectTimeout;
    }
    if (late)
    {
        FailConnect(sc, OpcUa_BadTimeout);
    }
    return OpcUa_Good;
}

// Called when the watchdog timer is deleted. Completing every pending request with BadDisconnect
// is how Delete empties the list before it frees the record.
OpcUa_StatusCode WatchdogTimerKilled(OpcUa_Void* pData, OpcUa_Timer, OpcUa_UInt32)
{
    CancelOpenRequests(static_cast<OpcUa_SecureConnection*>(pData), OpcUa_BadDisconnect);
    return OpcUa_Good;
}

// Hands the transport stream back to the transport once the secure stream
// has sent (or queued) every chunk. Its result is only traced: what the
// message needed is done, and a connection that broke meanwhile reaches the
// request through the connection's own events.
void FinishTransportStream(OpcUa_SecureConnection* sc, OpcUa_Stream* secure, OpcUa_UInt32 timeout)
{
    // The transport stream is detached first, so that deleting the secure stream afterwards does
    // not delete it a second time.
    OpcUa_SecureStream* ss = OpcUa_SecureStream_Get(secure);
    OpcUa_Stream* tcpStream = ss->TransportStream;
    ss->TransportStream = nullptr;
    // Read under SendMutex, which every caller holds here; ReleaseTransport changes the pointer
    // only while holding it.
    if (sc->TransportConnection != nullptr)
    {
        // Replies on this transport come back through TransportResponseCallback.
        OpcUa_StatusCode status =
            OpcUa_Connection_EndSendRequest(sc->TransportConnection, &tcpStream, timeout,
                                            OpcUa_SecureConnection_TransportResponseCallback, nullptr);
        if (OpcUa_IsBad(status))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_FinishTransportStream: transport ended the stream with 0x%08X\n", status);
        }
    }
    // The transport stream is deleted here in every case, including when there is no transport to
    // hand it to.
    OpcUa_Stream_Delete(&tcpStream);
}

// A begun output stream ends, sent or not: it counts as active no more.
void EndActiveOutputStream(OpcUa_SecureChannel* channel)
{
    // The count never drops below 0; a decrement with nothing active is only traced.
    OpcUa_MutexHolder channelLock(channel->Mutex);
    if (channel->ActiveOutputStreams > 0)
    {
        channel->ActiveOutputStreams--;
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_EndSendRequest: %u stream remaining at channel %u!\n",
                    channel->ActiveOutputStreams, channel->SecureChannelId);
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_EndSendRequest: Inconsistent state! No data streams active!\n");
    }
}

// Begins the CLO output stream of an open channel (send mutex held). It
// counts among the channel's active output streams as a service request's
// does, until EndActiveOutputStream; on failure the count goes back, no
// stream is handed out and the transport stream is gone.
OpcUa_StatusCode BeginSendCloseSecureChannelRequest(OpcUa_SecureConnection* sc, OpcUa_Stream** ppStream)
{
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    {
        OpcUa_MutexHolder channelLock(channel->Mutex);
        channel->ActiveOutputStreams++;
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_SecureConnection_BeginSendCloseSecureChannelRequest: %u streams now active at channel %u\n",
                    channel->ActiveOutputStreams, channel->SecureChannelId);
    }
    OpcUa_Stream* transportStream = nullptr;
    OpcUa_StatusCode status = sc->TransportConnection != nullptr
                                  ? OpcUa_Connection_BeginSendRequest(sc->TransportConnection, &transportStream)
                                  : OpcUa_BadConnectionClosed;
    if (OpcUa_IsGood(status))
    {
        // The secure stream owns the transport stream, also on failure.
        status = OpcUa_SecureStream_CreateOutput(transportStream, OpcUa_SecureStream_MessageType_CloseSecureChannel,
                                                 sc->NextRequestId++, channel, ppStream);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_MutexHolder channelLock(channel->Mutex);
        channel->ActiveOutputStreams--;
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_BeginSendRequest: %u streams remaining at channel %u.\n",
                    channel->ActiveOutputStreams, channel->SecureChannelId);
    }
    return status;
}

} // namespace

// 0 is stored as 1, so ArmRenewTimer never arms a 0 ms timer. The new minimum takes effect the
// next time a token arms the timer.
OpcUa_Void OpcUa_SecureConnection_SetMinRenewInterval(OpcUa_UInt32 msec)
{
    g_minRenewInterval.store(msec == 0 ? 1 : msec);
}

// Creates the public connection and its secure record together. It returns BadInvalidArgument when
// any input is NULL and BadOutOfMemory when either allocation fails. The transport is only
// referred to: the owner keeps it and deletes it, as Delete assumes.
OpcUa_StatusCode OpcUa_SecureConnection_Create(OpcUa_Connection* pTransport, OpcUa_Encoder* pEncoder,
                                               OpcUa_Decoder* pDecoder, OpcUa_StringTable* pNamespaceTable,
                                               OpcUa_EncodeableTypeTable* pTypeTable, OpcUa_Connection** ppConnection)
{
    if (ppConnection != nullptr)
    {
        *ppConnection = nullptr;
    }
    if (pTransport == nullptr || pEncoder == nullptr || pDecoder == nullptr || pNamespaceTable == nullptr ||
        pTypeTable == nullptr || ppConnection == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    auto* connection = static_cast<OpcUa_Connection*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Connection)));
    auto* sc = static_cast<OpcUa_SecureConnection*>(OpcUa_Memory_Alloc(sizeof(OpcUa_SecureConnection)));
    if (connection == nullptr || sc == nullptr)
    {
        OpcUa_Memory_Free(connection);
        OpcUa_Memory_Free(sc);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(connection, 0, sizeof(*connection));
    std::memset(sc, 0, sizeof(*sc));
    // SanityCheck is what GetSecure requires of every connection handed in later.
    sc->SanityCheck = OpcUa_SecureConnection_SanityCheck;
    sc->TransportConnection = pTransport;
    sc->State = OpcUa_SecureConnectionState_Disconnected;
    sc->Encoder = pEncoder;
    sc->Decoder = pDecoder;
    sc->NamespaceTable = pNamespaceTable;
    sc->TypeTable = pTypeTable;
    // Request ids start at 1, and AbortResponse treats a started id of 0 as "no partial message".
    sc->NextRequestId = 1;
    sc->Connection = connection;
    sc->ConnectTimeout = OpcUa_SecureConnection_DefaultConnectTimeout;
    OpcUa_ByteString_Initialize(&sc->ClientCertificateChainFirst);
    // The send mutex, state mutex, pending list and watchdog are made in this order. Any failure
    // unwinds what was made and frees both records.
    OpcUa_StatusCode status = OpcUa_Mutex_Create(&sc->SendMutex);
    if (OpcUa_IsGood(status)) status = OpcUa_Mutex_Create(&sc->StateMutex);
    if (OpcUa_IsGood(status)) status = OpcUa_List_Create(&sc->PendingRequests);
    if (OpcUa_IsGood(status))
    {
        // The watchdog runs for the whole life of the connection, whether or not it is connected.
        // Its killed callback cancels what is still pending.
        status = OpcUa_Timer_Create(&sc->WatchdogTimer, OpcUa_SecureConnection_WatchdogInterval, WatchdogTimerCallback,
                                    WatchdogTimerKilled, sc);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_List_Delete(&sc->PendingRequests);
        OpcUa_Mutex_Delete(&sc->StateMutex);
        OpcUa_Mutex_Delete(&sc->SendMutex);
        OpcUa_Memory_Free(connection);
        OpcUa_Memory_Free(sc);
        return status;
    }
    // Each entry point checks that its own slot still points to it, so a record of another kind
    // that happens to pass GetSecure is refused.
    connection->Handle = sc;
    connection->Connect = OpcUa_SecureConnection_Connect;
    connection->Disconnect = OpcUa_SecureConnection_Disconnect;
    connection->BeginSendRequest = OpcUa_SecureConnection_BeginSendRequest;
    connection->EndSendRequest = OpcUa_SecureConnection_EndSendRequest;
    connection->AbortSendRequest = OpcUa_SecureConnection_AbortSendRequest;
    connection->Delete = OpcUa_SecureConnection_Delete;
    *ppConnection = connection;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureConnection_Connect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                                OpcUa_ConnectSecurityParameters* pSecurity, OpcUa_UInt32 uTimeout,
                                                OpcUa_Connection_PfnOnNotify* pfnCallback, OpcUa_Void* pCallbackData)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    // pConnection is checked only after GetSecure has proven it non-NULL.
    if (sc == nullptr || sUrl == nullptr || pfnCallback == nullptr || pSecurity == nullptr ||
        pConnection->Connect != OpcUa_SecureConnection_Connect || pSecurity->SecurityPolicyUri == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A mode that is none of the three fails later, when the OpenSecureChannel
    // request is built, through event 1.
    OpcUa_Int32 mode = pSecurity->MessageSecurityMode;
    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_Connection* transport = nullptr;
    {
        // SendMutex comes first, then StateMutex, following the lock order kept throughout the
        // file.
        OpcUa_MutexHolder sendLock(sc->SendMutex);
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            // Only a Disconnected connection may connect. Any other state, ConnectFailed included,
            // is refused with BadInvalidState.
            if (sc->State != OpcUa_SecureConnectionState_Disconnected)
            {
                return OpcUa_BadInvalidState;
            }
            sc->PkiConfig = pSecurity->PkiConfig;
            // The PKI provider is rebuilt on every connect from the configuration given now.
            status = MakePkiProvider(sc, sc->PkiConfig);
            // The client certificate is stored as a pointer, not copied, and so is the server
            // certificate below. SplitChain makes ClientCertificateChainFirst the certificate that
            // the OpenSecureChannel request sends.
            sc->ClientCertificate = pSecurity->ClientCertificate;
            if (OpcUa_IsGood(status) && sc->ClientCertificate != nullptr && sc->ClientCertificate->Length > 0 &&
                sc->ClientCertificate->Data != nullptr)
            {
                status = SplitChain(sc->PkiProvider, sc->ClientCertificate, &sc->ClientCertificateChainFirst,
                                    &sc->ClientCertificateChainLength, &sc->ClientCertificateChain);
            }
            OpcUa_String_Delete(&sc->SecurityPolicyUri);
            if (OpcUa_IsGood(status)) status = OpcUa_String_CreateNewString(const_cast<OpcUa_StringA>(OpcUa_String_GetRawString(pSecurity->SecurityPolicyUri)),
                                                                   static_cast<OpcUa_Int32>(OpcUa_String_StrSize(pSecurity->SecurityPolicyUri)),
                                                                   0, OpcUa_True, OpcUa_True, &sc->SecurityPolicyUri);
            OpcUa_Memory_Free(sc->ClientPrivateKey);
            sc->ClientPrivateKey = nullptr;
            if (OpcUa_IsGood(status) && pSecurity->ClientPrivateKey != nullptr)
            {
                // A key record of type RSA private is built around the caller's key value. Any
                // earlier key was freed just above.
                sc->ClientPrivateKey = static_cast<OpcUa_Key*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Key)));
                if (sc->ClientPrivateKey == nullptr)
                {
                    status = OpcUa_BadOutOfMemory;
                }
                else
                {
                    OpcUa_Key_Initialize(sc->ClientPrivateKey);
                    sc->ClientPrivateKey->Type = OpcUa_Crypto_KeyType_Rsa_Private;
                    sc->ClientPrivateKey->Key = *pSecurity->ClientPrivateKey;
                }
            }
            sc->ServerCertificate = pSecurity->ServerCertificate;
            sc->SecurityMode = static_cast<OpcUa_UInt32>(mode);
            sc->RequestedLifetime = static_cast<OpcUa_UInt32>(pSecurity->RequestedLifetime);
            // A timeout of 0 or 0xFFFFFFFF means the default connect time-out.
            sc->ConnectTimeout = (uTimeout == 0 || uTimeout == 0xFFFFFFFFu) ? OpcUa_SecureConnection_DefaultConnectTimeout : uTimeout;
            // The connect budget starts here. BeginOpenSecureChannel and the watchdog both measure
            // from this tick.
            sc->ConnectStartTick = OpcUa_GetTickCount();
            // The callback and the move to Connecting happen only if every setup step succeeded.
            if (OpcUa_IsGood(status))
            {
                sc->Callback = pfnCallback;
                sc->CallbackData = pCallbackData;
                sc->State = OpcUa_SecureConnectionState_Connecting;
            }
            // The transport is read under the lock and used after it. The transport's Connect then
            // runs with no lock held, so a report into OnNotify, which takes StateMutex, cannot
            // block against this thread.
            transport = sc->TransportConnection;
        }
    }
    if (OpcUa_IsGood(status))
    {
        status = transport != nullptr ? OpcUa_Connection_Connect(transport, sUrl, pSecurity, uTimeout,
                                                                 OpcUa_SecureConnection_OnNotify, pConnection)
                                      : OpcUa_BadConnectionClosed;
    }
    // On failure everything set up above is undone, the state becomes ConnectFailed and the
    // transport is let go.
    if (OpcUa_IsBad(status))
    {
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            OpcUa_Memory_Free(sc->ClientPrivateKey);
            sc->ClientPrivateKey = nullptr;
            DropPkiProvider(sc);
            OpcUa_String_Delete(&sc->SecurityPolicyUri);
            sc->Callback = nullptr;
            sc->CallbackData = nullptr;
            sc->State = OpcUa_SecureConnectionState_ConnectFailed;
        }
        ReleaseTransport(sc);
    }
    return status;
}

// The notify callback registered with the transport. pCallbackData is the secure connection's
// public record. It always returns Good, unless the record cannot be found.
OpcUa_StatusCode OpcUa_SecureConnection_OnNotify(OpcUa_Connection*, OpcUa_Void* pCallbackData, OpcUa_ConnectionEvent eEvent,
                                                 OpcUa_InputStream** ppInputStream, OpcUa_Void*, OpcUa_StatusCode uStatus)
{
    OpcUa_SecureConnection* sc = GetSecure(static_cast<OpcUa_Connection*>(pCallbackData));
    if (sc == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureConnectionState state{};
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        state = sc->State;
    }
    switch (eEvent)
    {
    case OpcUa_ConnectionEvent_Connect:
    {
        // A Connect event matters only while Connecting; a late or repeated one is ignored.
        if (state != OpcUa_SecureConnectionState_Connecting)
        {
            break;
        }
        if (OpcUa_IsBad(uStatus))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_OnNotify: Connect event: ERROR 0x%08X!\n", uStatus);
            FailConnect(sc, uStatus);
            break;
        }
        OpcUa_UInt32 bufferSize = 0;
        // The maximum message size comes from the configuration, or the default when it is not
        // positive.
        OpcUa_Int32 maxMessage = OpcUa_ProxyStubConfiguration.iSerializer_MaxMessageSize;
        if (maxMessage <= 0)
        {
            maxMessage = OpcUa_Default_Serializer_MaxMessageSize;
        }
        OpcUa_Connection* transport = nullptr;
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            transport = sc->TransportConnection;
        }
        if (OpcUa_IsGood(OpcUa_Connection_GetReceiveBufferSize(transport, &bufferSize)) && bufferSize > 0)
        {
            // Example: a maximum message of 16777216 bytes with 65536-byte buffers allows 16777216
            // / 65536 + 1 = 257 chunks.
            sc->MaxChunkCount = static_cast<OpcUa_UInt32>(maxMessage) / bufferSize + 1;
        }
        else
        {
            // A transport that does not say: room for a whole message in the
            // default chunk size.
            sc->MaxChunkCount = static_cast<OpcUa_UInt32>(maxMessage) / 65536u + 1;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_SecureConnection_OnNotify: Connect event: Trying to open secure channel.\n");
        // The transport is up, so the first OpenSecureChannel request goes out. If it cannot be
        // sent, the connect fails here.
        OpcUa_StatusCode status = BeginOpenSecureChannel(sc, OpcUa_SecurityTokenRequestType_Issue);
        if (OpcUa_IsBad(status))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_SecureConnection_OnNotify: Could not send Open Secure Channel Request! 0x%08X\n", status);
            FailConnect(sc, status);
        }
        break;
    }
    case OpcUa_ConnectionEvent_Disconnect:
        // Connecting ends with EndConnecting. Opening fails the connect with BadConnectionClosed.
        // Open or Closing ends the channel with the transport's Bad status, or with BadDisconnect
        // when the transport reported Good.
        if (state == OpcUa_SecureConnectionState_Connecting)
        {
            EndConnecting(sc, uStatus);
        }
        else if (state == OpcUa_SecureConnectionState_Opening)
        {
            FailConnect(sc, OpcUa_BadConnectionClosed);
        }
        else if (state == OpcUa_SecureConnectionState_Open || state == OpcUa_SecureConnectionState_Closing)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_OnNotify: Disconnected!\n");
            CloseWithError(sc, OpcUa_IsBad(uStatus) ? uStatus : OpcUa_BadDisconnect, OpcUa_ConnectionEvent_Disconnect);
        }
        // A transport that reports its end is not used again.
        ReleaseTransport(sc);
        break;
    case OpcUa_ConnectionEvent_Response:
        // A final chunk with a Bad status fails the request it answers and ends the channel.
        if (!OpcUa_IsGood(uStatus))
        {
            AbortResponseAndClose(sc, uStatus);
        }
        else
        {
            (void)ProcessResponse(sc, ppInputStream, uStatus, OpcUa_True);
        }
        break;
    // A partial chunk is kept on the channel until its message completes.
    case OpcUa_ConnectionEvent_ResponsePartial:
        (void)ProcessResponse(sc, ppInputStream, uStatus, OpcUa_False);
        break;
    case OpcUa_ConnectionEvent_ResponseAbort:
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_OnNotify: ResponseAbort!\n");
        // An abort makes sense only on an open channel; in any other state it ends the connection.
        if (state == OpcUa_SecureConnectionState_Open || state == OpcUa_SecureConnectionState_Closing)
        {
            (void)AbortResponse(sc, ppInputStream);
        }
        else
        {
            CloseWithError(sc, OpcUa_BadTcpMessageTypeInvalid, OpcUa_ConnectionEvent_Disconnect);
        }
        break;
    // The transport has drained its send queue. The channel's queued buffers are handed over under
    // WriteMutex, taken before the channel Mutex as the channel header requires.
    case OpcUa_ConnectionEvent_SendQueueEmpty:
    {
        OpcUa_SecureChannel* channel = sc->SecureChannel;
        if (channel == nullptr)
        {
            break;
        }
        OpcUa_Connection* transport = nullptr;
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            transport = sc->TransportConnection;
        }
        (void)channel->LockWriteMutex(channel);
        OpcUa_BufferList* queue = nullptr;
        {
            OpcUa_MutexHolder channelLock(channel->Mutex);
            queue = channel->OutputQueue;
            channel->OutputQueue = nullptr;
            // OutputPending records whether a queue went to the transport on this event.
            channel->OutputPending = queue != nullptr;
        }
        // If the transport refuses the queue, the queued buffers are deleted.
        if (queue != nullptr && OpcUa_IsBad(OpcUa_Connection_AddToSendQueue(transport, queue, 0)))
        {
            // The transport is gone: what waited is dropped.
            OpcUa_BufferList_Delete(&queue);
        }
        (void)channel->UnlockWriteMutex(channel);
        break;
    }
    case OpcUa_ConnectionEvent_UnexpectedError:
        // During the connect an unexpected error fails the connect. After it, the error ends the
        // channel with the UnexpectedError event.
        if (state == OpcUa_SecureConnectionState_Connecting || state == OpcUa_SecureConnectionState_Opening)
        {
            FailConnect(sc, uStatus);
        }
        else
        {
            CloseWithError(sc, uStatus, OpcUa_ConnectionEvent_UnexpectedError);
        }
        break;
    default:
        break;
    }
    return OpcUa_Good;
}

// Ends the connection from the owner's side. An Open channel first sends a CloseSecureChannel
// request. When bNotify is set, a Disconnect event with Good is raised in every state, including a
// state the call refuses with BadInvalidState.
OpcUa_StatusCode OpcUa_SecureConnection_Disconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || pConnection->Disconnect != OpcUa_SecureConnection_Disconnect)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_Disconnect: Disconnecting!\n");
    OpcUa_Timer renew{};
    OpcUa_SecureConnectionState state{};
    OpcUa_StatusCode result = OpcUa_Good;
    bool ended = false;
    {
        OpcUa_MutexHolder sendLock(sc->SendMutex);
        bool sendClose = false;
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            // The renew timer is taken out under the lock and deleted at the end with no lock
            // held, because its callback takes SendMutex.
            renew = sc->RenewTimer;
            sc->RenewTimer = nullptr;
            state = sc->State;
            // Connecting or Opening goes straight to Disconnected. Open goes to Closing for the
            // length of the close send. Any other state returns BadInvalidState and ends nothing.
            if (state == OpcUa_SecureConnectionState_Connecting || state == OpcUa_SecureConnectionState_Opening)
            {
                sc->State = OpcUa_SecureConnectionState_Disconnected;
            }
            else if (state == OpcUa_SecureConnectionState_Open)
            {
                sc->State = OpcUa_SecureConnectionState_Closing;
                sendClose = true;
            }
            else
            {
                result = OpcUa_BadInvalidState;
            }
        }

        if (sendClose)
        {
            // CloseSecureChannel: one chunk, no answer expected.
            OpcUa_CloseSecureChannelRequest request;
            OpcUa_CloseSecureChannelRequest_Initialize(&request);
            request.RequestHeader.Timestamp = OpcUa_DateTime_UtcNow();
            OpcUa_Stream* stream = nullptr;
            // The close stream counts among the active output streams, as a service request's
            // stream does.
            OpcUa_StatusCode status = BeginSendCloseSecureChannelRequest(sc, &stream);
            const bool begun = OpcUa_IsGood(status);
            if (begun)
            {
                OpcUa_MessageContext context;
                OpcUa_MessageContext_Initialize(&context);
                context.NamespaceUris = sc->NamespaceTable;
                context.KnownTypes = sc->TypeTable;
                OpcUa_Encoder* encoder = nullptr;
                status = sc->Encoder->Open(sc->Encoder, stream, &context, &encoder);
                if (OpcUa_IsGood(status))
                {
                    status = encoder->WriteMessage(encoder, &request,
                                                   const_cast<OpcUa_EncodeableType*>(&OpcUa_CloseSecureChannelRequest_EncodeableType));
                    OpcUa_Encoder_Close(sc->Encoder, &encoder);
                }
                OpcUa_MessageContext_Clear(&context);
            }
            // The count is ended only for a stream that was begun, because a failed begin has
            // already taken it back.
            if (begun)
            {
                // The stream ends here whatever happens, as a service
                // request's ends in EndSendRequest.
                EndActiveOutputStream(sc->SecureChannel);
            }
            if (OpcUa_IsGood(status))
            {
                status = OpcUa_Stream_Close(stream);
            }
            if (OpcUa_IsGood(status))
            {
                // No time-out: no reply is expected, so no pending record is kept for it.
                FinishTransportStream(sc, stream, 0);
            }
            OpcUa_Stream_Delete(&stream);
            OpcUa_CloseSecureChannelRequest_Clear(&request);
            // A failed close send is returned to the caller, but the disconnect still goes on.
            if (OpcUa_IsBad(status))
            {
                OpcUa_Trace(OpcUa_TraceLevel_Warning,
                            "OpcUa_SecureConnection_Disconnect: Could NOT close securechannel remotely, disconnecting transport\n");
                result = status;
            }
            {
                OpcUa_MutexHolder stateLock(sc->StateMutex);
                sc->State = OpcUa_SecureConnectionState_Disconnected;
            }
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_Disconnect: Disconnecting transport.\n");
        }
        // Only a connection that was connecting, opening or open releases its transport and
        // cancels its requests.
        ended = state == OpcUa_SecureConnectionState_Connecting ||
                state == OpcUa_SecureConnectionState_Opening || sendClose;
        if (ended)
        {
            ReleaseTransport(sc);
        }
    }
    DeleteTimer(&renew);
    if (ended)
    {
        // Cancelled outside SendMutex. An OpenSecureChannel record that is completed here finds
        // the state Disconnected, so its completion ends nothing else, and the owner hears only
        // the event below.
        CancelOpenRequests(sc, OpcUa_BadDisconnect);
    }
    if (bNotify)
    {
        Notify(sc, OpcUa_ConnectionEvent_Disconnect, nullptr, OpcUa_Good);
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_Disconnect: Callback is NULL!\n");
    }
    return result;
}

// Starts a service request stream. On a Good return, SendMutex stays held and the channel counts
// one more active output stream. Both last until the caller calls EndSendRequest or
// AbortSendRequest.
OpcUa_StatusCode OpcUa_SecureConnection_BeginSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (ppOutputStream != nullptr)
    {
        *ppOutputStream = nullptr;
    }
    if (sc == nullptr || ppOutputStream == nullptr || pConnection->BeginSendRequest != OpcUa_SecureConnection_BeginSendRequest)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Taken by hand: after a Good return the send mutex stays held for the
    // caller until EndSendRequest or AbortSendRequest releases it.
    OpcUa_Mutex_Lock(sc->SendMutex);
    OpcUa_SecureChannel* channel = nullptr;
    OpcUa_StatusCode status = OpcUa_Good;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        channel = sc->SecureChannel;
        if (channel == nullptr)
        {
            // Without a channel the connection has never connected.
            status = OpcUa_BadInvalidArgument; // never connected: there is no secure channel
        }
        else if (sc->State != OpcUa_SecureConnectionState_Open || sc->TransportConnection == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_SecureConnection_BeginSendRequest: Connection is not connected!\n");
            status = OpcUa_BadInvalidState;
        }
        else if (!channel->IsOpen(channel))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_SecureConnection_BeginSendRequest: SecureChannel is not connected!\n");
            status = OpcUa_BadInvalidState;
        }
    }
    bool counted = false;
    if (OpcUa_IsGood(status))
    {
        {
            OpcUa_MutexHolder channelLock(channel->Mutex);
            // The count goes up before the transport stream is begun; the failure path below takes
            // it back.
            channel->ActiveOutputStreams++;
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_BeginSendRequest: %u streams now active at channel %u\n",
                        channel->ActiveOutputStreams, channel->SecureChannelId);
        }
        counted = true;
        OpcUa_Stream* transportStream = nullptr;
        status = OpcUa_Connection_BeginSendRequest(sc->TransportConnection, &transportStream);
        if (OpcUa_IsGood(status))
        {
            // The stream is typed as a message and uses up the next request id.
            status = OpcUa_SecureStream_CreateOutput(transportStream, OpcUa_SecureStream_MessageType_Message,
                                                     sc->NextRequestId++, channel, ppOutputStream);
        }
    }
    // On failure the count is taken back and SendMutex released. The caller gets no stream and
    // must not call End or Abort.
    if (OpcUa_IsBad(status))
    {
        if (counted)
        {
            OpcUa_MutexHolder channelLock(channel->Mutex);
            channel->ActiveOutputStreams--;
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_BeginSendRequest: %u streams remaining at channel %u.\n",
                        channel->ActiveOutputStreams, channel->SecureChannelId);
        }
        OpcUa_Mutex_Unlock(sc->SendMutex);
    }
    return status;
}

// Finishes the stream begun by BeginSendRequest. The caller still holds SendMutex, and every path
// past the argument check releases it. When pfnCallback is set, a pending record awaits the reply,
// with uTimeout in ms and 0xFFFFFFFF for none.
OpcUa_StatusCode OpcUa_SecureConnection_EndSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream,
                                                       OpcUa_UInt32 uTimeout, OpcUa_Connection_PfnOnResponse* pfnCallback,
                                                       OpcUa_Void* pCallbackData)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || ppOutputStream == nullptr || OpcUa_SecureStream_Get(*ppOutputStream) == nullptr ||
        pConnection->EndSendRequest != OpcUa_SecureConnection_EndSendRequest)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream* ss = OpcUa_SecureStream_Get(*ppOutputStream);
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    OpcUa_UInt32 requestId = ss->RequestId;
    bool added = false;

    OpcUa_SecureConnectionState state{};
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        state = sc->State;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    // Only an Open or Closing connection still sends; in any other state the stream is deleted
    // unsent.
    if (state != OpcUa_SecureConnectionState_Open && state != OpcUa_SecureConnectionState_Closing)
    {
        status = OpcUa_BadInvalidState;
    }
    // Without a callback no record is kept, and the request is sent with no reply awaited. The
    // record is added before Close sends the last chunk, so a reply that comes at once finds it.
    if (OpcUa_IsGood(status) && pfnCallback != nullptr)
    {
        status = AddPendingRequest(sc, requestId, uTimeout, OpcUa_PendingRequestType_Service, pfnCallback, pCallbackData);
        added = OpcUa_IsGood(status);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_EndSendRequest: ID %u\n", requestId);
    }
    // The stream ends here whatever happens.
    if (channel != nullptr)
    {
        EndActiveOutputStream(channel);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_Stream_Close(*ppOutputStream);
    }
    if (OpcUa_IsGood(status))
    {
        FinishTransportStream(sc, *ppOutputStream, uTimeout);
    }
    // The stream is deleted on every path.
    OpcUa_Stream_Delete(ppOutputStream);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_EndSendRequest: ERROR WHILE SENDING REQUEST (0x%08X)\n",
                    status);
        if (added)
        {
            PendingRequest* mine = RemovePendingRequest(sc, requestId, OpcUa_PendingRequestType_Service);
            // Our own record is freed without calling its callback, and the failure is returned to
            // the caller.
            if (mine != nullptr)
            {
                OpcUa_Memory_Free(mine);
            }
            else
            {
                // The connection broke while we sent and its cancellation
                // already completed the request: that completion is its end.
                status = OpcUa_Good;
            }
        }
        OpcUa_Mutex_Unlock(sc->SendMutex);
        return status;
    }
    // RenewDelayed is set by the renew timer when output streams were active. It is taken and
    // cleared under StateMutex.
    bool delayed = false;
    {
        OpcUa_MutexHolder stateLock(sc->StateMutex);
        delayed = sc->RenewDelayed;
        sc->RenewDelayed = OpcUa_False;
    }
    // SendMutex is released before the delayed renewal, because BeginOpenSecureChannel takes it
    // itself.
    OpcUa_Mutex_Unlock(sc->SendMutex);
    if (delayed)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_EndSendRequest: Sending delayed renew message.\n");
        OpcUa_StatusCode renew = BeginOpenSecureChannel(sc, OpcUa_SecurityTokenRequestType_Renew);
        // A failed renewal clears RenewInProgress, so the next timer tick tries again.
        if (OpcUa_IsBad(renew))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_SecureConnection_RenewTimerCallback: Could not send OpenSecureChannel request to renew the secure channel token! 0x%08X\n",
                        renew);
            {
                OpcUa_MutexHolder stateLock(sc->StateMutex);
                sc->RenewInProgress = OpcUa_False;
            }
        }
    }
    return OpcUa_Good;
}

// Drops a stream begun by BeginSendRequest. The caller still holds SendMutex, and every path past
// the argument check releases it. The active count is taken back first.
OpcUa_StatusCode OpcUa_SecureConnection_AbortSendRequest(OpcUa_Connection* pConnection, OpcUa_StatusCode uStatus,
                                                         OpcUa_String* sReason, OpcUa_OutputStream** ppOutputStream)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || ppOutputStream == nullptr || OpcUa_SecureStream_Get(*ppOutputStream) == nullptr ||
        pConnection->AbortSendRequest != OpcUa_SecureConnection_AbortSendRequest)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_SecureStream* ss = OpcUa_SecureStream_Get(*ppOutputStream);
    OpcUa_SecureChannel* channel = sc->SecureChannel;
    if (channel != nullptr)
    {
        OpcUa_MutexHolder channelLock(channel->Mutex);
        if (channel->ActiveOutputStreams > 0)
        {
            channel->ActiveOutputStreams--;
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SecureConnection_AbortSendRequest: %u streams remaining at channel %u!\n",
                        channel->ActiveOutputStreams, channel->SecureChannelId);
        }
    }
    OpcUa_StatusCode result = OpcUa_Good;
    bool closing = false;
    // uFlushNumber > 0 means chunks of this message have already gone out, so the peer must be
    // told with an abort chunk. At 0 nothing was sent, and the stream is simply dropped.
    if (ss->uFlushNumber > 0)
    {
        if (uStatus == OpcUa_BadCommunicationError || uStatus == OpcUa_BadDisconnect || uStatus == OpcUa_BadConnectionClosed)
        {
            // The connection is gone: no abort chunk can reach the peer. It
            // ends here as it does when the network thread sees it break,
            // and whichever of the two claims the end first tells the
            // owner (event 3, once) and completes the pending requests.
            closing = ClaimClose(sc, uStatus);
            OpcUa_Trace(OpcUa_TraceLevel_Info,
                        "OpcUa_SecureConnection_AbortSendRequest: called for used stream! Connection is not established, just cleaning up. (0x%08X)\n",
                        uStatus);
        }
        else
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info,
                        "OpcUa_SecureConnection_AbortSendRequest: called for used stream! Triggering Abort Message!\n");
            // MakeAbort turns the stream into an abort carrying the status and reason, and Close
            // sends it.
            result = OpcUa_SecureStream_MakeAbort(*ppOutputStream, uStatus, sReason);
            if (OpcUa_IsGood(result))
            {
                result = OpcUa_Stream_Close(*ppOutputStream);
            }
            if (OpcUa_IsBad(result))
            {
                OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SecureConnection_AbortSendRequest: Could not send abort message!\n");
            }
        }
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_SecureConnection_AbortSendRequest: called for unused stream! Just cleaning up.\n");
    }
    OpcUa_Stream_Delete(ppOutputStream);
    // The transport is told to drop its own stream too; no stream is passed, because deleting the
    // secure stream above has already dealt with it.
    if (sc->TransportConnection != nullptr)
    {
        (void)OpcUa_Connection_AbortSendRequest(sc->TransportConnection, uStatus, sReason, nullptr);
    }
    OpcUa_Mutex_Unlock(sc->SendMutex);
    // FinishClose runs after SendMutex is released, because ReleaseTransport takes it. Pending
    // requests get BadDisconnect, and the event gets uStatus.
    if (closing)
    {
        FinishClose(sc, uStatus, OpcUa_ConnectionEvent_Disconnect, OpcUa_BadDisconnect);
    }
    return result;
}

// Frees the connection and everything it owns except the transport. A NULL or already unrecognised
// connection is ignored. On return, *ppConnection is NULL.
OpcUa_Void OpcUa_SecureConnection_Delete(OpcUa_Connection** ppConnection)
{
    if (ppConnection == nullptr || *ppConnection == nullptr)
    {
        return;
    }
    OpcUa_SecureConnection* sc = GetSecure(*ppConnection);
    if (sc == nullptr)
    {
        return;
    }
    // Timers first, with no lock of ours held: their callbacks take our
    // mutexes while the timer thread holds its own.
    OpcUa_Timer renew{};
    OpcUa_Timer watchdog{};
    {
        OpcUa_MutexHolder sendLock(sc->SendMutex);
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            // Disconnected, so a timer callback that still runs before its timer is deleted does
            // nothing.
            sc->State = OpcUa_SecureConnectionState_Disconnected;
            renew = sc->RenewTimer;
            watchdog = sc->WatchdogTimer;
            sc->RenewTimer = nullptr;
            sc->WatchdogTimer = nullptr;
        }
    }
    DeleteTimer(&renew);
    DeleteTimer(&watchdog); // completes every pending request with BadDisconnect

    {
        OpcUa_MutexHolder sendLock(sc->SendMutex);
        {
            OpcUa_MutexHolder stateLock(sc->StateMutex);
            // Zeroed before the cancellation below. An OpenSecureChannel record completed there
            // then finds GetSecure returning NULL, so it only frees its request and takes none of
            // the mutexes held here.
            sc->SanityCheck = 0;
            // The transport is the owner's, who deletes it first: one that
            // never connected, or was ended without telling us, is gone by
            // now, so it is let go of without a call.
            sc->TransportConnection = nullptr;
            // Completes any request added after the watchdog was deleted, this time with
            // BadOperationAbandoned.
            CancelOpenRequests(sc, OpcUa_BadOperationAbandoned);
            OpcUa_Memory_Free(sc->ClientPrivateKey);
            DropPkiProvider(sc);
            OpcUa_String_Delete(&sc->SecurityPolicyUri);
            (void)OpcUa_TcpSecureChannel_Delete(&sc->SecureChannel);
            OpcUa_List_Delete(&sc->PendingRequests);
        }
    }
    // The mutexes are deleted only after both have been released.
    OpcUa_Mutex_Delete(&sc->StateMutex);
    OpcUa_Mutex_Delete(&sc->SendMutex);
    OpcUa_Memory_Free(sc);
    OpcUa_Memory_Free(*ppConnection);
    *ppConnection = nullptr;
}

// The transport's reply callback, registered in FinishTransportStream. The reply is handled like a
// final chunk from a Response event.
OpcUa_StatusCode OpcUa_SecureConnection_TransportResponseCallback(OpcUa_Connection* pConnection, OpcUa_Void*,
                                                                  OpcUa_StatusCode uStatus,
                                                                  OpcUa_InputStream** ppStream)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || ppStream == nullptr || *ppStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return ProcessResponse(sc, ppStream, uStatus, OpcUa_True);
}

// Read under the channel Mutex, because a renewal on the network thread may change the id. The
// result is 0 until the first token opens the channel.
OpcUa_StatusCode OpcUa_SecureConnection_GetChannelId(OpcUa_Connection* pConnection, OpcUa_UInt32* pChannelId)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || pChannelId == nullptr || sc->SecureChannel == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_MutexHolder channelLock(sc->SecureChannel->Mutex);
    *pChannelId = sc->SecureChannel->SecureChannelId;
    return OpcUa_Good;
}

// Read under the channel Mutex for the same reason; the result is the token that a renewal last
// installed.
OpcUa_StatusCode OpcUa_SecureConnection_GetCurrentTokenId(OpcUa_Connection* pConnection, OpcUa_UInt32* pTokenId)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || pTokenId == nullptr || sc->SecureChannel == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_MutexHolder channelLock(sc->SecureChannel->Mutex);
    *pTokenId = sc->SecureChannel->CurrentToken.TokenId;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SecureConnection_GetSecurityToken(OpcUa_Connection* pConnection, OpcUa_ChannelSecurityToken* pToken)
{
    OpcUa_SecureConnection* sc = GetSecure(pConnection);
    if (sc == nullptr || pToken == nullptr || sc->SecureChannel == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // A copy: a renewal on the network thread overwrites the current token.
    OpcUa_MutexHolder channelLock(sc->SecureChannel->Mutex);
    *pToken = sc->SecureChannel->CurrentToken;
    return OpcUa_Good;
}
