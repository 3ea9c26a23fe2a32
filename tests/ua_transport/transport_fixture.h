// Test counterparts of the UA TCP transport and the secure connection: the
// stack started once per test binary, a client (UA TCP connection with a
// secure connection over it) that records every event and completion, the
// node-opcua server script as the real peer, and a scripted fake peer on
// loopback for hostile cases.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua_connection.h"
#include "opcua_decoder.h"
#include "opcua_encoder.h"
#include "opcua_secureconnection.h"
#include "opcua_stringtable.h"
#include "opcua_tcpconnection.h"
#include "opcua_types.h"

namespace uatcp {

// A test's wait for what must happen: far above what any legitimate
// operation takes under the slowest sanitizer on a loaded machine (it costs
// nothing when things go right).
inline constexpr auto kWait = std::chrono::seconds(60);
// A transport bound (ms) that must not fire: the operation ends long before
// it, and a status it gives cannot be mistaken for its time-out.
inline constexpr OpcUa_UInt32 kLongBound = 120000;
// How long a peer holds a connection open: until it is destroyed.
inline constexpr auto kHoldOpen = std::chrono::minutes(10);
inline constexpr const char* kPolicyNone = "http://opcfoundation.org/UA/SecurityPolicy#None";
inline constexpr const char* kPolicyBasic128Rsa15 = "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15";
inline constexpr const char* kPolicyBasic256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256";

typedef std::vector<std::uint8_t> Bytes;

// The stack's shared parts for the whole test binary (started by a global
// test environment; a program without tests calls Start and Stop itself).
struct Stack
{
    static bool Start();
    static void Stop();
    static OpcUa_Encoder* Encoder();
    static OpcUa_Decoder* Decoder();
    static OpcUa_StringTable* Namespaces();
    static OpcUa_EncodeableTypeTable* Types();
    // The binary encoding of a message (type id prefix and body).
    static Bytes Encode(void* message, const OpcUa_EncodeableType* type);
    // Decodes one message from a stream; the caller frees with the type.
    static OpcUa_StatusCode Decode(OpcUa_Stream* stream, OpcUa_EncodeableType** type, void** message);
};

// Every event a connection raised, in order.
class Events
{
public:
    static OpcUa_StatusCode OnNotify(OpcUa_Connection*, OpcUa_Void* data, OpcUa_ConnectionEvent event,
                                     OpcUa_InputStream**, OpcUa_Void*, OpcUa_StatusCode status);
    // The status of the first event of this kind (waiting for it); false
    // after the wait.
    bool Wait(OpcUa_ConnectionEvent event, OpcUa_StatusCode* status, std::chrono::milliseconds limit = kWait);
    // Waits until `count` events of the kind have arrived.
    bool WaitCount(OpcUa_ConnectionEvent event, size_t count, std::chrono::milliseconds limit = kWait);
    size_t Count(OpcUa_ConnectionEvent event);

private:
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::pair<OpcUa_ConnectionEvent, OpcUa_StatusCode>> list_;
};

// One request: its completions (must end up exactly one) and what the
// response held.
class Call
{
public:
    static OpcUa_StatusCode OnResponse(OpcUa_Connection*, OpcUa_Void* data, OpcUa_StatusCode status,
                                       OpcUa_InputStream** ppStream);
    bool Wait(std::chrono::milliseconds limit = kWait);
    int Completions();
    OpcUa_StatusCode Status();
    OpcUa_UInt32 ResponseTypeId();     // 0 without a decoded response
    OpcUa_StatusCode ServiceResult();
    OpcUa_Int32 Endpoints();           // of a GetEndpointsResponse, else -1

private:
    std::mutex m_;
    std::condition_variable cv_;
    int completions_ = 0;
    OpcUa_StatusCode status_ = 0;
    OpcUa_UInt32 typeId_ = 0;
    OpcUa_StatusCode serviceResult_ = 0;
    OpcUa_Int32 endpoints_ = -1;
};

struct Security
{
    std::string policy = kPolicyNone;
    OpcUa_Int32 mode = 1;
    OpcUa_Int32 lifetime = 600000;
    Bytes clientCertificate;
    Bytes clientKey;
    Bytes serverCertificate;
    // The PKI configuration given to Connect: its provider name and trust
    // list directory; none at all when `pki` is false.
    bool pki = true;
    std::string pkiType = "None";
    std::string trustedDir;
};

// A UA TCP connection with a secure connection over it.
class Client
{
public:
    Client();
    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    OpcUa_StatusCode Connect(const std::string& url, const Security& security = Security(),
                             OpcUa_UInt32 connectTimeout = kLongBound);
    // Connect and wait for event 1; its status.
    OpcUa_StatusCode ConnectAndWait(const std::string& url, const Security& security = Security(),
                                    OpcUa_UInt32 connectTimeout = kLongBound);
    // A GetEndpoints request with `padding` bytes of ProfileUris (a large
    // request), TimeoutHint as the time-out. The result of EndSendRequest.
    OpcUa_StatusCode SendGetEndpoints(Call& call, OpcUa_UInt32 timeout = kLongBound, size_t padding = 0,
                                      const std::string& url = "opc.tcp://127.0.0.1");
    OpcUa_StatusCode Disconnect() { return OpcUa_Connection_Disconnect(secure_, OpcUa_True); }
    // Deletes both connections (the transport first), completing whatever
    // is still pending.
    void Delete();

