#include "opcua_channel.h"

#include <cstring>

#include "opcua_memory.h"
#include "opcua_messagecontext.h"
#include "opcua_proxystub.h"
#include "opcua_trace.h"

#include "opcua_secureconnection.h"
#include "opcua_tcpconnection.h"

namespace {

bool IsBadOrUncertain(OpcUa_StatusCode s)
{
    return (s & 0xC0000000u) != 0;
}

OpcUa_UInt32 Bounded(OpcUa_Channel channel, OpcUa_UInt32 msecTimeout)
{
    OpcUa_UInt32 bound = channel->WaitBound != 0 ? channel->WaitBound : OpcUa_Channel_DefaultWaitBound;
    if (msecTimeout == 0 || msecTimeout > bound) return bound;
    return msecTimeout;
}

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
    OpcUa_Mutex_Lock(channel->Mutex);
    OpcUa_Connection* transport = channel->TransportConnection;
    OpcUa_Connection* connection = channel->Connection;
    channel->TransportConnection = nullptr;
    channel->Connection = nullptr;
    OpcUa_Mutex_Unlock(channel->Mutex);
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
    OpcUa_Mutex_Lock(channel->Mutex);
    OpcUa_Connection* connection = channel->Connection;
    OpcUa_Mutex_Unlock(channel->Mutex);
    return connection;
}

OpcUa_StatusCode CreateTransport(OpcUa_Channel channel, const OpcUa_CharA* profile, OpcUa_Int32 mode,
                                 OpcUa_ByteString* clientCertificate, OpcUa_ByteString* clientKey,
                                 OpcUa_ByteString* serverCertificate)
{
    const OpcUa_CharA* url = OpcUa_String_GetRawString(&channel->Url);
    if (url == nullptr) url = "";
    if (std::strncmp(url, "opc.tcp:", 8) == 0)
    {
        if (profile == nullptr || std::strcmp(profile, OpcUa_TransportProfile_UaTcp) != 0)
            return OpcUa_BadNotSupported;
        auto present = [](const OpcUa_ByteString* b) { return b != nullptr && b->Length > 0; };
        if (mode != 1 && !(present(serverCertificate) && present(clientCertificate) && present(clientKey)))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_Channel_BeginConnect: Cannot create secure channel without certificates!\n");
            return OpcUa_BadInvalidArgument;
        }
        OpcUa_ReturnErrorIfBad(OpcUa_TcpConnection_Create(&channel->TransportConnection));
        return OpcUa_SecureConnection_Create(channel->TransportConnection, channel->Encoder, channel->Decoder,
                                             &channel->NamespaceUris, &OpcUa_ProxyStub_g_EncodeableTypes,
                                             &channel->Connection);
    }
    if (std::strncmp(url, "http", 4) == 0)
    {
        if (profile != nullptr && std::strcmp(profile, OpcUa_TransportProfile_HttpsSoapBinary) == 0)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Channel_BeginConnect: Encoding limited to UA Binary!\n");
            profile = OpcUa_TransportProfile_HttpsBinary;
        }
        if (profile == nullptr || std::strcmp(profile, OpcUa_TransportProfile_HttpsBinary) != 0)
            return OpcUa_BadNotSupported;
        // The HTTPS transport is not part of this build.
        return OpcUa_BadNotSupported;
    }
    return OpcUa_BadNotSupported;
}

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

