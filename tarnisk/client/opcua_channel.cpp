/*
 * Builds a client channel: a record that holds an encoder and decoder, a namespace table and the
 * connections it creates from a URL and transport profile. It connects, disconnects and invokes
 * services either with callbacks or synchronously. The synchronous forms pair a new
 * OpcUa_AsyncCallState with the matching Begin call and wait on it for at most the channel's wait
 * bound. Connection events enter at OpcUa_Channel_OnNotify, which decides under the channel mutex
 * what to report and calls the application without it. Responses enter at
 * OpcUa_Channel_ResponseAvailable, which either wakes a synchronous waiter or runs the
 * asynchronous callback and frees the state. ConnectState and DisconnectState, checked under the
 * channel mutex, decide which events may still touch a state.
 */
#include "opcua_channel.h"

#include <cstring>

#include "opcua_memory.h"
#include "opcua_messagecontext.h"
#include "opcua_proxystub.h"
#include "opcua_trace.h"

#include "opcua_httpsconnection.h"
#include "opcua_p_string.h"
#include "opcua_secureconnection.h"
#include "opcua_tcpconnection.h"

namespace {

// Uncertain counts as failure here, so such a status is neither decoded nor accepted as a
// successful decode.
bool IsBadOrUncertain(OpcUa_StatusCode s)
{
    return OpcUa_IsBad(s) || OpcUa_IsUncertain(s);
}

// Caps a synchronous wait at the channel's bound. With a bound of 30000, a timeout of 5000 stays
// 5000, while 0 or 0xFFFFFFFF becomes 30000, so no synchronous call waits without limit. A
// WaitBound of 0 falls back to the default.
OpcUa_UInt32 Bounded(OpcUa_Channel channel, OpcUa_UInt32 msecTimeout)
{
    OpcUa_UInt32 bound = channel->WaitBound != 0 ? channel->WaitBound : OpcUa_Channel_DefaultWaitBound;
    if (msecTimeout == 0 || msecTimeout > bound) return bound;
    return msecTimeout;
}

// The context borrows the channel's namespace table and the global type table. Every caller clears
// it with OpcUa_MessageContext_Clear on every path.
void InitializeContext(OpcUa_Channel channel, OpcUa_MessageContext* context)
{
    OpcUa_MessageContext_Initialize(context);
    context->NamespaceUris = &channel->NamespaceUris;
    context->KnownTypes = &OpcUa_ProxyStub_g_EncodeableTypes;
    context->AlwaysCheckLengths = 0;
}

// Takes both connections out of the record under the mutex and deletes them
// with it released: a connection's delete joins its network thread, which
// may be waiting for the channel mutex in an event.
void DeleteConnections(OpcUa_Channel channel)
{
    OpcUa_Connection* transport = nullptr;
    OpcUa_Connection* connection = nullptr;
    {
        OpcUa_MutexHolder lock(channel->Mutex);
        transport = channel->TransportConnection;
        connection = channel->Connection;
        // The fields are nulled under the lock, so CurrentConnection and racing events see no
        // connection and each connection is deleted exactly once.
        channel->TransportConnection = nullptr;
        channel->Connection = nullptr;
    }
    if (transport != nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: deleting transport connection\n");
        if (transport->Delete != nullptr) transport->Delete(&transport);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: transport connection deleted\n");
    }
    if (connection != nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: deleting secure connection\n");
        if (connection->Delete != nullptr) connection->Delete(&connection);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: secure connection deleted\n");
    }
}

// The connection the channel drives, read under the mutex.
OpcUa_Connection* CurrentConnection(OpcUa_Channel channel)
{
    OpcUa_MutexHolder lock(channel->Mutex);
    return channel->Connection;
}

// True when the URL begins with the scheme text in any case: URL schemes are
// case-insensitive ("OPC.TCP://" names the same transport as "opc.tcp://").
bool HasScheme(const OpcUa_CharA* url, const OpcUa_CharA* scheme)
{
    return OpcUa_P_String_StrniCmp(url, scheme, static_cast<OpcUa_UInt32>(std::strlen(scheme))) == 0;
}

// The match is exact and case-sensitive. A NULL profile never matches, so it ends in
// BadNotSupported.
bool IsProfile(const OpcUa_CharA* profile, const OpcUa_CharA* wanted)
{
    return profile != nullptr && std::strcmp(profile, wanted) == 0;
}

// Creates the transport the URL and the profile call for: the UA TCP
// connection into *ppTransport with the secure connection over it into
// *ppConnection, or the HTTPS connection into *ppConnection. What was made
// before a failure is handed out all the same.
OpcUa_StatusCode CreateTransport(OpcUa_Channel channel, const OpcUa_CharA* url, const OpcUa_CharA* profile,
                                 OpcUa_Int32 mode, OpcUa_ByteString* clientCertificate, OpcUa_ByteString* clientKey,
                                 OpcUa_ByteString* serverCertificate, OpcUa_Connection** ppTransport,
                                 OpcUa_Connection** ppConnection)
{
    if (HasScheme(url, "opc.tcp:"))
    {
        // An opc.tcp URL accepts only the UA TCP profile.
        if (!IsProfile(profile, OpcUa_TransportProfile_UaTcp)) return OpcUa_BadNotSupported;
        auto present = [](const OpcUa_ByteString* b) { return b != nullptr && b->Length > 0; };
        // Unless the mode is 1, all three of the client certificate, the private key and the
        // server certificate must be non-empty. For example, mode 3 with an empty server
        // certificate fails here before any connection exists.
        if (mode != 1 && !(present(serverCertificate) && present(clientCertificate) && present(clientKey)))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_Channel_BeginConnect: Cannot create secure channel without certificates!\n");
            return OpcUa_BadInvalidArgument;
        }
        // If the TCP connection fails nothing is made. If the secure connection fails, the TCP
        // connection is still in *ppTransport, and the caller stores it.
        OpcUa_ReturnErrorIfBad(OpcUa_TcpConnection_Create(ppTransport));
        return OpcUa_SecureConnection_Create(*ppTransport, channel->Encoder, channel->Decoder, &channel->NamespaceUris,
                                             &OpcUa_ProxyStub_g_EncodeableTypes, ppConnection);
    }
    // The prefix "http" matches both http and https URLs. Either way only the HTTPS binary profile
    // is accepted.
    if (HasScheme(url, "http"))
    {
        if (IsProfile(profile, OpcUa_TransportProfile_HttpsSoapBinary))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Channel_BeginConnect: Encoding limited to UA Binary!\n");
            // The SOAP binary profile is accepted but downgraded to the binary one.
            profile = OpcUa_TransportProfile_HttpsBinary;
        }
        if (!IsProfile(profile, OpcUa_TransportProfile_HttpsBinary)) return OpcUa_BadNotSupported;
        return OpcUa_HttpsConnection_Create(ppConnection);
    }
    return OpcUa_BadNotSupported;
}

