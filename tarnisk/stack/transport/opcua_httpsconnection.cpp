// The HTTPS connection: a pool of ten request slots over TLS (or plain)
// sockets, keep-alive, certificate checks and a request watchdog.
#include "opcua_httpsconnection.h"

#include <strings.h>

#include <cstring>
#include <initializer_list>

#include "opcua_httpsstream.h"
#include "opcua_memory.h"
#include "opcua_mutex.h"
#include "opcua_p_socket.h"
#include "opcua_p_utilities.h"
#include "opcua_timer.h"
#include "opcua_trace.h"

namespace {

// Marker stored in every live private record and zeroed by Delete; Handle rejects a record that
// does not carry it.
constexpr OpcUa_UInt32 kCheck = 0x3C439750;
// Period of the watchdog timer in ms. Timeouts are checked once per period, so a request may end
// up to one period after its timeout.
constexpr OpcUa_UInt32 kWatchdogMs = 1000;
// Fixed headers of every request; the Host and OPCUA-SecurityPolicy headers are added per request
// in HttpsBeginSendRequest.
constexpr const OpcUa_CharA* kHeaders =
    "User-Agent: OPC-UA-HTTPS-API/0.1\r\nConnection: keep-alive\r\nContent-Type: application/octet-stream\r\n";

struct HttpsConnection;

// One slot of the pool: an HTTP connection and the request it carries. Free has no socket.
// Reserved has a stream but no socket yet. Connecting has a socket being opened, with the request
// sent on the connect event. Building means the owner still writes on a connected socket. Waiting
// means the request was sent and the response is awaited. Idle is a connected, unused socket that
// can be reused.
struct Request
{
    HttpsConnection*                Connection;
    // Position in Requests; it indexes the completion arrays, so each slot has its own entry.
    OpcUa_UInt32                    Index;
    OpcUa_UInt32                    State;
    // NULL when no connection is open; OnSocketEvent compares it with the event's socket to drop
    // events of an older socket.
    OpcUa_Socket                    Socket;
    // Response being parsed. It is created on the first read event and kept across partial reads
    // (GoodCallAgain).
    OpcUa_InputStream*              InputStream;
    // Request stream handed out by BeginSendRequest; EndSendRequest and AbortSendRequest find the
    // slot again by this pointer.
    OpcUa_OutputStream*             OutputStream;
    // Tick taken in EndSendRequest; the watchdog measures Timeout from here using modulo-2^32
    // subtraction.
    OpcUa_UInt32                    StartTick;
    // In ms; both 0 and 0xFFFFFFFF mean the request never times out.
    OpcUa_UInt32                    Timeout;
    // Set by EndSendRequest. A non-NULL value means a completion is owed; it is cleared when
    // taken, so it runs at most once.
    OpcUa_Connection_PfnOnResponse* Callback;
    OpcUa_Void*                     CallbackData;
    OpcUa_Boolean                   Notify; // a connect event is owed to the owner
    // Bytes the socket did not accept yet; the write handler sends them in order.
    OpcUa_BufferList*               SendQueue;
};

// Private record behind OpcUa_Connection::Handle, allocated and zeroed by Create.
struct HttpsConnection
{
    // Holds kCheck while the record lives.
    OpcUa_UInt32                  Check;
    // The public record, passed as the connection argument to every callback.
    OpcUa_Connection*             Owner;
    // Set by Connect before any socket exists and never changed while
    // sockets live, so the network thread reads them without the mutex.
    OpcUa_Connection_PfnOnNotify* NotifyCallback;
    OpcUa_Void*                   NotifyData;
    // Guards every slot, the strings and the policy flag. Completions and notifications are run
    // only after it is released.
    OpcUa_Mutex                   Mutex;
    // Full endpoint URL, handed to the socket manager for each new connection.
    OpcUa_String                  Url;
    // Host part of the URL, used for the Host header; Path is the request target, "/" when the URL
    // has none. Both come from OpcUa_HttpsConnection_ParseUrl.
    OpcUa_String                  Host;
    OpcUa_String                  Path;
    // Copy of the policy URI given to Connect.
    OpcUa_String                  PolicyUri;
    // False when Connect got no policy URI, or after Disconnect; BeginSendRequest then refuses
    // with BadInvalidArgument.
    OpcUa_Boolean                 HavePolicy;
    // Timer that times out requests; its kill callback ends pending requests with BadDisconnect.
    OpcUa_Timer                   Watchdog;
    // Socket manager created for this connection and sized to the pool; its socket callbacks drive
    // the event handlers below.
    OpcUa_SocketManager           Manager;
    OpcUa_ByteString*             ClientCertificate; // kept, not used
    // Borrowed from Connect's security parameters and handed to each new client socket.
    OpcUa_PkiConfiguration*       PkiConfig;
    // The fixed pool; its size bounds the number of concurrent requests and sets the size of the
    // completion arrays.
    Request                       Requests[OpcUa_HttpsConnection_MaxRequests];
};

// A completion taken from a slot, made after the mutex is released.
struct Completion
{
    OpcUa_Connection_PfnOnResponse* Callback = nullptr;
    OpcUa_Void*                     Data = nullptr;
    OpcUa_StatusCode                Status = OpcUa_Good;

    // Moves the slot's callback and data into this record and clears them in the slot, so an owed
    // completion leaves the slot only once.
    void Take(Request* r, OpcUa_StatusCode status)
    {
        Callback = r->Callback;
        Data = r->CallbackData;
        Status = status;
        r->Callback = nullptr;
        r->CallbackData = nullptr;
    }
    // Does nothing for an empty record. Callers run it with the mutex released, so a callback that
    // calls back into the connection does not meet the held mutex.
    void Run(OpcUa_Connection* owner, OpcUa_InputStream** ppStream = nullptr) const
    {
        if (Callback != nullptr)
        {
            (void)Callback(owner, Data, Status, ppStream);
        }
    }
};

// Returns the private record only when it carries kCheck; a record without the marker gives NULL,
// and every operation then refuses.
HttpsConnection* Handle(OpcUa_Connection* c)
{
    if (c == nullptr || c->Handle == nullptr)
    {
        return nullptr;
    }
    auto* h = static_cast<HttpsConnection*>(c->Handle);
    return h->Check == kCheck ? h : nullptr;
}

// Raises a connection-level event with no stream and no event data; NotifyCallback is read without
// the mutex, as its field comment allows.
void Notify(HttpsConnection* c, OpcUa_ConnectionEvent event, OpcUa_StatusCode status)
{
    if (c->NotifyCallback != nullptr)
    {
        (void)c->NotifyCallback(c->Owner, c->NotifyData, event, nullptr, nullptr, status);
    }
}

// Closes the slot's connection and returns it to the pool (mutex held).
// The pending completion, if any, is handed to `completion`.
void FreeSlot(Request* r, OpcUa_StatusCode status, Completion* completion)
{
    // The socket is shut down and forgotten; later events of that socket are then dropped by
    // OnSocketEvent, because the slot is Free or holds another socket.
    if (r->Socket != nullptr)
    {
        (void)OpcUa_P_Socket_Shutdown(r->Socket);
        r->Socket = nullptr;
    }
    // The slot's own streams and unsent queue go with its connection.
    OpcUa_Stream_Delete(&r->OutputStream);
    OpcUa_Stream_Delete(&r->InputStream);
    OpcUa_BufferList_Delete(&r->SendQueue);
    r->State = OpcUa_HttpsConnectionRequest_Free;
    // Without a completion record (the EndSendRequest failure path, Delete) the callback is
    // dropped unrun; either way the slot ends with no callback.
    if (completion != nullptr && r->Callback != nullptr)
    {
        completion->Take(r, status);
    }
    r->Callback = nullptr;
    r->CallbackData = nullptr;
}


OpcUa_StatusCode CreateSocket(HttpsConnection* c, Request* r)
{
    // Opens a client connection to the stored URL with the slot as callback data, so socket and
    // certificate events find their slot; r->Socket receives the new socket.
    return OpcUa_P_SocketManager_CreateClient(c->Manager, OpcUa_String_GetRawString(&c->Url), 0, nullptr, nullptr,
                                              c->PkiConfig, OpcUa_HttpsConnection_SocketCallback,
                                              OpcUa_HttpsConnection_CertificateCallback, r, &r->Socket);
}

// Makes `list` the slot's send queue, or appends it behind what waits there
// (mutex held).
void AddToSendQueue(Request* r, OpcUa_BufferList* list)
{
    // An empty queue simply becomes the list; otherwise the list goes behind the last node, so
    // bytes leave in the order they were queued.
    if (r->SendQueue == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnectionRequest_AddToSendQueue: Set buffer list of request 0x%08X connection 0x%08X to 0x%08X.\n",
                    OpcUa_Connection_TraceHandle(r), OpcUa_Connection_TraceHandle(r->Socket),
                    OpcUa_Connection_TraceHandle(list));
        r->SendQueue = list;
        return;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                "OpcUa_HttpsConnectionRequest_AddToSendQueue: Append buffer list 0x%08X to request 0x%08X connection 0x%08X.\n",
                OpcUa_Connection_TraceHandle(list), OpcUa_Connection_TraceHandle(r),
                OpcUa_Connection_TraceHandle(r->Socket));
    // Walks to the last node; the appended list keeps its own chain behind it.
    OpcUa_BufferList* tail = r->SendQueue;
    while (tail->pNext != nullptr)
    {
        tail = tail->pNext;
    }
    tail->pNext = list;
}