OpcUa_StatusCode InternalConnectComplete(OpcUa_Channel channel, OpcUa_Void* data, OpcUa_Channel_Event event,
                                         OpcUa_StatusCode status, OpcUa_Channel_SecurityTokenBlock* token)
{
    auto* state = static_cast<OpcUa_AsyncCallState*>(data);
    if (event == OpcUa_Channel_Event_Connected || event == OpcUa_Channel_Event_Disconnected)
    {
        // Signalled under the channel mutex, and only while the connect still
        // waits on this state: once Connect has given up or finished, the
        // state may be gone.
        OpcUa_Mutex_Lock(channel->Mutex);
        OpcUa_StatusCode result = OpcUa_Good;
        if (channel->ConnectState == state)
        {
            OpcUa_Mutex_Lock(state->Mutex);
            if (!state->Completed)
            {
                state->Response = token;
                state->ResponseType = const_cast<OpcUa_EncodeableType*>(&OpcUa_ChannelSecurityToken_EncodeableType);
            }
            OpcUa_Mutex_Unlock(state->Mutex);
            // A disconnect before the connect completed is a failure.
            if (event == OpcUa_Channel_Event_Disconnected && OpcUa_IsNotBad(status)) status = OpcUa_BadDisconnect;
            result = OpcUa_AsyncCallState_SignalCompletion(state, status);
        }
        OpcUa_Mutex_Unlock(channel->Mutex);
        return result;
    }
    if (event == OpcUa_Channel_Event_VerifyServerCertificate)
    {
        OpcUa_Mutex_Lock(channel->Mutex);
        OpcUa_Channel_PfnConnectionStateChanged* callback = channel->ConnectCallback;
        OpcUa_Void* callbackData = channel->ConnectCallbackData;
        OpcUa_Mutex_Unlock(channel->Mutex);
        if (callback != nullptr) return callback(channel, callbackData, event, status, token);
        return OpcUa_Good;
    }
    return OpcUa_BadUnexpectedError;
}

OpcUa_StatusCode InternalDisconnectComplete(OpcUa_Channel channel, OpcUa_Void* data, OpcUa_Channel_Event,
                                            OpcUa_StatusCode status, OpcUa_Channel_SecurityTokenBlock*)
{
    auto* state = static_cast<OpcUa_AsyncCallState*>(data);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_InternalDisconnectComplete called!\n");
    OpcUa_Mutex_Lock(channel->Mutex);
    OpcUa_StatusCode result = OpcUa_Good;
    if (channel->DisconnectState == state) result = OpcUa_AsyncCallState_SignalCompletion(state, status);
    OpcUa_Mutex_Unlock(channel->Mutex);
    return result;
}

}  // namespace

OpcUa_StatusCode OpcUa_Channel_Create(OpcUa_Channel* phChannel, OpcUa_Int32 eSerializerType)
{
    OpcUa_ReturnErrorIfArgumentNull(phChannel);
    *phChannel = nullptr;
    auto* channel = static_cast<OpcUa_Channel_Record*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Channel_Record)));
    OpcUa_ReturnErrorIfAllocFailed(channel);
    std::memset(channel, 0, sizeof *channel);
    OpcUa_StringTable_Initialize(&channel->NamespaceUris);
    channel->WaitBound = OpcUa_Channel_DefaultWaitBound;

    OpcUa_StatusCode status = OpcUa_Mutex_Create(&channel->Mutex);
    if (OpcUa_IsNotBad(status))
    {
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
        const OpcUa_CharA* uris[] = {OpcUa_ProxyStub_StandardNamespaceUri, nullptr};
        status = OpcUa_StringTable_AddStrings(&channel->NamespaceUris, uris, false);
    }
    if (OpcUa_IsBad(status))
    {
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
    if (hChannel->Mutex != nullptr)
    {
        OpcUa_Mutex_Lock(hChannel->Mutex);
        hChannel->SecurityToken = OpcUa_Channel_SecurityTokenBlock{};
        OpcUa_Mutex_Unlock(hChannel->Mutex);
        DeleteConnections(hChannel);
    }
    if (hChannel->Encoder != nullptr) hChannel->Encoder->Delete(&hChannel->Encoder);
    if (hChannel->Decoder != nullptr) OpcUa_Decoder_Delete(&hChannel->Decoder);
    OpcUa_StringTable_Clear(&hChannel->NamespaceUris);
    OpcUa_String_Clear(&hChannel->Url);
    if (hChannel->Mutex != nullptr) OpcUa_Mutex_Delete(&hChannel->Mutex);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Clear: done\n");
}

