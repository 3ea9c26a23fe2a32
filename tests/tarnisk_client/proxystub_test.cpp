// The proxy stub's reference-counted start-up and shut-down.
#include <gtest/gtest.h>

#include <dirent.h>

#include <cstring>
#include <chrono>
#include <string>
#include <thread>

#include "opcua_channel.h"
#include "opcua_client.h"
#include "opcua_p_memory.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"
#include "opcua_proxystub.h"

namespace {

// Every field starts as all one-bits, and the boolean fields are then set explicitly, as 0xFF is
// not a valid bool value. The tests below show the outcome: an unsigned timeout keeps 0xFFFFFFFF,
// while MaxArrayLength becomes 65536 and MaxChunkCount becomes 0.
OpcUa_StackConfiguration AllDefaults()
{
    OpcUa_StackConfiguration c;
    std::memset(&c, 0xFF, sizeof c);
    c.TraceEnabled = true;
    c.TraceLevel = 0;
    c.bSecureListener_ThreadPool_Enabled = false;
    c.bSecureListener_ThreadPool_BlockOnAdd = true;
    c.bTcpListener_ClientThreadsEnabled = false;
    c.bTcpStream_ExpectWriteToBlock = true;
    return c;
}

// Each test starts with the platform layer initialized; TearDown cleans the timers and then the
// platform layer.
class ProxyStubTest : public ::testing::Test
{
protected:
    void SetUp() override { ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good); }
    void TearDown() override
    {
        OpcUa_P_Timer_Cleanup();
        (void)OpcUa_P_Clean();
    }
};

TEST_F(ProxyStubTest, TheFirstUsersConfigurationStaysUntilTheLastClear)
{
    OpcUa_StackConfiguration first = AllDefaults();
    OpcUa_StackConfiguration second = AllDefaults();
    // Differs from the first in one field, so the readback shows whose configuration is in force.
    second.iSerializer_MaxArrayLength = 7;
    ASSERT_EQ(OpcUa_ProxyStub_Initialize(&first), OpcUa_Good);
    ASSERT_EQ(OpcUa_ProxyStub_Initialize(&second), OpcUa_Good);
    // The value is 65536 and not 7, because the second Initialize only adds a user to the count.
    EXPECT_EQ(OpcUa_ProxyStubConfiguration.iSerializer_MaxArrayLength, 65536);
    EXPECT_EQ(OpcUa_ProxyStubConfiguration.iTcpTransport_MaxChunkCount, 0);
    EXPECT_EQ(OpcUa_ProxyStubConfiguration.uSecureListener_ThreadPool_Timeout, 0xFFFFFFFFu);
    // The configuration string begins with the trace fields and the filled-in MaxAlloc of
    // 16777216.
    EXPECT_EQ(std::string(OpcUa_ProxyStub_GetConfigurationString())
                  .rfind("TraceEnabled:1\\TraceLevel:0\\iSerializer_MaxAlloc:16777216\\", 0),
              0u);
    OpcUa_ProxyStub_Clear();
    EXPECT_NE(std::string(OpcUa_ProxyStub_GetConfigurationString()), "ProxyStub not initialized!");
    // The second Clear releases the last user.
    OpcUa_ProxyStub_Clear();
    EXPECT_EQ(std::string(OpcUa_ProxyStub_GetConfigurationString()), "ProxyStub not initialized!");
    // A clear too many is ignored (the count does not wrap).
    OpcUa_ProxyStub_Clear();
    // The test initializes the platform layer again before restarting. The new start takes its own
    // configuration, so 7 now applies.
    ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good);
    ASSERT_EQ(OpcUa_ProxyStub_Initialize(&second), OpcUa_Good);
    EXPECT_EQ(OpcUa_ProxyStubConfiguration.iSerializer_MaxArrayLength, 7);
    OpcUa_ProxyStub_Clear();
    EXPECT_EQ(std::string(OpcUa_ProxyStub_GetConfigurationString()), "ProxyStub not initialized!");
}

