// Inside the socket manager: the socket and manager records, the raw socket
// functions over the system's sockets, the operations the manager shares
// with the TLS sockets, and the seam the TLS sockets fill. Only the socket
// layer's own files and its tests include this header.
#pragma once

#include "opcua_p_mutex.h"
#include "opcua_p_semaphore.h"
#include "opcua_p_socket.h"
#include "opcua_p_thread.h"

// A system socket descriptor; -1 is none (0 is a valid descriptor).
typedef int OpcUa_RawSocket;
inline constexpr OpcUa_RawSocket OpcUa_P_Socket_Invalid = -1;

// Bits of a record's flag word above the 11-bit event mask.
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_EVENTMASK = 0x7FF;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_LISTEN = 0x800;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_CLOSED = 0x1000;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_CLIENTHANDLER = 0x2000;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_BUSY = 0x4000;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_INUSE = 0x8000;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_SUSPENDED = 0x10000;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_TLS = 0x20000;
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_FLAG_SHUTDOWN = 0x40000;

// Event masks of the record kinds.
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_MASK_CONNECTING = 0x59; // read, except, timeout, connect
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_MASK_CONNECTED = 0x19;  // read, except, timeout
inline constexpr OpcUa_UInt32 OPCUA_SOCKET_MASK_LISTEN = 0x9D;     // read, close, except, timeout, accept

// Manager flag bits.
inline constexpr OpcUa_UInt32 OPCUA_SOCKETMANAGER_FLAG_STOP = 1;
inline constexpr OpcUa_UInt32 OPCUA_SOCKETMANAGER_FLAG_SPAWN_THREAD = 2;
inline constexpr OpcUa_UInt32 OPCUA_SOCKETMANAGER_FLAG_REJECT_ON_NO_THREAD = 4;
inline constexpr OpcUa_UInt32 OPCUA_SOCKETMANAGER_FLAG_SERVED_BY_OWNER = 8; // no network thread of its own

// TLS states of a record.
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_NONE = 0;
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_ACCEPT_PENDING = 1;
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_CONNECT_PENDING = 2;
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_ESTABLISHED = 3;
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_WANT_READ = 5;
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_WANT_WRITE = 6;
inline constexpr OpcUa_Int32 OPCUA_P_SOCKET_TLS_FAILED = 7;

// One socket of a manager. The manager holds its records in an array and
// never moves them; Manager is set once when the array is made. Flags, event
// mask, callback fields, Generation and WriteLeftOver are guarded by the
// manager mutex; Socket and the TLS fields are changed with both the manager
// and the record mutex held (manager first).
struct OpcUa_P_Socket
{
    OpcUa_RawSocket                   Socket;
    OpcUa_Boolean                     ClientSide;      // made by the client create
    OpcUa_Int32                       TlsState;
    OpcUa_Void*                       TlsConnection;   // the crypto library's connection
    OpcUa_Void*                       TlsContext;      // the crypto library's context
    OpcUa_Boolean                     HandshakeDone;
    OpcUa_ByteString*                 OwnCertificate;  // owned copy, listen sockets with TLS
    OpcUa_Key*                        OwnPrivateKey;   // owned copy, listen sockets with TLS
    OpcUa_PkiConfiguration*           PkiConfig;       // not owned
    OpcUa_Socket_CertificateCallback* CertificateCallback;
    OpcUa_Socket_EventCallback*       EventCallback;
    OpcUa_Void*                       CallbackData;
    OpcUa_P_SocketManager*            Manager;
    OpcUa_UInt16                      Port;
    OpcUa_UInt32                      Flags;           // event mask and OPCUA_SOCKET_FLAG_*
    OpcUa_UInt32                      SavedMask;       // while events are suspended
    OpcUa_UInt32                      IdleTimeout;     // seconds, 0 none
    OpcUa_UInt32                      LastActivity;    // tick / 1000
    OpcUa_Int32                       LastError;       // pending error read at the last except event
    OpcUa_UInt32                      Generation;      // raised each time the record is taken
    OpcUa_Boolean                     WriteLeftOver;   // a write left bytes behind since the write event began
    OpcUa_Mutex                       Mutex;
};

