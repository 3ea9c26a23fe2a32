// Threads, events, waits and thread message queues: the semantics the server
// threads and their posters rely on.
#include <gtest/gtest.h>

#include <atomic>
#include <vector>

#include "kvwin/win32.h"
#include "signal_masks.h"

namespace {

// Runs `body(param)` on a CreateThread thread; closes the handle at the end.
struct Thread {
  // Both stay 0 if CreateThread fails, and the destructor then skips waiting.
  HANDLE handle = nullptr;
  DWORD id = 0;
  Thread(LPTHREAD_START_ROUTINE fn, void* param) { handle = CreateThread(nullptr, 0, fn, param, 0, &id); }
  // Waits for the thread before closing, so a test cannot leave it running past the stack data it
  // uses.
  ~Thread() {
    if (handle) {
      EXPECT_EQ(WaitForSingleObject(handle, 30000), WAIT_OBJECT_0);
      CloseHandle(handle);
    }
  }
  // Join does not close the handle; the destructor still waits, satisfied at once, and closes it.
  DWORD Join() {
    EXPECT_EQ(WaitForSingleObject(handle, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(handle, &code));
    return code;
  }
};

struct Pump {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  bool makeQueueFirst = true;  // PeekMessageW before announcing readiness
  // seen and params are filled on the pump thread and read only after it has exited.
  std::vector<UINT> seen;
  std::vector<LPARAM> params;
  ~Pump() {
    CloseHandle(ready);
    CloseHandle(go);
  }
};

// Makes its queue (unless told not to), announces `ready`, waits for `go`,
// then reads messages until WM_QUIT; exit code = quit's wParam.
DWORD PumpUntilQuit(void* p) {
  auto* pump = static_cast<Pump*>(p);
  MSG msg;
  if (pump->makeQueueFirst) PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
  SetEvent(pump->ready);
  WaitForSingleObject(pump->go, INFINITE);
  BOOL r;
  while ((r = GetMessageW(&msg, nullptr, 0, 0)) > 0) {
    pump->seen.push_back(msg.message);
    pump->params.push_back(msg.lParam);
    DispatchMessageW(&msg);
  }
  // 999 marks a GetMessageW error (-1) rather than WM_QUIT; otherwise the quit's wParam is the
  // exit code.
  return r == 0 ? static_cast<DWORD>(msg.wParam) : 999;
}

TEST(Threads, QueueExistsFromFirstPeekAndOrderIsKept) {
  Pump pump;
  Thread t(PumpUntilQuit, &pump);
  ASSERT_NE(t.handle, nullptr);
  ASSERT_NE(t.id, 0u);
  ASSERT_EQ(WaitForSingleObject(pump.ready, 30000), WAIT_OBJECT_0);
  // The queue exists before the thread ever reads it.
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(PostThreadMessageW(t.id, WM_USER + 1 + i % 33, 0, i));
  // The quit goes last, so the pump reads all 50 before it ends with exit code 7.
  ASSERT_TRUE(PostThreadMessageW(t.id, WM_QUIT, 7, 0));
  SetEvent(pump.go);
  EXPECT_EQ(t.Join(), 7u);
  ASSERT_EQ(pump.params.size(), 50u);
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(pump.params[i], i);
    EXPECT_EQ(pump.seen[i], WM_USER + 1 + i % 33);
  }
}

TEST(Threads, PostingBeforeTheQueueExistsFails) {
  Pump pump;
  pump.makeQueueFirst = false;
  Thread t(PumpUntilQuit, &pump);
  ASSERT_EQ(WaitForSingleObject(pump.ready, 30000), WAIT_OBJECT_0);
  SetLastError(0);
  // Without the first peek the thread has no queue yet, so the post fails.
  EXPECT_FALSE(PostThreadMessageW(t.id, WM_USER, 0, 1));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  // GetMessageW makes the queue; the poster retries until it is there.
  SetEvent(pump.go);
  bool posted = false;
  // Retries every millisecond, up to 30000 tries, until GetMessageW on the pump thread has made
  // the queue.
  for (int i = 0; i < 30000 && !posted; ++i) {
    posted = PostThreadMessageW(t.id, WM_USER, 0, 2) != FALSE;
    if (!posted) Sleep(1);
  }
  ASSERT_TRUE(posted);
  ASSERT_TRUE(PostThreadMessageW(t.id, WM_QUIT, 0, 0));
  t.Join();
  // Only the retried message arrives; the failed post left nothing behind.
  EXPECT_EQ(pump.params, (std::vector<LPARAM>{2}));
}

DWORD StaWithoutPeek(void* p) {
  // Entering an STA makes the message queue, so no peek is needed before signalling.
  CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  SetEvent(static_cast<HANDLE>(p));
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
  }
  CoUninitialize();
  return 0;
}

