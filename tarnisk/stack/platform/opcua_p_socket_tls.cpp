// TLS on sockets of the socket manager over OpenSSL: setting TLS up on a
// client socket, driving the handshake from the socket events, mapping the
// library's error kinds to status codes and letting the application decide
// on the peer certificate.
//
// The connection reads and writes the system socket through a BIO of ours
// that sends with MSG_NOSIGNAL, so a write to a peer that has gone never
// raises SIGPIPE (OpenSSL's socket BIO writes with write()).
//
// Host names: every client sends the URL's host as SNI when it is a name
// (RFC 6066 allows no address literals there). Where a PKI configuration
// with a provider other than "None" is given, the peer certificate must
// also match the host (name or address); a mismatch is a verification
// failure like any other, which the application's certificate callback may
// still accept.
//
// Locks: every function here runs with the manager mutex and the record
// mutex held, except where noted; the certificate callback is called on the
// network thread with both held.
#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "opcua_p_binary.h"
#include "opcua_p_memory.h"
#include "opcua_p_openssl.h"
#include "opcua_p_openssl_internal.h"
#include "opcua_p_socket_internal.h"
#include "opcua_pkiconfiguration.h"
#include "opcua_trace.h"

namespace {

// ---- The socket BIO ----------------------------------------------------------

int BioWrite(BIO* bio, const char* data, int length)
{
    // The BIO's data slot holds the socket descriptor itself, stored by SetupSsl as a
    // pointer-sized integer rather than a pointer to memory.
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    // Earlier retry flags are cleared so that only this send decides whether SSL_get_error reports
    // SSL_ERROR_WANT_WRITE.
    BIO_clear_retry_flags(bio);
    ssize_t n = send(fd, data, static_cast<size_t>(length), MSG_NOSIGNAL);
    // Would-block and interruption are marked retryable, which the library turns into
    // SSL_ERROR_WANT_WRITE; any other failure leaves the flags clear, so it surfaces as
    // SSL_ERROR_SYSCALL with errno still set.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    {
        BIO_set_retry_write(bio);
    }
    // Returns the byte count, possibly fewer than length, or -1 with errno.
    return static_cast<int>(n);
}

int BioRead(BIO* bio, char* data, int length)
{
    const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
    BIO_clear_retry_flags(bio);
    ssize_t n = recv(fd, data, static_cast<size_t>(length), 0);
    // EINTR is handled like EAGAIN, so the caller waits for the next read event; recv returning 0
    // is passed on without retry flag and reads as end of file to the library.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
    {
        BIO_set_retry_read(bio);
    }
    return static_cast<int>(n);
}

int BioPuts(BIO* bio, const char* text)
{
    return BioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long BioCtrl(BIO*, int command, long, void*)
{
    // Only flush answers success, since data goes straight to send and the library flushes after
    // writing records; every other control, including pending-byte queries, reports 0.
    return command == BIO_CTRL_FLUSH ? 1 : 0;
}

int BioCreate(BIO* bio)
{
    // The BIO is marked initialised at creation because the descriptor is attached afterwards with
    // BIO_set_data, and the library does no I/O on a BIO that is not initialised.
    BIO_set_init(bio, 1);
    return 1;
}

// Built once per process by InitOnce; if building fails it stays null, call_once does not run
// again, and every later SetupSsl reports an internal error.
BIO_METHOD* g_bioMethod = nullptr;
std::once_flag g_once;

void InitOnce()
{
    // BIO_get_new_index hands out an unused type number; the source-sink bit marks a BIO that does
    // its own I/O at the end of a chain.
    g_bioMethod = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "opcua socket");
    if (g_bioMethod != nullptr)
    {
        BIO_meth_set_write(g_bioMethod, BioWrite);
        BIO_meth_set_read(g_bioMethod, BioRead);
        BIO_meth_set_puts(g_bioMethod, BioPuts);
        BIO_meth_set_ctrl(g_bioMethod, BioCtrl);
        BIO_meth_set_create(g_bioMethod, BioCreate);
    }
}

// The connection's data slot that leads the verification callback back to
// the socket record: the process's one, with or without the platform's
// start-up.
int SocketIndex()
{
    return opcua_openssl::SocketDataIndex();
}

SSL* Connection(const OpcUa_P_Socket* s)
{
    // Null until SetupSsl succeeds and again after Free.
    return static_cast<SSL*>(s->TlsConnection);
}

void PrintErrors()
{
    // Writes the thread's queued OpenSSL errors to stderr, which also empties the queue.
    ERR_print_errors_fp(stderr);
}

