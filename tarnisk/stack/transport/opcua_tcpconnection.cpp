/*
 * A TCP client connection: Create builds a private record plus the public OpcUa_Connection whose
 * Handle and function slots point to it, and Connect asks the socket manager for a client socket
 * whose events all arrive in OpcUa_TcpConnection_SocketCallback. The connect event sends Hello;
 * the Acknowledge that a later read event decodes sets the negotiated sizes, moves the state to
 * Connected and notifies the owner, after which BeginSendRequest/EndSendRequest send requests and
 * read events hand response chunks to the owner's callback. Write events drain pSendQueue, and
 * every disconnect path shuts the socket and moves to Disconnected. ReadMutex guards
 * ConnectionState, Socket and IncomingStream, and each Notify call is made with it released.
 */
#include "opcua_tcpconnection.h"

#include <cstring>

#include "opcua_configuration.h"
#include "opcua_decoder.h"
#include "opcua_encoder.h"
#include "opcua_memory.h"
#include "opcua_mutex.h"
#include "opcua_tcpstream.h"
#include "opcua_trace.h"

namespace
{

// Each entry point resolves its handle here; a null handle or a record whose SanityCheck does not
// match yields null, which callers turn into BadInvalidArgument or a silent return.
OpcUa_TcpConnection* GetTcp(OpcUa_Connection* pConnection)
{
    if (pConnection == nullptr || pConnection->Handle == nullptr)
    {
        return nullptr;
    }
    auto* tcp = static_cast<OpcUa_TcpConnection*>(pConnection->Handle);
    return tcp->SanityCheck == OpcUa_TcpConnection_SanityCheck ? tcp : nullptr;
}

// A configured value of 0 or below falls back to the built-in default. This size is used for the
// Hello stream, for the buffer sizes Create requests and for input streams made by
// ReadEventHandler.
OpcUa_UInt32 ConfiguredChunkSize()
{
    OpcUa_Int32 v = OpcUa_ProxyStubConfiguration.iTcpConnection_DefaultChunkSize;
    return v > 0 ? static_cast<OpcUa_UInt32>(v) : static_cast<OpcUa_UInt32>(OpcUa_Default_TcpConnection_DefaultChunkSize);
}

// Nothing is sent before Connect has stored a callback. The callback's return value is ignored. It
// may take the passed stream by setting *ppStream to null, which is why ReadEventHandler deletes
// the stream only when it is still set.
void Notify(OpcUa_TcpConnection* tcp, OpcUa_ConnectionEvent event, OpcUa_InputStream** ppStream,
            OpcUa_StatusCode status)
{
    if (tcp->NotifyCallback != nullptr)
    {
        (void)tcp->NotifyCallback(tcp->Connection, tcp->CallbackData, event, ppStream, nullptr, status);
    }
}

// The broken connection: state 3 and event 3 with BadDisconnect, once.
OpcUa_StatusCode HandleDisconnect(OpcUa_TcpConnection* tcp)
{
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_HandleDisconnect!\n");
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        // This check gives the "once": a close event and a stream's disconnect callback can both
        // arrive for the same break, and only the first reaches the Notify below.
        if (tcp->ConnectionState == OpcUa_TcpConnectionState_Disconnected)
        {
            return OpcUa_Good;
        }
        // Clearing Socket under the lock makes WriteEventHandler and ReadEventHandler, which copy
        // the handle under the same lock, see that it is gone.
        if (tcp->Socket != nullptr)
        {
            (void)OpcUa_P_Socket_Shutdown(tcp->Socket);
            tcp->Socket = nullptr;
        }
        tcp->ConnectionState = OpcUa_TcpConnectionState_Disconnected;
    }
    Notify(tcp, OpcUa_ConnectionEvent_Disconnect, nullptr, OpcUa_BadDisconnect);
    return OpcUa_Good;
}

