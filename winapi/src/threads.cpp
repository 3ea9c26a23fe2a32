// Threads, events, waits, critical sections, thread message queues and the
// COM apartment state of each thread.
#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <chrono>
#include <thread>
#include <vector>

#include "internal.h"
#include "kernel.h"
#include "kvwin/com.h"
#include "kvwin/wintime.h"

namespace kvwin::detail {

// Returns the one Kernel shared by every thread of this layer. It is allocated on first use and
// never deleted, so threads and static destructors that run late in process exit still find it
// alive.
Kernel& K() {
  static Kernel* kernel = new Kernel;
  return *kernel;
}

namespace {

// Marks a thread state ended, once: a second call returns at the flag and keeps the first exit
// code. Erasing the id from the threads map makes OpenThread and PostThreadMessageW fail for it.
// Calls queued to its apartment finish with RPC_E_DISCONNECTED. The notify wakes anyone waiting on
// a handle of this thread, which IsSignalled now reports as signalled.
void EndThread(const std::shared_ptr<ThreadState>& state, DWORD code) {
  auto& k = K();
  std::lock_guard<std::mutex> lock(k.lock);
  if (state->ended) return;
  state->ended = true;
  state->exitCode = code;
  state->queue.clear();  // what the messages point to was never handed over
  state->apartmentKind = 0;
  state->apartmentInits = 0;
  FailApartmentCalls(*state);
  k.threads.erase(state->id);
  k.changed.notify_all();
}

// Creates a state and registers it under a fresh id. `createdHere` tells ExitThread whether
// pthread_exit may end the thread.
std::shared_ptr<ThreadState> NewThreadState(bool createdHere) {
  auto state = std::make_shared<ThreadState>();
  state->createdHere = createdHere;
  auto& k = K();
  std::lock_guard<std::mutex> lock(k.lock);
  // Ids advance by 4 and skip any id still registered. A counter at zero steps to 4 and is then
  // raised to 0x1000, so no id below 0x1000, and never 0, is handed out.
  do {
    k.nextThreadId += 4;
    if (k.nextThreadId < 0x1000) k.nextThreadId = 0x1000;
  } while (k.threads.count(k.nextThreadId));
  state->id = k.nextThreadId;
  k.threads[state->id] = state;
  return state;
}

// Set (a plain flag, never destroyed) once the thread's holder is gone.
thread_local bool t_selfGone = false;

// Ends the state of a thread when the thread itself ends.
struct SelfHolder {
  // Empty until the thread first needs a state. Trampoline fills it for threads started by
  // CreateThread, and Self() fills it for any other thread.
  std::shared_ptr<ThreadState> state;
  // Runs when the thread's thread_local objects are destroyed. For a thread started by
  // CreateThread, Trampoline's Finish has already ended the state with the real exit code, so this
  // call finds it ended and does nothing. Other threads end with code 0.
  ~SelfHolder() {
    t_selfGone = true;
    if (state) EndThread(state, 0);
  }
};
thread_local SelfHolder t_self;
// Carries the exit code from ExitThread or the start routine to Trampoline's Finish. It stays 0
// unless one of them sets it.
thread_local DWORD t_exitCode = 0;

}  // namespace

// Returns the calling thread's state and registers one on the first call. Any thread, including
// one not started by CreateThread, thereby gets an id, a queue slot and an apartment slot.
std::shared_ptr<ThreadState> Self() {
  // The main thread's holder is destroyed before static destructors run; a
  // static destructor that still calls this layer (a simulation stopping at
  // exit) gets a state of its own, kept for the rest of the process.
  if (t_selfGone) {
    // Held on the heap and never freed, so it outlives the destroyed holder. The state it holds is
    // never ended.
    static thread_local std::shared_ptr<ThreadState>* late = nullptr;
    if (!late) late = new std::shared_ptr<ThreadState>(NewThreadState(false));
    return *late;
  }
  if (!t_self.state) t_self.state = NewThreadState(false);
  return t_self.state;
}

// Runs queued apartment calls in arrival order; the caller must hold K().lock through `lock`. The
// lock is dropped while each call runs, so the call may use this layer. The loop re-checks
// apartmentKind after each call, so a CoUninitialize inside a call stops the rest, which
// FailApartmentCalls has already completed. Marking a call Running before unlocking keeps
// CallInApartment's timeout from removing it. Returns whether at least one call ran.
bool RunApartmentCalls(ThreadState& self, std::unique_lock<std::mutex>& lock) {
  bool ran = false;
  while (self.apartmentKind == 1 && !self.calls.empty()) {
    auto call = self.calls.front();
    self.calls.pop_front();
    call->state = ApartmentCall::State::Running;
    lock.unlock();
    HRESULT hr;
    try {
      hr = (*call->fn)();
    } catch (...) {
      hr = RPC_E_SERVERFAULT;  // what COM reports for a server that throws
    }
    lock.lock();
    call->result = hr;
    call->state = ApartmentCall::State::Done;
    K().changed.notify_all();
    ran = true;
  }
  return ran;
}

// Completes every queued call with RPC_E_DISCONNECTED and wakes the callers waiting on them. The
// caller must hold K().lock; EndThread and CoUninitialize both call it with the lock held.
void FailApartmentCalls(ThreadState& state) {
  for (auto& call : state.calls) {
    call->result = RPC_E_DISCONNECTED;
    call->state = ApartmentCall::State::Done;
  }
  state.calls.clear();
  K().changed.notify_all();
}

}  // namespace kvwin::detail

