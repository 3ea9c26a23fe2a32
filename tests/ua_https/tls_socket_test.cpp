// TLS client sockets of the socket manager against real TLS peers:
// openssl s_server and a Python peer for the hostile cases (a non-TLS
// server, a close in the middle of the handshake, an end without
// close_notify).
#include "../ua_socket/socket_fixture.h"
#include "peer_process.h"

#include <atomic>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <list>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "opcua_p_memory.h"
#include "opcua_pkiconfiguration.h"

namespace {

using uasock::FakeTransport;
using uasock::FlagsOf;

// A fake transport that also decides on certificates.
struct TlsClient : FakeTransport
{
    // CertificateCallback returns verifyReply for calls made with a failed status and finalReply
    // for the call made with Good. As the tests below show, BadContinue during a failed
    // verification lets the handshake go on, while Good at that point refuses it.
    OpcUa_StatusCode verifyReply = OpcUa_BadContinue; // while verification fails
    OpcUa_StatusCode finalReply = OpcUa_Good;         // after the handshake
    std::mutex certMutex;
    std::vector<OpcUa_StatusCode> asked;
    std::vector<unsigned char> lastCertificate;

    // data is the FakeTransport pointer given in Connect. The cast back goes through
    // FakeTransport* so that it reverses the upcast made there. The network thread runs this
    // callback, so the recorded status and the certificate copy are both taken under certMutex.
    static OpcUa_StatusCode CertificateCallback(OpcUa_Socket, OpcUa_Void* data, OpcUa_ByteString* certificate,
                                                OpcUa_StatusCode status)
    {
        auto* self = static_cast<TlsClient*>(static_cast<FakeTransport*>(data));
        std::lock_guard<std::mutex> lock(self->certMutex);
        self->asked.push_back(status);
        self->lastCertificate.assign(certificate->Data, certificate->Data + certificate->Length);
        return status == OpcUa_Good ? self->finalReply : self->verifyReply;
    }
    // Asked returns a copy made under the lock, so a test can compare it while the network thread
    // may still be appending.
    std::vector<OpcUa_StatusCode> Asked()
    {
        std::lock_guard<std::mutex> lock(certMutex);
        return asked;
    }
};

class TlsSocketTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        // The suite creates both certificates once. One is issued for localhost with DNS and IP
        // alternative names; the other is issued for a different host name. TearDownTestSuite
        // deletes them in the reverse order of creation.
        dir_ = new uahttps::TempDir();
        cert_ = new uahttps::Certificate(
            uahttps::MakeCertificate(dir_->Path(), "server", "localhost", "DNS:localhost,IP:127.0.0.1"));
        other_ = new uahttps::Certificate(
            uahttps::MakeCertificate(dir_->Path(), "other", "elsewhere", "DNS:elsewhere.example"));
    }
    static void TearDownTestSuite()
    {
        delete other_;
        delete cert_;
        delete dir_;
    }

    // Each test gets a manager of its own, created with no flags and deleted in TearDown.
    void SetUp() override { ASSERT_EQ(OpcUa_P_SocketManager_Create(&manager, 8, 0), OpcUa_Good); }

    // The manager closes a failed socket after its except event.
    bool WaitClosed(OpcUa_Socket s)
    {
        const auto deadline = std::chrono::steady_clock::now() + uasock::kWait;
        // WaitClosed drives the manager with Settle until the socket shows
        // OPCUA_SOCKET_FLAG_CLOSED. It returns false if kWait passes first or if Settle fails.
        while ((FlagsOf(s) & OPCUA_SOCKET_FLAG_CLOSED) == 0)
        {
            if (std::chrono::steady_clock::now() > deadline || !uasock::Settle(manager))
            {
                return false;
            }
        }
        return true;
    }
    void TearDown() override { OpcUa_SocketManager_Delete(&manager); }

    std::unique_ptr<uahttps::PeerProcess> SServer(const uahttps::Certificate& c)
    {
        // s_server listens on an ephemeral loopback port and exits after one connection (-naccept
        // 1). With -rev it answers each line with that line reversed, which the first test relies
        // on.
        return std::make_unique<uahttps::PeerProcess>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:0", "-cert", c.certPem, "-key",
                                     c.keyPem, "-rev", "-naccept", "1"},
            "ACCEPT ");
    }
    std::unique_ptr<uahttps::PeerProcess> PyPeer(const std::string& mode, const uahttps::Certificate& c)
    {
        // The Python peer's mode picks its behaviour. The tests read the peer's port from its
        // first output line through Line().
        auto p = std::make_unique<uahttps::PeerProcess>(std::vector<std::string>{
            "/usr/bin/python3", uahttps::SourceDir() + "/tls_peer.py", mode, c.certPem, c.keyPem});
        return p;
    }
    static std::string Url(const std::string& host, int port) { return "https://" + host + ":" + std::to_string(port); }

    OpcUa_Socket Connect(TlsClient& client, const std::string& url, OpcUa_PkiConfiguration* pki = nullptr,
                         bool withCallback = true)
    {
        OpcUa_Socket s = nullptr;
        // With pki null there is no trust store, so the self-signed server certificate fails
        // verification. With withCallback false, the application is never asked about a
        // certificate.
        EXPECT_EQ(OpcUa_P_SocketManager_CreateClient(manager, url.c_str(), 0, nullptr, nullptr, pki,
                                                     FakeTransport::Callback,
                                                     withCallback ? TlsClient::CertificateCallback : nullptr,
                                                     static_cast<FakeTransport*>(&client), &s),
                  OpcUa_Good);
        return s;
    }

    // Writes all of `data` on the network thread's write events, reading
    // nothing meanwhile, then leaves `after` as the handler. The state is
    // shared with the handler, which the network thread may still be running
    // when this returns.
    static bool WriteAll(TlsClient& client, OpcUa_Socket s, const std::string& data,
                         FakeTransport::Handler after = nullptr)
    {
        struct State
        {
            std::string data;
            std::atomic<size_t> sent{0};
            std::atomic<bool> failed{false};
        };
        // The state is held by shared_ptr so that the handler the network thread is still running
        // keeps it alive after WriteAll returns.
        auto state = std::make_shared<State>();
        state->data = data;
        auto push = [state, s]() {
            while (state->sent < state->data.size())
            {
                OpcUa_Int32 n = OpcUa_P_Socket_Write(
                    s, reinterpret_cast<const OpcUa_Byte*>(state->data.data()) + state->sent,
                    static_cast<OpcUa_UInt32>(state->data.size() - state->sent), OpcUa_False);
                // A negative count marks the write as failed and ends it. A count of zero returns
                // GoodCallAgain, so the remaining bytes go out on a later write event.
                if (n < 0)
                {
                    state->failed = true;
                    return OpcUa_Good;
                }
                if (n == 0)
                {
                    return OpcUa_GoodCallAgain;
                }
                state->sent += static_cast<size_t>(n);
            }
            return OpcUa_Good;
        };
        client.SetHandler([push](OpcUa_Socket, OpcUa_UInt32 event) {
            return event == OPCUA_SOCKET_WRITE_EVENT ? push() : OpcUa_Good;
        });
        // Start from the network thread's side of the socket as well: the
        // first write comes from this thread.
        OpcUa_P_Mutex_Lock(s->Manager->Mutex);
        (void)push();
        OpcUa_P_Mutex_Unlock(s->Manager->Mutex);
        bool done = client.WaitUntil([&] { return state->sent == state->data.size() || state->failed; });
        client.SetHandler(std::move(after));
        // The function succeeds only if every byte was sent before WaitUntil timed out and no
        // write failed.
        return done && !state->failed;
    }

    // The clients outlive the manager, whose sockets call them back.
    TlsClient& NewClient() { return clients.emplace_back(); }
    std::list<TlsClient> clients;
    OpcUa_SocketManager manager = nullptr;
    static uahttps::TempDir* dir_;
    static uahttps::Certificate* cert_;
    static uahttps::Certificate* other_;
};

