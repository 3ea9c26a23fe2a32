// A thousand discovery commands in a row through the host's plug-in loader,
// against the scripted fake server: every call returns the endpoints, and
// afterwards the process has the threads and descriptors it had before (the
// sanitizer's leak check at exit covers memory).
//
// The teardown must not wait out a pass of the network thread's poll (up to
// 1 s) or of the timer thread (up to 200 ms): it wakes them. A teardown that
// waited would put about half a pass into every call, so the median call
// would rise to hundreds of milliseconds on any machine, while a slow or
// loaded machine stretches single calls but not the median. The check is on
// the median, with a per-call bound only against a hang; the speed of a call
// is measured by bench/tarnisk_discovery.
#include <dirent.h>
#include <signal.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "kv_host.h"
#include "opcua_p_types.h"
#include "libvk.h"
#include "plugin.h"

namespace {

int Entries(const char* dir)
{
    int n = 0;
    if (DIR* d = opendir(dir))
    {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

class FakeServerProcess
{
public:
    FakeServerProcess()
    {
        std::string cmd = std::string("/usr/bin/python3 ") + KV_FAKE_SERVER;
        pipe_ = popen(cmd.c_str(), "r");
        if (pipe_ != nullptr && std::fscanf(pipe_, "%d %d", &port_, &pid_) != 2) port_ = 0;
    }
    ~FakeServerProcess()
    {
        if (pid_ > 0) kill(pid_, SIGTERM);
        if (pipe_ != nullptr) pclose(pipe_);
    }
    int port() const { return port_; }

private:
    FILE* pipe_ = nullptr;
    int port_ = 0;
    int pid_ = 0;
};

TEST(RepeatedCalls, AThousandCommandsLeaveNothingBehind)
{
    FakeServerProcess server;
    ASSERT_NE(server.port(), 0);
    std::string url = "opc.tcp://127.0.0.1:" + std::to_string(server.port());
    auto plugin = kv::host::load_plugin("tarnisk");
    std::vector<std::chrono::steady_clock::duration> durations;

    auto call = [&](const char* command) {
        kv::host::ArrayPtr cmd(vkCreateString(command));
        kv::host::ArrayPtr target(vkCreateString(url.c_str()));
        const vkArray in[] = {cmd.get(), target.get()};
        auto start = std::chrono::steady_clock::now();
        std::vector<kv::host::ArrayPtr> out = plugin->call(2, 2, in);
        auto elapsed = std::chrono::steady_clock::now() - start;
        EXPECT_LT(elapsed, std::chrono::seconds(60)) << command;
        durations.push_back(elapsed);
        EXPECT_EQ(*static_cast<const OpcUa_UInt32*>(vkGetData(out[1].get())), 0u) << command;
        return vkGetM(out[0].get());
    };
    EXPECT_EQ(call("getEndpointConfig"), 3u);
    int threads = Entries("/proc/self/task");
    int fds = Entries("/proc/self/fd");
    for (int i = 0; i < 1000; ++i)
    {
        ASSERT_EQ(call(i % 2 == 0 ? "getEndpointConfig" : "getServerList"), i % 2 == 0 ? 3u : 2u) << i;
        if (i % 100 == 0)
        {
            EXPECT_EQ(Entries("/proc/self/task"), threads) << i;
            EXPECT_EQ(Entries("/proc/self/fd"), fds) << i;
        }
    }
    EXPECT_EQ(Entries("/proc/self/task"), threads);
    EXPECT_EQ(Entries("/proc/self/fd"), fds);

    std::sort(durations.begin(), durations.end());
    auto median = durations[durations.size() / 2];
    EXPECT_LT(median, std::chrono::milliseconds(250));
    std::printf("median call %.1f ms, slowest %.1f ms\n",
                std::chrono::duration<double, std::milli>(median).count(),
                std::chrono::duration<double, std::milli>(durations.back()).count());
}

}  // namespace