// DER encoding of a certificate into a new byte string (Length 0 on failure).
OpcUa_StatusCode EncodeCertificate(X509* certificate, OpcUa_ByteString* pOut)
{
    // The output is reset first so that Data is null on every failure path.
    pOut->Length = -1;
    pOut->Data = nullptr;
    // A call with a null output only measures; the second writes into the buffer and must return
    // the same length.
    int length = i2d_X509(certificate, nullptr);
    if (length < 1)
    {
        return OpcUa_BadCertificateInvalid;
    }
    // On success the caller owns the buffer and releases it with OpcUa_P_Memory_Free.
    auto* data = static_cast<OpcUa_Byte*>(OpcUa_P_Memory_Alloc(static_cast<OpcUa_UInt32>(length)));
    OpcUa_ReturnErrorIfAllocFailed(data);
    OpcUa_Byte* p = data;
    if (i2d_X509(certificate, &p) != length)
    {
        OpcUa_P_Memory_Free(data);
        return OpcUa_BadCertificateInvalid;
    }
    pOut->Length = length;
    pOut->Data = data;
    return OpcUa_Good;
}

bool IsAddress(const OpcUa_CharA* host)
{
    unsigned char buffer[sizeof(in6_addr)];
    return inet_pton(AF_INET, host, buffer) == 1 || inet_pton(AF_INET6, host, buffer) == 1;
}

// Closes a record whose handshake failed, after its owner heard of it.
void FailHandshake(OpcUa_P_Socket* s, OpcUa_StatusCode status)
{
    // The generation is read before the owner is told, because the owner's callback may close the
    // record or let it be reused; a changed generation or the closed flag afterwards means the
    // record must not be deleted here.
    const OpcUa_UInt32 generation = s->Generation;
    s->LastError = static_cast<OpcUa_Int32>(status);
    if (s->EventCallback == nullptr || (s->Flags & OPCUA_SOCKET_FLAG_SHUTDOWN) != 0)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: pfnEventCallback is OpcUa_Null\n");
    }
    else
    {
        (void)OpcUa_Socket_DeliverEvent(s, OPCUA_SOCKET_EXCEPT_EVENT);
    }
    if (s->Generation == generation && (s->Flags & OPCUA_SOCKET_FLAG_CLOSED) == 0)
    {
        s->TlsState = OPCUA_P_SOCKET_TLS_FAILED;
        (void)OpcUa_P_Socket_Delete(s);
    }
}

} // namespace

// ---- Error mapping ----------------------------------------------------------------

OpcUa_StatusCode OpcUa_Socket_ProcessSslError(OpcUa_P_Socket* pSocket, OpcUa_Int32 iResult)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    SSL* ssl = Connection(pSocket);
    OpcUa_ReturnErrorIfArgumentNull(ssl);
    // SSL_get_error needs the return value of the call that just failed and reads the error queue,
    // which the callers clear before that call so only its entries count.
    const int kind = SSL_get_error(ssl, iResult);
    // Good is left for the kinds that only mean waiting (want read, write, connect, accept, X509
    // lookup); callers read Good as try again on a later event.
    OpcUa_StatusCode status = OpcUa_Good;
    const char* name = "unknown error";
    OpcUa_UInt32 level = OpcUa_TraceLevel_Warning;
    switch (kind)
    {
    case SSL_ERROR_SSL:
        name = "SSL_ERROR_SSL";
        status = OpcUa_BadSecurityChecksFailed;
        PrintErrors();
        break;
    case SSL_ERROR_WANT_READ:
        name = "SSL_ERROR_WANT_READ";
        // The library waits for incoming bytes; the next read event drives it on.
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_WANT_READ;
        level = OpcUa_TraceLevel_System;
        break;
    case SSL_ERROR_WANT_WRITE:
        name = "SSL_ERROR_WANT_WRITE";
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_WANT_WRITE;
        // The next write readiness must reach the connection.
        pSocket->Flags |= OPCUA_SOCKET_WRITE_EVENT;
        // WriteLeftOver marks a write that the library still has to finish.
        pSocket->WriteLeftOver = OpcUa_True;
        // When the record is not being handled right now, the manager's loop is woken so its wait
        // includes the write event just added.
        if ((pSocket->Flags & OPCUA_SOCKET_FLAG_BUSY) == 0)
        {
            (void)OpcUa_P_SocketManager_InterruptLoop(pSocket->Manager,
                                                      OPCUA_SOCKET_NEED_BUFFER | OPCUA_SOCKET_FREE_BUFFER);
        }
        break;
    case SSL_ERROR_WANT_X509_LOOKUP:
        name = "SSL_ERROR_WANT_X509_LOOKUP";
        PrintErrors();
        break;
    case SSL_ERROR_SYSCALL:
        name = "SSL_ERROR_SYSCALL";
        // A queued library error means OpenSSL itself failed rather than the socket.
        if (ERR_peek_error() != 0)
        {
            status = OpcUa_BadUnexpectedError;
            PrintErrors();
        }
        else if (iResult != -1)
        {
            status = OpcUa_Bad; // the peer ended the connection without a word
        }
        else
        {
            // errno still holds what send or recv in the BIO set; a mapping to Good would read as
            // waiting to callers, so it becomes unexpected, and would-block is traced only at
            // system level.
            status = OpcUa_P_RawSocket_MapError(errno);
            if (status == OpcUa_Good)
            {
                status = OpcUa_BadUnexpectedError;
            }
            else if (status == OpcUa_BadWouldBlock)
            {
                level = OpcUa_TraceLevel_System;
            }
        }
        break;
    case SSL_ERROR_ZERO_RETURN:
        name = "SSL_ERROR_ZERO_RETURN";
        // The peer's close_notify ends TLS on the record.
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_FAILED;
        status = OpcUa_BadCommunicationError;
        break;
    case SSL_ERROR_WANT_CONNECT:
        name = "SSL_ERROR_WANT_CONNECT";
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_CONNECT_PENDING;
        break;
    case SSL_ERROR_WANT_ACCEPT:
        name = "SSL_ERROR_WANT_ACCEPT";
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_ACCEPT_PENDING;
        break;
    default:
        // Any kind not named above counts as unexpected.
        status = OpcUa_BadUnexpectedError;
        PrintErrors();
        break;
    }
    OpcUa_Trace(level, "OpcUa_Socket_ProcessSslError: SSL error code is %s; mapped to status code 0x%08X\n", name,
                status);
    return status;
}