// Opens the channel's decoder over the stream with a fresh context and reads one message, giving
// back its type and object. The decoder and context are closed on every path. On a Bad status the
// partial object is deleted through its type and both outputs end NULL.
OpcUa_StatusCode DecodeResponse(OpcUa_Channel channel, OpcUa_InputStream* stream, OpcUa_EncodeableType** ppType,
                                OpcUa_Void** ppResponse)
{
    *ppType = nullptr;
    *ppResponse = nullptr;
    OpcUa_MessageContext context;
    InitializeContext(channel, &context);
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_StatusCode status = channel->Decoder->Open(channel->Decoder, stream, &context, &decoder);
    if (OpcUa_IsNotBad(status)) status = decoder->ReadMessage(decoder, ppType, ppResponse);
    if (decoder != nullptr) OpcUa_Decoder_Close(channel->Decoder, &decoder);
    OpcUa_MessageContext_Clear(&context);
    if (OpcUa_IsBad(status))
    {
        OpcUa_EncodeableObject_Delete(*ppType, ppResponse);
        *ppType = nullptr;
    }
    return status;
}

// The outcome of a completion: decodes the response stream when the status
// is neither Bad nor Uncertain; a decode failure replaces the status, and a
// completion that is not Bad without a decoded response becomes
// BadUnknownResponse (the proxies read the response). The response and its
// type (NULL on failure) go to the caller.
OpcUa_StatusCode TakeResponse(OpcUa_Channel channel, OpcUa_StatusCode uStatus, OpcUa_InputStream** ppResponse,
                              OpcUa_EncodeableType** ppType, OpcUa_Void** ppDecoded)
{
    *ppType = nullptr;
    *ppDecoded = nullptr;
    // A failed completion is never decoded, and the stream stays with the caller.
    if (IsBadOrUncertain(uStatus))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Channel_ResponseAvailable: Request failed! (0x%08X)\n", uStatus);
    }
    else if (ppResponse != nullptr && *ppResponse != nullptr)
    {
        OpcUa_StatusCode decoded = DecodeResponse(channel, *ppResponse, ppType, ppDecoded);
        // An Uncertain decode result replaces the completion status just as a Bad one does.
        if (IsBadOrUncertain(decoded))
        {
            uStatus = decoded;
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Channel_ResponseAvailable: Decoding failed! (0x%08X)\n",
                        uStatus);
        }
        else if (*ppType != nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Channel_ResponseAvailable: %s\n", (*ppType)->TypeName);
        }
    }
    // A Good completion with no stream ends here as BadUnknownResponse. So does an Uncertain
    // completion, which was never decoded.
    if (OpcUa_IsNotBad(uStatus) && (*ppDecoded == nullptr || *ppType == nullptr))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Channel_ResponseAvailable: Empty or unknown response! (0x%08X)\n",
                    uStatus);
        OpcUa_EncodeableObject_Delete(*ppType, ppDecoded);
        *ppType = nullptr;
        uStatus = OpcUa_BadUnknownResponse;
    }
    return uStatus;
}

// Notify callback of a synchronous Connect; BeginConnect installs it with the Connect's state as
// data. It turns Connected and Disconnected events into completion of that state and passes
// certificate checks on to the application.
OpcUa_StatusCode InternalConnectComplete(OpcUa_Channel channel, OpcUa_Void* data, OpcUa_Channel_Event event,
                                         OpcUa_StatusCode status, OpcUa_Channel_SecurityTokenBlock* token)
{
    auto* state = static_cast<OpcUa_AsyncCallState*>(data);
    if (event == OpcUa_Channel_Event_Connected || event == OpcUa_Channel_Event_Disconnected)
    {
        // Signalled under the channel mutex, and only while the connect still
        // waits on this state: once Connect has given up or finished, the
        // state may be gone.
        OpcUa_MutexHolder lock(channel->Mutex);
        if (channel->ConnectState != state) return OpcUa_Good;
        {
            OpcUa_MutexHolder stateLock(state->Mutex);
            // Only the first completion stores its token block, so a later event cannot overwrite
            // the response the waiter is about to read.
            if (!state->Completed)
            {
                state->Response = token;
                state->ResponseType = const_cast<OpcUa_EncodeableType*>(&OpcUa_ChannelSecurityToken_EncodeableType);
            }
        }
        // A disconnect before the connect completed is a failure.
        if (event == OpcUa_Channel_Event_Disconnected && OpcUa_IsNotBad(status)) status = OpcUa_BadDisconnect;
        // This signals while the channel mutex is still held, so Connect cannot delete the state
        // between the ConnectState check and the post.
        return OpcUa_AsyncCallState_SignalCompletion(state, status);
    }
    // A certificate check is passed to the application's connect callback. The callback is read
    // under the mutex and called without it, and a missing callback accepts the certificate with
    // Good.
    if (event == OpcUa_Channel_Event_VerifyServerCertificate)
    {
        OpcUa_Channel_PfnConnectionStateChanged* callback = nullptr;
        OpcUa_Void* callbackData = nullptr;
        {
            OpcUa_MutexHolder lock(channel->Mutex);
            callback = channel->ConnectCallback;
            callbackData = channel->ConnectCallbackData;
        }
        if (callback != nullptr) return callback(channel, callbackData, event, status, token);
        return OpcUa_Good;
    }
    // Any other event, such as a token renewal, is rejected while the internal callback is
    // installed.
    return OpcUa_BadUnexpectedError;
}