// Writes the Hello body in the order protocol version, receive buffer size, send buffer size, max
// message size, max chunk count, endpoint URL, then flushes it as the final chunk. If the socket
// would block, the unsent rest is queued on pSendQueue for WriteEventHandler; ProcessAcknowledge
// refuses an Acknowledge until that queue is empty.
OpcUa_StatusCode SendHello(OpcUa_TcpConnection* tcp, OpcUa_Socket socket)
{
    OpcUa_Stream* stream = nullptr;
    // The chunk size is the configured one, because no size has been negotiated yet.
    // ConnectionDisconnectCB is registered so that a failing stream reaches HandleDisconnect.
    OpcUa_ReturnErrorIfBad(OpcUa_TcpStream_CreateOutput(socket, OpcUa_TcpStream_MessageType_Hello, nullptr,
                                                        ConfiguredChunkSize(), OpcUa_TcpConnection_ConnectionDisconnectCB,
                                                        tcp->Connection, tcp->MaxChunkCount, &stream));
    OpcUa_StatusCode status = OpcUa_UInt32_BinaryEncode(tcp->uProtocolVersion, stream);
    if (OpcUa_IsGood(status)) status = OpcUa_UInt32_BinaryEncode(tcp->ReceiveBufferSize, stream);
    if (OpcUa_IsGood(status)) status = OpcUa_UInt32_BinaryEncode(tcp->SendBufferSize, stream);
    if (OpcUa_IsGood(status)) status = OpcUa_UInt32_BinaryEncode(tcp->MaxMessageSize, stream);
    if (OpcUa_IsGood(status)) status = OpcUa_UInt32_BinaryEncode(tcp->MaxChunkCount, stream);
    if (OpcUa_IsGood(status)) status = OpcUa_String_BinaryEncode(&tcp->sURL, stream);
    if (OpcUa_IsGood(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "Requesting: SB:%u RB:%u\n", tcp->SendBufferSize, tcp->ReceiveBufferSize);
        status = OpcUa_TcpStream_Flush(stream, OpcUa_True);
        if (status == OpcUa_BadWouldBlock)
        {
            // Keep the unsent rest for the write event.
            auto* node = static_cast<OpcUa_BufferList*>(OpcUa_Memory_Alloc(sizeof(OpcUa_BufferList)));
            OpcUa_Buffer sent{};
            // The detached buffer keeps its Position, the count of bytes already written. Example:
            // EndOfData 60, Position 20: the node holds all 60 bytes with Position 20, and
            // WriteEventHandler later writes the remaining 40 from offset 20.
            status = OpcUa_TcpStream_DetachBuffer(stream, &sent, nullptr);
            if (node == nullptr)
            {
                status = OpcUa_BadOutOfMemory;
            }
            else if (OpcUa_IsGood(status))
            {
                auto* copy = static_cast<OpcUa_Byte*>(OpcUa_Memory_Alloc(sent.EndOfData));
                if (copy == nullptr)
                {
                    OpcUa_Memory_Free(node);
                    status = OpcUa_BadOutOfMemory;
                }
                else
                {
                    std::memcpy(copy, sent.Data, sent.EndOfData);
                    (void)OpcUa_Buffer_Initialize(&node->Buffer, copy, sent.EndOfData, sent.EndOfData, 0, OpcUa_True);
                    node->Buffer.Position = sent.Position;
                    node->pNext = nullptr;
                    // Appending at the tail keeps queued data in the order in which it must go
                    // out.
                    OpcUa_BufferList** tail = &tcp->pSendQueue;
                    while (*tail != nullptr)
                    {
                        tail = &(*tail)->pNext;
                    }
                    *tail = node;
                }
            }
            else
            {
                OpcUa_Memory_Free(node);
            }
        }
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_TcpStream_Close(stream);
        if (status == OpcUa_BadInvalidState)
        {
            status = OpcUa_Good;
        }
    }
    // The stream is deleted on every path, including failed encodes and failed queueing.
    OpcUa_TcpStream_Delete(&stream);
    return status;
}

// Reads the Acknowledge fields in the same order as Hello. It is dropped with Bad, and no
// notification, unless the state is Connecting and the Hello has left the queue.
OpcUa_StatusCode ProcessAcknowledge(OpcUa_TcpConnection* tcp, OpcUa_InputStream* stream)
{
    bool acceptable = false;
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        acceptable = tcp->ConnectionState == OpcUa_TcpConnectionState_Connecting && tcp->pSendQueue == nullptr;
    }
    if (!acceptable)
    {
        return OpcUa_Bad;
    }
    OpcUa_UInt32 version = 0, receive = 0, send = 0, maxMessage = 0, maxChunks = 0;
    OpcUa_StatusCode status = OpcUa_UInt32_BinaryDecode(&version, stream);
    if (OpcUa_IsGood(status))
    {
        // The peer's protocol version is taken as it is, without comparison to the one requested.
        tcp->uProtocolVersion = version;
        status = OpcUa_UInt32_BinaryDecode(&receive, stream);
    }
    if (OpcUa_IsGood(status))
    {
        // Sizes below the minimum would leave no room for a chunk's headers
        // and footer (and 0 would divide by zero above us).
        if (receive > tcp->ReceiveBufferSize || receive < OpcUa_TcpConnection_MinBufferSize)
        {
            status = OpcUa_BadConnectionRejected;
        }
        else
        {
            tcp->ReceiveBufferSize = receive;
            status = OpcUa_UInt32_BinaryDecode(&send, stream);
        }
    }
    if (OpcUa_IsGood(status))
    {
        if (send > tcp->SendBufferSize || send < OpcUa_TcpConnection_MinBufferSize)
        {
            status = OpcUa_BadConnectionRejected;
        }
        else
        {
            tcp->SendBufferSize = send;
            status = OpcUa_UInt32_BinaryDecode(&maxMessage, stream);
        }
    }
    if (OpcUa_IsGood(status))
    {
        // Only a smaller limit is accepted. Example: ours 65536, peer 32768 gives 32768; peer
        // 131072 leaves 65536.
        if (maxMessage <= tcp->MaxMessageSize)
        {
            tcp->MaxMessageSize = maxMessage;
        }
        status = OpcUa_UInt32_BinaryDecode(&maxChunks, stream);
    }
    if (OpcUa_IsGood(status))
    {
        // An own count of 0 means no limit and takes whatever the peer sends. Example: ours 0,
        // peer 16 gives 16; ours 8, peer 16 keeps 8.
        if (maxChunks <= tcp->MaxChunkCount || tcp->MaxChunkCount == 0)
        {
            tcp->MaxChunkCount = maxChunks;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "Set:       SB:%u RB:%u\n", tcp->SendBufferSize, tcp->ReceiveBufferSize);
    }
    {
        // Connected is set and the Connect event is sent whatever the status, so a rejected or
        // undecodable Acknowledge reaches the owner only as that event's status.
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        tcp->ConnectionState = OpcUa_TcpConnectionState_Connected;
    }
    Notify(tcp, OpcUa_ConnectionEvent_Connect, nullptr, status);
    return status;
}