// ---- Verification ----------------------------------------------------------------

int OpcUa_Socket_SslVerifyCallback(int iPreverifyOk, X509_STORE_CTX* pContext)
{
    // The library calls this for each certificate of the chain with its own verdict; a passed
    // check stands, so the application hears only of failures.
    if (iPreverifyOk)
    {
        return 1;
    }
    const int error = X509_STORE_CTX_get_error(pContext);
    X509* certificate = X509_STORE_CTX_get_current_cert(pContext);
    const int depth = X509_STORE_CTX_get_error_depth(pContext);
    // With no current certificate there is nothing to show the application, so the check fails at
    // once with an error queued for the traces.
    if (certificate == nullptr)
    {
        // The record names this module as its source, so that the failure
        // can be told from the library's own.
        ERR_new();
        ERR_set_debug("opcua_p_socket_internal", __LINE__, __func__);
        ERR_set_error(ERR_LIB_X509, X509_R_NO_CERT_SET_FOR_US_TO_VERIFY, nullptr);
        return 0;
    }
    if (error == X509_V_ERR_UNABLE_TO_GET_CRL)
    {
        return 1;
    }
    char subject[256];
    // The subject is cut to fit 255 characters and a NUL for the trace.
    X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof(subject));
    OpcUa_Trace(OpcUa_TraceLevel_Error, "\nverify error:\n\tnum=%d:%s\n\tdepth=%d\n\t%s\n", error,
                X509_verify_cert_error_string(error), depth, subject);
    // The store context leads to the connection, and its data slot, filled in SetupSsl, to the
    // socket record.
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(pContext, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* s = ssl != nullptr ? static_cast<OpcUa_P_Socket*>(SSL_get_ex_data(ssl, SocketIndex())) : nullptr;
    if (s == nullptr || s->CertificateCallback == nullptr)
    {
        return 0; // nobody may overrule the failure
    }
    OpcUa_ByteString der;
    if (OpcUa_IsBad(EncodeCertificate(certificate, &der)))
    {
        return 0;
    }
    // The application gets the DER bytes of the certificate that failed, which above depth 0 is an
    // issuer rather than the peer's own, with BadCertificateInvalid as verdict; only BadContinue
    // overrules it, every other reply keeps the failure.
    OpcUa_StatusCode reply = s->CertificateCallback(s, s->CallbackData, &der, OpcUa_BadCertificateInvalid);
    // The encoding is freed right after the call, so the callback must copy what it keeps.
    OpcUa_P_Memory_Free(der.Data);
    if (reply == OpcUa_BadContinue)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "SSL certificate error ignored by application!\n");
        return 1;
    }
    return 0;
}