// Notify callback of a synchronous Disconnect. Whatever the event, it completes the state, but
// only while DisconnectState still names it.
OpcUa_StatusCode InternalDisconnectComplete(OpcUa_Channel channel, OpcUa_Void* data, OpcUa_Channel_Event,
                                            OpcUa_StatusCode status, OpcUa_Channel_SecurityTokenBlock*)
{
    auto* state = static_cast<OpcUa_AsyncCallState*>(data);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_InternalDisconnectComplete called!\n");
    OpcUa_MutexHolder lock(channel->Mutex);
    if (channel->DisconnectState != state) return OpcUa_Good;
    return OpcUa_AsyncCallState_SignalCompletion(state, status);
}

}  // namespace

OpcUa_StatusCode OpcUa_Channel_Create(OpcUa_Channel* phChannel, OpcUa_Int32 eSerializerType)
{
    OpcUa_ReturnErrorIfArgumentNull(phChannel);
    *phChannel = nullptr;
    auto* channel = static_cast<OpcUa_Channel_Record*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Channel_Record)));
    OpcUa_ReturnErrorIfAllocFailed(channel);
    // The zero-fill lets Clear run on a record that is only partly built: a NULL mutex, encoder or
    // decoder is skipped.
    std::memset(channel, 0, sizeof *channel);
    OpcUa_StringTable_Initialize(&channel->NamespaceUris);
    channel->WaitBound = OpcUa_Channel_DefaultWaitBound;

    OpcUa_StatusCode status = OpcUa_Mutex_Create(&channel->Mutex);
    if (OpcUa_IsNotBad(status))
    {
        // Only the binary serializer is supported; any other type fails with BadNotSupported.
        if (eSerializerType == OpcUa_Channel_SerializerType_Binary)
        {
            status = OpcUa_BinaryEncoder_Create(&channel->Encoder);
            if (OpcUa_IsNotBad(status)) status = OpcUa_BinaryDecoder_Create(&channel->Decoder);
        }
        else
        {
            status = OpcUa_BadNotSupported;
        }
    }
    if (OpcUa_IsNotBad(status))
    {
        // The table starts with the standard namespace URI. The NULL entry ends the list given to
        // AddStrings.
        const OpcUa_CharA* uris[] = {OpcUa_ProxyStub_StandardNamespaceUri, nullptr};
        status = OpcUa_StringTable_AddStrings(&channel->NamespaceUris, uris, false);
    }
    if (OpcUa_IsBad(status))
    {
        // On failure the channel count is left unchanged, matching the decrement in
        // OpcUa_Channel_Delete, which only a successful create is followed by.
        OpcUa_Channel_Clear(channel);
        OpcUa_Memory_Free(channel);
        return status;
    }
    OpcUa_ProxyStub_IncrementChannelCount();
    *phChannel = channel;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_Channel_Clear(OpcUa_Channel hChannel)
{
    if (hChannel == nullptr) return;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: waiting for channel access\n");
    // A NULL mutex means creation failed before any connection could exist, so there is nothing to
    // delete under it.
    if (hChannel->Mutex != nullptr)
    {
        {
            OpcUa_MutexHolder lock(hChannel->Mutex);
            hChannel->SecurityToken = OpcUa_Channel_SecurityTokenBlock{};
        }
        // DeleteConnections takes the mutex itself, so it runs after the lock above is released.
        DeleteConnections(hChannel);
    }
    if (hChannel->Encoder != nullptr) hChannel->Encoder->Delete(&hChannel->Encoder);
    if (hChannel->Decoder != nullptr) OpcUa_Decoder_Delete(&hChannel->Decoder);
    OpcUa_StringTable_Clear(&hChannel->NamespaceUris);
    OpcUa_String_Clear(&hChannel->Url);
    // The mutex goes last because the steps above still need it.
    if (hChannel->Mutex != nullptr) OpcUa_Mutex_Delete(&hChannel->Mutex);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: done\n");
}

OpcUa_Void OpcUa_Channel_Delete(OpcUa_Channel* phChannel)
{
    // The caller's handle is nulled before teardown begins, and the channel count falls only for a
    // channel that existed.
    if (phChannel == nullptr || *phChannel == nullptr) return;
    OpcUa_Channel channel = *phChannel;
    *phChannel = nullptr;
    OpcUa_Channel_Clear(channel);
    OpcUa_Memory_Free(channel);
    OpcUa_ProxyStub_DecrementChannelCount();
}

OpcUa_Void OpcUa_Channel_SetWaitBound(OpcUa_Channel hChannel, OpcUa_UInt32 msecBound)
{
    if (hChannel == nullptr) return;
    // Zero restores the default bound rather than meaning "no bound".
    hChannel->WaitBound = msecBound != 0 ? msecBound : OpcUa_Channel_DefaultWaitBound;
}

