// Internals of the simulated historian: the state one simulation shares
// between its controls and its COM objects (faults, status, browse tree,
// call log, counters), the gate every method passes, and the apartment
// binding of the objects.
//
// Locking: State::mu guards every field of State below it. It is never held
// while a method body runs or while a call is carried into an apartment.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "history.h"
#include "kvwin/threads.h"

namespace kvsim::hda {

// A switch that hits `times` calls (kAlways: every one) and then clears.
struct Fault {
  HRESULT hr = S_OK;
  int times = HdaSimulation::kAlways;
};

// One run of the server process (Start to Stop); objects keep theirs.
struct Run {
  std::atomic<bool> stopped{false};
  FILETIME startTime{};
};

struct TreeNode {
  std::u16string name;
  bool branch = true;
  std::u16string itemId;      // leaves
  std::u16string linkTarget;  // a link branch: the path its DOWN leads to
  bool isLink = false;
  bool refuseDown = false;
  std::map<OPCHDA_BROWSETYPE, HRESULT> enumResults;
  std::vector<std::unique_ptr<TreeNode>> children;

  TreeNode* Child(std::u16string_view childName, bool wantBranch);
};

// Splits "A.B.C" into its names ("" gives none).
std::vector<std::u16string> SplitPath(std::u16string_view path);
std::u16string JoinPath(std::u16string_view parent, std::u16string_view name);
// The default tree: a branch per first part of each item id.
std::unique_ptr<TreeNode> DefaultTree();

}  // namespace kvsim::hda

namespace kvsim {

struct HdaSimulation::State {
  std::u16string host;

  mutable std::mutex mu;
  mutable std::condition_variable cv;  // blocks released, calls finished, counts changed

  // -- Process.
  bool running = false;
  std::shared_ptr<hda::Run> run;

  // -- Faults.
  std::optional<hda::Fault> activation;
  std::map<std::string, hda::Fault, std::less<>> errors;
  std::vector<std::pair<IID, hda::Fault>> interfaces;
  std::map<std::u16string, HRESULT, std::less<>> itemErrors;
  std::map<std::string, DWORD, std::less<>> delays;
  std::set<std::string, std::less<>> blocked;
  std::map<std::string, std::size_t, std::less<>> waitingInBlock;
  std::uint64_t releaseEpoch = 0;  // bumped to release every waiting call

  // -- Status and offer.
  OPCHDA_SERVERSTATUS status = OPCHDA_UP;
  std::optional<std::u16string> statusText = u"Running";
  std::optional<std::u16string> vendorInfo = u"Korvane simulated OPC HDA server";
  WORD major = 1, minor = 20, build = 1;
  DWORD maxReturnValues = 10000;
  std::optional<FILETIME> currentTime, startTime;
  bool reportCurrent = true, reportStart = true;
  std::vector<DWORD> aggregates;
  std::vector<DWORD> attributes;

  // -- Browse tree.
  std::unique_ptr<hda::TreeNode> tree = hda::DefaultTree();
  HRESULT emptyEnumResult = S_FALSE;

  // -- Observation.
  std::deque<HdaCall> log;                 // the newest HdaSimulation::kCallLogLimit calls
  std::deque<std::uint64_t> logSerials;  // parallel to log
  std::uint64_t nextSerial = 1;
  std::size_t connections = 0, browsers = 0;
  std::size_t openHandles = 0, abandonedHandles = 0;
  HdaHandedOut handedOut;
  OPCHANDLE nextHandle = 1;

  State();

  // Resolves a branch path (following link branches); null when the path
  // names no branch. Caller holds mu.
  hda::TreeNode* Resolve(std::u16string_view path) const;

  // -- The gate (each takes mu itself).
  // Logs the start of a call; returns its serial for Finish.
  std::uint64_t LogStart(std::string_view method, DWORD thread, DWORD apartmentThread, std::string detail = {});
  void LogFinish(std::uint64_t serial, HRESULT hr);
  // Delay, block and injected result of the method for a call of `run`:
  // S_OK to go on, RPC_E_DISCONNECTED once the run has stopped, or the
  // injected code.
  HRESULT Enter(const hda::Run& run, std::string_view method);
  // Injected QueryInterface result for the interface (S_OK: none).
  HRESULT InterfaceFault(REFIID iid);
  // Per-item read error (S_OK: none).
  HRESULT ItemError(std::u16string_view itemId) const;
  void CountHandedOut(std::uint64_t taskBlocks, std::uint64_t bstrs, std::uint64_t safeArrays);
};

}  // namespace kvsim

namespace kvsim::hda {

using State = HdaSimulation::State;

// Counts the BSTRs and SAFEARRAYs inside a value (for HandedOut).
void CountInside(const VARIANT& v, std::uint64_t* bstrs, std::uint64_t* safeArrays);

// Call-log details: "key=value" pieces joined by spaces.
std::string Narrow(const char16_t* text);  // UTF-8; "(null)" for null
template <class T>
std::string JoinNumbers(const T* values, DWORD count) {
  if (!values) return "(null)";
  std::string out;
  for (DWORD k = 0; k < count; ++k) {
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) on '"," + std::string'.
    if (k) out += ',';
    out += std::to_string(values[k]);
  }
  return out;
}

// Apartment binding shared by the server and browser objects.
class Bound {
 public:
  Bound(std::shared_ptr<State> state, std::shared_ptr<Run> run)
      : state_(std::move(state)), run_(std::move(run)), apartment_(kvwin::CurrentApartment()) {}
  Bound(const Bound&) = delete;
  Bound& operator=(const Bound&) = delete;

 protected:
  virtual ~Bound() = default;
  // A reference held while a call runs, as the stub of an out-of-process
  // server holds its object: a client that releases its last reference
  // meanwhile (from another thread) does not pull the object away under
  // the call; it goes when the call returns. Not logged.
  virtual void Keep() = 0;
  virtual void Drop() = 0;

  // Runs `body` as the method: in the object's apartment, through the gate,
  // logged. A failure injected by the gate is returned without running the
  // body; an injected success code replaces the body's own success code.
  template <class Body>
  HRESULT Invoke(std::string_view method, Body&& body, std::string detail = {}) {
    Keep();
    struct Dropper {
      Bound* self;
      ~Dropper() { self->Drop(); }
    } dropper{this};
    std::uint64_t serial = state_->LogStart(method, GetCurrentThreadId(), apartment_.threadId, std::move(detail));
    auto call = [&]() -> HRESULT {
      HRESULT gate = state_->Enter(*run_, method);
      if (FAILED(gate)) return gate;
      HRESULT own;
      try {
        own = body();
      } catch (const std::bad_alloc&) {  // counts no COM method can hold
        own = E_OUTOFMEMORY;
      }
      return gate != S_OK && SUCCEEDED(own) ? gate : own;
    };
    kvwin::ApartmentRef here = kvwin::CurrentApartment();
    HRESULT hr = here.threadId == apartment_.threadId && here.serial == apartment_.serial
                     ? call()
                     : kvwin::CallInApartment(apartment_, call);
    state_->LogFinish(serial, hr);
    return hr;
  }

  std::shared_ptr<State> state_;
  std::shared_ptr<Run> run_;
  kvwin::ApartmentRef apartment_;
};

// A new server object (one reference) for the current run.
HRESULT CreateServer(const std::shared_ptr<State>& state, REFIID riid, void** out);
// A new browser object (one reference) at the root.
IOPCHDA_Browser* CreateBrowser(const std::shared_ptr<State>& state, const std::shared_ptr<Run>& run);

}  // namespace kvsim::hda