TEST(Threads, SingleThreadedApartmentHasAQueue) {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Thread t(StaWithoutPeek, ready);
  ASSERT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(PostThreadMessageW(t.id, WM_QUIT, 0, 0));
  t.Join();
  CloseHandle(ready);
}

TEST(Threads, PostingToAnEndedOrUnknownThreadFails) {
  Pump pump;
  Thread t(PumpUntilQuit, &pump);
  ASSERT_EQ(WaitForSingleObject(pump.ready, 30000), WAIT_OBJECT_0);
  SetEvent(pump.go);
  ASSERT_TRUE(PostThreadMessageW(t.id, WM_QUIT, 0, 0));
  t.Join();
  SetLastError(0);
  // Once the thread has ended, its id no longer accepts posts.
  EXPECT_FALSE(PostThreadMessageW(t.id, WM_USER, 0, 0));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_THREAD_ID);
  EXPECT_FALSE(PostThreadMessageW(0, WM_USER, 0, 0));
  // Thread id 0 and an id never handed out fail too.
  EXPECT_FALSE(PostThreadMessageW(0x7FFFFFF0, WM_USER, 0, 0));
}

TEST(Threads, OpenThreadWaitsForTheEndOfARunningThreadOnly) {
  Pump pump;
  Thread t(PumpUntilQuit, &pump);
  ASSERT_EQ(WaitForSingleObject(pump.ready, 30000), WAIT_OBJECT_0);
  // The second handle needs only SYNCHRONIZE to wait on the thread.
  HANDLE opened = OpenThread(SYNCHRONIZE, FALSE, t.id);
  ASSERT_NE(opened, nullptr);
  // A zero time-out wait on a running thread reports WAIT_TIMEOUT.
  EXPECT_EQ(WaitForSingleObject(opened, 0), WAIT_TIMEOUT);
  SetEvent(pump.go);
  ASSERT_TRUE(PostThreadMessageW(t.id, WM_QUIT, 0, 0));
  // The second handle signals the end as the creator's does.
  EXPECT_EQ(WaitForSingleObject(opened, 30000), WAIT_OBJECT_0);
  EXPECT_TRUE(CloseHandle(opened));
  t.Join();
  SetLastError(0);
  // After the thread has ended, its id can no longer be opened.
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, t.id), nullptr);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(OpenThread(SYNCHRONIZE, FALSE, 0x7FFFFFF0), nullptr);
}

DWORD QuitFromInside(void*) {
  // Posts a message, the quit, and another message, all before reading.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 5, 0, 0);
  PostQuitMessage(3);
  PostThreadMessageW(GetCurrentThreadId(), WM_USER + 6, 0, 0);
  MSG msg;
  // handled == 2 shows the message posted after PostQuitMessage was still delivered before the
  // quit; any other outcome returns 100.
  int handled = 0;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) ++handled;
  // Messages already posted come first; the quit ends the loop with its code.
  return handled == 2 && msg.message == WM_QUIT ? static_cast<DWORD>(msg.wParam) : 100;
}

TEST(Threads, PostQuitMessageEndsGetMessageAfterPostedMessages) {
  Thread t(QuitFromInside, nullptr);
  EXPECT_EQ(t.Join(), 3u);
}

DWORD ExitsEarly(void* p) {
  struct Flag {
    std::atomic<bool>* f;
    // The flag is set only if ExitThread unwinds this frame.
    ~Flag() { f->store(true); }
  } flag{static_cast<std::atomic<bool>*>(p)};
  ExitThread(42);
}

