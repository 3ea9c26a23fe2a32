// Socket records: reading, writing, shutting down and closing a socket of a
// manager, and delivering one event to its callback.
//
// Lock order: the manager mutex before the record mutex, on every path.
// Reads, writes, shutdowns and closes take both: they read or change the
// record's flags, which the network thread changes under the manager mutex,
// and the record mutex keeps the descriptor from being closed under a read
// or write. The network thread never holds the manager mutex while it waits
// or calls back, so these calls are short.
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>

#include "opcua_p_memory.h"
#include "opcua_p_socket_internal.h"
#include "opcua_p_utilities.h"
#include "opcua_trace.h"

namespace {

// Whole seconds from the millisecond tick count, used only to stamp LastActivity.
OpcUa_UInt32 NowSeconds()
{
    return OpcUa_P_GetTickCount() / 1000;
}

bool HasFlag(const OpcUa_P_Socket* s, OpcUa_UInt32 flag)
{
    return (s->Flags & flag) != 0;
}

// The record's owner gets no events: none registered or shut down.
bool Unsubscribed(const OpcUa_P_Socket* s)
{
    return s->EventCallback == nullptr || HasFlag(s, OPCUA_SOCKET_FLAG_SHUTDOWN);
}

// Closes the record from the network thread (manager mutex held); a record
// already closed inside its own callback is left alone.
void CloseFromLoop(OpcUa_P_Socket* s)
{
    if (!HasFlag(s, OPCUA_SOCKET_FLAG_CLOSED))
    {
        (void)OpcUa_P_Socket_Delete(s);
    }
}

} // namespace

// ---- Records ---------------------------------------------------------------

OpcUa_StatusCode OpcUa_Socket_Initialize(OpcUa_P_Socket* pSocket)
{
    // The record starts zeroed, flagged CLOSED and with an invalid descriptor, so it counts as not
    // open. The result is the status of creating the mutex.
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    std::memset(pSocket, 0, sizeof(*pSocket));
    pSocket->Flags = OPCUA_SOCKET_FLAG_CLOSED;
    pSocket->Socket = OpcUa_P_Socket_Invalid;
    return OpcUa_P_Mutex_Create(&pSocket->Mutex);
}

OpcUa_Void OpcUa_Socket_Clear(OpcUa_P_Socket* pSocket)
{
    if (pSocket == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Socket_Clear: Invalid handle!\n");
        return;
    }
    // Only marks the record closed, forgets the descriptor value and deletes the mutex. It neither
    // closes the descriptor nor frees the record.
    pSocket->Flags |= OPCUA_SOCKET_FLAG_CLOSED;
    pSocket->Socket = OpcUa_P_Socket_Invalid;
    OpcUa_P_Mutex_Delete(&pSocket->Mutex);
}

// Returns null both when memory runs out and when Initialize fails; in the second case the memory
// is freed first.
OpcUa_P_Socket* OpcUa_Socket_Alloc()
{
    auto* record = static_cast<OpcUa_P_Socket*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_P_Socket)));
    if (record != nullptr && OpcUa_IsBad(OpcUa_Socket_Initialize(record)))
    {
        OpcUa_P_Memory_Free(record);
        record = nullptr;
    }
    return record;
}

OpcUa_Void OpcUa_Socket_SetEventMask(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uMask)
{
    // Replaces only the bits inside OPCUA_SOCKET_EVENTMASK and keeps the state flags, such as
    // CLOSED, TLS or SUSPENDED, that share Flags.
    pSocket->Flags = (pSocket->Flags & ~OPCUA_SOCKET_EVENTMASK) | (uMask & OPCUA_SOCKET_EVENTMASK);
}

OpcUa_UInt32 OpcUa_Socket_GetEventMask(OpcUa_P_Socket* pSocket)
{
    return pSocket->Flags & OPCUA_SOCKET_EVENTMASK;
}

// The first call saves the current mask and sets SUSPENDED. Later calls add bits but keep that
// first saved mask, so a single RestoreEventMask undoes every add at once.
OpcUa_Void OpcUa_Socket_AddEventMask(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uMask)
{
    if (!HasFlag(pSocket, OPCUA_SOCKET_FLAG_SUSPENDED))
    {
        pSocket->SavedMask = OpcUa_Socket_GetEventMask(pSocket);
        pSocket->Flags |= OPCUA_SOCKET_FLAG_SUSPENDED;
    }
    pSocket->Flags |= uMask & OPCUA_SOCKET_EVENTMASK;
}