OpcUa_StatusCode OpcUa_Socket_FinalizeSslConnect(OpcUa_P_Socket* pSocket, OpcUa_Boolean bAskApplication)
{
    if (pSocket == nullptr || pSocket->TlsConnection == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    SSL* ssl = Connection(pSocket);
    // The result keeps the last verification error even when the verify callback accepted it, so a
    // value other than X509_V_OK here is only traced.
    const long result = SSL_get_verify_result(ssl);
    if (result != X509_V_OK)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                    "OpcUa_Socket_FinalizeSslConnect: SSL certificate verification result %u -> \"%s\"!\n",
                    static_cast<unsigned>(result), X509_verify_cert_error_string(result));
    }
    OpcUa_StatusCode status = OpcUa_Good;
    // get1 takes its own reference, released by X509_free below.
    X509* peer = SSL_get1_peer_certificate(ssl);
    if (peer != nullptr)
    {
        // Without a callback, or when bAskApplication is false, the peer stays accepted as the
        // handshake left it.
        if (bAskApplication && pSocket->CertificateCallback != nullptr)
        {
            OpcUa_ByteString der;
            // A certificate the application cannot be shown is not accepted.
            status = EncodeCertificate(peer, &der);
            if (OpcUa_IsGood(status))
            {
                OpcUa_StatusCode reply = pSocket->CertificateCallback(pSocket, pSocket->CallbackData, &der, OpcUa_Good);
                // Any reply that is not Bad accepts, uncertain ones included, and so does
                // BadContinue; other Bad replies become the return value and cancel the
                // connection.
                if (!OpcUa_IsBad(reply) || reply == OpcUa_BadContinue)
                {
                    status = OpcUa_Good;
                }
                else
                {
                    OpcUa_Trace(OpcUa_TraceLevel_Info,
                                "OpcUa_Socket_FinalizeSslConnect: Application rejects certificate with status 0x%08X!\n",
                                reply);
                    status = reply;
                }
                OpcUa_P_Memory_Free(der.Data);
            }
        }
        X509_free(peer);
    }
    else
    {
        // A missing peer certificate is only traced: status stays Good and the connection goes on.
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_FinalizeSslConnect: Could not retrieve peer certificate!\n");
    }
    if (!OpcUa_IsGood(status))
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Socket_FinalizeSslConnect: Cancelling connection due status 0x%08X!\n",
                    status);
        return status;
    }
    // The cipher is looked up only for the traces; not finding it does not fail the connection.
    const SSL_CIPHER* cipher = SSL_get_current_cipher(ssl);
    const char* name = cipher != nullptr ? SSL_CIPHER_get_name(cipher) : nullptr;
    if (cipher == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning,
                    "OpcUa_Socket_FinalizeSslConnect: Could not obtain information about used cipher!\n");
    }
    else if (name == nullptr)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_FinalizeSslConnect: Could not obtain name of used cipher!\n");
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Info, "OpcUa_Socket_FinalizeSslConnect: Used cipher \"%s\"!\n", name);
    }
    return OpcUa_Good;
}

// ---- Set-up --------------------------------------------------------------------------