TEST(Threads, ExitCodeAndExitThreadUnwinds) {
  std::atomic<bool> unwound{false};
  Thread t(ExitsEarly, &unwound);
  EXPECT_EQ(t.Join(), 42u);
  EXPECT_TRUE(unwound.load());

  Pump pump;
  Thread running(PumpUntilQuit, &pump);
  DWORD code = 0;
  // Checked before the pump is released, so the thread is still running and the code is
  // STILL_ACTIVE.
  EXPECT_TRUE(GetExitCodeThread(running.handle, &code));
  EXPECT_EQ(code, STILL_ACTIVE);
  EXPECT_TRUE(SetThreadPriority(running.handle, THREAD_PRIORITY_HIGHEST));
  EXPECT_EQ(GetThreadPriority(running.handle), THREAD_PRIORITY_HIGHEST);
  EXPECT_EQ(GetThreadId(running.handle), running.id);
  ASSERT_EQ(WaitForSingleObject(pump.ready, 30000), WAIT_OBJECT_0);
  SetEvent(pump.go);
  // The pump ends on this quit; the destructor of running then waits for it.
  PostThreadMessageW(running.id, WM_QUIT, 0, 0);
}

// The mask is read on the new thread itself, so the test sees the mask that thread started with.
DWORD ReadOwnSignalMask(void* out) {
  *static_cast<sigset_t*>(out) = kvtest::OwnSignalMask();
  return 0;
}

TEST(Threads, StartWithSigintBlockedAndTheCreatorsOtherSignals) {
  kvtest::CreatorSignalMask creator;
  sigset_t seen;
  sigemptyset(&seen);
  // The temporary Thread is joined, so seen is filled before the check; its destructor then closes
  // the handle.
  Thread(ReadOwnSignalMask, &seen).Join();
  kvtest::CreatorSignalMask::ExpectStartedWithoutSigint(seen);
}

TEST(Threads, BadHandles) {
  HANDLE e = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  EXPECT_TRUE(CloseHandle(e));
  SetLastError(0);
  // Closing an already closed handle fails with ERROR_INVALID_HANDLE.
  EXPECT_FALSE(CloseHandle(e));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(CloseHandle(nullptr));
  // Waiting on or setting a closed handle fails as well.
  EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED);
  EXPECT_FALSE(SetEvent(e));
  // A null start routine yields no thread.
  EXPECT_EQ(CreateThread(nullptr, 0, nullptr, nullptr, 0, nullptr), nullptr);
  // Named events are refused: creation returns null.
  EXPECT_EQ(CreateEventW(nullptr, TRUE, FALSE, u"named"), nullptr);
}

TEST(Events, ManualAndAutoReset) {
  HANDLE manual = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE autoEv = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);  // stays set
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);  // consumed
  EXPECT_TRUE(ResetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_TIMEOUT);
  EXPECT_TRUE(SetEvent(autoEv));
  HANDLE both[] = {manual, autoEv};
  // manual is reset and autoEv set, so wait-any reports index 1 and consumes autoEv.
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  // Wait-all consumes nothing unless all are set.
  SetEvent(autoEv);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_TIMEOUT);
  // autoEv is still set after the failed wait-all and is consumed here.
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_OBJECT_0);
  SetEvent(autoEv);
  SetEvent(manual);
  // With both set, wait-all succeeds and consumes autoEv while manual stays set.
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoEv, 0), WAIT_TIMEOUT);
  // A zero handle count fails.
  EXPECT_EQ(WaitForMultipleObjects(0, both, FALSE, 0), WAIT_FAILED);
  CloseHandle(manual);
  CloseHandle(autoEv);
}

struct Pair {
  HANDLE a, b;
};

DWORD SetAfterWait(void* p) {
  // Each worker waits for one set of a, then sets b once.
  auto* pair = static_cast<Pair*>(p);
  WaitForSingleObject(pair->a, INFINITE);
  SetEvent(pair->b);
  return 0;
}

TEST(Events, AutoResetReleasesOneWaiterPerSet) {
  HANDLE ev = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  HANDLE out = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  Pair pair{ev, out};
  {
    Thread t1(SetAfterWait, &pair), t2(SetAfterWait, &pair);
    // One SetEvent on the auto-reset event releases exactly one worker, so out is set once per
    // SetEvent and each of the two waits sees one.
    SetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(out, 30000), WAIT_OBJECT_0);
    SetEvent(ev);
    EXPECT_EQ(WaitForSingleObject(out, 30000), WAIT_OBJECT_0);
  }
  CloseHandle(ev);
  CloseHandle(out);
}

