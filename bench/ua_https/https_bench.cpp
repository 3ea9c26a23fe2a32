// What it measures: the time from EndSendRequest to the response callback
// for a POST whose response carries 6 MiB (Content-Length) over TLS on
// loopback, received and parsed by the HTTPS connection and read out of the
// response stream; as MB/s over ROUNDS requests on one keep-alive
// connection. Beside it, in the same run, curl (Debian's) fetches the same
// body from the same peer, ROUNDS requests on one connection. The peer is
// our Node HTTPS test peer (tests/ua_https/https_peer.js); the printed
// ratio is ours over curl's.
//
// Usage: ua_https_bench [ROUNDS]   (node-opcua installed by scripts/deps.sh)
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "opcua_httpsconnection.h"
#include "opcua_httpsstream.h"
#include "opcua_p_socket.h"
#include "opcua_p_timer.h"

// The process environment, passed to posix_spawn so the peer starts with the same variables as
// this program.
extern char** environ;

namespace {

// Response size asked of the peer and required of every reply: 6 × 1024 × 1024 = 6,291,456 bytes.
constexpr size_t kBody = 6 * 1024 * 1024;

// State shared by the connection's callbacks and main, guarded by m; main waits on cv for
// connected after Connect and for done after each EndSendRequest.
struct Waiter
{
    std::mutex m;
    std::condition_variable cv;
    bool connected = false;
    bool done = false;
    OpcUa_StatusCode status = OpcUa_Good;
    size_t bytes = 0;
};

// Certificate checks return without touching the Waiter; every other event overwrites connected,
// so a later event that is not a good Connect sets it back to false.
OpcUa_StatusCode OnNotify(OpcUa_Connection*, OpcUa_Void* data, OpcUa_ConnectionEvent event, OpcUa_InputStream**,
                          OpcUa_Void*, OpcUa_StatusCode status)
{
    auto* w = static_cast<Waiter*>(data);
    if (event == OpcUa_ConnectionEvent_VerifyCertificate)
    {
        // A passing verification stays Good; any failing status is answered with OpcUa_BadContinue
        // instead of being passed back as is.
        return status == OpcUa_Good ? OpcUa_Good : OpcUa_BadContinue; // the peer's own certificate
    }
    std::lock_guard<std::mutex> lock(w->m);
    w->connected = event == OpcUa_ConnectionEvent_Connect && status == OpcUa_Good;
    w->cv.notify_all();
    return OpcUa_Good;
}

OpcUa_StatusCode OnResponse(OpcUa_Connection*, OpcUa_Void* data, OpcUa_StatusCode status, OpcUa_InputStream** ppStream)
{
    auto* w = static_cast<Waiter*>(data);
    size_t bytes = 0;
    if (ppStream != nullptr && *ppStream != nullptr)
    {
        // One byte larger than the expected body, so an oversized reply reads kBody + 1 bytes and
        // fails the size check in main; static, so it is allocated once and reused by every
        // response.
        static std::vector<OpcUa_Byte> sink(kBody + 1);
        OpcUa_UInt32 count = static_cast<OpcUa_UInt32>(sink.size());
        (void)OpcUa_Stream_Read(*ppStream, sink.data(), &count, nullptr, nullptr);
        // count comes back as what this single read delivered; a short read leaves it below kBody
        // and fails the round.
        bytes = count;
    }
    std::lock_guard<std::mutex> lock(w->m);
    w->done = true;
    w->status = status;
    w->bytes = bytes;
    w->cv.notify_all();
    return OpcUa_Good;
}

double Seconds(std::chrono::steady_clock::duration d)
{
    return std::chrono::duration<double>(d).count();
}

} // namespace