uahttps::TempDir* TlsSocketTest::dir_ = nullptr;
uahttps::Certificate* TlsSocketTest::cert_ = nullptr;
uahttps::Certificate* TlsSocketTest::other_ = nullptr;

TEST_F(TlsSocketTest, UntrustedServerAcceptedByTheApplicationCarriesData)
{
    // There is no PKI configuration here, so the self-signed certificate fails verification. The
    // callback's default BadContinue lets the handshake continue, and its Good reply after the
    // handshake accepts the server.
    auto server = SServer(*cert_);
    ASSERT_GT(server->Port(), 0);
    TlsClient& client = NewClient();
    OpcUa_Socket s = Connect(client, Url("localhost", server->Port()));
    ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // Asked during verification (self-signed) and once more after it.
    EXPECT_EQ(client.Asked(), (std::vector<OpcUa_StatusCode>{OpcUa_BadCertificateInvalid, OpcUa_Good}));
    {
        std::lock_guard<std::mutex> lock(client.certMutex);
        EXPECT_EQ(client.lastCertificate, cert_->der);
    }
    EXPECT_TRUE(client.Events().back().Tls);
    ASSERT_TRUE(WriteAll(client, s, "hello tls\n"));
    ASSERT_TRUE(client.WaitForBytes(10));
    std::vector<OpcUa_Byte> got = client.Received();
    // s_server -rev sends back the line reversed, and the newline still comes last.
    EXPECT_EQ(std::string(got.begin(), got.end()), "slt olleh\n");
}

