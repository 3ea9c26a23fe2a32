/*
 * Checks the trace writer: nothing prints before OpcUa_Trace_Initialize or after
 * OpcUa_Trace_Clear, each line has a fixed prefix, a message prints only when its level shares a
 * bit with the set mask and output is switched on, and long messages are cut. The fixture clears
 * the trace and resets the global configuration after each test, since the tests change its
 * TraceLevel directly.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "opcua_configuration.h"
#include "opcua_trace.h"

namespace {

struct Trace : ::testing::Test
{
    void TearDown() override
    {
        OpcUa_Trace_Clear();
        OpcUa_StackConfiguration_ResetGlobal();
    }
};

} // namespace

TEST_F(Trace, NothingPrintsBeforeInitialiseOrAfterClear)
{
    // Every level bit is set, yet the first call still prints nothing: initialisation, not the
    // level, gates output.
    OpcUa_ProxyStubConfiguration.TraceLevel = 0xFF;
    ::testing::internal::CaptureStdout();
    EXPECT_FALSE(OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Test: before\n"));
    ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    EXPECT_TRUE(OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Test: %s %d\n", "during", 1));
    OpcUa_Trace_Clear();
    EXPECT_FALSE(OpcUa_Trace(OpcUa_TraceLevel_Error, "OpcUa_Test: after\n"));
    std::string out = ::testing::internal::GetCapturedStdout();
    // "|%08X| <24-character UTC time> <message>"
    ASSERT_EQ(out.size(), 1 + 8 + 2 + 24 + 1 + std::string("OpcUa_Test: during 1\n").size()) << out;
    EXPECT_EQ(out[0], '|');
    for (int i = 1; i <= 8; ++i)
    {
        // The eight hex digits must be uppercase.
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(out[i])) && !std::islower(static_cast<unsigned char>(out[i])))
            << out;
    }
    EXPECT_EQ(out.substr(9, 2), "| ");
    // The time fills indices 11..34: index 21 is its eleventh character, 'T', and index 34 its
    // last, 'Z'.
    EXPECT_EQ(out[21], 'T');
    EXPECT_EQ(out.substr(34, 2), "Z ");
    EXPECT_EQ(out.substr(36), "OpcUa_Test: during 1\n");
}

TEST_F(Trace, LevelMaskAndSwitchFilter)
{
    ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    OpcUa_Trace_SetTraceLevel(0x20);
    ::testing::internal::CaptureStdout();
    // 0x30 shares bit 0x20 with the mask, so one common bit is enough to print.
    EXPECT_TRUE(OpcUa_Trace(0x30, "both\n"));
    EXPECT_FALSE(OpcUa_Trace(OpcUa_TraceLevel_Debug, "debug\n"));
    OpcUa_Trace_SetTraceOutput(OpcUa_False);
    // With output switched off, even an Error line is dropped.
    EXPECT_FALSE(OpcUa_Trace(OpcUa_TraceLevel_Error, "off\n"));
    OpcUa_Trace_SetTraceOutput(OpcUa_True);
    OpcUa_Trace_SetTraceLevel(0);
    // Mask 0 ANDed with all-ones is zero, so nothing passes.
    EXPECT_FALSE(OpcUa_Trace(0xFFFFFFFF, "level zero prints nothing\n"));
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("both"), std::string::npos);
    EXPECT_EQ(out.find("debug"), std::string::npos);
    EXPECT_EQ(out.find("off"), std::string::npos);
    EXPECT_EQ(out.find("level zero"), std::string::npos);
}

TEST_F(Trace, LongMessagesAreCutAt199Characters)
{
    ASSERT_EQ(OpcUa_Trace_Initialize(), OpcUa_Good);
    OpcUa_Trace_SetTraceLevel(0xFF);
    std::string message(250, 'm');
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(OpcUa_Trace(OpcUa_TraceLevel_Info, "%s", message.c_str()));
    std::string out = ::testing::internal::GetCapturedStdout();
    // The prefix holds only digits, uppercase letters, '|', ':', '-', '.' and spaces, so the first
    // 'm' starts the message.
    std::string::size_type start = out.find('m');
    ASSERT_NE(start, std::string::npos);
    // Exactly 199 characters remain of the 250, with no newline added after them.
    EXPECT_EQ(out.substr(start), std::string(199, 'm'));
}
