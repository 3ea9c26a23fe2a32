// The TLS seam of the socket layer in a build without TLS sockets: a TLS
// client socket cannot be set up, so no record ever carries the TLS bit and
// the other operations are never reached. TLS sockets replace this file.
#include "opcua_p_socket_internal.h"

OpcUa_StatusCode OpcUa_P_SocketTls_SetupClient(OpcUa_P_Socket* pSocket, OpcUa_ByteString*, OpcUa_Key*,
                                               OpcUa_PkiConfiguration*)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_SocketTls_HandshakeStep(OpcUa_P_Socket* pSocket, OpcUa_UInt32)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    return OpcUa_BadNotSupported;
}

OpcUa_StatusCode OpcUa_P_SocketTls_Read(OpcUa_P_Socket* pSocket, OpcUa_Byte*, OpcUa_UInt32, OpcUa_UInt32* pnRead,
                                        OpcUa_Boolean* pbPending)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    if (pnRead != nullptr)
    {
        *pnRead = 0;
    }
    if (pbPending != nullptr)
    {
        *pbPending = OpcUa_False;
    }
    return OpcUa_BadNotSupported;
}

OpcUa_Int32 OpcUa_P_SocketTls_Write(OpcUa_P_Socket*, const OpcUa_Byte*, OpcUa_UInt32, OpcUa_StatusCode* pStatus)
{
    if (pStatus != nullptr)
    {
        *pStatus = OpcUa_BadNotSupported;
    }
    return -1;
}

OpcUa_Void OpcUa_P_SocketTls_Free(OpcUa_P_Socket* pSocket)
{
    if (pSocket == nullptr)
    {
        return;
    }
    pSocket->Flags &= ~OPCUA_SOCKET_FLAG_TLS;
    pSocket->TlsState = OPCUA_P_SOCKET_TLS_NONE;
    pSocket->TlsConnection = nullptr;
    pSocket->TlsContext = nullptr;
    pSocket->HandshakeDone = OpcUa_False;
}