TEST_F(TlsSocketTest, FailedVerificationWithoutApplicationOrWithItsRefusalEndsTheSocket)
{
    struct Case
    {
        const char* name;
        bool callback;
        OpcUa_StatusCode verifyReply;
        OpcUa_StatusCode finalReply;
    } cases[] = {
        {"no callback", false, OpcUa_Good, OpcUa_Good},
        {"callback says Good during verification", true, OpcUa_Good, OpcUa_Good},
        {"refused after the handshake", true, OpcUa_BadContinue, OpcUa_Bad},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        auto server = SServer(*cert_);
        TlsClient& client = NewClient();
        client.verifyReply = c.verifyReply;
        client.finalReply = c.finalReply;
        OpcUa_Socket s = Connect(client, Url("localhost", server->Port()), nullptr, c.callback);
        ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_EXCEPT_EVENT));
        EXPECT_EQ(client.Count(OPCUA_SOCKET_CONNECT_EVENT), 0u);
        EXPECT_TRUE(WaitClosed(s));
        if (!c.callback || c.verifyReply != OpcUa_BadContinue)
        {
            EXPECT_EQ(static_cast<OpcUa_StatusCode>(s->LastError), OpcUa_BadSecurityChecksFailed);
        }
        else
        {
            EXPECT_EQ(static_cast<OpcUa_StatusCode>(s->LastError), OpcUa_Bad);
        }
    }
}

TEST_F(TlsSocketTest, TrustedCertificateAndHostCheckThroughThePkiConfiguration)
{
    const std::string trust = uahttps::TrustDir(dir_->Path(), cert_->certPem);
    const std::string trustOther = uahttps::TrustDir(dir_->Path() + "/o", other_->certPem);
    OpcUa_PkiConfiguration pki{};
    pki.strPkiType = const_cast<char*>("OpenSSL");
    pki.strIssuerCertificateStoreLocation = const_cast<char*>(trust.c_str());
    // The server certificate is in the trust directory, and its alternative names cover both
    // localhost and 127.0.0.1. Verification therefore passes, and the callback is asked only once,
    // with Good.
    for (const char* host : {"localhost", "127.0.0.1"})
    {
        SCOPED_TRACE(host);
        auto server = SServer(*cert_);
        TlsClient& client = NewClient();
        client.verifyReply = OpcUa_Good; // would refuse a failed verification
        OpcUa_Socket s = Connect(client, Url(host, server->Port()), &pki);
        ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
        EXPECT_EQ(client.Asked(), (std::vector<OpcUa_StatusCode>{OpcUa_Good}));
        // Each pass deletes its socket, so only one record is in use at a time.
        EXPECT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Good);
    }
    // Trusted, but issued to another host: a verification failure that only
    // the application can overrule.
    pki.strIssuerCertificateStoreLocation = const_cast<char*>(trustOther.c_str());
    // A Good reply to the failed verification refuses the connection, so no connect event comes.
    // BadContinue lets it connect. Either way, the first question the application gets carries
    // BadCertificateInvalid.
    for (OpcUa_StatusCode reply : {OpcUa_Good, OpcUa_BadContinue})
    {
        auto server = SServer(*other_);
        TlsClient& client = NewClient();
        client.verifyReply = reply;
        (void)Connect(client, Url("localhost", server->Port()), &pki);
        // The test waits for whichever comes first, connect or except, because the reply decides
        // which one arrives.
        ASSERT_TRUE(client.WaitUntil([&] {
            return client.CountLocked(OPCUA_SOCKET_CONNECT_EVENT) + client.CountLocked(OPCUA_SOCKET_EXCEPT_EVENT) > 0;
        }));
        EXPECT_EQ(client.Count(OPCUA_SOCKET_CONNECT_EVENT), reply == OpcUa_BadContinue ? 1u : 0u);
        ASSERT_FALSE(client.Asked().empty());
        EXPECT_EQ(client.Asked().front(), OpcUa_BadCertificateInvalid);
    }
}

