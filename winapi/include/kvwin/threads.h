// Threads, events, waits, critical sections and thread message queues.
//
// Handles: CreateThread and CreateEventW return handles that stay valid until
// CloseHandle; the object lives on while a thread still runs or another
// handle refers to it. A thread handle becomes signalled when the thread ends.
//
// Message queues: as on Windows, a thread gets its queue from its first
// PeekMessageW, GetMessageW, MsgWaitForMultipleObjects, PostQuitMessage or
// PostThreadMessageW (to any thread), or from CoInitializeEx into a single-threaded apartment. Until then
// PostThreadMessageW to it fails with ERROR_INVALID_THREAD_ID, so a thread
// that others post to makes its queue (PeekMessageW with PM_NOREMOVE) before
// it announces itself. A queue ends with its thread; posting to an ended or
// unknown thread id fails the same way. There are no windows: HWND arguments
// must be null.
//
// All functions are safe to call from any thread.
#pragma once

#include <pthread.h>
#include <signal.h>

#include "kvwin/base.h"

// ---------------------------------------------------------------------------
// Threads

using LPTHREAD_START_ROUTINE = DWORD (*)(LPVOID param);

inline constexpr DWORD STILL_ACTIVE = 259;
inline constexpr DWORD CREATE_SUSPENDED = 0x4;  // not supported: CreateThread fails with it
inline constexpr int THREAD_PRIORITY_LOWEST = -2;
inline constexpr int THREAD_PRIORITY_BELOW_NORMAL = -1;
inline constexpr int THREAD_PRIORITY_NORMAL = 0;
inline constexpr int THREAD_PRIORITY_ABOVE_NORMAL = 1;
inline constexpr int THREAD_PRIORITY_HIGHEST = 2;
inline constexpr int THREAD_PRIORITY_TIME_CRITICAL = 15;
inline constexpr int THREAD_PRIORITY_IDLE = -15;

// Starts `start(param)` on a new thread (without a message queue yet, see
// above). Returns the thread handle and writes the thread's
// 32-bit id (never 0) to *threadId when it is not null. On failure returns
// null, writes nothing, and sets the last error (ERROR_INVALID_PARAMETER for
// a null start routine or CREATE_SUSPENDED, ERROR_NOT_ENOUGH_MEMORY when the
// system refuses a thread). The stack size argument is honoured when > 0.
// The thread starts with the creator's signal mask plus SIGINT blocked
// (kvwin::SigintBlocked below).
HANDLE CreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stackSize, LPTHREAD_START_ROUTINE start, LPVOID param,
                    DWORD flags, LPDWORD threadId);

namespace kvwin {
// Blocks SIGINT on the calling thread while it lives, then restores the
// thread's mask as it was. A thread created meanwhile (CreateThread uses it;
// the simulated servers' std::threads too) inherits SIGINT blocked from its
// first instruction on: Ctrl-C goes to the host's thread, the one that can
// interrupt a running user callback, never to a Windows thread or a
// server's.
class SigintBlocked {
 public:
  SigintBlocked();
  ~SigintBlocked();
  SigintBlocked(const SigintBlocked&) = delete;
  SigintBlocked& operator=(const SigintBlocked&) = delete;

 private:
  sigset_t saved_;
};
}  // namespace kvwin