// Appends the unsent buffers of a stream whose send would block to the
// slot's queue, one element per buffer (mutex held).
OpcUa_StatusCode QueueStreamBuffers(Request* r, OpcUa_OutputStream* stream)
{
    for (;;)
    {
        // Each buffer is detached into its own zeroed node. BadNoData marks the end of the
        // stream's buffers and is the normal way out of the loop.
        auto* node = static_cast<OpcUa_BufferList*>(OpcUa_Memory_Alloc(sizeof(OpcUa_BufferList)));
        OpcUa_ReturnErrorIfAllocFailed(node);
        std::memset(node, 0, sizeof(*node));
        OpcUa_StatusCode status = OpcUa_Stream_DetachBuffer(stream, &node->Buffer, nullptr);
        if (status == OpcUa_BadNoData)
        {
            OpcUa_Memory_Free(node);
            return OpcUa_Good;
        }
        // On a failure, nodes already queued stay queued; only the current node, which holds no
        // buffer, is freed.
        if (OpcUa_IsBad(status))
        {
            OpcUa_Memory_Free(node);
            return status;
        }
        AddToSendQueue(r, node);
    }
}

// Sends the slot's output stream on its socket: what the socket does not
// take now is queued before the mutex is released, so the write handler
// (which takes the same mutex) always finds it. The stream is deleted.
OpcUa_StatusCode SendRequest(Request* r)
{
    // The slot gives up the stream before sending, so a later FreeSlot does not delete it again;
    // it is deleted at the end of this function on every path.
    OpcUa_OutputStream* stream = r->OutputStream;
    r->OutputStream = nullptr;
    // Binds the stream to the current socket; a stream created while its slot was Free was made
    // without a socket.
    OpcUa_StatusCode status = OpcUa_HttpsStream_SetSocket(stream, r->Socket);
    if (OpcUa_IsGood(status))
    {
        // Set before the close, so a would-block result leaves the slot Waiting with the rest
        // queued for the write handler.
        r->State = OpcUa_HttpsConnectionRequest_Waiting;
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_EndSendRequest: sending request 0x%p on connection 0x%p.\n",
                    static_cast<void*>(stream), static_cast<void*>(r->Socket));
        // Closing flushes the stream to the socket. BadWouldBlock means the socket took only part
        // of it; the remaining buffers are then queued, and the send does not fail.
        status = OpcUa_Stream_Close(stream);
        if (status == OpcUa_BadWouldBlock)
        {
            status = QueueStreamBuffers(r, stream);
        }
    }
    OpcUa_Stream_Delete(&stream);
    return status;
}

// ---- Event handlers (network thread, mutex taken inside) --------------------------

void ConnectEventHandler(HttpsConnection* c, Request* r, OpcUa_Socket socket)
{
    // Connect event. A slot without a stream becomes an Idle connection. A Connecting slot sends
    // the request buffered by EndSendRequest. A slot whose stream is still being written gets the
    // socket for that stream and becomes Building.
    Completion completion;
    bool notify = false;
    OpcUa_StatusCode status = OpcUa_Good;
    {
        OpcUa_MutexHolder lock(c->Mutex);
        // The event's socket becomes the slot's socket, so later events of this socket pass the
        // stale check in OnSocketEvent.
        r->Socket = socket;
        if (r->OutputStream == nullptr)
        {
            r->State = OpcUa_HttpsConnectionRequest_Idle;
        }
        else if (r->State == OpcUa_HttpsConnectionRequest_Connecting)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_ConnectEventHandler: Sending buffered request!\n");
            status = SendRequest(r);
            if (OpcUa_IsBad(status))
            {
                OpcUa_Trace(OpcUa_TraceLevel_Error,
                            "OpcUa_HttpsConnection_ConnectEventHandler: could not send request! 0x%08X \n", status);
                // A failed buffered send ends the request at once with the send status; the
                // completion runs after the mutex is released.
                FreeSlot(r, status, &completion);
            }
        }
        else
        {
            r->State = OpcUa_HttpsConnectionRequest_Building;
            (void)OpcUa_HttpsStream_SetSocket(r->OutputStream, socket);
        }
        // The connect event owed since Connect is raised only once, carrying this handler's
        // status: Good unless a buffered send failed.
        if (r->Notify)
        {
            r->Notify = OpcUa_False;
            notify = true;
        }
    }
    // The completion runs before the connect event, and both run outside the mutex.
    completion.Run(c->Owner);
    if (notify)
    {
        Notify(c, OpcUa_ConnectionEvent_Connect, status);
    }
}

// The connection of a slot broke or was refused (mutex held): a request
// being built waits for a new connection, anything else fails now.
void ConnectionLost(HttpsConnection* c, Request* r, OpcUa_StatusCode status, Completion* completion, bool* notify)
{
    (void)c;
    // A Building request loses only its socket and partial input. It drops back to Reserved with
    // its stream kept, so EndSendRequest opens a new connection for it.
    if (r->State == OpcUa_HttpsConnectionRequest_Building)
    {
        if (r->Socket != nullptr)
        {
            (void)OpcUa_P_Socket_Shutdown(r->Socket);
            r->Socket = nullptr;
        }
        (void)OpcUa_HttpsStream_SetSocket(r->OutputStream, nullptr);
        OpcUa_Stream_Delete(&r->InputStream);
        r->State = OpcUa_HttpsConnectionRequest_Reserved;
        return;
    }
    // A slot that still owes the connect event and has no pending request reports the loss as a
    // Bad connect event; a slot with a pending request reports through its completion instead.
    if (r->Notify && r->Callback == nullptr)
    {
        r->Notify = OpcUa_False;
        *notify = true;
    }
    FreeSlot(r, status, completion);
}