TEST_F(TlsSocketTest, PeerCertificateThatCannotBeShownToTheApplicationIsRefused)
{
    const std::string trust = uahttps::TrustDir(dir_->Path() + "/f", cert_->certPem);
    OpcUa_PkiConfiguration pki{};
    pki.strPkiType = const_cast<char*>("OpenSSL");
    pki.strIssuerCertificateStoreLocation = const_cast<char*>(trust.c_str());
    auto server = SServer(*cert_);
    TlsClient& client = NewClient();
    // Verification passes, so the first allocation of ours on the network
    // thread is the certificate's encoding for the application. The manager
    // stays locked until the failure is armed, so the handshake cannot get
    // there first.
    OpcUa_P_Mutex_Lock(manager->Mutex);
    OpcUa_Socket s = Connect(client, Url("localhost", server->Port()), &pki);
    OpcUa_P_Memory_SetFailingAllocation(1);
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_EXCEPT_EVENT));
    OpcUa_P_Memory_SetFailingAllocation(0);
    EXPECT_EQ(client.Count(OPCUA_SOCKET_CONNECT_EVENT), 0u);
    // The allocation fails before the application is asked, so the callback is never called and
    // the error is BadOutOfMemory.
    EXPECT_TRUE(client.Asked().empty());
    EXPECT_EQ(static_cast<OpcUa_StatusCode>(s->LastError), OpcUa_BadOutOfMemory);
}

TEST_F(TlsSocketTest, NonTlsServerAndCloseDuringTheHandshakeFailTheConnect)
{
    for (const char* mode : {"garbage", "hello"})
    {
        SCOPED_TRACE(mode);
        auto peer = PyPeer(mode, *cert_);
        TlsClient& client = NewClient();
        // The Python peer prints its listening port as its first line.
        OpcUa_Socket s = Connect(client, "https://127.0.0.1:" + peer->Line());
        ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_EXCEPT_EVENT));
        EXPECT_EQ(client.Count(OPCUA_SOCKET_CONNECT_EVENT), 0u);
        // A reply that is no TLS fails the handshake's checks; a close in
        // its middle is an error of the connection.
        EXPECT_EQ(static_cast<OpcUa_StatusCode>(s->LastError),
                  strcmp(mode, "garbage") == 0 ? OpcUa_BadSecurityChecksFailed : OpcUa_BadUnexpectedError);
        // The handshake never gets as far as a certificate, so the application is never asked.
        EXPECT_TRUE(client.Asked().empty());
        EXPECT_TRUE(WaitClosed(s));
    }
}

TEST_F(TlsSocketTest, PeerEndAfterTheHandshakeReadsAsDisconnectAndWritesRaiseNoSignal)
{
    for (const char* mode : {"eof", "notify"})
    {
        SCOPED_TRACE(mode);
        auto peer = PyPeer(mode, *cert_);
        TlsClient& client = NewClient();
        OpcUa_Socket s = Connect(client, "https://127.0.0.1:" + peer->Line());
        // In both modes the peer sends "bye" and then ends the connection, once without
        // close_notify and once with it. Both end as a read returning BadDisconnect after the
        // data.
        ASSERT_TRUE(client.WaitForLastRead(OpcUa_BadDisconnect));
        std::vector<OpcUa_Byte> got = client.Received();
        EXPECT_EQ(std::string(got.begin(), got.end()), "bye");
        // Writing on: the peer is gone, the process must not see SIGPIPE.
        const std::string data(65536, 'w');
        OpcUa_Int32 n = 0;
        // Each write may be buffered by the kernel at first, so the test keeps writing 64 KiB at a
        // time until one fails. The 200 writes cap this at 12.5 MiB. If a SIGPIPE were raised, the
        // test process would die instead of reaching the check.
        for (int i = 0; i < 200 && n >= 0; ++i)
        {
            n = OpcUa_P_Socket_Write(s, reinterpret_cast<const OpcUa_Byte*>(data.data()), 65536, OpcUa_False);
        }
        EXPECT_LT(n, 0);
    }
}