// Handles Error and SecureChannel messages. An Error message moves the state to Error and raises
// UnexpectedError, unless its body fails to decode. A SecureChannel chunk is handed to the owner
// as a partial, final or aborted response, while CurrentChunk counts the partial chunks of the
// current message.
OpcUa_StatusCode ProcessResponse(OpcUa_TcpConnection* tcp, OpcUa_InputStream** ppStream)
{
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(*ppStream);
    if (in->MessageType == OpcUa_TcpStream_MessageType_Error)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpConnection_ProcessResponse: Error Message!\n");
        OpcUa_StatusCode error = OpcUa_Good;
        OpcUa_String reason;
        OpcUa_String_Initialize(&reason);
        OpcUa_StatusCode status = OpcUa_UInt32_BinaryDecode(&error, *ppStream);
        if (OpcUa_IsGood(status))
        {
            // The reason string is limited to the serializer's configured maximum string length.
            status = OpcUa_String_BinaryDecode(&reason, OpcUa_ProxyStubConfiguration.iSerializer_MaxStringLength,
                                               *ppStream);
        }
        if (OpcUa_IsBad(status))
        {
            OpcUa_String_Clear(&reason);
            return status;
        }
        {
            OpcUa_MutexHolder lock(tcp->ReadMutex);
            // SocketCallback still dispatches events in the Error state, so the owner can still
            // receive messages after this.
            tcp->ConnectionState = OpcUa_TcpConnectionState_Error;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpConnection_ProcessResponse: Status 0x%08x!\n", error);
        if (!OpcUa_String_IsEmpty(&reason))
        {
            // The reason is printed with an explicit length of StrSize bytes rather than relying
            // on a terminator.
            int n = static_cast<int>(OpcUa_String_StrSize(&reason));
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpConnection_ProcessResponse: Reason: %*.*s\n", n, n,
                        reason.strContent);
        }
        // An Error message carrying Good must not read as success.
        Notify(tcp, OpcUa_ConnectionEvent_UnexpectedError, nullptr, OpcUa_IsBad(error) ? error : OpcUa_BadUnexpectedError);
        OpcUa_String_Clear(&reason);
        return OpcUa_Good;
    }
    if (in->MessageType != OpcUa_TcpStream_MessageType_SecureChannel)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "ERROR: Message Type %d cannot be handled!\n",
                    static_cast<int>(in->MessageType));
        return OpcUa_BadInternalError;
    }
    OpcUa_ConnectionEvent event;
    if (in->IsAbort)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_TcpConnection_ProcessResponse: Message aborted after %u chunks!\n",
                    tcp->CurrentChunk);
        // An abort or a final chunk ends the message, so the partial-chunk count restarts for the
        // next one.
        tcp->CurrentChunk = 0;
        event = OpcUa_ConnectionEvent_ResponseAbort;
    }
    else if (in->IsFinal)
    {
        tcp->CurrentChunk = 0;
        event = OpcUa_ConnectionEvent_Response;
    }
    else
    {
        tcp->CurrentChunk++;
        event = OpcUa_ConnectionEvent_ResponsePartial;
        // The counter is raised before the test. Example: with MaxChunkCount 4, partials one to
        // three are delivered, while the fourth gives a Response event with BadTcpMessageTooLarge
        // and no stream; ReadEventHandler then deletes that chunk.
        if (tcp->MaxChunkCount != 0 && tcp->CurrentChunk >= tcp->MaxChunkCount)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpConnection_ProcessResponse: Chunk count limit exceeded!\n");
            tcp->CurrentChunk = 0;
            Notify(tcp, OpcUa_ConnectionEvent_Response, nullptr, OpcUa_BadTcpMessageTooLarge);
            return OpcUa_Good;
        }
    }
    (void)OpcUa_TcpStream_SetPosition(*ppStream, 0);
    Notify(tcp, event, ppStream, OpcUa_Good);
    return OpcUa_Good;
}