OpcUa_StatusCode OpcUa_Socket_SetupSsl(OpcUa_P_Socket* pSocket, OpcUa_ByteString* pCertificate, OpcUa_Key* pPrivateKey,
                                       OpcUa_PkiConfiguration* pPkiConfig, OpcUa_Int32 iVerifyMode,
                                       const SSL_METHOD* pMethod, const OpcUa_CharA* sHost)
{
    if (pSocket == nullptr || pMethod == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    // call_once builds the BIO method on the first set-up of the process, once even when first
    // calls race.
    std::call_once(g_once, InitOnce);
    // A negative index means there is no data slot to link the connection to its record.
    if (g_bioMethod == nullptr || SocketIndex() < 0)
    {
        return OpcUa_BadInternalError;
    }
    X509* certificate = nullptr;
    EVP_PKEY* key = nullptr;
    SSL_CTX* context = nullptr;
    SSL* ssl = nullptr;
    OpcUa_StatusCode status = OpcUa_Good;
    // fail undoes whatever this call made at any step, since the OpenSSL free functions accept
    // null; it prints and so empties the error queue, and leaves the record as a plain socket with
    // no TLS pointers.
    auto fail = [&](OpcUa_StatusCode failure) {
        PrintErrors();
        pSocket->Flags &= ~OPCUA_SOCKET_FLAG_TLS;
        SSL_free(ssl);
        SSL_CTX_free(context);
        X509_free(certificate);
        EVP_PKEY_free(key);
        pSocket->TlsConnection = nullptr;
        pSocket->TlsContext = nullptr;
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_NONE;
        return failure;
    };

    // An own certificate is used only when certificate and key bytes are both present; with either
    // missing the context gets none.
    const bool own = pCertificate != nullptr && pCertificate->Data != nullptr && pCertificate->Length > 0 &&
                     pPrivateKey != nullptr && pPrivateKey->Key.Data != nullptr && pPrivateKey->Key.Length > 0;
    if (own)
    {
        const unsigned char* p = pCertificate->Data;
        // d2i advances the pointer it is given, so a local copy keeps the caller's unchanged; the
        // key is decoded as RSA only, and a key of another type fails here.
        certificate = d2i_X509(nullptr, &p, pCertificate->Length);
        p = pPrivateKey->Key.Data;
        key = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &p, pPrivateKey->Key.Length);
        if (certificate == nullptr || key == nullptr)
        {
            return fail(OpcUa_BadInvalidArgument);
        }
    }
    pSocket->Flags |= OPCUA_SOCKET_FLAG_TLS;
    context = SSL_CTX_new(pMethod);
    if (context == nullptr)
    {
        return fail(OpcUa_BadInternalError);
    }
    // The context takes its own references to certificate and key, which is why the local ones are
    // freed at the end on success as well.
    if (own && (SSL_CTX_use_certificate(context, certificate) != 1 || SSL_CTX_use_PrivateKey(context, key) != 1))
    {
        return fail(OpcUa_BadInternalError);
    }
    // Any configuration whose provider name is not exactly "None" enables the issuer store and the
    // host check.
    const bool pki = pPkiConfig != nullptr && pPkiConfig->strPkiType != nullptr &&
                     std::strcmp(pPkiConfig->strPkiType, "None") != 0;
    // The store location is passed as a CA directory, so certificates there are looked up by their
    // subject-hash file names.
    if (pki && pPkiConfig->strIssuerCertificateStoreLocation != nullptr &&
        SSL_CTX_load_verify_locations(context, nullptr, pPkiConfig->strIssuerCertificateStoreLocation) != 1)
    {
        return fail(OpcUa_BadInternalError);
    }
    // With mode 0 no callback is set and a server requests no client certificate.
    if (iVerifyMode != 0)
    {
        SSL_CTX_set_verify(context, iVerifyMode, OpcUa_Socket_SslVerifyCallback);
    }
    // The connection takes the context's verify mode, callback and own certificate when it is
    // created, so they must be set before this line.
    ssl = SSL_new(context);
    if (ssl == nullptr)
    {
        return fail(OpcUa_BadInternalError);
    }
    // Writes are resumed by the owner from where the socket stopped taking
    // bytes, possibly from another buffer address.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    BIO* bio = BIO_new(g_bioMethod);
    if (bio == nullptr)
    {
        return fail(OpcUa_BadInternalError);
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(pSocket->Socket)));
    // The connection takes ownership of the BIO, given once for both directions, so SSL_free
    // releases it and no separate free is needed.
    SSL_set_bio(ssl, bio, bio);
    // Without this link the verify callback cannot find the record and so cannot ask the
    // application.
    if (SSL_set_ex_data(ssl, SocketIndex(), pSocket) != 1)
    {
        return fail(OpcUa_BadInternalError);
    }
    // A null or empty host gives neither SNI nor a host check.
    if (sHost != nullptr && sHost[0] != '\0')
    {
        const bool address = IsAddress(sHost);
        if (!address && SSL_set_tlsext_host_name(ssl, sHost) != 1)
        {
            return fail(OpcUa_BadInternalError);
        }
        if (pki && iVerifyMode != 0)
        {
            X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
            const int ok = address ? X509_VERIFY_PARAM_set1_ip_asc(param, sHost) : SSL_set1_host(ssl, sHost);
            if (ok != 1)
            {
                return fail(OpcUa_BadInternalError);
            }
        }
    }
    pSocket->TlsContext = context;
    pSocket->TlsConnection = ssl;
    // Only the server method gives ACCEPT_PENDING; any other method is taken as a client.
    pSocket->TlsState = pMethod == TLS_server_method() ? OPCUA_P_SOCKET_TLS_ACCEPT_PENDING
                                                        : OPCUA_P_SOCKET_TLS_CONNECT_PENDING;
    pSocket->HandshakeDone = OpcUa_False;
    X509_free(certificate);
    EVP_PKEY_free(key);
    (void)status;
    return OpcUa_Good;
}

// ---- The seam of the socket layer ----------------------------------------------------

