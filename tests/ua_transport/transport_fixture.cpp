/*
 * Supports transport tests of an OPC UA client stack. A global gtest environment starts the stack
 * once and keeps one binary encoder, decoder, namespace table and type table that `Encode`,
 * `Decode`, `Client` and the message builders all share. `Client` layers a secure connection over
 * a TCP connection; connection events go to an `Events` log and responses go to `Call` objects,
 * and tests wait on both. `Peer` is a scripted loopback server: its thread accepts one connection
 * and runs `Step`s in order until one returns false, using little-endian chunk builders and a
 * chunk parser. `NodeServer`, `RecordingProxy` and `TraceCapture` run an external Node.js server,
 * relay and record its traffic, and collect stack trace output from stdout.
 */
#include "transport_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "opcua_memory.h"
#include "opcua_memorystream.h"
#include "opcua_messagecontext.h"
#include "opcua_p_socket.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"
#include "opcua_securestream.h"
#include "opcua_trace.h"

// Passed to `posix_spawnp` so the Node.js child inherits this process's environment.
extern char** environ;

namespace uatcp {

namespace {

// Process-wide codec objects and tables. `Stack::Start` fills them, `Stack::Stop` releases them,
// and every encode or decode in this file goes through them.
struct StackState
{
    OpcUa_Encoder* encoder = nullptr;
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_StringTable namespaces{};
    OpcUa_EncodeableTypeTable types{};
};

// A function-local static is built on first use, so it exists by the time the environment's
// `SetUp` calls `Start`.
StackState& State()
{
    static StackState s;
    return s;
}

// gtest runs `SetUp` once before the first test and `TearDown` after the last, so every test
// shares one started stack.
class StackEnvironment : public ::testing::Environment
{
public:
    void SetUp() override { ASSERT_TRUE(Stack::Start()); }
    void TearDown() override { Stack::Stop(); }
};

// Registration happens during static initialisation, and gtest takes ownership of the environment.
// The variable exists only so that this call runs.
[[maybe_unused]] auto* const g_environment = ::testing::AddGlobalTestEnvironment(new StackEnvironment);

} // namespace

// The steps run in a fixed order: platform and network, then the optional trace, then the codec
// objects. The function returns false at the first failure, and whatever was already made is left
// for `Stop`.
bool Stack::Start()
{
    // A peer that resets while we write must not kill the process.
    signal(SIGPIPE, SIG_IGN);
    if (OpcUa_P_Initialize() != OpcUa_Good || OpcUa_P_Socket_InitializeNetwork() != OpcUa_Good)
    {
        return false;
    }
    // The level is parsed with base 0, so "16", "0x10" and "020" all give 16.
    if (const char* level = std::getenv("KV_UA_TRACE"))
    {
        // Trace of the stack, for a failure that needs one.
        if (OpcUa_Trace_Initialize() != OpcUa_Good)
        {
            return false;
        }
        OpcUa_Trace_SetTraceLevel(static_cast<OpcUa_UInt32>(std::strtoul(level, nullptr, 0)));
    }
    StackState& s = State();
    // Index 0 of the namespace table is the standard OPC UA URI. The array ends in a null entry,
    // but the count passed is 1.
    const OpcUa_CharA* uris[] = {"http://opcfoundation.org/UA/", nullptr};
    OpcUa_StringTable_Initialize(&s.namespaces);
    // Each `&&` stops at the first failing call, so the result says that something failed but not
    // which step.
    return OpcUa_BinaryEncoder_Create(&s.encoder) == OpcUa_Good && OpcUa_BinaryDecoder_Create(&s.decoder) == OpcUa_Good &&
           OpcUa_StringTable_AddStrings(&s.namespaces, uris, 1) == OpcUa_Good &&
           OpcUa_EncodeableTypeTable_Create(&s.types) == OpcUa_Good &&
           OpcUa_EncodeableTypeTable_AddTypes(&s.types, const_cast<OpcUa_EncodeableType**>(OpcUa_KnownTypes)) ==
               OpcUa_Good;
}

// The codec objects and tables are released first, then the network, the timers and the platform
// layer. This is the reverse of `Start`.
void Stack::Stop()
{
    StackState& s = State();
    OpcUa_Encoder_Delete(&s.encoder);
    OpcUa_Decoder_Delete(&s.decoder);
    OpcUa_StringTable_Clear(&s.namespaces);
    OpcUa_EncodeableTypeTable_Delete(&s.types);
    (void)OpcUa_P_Socket_CleanupNetwork();
    OpcUa_P_Timer_Cleanup();
    (void)OpcUa_P_Clean();
}

// These accessors return the shared objects and are meaningful only between `Start` and `Stop`.
OpcUa_Encoder* Stack::Encoder() { return State().encoder; }
OpcUa_Decoder* Stack::Decoder() { return State().decoder; }
OpcUa_StringTable* Stack::Namespaces() { return &State().namespaces; }
OpcUa_EncodeableTypeTable* Stack::Types() { return &State().types; }

// Serialises one message into a growable memory stream and copies the bytes out, so the returned
// vector owns its data after the stream is deleted. Failures are only `EXPECT`s, so a failed
// encode yields whatever bytes were written, possibly none.
Bytes Stack::Encode(void* message, const OpcUa_EncodeableType* type)
{
    OpcUa_Stream* stream = nullptr;
    EXPECT_EQ(OpcUa_MemoryStream_CreateWriteable(1024, 0, &stream), OpcUa_Good);
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = Namespaces();
    context.KnownTypes = Types();
    OpcUa_Encoder* encoder = nullptr;
    // `Open` on the shared encoder yields a per-use encoder bound to this stream and context. It
    // is closed before the stream is closed and read.
    EXPECT_EQ(Encoder()->Open(Encoder(), stream, &context, &encoder), OpcUa_Good);
    EXPECT_EQ(encoder->WriteMessage(encoder, message, const_cast<OpcUa_EncodeableType*>(type)), OpcUa_Good);
    OpcUa_Encoder_Close(Encoder(), &encoder);
    EXPECT_EQ(OpcUa_Stream_Close(stream), OpcUa_Good);
    OpcUa_Byte* data = nullptr;
    OpcUa_UInt32 length = 0;
    // `data` points into the stream's own buffer, so it is copied before `OpcUa_Stream_Delete`.
    EXPECT_EQ(OpcUa_MemoryStream_GetData(stream, &data, &length), OpcUa_Good);
    Bytes out(data, data + length);
    OpcUa_Stream_Delete(&stream);
    return out;
}

// Reads one message of any type in the `Types` table. On success, `*type` and `*message` describe
// a message that the caller must `Clear` and free, as `Call::OnResponse` does. If `Open` fails,
// the function returns before `*type` is reset.
OpcUa_StatusCode Stack::Decode(OpcUa_Stream* stream, OpcUa_EncodeableType** type, void** message)
{
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = Namespaces();
    context.KnownTypes = Types();
    OpcUa_Decoder* decoder = nullptr;
    OpcUa_StatusCode status = Decoder()->Open(Decoder(), stream, &context, &decoder);
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    *type = nullptr;
    status = decoder->ReadMessage(decoder, type, message);
    OpcUa_Decoder_Close(Decoder(), &decoder);
    return status;
}

// ---- Events ----

OpcUa_StatusCode Events::OnNotify(OpcUa_Connection*, OpcUa_Void* data, OpcUa_ConnectionEvent event,
                                  OpcUa_InputStream**, OpcUa_Void*, OpcUa_StatusCode status)
{
    // Runs on the stack's threads. `data` is the `Events` pointer given to `Connect`. Each (event,
    // status) pair is appended in arrival order and waiters are woken; records are never removed.
    auto* self = static_cast<Events*>(data);
    std::lock_guard<std::mutex> lock(self->m_);
    self->list_.emplace_back(event, status);
    self->cv_.notify_all();
    return OpcUa_Good;
}

// Waits until any record of this event exists. `status` receives the first such record, not the
// latest. Because nothing is removed, a repeated `Wait` for the same event returns at once.
bool Events::Wait(OpcUa_ConnectionEvent event, OpcUa_StatusCode* status, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_);
    bool found = cv_.wait_for(lock, limit, [&] {
        for (auto& e : list_)
        {
            if (e.first == event)
            {
                return true;
            }
        }
        return false;
    });
    if (found && status != nullptr)
    {
        for (auto& e : list_)
        {
            if (e.first == event)
            {
                *status = e.second;
                break;
            }
        }
    }
    return found;
}