void ExceptEventHandler(HttpsConnection* c, Request* r)
{
    // A socket exception ends the slot with BadCommunicationError, through the same path as a
    // broken connection.
    Completion completion;
    bool notify = false;
    {
        OpcUa_MutexHolder lock(c->Mutex);
        // Cleared before ConnectionLost, so neither it nor FreeSlot shuts down a socket the
        // manager closes itself.
        r->Socket = nullptr; // the manager closes it after this event
        ConnectionLost(c, r, OpcUa_BadCommunicationError, &completion, &notify);
    }
    completion.Run(c->Owner);
    if (notify)
    {
        Notify(c, OpcUa_ConnectionEvent_Connect, OpcUa_BadCommunicationError);
    }
}

// Whether a 200 response carries an OPC UA binary body. The media type is
// compared ignoring letter case, on purpose: media types are case-insensitive
// and a server that writes "Application/Octet-Stream" sends the same body.
bool ContentTypeAccepted(OpcUa_InputStream* stream)
{
    OpcUa_String value;
    (void)OpcUa_String_Initialize(&value);
    bool ok = false;
    if (OpcUa_HttpsStream_GetHeader(stream, "Content-Type", OpcUa_False, &value) == OpcUa_Good)
    {
        const OpcUa_CharA* text = OpcUa_String_GetRawString(&value);
        const OpcUa_UInt32 n = OpcUa_String_StrSize(&value);
        // The whole header value must equal one of the two types, so a value with parameters, such
        // as "application/octet-stream; charset=x", is not accepted.
        for (const OpcUa_CharA* accepted : {"application/octet-stream", "application/opcua+uabinary"})
        {
            ok = ok || (text != nullptr && n == std::strlen(accepted) && strncasecmp(text, accepted, n) == 0);
        }
    }
    (void)OpcUa_String_Clear(&value);
    return ok;
}

// Traces what a complete response's Connection header says. Only the trace:
// whether the connection stays is OpcUa_HttpsStream_KeepsConnection's
// decision (HTTP version and the header's tokens).
void TraceConnectionHeader(OpcUa_InputStream* response)
{
    OpcUa_String value;
    (void)OpcUa_String_Initialize(&value);
    // Bad means the lookup failed. Only an exact Good result is inspected; other non-Bad results
    // trace nothing.
    const OpcUa_StatusCode status = OpcUa_HttpsStream_GetHeader(response, "Connection", OpcUa_False, &value);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info,
                    "OpcUa_HttpsConnection_ProcessResponse: Error looking for header \"Connection\"!\n");
    }
    else if (status == OpcUa_Good)
    {
        const OpcUa_CharA* text = OpcUa_String_GetRawString(&value);
        const OpcUa_UInt32 n = OpcUa_String_StrSize(&value);
        // Matches the whole value ignoring case, so a token list such as "keep-alive, Upgrade" is
        // traced as unexpected.
        auto is = [&](const OpcUa_CharA* word) {
            return text != nullptr && n == std::strlen(word) && strncasecmp(text, word, n) == 0;
        };
        if (is("keep-alive"))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_ProcessResponse: Connection keep-alive!\n");
        }
        else if (!is("close"))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_HttpsConnection_ProcessResponse: Connection header with unexpected value!\n");
        }
    }
    (void)OpcUa_String_Clear(&value);
}

// The read handler's trace of a failed response stream, by status.
void TraceReadFailure(OpcUa_InputStream* stream, OpcUa_Socket socket, OpcUa_StatusCode status)
{
    // The parse state is read only for the trace; if that read fails, the trace shows 0.
    OpcUa_UInt32 state = 0;
    (void)OpcUa_HttpsStream_GetParseState(stream, &state);
    void* s = static_cast<void*>(stream);
    void* k = static_cast<void*>(socket);
    const int parse = static_cast<int>(state);
    // Known stream failures get their own trace text; any other Bad status is printed as hex.
    switch (status)
    {
    case OpcUa_BadCommunicationError:
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnection_ReadEventHandler: OpcUa_BadCommunicationError for stream %p on socket %p! (Streamstate %d)\n",
                    s, k, parse);
        break;
    case OpcUa_BadDecodingError:
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnection_ReadEventHandler: OpcUa_BadDecodingError for stream %p on socket %p! (Streamstate %d)\n",
                    s, k, parse);
        break;
    case OpcUa_BadDisconnect:
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnection_ReadEventHandler: OpcUa_BadDisconnect for stream %p on socket %p! (Streamstate %d)\n",
                    s, k, parse);
        break;
    case OpcUa_BadConnectionClosed:
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnection_ReadEventHandler: OpcUa_BadConnectionClosed for stream %p on socket %p! (Streamstate %d)\n",
                    s, k, parse);
        break;
    default:
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnection_ReadEventHandler: Bad (%x) status for stream %p on socket %p! (Streamstate %d)\n",
                    status, s, k, parse);
        break;
    }
}

