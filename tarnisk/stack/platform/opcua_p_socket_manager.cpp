// The socket manager: its records, its network thread and the serve loop
// that waits on every open socket with poll and delivers their events.
//
// The wait is woken by an eventfd of the manager (the "signal"): closing a
// socket from another thread does not wake a waiting poll on Linux, so every
// interrupt writes the eventfd instead. Slot 0 of the records stays reserved
// for the signal, so a manager for n sockets still has n + 1 records.
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_socket_internal.h"
#include "opcua_p_url.h"
#include "opcua_p_utilities.h"
#include "opcua_trace.h"

namespace {

// Longest single wait of a pass, in milliseconds.
constexpr OpcUa_UInt32 MaxPassMs = 1000;

// The static global manager, served without a thread of its own.
OpcUa_P_Socket g_staticSockets[OPCUA_P_SOCKETMANAGER_MAXSOCKETS];
OpcUa_P_SocketManager g_staticManager;
bool g_staticReady = false;

OpcUa_P_SocketManager* Resolve(OpcUa_P_SocketManager* manager)
{
    if (manager != nullptr)
    {
        return manager;
    }
    return g_staticReady ? &g_staticManager : nullptr;
}

bool HasFlag(const OpcUa_P_Socket* s, OpcUa_UInt32 flag)
{
    return (s->Flags & flag) != 0;
}

OpcUa_StatusCode CreateSignal(OpcUa_P_SocketManager* manager)
{
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd < 0)
    {
        return OpcUa_BadResourceUnavailable;
    }
    manager->SignalFd = fd;
    return OpcUa_Good;
}

void DrainSignal(OpcUa_P_SocketManager* manager)
{
    eventfd_t value = 0;
    (void)eventfd_read(manager->SignalFd, &value);
}

// Creates the records (slot 0 reserved for the signal) over `storage` or a
// new array.
OpcUa_StatusCode CreateSocketList(OpcUa_P_SocketManager* manager, OpcUa_UInt32 count, OpcUa_P_Socket* storage)
{
    OpcUa_P_Socket* sockets = storage;
    if (sockets == nullptr)
    {
        sockets = static_cast<OpcUa_P_Socket*>(OpcUa_P_Memory_Alloc(count * sizeof(OpcUa_P_Socket)));
        OpcUa_ReturnErrorIfAllocFailed(sockets);
    }
    for (OpcUa_UInt32 i = 0; i < count; ++i)
    {
        OpcUa_StatusCode status = OpcUa_Socket_Initialize(&sockets[i]);
        if (OpcUa_IsBad(status))
        {
            while (i-- > 0)
            {
                OpcUa_Socket_Clear(&sockets[i]);
            }
            if (storage == nullptr)
            {
                OpcUa_P_Memory_Free(sockets);
            }
            return status;
        }
        sockets[i].Manager = manager;
    }
    sockets[0].Flags = OPCUA_SOCKET_FLAG_INUSE | OPCUA_SOCKET_FLAG_CLOSED;
    manager->Sockets = sockets;
    manager->Count = count;
    return OpcUa_Good;
}

// Frees what a manager holds (no thread may run on it any more) and, for a
// heap manager, the record itself.
void Destroy(OpcUa_P_SocketManager* manager)
{
    if (manager->Sockets != nullptr)
    {
        for (OpcUa_UInt32 i = 0; i < manager->Count; ++i)
        {
            OpcUa_Socket_Clear(&manager->Sockets[i]);
        }
        if (manager != &g_staticManager)
        {
            OpcUa_P_Memory_Free(manager->Sockets);
        }
        manager->Sockets = nullptr;
    }
    if (manager->SignalFd >= 0)
    {
        close(manager->SignalFd);
        manager->SignalFd = OpcUa_P_Socket_Invalid;
    }
    OpcUa_P_Semaphore_Delete(&manager->ThreadEnded);
    OpcUa_P_Mutex_Delete(&manager->Mutex);
    if (manager == &g_staticManager)
    {
        g_staticReady = false;
    }
    else
    {
        OpcUa_P_Memory_Free(manager);
    }
}