struct OpcUa_P_SocketManager
{
    OpcUa_P_Socket* Sockets;
    OpcUa_UInt32    Count;          // records, slot 0 (the wake-up's) included
    OpcUa_RawSocket SignalFd;       // eventfd that wakes the wait; -1 while none
    OpcUa_UInt32    PendingSignals; // interrupt bits not yet seen by the loop
    OpcUa_P_Thread* Thread;         // NULL for the static global manager
    OpcUa_UInt32    ThreadId;       // the network thread's id once it runs
    OpcUa_Mutex     Mutex;
    OpcUa_Semaphore ThreadEnded;
    OpcUa_UInt32    Flags;          // OPCUA_SOCKETMANAGER_FLAG_*
    OpcUa_UInt64    Passes;         // serve passes made (for tests and diagnostics)
};

// ---- Raw sockets ---------------------------------------------------------
// Thin functions over the system's sockets. Status mapping as stated per
// function; the errno of the failing call stays readable after each.

// No process-wide set-up is needed on this system; Good.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_InitializeNetwork();
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_CleanupNetwork();

// A TCP stream socket (IPv6 dual-stack when *pbIPv6 is set; when dual stack
// cannot be enabled an IPv4 socket is made and *pbIPv6 cleared), close-on-
// exec, with TCP no-delay and socket keep-alive when asked. Out -1 and
// BadCommunicationError on failure (nothing left open); BadInvalidArgument
// for NULL outs.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_Create(OpcUa_RawSocket* pSocket, OpcUa_Boolean bNoDelay,
                                                        OpcUa_Boolean bKeepAlive, OpcUa_Boolean* pbIPv6);
// Blocking or non-blocking mode; an invalid socket is left alone (Good).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_SetBlockMode(OpcUa_RawSocket s, OpcUa_Boolean bBlocking);
// Binds to `port` on every local address. BadInvalidArgument for -1.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_Bind(OpcUa_RawSocket s, OpcUa_UInt16 port, OpcUa_Boolean bIPv6);
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_Listen(OpcUa_RawSocket s);
// Connects to a dotted IPv4 host ("localhost" means 127.0.0.1) or a numeric
// IPv6 host (on an IPv6 socket). Good when connected at once, BadWouldBlock
// while the connection is pending, BadInvalidArgument for a host that is
// neither or socket -1, BadCommunicationError otherwise.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_Connect(OpcUa_RawSocket s, OpcUa_UInt16 port,
                                                         const OpcUa_CharA* host);
// Accepts one connection with the options of Create; -1 on any failure.
OpcUa_RawSocket OpcUa_P_RawSocket_Accept(OpcUa_RawSocket s, OpcUa_Boolean bNoDelay, OpcUa_Boolean bKeepAlive);
// recv / send: the system's count, 0 at orderly end (read), -1 on error;
// an invalid socket gives 0. Writing never raises SIGPIPE.
OpcUa_Int32 OpcUa_P_RawSocket_Read(OpcUa_RawSocket s, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize);
OpcUa_Int32 OpcUa_P_RawSocket_Write(OpcUa_RawSocket s, const OpcUa_Byte* pData, OpcUa_UInt32 nLength);
// Shuts a direction down (SHUT_RD, SHUT_WR, SHUT_RDWR). BadInvalidArgument
// (bad argument, not a socket), GoodCallAgain (operation in progress),
// BadInvalidState (not connected, network down), BadNotConnected (aborted or
// reset), BadUnexpectedError otherwise.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_Shutdown(OpcUa_RawSocket s, OpcUa_Int32 how);
// Shuts both directions down (result ignored) and closes.
// BadCommunicationError when close fails.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_Close(OpcUa_RawSocket s);
// Local IPv4 address and port in host order (either out may be NULL);
// an invalid socket is left alone (Good).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_GetLocalInfo(OpcUa_RawSocket s, OpcUa_UInt32* pAddress,
                                                              OpcUa_UInt16* pPort);
// Peer as "a.b.c.d:port" or "[v6]:port". BadInvalidArgument: size below 64,
// NULL buffer, invalid socket; BadOutOfMemory: text too long; BadNotSupported:
// another address family; BadCommunicationError: the query failed.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_RawSocket_GetPeerInfo(OpcUa_RawSocket s, OpcUa_CharA* sText,
                                                             OpcUa_UInt32 nSize);
