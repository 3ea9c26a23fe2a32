// The listening side of the socket manager: listen sockets (plain or TLS),
// accepting their clients on the manager's own network thread, and the mode
// that gives each accepted client a thread of its own. No road of the stack
// uses it today; a server transport would.
#include <openssl/crypto.h>

#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_socket_internal.h"
#include "opcua_p_url.h"
#include "opcua_trace.h"

namespace {

// Longest wait of the network thread for a client thread to take over a
// connection; far above the few system calls it takes.
constexpr OpcUa_UInt32 HandoverWaitMs = 10000;

bool HasFlag(const OpcUa_P_Socket* s, OpcUa_UInt32 flag)
{
    return (s->Flags & flag) != 0;
}

// Releases a record taken by FindFreeSocket that never got a socket.
void Release(OpcUa_P_Socket* record)
{
    OpcUa_P_Mutex_Lock(record->Mutex);
    record->Flags = OPCUA_SOCKET_FLAG_CLOSED;
    OpcUa_P_Mutex_Unlock(record->Mutex);
}

// Starts serving an accepted record (its manager's mutex held): delivers
// accept (plain), or sets TLS up and runs the first handshake step, which
// delivers accept once the handshake is done.
OpcUa_StatusCode SetupAccepted(OpcUa_P_Socket* client, OpcUa_P_Socket* listen)
{
    if (!HasFlag(listen, OPCUA_SOCKET_FLAG_TLS))
    {
        return OpcUa_Good;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Initiating SSL accept.\n");
    OpcUa_StatusCode status = OpcUa_P_SocketTls_SetupAccepted(client, listen);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_HandleEvent: SSL accept failed.\n");
        (void)OpcUa_P_Socket_Delete(client);
    }
    return status;
}

OpcUa_StatusCode StartServing(OpcUa_P_Socket* client)
{
    if (!HasFlag(client, OPCUA_SOCKET_FLAG_TLS))
    {
        (void)OpcUa_Socket_DeliverEvent(client, OPCUA_SOCKET_ACCEPT_EVENT);
        return OpcUa_Good;
    }
    // The first step may already finish (or fail) the handshake.
    return OpcUa_P_SocketTls_HandshakeStep(client, OPCUA_SOCKET_ACCEPT_EVENT);
}

// ---- Client threads ----------------------------------------------------------

// One client thread: its thread record, the manager it serves and the
// listen record whose connection it takes over.
struct ClientThread
{
    OpcUa_P_Thread*        Thread;
    OpcUa_P_SocketManager* Manager;
    OpcUa_P_Socket*        Listen;
    ClientThread*          Next;
};

// Guarded by g_clientThreadMutex: the count of client threads (each counts
// itself while it runs; the network thread counts one more while it hands
// a connection over), the threads serving now and those ended but not yet
// joined.
OpcUa_Mutex g_clientThreadMutex = nullptr;
OpcUa_UInt32 g_clientThreadCount = 0;
ClientThread* g_serving = nullptr;
ClientThread* g_ended = nullptr;

void CountClientThread(OpcUa_Int32 delta)
{
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    g_clientThreadCount = static_cast<OpcUa_UInt32>(static_cast<OpcUa_Int32>(g_clientThreadCount) + delta);
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
}

void Unlink(ClientThread** list, ClientThread* entry)
{
    for (ClientThread** p = list; *p != nullptr; p = &(*p)->Next)
    {
        if (*p == entry)
        {
            *p = entry->Next;
            return;
        }
    }
}

// Frees a client thread's record; its thread is joined first when it ran.
void FreeClientThread(ClientThread* entry)
{
    OpcUa_P_Thread_Delete(&entry->Thread);
    if (entry->Manager != nullptr) // (a NULL one would select the static manager)
    {
        OpcUa_SocketManager_Delete(&entry->Manager);
    }
    OpcUa_P_Memory_Free(entry);
}

// Joins and frees the client threads that have ended.
void JoinEnded()
{
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    ClientThread* ended = g_ended;
    g_ended = nullptr;
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
    while (ended != nullptr)
    {
        ClientThread* next = ended->Next;
        FreeClientThread(ended);
        ended = next;
    }
}

// Takes the listen record's next connection into slot 1 of the thread's
// own manager (its mutex held) as a client-handler socket, and releases
// the waiting network thread whatever happens: the listen record must not
// be touched after that.
OpcUa_P_Socket* TakeOver(ClientThread* self)
{
    OpcUa_P_Socket* listen = self->Listen;
    OpcUa_P_Socket* client = OpcUa_SocketManager_FindFreeSocket(self->Manager, OpcUa_False);
    OpcUa_StatusCode status = OpcUa_Socket_HandleAcceptEvent(listen, client);
    if (OpcUa_IsBad(status))
    {
        if (client != nullptr)
        {
            Release(client);
        }
        client = nullptr;
    }
    else
    {
        client->Flags |= OPCUA_SOCKET_FLAG_CLIENTHANDLER;
        if (OpcUa_IsBad(SetupAccepted(client, listen)))
        {
            client = nullptr; // closed again, which also shut the manager down
        }
    }
    (void)OpcUa_P_Semaphore_Post(listen->HandoverSemaphore, 1);
    return client;
}

OpcUa_Void AcceptHandlerThread(OpcUa_Void* argument)
{
    auto* self = static_cast<ClientThread*>(argument);
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    ++g_clientThreadCount;
    self->Next = g_serving;
    g_serving = self;
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);

