// The listening side of the socket manager: listen sockets (plain or TLS)
// and accepting their clients on the manager's own network thread. No road
// of the stack uses it today; a server transport would.
//
// Accepted clients are always served by the manager that accepted them: the
// manager flag asking for a thread per client is accepted and behaves as
// the inline accept.
#include <cstring>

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

} // namespace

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
    if (!HasFlag(pListen, OPCUA_SOCKET_FLAG_TLS))
    {
        (void)OpcUa_Socket_DeliverEvent(client, OPCUA_SOCKET_ACCEPT_EVENT);
        return OpcUa_Good;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Initiating SSL accept.\n");
    status = OpcUa_P_SocketTls_SetupAccepted(client, pListen);
    if (OpcUa_IsBad(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_HandleEvent: SSL accept failed.\n");
        (void)OpcUa_P_Socket_Delete(client);
        return status;
    }
    // The first step may already finish (or fail) the handshake.
    return OpcUa_P_SocketTls_HandshakeStep(client, OPCUA_SOCKET_ACCEPT_EVENT);
}