// The stream being received is no longer the connection's; the caller owns it.
void DetachIncomingStream(OpcUa_TcpConnection* tcp)
{
    OpcUa_MutexHolder lock(tcp->ReadMutex);
    tcp->IncomingStream = nullptr;
}

// IncomingStream lives across read events until a whole message is in. GoodCallAgain keeps it for
// the next event. A failure discards it and breaks the connection. A complete message is detached,
// so the next event starts a new stream, then dispatched by type and deleted unless the callback
// took it.
OpcUa_StatusCode ReadEventHandler(OpcUa_TcpConnection* tcp)
{
    OpcUa_Stream* stream = nullptr;
    void* socket = nullptr;
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        if (tcp->IncomingStream == nullptr)
        {
            // Streams made here use the configured chunk size, whereas
            // OpcUa_TcpConnection_CreateInputStream uses ReceiveBufferSize.
            OpcUa_StatusCode status =
                OpcUa_TcpStream_CreateInput(tcp->Socket, ConfiguredChunkSize(), &tcp->IncomingStream);
            if (OpcUa_IsBad(status))
            {
                return status;
            }
        }
        stream = tcp->IncomingStream;
        // The trace arguments are copied here: Disconnect and Delete change
        // the socket handle under the mutex from other threads.
        socket = static_cast<void*>(tcp->Socket);
    }

    // DataReady runs with ReadMutex released, using the stream pointer copied under it.
    OpcUa_StatusCode status = OpcUa_TcpStream_DataReady(stream);
    if (status == OpcUa_GoodCallAgain)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_TcpConnection_ReadEventHandler: CallAgain result for stream %p on socket %p!\n",
                    static_cast<void*>(stream), socket);
        return OpcUa_Good;
    }
    if (OpcUa_IsBad(status))
    {
        // The stream is detached before it is closed and deleted, so Delete and CreateInputStream
        // never find a deleted stream in IncomingStream.
        DetachIncomingStream(tcp);
        (void)OpcUa_TcpStream_Close(stream);
        OpcUa_TcpStream_Delete(&stream);
        switch (status)
        {
        case OpcUa_BadCommunicationError:
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: OpcUa_BadCommunicationError on socket %p!\n", socket);
            break;
        case OpcUa_BadDecodingError:
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: OpcUa_BadDecodingError on socket %p!\n", socket);
            break;
        case OpcUa_BadDisconnect:
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: OpcUa_BadDisconnect on socket %p!\n", socket);
            break;
        case OpcUa_BadConnectionClosed:
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: OpcUa_BadConnectionClosed on socket %p!\n", socket);
            break;
        default:
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: Bad (%x) status on socket %p!\n", status, socket);
            break;
        }
        (void)HandleDisconnect(tcp);
        // Good is returned because the failure has already reached the owner through
        // HandleDisconnect's notification.
        return OpcUa_Good;
    }
    DetachIncomingStream(tcp);
    OpcUa_TcpInputStream* in = OpcUa_TcpStream_GetInput(stream);
    switch (in->MessageType)
    {
    case OpcUa_TcpStream_MessageType_Acknowledge:
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: MessageType ACKNOWLEDGE\n");
        (void)ProcessAcknowledge(tcp, stream);
        break;
    case OpcUa_TcpStream_MessageType_Error:
    case OpcUa_TcpStream_MessageType_SecureChannel:
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: MessageType MESSAGE\n");
        (void)ProcessResponse(tcp, &stream);
        break;
    default:
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ReadEventHandler: Invalid MessageType (%d)\n",
                    static_cast<int>(in->MessageType));
        break;
    }
    if (stream != nullptr)
    {
        if (OpcUa_TcpInputStream* left = OpcUa_TcpStream_GetInput(stream); left != nullptr && !left->Closed)
        {
            (void)OpcUa_TcpStream_Close(stream);
        }
        OpcUa_Stream_Delete(&stream);
    }
    return OpcUa_Good;
}