OpcUa_Void OpcUa_Channel_Delete(OpcUa_Channel* phChannel)
{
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
    if (nNetworkTimeout == 0) return OpcUa_BadInvalidArgument;

    // The old connections go first, with the mutex released (their delete
    // joins their network thread).
    DeleteConnections(hChannel);

    OpcUa_Mutex_Lock(hChannel->Mutex);
    OpcUa_String_Clear(&hChannel->Url);
    OpcUa_StatusCode status = OpcUa_String_AttachCopy(&hChannel->Url, sUrl);
    hChannel->NetworkTimeout = nNetworkTimeout;
    if (OpcUa_IsNotBad(status))
        status = CreateTransport(hChannel, sTransportProfileUri, eMessageSecurityMode, pClientCertificate,
                                 pClientPrivateKey, pServerCertificate);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Mutex_Unlock(hChannel->Mutex);
        // A transport half made stays until the next connect or the delete.
        return status;
    }
    hChannel->NotifyCallback = pfCallback;
    hChannel->NotifyCallbackData = pCallbackData;

    OpcUa_ConnectSecurityParameters parameters{};
    parameters.ClientCertificate = pClientCertificate;
    parameters.ClientPrivateKey = pClientPrivateKey;
    parameters.ServerCertificate = pServerCertificate;
    parameters.PkiConfig = pPkiConfig;
    parameters.SecurityPolicyUri = pRequestedSecurityPolicyUri;
    parameters.RequestedLifetime = nRequestedLifetime;
    parameters.MessageSecurityMode = eMessageSecurityMode;
    OpcUa_Connection* connection = hChannel->Connection;
    OpcUa_Mutex_Unlock(hChannel->Mutex);

    if (connection == nullptr || connection->Connect == nullptr) return OpcUa_BadInvalidArgument;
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

    OpcUa_Mutex_Lock(hChannel->Mutex);
    hChannel->ConnectCallback = pfCallback;
    hChannel->ConnectCallbackData = pCallbackData;
    hChannel->ConnectState = state;
    OpcUa_Mutex_Unlock(hChannel->Mutex);

    OpcUa_StatusCode status = OpcUa_Channel_BeginConnect(
        hChannel, sUrl, sTransportProfileUri, pClientCertificate, pClientPrivateKey, pServerCertificate, pPkiConfig,
        pRequestedSecurityPolicyUri, nRequestedLifetime, eMessageSecurityMode, nNetworkTimeout,
        InternalConnectComplete, state);
    if (OpcUa_IsNotBad(status))
    {
        status = OpcUa_AsyncCallState_WaitForCompletion(state, Bounded(hChannel, nNetworkTimeout));
        if (OpcUa_IsEqual(status, OpcUa_BadTimeout))
        {
            OpcUa_Mutex_Lock(hChannel->Mutex);
            hChannel->ConnectState = nullptr;
            OpcUa_Mutex_Unlock(hChannel->Mutex);
            (void)OpcUa_Channel_Disconnect(hChannel);
        }
    }

    OpcUa_Mutex_Lock(hChannel->Mutex);
    // From here no event reaches the state (InternalConnectComplete checks
    // ConnectState under this mutex), so it can go.
    hChannel->ConnectState = nullptr;
    hChannel->ConnectCallback = nullptr;
    hChannel->ConnectCallbackData = nullptr;
    if (hChannel->NotifyCallback == InternalConnectComplete)
    {
        hChannel->NotifyCallback = pfCallback;
        hChannel->NotifyCallbackData = pCallbackData;
    }
    if (OpcUa_IsNotBad(status)) *ppSecurityToken = &hChannel->SecurityToken;
    OpcUa_Mutex_Unlock(hChannel->Mutex);
    OpcUa_AsyncCallState_Delete(&state);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_BeginDisconnect(OpcUa_Channel hChannel,
                                               OpcUa_Channel_PfnConnectionStateChanged* pfCallback,
                                               OpcUa_Void* pCallbackData)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_Mutex_Lock(hChannel->Mutex);
    hChannel->NotifyCallback = pfCallback;
    hChannel->NotifyCallbackData = pCallbackData;
    OpcUa_Connection* connection = hChannel->Connection;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_BeginDisconnect: Beginning to disconnect!\n");
    OpcUa_Mutex_Unlock(hChannel->Mutex);
    if (connection == nullptr || connection->Disconnect == nullptr) return OpcUa_BadServerNotConnected;
    return connection->Disconnect(connection, true);
}