namespace {

// One step of a server handshake (manager mutex held). Done: accept is
// delivered for the record; failed: the record is closed (its owner never
// heard of it).
OpcUa_StatusCode AcceptStep(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent)
{
    SSL* ssl = Connection(pSocket);
    if (uEvent != OPCUA_SOCKET_ACCEPT_EVENT)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Continuing SSL accept.\n");
    }
    // The record mutex is held only around the library calls and released before the owner's
    // callback runs.
    OpcUa_P_Mutex_Lock(pSocket->Mutex);
    // Clearing the queue lets ProcessSslError see only what this SSL_accept queued.
    ERR_clear_error();
    const int result = SSL_accept(ssl);
    OpcUa_StatusCode status = result == 1 ? OpcUa_Good : OpcUa_Socket_ProcessSslError(pSocket, result);
    OpcUa_P_Mutex_Unlock(pSocket->Mutex);
    if (result == 1)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, uEvent == OPCUA_SOCKET_ACCEPT_EVENT
                                                ? "OpcUa_Socket_HandleEvent: SSL accept completed immediately.\n"
                                                : "OpcUa_Socket_HandleEvent: SSL accept complete.\n");
        pSocket->HandshakeDone = OpcUa_True;
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_ESTABLISHED;
        if (pSocket->EventCallback != nullptr && (pSocket->Flags & OPCUA_SOCKET_FLAG_SHUTDOWN) == 0)
        {
            (void)OpcUa_Socket_DeliverEvent(pSocket, OPCUA_SOCKET_ACCEPT_EVENT);
        }
        return OpcUa_Good;
    }
    // Good means the library waits for data or write readiness, and would-block from the socket
    // means the same.
    if (status == OpcUa_Good || status == OpcUa_BadWouldBlock)
    {
        if (status == OpcUa_BadWouldBlock)
        {
            OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: SSL_ERROR_SYSCALL was OpcUa_BadWouldBlock.\n");
        }
        return OpcUa_Good; // the next read event goes on
    }
    OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_HandleEvent: SSL accept failed.\n");
    pSocket->LastError = static_cast<OpcUa_Int32>(status);
    pSocket->TlsState = OPCUA_P_SOCKET_TLS_FAILED;
    (void)OpcUa_P_Socket_Delete(pSocket);
    // OpcUa_Bad, the peer closing before the handshake ended, is reported to the caller as a
    // security failure.
    return status == OpcUa_Bad ? OpcUa_BadSecurityChecksFailed : status;
}

} // namespace

OpcUa_StatusCode OpcUa_P_SocketTls_SetupListen(OpcUa_P_Socket* pSocket, OpcUa_ByteString* pCertificate,
                                               OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    if (pCertificate == nullptr || pPrivateKey == nullptr)
    {
        return OpcUa_BadInvalidArgument; // a TLS server needs its own certificate
    }
    // Checks certificate and key with the library now, so a bad pair fails
    // here and not at every client; the listen socket keeps only copies.
    OpcUa_StatusCode status =
        OpcUa_Socket_SetupSsl(pSocket, pCertificate, pPrivateKey, pPkiConfig, 0, TLS_server_method(), nullptr);
    OpcUa_ReturnErrorIfBad(status);
    // The trial connection and context only tested the pair; each accepted socket builds its own
    // from the copies in SetupAccepted.
    SSL_free(Connection(pSocket));
    SSL_CTX_free(static_cast<SSL_CTX*>(pSocket->TlsContext));
    pSocket->TlsConnection = nullptr;
    pSocket->TlsContext = nullptr;
    pSocket->TlsState = OPCUA_P_SOCKET_TLS_NONE;
    auto* certificate = static_cast<OpcUa_ByteString*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_ByteString)));
    auto* key = static_cast<OpcUa_Key*>(OpcUa_P_Memory_Alloc(sizeof(OpcUa_Key)));
    // Each block is attached to the record as soon as it exists, so OpcUa_P_SocketTls_Free on
    // failure releases whatever was allocated.
    if (certificate != nullptr)
    {
        OpcUa_P_ByteString_Initialize(certificate);
        pSocket->OwnCertificate = certificate;
    }
    if (key != nullptr)
    {
        // The whole key is zeroed first so fields that the copy does not set are defined.
        std::memset(key, 0, sizeof(*key));
        OpcUa_P_ByteString_Initialize(&key->Key);
        pSocket->OwnPrivateKey = key;
    }
    status = certificate == nullptr || key == nullptr ? OpcUa_BadOutOfMemory
                                                      : OpcUa_P_ByteString_Copy(pCertificate, certificate);
    if (OpcUa_IsGood(status))
    {
        status = OpcUa_P_Key_Copy(pPrivateKey, key);
    }
    if (OpcUa_IsBad(status))
    {
        OpcUa_P_SocketTls_Free(pSocket);
    }
    return status;
}