OpcUa_StatusCode OpcUa_Channel_BeginConnect(
    OpcUa_Channel hChannel, const OpcUa_CharA* sUrl, const OpcUa_CharA* sTransportProfileUri,
    OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pClientPrivateKey, OpcUa_ByteString* pServerCertificate,
    OpcUa_PkiConfiguration* pPkiConfig, OpcUa_String* pRequestedSecurityPolicyUri, OpcUa_Int32 nRequestedLifetime,
    OpcUa_Int32 eMessageSecurityMode, OpcUa_UInt32 nNetworkTimeout,
    OpcUa_Channel_PfnConnectionStateChanged* pfCallback, OpcUa_Void* pCallbackData)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(pfCallback);
    // A network timeout of 0 is rejected, so the connection always gets a finite timeout.
    if (nNetworkTimeout == 0) return OpcUa_BadInvalidArgument;

    // The old connections go first, with the mutex released (their delete
    // joins their network thread).
    DeleteConnections(hChannel);

    // The new transport is made with the mutex released too: its create
    // takes the timer module's lock, under which a timer's kill callback
    // takes a transport's lock, under which a socket manager's network
    // thread can be raising an event that waits for this mutex.
    OpcUa_Connection* transport = nullptr;
    OpcUa_Connection* created = nullptr;
    OpcUa_StatusCode status = CreateTransport(hChannel, sUrl, sTransportProfileUri, eMessageSecurityMode,
                                              pClientCertificate, pClientPrivateKey, pServerCertificate, &transport,
                                              &created);

    {
        OpcUa_MutexHolder lock(hChannel->Mutex);
        // A transport half made stays until the next connect or the delete.
        hChannel->TransportConnection = transport;
        hChannel->Connection = created;
        OpcUa_String_Clear(&hChannel->Url);
        // The URL is copied into the channel so the string given to Connect lives as long as the
        // record. A failure to create the transport wins over a failure to copy.
        OpcUa_StatusCode copied = OpcUa_String_AttachCopy(&hChannel->Url, sUrl);
        if (OpcUa_IsNotBad(status)) status = copied;
        hChannel->NetworkTimeout = nNetworkTimeout;
        // On failure this returns before the callbacks are replaced, so the previous
        // NotifyCallback stays in place.
        if (OpcUa_IsBad(status)) return status;
        // The callbacks are installed before Connect, so the first event, which may come from a
        // network thread at once, finds them.
        hChannel->NotifyCallback = pfCallback;
        hChannel->NotifyCallbackData = pCallbackData;
    }

    OpcUa_ConnectSecurityParameters parameters{};
    parameters.ClientCertificate = pClientCertificate;
    parameters.ClientPrivateKey = pClientPrivateKey;
    parameters.ServerCertificate = pServerCertificate;
    parameters.PkiConfig = pPkiConfig;
    parameters.SecurityPolicyUri = pRequestedSecurityPolicyUri;
    parameters.RequestedLifetime = nRequestedLifetime;
    parameters.MessageSecurityMode = eMessageSecurityMode;
    OpcUa_Connection* connection = created;
    if (connection == nullptr || connection->Connect == nullptr) return OpcUa_BadInvalidArgument;
    // Every event of the connection enters OpcUa_Channel_OnNotify with this channel as data.
    status = connection->Connect(connection, &hChannel->Url, &parameters, hChannel->NetworkTimeout,
                                 OpcUa_Channel_OnNotify, hChannel);
    return OpcUa_IsBad(status) ? status : OpcUa_StatusCode_Success(status);
}

OpcUa_StatusCode OpcUa_Channel_Connect(
    OpcUa_Channel hChannel, const OpcUa_CharA* sUrl, const OpcUa_CharA* sTransportProfileUri,
    OpcUa_Channel_PfnConnectionStateChanged* pfCallback, OpcUa_Void* pCallbackData,
    OpcUa_ByteString* pClientCertificate, OpcUa_ByteString* pClientPrivateKey, OpcUa_ByteString* pServerCertificate,
    OpcUa_PkiConfiguration* pPkiConfig, OpcUa_String* pRequestedSecurityPolicyUri, OpcUa_Int32 nRequestedLifetime,
    OpcUa_Int32 eMessageSecurityMode, OpcUa_Channel_SecurityTokenBlock** ppSecurityToken,
    OpcUa_UInt32 nNetworkTimeout)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_ReturnErrorIfArgumentNull(ppSecurityToken);
    *ppSecurityToken = nullptr;

    OpcUa_AsyncCallState* state = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_AsyncCallState_Create(hChannel, nullptr, nullptr, &state));

    {
        OpcUa_MutexHolder lock(hChannel->Mutex);
        hChannel->ConnectCallback = pfCallback;
        hChannel->ConnectCallbackData = pCallbackData;
        // ConnectState is published before BeginConnect, so InternalConnectComplete accepts events
        // from the very first one.
        hChannel->ConnectState = state;
    }

    // BeginConnect installs InternalConnectComplete with the state as the notify callback.
    // OnNotify then routes the Connected and Disconnected events to it.
    OpcUa_StatusCode status = OpcUa_Channel_BeginConnect(
        hChannel, sUrl, sTransportProfileUri, pClientCertificate, pClientPrivateKey, pServerCertificate, pPkiConfig,
        pRequestedSecurityPolicyUri, nRequestedLifetime, eMessageSecurityMode, nNetworkTimeout,
        InternalConnectComplete, state);
    if (OpcUa_IsNotBad(status))
    {
        // With a network timeout of 10000 and a bound of 30000, the wait is 10000 ms.
        status = OpcUa_AsyncCallState_WaitForCompletion(state, Bounded(hChannel, nNetworkTimeout));
        // On a timeout, ConnectState is cleared first so that the events of the teardown cannot
        // signal this state. The synchronous Disconnect then removes the half-open connection, and
        // the result stays BadTimeout.
        if (OpcUa_IsEqual(status, OpcUa_BadTimeout))
        {
            {
                OpcUa_MutexHolder lock(hChannel->Mutex);
                hChannel->ConnectState = nullptr;
            }
            (void)OpcUa_Channel_Disconnect(hChannel);
        }
    }

    {
        OpcUa_MutexHolder lock(hChannel->Mutex);
        // From here no event reaches the state (InternalConnectComplete checks
        // ConnectState under this mutex), so it can go.
        hChannel->ConnectState = nullptr;
        hChannel->ConnectCallback = nullptr;
        hChannel->ConnectCallbackData = nullptr;
        // After a completed connect, the application's callback takes over later events such as
        // disconnects and renewals. A callback that an event or Disconnect has already changed is
        // left alone.
        if (hChannel->NotifyCallback == InternalConnectComplete)
        {
            hChannel->NotifyCallback = pfCallback;
            hChannel->NotifyCallbackData = pCallbackData;
        }
        // The token pointer points into the channel record, filled by the Connect event in
        // DecideNotice. It is handed out only on a status that is not Bad.
        if (OpcUa_IsNotBad(status)) *ppSecurityToken = &hChannel->SecurityToken;
    }
    OpcUa_AsyncCallState_Delete(&state);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_BeginDisconnect(OpcUa_Channel hChannel,
                                               OpcUa_Channel_PfnConnectionStateChanged* pfCallback,
                                               OpcUa_Void* pCallbackData)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_Connection* connection = nullptr;
    {
        OpcUa_MutexHolder lock(hChannel->Mutex);
        // The callback is installed before the disconnect so its event reaches it. It stays
        // installed even when this returns BadServerNotConnected.
        hChannel->NotifyCallback = pfCallback;
        hChannel->NotifyCallbackData = pCallbackData;
        connection = hChannel->Connection;
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_BeginDisconnect: Beginning to disconnect!\n");
    }
    if (connection == nullptr || connection->Disconnect == nullptr) return OpcUa_BadServerNotConnected;
    return connection->Disconnect(connection, true);
}