// The calling thread's last error number (the socket is not looked at).
OpcUa_Int32 OpcUa_P_RawSocket_GetLastError(OpcUa_RawSocket s);
// The pending error of a socket (SO_ERROR), which reading clears; the
// errno of the query when it fails.
OpcUa_Int32 OpcUa_P_RawSocket_TakePendingError(OpcUa_RawSocket s);
OpcUa_UInt32 OpcUa_P_RawSocket_InetAddr(const OpcUa_CharA* sText);
OpcUa_UInt32 OpcUa_P_RawSocket_NToHL(OpcUa_UInt32 value);
OpcUa_UInt16 OpcUa_P_RawSocket_NToHS(OpcUa_UInt16 value);
OpcUa_UInt32 OpcUa_P_RawSocket_HToNL(OpcUa_UInt32 value);
OpcUa_UInt16 OpcUa_P_RawSocket_HToNS(OpcUa_UInt16 value);

// The status of a system error number after a read, write or connect:
// 0 Good; would block / in progress BadWouldBlock; aborted, reset or broken
// pipe BadDisconnect; any other BadCommunicationError. The one table of the
// data path.
OpcUa_StatusCode OpcUa_P_RawSocket_MapError(OpcUa_Int32 error);

// ---- Records ---------------------------------------------------------------

// Sets the closed bit and socket -1 and creates the record's mutex.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_Initialize(OpcUa_P_Socket* pSocket);
// Sets the closed bit and socket -1 and deletes the mutex; NULL is traced.
OpcUa_Void OpcUa_Socket_Clear(OpcUa_P_Socket* pSocket);
// A record of its own on the heap, initialised, or NULL when the record or
// its mutex cannot be had (nothing stays allocated then). The caller clears
// it (OpcUa_Socket_Clear) and frees it (OpcUa_P_Memory_Free).
OpcUa_P_Socket* OpcUa_Socket_Alloc();

// Delivers one event to a record (see the manager for the rules). Called
// with the manager mutex held exactly once by the caller; releases it
// around the callback.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_HandleEvent(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent);

// Calls the record's callback with the manager mutex released and taken
// again; returns the callback's result (Good without callback).
OpcUa_StatusCode OpcUa_Socket_DeliverEvent(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent);

// The lowest free record (slot 0 only with bSlot0), reset and taken (in use
// and closed set, a new generation), or NULL. Under the manager mutex.
OpcUa_P_Socket* OpcUa_SocketManager_FindFreeSocket(OpcUa_P_SocketManager* pManager, OpcUa_Boolean bSlot0);
// The in-use record holding `s`, or NULL.
OpcUa_P_Socket* OpcUa_SocketManager_FindSocket(OpcUa_P_SocketManager* pManager, OpcUa_RawSocket s);

// Event mask helpers: replace, read, extend (saving the old mask and
// suspending) and restore the 11-bit mask.
OpcUa_Void OpcUa_Socket_SetEventMask(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uMask);
OpcUa_UInt32 OpcUa_Socket_GetEventMask(OpcUa_P_Socket* pSocket);
OpcUa_Void OpcUa_Socket_AddEventMask(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uMask);
OpcUa_Void OpcUa_Socket_RestoreEventMask(OpcUa_P_Socket* pSocket);

// ---- TLS seam --------------------------------------------------------------
// What the socket layer calls on a record with the TLS bit. The build links
// one implementation; without TLS sockets built in, set-up reports
// BadNotSupported and the others are never reached.

// Sets TLS up on a client record (peer verification on) for a server
// named `sHost` (the URL's host: sent as SNI when it is a name, and matched
// against the certificate where a PKI configuration other than "None" is
// given). A failure leaves the TLS bit clear and nothing allocated.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketTls_SetupClient(OpcUa_P_Socket* pSocket, OpcUa_ByteString* pCertificate,
                                                             OpcUa_Key* pPrivateKey,
                                                             OpcUa_PkiConfiguration* pPkiConfig,
                                                             const OpcUa_CharA* sHost);
// One handshake step on a connect event, or on a read or write event before
// the handshake is done; delivers connect or except itself (manager mutex
// held on entry and on return, released around callbacks). A failed
// handshake leaves its status in the record's LastError for the except
// event and closes the socket after it.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketTls_HandshakeStep(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent);
// Reads decrypted bytes; *pbPending set when more remain buffered.
// BadWouldBlock while the library waits for the network; BadDisconnect when
// the peer ended the connection (close_notify, or a plain end after the
// handshake, which OpenSSL 3 reports as an unexpected EOF).
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketTls_Read(OpcUa_P_Socket* pSocket, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize,
                                                      OpcUa_UInt32* pnRead, OpcUa_Boolean* pbPending);
