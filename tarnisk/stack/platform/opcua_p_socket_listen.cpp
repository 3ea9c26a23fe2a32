// The listening side of the socket manager: listen sockets (plain or TLS),
// accepting their clients on the manager's own network thread, and the mode
// that gives each accepted client a thread of its own. No road of the stack
// uses it today; a server transport would.
#include <openssl/crypto.h>

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "opcua_p_memory.h"
#include "opcua_p_socket_internal.h"
#include "opcua_p_url.h"
#include "opcua_trace.h"

namespace {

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
//
// The network thread starts the client thread, accepts the connection
// itself into a record of the thread's own manager and hands that record
// over through the thread's own semaphore: the thread never touches the
// listen record (which may be gone by the time a slow thread runs), and the
// network thread never waits for it.
//
// The client thread's manager, and so the record its client's owner holds a
// handle to, outlives the thread: after closing the client the owner may
// still write or close through that handle and must be answered Bad, not
// find freed memory. An entry whose thread has been joined keeps its
// manager for a later client (as a manager's freed record serves its next
// socket); the network clean-up frees them all.

// One client thread: its thread record, the manager it serves its client
// on, and the hand-over from the network thread.
struct ClientThread
{
    OpcUa_P_Thread*        Thread;
    OpcUa_P_SocketManager* Manager;
    OpcUa_Semaphore        Go;     // posted once Client is set
    OpcUa_P_Socket*        Client; // the accepted record, NULL when accepting failed
    ClientThread*          Next;
};

// Guarded by g_clientThreadMutex: the client threads running (counted from
// before their start until they end), and the lists of entries serving now,
// ended but not yet joined, and joined (idle, kept for a later client).
OpcUa_Mutex g_clientThreadMutex = nullptr;
OpcUa_UInt32 g_clientThreadCount = 0;
ClientThread* g_serving = nullptr;
ClientThread* g_ended = nullptr;
ClientThread* g_idle = nullptr;

void Push(ClientThread** list, ClientThread* entry)
{
    entry->Next = *list;
    *list = entry;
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

// Takes a whole list out under the client-thread mutex.
ClientThread* TakeList(ClientThread** list)
{
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    ClientThread* taken = *list;
    *list = nullptr;
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
    return taken;
}

void PushLocked(ClientThread** list, ClientThread* entry)
{
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    Push(list, entry);
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
}

// Frees an entry, its manager included; its thread is joined first when it
// ran.
void FreeClientThread(ClientThread* entry)
{
    OpcUa_P_Thread_Delete(&entry->Thread);
    if (entry->Manager != nullptr) // (a NULL one would select the static manager)
    {
        OpcUa_SocketManager_Delete(&entry->Manager);
    }
    OpcUa_P_Semaphore_Delete(&entry->Go);
    OpcUa_P_Memory_Free(entry);
}

// An entry ready for a new thread: an idle one with its manager made ready
// to serve again, or a new one. NULL with the failure in *pStatus.
ClientThread* TakeEntry(OpcUa_StatusCode* pStatus)
{
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    ClientThread* entry = g_idle;
    if (entry != nullptr)
    {
        g_idle = entry->Next;
    }
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
    if (entry != nullptr)
    {
        OpcUa_SocketManager_Restart(entry->Manager);
        entry->Client = nullptr;
        entry->Next = nullptr;
        return entry;
    }
    entry = static_cast<ClientThread*>(OpcUa_P_Memory_Alloc(sizeof(ClientThread)));
    if (entry == nullptr)
    {
        *pStatus = OpcUa_BadOutOfMemory;
        return nullptr;
    }
    *entry = ClientThread{nullptr, nullptr, nullptr, nullptr, nullptr};
    OpcUa_StatusCode status = OpcUa_SocketManager_CreateOwnServed(&entry->Manager, 1);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_Semaphore_Create(&entry->Go, 0, 1);
    }
    if (OpcUa_IsBad(status))
    {
        FreeClientThread(entry);
        *pStatus = status;
        return nullptr;
    }
    return entry;
}

// Accepts the listen record's next connection into a record of `manager`
// as a client-handler socket and sets its TLS up (network thread, listen
// manager mutex held). NULL when accepting or the TLS set-up failed
// (nothing is left open then).
OpcUa_P_Socket* AcceptInto(OpcUa_P_SocketManager* manager, OpcUa_P_Socket* listen)
{
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_P_Socket* client = OpcUa_SocketManager_FindFreeSocket(manager, OpcUa_False);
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
            client = nullptr; // closed again
        }
    }
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return client;
}

// The seam that holds client threads at their start.
std::mutex g_holdMutex;
std::condition_variable g_holdChanged;
bool g_holdStarts = false;
OpcUa_UInt32 g_heldStarts = 0;

void WaitWhileStartsHeld()
{
    std::unique_lock<std::mutex> lock(g_holdMutex);
    ++g_heldStarts;
    g_holdChanged.wait(lock, [] { return !g_holdStarts; });
    --g_heldStarts;
}