OpcUa_StatusCode OpcUa_Channel_Disconnect(OpcUa_Channel hChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_AsyncCallState* state = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_AsyncCallState_Create(hChannel, nullptr, nullptr, &state));

    {
        OpcUa_MutexHolder lock(hChannel->Mutex);
        // DisconnectState is published before BeginDisconnect, so an event raised at once is
        // accepted by InternalDisconnectComplete.
        hChannel->DisconnectState = state;
    }

    OpcUa_StatusCode status = OpcUa_Channel_BeginDisconnect(hChannel, InternalDisconnectComplete, state);
    if (OpcUa_IsNotBad(status))
    {
        // The unlimited request is capped at the channel's wait bound. A timeout is only traced
        // and returned as BadTimeout.
        status = OpcUa_AsyncCallState_WaitForCompletion(state, Bounded(hChannel, 0xFFFFFFFFu));
        if (OpcUa_IsEqual(status, OpcUa_BadTimeout))
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Disconnect: Woke up with status 0x%08X\n", status);
    }

    // Whatever happened, no later event may reach the state: the callback is
    // reset before the state goes.
    {
        OpcUa_MutexHolder lock(hChannel->Mutex);
        hChannel->DisconnectState = nullptr;
        // The callback is reset only if it is still this call's own, so a callback installed
        // meanwhile survives.
        if (hChannel->NotifyCallback == InternalDisconnectComplete && hChannel->NotifyCallbackData == state)
        {
            hChannel->NotifyCallback = nullptr;
            hChannel->NotifyCallbackData = nullptr;
        }
    }
    OpcUa_AsyncCallState_Delete(&state);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_InvokeService(OpcUa_Channel hChannel, const OpcUa_CharA* sName, OpcUa_Void* pRequest,
                                             OpcUa_EncodeableType* pRequestType, OpcUa_Void** ppResponse,
                                             OpcUa_EncodeableType** ppResponseType)
{
    (void)sName;
    // The outputs are nulled first, so every failure below leaves the caller with NULLs.
    OpcUa_ReturnErrorIfArgumentNull(ppResponse);
    OpcUa_ReturnErrorIfArgumentNull(ppResponseType);
    *ppResponse = nullptr;
    *ppResponseType = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(pRequest);
    OpcUa_ReturnErrorIfArgumentNull(pRequestType);

    OpcUa_Connection* connection = CurrentConnection(hChannel);
    if (connection == nullptr) return OpcUa_BadServerNotConnected;
    // The request record is read as a request header, and its TimeoutHint is the timeout the
    // connection applies to the request.
    OpcUa_UInt32 timeout = static_cast<OpcUa_RequestHeader*>(pRequest)->TimeoutHint;

    OpcUa_MessageContext context;
    InitializeContext(hChannel, &context);
    OpcUa_OutputStream* stream = nullptr;
    OpcUa_Encoder* encoder = nullptr;
    OpcUa_AsyncCallState* state = nullptr;

    // The steps run in order: open the stream, encode into it, create the state, then hand the
    // stream and state to the connection. Each step runs only if the one before it did not fail.
    OpcUa_StatusCode status = connection->BeginSendRequest != nullptr
                                  ? connection->BeginSendRequest(connection, &stream)
                                  : OpcUa_BadNotSupported;
    if (OpcUa_IsNotBad(status)) status = hChannel->Encoder->Open(hChannel->Encoder, stream, &context, &encoder);
    if (OpcUa_IsNotBad(status)) status = encoder->WriteMessage(encoder, pRequest, pRequestType);
    // The encoder is closed on every path, even after a failed write.
    if (encoder != nullptr) OpcUa_Encoder_Close(hChannel->Encoder, &encoder);
    // The state is created only after encoding succeeds, so a failed encode allocates none.
    if (OpcUa_IsNotBad(status)) status = OpcUa_AsyncCallState_Create(hChannel, pRequest, pRequestType, &state);
    if (OpcUa_IsNotBad(status))
        status = connection->EndSendRequest(connection, &stream, timeout, OpcUa_Channel_ResponseAvailable, state);
    OpcUa_MessageContext_Clear(&context);
    if (OpcUa_IsBad(status))
    {
        // The completion never comes for a request whose end step failed.
        if (stream != nullptr && connection->AbortSendRequest != nullptr)
            (void)connection->AbortSendRequest(connection, status, nullptr, &stream);
        // The state is still NULL if the failure came before it was created, and Delete then does
        // nothing.
        OpcUa_AsyncCallState_Delete(&state);
        return status;
    }

    // The unlimited wait is capped at the channel's wait bound.
    status = OpcUa_AsyncCallState_WaitForCompletion(state, Bounded(hChannel, 0xFFFFFFFFu));
    OpcUa_Void* response = nullptr;
    OpcUa_EncodeableType* responseType = nullptr;
    {
        OpcUa_MutexHolder lock(state->Mutex);
        // Completed is checked again under the state mutex. A completion that slipped in after the
        // wait timed out is taken with its own status instead of BadTimeout.
        if (OpcUa_IsEqual(status, OpcUa_BadTimeout))
        {
            // The completion still comes (the connection completes every
            // request it accepted, at the latest when it is deleted) and
            // frees an abandoned state then.
            if (!state->Completed)
            {
                // Once Abandoned is set, ResponseAvailable frees the state and the response
                // itself, and this call must not touch the state again.
                state->Abandoned = true;
                return OpcUa_BadTimeout;
            }
            status = OpcUa_StatusCode_Success(state->Status);
        }
        response = state->Response;
        responseType = state->ResponseType;
    }
    OpcUa_AsyncCallState_Delete(&state);

    // A call that is not Bad but has no decoded response becomes BadUnknownResponse.
    if (OpcUa_IsNotBad(status) && (response == nullptr || responseType == nullptr)) status = OpcUa_BadUnknownResponse;
    if (OpcUa_IsBad(status))
    {
        // On failure the response is freed here, so the caller receives NULLs.
        OpcUa_EncodeableObject_Delete(responseType, &response);
        return status;
    }
    *ppResponse = response;
    *ppResponseType = responseType;
    return status;
}

