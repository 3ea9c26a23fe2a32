// Request records and the posting protocol between the host thread and a
// client's server thread.
//
// Every COM call to an OPC server runs on the client's server thread. The
// host thread packs an operation into a record derived from Request, posts
// it to that thread as a thread message, and waits for the record's `done`
// event with the client's time-out and the host's interrupt (Ctrl-C). The
// handler on the server thread fills the result (HRESULT, ErrorPair,
// outputs, warnings) and hands the record back with Request::complete.
//
// Ownership. The poster creates a record and owns it until it is posted; a
// posted record is shared by the poster and the handler through one atomic
// ownership word. Exactly one of two steps wins it:
//   - the handler's Request::complete marks the record done;
//   - the poster's Request::giveUp (after a time-out or an interrupt) marks
//     it abandoned.
// Whoever comes second owns the record: complete() destroys a record whose
// poster gave up; giveUp() returns true when the handler had already
// completed, and the poster then uses the result as if it had not given up.
// So every record is destroyed exactly once, in every order of the two.
//
// Threads: the host thread posts and waits; one server thread handles. No
// host function that assumes the host thread is called on the server
// thread: warnings travel back in the record and the poster issues them.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kvwin/win32.h"
#include "velmora_ids.h"

// An error identifier ("opc:read:servererror") and its text; both empty on
// success.
struct ErrorPair {
  std::string id;
  std::string text;

  bool empty() const noexcept { return id.empty(); }
  void set(std::string identifier, std::string message) {
    id = std::move(identifier);
    text = std::move(message);
  }
  void clear() {
    id.clear();
    text.clear();
  }
};

// The base of every request record.
class Request {
 public:
  // `family` is the operation's identifier prefix ("opc:serveritemprops");
  // a record that never reaches its handler is completed with
  // family + ":servererror".
  explicit Request(const char* family);
  virtual ~Request();
  Request(const Request&) = delete;
  Request& operator=(const Request&) = delete;

  // False when the event could not be created (the record is then unusable).
  bool valid() const noexcept { return done_ != nullptr; }
  HANDLE doneEvent() const noexcept { return done_.get(); }
  const std::string& family() const noexcept { return family_; }

  // ---- Server thread -------------------------------------------------------

  // Hands the record back: signals `done`; when the poster already gave up,
  // destroys the record. The handler must not touch `r` afterwards. Returns
  // true when the record was destroyed here.
  static bool complete(Request* r);
  // Whether the poster has given up (a long handler checks it between
  // server calls and stops early).
  bool posterGaveUp() const noexcept { return state_.load(std::memory_order_acquire) == kAbandoned; }
  // Completes a record that no handler will run (its thread is ending):
  // HRESULT RPC_E_DISCONNECTED and (family + ":servererror", a text saying
  // that the connection ended).
  static void completeUnhandled(Request* r);

  // ---- Host thread ---------------------------------------------------------

  // Gives the record up after a wait that ended early. Returns true when the
  // handler had already completed it: the record then stays the caller's,
  // with its result. Returns false when the record now belongs to the server
  // thread: the caller must release it without destroying it.
  bool giveUp() noexcept;

  // Results, written by the handler before complete().
  HRESULT hr = S_OK;
  ErrorPair error;
  // Warnings found on the server thread, issued by the poster after its wait.
  std::vector<ErrorPair> warnings;

  // Records alive in the process (an instrumented count for tests).
  static long liveCount() noexcept;

 private:
  static constexpr int kPending = 0;
  static constexpr int kDone = 1;
  static constexpr int kAbandoned = 2;
  std::atomic<int> state_{kPending};
  // Shared, so that complete() can still signal after the poster, woken by
  // the word, has destroyed the record.
  std::shared_ptr<void> done_;
  std::string family_;
};

