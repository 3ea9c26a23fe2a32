/*
 * Tests status-code name lookup, the severity predicates, OpcUa_StatusCode_Success, and the check
 * macros that return early from the calling function.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "opcua_statuscodes.h"

TEST(StatusCodes, NamesComeFromTheTableAndIgnoreFlagBits)
{
    EXPECT_STREQ(OpcUa_StatusCode_GetName(0x80AB0000), "BadInvalidArgument");
    EXPECT_STREQ(OpcUa_StatusCode_GetName(0x80030000), "BadOutOfMemory");
    EXPECT_STREQ(OpcUa_StatusCode_GetName(0x80B50000), "BadWouldBlock");
    EXPECT_STREQ(OpcUa_StatusCode_GetName(0x80AD0000), "BadDisconnect");
    // The low 16 bits are set to 0x1234 and the name still resolves, so the lookup ignores them.
    EXPECT_STREQ(OpcUa_StatusCode_GetName(0x00AA0000 | 0x1234), "GoodNonCriticalTimeout");
    // A code missing from the table gives null, not a placeholder name.
    EXPECT_EQ(OpcUa_StatusCode_GetName(0x80FF0000), nullptr);
    EXPECT_NE(OpcUa_StatusCode_GetText(OpcUa_BadEndOfStream), nullptr);
}

TEST(StatusCodes, SeverityHelpers)
{
    struct Case { OpcUa_StatusCode code; bool good; bool uncertain; bool bad; };
    // The last case sets both top severity bits; it still counts only as bad, never as uncertain.
    const Case cases[] = {
        {OpcUa_Good, true, false, false},
        {OpcUa_GoodNoData, true, false, false},
        {OpcUa_GoodCallAgain, true, false, false},
        {OpcUa_Uncertain, false, true, false},
        {OpcUa_Bad, false, false, true},
        {OpcUa_BadContinue, false, false, true},
        {0xC0000000u, false, false, true},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(OpcUa_IsGood(c.code), c.good);
        EXPECT_EQ(OpcUa_IsUncertain(c.code), c.uncertain);
        EXPECT_EQ(OpcUa_IsBad(c.code), c.bad);
        EXPECT_EQ(OpcUa_IsNotBad(c.code), !c.bad);
    }
    // A good code with all low 16 bits set comes back equal to GoodCallAgain, so Success drops
    // those bits.
    EXPECT_EQ(OpcUa_StatusCode_Success(0x00A9FFFFu), OpcUa_GoodCallAgain);
}

namespace {
// The macro returns BadInvalidArgument from NeedsArgument itself on null; only a non-null argument
// reaches the GoodNoData return.
OpcUa_StatusCode NeedsArgument(const void* p) { OpcUa_ReturnErrorIfArgumentNull(p); return OpcUa_GoodNoData; }
// A bad status is returned as it is, while a good non-Good status such as GoodNonCriticalTimeout
// falls through to the Good return.
OpcUa_StatusCode Propagates(OpcUa_StatusCode s) { OpcUa_ReturnErrorIfBad(s); return OpcUa_Good; }
} // namespace

TEST(StatusCodes, CheckMacrosReturnFromTheCaller)
{
    EXPECT_EQ(NeedsArgument(nullptr), OpcUa_BadInvalidArgument);
    EXPECT_EQ(NeedsArgument("x"), OpcUa_GoodNoData);
    EXPECT_EQ(Propagates(OpcUa_BadTimeout), OpcUa_BadTimeout);
    EXPECT_EQ(Propagates(OpcUa_GoodNonCriticalTimeout), OpcUa_Good);
}