OpcUa_StatusCode OpcUa_Channel_BeginInvokeService(OpcUa_Channel hChannel, const OpcUa_CharA* sName,
                                                  OpcUa_Void* pRequest, OpcUa_EncodeableType* pRequestType,
                                                  OpcUa_Channel_PfnRequestComplete* pCallback,
                                                  OpcUa_Void* pCallbackData)
{
    (void)sName;
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(pRequest);
    OpcUa_ReturnErrorIfArgumentNull(pRequestType);
    OpcUa_ReturnErrorIfArgumentNull(pCallback);

    OpcUa_Connection* connection = CurrentConnection(hChannel);
    if (connection == nullptr) return OpcUa_BadServerNotConnected;
    OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Channel_BeginInvokeService: called for %s!\n", pRequestType->TypeName);
    OpcUa_UInt32 timeout = static_cast<OpcUa_RequestHeader*>(pRequest)->TimeoutHint;

    OpcUa_MessageContext context;
    InitializeContext(hChannel, &context);
    OpcUa_OutputStream* stream = nullptr;
    OpcUa_Encoder* encoder = nullptr;
    OpcUa_AsyncCallState* state = nullptr;
    OpcUa_StatusCode status = connection->BeginSendRequest != nullptr
                                  ? connection->BeginSendRequest(connection, &stream)
                                  : OpcUa_BadNotSupported;
    if (OpcUa_IsNotBad(status)) status = hChannel->Encoder->Open(hChannel->Encoder, stream, &context, &encoder);
    if (OpcUa_IsNotBad(status)) status = encoder->WriteMessage(encoder, pRequest, pRequestType);
    if (encoder != nullptr) OpcUa_Encoder_Close(hChannel->Encoder, &encoder);
    if (OpcUa_IsNotBad(status)) status = OpcUa_AsyncCallState_Create(hChannel, pRequest, pRequestType, &state);
    if (OpcUa_IsNotBad(status))
    {
        // The callback is set before EndSendRequest, because the completion may run on a network
        // thread before that call returns.
        state->Callback = pCallback;
        state->CallbackData = pCallbackData;
        status = connection->EndSendRequest(connection, &stream, timeout, OpcUa_Channel_ResponseAvailable, state);
    }
    OpcUa_MessageContext_Clear(&context);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Channel_BeginInvokeService: failed with 0x%08X!\n", status);
        if (stream != nullptr && connection->AbortSendRequest != nullptr)
            (void)connection->AbortSendRequest(connection, status, nullptr, &stream);
        // On failure the state is freed here and the callback is never called.
        OpcUa_AsyncCallState_Delete(&state);
        return status;
    }
    // On success the state belongs to the completion, which frees it after calling the callback.
    return OpcUa_StatusCode_Success(status);
}