    OpcUa_P_SocketManager* manager = self->Manager;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_P_Socket* client = TakeOver(self);
    if (client != nullptr)
    {
        (void)StartServing(client);
    }
    OpcUa_P_Mutex_Unlock(manager->Mutex);

    OpcUa_StatusCode status = OpcUa_Good;
    while (client != nullptr && status == OpcUa_Good)
    {
        status = OpcUa_P_SocketManager_ServeLoop(manager, 0xFFFFFFFFu, client, 0, nullptr);
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SocketManager_AcceptHandlerThread: Client Handler shutting down! (0x%08X)\n",
                status);

    // Off the serving list before its manager goes: a clean-up signals only
    // managers that still exist.
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    Unlink(&g_serving, self);
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
    // Delivers close to the client if it is still open, closes it and frees
    // the manager.
    OpcUa_SocketManager_Delete(&self->Manager);
    OPENSSL_thread_stop();
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    --g_clientThreadCount;
    self->Next = g_ended;
    g_ended = self;
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
}

// Hands the listen record's next connection to a new client thread and
// waits until the thread has taken it. Bad when no thread could be had
// (nothing was accepted then).
OpcUa_StatusCode SpawnClientThread(OpcUa_P_Socket* pListen)
{
    if (g_clientThreadMutex == nullptr || pListen->HandoverSemaphore == nullptr)
    {
        return OpcUa_BadInvalidState; // the network module was not initialised
    }
    JoinEnded();
    CountClientThread(+1);
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Spawning Client Connection thread.\n");
    auto* entry = static_cast<ClientThread*>(OpcUa_P_Memory_Alloc(sizeof(ClientThread)));
    if (entry == nullptr)
    {
        CountClientThread(-1);
        return OpcUa_BadOutOfMemory;
    }
    *entry = ClientThread{nullptr, nullptr, pListen, nullptr};
    OpcUa_StatusCode status = OpcUa_SocketManager_CreateOwnServed(&entry->Manager, 1);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_Thread_Create(&entry->Thread);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_Thread_Start(entry->Thread, AcceptHandlerThread, entry);
    }
    if (OpcUa_IsBad(status))
    {
        FreeClientThread(entry);
        CountClientThread(-1);
        return status;
    }
    status = OpcUa_P_Semaphore_TimedWait(pListen->HandoverSemaphore, HandoverWaitMs);
    if (status != OpcUa_Good)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                    "OpcUa_Socket_HandleEvent: client thread did not take the connection over (0x%08X)\n", status);
    }
    CountClientThread(-1);
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_SocketManager_InitializeClientThreads()
{
    if (g_clientThreadMutex == nullptr)
    {
        OpcUa_ReturnErrorIfBad(OpcUa_P_Mutex_Create(&g_clientThreadMutex));
    }
    g_clientThreadCount = 0;
    return OpcUa_Good;
}