TEST_F(ProxyStubTest, AChannelLeftFromAnEarlierCycleRefusesTheNextStartUntilItIsDeleted)
{
    OpcUa_StackConfiguration c = AllDefaults();
    ASSERT_EQ(OpcUa_ProxyStub_Initialize(&c), OpcUa_Good);
    OpcUa_Channel channel = nullptr;
    ASSERT_EQ(OpcUa_Channel_Create(&channel, OpcUa_Channel_SerializerType_Binary), OpcUa_Good);
    OpcUa_ProxyStub_Clear();

    ASSERT_EQ(OpcUa_P_Initialize(), OpcUa_Good);
    // The channel created in the earlier cycle still counts, so start-up is refused and the stack
    // stays stopped.
    EXPECT_EQ(OpcUa_ProxyStub_Initialize(&c), OpcUa_BadInvalidState);
    EXPECT_EQ(std::string(OpcUa_ProxyStub_GetConfigurationString()), "ProxyStub not initialized!");
    OpcUa_ProxyStub_Clear();  // stopped: nothing to do

    // Deleted while the stack is stopped, the channel leaves the count: the
    // next start works again.
    OpcUa_Channel_Delete(&channel);
    EXPECT_EQ(OpcUa_ProxyStub_GetChannelCount(), 0);
    ASSERT_EQ(OpcUa_ProxyStub_Initialize(&c), OpcUa_Good);
    OpcUa_ProxyStub_Clear();
}

TEST_F(ProxyStubTest, StaticTexts)
{
    std::string version = OpcUa_ProxyStub_GetVersionString();
    // The version begins with 1.0.0.0.0 and a backslash, and it names the compiler that built it.
    EXPECT_EQ(version.rfind("1.0.0.0.0\\", 0), 0u);
#if defined(__clang__)
    EXPECT_NE(version.find("clang"), std::string::npos);
#else
    EXPECT_NE(version.find("gcc " + std::to_string(__GNUC__) + "."), std::string::npos);
#endif
    EXPECT_NE(std::string(OpcUa_ProxyStub_GetStaticConfigurationString()).find("TraceLength:200"), std::string::npos);
    EXPECT_EQ(OpcUa_ProxyStub_Initialize(nullptr), OpcUa_BadInvalidArgument);
}

// Counts the entries of /proc/self/task, which include . and .., so it returns the thread count
// plus 2. It is only compared with itself.
int Threads()
{
    int n = 0;
    if (DIR* d = opendir("/proc/self/task"))
    {
        while (readdir(d) != nullptr) ++n;
        closedir(d);
    }
    return n;
}

// A joined thread can stay listed in /proc for a moment after the join
// returns: waits, within a bound, for the count to come back to `n`.
bool ThreadsReturnTo(int n)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (Threads() != n)
    {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// A start-up that fails at any allocation stops what it started: no timer
// thread is left, and the next start works.
TEST(ClientStart, AFailedStartLeavesNothingRunning)
{
    int threads = Threads();
    OpcUa_UInt64 before = OpcUa_P_Memory_GetAllocationCount();
    ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good);
    // The allocations made by one successful start bound the loop: each n from 1 to that count is
    // made the failing one in turn.
    OpcUa_UInt64 needed = OpcUa_P_Memory_GetAllocationCount() - before;
    OpcUa_Client_StopStack();
    int failures = 0;
    for (OpcUa_UInt32 n = 1; n <= needed; ++n)
    {
        OpcUa_P_Memory_SetFailingAllocation(n);
        OpcUa_StatusCode status = OpcUa_Client_StartStack();
        // Turned off before anything else, so the checks, the stop and the next start allocate
        // normally.
        OpcUa_P_Memory_SetFailingAllocation(0);
        if (OpcUa_IsBad(status))
        {
            ++failures;
            EXPECT_TRUE(ThreadsReturnTo(threads)) << n << ": " << Threads() << " threads";
            EXPECT_EQ(std::string(OpcUa_ProxyStub_GetConfigurationString()), "ProxyStub not initialized!") << n;
        }
        else
        {
            // Some allocations can fail without failing the start, and such a start is stopped
            // normally.
            OpcUa_Client_StopStack();
        }
        // Whatever happened, a normal start and stop must then work and return the thread count to
        // its earlier value.
        ASSERT_EQ(OpcUa_Client_StartStack(), OpcUa_Good) << n;
        OpcUa_Client_StopStack();
        EXPECT_TRUE(ThreadsReturnTo(threads)) << n << ": " << Threads() << " threads";
    }
    // At least one allocation must be one whose failure fails the start.
    EXPECT_GT(failures, 0);
}

}  // namespace
