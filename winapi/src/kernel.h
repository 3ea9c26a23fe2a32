// The state behind handles, threads, queues and apartments, shared by the
// implementation files of the stand-in. One lock guards all of it and one
// condition variable announces every change (an event set, a thread ended, a
// message or call posted); waiters re-check their own condition. That keeps
// every wait, including waits on several objects and SignalObjectAndWait,
// a single atomic step without per-object bookkeeping.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <pthread.h>

#include "kvwin/threads.h"

namespace kvwin::detail {

struct ApartmentCall {
  enum class State { Queued, Running, Done };
  const std::function<HRESULT()>* fn = nullptr;
  State state = State::Queued;
  HRESULT result = S_OK;
};

struct ThreadState {
  DWORD id = 0;
  bool ended = false;
  DWORD exitCode = 259;  // STILL_ACTIVE
  int priority = 0;
  bool createdHere = false;  // by CreateThread (ExitThread may unwind it)
  // Windows gives a thread its message queue on its first call that needs
  // one (PeekMessageW, GetMessageW, MsgWaitForMultipleObjects, or
  // CoInitializeEx into a single-threaded apartment, whose hidden window
  // needs it); posting to a thread before that fails.
  bool hasQueue = false;
  std::deque<MSG> queue;
  bool quitPending = false;
  int quitCode = 0;
  bool newInput = false;  // input arrived since the queue was last read
  // Apartment: 0 none, 1 single-threaded, 2 multithreaded.
  int apartmentKind = 0;
  int apartmentInits = 0;
  std::uint64_t apartmentSerial = 0;
  std::deque<std::shared_ptr<ApartmentCall>> calls;
};

struct KernelObject {
  enum class Kind { Event, Thread } kind;
  bool manualReset = false;
  bool signalled = false;
  std::shared_ptr<ThreadState> thread;
};

struct Kernel {
  std::mutex lock;
  std::condition_variable changed;
  std::map<std::uintptr_t, std::shared_ptr<KernelObject>> handles;
  std::uintptr_t nextHandle = 0x100;
  std::map<DWORD, std::shared_ptr<ThreadState>> threads;  // threads still running
  DWORD nextThreadId = 0x1000;
  std::uint64_t nextApartmentSerial = 1;
  bool holdThreadStarts = false;  // fault switch: new threads wait before their routine
};

// Never destroyed, so threads that end during process exit still find it.
Kernel& K();
// The calling thread's state, made on first use for threads not started by
// CreateThread. Callers must not hold K().lock.
std::shared_ptr<ThreadState> Self();
// Runs the calls queued for the calling thread's single-threaded apartment.
// Called with `lock` held on K().lock; releases it while a call runs.
// Returns true when it ran at least one.
bool RunApartmentCalls(ThreadState& self, std::unique_lock<std::mutex>& lock);
// Fails the queued calls of an apartment that ends. K().lock held.
void FailApartmentCalls(ThreadState& state);

}  // namespace kvwin::detail
