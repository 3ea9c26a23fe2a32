// The posting protocol's hand-over: a poster that gives up (time-out,
// interrupt) and a handler that completes at nearly the same moment. Every
// record must be destroyed exactly once, whichever comes first, and a
// handler that wins must not be reported as a time-out.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <random>
#include <thread>
#include <utility>

#include "kv_host.h"
#include "libpw.h"
#include "request.h"

namespace {

struct Probe : Request {
  Probe() : Request("opc:test") {}
  ~Probe() override { ++destroyed(); }
  static std::atomic<long>& destroyed() {
    static std::atomic<long> n{0};
    return n;
  }
  std::atomic<bool> handled{false};
};

// Runs a poster and a handler that completes after `delayUs`, the poster
// giving up after `timeoutUs`. Returns whether the poster got the result.
bool race(int delayUs, int timeoutUs, std::thread& handler) {
  auto record = std::make_unique<Probe>();
  Probe* shared = record.get();
  handler = std::thread([shared, delayUs] {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(delayUs);
    while (std::chrono::steady_clock::now() < until) {
    }
    shared->hr = S_OK;
    Request::complete(shared);  // may destroy it: not touched afterwards
  });
  try {
    CKvConversions::wait(record, timeoutUs / 1e6);
  } catch (const kv::host::HostError& e) {
    EXPECT_EQ(e.identifier(), "opc:function:timeout");
    EXPECT_EQ(record.get(), nullptr);  // released to the handler
    return false;
  }
  EXPECT_NE(record.get(), nullptr);
  return true;
}

TEST(RequestRace, EveryRecordIsFreedExactlyOnceAroundTheTimeOut) {
  const long liveBefore = Request::liveCount();
  const long destroyedBefore = Probe::destroyed();
  constexpr int kRounds = 400;
  std::mt19937 rng(7);
  // Handlers that finish well before, around and after a 1 ms give-up;
  // the 10 ms wait slices put the poster's decision anywhere in between.
  std::uniform_int_distribution<int> delay(0, 25000);
  int won = 0, lost = 0;
  for (int i = 0; i < kRounds; ++i) {
    std::thread handler;
    if (race(delay(rng), 1000 + (i % 3) * 9000, handler)) ++won;
    else ++lost;
    handler.join();
  }
  EXPECT_EQ(Request::liveCount(), liveBefore);
  EXPECT_EQ(Probe::destroyed() - destroyedBefore, kRounds);
  EXPECT_GT(won, 0);
  EXPECT_GT(lost, 0);
}

TEST(RequestRace, AHandlerThatCompletesBeforeTheGiveUpWins) {
  auto record = std::make_unique<Probe>();
  record->hr = S_FALSE;
  Request::complete(record.get());  // done before anyone waits
  EXPECT_TRUE(record->giveUp());    // the poster keeps it, with its result
  EXPECT_EQ(record->hr, S_FALSE);
}

TEST(RequestRace, AHandlerThatCompletesAfterTheGiveUpFreesTheRecord) {
  const long before = Probe::destroyed();
  auto* record = new Probe;
  EXPECT_FALSE(record->giveUp());
  EXPECT_TRUE(record->posterGaveUp());
  EXPECT_TRUE(Request::complete(record));
  EXPECT_EQ(Probe::destroyed(), before + 1);
}

TEST(RequestWait, ZeroTimeoutGivesUpAtOnceAndInfiniteWaitsForTheInterrupt) {
  auto record = std::make_unique<Probe>();
  EXPECT_EQ(CKvConversions::waitForRequest(record->doneEvent(), 0.0), CKvConversions::kTimedOut);
  EXPECT_EQ(CKvConversions::waitForRequest(record->doneEvent(), std::nan("")), CKvConversions::kTimedOut);
  std::thread interrupter([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pwInterruptState::SetInterruptPending(true);
  });
  EXPECT_EQ(CKvConversions::waitForRequest(record->doneEvent(), INFINITY), CKvConversions::kInterrupted);
  interrupter.join();
  EXPECT_FALSE(pwInterruptState::IsInterruptPending());
  // An interrupt noticed after the limit reports the time-out.
  pwInterruptState::SetInterruptPending(true);
  EXPECT_EQ(CKvConversions::waitForRequest(record->doneEvent(), 0.001), CKvConversions::kTimedOut);
  pwInterruptState::SetInterruptPending(false);
  // Signalled: at once, whatever the limit.
  Request::complete(record.get());
  EXPECT_EQ(CKvConversions::waitForRequest(record->doneEvent(), 0.0), CKvConversions::kTimedOut);
  EXPECT_EQ(CKvConversions::waitForRequest(record->doneEvent(), 5.0), CKvConversions::kSignalled);
}

// A Ctrl-C that the wait takes as the handler completes ends nothing: the
// result is the caller's and the Ctrl-C stays pending for the call's next
// wait or its end, not dropped.
TEST(RequestWait, ACtrlCTakenAsTheHandlerCompletesStaysPending) {
  static Probe* completing = nullptr;
  auto record = std::make_unique<Probe>();
  record->hr = S_FALSE;
  completing = record.get();
  // The interrupt state is asked between wait slices: the handler completes
  // and the Ctrl-C comes while it is asked.
  pwInterruptState::SetPoller([] {
    if (completing == nullptr) return;
    Request::complete(std::exchange(completing, nullptr));
    pwInterruptState::SetInterruptPending(true);
  });
  EXPECT_NO_THROW(CKvConversions::wait(record, INFINITY));
  pwInterruptState::SetPoller(nullptr);
  ASSERT_NE(record.get(), nullptr);
  EXPECT_EQ(record->hr, S_FALSE);
  EXPECT_TRUE(pwInterruptState::IsInterruptPending());
  pwInterruptState::SetInterruptPending(false);
}

}  // namespace