OpcUa_Void OpcUa_SocketManager_CleanupClientThreads()
{
    if (g_clientThreadMutex == nullptr)
    {
        return;
    }
    for (;;)
    {
        OpcUa_P_Mutex_Lock(g_clientThreadMutex);
        // A client still connected would keep its thread forever.
        for (ClientThread* t = g_serving; t != nullptr; t = t->Next)
        {
            (void)OpcUa_P_SocketManager_InterruptLoop(t->Manager, OPCUA_SOCKET_SHUTDOWN_EVENT);
        }
        const OpcUa_UInt32 count = g_clientThreadCount;
        OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
        if (count == 0)
        {
            break;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_CleanupNetwork: Waiting for client threads to come down!\n");
        OpcUa_P_Thread_Sleep(500);
    }
    JoinEnded();
    OpcUa_P_Mutex_Delete(&g_clientThreadMutex);
}

OpcUa_UInt32 OpcUa_SocketManager_GetClientThreadCount()
{
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    const OpcUa_UInt32 count = g_clientThreadCount;
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
    return count;
}

OpcUa_StatusCode OpcUa_P_Socket_CreateServer(OpcUa_UInt16 nPort, OpcUa_RawSocket* pSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    *pSocket = OpcUa_P_Socket_Invalid;
    OpcUa_Boolean ipv6 = OpcUa_True;
    OpcUa_RawSocket s = OpcUa_P_Socket_Invalid;
    OpcUa_StatusCode status = OpcUa_P_RawSocket_Create(&s, OpcUa_True, OpcUa_False, &ipv6);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_RawSocket_SetBlockMode(s, OpcUa_False);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_RawSocket_Bind(s, nPort, ipv6);
    }
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_RawSocket_Listen(s);
    }
    if (OpcUa_IsBad(status))
    {
        if (s != OpcUa_P_Socket_Invalid)
        {
            (void)OpcUa_P_RawSocket_Close(s);
        }
        return OpcUa_BadCommunicationError;
    }
    *pSocket = s;
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SocketManager_AddListenSocket(OpcUa_P_SocketManager* pManager, OpcUa_UInt16 nPort,
                                                     OpcUa_Boolean bTls, OpcUa_ByteString* pCertificate,
                                                     OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig,
                                                     OpcUa_Socket_EventCallback* pfnEventCallback,
                                                     OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(pManager);
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    *pSocket = nullptr;
    OpcUa_P_Socket* record = OpcUa_SocketManager_FindFreeSocket(pManager, OpcUa_False);
    if (record == nullptr)
    {
        return OpcUa_BadMaxConnectionsReached;
    }
    OpcUa_RawSocket s = OpcUa_P_Socket_Invalid;
    if (OpcUa_IsBad(OpcUa_P_Socket_CreateServer(nPort, &s)))
    {
        Release(record);
        return OpcUa_BadCommunicationError;
    }
    OpcUa_UInt16 port = nPort;
    (void)OpcUa_P_RawSocket_GetLocalInfo(s, nullptr, &port);
    OpcUa_P_Mutex_Lock(pManager->Mutex);
    OpcUa_P_Mutex_Lock(record->Mutex);
    record->Socket = s;
    record->EventCallback = pfnEventCallback;
    record->CallbackData = pCallbackData;
    record->PkiConfig = pPkiConfig;
    record->Port = port;
    record->Flags = OPCUA_SOCKET_FLAG_INUSE | OPCUA_SOCKET_FLAG_LISTEN | OPCUA_SOCKET_MASK_LISTEN;
    OpcUa_StatusCode status = OpcUa_P_Semaphore_Create(&record->HandoverSemaphore, 0, 1);
    if (OpcUa_IsBad(status))
    {
        status = OpcUa_BadCommunicationError;
    }
    else if (bTls)
    {
        status = OpcUa_P_SocketTls_SetupListen(record, pCertificate, pPrivateKey, pPkiConfig);
    }
    OpcUa_P_Mutex_Unlock(record->Mutex);
    if (OpcUa_IsBad(status))
    {
        (void)OpcUa_P_Socket_Delete(record);
        OpcUa_P_Mutex_Unlock(pManager->Mutex);
        return status;
    }
    *pSocket = record;
    OpcUa_P_Mutex_Unlock(pManager->Mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_SocketManager_CreateServer(OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl,
                                                    OpcUa_ByteString* pCertificate, OpcUa_Key* pPrivateKey,
                                                    OpcUa_PkiConfiguration* pPkiConfig,
                                                    OpcUa_Socket_EventCallback* pfnEventCallback,
                                                    OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    *pSocket = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(hManager);
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_StringA host = nullptr;
    OpcUa_UInt16 port = 0;
    OpcUa_Byte tls = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_P_ParseUrl(sUrl, &host, &port, &tls));
    OpcUa_P_Memory_Free(host); // a listen socket serves every address
    OpcUa_P_Mutex_Lock(hManager->Mutex);
    if ((hManager->Flags & OPCUA_SOCKETMANAGER_FLAG_STOP) != 0)
    {
        OpcUa_P_Mutex_Unlock(hManager->Mutex);
        return OpcUa_BadInvalidState;
    }
    OpcUa_StatusCode status = OpcUa_SocketManager_AddListenSocket(hManager, port, tls != 0 ? OpcUa_True : OpcUa_False,
                                                                  pCertificate, pPrivateKey, pPkiConfig,
                                                                  pfnEventCallback, pCallbackData, pSocket);
    if (OpcUa_IsGood(status))
    {
        (void)OpcUa_P_SocketManager_InterruptLoop(hManager, OPCUA_SOCKET_NEED_BUFFER | OPCUA_SOCKET_FREE_BUFFER);
    }
    OpcUa_P_Mutex_Unlock(hManager->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_Socket_HandleAcceptEvent(OpcUa_P_Socket* pListen, OpcUa_P_Socket* pClient)
{
    OpcUa_ReturnErrorIfArgumentNull(pListen);
    OpcUa_RawSocket s = OpcUa_P_RawSocket_Accept(pListen->Socket, OpcUa_True, OpcUa_False);
    if (s == OpcUa_P_Socket_Invalid)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_HandleAcceptEvent: accepting failed with %i\n",
                    OpcUa_P_RawSocket_GetLastError(pListen->Socket));
        return OpcUa_BadCommunicationError;
    }
    if (pClient == nullptr)
    {
        (void)OpcUa_P_RawSocket_Close(s); // no room: the client is turned away
        return OpcUa_BadMaxConnectionsReached;
    }
    if (OpcUa_IsBad(OpcUa_P_RawSocket_SetBlockMode(s, OpcUa_False)))
    {
        (void)OpcUa_P_RawSocket_Close(s);
        return OpcUa_BadCommunicationError;
    }
    OpcUa_P_Mutex_Lock(pClient->Mutex);
    pClient->Socket = s;
    pClient->EventCallback = pListen->EventCallback;
    pClient->CallbackData = pListen->CallbackData;
    pClient->PkiConfig = pListen->PkiConfig;
    pClient->Port = pListen->Port;
    pClient->Flags = OPCUA_SOCKET_FLAG_INUSE | OPCUA_SOCKET_MASK_LISTEN;
    OpcUa_P_Mutex_Unlock(pClient->Mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_SocketManager_HandleAccept(OpcUa_P_Socket* pListen)
{
    OpcUa_ReturnErrorIfArgumentNull(pListen);
    OpcUa_P_SocketManager* manager = pListen->Manager;
    if ((manager->Flags & OPCUA_SOCKETMANAGER_FLAG_SPAWN_THREAD) != 0)
    {
        if (OpcUa_IsGood(SpawnClientThread(pListen)))
        {
            return OpcUa_Good;
        }
        if ((manager->Flags & OPCUA_SOCKETMANAGER_FLAG_REJECT_ON_NO_THREAD) != 0)
        {
            return OpcUa_Socket_HandleAcceptEvent(pListen, nullptr); // accepted and closed at once
        }
    }
    OpcUa_P_Socket* client = OpcUa_SocketManager_FindFreeSocket(manager, OpcUa_False);
    OpcUa_StatusCode status = OpcUa_Socket_HandleAcceptEvent(pListen, client);
    if (OpcUa_IsBad(status))
    {
        if (client != nullptr)
        {
            Release(client);
        }
        return status;
    }
    OpcUa_ReturnErrorIfBad(SetupAccepted(client, pListen));
    return StartServing(client);
}