// Delivers close to every socket still open and closes it (the manager is
// stopped: nothing serves it any more).
void CloseOpenSockets(OpcUa_P_SocketManager* manager)
{
    OpcUa_P_Mutex_Lock(manager->Mutex);
    for (OpcUa_UInt32 i = 0; i < manager->Count; ++i)
    {
        OpcUa_P_Socket* s = &manager->Sockets[i];
        if (s->Socket != OpcUa_P_Socket_Invalid && !HasFlag(s, OPCUA_SOCKET_FLAG_CLOSED))
        {
            (void)OpcUa_Socket_HandleEvent(s, OPCUA_SOCKET_CLOSE_EVENT);
            (void)OpcUa_P_Socket_Delete(s);
        }
    }
    OpcUa_P_Mutex_Unlock(manager->Mutex);
}

OpcUa_Void NetworkThread(OpcUa_Void* argument)
{
    auto* manager = static_cast<OpcUa_P_SocketManager*>(argument);
    OpcUa_P_Mutex_Lock(manager->Mutex);
    manager->ThreadId = OpcUa_P_Thread_GetCurrentThreadId();
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    OpcUa_Trace(OpcUa_TraceLevel_Info, "NetworkThread: Message Loop started...\n");
    OpcUa_StatusCode status = OpcUa_Good;
    bool stopped = false;
    for (;;)
    {
        OpcUa_P_Mutex_Lock(manager->Mutex);
        stopped = (manager->Flags & OPCUA_SOCKETMANAGER_FLAG_STOP) != 0;
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        if (stopped || !OpcUa_IsGood(status))
        {
            break;
        }
        status = OpcUa_P_SocketManager_ServeLoop(manager, 0xFFFFFFFFu, nullptr, 0, nullptr);
        if (status == OpcUa_GoodShutdownEvent)
        {
            OpcUa_P_Mutex_Lock(manager->Mutex);
            manager->Flags |= OPCUA_SOCKETMANAGER_FLAG_STOP;
            OpcUa_P_Mutex_Unlock(manager->Mutex);
        }
        else if (status == OpcUa_BadNotFound)
        {
            status = OpcUa_Good; // an empty manager keeps waiting for sockets
        }
    }
    if (stopped)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "NetworkThread: Stopped by stop flag.\n");
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "NetworkThread: Stopped by error.\n");
    }
    OPENSSL_thread_stop();
    (void)OpcUa_P_Semaphore_Post(manager->ThreadEnded, 1);
}

// One ready socket of a pass, remembered with the record's generation so
// that a record closed and taken again during the pass gets no stale event.
struct Ready
{
    OpcUa_UInt32 Index;
    OpcUa_UInt32 Generation;
    short        Revents;
};

bool StillServed(const OpcUa_P_Socket* s, const Ready& r)
{
    return s->Generation == r.Generation && HasFlag(s, OPCUA_SOCKET_FLAG_INUSE) &&
           !HasFlag(s, OPCUA_SOCKET_FLAG_CLOSED) && !HasFlag(s, OPCUA_SOCKET_FLAG_SUSPENDED);
}

void Deliver(OpcUa_P_Socket* s, OpcUa_UInt32 event)
{
    const OpcUa_UInt32 generation = s->Generation;
    s->Flags |= OPCUA_SOCKET_FLAG_BUSY;
    (void)OpcUa_Socket_HandleEvent(s, event);
    if (s->Generation == generation)
    {
        s->Flags &= ~OPCUA_SOCKET_FLAG_BUSY;
    }
}