OpcUa_Void AcceptHandlerThread(OpcUa_Void* argument)
{
    WaitWhileStartsHeld();
    auto* self = static_cast<ClientThread*>(argument);
    // Posted right after the start, whatever accepting gave.
    (void)OpcUa_P_Semaphore_Wait(self->Go);
    OpcUa_P_SocketManager* manager = self->Manager;
    OpcUa_P_Socket* client = self->Client;
    if (client != nullptr)
    {
        OpcUa_P_Mutex_Lock(manager->Mutex);
        (void)StartServing(client);
        OpcUa_P_Mutex_Unlock(manager->Mutex);
    }

    OpcUa_StatusCode status = OpcUa_Good;
    while (client != nullptr && status == OpcUa_Good)
    {
        status = OpcUa_P_SocketManager_ServeLoop(manager, 0xFFFFFFFFu, client, 0, nullptr);
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_SocketManager_AcceptHandlerThread: Client Handler shutting down! (0x%08X)\n",
                status);

    // Off the serving list first: a clean-up signals only threads that still
    // serve. Delivers close to the client if it is still open and closes it;
    // the manager and its records stay.
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    Unlink(&g_serving, self);
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
    OpcUa_SocketManager_Stop(manager);
    OPENSSL_thread_stop();
    // The last step: whoever joins it next finds it past everything.
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    --g_clientThreadCount;
    Push(&g_ended, self);
    OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
}

// Hands the listen record's next connection to a new client thread
// (network thread, listen manager mutex held): the thread is started first,
// then the connection accepted into its manager and handed over, with no
// wait for the thread. Bad when no thread could be had (nothing was
// accepted then); Good once handed over, also when accepting failed.
OpcUa_StatusCode SpawnClientThread(OpcUa_P_Socket* pListen)
{
    if (g_clientThreadMutex == nullptr)
    {
        return OpcUa_BadInvalidState; // the network module was not initialised
    }
    OpcUa_SocketManager_JoinEndedClientThreads();
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Spawning Client Connection thread.\n");
    OpcUa_StatusCode status = OpcUa_Good;
    ClientThread* entry = TakeEntry(&status);
    if (entry == nullptr)
    {
        return status;
    }
    status = OpcUa_P_Thread_Create(&entry->Thread);
    if (OpcUa_IsGood(status))
    {
        // Counted before it starts: a clean-up from now on waits for it.
        OpcUa_P_Mutex_Lock(g_clientThreadMutex);
        ++g_clientThreadCount;
        Push(&g_serving, entry);
        OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
        status = OpcUa_P_Thread_Start(entry->Thread, AcceptHandlerThread, entry);
        if (OpcUa_IsBad(status))
        {
            OpcUa_P_Mutex_Lock(g_clientThreadMutex);
            --g_clientThreadCount;
            Unlink(&g_serving, entry);
            OpcUa_P_Mutex_Unlock(g_clientThreadMutex);
        }
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_P_Thread_Delete(&entry->Thread); // never started: nothing to join
        PushLocked(&g_idle, entry);
        return status;
    }
    entry->Client = AcceptInto(entry->Manager, pListen);
    (void)OpcUa_P_Semaphore_Post(entry->Go, 1);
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

OpcUa_Void OpcUa_SocketManager_JoinEndedClientThreads()
{
    if (g_clientThreadMutex == nullptr)
    {
        return;
    }
    ClientThread* ended = TakeList(&g_ended);
    while (ended != nullptr)
    {
        ClientThread* next = ended->Next;
        OpcUa_P_Thread_Delete(&ended->Thread);
        PushLocked(&g_idle, ended);
        ended = next;
    }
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
    OpcUa_SocketManager_JoinEndedClientThreads();
    ClientThread* idle = TakeList(&g_idle);
    while (idle != nullptr)
    {
        ClientThread* next = idle->Next;
        FreeClientThread(idle);
        idle = next;
    }
    OpcUa_P_Mutex_Delete(&g_clientThreadMutex);
}

OpcUa_Void OpcUa_SocketManager_HoldClientThreadStarts(OpcUa_Boolean bHold)
{
    std::lock_guard<std::mutex> lock(g_holdMutex);
    g_holdStarts = bHold != OpcUa_False;
    g_holdChanged.notify_all();
}

OpcUa_UInt32 OpcUa_SocketManager_GetHeldClientThreadCount()
{
    std::lock_guard<std::mutex> lock(g_holdMutex);
    return g_heldStarts;
}

OpcUa_UInt32 OpcUa_SocketManager_GetClientThreadCount()
{
    if (g_clientThreadMutex == nullptr)
    {
        return 0;
    }
    OpcUa_P_Mutex_Lock(g_clientThreadMutex);
    OpcUa_UInt32 count = g_clientThreadCount;
    for (ClientThread* t = g_ended; t != nullptr; t = t->Next)
    {
        ++count;
    }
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
    OpcUa_StatusCode status = OpcUa_Good;
    if (bTls)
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