OpcUa_StatusCode OpcUa_Channel_Disconnect(OpcUa_Channel hChannel)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_AsyncCallState* state = nullptr;
    OpcUa_ReturnErrorIfBad(OpcUa_AsyncCallState_Create(hChannel, nullptr, nullptr, &state));

    OpcUa_Mutex_Lock(hChannel->Mutex);
    hChannel->DisconnectState = state;
    OpcUa_Mutex_Unlock(hChannel->Mutex);

    OpcUa_StatusCode status = OpcUa_Channel_BeginDisconnect(hChannel, InternalDisconnectComplete, state);
    if (OpcUa_IsNotBad(status))
    {
        status = OpcUa_AsyncCallState_WaitForCompletion(state, Bounded(hChannel, 0xFFFFFFFFu));
        if (OpcUa_IsEqual(status, OpcUa_BadTimeout))
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_Disconnect: Woke up with status 0x%08X\n", status);
    }

    // Whatever happened, no later event may reach the state: the callback is
    // reset before the state goes.
    OpcUa_Mutex_Lock(hChannel->Mutex);
    hChannel->DisconnectState = nullptr;
    if (hChannel->NotifyCallback == InternalDisconnectComplete && hChannel->NotifyCallbackData == state)
    {
        hChannel->NotifyCallback = nullptr;
        hChannel->NotifyCallbackData = nullptr;
    }
    OpcUa_Mutex_Unlock(hChannel->Mutex);
    OpcUa_AsyncCallState_Delete(&state);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_InvokeService(OpcUa_Channel hChannel, const OpcUa_CharA* sName, OpcUa_Void* pRequest,
                                             OpcUa_EncodeableType* pRequestType, OpcUa_Void** ppResponse,
                                             OpcUa_EncodeableType** ppResponseType)
{
    (void)sName;
    OpcUa_ReturnErrorIfArgumentNull(ppResponse);
    OpcUa_ReturnErrorIfArgumentNull(ppResponseType);
    *ppResponse = nullptr;
    *ppResponseType = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(pRequest);
    OpcUa_ReturnErrorIfArgumentNull(pRequestType);

    OpcUa_Connection* connection = CurrentConnection(hChannel);
    if (connection == nullptr) return OpcUa_BadServerNotConnected;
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
        status = connection->EndSendRequest(connection, &stream, timeout, OpcUa_Channel_ResponseAvailable, state);
    OpcUa_MessageContext_Clear(&context);
    if (OpcUa_IsBad(status))
    {
        // The completion never comes for a request whose end step failed.
        if (stream != nullptr && connection->AbortSendRequest != nullptr)
            (void)connection->AbortSendRequest(connection, status, nullptr, &stream);
        OpcUa_AsyncCallState_Delete(&state);
        return status;
    }

    status = OpcUa_AsyncCallState_WaitForCompletion(state, Bounded(hChannel, 0xFFFFFFFFu));
    OpcUa_Mutex_Lock(state->Mutex);
    if (OpcUa_IsEqual(status, OpcUa_BadTimeout))
    {
        if (state->Completed)
        {
            status = OpcUa_StatusCode_Success(state->Status);
        }
        else
        {
            // The completion still comes (the connection completes every
            // request it accepted, at the latest when it is deleted) and
            // frees the state then.
            state->Abandoned = true;
            OpcUa_Mutex_Unlock(state->Mutex);
            return OpcUa_BadTimeout;
        }
    }
    OpcUa_Void* response = state->Response;
    OpcUa_EncodeableType* responseType = state->ResponseType;
    OpcUa_Mutex_Unlock(state->Mutex);
    OpcUa_AsyncCallState_Delete(&state);

    if (OpcUa_IsNotBad(status) && (response == nullptr || responseType == nullptr)) status = OpcUa_BadUnknownResponse;
    if (OpcUa_IsBad(status))
    {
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
        OpcUa_AsyncCallState_Delete(&state);
        return status;
    }
    return OpcUa_StatusCode_Success(status);
}