// Delivers the events of one pass: except events first, then read, then
// write (manager mutex held).
void HandleReady(OpcUa_P_SocketManager* manager, const Ready* ready, OpcUa_UInt32 count)
{
    for (OpcUa_UInt32 i = 0; i < count; ++i)
    {
        OpcUa_P_Socket* s = &manager->Sockets[ready[i].Index];
        if (!StillServed(s, ready[i]))
        {
            continue;
        }
        const short ev = ready[i].Revents;
        bool except = false;
        if (HasFlag(s, OPCUA_SOCKET_CONNECT_EVENT))
        {
            // A connection attempt ends with the socket writable either way
            // (a refused one also readable and hung up): its pending error
            // tells which.
            if ((ev & (POLLOUT | POLLERR | POLLHUP | POLLNVAL)) != 0)
            {
                OpcUa_Int32 error = OpcUa_P_RawSocket_TakePendingError(s->Socket);
                if (error != 0 || (ev & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                {
                    s->LastError = error;
                    except = true;
                }
            }
        }
        else if ((ev & (POLLERR | POLLNVAL)) != 0 ||
                 ((ev & POLLHUP) != 0 && !HasFlag(s, OPCUA_SOCKET_READ_EVENT)))
        {
            s->LastError = OpcUa_P_RawSocket_TakePendingError(s->Socket);
            except = true;
        }
        if (except && HasFlag(s, OPCUA_SOCKET_EXCEPT_EVENT))
        {
            Deliver(s, OPCUA_SOCKET_EXCEPT_EVENT);
        }
        else if (except)
        {
            // Nobody asked for the failure: the socket is dead all the same.
            (void)OpcUa_P_Socket_Delete(s);
        }
    }
    // Idle sockets are never ready: every open record is looked at. The
    // time is read for each record, under the manager's lock that every
    // stamp is made under: the callbacks of the except events above and of
    // the time-outs of earlier records run without it, so any socket may be
    // written and stamped meanwhile, and a time read before them could be
    // older than that stamp (the difference would wrap to an idle time-out
    // at once).
    for (OpcUa_UInt32 i = 1; i < manager->Count; ++i)
    {
        OpcUa_P_Socket* s = &manager->Sockets[i];
        if (!HasFlag(s, OPCUA_SOCKET_FLAG_INUSE) || HasFlag(s, OPCUA_SOCKET_FLAG_CLOSED) ||
            HasFlag(s, OPCUA_SOCKET_FLAG_SUSPENDED) || s->IdleTimeout == 0)
        {
            continue;
        }
        const OpcUa_UInt32 now = OpcUa_P_GetTickCount() / 1000;
        if (now - s->LastActivity > s->IdleTimeout)
        {
            s->LastActivity = now;
            Deliver(s, OPCUA_SOCKET_TIMEOUT_EVENT);
        }
    }
    for (OpcUa_UInt32 i = 0; i < count; ++i)
    {
        OpcUa_P_Socket* s = &manager->Sockets[ready[i].Index];
        if (StillServed(s, ready[i]) && !HasFlag(s, OPCUA_SOCKET_CONNECT_EVENT) &&
            HasFlag(s, OPCUA_SOCKET_READ_EVENT) && (ready[i].Revents & (POLLIN | POLLHUP)) != 0)
        {
            Deliver(s, HasFlag(s, OPCUA_SOCKET_FLAG_LISTEN) ? OPCUA_SOCKET_ACCEPT_EVENT : OPCUA_SOCKET_READ_EVENT);
        }
    }
    for (OpcUa_UInt32 i = 0; i < count; ++i)
    {
        OpcUa_P_Socket* s = &manager->Sockets[ready[i].Index];
        if (!StillServed(s, ready[i]) || (ready[i].Revents & POLLOUT) == 0)
        {
            continue;
        }
        if (HasFlag(s, OPCUA_SOCKET_CONNECT_EVENT))
        {
            Deliver(s, OPCUA_SOCKET_CONNECT_EVENT);
        }
        else if (HasFlag(s, OPCUA_SOCKET_WRITE_EVENT))
        {
            Deliver(s, OPCUA_SOCKET_WRITE_EVENT);
        }
    }
}

// The host as the URL writes it (OpcUa_P_ParseUrl resolves it to an
// address): TLS sends it as SNI and matches the certificate against it.
// Empty when it does not fit `size` bytes.
void UrlHostName(const OpcUa_CharA* url, OpcUa_CharA* name, size_t size)
{
    name[0] = '\0';
    const OpcUa_CharA* start = std::strstr(url, "//");
    if (start == nullptr)
    {
        return;
    }
    start += 2;
    const OpcUa_CharA* end = nullptr;
    if (*start == '[')
    {
        ++start;
        end = std::strchr(start, ']');
    }
    else
    {
        end = start + std::strcspn(start, ":/");
    }
    if (end == nullptr || static_cast<size_t>(end - start) >= size)
    {
        return;
    }
    std::memcpy(name, start, static_cast<size_t>(end - start));
    name[end - start] = '\0';
}

} // namespace

OpcUa_P_Socket* OpcUa_SocketManager_FindFreeSocket(OpcUa_P_SocketManager* pManager, OpcUa_Boolean bSlot0)
{
    if (pManager == nullptr)
    {
        return nullptr;
    }
    OpcUa_P_Socket* found = nullptr;
    OpcUa_P_Mutex_Lock(pManager->Mutex);
    for (OpcUa_UInt32 i = bSlot0 ? 0 : 1; i < pManager->Count && found == nullptr; ++i)
    {
        OpcUa_P_Socket* s = &pManager->Sockets[i];
        if (HasFlag(s, OPCUA_SOCKET_FLAG_INUSE))
        {
            continue;
        }
        OpcUa_P_Mutex_Lock(s->Mutex);
        s->Flags = OPCUA_SOCKET_FLAG_INUSE | OPCUA_SOCKET_FLAG_CLOSED;
        s->SavedMask = 0;
        s->IdleTimeout = 0;
        s->LastActivity = 0;
        s->LastError = 0;
        s->WriteLeftOver = OpcUa_False;
        s->EventCallback = nullptr;
        s->CertificateCallback = nullptr;
        s->CallbackData = nullptr;
        s->PkiConfig = nullptr;
        s->ClientSide = OpcUa_False;
        s->Port = 0;
        s->TlsState = OPCUA_P_SOCKET_TLS_NONE;
        s->TlsConnection = nullptr;
        s->TlsContext = nullptr;
        s->HandshakeDone = OpcUa_False;
        s->Socket = OpcUa_P_Socket_Invalid;
        ++s->Generation;
        OpcUa_P_Mutex_Unlock(s->Mutex);
        found = s;
    }
    OpcUa_P_Mutex_Unlock(pManager->Mutex);
    return found;
}

OpcUa_P_Socket* OpcUa_SocketManager_FindSocket(OpcUa_P_SocketManager* pManager, OpcUa_RawSocket s)
{
    if (pManager == nullptr || s == OpcUa_P_Socket_Invalid)
    {
        return nullptr;
    }
    OpcUa_P_Socket* found = nullptr;
    OpcUa_P_Mutex_Lock(pManager->Mutex);
    for (OpcUa_UInt32 i = 1; i < pManager->Count && found == nullptr; ++i)
    {
        if (HasFlag(&pManager->Sockets[i], OPCUA_SOCKET_FLAG_INUSE) && pManager->Sockets[i].Socket == s)
        {
            found = &pManager->Sockets[i];
        }
    }
    OpcUa_P_Mutex_Unlock(pManager->Mutex);
    return found;
}

// ---- Network module ----------------------------------------------------------

OpcUa_StatusCode OpcUa_P_Socket_InitializeNetwork()
{
    OpcUa_StatusCode status = OpcUa_P_RawSocket_InitializeNetwork();
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_SocketManager_InitializeClientThreads();
    }
    if (OpcUa_IsBad(status))
    {
        (void)OpcUa_P_Socket_CleanupNetwork();
    }
    return status;
}

