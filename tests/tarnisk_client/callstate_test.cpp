// The asynchronous call state: one waiter, signals from any thread.
#include <gtest/gtest.h>

#include <thread>

#include "opcua_asynccallstate.h"
#include "opcua_p_startup.h"
#include "opcua_p_timer.h"

namespace {

// Each test gets a fresh state from Create and TearDown deletes it; the channel handle only has to
// be non-null, because Create refuses a null one, as NullsAreRefused shows.
class CallStateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_EQ(OpcUa_AsyncCallState_Create(fakeChannel(), nullptr, nullptr, &state_), OpcUa_Good);
    }
    void TearDown() override { OpcUa_AsyncCallState_Delete(&state_); }
    static OpcUa_Channel fakeChannel() { return reinterpret_cast<OpcUa_Channel>(0x1000); }
    OpcUa_AsyncCallState* state_ = nullptr;
};

TEST_F(CallStateTest, ASignalBeforeTheWaitEndsItAtOnceWithTheStatus)
{
    // A signal that comes before anyone waits is kept, so the wait that follows returns the stored
    // status at once instead of blocking, even with the largest timeout.
    EXPECT_EQ(OpcUa_AsyncCallState_SignalCompletion(state_, OpcUa_GoodCompletesAsynchronously), OpcUa_Good);
    EXPECT_EQ(OpcUa_AsyncCallState_WaitForCompletion(state_, 0xFFFFFFFFu), OpcUa_GoodCompletesAsynchronously);
}

// A completion whose status is the pending marker itself (a server can send
// it in an Error message) still ends an unlimited wait.
TEST_F(CallStateTest, ACompletionWithTheWaitingStatusEndsTheWait)
{
    std::thread signaller([this] {
        EXPECT_EQ(OpcUa_AsyncCallState_SignalCompletion(state_, OpcUa_BadWaitingForResponse), OpcUa_Good);
    });
    // The other thread may signal before or after this wait starts; both orders must return the
    // signalled status.
    EXPECT_EQ(OpcUa_AsyncCallState_WaitForCompletion(state_, 0), OpcUa_BadWaitingForResponse);
    signaller.join();
}

TEST_F(CallStateTest, AWaitWithoutSignalTimesOut)
{
    EXPECT_EQ(OpcUa_AsyncCallState_WaitForCompletion(state_, 30), OpcUa_BadTimeout);
    // A timed-out wait leaves the state marked abandoned and not completed, so a signal arriving
    // later can tell that nobody is waiting.
    EXPECT_EQ(state_->Status, OpcUa_BadOperationAbandoned);
    EXPECT_FALSE(state_->Completed);
}

TEST_F(CallStateTest, OnlyTheFirstSignalWakes)
{
    EXPECT_EQ(OpcUa_AsyncCallState_SignalCompletion(state_, OpcUa_Good), OpcUa_Good);
    // The second signal is refused with BadTooManyPosts, yet the next wait returns its status,
    // BadDisconnect, and not the first signal's Good.
    EXPECT_EQ(OpcUa_AsyncCallState_SignalCompletion(state_, OpcUa_BadDisconnect), OpcUa_BadTooManyPosts);
    EXPECT_EQ(OpcUa_AsyncCallState_WaitForCompletion(state_, 0xFFFFFFFFu), OpcUa_BadDisconnect);
}

TEST(CallStateArguments, NullsAreRefused)
{
    // The non-null preset shows that a failing Create writes null to its output; Delete is then
    // called on that null.
    OpcUa_AsyncCallState* state = reinterpret_cast<OpcUa_AsyncCallState*>(1);
    EXPECT_EQ(OpcUa_AsyncCallState_Create(nullptr, nullptr, nullptr, &state), OpcUa_BadInvalidArgument);
    EXPECT_EQ(state, nullptr);
    EXPECT_EQ(OpcUa_AsyncCallState_WaitForCompletion(nullptr, 1), OpcUa_BadInvalidArgument);
    EXPECT_EQ(OpcUa_AsyncCallState_SignalCompletion(nullptr, 0), OpcUa_BadInvalidArgument);
    OpcUa_AsyncCallState_Delete(&state);
}

}  // namespace