// Counts every matching record on each wake-up. For example, a count of 2 for `TokenRenewed`
// returns once the second renewal is logged.
bool Events::WaitCount(OpcUa_ConnectionEvent event, size_t count, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] {
        size_t n = 0;
        for (auto& e : list_)
        {
            n += e.first == event ? 1 : 0;
        }
        return n >= count;
    });
}

// A snapshot count under the lock; it does not wait.
size_t Events::Count(OpcUa_ConnectionEvent event)
{
    std::lock_guard<std::mutex> lock(m_);
    size_t n = 0;
    for (auto& e : list_)
    {
        n += e.first == event ? 1 : 0;
    }
    return n;
}

// ---- Call ----

OpcUa_StatusCode Call::OnResponse(OpcUa_Connection*, OpcUa_Void* data, OpcUa_StatusCode status,
                                  OpcUa_InputStream** ppStream)
{
    // Called by the stack when a request ends. The response, if a stream is given, is decoded
    // before `m_` is taken, so waiters are not blocked by decoding. The defaults (type 0, result
    // 0, endpoints -1) remain when there is no decodable response.
    auto* self = static_cast<Call*>(data);
    OpcUa_UInt32 typeId = 0;
    OpcUa_StatusCode serviceResult = 0;
    OpcUa_Int32 endpoints = -1;
    if (ppStream != nullptr && *ppStream != nullptr)
    {
        OpcUa_EncodeableType* type = nullptr;
        void* message = nullptr;
        if (OpcUa_IsGood(Stack::Decode(*ppStream, &type, &message)) && type != nullptr)
        {
            typeId = type->TypeId;
            // Reads the header at the start of the decoded message, so this assumes every response
            // type begins with its `ResponseHeader`.
            serviceResult = static_cast<OpcUa_ResponseHeader*>(message)->ServiceResult;
            if (typeId == OpcUa_GetEndpointsResponse_EncodeableType.TypeId)
            {
                // `endpoints` stays -1 for any other response type, such as a service fault.
                endpoints = static_cast<OpcUa_GetEndpointsResponse*>(message)->NoOfEndpoints;
            }
            // The decoded message is owned here: its fields are cleared and then the block is
            // freed.
            type->Clear(message);
            OpcUa_Memory_Free(message);
        }
    }
    std::lock_guard<std::mutex> lock(self->m_);
    // `completions_` counts every callback, which lets tests check exactly-once completion. The
    // other fields are overwritten, so after two callbacks they describe the second one.
    self->completions_++;
    self->status_ = status;
    self->typeId_ = typeId;
    self->serviceResult_ = serviceResult;
    self->endpoints_ = endpoints;
    self->cv_.notify_all();
    return OpcUa_Good;
}

// Returns true as soon as the first completion has been recorded.
bool Call::Wait(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return completions_ > 0; });
}

int Call::Completions()
{
    std::lock_guard<std::mutex> lock(m_);
    return completions_;
}

OpcUa_StatusCode Call::Status()
{
    std::lock_guard<std::mutex> lock(m_);
    return status_;
}

OpcUa_UInt32 Call::ResponseTypeId()
{
    std::lock_guard<std::mutex> lock(m_);
    return typeId_;
}