using kvwin::detail::K;
using kvwin::detail::KernelObject;
using kvwin::detail::ThreadState;

namespace {

// The caller holds K().lock. Returns null for an unknown or closed handle value.
std::shared_ptr<KernelObject> Lookup(HANDLE h) {
  auto it = K().handles.find(reinterpret_cast<std::uintptr_t>(h));
  return it == K().handles.end() ? nullptr : it->second;
}

// The caller holds K().lock. Handle values come from a counter stepped by 4 for each new handle.
HANDLE AddHandle(std::shared_ptr<KernelObject> obj) {
  auto& k = K();
  k.nextHandle += 4;
  k.handles[k.nextHandle] = std::move(obj);
  return reinterpret_cast<HANDLE>(k.nextHandle);
}

// Owned by the new thread and deleted by Trampoline. CreateThread deletes it instead if
// pthread_create fails.
struct StartInfo {
  std::shared_ptr<ThreadState> state;
  LPTHREAD_START_ROUTINE start;
  LPVOID param;
};

// Entry point of each thread started by CreateThread. The holder gets the state before the start
// routine runs, so Self() in the new thread returns the id that CreateThread reported. The thread
// then waits while K().holdThreadStarts is set. Finish records the start routine's return value
// through t_exitCode once the routine returns.
void* Trampoline(void* p) {
  std::unique_ptr<StartInfo> info(static_cast<StartInfo*>(p));
  kvwin::detail::t_self.state = info->state;
  // Ends the thread's state also when ExitThread unwinds the stack.
  struct Finish {
    std::shared_ptr<ThreadState> state;
    ~Finish() { kvwin::detail::EndThread(state, kvwin::detail::t_exitCode); }
  } finish{info->state};
  {
    std::unique_lock<std::mutex> lock(K().lock);
    K().changed.wait(lock, [] { return !K().holdThreadStarts; });
  }
  kvwin::detail::t_exitCode = info->start(info->param);
  return nullptr;
}

// An event is signalled by its flag. Any other object here is a thread, which is signalled once it
// has ended.
bool IsSignalled(const KernelObject& o) {
  return o.kind == KernelObject::Kind::Event ? o.signalled : o.thread->ended;
}

// Resets an auto-reset event that has satisfied a wait, so each SetEvent releases only one waiter.
// Manual-reset events and threads stay signalled.
void Consume(KernelObject& o) {
  if (o.kind == KernelObject::Kind::Event && !o.manualReset) o.signalled = false;
}

using Clock = std::chrono::steady_clock;

// The common wait. K().lock held through `lock`. Returns WAIT_OBJECT_0 + i,
// WAIT_OBJECT_0 + objs.size() for queue input (when `self` is given) or
// WAIT_TIMEOUT.
DWORD WaitLocked(std::unique_lock<std::mutex>& lock, const std::vector<std::shared_ptr<KernelObject>>& objs,
                 bool waitAll, DWORD ms, ThreadState* self) {
  auto deadline = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    // With waitAll, nothing is consumed unless every object is signalled at the same time; then
    // all of them are consumed together.
    if (waitAll && !objs.empty()) {
      bool all = true;
      for (auto& o : objs) all = all && IsSignalled(*o);
      if (all) {
        for (auto& o : objs) Consume(*o);
        return WAIT_OBJECT_0;
      }
    } else {
      // Without waitAll, the lowest-index signalled object wins. With handles {A, B} both
      // signalled, the result is WAIT_OBJECT_0 and B stays signalled.
      for (std::size_t i = 0; i < objs.size(); ++i) {
        if (IsSignalled(*objs[i])) {
          Consume(*objs[i]);
          return WAIT_OBJECT_0 + static_cast<DWORD>(i);
        }
      }
    }
    // Objects are checked before queue input, so a signalled object is reported even when input is
    // waiting. newInput is not cleared here; GetMessageW and PeekMessageW clear it.
    if (self && self->newInput) return WAIT_OBJECT_0 + static_cast<DWORD>(objs.size());
    // A zero timeout returns without waiting, and so does the final pass after the deadline.
    if (ms == 0) return WAIT_TIMEOUT;
    // Every wake, whether from notify_all or spurious, loops back to re-check every condition. Any
    // notify on K().changed wakes all waiters.
    if (ms == INFINITE) {
      K().changed.wait(lock);
    } else if (K().changed.wait_until(lock, deadline) == std::cv_status::timeout && Clock::now() >= deadline) {
      ms = 0;  // one last check of the condition, then time out
    }
  }
}