OpcUa_StatusCode OpcUa_P_SocketTls_SetupAccepted(OpcUa_P_Socket* pClient, OpcUa_P_Socket* pListen)
{
    if (pClient == nullptr || pListen == nullptr)
    {
        return OpcUa_BadInvalidArgument;
    }
    OpcUa_P_Mutex_Lock(pClient->Mutex);
    // Verify mode 0 with the server method: the accepted connection requests no client
    // certificate, so the verify callback is not reached on this side.
    OpcUa_StatusCode status = OpcUa_Socket_SetupSsl(pClient, pListen->OwnCertificate, pListen->OwnPrivateKey,
                                                    pListen->PkiConfig, 0, TLS_server_method(), nullptr);
    OpcUa_P_Mutex_Unlock(pClient->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_P_SocketTls_SetupClient(OpcUa_P_Socket* pSocket, OpcUa_ByteString* pCertificate,
                                               OpcUa_Key* pPrivateKey, OpcUa_PkiConfiguration* pPkiConfig,
                                               const OpcUa_CharA* sHost)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    OpcUa_P_Mutex_Lock(pSocket->Mutex);
    // SSL_VERIFY_PEER makes the server's certificate checked, each failure going through the
    // verify callback, and a check that stays failed aborts the handshake.
    OpcUa_StatusCode status = OpcUa_Socket_SetupSsl(pSocket, pCertificate, pPrivateKey, pPkiConfig, SSL_VERIFY_PEER,
                                                    TLS_client_method(), sHost);
    OpcUa_P_Mutex_Unlock(pSocket->Mutex);
    return status;
}

OpcUa_StatusCode OpcUa_P_SocketTls_HandshakeStep(OpcUa_P_Socket* pSocket, OpcUa_UInt32 uEvent)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    SSL* ssl = Connection(pSocket);
    if (ssl == nullptr)
    {
        return OpcUa_BadInvalidState;
    }
    // ClientSide, not the TLS state, decides which side's step runs.
    if (!pSocket->ClientSide)
    {
        return AcceptStep(pSocket, uEvent);
    }
    if (uEvent == OPCUA_SOCKET_CONNECT_EVENT)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Initiating SSL connect.\n");
    }
    else
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: Continuing SSL connect.\n");
    }
    OpcUa_P_Mutex_Lock(pSocket->Mutex);
    ERR_clear_error();
    // Each event calls SSL_connect again, which resumes the handshake where the last call stopped.
    const int result = SSL_connect(ssl);
    OpcUa_StatusCode status = OpcUa_Good;
    if (result == 1)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Debug, "OpcUa_Socket_HandleEvent: SSL connect complete.\n");
        // After a successful handshake the application is asked once more, now with Good as
        // verdict, and may still reject the peer.
        status = OpcUa_Socket_FinalizeSslConnect(pSocket, OpcUa_True);
        // The mutex is released before FailHandshake or the connect event reach the owner.
        OpcUa_P_Mutex_Unlock(pSocket->Mutex);
        if (!OpcUa_IsGood(status))
        {
            FailHandshake(pSocket, status);
            return status;
        }
        pSocket->HandshakeDone = OpcUa_True;
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_ESTABLISHED;
        if (pSocket->EventCallback != nullptr && (pSocket->Flags & OPCUA_SOCKET_FLAG_SHUTDOWN) == 0)
        {
            (void)OpcUa_Socket_DeliverEvent(pSocket, OPCUA_SOCKET_CONNECT_EVENT);
        }
        return OpcUa_Good;
    }
    status = OpcUa_Socket_ProcessSslError(pSocket, result);
    if (status == OpcUa_Bad)
    {
        status = OpcUa_BadSecurityChecksFailed; // the peer hung up during the handshake
    }
    // Good and would-block both mean waiting; any other Bad closes the record through
    // FailHandshake, which tells the owner first.
    if (OpcUa_IsBad(status) && status != OpcUa_BadWouldBlock)
    {
        OpcUa_Trace(OpcUa_TraceLevel_Warning, "OpcUa_Socket_HandleEvent: SSL connect failed.\n");
        if (uEvent == OPCUA_SOCKET_READ_EVENT && status == OpcUa_BadSecurityChecksFailed)
        {
            (void)OpcUa_Socket_FinalizeSslConnect(pSocket, OpcUa_False); // for its traces
        }
        OpcUa_P_Mutex_Unlock(pSocket->Mutex);
        FailHandshake(pSocket, status);
        return status;
    }
    OpcUa_P_Mutex_Unlock(pSocket->Mutex);
    return OpcUa_Good;
}