OpcUa_StatusCode OpcUa_P_Socket_CleanupNetwork()
{
    if (g_staticReady)
    {
        (void)OpcUa_P_SocketManager_InterruptLoop(nullptr, OPCUA_SOCKET_SHUTDOWN_EVENT);
    }
    OpcUa_SocketManager_CleanupClientThreads();
    return OpcUa_P_RawSocket_CleanupNetwork();
}

// ---- Manager -------------------------------------------------------------------

namespace {

enum class Serving
{
    Static,        // the static global manager, served by its caller
    NetworkThread, // a heap manager with a thread of its own
    Owner          // a heap manager served by the thread that made it
};

OpcUa_StatusCode CreateManager(OpcUa_SocketManager* pManager, OpcUa_UInt32 nSockets, OpcUa_UInt32 uFlags,
                               Serving serving)
{
    if (pManager != nullptr)
    {
        *pManager = nullptr;
    }
    if (uFlags >= 8)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_UInt32 count;
    if (nSockets == 0xFFFFFFFFu)
    {
        count = OPCUA_P_SOCKETMANAGER_MAXSOCKETS;
    }
    else if (nSockets >= OPCUA_P_SOCKETMANAGER_MAXSOCKETS)
    {
        return OpcUa_BadInvalidArgument;
    }
    else
    {
        count = nSockets + 1;
    }

    const bool isStatic = serving == Serving::Static;
    if (isStatic && g_staticReady)
    {
        return OpcUa_BadInvalidState;
    }
    OpcUa_P_SocketManager* manager = &g_staticManager;
    if (!isStatic)
    {
        manager = static_cast<OpcUa_P_SocketManager*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_P_SocketManager)));
        OpcUa_ReturnErrorIfAllocFailed(manager);
    }
    std::memset(manager, 0, sizeof(*manager));
    manager->SignalFd = OpcUa_P_Socket_Invalid;

    OpcUa_StatusCode status = OpcUa_P_Mutex_Create(&manager->Mutex);
    if (OpcUa_IsGood(status) && !isStatic)
    {
        status = OpcUa_P_Semaphore_Create(&manager->ThreadEnded, 0, 1);
    }
    if (OpcUa_IsGood(status))
    {
        status = CreateSignal(manager);
    }
    if (OpcUa_IsGood(status))
    {
        status = CreateSocketList(manager, count, isStatic ? g_staticSockets : nullptr);
    }
    if (OpcUa_IsBad(status))
    {
        Destroy(manager);
        return status;
    }
    if ((uFlags & OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT) != 0)
    {
        manager->Flags |= OPCUA_SOCKETMANAGER_FLAG_SPAWN_THREAD;
    }
    if ((uFlags & OPCUA_SOCKET_REJECT_ON_NO_THREAD) != 0)
    {
        manager->Flags |= OPCUA_SOCKETMANAGER_FLAG_REJECT_ON_NO_THREAD;
    }
    if (isStatic)
    {
        g_staticReady = true;
        return OpcUa_Good;
    }
    if (serving == Serving::Owner)
    {
        manager->Flags |= OPCUA_SOCKETMANAGER_FLAG_SERVED_BY_OWNER;
        *pManager = manager;
        return OpcUa_Good;
    }
    status = OpcUa_P_Thread_Create(&manager->Thread);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_Thread_Start(manager->Thread, NetworkThread, manager);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_P_Thread_Delete(&manager->Thread); // never started: nothing to join
        Destroy(manager);
        return status;
    }
    *pManager = manager;
    return OpcUa_Good;
}

} // namespace