void ReadEventHandler(HttpsConnection* c, Request* r, OpcUa_Socket socket)
{
    // Read event. It feeds newly readable bytes to the slot's response stream. Once a whole
    // response is parsed, it decides whether the connection stays and completes the request. The
    // response is handed to the callback after the mutex is released, then deleted unless the
    // callback took it.
    Completion completion;
    bool notify = false;
    OpcUa_InputStream* response = nullptr;
    {
        OpcUa_MutexHolder lock(c->Mutex);
        // The response stream is created on the first read and reused for the following reads; a
        // failed creation ends the slot as a lost connection with BadOutOfMemory.
        if (r->InputStream == nullptr &&
            OpcUa_IsBad(OpcUa_HttpsStream_CreateInput(socket, OpcUa_HttpsStream_MessageType_Response, &r->InputStream)))
        {
            ConnectionLost(c, r, OpcUa_BadOutOfMemory, &completion, &notify);
        }
        else
        {
            OpcUa_StatusCode status = OpcUa_HttpsStream_DataReady(r->InputStream);
            // GoodCallAgain means the response is still incomplete; the stream stays in the slot
            // for the next read event.
            if (status == OpcUa_GoodCallAgain)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug,
                            "OpcUa_HttpsConnection_ReadEventHandler: CallAgain result for stream %d on socket %d!\n",
                            static_cast<int>(OpcUa_Connection_TraceHandle(r->InputStream)),
                            static_cast<int>(OpcUa_Connection_TraceHandle(socket)));
            }
            else if (OpcUa_IsBad(status))
            {
                TraceReadFailure(r->InputStream, socket, status);
                // A read or parse failure is handled like a broken connection: a Building slot
                // waits for a new connection, and any other slot ends with this status.
                ConnectionLost(c, r, status, &completion, &notify);
            }
            else if (OpcUa_UInt32 type = 0;
                     OpcUa_HttpsStream_GetMessageType(r->InputStream, &type) != OpcUa_Good ||
                     type != OpcUa_HttpsStream_MessageType_Response)
            {
                // Cannot happen while the stream above is made a response
                // stream; a message of another kind is dropped unanswered.
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_ReadEventHandler: Invalid MessageType (%d)\n",
                            static_cast<int>(type));
                OpcUa_Stream_Delete(&r->InputStream);
            }
            else
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_ReadEventHandler: MessageType RESPONSE\n");
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_ProcessResponse: Response for request 0x%p\n",
                            static_cast<void*>(r));
                // The response is taken out of the slot so FreeSlot below cannot delete it; it is
                // deleted at the end of this handler unless the callback takes it.
                response = r->InputStream;
                r->InputStream = nullptr;
                TraceConnectionHeader(response);
                // The version and the Connection header decide whether the
                // socket stays.
                OpcUa_Boolean keep = OpcUa_False;
                // A failed query counts as close, so the socket is kept only when the stream
                // affirms keep-alive.
                bool close = OpcUa_HttpsStream_KeepsConnection(response, &keep) != OpcUa_Good || !keep;
                if (close)
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_ProcessResponse: Connection close!\n");
                    // FreeSlot shuts the socket and hands over the completion with Good; the HTTP
                    // status replaces that status below.
                    FreeSlot(r, OpcUa_Good, &completion);
                }
                else if (r->SendQueue != nullptr)
                {
                    // An answer before the whole request went out (an early
                    // error): the rest of the request would precede the next
                    // one on this connection, so the connection goes.
                    close = true;
                    FreeSlot(r, OpcUa_Good, &completion);
                }
                else if (r->State == OpcUa_HttpsConnectionRequest_Waiting || r->State == OpcUa_HttpsConnectionRequest_Idle)
                {
                    r->State = OpcUa_HttpsConnectionRequest_Idle;
                }
                // A kept connection still owes the completion; when the slot was freed, FreeSlot
                // already took it.
                if (!close && r->Callback != nullptr)
                {
                    completion.Take(r, OpcUa_Good);
                }
                if (completion.Callback != nullptr)
                {
                    // The completion status comes from the HTTP status: 200 gives Good, and any
                    // other code gives a Bad one from MapHttpStatus (404 gives BadNotFound). A 200
                    // without an accepted Content-Type gives BadEncodingError.
                    OpcUa_UInt32 http = 0;
                    (void)OpcUa_HttpsStream_GetStatusCode(response, &http);
                    completion.Status = OpcUa_HttpsConnection_MapHttpStatus(http);
                    if (completion.Status == OpcUa_Good && !ContentTypeAccepted(response))
                    {
                        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_HttpsConnection_ProcessResponse: content-type missing!\n");
                        completion.Status = OpcUa_BadEncodingError;
                    }
                }
            }
        }
    }
    if (completion.Callback != nullptr)
    {
        // Only a Good completion is given the response stream; a Bad one gets NULL, and the stream
        // is deleted right after.
        completion.Run(c->Owner, completion.Status == OpcUa_Good ? &response : nullptr);
    }
    // Deleted unless the callback took it by setting the reference NULL; it is already NULL when
    // no response was complete.
    OpcUa_Stream_Delete(&response);
    if (notify)
    {
        // Here the owed connect event is always reported as BadCommunicationError, whatever the
        // read status was.
        Notify(c, OpcUa_ConnectionEvent_Connect, OpcUa_BadCommunicationError);
    }
}

// The connection of a slot broke with `status`: the slot's request ends
// with it (or waits for a new connection while it is being built).
OpcUa_StatusCode HandleDisconnect(Request* r, OpcUa_StatusCode status)
{
    // Called by the two public disconnect entry points below, with BadConnectionClosed or
    // BadDisconnect; it always returns Good.
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_HandleDisconnect: request 0x%p!\n", static_cast<void*>(r));
    HttpsConnection* c = r->Connection;
    Completion completion;
    bool notify = false;
    bool awaited = false;
    {
        OpcUa_MutexHolder lock(c->Mutex);
        // Recorded before ConnectionLost, which may hand the callback to the completion, to tell
        // apart three cases: the completion ran, the request was kept for a new connection, or
        // nothing was owed.
        awaited = r->Callback != nullptr;
        ConnectionLost(c, r, status, &completion, &notify);
    }
    if (completion.Callback != nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_HandleDisconnect: notify!\n");
        completion.Run(c->Owner);
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_HandleDisconnect: notify done!\n");
    }
    else if (awaited)
    {
        // A request still being built keeps its callback for its new
        // connection.
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_HandleDisconnect: no notification requested!\n");
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_HandleDisconnect: no notification possible!\n");
    }
    if (notify)
    {
        Notify(c, OpcUa_ConnectionEvent_Connect, status);
    }
    return OpcUa_Good;
}

OpcUa_StatusCode HttpsDisconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify);

OpcUa_StatusCode WriteEventHandler(HttpsConnection* c, Request* r, OpcUa_Socket socket)
{
    // Writes queued buffers in order until the queue is empty, the socket takes nothing, or it
    // takes only part of a buffer. GoodCallAgain is returned while bytes remain. A negative write
    // disconnects the whole transport.
    OpcUa_StatusCode result = OpcUa_Good;
    bool drained = false;
    bool broken = false;
    {
        OpcUa_MutexHolder lock(c->Mutex);
        while (r->SendQueue != nullptr)
        {
            OpcUa_Buffer* b = &r->SendQueue->Buffer;
            // Bytes still to be sent from the head buffer; an empty buffer is not written and is
            // dropped as sent.
            const OpcUa_UInt32 length = b->EndOfData - b->Position;
            // A negative result is read as a broken socket and 0 as a full one; otherwise it is
            // the number of bytes taken.
            OpcUa_Int32 written = length == 0 ? 0 : OpcUa_P_Socket_Write(socket, b->Data + b->Position, length, OpcUa_False);
            if (written < 0)
            {
                broken = true;
                break;
            }
            if (written == 0 && length > 0)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_WriteEventHandler: no data sent\n");
                result = OpcUa_GoodCallAgain;
                break;
            }
            // The element keeps its place: the next write event goes on
            // from there.
            b->Position += static_cast<OpcUa_UInt32>(written);
            // With 1000 bytes queued, Position 0 and 600 bytes written, Position becomes 600,
            // still below EndOfData 1000, so the rest waits for the next event.
            if (b->Position < b->EndOfData)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_WriteEventHandler: data partially sent (%i bytes)!\n",
                            written);
                result = OpcUa_GoodCallAgain;
                break;
            }
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_WriteEventHandler: data sent!\n");
            // A fully sent node is unlinked before it is freed, so OpcUa_BufferList_Delete frees
            // only that node and not the rest of the chain.
            OpcUa_BufferList* node = r->SendQueue;
            r->SendQueue = node->pNext;
            node->pNext = nullptr;
            OpcUa_BufferList_Delete(&node);
            // True only when the last node goes; a queue that was already empty on entry raises no
            // event.
            drained = r->SendQueue == nullptr;
        }
    }
    if (broken)
    {
        // Queued bytes that cannot be written: the whole transport is
        // disconnected (every pending request ends with BadDisconnect) and
        // the owner gets event 3.
        (void)HttpsDisconnect(c->Owner, OpcUa_True);
        // Good is returned because the disconnect has already ended every slot with a socket.
        return OpcUa_Good;
    }
    if (drained)
    {
        // Raised outside the mutex, so the owner can call into the connection from the callback.
        Notify(c, OpcUa_ConnectionEvent_SendQueueEmpty, OpcUa_Good);
        // Nobody can queue behind the owner's back; checked again anyway
        // under the mutex before the write registration ends.
        {
            OpcUa_MutexHolder lock(c->Mutex);
            if (r->SendQueue != nullptr)
            {
                result = OpcUa_GoodCallAgain;
            }
        }
    }
    return result;
}

