// Sockets served by a socket manager and its network thread.
//
// A socket manager owns a fixed array of socket records and one network
// thread that waits (poll) on every open socket of the manager and calls the
// event callback its owner registered, with the manager's mutex released, so
// that a callback may read, write, shut down, delete and create sockets of
// the same manager. Transports create one manager per connection, create
// their client sockets through it, read and write from their callbacks and
// delete the manager when the connection ends.
//
// Threads and locks: each manager has a mutex (guarding the records' event
// masks and flags and the pending interrupt signals) and each socket record a
// mutex (guarding its reads, writes and closing). Wherever both are taken the
// manager's comes first. All functions below may be called from any thread,
// including from inside an event callback, unless stated otherwise.
//
// Errors of the system are mapped to status codes in one place per
// operation; "would block" is always BadWouldBlock and a peer that closed or
// reset the connection BadDisconnect.
#pragma once

#include "opcua_statuscodes.h"

struct OpcUa_P_Socket;
struct OpcUa_P_SocketManager;
struct OpcUa_PkiConfiguration;

// A socket record of a manager. The records live as long as their manager;
// a handle stays valid after the socket is closed until the manager is
// deleted (operations on a closed record report it). A client accepted onto
// a client thread of its own (OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT) has a
// record of that thread's manager, which the network module keeps until
// OpcUa_P_Socket_CleanupNetwork, after the thread has ended.
typedef OpcUa_P_Socket* OpcUa_Socket;
typedef OpcUa_P_SocketManager* OpcUa_SocketManager;

// Event codes: the argument of the event callback and the bits of a
// socket's event mask and of a manager's pending interrupt signals.
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_NO_EVENT = 0;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_READ_EVENT = 1;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_WRITE_EVENT = 2;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_CLOSE_EVENT = 4;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_EXCEPT_EVENT = 8;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_TIMEOUT_EVENT = 16;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_SHUTDOWN_EVENT = 32;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_CONNECT_EVENT = 64;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_ACCEPT_EVENT = 128;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_NEED_BUFFER = 256;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FREE_BUFFER = 512;

// Most records a manager holds, the one reserved for its wake-up included.
inline constexpr OpcUa_UInt32 OPCUA_P_SOCKETMANAGER_MAXSOCKETS = 60;

// Manager creation flags (2 is accepted and has no effect). With
// SPAWN_THREAD_ON_ACCEPT each client accepted by a listen socket of the
// manager is served on a client thread of its own (see CreateServer); with
// REJECT_ON_NO_THREAD as well, a client for which no thread can be had is
// accepted and closed at once instead of being served by the manager's own
// thread. Client threads need OpcUa_P_Socket_InitializeNetwork.
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_REJECT_ON_NO_THREAD = 1; // refuse an accepted client without its thread
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT = 4; // a thread per accepted client

// The event callback of a socket, called on the manager's network thread
// with no manager mutex held. Arguments: the socket, the event code, the
// callback data given at creation, the socket's local port, the TLS flag
// (true for a TLS socket; always false for the write event). Only the
// result of the write event is used: GoodCallAgain keeps the socket
// registered for write (the callback still has data to send), anything else
// ends the registration and puts read back into the mask, unless a write on
// the socket (from any thread) left bytes behind while the callback ran: then
// one more write event follows.
typedef OpcUa_StatusCode (OpcUa_Socket_EventCallback)(OpcUa_Socket hSocket, OpcUa_UInt32 uEvent,
                                                      OpcUa_Void* pCallbackData, OpcUa_UInt16 nPort,
                                                      OpcUa_Boolean bTls);

// The application's check of a TLS peer certificate (socket, callback data,
// DER certificate, verification status) -> status. Used by TLS client
// sockets only, on the network thread with the manager's mutex held (it
// must not wait for other threads that use the manager). Asked with
// BadCertificateInvalid while the library's verification fails (only the
// reply BadContinue accepts), and with Good once the handshake is complete
// (Good, Uncertain or BadContinue accept; another Bad status ends the
// connection with an except event). Without a callback a certificate that
// failed verification is refused.
typedef OpcUa_StatusCode (OpcUa_Socket_CertificateCallback)(OpcUa_Socket hSocket, OpcUa_Void* pCallbackData,
                                                            OpcUa_ByteString* pCertificate,
                                                            OpcUa_StatusCode uVerification);

// ---- Network module -------------------------------------------------------

// Prepares the module (the client-thread bookkeeping of the listening side).
// Must precede every manager; Good, or the failure after undoing everything.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_InitializeNetwork();