// Drains pSendQueue from its head, writing each node from its Position to its EndOfData. When the
// queue is empty, the owner is told SendQueueEmpty and may refill it through AddToSendQueue, in
// which case the loop goes on. Example: 100 bytes left and 60 written: Position advances by 60,
// GoodCallAgain is returned, and the next write event sends the last 40.
OpcUa_StatusCode WriteEventHandler(OpcUa_TcpConnection* tcp)
{
    for (;;)
    {
        if (tcp->pSendQueue == nullptr)
        {
            Notify(tcp, OpcUa_ConnectionEvent_SendQueueEmpty, nullptr, OpcUa_Good);
            // The queue is checked again because the SendQueueEmpty callback may have queued more
            // data.
            if (tcp->pSendQueue == nullptr)
            {
                return OpcUa_Good;
            }
        }
        OpcUa_BufferList* node = tcp->pSendQueue;
        OpcUa_UInt32 left = node->Buffer.EndOfData - node->Buffer.Position;
        OpcUa_Int32 written = 0;
        if (left > 0)
        {
            OpcUa_Socket socket = nullptr;
            {
                OpcUa_MutexHolder lock(tcp->ReadMutex);
                socket = tcp->Socket;
            }
            written = socket != nullptr
                          ? OpcUa_P_Socket_Write(socket, node->Buffer.Data + node->Buffer.Position, left, OpcUa_False)
                          : -1;
            // A write error, or a socket already cleared by a disconnect, breaks the connection
            // with a notifying Disconnect.
            if (written < 0)
            {
                (void)OpcUa_TcpConnection_Disconnect(tcp->Connection, OpcUa_True);
                return OpcUa_BadDisconnect;
            }
            // Nothing was accepted, so the node stays at the head and waits for the next write
            // event.
            if (written == 0)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpListener_WriteEventHandler: no data sent\n");
                return OpcUa_GoodCallAgain;
            }
            node->Buffer.Position += static_cast<OpcUa_UInt32>(written);
            if (static_cast<OpcUa_UInt32>(written) < left)
            {
                return OpcUa_GoodCallAgain;
            }
        }
        // A node with nothing left, including one that was empty from the start, is unlinked and
        // freed without a write.
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpListener_WriteEventHandler: data sent!\n");
        tcp->pSendQueue = node->pNext;
        OpcUa_Buffer_Clear(&node->Buffer);
        OpcUa_Memory_Free(node);
    }
}

// The Error state is kept, but the socket is shut down in every state. Unlike HandleDisconnect,
// this notifies on each call, always with BadCommunicationError.
OpcUa_StatusCode ExceptEventHandler(OpcUa_TcpConnection* tcp)
{
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        if (tcp->ConnectionState == OpcUa_TcpConnectionState_Connecting ||
            tcp->ConnectionState == OpcUa_TcpConnectionState_Connected)
        {
            tcp->ConnectionState = OpcUa_TcpConnectionState_Disconnected;
        }
        if (tcp->Socket != nullptr)
        {
            (void)OpcUa_P_Socket_Shutdown(tcp->Socket);
            tcp->Socket = nullptr;
        }
    }
    Notify(tcp, OpcUa_ConnectionEvent_UnexpectedError, nullptr, OpcUa_BadCommunicationError);
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_TcpConnection_Create(OpcUa_Connection** ppConnection)
{
    OpcUa_ReturnErrorIfArgumentNull(ppConnection);
    *ppConnection = nullptr;
    // Two allocations: the private record and the public connection, linked later through Handle.
    // Zeroing leaves every pointer null and the send queue empty.
    auto* tcp = static_cast<OpcUa_TcpConnection*>(OpcUa_Memory_Alloc(sizeof(OpcUa_TcpConnection)));
    OpcUa_ReturnErrorIfAllocFailed(tcp);
    std::memset(tcp, 0, sizeof(*tcp));
    auto* connection = static_cast<OpcUa_Connection*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Connection)));
    if (connection == nullptr)
    {
        OpcUa_Memory_Free(tcp);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(connection, 0, sizeof(*connection));
    tcp->SanityCheck = OpcUa_TcpConnection_SanityCheck;
    tcp->ConnectionState = OpcUa_TcpConnectionState_Disconnected;
    // These are the sizes Hello requests. ProcessAcknowledge may only lower them.
    tcp->ReceiveBufferSize = ConfiguredChunkSize();
    tcp->SendBufferSize = ConfiguredChunkSize();
    OpcUa_Int32 maxMessage = OpcUa_ProxyStubConfiguration.iTcpTransport_MaxMessageLength;
    tcp->MaxMessageSize = maxMessage > 0 ? static_cast<OpcUa_UInt32>(maxMessage) : OpcUa_Default_TcpTransport_MaxMessageLength;
    OpcUa_Int32 maxChunks = OpcUa_ProxyStubConfiguration.iTcpTransport_MaxChunkCount;
    // 0 stands for no chunk limit, both in ProcessAcknowledge and in ProcessResponse's chunk
    // count.
    tcp->MaxChunkCount = maxChunks > 0 ? static_cast<OpcUa_UInt32>(maxChunks) : 0;
    tcp->Connection = connection;
    OpcUa_String_Initialize(&tcp->sURL);
    OpcUa_StatusCode status = OpcUa_Mutex_Create(&tcp->ReadMutex);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_SocketManager_Create(&tcp->SocketManager, 1, 0);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Mutex_Delete(&tcp->ReadMutex);
        OpcUa_Memory_Free(connection);
        OpcUa_Memory_Free(tcp);
        return status;
    }
    // Handle is set only after every step has succeeded, so a failed Create leaves nothing that
    // GetTcp accepts.
    connection->Handle = tcp;
    connection->Connect = OpcUa_TcpConnection_Connect;
    connection->Disconnect = OpcUa_TcpConnection_Disconnect;
    connection->BeginSendRequest = OpcUa_TcpConnection_BeginSendRequest;
    connection->EndSendRequest = OpcUa_TcpConnection_EndSendRequest;
    connection->AbortSendRequest = OpcUa_TcpConnection_AbortSendRequest;
    connection->GetReceiveBufferSize = OpcUa_TcpConnection_GetReceiveBufferSize;
    connection->Delete = OpcUa_TcpConnection_Delete;
    connection->AddToSendQueue = OpcUa_TcpConnection_AddToSendQueue;
    *ppConnection = connection;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_TcpConnection_Connect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                             OpcUa_ConnectSecurityParameters*, OpcUa_UInt32,
                                             OpcUa_Connection_PfnOnNotify* pfnCallback, OpcUa_Void* pCallbackData)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    // The Connect slot check rejects a connection whose slots are not this TCP implementation's.
    if (tcp == nullptr || sUrl == nullptr || pfnCallback == nullptr ||
        pConnection->Connect != OpcUa_TcpConnection_Connect)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (OpcUa_String_StrSize(sUrl) > OpcUa_TcpStream_MaxEndpointUrlLength)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Returns GoodCompletesAsynchronously once the socket request is issued. Success is later
    // reported by the Connect event that ProcessAcknowledge raises after the connect event and
    // Hello. On failure, the state returns to Disconnected without a notification.
    OpcUa_MutexHolder lock(tcp->ReadMutex);
    tcp->NotifyCallback = pfnCallback;
    tcp->CallbackData = pCallbackData;
    tcp->ConnectionState = OpcUa_TcpConnectionState_Connecting;
    // The stored URL is what SendHello writes into the Hello.
    OpcUa_StatusCode status = OpcUa_String_StrnCpy(&tcp->sURL, sUrl, OpcUa_String_All);
    OpcUa_Socket socket = nullptr;
    if (OpcUa_IsGood(status))
    {
        // pConnection is the data that SocketCallback later receives as pData.
        status = OpcUa_P_SocketManager_CreateClient(tcp->SocketManager, OpcUa_String_GetRawString(&tcp->sURL), 0,
                                                    nullptr, nullptr, nullptr, OpcUa_TcpConnection_SocketCallback,
                                                    nullptr, pConnection, &socket);
    }
    if (OpcUa_IsBad(status))
    {
        tcp->ConnectionState = OpcUa_TcpConnectionState_Disconnected;
        return status;
    }
    tcp->Socket = socket;
    return OpcUa_GoodCompletesAsynchronously;
}