OpcUa_StatusCode OnSocketEvent(OpcUa_Socket hSocket, OpcUa_UInt32 uEvent, OpcUa_Void* pData, OpcUa_UInt16 nPort)
{
    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                " * OpcUa_HttpsConnection_SocketCallback: Socket(0x%08x), Port(%d), Data(0x%08x), Event(%s)\n",
                OpcUa_Connection_TraceHandle(hSocket), nPort, OpcUa_Connection_TraceHandle(pData),
                OpcUa_Connection_SocketEventName(uEvent));
    // pData is the slot that CreateSocket registered; the owning record is reached through the
    // slot's back pointer.
    auto* r = static_cast<Request*>(pData);
    HttpsConnection* c = r->Connection;
    OpcUa_UInt32 state = OpcUa_HttpsConnectionRequest_Free;
    bool stale = true;
    {
        OpcUa_MutexHolder lock(c->Mutex);
        state = r->State;
        // A free slot has no socket; a slot that holds another socket gets no
        // events of an old one.
        stale = state == OpcUa_HttpsConnectionRequest_Free || (r->Socket != nullptr && r->Socket != hSocket);
    }
    if (stale)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    " * OpcUa_HttpsConnection_SocketCallback: Ignoring Socket(0x%08x) Event(%s) due state %u!\n",
                    OpcUa_Connection_TraceHandle(hSocket), OpcUa_Connection_SocketEventName(uEvent), state);
        return OpcUa_Good;
    }
    // Any event not listed below is acknowledged with Good and no action.
    switch (uEvent)
    {
    case OPCUA_SOCKET_CONNECT_EVENT:
        ConnectEventHandler(c, r, hSocket);
        return OpcUa_Good;
    case OPCUA_SOCKET_READ_EVENT:
        ReadEventHandler(c, r, hSocket);
        return OpcUa_Good;
    case OPCUA_SOCKET_WRITE_EVENT:
        // Only the flag bits are cleared, so a GoodCallAgain result still reaches the socket
        // manager.
        return OpcUa_StatusCode_Success(WriteEventHandler(c, r, hSocket));
    case OPCUA_SOCKET_EXCEPT_EVENT:
        ExceptEventHandler(c, r);
        return OpcUa_Good;
    default:
        return OpcUa_Good;
    }
}

OpcUa_StatusCode OnCertificate(OpcUa_Void* pData, OpcUa_ByteString* pCertificate, OpcUa_StatusCode uVerification)
{
    if (pData == nullptr || pCertificate == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // The callback set by Connect decides on the certificate given the verification result; its
    // answer, with flag bits cleared, goes back to the socket layer.
    HttpsConnection* c = static_cast<Request*>(pData)->Connection;
    if (c->NotifyCallback == nullptr)
    {
        return OpcUa_Good; // refuses a failed verification, accepts after it
    }
    return OpcUa_StatusCode_Success(c->NotifyCallback(c->Owner, c->NotifyData, OpcUa_ConnectionEvent_VerifyCertificate,
                                                      nullptr, pCertificate, uVerification));
}

// ---- Watchdog (timer thread) ----------------------------------------------------------

OpcUa_StatusCode WatchdogTimerCallback(OpcUa_Void* pData, OpcUa_Timer, OpcUa_UInt32)
{
    // Runs on the timer thread with the public record as data; when Handle finds no valid record,
    // nothing is done.
    auto* owner = static_cast<OpcUa_Connection*>(pData);
    HttpsConnection* c = Handle(owner);
    if (c == nullptr)
    {
        return OpcUa_Good;
    }
    // One completion entry per slot, indexed by Index, so every timed-out request is completed
    // after the mutex is released.
    Completion due[OpcUa_HttpsConnection_MaxRequests];
    {
        OpcUa_MutexHolder lock(c->Mutex);
        // Read under the lock: a request sent while this thread waited for it
        // has a start tick later than a tick read before, and the difference
        // would wrap to a time-out at once.
        const OpcUa_UInt32 now = OpcUa_P_GetTickCount();
        for (Request& r : c->Requests)
        {
            // Only slots owing a completion and having a finite timeout are checked.
            if (r.Callback == nullptr || r.Timeout == 0 || r.Timeout == 0xFFFFFFFFu)
            {
                continue;
            }
            // Unsigned subtraction survives the tick wrap: StartTick 0xFFFFFF00 and now 0x00000100
            // give 512 ms elapsed.
            const OpcUa_UInt32 elapsed = now - r.StartTick;
            if (elapsed >= r.Timeout)
            {
                OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_WatchdogTimerCallback: Request timed out after %u msecs!\n",
                            elapsed);
                // The connection carries the late response or a stalled one:
                // it cannot serve the next request, so it goes.
                FreeSlot(&r, OpcUa_BadTimeout, &due[r.Index]);
            }
        }
    }
    // Entries for slots that did not time out hold no callback and do nothing.
    for (const Completion& d : due)
    {
        d.Run(owner);
    }
    return OpcUa_Good;
}

OpcUa_StatusCode WatchdogTimerKilled(OpcUa_Void* pData, OpcUa_Timer, OpcUa_UInt32)
{
    // Kill callback of the watchdog. Every request still owed a completion ends with
    // BadDisconnect, while the slots keep their state and sockets for Delete to free.
    auto* owner = static_cast<OpcUa_Connection*>(pData);
    HttpsConnection* c = Handle(owner);
    if (c == nullptr)
    {
        return OpcUa_Good;
    }
    Completion due[OpcUa_HttpsConnection_MaxRequests];
    {
        OpcUa_MutexHolder lock(c->Mutex);
        for (Request& r : c->Requests)
        {
            if (r.Callback != nullptr)
            {
                due[r.Index].Take(&r, OpcUa_BadDisconnect);
            }
        }
    }
    for (const Completion& d : due)
    {
        d.Run(owner);
    }
    return OpcUa_Good;
}

// ---- Operations ------------------------------------------------------------------------

OpcUa_StatusCode HttpsConnect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                              OpcUa_ConnectSecurityParameters* pSecurity, OpcUa_UInt32,
                              OpcUa_Connection_PfnOnNotify* pfnCallback, OpcUa_Void* pCallbackData);

// Ends the pool's connections. Building slots keep their stream and wait for a new connection.
// Slots with a socket, a pending send or an open attempt are freed with BadDisconnect. Free slots,
// and Reserved slots without a socket, are left alone. The policy is cleared, so BeginSendRequest
// fails until Connect runs again.
OpcUa_StatusCode HttpsDisconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify)
{
    HttpsConnection* c = Handle(pConnection);
    OpcUa_ReturnErrorIfArgumentNull(c);
    Completion due[OpcUa_HttpsConnection_MaxRequests];
    {
        OpcUa_MutexHolder lock(c->Mutex);
        (void)OpcUa_String_Clear(&c->PolicyUri);
        c->HavePolicy = OpcUa_False;
        for (Request& r : c->Requests)
        {
            bool notify = false;
            if (r.State == OpcUa_HttpsConnectionRequest_Building)
            {
                // The owner still writes this request: it keeps its stream.
                ConnectionLost(c, &r, OpcUa_BadDisconnect, &due[r.Index], &notify);
            }
            else if (r.Socket != nullptr || r.State == OpcUa_HttpsConnectionRequest_Waiting ||
                     r.State == OpcUa_HttpsConnectionRequest_Connecting)
            {
                // A request without its connection cannot complete later.
                r.Notify = OpcUa_False;
                FreeSlot(&r, OpcUa_BadDisconnect, &due[r.Index]);
            }
        }
    }
    for (const Completion& d : due)
    {
        d.Run(pConnection);
    }
    // Completions run first, then event 3. If Connect never set a callback, the result is
    // BadInvalidArgument, and the slots have already been freed.
    if (bNotify)
    {
        if (c->NotifyCallback == nullptr)
        {
            return OpcUa_BadInvalidArgument;
        }
        Notify(c, OpcUa_ConnectionEvent_Disconnect, OpcUa_Good);
    }
    return OpcUa_Good;
}