// The completion of every request sent by InvokeService or BeginInvokeService. It decodes the
// response under the state mutex and then takes one of three paths: wake a synchronous waiter,
// free an abandoned state, or run an asynchronous callback.
OpcUa_StatusCode OpcUa_Channel_ResponseAvailable(OpcUa_Connection*, OpcUa_Void* pCallbackData,
                                                 OpcUa_StatusCode uStatus, OpcUa_InputStream** ppResponse)
{
    auto* state = static_cast<OpcUa_AsyncCallState*>(pCallbackData);
    if (state == nullptr) return OpcUa_BadInvalidArgument;
    OpcUa_Channel channel = state->Channel;

    OpcUa_Void* response = nullptr;
    OpcUa_EncodeableType* responseType = nullptr;
    OpcUa_Channel_PfnRequestComplete* callback = nullptr;
    OpcUa_Void* callbackData = nullptr;
    {
        OpcUa_MutexHolder lock(state->Mutex);
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_Channel_ResponseAvailable: Operation Status 0x%X (async state 0x%p)\n", uStatus,
                    static_cast<void*>(state));
        // Decoding runs under the state mutex, so InvokeService cannot mark the state abandoned
        // halfway through.
        uStatus = TakeResponse(channel, uStatus, ppResponse, &responseType, &response);
        // A synchronous waiter that is still waiting receives the response through the state.
        // InvokeService takes it and deletes the state after it wakes.
        if (!state->Abandoned && state->Callback == nullptr)
        {
            state->Response = response;
            state->ResponseType = responseType;
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Signalling Response!\n");
            OpcUa_StatusCode result = OpcUa_AsyncCallState_SignalCompletion(state, uStatus);
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Signalling Response Done!\n");
            return OpcUa_StatusCode_Success(result);
        }
        // The abandoned and asynchronous paths keep the status in the state and leave the lock
        // before acting.
        state->Status = uStatus;
        if (!state->Abandoned)
        {
            callback = state->Callback;
            callbackData = state->CallbackData;
        }
    }

    // The state is this completion's alone now (see the header): an
    // abandoned one is freed with its response, an asynchronous one after
    // its callback, which runs with no lock held and owns the response.
    OpcUa_StatusCode result = OpcUa_Good;
    if (callback == nullptr)
    {
        // An abandoned request has nobody to take the response, so it is freed here.
        OpcUa_EncodeableObject_Delete(responseType, &response);
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Calling Application Callback!\n");
        // The callback owns the response from this point.
        result = callback(channel, response, responseType, callbackData, uStatus);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Calling Application Callback Done!\n");
    }
    OpcUa_AsyncCallState_Delete(&state);
    return OpcUa_StatusCode_Success(result);
}

namespace {

// What a connection event tells the application: decided under the channel
// mutex, delivered after it is released. `ownBlock` holds the token block
// of the events that do not hand out the channel's own.
struct Notice
{
    OpcUa_Channel_PfnConnectionStateChanged* callback = nullptr;  // NULL: nobody is told
    OpcUa_Void* data = nullptr;
    OpcUa_Channel_Event event = OpcUa_Channel_Event_Connected;
    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_Channel_SecurityTokenBlock* block = nullptr;
    // The block lives inside the Notice, so block can point at it until the callback returns after
    // the mutex is released.
    OpcUa_Channel_SecurityTokenBlock ownBlock{};
    OpcUa_ChannelSecurityToken ownToken{};  // a renewed token, copied for the callback
};

// Under the channel mutex: traces the connection's event and, when the
// application has a callback, fills *notice (a Connect sets the channel's
// token block, a Disconnect or error clears the callback). BadUnexpectedError
// for a certificate event of the secure connection, which the channel does
// not decide; else Good.
OpcUa_StatusCode DecideNotice(OpcUa_Channel channel, OpcUa_ConnectionEvent eEvent, OpcUa_Void* pEventData,
                              OpcUa_StatusCode uStatus, Notice* notice)
{
    // The callback is read under the channel mutex, which OnNotify holds.
    OpcUa_Channel_PfnConnectionStateChanged* callback = channel->NotifyCallback;
    OpcUa_Void* data = channel->NotifyCallbackData;
    switch (eEvent)
    {
    case OpcUa_ConnectionEvent_Connect:
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_Channel_OnNotify: Underlying connection raised connect event with status 0x%08X!\n", uStatus);
        if (callback == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Can not notify application!\n");
            break;
        }
        // The channel's token block is reset on every Connect event, failures included.
        channel->SecurityToken = OpcUa_Channel_SecurityTokenBlock{};
        // Only a success is raised with the secure connection's locks
        // released; only then is its token read.
        if (channel->TransportConnection != nullptr && OpcUa_IsNotBad(uStatus))
        {
            // The token is copied into channel->Token, and the channel's block points at that
            // copy.
            OpcUa_StatusCode got = OpcUa_SecureConnection_GetSecurityToken(channel->Connection, &channel->Token);
            // A "connected" report without an open secure channel (an Error
            // message carrying a status that is not Bad) is a dead connection.
            if (OpcUa_IsBad(got) || channel->Token.ChannelId == 0)
            {
                // For example, a Good report whose token has ChannelId 0 is passed on as Connected
                // with BadDisconnect. InternalConnectComplete then completes the connect with that
                // failure.
                uStatus = OpcUa_BadDisconnect;
            }
            else
            {
                channel->SecurityToken.TokenType = 1;
                channel->SecurityToken.SecureChannelToken = &channel->Token;
            }
        }
        *notice = Notice{callback, data, OpcUa_Channel_Event_Connected, uStatus, &channel->SecurityToken};
        break;
    // Reconnecting is only traced; nobody is told.
    case OpcUa_ConnectionEvent_Reconnecting:
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Underlying connection is trying to reconnect!\n");
        break;
    case OpcUa_ConnectionEvent_Disconnect:
    case OpcUa_ConnectionEvent_UnexpectedError:
        if (eEvent == OpcUa_ConnectionEvent_Disconnect)
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Underlying connection raised disconnect event!\n");
        else
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_Channel_OnNotify: Underlying connection raised unexpected error event with status 0x%08X!\n",
                        uStatus);
        if (callback == nullptr)
        {
            if (eEvent == OpcUa_ConnectionEvent_Disconnect)
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Can not notify application: CB %p!\n",
                            reinterpret_cast<void*>(callback));
            else
                OpcUa_Trace(OpcUa_TraceLevel_Error,
                            "OpcUa_Channel_OnNotify: Cannot inform client application about error 0x%08X\n", uStatus);
            break;
        }
        // The callback is cleared, so after a disconnect or error no later event reaches the
        // application or an internal state. This event is still delivered through the notice.
        channel->NotifyCallback = nullptr;
        channel->NotifyCallbackData = nullptr;
        *notice = Notice{callback, data, OpcUa_Channel_Event_Disconnected, uStatus, nullptr};
        break;
    case OpcUa_ConnectionEvent_TokenRenewed:
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Security token has been renewed!\n");
        if (callback == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Can not notify application: CB %p!\n",
                        reinterpret_cast<void*>(callback));
            break;
        }
        *notice = Notice{callback, data, OpcUa_Channel_Event_SecurityTokenRenewed, uStatus, &notice->ownBlock};
        if (channel->TransportConnection != nullptr)
        {
            if (OpcUa_IsNotBad(OpcUa_SecureConnection_GetSecurityToken(channel->Connection, &notice->ownToken)))
            {
                notice->ownBlock.TokenType = 1;
                notice->ownBlock.SecureChannelToken = &notice->ownToken;
            }
        }
        break;
    }
    case OpcUa_ConnectionEvent_VerifyCertificate:
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_Channel_OnNotify: Underlying connection raised certificate validation event with status 0x%08X!\n",
                    uStatus);
        // Over UA TCP the certificate event is refused with BadUnexpectedError, which OnNotify
        // returns to the connection.
        if (channel->TransportConnection != nullptr) return OpcUa_BadUnexpectedError;
        if (callback == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Can not notify application!\n");
            break;
        }
        *notice = Notice{callback, data, OpcUa_Channel_Event_VerifyServerCertificate, uStatus, &notice->ownBlock};
        notice->ownBlock.TokenType = 2;
        // The byte string is copied by value, so the block shares the event data's bytes for the
        // length of the callback.
        if (pEventData != nullptr) notice->ownBlock.ServerCertificate = *static_cast<OpcUa_ByteString*>(pEventData);
        break;
    }
    default:
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Channel_OnNotify: Underlying connection raised unspecified event!\n");
        break;
    }
    return OpcUa_Good;
}

}  // namespace