// Resolves every handle or stops at the first unknown one. On failure the callers discard the
// partly filled vector.
bool CollectHandles(DWORD count, const HANDLE* handles, std::vector<std::shared_ptr<KernelObject>>& out) {
  for (DWORD i = 0; i < count; ++i) {
    auto o = Lookup(handles[i]);
    if (!o) return false;
    out.push_back(std::move(o));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Threads

HANDLE CreateThread(LPSECURITY_ATTRIBUTES, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param, DWORD flags,
                    LPDWORD threadId) {
  if (!start || (flags & CREATE_SUSPENDED)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // When this check reports true, creation fails as an out-of-memory would, before any state is
  // registered.
  if (kvwin::detail::ThreadCreationShouldFail()) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // The state is registered before the thread starts, so the id exists even if the thread runs and
  // ends before this call returns.
  auto state = kvwin::detail::NewThreadState(true);
  auto* info = new StartInfo{state, start, param};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  // The thread is detached and never joined. Waiting goes through the thread handle and the
  // state's ended flag.
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  // A stack size of zero keeps the default. Smaller requests are raised to 64 KiB, so 4096 becomes
  // 65536.
  if (stackSize > 0) pthread_attr_setstacksize(&attr, stackSize < 65536 ? 65536 : stackSize);
  pthread_t tid;
  int rc;
  {
    // The new thread inherits the signal mask in force at pthread_create, so it starts with SIGINT
    // blocked. The guard restores the creator's mask at the end of this block.
    kvwin::SigintBlocked forTheNewThread;
    rc = pthread_create(&tid, &attr, Trampoline, info);
  }
  pthread_attr_destroy(&attr);
  auto& k = K();
  std::lock_guard<std::mutex> lock(k.lock);
  // On failure the registered state is ended and removed, so its id cannot be opened or posted to.
  if (rc != 0) {
    delete info;
    state->ended = true;
    k.threads.erase(state->id);
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  // Each handle is a separate KernelObject sharing the state, so closing a handle does not affect
  // the thread.
  auto obj = std::make_shared<KernelObject>();
  obj->kind = KernelObject::Kind::Thread;
  obj->thread = state;
  if (threadId) *threadId = state->id;
  return AddHandle(std::move(obj));
}

namespace kvwin {

// Blocks SIGINT for the calling thread and saves the previous mask in saved_.
SigintBlocked::SigintBlocked() {
  sigset_t sigint;
  sigemptyset(&sigint);
  sigaddset(&sigint, SIGINT);
  pthread_sigmask(SIG_BLOCK, &sigint, &saved_);
}

// Restores exactly the saved mask, so a SIGINT that was already blocked before stays blocked.
SigintBlocked::~SigintBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

}  // namespace kvwin

// Accepts -2..2 and ±15. The value is only recorded for GetThreadPriority and is not applied to
// the host thread.
BOOL SetThreadPriority(HANDLE thread, int priority) {
  bool valid = (priority >= -2 && priority <= 2) || priority == 15 || priority == -15;
  std::lock_guard<std::mutex> lock(K().lock);
  auto o = Lookup(thread);
  if (!o || o->kind != KernelObject::Kind::Thread || !valid) {
    // A bad priority on a known handle, or any non-thread handle, gives ERROR_INVALID_PARAMETER.
    // An unknown handle gives ERROR_INVALID_HANDLE.
    SetLastError(o ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->thread->priority = priority;
  return TRUE;
}

int GetThreadPriority(HANDLE thread) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto o = Lookup(thread);
  if (!o || o->kind != KernelObject::Kind::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0x7FFFFFFF;  // THREAD_PRIORITY_ERROR_RETURN
  }
  return o->thread->priority;
}

// Reports STILL_ACTIVE until the state has ended, then the recorded code. A null exitCode also
// fails with ERROR_INVALID_HANDLE.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto o = Lookup(thread);
  if (!o || o->kind != KernelObject::Kind::Thread || !exitCode) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  *exitCode = o->thread->ended ? o->thread->exitCode : STILL_ACTIVE;
  return TRUE;
}

void ExitThread(DWORD exitCode) {
  // Set before pthread_exit, because Finish reads it during the unwind.
  kvwin::detail::t_exitCode = exitCode;
  auto self = kvwin::detail::Self();
  if (self->createdHere) pthread_exit(nullptr);  // unwinds; Trampoline's Finish records the code
  // A thread this layer did not start cannot be ended from here; end its
  // state so waiters and posters see it gone, and park the thread.
  kvwin::detail::EndThread(self, exitCode);
  // The loop never ends, so ExitThread does not return to its caller.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

// On a thread not started here, the first call registers a state and fixes its id.
DWORD GetCurrentThreadId() { return kvwin::detail::Self()->id; }

DWORD GetThreadId(HANDLE thread) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto o = Lookup(thread);
  if (!o || o->kind != KernelObject::Kind::Thread) {
    SetLastError(ERROR_INVALID_HANDLE);
    return 0;
  }
  return o->thread->id;
}

// Only live threads are found, since EndThread erases ended ones. Each call makes a new handle to
// the same state; the access and inheritance arguments are ignored.
HANDLE OpenThread(DWORD, BOOL, DWORD threadId) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto it = K().threads.find(threadId);
  if (it == K().threads.end()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<KernelObject>();
  obj->kind = KernelObject::Kind::Thread;
  obj->thread = it->second;
  return AddHandle(std::move(obj));
}

BOOL CloseHandle(HANDLE h) {
  // Declared before the lock guard, so it is destroyed after the guard. The object, possibly
  // holding the last reference to a thread state, is therefore released with K().lock no longer
  // held.
  std::shared_ptr<KernelObject> dropped;  // released after the lock
  std::lock_guard<std::mutex> lock(K().lock);
  auto it = K().handles.find(reinterpret_cast<std::uintptr_t>(h));
  if (it == K().handles.end()) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  dropped = std::move(it->second);
  K().handles.erase(it);
  return TRUE;
}

void Sleep(DWORD ms) {
  if (ms == INFINITE) return;
  if (ms == 0) {
    std::this_thread::yield();
    return;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

BOOL SwitchToThread() {
  std::this_thread::yield();
  return TRUE;
}

// ---------------------------------------------------------------------------
// Events and waits

HANDLE CreateEventW(LPSECURITY_ATTRIBUTES, BOOL manualReset, BOOL initialState, LPCWSTR name) {
  // Named events are refused; only unnamed ones exist here.
  if (name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto obj = std::make_shared<KernelObject>();
  obj->kind = KernelObject::Kind::Event;
  obj->manualReset = manualReset != FALSE;
  obj->signalled = initialState != FALSE;
  std::lock_guard<std::mutex> lock(K().lock);
  // Clears the last error on success, so a caller that checks it sees no stale value.
  SetLastError(0);
  return AddHandle(std::move(obj));
}

namespace {
// Setting an event wakes all waiters so they re-check. Resetting needs no wake, because no wait
// ends on an unsignalled event.
BOOL SetEventState(HANDLE event, bool state) {
  std::lock_guard<std::mutex> lock(K().lock);
  auto o = Lookup(event);
  if (!o || o->kind != KernelObject::Kind::Event) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  o->signalled = state;
  if (state) K().changed.notify_all();
  return TRUE;
}
}  // namespace

BOOL SetEvent(HANDLE event) { return SetEventState(event, true); }
BOOL ResetEvent(HANDLE event) { return SetEventState(event, false); }

// Follows the same rules as the multiple wait with one handle. The result is WAIT_OBJECT_0,
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitForSingleObject(HANDLE h, DWORD ms) { return WaitForMultipleObjects(1, &h, FALSE, ms); }

DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms) {
  if (count == 0 || count > MAXIMUM_WAIT_OBJECTS || !handles) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  std::unique_lock<std::mutex> lock(K().lock);
  // objs holds references, so a handle closed during the wait does not free the object being
  // waited on.
  std::vector<std::shared_ptr<KernelObject>> objs;
  if (!CollectHandles(count, handles, objs)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitLocked(lock, objs, waitAll != FALSE, ms, nullptr);
}

// Signalling and the start of the wait happen under one hold of K().lock, so no change can slip in
// between. Only an event can be signalled, the awaited object may be an event or a thread, and the
// alertable flag is ignored.
DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWait, DWORD ms, BOOL) {
  std::unique_lock<std::mutex> lock(K().lock);
  auto s = Lookup(toSignal);
  auto w = Lookup(toWait);
  if (!s || s->kind != KernelObject::Kind::Event || !w) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  s->signalled = true;
  K().changed.notify_all();
  return WaitLocked(lock, {w}, false, ms, nullptr);
}

DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask) {
  // One wait index is kept for queue input, so at most MAXIMUM_WAIT_OBJECTS - 1 handles are
  // allowed. With zero handles the call waits only for input or the timeout.
  if (count > MAXIMUM_WAIT_OBJECTS - 1 || (count > 0 && !handles)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return WAIT_FAILED;
  }
  auto self = kvwin::detail::Self();
  // Only the posted and sent message bits let queue input end the wait. Any other mask waits on
  // the handles alone.
  bool wantInput = (wakeMask & (QS_POSTMESSAGE | QS_ALLPOSTMESSAGE | QS_SENDMESSAGE)) != 0;
  std::unique_lock<std::mutex> lock(K().lock);
  // Waiting for messages gives the thread a queue, so posts to it are accepted from now on.
  self->hasQueue = true;
  std::vector<std::shared_ptr<KernelObject>> objs;
  if (!CollectHandles(count, handles, objs)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return WAIT_FAILED;
  }
  return WaitLocked(lock, objs, waitAll != FALSE, ms, wantInput ? self.get() : nullptr);
}

// ---------------------------------------------------------------------------
// Critical sections

void InitializeCriticalSection(LPCRITICAL_SECTION cs) {
  // The mutex is recursive, so a thread may enter a section it already holds, as Windows critical
  // sections allow. Each enter needs a matching leave.
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&cs->mutex, &attr);
  pthread_mutexattr_destroy(&attr);
}
// The spin count is ignored.
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD) {
  InitializeCriticalSection(cs);
  return TRUE;
}
void DeleteCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_destroy(&cs->mutex); }
void EnterCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_lock(&cs->mutex); }
// Returns nonzero when the section was entered, including a recursive entry by its owner.
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs) { return pthread_mutex_trylock(&cs->mutex) == 0; }
void LeaveCriticalSection(LPCRITICAL_SECTION cs) { pthread_mutex_unlock(&cs->mutex); }