OpcUa_StatusCode HttpsBeginSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream)
{
    HttpsConnection* c = Handle(pConnection);
    // A record whose BeginSendRequest slot is not this function is refused as well.
    if (c == nullptr || ppOutputStream == nullptr || pConnection->BeginSendRequest != HttpsBeginSendRequest)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppOutputStream = nullptr;
    OpcUa_MutexHolder lock(c->Mutex);
    Request* slot = nullptr;
    // An Idle slot, whose connection can be reused, is preferred to a Free one; within each pass
    // the first slot in pool order wins.
    for (OpcUa_UInt32 wanted : {OpcUa_HttpsConnectionRequest_Idle, OpcUa_HttpsConnectionRequest_Free})
    {
        for (Request& r : c->Requests)
        {
            if (slot == nullptr && r.State == wanted)
            {
                slot = &r;
            }
        }
    }
    OpcUa_StatusCode status = OpcUa_Good;
    if (slot == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug,
                    "OpcUa_HttpsConnection_BeginSendRequest: No free connection rescource available!\n");
        status = OpcUa_BadResourceUnavailable;
    }
    else if (slot->OutputStream != nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_BeginSendRequest: Open outstream detected!\n");
        status = OpcUa_BadInvalidState;
    }
    else if (!c->HavePolicy)
    {
        // HavePolicy is set only when Connect copied a non-null policy URI.
        status = OpcUa_BadInvalidArgument;
    }
    OpcUa_OutputStream* stream = nullptr;
    if (OpcUa_IsGood(status))
    {
        // The stream is made on the slot's socket, which is NULL for a Free slot until
        // EndSendRequest connects it.
        status = OpcUa_HttpsStream_CreateRequest(slot->Socket, "POST", OpcUa_String_GetRawString(&c->Path), kHeaders,
                                                 nullptr, &stream);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_HttpsStream_SetHeader(stream, "Host", OpcUa_String_GetRawString(&c->Host));
    }
    if (OpcUa_IsGood(status))
    {
        const OpcUa_CharA* policy = OpcUa_String_GetRawString(&c->PolicyUri);
        // A missing policy text is sent as an empty header value.
        status = OpcUa_HttpsStream_SetHeader(stream, "OPCUA-SecurityPolicy", policy != nullptr ? policy : "");
    }
    if (OpcUa_IsGood(status))
    {
        slot->OutputStream = stream;
        // Free becomes Reserved, and EndSendRequest will open its connection; Idle becomes
        // Building on its existing socket.
        if (slot->State == OpcUa_HttpsConnectionRequest_Free)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_HttpsConnection_BeginSendRequest: New transport connection required for request 0x%08X!\n",
                        OpcUa_Connection_TraceHandle(slot));
            slot->State = OpcUa_HttpsConnectionRequest_Reserved;
        }
        else
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug,
                        "OpcUa_HttpsConnection_BeginSendRequest: Reusing existent connection 0x%p for request 0x%p!\n",
                        static_cast<void*>(slot->Socket), static_cast<void*>(slot));
            slot->State = OpcUa_HttpsConnectionRequest_Building;
        }
        *ppOutputStream = stream;
    }
    else
    {
        // On any failure the slot is left unchanged, the partly built stream is deleted, and
        // *ppOutputStream stays NULL.
        OpcUa_Stream_Delete(&stream);
    }
    return status;
}

Request* FindByStream(HttpsConnection* c, OpcUa_OutputStream* stream)
{
    // Matches by pointer; a NULL stream never matches, not even slots that hold no stream.
    for (Request& r : c->Requests)
    {
        if (stream != nullptr && r.OutputStream == stream)
        {
            return &r;
        }
    }
    return nullptr;
}

OpcUa_StatusCode HttpsEndSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream,
                                     OpcUa_UInt32 uTimeout, OpcUa_Connection_PfnOnResponse* pfnCallback,
                                     OpcUa_Void* pCallbackData)
{
    HttpsConnection* c = Handle(pConnection);
    if (c == nullptr || ppOutputStream == nullptr || *ppOutputStream == nullptr ||
        (*ppOutputStream)->Handle == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_MutexHolder lock(c->Mutex);
    // A stream that no slot holds gives BadNotFound and stays with the caller.
    Request* r = FindByStream(c, *ppOutputStream);
    if (r == nullptr)
    {
        return OpcUa_BadNotFound;
    }
    *ppOutputStream = nullptr; // the transport has the stream from here on
    // Timeout, start tick and callback are set before the send, so the watchdog and the handlers
    // see a complete request.
    r->Timeout = uTimeout;
    r->StartTick = OpcUa_P_GetTickCount();
    r->Callback = pfnCallback;
    r->CallbackData = pCallbackData;
    OpcUa_StatusCode status = OpcUa_Good;
    switch (r->State)
    {
    // A slot without a connection opens one now; the request waits in the slot and is sent by the
    // connect event.
    case OpcUa_HttpsConnectionRequest_Reserved:
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_EndSendRequest: create new connection for request 0x%p.\n",
                    static_cast<void*>(r));
        status = CreateSocket(c, r);
        if (OpcUa_IsGood(status))
        {
            r->State = OpcUa_HttpsConnectionRequest_Connecting;
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_HttpsConnection_EndSendRequest: waiting for connection 0x%p.\n",
                        static_cast<void*>(r->Socket));
        }
        break;
    // Both states have a connected socket, so the request goes out at once.
    case OpcUa_HttpsConnectionRequest_Idle:
    case OpcUa_HttpsConnectionRequest_Building:
        status = SendRequest(r);
        break;
    default:
        // In any other state the request cannot go out, and it fails with BadConnectionClosed.
        status = OpcUa_BadConnectionClosed;
        break;
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_HttpsConnection_EndSendRequest: could not send request! 0x%08X (cookie 0x%p)\n",
                    status, pCallbackData);
        r->Callback = nullptr; // a failed send is never completed
        r->CallbackData = nullptr;
        // With no completion record, FreeSlot discards the slot's state; the stream was already
        // deleted by SendRequest or is deleted here with the slot.
        FreeSlot(r, status, nullptr);
    }
    return status;
}

