// The flat session client against the node-opcua counterpart
// (tests/ua_server/session_counterpart.js): an anonymous session that the
// server sees appear and go, browse, read and write, a method call, a
// subscription on the server state with a published data change, a raw
// history read, and an asynchronous read through a Begin proxy. Skipped when
// node-opcua is not installed.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "opcua_datetime.h"
#include "opcua_flatclient.h"
#include "opcua_serviceproxy.h"

// Declared here because posix_spawnp passes this environment to the child unchanged.
extern char** environ;

namespace {

// Default bound for WaitLine and for the asynchronous read's callback wait.
constexpr auto kWait = std::chrono::seconds(60);
// The counterpart makes its certificate and key when it starts, which a
// loaded machine can stretch far beyond the usual few seconds.
constexpr auto kStartWait = std::chrono::seconds(120);
// Passed as the timeout to every flat client call; it is the same value the test gives
// OpcUa_Client_SetWaitBound.
constexpr OpcUa_UInt32 kTimeout = 120000;

std::string SourceDir()
{
    // KV_SOURCE_DIR must be supplied as a compile-time definition; the counterpart's script, node
    // launcher and node_modules are found under it.
    return KV_SOURCE_DIR;
}

int FreePort()
{
    // The socket is bound with port 0 from the zeroed address, so the kernel picks a free loopback
    // port, which getsockname then reports. The socket is closed before returning, so the port is
    // only free at that moment and the counterpart binds it afterwards.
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

// The counterpart process and the lines it prints.
class Counterpart
{
 public:
    // Spawns the counterpart with a pipe on its stdin and one on its stdout, then starts the
    // reader thread. It returns false when node-opcua is absent, a pipe fails, or spawning fails,
    // and the test skips on any false.
    bool Start()
    {
        std::string dir = SourceDir() + "/tests/ua_server";
        struct stat st{};
        // Checking for the installed package first is what turns a missing npm install into a skip
        // rather than a failure.
        if (stat((dir + "/node_modules/node-opcua").c_str(), &st) != 0) return false;
        std::string node = dir + "/node";
        port_ = FreePort();
        std::vector<std::string> args = {node, dir + "/session_counterpart.js", std::to_string(port_)};
        std::vector<char*> argv;
        // argv points into the strings in args, so args must outlive the spawn call.
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0) return false;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        // The child gets in[0] as stdin and out[1] as stdout and drops the parent's ends.
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, in[1]);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        int rc = posix_spawnp(&pid_, node.c_str(), &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        // The parent closes the child's ends so that the child alone holds out[1]. When the child
        // exits, read on stdout_ returns end-of-file and the reader thread stops.
        close(in[0]);
        close(out[1]);
        stdin_ = in[1];
        stdout_ = out[0];
        if (rc != 0) return false;
        // Started only after a successful spawn; the destructor joins it only if it is joinable.
        reader_ = std::thread([this] { Read(); });
        return true;
    }

    ~Counterpart()
    {
        // Closing stdin_ first gives the child end-of-file on its input before the destructor
        // starts waiting for it.
        if (stdin_ >= 0) close(stdin_);
        if (pid_ > 0)
        {
            int status = 0;
            bool gone = false;
            // Polls up to 100 times at 50 ms, about 5 seconds, before falling back to SIGKILL and
            // a blocking wait, so the child is always reaped.
            for (int i = 0; i < 100 && !gone; ++i)
            {
                gone = waitpid(pid_, &status, WNOHANG) == pid_;
                if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            if (!gone)
            {
                kill(pid_, SIGKILL);
                waitpid(pid_, &status, 0);
            }
        }
        // Joined after the child is reaped, which ends its read loop, and before stdout_ is
        // closed, so the thread never reads a closed descriptor.
        if (reader_.joinable()) reader_.join();
        if (stdout_ >= 0) close(stdout_);
    }

    // Waits for a line beginning with the prefix.
    bool WaitLine(const std::string& prefix, std::chrono::seconds bound = kWait)
    {
        // The predicate scans every line received so far and lines are never removed, so a line
        // printed before the call still satisfies it. rfind(prefix, 0) == 0 is a starts-with test.
        // Returns false when the bound runs out.
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, bound, [&] {
            for (const auto& l : lines_)
                if (l.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }
    std::string Url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

 private:
    void Read()
    {
        std::string line;
        char c;
        // Reads one byte at a time and hands each completed line to waiters; text after the last
        // newline is dropped at end-of-file.
        while (read(stdout_, &c, 1) == 1)
        {
            if (c != '\n')
            {
                line += c;
                continue;
            }
            // The lock is taken only to publish a finished line, so building the next line never
            // blocks WaitLine.
            std::lock_guard<std::mutex> lock(m_);
            lines_.push_back(line);
            line.clear();
            cv_.notify_all();
        }
    }

    pid_t pid_ = -1;
    int port_ = 0;
    int stdin_ = -1;
    int stdout_ = -1;
    std::thread reader_;
    // m_ guards lines_ between the reader thread and WaitLine.
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

OpcUa_Client_FlatNode Node(OpcUa_UInt32 ns, const char* id)
{
    // Builds a string node id in namespace ns; IdText borrows the caller's text, so the string
    // must outlive every use of the node.
    OpcUa_Client_FlatNode n{};
    n.NamespaceIndex = ns;
    n.IdType = 1;
    n.IdText = const_cast<OpcUa_CharA*>(id);
    return n;
}

OpcUa_Double ReadDouble(OpcUa_Client_Session* session, OpcUa_Client_FlatNode node)
{
    OpcUa_Int32 n = 0;
    OpcUa_DataValue* values = nullptr;
    // A failing status is recorded with EXPECT and the function goes on, returning -1 unless
    // exactly one Double-typed value came back.
    EXPECT_EQ(OpcUa_Client_ReadFlat(kTimeout, session, 1, &node, 13, &n, &values), OpcUa_Good);
    OpcUa_Double value = -1;
    if (n == 1 && values[0].Value.Datatype == 11) value = values[0].Value.Value.Double;
    // Each returned value is cleared before the array itself is freed.
    for (OpcUa_Int32 i = 0; i < n; ++i) OpcUa_DataValue_Clear(&values[i]);
    OpcUa_Memory_Free(values);
    return value;
}

struct AsyncRead
{
    // Shared by the test thread and OnRead; m guards done, status and value.
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    OpcUa_StatusCode status = 0;
    OpcUa_Double value = -1;
};

// Completion callback of BeginRead. It owns the response and deletes it whatever its type.
OpcUa_StatusCode OnRead(OpcUa_Channel, OpcUa_Void* response, OpcUa_EncodeableType* type, OpcUa_Void* data,
                        OpcUa_StatusCode status)
{
    auto* r = static_cast<AsyncRead*>(data);
    std::lock_guard<std::mutex> lock(r->m);
    // The status is stored even when there is no usable response, so the waiter always sees the
    // outcome.
    r->status = status;
    // The response is cast to a read response only after its type id is confirmed.
    if (type != nullptr && type->TypeId == OpcUa_ReadResponse_EncodeableType.TypeId)
    {
        auto* read = static_cast<OpcUa_ReadResponse*>(response);
        if (read->NoOfResults == 1 && read->Results[0].Value.Datatype == 11) r->value = read->Results[0].Value.Value.Double;
    }
    OpcUa_EncodeableObject_Delete(type, &response);
    // done is set last under the lock, so the woken waiter sees status and value together.
    r->done = true;
    r->cv.notify_all();
    return OpcUa_Good;
}

// The ServerState value (an Int32) of the first data change in a
// notification message, -1 when there is none.
OpcUa_Int32 ServerStateIn(const OpcUa_NotificationMessage& message)
{
    for (OpcUa_Int32 i = 0; i < message.NoOfNotificationData; ++i)
    {
        const OpcUa_ExtensionObject& e = message.NotificationData[i];
        // Entries not decoded as a known object, or not data-change notifications, are skipped;
        // the first item of the first data change found is returned.
        if (e.Encoding != 3 || e.Body.EncodeableObject.Type == nullptr ||
            e.Body.EncodeableObject.Type->TypeId != OpcUa_DataChangeNotification_EncodeableType.TypeId)
            continue;
        auto* change = static_cast<OpcUa_DataChangeNotification*>(e.Body.EncodeableObject.Object);
        if (change->NoOfMonitoredItems > 0) return change->MonitoredItems[0].Value.Value.Value.Int32;
    }
    return -1;
}

TEST(SessionAgainstNodeOpcua, TheWholeRoad)
{
    Counterpart server;
    // Start returning false for any reason skips the test instead of failing it.
    if (!server.Start()) GTEST_SKIP() << "node-opcua is not installed (npm ci in tests/ua_server)";
    // Nothing is sent until the counterpart announces it is ready, which can take up to
    // kStartWait.
    ASSERT_TRUE(server.WaitLine("KV-READY", kStartWait)) << "the node-opcua server did not start";
    // Set for the whole test and reset to 0 at the end.
    OpcUa_Client_SetWaitBound(120000);

    OpcUa_Client_Session session;
    ASSERT_EQ(OpcUa_Client_Open(server.Url().c_str(), "en", "kv-flat-session", "kv flat client", "urn:kv:flat:client",
                                0, &session),
              OpcUa_Good);
    // Confirms from the server's own output that the session named in Open was activated.
    EXPECT_TRUE(server.WaitLine("SESSION-ACTIVATED kv-flat-session"));

    // GetEndpoints and FindServers on the session's own channel.
    {
        OpcUa_Int32 nEndpoints = 0;
        OpcUa_EndpointDescription* endpoints = nullptr;
        // Discovery calls reuse the session's channel and URL rather than opening a new
        // connection.
        ASSERT_EQ(OpcUa_Client_GetEndpoints("en", session.Context.Channel, session.Context.Url,
                                            session.Context.UrlLength, &nEndpoints, &endpoints),
                  OpcUa_Good);
        ASSERT_GT(nEndpoints, 0);
        bool none = false;
        for (OpcUa_Int32 i = 0; i < nEndpoints; ++i)
        {
            EXPECT_EQ(std::string(OpcUa_String_GetRawString(&endpoints[i].EndpointUrl)).rfind("opc.tcp://", 0), 0u);
            none = none || endpoints[i].SecurityMode == 1;
            OpcUa_EndpointDescription_Clear(&endpoints[i]);
        }
        OpcUa_Memory_Free(endpoints);
        EXPECT_TRUE(none);

        OpcUa_Int32 nServers = 0;
        OpcUa_ApplicationDescription* servers = nullptr;
        ASSERT_EQ(OpcUa_Client_FindServers("en", session.Context.Channel, session.Context.Url,
                                           session.Context.UrlLength, &nServers, &servers),
                  OpcUa_Good);
        ASSERT_EQ(nServers, 1);  // a plain server lists itself
        EXPECT_EQ(servers[0].ApplicationType, 0);
        EXPECT_GT(servers[0].NoOfDiscoveryUrls, 0);
        OpcUa_ApplicationDescription_Clear(&servers[0]);
        OpcUa_Memory_Free(servers);
    }

    // Browse the Objects folder: the server object once (its HasNotifier
    // reference is dropped) and our object.
    OpcUa_Client_FlatNode objects{};
    // objects is zeroed apart from Numeric, so it names a numeric node in namespace 0.
    objects.Numeric = 85;
    OpcUa_Int32 n = 0;
    OpcUa_Client_FlatNode* nodes = nullptr;
    ASSERT_EQ(OpcUa_Client_BrowseFlat(kTimeout, &session, &objects, &n, &nodes), OpcUa_Good);
    int servers = 0, kits = 0;
    for (OpcUa_Int32 i = 0; i < n; ++i)
    {
        // Matching on both the display name and the numeric id counts exactly the Server object,
        // which must appear only once.
        servers += std::string(nodes[i].DisplayName) == "Server" && nodes[i].Numeric == 2253 ? 1 : 0;
        kits += std::string(nodes[i].DisplayName) == "Kit" ? 1 : 0;
    }
    EXPECT_EQ(servers, 1);
    EXPECT_EQ(kits, 1);
    OpcUa_Client_FreeFlatNodes(nodes, n);

    // Read and write round trip.
    OpcUa_Client_FlatNode setpoint = Node(1, "Setpoint");
    // 1.5 is the counterpart's starting value; after the write to 4.25, the second read proves
    // that the write took effect.
    EXPECT_EQ(ReadDouble(&session, setpoint), 1.5);
    OpcUa_DataValue value;
    OpcUa_DataValue_Initialize(&value);
    value.Value.Datatype = 11;
    value.Value.Value.Double = 4.25;
    OpcUa_Int32 nResults = 0;
    OpcUa_StatusCode* results = nullptr;
    // value holds only a Double, so it is not cleared afterwards; only the results array is freed.
    ASSERT_EQ(OpcUa_Client_WriteFlat(kTimeout, &session, 1, &setpoint, &value, &nResults, &results), OpcUa_Good);
    ASSERT_EQ(nResults, 1);
    EXPECT_EQ(results[0], OpcUa_Good);
    OpcUa_Memory_Free(results);
    EXPECT_EQ(ReadDouble(&session, setpoint), 4.25);

    // The same read, asynchronously.
    {
        OpcUa_RequestHeader header;
        // A fresh request header from the session; it is cleared right after BeginRead returns,
        // before the response arrives.
        ASSERT_EQ(OpcUa_Client_InitRequestHeader(&session, kTimeout, &header), OpcUa_Good);
        OpcUa_ReadValueId item;
        OpcUa_ReadValueId_Initialize(&item);
        ASSERT_EQ(OpcUa_Client_FlatToNodeId(&setpoint, &item.NodeId), OpcUa_Good);
        item.AttributeId = 13;
        AsyncRead read;
        // OnRead runs on the stack's thread with &read as its data.
        ASSERT_EQ(OpcUa_ServiceProxy_BeginRead(session.Context.Channel, &header, 0, 1, 1, &item, OnRead, &read),
                  OpcUa_Good);
        OpcUa_ReadValueId_Clear(&item);
        OpcUa_RequestHeader_Clear(&header);
        std::unique_lock<std::mutex> lock(read.m);
        // Waits with read.m released until OnRead sets done; 4.25 is expected because the earlier
        // write changed the value.
        ASSERT_TRUE(read.cv.wait_for(lock, kWait, [&] { return read.done; }));
        EXPECT_EQ(read.status, OpcUa_Good);
        EXPECT_EQ(read.value, 4.25);
    }

    // Call Add(2, 3).
    {
        OpcUa_RequestHeader header;
        ASSERT_EQ(OpcUa_Client_InitRequestHeader(&session, kTimeout, &header), OpcUa_Good);
        OpcUa_Variant inputs[2];
        for (int i = 0; i < 2; ++i)
        {
            OpcUa_Variant_Initialize(&inputs[i]);
            inputs[i].Datatype = 11;
            // The two inputs are i + 2.0, that is 2.0 and 3.0, so Add must return 5.0.
            inputs[i].Value.Double = i + 2.0;
        }
        OpcUa_CallMethodRequest call;
        OpcUa_CallMethodRequest_Initialize(&call);
        OpcUa_Client_FlatNode kit = Node(1, "Kit");
        OpcUa_Client_FlatNode add = Node(1, "Add");
        ASSERT_EQ(OpcUa_Client_FlatToNodeId(&kit, &call.ObjectId), OpcUa_Good);
        ASSERT_EQ(OpcUa_Client_FlatToNodeId(&add, &call.MethodId), OpcUa_Good);
        call.NoOfInputArguments = 2;
        call.InputArguments = inputs;
        OpcUa_ResponseHeader response;
        OpcUa_ResponseHeader_Initialize(&response);
        OpcUa_Int32 nCalls = 0, nDiags = 0;
        OpcUa_CallMethodResult* calls = nullptr;
        OpcUa_DiagnosticInfo* diags = nullptr;
        ASSERT_EQ(OpcUa_ServiceProxy_Call(session.Context.Channel, &header, 1, &call, &response, &nCalls, &calls,
                                          &nDiags, &diags),
                  OpcUa_Good);
        EXPECT_EQ(response.ServiceResult, OpcUa_Good);
        ASSERT_EQ(nCalls, 1);
        EXPECT_EQ(calls[0].StatusCode, OpcUa_Good);
        ASSERT_EQ(calls[0].NoOfOutputArguments, 1);
        EXPECT_EQ(calls[0].OutputArguments[0].Value.Double, 5.0);
        OpcUa_CallMethodResult_Clear(&calls[0]);
        OpcUa_Memory_Free(calls);
        OpcUa_Memory_Free(diags);
        OpcUa_ResponseHeader_Clear(&response);
        // InputArguments points at the stack array inputs, so it is detached before Clear, which
        // then frees only the node ids.
        call.NoOfInputArguments = 0;
        call.InputArguments = nullptr;
        OpcUa_CallMethodRequest_Clear(&call);
        OpcUa_RequestHeader_Clear(&header);
    }

    // Raw history of the temperature: the stored 10, 11, 12.
    {
        OpcUa_ReadRawModifiedDetails details;
        OpcUa_ReadRawModifiedDetails_Initialize(&details);
        // Subtracted from and added to the current time, so the window spans the moment the test
        // runs.
        const OpcUa_DateTime hour = 36000000000LL;
        details.StartTime = OpcUa_DateTime_UtcNow() - hour;
        details.EndTime = OpcUa_DateTime_UtcNow() + hour;
        OpcUa_Client_FlatNode temperature = Node(1, "Temperature");
        OpcUa_Int32 nHistory = 0;
        OpcUa_HistoryReadResult* history = nullptr;
        ASSERT_EQ(OpcUa_Client_HistoryReadRawFlat(kTimeout, &session, &details, 1, &temperature, &nHistory, &history),
                  OpcUa_Good);
        ASSERT_EQ(nHistory, 1);
        EXPECT_FALSE(OpcUa_IsBad(history[0].StatusCode)) << std::hex << history[0].StatusCode;
        std::vector<OpcUa_Double> stored;
        const OpcUa_ExtensionObject& data = history[0].HistoryData;
        // Only values of at least 10 are kept, so the comparison checks exactly the stored 10, 11
        // and 12 in order.
        if (data.Encoding == 3 && data.Body.EncodeableObject.Type->TypeId == OpcUa_HistoryData_EncodeableType.TypeId)
        {
            auto* h = static_cast<OpcUa_HistoryData*>(data.Body.EncodeableObject.Object);
            for (OpcUa_Int32 i = 0; i < h->NoOfDataValues; ++i)
                if (h->DataValues[i].Value.Value.Double >= 10) stored.push_back(h->DataValues[i].Value.Value.Double);
        }
        EXPECT_EQ(stored, (std::vector<OpcUa_Double>{10, 11, 12}));
        OpcUa_HistoryReadResult_Clear(&history[0]);
        OpcUa_Memory_Free(history);
    }

    // Subscription on the server state; publish until its data change comes.
    // The call returns the item's status.
    OpcUa_UInt32 itemId = 0;
    // Creates the session's subscription as well as the item, which is why SubscriptionId and
    // AcknowledgeSubscriptionId are both set afterwards.
    ASSERT_EQ(OpcUa_Client_MonitorServerState(kTimeout, &session, &itemId), OpcUa_Good);
    EXPECT_NE(itemId, 0u);
    EXPECT_NE(session.SubscriptionId, 0u);
    EXPECT_EQ(session.AcknowledgeSubscriptionId, session.SubscriptionId);
    OpcUa_Int32 state = -1;
    // Publishes up to 20 times and stops at the first message carrying a data change; each message
    // is cleared whether or not it held one.
    for (int i = 0; i < 20 && state < 0; ++i)
    {
        OpcUa_NotificationMessage message;
        OpcUa_NotificationMessage_Initialize(&message);
        ASSERT_EQ(OpcUa_Client_Publish(kTimeout, &session, &message), OpcUa_Good);
        state = ServerStateIn(message);
        OpcUa_NotificationMessage_Clear(&message);
    }
    EXPECT_EQ(state, 0);  // Running

    EXPECT_EQ(OpcUa_Client_DeleteMonitoredItemsFlat(kTimeout, &session, session.SubscriptionId, 1, &itemId),
              OpcUa_Good);
    // Deleting the subscription resets session.SubscriptionId to 0, which is checked next.
    EXPECT_EQ(OpcUa_Client_DeleteSubscriptionFlat(kTimeout, &session, session.SubscriptionId), OpcUa_Good);
    EXPECT_EQ(session.SubscriptionId, 0u);
    // Close also releases the channel, so Context.Channel is null afterwards and the server
    // reports the session closed.
    EXPECT_EQ(OpcUa_Client_Close(&session, kTimeout), OpcUa_Good);
    EXPECT_TRUE(server.WaitLine("SESSION-CLOSED kv-flat-session"));
    EXPECT_EQ(session.Context.Channel, nullptr);
    OpcUa_Client_SetWaitBound(0);
}

}  // namespace
