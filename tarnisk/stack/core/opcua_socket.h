// Front ends over the platform's socket manager and sockets
// (opcua_p_socket.h), for code above the platform layer. Each forwards its
// arguments unchanged and returns the platform's result; contracts,
// ownership and thread-safety are the platform functions' own.
//
// Deleting a manager needs no front end of its own: the platform's
// OpcUa_SocketManager_Delete already carries the front end's name and
// arguments, so that one function serves both layers (a second definition
// under the same name could not be linked into one library).
#pragma once

#include "opcua_p_socket.h"

// OpcUa_P_SocketManager_Create.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_Create(OpcUa_SocketManager* pManager, OpcUa_UInt32 nSockets,
                                                          OpcUa_UInt32 uFlags);

// OpcUa_P_SocketManager_CreateServer.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_CreateServer(OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl,
                                                                OpcUa_ByteString* pCertificate,
                                                                OpcUa_Key* pPrivateKey,
                                                                OpcUa_PkiConfiguration* pPkiConfig,
                                                                OpcUa_Socket_EventCallback* pfnEventCallback,
                                                                OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket);

// OpcUa_P_SocketManager_CreateClient.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_CreateClient(
    OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl, OpcUa_UInt16 nLocalPort, OpcUa_ByteString* pCertificate,
    OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig, OpcUa_Socket_EventCallback* pfnEventCallback,
    OpcUa_Socket_CertificateCallback* pfnCertificateCallback, OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket);

// OpcUa_P_SocketManager_ServeLoop (OPCUA_SOCKET_SHUTDOWN_EVENT in
// uWaitEvents serves one pass).
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_ServeLoop(OpcUa_SocketManager hManager, OpcUa_UInt32 msecTimeout,
                                                             OpcUa_Socket hWaitSocket, OpcUa_UInt32 uWaitEvents,
                                                             OpcUa_UInt32* puEvents);

// OpcUa_P_SocketManager_SignalEvent.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_SignalEvent(OpcUa_SocketManager hManager, OpcUa_UInt32 uEvents);

// OpcUa_P_Socket_Read.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_Read(OpcUa_Socket hSocket, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize,
                                                 OpcUa_UInt32* pnRead);

// OpcUa_P_Socket_Write: the count written, negative on failure.
OpcUa_Int32 OpcUa_Socket_Write(OpcUa_Socket hSocket, const OpcUa_Byte* pData, OpcUa_UInt32 nLength,
                               OpcUa_Boolean bBlock);

// OpcUa_P_Socket_Shutdown.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_Shutdown(OpcUa_Socket hSocket);