OpcUa_Void OpcUa_Socket_RestoreEventMask(OpcUa_P_Socket* pSocket)
{
    // With no add pending this does nothing, and the current mask stays as it is.
    if (HasFlag(pSocket, OPCUA_SOCKET_FLAG_SUSPENDED))
    {
        OpcUa_Socket_SetEventMask(pSocket, pSocket->SavedMask);
        pSocket->Flags &= ~OPCUA_SOCKET_FLAG_SUSPENDED;
    }
}

// ---- Event delivery ----------------------------------------------------------

OpcUa_StatusCode OpcUa_Socket_DeliverEvent(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent)
{
    // The caller must hold the manager mutex. The callback, its data and the port are read while
    // it is still held, because once it is unlocked another thread may close the record. Unlocking
    // for the call lets the callback use Read, Write or Delete, which take the manager mutex
    // first. The mutex is locked again before returning, so the caller finds it held as before.
    OpcUa_Socket_EventCallback* callback = pSocket->EventCallback;
    if (callback == nullptr)
    {
        return OpcUa_Good;
    }
    OpcUa_Void* data = pSocket->CallbackData;
    OpcUa_UInt16 port = pSocket->Port;
    // tls is reported false for write events, even on a TLS socket.
    OpcUa_Boolean tls = (uEvent != OPCUA_SOCKET_WRITE_EVENT && HasFlag(pSocket, OPCUA_SOCKET_FLAG_TLS)) ? OpcUa_True
                                                                                                       : OpcUa_False;
    OpcUa_Mutex mutex = pSocket->Manager->Mutex;
    OpcUa_P_Mutex_Unlock(mutex);
    OpcUa_StatusCode result = callback(pSocket, uEvent, data, port, tls);
    OpcUa_P_Mutex_Lock(mutex);
    return result;
}