// Records the priority (readable with GetThreadPriority). Scheduling is left
// to the system: no real-time priorities are requested. FALSE for a handle
// that is not a thread or a value outside the Win32 levels.
BOOL SetThreadPriority(HANDLE thread, int priority);
int GetThreadPriority(HANDLE thread);
// STILL_ACTIVE while the thread runs, then its exit code (the start
// routine's result or ExitThread's argument). FALSE for a bad handle.
BOOL GetExitCodeThread(HANDLE thread, LPDWORD exitCode);
// Ends the calling thread with the given code, unwinding its stack (C++
// destructors run). Meant for threads started by CreateThread; another
// thread cannot be ended from here: its queue and apartment end with the
// code and the thread blocks for good. The unwinding is the C library's
// forced unwind: a `catch (...)` on the way that does not rethrow ends the
// process, so call it outside such handlers and outside a call delivered
// into the thread's apartment.
[[noreturn]] void ExitThread(DWORD exitCode);
// There is deliberately no TerminateThread: a thread cannot be killed safely.
// A caller that gives up on a thread closes its handle and lets it finish.
DWORD GetCurrentThreadId();
DWORD GetThreadId(HANDLE thread);
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD THREAD_QUERY_LIMITED_INFORMATION = 0x0800;
// A new handle to the running thread `threadId` (any access is granted;
// close it with CloseHandle). Null with ERROR_INVALID_PARAMETER when no
// running thread has that id: never created, or already ended.
HANDLE OpenThread(DWORD desiredAccess, BOOL inheritHandle, DWORD threadId);
// Closes a thread or event handle. FALSE with ERROR_INVALID_HANDLE for null,
// an already closed or an unknown handle.
BOOL CloseHandle(HANDLE h);
// Sleeps at least `ms` milliseconds; INFINITE is refused (it would never
// return) and returns at once; 0 yields.
void Sleep(DWORD ms);
BOOL SwitchToThread();

// ---------------------------------------------------------------------------
// Events and waits

inline constexpr DWORD INFINITE = 0xFFFFFFFFu;
inline constexpr DWORD WAIT_OBJECT_0 = 0;
inline constexpr DWORD WAIT_ABANDONED_0 = 0x80;
inline constexpr DWORD WAIT_ABANDONED = 0x80;
inline constexpr DWORD WAIT_IO_COMPLETION = 0xC0;
inline constexpr DWORD WAIT_TIMEOUT = 258;
inline constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr DWORD MAXIMUM_WAIT_OBJECTS = 64;

// Creates an event: manual-reset stays signalled until ResetEvent; an
// auto-reset event releases one waiter and resets itself. Names are not
// supported: a non-null name fails with ERROR_INVALID_PARAMETER.
HANDLE CreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manualReset, BOOL initialState, LPCWSTR name);
BOOL SetEvent(HANDLE event);
BOOL ResetEvent(HANDLE event);

// Waits until the object is signalled (WAIT_OBJECT_0; an auto-reset event is
// consumed) or `ms` pass (WAIT_TIMEOUT). WAIT_FAILED with ERROR_INVALID_HANDLE
// for a handle that is not a thread or an event.
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
// waitAll false: WAIT_OBJECT_0 + the lowest index signalled; true: all at
// once (auto-reset events are consumed together). WAIT_FAILED for a count of
// 0 or above MAXIMUM_WAIT_OBJECTS, or a bad handle.
DWORD WaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms);
// Signals `toSignal` and starts waiting on `toWait` in one step: no other
// thread sees the signal without this thread already waiting. With ms 0 it
// signals and tests. `alertable` is accepted and ignored (no APCs here).
DWORD SignalObjectAndWait(HANDLE toSignal, HANDLE toWait, DWORD ms, BOOL alertable);

inline constexpr DWORD QS_KEY = 0x0001;
inline constexpr DWORD QS_MOUSEMOVE = 0x0002;
inline constexpr DWORD QS_MOUSEBUTTON = 0x0004;
inline constexpr DWORD QS_POSTMESSAGE = 0x0008;
inline constexpr DWORD QS_TIMER = 0x0010;
inline constexpr DWORD QS_PAINT = 0x0020;
inline constexpr DWORD QS_SENDMESSAGE = 0x0040;
inline constexpr DWORD QS_HOTKEY = 0x0080;
inline constexpr DWORD QS_ALLPOSTMESSAGE = 0x0100;
inline constexpr DWORD QS_RAWINPUT = 0x0400;
inline constexpr DWORD QS_ALLEVENTS = 0x04BF;
inline constexpr DWORD QS_ALLINPUT = 0x04FF;
// Like WaitForMultipleObjects, and also returns WAIT_OBJECT_0 + count when the
// calling thread's queue holds a posted message or an incoming apartment call
// that arrived since the queue was last read (with a wake mask that includes
// QS_POSTMESSAGE, QS_ALLPOSTMESSAGE or QS_SENDMESSAGE). count may be 0.
DWORD MsgWaitForMultipleObjects(DWORD count, const HANDLE* handles, BOOL waitAll, DWORD ms, DWORD wakeMask);