// ---------------------------------------------------------------------------
// Thread messages

BOOL PostThreadMessageW(DWORD threadId, UINT message, WPARAM wParam, LPARAM lParam) {
  // The time stamp is taken before the lock, so it marks when the post was made, not when the lock
  // was won.
  DWORD now = GetTickCount();
  auto self = kvwin::detail::Self();
  auto& k = K();
  std::lock_guard<std::mutex> lock(k.lock);
  // Like every call into the window manager, posting gives the caller a
  // queue of its own (so a thread can post to itself).
  self->hasQueue = true;
  auto it = k.threads.find(threadId);
  if (it == k.threads.end()) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  ThreadState& t = *it->second;
  // Posting to a registered thread that has never made a window-manager call fails as if the id
  // were unknown.
  if (!t.hasQueue) {
    SetLastError(ERROR_INVALID_THREAD_ID);
    return FALSE;
  }
  // At most kMaxPostedMessages can wait in a queue. Further posts fail with ERROR_NOT_ENOUGH_QUOTA
  // until the owner takes some.
  if (t.queue.size() >= kMaxPostedMessages) {
    SetLastError(ERROR_NOT_ENOUGH_QUOTA);
    return FALSE;
  }
  t.queue.push_back(MSG{nullptr, message, wParam, lParam, now, POINT{0, 0}});
  // Lets a MsgWaitForMultipleObjects waiter on that thread see the post.
  t.newInput = true;
  k.changed.notify_all();
  return TRUE;
}

