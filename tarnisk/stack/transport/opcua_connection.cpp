/*
 * Dispatches each generic connection operation through the function slots of an OpcUa_Connection
 * record, after checking the record and that slot. It also supplies shared helpers: freeing a
 * send-queue chain, and the trace helpers that turn socket event codes and handles into printable
 * values. The wrappers hold no state of their own. A connection kind fills the slots in its create
 * function, and callers go through these wrappers rather than through the slots.
 */
#include "opcua_connection.h"

#include <cstdint>

#include "opcua_memory.h"
#include "opcua_p_socket.h"

OpcUa_StatusCode OpcUa_Connection_Connect(OpcUa_Connection* pConnection, OpcUa_String* sUrl,
                                          OpcUa_ConnectSecurityParameters* pSecurity, OpcUa_UInt32 uTimeout,
                                          OpcUa_Connection_PfnOnNotify* pfnCallback, OpcUa_Void* pCallbackData)
{
    // A NULL record or an unfilled slot gives BadInvalidArgument without calling anything; every
    // dispatch below makes the same check.
    if (pConnection == nullptr || pConnection->Connect == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->Connect(pConnection, sUrl, pSecurity, uTimeout, pfnCallback, pCallbackData);
}

OpcUa_StatusCode OpcUa_Connection_Disconnect(OpcUa_Connection* pConnection, OpcUa_Boolean bNotify)
{
    if (pConnection == nullptr || pConnection->Disconnect == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->Disconnect(pConnection, bNotify);
}

OpcUa_StatusCode OpcUa_Connection_BeginSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream)
{
    if (pConnection == nullptr || pConnection->BeginSendRequest == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->BeginSendRequest(pConnection, ppOutputStream);
}

OpcUa_StatusCode OpcUa_Connection_EndSendRequest(OpcUa_Connection* pConnection, OpcUa_OutputStream** ppOutputStream,
                                                 OpcUa_UInt32 uTimeout, OpcUa_Connection_PfnOnResponse* pfnCallback,
                                                 OpcUa_Void* pCallbackData)
{
    if (pConnection == nullptr || pConnection->EndSendRequest == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->EndSendRequest(pConnection, ppOutputStream, uTimeout, pfnCallback, pCallbackData);
}

OpcUa_StatusCode OpcUa_Connection_AbortSendRequest(OpcUa_Connection* pConnection, OpcUa_StatusCode uStatus,
                                                   OpcUa_String* sReason, OpcUa_OutputStream** ppOutputStream)
{
    if (pConnection == nullptr || pConnection->AbortSendRequest == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->AbortSendRequest(pConnection, uStatus, sReason, ppOutputStream);
}

OpcUa_StatusCode OpcUa_Connection_GetReceiveBufferSize(OpcUa_Connection* pConnection, OpcUa_UInt32* pBufferSize)
{
    if (pConnection == nullptr || pConnection->GetReceiveBufferSize == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->GetReceiveBufferSize(pConnection, pBufferSize);
}

OpcUa_StatusCode OpcUa_Connection_AddToSendQueue(OpcUa_Connection* pConnection, OpcUa_BufferList* pBufferList,
                                                 OpcUa_UInt32 uFlags)
{
    if (pConnection == nullptr || pConnection->AddToSendQueue == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    return pConnection->AddToSendQueue(pConnection, pBufferList, uFlags);
}

OpcUa_Void OpcUa_Connection_Delete(OpcUa_Connection** ppConnection)
{
    // Delete returns no status, so a missing record or slot is silently ignored; the slot frees
    // the record and, per the header, clears the caller's pointer.
    if (ppConnection == nullptr || *ppConnection == nullptr || (*ppConnection)->Delete == nullptr)
    {
        return;
    }
    (*ppConnection)->Delete(ppConnection);
}

OpcUa_Void OpcUa_BufferList_Delete(OpcUa_BufferList** ppList)
{
    if (ppList == nullptr)
    {
        return;
    }
    OpcUa_BufferList* node = *ppList;
    *ppList = nullptr;
    while (node != nullptr)
    {
        // The next pointer is read before the node is freed; the buffer's own data is cleared
        // first, then the node itself.
        OpcUa_BufferList* next = node->pNext;
        OpcUa_Buffer_Clear(&node->Buffer);
        OpcUa_Memory_Free(node);
        node = next;
    }
}

const OpcUa_CharA* OpcUa_Connection_SocketEventName(OpcUa_UInt32 uEvent)
{
    // Each known event code returns its constant's own name. Any other code gives a fixed marker
    // text rather than NULL, so traces can print the result directly.
    switch (uEvent)
    {
    case OPCUA_SOCKET_NO_EVENT: return "OPCUA_SOCKET_NO_EVENT";
    case OPCUA_SOCKET_READ_EVENT: return "OPCUA_SOCKET_READ_EVENT";
    case OPCUA_SOCKET_WRITE_EVENT: return "OPCUA_SOCKET_WRITE_EVENT";
    case OPCUA_SOCKET_CLOSE_EVENT: return "OPCUA_SOCKET_CLOSE_EVENT";
    case OPCUA_SOCKET_EXCEPT_EVENT: return "OPCUA_SOCKET_EXCEPT_EVENT";
    case OPCUA_SOCKET_TIMEOUT_EVENT: return "OPCUA_SOCKET_TIMEOUT_EVENT";
    case OPCUA_SOCKET_SHUTDOWN_EVENT: return "OPCUA_SOCKET_SHUTDOWN_EVENT";
    case OPCUA_SOCKET_CONNECT_EVENT: return "OPCUA_SOCKET_CONNECT_EVENT";
    case OPCUA_SOCKET_ACCEPT_EVENT: return "OPCUA_SOCKET_ACCEPT_EVENT";
    case OPCUA_SOCKET_NEED_BUFFER: return "OPCUA_SOCKET_NEED_BUFFER";
    case OPCUA_SOCKET_FREE_BUFFER: return "OPCUA_SOCKET_FREE_BUFFER";
    default: return "ERROR DEFAULT!";
    }
}

OpcUa_UInt32 OpcUa_Connection_TraceHandle(const OpcUa_Void* pHandle)
{
    // Keeps only the low 32 bits of the address on 64-bit platforms; this is meant for trace
    // output only, since two handles may print alike.
    return static_cast<OpcUa_UInt32>(reinterpret_cast<std::uintptr_t>(pHandle));
}