    OpcUa_Connection* Secure() { return secure_; }
    OpcUa_Connection* Tcp() { return tcp_; }
    Events& events() { return events_; }

private:
    Events events_;
    OpcUa_Connection* tcp_ = nullptr;
    OpcUa_Connection* secure_ = nullptr;
    Security security_;
    OpcUa_ByteString clientCertificate_{};
    OpcUa_ByteString clientKey_{};
    OpcUa_ByteString serverCertificate_{};
    OpcUa_String policy_{};
    OpcUa_PkiConfiguration pki_{};
};

// The node-opcua server script (tests/ua_server/secure_server.js), started
// for one test and stopped by the destructor (it also stops by itself).
class NodeServer
{
public:
    // Skips the test when node or the installed node-opcua is missing
    // (tests then return when Ready() is false).
    // The default offers more policies than this client speaks, so that the
    // GetEndpoints answer spans several 8 KiB chunks.
    explicit NodeServer(const std::string& policies = "None,Basic128Rsa15,Basic256,Basic256Sha256,"
                                                      "Aes128_Sha256_RsaOaep,Aes256_Sha256_RsaPss",
                        const std::string& modes = "None,Sign,SignAndEncrypt");
    ~NodeServer();
    bool Ready() const { return ready_; }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    const Bytes& Certificate() const { return certificate_; }
    std::string PkiDir() const { return dir_; }

private:
    void Start(const std::string& policies, const std::string& modes);
    int pid_ = -1;
    int stdinFd_ = -1;
    int port_ = 0;
    bool ready_ = false;
    std::string dir_;
    Bytes certificate_;
};

// A client certificate and its PKCS#1 private key (both DER), made with the
// openssl tool (2048 bits, SHA-256) in `dir`; empty on failure.
struct Credentials
{
    Bytes certificate;
    Bytes privateKey;
};
Credentials MakeClientCredentials(const std::string& dir);
// The security of a secured connect: the policy and mode, our credentials
// and the server's certificate (PKI "None").
Security SecuredWith(const std::string& policy, OpcUa_Int32 mode, const Credentials& own,
                     const Bytes& serverCertificate);
Bytes ReadBytes(const std::string& path);

// Where the tests find the repository.
std::string SourceDir();
// The Node.js that runs the counterpart (see scripts/deps.sh).
std::string NodeBinary();
// A free loopback port, and a URL nobody listens on.
int FreePort();
std::string RefusedUrl();
// Our socket to a loopback peer on `port` (found among the process's
// descriptors by its peer's port); -1 when none.
int SocketTo(int port);

// A loopback proxy between a client and a server that records every byte
// the server sends (for fuzz seeds).
class RecordingProxy
{
public:
    explicit RecordingProxy(int serverPort);
    ~RecordingProxy();
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }
    // What the server sent so far.
    Bytes FromServer();

private:
    void Run(int serverPort);
    int listen_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    Bytes fromServer_;
    std::thread thread_;
};

// The stack's trace output, captured at `level` for the capture's lifetime:
// a pipe stands in for stdout and a thread collects what arrives, so a test
// can wait for a text on any thread's trace. The trace is started when
// KV_UA_TRACE has not started it (and stays, silent at level 0); the end
// restores stdout and the level (0, or KV_UA_TRACE's), and hands what was
// captured on to the real stdout when the test has failed.
class TraceCapture
{
public:
    explicit TraceCapture(OpcUa_UInt32 level);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;
    bool WaitFor(const std::string& text, std::chrono::milliseconds limit = kWait);
    // Waits until what was captured so far satisfies `done`.
    bool WaitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit = kWait);
    std::string Text();