namespace {

// WM_QUIT passes every filter, and a 0..0 filter takes everything. Otherwise the range is
// inclusive: 0x100..0x100 takes only message 0x100, and a range with lo above hi takes only
// WM_QUIT.
bool InFilter(UINT message, UINT lo, UINT hi) {
  if (message == WM_QUIT) return true;
  if (lo == 0 && hi == 0) return true;
  return message >= lo && message <= hi;
}

// Takes (or copies) the first message in the filter, or the pending quit.
// Returns 0 nothing, 1 a message, 2 WM_QUIT.
int TakeMessage(ThreadState& t, LPMSG msg, UINT lo, UINT hi, bool remove) {
  // Queued messages, including a posted WM_QUIT, come in order before a pending quit. The first
  // message that passes the filter is taken, even if older non-matching ones stay queued.
  for (auto it = t.queue.begin(); it != t.queue.end(); ++it) {
    if (InFilter(it->message, lo, hi)) {
      *msg = *it;
      if (remove) t.queue.erase(it);
      return msg->message == WM_QUIT ? 2 : 1;
    }
  }
  // The pending quit is built fresh on each look, so a peek without removal leaves it pending.
  if (t.quitPending) {
    *msg = MSG{nullptr, WM_QUIT, static_cast<WPARAM>(t.quitCode), 0, GetTickCount(), POINT{0, 0}};
    if (remove) t.quitPending = false;
    return 2;
  }
  return 0;
}

}  // namespace

