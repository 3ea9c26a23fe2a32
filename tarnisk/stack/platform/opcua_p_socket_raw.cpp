// Raw sockets over POSIX. Every system error of the data path is mapped in
// OpcUa_P_RawSocket_MapError; shutdown keeps its own table.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "opcua_p_socket_internal.h"
#include "opcua_trace.h"

// Turns an errno value from the data path into a status. Everything that only means "try again
// later" becomes OpcUa_BadWouldBlock: EAGAIN, EWOULDBLOCK, and the EINPROGRESS or EALREADY a
// non-blocking connect gives. A peer that went away becomes OpcUa_BadDisconnect. Any other value
// becomes OpcUa_BadCommunicationError.
OpcUa_StatusCode OpcUa_P_RawSocket_MapError(OpcUa_Int32 error)
{
    switch (error)
    {
    case 0:
        return OpcUa_Good;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
    case EINPROGRESS:
    case EALREADY:
        return OpcUa_BadWouldBlock;
    case ECONNABORTED:
    case ECONNRESET:
    case EPIPE:
        return OpcUa_BadDisconnect;
    default:
        return OpcUa_BadCommunicationError;
    }
}

// Nothing is set up or torn down here; both functions report success unconditionally.
OpcUa_StatusCode OpcUa_P_RawSocket_InitializeNetwork()
{
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_RawSocket_CleanupNetwork()
{
    return OpcUa_Good;
}

namespace {

// Sets an int-valued socket option and reduces the setsockopt result to success or failure.
bool SetIntOption(int s, int level, int name, int value)
{
    return setsockopt(s, level, name, &value, sizeof(value)) == 0;
}

} // namespace

// On entry *pbIPv6 asks for a dual-stack IPv6 socket. On return it tells which family was really
// created, because callers need it for Bind. *pSocket is invalid until every step has succeeded.
OpcUa_StatusCode OpcUa_P_RawSocket_Create(OpcUa_RawSocket* pSocket, OpcUa_Boolean bNoDelay, OpcUa_Boolean bKeepAlive,
                                          OpcUa_Boolean* pbIPv6)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    OpcUa_ReturnErrorIfArgumentNull(pbIPv6);
    *pSocket = OpcUa_P_Socket_Invalid;
    int s = -1;
    // Runs at most twice. If IPV6_V6ONLY cannot be cleared, the first socket is closed, *pbIPv6
    // becomes false, and the second pass creates an AF_INET socket that never enters that branch.
    for (;;)
    {
        s = socket(*pbIPv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
        if (s < 0)
        {
            return OpcUa_BadCommunicationError;
        }
        if (*pbIPv6 && !SetIntOption(s, IPPROTO_IPV6, IPV6_V6ONLY, 0))
        {
            OpcUa_Trace(OpcUa_TraceLevel_Warning, "Could not enable dual protocol stack. IPv4 only.\n");
            close(s);
            *pbIPv6 = OpcUa_False;
            continue;
        }
        break;
    }
    // Option failures close the new descriptor before returning, so a failed create leaks nothing
    // and *pSocket stays invalid.
    if (bNoDelay && !SetIntOption(s, IPPROTO_TCP, TCP_NODELAY, 1))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "Could not set nodelay option.\n");
        close(s);
        return OpcUa_BadCommunicationError;
    }
    if (bKeepAlive && !SetIntOption(s, SOL_SOCKET, SO_KEEPALIVE, 1))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "Could not set keepalive option.\n");
        close(s);
        return OpcUa_BadCommunicationError;
    }
    *pSocket = s;
    return OpcUa_Good;
}

// An invalid socket is a silent no-op. The flags are read first and only O_NONBLOCK is flipped, so
// other file status flags survive.
OpcUa_StatusCode OpcUa_P_RawSocket_SetBlockMode(OpcUa_RawSocket s, OpcUa_Boolean bBlocking)
{
    if (s < 0)
    {
        return OpcUa_Good;
    }
    int flags = fcntl(s, F_GETFL, 0);
    if (flags < 0)
    {
        return OpcUa_BadCommunicationError;
    }
    flags = bBlocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return fcntl(s, F_SETFL, flags) == 0 ? OpcUa_Good : OpcUa_BadCommunicationError;
}