OpcUa_StatusCode OpcUa_Socket_HandleEvent(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    // Every event stamps LastActivity, including events that end by closing the record.
    pSocket->LastActivity = NowSeconds();
    // A callback may close this record and a later create may take it again;
    // the generation tells whether the record still holds the same socket
    // when the callback returns.
    const OpcUa_UInt32 generation = pSocket->Generation;
    // If the callback closed the record, or the generation no longer matches, same() is false, and
    // the flag updates below are skipped so they don't land on a closed or reused record.
    auto same = [&] { return pSocket->Generation == generation && !HasFlag(pSocket, OPCUA_SOCKET_FLAG_CLOSED); };

    switch (uEvent)
    {
    case OPCUA_SOCKET_READ_EVENT:
        // A read on a shut-down or callback-less socket closes it instead of delivering. While a
        // TLS handshake is unfinished, readable data drives the handshake, not the owner.
        if (Unsubscribed(pSocket))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: unsubscribed socket -> closing socket\n");
            CloseFromLoop(pSocket);
        }
        else if (HasFlag(pSocket, OPCUA_SOCKET_FLAG_TLS) && !pSocket->HandshakeDone)
        {
            (void)OpcUa_P_SocketTls_HandshakeStep(pSocket, uEvent);
        }
        else
        {
            (void)OpcUa_Socket_DeliverEvent(pSocket, uEvent);
        }
        return OpcUa_Good;

    case OPCUA_SOCKET_WRITE_EVENT:
    {
        OpcUa_StatusCode result = OpcUa_Good;
        // A write of any thread that leaves bytes behind while the callback
        // runs needs a further write event, whatever the callback (which may
        // have seen nothing to send) returns.
        pSocket->WriteLeftOver = OpcUa_False;
        if (HasFlag(pSocket, OPCUA_SOCKET_FLAG_TLS) && !pSocket->HandshakeDone)
        {
            // The handshake waited for the socket to take its bytes.
            (void)OpcUa_P_SocketTls_HandshakeStep(pSocket, uEvent);
        }
        else if (Unsubscribed(pSocket))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: pfnEventCallback is OpcUa_Null\n");
        }
        else
        {
            result = OpcUa_Socket_DeliverEvent(pSocket, uEvent);
        }
        // Write interest is dropped only when all three hold: the callback didn't ask to be called
        // again, the record still holds the same socket, and no write left bytes behind. Otherwise
        // write interest stays set and the event comes again.
        if (result != OpcUa_GoodCallAgain && same() && !pSocket->WriteLeftOver)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Write: unregister for write!\n");
            // Read interest is set back for every socket here, including server sockets whose
            // Write cleared it.
            pSocket->Flags = (pSocket->Flags & ~OPCUA_SOCKET_WRITE_EVENT) | OPCUA_SOCKET_READ_EVENT;
        }
        return OpcUa_Good;
    }

    case OPCUA_SOCKET_CONNECT_EVENT:
        (void)OpcUa_P_RawSocket_GetLocalInfo(pSocket->Socket, nullptr, &pSocket->Port);
        // A TLS socket starts its handshake whether or not anyone is subscribed; no callback is
        // made here for it.
        if (HasFlag(pSocket, OPCUA_SOCKET_FLAG_TLS))
        {
            (void)OpcUa_P_SocketTls_HandshakeStep(pSocket, uEvent);
        }
        else if (Unsubscribed(pSocket))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: pfnEventCallback is OpcUa_Null\n");
        }
        else
        {
            (void)OpcUa_Socket_DeliverEvent(pSocket, uEvent);
        }
        if (same())
        {
            // Clears connect interest so a connected socket doesn't report connect again, unless
            // the callback closed or reused the record.
            pSocket->Flags &= ~OPCUA_SOCKET_CONNECT_EVENT;
        }
        return OpcUa_Good;

    case OPCUA_SOCKET_EXCEPT_EVENT:
        // The error is traced and the owner is told once. The record is then closed, unless the
        // callback already closed or reused it.
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Socket_HandleEvent: OPCUA_SOCKET_EXCEPT_EVENT: %i\n",
                    pSocket->LastError);
        if (Unsubscribed(pSocket))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: unsubscribed socket -> closing socket\n");
            CloseFromLoop(pSocket);
            return OpcUa_Good;
        }
        (void)OpcUa_Socket_DeliverEvent(pSocket, uEvent);
        if (same())
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: closing socket\n");
            CloseFromLoop(pSocket);
        }
        return OpcUa_Good;

    case OPCUA_SOCKET_CLOSE_EVENT:
    case OPCUA_SOCKET_TIMEOUT_EVENT:
        // Close and timeout events go to the common tail below.
        break;

    case OPCUA_SOCKET_ACCEPT_EVENT:
        // Only listening records hand accepts to the manager. On any other record an accept is
        // traced as unknown and goes to the tail, as the default case does.
        if (HasFlag(pSocket, OPCUA_SOCKET_FLAG_LISTEN))
        {
            (void)OpcUa_SocketManager_HandleAccept(pSocket);
            return OpcUa_Good;
        }
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Socket_HandleEvent: Unknown event!\n");
        break;

    default:
        // Like any unknown event it ends the socket.
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Socket_HandleEvent: Unknown event!\n");
        break;
    }

    // Common tail for close, timeout, accepts on records that aren't listening, and unknown
    // events. With a subscribed owner the event is delivered and the record stays open; otherwise
    // the record is closed here.
    if (Unsubscribed(pSocket))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: unsubscribed socket -> closing socket\n");
        CloseFromLoop(pSocket);
        return OpcUa_Good;
    }
    (void)OpcUa_Socket_DeliverEvent(pSocket, uEvent);
    return OpcUa_Good;
}

// ---- Socket operations -------------------------------------------------------