// Returns -1 for a window handle or a null msg, since only thread messages exist here. Returns 0
// for WM_QUIT and 1 for any other message.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax) {
  if (hwnd || !msg) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return -1;
  }
  auto self = kvwin::detail::Self();
  std::unique_lock<std::mutex> lock(K().lock);
  self->hasQueue = true;
  for (;;) {
    // Cleared before the checks, so a later MsgWaitForMultipleObjects on this thread does not
    // report input that this call has already seen.
    self->newInput = false;
    // Incoming apartment calls run before messages are taken, so a thread blocked in its message
    // loop still serves them.
    kvwin::detail::RunApartmentCalls(*self, lock);
    int got = TakeMessage(*self, msg, filterMin, filterMax, true);
    if (got) return got == 2 ? 0 : 1;
    // Waits until another thread changes something; every wake goes round the loop again.
    if (self->calls.empty() || self->apartmentKind != 1) K().changed.wait(lock);
  }
}

BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg) {
  if (hwnd || !msg) {
    SetLastError(ERROR_INVALID_WINDOW_HANDLE);
    return FALSE;
  }
  auto self = kvwin::detail::Self();
  std::unique_lock<std::mutex> lock(K().lock);
  self->hasQueue = true;
  self->newInput = false;
  // Apartment calls run only when a message is being removed; a peek without PM_REMOVE runs none.
  bool remove = (removeMsg & PM_REMOVE) != 0;
  if (remove) kvwin::detail::RunApartmentCalls(*self, lock);
  // Returns TRUE for WM_QUIT as well, unlike GetMessageW.
  return TakeMessage(*self, msg, filterMin, filterMax, remove) ? TRUE : FALSE;
}