OpcUa_StatusCode HttpsAbortSendRequest(OpcUa_Connection* pConnection, OpcUa_StatusCode, OpcUa_String*,
                                       OpcUa_OutputStream** ppOutputStream)
{
    HttpsConnection* c = Handle(pConnection);
    if (c == nullptr || ppOutputStream == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    {
        OpcUa_MutexHolder lock(c->Mutex);
        Request* r = FindByStream(c, *ppOutputStream);
        if (r == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_HttpsConnection_AbortSendRequest: no active stream detected!\n");
            return OpcUa_BadNotFound;
        }
        // The slot forgets the stream first, so it is deleted only once, below, through the
        // caller's reference.
        r->OutputStream = nullptr;
        if (r->State == OpcUa_HttpsConnectionRequest_Building)
        {
            r->State = OpcUa_HttpsConnectionRequest_Idle; // the idle connection serves on
        }
        else
        {
            // In any other state the slot loses its connection, and no completion is run.
            FreeSlot(r, OpcUa_Good, nullptr);
        }
    }
    OpcUa_Stream_Delete(ppOutputStream);
    return OpcUa_Good;
}

OpcUa_StatusCode HttpsGetReceiveBufferSize(OpcUa_Connection* pConnection, OpcUa_UInt32* pBufferSize)
{
    if (Handle(pConnection) == nullptr || pBufferSize == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    *pBufferSize = 0xFFFFFFFFu;
    // The size written is the UInt32 maximum, so this transport reports no receive-buffer limit.
    return OpcUa_Good;
}

OpcUa_StatusCode HttpsAddToSendQueue(OpcUa_Connection*, OpcUa_BufferList*, OpcUa_UInt32)
{
    // HTTPS requests go only through streams; queueing raw buffers is refused.
    return OpcUa_BadNotSupported;
}

OpcUa_Void HttpsDelete(OpcUa_Connection** ppConnection)
{
    if (ppConnection == nullptr || *ppConnection == nullptr)
    {
        return;
    }
    OpcUa_Connection* owner = *ppConnection;
    // Also reached from Create's failure path, so the watchdog, mutex and manager are each checked
    // before they are released.
    auto* c = static_cast<HttpsConnection*>(owner->Handle);
    if (c != nullptr)
    {
        // Its kill callback completes the pending requests.
        if (c->Watchdog != nullptr)
        {
            (void)OpcUa_Timer_Delete(&c->Watchdog);
        }
        if (c->Mutex != nullptr)
        {
            {
                OpcUa_MutexHolder lock(c->Mutex);
                for (Request& r : c->Requests)
                {
                    if (r.State != OpcUa_HttpsConnectionRequest_Free)
                    {
                        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsConnection_Delete: Rude disconnect!\n");
                    }
                    if (r.OutputStream != nullptr || r.InputStream != nullptr)
                    {
                        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsConnection_Delete: Active Streams!\n");
                    }
                    // Callbacks are cleared so FreeSlot drops them; owed completions were already
                    // run by the watchdog's kill callback when the timer was deleted above.
                    r.Callback = nullptr;
                    FreeSlot(&r, OpcUa_BadDisconnect, nullptr);
                }
            }
        }
        // Stops the network thread; late events find every slot free. A
        // manager never made (a failed Create) is not deleted: the platform
        // reads a null manager as the process-wide one.
        if (c->Manager != nullptr)
        {
            OpcUa_SocketManager_Delete(&c->Manager);
        }
        (void)OpcUa_String_Clear(&c->Url);
        (void)OpcUa_String_Clear(&c->Host);
        (void)OpcUa_String_Clear(&c->Path);
        (void)OpcUa_String_Clear(&c->PolicyUri);
        OpcUa_Mutex_Delete(&c->Mutex);
        c->Check = 0;
        OpcUa_Memory_Free(c);
    }
    // The public record is freed last, and then the caller's pointer is cleared.
    OpcUa_Memory_Free(owner);
    *ppConnection = nullptr;
}

OpcUa_StatusCode HttpsConnect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                              OpcUa_ConnectSecurityParameters* pSecurity, OpcUa_UInt32,
                              OpcUa_Connection_PfnOnNotify* pfnCallback, OpcUa_Void* pCallbackData)
{
    HttpsConnection* c = Handle(pConnection);
    // A NULL record, URL or callback, or a record of another kind, is refused before the mutex is
    // taken.
    if (c == nullptr || sUrl == nullptr || pfnCallback == nullptr || pConnection->Connect != HttpsConnect)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_MutexHolder lock(c->Mutex);
    Request* r = nullptr;
    // The first Free slot carries the initial connection and owes the connect event, which the
    // connect handler or one of the loss handlers raises.
    for (Request& candidate : c->Requests)
    {
        if (r == nullptr && candidate.State == OpcUa_HttpsConnectionRequest_Free)
        {
            r = &candidate;
        }
    }
    if (r == nullptr)
    {
        // Every slot is in use, so there is none for the initial connection.
        return OpcUa_BadNotFound;
    }
    r->State = OpcUa_HttpsConnectionRequest_Reserved;
    r->Notify = OpcUa_True;
    // Borrowed pointers; the caller keeps them alive while the connection lives.
    c->ClientCertificate = pSecurity != nullptr ? pSecurity->ClientCertificate : nullptr;
    c->PkiConfig = pSecurity != nullptr ? pSecurity->PkiConfig : nullptr;
    (void)OpcUa_String_Clear(&c->PolicyUri);
    c->HavePolicy = OpcUa_False;
    OpcUa_StatusCode status = OpcUa_Good;
    // Without a policy URI, Connect still succeeds, but HavePolicy stays false and
    // BeginSendRequest refuses every request.
    if (pSecurity != nullptr && pSecurity->SecurityPolicyUri != nullptr &&
        !OpcUa_String_IsNull(pSecurity->SecurityPolicyUri))
    {
        status = OpcUa_String_StrnCpy(&c->PolicyUri, pSecurity->SecurityPolicyUri, OpcUa_String_All);
        c->HavePolicy = OpcUa_IsGood(status) ? OpcUa_True : OpcUa_False;
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_String_StrnCpy(&c->Url, sUrl, OpcUa_String_All);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_HttpsConnection_ParseUrl(&c->Url, &c->Host, &c->Path);
    }
    if (OpcUa_IsGood(status))
    {
        // The callback is stored just before the first socket exists, because the network thread
        // reads it without the mutex.
        c->NotifyCallback = pfnCallback;
        c->NotifyData = pCallbackData;
        status = CreateSocket(c, r);
    }
    if (OpcUa_IsBad(status))
    {
        r->Notify = OpcUa_False;
        // A failed Connect raises no event, only returns its status, and the slot goes back to
        // Free.
        FreeSlot(r, status, nullptr);
        return status;
    }
    // Success here only means the connection is being opened; the outcome arrives later as event
    // 1.
    return OpcUa_GoodCompletesAsynchronously;
}

} // namespace