// ---------------------------------------------------------------------------
// Interlocked operations: sequentially consistent atomics on plain LONGs (the
// reference counts of COM objects). Each returns the new value, except
// Exchange and CompareExchange, which return the old one.

inline LONG InterlockedIncrement(LONG volatile* p) { return __atomic_add_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedDecrement(LONG volatile* p) { return __atomic_sub_fetch(p, 1, __ATOMIC_SEQ_CST); }
inline LONG InterlockedExchange(LONG volatile* p, LONG v) { return __atomic_exchange_n(p, v, __ATOMIC_SEQ_CST); }
inline LONG InterlockedCompareExchange(LONG volatile* p, LONG exchange, LONG comparand) {
  __atomic_compare_exchange_n(p, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return comparand;
}

// ---------------------------------------------------------------------------
// Critical sections: recursive locks, entered any number of times by the
// owner and left as often.

struct CRITICAL_SECTION {
  pthread_mutex_t mutex;
};
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(LPCRITICAL_SECTION cs);
BOOL InitializeCriticalSectionAndSpinCount(LPCRITICAL_SECTION cs, DWORD spinCount);
void DeleteCriticalSection(LPCRITICAL_SECTION cs);
void EnterCriticalSection(LPCRITICAL_SECTION cs);
BOOL TryEnterCriticalSection(LPCRITICAL_SECTION cs);
void LeaveCriticalSection(LPCRITICAL_SECTION cs);

// ---------------------------------------------------------------------------
// Thread messages

struct MSG {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
};
using LPMSG = MSG*;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;
inline constexpr UINT WM_APP = 0x8000;
inline constexpr UINT PM_NOREMOVE = 0x0000;
inline constexpr UINT PM_REMOVE = 0x0001;
inline constexpr UINT PM_NOYIELD = 0x0002;
// Posted messages a queue holds at most; posting beyond fails with
// ERROR_NOT_ENOUGH_QUOTA (as on Windows).
inline constexpr std::size_t kMaxPostedMessages = 10000;

// Appends a message to the queue of thread `threadId`. FALSE with
// ERROR_INVALID_THREAD_ID when no running thread with a queue has that id
// (never created, no queue yet, or ended), or ERROR_NOT_ENOUGH_QUOTA when its queue is full. Whatever
// wParam/lParam point to stays the caller's when posting fails.
BOOL PostThreadMessageW(DWORD threadId, UINT msg, WPARAM wParam, LPARAM lParam);
// Removes the next message (within [filterMin, filterMax] when either is
// non-zero) from the calling thread's queue, waiting for one. Incoming calls
// into the thread's single-threaded apartment run inside this wait, on this
// thread. Returns 0 when it retrieves WM_QUIT (posted by PostQuitMessage, or
// as a message), -1 with ERROR_INVALID_WINDOW_HANDLE for a non-null hwnd or a
// null msg, else non-zero.
BOOL GetMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax);
// As GetMessageW without waiting: TRUE and the message when one is there
// (removed with PM_REMOVE), else FALSE. With PM_REMOVE, pending apartment
// calls run first.
BOOL PeekMessageW(LPMSG msg, HWND hwnd, UINT filterMin, UINT filterMax, UINT removeMsg);
// Thread messages have no window to go to: returns 0 and does nothing.
LRESULT DispatchMessageW(const MSG* msg);
BOOL TranslateMessage(const MSG* msg);
// Makes the calling thread's GetMessageW return 0 (wParam = exitCode) once
// the messages already posted are read.
void PostQuitMessage(int exitCode);