TEST_F(TlsSocketTest, PartialWritesResumeOnWriteEvents)
{
    auto peer = PyPeer("sink", *cert_);
    TlsClient& client = NewClient();
    OpcUa_Socket s = Connect(client, "https://127.0.0.1:" + peer->Line());
    ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
    // 8 MiB of bytes following the pattern i*7 is far more than the socket buffers can take at
    // once. The write has to stop partway and resume on write events.
    std::string data(8 * 1024 * 1024, '\0');
    for (size_t i = 0; i < data.size(); ++i)
    {
        data[i] = static_cast<char>(i * 7);
    }
    // The application reads nothing up to the close.
    ASSERT_TRUE(WriteAll(client, s, data, [](OpcUa_Socket, OpcUa_UInt32) { return OpcUa_Good; }));
    EXPECT_GT(client.Count(OPCUA_SOCKET_WRITE_EVENT), 0u); // the peer did not read at first
    // Closed with the peer's "go" unread: still every written byte arrives.
    ASSERT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Good);
    // The peer prints how many bytes it received. Matching the full 8 MiB shows that deleting the
    // socket did not drop data still queued.
    EXPECT_EQ(peer->ReadLineWith(""), std::to_string(data.size()));
}

TEST_F(TlsSocketTest, LibraryWantingToWriteRegistersTheSocketForWrite)
{
    // A connection whose outgoing side is full: the library reports that it
    // wants to write (kind 3), as it does when a read must send first.
    OpcUa_P_Socket* record = OpcUa_SocketManager_FindFreeSocket(manager, OpcUa_False);
    ASSERT_NE(record, nullptr);
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(context);
    BIO* near = nullptr;
    BIO* far = nullptr;
    // Both halves of the BIO pair hold one byte, so the ClientHello cannot be written, and
    // SSL_connect stops with SSL_ERROR_WANT_WRITE.
    ASSERT_EQ(BIO_new_bio_pair(&near, 1, &far, 1), 1);
    SSL_set_bio(ssl, near, near);
    const int result = SSL_connect(ssl);
    ASSERT_EQ(SSL_get_error(ssl, result), SSL_ERROR_WANT_WRITE);
    // The record is changed only under the manager's mutex, so the network thread never sees it
    // half set up.
    OpcUa_P_Mutex_Lock(manager->Mutex);
    record->TlsConnection = ssl;
    record->Flags = OPCUA_SOCKET_FLAG_INUSE | OPCUA_SOCKET_MASK_CONNECTED;
    // ProcessSslError maps the want-write result to the TLS state OPCUA_P_SOCKET_TLS_WANT_WRITE
    // and turns on the write event for the socket.
    EXPECT_EQ(OpcUa_Socket_ProcessSslError(record, result), OpcUa_Good);
    EXPECT_EQ(record->TlsState, OPCUA_P_SOCKET_TLS_WANT_WRITE);
    EXPECT_NE(record->Flags & OPCUA_SOCKET_WRITE_EVENT, 0u);
    // The SSL object is detached from the record and the record is marked closed before the object
    // is freed, so the manager never reaches a freed connection.
    record->TlsConnection = nullptr;
    record->Flags = OPCUA_SOCKET_FLAG_CLOSED; // released
    OpcUa_P_Mutex_Unlock(manager->Mutex);
    SSL_free(ssl);
    // SSL_set_bio gave the near BIO to ssl, which SSL_free releases. The far BIO belongs to no SSL
    // object and is freed here.
    BIO_free(far);
    SSL_CTX_free(context);
}