OpcUa_StatusCode OpcUa_Channel_ResponseAvailable(OpcUa_Connection*, OpcUa_Void* pCallbackData,
                                                 OpcUa_StatusCode uStatus, OpcUa_InputStream** ppResponse)
{
    auto* state = static_cast<OpcUa_AsyncCallState*>(pCallbackData);
    if (state == nullptr) return OpcUa_BadInvalidArgument;
    OpcUa_Channel channel = state->Channel;

    OpcUa_Mutex_Lock(state->Mutex);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Operation Status 0x%X (async state 0x%p)\n",
                uStatus, static_cast<void*>(state));
    OpcUa_Void* response = nullptr;
    OpcUa_EncodeableType* responseType = nullptr;
    if (IsBadOrUncertain(uStatus))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Channel_ResponseAvailable: Request failed! (0x%08X)\n", uStatus);
    }
    else if (ppResponse != nullptr && *ppResponse != nullptr)
    {
        OpcUa_StatusCode decoded = DecodeResponse(channel, *ppResponse, &responseType, &response);
        if (IsBadOrUncertain(decoded))
        {
            uStatus = decoded;
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Channel_ResponseAvailable: Decoding failed! (0x%08X)\n",
                        uStatus);
        }
        else if (responseType != nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Channel_ResponseAvailable: %s\n", responseType->TypeName);
        }
    }
    if (OpcUa_IsNotBad(uStatus) && (response == nullptr || responseType == nullptr))
    {
        // A completion that is not Bad must bring a decoded response; the
        // proxies read it.
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Channel_ResponseAvailable: Empty or unknown response! (0x%08X)\n",
                    uStatus);
        OpcUa_EncodeableObject_Delete(responseType, &response);
        responseType = nullptr;
        uStatus = OpcUa_BadUnknownResponse;
    }

    if (state->Abandoned)
    {
        OpcUa_Mutex_Unlock(state->Mutex);
        OpcUa_EncodeableObject_Delete(responseType, &response);
        OpcUa_AsyncCallState_Delete(&state);
        return OpcUa_Good;
    }
    if (state->Callback == nullptr)
    {
        state->Response = response;
        state->ResponseType = responseType;
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Signalling Response!\n");
        OpcUa_StatusCode result = OpcUa_AsyncCallState_SignalCompletion(state, uStatus);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Signalling Response Done!\n");
        OpcUa_Mutex_Unlock(state->Mutex);
        return OpcUa_StatusCode_Success(result);
    }
    state->Status = uStatus;
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Calling Application Callback!\n");
    OpcUa_StatusCode result = state->Callback(channel, response, responseType, state->CallbackData, uStatus);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_ResponseAvailable: Calling Application Callback Done!\n");
    OpcUa_Mutex_Unlock(state->Mutex);
    OpcUa_AsyncCallState_Delete(&state);
    return OpcUa_StatusCode_Success(result);
}