// Writes through the TLS connection: bytes written (0 on would-block) or
// a Bad status in *pStatus.
OpcUa_Int32 OpcUa_P_SocketTls_Write(OpcUa_P_Socket* pSocket, const OpcUa_Byte* pData, OpcUa_UInt32 nLength,
                                    OpcUa_StatusCode* pStatus);
// A TLS listen record: checks the server's certificate and RSA key (both
// required, BadInvalidArgument) with the library and keeps owned copies for
// the clients it accepts. A failure leaves the TLS bit clear.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketTls_SetupListen(OpcUa_P_Socket* pSocket, OpcUa_ByteString* pCertificate,
                                                             OpcUa_Key* pPrivateKey,
                                                             OpcUa_PkiConfiguration* pPkiConfig);
// TLS on a client record accepted by a TLS listen record (server side, no
// peer verification); the handshake then runs in HandshakeStep, which
// delivers accept when it is done.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_SocketTls_SetupAccepted(OpcUa_P_Socket* pClient, OpcUa_P_Socket* pListen);
// Frees the TLS connection, context and owned certificate and key copies and
// clears the TLS bit and state. Safe on a record without TLS.
OpcUa_Void OpcUa_P_SocketTls_Free(OpcUa_P_Socket* pSocket);

// ---- The listening side ----------------------------------------------------------
// Listen sockets are served by the manager's own network thread (manager
// mutex held where noted). Their clients are served there too, unless the
// manager was created with OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT: then each
// accepted client gets a client thread of its own, which serves it on a
// manager of two records (the client and the wake-up) and ends when the
// client's socket is closed (closing a client-handler socket signals its
// manager to shut down). Its events reach the listen socket's callback on
// that thread, so a callback of such a listen socket must be safe to run on
// several threads at once. When no thread can be had, the client is turned
// away (OPCUA_SOCKET_REJECT_ON_NO_THREAD) or served inline.

// A heap manager of nSockets + 1 records without a network thread: the
// thread that made it serves it (ServeLoop) and then deletes it with
// OpcUa_SocketManager_Delete, which joins nothing. BadInvalidArgument for
// NULL; the failures of OpcUa_P_SocketManager_Create.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_CreateOwnServed(OpcUa_SocketManager* pManager,
                                                                   OpcUa_UInt32 nSockets);

// Ends the serving of a manager made by OpcUa_SocketManager_CreateOwnServed
// (its serving thread, after ServeLoop returned): delivers
// OPCUA_SOCKET_CLOSE_EVENT to every socket still open and closes it, and
// keeps the manager and its records, so that handles of its sockets stay
// valid and answer as closed ones. Restart makes it ready to serve again
// (its stop and pending signals cleared); OpcUa_SocketManager_Delete frees
// it.
OpcUa_Void OpcUa_SocketManager_Stop(OpcUa_SocketManager pManager);
OpcUa_Void OpcUa_SocketManager_Restart(OpcUa_SocketManager pManager);

// The network module's client-thread bookkeeping (the client-thread mutex
// and count). Initialize: Good or BadOutOfMemory. Cleanup: tells every
// client thread still serving to shut down (its client gets the close
// event), waits until none is left, joins them and frees the bookkeeping
// with the client threads' managers: handles of clients served on client
// threads are valid until then (once closed, a record may serve a later
// client, as a record of any manager does). Without the bookkeeping no
// client thread is started.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_InitializeClientThreads();
OpcUa_Void OpcUa_SocketManager_CleanupClientThreads();
// Joins the client threads that have ended. The network thread of a
// manager made with OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT calls it at every
// pass (at least once a second), so that an ended thread is joined soon
// while a listen side runs; the clean-up joins the rest.
OpcUa_Void OpcUa_SocketManager_JoinEndedClientThreads();
// Client threads started and not yet joined (0 without the bookkeeping).
OpcUa_UInt32 OpcUa_SocketManager_GetClientThreadCount();