OpcUa_StatusCode OpcUa_HttpsConnection_SocketCallback(OpcUa_Socket hSocket, OpcUa_UInt32 uEvent, OpcUa_Void* pData,
                                                      OpcUa_UInt16 nPort, OpcUa_Boolean)
{
    // Entry point given to the socket manager for every slot socket; the trailing flag is ignored.
    if (pData == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return OnSocketEvent(hSocket, uEvent, pData, nPort);
}

// Forwards a socket's certificate check to OnCertificate; the socket argument is not used.
OpcUa_StatusCode OpcUa_HttpsConnection_CertificateCallback(OpcUa_Socket, OpcUa_Void* pData,
                                                           OpcUa_ByteString* pCertificate,
                                                           OpcUa_StatusCode uVerification)
{
    return OnCertificate(pData, pCertificate, uVerification);
}

// Reports a slot's connection as broken with BadConnectionClosed; pRequest is a slot pointer, such
// as one from OpcUa_HttpsConnection_GetRequest.
OpcUa_Void OpcUa_HttpsConnection_ConnectionDisconnectCB(OpcUa_Void* pRequest)
{
    if (pRequest == nullptr)
    {
        return;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug,
                "OpcUa_HttpsConnection_ConnectionDisconnectCB: Connection of request %p is being reported as broken!\n",
                pRequest);
    (void)HandleDisconnect(static_cast<Request*>(pRequest), OpcUa_BadConnectionClosed);
}

OpcUa_StatusCode OpcUa_HttpsConnection_DisconnectEventHandler(OpcUa_Void* pRequest, OpcUa_Socket)
{
    OpcUa_ReturnErrorIfArgumentNull(pRequest);
    // Same handling as the callback above, but the request ends with BadDisconnect; the socket
    // argument is not used.
    return HandleDisconnect(static_cast<Request*>(pRequest), OpcUa_BadDisconnect);
}

// Hands out the address of the slot at an index, the form the disconnect entry points take. No
// lock is needed, since the array lives inside the record.
OpcUa_StatusCode OpcUa_HttpsConnection_GetRequest(OpcUa_Connection* pConnection, OpcUa_UInt32 uIndex,
                                                  OpcUa_Void** ppRequest)
{
    HttpsConnection* c = Handle(pConnection);
    if (c == nullptr || ppRequest == nullptr || uIndex >= OpcUa_HttpsConnection_MaxRequests)
    {
        return OpcUa_BadInvalidArgument;
    }
    *ppRequest = &c->Requests[uIndex];
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_HttpsConnection_ParseUrl(const OpcUa_String* sUrl, OpcUa_String* sHost, OpcUa_String* sPath)
{
    if (sUrl == nullptr || sHost == nullptr || sPath == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    (void)OpcUa_String_Clear(sHost);
    (void)OpcUa_String_Clear(sPath);
    const OpcUa_CharA* url = OpcUa_String_GetRawString(sUrl);
    const OpcUa_CharA* slashes = url != nullptr ? std::strstr(url, "//") : nullptr;
    if (slashes == nullptr)
    {
        return OpcUa_BadSyntaxError;
    }
    const OpcUa_CharA* host = slashes + 2;
    const OpcUa_CharA* path = std::strchr(host, '/');
    const auto hostLength = static_cast<OpcUa_Int32>(path != nullptr ? path - host : std::strlen(host));
    if (hostLength == 0)
    {
        return OpcUa_BadSyntaxError;
    }
    OpcUa_StatusCode status =
        OpcUa_String_AttachToString(const_cast<OpcUa_CharA*>(host), hostLength, 0, OpcUa_True, OpcUa_True, sHost);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_String_AttachCopy(sPath, path != nullptr ? path : "/");
    }
    // On any failure both outputs are cleared, so neither holds a partial result.
    if (OpcUa_IsBad(status))
    {
        (void)OpcUa_String_Clear(sHost);
        (void)OpcUa_String_Clear(sPath);
    }
    return status;
}

// 200 is the only Good result. The listed codes map to Bad ones: 404 BadNotFound, 413
// BadRequestTooLarge, 500 BadInternalError, 501 BadNotImplemented, 504 BadTimeout, and the rest of
// the list BadCommunicationError.
OpcUa_StatusCode OpcUa_HttpsConnection_MapHttpStatus(OpcUa_UInt32 uHttpStatus)
{
    OpcUa_StatusCode status = OpcUa_Bad;
    switch (uHttpStatus)
    {
    case 200:
        return OpcUa_Good;
    case 300: case 301: case 302: case 303: case 304: case 305: case 307:
    case 400: case 401: case 402: case 403:
    case 405: case 406: case 407: case 408: case 409: case 410: case 411: case 412:
    case 414: case 415: case 422: case 502: case 503: case 505:
        status = OpcUa_BadCommunicationError;
        break;
    case 404:
        status = OpcUa_BadNotFound;
        break;
    case 413:
        status = OpcUa_BadRequestTooLarge;
        break;
    case 500:
        status = OpcUa_BadInternalError;
        break;
    case 501:
        status = OpcUa_BadNotImplemented;
        break;
    case 504:
        status = OpcUa_BadTimeout;
        break;
    default:
        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                    "OpcUa_HttpsConnection_ConvertHttpStatusCode: unhandled HTTP status code (%u) returned!\n",
                    uHttpStatus);
        // Unlisted codes, including other 2xx such as 204, return plain Bad with only the
        // unhandled-code trace.
        return OpcUa_Bad;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_HttpsConnection_ConvertHttpStatusCode: HTTP error (%u) mapped to 0x%08X !\n",
                uHttpStatus, status);
    return status;
}

OpcUa_StatusCode OpcUa_HttpsConnection_GetRequestState(OpcUa_Connection* pConnection, OpcUa_UInt32 uIndex,
                                                       OpcUa_UInt32* pState)
{
    HttpsConnection* c = Handle(pConnection);
    if (c == nullptr || pState == nullptr || uIndex >= OpcUa_HttpsConnection_MaxRequests)
    {
        return OpcUa_BadInvalidArgument;
    }
    // Read under the mutex, so the value is one that a handler has finished setting.
    OpcUa_MutexHolder lock(c->Mutex);
    *pState = c->Requests[uIndex].State;
    return OpcUa_Good;
}

// Allocates both records zeroed and gives each slot its back pointer, index and Free state. It
// then creates the mutex, the socket manager and the watchdog, in that order; any failure releases
// everything through HttpsDelete.
OpcUa_StatusCode OpcUa_HttpsConnection_Create(OpcUa_Connection** ppConnection)
{
    OpcUa_ReturnErrorIfArgumentNull(ppConnection);
    *ppConnection = nullptr;
    auto* owner = static_cast<OpcUa_Connection*>(OpcUa_Memory_Alloc(sizeof(OpcUa_Connection)));
    OpcUa_ReturnErrorIfAllocFailed(owner);
    std::memset(owner, 0, sizeof(*owner));
    auto* c = static_cast<HttpsConnection*>(OpcUa_Memory_Alloc(sizeof(HttpsConnection)));
    if (c == nullptr)
    {
        OpcUa_Memory_Free(owner);
        return OpcUa_BadOutOfMemory;
    }
    std::memset(c, 0, sizeof(*c));
    owner->Handle = c;
    // Delete is set at once so the failure path can release through it; the other operations are
    // filled in only after every resource exists.
    owner->Delete = HttpsDelete;
    c->Check = kCheck;
    c->Owner = owner;
    (void)OpcUa_String_Initialize(&c->Url);
    (void)OpcUa_String_Initialize(&c->Host);
    (void)OpcUa_String_Initialize(&c->Path);
    (void)OpcUa_String_Initialize(&c->PolicyUri);
    for (OpcUa_UInt32 i = 0; i < OpcUa_HttpsConnection_MaxRequests; ++i)
    {
        c->Requests[i].Connection = c;
        c->Requests[i].Index = i;
        c->Requests[i].State = OpcUa_HttpsConnectionRequest_Free;
    }
    OpcUa_StatusCode status = OpcUa_Mutex_Create(&c->Mutex);
    if (OpcUa_IsGood(status))
    {
        // The manager is sized to the pool, one socket per slot.
        status = OpcUa_P_SocketManager_Create(&c->Manager, OpcUa_HttpsConnection_MaxRequests, 0);
    }
    if (OpcUa_IsGood(status))
    {
        // The timer gets the public record as its data, which both timer callbacks check with
        // Handle.
        status = OpcUa_Timer_Create(&c->Watchdog, kWatchdogMs, WatchdogTimerCallback, WatchdogTimerKilled, owner);
    }
    if (OpcUa_IsBad(status))
    {
        HttpsDelete(&owner);
        return status;
    }
    owner->Connect = HttpsConnect;
    owner->Disconnect = HttpsDisconnect;
    owner->BeginSendRequest = HttpsBeginSendRequest;
    owner->EndSendRequest = HttpsEndSendRequest;
    owner->AbortSendRequest = HttpsAbortSendRequest;
    owner->GetReceiveBufferSize = HttpsGetReceiveBufferSize;
    owner->AddToSendQueue = HttpsAddToSendQueue;
    *ppConnection = owner;
    return OpcUa_Good;
}