// Only a Connecting or Connected connection can be disconnected, so the Error and Disconnected
// states give BadInvalidState. With bNotify set, the owner gets a Disconnect event with Good,
// unlike the BadDisconnect that HandleDisconnect and Delete send.
OpcUa_StatusCode OpcUa_TcpConnection_Disconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    OpcUa_ReturnErrorIfArgumentNull(tcp);
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        if (tcp->ConnectionState != OpcUa_TcpConnectionState_Connecting &&
            tcp->ConnectionState != OpcUa_TcpConnectionState_Connected)
        {
            return OpcUa_BadInvalidState;
        }
        tcp->ConnectionState = OpcUa_TcpConnectionState_Disconnected;
        if (tcp->Socket != nullptr)
        {
            (void)OpcUa_P_Socket_Shutdown(tcp->Socket);
            tcp->Socket = nullptr;
        }
    }
    if (bNotify)
    {
        Notify(tcp, OpcUa_ConnectionEvent_Disconnect, nullptr, OpcUa_Good);
    }
    return OpcUa_Good;
}

// Each request gets an output stream on the current socket, with the negotiated send buffer size
// as its chunk length and the negotiated chunk limit. The caller owns it until EndSendRequest or
// AbortSendRequest.
OpcUa_StatusCode OpcUa_TcpConnection_BeginSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    if (tcp == nullptr || ppOutputStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppOutputStream = nullptr;
    OpcUa_MutexHolder lock(tcp->ReadMutex);
    if (tcp->ConnectionState != OpcUa_TcpConnectionState_Connected)
    {
        return OpcUa_BadConnectionClosed;
    }
    return OpcUa_TcpStream_CreateOutput(tcp->Socket, OpcUa_TcpStream_MessageType_SecureChannel, nullptr,
                                        tcp->SendBufferSize, OpcUa_TcpConnection_ConnectionDisconnectCB, pConnection,
                                        tcp->MaxChunkCount, ppOutputStream);
}

// The stream is closed, which sends its last chunk, only while the connection is Connected. It is
// deleted in every case, and BadConnectionClosed is returned otherwise. The timeout and response
// callback arguments are not used.
OpcUa_StatusCode OpcUa_TcpConnection_EndSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream,
                                                    OpcUa_UInt32, OpcUa_Connection_PfnOnResponse*, OpcUa_Void*)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    if (tcp == nullptr || ppOutputStream == nullptr || *ppOutputStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    bool connected = false;
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        connected = tcp->ConnectionState == OpcUa_TcpConnectionState_Connected;
    }
    OpcUa_StatusCode status = OpcUa_BadConnectionClosed;
    if (connected)
    {
        status = OpcUa_Stream_Close(*ppOutputStream);
        if (OpcUa_IsBad(status))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_TcpConnection_EndSendRequest: close failed! 0x%08X \n", status);
        }
    }
    OpcUa_Stream_Delete(ppOutputStream);
    return status;
}