OpcUa_StatusCode OpcUa_P_SocketTls_Read(OpcUa_P_Socket* pSocket, OpcUa_Byte* pBuffer, OpcUa_UInt32 nSize,
                                        OpcUa_UInt32* pnRead, OpcUa_Boolean* pbPending)
{
    OpcUa_ReturnErrorIfArgumentNull(pSocket);
    OpcUa_ReturnErrorIfArgumentNull(pnRead);
    OpcUa_ReturnErrorIfArgumentNull(pbPending);
    *pnRead = 0;
    *pbPending = OpcUa_False;
    SSL* ssl = Connection(pSocket);
    // Reads are refused until the handshake has finished; only HandshakeStep drives it.
    if (ssl == nullptr || !pSocket->HandshakeDone)
    {
        return OpcUa_BadInvalidState;
    }
    // SSL_read takes an int, so larger sizes are cut to INT_MAX; a short read is normal.
    const int ask = nSize > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int>(nSize);
    ERR_clear_error();
    const int n = SSL_read(ssl, pBuffer, ask);
    if (n > 0)
    {
        *pnRead = static_cast<OpcUa_UInt32>(n);
        *pbPending = SSL_pending(ssl) > 0 ? OpcUa_True : OpcUa_False;
        return OpcUa_Good;
    }
    const int kind = SSL_get_error(ssl, n);
    // The peer's end after the handshake, with close_notify or (OpenSSL 3
    // reports it as a protocol error) without: the connection is over,
    // as a plain socket reading 0 bytes reports it.
    const unsigned long error = ERR_peek_error();
    if (kind == SSL_ERROR_ZERO_RETURN ||
        (kind == SSL_ERROR_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING) ||
        (kind == SSL_ERROR_SYSCALL && error == 0 && n == 0))
    {
        ERR_clear_error();
        pSocket->TlsState = OPCUA_P_SOCKET_TLS_FAILED;
        return OpcUa_BadDisconnect;
    }
    OpcUa_StatusCode status = OpcUa_Socket_ProcessSslError(pSocket, n);
    // Good stands for WANT_READ or WANT_WRITE; for WANT_WRITE ProcessSslError has already armed
    // the write event.
    if (status == OpcUa_Good)
    {
        // The library waits for the network (in either direction).
        return OpcUa_BadWouldBlock;
    }
    return status;
}

OpcUa_Int32 OpcUa_P_SocketTls_Write(OpcUa_P_Socket* pSocket, const OpcUa_Byte* pData, OpcUa_UInt32 nLength,
                                    OpcUa_StatusCode* pStatus)
{
    OpcUa_StatusCode ignored = OpcUa_Good;
    OpcUa_StatusCode* status = pStatus != nullptr ? pStatus : &ignored;
    *status = OpcUa_Good;
    SSL* ssl = pSocket != nullptr ? Connection(pSocket) : nullptr;
    // The status pointer may be null; its result is then dropped.
    if (ssl == nullptr || pData == nullptr)
    {
        *status = OpcUa_BadInvalidArgument;
        return -1;
    }
    if (!pSocket->HandshakeDone)
    {
        // 0 with Good here, as when the library waits.
        return 0; // the handshake is still running: the owner sends later
    }
    ERR_clear_error();
    // With partial writes enabled n may be below nLength; the caller resends the rest, possibly
    // from another buffer address.
    const int n = SSL_write(ssl, pData, static_cast<int>(nLength > 0x7FFFFFFFu ? 0x7FFFFFFFu : nLength));
    if (n > 0)
    {
        return n;
    }
    *status = OpcUa_Socket_ProcessSslError(pSocket, n);
    // Waiting, including would-block from the socket, returns 0 with Good, so 0 means nothing sent
    // now and -1 a failure whose status is in pStatus.
    if (*status == OpcUa_Good || *status == OpcUa_BadWouldBlock)
    {
        *status = OpcUa_Good;
        return 0;
    }
    return -1;
}

OpcUa_Void OpcUa_P_SocketTls_Free(OpcUa_P_Socket* pSocket)
{
    if (pSocket == nullptr)
    {
        return;
    }
    if (SSL* ssl = Connection(pSocket))
    {
        if (pSocket->HandshakeDone)
        {
            (void)SSL_shutdown(ssl); // one close_notify, not waited for
        }
        // Also frees the BIO the connection owns.
        SSL_free(ssl);
    }
    SSL_CTX_free(static_cast<SSL_CTX*>(pSocket->TlsContext));
    if (pSocket->OwnCertificate != nullptr)
    {
        OpcUa_P_ByteString_Clear(pSocket->OwnCertificate);
        OpcUa_P_Memory_Free(pSocket->OwnCertificate);
        pSocket->OwnCertificate = nullptr;
    }
    if (pSocket->OwnPrivateKey != nullptr)
    {
        OpcUa_P_Key_Clear(pSocket->OwnPrivateKey); // overwrites the key bytes
        OpcUa_P_Memory_Free(pSocket->OwnPrivateKey);
        pSocket->OwnPrivateKey = nullptr;
    }
    // The record is left as a plain socket: HandshakeStep, Read and Write then report
    // BadInvalidState or BadInvalidArgument.
    pSocket->Flags &= ~OPCUA_SOCKET_FLAG_TLS;
    pSocket->TlsState = OPCUA_P_SOCKET_TLS_NONE;
    pSocket->TlsConnection = nullptr;
    pSocket->TlsContext = nullptr;
    pSocket->HandshakeDone = OpcUa_False;
}