// The identifiers and texts the protocol raises.
namespace request_text {
inline constexpr const char* kNoMemory = velmora_texts::kNoMemory;
inline constexpr const char* kNoEvent = velmora_texts::kNoEvent;
inline constexpr const char* kTimeoutId = velmora_ids::kFunctionTimeout;
inline constexpr const char* kTimeout = velmora_texts::kTimedOut;
inline constexpr const char* kCtrlCId = velmora_ids::kFunctionCtrlC;
inline constexpr const char* kCtrlC = velmora_texts::kCtrlC;
}  // namespace request_text

// Host-side helpers shared by the client, group and item objects.
class CKvConversions {
 public:
  virtual ~CKvConversions() = default;

  // Results of waitForRequest.
  static constexpr DWORD kSignalled = 0;
  static constexpr DWORD kTimedOut = WAIT_TIMEOUT;  // 258
  static constexpr DWORD kInterrupted = 0x7FFFFFFF;

  // Waits for `done` in 10 ms slices for `timeoutSeconds` (+-Inf: no limit;
  // NaN or not positive: no waiting) on a monotonic clock. Returns
  // kSignalled, kTimedOut, or kInterrupted when the host's interrupt was
  // pending (the interrupt is then cleared). An interrupt noticed after the
  // time-out elapsed reports kTimedOut. Host thread.
  static DWORD waitForRequest(HANDLE done, double timeoutSeconds);

  // True for +Inf and -Inf.
  static bool isInf(double value) noexcept;

  // Creates a record of type T (constructed with `args`), raising `noMemoryId`
  // ("Not enough memory ...") or `internalErrorId` ("Could not create thread
  // termination event.") as host errors when that fails.
  template <class T, class... Args>
  static std::unique_ptr<T> makeRequest(const char* noMemoryId, const char* internalErrorId, Args&&... args);

  // Waits for a record already posted (see post below), then issues its
  // warnings. On return the caller owns the record with its result. On a
  // time-out or interrupt the record is given up (released to the server
  // thread when its handler has not completed it) and "opc:function:timeout"
  // or "opc:function:ctrlc" is raised; a handler that completed in the
  // meantime wins and the call returns normally.
  template <class T>
  static void wait(std::unique_ptr<T>& record, double timeoutSeconds) {
    DWORD w = awaitRecord(*record, timeoutSeconds);
    if (w != kSignalled) {
      (void)record.release();  // the server thread's now
      raiseGaveUp(w);
    }
  }

  // As wait, but a time-out or an interrupt is returned (kTimedOut,
  // kInterrupted) instead of raised; the record is then the server thread's
  // and `record` is empty. kSignalled: the caller owns the record.
  template <class T>
  static DWORD waitQuietly(std::unique_ptr<T>& record, double timeoutSeconds) {
    DWORD w = awaitRecord(*record, timeoutSeconds);
    if (w != kSignalled) (void)record.release();
    return w;
  }
  // Raises "opc:function:timeout" or "opc:function:ctrlc" for a wait result.
  [[noreturn]] static void raiseGaveUp(DWORD waitResult);

  // Issues the record's warnings (host thread) and clears them.
  static void issueWarnings(Request& record);

  // Raises a host error with a text given as an argument, never as the
  // format. Does not return.
  [[noreturn]] static void raise(const std::string& id, const std::string& text);
  [[noreturn]] static void raise(const ErrorPair& pair) { raise(pair.id, pair.text); }

 private:
  [[noreturn]] static void raiseMemory(const char* id);
  [[noreturn]] static void raiseNoEvent(const char* id);
  // kSignalled when the caller owns the record with its result (warnings
  // issued); else the record was given to the server thread.
  static DWORD awaitRecord(Request& record, double timeoutSeconds);
};

template <class T, class... Args>
std::unique_ptr<T> CKvConversions::makeRequest(const char* noMemoryId, const char* internalErrorId, Args&&... args) {
  std::unique_ptr<T> r(new (std::nothrow) T(std::forward<Args>(args)...));
  if (!r) raiseMemory(noMemoryId);
  if (!r->valid()) raiseNoEvent(internalErrorId);
  return r;
}