// No windows exist here, so there is nothing to dispatch or translate.
LRESULT DispatchMessageW(const MSG*) { return 0; }
BOOL TranslateMessage(const MSG*) { return FALSE; }

// The quit is kept as a flag, not queued, so it is returned only once no queued message matches
// the filter. A second call before the quit is taken replaces the code.
void PostQuitMessage(int exitCode) {
  auto self = kvwin::detail::Self();
  std::lock_guard<std::mutex> lock(K().lock);
  self->hasQueue = true;
  self->quitPending = true;
  self->quitCode = exitCode;
  self->newInput = true;
  K().changed.notify_all();
}

// ---------------------------------------------------------------------------
// Apartments

HRESULT CoInitializeEx(LPVOID, DWORD coinit) {
  // Kind 1 means apartment-threaded and kind 2 any other model; kind 0 means uninitialized.
  int kind = (coinit & COINIT_APARTMENTTHREADED) ? 1 : 2;
  auto self = kvwin::detail::Self();
  std::lock_guard<std::mutex> lock(K().lock);
  // A nested init of the same kind counts up and returns S_FALSE. A different kind returns
  // RPC_E_CHANGED_MODE without counting, so that call has no matching uninit.
  if (self->apartmentInits > 0) {
    if (self->apartmentKind != kind) return RPC_E_CHANGED_MODE;
    ++self->apartmentInits;
    return S_FALSE;
  }
  self->apartmentKind = kind;
  self->apartmentInits = 1;
  if (kind == 1) self->hasQueue = true;
  // Each first init gets a new serial. For example, after an init with serial 5, an uninit and a
  // new init with serial 6, references taken under 5 get RPC_E_DISCONNECTED.
  self->apartmentSerial = K().nextApartmentSerial++;
  return S_OK;
}

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

void CoUninitialize() {
  auto self = kvwin::detail::Self();
  std::lock_guard<std::mutex> lock(K().lock);
  // Extra calls are ignored. Only the call that balances the first init resets the apartment and
  // fails its queued calls.
  if (self->apartmentInits == 0) return;
  if (--self->apartmentInits == 0) {
    self->apartmentKind = 0;
    kvwin::detail::FailApartmentCalls(*self);
  }
}