std::vector<unsigned char> ReadFile(const std::string& path)
{
    // The whole file is read as raw bytes. A file that cannot be opened gives an empty vector.
    std::ifstream in(path, std::ios::binary);
    return std::vector<unsigned char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST_F(TlsSocketTest, ListenSocketsAcceptPlainAndTlsClients)
{
    const std::string keyDer = dir_->Path() + "/server.key.der";
    // The server key is converted from PEM to traditional DER, the form loaded into the OpcUa_Key
    // below.
    ASSERT_EQ(std::system(("openssl rsa -in " + cert_->keyPem + " -outform DER -traditional -out " + keyDer +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<unsigned char> certificateBytes = cert_->der;
    std::vector<unsigned char> keyBytes = ReadFile(keyDer);
    OpcUa_ByteString certificate{static_cast<OpcUa_Int32>(certificateBytes.size()), certificateBytes.data()};
    OpcUa_Key key{OpcUa_Crypto_KeyType_Rsa_Private, {static_cast<OpcUa_Int32>(keyBytes.size()), keyBytes.data()},
                  nullptr};
    // Accepted on the listen socket's own manager, and on a client thread of
    // their own (the TLS handshake then runs on that thread).
    ASSERT_EQ(OpcUa_P_Socket_InitializeNetwork(), OpcUa_Good);
    // All four combinations are covered: plain and TLS listen sockets, each accepted either on the
    // fixture's manager or on a manager that spawns a client thread for each accepted connection.
    for (const bool threaded : {false, true})
    {
        for (const char* scheme : {"opc.tcp", "https"})
        {
            SCOPED_TRACE(testing::Message() << scheme << (threaded ? " on a client thread" : ""));
            const bool tls = std::string(scheme) == "https";
            // The fixture's manager is deleted in TearDown, so only the threaded manager created
            // here is deleted inside the loop.
            OpcUa_SocketManager listening = manager;
            if (threaded)
            {
                ASSERT_EQ(OpcUa_P_SocketManager_Create(&listening, 1, OPCUA_SOCKET_SPAWN_THREAD_ON_ACCEPT),
                          OpcUa_Good);
            }
            TlsClient& server = NewClient();
            // The server closes its end once the client has gone.
            server.SetHandler([&server](OpcUa_Socket accepted, OpcUa_UInt32 event) {
                if (event == OPCUA_SOCKET_READ_EVENT)
                {
                    server.ReadAvailable(accepted);
                    if (server.LastRead() == OpcUa_BadDisconnect)
                    {
                        EXPECT_EQ(OpcUa_P_Socket_Delete(accepted), OpcUa_Good);
                    }
                }
                return OpcUa_Good;
            });
            OpcUa_Socket listen = nullptr;
            ASSERT_EQ(OpcUa_P_SocketManager_CreateServer(listening, (std::string(scheme) + "://127.0.0.1:0").c_str(),
                                                         &certificate, &key, nullptr, FakeTransport::Callback,
                                                         static_cast<FakeTransport*>(&server), &listen),
                      OpcUa_Good);
            ASSERT_NE(listen->Port, 0);
            TlsClient& client = NewClient();
            OpcUa_Socket s = Connect(client, std::string(scheme) + "://127.0.0.1:" + std::to_string(listen->Port));
            ASSERT_TRUE(server.WaitForEvent(OPCUA_SOCKET_ACCEPT_EVENT));
            ASSERT_TRUE(client.WaitForEvent(OPCUA_SOCKET_CONNECT_EVENT));
            const uasock::Event accepted = server.Events().back();
            // The accept event reports TLS only for the https scheme.
            EXPECT_EQ(accepted.Tls, tls ? OpcUa_True : OpcUa_False);
            // (A client thread counts from its start until it is joined.)
            EXPECT_TRUE(uasock::Eventually(
                [&] { return OpcUa_SocketManager_GetClientThreadCount() == (threaded ? 1u : 0u); }));
            ASSERT_TRUE(WriteAll(client, s, "ping"));
            ASSERT_TRUE(server.WaitForBytes(4));
            std::vector<OpcUa_Byte> got = server.Received();
            EXPECT_EQ(std::string(got.begin(), got.end()), "ping");
            EXPECT_EQ(OpcUa_P_Socket_Delete(s), OpcUa_Good);
            EXPECT_EQ(OpcUa_P_Socket_Delete(listen), OpcUa_Good);
            if (threaded)
            {
                // The accepted connection's events arrive on a thread other than the listening
                // manager's.
                EXPECT_NE(accepted.ThreadId, listening->ThreadId);
                // The client thread ends with the connection.
                EXPECT_TRUE(uasock::Eventually([] { return OpcUa_SocketManager_GetClientThreadCount() == 0; }));
                // The threaded manager is deleted only after its client thread has finished.
                OpcUa_SocketManager_Delete(&listening);
            }
        }
    }
    // CleanupNetwork is paired with the InitializeNetwork call made before the loop.
    EXPECT_EQ(OpcUa_P_Socket_CleanupNetwork(), OpcUa_Good);
}

TEST_F(TlsSocketTest, TlsListenSocketRefusesBadKeysAndNonTlsClients)
{
    OpcUa_Byte junk[4] = {1, 2, 3, 4};
    OpcUa_ByteString certificate{4, junk};
    OpcUa_Key key{OpcUa_Crypto_KeyType_Rsa_Private, {4, junk}, nullptr};
    TlsClient& server = NewClient();
    OpcUa_Socket listen = nullptr;
    // Four junk bytes are neither a certificate nor a key, so the TLS listen socket is refused and
    // listen stays null. Without any certificate or key, https is refused too.
    EXPECT_EQ(OpcUa_P_SocketManager_CreateServer(manager, "https://127.0.0.1:0", &certificate, &key, nullptr,
                                                 FakeTransport::Callback, static_cast<FakeTransport*>(&server),
                                                 &listen),
              OpcUa_BadInvalidArgument);
    EXPECT_EQ(listen, nullptr);
    EXPECT_EQ(OpcUa_P_SocketManager_CreateServer(manager, "https://127.0.0.1:0", nullptr, nullptr, nullptr,
                                                 FakeTransport::Callback, static_cast<FakeTransport*>(&server),
                                                 &listen),
              OpcUa_BadInvalidArgument);

    // A plain client on a TLS listen socket: the handshake fails, the
    // owner hears nothing, the accepted record is closed again.
    const std::string keyDer = dir_->Path() + "/server2.key.der";
    ASSERT_EQ(std::system(("openssl rsa -in " + cert_->keyPem + " -outform DER -traditional -out " + keyDer +
                           " >/dev/null 2>&1")
                              .c_str()),
              0);
    std::vector<unsigned char> certificateBytes = cert_->der;
    std::vector<unsigned char> keyBytes = ReadFile(keyDer);
    OpcUa_ByteString good{static_cast<OpcUa_Int32>(certificateBytes.size()), certificateBytes.data()};
    OpcUa_Key goodKey{OpcUa_Crypto_KeyType_Rsa_Private, {static_cast<OpcUa_Int32>(keyBytes.size()), keyBytes.data()},
                      nullptr};
    ASSERT_EQ(OpcUa_P_SocketManager_CreateServer(manager, "https://127.0.0.1:0", &good, &goodKey, nullptr,
                                                 FakeTransport::Callback, static_cast<FakeTransport*>(&server),
                                                 &listen),
              OpcUa_Good);
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval limit{20, 0}; // a fault fails the test instead of hanging it
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listen->Port);
    // A plain TCP client on the TLS listen socket sends HTTP text instead of a ClientHello.
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    const char text[] = "GET / HTTP/1.1\r\n\r\n";
    ASSERT_EQ(send(fd, text, sizeof(text) - 1, MSG_NOSIGNAL), static_cast<ssize_t>(sizeof(text) - 1));
    char buffer[256];
    // The server ends the connection (an alert, then the close).
    ssize_t n = 0;
    // recv returns 0 only when the server closes in order. A timeout or a reset would give a
    // negative value and fail the check below.
    do
    {
        n = recv(fd, buffer, sizeof(buffer), 0);
    } while (n > 0);
    EXPECT_EQ(n, 0);
    close(fd);
    // The failed handshake never reaches the owner, so it hears no accept event.
    EXPECT_EQ(server.Count(OPCUA_SOCKET_ACCEPT_EVENT), 0u);
}

TEST(TlsVerifyCallback, FailureWithoutCertificateIsRefusedWithThisModulesRecord)
{
    X509_STORE_CTX* context = X509_STORE_CTX_new();
    ASSERT_NE(context, nullptr);
    // Clearing the error queue before the call means the earliest error seen afterwards is the one
    // the callback pushed. Clearing it again after the checks keeps that error out of later tests.
    ERR_clear_error();
    // preverify 0 and a context with no certificate make the callback refuse. It records an X509
    // error, NO_CERT_SET_FOR_US_TO_VERIFY, with this module's own file name.
    EXPECT_EQ(OpcUa_Socket_SslVerifyCallback(0, context), 0);
    const char* file = nullptr;
    int line = 0;
    // ERR_peek_error_all reads the earliest queued error together with its file and line, without
    // removing it from the queue.
    const unsigned long error = ERR_peek_error_all(&file, &line, nullptr, nullptr, nullptr);
    EXPECT_EQ(ERR_GET_LIB(error), ERR_LIB_X509);
    EXPECT_EQ(ERR_GET_REASON(error), X509_R_NO_CERT_SET_FOR_US_TO_VERIFY);
    EXPECT_STREQ(file, "opcua_p_socket_internal");
    ERR_clear_error();
    X509_STORE_CTX_free(context);
}

} // namespace