// The status and reason are not used, and the stream is deleted without sending anything. A null
// stream returns Good; a stream with no Handle is left alone and returns BadInvalidArgument.
OpcUa_StatusCode OpcUa_TcpConnection_AbortSendRequest(OpcUa_Connection* pConnection, OpcUa_StatusCode, OpcUa_String*,
                                                      OpcUa_OutputStream** ppOutputStream)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    OpcUa_ReturnErrorIfArgumentNull(tcp);
    if (ppOutputStream != nullptr && *ppOutputStream != nullptr)
    {
        if ((*ppOutputStream)->Handle == nullptr)
        {
            return OpcUa_BadInvalidArgument;
        }
        OpcUa_Stream_Delete(ppOutputStream);
    }
    return OpcUa_Good;
}

// Before the Acknowledge arrives, this is the size Hello requested; after it, the negotiated one.
OpcUa_StatusCode OpcUa_TcpConnection_GetReceiveBufferSize(OpcUa_Connection* pConnection, OpcUa_UInt32* pBufferSize)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    if (tcp == nullptr || pBufferSize == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pBufferSize = tcp->ReceiveBufferSize;
    return OpcUa_Good;
}

// The whole list, which may already be a chain, goes to the tail. WriteEventHandler frees its
// nodes as they are sent, and Delete frees any that remain.
OpcUa_StatusCode OpcUa_TcpConnection_AddToSendQueue(OpcUa_Connection* pConnection, OpcUa_BufferList* pBufferList,
                                                    OpcUa_UInt32)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    OpcUa_ReturnErrorIfArgumentNull(tcp);
    OpcUa_BufferList** tail = &tcp->pSendQueue;
    while (*tail != nullptr)
    {
        tail = &(*tail)->pNext;
    }
    *tail = pBufferList;
    return OpcUa_Good;
}

// Breaks the connection if needed, notifies the owner only when it was Connecting or Connected (an
// Error-state connection is shut down silently), deletes the socket manager, then frees the URL,
// any incoming stream, the send queue, the mutex and both records.
OpcUa_Void OpcUa_TcpConnection_Delete(OpcUa_Connection** ppConnection)
{
    if (ppConnection == nullptr || *ppConnection == nullptr)
    {
        return;
    }
    OpcUa_TcpConnection* tcp = GetTcp(*ppConnection);
    if (tcp == nullptr)
    {
        return;
    }
    bool live = false;
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        live = tcp->ConnectionState == OpcUa_TcpConnectionState_Connecting ||
               tcp->ConnectionState == OpcUa_TcpConnectionState_Connected;
        if (tcp->ConnectionState != OpcUa_TcpConnectionState_Disconnected)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpConnection_Delete: Rude disconnect!\n");
            tcp->ConnectionState = OpcUa_TcpConnectionState_Disconnected;
            if (tcp->Socket != nullptr)
            {
                (void)OpcUa_P_Socket_Shutdown(tcp->Socket);
                tcp->Socket = nullptr;
            }
        }
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_TcpConnection_Delete: Stopping communication.\n");
    }
    if (live)
    {
        // An owner still using us learns that we are gone, before we are.
        Notify(tcp, OpcUa_ConnectionEvent_Disconnect, nullptr, OpcUa_BadDisconnect);
    }
    // By now the state is Disconnected, so a close event that the manager fires while it is being
    // deleted is ignored by SocketCallback. The mutex is released at this point, and
    // SocketCallback takes it.
    OpcUa_SocketManager_Delete(&tcp->SocketManager);
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_TcpConnection_Delete: Communication stopped.\n");
        OpcUa_String_Clear(&tcp->sURL);
        if (tcp->IncomingStream != nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error,
                        "OpcUa_TcpConnection_Delete: INVALID STATE! Active Streams! Internal Error!\n");
            (void)OpcUa_TcpStream_Close(tcp->IncomingStream);
            OpcUa_TcpStream_Delete(&tcp->IncomingStream);
        }
        OpcUa_BufferList_Delete(&tcp->pSendQueue);
    }
    OpcUa_Mutex_Delete(&tcp->ReadMutex);
    // SanityCheck is cleared before the record is freed, so GetTcp rejects the record from here
    // on.
    tcp->SanityCheck = 0;
    OpcUa_Memory_Free(*ppConnection);
    OpcUa_Memory_Free(tcp);
    *ppConnection = nullptr;
}