// The poster/handler hand-over: the handler signals `done` and tests
// `waiting` in one step; 258 means the poster has given up.
TEST(Events, SignalObjectAndWaitWithZeroTimeout) {
  HANDLE waiting = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  // waiting is set, so done is signalled and the wait succeeds at once.
  EXPECT_EQ(SignalObjectAndWait(done, waiting, 0, FALSE), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);
  ResetEvent(done);
  ResetEvent(waiting);  // the poster gave up
  EXPECT_EQ(SignalObjectAndWait(done, waiting, 0, FALSE), WAIT_TIMEOUT);
  EXPECT_EQ(WaitForSingleObject(done, 0), WAIT_OBJECT_0);  // still signalled
  // A null handle to signal fails the whole call.
  EXPECT_EQ(SignalObjectAndWait(nullptr, waiting, 0, FALSE), WAIT_FAILED);
  CloseHandle(waiting);
  CloseHandle(done);
}

DWORD SetLater(void* p) {
  auto* pair = static_cast<Pair*>(p);
  WaitForSingleObject(pair->a, INFINITE);  // go
  SetEvent(pair->b);
  return 0;
}

TEST(Events, MsgWaitSliceReturnsWhenItsEventIsSet) {
  HANDLE ev = CreateEventW(nullptr, TRUE, TRUE, nullptr);
  // The event is already set, so the wait returns at once.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10, QS_ALLINPUT), WAIT_OBJECT_0);
  ResetEvent(ev);
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10, QS_ALLINPUT), WAIT_TIMEOUT);
  // Set from another thread while waiting: the wait ends on the event, long
  // before its time-out.
  HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  Pair pair{go, ev};
  {
    Thread t(SetLater, &pair);
    SetEvent(go);
    EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 60000, QS_ALLINPUT), WAIT_OBJECT_0);
  }
  ResetEvent(ev);
  // A posted message ends the wait with WAIT_OBJECT_0 + count; once the
  // queue has been looked at, the same message no longer does.
  PostThreadMessageW(GetCurrentThreadId(), WM_USER, 0, 0);
  // The poster's slice has wake mask 0: the message does not end it.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 10, 0), WAIT_TIMEOUT);
  // The posted message is new input, so with QS_ALLINPUT the wait reports WAIT_OBJECT_0 + 1, one
  // past the single handle.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 60000, QS_ALLINPUT), WAIT_OBJECT_0 + 1);
  MSG msg;
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
  // After the peek the message is no longer new; a zero wait times out even though it is still
  // queued.
  EXPECT_EQ(MsgWaitForMultipleObjects(1, &ev, FALSE, 0, QS_ALLINPUT), WAIT_TIMEOUT);
  EXPECT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  // Removing it emptied the queue.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  CloseHandle(ev);
  CloseHandle(go);
}

TEST(Messages, PeekFilterAndQuota) {
  DWORD self = GetCurrentThreadId();
  PostThreadMessageW(self, WM_USER + 2, 0, 2);
  PostThreadMessageW(self, WM_USER + 1, 0, 1);
  MSG msg;
  // A filter for WM_USER + 1 takes the later-posted message first; the unfiltered peek then gets
  // the other.
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_USER + 1, WM_USER + 1, PM_REMOVE));
  EXPECT_EQ(msg.lParam, 1);
  ASSERT_TRUE(PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(msg.lParam, 2);
  // A window handle that names no window: PeekMessageW returns FALSE and GetMessageW -1.
  EXPECT_EQ(PeekMessageW(&msg, reinterpret_cast<HWND>(1), 0, 0, PM_REMOVE), FALSE);
  EXPECT_EQ(GetMessageW(&msg, reinterpret_cast<HWND>(1), 0, 0), -1);

  std::size_t posted = 0;
  while (PostThreadMessageW(self, WM_USER, 0, 0)) ++posted;
  // Posting until refused counts the queue's capacity; the refusal sets ERROR_NOT_ENOUGH_QUOTA.
  EXPECT_EQ(posted, kMaxPostedMessages);
  EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_QUOTA);
  // Drains the queue so this thread has no messages left for later tests.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
}

TEST(CriticalSection, Recursive) {
  CRITICAL_SECTION cs;
  InitializeCriticalSection(&cs);
  EnterCriticalSection(&cs);
  // The owning thread can enter again; each entry needs its own Leave, hence two.
  EXPECT_TRUE(TryEnterCriticalSection(&cs));
  LeaveCriticalSection(&cs);
  LeaveCriticalSection(&cs);
  DeleteCriticalSection(&cs);
}

}  // namespace