OpcUa_StatusCode OpcUa_P_SocketManager_Create(OpcUa_SocketManager* pManager, OpcUa_UInt32 nSockets, OpcUa_UInt32 uFlags)
{
    return CreateManager(pManager, nSockets, uFlags, pManager == nullptr ? Serving::Static : Serving::NetworkThread);
}

OpcUa_StatusCode OpcUa_SocketManager_CreateOwnServed(OpcUa_SocketManager* pManager, OpcUa_UInt32 nSockets)
{
    OpcUa_ReturnErrorIfArgumentNull(pManager);
    return CreateManager(pManager, nSockets, 0, Serving::Owner);
}

OpcUa_Void OpcUa_SocketManager_Delete(OpcUa_SocketManager* pManager)
{
    OpcUa_P_SocketManager* manager = Resolve(pManager != nullptr ? *pManager : nullptr);
    if (manager == nullptr)
    {
        return;
    }
    const bool isStatic = manager == &g_staticManager;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    if (manager->Thread != nullptr && manager->ThreadId == OpcUa_P_Thread_GetCurrentThreadId())
    {
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SocketManager_Delete: called from its own network thread!\n");
        return;
    }
    manager->Flags |= OPCUA_SOCKETMANAGER_FLAG_STOP;
    const bool servedByOwner = (manager->Flags & OPCUA_SOCKETMANAGER_FLAG_SERVED_BY_OWNER) != 0;
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    (void)OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_SHUTDOWN_EVENT);

    if (!isStatic && !servedByOwner)
    {
        if (manager->Thread == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_SocketManager_Delete: Invalid Thread Handle!\n");
            return;
        }
        (void)OpcUa_P_Semaphore_Wait(manager->ThreadEnded);
        OpcUa_P_Thread_Delete(&manager->Thread);
    }

    CloseOpenSockets(manager);
    Destroy(manager);
    if (pManager != nullptr && !isStatic)
    {
        *pManager = nullptr;
    }
}