OpcUa_StatusCode Call::ServiceResult()
{
    std::lock_guard<std::mutex> lock(m_);
    return serviceResult_;
}

OpcUa_Int32 Call::Endpoints()
{
    std::lock_guard<std::mutex> lock(m_);
    return endpoints_;
}

// ---- Client ----

namespace {

// Points a byte string at a vector's storage without copying, so the vector must outlive every
// use. An empty vector gives Length 0 and a null Data pointer.
void SetBytes(OpcUa_ByteString* target, const Bytes& source)
{
    target->Length = static_cast<OpcUa_Int32>(source.size());
    target->Data = source.empty() ? nullptr : const_cast<OpcUa_Byte*>(source.data());
}

} // namespace

// The transport is created first because the secure connection is built over it and keeps `tcp_`.
// Failures are only `EXPECT`s.
Client::Client()
{
    EXPECT_EQ(OpcUa_TcpConnection_Create(&tcp_), OpcUa_Good);
    EXPECT_EQ(OpcUa_SecureConnection_Create(tcp_, Stack::Encoder(), Stack::Decoder(), Stack::Namespaces(),
                                            Stack::Types(), &secure_),
              OpcUa_Good);
}

Client::~Client()
{
    Delete();
}

// The transport is deleted before the secure connection above it, which is the order the stress
// tests exercise.
void Client::Delete()
{
    OpcUa_Connection_Delete(&tcp_);
    OpcUa_Connection_Delete(&secure_);
}

// `security` is copied into `security_` first, so that every byte string, the policy string and
// the PKI record point at member storage that outlives this call. An empty certificate or key is
// passed as null. The return value only reports whether connecting started; the outcome arrives as
// a Connect event.
OpcUa_StatusCode Client::Connect(const std::string& url, const Security& security, OpcUa_UInt32 connectTimeout)
{
    security_ = security;
    SetBytes(&clientCertificate_, security_.clientCertificate);
    SetBytes(&clientKey_, security_.clientKey);
    SetBytes(&serverCertificate_, security_.serverCertificate);
    // Attached read-only to `security_.policy`'s buffer, not copied.
    OpcUa_String_Initialize(&policy_);
    (void)OpcUa_String_AttachReadOnly(&policy_, security_.policy.c_str());
    OpcUa_ConnectSecurityParameters parameters{};
    parameters.ClientCertificate = security_.clientCertificate.empty() ? nullptr : &clientCertificate_;
    parameters.ClientPrivateKey = security_.clientKey.empty() ? nullptr : &clientKey_;
    parameters.ServerCertificate = security_.serverCertificate.empty() ? nullptr : &serverCertificate_;
    parameters.SecurityPolicyUri = &policy_;
    // The record outlives the connection: the connection's PKI provider
    // keeps its address.
    pki_ = OpcUa_PkiConfiguration{};
    // `strPkiType` refers to `security_`'s string, which is why the whole record lives in a
    // member.
    pki_.strPkiType = const_cast<OpcUa_StringA>(security_.pkiType.c_str());
    // An empty `trustedDir` gives a null location rather than an empty string.
    pki_.strTrustedCertificateListLocation =
        security_.trustedDir.empty() ? nullptr : const_cast<OpcUa_StringA>(security_.trustedDir.c_str());
    // The PKI record is passed only when `security_.pki` is set; otherwise the parameter is null.
    parameters.PkiConfig = security_.pki ? &pki_ : nullptr;
    parameters.RequestedLifetime = security_.lifetime;
    parameters.MessageSecurityMode = security_.mode;
    // `sUrl` borrows `url`'s buffer and is valid only for the duration of the `Connect` call.
    OpcUa_String sUrl;
    OpcUa_String_Initialize(&sUrl);
    (void)OpcUa_String_AttachReadOnly(&sUrl, url.c_str());
    return secure_->Connect(secure_, &sUrl, &parameters, connectTimeout, Events::OnNotify, &events_);
}

// A Bad result from `Connect` is returned directly. Otherwise the function waits for the Connect
// event and returns its status. If no Connect event arrives, a failure is recorded and
// `OpcUa_BadTimeout` is returned.
OpcUa_StatusCode Client::ConnectAndWait(const std::string& url, const Security& security, OpcUa_UInt32 connectTimeout)
{
    OpcUa_StatusCode status = Connect(url, security, connectTimeout);
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    OpcUa_StatusCode result = OpcUa_BadTimeout;
    if (!events_.Wait(OpcUa_ConnectionEvent_Connect, &result))
    {
        ADD_FAILURE() << "no connect event";
    }
    return result;
}