private:
    void Run();
    int read_ = -1;
    int saved_ = -1;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::condition_variable cv_;
    std::string text_;
    std::thread thread_;
};

// ---- the scripted fake peer ----

struct Chunk
{
    std::string type;     // "HEL", "OPN", "MSG", "CLO", ...
    char letter = 0;
    std::uint32_t size = 0;
    std::uint32_t channelId = 0;
    std::uint32_t tokenId = 0;
    std::uint32_t sequence = 0;
    std::uint32_t requestId = 0;
    Bytes raw;            // the whole chunk
    Bytes body;           // after the sequence header
};

class Peer;
// One step of a script: false ends the script (the peer then closes).
typedef std::function<bool(Peer&)> Step;

class Peer
{
public:
    explicit Peer(std::vector<Step> script);
    ~Peer();
    std::string Url() const;
    // Waits until the script has run to its end.
    bool Finished(std::chrono::milliseconds limit = kWait);

    // For steps.
    bool ReadChunk(Chunk* chunk);
    bool Write(const Bytes& bytes);
    int Fd() const { return fd_; }
    // Ends the connection with a reset (RST) instead of an orderly close.
    void ResetConnection();
    std::vector<Chunk>& Received() { return received_; }
    const Chunk* Last(const std::string& type) const;
    std::uint32_t NextSequence() { return sequence_++; }
    // Sleeps, cut short when the peer is being destroyed; false then.
    bool Sleep(std::chrono::milliseconds ms);
    void SetSequence(std::uint32_t next) { sequence_ = next; }
    std::uint32_t channelId = 7;
    std::uint32_t tokenId = 1;

private:
    void Run();
    std::vector<Step> script_;
    int listen_ = -1;
    int fd_ = -1;
    int port_ = 0;
    std::vector<Chunk> received_;
    std::uint32_t sequence_ = 1;
    std::mutex m_;
    std::condition_variable cv_;
    bool done_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// Wire builders.
void PutU32(Bytes& b, std::uint32_t v);
void PutString(Bytes& b, const std::string& s);
// A whole UA TCP message: type, letter, size, then `rest`.
Bytes Message(const std::string& type, char letter, const Bytes& rest);
Bytes Acknowledge(std::uint32_t receive, std::uint32_t send, std::uint32_t maxMessage = 16777216,
                  std::uint32_t maxChunks = 0);
Bytes ErrorMessage(std::uint32_t status, const std::string& reason);
// An OpenSecureChannelResponse (policy None) answering request `requestId`.
Bytes OpnResponse(Peer& peer, std::uint32_t requestId, std::uint32_t lifetime, char letter = 'F',
                  std::uint32_t tokenChannel = 0);
Bytes ServiceFaultOpn(Peer& peer, std::uint32_t requestId, std::uint32_t serviceResult);
// A MSG chunk with this body after the sequence header.
Bytes MsgChunk(Peer& peer, char letter, std::uint32_t requestId, const Bytes& body, std::uint32_t sequence,
               std::uint32_t channelId, std::uint32_t tokenId);
Bytes MsgChunk(Peer& peer, char letter, std::uint32_t requestId, const Bytes& body);
// An encoded GetEndpointsResponse with `endpoints` empty endpoints.
Bytes GetEndpointsResponseBody(int endpoints, std::uint32_t requestHandle = 0);

// Common steps.
Step ExpectHello();
Step SendAck(std::uint32_t receive = 65536, std::uint32_t send = 65536);
Step ExpectOpn();
Step SendOpn(std::uint32_t lifetime = 600000);
Step ExpectMsg();
Step Send(std::function<Bytes(Peer&)> make);
Step SendSlowly(std::function<Bytes(Peer&)> make, std::chrono::milliseconds perByte);
Step Delay(std::chrono::milliseconds ms);
Step HalfClose();
Step Reset();
// Reads nothing and keeps the socket; cut short when the peer is destroyed.
Step Hold(std::chrono::milliseconds ms = kHoldOpen);
// Hello/Acknowledge, then OPN issue/response: an open channel.
std::vector<Step> OpenChannel();
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b);

} // namespace uatcp