// Sends the static global manager the shutdown signal, tells the client
// threads of the listening side to shut down (their clients get the close
// event), waits for them to end, then frees the module's state. Call after
// every heap manager has been deleted. Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_CleanupNetwork();

// ---- Socket manager ------------------------------------------------------

// Creates a manager for `nSockets` sockets (one more record is reserved for
// the wake-up) and starts its network thread, into *pManager. A NULL
// pManager initialises the static global manager instead, which has no
// thread and is served by OpcUa_P_SocketManager_ServeLoop with a NULL
// manager. nSockets 0xFFFFFFFF means the maximum (60 records).
// BadInvalidArgument: flags of 8 or more, nSockets + 1 above 60.
// BadOutOfMemory, BadResourceUnavailable (no thread or wake-up), with
// everything made undone and *pManager NULL. The caller owns the manager and
// deletes it with OpcUa_SocketManager_Delete.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_Create(OpcUa_SocketManager* pManager, OpcUa_UInt32 nSockets,
                                                            OpcUa_UInt32 uFlags);

// Stops and joins the network thread, delivers OPCUA_SOCKET_CLOSE_EVENT to
// every socket still open and closes it, frees everything and sets *pManager
// NULL. A NULL pManager (or *pManager NULL) selects the static global
// manager, which is cleared but not freed. Must not be called from one of
// the manager's own callbacks (it would wait for itself): that call is
// traced and ignored.
OpcUa_Void OpcUa_SocketManager_Delete(OpcUa_SocketManager* pManager);

// Creates a client socket connecting to `sUrl` ("opc.tcp://host:port",
// "https://..." for TLS; a host name resolves to IPv4, a bracketed IPv6
// literal such as "[::1]" connects over IPv6) on `hManager` (NULL: the
// static global manager) and returns it in *pSocket. The connection completes later: the callback gets
// OPCUA_SOCKET_CONNECT_EVENT, or OPCUA_SOCKET_EXCEPT_EVENT when it fails
// (the socket is then closed by the manager). `nLocalPort` not 0 binds the
// local end first. Certificate, key and PKI configuration serve TLS only and
// are not copied (they must outlive the socket).
// BadInvalidArgument: NULL URL or out; a URL failure of OpcUa_P_ParseUrl is
// returned; BadMaxConnectionsReached: no free record; BadCommunicationError:
// no socket could be made or connected; a TLS set-up failure
// (OpcUa_Socket_SetupSsl); BadInvalidState: the manager has stopped or
// is being deleted (a close callback of its delete). On failure nothing
// stays open.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_CreateClient(
    OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl, OpcUa_UInt16 nLocalPort,
    OpcUa_ByteString* pCertificate, OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig,
    OpcUa_Socket_EventCallback* pfnEventCallback, OpcUa_Socket_CertificateCallback* pfnCertificateCallback,
    OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket);

// Creates a listen socket on `hManager` for the port of `sUrl` (its host is
// not used: the socket listens on every address; port 0 takes any free
// one, readable in the record's Port); "https:" URLs make it TLS with the
// server's DER certificate and RSA key (copied). Each accepted client
// becomes a socket with the same callback and data: the callback gets
// OPCUA_SOCKET_ACCEPT_EVENT for it (for TLS once its handshake is done),
// then its read events. The socket belongs to the same manager, or, on a
// manager made with OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT, to a client thread
// of its own that delivers its events and ends when the socket is closed
// (the callback must then be safe on several threads at once).
// Errors as CreateClient.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_CreateServer(OpcUa_SocketManager hManager, const OpcUa_CharA* sUrl,
                                                                  OpcUa_ByteString* pCertificate,
                                                                  OpcUa_Key* pPrivateKey,
                                                                  OpcUa_PkiConfiguration* pPkiConfig,
                                                                  OpcUa_Socket_EventCallback* pfnEventCallback,
                                                                  OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket);

// Wakes the manager's wait at once and records `uEvents` in its pending
// signals (OPCUA_SOCKET_SHUTDOWN_EVENT ends its serve loop; the buffer
// events only make the loop rebuild its wait set). The other bits are
// cleared again once the loop has seen them. BadInternalError for uEvents 0.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_InterruptLoop(OpcUa_SocketManager hManager, OpcUa_UInt32 uEvents);