// The request lives on the stack, with its strings attached to `url` and the local `pad`, and is
// encoded straight into the secure connection's stream. `timeout` serves both as the request's
// TimeoutHint and as the `EndSendRequest` timeout.
OpcUa_StatusCode Client::SendGetEndpoints(Call& call, OpcUa_UInt32 timeout, size_t padding, const std::string& url)
{
    OpcUa_GetEndpointsRequest request;
    OpcUa_GetEndpointsRequest_Initialize(&request);
    request.RequestHeader.Timestamp = 0;
    request.RequestHeader.TimeoutHint = timeout;
    request.RequestHeader.RequestHandle = 42;
    (void)OpcUa_String_AttachReadOnly(&request.EndpointUrl, url.c_str());
    std::string pad;
    OpcUa_String profile;
    OpcUa_String_Initialize(&profile);
    // A `padding` of 100 adds one profile URI of 100 'p' characters, which enlarges the encoded
    // request.
    if (padding > 0)
    {
        pad.assign(padding, 'p');
        (void)OpcUa_String_AttachReadOnly(&profile, pad.c_str());
        request.NoOfProfileUris = 1;
        request.ProfileUris = &profile;
    }
    OpcUa_Stream* stream = nullptr;
    // If `BeginSendRequest` fails, nothing has been written and there is no stream to abort.
    OpcUa_StatusCode status = OpcUa_Connection_BeginSendRequest(secure_, &stream);
    if (OpcUa_IsBad(status))
    {
        return status;
    }
    OpcUa_MessageContext context;
    OpcUa_MessageContext_Initialize(&context);
    context.NamespaceUris = Stack::Namespaces();
    context.KnownTypes = Stack::Types();
    OpcUa_Encoder* encoder = nullptr;
    status = Stack::Encoder()->Open(Stack::Encoder(), stream, &context, &encoder);
    if (OpcUa_IsGood(status))
    {
        status = encoder->WriteMessage(encoder, &request,
                                       const_cast<OpcUa_EncodeableType*>(&OpcUa_GetEndpointsRequest_EncodeableType));
        OpcUa_Encoder_Close(Stack::Encoder(), &encoder);
    }
    // An encoding failure aborts the stream with that status, so no callback is registered, and
    // the caller receives the same status.
    if (OpcUa_IsBad(status))
    {
        (void)OpcUa_Connection_AbortSendRequest(secure_, status, nullptr, &stream);
        return status;
    }
    // The stream passes to `EndSendRequest`, and `call` must outlive the response callback. The
    // stress tests record this return value and expect exactly one completion only when it is
    // Good.
    return OpcUa_Connection_EndSendRequest(secure_, &stream, timeout, Call::OnResponse, &call);
}

// ---- TraceCapture ----

namespace {

// Parses the level the same way `Stack::Start` does, giving 0 when the variable is unset. The
// `TraceCapture` destructor uses it to restore the level.
OpcUa_UInt32 ConfiguredTraceLevel()
{
    const char* level = std::getenv("KV_UA_TRACE");
    return level != nullptr ? static_cast<OpcUa_UInt32>(std::strtoul(level, nullptr, 0)) : 0;
}

} // namespace

// Trace is initialised here only when `Start` did not already do it. stdout is flushed before
// redirection so that earlier output still reaches the real stdout. `saved_` keeps a duplicate of
// the original descriptor for restoring later. The reader thread is started before the level is
// raised, so the new trace output has a reader.
TraceCapture::TraceCapture(OpcUa_UInt32 level)
{
    if (std::getenv("KV_UA_TRACE") == nullptr)
    {
        EXPECT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    }
    int fds[2] = {-1, -1};
    EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::fflush(stdout);
    read_ = fds[0];
    saved_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 0);
    // `dup2` does not carry `FD_CLOEXEC`, so descriptor 1 itself is inherited by spawned children.
    // Closing the original write end leaves descriptor 1 as this process's only writer.
    EXPECT_GE(dup2(fds[1], STDOUT_FILENO), 0);
    close(fds[1]);
    thread_ = std::thread([this] { Run(); });
    OpcUa_Trace_SetTraceLevel(level);
}

// Pending trace output is flushed into the pipe before the real stdout is restored, which removes
// this process's hold on the pipe. Captured text is printed only if the current test has failed.
TraceCapture::~TraceCapture()
{
    OpcUa_Trace_SetTraceLevel(ConfiguredTraceLevel());
    std::fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    stop_ = true;
    thread_.join();
    close(read_);
    if (::testing::Test::HasFailure())
    {
        std::fputs(text_.c_str(), stdout);
        std::fflush(stdout);
    }
}

// The thread stops only when a 20 ms poll finds nothing while `stop_` is set, or when `read`
// reports EOF or an error. Output that is still arriving after the stop request is therefore
// drained until a quiet gap.
void TraceCapture::Run()
{
    char buffer[4096];
    // Until stopped and drained: a writer that still holds the pipe (a child
    // that inherited stdout) must not keep this thread alive.
    for (;;)
    {
        pollfd p{read_, POLLIN, 0};
        const int ready = poll(&p, 1, 20);
        if (ready <= 0)
        {
            if (stop_.load())
            {
                return;
            }
            continue;
        }
        const ssize_t n = read(read_, buffer, sizeof(buffer));
        // 0 means every write end has been closed.
        if (n <= 0)
        {
            return;
        }
        std::lock_guard<std::mutex> lock(m_);
        text_.append(buffer, static_cast<size_t>(n));
        cv_.notify_all();
    }
}

bool TraceCapture::WaitFor(const std::string& text, std::chrono::milliseconds limit)
{
    return WaitUntil([&](const std::string& captured) { return captured.find(text) != std::string::npos; }, limit);
}

// The predicate is evaluated under `m_` after each append, so it always sees the whole captured
// text so far.
bool TraceCapture::WaitUntil(const std::function<bool(const std::string&)>& done, std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return done(text_); });
}

std::string TraceCapture::Text()
{
    std::lock_guard<std::mutex> lock(m_);
    return text_;
}

// ---- NodeServer ----

std::string SourceDir()
{
    // `KV_SOURCE_DIR` is supplied by the build as a string literal.
    return KV_SOURCE_DIR;
}

// Scans this process's descriptors 0 to 1023 for an IPv4 socket whose peer port matches, and
// returns the first one found or -1. `getpeername` fails on non-sockets and unconnected sockets,
// so those are skipped.
int SocketTo(int port)
{
    for (int fd = 0; fd < 1024; ++fd)
    {
        sockaddr_in peer{};
        socklen_t length = sizeof(peer);
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET &&
            ntohs(peer.sin_port) == port)
        {
            return fd;
        }
    }
    return -1;
}

// Binding to port 0 on loopback lets the kernel choose an unused port. The socket is closed before
// the port number is returned.
int FreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

// Nothing listens on the port once `FreePort` has closed its socket, so connecting to this URL is
// expected to be refused.
std::string RefusedUrl()
{
    return "opc.tcp://127.0.0.1:" + std::to_string(FreePort());
}

namespace {

} // namespace

// The Node.js of the counterpart: tests/ua_server/node picks it.
std::string NodeBinary()
{
    return SourceDir() + "/tests/ua_server/node";
}