OpcUa_StatusCode OpcUa_P_Socket_Read(OpcUa_Socket hSocket, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize,
                                     OpcUa_UInt32* pnRead)
{
    // Returns Good with *pnRead bytes, BadDisconnect after the peer's orderly close or on an
    // invalid descriptor, and otherwise the mapped errno. Both mutexes are held for the whole
    // read, manager first, so the descriptor can't be closed mid-call.
    OpcUa_ReturnErrorIfArgumentNull(hSocket);
    OpcUa_ReturnErrorIfArgumentNull(pBuffer);
    OpcUa_ReturnErrorIfArgumentNull(pnRead);
    *pnRead = 0;
    if (nSize == 0)
    {
        return OpcUa_BadInvalidArgument; // a 0-byte receive would look like the peer's close
    }
    OpcUa_StatusCode status;
    OpcUa_P_SocketManager* manager = hSocket->Manager;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_P_Mutex_Lock(hSocket->Mutex);
    if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_TLS))
    {
        if (hSocket->TlsConnection == nullptr)
        {
            status = OpcUa_BadInvalidState;
        }
        else
        {
            OpcUa_Boolean pending = OpcUa_False;
            status = OpcUa_P_SocketTls_Read(hSocket, pBuffer, nSize, pnRead, &pending);
            // Reports GoodCallAgain when the TLS layer says more data is pending, so the caller
            // reads again. A TLS read of 0 bytes keeps the status the TLS read returned.
            if (OpcUa_IsGood(status) && *pnRead > 0)
            {
                status = pending ? OpcUa_GoodCallAgain : OpcUa_Good;
            }
        }
    }
    else if (hSocket->Socket == OpcUa_P_Socket_Invalid)
    {
        status = OpcUa_BadDisconnect; // closed by its owner or by the manager
    }
    else
    {
        // errno is mapped right after the call, while it still belongs to this receive.
        OpcUa_Int32 n = OpcUa_P_RawSocket_Read(hSocket->Socket, pBuffer, nSize);
        if (n > 0)
        {
            *pnRead = static_cast<OpcUa_UInt32>(n);
            status = OpcUa_Good;
        }
        else if (n == 0)
        {
            status = OpcUa_BadDisconnect;
        }
        else
        {
            status = OpcUa_P_RawSocket_MapError(errno);
        }
    }
    OpcUa_P_Mutex_Unlock(hSocket->Mutex);
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return status;
}

// Non-blocking only. Returns the bytes taken (0 up to nLength), -1 on a bad argument, a blocking
// request or a send or TLS failure, or BadDisconnect cast to OpcUa_Int32 when the record isn't
// open. Callers must treat any negative result as failure. Bytes not taken aren't kept by the
// record; the caller must send them again, for example when the write event fires.
OpcUa_Int32 OpcUa_P_Socket_Write(OpcUa_Socket hSocket, const OpcUa_Byte* pData, OpcUa_UInt32 nLength,
                                 OpcUa_Boolean bBlock)
{
    if (hSocket == nullptr || pData == nullptr)
    {
        return -1;
    }
    if (bBlock)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_P_Socket_Write: Blocking write not supported.\n");
        return -1;
    }
    if (nLength == 0)
    {
        return -1;
    }
    if (nLength > 0x7FFFFFFFu)
    {
        // Example: an nLength of 0x80000000 becomes 0x7FFFFFFF, so the result fits a positive
        // OpcUa_Int32 and the rest counts as left over.
        nLength = 0x7FFFFFFFu; // the count must fit the signed result
    }
    OpcUa_P_SocketManager* manager = hSocket->Manager;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_P_Mutex_Lock(hSocket->Mutex);
    // A record that is free or already closed is refused before its descriptor is touched.
    if (!HasFlag(hSocket, OPCUA_SOCKET_FLAG_INUSE) || HasFlag(hSocket, OPCUA_SOCKET_FLAG_CLOSED))
    {
        OpcUa_P_Mutex_Unlock(hSocket->Mutex);
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        return static_cast<OpcUa_Int32>(OpcUa_BadDisconnect);
    }
    hSocket->LastActivity = NowSeconds();
    OpcUa_Int32 written;
    if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_TLS))
    {
        OpcUa_StatusCode status = OpcUa_Good;
        if (hSocket->TlsConnection == nullptr)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_P_Socket_Write: Invalid SSL connection!\n");
            written = -1;
        }
        else
        {
            written = OpcUa_P_SocketTls_Write(hSocket, pData, nLength, &status);
        }
        if (written < 0)
        {
            OpcUa_P_Mutex_Unlock(hSocket->Mutex);
            OpcUa_P_Mutex_Unlock(manager->Mutex);
            return -1;
        }
    }
    else
    {
        // A would-block becomes 0 bytes written, so a full send buffer is handled like a short
        // write: the bytes count as left over and write interest is set.
        written = OpcUa_P_RawSocket_Write(hSocket->Socket, pData, nLength);
        if (written < 0)
        {
            if (OpcUa_P_RawSocket_MapError(errno) != OpcUa_BadWouldBlock)
            {
                OpcUa_P_Mutex_Unlock(hSocket->Mutex);
                OpcUa_P_Mutex_Unlock(manager->Mutex);
                return -1;
            }
            written = 0;
        }
    }
    // WriteLeftOver is set on every short write, even when write interest is already set, so
    // HandleEvent keeps write interest for a short write made while its callback runs.
    if (static_cast<OpcUa_UInt32>(written) < nLength)
    {
        hSocket->WriteLeftOver = OpcUa_True;
    }
    if (static_cast<OpcUa_UInt32>(written) < nLength && !HasFlag(hSocket, OPCUA_SOCKET_WRITE_EVENT))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Write: register for write!\n");
        hSocket->Flags |= OPCUA_SOCKET_WRITE_EVENT;
        // Server records stop watching reads until the backlog drains; client records keep
        // reading.
        if (!hSocket->ClientSide)
        {
            hSocket->Flags &= ~OPCUA_SOCKET_READ_EVENT;
        }
        // While its event is being delivered the loop rebuilds its set
        // after the callback anyway.
        if (!HasFlag(hSocket, OPCUA_SOCKET_FLAG_BUSY))
        {
            (void)OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_NEED_BUFFER | OPCUA_SOCKET_FREE_BUFFER);
        }
    }
    OpcUa_P_Mutex_Unlock(hSocket->Mutex);
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return written;
}