namespace kvwin {

// Only apartment-threaded states have a home; other threads get an empty reference.
ApartmentRef CurrentApartment() {
  auto self = detail::Self();
  std::lock_guard<std::mutex> lock(K().lock);
  if (self->apartmentKind != 1) return ApartmentRef{};
  return ApartmentRef{self->id, self->apartmentSerial};
}

// The checks run in order. The caller must be initialized; a reference with threadId 0 has no home
// and passes; otherwise the thread and the apartment's serial must both match.
HRESULT CheckCallerApartment(const ApartmentRef& home) {
  auto self = detail::Self();
  std::lock_guard<std::mutex> lock(K().lock);
  if (self->apartmentInits == 0) return CO_E_NOTINITIALIZED;
  if (home.threadId == 0) return S_OK;
  if (self->id != home.threadId) return RPC_E_WRONG_THREAD;
  if (self->apartmentKind != 1 || self->apartmentSerial != home.serial) return RPC_E_DISCONNECTED;
  return S_OK;
}

namespace detail {
// Whether the calling thread is in any apartment (activation needs one).
bool CallerInitialized() {
  auto self = Self();
  std::lock_guard<std::mutex> lock(K().lock);
  return self->apartmentInits > 0;
}
}  // namespace detail

// Lets an apartment-threaded thread serve incoming calls outside a message loop. Returns whether
// any call ran.
bool RunIncomingCalls() {
  auto self = detail::Self();
  std::unique_lock<std::mutex> lock(K().lock);
  return detail::RunApartmentCalls(*self, lock);
}

// Runs `call` in the apartment's thread and returns its HRESULT, or RPC_E_SERVERFAULT when it
// throws.
HRESULT CallInApartment(const ApartmentRef& apartment, const std::function<HRESULT()>& call, DWORD timeoutMs) {
  auto runDirect = [&]() -> HRESULT {
    try {
      return call();
    } catch (...) {
      return RPC_E_SERVERFAULT;
    }
  };
  // A reference with threadId 0 has no home, so the call runs on the caller's thread.
  if (apartment.threadId == 0) return runDirect();
  auto self = detail::Self();
  auto& k = K();
  std::unique_lock<std::mutex> lock(k.lock);
  // A call into the caller's own apartment runs directly and unlocked. Queued to itself, it would
  // never be served while the caller waits.
  if (self->id == apartment.threadId) {
    if (self->apartmentKind != 1 || self->apartmentSerial != apartment.serial) return RPC_E_DISCONNECTED;
    lock.unlock();
    return runDirect();
  }
  // The target must be registered, apartment-threaded and on the same serial. A reference from an
  // ended or re-initialized apartment therefore fails at once.
  auto it = k.threads.find(apartment.threadId);
  if (it == k.threads.end() || it->second->apartmentKind != 1 || it->second->apartmentSerial != apartment.serial)
    return RPC_E_DISCONNECTED;
  std::shared_ptr<ThreadState> target = it->second;
  auto record = std::make_shared<detail::ApartmentCall>();
  // The record points at `call`, which stays valid because this function does not return until the
  // call is Done or removed from the queue.
  record->fn = &call;
  target->calls.push_back(record);
  target->newInput = true;
  k.changed.notify_all();
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  while (record->state != detail::ApartmentCall::State::Done) {
    // Only a call still Queued can time out. Once Running, the wait goes on past the deadline
    // until the target finishes, so fn is never used after this function returns. With timeoutMs
    // 0, the first pass removes the queued record and returns RPC_E_TIMEOUT.
    if (record->state == detail::ApartmentCall::State::Queued && timeoutMs != INFINITE && Clock::now() >= deadline) {
      for (auto c = target->calls.begin(); c != target->calls.end(); ++c) {
        if (*c == record) {
          target->calls.erase(c);
          break;
        }
      }
      return RPC_E_TIMEOUT;
    }
    // An STA caller serves calls into its own apartment meanwhile.
    if (detail::RunApartmentCalls(*self, lock)) continue;
    // A Running call is waited on without a deadline.
    if (timeoutMs == INFINITE || record->state == detail::ApartmentCall::State::Running)
      k.changed.wait(lock);
    else
      k.changed.wait_until(lock, deadline);
  }
  // The target sets result and Done together under the lock. FailApartmentCalls sets
  // RPC_E_DISCONNECTED instead if the target uninitializes or ends first.
  return record->result;
}

}  // namespace kvwin