// Serves the manager (NULL: the static global manager): waits at most
// `msecTimeout` ms per pass (cut to 1000), then delivers each ready
// socket's events, except events first, then read, then write, and repeats.
// Returns GoodShutdownEvent when the shutdown signal was seen (it stays
// pending until the manager is deleted), BadCommunicationError when waiting
// failed, BadResourceUnavailable when the wake-up cannot be made again, Good
// after one pass when `uWaitEvents` holds OPCUA_SOCKET_SHUTDOWN_EVENT (run
// once). A manager without open sockets still waits on its wake-up. `hWaitSocket` is not used;
// *puEvents (may be NULL) is set 0. The network thread calls this.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_ServeLoop(OpcUa_SocketManager hManager, OpcUa_UInt32 msecTimeout,
                                                               OpcUa_Socket hWaitSocket, OpcUa_UInt32 uWaitEvents,
                                                               OpcUa_UInt32* puEvents);

// ServeLoop without a socket to wait for, run once when bRunOnce is set;
// the result with its flag bits cleared.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_Serve(OpcUa_SocketManager hManager, OpcUa_UInt32 msecTimeout,
                                                           OpcUa_Boolean bRunOnce);

// InterruptLoop with the result's flag bits cleared.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketManager_SignalEvent(OpcUa_SocketManager hManager, OpcUa_UInt32 uEvents);

// ---- Sockets -------------------------------------------------------------

// Reads at most `nSize` bytes into `pBuffer` without waiting; *pnRead is the
// count (0 on every failure). Good; GoodCallAgain when a TLS socket still
// holds decrypted bytes; BadDisconnect when the peer closed (0 bytes) or
// reset, or the socket is closed; BadWouldBlock when nothing is there yet; BadInvalidState for a TLS
// socket without its TLS connection; BadCommunicationError for other
// errors; BadInvalidArgument for a NULL argument. Does not renew the
// socket's last activity.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_Read(OpcUa_Socket hSocket, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize,
                                                   OpcUa_UInt32* pnRead);

// Writes at most `nLength` bytes without waiting and returns how many went
// out (0 when the system takes none now). When not all went out, the socket
// is registered for write and the callback gets OPCUA_SOCKET_WRITE_EVENT as
// soon as the system takes more; the caller keeps the rest. -1 for a NULL
// argument, length 0, a blocking write (not supported) or an error of the
// system; BadDisconnect (as a negative count) for a closed record. Never
// raises SIGPIPE.
OpcUa_Int32 OpcUa_P_Socket_Write(OpcUa_Socket hSocket, const OpcUa_Byte* pData, OpcUa_UInt32 nLength,
                                 OpcUa_Boolean bBlock);

// Closes the socket: no further events reach its callback and the record
// becomes free for the manager's next socket. BadInvalidArgument for NULL,
// Bad for a record already closed; BadCommunicationError when the system
// close fails; Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_Delete(OpcUa_Socket hSocket);

// Shuts both directions of a connection down; its callback gets no further
// events and the manager closes the socket at its next event. A socket that
// cannot be shut down (a listen socket, one not connected) is closed at
// once. BadInvalidArgument for NULL, Bad for a closed record; Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_Shutdown(OpcUa_Socket hSocket);

// The calling thread's last socket error as a status: Good for none,
// BadWouldBlock, BadDisconnect (aborted or reset), BadCommunicationError for
// any other. BadInvalidArgument for NULL or a record without a socket.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_GetLastError(OpcUa_Socket hSocket);

// The peer's address as text ("a.b.c.d:port", "[v6]:port") into `sText` of
// `nLength` bytes (emptied first). BadInvalidArgument: NULL arguments, length
// 0 or below 64, no socket; BadCommunicationError when the system query
// fails.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_GetPeerInfo(OpcUa_Socket hSocket, OpcUa_CharA* sText,
                                                          OpcUa_UInt32 nLength);

// Helpers of the module with the raw socket layer's behaviour: dotted IPv4
// text to an address in network order (NULL gives 0), the host name into a
// buffer (Bad on failure), byte-order conversions.
OpcUa_UInt32 OpcUa_P_Socket_InetAddr(const OpcUa_CharA* sText);
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_GetHostName(OpcUa_CharA* sBuffer, OpcUa_UInt32 nLength);
OpcUa_UInt32 OpcUa_P_Socket_NToHL(OpcUa_UInt32 value);
OpcUa_UInt16 OpcUa_P_Socket_NToHS(OpcUa_UInt16 value);
OpcUa_UInt32 OpcUa_P_Socket_HToNL(OpcUa_UInt32 value);
OpcUa_UInt16 OpcUa_P_Socket_HToNS(OpcUa_UInt16 value);