// A second call on a closed record returns Bad and changes nothing. The order matters: CLOSED is
// set first so other threads see it once they get the mutex, TLS state is freed before the
// descriptor closes, INUSE is cleared so Write refuses, and the descriptor becomes invalid so Read
// returns BadDisconnect. The record itself is not freed.
OpcUa_StatusCode OpcUa_P_Socket_Delete(OpcUa_Socket hSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(hSocket);
    OpcUa_P_SocketManager* manager = hSocket->Manager;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_P_Mutex_Lock(hSocket->Mutex);
    if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_CLOSED))
    {
        OpcUa_P_Mutex_Unlock(hSocket->Mutex);
        OpcUa_P_Mutex_Unlock(manager->Mutex);
        return OpcUa_Bad;
    }
    hSocket->Flags |= OPCUA_SOCKET_FLAG_CLOSED;
    if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_LISTEN))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Delete: Closing listen socket 0x%08X!\n",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hSocket)));
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Delete: Closing socket 0x%08X!\n",
                    static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hSocket)));
    }
    OpcUa_P_SocketTls_Free(hSocket);
    hSocket->Flags &= ~OPCUA_SOCKET_FLAG_INUSE;
    OpcUa_StatusCode status = OpcUa_P_RawSocket_Close(hSocket->Socket);
    hSocket->Socket = OpcUa_P_Socket_Invalid;
    // Closing a client handler's record asks the manager loop to shut down; closing any other
    // record only wakes the loop.
    if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_CLIENTHANDLER))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Delete: Notifying SocketManager to shut down ... \n");
        (void)OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_SHUTDOWN_EVENT);
    }
    else if (!HasFlag(hSocket, OPCUA_SOCKET_FLAG_BUSY))
    {
        // A wait still watching the descriptor would keep the connection
        // alive (no FIN to the peer) until the wait ends: wake it now.
        (void)OpcUa_P_SocketManager_InterruptLoop(manager, OPCUA_SOCKET_NEED_BUFFER | OPCUA_SOCKET_FREE_BUFFER);
    }
    OpcUa_P_Mutex_Unlock(hSocket->Mutex);
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return OpcUa_StatusCode_Success(status);
}