OpcUa_StatusCode OpcUa_Channel_OnNotify(OpcUa_Connection*, OpcUa_Void* pCallbackData, OpcUa_ConnectionEvent eEvent,
                                        OpcUa_InputStream**, OpcUa_Void* pEventData, OpcUa_StatusCode uStatus)
{
    auto channel = static_cast<OpcUa_Channel>(pCallbackData);
    if (channel == nullptr) return OpcUa_BadInvalidArgument;

    OpcUa_Mutex_Lock(channel->Mutex);
    OpcUa_Channel_PfnConnectionStateChanged* callback = channel->NotifyCallback;
    OpcUa_Void* data = channel->NotifyCallbackData;
    OpcUa_StatusCode result = OpcUa_Good;
    auto notify = [&](OpcUa_Channel_Event event, OpcUa_StatusCode status, OpcUa_Channel_SecurityTokenBlock* block) {
        OpcUa_Mutex_Unlock(channel->Mutex);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Notifying application!\n");
        result = callback(channel, data, event, status, block);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Notifying application done!\n");
    };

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
        channel->SecurityToken = OpcUa_Channel_SecurityTokenBlock{};
        // Only a success is raised with the secure connection's locks
        // released; only then is its token read.
        if (channel->TransportConnection != nullptr && OpcUa_IsNotBad(uStatus))
        {
            OpcUa_StatusCode got = OpcUa_SecureConnection_GetSecurityToken(channel->Connection, &channel->Token);
            // A "connected" report without an open secure channel (an Error
            // message carrying a status that is not Bad) is a dead connection.
            if (OpcUa_IsBad(got) || channel->Token.ChannelId == 0)
            {
                uStatus = OpcUa_BadDisconnect;
            }
            else
            {
                channel->SecurityToken.TokenType = 1;
                channel->SecurityToken.SecureChannelToken = &channel->Token;
            }
        }
        notify(OpcUa_Channel_Event_Connected, uStatus, &channel->SecurityToken);
        return OpcUa_StatusCode_Success(result);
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
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Can not notify application: CB %p!\n",
                        reinterpret_cast<void*>(callback));
            break;
        }
        channel->NotifyCallback = nullptr;
        channel->NotifyCallbackData = nullptr;
        notify(OpcUa_Channel_Event_Disconnected, uStatus, nullptr);
        return OpcUa_StatusCode_Success(result);
    case OpcUa_ConnectionEvent_TokenRenewed:
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Security token has been renewed!\n");
        if (callback == nullptr) break;
        OpcUa_Channel_SecurityTokenBlock block{};
        OpcUa_ChannelSecurityToken token{};
        if (channel->TransportConnection != nullptr)
        {
            if (OpcUa_IsNotBad(OpcUa_SecureConnection_GetSecurityToken(channel->Connection, &token)))
            {
                block.TokenType = 1;
                block.SecureChannelToken = &token;
            }
        }
        notify(OpcUa_Channel_Event_SecurityTokenRenewed, uStatus, &block);
        return OpcUa_StatusCode_Success(result);
    }
    case OpcUa_ConnectionEvent_VerifyCertificate:
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_Channel_OnNotify: Underlying connection raised certificate validation event with status 0x%08X!\n",
                    uStatus);
        if (channel->TransportConnection != nullptr)
        {
            OpcUa_Mutex_Unlock(channel->Mutex);
            return OpcUa_BadUnexpectedError;
        }
        if (callback == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Channel_OnNotify: Can not notify application!\n");
            break;
        }
        OpcUa_Channel_SecurityTokenBlock block{};
        block.TokenType = 2;
        if (pEventData != nullptr) block.ServerCertificate = *static_cast<OpcUa_ByteString*>(pEventData);
        notify(OpcUa_Channel_Event_VerifyServerCertificate, uStatus, &block);
        return OpcUa_StatusCode_Success(result);
    }
    default:
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Channel_OnNotify: Underlying connection raised unspecified event!\n");
        break;
    }
    OpcUa_Mutex_Unlock(channel->Mutex);
    return OpcUa_Good;
}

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
    if (OpcUa_IsNotBad(status) && pBody->Length > 0)
        status = OpcUa_Stream_Write(stream, pBody->Data, static_cast<OpcUa_UInt32>(pBody->Length));
    if (OpcUa_IsNotBad(status))
        status = connection->EndSendRequest(connection, &stream, uTimeout, pfCallback, pCallbackData);
    if (OpcUa_IsBad(status) && stream != nullptr && connection->AbortSendRequest != nullptr)
        (void)connection->AbortSendRequest(connection, status, nullptr, &stream);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_ReplaceNamespaceTable(OpcUa_Channel hChannel, const OpcUa_CharA** ppNamespaceUris,
                                                     OpcUa_Boolean bMakeCopy)
{
    OpcUa_ReturnErrorIfArgumentNull(hChannel);
    OpcUa_ReturnErrorIfArgumentNull(ppNamespaceUris);
    OpcUa_Mutex_Lock(hChannel->Mutex);
    OpcUa_StringTable_Clear(&hChannel->NamespaceUris);
    OpcUa_StatusCode status = OpcUa_StringTable_AddStrings(&hChannel->NamespaceUris, ppNamespaceUris, bMakeCopy);
    OpcUa_Mutex_Unlock(hChannel->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_Channel_ReplaceString(OpcUa_String* pString, const OpcUa_CharA* sText)
{
    OpcUa_ReturnErrorIfArgumentNull(pString);
    OpcUa_ReturnErrorIfArgumentNull(sText);
    OpcUa_String_Clear(pString);
    return OpcUa_String_AttachCopy(pString, sText);
}
