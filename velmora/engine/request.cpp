// Request records and the posting protocol.
#include "request.h"

#include <chrono>
#include <cmath>
#include <cstring>

#include "libpw.h"
#include "libzek.h"
#include "lifetime.h"
#include "qelzek.h"

namespace {
std::atomic<long> g_live{0};
}  // namespace

Request::Request(const char* family) : family_(family ? family : "opc:function") {
  if (HANDLE h = CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    try {
      done_ = std::shared_ptr<void>(h, [](void* p) { CloseHandle(p); });
    } catch (...) {
      CloseHandle(h);
    }
  }
  g_live.fetch_add(1, std::memory_order_relaxed);
}

Request::~Request() { g_live.fetch_sub(1, std::memory_order_relaxed); }

long Request::liveCount() noexcept { return g_live.load(std::memory_order_relaxed); }

bool Request::complete(Request* r) {
  // The word decides first; the event only wakes the poster. From the
  // exchange on, a poster that gave up at the same moment may destroy the
  // record, so only the event, kept alive by this reference, is touched.
  std::shared_ptr<void> done = r->done_;
  if (r->state_.exchange(kDone, std::memory_order_acq_rel) == kAbandoned) {
    delete r;
    return true;
  }
  SetEvent(done.get());
  return false;
}

void Request::completeUnhandled(Request* r) {
  r->hr = RPC_E_DISCONNECTED;
  r->error.set(r->family_ + ":servererror", "The connection to the server ended before the request was carried out.");
  complete(r);
}

bool Request::giveUp() noexcept {
  return state_.exchange(kAbandoned, std::memory_order_acq_rel) == kDone;
}

// ---------------------------------------------------------------------------

bool CKvConversions::isInf(double value) noexcept { return std::isinf(value); }

DWORD CKvConversions::waitForRequest(HANDLE done, double timeoutSeconds) {
  using Clock = std::chrono::steady_clock;
  const bool infinite = isInf(timeoutSeconds);
  const double limitMs = infinite ? 0.0 : timeoutSeconds * 1000.0;
  const auto start = Clock::now();
  double elapsedMs = 0;
  DWORD result = kSignalled;
  // A NaN limit makes the comparison false: no waiting, as for 0.
  bool signalled = false;
  // The record and its event are the caller's for the whole wait, whatever
  // the script's SIGINT handler, run by the interrupt state, does meanwhile
  // (see HostWait in lifetime.h).
  const HostWait waiting;
  while (infinite || limitMs - elapsedMs > 1e-7) {
    DWORD w = MsgWaitForMultipleObjects(1, &done, FALSE, 10, 0);
    if (w == WAIT_OBJECT_0) {
      signalled = true;
      break;
    }
    if (w == WAIT_TIMEOUT) {
      elapsedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      if (pwInterruptState::IsInterruptPending()) {
        pwInterruptState::SetInterruptPending(false);
        result = kInterrupted;
        break;
      }
    } else if (w == WAIT_FAILED) {
      // A handle that is gone cannot be waited for; report a time-out
      // rather than spin.
      return kTimedOut;
    }
  }
  if (signalled) return kSignalled;
  if (!infinite && !(elapsedMs < limitMs)) return kTimedOut;
  return result == kInterrupted ? kInterrupted : kTimedOut;
}

void CKvConversions::issueWarnings(Request& record) {
  std::vector<ErrorPair> warnings;
  warnings.swap(record.warnings);
  for (const auto& w : warnings) qelzek::fcns::warn(w.id.c_str(), w.text.c_str());
}

void CKvConversions::raise(const std::string& id, const std::string& text) {
  zekErrMsgIdAndTxt(id.c_str(), "%s", text.c_str());
}

void CKvConversions::raiseMemory(const char* id) { zekErrMsgIdAndTxt(id, "%s", request_text::kNoMemory); }

void CKvConversions::raiseNoEvent(const char* id) { zekErrMsgIdAndTxt(id, "%s", request_text::kNoEvent); }

DWORD CKvConversions::awaitRecord(Request& record, double timeoutSeconds) {
  DWORD w = waitForRequest(record.doneEvent(), timeoutSeconds);
  // A handler that completed while the wait was ending wins: its result is
  // used and nothing is reported as timed out.
  if (w != kSignalled && !record.giveUp()) return w;
  // The Ctrl-C that ended such a wait ended nothing: it stays pending, for
  // the caller's next wait or the end of the call to take.
  if (w == kInterrupted) pwInterruptState::SetInterruptPending(true);
  issueWarnings(record);
  return kSignalled;
}

void CKvConversions::raiseGaveUp(DWORD waitResult) {
  if (waitResult == kTimedOut) raise(request_text::kTimeoutId, request_text::kTimeout);
  raise(request_text::kCtrlCId, request_text::kCtrlC);
}