// Listening records, and records whose shutdown fails, are closed outright through Delete. Others
// get SHUT_RDWR and the SHUTDOWN flag, which makes HandleEvent treat them as unsubscribed and
// close them on their next read, except or tail event. Returns Bad only for a record already
// closed, and Good even when it fell back to closing.
OpcUa_StatusCode OpcUa_P_Socket_Shutdown(OpcUa_Socket hSocket)
{
    OpcUa_ReturnErrorIfArgumentNull(hSocket);
    // The record's address is used only in trace text and is cut to 32 bits for the %08X format.
    const auto address = static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(hSocket));
    OpcUa_P_SocketManager* manager = hSocket->Manager;
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_P_Mutex_Lock(hSocket->Mutex);
    OpcUa_StatusCode status = OpcUa_Good;
    if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_CLOSED))
    {
        status = OpcUa_Bad;
    }
    else if (HasFlag(hSocket, OPCUA_SOCKET_FLAG_LISTEN))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Shutdown: Listen socket 0x%08X! Closing.\n", address);
        (void)OpcUa_P_Socket_Delete(hSocket);
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Shutdown: Shutting down socket 0x%08X!.\n", address);
        if (OpcUa_IsGood(OpcUa_P_RawSocket_Shutdown(hSocket->Socket, SHUT_RDWR)))
        {
            hSocket->Flags |= OPCUA_SOCKET_FLAG_SHUTDOWN;
        }
        else
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_P_Socket_Shutdown: Could not shut down socket (0x%08X)! Closing.\n",
                        address);
            (void)OpcUa_P_Socket_Delete(hSocket);
        }
    }
    OpcUa_P_Mutex_Unlock(hSocket->Mutex);
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_P_Socket_GetLastError(OpcUa_Socket hSocket)
{
    // The error number first: nothing below may overwrite it.
    OpcUa_Int32 error = OpcUa_P_RawSocket_GetLastError(OpcUa_P_Socket_Invalid);
    OpcUa_ReturnErrorIfArgumentNull(hSocket);
    // The network thread may be closing the socket right now.
    OpcUa_P_Mutex_Lock(hSocket->Mutex);
    // Only the descriptor test runs under the record mutex; the mapping below uses the error
    // number saved at the top.
    const bool closed = hSocket->Socket == OpcUa_P_Socket_Invalid;
    OpcUa_P_Mutex_Unlock(hSocket->Mutex);
    if (closed)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_StatusCode status = OpcUa_P_RawSocket_MapError(error);
    // For BadCommunicationError the raw error number is traced, because the status alone doesn't
    // show which error it was.
    if (status == OpcUa_BadCommunicationError)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_P_Socket_GetLastError: WSA Error 0x%08X\n",
                    static_cast<unsigned>(error));
    }
    return status;
}

OpcUa_StatusCode OpcUa_P_Socket_GetPeerInfo(OpcUa_Socket hSocket, OpcUa_CharA* sText, OpcUa_UInt32 nLength)
{
    if (hSocket == nullptr || sText == nullptr || nLength == 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    // sText is emptied first so it holds a terminated string even if the lookup fails. An nLength
    // of 0 is refused because there would be no room for that terminator.
    sText[0] = '\0';
    OpcUa_P_Mutex_Lock(hSocket->Mutex);
    OpcUa_StatusCode status = OpcUa_P_RawSocket_GetPeerInfo(hSocket->Socket, sText, nLength);
    OpcUa_P_Mutex_Unlock(hSocket->Mutex);
    return status;
}

OpcUa_UInt32 OpcUa_P_Socket_InetAddr(const OpcUa_CharA* sText)
{
    return OpcUa_P_RawSocket_InetAddr(sText);
}

OpcUa_StatusCode OpcUa_P_Socket_GetHostName(OpcUa_CharA* sBuffer, OpcUa_UInt32 nLength)
{
    // gethostname may leave a truncated name without a terminator, so the last byte is forced to
    // one. Example: with nLength 8 and a longer name, at most 7 characters are kept.
    if (sBuffer == nullptr || nLength == 0 || gethostname(sBuffer, nLength) != 0)
    {
        return OpcUa_Bad;
    }
    sBuffer[nLength - 1] = '\0';
    return OpcUa_Good;
}

// The byte-order helpers pass the value unchanged to the raw socket layer.
OpcUa_UInt32 OpcUa_P_Socket_NToHL(OpcUa_UInt32 value) { return OpcUa_P_RawSocket_NToHL(value); }
OpcUa_UInt16 OpcUa_P_Socket_NToHS(OpcUa_UInt16 value) { return OpcUa_P_RawSocket_NToHS(value); }
OpcUa_UInt32 OpcUa_P_Socket_HToNL(OpcUa_UInt32 value) { return OpcUa_P_RawSocket_HToNL(value); }
OpcUa_UInt16 OpcUa_P_Socket_HToNS(OpcUa_UInt16 value) { return OpcUa_P_RawSocket_HToNS(value); }
