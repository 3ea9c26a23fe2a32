/*
 * Passes socket manager and socket calls from the stack core to the platform layer. Every function
 * forwards its arguments in order to the OpcUa_P_ function of the same shape and returns that
 * result without checking anything itself. A manager is created through a pointer and then used by
 * its handle. Servers and clients are made on a manager, with pSocket passed on unchanged.
 */
#include "opcua_socket.h"

OpcUa_StatusCode OpcUa_SocketManager_Create(OpcUa_SocketManager* pManager, OpcUa_UInt32 nSockets, OpcUa_UInt32 uFlags)
{
    return OpcUa_P_SocketManager_Create(pManager, nSockets, uFlags);
}

OpcUa_StatusCode OpcUa_SocketManager_CreateServer(OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl,
                                                  OpcUa_ByteString* pCertificate, OpcUa_Key* pPrivateKey,
                                                  OpcUa_PkiConfiguration* pPkiConfig,
                                                  OpcUa_Socket_EventCallback* pfnEventCallback,
                                                  OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket)
{
    return OpcUa_P_SocketManager_CreateServer(hManager, sUrl, pCertificate, pPrivateKey, pPkiConfig, pfnEventCallback,
                                              pCallbackData, pSocket);
}

// The client variant differs from the server one by the local port and a certificate callback,
// both handed on alongside the certificate, key and PKI arguments that the two share.
OpcUa_StatusCode OpcUa_SocketManager_CreateClient(OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl,
                                                  OpcUa_UInt16 nLocalPort, OpcUa_ByteString* pCertificate,
                                                  OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig,
                                                  OpcUa_Socket_EventCallback* pfnEventCallback,
                                                  OpcUa_Socket_CertificateCallback* pfnCertificateCallback,
                                                  OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket)
{
    return OpcUa_P_SocketManager_CreateClient(hManager, sUrl, nLocalPort, pCertificate, pPrivateKey, pPkiConfig,
                                              pfnEventCallback, pfnCertificateCallback, pCallbackData, pSocket);
}

// hWaitSocket, uWaitEvents and puEvents reach the platform unchanged, so what is waited for and
// what is reported are decided there.
OpcUa_StatusCode OpcUa_SocketManager_ServeLoop(OpcUa_SocketManager hManager, OpcUa_UInt32 msecTimeout,
                                               OpcUa_Socket hWaitSocket, OpcUa_UInt32 uWaitEvents,
                                               OpcUa_UInt32* puEvents)
{
    return OpcUa_P_SocketManager_ServeLoop(hManager, msecTimeout, hWaitSocket, uWaitEvents, puEvents);
}

OpcUa_StatusCode OpcUa_SocketManager_SignalEvent(OpcUa_SocketManager hManager, OpcUa_UInt32 uEvents)
{
    return OpcUa_P_SocketManager_SignalEvent(hManager, uEvents);
}

OpcUa_StatusCode OpcUa_Socket_Read(OpcUa_Socket hSocket, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize, OpcUa_UInt32* pnRead)
{
    return OpcUa_P_Socket_Read(hSocket, pBuffer, nSize, pnRead);
}

// The Int32 result passes through as it is, so a failed write produces no status code at this
// layer.
OpcUa_Int32 OpcUa_Socket_Write(OpcUa_Socket hSocket, const OpcUa_Byte* pData, OpcUa_UInt32 nLength,
                               OpcUa_Boolean bBlock)
{
    return OpcUa_P_Socket_Write(hSocket, pData, nLength, bBlock);
}

OpcUa_StatusCode OpcUa_Socket_Shutdown(OpcUa_Socket hSocket)
{
    return OpcUa_P_Socket_Shutdown(hSocket);
}
