// The per-thread last error and the fault switches.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "internal.h"
#include "kernel.h"
#include "kvwin/com.h"
#include "kvwin/fault.h"

namespace {
// Each thread has its own last error, starting at 0.
thread_local DWORD t_lastError = 0;

// Fault counters: 0 means no failures, n > 0 fails the next n calls, a negative value fails every
// call.
std::atomic<int> g_failAllocations{0};
std::atomic<int> g_failThreadCreations{0};
std::atomic<DWORD> g_tickShift{0};
// -1 means the system time is live; any other value is a frozen 63-bit FILETIME count.
std::atomic<long long> g_frozenSystemTime{-1};

std::mutex g_hostMutex;
std::condition_variable g_hostCv;
std::set<std::u16string> g_unresponsive;  // folded names
// One timeout is shared by all unresponsive hosts; the latest SetHostUnresponsive call sets it.
DWORD g_unresponsiveTimeout = 60000;

std::mutex g_activationMutex;
std::vector<std::pair<CLSID, HRESULT>> g_activationFaults;
}  // namespace

DWORD GetLastError() { return t_lastError; }
void SetLastError(DWORD err) { t_lastError = err; }

namespace kvwin::detail {

namespace {
// Takes one failure from a fault counter (see FailAllocations).
bool TakeFailure(std::atomic<int>& counter) {
  int n = counter.load();
  // compare_exchange_weak reloads n when it loses a race or fails spuriously, so the loop retries
  // with the fresh value; a count of 2 makes two calls fail and then the counter stays at 0.
  while (n != 0) {
    if (n < 0) return true;
    if (counter.compare_exchange_weak(n, n - 1)) return true;
  }
  return false;
}
}  // namespace

bool AllocationShouldFail() { return TakeFailure(g_failAllocations); }
bool ThreadCreationShouldFail() { return TakeFailure(g_failThreadCreations); }

std::atomic<long long> g_liveTaskBlocks{0};
std::atomic<long long> g_liveBstrs{0};
std::atomic<long long> g_liveSafeArrays{0};

DWORD TickShift() { return g_tickShift.load(); }
void SetTickShift(DWORD shift) { g_tickShift.store(shift); }
long long FrozenSystemTime() { return g_frozenSystemTime.load(); }

std::u16string FoldCase(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return out;
}

bool WaitHostAnswers(std::u16string_view host) {
  std::u16string key = FoldCase(host);
  std::unique_lock<std::mutex> lock(g_hostMutex);
  if (!g_unresponsive.count(key)) return true;
  // An unlisted host answers at once; a listed one is waited on until removed or until the timeout
  // read here expires, and false is returned if it is still listed then.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(g_unresponsiveTimeout);
  // Released in time: the host answered late and the call goes on.
  return g_hostCv.wait_until(lock, deadline, [&] { return !g_unresponsive.count(key); });
}

HRESULT ActivationFault(REFCLSID clsid) {
  std::lock_guard<std::mutex> lock(g_activationMutex);
  // The first entry matching the CLSID wins; S_OK means no fault is set.
  for (const auto& [c, hr] : g_activationFaults)
    if (IsEqualGUID(c, clsid)) return hr;
  return S_OK;
}

}  // namespace kvwin::detail

namespace kvwin::fault {

void FailActivationWithoutEntries(REFCLSID clsid, HRESULT hr) {
  std::lock_guard<std::mutex> lock(g_activationMutex);
  // Any earlier entry for the CLSID is removed, so each CLSID has at most one fault, and passing
  // S_OK simply clears it.
  for (auto it = g_activationFaults.begin(); it != g_activationFaults.end(); ++it) {
    if (IsEqualGUID(it->first, clsid)) {
      g_activationFaults.erase(it);
      break;
    }
  }
  if (hr != S_OK) g_activationFaults.emplace_back(clsid, hr);
}

void FailAllocations(int count) { g_failAllocations.store(count); }
void FailThreadCreations(int count) { g_failThreadCreations.store(count); }

LiveAllocations CountLiveAllocations() {
  return {detail::g_liveTaskBlocks.load(), detail::g_liveBstrs.load(), detail::g_liveSafeArrays.load()};
}

void SetHostUnresponsive(std::u16string_view host, bool unresponsive, DWORD timeoutMs) {
  // Keyed as the registry keys hosts: every name of this machine is "".
  std::u16string key = IsLocalHostName(host) ? std::u16string() : detail::FoldCase(host);
  {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    if (unresponsive) {
      g_unresponsive.insert(key);
      g_unresponsiveTimeout = timeoutMs;
    } else {
      g_unresponsive.erase(key);
    }
  }
  // Waiters are woken outside the lock so a cleared host releases them before their deadlines.
  g_hostCv.notify_all();
}


void FreezeSystemTime(const FILETIME* at) {
  g_frozenSystemTime.store(
      at ? static_cast<long long>((static_cast<ULONGLONG>(at->dwHighDateTime) << 32 | at->dwLowDateTime) &
                                  0x7FFFFFFFFFFFFFFFull)
         : -1);
}

void HoldThreadStarts(bool hold) {
  auto& k = kvwin::detail::K();
  {
    std::lock_guard<std::mutex> lock(k.lock);
    k.holdThreadStarts = hold;
  }
  k.changed.notify_all();
}

// Restores every switch to its default but leaves the live-allocation counters and the
// unresponsive timeout as they are.
void Reset() {
  HoldThreadStarts(false);
  g_failAllocations.store(0);
  g_failThreadCreations.store(0);
  {
    std::lock_guard<std::mutex> lock(g_hostMutex);
    g_unresponsive.clear();
  }
  g_hostCv.notify_all();
  g_tickShift.store(0);
  g_frozenSystemTime.store(-1);
  std::lock_guard<std::mutex> lock(g_activationMutex);
  g_activationFaults.clear();
}

}  // namespace kvwin::fault