OpcUa_Void OpcUa_SocketManager_Stop(OpcUa_SocketManager pManager)
{
    if (pManager == nullptr)
    {
        return;
    }
    OpcUa_P_Mutex_Lock(pManager->Mutex);
    pManager->Flags |= OPCUA_SOCKETMANAGER_FLAG_STOP;
    OpcUa_P_Mutex_Unlock(pManager->Mutex);
    CloseOpenSockets(pManager);
}

OpcUa_Void OpcUa_SocketManager_Restart(OpcUa_SocketManager pManager)
{
    if (pManager == nullptr)
    {
        return;
    }
    OpcUa_P_Mutex_Lock(pManager->Mutex);
    pManager->Flags &= ~OPCUA_SOCKETMANAGER_FLAG_STOP;
    pManager->PendingSignals = 0;
    if (pManager->SignalFd >= 0)
    {
        DrainSignal(pManager);
    }
    OpcUa_P_Mutex_Unlock(pManager->Mutex);
}

OpcUa_StatusCode OpcUa_P_SocketManager_CreateClient(
    OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl, OpcUa_UInt16 nLocalPort, OpcUa_ByteString* pCertificate,
    OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig, OpcUa_Socket_EventCallback* pfnEventCallback,
    OpcUa_Socket_CertificateCallback* pfnCertificateCallback, OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    *pSocket = nullptr;
    OpcUa_ReturnErrorIfArgumentNull(sUrl);
    OpcUa_P_SocketManager* manager = Resolve(hManager);
    if (manager == nullptr)
    {
        return OpcUa_BadInvalidState; // the static manager was never created
    }
    OpcUa_StringA host = nullptr;
    OpcUa_UInt16 port = 0;
    OpcUa_Byte tls = 0;
    OpcUa_ReturnErrorIfBad(OpcUa_P_ParseUrl(sUrl, &host, &port, &tls));

    OpcUa_P_Mutex_Lock(manager->Mutex);
    if ((manager->Flags & OPCUA_SOCKETMANAGER_FLAG_STOP) != 0)
    {
        // Being deleted (a close callback reconnecting): a socket made now
        // would outlive the manager.
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        OpcUa_P_Memory_Free(host);
        return OpcUa_BadInvalidState;
    }
    OpcUa_P_Socket* record = OpcUa_SocketManager_FindFreeSocket(manager, OpcUa_False);
    if (record == nullptr)
    {
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        OpcUa_P_Memory_Free(host);
        return OpcUa_BadMaxConnectionsReached;
    }

    // A non-blocking socket of the host's family (an IPv6 literal gives an
    // address text with colons), bound when asked, its connection started.
    OpcUa_RawSocket s = OpcUa_P_Socket_Invalid;
    OpcUa_Boolean ipv6 = std::strchr(host, ':') != nullptr ? OpcUa_True : OpcUa_False;
    OpcUa_StatusCode status = OpcUa_P_RawSocket_Create(&s, OpcUa_True, OpcUa_False, &ipv6);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_RawSocket_SetBlockMode(s, OpcUa_False);
    }
    if (OpcUa_IsGood(status) && nLocalPort != 0)
    {
        status = OpcUa_P_RawSocket_Bind(s, nLocalPort, ipv6);
    }
    if (OpcUa_IsGood(status) && port != 0)
    {
        status = OpcUa_P_RawSocket_Connect(s, port, host);
        if (status == OpcUa_BadWouldBlock)
        {
            status = OpcUa_Good; // connection pending: its end arrives as an event
        }
    }
    OpcUa_P_Memory_Free(host);
    if (OpcUa_IsBad(status))
    {
        if (s != OpcUa_P_Socket_Invalid)
        {
            (void)OpcUa_P_RawSocket_Close(s);
        }
        record->Flags = OPCUA_SOCKET_FLAG_CLOSED; // released
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        return OpcUa_BadCommunicationError;
    }

    OpcUa_P_Mutex_Lock(record->Mutex);
    record->Socket = s;
    record->EventCallback = pfnEventCallback;
    record->CallbackData = pCallbackData;
    record->CertificateCallback = pfnCertificateCallback;
    record->PkiConfig = pPkiConfig;
    record->ClientSide = OpcUa_True;
    record->Flags = OPCUA_SOCKET_FLAG_INUSE | OPCUA_SOCKET_MASK_CONNECTING;
    OpcUa_P_Mutex_Unlock(record->Mutex);

    if (tls)
    {
        OpcUa_CharA name[256];
        UrlHostName(sUrl, name, sizeof(name));
        status = OpcUa_P_SocketTls_SetupClient(record, pCertificate, pPrivateKey, pPkiConfig, name);
        if (OpcUa_IsBad(status))
        {
            (void)OpcUa_P_Socket_Delete(record); // closes and releases the record
            OpcUa_P_Mutex_Unlock(manager->Mutex);
            return status;
        }
    }
    *pSocket = record;
    (void)OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_NEED_BUFFER | OPCUA_SOCKET_FREE_BUFFER);
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_SocketManager_InterruptLoop(OpcUa_SocketManager hManager, OpcUa_UInt32 uEvents)
{
    if (uEvents == 0)
    {
        return OpcUa_BadInternalError;
    }
    OpcUa_P_SocketManager* manager = Resolve(hManager);
    if (manager == nullptr)
    {
        return OpcUa_Good; // no static manager: nothing waits
    }
    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    manager->PendingSignals |= uEvents;
    if (manager->SignalFd >= 0 && eventfd_write(manager->SignalFd, 1) != 0 && errno != EAGAIN)
    {
        status = OpcUa_BadCommunicationError; // EAGAIN: the counter is full, the wait wakes anyway
    }
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_P_SocketManager_ServeLoop(OpcUa_SocketManager hManager, OpcUa_UInt32 msecTimeout,
                                                 OpcUa_Socket, OpcUa_UInt32 uWaitEvents, OpcUa_UInt32* puEvents)
{
    if (puEvents != nullptr)
    {
        *puEvents = 0;
    }
    OpcUa_P_SocketManager* manager = Resolve(hManager);
    if (manager == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    const bool runOnce = (uWaitEvents & OPCUA_SOCKET_SHUTDOWN_EVENT) != 0;
    const int timeout = static_cast<int>(msecTimeout > MaxPassMs ? MaxPassMs : msecTimeout);

    // One slot for the signal and one per record; no allocation per pass.
    pollfd fds[OPCUA_P_SOCKETMANAGER_MAXSOCKETS + 1];
    Ready entries[OPCUA_P_SOCKETMANAGER_MAXSOCKETS];
    Ready ready[OPCUA_P_SOCKETMANAGER_MAXSOCKETS];

    OpcUa_StatusCode status = OpcUa_Good;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    for (;;)
    {
        // Let threads waiting for the mutex in.
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        OpcUa_P_Mutex_Lock(manager->Mutex);
        ++manager->Passes;
        if (manager->SignalFd < 0)
        {
            status = CreateSignal(manager);
            if (OpcUa_IsBad(status))
            {
                break;
            }
        }

        // The wake-up is waited on while it exists (it was made above), so
        // a manager without open sockets still waits for one to be added.
        nfds_t nfds = 0;
        if (manager->SignalFd >= 0)
        {
            fds[nfds++] = pollfd{manager->SignalFd, POLLIN, 0};
        }
        const nfds_t firstSocket = nfds;
        for (OpcUa_UInt32 i = 1; i < manager->Count; ++i)
        {
            const OpcUa_P_Socket* s = &manager->Sockets[i];
            if (!HasFlag(s, OPCUA_SOCKET_FLAG_INUSE) || HasFlag(s, OPCUA_SOCKET_FLAG_CLOSED) ||
                HasFlag(s, OPCUA_SOCKET_FLAG_BUSY) || s->Socket == OpcUa_P_Socket_Invalid)
            {
                continue;
            }
            short events = 0;
            if (HasFlag(s, OPCUA_SOCKET_CONNECT_EVENT))
            {
                // Nothing is read before the connection is reported.
                events = POLLOUT;
            }
            else
            {
                if (HasFlag(s, OPCUA_SOCKET_READ_EVENT))
                {
                    events |= POLLIN;
                }
                if (HasFlag(s, OPCUA_SOCKET_WRITE_EVENT))
                {
                    events |= POLLOUT;
                }
            }
            // Errors and hang-ups are reported whatever is asked for.
            entries[nfds - firstSocket] = Ready{i, s->Generation, 0};
            fds[nfds++] = pollfd{s->Socket, events, 0};
        }

        if (nfds == 0)
        {
            // Nothing to wait on: not even an interrupt could end the wait.
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_P_SocketManager_ServeLoop: socket list is empty!\n");
            status = OpcUa_BadNotFound;
            break;
        }
        if ((manager->PendingSignals & OPCUA_SOCKET_SHUTDOWN_EVENT) != 0)
        {
            status = OpcUa_GoodShutdownEvent;
            break;
        }

        OpcUa_P_Mutex_Unlock(manager->Mutex);
        int n = poll(fds, nfds, timeout);
        int error = errno;
        OpcUa_P_Mutex_Lock(manager->Mutex);

        if ((manager->PendingSignals & OPCUA_SOCKET_SHUTDOWN_EVENT) != 0)
        {
            status = OpcUa_GoodShutdownEvent;
            break;
        }
        // The signals are seen: the sets are rebuilt next pass. Only the
        // shutdown signal stays, so a later failure is never mistaken for
        // an interrupt and an empty wake-up never repeats.
        if (firstSocket == 1 && (fds[0].revents & POLLIN) != 0)
        {
            DrainSignal(manager);
        }
        manager->PendingSignals &= OPCUA_SOCKET_SHUTDOWN_EVENT;

        if (n < 0 && error != EINTR)
        {
            status = OpcUa_BadCommunicationError;
            break;
        }
        if (n >= 0) // also without ready sockets: idle time-outs are due
        {
            OpcUa_UInt32 count = 0;
            for (nfds_t k = firstSocket; k < nfds; ++k)
            {
                if (fds[k].revents != 0)
                {
                    ready[count] = entries[k - firstSocket];
                    ready[count].Revents = fds[k].revents;
                    ++count;
                }
            }
            HandleReady(manager, ready, count);
        }
        if ((manager->Flags & OPCUA_SOCKETMANAGER_FLAG_SPAWN_THREAD) != 0)
        {
            // Ended client threads are past their last step: joining them
            // waits for no lock.
            OpcUa_SocketManager_JoinEndedClientThreads();
        }
        if ((manager->PendingSignals & OPCUA_SOCKET_SHUTDOWN_EVENT) != 0)
        {
            status = OpcUa_GoodShutdownEvent;
            break;
        }
        if (runOnce)
        {
            status = OpcUa_Good;
            break;
        }
    }
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_P_SocketManager_Serve(OpcUa_SocketManager hManager, OpcUa_UInt32 msecTimeout,
                                             OpcUa_Boolean bRunOnce)
{
    return OpcUa_StatusCode_Success(OpcUa_P_SocketManager_ServeLoop(
        hManager, msecTimeout, nullptr, bRunOnce ? OPCUA_SOCKET_SHUTDOWN_EVENT : 0, nullptr));
}

OpcUa_StatusCode OpcUa_P_SocketManager_SignalEvent(OpcUa_SocketManager hManager, OpcUa_UInt32 uEvents)
{
    return OpcUa_StatusCode_Success(OpcUa_P_SocketManager_InterruptLoop(hManager, uEvents));
}