namespace {

// Runs node with the flag and the trivial script `-e 0`, discarding output. An exit status of 0
// means the flag is accepted.
bool NodeAcceptsFlag(const char* flag)
{
    std::string command = NodeBinary() + " " + flag + " -e 0 >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

// Reads the whole file as bytes; a missing file yields an empty vector.
Bytes ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

} // namespace

NodeServer::NodeServer(const std::string& policies, const std::string& modes)
{
    Start(policies, modes);
}

void NodeServer::Start(const std::string& policies, const std::string& modes)
{
    std::string script = SourceDir() + "/tests/ua_server/secure_server.js";
    std::string modules = SourceDir() + "/tests/ua_server/node_modules/node-opcua";
    struct stat st{};
    const std::string node = NodeBinary();
    // `GTEST_SKIP` returns from `Start` and marks the current test as skipped, so no server is
    // spawned.
    if (stat(modules.c_str(), &st) != 0 || std::system((node + " --version >/dev/null 2>&1").c_str()) != 0)
    {
        GTEST_SKIP() << "node-opcua is not installed (npm ci in tests/ua_server)";
    }
    char tmpl[] = "/tmp/kv-ua-tcp-XXXXXX";
    // `mkdtemp` fills in the XXXXXX in place. The directory holds the server's PKI and certificate
    // and is removed by the destructor.
    dir_ = mkdtemp(tmpl);
    port_ = FreePort();
    std::string certOut = dir_ + "/server.der";
    // RSA PKCS#1 v1.5 decryption (Basic128Rsa15) needs this on Node 20.
    static const bool revert = NodeAcceptsFlag("--security-revert=CVE-2023-46809");
    std::vector<std::string> args = {node};
    if (revert)
    {
        args.push_back("--security-revert=CVE-2023-46809");
    }
    std::vector<std::string> rest = {script, "--port", std::to_string(port_), "--policies", policies,
                                     "--modes", modes, "--pki", dir_, "--cert-out", certOut, "--lifetime", "300"};
    args.insert(args.end(), rest.begin(), rest.end());
    std::vector<char*> argv;
    for (auto& a : args)
    {
        // The `argv` entries point into the strings in `args`, which must stay alive until the
        // spawn call.
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    // The child's stdin is `in[0]` and its stdout is `out[1]`. The parent keeps `in[1]` and
    // `out[0]`, and closes its copies of the child's ends after spawning so that `out[0]` sees EOF
    // when the child exits.
    int in[2], out[2];
    ASSERT_EQ(pipe(in), 0);
    ASSERT_EQ(pipe(out), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t pid = -1;
    // `node` contains a slash, so `posix_spawnp` uses it as a path without searching PATH.
    int rc = posix_spawnp(&pid, node.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    ASSERT_EQ(rc, 0);
    pid_ = pid;
    stdinFd_ = in[1];
    std::string line;
    // The server makes its certificate and key first, which a loaded machine
    // can stretch far beyond the usual few seconds.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Reads one byte at a time until a line begins with READY (`rfind` at position 0 is a prefix
    // test). Other lines are discarded, and EOF or a read error ends the wait early.
    while (std::chrono::steady_clock::now() < deadline)
    {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
        {
            continue;
        }
        char c;
        if (read(out[0], &c, 1) != 1)
        {
            break;
        }
        if (c == '\n')
        {
            if (line.rfind("READY", 0) == 0)
            {
                ready_ = true;
                break;
            }
            line.clear();
        }
        else
        {
            line += c;
        }
    }
    // After READY, the server's further stdout is not read.
    close(out[0]);
    ASSERT_TRUE(ready_) << "the node-opcua server did not start";
    certificate_ = ReadFile(certOut);
}

// Closing `stdinFd_` gives the child EOF on stdin. The child is then polled for exit up to 100
// times at 50 ms intervals, about 5 s in total, before `SIGKILL`, and is always reaped.
NodeServer::~NodeServer()
{
    if (stdinFd_ >= 0)
    {
        close(stdinFd_);
    }
    if (pid_ > 0)
    {
        int status = 0;
        for (int i = 0; i < 100; ++i)
        {
            if (waitpid(pid_, &status, WNOHANG) == pid_)
            {
                pid_ = -1;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        if (pid_ > 0)
        {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    if (!dir_.empty())
    {
        std::string command = "rm -rf '" + dir_ + "'";
        (void)std::system(command.c_str());
    }
}

// ---- certificates ----

Bytes ReadBytes(const std::string& path)
{
    return ReadFile(path);
}

// Other `Security` fields keep the defaults of a fresh `Security`.
Security SecuredWith(const std::string& policy, OpcUa_Int32 mode, const Credentials& own,
                     const Bytes& serverCertificate)
{
    Security security;
    security.policy = policy;
    security.mode = mode;
    security.clientCertificate = own.certificate;
    security.clientKey = own.privateKey;
    security.serverCertificate = serverCertificate;
    return security;
}

// openssl makes a self-signed RSA 2048 certificate valid for 2 days, with a URI and DNS
// subjectAltName and the listed key usages, then converts the certificate and the traditional-form
// key to DER. If any command fails, both fields stay empty.
Credentials MakeClientCredentials(const std::string& dir)
{
    Credentials c;
    std::string command = "cd '" + dir + "' && openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 2"
                          " -keyout key.pem -out cert.pem -subj /CN=kv-ua-test"
                          " -addext subjectAltName=URI:urn:kv:ua:test,DNS:localhost"
                          " -addext keyUsage=digitalSignature,nonRepudiation,keyEncipherment,dataEncipherment"
                          " -addext extendedKeyUsage=clientAuth,serverAuth >/dev/null 2>&1"
                          " && openssl x509 -in cert.pem -outform DER -out cert.der"
                          " && openssl rsa -in key.pem -traditional -outform DER -out key.der >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0)
    {
        c.certificate = ReadFile(dir + "/cert.der");
        c.privateKey = ReadFile(dir + "/key.der");
    }
    return c;
}

// ---- RecordingProxy ----

RecordingProxy::RecordingProxy(int serverPort)
{
    // Listens on a kernel-chosen loopback port with a backlog of 1. The thread serves one client
    // connection only.
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(listen_, 1), 0);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, serverPort] { Run(serverPort); });
}

RecordingProxy::~RecordingProxy()
{
    // `Run` checks `stop_` every 100 ms, so `join` returns within about one poll period once the
    // relay is idle.
    stop_ = true;
    thread_.join();
    close(listen_);
}

// Returns a copy of every byte received from the server so far.
Bytes RecordingProxy::FromServer()
{
    std::lock_guard<std::mutex> lock(m_);
    return fromServer_;
}

// Polls for one client, honouring `stop_`, then connects to the server port and relays in both
// directions. Only the server-to-client direction is recorded. EOF or an error on either side ends
// the relay and closes both sockets.
void RecordingProxy::Run(int serverPort)
{
    pollfd p{listen_, POLLIN, 0};
    while (!stop_ && poll(&p, 1, 100) == 0)
    {
    }
    if (stop_)
    {
        return;
    }
    int client = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(serverPort));
    if (client < 0 || connect(server, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
    {
        close(client);
        close(server);
        return;
    }
    pollfd fds[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
    std::uint8_t buffer[65536];
    while (!stop_)
    {
        if (poll(fds, 2, 100) <= 0)
        {
            continue;
        }
        bool closed = false;
        for (int i = 0; i < 2; ++i)
        {
            // `POLLHUP` and `POLLERR` are included so that a closed side is seen through `recv`
            // returning 0 or less.
            if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0)
            {
                continue;
            }
            ssize_t n = recv(fds[i].fd, buffer, sizeof(buffer), 0);
            if (n <= 0)
            {
                closed = true;
                break;
            }
            if (i == 1)
            {
                std::lock_guard<std::mutex> lock(m_);
                fromServer_.insert(fromServer_.end(), buffer, buffer + n);
            }
            // `MSG_NOSIGNAL` makes sending to a closed socket fail instead of raising `SIGPIPE`.
            send(fds[1 - i].fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL);
        }
        if (closed)
        {
            break;
        }
    }
    close(client);
    close(server);
}

// ---- Peer ----

void PutU32(Bytes& b, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
    {
        b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    }
}

// A 4-byte length followed by the bytes with no terminator: "ab" becomes 02 00 00 00 61 62.
void PutString(Bytes& b, const std::string& s)
{
    PutU32(b, static_cast<std::uint32_t>(s.size()));
    b.insert(b.end(), s.begin(), s.end());
}

// The top byte is widened to unsigned before the 24-bit shift, so a byte of 0x80 or more does not
// overflow `int`.
static std::uint32_t GetU32(const std::uint8_t* p)
{
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// The chunk header is a 3-letter type, one letter, and a size that counts the 8 header bytes. For
// example, a 20-byte `rest` gives a size of 28.
Bytes Message(const std::string& type, char letter, const Bytes& rest)
{
    Bytes b(type.begin(), type.end());
    b.push_back(static_cast<std::uint8_t>(letter));
    PutU32(b, static_cast<std::uint32_t>(8 + rest.size()));
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
}

// Five 4-byte fields, the first being 0, so every ACK built here is 28 bytes long.
Bytes Acknowledge(std::uint32_t receive, std::uint32_t send, std::uint32_t maxMessage, std::uint32_t maxChunks)
{
    Bytes rest;
    PutU32(rest, 0);
    PutU32(rest, receive);
    PutU32(rest, send);
    PutU32(rest, maxMessage);
    PutU32(rest, maxChunks);
    return Message("ACK", 'F', rest);
}

// The status is written first, then the reason as a length-prefixed string.
Bytes ErrorMessage(std::uint32_t status, const std::string& reason)
{
    Bytes rest;
    PutU32(rest, status);
    PutString(rest, reason);
    return Message("ERR", 'F', rest);
}

// Channel id, policy string and two fields of 0xFFFFFFFF, which `ReadChunk` reads as negative
// lengths and skips without advancing. Each chunk takes the peer's next sequence number.
static Bytes OpnChunk(Peer& peer, char letter, std::uint32_t requestId, const Bytes& body)
{
    Bytes rest;
    PutU32(rest, peer.channelId);
    PutString(rest, kPolicyNone);
    PutU32(rest, 0xFFFFFFFF);
    PutU32(rest, 0xFFFFFFFF);
    PutU32(rest, peer.NextSequence());
    PutU32(rest, requestId);
    rest.insert(rest.end(), body.begin(), body.end());
    return Message("OPN", letter, rest);
}

Bytes OpnResponse(Peer& peer, std::uint32_t requestId, std::uint32_t lifetime, char letter, std::uint32_t tokenChannel)
{
    OpcUa_OpenSecureChannelResponse response;
    OpcUa_OpenSecureChannelResponse_Initialize(&response);
    // A nonzero `tokenChannel` replaces the peer's channel id in the token only, so the token's
    // channel id can differ from the chunk header's.
    response.SecurityToken.ChannelId = tokenChannel != 0 ? tokenChannel : peer.channelId;
    response.SecurityToken.TokenId = peer.tokenId;
    response.SecurityToken.RevisedLifetime = lifetime;
    // The nonce is a local byte, but `Encode` copies everything into the returned bytes before
    // this function returns.
    std::uint8_t nonce = 0;
    response.ServerNonce.Length = 1;
    response.ServerNonce.Data = &nonce;
    Bytes body = Stack::Encode(&response, &OpcUa_OpenSecureChannelResponse_EncodeableType);
    return OpnChunk(peer, letter, requestId, body);
}

Bytes ServiceFaultOpn(Peer& peer, std::uint32_t requestId, std::uint32_t serviceResult)
{
    OpcUa_ServiceFault fault;
    OpcUa_ServiceFault_Initialize(&fault);
    fault.ResponseHeader.ServiceResult = serviceResult;
    Bytes body = Stack::Encode(&fault, &OpcUa_ServiceFault_EncodeableType);
    return OpnChunk(peer, 'F', requestId, body);
}

// `peer` is unused, so the caller controls every header field, for example a wrong token id or a
// repeated sequence number.
Bytes MsgChunk(Peer& peer, char letter, std::uint32_t requestId, const Bytes& body, std::uint32_t sequence,
               std::uint32_t channelId, std::uint32_t tokenId)
{
    (void)peer;
    Bytes rest;
    PutU32(rest, channelId);
    PutU32(rest, tokenId);
    PutU32(rest, sequence);
    PutU32(rest, requestId);
    rest.insert(rest.end(), body.begin(), body.end());
    return Message("MSG", letter, rest);
}

// Consumes the peer's next sequence number and uses its current channel id and token id.
Bytes MsgChunk(Peer& peer, char letter, std::uint32_t requestId, const Bytes& body)
{
    return MsgChunk(peer, letter, requestId, body, peer.NextSequence(), peer.channelId, peer.tokenId);
}

Bytes GetEndpointsResponseBody(int endpoints, std::uint32_t requestHandle)
{
    OpcUa_GetEndpointsResponse response;
    OpcUa_GetEndpointsResponse_Initialize(&response);
    response.ResponseHeader.RequestHandle = requestHandle;
    // The vector keeps the initialised descriptions alive until `Encode` has copied them. With 0
    // endpoints the array is passed as null.
    std::vector<OpcUa_EndpointDescription> list(static_cast<size_t>(endpoints));
    for (auto& e : list)
    {
        OpcUa_EndpointDescription_Initialize(&e);
    }
    response.NoOfEndpoints = endpoints;
    response.Endpoints = endpoints > 0 ? list.data() : nullptr;
    return Stack::Encode(&response, &OpcUa_GetEndpointsResponse_EncodeableType);
}

// `script_` is filled before the thread starts, so `Run` sees the complete script. The listener
// uses a kernel-chosen loopback port and `SO_REUSEADDR`.
Peer::Peer(std::vector<Step> script) : script_(std::move(script))
{
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(listen(listen_, 4), 0);
    socklen_t len = sizeof(a);
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
}

// Returns false as soon as the destructor sets `stopping_`, which ends the running step and,
// through its false result, the script.
bool Peer::Sleep(std::chrono::milliseconds ms)
{
    std::unique_lock<std::mutex> lock(m_);
    return !cv_.wait_for(lock, ms, [&] { return stopping_; });
}

Peer::~Peer()
{
    if (thread_.joinable())
    {
        // The script's thread changes fd_ (accept, reset): it is read here
        // under m_ only, so a socket it already closed, whose number may have
        // been reused by now, is never shut down.
        {
            std::lock_guard<std::mutex> lock(m_);
            stopping_ = true;
            cv_.notify_all();
            // Shutting down the listener as well as the connection means a `Run` that has not yet
            // accepted or is still inside a step is pushed to finish.
            shutdown(listen_, SHUT_RDWR);
            if (fd_ >= 0)
            {
                shutdown(fd_, SHUT_RDWR);
            }
        }
        thread_.join();
    }
    // After `join`, `fd_` belongs to this thread alone. `ResetConnection` sets it to -1, so a
    // reset socket is not closed twice.
    if (fd_ >= 0)
    {
        close(fd_);
    }
    close(listen_);
}

std::string Peer::Url() const
{
    return "opc.tcp://127.0.0.1:" + std::to_string(port_);
}

// Accepts at most one connection within `kWait`. `fd_` is published under `m_`, and if stopping
// has already begun the socket is shut down at once so that the script's first I/O fails. `done_`
// is set on every path, including when no client ever connects.
void Peer::Run()
{
    pollfd p{listen_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kWait).count())) == 1)
    {
        int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        {
            std::lock_guard<std::mutex> lock(m_);
            fd_ = fd;
            if (fd_ >= 0 && stopping_)
            {
                shutdown(fd_, SHUT_RDWR);
            }
        }
        if (fd_ >= 0)
        {
            // A receive timeout bounds each `recv`, so a client that goes silent cannot hang a
            // step forever.
            timeval limit{static_cast<time_t>(std::chrono::seconds(kWait).count()), 0};
            setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof(limit));
            for (auto& step : script_)
            {
                if (!step(*this))
                {
                    break;
                }
            }
            // When the script ends, both directions are shut down so the client sees the
            // connection close.
            if (fd_ >= 0)
            {
                shutdown(fd_, SHUT_RDWR);
            }
        }
    }
    std::lock_guard<std::mutex> lock(m_);
    done_ = true;
    cv_.notify_all();
}

// Returns true once the script thread has run to its end.
bool Peer::Finished(std::chrono::milliseconds limit)
{
    std::unique_lock<std::mutex> lock(m_);
    return cv_.wait_for(lock, limit, [&] { return done_; });
}

// Reads the 8-byte header and then the rest of the chunk, rejecting sizes below 8 or above 64 MiB
// (67108864). MSG and CLO chunks with at least 16 bytes after the header get their four ids
// parsed. OPN chunks get the channel id, three length-prefixed fields skipped, then sequence and
// request id. Other types keep only type, letter, size and raw bytes. Every accepted chunk is
// appended to `received_`.
bool Peer::ReadChunk(Chunk* chunk)
{
    std::uint8_t header[8];
    size_t got = 0;
    while (got < 8)
    {
        ssize_t r = recv(fd_, header + got, 8 - got, 0);
        if (r <= 0)
        {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    Chunk c;
    c.type.assign(reinterpret_cast<char*>(header), 3);
    c.letter = static_cast<char>(header[3]);
    c.size = GetU32(header + 4);
    if (c.size < 8 || c.size > (64u << 20))
    {
        return false;
    }
    c.raw.assign(header, header + 8);
    c.raw.resize(c.size);
    got = 8;
    while (got < c.size)
    {
        ssize_t r = recv(fd_, c.raw.data() + got, c.size - got, 0);
        if (r <= 0)
        {
            return false;
        }
        got += static_cast<size_t>(r);
    }
    const std::uint8_t* p = c.raw.data() + 8;
    const std::uint8_t* end = c.raw.data() + c.size;
    if (c.type == "MSG" || c.type == "CLO")
    {
        if (end - p >= 16)
        {
            c.channelId = GetU32(p);
            c.tokenId = GetU32(p + 4);
            c.sequence = GetU32(p + 8);
            c.requestId = GetU32(p + 12);
            c.body.assign(p + 16, end);
        }
    }
    else if (c.type == "OPN")
    {
        c.channelId = GetU32(p);
        p += 4;
        // A length of zero or less advances nothing, so the null fields written by `OpnChunk` take
        // 4 bytes each.
        for (int i = 0; i < 3 && end - p >= 4; ++i)
        {
            std::int32_t n = static_cast<std::int32_t>(GetU32(p));
            p += 4;
            if (n > 0)
            {
                p += n;
            }
        }
        if (end - p >= 8)
        {
            c.sequence = GetU32(p);
            c.requestId = GetU32(p + 4);
            c.body.assign(p + 8, end);
        }
    }
    received_.push_back(c);
    if (chunk != nullptr)
    {
        *chunk = c;
    }
    return true;
}

// Loops over partial sends; an error or a closed socket returns false without raising `SIGPIPE`.
bool Peer::Write(const Bytes& bytes)
{
    size_t sent = 0;
    while (sent < bytes.size())
    {
        ssize_t r = send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (r <= 0)
        {
            return false;
        }
        sent += static_cast<size_t>(r);
    }
    return true;
}

// Searches from the newest chunk backwards and returns nullptr when no chunk of that type was
// read.
const Chunk* Peer::Last(const std::string& type) const
{
    for (auto it = received_.rbegin(); it != received_.rend(); ++it)
    {
        if (it->type == type)
        {
            return &*it;
        }
    }
    return nullptr;
}

Step ExpectHello()
{
    return [](Peer& p) {
        Chunk c;
        return p.ReadChunk(&c) && c.type == "HEL";
    };
}

// Each run writes a fresh ACK carrying the given buffer sizes.
Step SendAck(std::uint32_t receive, std::uint32_t send)
{
    return [=](Peer& p) { return p.Write(Acknowledge(receive, send)); };
}

Step ExpectOpn()
{
    return [](Peer& p) {
        Chunk c;
        return p.ReadChunk(&c) && c.type == "OPN";
    };
}

// Answers the most recent OPN by its request id, so this step must come after an `ExpectOpn` or
// another step that reads an OPN.
Step SendOpn(std::uint32_t lifetime)
{
    return [=](Peer& p) { return p.Write(OpnResponse(p, p.Last("OPN")->requestId, lifetime)); };
}

// Reads MSG chunks until it gets one whose letter is not 'C'. Any non-MSG chunk fails the step.
Step ExpectMsg()
{
    return [](Peer& p) {
        Chunk c;
        // Intermediate chunks of a long request are collected too.
        do
        {
            if (!p.ReadChunk(&c) || c.type != "MSG")
            {
                return false;
            }
        } while (c.letter == 'C');
        return true;
    };
}

// The bytes are built when the step runs, so `make` can use what earlier steps read, such as
// `Last`, and the current sequence number.
Step Send(std::function<Bytes(Peer&)> make)
{
    return [make](Peer& p) { return p.Write(make(p)); };
}

// Writes one byte per send with a pause between bytes: 100 bytes at 1 ms take about 100 ms. A
// destructor stop ends the step early.
Step SendSlowly(std::function<Bytes(Peer&)> make, std::chrono::milliseconds perByte)
{
    return [make, perByte](Peer& p) {
        Bytes bytes = make(p);
        for (std::uint8_t b : bytes)
        {
            if (!p.Write(Bytes{b}))
            {
                return false;
            }
            if (perByte.count() > 0 && !p.Sleep(perByte))
            {
                return false;
            }
        }
        return true;
    };
}

// Returns false when the destructor interrupts the pause, which ends the script.
Step Delay(std::chrono::milliseconds ms)
{
    return [ms](Peer& p) { return p.Sleep(ms); };
}

// Only the write side is shut down: the client sees EOF while the peer can still read from it.
Step HalfClose()
{
    return [](Peer& p) {
        shutdown(p.Fd(), SHUT_WR);
        return true;
    };
}

// `SO_LINGER` with a zero timeout makes `close` send a reset instead of a normal close. `fd_` is
// set to -1 so that `Run`'s final shutdown and the destructor skip it.
void Peer::ResetConnection()
{
    // Under m_: the destructor may be shutting the socket down right now.
    std::lock_guard<std::mutex> lock(m_);
    if (fd_ < 0)
    {
        return;
    }
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
    close(fd_);
    fd_ = -1;
}

// Returns false so the script stops after the reset.
Step Reset()
{
    return [](Peer& p) {
        p.ResetConnection();
        return false;
    };
}

// Keeps the connection open and idle for the given time.
Step Hold(std::chrono::milliseconds ms)
{
    return Delay(ms);
}

// The client's handshake: HEL answered by ACK, then OPN answered by an OPN response with the
// default lifetime.
std::vector<Step> OpenChannel()
{
    return {ExpectHello(), SendAck(), ExpectOpn(), SendOpn()};
}

// `a` is taken by value and returned with `b` appended, so the left-hand script runs first.
std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace uatcp