// Test seam: while held (bHold set), each client thread started for an
// accepted client waits before it runs, as a thread the system is slow to
// start would; released (bHold clear), they all run. Held threads are
// counted by OpcUa_SocketManager_GetHeldClientThreadCount. A test that
// holds releases before it cleans the network up.
OpcUa_Void OpcUa_SocketManager_HoldClientThreadStarts(OpcUa_Boolean bHold);
OpcUa_UInt32 OpcUa_SocketManager_GetHeldClientThreadCount();

// A non-blocking TCP socket (dual stack where the system allows) with TCP
// no-delay, bound to `nPort` (0: any) on every address and listening.
// BadCommunicationError with nothing left open.
[[nodiscard]] OpcUa_StatusCode OpcUa_P_Socket_CreateServer(OpcUa_UInt16 nPort, OpcUa_RawSocket* pSocket);
// A listen record of the manager (plain, or TLS with the given certificate
// and key, which are copied); its Port is the bound port.
// BadMaxConnectionsReached without a free record, BadCommunicationError,
// the TLS set-up's failure; nothing stays open on failure.
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_AddListenSocket(OpcUa_P_SocketManager* pManager, OpcUa_UInt16 nPort,
                                                                   OpcUa_Boolean bTls, OpcUa_ByteString* pCertificate,
                                                                   OpcUa_Key* pPrivateKey,
                                                                   OpcUa_PkiConfiguration* pPkiConfig,
                                                                   OpcUa_Socket_EventCallback* pfnEventCallback,
                                                                   OpcUa_Void* pCallbackData, OpcUa_Socket* pSocket);
// Accepts one connection of a listen record into `pClient` (a record taken
// from the manager), which inherits callback, data, PKI configuration and
// port. A NULL client turns the connection away (BadMaxConnectionsReached);
// a failed accept is BadCommunicationError.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_HandleAcceptEvent(OpcUa_P_Socket* pListen, OpcUa_P_Socket* pClient);
// The accept event of a listen record (manager mutex held): hands the
// connection to a new client thread (see above; accepted by the network
// thread, which does not wait for the client thread), or accepts it into a free
// record and delivers accept for it (plain), or starts its server
// handshake (TLS; accept is delivered when it completes, a failed
// handshake closes the record). With a thread asked for but none to be
// had and OPCUA_SOCKET_REJECT_ON_NO_THREAD, the connection is accepted and
// closed at once (BadMaxConnectionsReached).
[[nodiscard]] OpcUa_StatusCode OpcUa_SocketManager_HandleAccept(OpcUa_P_Socket* pListen);

// ---- TLS operations of the crypto library ------------------------------------
// The steps the seam above is built from, for the socket layer's own tests.
struct ssl_method_st;
struct x509_store_ctx_st;

// Sets TLS up on a record: own certificate and RSA key (DER, both or
// neither), trusted certificates from the PKI configuration's issuer store,
// verify mode (0 none, else OpenSSL's verify flags), the library's method.
// BadInvalidArgument for NULL record or method or an undecodable
// certificate or key; BadInternalError for a failure of the library (its
// errors printed to standard error). On failure nothing stays allocated.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_SetupSsl(OpcUa_P_Socket* pSocket, OpcUa_ByteString* pCertificate,
                                                     OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig,
                                                     OpcUa_Int32 iVerifyMode, const ssl_method_st* pMethod,
                                                     const OpcUa_CharA* sHost);
// The status of the library's error kind after a TLS call returned
// `iResult`; sets the TLS state (want-write also registers the socket for
// write, so the next write readiness is delivered). Good for the kinds that
// wait for the network.
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_ProcessSslError(OpcUa_P_Socket* pSocket, OpcUa_Int32 iResult);
// The library's verification callback: a failed certificate is accepted
// only with error 3 (no CRL) or when the record's certificate callback
// replies BadContinue to the status BadCertificateInvalid.
int OpcUa_Socket_SslVerifyCallback(int iPreverifyOk, x509_store_ctx_st* pContext);
// After the client handshake: asks the certificate callback (when
// `bAskApplication` and one is set) with status Good; its Good, Uncertain or
// BadContinue accepts, another Bad status is returned. A peer certificate
// that cannot be encoded for the callback is refused (its status returned).
[[nodiscard]] OpcUa_StatusCode OpcUa_Socket_FinalizeSslConnect(OpcUa_P_Socket* pSocket, OpcUa_Boolean bAskApplication);