int main(int argc, char** argv)
{
    // A non-numeric argument gives 0 rounds: only the warm-up request runs, good stays 0 and the
    // exit status is 0.
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 10;
    // With SIGPIPE ignored, writing to a socket the peer has closed fails with an error instead of
    // ending the process.
    signal(SIGPIPE, SIG_IGN);
    char dirTemplate[] = "/tmp/kv_https_bench_XXXXXX";
    const std::string dir = mkdtemp(dirTemplate);
    const std::string cert = dir + "/c.pem";
    const std::string key = dir + "/k.pem";
    // A throwaway self-signed key pair, valid one day, with CN localhost to match the host in the
    // URL below.
    if (std::system(("openssl req -x509 -newkey rsa:2048 -sha256 -nodes -days 1 -subj /CN=localhost -keyout " + key +
                     " -out " + cert + " >/dev/null 2>&1")
                        .c_str()) != 0)
    {
        std::fprintf(stderr, "openssl failed\n");
        return 1;
    }

    // The peer, its port from its first line.
    int out[2];
    if (pipe(out) != 0)
    {
        return 1;
    }
    const std::string script = std::string(HTTPS_TEST_DIR) + "/https_peer.js";
    const std::string node = std::string(HTTPS_TEST_DIR) + "/../ua_server/node";
    const char* args[] = {node.c_str(), script.c_str(), cert.c_str(), key.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    if (posix_spawn(&pid, node.c_str(), &actions, nullptr, const_cast<char**>(args), environ) != 0)
    {
        std::fprintf(stderr, "node not found\n");
        return 1;
    }
    // The parent drops its copy of the write end, so fgets reaches end of file if the peer exits
    // without printing a port, and the loop ends with port 0.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[256] = {0};
    int port = 0;
    while (port == 0 && std::fgets(line, sizeof(line), lines) != nullptr)
    {
        // Lines not in the LISTEN form leave port at 0 and reading goes on.
        std::sscanf(line, "LISTEN %d", &port);
    }
    if (port == 0)
    {
        std::fprintf(stderr, "the peer did not start (node-opcua installed?)\n");
        return 1;
    }
    // The path asks the peer for a body of kBody bytes, here /body/6291456.
    const std::string url = "https://localhost:" + std::to_string(port) + "/body/" + std::to_string(kBody);

    (void)OpcUa_P_Timer_Initialize();
    (void)OpcUa_P_Socket_InitializeNetwork();
    OpcUa_Connection* c = nullptr;
    Waiter w;
    (void)OpcUa_HttpsConnection_Create(&c);
    OpcUa_String sUrl;
    OpcUa_String_Initialize(&sUrl);
    (void)OpcUa_String_AttachCopy(&sUrl, url.c_str());
    OpcUa_String policy;
    OpcUa_String_Initialize(&policy);
    (void)OpcUa_String_AttachReadOnly(&policy, "http://opcfoundation.org/UA/SecurityPolicy#None");
    OpcUa_ConnectSecurityParameters security{};
    security.SecurityPolicyUri = &policy;
    (void)c->Connect(c, &sUrl, &security, 0, OnNotify, &w);
    {
        std::unique_lock<std::mutex> lock(w.m);
        // Waits up to 20 seconds for the Connect event; the loop runs either way, and no
        // connection shows up as a failing BeginSendRequest.
        w.cv.wait_for(lock, std::chrono::seconds(20), [&] { return w.connected; });
    }
    double ours = 0;
    int good = 0;
    for (int i = 0; i < rounds + 1; ++i) // the first round warms up
    {
        OpcUa_Stream* stream = nullptr;
        if (OpcUa_Connection_BeginSendRequest(c, &stream) != OpcUa_Good)
        {
            break;
        }
        // A one-byte POST body, like the single x that curl sends with -d x.
        const OpcUa_Byte request[] = {'x'};
        (void)OpcUa_Stream_Write(stream, request, 1);
        {
            std::lock_guard<std::mutex> lock(w.m);
            // Cleared before EndSendRequest, because the response callback can run on another
            // thread before main reaches the wait below.
            w.done = false;
        }
        const auto start = std::chrono::steady_clock::now();
        if (OpcUa_Connection_EndSendRequest(c, &stream, 60000, OnResponse, &w) != OpcUa_Good)
        {
            break;
        }
        std::unique_lock<std::mutex> lock(w.m);
        w.cv.wait_for(lock, std::chrono::seconds(60), [&] { return w.done; });
        // A status other than Good, or a body that is not exactly kBody bytes, stops the run;
        // rounds timed before it still count.
        if (w.status != OpcUa_Good || w.bytes != kBody)
        {
            std::fprintf(stderr, "request failed: 0x%08X, %zu bytes\n", w.status, w.bytes);
            break;
        }
        // Round 0 is checked but not timed.
        if (i > 0)
        {
            ours += Seconds(std::chrono::steady_clock::now() - start);
            ++good;
        }
    }
    OpcUa_Connection_Delete(&c);
    OpcUa_String_Clear(&sUrl);

    // curl: the same requests on one connection (its URL list reuses it).
    std::string curl = "curl -sk --http1.1 -X POST -d x -w '%{time_total}\\n'";
    for (int i = 0; i < rounds + 1; ++i)
    {
        curl += " -o /dev/null " + url;
    }
    double theirs = 0;
    int curlGood = 0;
    if (FILE* p = popen(curl.c_str(), "r"))
    {
        double previous = 0;
        for (int i = 0; std::fgets(line, sizeof(line), p) != nullptr; ++i)
        {
            // time_total of a reused connection is that transfer's own time.
            const double t = std::atof(line);
            // The first line belongs to the warm-up transfer and is left out, as round 0 is for
            // ours.
            if (i > 0)
            {
                theirs += t;
                ++curlGood;
            }
            previous = t;
        }
        (void)previous;
        pclose(p);
    }
    // The peer is stopped and reaped before the network layer and the temporary directory are
    // cleaned up.
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    (void)OpcUa_P_Socket_CleanupNetwork();
    OpcUa_P_Timer_Cleanup();
    (void)std::system(("rm -rf " + dir).c_str());

    // Decimal megabytes: 6,291,456 bytes is 6.29 MB, so ten good rounds taking 0.5 s in total give
    // 6.29 × 10 / 0.5 ≈ 125.8 MB/s.
    const double mb = static_cast<double>(kBody) / 1e6;
    const double oursRate = good > 0 ? mb * good / ours : 0;
    const double curlRate = curlGood > 0 ? mb * curlGood / theirs : 0;
    std::printf("6 MiB response over TLS on loopback, %d rounds\n", good);
    std::printf("  HTTPS connection: %8.1f MB/s\n", oursRate);
    std::printf("  curl:             %8.1f MB/s\n", curlRate);
    // Above 1 means the HTTPS connection was faster than curl; 0 when curl produced no timed
    // rounds.
    std::printf("  ratio (ours/curl): %.2f\n", curlRate > 0 ? oursRate / curlRate : 0.0);
    // Exit status 0 only when every requested timed round succeeded.
    return good == rounds ? 0 : 1;
}