// Binds to the wildcard address of the family chosen in Create. With IPV6_V6ONLY cleared there,
// the IPv6 wildcard also takes IPv4 connections.
OpcUa_StatusCode OpcUa_P_RawSocket_Bind(OpcUa_RawSocket s, OpcUa_UInt16 port, OpcUa_Boolean bIPv6)
{
    if (s < 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    int rc;
    if (bIPv6)
    {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_addr = in6addr_any;
        address.sin6_port = htons(port);
        rc = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    else
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = htons(port);
        rc = bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    }
    return rc == 0 ? OpcUa_Good : OpcUa_BadCommunicationError;
}

OpcUa_StatusCode OpcUa_P_RawSocket_Listen(OpcUa_RawSocket s)
{
    // The system caps the backlog at its own maximum.
    return listen(s, 0x7FFFFFFF) == 0 ? OpcUa_Good : OpcUa_BadCommunicationError;
}

// Takes numeric addresses only, with no name resolution. That is why "localhost" is rewritten to
// the IPv4 loopback literal and any other name is rejected as an invalid argument.
OpcUa_StatusCode OpcUa_P_RawSocket_Connect(OpcUa_RawSocket s, OpcUa_UInt16 port, const OpcUa_CharA* host)
{
    if (s < 0 || host == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    if (std::strcmp(host, "localhost") == 0)
    {
        host = "127.0.0.1";
    }
    sockaddr_storage address{};
    socklen_t length = 0;
    auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
    if (inet_pton(AF_INET, host, &v4->sin_addr) == 1)
    {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        length = sizeof(sockaddr_in);
    }
    else if (inet_pton(AF_INET6, host, &v6->sin6_addr) == 1)
    {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        length = sizeof(sockaddr_in6);
    }
    else
    {
        return OpcUa_BadInvalidArgument;
    }
    int rc;
    // Retries when a signal interrupts the call. On a non-blocking socket the usual outcome is
    // EINPROGRESS, which is reported as OpcUa_BadWouldBlock so the caller can wait and then read
    // the result with OpcUa_P_RawSocket_TakePendingError.
    do
    {
        rc = connect(s, reinterpret_cast<sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0)
    {
        return OpcUa_Good;
    }
    int error = errno;
    if (OpcUa_P_RawSocket_MapError(error) == OpcUa_BadWouldBlock)
    {
        return OpcUa_BadWouldBlock;
    }
    OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_P_RawSocket_Connect: error 0x%08X\n", static_cast<unsigned>(error));
    // The trace call may change errno, so the connect error is put back for
    // OpcUa_P_RawSocket_GetLastError.
    errno = error;
    return OpcUa_BadCommunicationError;
}

// The peer address is not collected here; OpcUa_P_RawSocket_GetPeerInfo reads it later. If either
// option fails, the accepted connection is closed and the caller sees only an invalid socket.
OpcUa_RawSocket OpcUa_P_RawSocket_Accept(OpcUa_RawSocket s, OpcUa_Boolean bNoDelay, OpcUa_Boolean bKeepAlive)
{
    int client = accept4(s, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
    {
        return OpcUa_P_Socket_Invalid;
    }
    if ((bNoDelay && !SetIntOption(client, IPPROTO_TCP, TCP_NODELAY, 1)) ||
        (bKeepAlive && !SetIntOption(client, SOL_SOCKET, SO_KEEPALIVE, 1)))
    {
        close(client);
        return OpcUa_P_Socket_Invalid;
    }
    return client;
}

// Returns the recv result as it is: bytes read, 0 when the peer has closed, or -1 with errno set
// for OpcUa_P_RawSocket_GetLastError and OpcUa_P_RawSocket_MapError.
OpcUa_Int32 OpcUa_P_RawSocket_Read(OpcUa_RawSocket s, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize)
{
    if (s < 0)
    {
        return 0;
    }
    // Clamping keeps any count that recv returns within OpcUa_Int32.
    if (nSize > 0x7FFFFFFFu)
    {
        nSize = 0x7FFFFFFFu;
    }
    ssize_t n;
    do
    {
        n = recv(s, pBuffer, nSize, 0);
    } while (n < 0 && errno == EINTR);
    return static_cast<OpcUa_Int32>(n);
}

// Mirrors Read. It may send fewer bytes than asked, so the caller must loop on partial writes.
OpcUa_Int32 OpcUa_P_RawSocket_Write(OpcUa_RawSocket s, const OpcUa_Byte* pData, OpcUa_UInt32 nLength)
{
    if (s < 0)
    {
        return 0;
    }
    if (nLength > 0x7FFFFFFFu)
    {
        nLength = 0x7FFFFFFFu;
    }
    ssize_t n;
    do
    {
        // A peer that has closed must give EPIPE, not a signal that ends the
        // host process.
        n = send(s, pData, nLength, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return static_cast<OpcUa_Int32>(n);
}

// shutdown errors get their own table here. For example, ENOTCONN on a socket that never connected
// gives OpcUa_BadInvalidState.
OpcUa_StatusCode OpcUa_P_RawSocket_Shutdown(OpcUa_RawSocket s, OpcUa_Int32 how)
{
    if (shutdown(s, how) == 0)
    {
        return OpcUa_Good;
    }
    switch (errno)
    {
    case EBADF:
    case EINVAL:
    case ENOTSOCK:
        return OpcUa_BadInvalidArgument;
    case EINPROGRESS:
        return OpcUa_GoodCallAgain;
    case ENOTCONN:
    case ENETDOWN:
        return OpcUa_BadInvalidState;
    case ECONNABORTED:
    case ECONNRESET:
        return OpcUa_BadNotConnected;
    default:
        return OpcUa_BadUnexpectedError;
    }
}

OpcUa_StatusCode OpcUa_P_RawSocket_Close(OpcUa_RawSocket s)
{
    // Closing with received bytes nobody read makes the kernel reset the
    // connection, which drops what it has not yet sent of the bytes already
    // accepted by writes. What the peer sent is of no use any more: discard
    // what is queued now (a bounded amount) so the close ends the stream in
    // order after the last written byte.
    int queued = 0;
    if (ioctl(s, FIONREAD, &queued) == 0)
    {
        OpcUa_Byte discard[4096];
        // Each recv takes at most 4096 bytes. With 10000 bytes queued, reads of 4096, 4096 and
        // 1808 bring the count to 0. MSG_DONTWAIT keeps a blocking socket from stalling, and 0
        // (peer closed) or a real error stops the drain.
        while (queued > 0)
        {
            const ssize_t n = recv(s, discard, sizeof(discard), MSG_DONTWAIT);
            if (n <= 0)
            {
                if (n < 0 && errno == EINTR)
                {
                    continue;
                }
                break;
            }
            queued -= static_cast<int>(n);
        }
    }
    (void)shutdown(s, SHUT_RDWR);
    // On Linux the descriptor is released even when close reports EINTR, so
    // it is never closed twice.
    if (close(s) != 0 && errno != EINTR)
    {
        return OpcUa_BadCommunicationError;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_RawSocket_GetLocalInfo(OpcUa_RawSocket s, OpcUa_UInt32* pAddress, OpcUa_UInt16* pPort)
{
    if (s < 0)
    {
        return OpcUa_Good;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return OpcUa_BadCommunicationError;
    }
    OpcUa_UInt32 ip = 0;
    OpcUa_UInt16 port = 0;
    if (address.ss_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        ip = ntohl(v4->sin_addr.s_addr);
        port = ntohs(v4->sin_port);
    }
    else if (address.ss_family == AF_INET6)
    {
        port = ntohs(reinterpret_cast<const sockaddr_in6*>(&address)->sin6_port);
    }
    if (pAddress != nullptr)
    {
        *pAddress = ip;
    }
    if (pPort != nullptr)
    {
        *pPort = port;
    }
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_RawSocket_GetPeerInfo(OpcUa_RawSocket s, OpcUa_CharA* sText, OpcUa_UInt32 nSize)
{
    if (nSize < 64 || sText == nullptr || s < 0)
    {
        return OpcUa_BadInvalidArgument;
    }
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (getpeername(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
    {
        return OpcUa_BadCommunicationError;
    }
    char host[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET)
    {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&address);
        inet_ntop(AF_INET, &v4->sin_addr, host, sizeof(host));
        std::snprintf(sText, nSize, "%s:%u", host, static_cast<unsigned>(ntohs(v4->sin_port)));
        return OpcUa_Good;
    }
    if (address.ss_family == AF_INET6)
    {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&address);
        inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof(host));
        if (std::strlen(host) + 7 >= nSize)
        {
            return OpcUa_BadOutOfMemory;
        }
        std::snprintf(sText, nSize, "[%s]:%u", host, static_cast<unsigned>(ntohs(v6->sin6_port)));
        return OpcUa_Good;
    }
    return OpcUa_BadNotSupported;
}

// Only reads errno, so it must be called before anything else can change errno after the failing
// call.
OpcUa_Int32 OpcUa_P_RawSocket_GetLastError(OpcUa_RawSocket)
{
    return errno;
}

// Reading SO_ERROR also clears the pending error, so a second call returns 0. If getsockopt itself
// fails, its own errno is returned instead.
OpcUa_Int32 OpcUa_P_RawSocket_TakePendingError(OpcUa_RawSocket s)
{
    int error = 0;
    socklen_t length = sizeof(error);
    if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
    {
        return errno;
    }
    return error;
}

// The result stays in network byte order, as inet_pton stores it. Null input gives 0, and text
// that does not parse gives INADDR_NONE.
OpcUa_UInt32 OpcUa_P_RawSocket_InetAddr(const OpcUa_CharA* sText)
{
    if (sText == nullptr)
    {
        return 0;
    }
    in_addr address{};
    if (inet_pton(AF_INET, sText, &address) != 1)
    {
        return INADDR_NONE;
    }
    return address.s_addr;
}

// Thin wrappers so callers convert byte order through this layer rather than the system headers.
OpcUa_UInt32 OpcUa_P_RawSocket_NToHL(OpcUa_UInt32 value) { return ntohl(value); }
OpcUa_UInt16 OpcUa_P_RawSocket_NToHS(OpcUa_UInt16 value) { return ntohs(value); }
OpcUa_UInt32 OpcUa_P_RawSocket_HToNL(OpcUa_UInt32 value) { return htonl(value); }
OpcUa_UInt16 OpcUa_P_RawSocket_HToNS(OpcUa_UInt16 value) { return htons(value); }