OpcUa_StatusCode OpcUa_Channel_OnNotify(OpcUa_Connection*, OpcUa_Void* pCallbackData, OpcUa_ConnectionEvent eEvent,
                                        OpcUa_InputStream**, OpcUa_Void* pEventData, OpcUa_StatusCode uStatus)
{
    auto channel = static_cast<OpcUa_Channel>(pCallbackData);
    if (channel == nullptr) return OpcUa_BadInvalidArgument;

    Notice notice;
    {
        OpcUa_MutexHolder lock(channel->Mutex);
        // On a Bad result the holder releases the mutex as the function returns, and no callback
        // runs.
        OpcUa_ReturnErrorIfBad(DecideNotice(channel, eEvent, pEventData, uStatus, &notice));
    }
    if (notice.callback == nullptr) return OpcUa_Good;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Notifying application!\n");
    // The callback runs with the channel mutex released. It may call into the channel, and it
    // keeps no network thread that waits for the mutex blocked.
    OpcUa_StatusCode result = notice.callback(channel, notice.data, notice.event, notice.status, notice.block);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Notifying application done!\n");
    return OpcUa_StatusCode_Success(result);
}

// Sends a body that is already encoded, as raw bytes with no encoder. The raw response stream goes
// to pfCallback.
OpcUa_StatusCode OpcUa_Channel_BeginSendBuffer(OpcUa_Channel hChannel, const OpcUa_ByteString* pBody,
                                               OpcUa_UInt32 uTimeout, OpcUa_Connection_PfnOnResponse* pfCallback,
                                               OpcUa_Void* pCallbackData)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(pBody);
    OpcUa_Connection* connection = CurrentConnection(hChannel);
    if (connection == nullptr) return OpcUa_BadServerNotConnected;
    OpcUa_OutputStream* stream = nullptr;
    OpcUa_StatusCode status = connection->BeginSendRequest != nullptr
                                  ? connection->BeginSendRequest(connection, &stream)
                                  : OpcUa_BadNotSupported;
    // An empty body writes nothing and sends an empty message.
    if (OpcUa_IsNotBad(status) && pBody->Length > 0)
        status = OpcUa_Stream_Write(stream, pBody->Data, static_cast<OpcUa_UInt32>(pBody->Length));
    if (OpcUa_IsNotBad(status))
        status = connection->EndSendRequest(connection, &stream, uTimeout, pfCallback, pCallbackData);
    // A stream that was opened but not handed over is aborted, so the connection can release it.
    if (OpcUa_IsBad(status) && stream != nullptr && connection->AbortSendRequest != nullptr)
        (void)connection->AbortSendRequest(connection, status, nullptr, &stream);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_ReplaceNamespaceTable(OpcUa_Channel hChannel, const OpcUa_CharA** ppNamespaceUris,
                                                     OpcUa_Boolean bMakeCopy)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(ppNamespaceUris);
    OpcUa_MutexHolder lock(hChannel->Mutex);
    // The old table is cleared before the new strings are added. If adding fails, the old entries
    // are already gone.
    OpcUa_StringTable_Clear(&hChannel->NamespaceUris);
    return OpcUa_StringTable_AddStrings(&hChannel->NamespaceUris, ppNamespaceUris, bMakeCopy);
}

OpcUa_StatusCode OpcUa_Channel_ReplaceString(OpcUa_String* pString, const OpcUa_CharA* sText)
{
    OpcUa_ReturnErrorIfArgumentNull(pString);
    OpcUa_ReturnErrorIfArgumentNull(sText);
    // The old text is released first; if the copy fails, the string stays empty.
    OpcUa_String_Clear(pString);
    return OpcUa_String_AttachCopy(pString, sText);
}