// pData is the OpcUa_Connection passed to the socket manager in Connect. Events are handled only
// in the Connecting, Connected or Error state. The connect event stores the new socket handle
// before SendHello uses it.
OpcUa_StatusCode OpcUa_TcpConnection_SocketCallback(OpcUa_Socket hSocket, OpcUa_UInt32 uEvent, OpcUa_Void* pData,
                                                    OpcUa_UInt16 nPort, OpcUa_Boolean)
{
    auto* connection = static_cast<OpcUa_Connection*>(pData);
    OpcUa_TcpConnection* tcp = GetTcp(connection);
    if (tcp == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                " * OpcUa_TcpConnection_SocketCallback: Socket(%x), Port(%d), Data(%d), Event(%s)\n",
                OpcUa_Connection_TraceHandle(hSocket), nPort, static_cast<int>(OpcUa_Connection_TraceHandle(pData)),
                OpcUa_Connection_SocketEventName(uEvent));
    OpcUa_TcpConnectionState state = OpcUa_TcpConnectionState_Disconnected;
    {
        OpcUa_MutexHolder lock(tcp->ReadMutex);
        state = tcp->ConnectionState;
        if (uEvent == OPCUA_SOCKET_CONNECT_EVENT && state == OpcUa_TcpConnectionState_Connecting)
        {
            tcp->Socket = hSocket;
        }
    }
    if (state != OpcUa_TcpConnectionState_Connecting && state != OpcUa_TcpConnectionState_Connected &&
        state != OpcUa_TcpConnectionState_Error)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, " * OpcUa_TcpConnection_SocketCallback: Ignoring Socket(%x) Event(%s) due state %u!\n",
                    OpcUa_Connection_TraceHandle(hSocket), OpcUa_Connection_SocketEventName(uEvent),
                    static_cast<OpcUa_UInt32>(state));
        return OpcUa_Good;
    }
    OpcUa_StatusCode status = OpcUa_Good;
    switch (uEvent)
    {
    case OPCUA_SOCKET_READ_EVENT: status = ReadEventHandler(tcp); break;
    case OPCUA_SOCKET_WRITE_EVENT: status = WriteEventHandler(tcp); break;
    case OPCUA_SOCKET_EXCEPT_EVENT: status = ExceptEventHandler(tcp); break;
    case OPCUA_SOCKET_CONNECT_EVENT:
        // A Hello that cannot be sent or queued breaks the connection at once.
        status = SendHello(tcp, hSocket);
        if (OpcUa_IsBad(status))
        {
            (void)HandleDisconnect(tcp);
        }
        break;
    case OPCUA_SOCKET_CLOSE_EVENT:
        // The manager closed the socket under us (its deletion, or a peer
        // gone between events): the connection is broken.
        status = HandleDisconnect(tcp);
        break;
    default: break;
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_TcpConnection_SocketCallback: Handler returned error 0x%08X!\n", status);
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, " * OpcUa_TcpConnection_SocketCallback: Event Handler returned.\n");
    return status;
}

// Fails with BadInvalidState while a message is already being received. *ppStream is set to
// IncomingStream even when creation fails. The stream stays in IncomingStream, where
// ReadEventHandler continues filling it.
OpcUa_StatusCode OpcUa_TcpConnection_CreateInputStream(OpcUa_Connection* pConnection, OpcUa_InputStream** ppStream)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    if (tcp == nullptr || ppStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppStream = nullptr;
    OpcUa_MutexHolder lock(tcp->ReadMutex);
    if (tcp->IncomingStream != nullptr)
    {
        return OpcUa_BadInvalidState; // a chunk is already being received
    }
    const OpcUa_UInt32 size = tcp->ReceiveBufferSize != 0 ? tcp->ReceiveBufferSize : ConfiguredChunkSize();
    OpcUa_StatusCode status = OpcUa_TcpStream_CreateInput(tcp->Socket, size, &tcp->IncomingStream);
    *ppStream = tcp->IncomingStream;
    return status;
}

// The socket argument is not used; the break is handled like any other, with at most one
// notification.
OpcUa_StatusCode OpcUa_TcpConnection_DisconnectEventHandler(OpcUa_Connection* pConnection, OpcUa_Socket)
{
    OpcUa_TcpConnection* tcp = GetTcp(pConnection);
    OpcUa_ReturnErrorIfArgumentNull(tcp);
    return HandleDisconnect(tcp);
}

// Registered with the TCP streams made in SendHello and BeginSendRequest, whose data is the
// OpcUa_Connection; a handle that GetTcp rejects is ignored.
OpcUa_Void OpcUa_TcpConnection_ConnectionDisconnectCB(OpcUa_Void* pConnection)
{
    OpcUa_TcpConnection* tcp = GetTcp(static_cast<OpcUa_Connection*>(pConnection));
    if (tcp == nullptr)
    {
        return;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_TcpConnection_ConnectionDisconnectCB: Connection %p is being reported as broken!\n",
                pConnection);
    (void)HandleDisconnect(tcp);
}
